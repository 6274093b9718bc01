// The few places that read CPython 3.11's internal representations directly.
#pragma once

#include <Python.h>

#include <cstdint>

static_assert(PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000,
              "brindlewax reads CPython 3.11's dict and int layouts");

// Include/cpython/dictobject.h: every change of a dict gives it a new ma_version_tag.
inline uint64_t dict_version_tag(PyObject* dict) noexcept {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

// Include/cpython/longintrepr.h: a signed digit count in ob_size, 30-bit digits in
// 32-bit units, least significant first.
static_assert(PyLong_SHIFT == 30, "brindlewax reads 30-bit int digits");
inline Py_ssize_t long_signed_size(PyObject* value) noexcept { return Py_SIZE(value); }
inline uint32_t long_digit(PyObject* value, int index) noexcept {
    return reinterpret_cast<PyLongObject*>(value)->ob_digit[index];
}

// Include/internal/pycore_frame.h: the head of a frame object. A synthetic frame has no
// bytecode to derive its line from, so its line number is written where the
// interpreter reads it first (a non-zero f_lineno wins).
struct FrameObjectHead {
    PyObject_HEAD
    PyFrameObject* f_back;
    void* f_frame;
    PyObject* f_trace;
    int f_lineno;
};
inline void set_frame_line(PyFrameObject* frame, int line) noexcept {
    reinterpret_cast<FrameObjectHead*>(frame)->f_lineno = line;
}

// Include/cpython/unicodeobject.h: the hash a str computed once, or -1.
inline Py_hash_t cached_str_hash(PyObject* str) noexcept {
    return reinterpret_cast<PyASCIIObject*>(str)->hash;
}

// Include/internal/pycore_object.h: an instance of a class with Py_TPFLAGS_MANAGED_DICT
// keeps, in the words before its head, either its attribute values inline (keyed by
// the class's shared keys) or a dict; a dict once made replaces the inline values.
inline bool has_inline_values(PyObject* obj) noexcept {
    return reinterpret_cast<void* const*>(obj)[-4] != nullptr;
}
inline PyObject* managed_dict(PyObject* obj) noexcept {
    return reinterpret_cast<PyObject* const*>(obj)[-3];
}
inline PyObject* const* inline_values(PyObject* obj) noexcept {
    return reinterpret_cast<PyObject* const* const*>(obj)[-4];
}

// Include/internal/pycore_dict.h: the keys that a class's instances share (the class's
// ht_cached_keys, and the ma_keys of a split dict, whose ma_values hold one instance's
// values at the keys' indices). Its entries, str keys with their hashes computed, follow
// the hash table.
struct DictKeysHead {
    Py_ssize_t dk_refcnt;
    uint8_t dk_log2_size;
    uint8_t dk_log2_index_bytes;
    uint8_t dk_kind;
    uint32_t dk_version;
    Py_ssize_t dk_usable;
    Py_ssize_t dk_nentries;
};
static_assert(sizeof(DictKeysHead) == 32, "dk_indices follows the head");
inline constexpr uint8_t split_keys_kind = 2;  // DICT_KEYS_SPLIT

struct DictUnicodeEntry {
    PyObject* key;
    PyObject* value;
};

inline const DictKeysHead* split_keys_of(PyObject* dict) noexcept {
    auto* record = reinterpret_cast<PyDictObject*>(dict);
    if (record->ma_values == nullptr) return nullptr;
    return reinterpret_cast<const DictKeysHead*>(record->ma_keys);
}
inline PyObject* const* split_values_of(PyObject* dict) noexcept {
    return reinterpret_cast<PyObject* const*>(reinterpret_cast<PyDictObject*>(dict)->ma_values);
}

// The index of the str `name` among shared keys, -1 when it is not one of them, as the
// interpreter's own string lookup finds it (the same object, or an equal str); -2 for
// keys of another kind. Runs no Python code.
inline Py_ssize_t shared_key_index(const DictKeysHead* keys, PyObject* name) noexcept {
    if (keys->dk_kind != split_keys_kind) return -2;
    auto* entries = reinterpret_cast<const DictUnicodeEntry*>(
        reinterpret_cast<const char*>(keys) + sizeof(DictKeysHead) +
        (size_t{1} << keys->dk_log2_index_bytes));
    Py_hash_t hash = cached_str_hash(name);
    for (Py_ssize_t i = 0; i < keys->dk_nentries; ++i) {
        PyObject* key = entries[i].key;
        if (key == name) return i;
        if (key != nullptr && cached_str_hash(key) == hash && PyUnicode_Compare(key, name) == 0) {
            return i;
        }
    }
    return -1;
}
