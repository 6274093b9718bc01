// Test extension _wick_second: another module of the same runtime-support version, whose
// function objects echo what their entries receive.
#include <Python.h>

#include <cstdint>
#include <cstring>

#include "runtime/context.hpp"
#include "runtime/function.hpp"
#include "runtime/ref.hpp"
#include "test_context.hpp"

namespace {

// How often an entry and the defaults producer ran: tests tell "refused before the
// entry" from "refused by it".
Py_ssize_t entry_calls = 0;
Py_ssize_t producer_calls = 0;

PyObject* or_none(PyObject* obj) noexcept { return obj != nullptr ? obj : Py_None; }

PyObject* tuple_of(PyObject* const* items, Py_ssize_t count) noexcept {
    PyObject* tuple = PyTuple_New(count);
    if (tuple == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) PyTuple_SET_ITEM(tuple, i, Py_NewRef(items[i]));
    return tuple;
}

// ("fast" or "method", self, defining class, positional tuple, kwnames or None,
// keyword values tuple).
PyObject* echo_vector(const char* kind, PyObject* self, PyObject* defining_class,
                      PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    ++entry_calls;
    Py_ssize_t keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    OwnedRef positional = OwnedRef::steal(tuple_of(args, nargs));
    OwnedRef values = OwnedRef::steal(tuple_of(args + nargs, keywords));
    if (!positional || !values) return nullptr;
    return Py_BuildValue("(sOOOOO)", kind, self, or_none(defining_class), positional.get(),
                         or_none(kwnames), values.get());
}

PyObject* echo_noargs(PyObject* self, PyObject* arg) noexcept {
    ++entry_calls;
    return Py_BuildValue("(sOO)", "noargs", self, or_none(arg));
}

PyObject* echo_single(PyObject* self, PyObject* arg) noexcept {
    ++entry_calls;
    return Py_BuildValue("(sOO)", "single", self, arg);
}

PyObject* echo_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) noexcept {
    return echo_vector("fast", self, nullptr, args, nargs, kwnames);
}

PyObject* echo_method(PyObject* self, PyTypeObject* defining_class, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return echo_vector("method", self, reinterpret_cast<PyObject*>(defining_class), args, nargs,
                       kwnames);
}

PyObject* echo_varargs(PyObject* self, PyObject* args) noexcept {
    ++entry_calls;
    return Py_BuildValue("(sOO)", "varargs", self, args);
}

PyObject* echo_varargs_keywords(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    ++entry_calls;
    if (args == nullptr) {  // an entry that takes a tuple reads it: a caller must pass one
        PyErr_SetString(PyExc_SystemError, "varargs_keywords() called without its tuple");
        return nullptr;
    }
    return Py_BuildValue("(sOOO)", "varargs_keywords", self, args, or_none(kwargs));
}

// Method records store every convention as a PyCFunction.
template <class Entry>
PyCFunction as_method(Entry entry) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

// One record per calling convention, looked up by its name; "bad" names no convention.
PyMethodDef echo_definitions[] = {
    {"noargs", as_method(echo_noargs), METH_NOARGS, "echoes self"},
    {"single", as_method(echo_single), METH_O, "echoes self and the argument"},
    {"fast", as_method(echo_fast), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"method", as_method(echo_method), METH_METHOD | METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"varargs", as_method(echo_varargs), METH_VARARGS, nullptr},
    {"varargs_keywords", as_method(echo_varargs_keywords), METH_VARARGS | METH_KEYWORDS,
     nullptr},
    {"bad", as_method(echo_fast), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* module_name = nullptr;  // interned "_wick_second", kept for the process

// make(kind, flags=0, qualname=kind, code=None, defining_class=None): a function object
// made by make_function from the record named kind.
PyObject* second_make(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    static const char* keywords[] = {"kind", "flags", "qualname", "code", "defining_class",
                                     nullptr};
    const char* kind;
    int flags = 0;
    PyObject* qualname = nullptr;
    PyObject* code = nullptr;
    PyObject* defining_class = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|iUOO!:make", const_cast<char**>(keywords),
                                     &kind, &flags, &qualname, &code, &PyType_Type,
                                     &defining_class)) {
        return nullptr;
    }
    PyMethodDef* definition = echo_definitions;
    while (definition->ml_name != nullptr && std::strcmp(definition->ml_name, kind) != 0) {
        ++definition;
    }
    if (definition->ml_name == nullptr) {
        PyErr_Format(PyExc_ValueError, "no echo entry %s", kind);
        return nullptr;
    }
    OwnedRef default_qualname;
    if (qualname == nullptr) {
        default_qualname = OwnedRef::steal(PyUnicode_FromString(kind));
        if (!default_qualname) return nullptr;
        qualname = default_qualname.get();
    }
    PyObject* function = make_function(definition, flags, qualname, module_name,
                                       runtime.module_dict, code == Py_None ? nullptr : code);
    if (function != nullptr && defining_class != nullptr) {
        reinterpret_cast<FunctionObject*>(function)->base.mm_class =
            reinterpret_cast<PyTypeObject*>(Py_NewRef(defining_class));
    }
    return function;
}

