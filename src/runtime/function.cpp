// PLACEHOLDER: minimal function objects until the full type lands.
#include "function.hpp"

#include <cstddef>

#include "context.hpp"
#include "ref.hpp"

namespace {

PyObject* vectorcall_fast(PyObject* callable, PyObject* const* args, size_t nargsf,
                          PyObject* kwnames) noexcept {
    auto* function = reinterpret_cast<FunctionObject*>(callable);
    Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    PyObject* self = function->base.func.m_self;
    if (function->flags & EXTENSION_METHOD) {
        if (n == 0) {
            PyErr_Format(PyExc_TypeError, "%.200s() needs an argument",
                         function->base.func.m_ml->ml_name);
            return nullptr;
        }
        self = args[0];
        ++args;
        --n;
    }
    auto entry = reinterpret_cast<_PyCFunctionFastWithKeywords>(
        reinterpret_cast<void (*)()>(function->base.func.m_ml->ml_meth));
    return entry(self, args, n, kwnames);
}

void function_dealloc(PyObject* self) noexcept {
    auto* function = reinterpret_cast<FunctionObject*>(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(function->base.func.m_module);
    Py_CLEAR(function->func_qualname);
    Py_CLEAR(function->func_globals);
    Py_CLEAR(function->func_code);
    PyObject_GC_Del(self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    auto* function = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(function->func_globals);
    return 0;
}

PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*) noexcept {
    if (instance == nullptr) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

}  // namespace

constinit PyTypeObject function_type_object = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "_wick_3_0_10.wick_function_or_method",
    .tp_basicsize = sizeof(FunctionObject),
    .tp_dealloc = function_dealloc,
    .tp_vectorcall_offset = offsetof(FunctionObject, base.func.vectorcall),
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR |
                Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_BASETYPE,
    .tp_traverse = function_traverse,
    .tp_descr_get = function_descr_get,
};

PyObject* make_function(PyMethodDef* definition, int flags, PyObject* qualified_name,
                        PyObject* module_name, PyObject* globals, PyObject* code) noexcept {
    auto* function = PyObject_GC_New(FunctionObject, runtime.function_type);
    if (function == nullptr) return nullptr;
    function->base.func.m_ml = definition;
    function->base.func.m_self = reinterpret_cast<PyObject*>(function);
    function->base.func.m_module = Py_XNewRef(module_name);
    function->base.func.m_weakreflist = nullptr;
    function->base.func.vectorcall = vectorcall_fast;
    function->base.mm_class = nullptr;
    function->func_dict = nullptr;
    function->func_name = nullptr;
    function->func_qualname = Py_NewRef(qualified_name);
    function->func_doc = nullptr;
    function->func_globals = Py_NewRef(globals);
    function->func_code = Py_XNewRef(code);
    function->func_closure = nullptr;
    function->defaults = nullptr;
    function->defaults_pyobjects = 0;
    function->defaults_size = 0;
    function->flags = flags;
    function->defaults_tuple = nullptr;
    function->defaults_kwdict = nullptr;
    function->defaults_getter = nullptr;
    function->func_annotations = nullptr;
    function->func_is_coroutine = nullptr;
    PyObject_GC_Track(function);
    return reinterpret_cast<PyObject*>(function);
}

PyTypeObject* fetch_function_type() noexcept {
    if (PyType_Ready(&function_type_object) < 0) return nullptr;
    return reinterpret_cast<PyTypeObject*>(Py_NewRef(&function_type_object));
}
