// Direct calls of callables whose native entry the module calls itself.
#pragma once

#include <Python.h>

// entry(self, arg) of a built-in with METH_NOARGS (arg null) or METH_O, called inside the
// interpreter's recursion guard with the outcome of an ordinary call: a null result
// without an exception becomes SystemError "NULL result without error in PyObject_Call".
// New reference, or null with an exception.
PyObject* call_entry_guarded(PyCFunction entry, PyObject* self, PyObject* arg) noexcept;

// call(callable, args, null) of a type's tp_call, under the same guard and rule.
PyObject* call_slot_guarded(ternaryfunc call, PyObject* callable, PyObject* args) noexcept;
