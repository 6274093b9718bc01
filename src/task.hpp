// The task type MyTask: its record, its native method table and the run operation.
#pragma once

#include <Python.h>

#include <cstdint>

struct TaskObject;

// The type's overridable native operations, published in the capsule "__wick_vtable__".
struct TaskMethodTable {
    // Twice self's data, wrapped to 32 bits; with skip_dispatch 0, a Python override of
    // run on a subclass instance is found and called instead. Failure: 0 with an
    // exception pending, so callers check for one after every call.
    int32_t (*run)(TaskObject* self, int32_t skip_dispatch);
};

struct TaskObject {
    PyObject_HEAD
    TaskMethodTable* vtab;  // the module's one table; not owned
    int32_t data;
};

extern PyTypeObject task_type_object;

// The method record of the Python-level run; the function object of module execution
// is made from it, and run_entry recognises the module's own run by its entry.
extern PyMethodDef run_definition;

int32_t run_entry(TaskObject* self, int32_t skip_dispatch) noexcept;

#if PY_VERSION_HEX >= 0x030D0000
// Gives run's function object, just made from run_definition, the entry that takes
// t.run() straight to the product; other calls keep the entry of its convention.
void take_run_calls(PyObject* function) noexcept;
#endif

// Fills the method table, readies MyTask with `methods` as its Python-level methods and
// publishes the table under "__wick_vtable__". Returns 0, or -1 with an exception set.
int install_task_type(PyMethodDef* methods) noexcept;

inline bool is_task(PyObject* obj) noexcept {
    return PyObject_TypeCheck(obj, &task_type_object);
}
