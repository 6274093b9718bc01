// Fills a test extension's own runtime context, as module execution fills brindlewax's.
#pragma once

#include <Python.h>

#include "runtime/context.hpp"

// Once per process: later calls keep the first module's context. The references taken
// are never released, as the runtime expects. Returns 0, or -1 with an exception set.
inline int fill_test_context(PyObject* module, const char* implementation_file) noexcept {
    if (runtime.module_dict != nullptr) return 0;
    PyObject* module_dict = PyModule_GetDict(module);
    PyObject* builtins = PyImport_AddModule("builtins");
    PyObject* runtime_module = PyImport_AddModule("wick_runtime");
    if (module_dict == nullptr || builtins == nullptr || runtime_module == nullptr) return -1;
    PyObject* cline = PyUnicode_InternFromString("cline_in_traceback");
    PyObject* coroutines = PyUnicode_InternFromString("asyncio.coroutines");
    PyObject* is_coroutine = PyUnicode_InternFromString("_is_coroutine");
    if (cline == nullptr || coroutines == nullptr || is_coroutine == nullptr) {
        Py_XDECREF(cline);
        Py_XDECREF(coroutines);
        Py_XDECREF(is_coroutine);
        return -1;
    }
    runtime.module_dict = Py_NewRef(module_dict);
    runtime.builtins_module = Py_NewRef(builtins);
    runtime.runtime_module = Py_NewRef(runtime_module);
    runtime.str_cline_in_traceback = cline;
    runtime.str_asyncio_coroutines = coroutines;
    runtime.str_is_coroutine = is_coroutine;
    runtime.implementation_file = implementation_file;
    return 0;
}
