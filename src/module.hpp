// Module entry and the execution sequence: the top of the module. It builds ModuleState
// from the parts beneath it (the runtime support, the task type, pickling); nothing
// beneath includes this header.
#pragma once

#include <Python.h>

// A host marks the module as its main program by setting this before execution.
extern "C" {
__attribute__((visibility("default"))) extern int __wick_module_is_main_brindlewax;
}

PyMODINIT_FUNC PyInit_brindlewax();
