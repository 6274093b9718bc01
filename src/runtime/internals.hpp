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
