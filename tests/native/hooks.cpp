// Test extension _wick_hooks: reaches the runtime support's records, code-object cache and
// version check directly, brindlewax's exec slot with a module object of its choosing,
// calls with a keyword dict of the caller's, and a dict store that keeps its version tag.
//
// It links its own copy of the runtime library, so its `runtime` context and its
// CodeObjectCache are its own: what the tests read here is not brindlewax's cache.
#include <Python.h>

#include "runtime/context.hpp"
#include "runtime/internals.hpp"
#include "runtime/ref.hpp"
#include "runtime/traceback.hpp"
#include "runtime/version.hpp"
#include "test_context.hpp"

namespace {

// raise_with_record(exc, function, implementation_line, source_line, file): raises exc
// (keeping its traceback) with one record added.
PyObject* hooks_raise_with_record(PyObject*, PyObject* args) noexcept {
    PyObject* exception;
    const char* function;
    int implementation_line;
    int source_line;
    const char* file;
    if (!PyArg_ParseTuple(args, "Osiis", &exception, &function, &implementation_line,
                          &source_line, &file)) {
        return nullptr;
    }
    if (!PyExceptionInstance_Check(exception)) {
        PyErr_SetString(PyExc_TypeError, "raise_with_record() needs an exception instance");
        return nullptr;
    }
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception))),
                  Py_NewRef(exception), PyException_GetTraceback(exception));
    add_traceback(function, implementation_line, source_line, file);
    return nullptr;
}

// cache_state(): (count, max_count, [keys in array order]) of this module's cache.
PyObject* hooks_cache_state(PyObject*, PyObject*) noexcept {
    const CodeObjectCache& cache = code_object_cache;
    OwnedRef keys = OwnedRef::steal(PyList_New(cache.count));
    if (!keys) return nullptr;
    for (int i = 0; i < cache.count; ++i) {
        PyObject* key = PyLong_FromLong(cache.entries[i].code_line);
        if (key == nullptr) return nullptr;
        PyList_SET_ITEM(keys.get(), i, key);
    }
    return Py_BuildValue("iiO", cache.count, cache.max_count, keys.get());
}

// check_version(hex): the execution's version check against a chosen running version.
PyObject* hooks_check_version(PyObject*, PyObject* running) noexcept {
    unsigned long version = PyLong_AsUnsignedLong(running);
    if (version == static_cast<unsigned long>(-1) && PyErr_Occurred()) return nullptr;
    if (check_interpreter_version(version, "brindlewax") < 0) return nullptr;
    Py_RETURN_NONE;
}

// exec_slot(defining_module, target): calls the exec slot of defining_module's definition
// on target, as the import machinery would; returns the slot's 0, or raises.
PyObject* hooks_exec_slot(PyObject*, PyObject* args) noexcept {
    PyObject* defining;
    PyObject* target;
    if (!PyArg_ParseTuple(args, "OO", &defining, &target)) return nullptr;
    PyModuleDef* definition = PyModule_GetDef(defining);
    if (definition == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "module has no definition");
        return nullptr;
    }
    for (PyModuleDef_Slot* slot = definition->m_slots; slot != nullptr && slot->slot != 0;
         ++slot) {
        if (slot->slot != Py_mod_exec) continue;
        auto exec = reinterpret_cast<int (*)(PyObject*)>(slot->value);
        int result = exec(target);
        if (result != 0) {
            if (!PyErr_Occurred()) {
                PyErr_SetString(PyExc_SystemError, "exec slot failed without an exception");
            }
            return nullptr;
        }
        return PyLong_FromLong(result);
    }
    PyErr_SetString(PyExc_TypeError, "module definition has no exec slot");
    return nullptr;
}

// set_runtime_module(obj): where records look for the switch; None leaves it unset, which
// shows implementation lines without looking.
PyObject* hooks_set_runtime_module(PyObject*, PyObject* holder) noexcept {
    PyObject* old = runtime.runtime_module;
    runtime.runtime_module = holder == Py_None ? nullptr : Py_NewRef(holder);
    Py_XDECREF(old);
    Py_RETURN_NONE;
}

// get_attr_or_absent(obj, name): (True, value) when found, (False, None) when absent.
PyObject* hooks_get_attr_or_absent(PyObject*, PyObject* args) noexcept {
    PyObject* obj;
    PyObject* name;
    if (!PyArg_ParseTuple(args, "OU", &obj, &name)) return nullptr;
    OwnedRef value = OwnedRef::steal(get_attr_or_absent(obj, name));
    if (value) return Py_BuildValue("OO", Py_True, value.get());
    if (PyErr_Occurred()) return nullptr;
    return Py_BuildValue("OO", Py_False, Py_None);
}

