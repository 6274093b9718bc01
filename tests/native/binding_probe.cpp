// Test extension _wick_binding_probe: argument binding and integer conversion driven
// from Python with inputs that no Python-level call can produce (non-string keyword
// names in a vector call, arbitrary parameter lists and function names).
#include <Python.h>

#include "runtime/binding.hpp"
#include "runtime/context.hpp"
#include "runtime/convert.hpp"
#include "runtime/ref.hpp"
#include "test_context.hpp"

namespace {

// Sizes the probe's arrays and both line lists below; raising it without extending those lists
// would leave their new entries at 0.
constexpr int max_parameters = 8;

// Records of the probe's binding failures: fixed lines that the tests check.
constexpr const char* probe_function = "_wick_binding_probe.bind";
constexpr const char* probe_file = "<probe>";
constexpr int probe_source_line = 9;
constexpr int probe_count_line = 100;
constexpr int probe_keywords_line = 200;
// One number per parameter position, so a failure's line tells which parameter it concerns: index
// 2 has 303 here and 403 in the list for missing arguments.
constexpr int probe_lookup_lines[max_parameters] = {301, 302, 303, 304, 305, 306, 307, 308};
constexpr int probe_missing_lines[max_parameters] = {401, 402, 403, 404, 405, 406, 407, 408};

// A parameter list built from a tuple of names, shaped like a module's: pointers to
// slots, then a null pointer.
struct ProbeSignature {
    // Borrowed from the names tuple, which must outlive the probe.
    PyObject* slots[max_parameters];
    // Each entry points into this object's own slots, so a copied ProbeSignature would still refer
    // to the original; fill it in place and pass it by reference. The extra entry holds the
    // closing null when all eight parameters are used.
    PyObject* const* pointers[max_parameters + 1];
    Signature signature;
};

// Fills `probe` from a names tuple and a function name. 0, or -1 with an exception.
int make_signature(ProbeSignature& probe, PyObject* names, const char* name,
                   int separate_missing) noexcept {
    Py_ssize_t count = PyTuple_GET_SIZE(names);
    // Checked before anything is written: a ninth name would run past slots, and an empty tuple is
    // refused too.
    if (count < 1 || count > max_parameters) {
        PyErr_Format(PyExc_ValueError, "a probe signature has 1 to %d parameters", max_parameters);
        return -1;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        probe.slots[i] = PyTuple_GET_ITEM(names, i);
        probe.pointers[i] = &probe.slots[i];
    }
    probe.pointers[count] = nullptr;
    // The signature keeps pointers only, to probe's arrays and to the caller's name text, so both
    // must stay alive while it is in use.
    probe.signature = Signature{
        .name = name,
        .parameters = probe.pointers,
        .count = static_cast<int>(count),
        .function = probe_function,
        .source_line = probe_source_line,
        .file = probe_file,
        .count_line = probe_count_line,
        .keywords_line = probe_keywords_line,
        .lookup_lines = probe_lookup_lines,
        .missing_lines = separate_missing ? probe_missing_lines : nullptr,
    };
    return 0;
}

// Runs only after a successful bind, because Py_NewRef needs each of the first count values to be
// non-null. PyTuple_SET_ITEM steals a reference, hence the new one taken for each item.
PyObject* bound_values(PyObject* const* values, int count) noexcept {
    PyObject* result = PyTuple_New(count);
    if (result == nullptr) return nullptr;
    for (int i = 0; i < count; ++i) PyTuple_SET_ITEM(result, i, Py_NewRef(values[i]));
    return result;
}

// A vector of argument references in interpreter memory.
class ArgumentVector {
public:
    // A size of 0 still requests one byte, so a null get() means that memory ran out; the
    // constructor cannot report this, and the caller must check.
    explicit ArgumentVector(Py_ssize_t size) noexcept
        : items_(static_cast<PyObject**>(PyMem_Malloc(size > 0 ? size * sizeof(PyObject*) : 1))) {}
    // A copy would free the same block twice.
    ArgumentVector(const ArgumentVector&) = delete;
    ArgumentVector& operator=(const ArgumentVector&) = delete;
    // Frees the array alone; the references in it are borrowed and are not released.
    ~ArgumentVector() { PyMem_Free(items_); }
    PyObject** get() const noexcept { return items_; }

private:
    PyObject** items_;
};

// bind(names, function_name, args, kwnames, kwvalues, separate_missing=False): a vector
// call built from args and kwvalues, with kwnames (a tuple of anything, or None) as its
// names; the bound values as a tuple.
PyObject* probe_bind(PyObject*, PyObject* arguments) noexcept {
    PyObject* names;
    const char* name;
    PyObject* args;
    PyObject* kwnames;
    PyObject* kwvalues;
    // Needs its default here, since the parser leaves an omitted optional argument untouched.
    int separate_missing = 0;
    if (!PyArg_ParseTuple(arguments, "O!sO!OO!|p", &PyTuple_Type, &names, &name, &PyTuple_Type,
                          &args, &kwnames, &PyTuple_Type, &kwvalues, &separate_missing)) {
        return nullptr;
    }
    ProbeSignature probe;
    if (make_signature(probe, names, name, separate_missing) < 0) return nullptr;
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwvalues);
    // A vector call without keywords passes a null kwnames, so None is translated; values would
    // then have no names to go with them and are refused.
    if (kwnames == Py_None) {
        kwnames = nullptr;
        if (nkw != 0) {
            PyErr_SetString(PyExc_ValueError, "keyword values without names");
            return nullptr;
        }
    } else if (!PyTuple_CheckExact(kwnames) || PyTuple_GET_SIZE(kwnames) != nkw) {
        PyErr_SetString(PyExc_ValueError, "kwnames must be None or a tuple as long as kwvalues");
        return nullptr;
    }
    // Vector call layout: positional arguments first, then keyword values in the order of kwnames.
    // With args (a, b) and kwvalues (c,), c lands at index 2 and nargs stays 2.
    ArgumentVector vector(nargs + nkw);
    if (vector.get() == nullptr) return PyErr_NoMemory();
    // No references are taken: the argument tuples own the objects and outlive this call.
    for (Py_ssize_t i = 0; i < nargs; ++i) vector.get()[i] = PyTuple_GET_ITEM(args, i);
    for (Py_ssize_t i = 0; i < nkw; ++i) vector.get()[nargs + i] = PyTuple_GET_ITEM(kwvalues, i);
    // Starts as all null, so a parameter that gets no argument is not left indeterminate.
    PyObject* values[max_parameters] = {};
    if (bind_vector(probe.signature, vector.get(), nargs, kwnames, values) < 0) return nullptr;
    return bound_values(values, probe.signature.count);
}

