// The floor peer: the task with nothing but what the interpreter needs. FloorTask is
// constructed through tp_new and tp_init, FloorVecTask through a vectorcall constructor;
// both take data by position or keyword and have run as a METH_NOARGS method.
// PathTask takes brindlewax's paths instead: its run is a native callable of its own
// type (a method descriptor with a vectorcall entry), and its reduction names two
// globals, a reconstruction function and the class, with the same argument shape.
#include "floor.h"

#include <cstddef>

namespace {

// Set by floor_exec before the types are readied, since floor_init and floor_vectorcall both read
// it. Interning lets floor_vectorcall usually settle a keyword name by comparing pointers.
PyObject* str_data;  // interned "data"

// The doubling is unsigned because signed overflow is undefined: data 2147483647 gives 4294967294,
// which the cast back turns into -2.
int32_t floor_product(FloorTaskObject* self) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(self->data) * 2U);
}

// One table serves all three task types. The capsules hold its bare address, so it must keep
// static storage.
FloorMethodTable floor_method_table = {floor_product};

// -1 with an exception, or 0 with *out set.
int to_int32(PyObject* value, int32_t* out) noexcept {
    long v = PyLong_AsLong(value);
    // -1 is also a valid value, so only a pending exception marks a failed conversion.
    if (v == -1 && PyErr_Occurred()) return -1;
    // Matters where long has 64 bits: 2147483648 converts without error above and is refused here.
    // With a 32-bit long, PyLong_AsLong raises the OverflowError itself.
    if (v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return -1;
    }
    *out = static_cast<int32_t>(v);
    return 0;
}

// The -1 suits floor_init, which returns it directly; floor_vectorcall discards it and returns
// null.
[[gnu::cold]] int bad_arguments() noexcept {
    PyErr_SetString(PyExc_TypeError, "__init__() takes exactly one argument, data");
    return -1;
}

PyObject* floor_run(PyObject* self, PyObject*) noexcept {
    return PyLong_FromLong(floor_product(reinterpret_cast<FloorTaskObject*>(self)));
}

// Gives (class, (data,)), so unpickling calls the class again with data as its one positional
// argument. Py_TYPE keeps a subclass instance's own class.
PyObject* floor_reduce(PyObject* self, PyObject*) noexcept {
    return Py_BuildValue("O(i)", Py_TYPE(self), reinterpret_cast<FloorTaskObject*>(self)->data);
}

PyMethodDef floor_methods[] = {
    {"run", floor_run, METH_NOARGS, nullptr},
    {"__reduce__", floor_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Also serves PathTask. The object arrives zeroed from tp_new, and a failed conversion leaves data
// as it was.
int floor_init(PyObject* self, PyObject* args, PyObject* kwds) noexcept {
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    PyObject* value;
    // Without keywords kwds may be null or an empty dict; both take the positional path.
    if (kwds == nullptr || PyDict_GET_SIZE(kwds) == 0) {
        if (n != 1) return bad_arguments();
        value = PyTuple_GET_ITEM(args, 0);
    } else {
        if (n != 0 || PyDict_GET_SIZE(kwds) != 1) return bad_arguments();
        value = PyDict_GetItemWithError(kwds, str_data);
        // A null without an exception means the single keyword has another name, as in
        // FloorTask(value=3). The value found is borrowed and needs no release.
        if (value == nullptr) return PyErr_Occurred() ? -1 : bad_arguments();
    }
    return to_int32(value, &reinterpret_cast<FloorTaskObject*>(self)->data);
}

constinit PyTypeObject floor_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "_bench_floor.FloorTask",
    .tp_basicsize = sizeof(FloorTaskObject),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_methods = floor_methods,
    .tp_init = floor_init,
    .tp_new = PyType_GenericNew,
};

// Declared ahead because the type below names the function and the function's body names the type.
PyObject* floor_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) noexcept;

// A direct call FloorVecTask(5) goes to tp_vectorcall. tp_new and tp_init remain for subclasses,
// whose calls take the ordinary construction path.
constinit PyTypeObject floor_vec_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "_bench_floor.FloorVecTask",
    .tp_basicsize = sizeof(FloorTaskObject),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_methods = floor_methods,
    .tp_init = floor_init,
    .tp_new = PyType_GenericNew,
    .tp_vectorcall = floor_vectorcall,
};