// drop_block(): takes one block from the interpreter's allocator and loses it, holding no
// reference: the leak that only the block total shows.
PyObject* hooks_drop_block(PyObject*, PyObject*) noexcept {
    if (PyMem_Malloc(16) == nullptr) return PyErr_NoMemory();
    Py_RETURN_NONE;
}

// attributes_inline(obj): whether obj keeps its attributes inline, keyed by its class's
// shared keys, rather than in a dict (False also for a class without managed attributes).
PyObject* hooks_attributes_inline(PyObject*, PyObject* obj) noexcept {
    bool managed = (Py_TYPE(obj)->tp_flags & Py_TPFLAGS_MANAGED_DICT) != 0;
    return PyBool_FromLong(managed && has_inline_values(obj));
}

// call(fn, args, kwargs): fn called with this very keyword dict (or none), as a native
// caller calls it; a call written in Python hands the callee a dict of its own making.
PyObject* hooks_call(PyObject*, PyObject* args) noexcept {
    PyObject* fn;
    PyObject* positional;
    PyObject* keywords;
    if (!PyArg_ParseTuple(args, "OO!O", &fn, &PyTuple_Type, &positional, &keywords)) {
        return nullptr;
    }
    if (keywords != Py_None && !PyDict_Check(keywords)) {
        PyErr_SetString(PyExc_TypeError, "call() needs a dict or None as keywords");
        return nullptr;
    }
    return PyObject_Call(fn, positional, keywords == Py_None ? nullptr : keywords);
}

// has_vectorcall(fn): whether a call of fn with a keyword dict reaches fn converted by
// the interpreter (which sizes its names tuple before it walks the dict, and cannot bear
// the dict changing meanwhile) rather than with the dict itself.
PyObject* hooks_has_vectorcall(PyObject*, PyObject* fn) noexcept {
    return PyBool_FromLong(PyVectorcall_Function(fn) != nullptr);
}

// store_unversioned(d, key, value): d[key] = value, then d's version tag put back as it
// was. The module trusts the interpreter to renew a dict's tag on every change, as it
// does; only a test breaks that, to change what a lookup in d would find while every
// tag the module watches stays the same: a recorded cache then shows by keeping its
// product, a lookup by finding the new value.
PyObject* hooks_store_unversioned(PyObject*, PyObject* args) noexcept {
    PyObject* dict;
    PyObject* key;
    PyObject* value;
    if (!PyArg_ParseTuple(args, "O!OO", &PyDict_Type, &dict, &key, &value)) return nullptr;
#if PY_VERSION_HEX >= 0x030E0000
    // From 3.14 on, the module follows dicts through a watcher instead: the store is
    // made while the dict's watcher bits (the low eight of _ma_watcher_tag) are clear,
    // so that no watcher hears of it.
    uint64_t& watchers = reinterpret_cast<PyDictObject*>(dict)->_ma_watcher_tag;
    uint64_t tag = watchers;
    watchers = tag & ~uint64_t{0xff};
    int stored = PyDict_SetItem(dict, key, value);
    watchers = tag;
    if (stored < 0) return nullptr;
#else
    uint64_t tag = dict_version_tag(dict);
    if (PyDict_SetItem(dict, key, value) < 0) return nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // 3.13 keeps it for its own use
    reinterpret_cast<PyDictObject*>(dict)->ma_version_tag = tag;
#pragma GCC diagnostic pop
#endif
    Py_RETURN_NONE;
}

PyMethodDef hooks_methods[] = {
    {"store_unversioned", hooks_store_unversioned, METH_VARARGS, nullptr},
    {"call", hooks_call, METH_VARARGS, nullptr},
    {"has_vectorcall", hooks_has_vectorcall, METH_O, nullptr},
    {"raise_with_record", hooks_raise_with_record, METH_VARARGS, nullptr},
    {"cache_state", hooks_cache_state, METH_NOARGS, nullptr},
    {"check_version", hooks_check_version, METH_O, nullptr},
    {"exec_slot", hooks_exec_slot, METH_VARARGS, nullptr},
    {"set_runtime_module", hooks_set_runtime_module, METH_O, nullptr},
    {"get_attr_or_absent", hooks_get_attr_or_absent, METH_VARARGS, nullptr},
    {"drop_block", hooks_drop_block, METH_NOARGS, nullptr},
    {"attributes_inline", hooks_attributes_inline, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int hooks_exec(PyObject* module) noexcept {
    return fill_test_context(module, "src/brindlewax");
}

PyModuleDef_Slot hooks_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(hooks_exec)},
    {0, nullptr},
};

PyModuleDef hooks_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_wick_hooks",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = hooks_methods,
    .m_slots = hooks_slots,
};

}  // namespace

PyMODINIT_FUNC PyInit__wick_hooks() { return PyModuleDef_Init(&hooks_definition); }
