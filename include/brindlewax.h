/* Native interface of brindlewax.MyTask for other extension modules (C and C++).
 *
 * A task's record and the type's method table are laid out here under their own
 * names, BrindlewaxTask and BrindlewaxTaskMethodTable, so that nothing of the module's
 * internal naming leaks into a caller's namespace; the module checks at build time that
 * both match its own records field for field.
 *
 * Use:
 *     BrindlewaxTaskMethodTable* table = brindlewax_task_method_table(my_task_type);
 *     if (table == NULL) return NULL;
 *     int32_t product = table->run((BrindlewaxTask*)task, 0);
 *     if (product == 0 && PyErr_Occurred()) return NULL;  // 0 is also a valid product
 *
 * my_task_type is brindlewax.MyTask itself (the table is in its own dict, not in the
 * dicts of subclasses); every instance of MyTask and of its subclasses carries the same
 * table in its vtab field.
 */
#ifndef BRINDLEWAX_H
#define BRINDLEWAX_H

#include <Python.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BrindlewaxTask BrindlewaxTask;

/* The overridable native operations of MyTask. */
typedef struct BrindlewaxTaskMethodTable {
    /* Twice self's data, wrapped to 32 bits. With skip_dispatch 0, a Python-level
     * replacement of run on a subclass instance is found and called instead, and its
     * result converted to a 32-bit int. Failure: always 0 with an exception pending;
     * since 0 is also a valid result, a 0 needs PyErr_Occurred() to tell (any other
     * result is never a failure). Needs the GIL. */
    int32_t (*run)(BrindlewaxTask* self, int32_t skip_dispatch);
} BrindlewaxTaskMethodTable;

/* The instance record of MyTask (and the start of every subclass instance). */
struct BrindlewaxTask {
    PyObject_HEAD
    BrindlewaxTaskMethodTable* vtab; /* the type's one table; never changes */
    int32_t data;
};

/* The method table published by `type` in its dict under "__wick_vtable__", or NULL
 * with an exception set: AttributeError when the dict has no such entry, TypeError
 * when the entry is not a capsule (or the capsule carries a name). Borrowed: the table
 * lives as long as the process. */
static inline BrindlewaxTaskMethodTable* brindlewax_task_method_table(PyTypeObject* type) {
    PyObject* key;
    PyObject* capsule;
    void* table;
    if (type->tp_dict == NULL) {
        PyErr_Format(PyExc_AttributeError, "type '%.200s' publishes no __wick_vtable__",
                     type->tp_name);
        return NULL;
    }
    key = PyUnicode_InternFromString("__wick_vtable__");
    if (key == NULL) return NULL;
    capsule = PyDict_GetItemWithError(type->tp_dict, key);
    Py_DECREF(key);
    if (capsule == NULL) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_AttributeError, "type '%.200s' publishes no __wick_vtable__",
                         type->tp_name);
        }
        return NULL;
    }
    if (!PyCapsule_CheckExact(capsule) || PyCapsule_GetName(capsule) != NULL) {
        PyErr_Format(PyExc_TypeError, "__wick_vtable__ of type '%.200s' is not its method table",
                     type->tp_name);
        return NULL;
    }
    table = PyCapsule_GetPointer(capsule, NULL);
    return (BrindlewaxTaskMethodTable*)table;
}

/* Calls run through the instance's own vtab; the result rule is that of the slot.
 * `task` must be an instance of MyTask or of a subclass. */
static inline int32_t brindlewax_task_run(PyObject* task, int32_t skip_dispatch) {
    BrindlewaxTask* record = (BrindlewaxTask*)task;
    return record->vtab->run(record, skip_dispatch);
}

#ifdef __cplusplus
}
#endif

#endif /* BRINDLEWAX_H */
