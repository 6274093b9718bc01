// Pickle support of MyTask: reduction, restoration and reconstruction.
#pragma once

#include <Python.h>

// The task type's method table: __reduce_wick__, __setstate_wick__, end marker.
extern PyMethodDef task_pickling_methods[3];

// The method record of the module-level __wick_unpickle_MyTask.
extern PyMethodDef unpickle_definition;

// Makes the reduction and restoration entries the type's __reduce__ and __setstate__.
// Returns 0, or -1 with an exception set.
int install_pickling(PyTypeObject* type) noexcept;