// The interpreter uses a type's tp_vectorcall for calls of that exact type object;
// subclasses do not inherit it, but the guard keeps the record's layout assumption
// explicit.
PyObject* floor_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) noexcept {
    // nargsf can carry a flag bit beside the count, so it must not be used as a number directly.
    Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    Py_ssize_t k = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (type != reinterpret_cast<PyObject*>(&floor_vec_type)) {
        PyErr_SetString(PyExc_TypeError, "FloorVecTask's constructor is not for subclasses");
        return nullptr;
    }
    // Keyword values follow the positional ones in args, so with exactly one argument in total its
    // value is args[0] either way.
    if (n + k != 1) return bad_arguments(), nullptr;
    if (k == 1) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, 0);
        if (name != str_data && !(PyUnicode_Check(name) && PyUnicode_Compare(name, str_data) == 0))
            return bad_arguments(), nullptr;
    }
    int32_t data;
    // Converting before allocating means a bad value leaves no half-made object to release.
    if (to_int32(args[0], &data) < 0) return nullptr;
    auto* self = reinterpret_cast<FloorTaskObject*>(floor_vec_type.tp_alloc(&floor_vec_type, 0));
    if (self != nullptr) self->data = data;
    return reinterpret_cast<PyObject*>(self);
}

// ---------------------------------------------------------------------------------------
// PathTask

constexpr long path_checksum = 61270791;

// The interpreter finds the entry point through tp_vectorcall_offset, so each instance must have
// this field filled before it can be called.
struct PathMethodObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
};

// Created by add_path_task and kept for the life of the process; path_reduce puts it first in its
// result.
PyObject* path_rebuild_function;  // _bench_floor.path_rebuild

// For data 21 this gives (path_rebuild, (cls, 61270791, (21,))): the inner tuple holds exactly the
// three arguments path_rebuild checks.
PyObject* path_reduce(PyObject* self, PyObject*) noexcept {
    return Py_BuildValue("O(Ol(i))", path_rebuild_function, Py_TYPE(self), path_checksum,
                         reinterpret_cast<FloorTaskObject*>(self)->data);
}

// run is absent here because add_path_task stores a PathMethodObject under that name instead.
PyMethodDef path_methods[] = {
    {"__reduce__", path_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

constinit PyTypeObject path_task_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "_bench_floor.PathTask",
    .tp_basicsize = sizeof(FloorTaskObject),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_methods = path_methods,
    .tp_init = floor_init,
    .tp_new = PyType_GenericNew,
};

PyObject* path_run(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    // n counts the instance, so task.run() arrives with n equal to 1. The type check must precede
    // the cast below, as PathTask.run(x) can pass an arbitrary object.
    if (n != 1 || kwnames != nullptr || !PyObject_TypeCheck(args[0], &path_task_type)) {
        PyErr_SetString(PyExc_TypeError, "run() takes a PathTask and no arguments");
        return nullptr;
    }
    return PyLong_FromLong(floor_product(reinterpret_cast<FloorTaskObject*>(args[0])));
}

PyObject* path_method_get(PyObject* self, PyObject* instance, PyObject*) noexcept {
    // Lookup on the class passes no instance and gets the descriptor itself; lookup on a task gets
    // a bound method.
    if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

// The method-descriptor flag lets the interpreter call run with the instance as first argument,
// without first building a bound method. PyVectorcall_Call serves callers that pass a tuple and
// dict.
constinit PyTypeObject path_method_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "_bench_floor.PathMethod",
    .tp_basicsize = sizeof(PathMethodObject),
    .tp_vectorcall_offset = offsetof(PathMethodObject, vectorcall),
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    .tp_descr_get = path_method_get,
};

// path_rebuild(cls, checksum, state): the task made directly, as brindlewax's
// reconstruction must check a checksum and read a state tuple.
PyObject* path_rebuild(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    // The order matters: the class is checked before it is cast, and the tuple's type and length
    // before its item is read unchecked.
    if (nargs != 3 || !PyType_Check(args[0]) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(args[0]), &path_task_type) ||
        !PyTuple_Check(args[2]) || PyTuple_GET_SIZE(args[2]) != 1) {
        PyErr_SetString(PyExc_TypeError, "path_rebuild(cls, checksum, (data,))");
        return nullptr;
    }
    long checksum = PyLong_AsLong(args[1]);
    if (checksum == -1 && PyErr_Occurred()) return nullptr;
    if (checksum != path_checksum) {
        PyErr_SetString(PyExc_ValueError, "incompatible checksum");
        return nullptr;
    }
    int32_t data;
    if (to_int32(PyTuple_GET_ITEM(args[2], 0), &data) < 0) return nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(args[0]);
    // Allocates without tp_new or tp_init, so a subclass's __init__ does not run on unpickling.
    PyObject* self = type->tp_alloc(type, 0);
    if (self != nullptr) reinterpret_cast<FloorTaskObject*>(self)->data = data;
    return self;
}

