// PLACEHOLDER: minimal task type until construction and run land.
#include "task.hpp"

#include "module.hpp"
#include "pickling.hpp"

namespace {

TaskMethodTable task_method_table;

PyObject* run_wrapper(PyObject* self, PyObject* const*, Py_ssize_t, PyObject*) noexcept {
    return PyLong_FromLong(run_entry(reinterpret_cast<TaskObject*>(self), 1));
}

PyObject* task_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    PyObject* self = type->tp_alloc(type, 0);
    if (self != nullptr) reinterpret_cast<TaskObject*>(self)->vtab = &task_method_table;
    return self;
}

}  // namespace

PyMethodDef run_definition = {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run_wrapper)),
                              METH_FASTCALL | METH_KEYWORDS, nullptr};

constinit PyTypeObject task_type_object = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "brindlewax.MyTask",
    .tp_basicsize = sizeof(TaskObject),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VERSION_TAG | Py_TPFLAGS_BASETYPE,
    .tp_methods = task_pickling_methods,
    .tp_new = task_new,
};

int32_t run_entry(TaskObject* self, int32_t) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(self->data) * 2U);
}

int install_task_type() noexcept {
    task_method_table.run = run_entry;
    state.task_type = &task_type_object;
    return PyType_Ready(&task_type_object);
}
