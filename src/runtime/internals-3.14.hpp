// CPython 3.14's and 3.15's internal representations, the same in both where brindlewax
// reads them; included by internals.hpp only.
#pragma once

#include <Python.h>
#include <opcode.h>

#include <cstddef>
#include <cstdint>

#ifdef Py_GIL_DISABLED
#error "brindlewax reads the layouts of the interpreter with the global lock only"
#endif

// Include/cpython/dictobject.h: a dict no longer has a version tag that every change
// renews (_ma_watcher_tag keeps the watchers' bits and a four-bit counter). What it
// guarded is followed through the dict watchers instead (dict_watch.hpp).

// Include/object.h: Py_TPFLAGS_VALID_VERSION_TAG is not set; a type's tp_version_tag is
// valid while it is not 0.
inline unsigned int type_tag_if_valid(PyTypeObject* type) noexcept { return type->tp_version_tag; }

// Include/cpython/longintrepr.h: lv_tag holds the digit count above three flag bits
// (the third marks the cached small ints), the sign in the lowest two (0 positive,
// 1 zero, 2 negative); 30-bit digits in 32-bit units, least significant first.
static_assert(PyLong_SHIFT == 30, "brindlewax reads 30-bit int digits");
static_assert(offsetof(PyLongObject, long_value.lv_tag) == 16 &&
                  offsetof(PyLongObject, long_value.ob_digit) == 24,
              "the digits follow lv_tag");
inline Py_ssize_t long_signed_size(PyObject* value) noexcept {
    uintptr_t tag = reinterpret_cast<PyLongObject*>(value)->long_value.lv_tag;
    return (1 - static_cast<Py_ssize_t>(tag & 3)) * static_cast<Py_ssize_t>(tag >> 3);
}
inline uint32_t long_digit(PyObject* value, int index) noexcept {
    return reinterpret_cast<PyLongObject*>(value)->long_value.ob_digit[index];
}

// Include/cpython/traceback.h: a traceback entry computes its line from its frame's code
// object while tb_lineno is -1; a code object serves every line of its site, so the
// entry is given the line itself.
static_assert(offsetof(PyTracebackObject, tb_lineno) == 36, "tb_lineno follows tb_lasti");
inline void add_frame_record(PyFrameObject* frame, int line) noexcept {
    set_frame_line(frame, line);
    if (PyTraceBack_Here(frame) < 0) return;
    PyObject* raised = PyErr_GetRaisedException();
    PyObject* entry = PyException_GetTraceback(raised);
    if (entry != nullptr) {
        reinterpret_cast<PyTracebackObject*>(entry)->tb_lineno = line;
        Py_DECREF(entry);  // the exception keeps it
    }
    PyErr_SetRaisedException(raised);
}

// Include/internal/pycore_object.h: an instance of a class with Py_TPFLAGS_MANAGED_DICT
// keeps its dict, once made, at obj[-3] (obj[-4] is the weak-reference list). A class
// with Py_TPFLAGS_INLINE_VALUES keeps its instances' attribute values inline, at the end
// of the instance (obj + tp_basicsize, whatever the class's size), keyed by the class's
// shared keys; a dict made from them takes them over, and they are void once it lets
// them go.
//
// Include/internal/pycore_dict.h: values, inline or a split dict's, follow a header.
struct DictValuesHead {
    uint8_t capacity;
    uint8_t size;
    uint8_t embedded;
    uint8_t valid;
    PyObject* values[1];
};
static_assert(offsetof(DictValuesHead, values) == 8, "the values follow the header");
inline PyObject* managed_dict(PyObject* obj) noexcept {
    return reinterpret_cast<PyObject* const*>(obj)[-3];
}
inline const DictValuesHead* inline_values_head(PyObject* obj) noexcept {
    return reinterpret_cast<const DictValuesHead*>(reinterpret_cast<const char*>(obj) +
                                                   Py_TYPE(obj)->tp_basicsize);
}
inline bool has_inline_values(PyObject* obj) noexcept {
    return (Py_TYPE(obj)->tp_flags & Py_TPFLAGS_INLINE_VALUES) && managed_dict(obj) == nullptr &&
           inline_values_head(obj)->valid;
}
inline PyObject* const* inline_values(PyObject* obj) noexcept {
    return inline_values_head(obj)->values;
}
inline PyObject* const* split_values_of(PyObject* dict) noexcept {
    return reinterpret_cast<const DictValuesHead*>(reinterpret_cast<PyDictObject*>(dict)->ma_values)
        ->values;
}

// Include/internal/pycore_object.h: the method lookup (look_up_method, internals.hpp) is
// still exported by the interpreter, but declared only in its internal headers.
extern "C" PyAPI_FUNC(int) _PyObject_GetMethod(PyObject* obj, PyObject* name, PyObject** method);

// Readying a type inserts its attributes with PyDict_SetDefaultRef, whose insertion in
// 3.13.5 went on as though it had inserted when the dict failed to grow; a type dict
// made with room for them all beforehand never grows there, whatever the release.
inline constexpr Py_ssize_t type_dict_room = 64;
inline int ready_static_type(PyTypeObject* type) noexcept {
    if (type->tp_dict == nullptr) {
        type->tp_dict = _PyDict_NewPresized(type_dict_room);
        if (type->tp_dict == nullptr) return -1;
    }
    return PyType_Ready(type);
}

// The code object constructor that takes positional-only arguments, under its 3.13 name.
template <class... Arguments>
inline PyCodeObject* new_code_with_pos_only_args(Arguments... arguments) noexcept {
    return PyUnstable_Code_NewWithPosOnlyArgs(arguments...);
}

// Python/compile.c's body for `raise TypeError(message)`, TypeError being name 0 and
// the message constant 1: every instruction is followed by the inline cache entries
// that Include/internal/pycore_code.h gives it (LOAD_GLOBAL 4, CALL 3, and from 3.15 on
// RESUME 1), zeroed, for the interpreter skips them only when they are there.
#if PY_VERSION_HEX >= 0x030F0000
inline constexpr unsigned char raising_body[] = {
    RESUME, 0, CACHE, 0,
    LOAD_GLOBAL, 1, CACHE, 0, CACHE, 0, CACHE, 0, CACHE, 0,  // TypeError, NULL
    LOAD_CONST, 1,
    CALL, 1, CACHE, 0, CACHE, 0, CACHE, 0,
    RAISE_VARARGS, 1,
};
static_assert(sizeof(raising_body) == 2 * 13, "13 code units of two bytes");
// Objects/locations.md: every code unit on the first line, without columns, in
// entries of at most 8 units (0x80 | NO_COLUMNS << 3 | units - 1, then line delta 0).
inline constexpr unsigned char raising_body_lines[] = {0xef, 0, 0xec, 0};
#else
inline constexpr unsigned char raising_body[] = {
    RESUME, 0,
    LOAD_GLOBAL, 1, CACHE, 0, CACHE, 0, CACHE, 0, CACHE, 0,  // TypeError, NULL
    LOAD_CONST, 1,
    CALL, 1, CACHE, 0, CACHE, 0, CACHE, 0,
    RAISE_VARARGS, 1,
};
static_assert(sizeof(raising_body) == 2 * 12, "12 code units of two bytes");
inline constexpr unsigned char raising_body_lines[] = {0xef, 0, 0xeb, 0};
#endif
inline constexpr int raising_body_stack = 3;  // TypeError, NULL, the message