// The producer reads the two references that the function's defaults block holds.
PyObject* produce_from_block(PyObject* function) noexcept {
    ++producer_calls;
    auto** block = static_cast<PyObject**>(reinterpret_cast<FunctionObject*>(function)->defaults);
    return PyTuple_Pack(2, block[0], block[1]);
}

PyObject* failing_producer(PyObject*) noexcept {
    ++producer_calls;
    PyErr_SetString(PyExc_LookupError, "no defaults today");
    return nullptr;
}

// make_with_defaults(defaults, kwdefaults, flags=0, failing=False): a "fast" function
// with a defaults producer and a block holding references to both values, then native data.
PyObject* second_make_with_defaults(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    static const char* keywords[] = {"defaults", "kwdefaults", "flags", "failing", nullptr};
    PyObject* defaults;
    PyObject* kwdefaults;
    int flags = 0;
    int failing = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|ip:make_with_defaults",
                                     const_cast<char**>(keywords), &defaults, &kwdefaults,
                                     &flags, &failing)) {
        return nullptr;
    }
    OwnedRef qualname = OwnedRef::steal(PyUnicode_FromString("with_defaults"));
    if (!qualname) return nullptr;
    OwnedRef function = OwnedRef::steal(make_function(&echo_definitions[2], flags,
                                                      qualname.get(), module_name,
                                                      runtime.module_dict, nullptr));
    if (!function) return nullptr;
    void* block = allocate_function_defaults(function.get(), 2 * sizeof(PyObject*) + 16, 2);
    if (block == nullptr) return nullptr;
    auto** references = static_cast<PyObject**>(block);
    references[0] = Py_NewRef(defaults);
    references[1] = Py_NewRef(kwdefaults);
    // Native data after the references, as a producer of native defaults keeps there: no
    // object, so never one to release or visit.
    auto* native = reinterpret_cast<uint64_t*>(references + 2);
    native[0] = 0x5a5a5a5a5a5a5a5aU;
    native[1] = 0xa5a5a5a5a5a5a5a5U;
    reinterpret_cast<FunctionObject*>(function.get())->defaults_getter =
        failing ? failing_producer : produce_from_block;
    return function.release();
}

// call_slot(f, args, kwargs=None): the type's call slot, as a native caller reaches it,
// with whatever keyword dict the caller has (the interpreter's own paths vet the keys).
PyObject* second_call_slot(PyObject*, PyObject* args) noexcept {
    PyObject* function;
    PyObject* positional;
    PyObject* keywords = Py_None;
    if (!PyArg_ParseTuple(args, "OO!|O:call_slot", &function, &PyTuple_Type, &positional,
                          &keywords)) {
        return nullptr;
    }
    if (keywords != Py_None && !PyDict_Check(keywords)) {
        PyErr_SetString(PyExc_TypeError, "call_slot: kwargs must be a dict or None");
        return nullptr;
    }
    ternaryfunc call = Py_TYPE(function)->tp_call;
    if (call == nullptr) {
        PyErr_SetString(PyExc_TypeError, "call_slot: not callable");
        return nullptr;
    }
    return call(function, positional, keywords == Py_None ? nullptr : keywords);
}

PyObject* second_counts(PyObject*, PyObject*) noexcept {
    return Py_BuildValue("(nn)", entry_calls, producer_calls);
}

// This copy of the runtime's own type object, registered or not.
PyObject* second_own_type(PyObject*, PyObject*) noexcept {
    return Py_NewRef(reinterpret_cast<PyObject*>(&function_type_object));
}

PyMethodDef second_methods[] = {
    {"make", as_method(second_make), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"make_with_defaults", as_method(second_make_with_defaults), METH_VARARGS | METH_KEYWORDS,
     nullptr},
    {"call_slot", second_call_slot, METH_VARARGS, nullptr},
    {"counts", second_counts, METH_NOARGS, nullptr},
    {"own_type", second_own_type, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The shared function-object type is fetched once, like brindlewax's execution does.
int fill_runtime(PyObject* module) noexcept {
    if (runtime.function_type != nullptr) return 0;
    if (fill_test_context(module, "tests/native/second.cpp") < 0) return -1;
    module_name = PyUnicode_InternFromString("_wick_second");
    if (module_name == nullptr) return -1;
    runtime.function_type = fetch_function_type();
    return runtime.function_type != nullptr ? 0 : -1;
}

int second_exec(PyObject* module) noexcept {
    if (fill_runtime(module) < 0) return -1;
    if (PyModule_AddIntConstant(module, "STATIC_METHOD", STATIC_METHOD) < 0 ||
        PyModule_AddIntConstant(module, "EXTENSION_METHOD", EXTENSION_METHOD) < 0 ||
        PyModule_AddIntConstant(module, "COROUTINE", COROUTINE) < 0) {
        return -1;
    }
    return 0;
}

PyModuleDef_Slot second_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(second_exec)},
    {0, nullptr},
};

PyModuleDef definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_wick_second",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = second_methods,
    .m_slots = second_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__wick_second() { return PyModuleDef_Init(&definition); }