// bind_tuple(names, function_name, args, kwds, separate_missing=False): kwds a dict or None.
PyObject* probe_bind_tuple(PyObject*, PyObject* arguments) noexcept {
    PyObject* names;
    const char* name;
    PyObject* args;
    PyObject* kwds;
    int separate_missing = 0;
    if (!PyArg_ParseTuple(arguments, "O!sO!O|p", &PyTuple_Type, &names, &name, &PyTuple_Type,
                          &args, &kwds, &separate_missing)) {
        return nullptr;
    }
    // Null stands for a call without keywords; dict subclasses pass the check below.
    if (kwds == Py_None) {
        kwds = nullptr;
    } else if (!PyDict_Check(kwds)) {
        PyErr_SetString(PyExc_TypeError, "kwds must be a dict or None");
        return nullptr;
    }
    ProbeSignature probe;
    if (make_signature(probe, names, name, separate_missing) < 0) return nullptr;
    PyObject* values[max_parameters] = {};
    if (bind_tuple(probe.signature, args, kwds, values) < 0) return nullptr;
    return bound_values(values, probe.signature.count);
}

// find_keyword(keywords, kwvalues, name): (value,) when found, () when absent.
PyObject* probe_find_keyword(PyObject*, PyObject* arguments) noexcept {
    PyObject* keywords;
    PyObject* kwvalues;
    PyObject* name;
    if (!PyArg_ParseTuple(arguments, "OO!U", &keywords, &PyTuple_Type, &kwvalues, &name)) {
        return nullptr;
    }
    // For a tuple the lengths must agree, since names and values are matched by position: two
    // names with one value are refused. For a dict, kwvalues may have any length.
    if (PyTuple_Check(keywords) ? PyTuple_GET_SIZE(keywords) != PyTuple_GET_SIZE(kwvalues)
                                : !PyDict_Check(keywords)) {
        PyErr_SetString(PyExc_ValueError, "keywords: a tuple as long as kwvalues, or a dict");
        return nullptr;
    }
    // A tuple stores its items contiguously, so the address of the first serves as the value
    // vector.
    PyObject* value = find_keyword(keywords, &PyTuple_GET_ITEM(kwvalues, 0), name);
    // The wrapping tuple keeps a found None, returned as (None,), apart from an absent name,
    // returned as (). PyTuple_Pack takes its own reference.
    if (value != nullptr) return PyTuple_Pack(1, value);
    // A null result has two meanings, and only the pending exception separates a failed lookup
    // from an absent name.
    if (PyErr_Occurred()) return nullptr;
    return PyTuple_New(0);
}

