// The module's process-wide state: filled once by module execution, read by the types
// and pickling beneath it.
#pragma once

#include <Python.h>

// File names that records and code objects show.
inline constexpr const char* main_source_file = "src/brindlewax";
inline constexpr const char* generated_source_file = "<stringsource>";

// The task record's layout checksums: the one a reduction writes, then the two other
// layouts whose pickles reconstruction accepts.
inline constexpr long layout_checksums[] = {61270791, 169331114, 148338675};

// Zero at load, filled once by execution, never released: every member holds its own
// reference for the life of the process, except task_type (the static type object).
// module_dict, builtins_module, runtime_module, function_type and the interned
// "cline_in_traceback", "asyncio.coroutines" and "_is_coroutine" are also lent to the
// runtime support (runtime/context.hpp's RuntimeContext).
struct ModuleState {
    PyObject* module_dict;
    PyObject* builtins_module;
    PyObject* runtime_module;  // "wick_runtime"
    PyObject* empty_tuple;
    PyObject* empty_bytes;
    PyTypeObject* function_type;
    PyTypeObject* task_type;

    // String constants, in the string table's order.
    PyObject* checksum_message;
    PyObject* str_MyTask;
    PyObject* qualname_reduce_wick;
    PyObject* qualname_setstate_wick;
    PyObject* qualname_run;
    PyObject* str_PickleError;
    PyObject* str_dot;
    PyObject* str_asyncio_coroutines;
    PyObject* str_cline_in_traceback;
    PyObject* str_data;
    PyObject* str_dict;             // "__dict__"
    PyObject* str_underscore_dict;  // "_dict"
    PyObject* str_getstate;
    PyObject* str_is_coroutine;
    PyObject* str_main;
    PyObject* str_name;
    PyObject* str_new;
    PyObject* str_pickle;
    PyObject* str_wick_PickleError;
    PyObject* str_wick_checksum;
    PyObject* str_wick_result;
    PyObject* str_wick_state;
    PyObject* str_wick_type;
    PyObject* str_wick_unpickle_MyTask;
    PyObject* str_wick_vtable;
    PyObject* str_reduce;
    PyObject* str_reduce_wick;
    PyObject* str_reduce_ex;
    PyObject* str_run;
    PyObject* str_self;
    PyObject* str_setstate;
    PyObject* str_setstate_wick;
    PyObject* str_main_source;  // "src/brindlewax"
    PyObject* str_state;
    PyObject* str_generated_source;  // "<stringsource>"
    PyObject* str_test;
    PyObject* str_update;
    PyObject* str_use_setstate;
    PyObject* str_brindlewax;

    // Layout checksums (layout_checksums above): the one written, then the two other
    // accepted ones.
    PyObject* written_checksum;  // 61270791 (0x3a6eb07)
    PyObject* int_148338675;     // 0x8d777f3
    PyObject* int_169331114;     // 0xa17c9aa
    PyObject* checksum_tuple;    // (61270791, 169331114, 148338675)

    PyObject* names_run;
    PyObject* code_run;
    PyObject* names_reduce_wick;
    PyObject* code_reduce_wick;
    PyObject* names_setstate_wick;
    PyObject* code_setstate_wick;
    PyObject* names_unpickle;
    PyObject* code_unpickle;
};

extern ModuleState state;
