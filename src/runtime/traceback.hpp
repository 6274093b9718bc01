// Failure convention: synthetic traceback records and the attribute lookup that treats
// AttributeError as absence.
#pragma once

#include <Python.h>

#include <cassert>
#include <cstdint>

// One failure site of an operation: what its traceback record shows.
struct FailureSite {
    const char* function;     // qualified name, "brindlewax.MyTask.__init__"
    int implementation_line;  // shown only while wick_runtime.cline_in_traceback is true
    int source_line;
    const char* file;         // "src/brindlewax" or "<stringsource>"
};

// Appends one record naming the failing operation to the pending exception's traceback.
// Never fails towards its caller: when the record cannot be made, nothing is appended
// and the exception of that failure is what stays pending.
void add_traceback(const char* function_name, int implementation_line, int source_line,
                   const char* file_name) noexcept;

// The exception is already pending; adds the site's record and hands back the failure value.
template <class Failure>
[[nodiscard]] inline Failure fail_at(const FailureSite& site, Failure failure) noexcept {
    assert(PyErr_Occurred());
    add_traceback(site.function, site.implementation_line, site.source_line, site.file);
    return failure;
}

// New reference to the attribute, or null. Null with no exception pending means absent
// (the lookup raised AttributeError or a subclass, now cleared); null with an exception
// pending means the lookup failed with it.
PyObject* get_attr_or_absent(PyObject* obj, PyObject* name) noexcept;

// The code-object cache, readable for inspection (tests). Keys ascend; negative keys are
// negated implementation lines (switch on), positive ones source lines (switch off).
struct CodeObjectCacheEntry {
    PyCodeObject* code_object;
    int code_line;
};
struct CodeObjectCache {
    int count;
    int max_count;
    CodeObjectCacheEntry* entries;
};
extern CodeObjectCache code_object_cache;