PyCFunction as_method(_PyCFunctionFast entry) noexcept {
    // The METH_FASTCALL flag beside each use tells the interpreter the real signature; the step
    // through void (*)() avoids a compiler warning about mismatched function types.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

PyMethodDef path_rebuild_definition = {"path_rebuild", as_method(path_rebuild), METH_FASTCALL,
                                       nullptr};

// PyType_Ready comes first because it creates tp_dict. The capsule has no name, and readers must
// ask for it with a null name.
int ready_with_table(PyObject* module, PyTypeObject* type, const char* name) noexcept {
    if (PyType_Ready(type) < 0) return -1;
    PyObject* capsule = PyCapsule_New(&floor_method_table, nullptr, nullptr);
    if (capsule == nullptr) return -1;
    int failed = PyDict_SetItemString(type->tp_dict, "__floor_vtable__", capsule);
    Py_DECREF(capsule);
    if (failed < 0) return -1;
    // A direct write to tp_dict bypasses the type's attribute cache, which this call invalidates.
    PyType_Modified(type);
    return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type));
}

int add_path_task(PyObject* module) noexcept {
    if (PyType_Ready(&path_method_type) < 0) return -1;
    // The function carries the module's name so that pickle can store it as a global and find it
    // again on loading.
    PyObject* module_name = PyModule_GetNameObject(module);
    if (module_name == nullptr) return -1;
    path_rebuild_function = PyCFunction_NewEx(&path_rebuild_definition, nullptr, module_name);
    Py_DECREF(module_name);
    if (path_rebuild_function == nullptr ||
        PyModule_AddObjectRef(module, "path_rebuild", path_rebuild_function) < 0) {
        return -1;
    }
    // PyObject_New sets up the header alone, so vectorcall holds garbage until the next
    // assignment.
    auto* run = PyObject_New(PathMethodObject, &path_method_type);
    if (run == nullptr) return -1;
    run->vectorcall = path_run;
    if (ready_with_table(module, &path_task_type, "PathTask") < 0) return Py_DECREF(run), -1;
    // Has to follow ready_with_table, which makes the dict. The dict takes its own reference, so
    // the local one is dropped whether or not this succeeds.
    int failed = PyDict_SetItemString(path_task_type.tp_dict, "run",
                                      reinterpret_cast<PyObject*>(run));
    Py_DECREF(run);
    PyType_Modified(&path_task_type);
    return failed;
}

// str_data must exist before a task type becomes reachable, as the constructors compare against
// it.
int floor_exec(PyObject* module) noexcept {
    str_data = PyUnicode_InternFromString("data");
    if (str_data == nullptr) return -1;
    if (ready_with_table(module, &floor_type, "FloorTask") < 0) return -1;
    if (ready_with_table(module, &floor_vec_type, "FloorVecTask") < 0) return -1;
    return add_path_task(module);
}

PyModuleDef_Slot floor_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(floor_exec)},
    {0, nullptr},
};

PyModuleDef floor_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_bench_floor",
    .m_size = 0,
    .m_slots = floor_slots,
};

}  // namespace

PyMODINIT_FUNC PyInit__bench_floor() { return PyModuleDef_Init(&floor_definition); }