// refuse_arguments(function_name, nargs, kwnames): None, or the TypeError.
PyObject* probe_refuse_arguments(PyObject*, PyObject* arguments) noexcept {
    const char* name;
    Py_ssize_t nargs;
    PyObject* kwnames;
    if (!PyArg_ParseTuple(arguments, "snO", &name, &nargs, &kwnames)) return nullptr;
    if (kwnames == Py_None) {
        kwnames = nullptr;
    } else if (!PyTuple_CheckExact(kwnames)) {
        PyErr_SetString(PyExc_TypeError, "kwnames must be a tuple or None");
        return nullptr;
    }
    if (refuse_arguments(name, nargs, kwnames) < 0) return nullptr;
    Py_RETURN_NONE;
}

// refuse_keywords(kwnames, function_name): 1, or the TypeError.
PyObject* probe_refuse_keywords(PyObject*, PyObject* arguments) noexcept {
    PyObject* kwnames;
    const char* name;
    if (!PyArg_ParseTuple(arguments, "O!s", &PyTuple_Type, &kwnames, &name)) return nullptr;
    // Failure is 0 here, unlike the negative results checked in the other probes.
    int outcome = refuse_keywords(kwnames, name);
    if (outcome == 0) return nullptr;
    return PyLong_FromLong(outcome);
}

// The result goes straight to the interpreter, so it must be a new reference, or null with an
// exception set.
PyObject* probe_lookup_builtin(PyObject*, PyObject* name) noexcept {
    if (!PyUnicode_Check(name)) {
        PyErr_SetString(PyExc_TypeError, "a built-in name is a str");
        return nullptr;
    }
    return lookup_builtin(name);
}

// -1 is both a valid result and the failure mark: converting -1 leaves no exception pending and
// returns -1, while a failed conversion is told by its exception.
PyObject* probe_to_c_int(PyObject*, PyObject* obj) noexcept {
    int32_t value = to_c_int(obj);
    if (value == -1 && PyErr_Occurred()) return nullptr;
    return PyLong_FromLong(value);
}

// Same -1 rule as probe_to_c_int; the result goes through long long because long has only 32 bits
// on some platforms.
PyObject* probe_to_c_long(PyObject*, PyObject* obj) noexcept {
    int64_t value = to_c_long(obj);
    if (value == -1 && PyErr_Occurred()) return nullptr;
    return PyLong_FromLongLong(value);
}

PyMethodDef probe_methods[] = {
    {"bind", probe_bind, METH_VARARGS, nullptr},
    {"bind_tuple", probe_bind_tuple, METH_VARARGS, nullptr},
    {"find_keyword", probe_find_keyword, METH_VARARGS, nullptr},
    {"refuse_arguments", probe_refuse_arguments, METH_VARARGS, nullptr},
    {"refuse_keywords", probe_refuse_keywords, METH_VARARGS, nullptr},
    {"lookup_builtin", probe_lookup_builtin, METH_O, nullptr},
    {"to_c_int", probe_to_c_int, METH_O, nullptr},
    {"to_c_long", probe_to_c_long, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Runs while the module is being imported, so the context is filled before Python code can call a
// probe; a nonzero result makes the import fail.
int probe_exec(PyObject* module) noexcept {
    return fill_test_context(module, "src/brindlewax");
}

PyModuleDef_Slot probe_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(probe_exec)},
    {0, nullptr},
};

// Multi-phase initialisation needs a non-negative m_size; 0 means that the module has no
// per-module state.
PyModuleDef definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_wick_binding_probe",
    .m_size = 0,
    .m_methods = probe_methods,
    .m_slots = probe_slots,
};

}  // namespace

// Returns the definition rather than a module; the import machinery then creates the module and
// runs the exec slot. The suffix after PyInit_ must match the module's name.
PyMODINIT_FUNC PyInit__wick_binding_probe() { return PyModuleDef_Init(&definition); }
