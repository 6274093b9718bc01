// Binding of call arguments to an operation's parameters, and built-in name lookup.
#pragma once

#include <Python.h>

// One operation's parameters and the records of its binding failures. Every parameter
// is required; the names are the module's interned strings, reached through pointers
// because they are made during module execution.
struct Signature {
    const char* name;                   // bare name for messages: "__init__"
    PyObject* const* const* parameters;  // the interned names, in order, then a null pointer
    int count;                          // number of parameters (at least 1)
    const char* function;               // qualified name of the records
    int source_line;
    const char* file;
    int count_line;           // wrong positional count
    int keywords_line;        // bind_keywords refused a surplus keyword
    const int* lookup_lines;  // per parameter: looking its keyword up raised
    const int* missing_lines;  // per parameter: supplied neither way; null means count_line
};

// Vector form: args[0, nargs) are positional, and one value per name of kwnames (a tuple
// or null) follows them. Fills values[0, count) with borrowed references. Returns 0, or
// -1 with the exception pending and the failure's record added.
int bind_vector(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames, PyObject** values) noexcept;

// Tuple-and-dict form (an initialisation slot): args a tuple, kwds a dict or null.
// Same result as bind_vector. The values are borrowed from kwds, which a keyword's
// __eq__ run by a later lookup could change: the interpreter passes a dict of its own
// that no Python code sees, and a native caller that passes one Python code can reach
// keeps it unchanged. A caller holds what it keeps across code that may run Python.
int bind_tuple(const Signature& signature, PyObject* args, PyObject* kwds,
               PyObject** values) noexcept;

// For operations without parameters: refuses positional arguments with the count
// message and keywords through refuse_keywords. Returns 0, or -1 with a TypeError
// pending; adds no record.
int refuse_arguments(const char* name, Py_ssize_t nargs, PyObject* kwnames) noexcept;

// Value of the keyword called `name` (borrowed), or null. keywords is a names tuple
// (values in kwvalues, in the same order) or a dict (kwvalues unused). Null with no
// exception pending means absent; with one pending, a comparison or lookup raised.
PyObject* find_keyword(PyObject* keywords, PyObject* const* kwvalues, PyObject* name) noexcept;

// Binds every keyword to a parameter from index nargs on, refusing unexpected, duplicate
// and non-string names. names ends with a null pointer (Signature::parameters). Returns 0, or -1 with a TypeError (or a comparison's error) pending.
int bind_keywords(PyObject* keywords, PyObject* const* kwvalues,
                  PyObject* const* const* names, PyObject** values, Py_ssize_t nargs,
                  const char* function_name) noexcept;

// kwnames: a names tuple. Returns 1 when it is empty, otherwise 0 with a TypeError naming
// the first keyword (or refusing it when it is not a string).
int refuse_keywords(PyObject* kwnames, const char* function_name) noexcept;

// Raises the positional-count TypeError for an operation of `expected` parameters.
void raise_count_error(const char* name, Py_ssize_t expected, Py_ssize_t given) noexcept;

// New reference to the built-in `name`, or null with NameError (absent) or the lookup's
// own exception pending.
PyObject* lookup_builtin(PyObject* name) noexcept;
