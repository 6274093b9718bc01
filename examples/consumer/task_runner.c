/* task_runner: an extension module that calls brindlewax.MyTask's run natively, through
 * the method table that the class publishes in its capsule "__wick_vtable__".
 *
 *   task_runner.run(task)         run with dispatch: a Python replacement of run on a
 *                                 subclass is found and called
 *   task_runner.run_direct(task)  run without dispatch: always twice data, wrapped
 *   task_runner.total(tasks)      the sum of run(task), with dispatch, over an iterable
 *
 * Plain C against include/brindlewax.h alone: nothing of brindlewax is linked, the
 * table's address comes from the capsule at import time. */
#include <Python.h>

#include <brindlewax.h>

/* MyTask and its table, fetched when the module executes. brindlewax loads into one
 * interpreter per process, so process-wide variables are enough here; the reference
 * keeps the class alive, and the table lives as long as the process. */
static PyTypeObject* task_type = NULL;
static BrindlewaxTaskMethodTable* method_table = NULL;

/* The table may only be handed instances of MyTask or of a subclass. */
static BrindlewaxTask* as_task(PyObject* obj) {
    if (!PyObject_TypeCheck(obj, task_type)) {
        PyErr_Format(PyExc_TypeError, "expected a brindlewax.MyTask, got %.200s",
                     Py_TYPE(obj)->tp_name);
        return NULL;
    }
    return (BrindlewaxTask*)obj;
}

/* The slot returns 0 on failure, which is also a valid product: the pending exception
 * tells the two apart, so it is checked after every call. */
static PyObject* call_run(PyObject* obj, int32_t skip_dispatch) {
    BrindlewaxTask* task = as_task(obj);
    int32_t product;
    if (task == NULL) return NULL;
    product = method_table->run(task, skip_dispatch);
    if (PyErr_Occurred()) return NULL;
    return PyLong_FromLong(product);
}

static PyObject* runner_run(PyObject* module, PyObject* task) {
    (void)module;
    return call_run(task, 0);
}

static PyObject* runner_run_direct(PyObject* module, PyObject* task) {
    (void)module;
    return call_run(task, 1);
}

static PyObject* runner_total(PyObject* module, PyObject* tasks) {
    PyObject* iterator;
    PyObject* item;
    long long sum = 0; /* 64 bits hold the sum of 2**32 products */
    (void)module;
    iterator = PyObject_GetIter(tasks);
    if (iterator == NULL) return NULL;
    while ((item = PyIter_Next(iterator)) != NULL) {
        BrindlewaxTask* task = as_task(item);
        int32_t product = task != NULL ? method_table->run(task, 0) : 0;
        Py_DECREF(item);
        if (PyErr_Occurred()) {
            Py_DECREF(iterator);
            return NULL;
        }
        sum += product;
    }
    Py_DECREF(iterator);
    if (PyErr_Occurred()) return NULL; /* the iteration itself failed */
    return PyLong_FromLongLong(sum);
}

/* Imports brindlewax and takes MyTask's table; without it the import fails. */
static int runner_exec(PyObject* module) {
    PyObject* brindlewax;
    PyObject* type;
    BrindlewaxTaskMethodTable* table;
    (void)module;
    brindlewax = PyImport_ImportModule("brindlewax");
    if (brindlewax == NULL) return -1;
    type = PyObject_GetAttrString(brindlewax, "MyTask");
    Py_DECREF(brindlewax);
    if (type == NULL) return -1;
    if (!PyType_Check(type)) {
        PyErr_SetString(PyExc_ImportError, "brindlewax.MyTask is not a class");
        Py_DECREF(type);
        return -1;
    }
    table = brindlewax_task_method_table((PyTypeObject*)type);
    if (table == NULL) {
        Py_DECREF(type);
        return -1;
    }
    Py_XSETREF(task_type, (PyTypeObject*)type);
    method_table = table;
    return 0;
}

static PyMethodDef runner_methods[] = {
    {"run", runner_run, METH_O,
     "run(task) -> int\n\nMyTask's native run with dispatch: reaches a Python replacement."},
    {"run_direct", runner_run_direct, METH_O,
     "run_direct(task) -> int\n\nMyTask's native run without dispatch: twice data."},
    {"total", runner_total, METH_O,
     "total(tasks) -> int\n\nThe sum of run(task), with dispatch, over an iterable of tasks."},
    {NULL, NULL, 0, NULL},
};

/* The interpreter's slot table stores functions as object pointers, which ISO C does not
 * define; every platform the interpreter runs on does, and __extension__ says so. */
static PyModuleDef_Slot runner_slots[] = {
    {Py_mod_exec, __extension__(void*) runner_exec},
    {0, NULL},
};

static PyModuleDef runner_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "task_runner",
    .m_doc = "Calls brindlewax.MyTask's run natively through its method table.",
    .m_size = 0,
    .m_methods = runner_methods,
    .m_slots = runner_slots,
};

PyMODINIT_FUNC PyInit_task_runner(void) { return PyModuleDef_Init(&runner_definition); }
