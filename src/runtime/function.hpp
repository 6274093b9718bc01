// The function-object type shared by every module of this runtime-support version.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

// Function-object flags.
enum : int {
    STATIC_METHOD = 1,     // with EXTENSION_METHOD: the first argument is not self
    EXTENSION_METHOD = 4,  // a method of an extension type: self is the first argument
    COROUTINE = 8,         // _is_coroutine answers asyncio's marker
};

// Given the function object, a new 2-tuple (defaults tuple, keyword-defaults dict), or
// null with an exception.
using DefaultsGetter = PyObject* (*)(PyObject* function);

// The record of every function object. Its layout is shared with every other module of
// the same runtime-support version: they create instances of whichever module's type
// was registered first, so no field may move.
struct FunctionObject {
    PyCMethodObject base;  // m_ml, m_self, m_module, m_weakreflist, vectorcall, mm_class
    PyObject* func_dict;
    PyObject* func_name;
    PyObject* func_qualname;
    PyObject* func_doc;
    PyObject* func_globals;
    PyObject* func_code;
    PyObject* func_closure;
    void* defaults;  // its first defaults_pyobjects entries are owned references
    int32_t defaults_pyobjects;
    uint64_t defaults_size;
    int32_t flags;
    PyObject* defaults_tuple;
    PyObject* defaults_kwdict;
    DefaultsGetter defaults_getter;
    PyObject* func_annotations;
    PyObject* func_is_coroutine;
};

// A method of an extension type, not declared static: its entry receives the first
// argument of a call as the instance.
inline bool takes_self_from_arguments(const FunctionObject* function) noexcept {
    return (function->flags & (EXTENSION_METHOD | STATIC_METHOD)) == EXTENSION_METHOD;
}

// The type object this copy of the runtime defines; the one in use is
// runtime.function_type, which may be another module's.
extern PyTypeObject function_type_object;

// New function object of runtime.function_type, or null with an exception.
// qualified_name and globals must not be null; module_name and code may be.
PyObject* make_function(PyMethodDef* definition, int flags, PyObject* qualified_name,
                        PyObject* module_name, PyObject* globals, PyObject* code) noexcept;

// Gives the function object a zeroed defaults block of `size` bytes, whose first
// `pyobjects` pointer-sized entries are object references that the block owns (the
// function's clear releases them and frees the block with PyObject_Free). A block the
// function already had is released first. Returns the block, or null with MemoryError.
void* allocate_function_defaults(PyObject* function, size_t size, int pyobjects) noexcept;

// New reference to the function-object type to use: the one registered in the module
// "_wick_3_0_10", or this runtime's own after registering it there. Null with an
// exception when the registered object is not a type or has another size.
PyTypeObject* fetch_function_type() noexcept;
