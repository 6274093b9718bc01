// The benchmark's native caller: calls the run slot of brindlewax's method table and
// of the floor's N times in a C loop, as another extension module would, and brackets
// the harness's measured loops for callgrind.
#include <Python.h>
#include <valgrind/callgrind.h>

#include <cstdint>

#include "brindlewax.h"
#include "floor.h"

namespace {

PyObject* callgrind_toggle(PyObject*, PyObject*) noexcept {
    CALLGRIND_TOGGLE_COLLECT;
    Py_RETURN_NONE;
}

PyObject* callgrind_zero(PyObject*, PyObject*) noexcept {
    CALLGRIND_ZERO_STATS;
    Py_RETURN_NONE;
}

PyObject* callgrind_start(PyObject*, PyObject*) noexcept {
    CALLGRIND_START_INSTRUMENTATION;
    Py_RETURN_NONE;
}

PyObject* callgrind_dump(PyObject*, PyObject* label) noexcept {
    const char* text = PyUnicode_AsUTF8(label);
    if (text == nullptr) return nullptr;
    CALLGRIND_DUMP_STATS_AT(text);
    Py_RETURN_NONE;
}

PyObject* on_valgrind(PyObject*, PyObject*) noexcept {
    return PyBool_FromLong(RUNNING_ON_VALGRIND);
}

// The table the type publishes under `key`, or null with an exception.
void* published_table(PyObject* obj, const char* key) noexcept {
    PyObject* capsule = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), key);
    if (capsule == nullptr) return nullptr;
    void* table = PyCapsule_GetPointer(capsule, nullptr);
    Py_DECREF(capsule);
    return table;
}

// The table of the nearest class in the task's hierarchy that publishes one, or null
// with an exception; the task's vtab must name the same table.
BrindlewaxTaskMethodTable* task_table(PyObject* task) noexcept {
    for (PyTypeObject* type = Py_TYPE(task); type != nullptr; type = type->tp_base) {
        BrindlewaxTaskMethodTable* table = brindlewax_task_method_table(type);
        if (table != nullptr) {
            if (reinterpret_cast<BrindlewaxTask*>(task)->vtab == table) return table;
            break;
        }
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
    }
    PyErr_SetString(PyExc_TypeError, "call_run needs a brindlewax task");
    return nullptr;
}

// call_run(task, n, skip_dispatch): n native calls of brindlewax's run slot; the last result.
PyObject* call_run(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "call_run(task, n, skip_dispatch)");
        return nullptr;
    }
    BrindlewaxTaskMethodTable* table = task_table(args[0]);
    if (table == nullptr) return nullptr;
    Py_ssize_t n = PyLong_AsSsize_t(args[1]);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    int skip = PyObject_IsTrue(args[2]);
    if (skip < 0) return nullptr;
    auto* task = reinterpret_cast<BrindlewaxTask*>(args[0]);
    int32_t result = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        result = table->run(task, skip);
        if (result == 0 && PyErr_Occurred()) return nullptr;  // failures always return 0
    }
    return PyLong_FromLong(result);
}

// call_run_each(tasks, skip_dispatch): one native call of brindlewax's run slot on each
// task of a list (all of the first one's class); the sum of the results.
PyObject* call_run_each(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 2 || !PyList_CheckExact(args[0])) {
        PyErr_SetString(PyExc_TypeError, "call_run_each(list, skip_dispatch)");
        return nullptr;
    }
    PyObject* tasks = args[0];
    Py_ssize_t n = PyList_GET_SIZE(tasks);
    if (n == 0) return PyLong_FromLong(0);
    BrindlewaxTaskMethodTable* table = task_table(PyList_GET_ITEM(tasks, 0));
    if (table == nullptr) return nullptr;
    int skip = PyObject_IsTrue(args[1]);
    if (skip < 0) return nullptr;
    int64_t sum = 0;
    // An override may change the list: each task is held across its call.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tasks); ++i) {
        PyObject* task = Py_NewRef(PyList_GET_ITEM(tasks, i));
        int32_t result = table->run(reinterpret_cast<BrindlewaxTask*>(task), skip);
        Py_DECREF(task);
        if (result == 0 && PyErr_Occurred()) return nullptr;
        sum += result;
    }
    return PyLong_FromLongLong(sum);
}

// call_method_each(tasks): run called on each task of a list the way a native caller
// without the method table calls it, through the public method call, its result made a
// C long; the sum of the results.
PyObject* call_method_each(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 1 || !PyList_CheckExact(args[0])) {
        PyErr_SetString(PyExc_TypeError, "call_method_each(list)");
        return nullptr;
    }
    static PyObject* name = PyUnicode_InternFromString("run");
    if (name == nullptr) return nullptr;
    PyObject* tasks = args[0];
    int64_t sum = 0;
    // The method may change the list: each task is held across its call.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tasks); ++i) {
        PyObject* task = Py_NewRef(PyList_GET_ITEM(tasks, i));
        PyObject* result = PyObject_CallMethodNoArgs(task, name);
        Py_DECREF(task);
        if (result == nullptr) return nullptr;
        long value = PyLong_AsLong(result);
        Py_DECREF(result);
        if (value == -1 && PyErr_Occurred()) return nullptr;
        sum += value;
    }
    return PyLong_FromLongLong(sum);
}

// call_floor_run(task, n): n native calls of the floor's run slot; the last result.
PyObject* call_floor_run(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "call_floor_run(task, n)");
        return nullptr;
    }
    auto* table = static_cast<FloorMethodTable*>(published_table(args[0], "__floor_vtable__"));
    if (table == nullptr) return nullptr;
    Py_ssize_t n = PyLong_AsSsize_t(args[1]);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    auto* task = reinterpret_cast<FloorTaskObject*>(args[0]);
    int32_t result = 0;
    // The floor's slot cannot fail, so its caller has no exception to look for.
    for (Py_ssize_t i = 0; i < n; ++i) result = table->run(task);
    return PyLong_FromLong(result);
}

PyCFunction as_method(_PyCFunctionFast entry) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

PyMethodDef caller_methods[] = {
    {"toggle", callgrind_toggle, METH_NOARGS, nullptr},
    {"zero", callgrind_zero, METH_NOARGS, nullptr},
    {"start", callgrind_start, METH_NOARGS, nullptr},
    {"dump", callgrind_dump, METH_O, nullptr},
    {"on_valgrind", on_valgrind, METH_NOARGS, nullptr},
    {"call_run", as_method(call_run), METH_FASTCALL, nullptr},
    {"call_run_each", as_method(call_run_each), METH_FASTCALL, nullptr},
    {"call_method_each", as_method(call_method_each), METH_FASTCALL, nullptr},
    {"call_floor_run", as_method(call_floor_run), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef caller_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_bench_caller",
    .m_size = 0,
    .m_methods = caller_methods,
};

}  // namespace

PyMODINIT_FUNC PyInit__bench_caller() { return PyModuleDef_Init(&caller_definition); }
