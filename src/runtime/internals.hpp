// The few places that read the interpreter's internal representations directly: one
// checked layout per interpreter version, chosen here.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

// Include/internal/pycore_frame.h, the same in 3.11, 3.13, 3.14 and 3.15: the head of a
// frame object.
// A synthetic frame has no bytecode to derive its line from, so its line number is
// written where the frame's f_lineno reads it first (a non-zero f_lineno wins).
struct FrameObjectHead {
    PyObject_HEAD
    PyFrameObject* f_back;
    void* f_frame;
    PyObject* f_trace;
    int f_lineno;
};
static_assert(offsetof(FrameObjectHead, f_lineno) == 40, "f_lineno follows f_trace");
inline void set_frame_line(PyFrameObject* frame, int line) noexcept {
    reinterpret_cast<FrameObjectHead*>(frame)->f_lineno = line;
}

// Include/internal/pycore_dict.h, the same from 3.11 to 3.15: the keys that a class's
// instances share (the class's ht_cached_keys, and the ma_keys of a split dict, whose
// values hold one instance's values at the keys' indices). Its entries, str keys with
// their hashes computed, follow the hash table.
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
inline constexpr uint8_t general_keys_kind = 0;  // DICT_KEYS_GENERAL
inline constexpr uint8_t split_keys_kind = 2;    // DICT_KEYS_SPLIT

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
#include "internals-3.11.hpp"
#elif PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000
#include "internals-3.13.hpp"
#elif PY_VERSION_HEX >= 0x030E0000 && PY_VERSION_HEX < 0x03100000
#include "internals-3.14.hpp"
#else
#error "brindlewax reads the internal layouts of CPython 3.11, 3.13, 3.14 and 3.15 only"
#endif

#if PY_VERSION_HEX >= 0x030D0000
// Objects/dictobject.c, the same from 3.13 to 3.15: a class's shared keys start with room
// for 30 keys, and the values array of every dict made from them (new_dict_with_shared_keys)
// has one slot for each key the keys hold or still have room for, dk_nentries + dk_usable.
// The interpreter lowers dk_usable by one for each instance it gives inline values
// (_PyObject_InitInlineValues), so a class's arrays soon fit the keys its instances use; a
// class without inline values (on 3.13 a task subclass: its instances are larger than a
// bare object; from 3.14 on, every task subclass seen keeps them) is never lowered, and
// every instance's first attribute makes an array of 30 slots. Lowering it the same way
// for each such instance is sound: a key is added only while dk_usable is above 0, taking
// its index dk_nentries and one from dk_usable, so dk_nentries + dk_usable never grows,
// and every index handed out later is below the size of every values array already made.
// Keys beyond the room left move that instance's dict to keys of its own, as for any
// class. One spare slot stays, as the interpreter keeps it.
inline void lower_shared_keys_room(PyTypeObject* type) noexcept {
    if ((type->tp_flags & (Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_INLINE_VALUES |
                           Py_TPFLAGS_HEAPTYPE)) !=
        (Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_HEAPTYPE)) {
        return;
    }
    auto* keys = reinterpret_cast<DictKeysHead*>(
        reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys);
    if (keys != nullptr && keys->dk_kind == split_keys_kind && keys->dk_usable > 1) {
        --keys->dk_usable;
    }
}
#endif

// The lookup of an attribute for a method call (Objects/object.c): 1 when a method
// descriptor found on the class comes back unbound, the instance still to be passed.
inline int look_up_method(PyObject* obj, PyObject* name, PyObject** found) noexcept {
    return _PyObject_GetMethod(obj, name, found);
}

// Include/cpython/object.h: the registry of the classes derived from a mutable class, null
// before the first, then a dict holding a weak reference to each (under its address). A
// change to the class withdraws the type tags of the classes that it finds there. From
// 3.12 on the interpreter's own static types, all immutable, keep an index here instead.
inline PyObject* subclass_registry(PyTypeObject* type) noexcept {
    return static_cast<PyObject*>(type->tp_subclasses);
}

// Include/cpython/weakrefobject.h: what a weak reference refers to, None once cleared.
inline PyObject* weakref_target(PyObject* ref) noexcept {
    return reinterpret_cast<PyWeakReference*>(ref)->wr_object;
}

// Include/cpython/unicodeobject.h: the hash a str computed once, or -1.
inline Py_hash_t cached_str_hash(PyObject* str) noexcept {
    return reinterpret_cast<PyASCIIObject*>(str)->hash;
}

// Whether every key of the dict is an exact str. A dict's keys start in a table for exact
// str keys only (DICT_KEYS_UNICODE, or DICT_KEYS_SPLIT when shared), and the first insert
// of a key of any other type, a str subclass included, moves them to a general table
// (DICT_KEYS_GENERAL) for good. Looking up a str in such a dict compares str with str and
// runs no Python code; in a general table, a key that hashes alike has its __eq__ run.
inline bool has_only_str_keys(PyObject* dict) noexcept {
    auto* keys = reinterpret_cast<const DictKeysHead*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
    return keys->dk_kind != general_keys_kind;
}

struct DictUnicodeEntry {
    PyObject* key;
    PyObject* value;
};

inline const DictKeysHead* split_keys_of(PyObject* dict) noexcept {
    auto* record = reinterpret_cast<PyDictObject*>(dict);
    if (record->ma_values == nullptr) return nullptr;
    return reinterpret_cast<const DictKeysHead*>(record->ma_keys);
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
