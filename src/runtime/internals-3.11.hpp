// CPython 3.11's internal representations; included by internals.hpp only.
#pragma once

#include <Python.h>
#include <opcode.h>

#include <cstddef>
#include <cstdint>

// Include/cpython/dictobject.h: every change of a dict gives it a new ma_version_tag.
inline uint64_t dict_version_tag(PyObject* dict) noexcept {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

// Include/object.h: a type's tp_version_tag is valid only while the type holds
// Py_TPFLAGS_VALID_VERSION_TAG; valid tags are never 0.
inline unsigned int type_tag_if_valid(PyTypeObject* type) noexcept {
    return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
}

// Include/cpython/longintrepr.h: a signed digit count in ob_size, 30-bit digits in
// 32-bit units, least significant first.
static_assert(PyLong_SHIFT == 30, "brindlewax reads 30-bit int digits");
static_assert(offsetof(PyLongObject, ob_digit) == 24, "the digits follow the size");
inline Py_ssize_t long_signed_size(PyObject* value) noexcept { return Py_SIZE(value); }
inline uint32_t long_digit(PyObject* value, int index) noexcept {
    return reinterpret_cast<PyLongObject*>(value)->ob_digit[index];
}

// The traceback entry takes its line from the frame (set_frame_line, internals.hpp).
inline void add_frame_record(PyFrameObject* frame, int line) noexcept {
    set_frame_line(frame, line);
    PyTraceBack_Here(frame);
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

// Every class with Py_TPFLAGS_MANAGED_DICT keeps its instances' values inline, and the
// interpreter itself fits its shared keys' room to the instances made.
inline void lower_shared_keys_room(PyTypeObject*) noexcept {}

// Include/internal/pycore_dict.h: a split dict's ma_values are the values themselves.
inline PyObject* const* split_values_of(PyObject* dict) noexcept {
    return reinterpret_cast<PyObject* const*>(reinterpret_cast<PyDictObject*>(dict)->ma_values);
}

// Readies a static type.
inline int ready_static_type(PyTypeObject* type) noexcept { return PyType_Ready(type); }

// The code object constructor that takes positional-only arguments.
template <class... Arguments>
inline PyCodeObject* new_code_with_pos_only_args(Arguments... arguments) noexcept {
    return PyCode_NewWithPosOnlyArgs(arguments...);
}

// Python/compile.c's body for `raise TypeError(message)`, TypeError being name 0 and
// the message constant 1: every instruction is followed by the inline cache entries
// that Include/internal/pycore_code.h gives it (LOAD_GLOBAL 5, PRECALL 1, CALL 4),
// zeroed, for the interpreter skips them only when they are there. 16 code units.
inline constexpr unsigned char raising_body[] = {
    RESUME, 0,
    LOAD_GLOBAL, 1, CACHE, 0, CACHE, 0, CACHE, 0, CACHE, 0, CACHE, 0,  // NULL, TypeError
    LOAD_CONST, 1,
    PRECALL, 1, CACHE, 0,
    CALL, 1, CACHE, 0, CACHE, 0, CACHE, 0, CACHE, 0,
    RAISE_VARARGS, 1,
};
inline constexpr int raising_body_stack = 3;  // NULL, TypeError, the message
static_assert(sizeof(raising_body) == 2 * 16, "16 code units of two bytes");
// Objects/locations.md: every code unit on the first line, without columns, in
// entries of at most 8 units (0x80 | NO_COLUMNS << 3 | units - 1, then line delta 0).
inline constexpr unsigned char raising_body_lines[] = {0xef, 0, 0xef, 0};
