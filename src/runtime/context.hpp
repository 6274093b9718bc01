// What the runtime support needs to know about the module that links it.
#pragma once

#include <Python.h>

// One per shared object: each module that links the runtime library fills its own
// copy during execution, before the first failure can be reported. Every member is
// a borrowed pointer to an object that the module keeps alive for the life of the
// process (brindlewax's are owned by its ModuleState).
struct RuntimeContext {
    PyObject* module_dict = nullptr;             // globals of synthetic frames
    PyObject* builtins_module = nullptr;         // where lookup_builtin looks
    PyObject* runtime_module = nullptr;          // "wick_runtime", holder of the switch
    PyObject* str_cline_in_traceback = nullptr;  // interned "cline_in_traceback"
    PyObject* str_asyncio_coroutines = nullptr;  // interned "asyncio.coroutines"
    PyObject* str_is_coroutine = nullptr;        // interned "_is_coroutine"
    PyTypeObject* function_type = nullptr;       // the shared function-object type in use
    const char* implementation_file = "";        // named in records when the switch is on
};

extern RuntimeContext runtime;
