// Test extension _wick_consumer: a native caller of MyTask built on the public header alone.
#include <brindlewax.h>

#include <cstdint>

namespace {

// brindlewax.MyTask, looked up on first use: one reference for the process.
PyTypeObject* task_type = nullptr;

PyTypeObject* fetch_task_type() noexcept {
    if (task_type != nullptr) return task_type;
    PyObject* module = PyImport_ImportModule("brindlewax");
    if (module == nullptr) return nullptr;
    PyObject* type = PyObject_GetAttrString(module, "MyTask");
    Py_DECREF(module);
    if (type == nullptr) return nullptr;
    if (!PyType_Check(type)) {
        Py_DECREF(type);
        PyErr_SetString(PyExc_TypeError, "brindlewax.MyTask is not a type");
        return nullptr;
    }
    task_type = reinterpret_cast<PyTypeObject*>(type);
    return task_type;
}

BrindlewaxTask* as_task(PyObject* obj) noexcept {
    PyTypeObject* type = fetch_task_type();
    if (type == nullptr) return nullptr;
    if (!PyObject_TypeCheck(obj, type)) {
        PyErr_Format(PyExc_TypeError, "expected a MyTask, got '%.200s'", Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    return reinterpret_cast<BrindlewaxTask*>(obj);
}

bool parse_flag(PyObject* value, int32_t* flag) noexcept {
    long parsed = PyLong_AsLong(value);
    if (parsed == -1 && PyErr_Occurred()) return false;
    *flag = static_cast<int32_t>(parsed);
    return true;
}

// run(task, skip_dispatch): the slot of the table that MyTask publishes.
PyObject* run(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "run(task, skip_dispatch)");
        return nullptr;
    }
    BrindlewaxTask* task = as_task(args[0]);
    int32_t skip_dispatch;
    if (task == nullptr || !parse_flag(args[1], &skip_dispatch)) return nullptr;
    BrindlewaxTaskMethodTable* table = brindlewax_task_method_table(task_type);
    if (table == nullptr) return nullptr;
    int32_t value = table->run(task, skip_dispatch);
    if (PyErr_Occurred()) return nullptr;
    return PyLong_FromLong(value);
}

// run_vtab(task, skip_dispatch): the same slot, reached through the instance's vtab.
PyObject* run_vtab(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "run_vtab(task, skip_dispatch)");
        return nullptr;
    }
    int32_t skip_dispatch;
    if (as_task(args[0]) == nullptr || !parse_flag(args[1], &skip_dispatch)) return nullptr;
    int32_t value = brindlewax_task_run(args[0], skip_dispatch);
    if (PyErr_Occurred()) return nullptr;
    return PyLong_FromLong(value);
}

// vtab(task): address of the table the instance points to.
PyObject* vtab(PyObject*, PyObject* obj) noexcept {
    BrindlewaxTask* task = as_task(obj);
    if (task == nullptr) return nullptr;
    return PyLong_FromVoidPtr(reinterpret_cast<void*>(task->vtab));
}

// table(type): address of the table published in the type's own dict.
PyObject* table(PyObject*, PyObject* type) noexcept {
    if (!PyType_Check(type)) {
        PyErr_SetString(PyExc_TypeError, "table(type)");
        return nullptr;
    }
    BrindlewaxTaskMethodTable* found =
        brindlewax_task_method_table(reinterpret_cast<PyTypeObject*>(type));
    if (found == nullptr) return nullptr;
    return PyLong_FromVoidPtr(reinterpret_cast<void*>(found));
}

// data(task): the record's data field, read as a native caller reads it.
PyObject* data(PyObject*, PyObject* obj) noexcept {
    BrindlewaxTask* task = as_task(obj);
    if (task == nullptr) return nullptr;
    return PyLong_FromLong(task->data);
}

// broken(): fails without setting an exception, as a faulty native callee might.
PyObject* broken(PyObject*, PyObject*) noexcept { return nullptr; }

PyCFunction as_method(_PyCFunctionFast entry) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

PyMethodDef methods[] = {
    {"run", as_method(run), METH_FASTCALL, nullptr},
    {"run_vtab", as_method(run_vtab), METH_FASTCALL, nullptr},
    {"vtab", vtab, METH_O, nullptr},
    {"table", table, METH_O, nullptr},
    {"data", data, METH_O, nullptr},
    {"broken", broken, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_wick_consumer",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = methods,
};

}  // namespace

PyMODINIT_FUNC PyInit__wick_consumer() { return PyModuleDef_Init(&definition); }
