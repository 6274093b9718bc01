// PLACEHOLDER: pickle support until it lands.
#include "pickling.hpp"

namespace {

PyObject* not_yet(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) noexcept {
    PyErr_SetString(PyExc_NotImplementedError, "not yet");
    return nullptr;
}

PyCFunction as_method(_PyCFunctionFastWithKeywords entry) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

}  // namespace

PyMethodDef task_pickling_methods[3] = {
    {"__reduce_wick__", as_method(not_yet), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"__setstate_wick__", as_method(not_yet), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef unpickle_definition = {"__wick_unpickle_MyTask", as_method(not_yet),
                                   METH_FASTCALL | METH_KEYWORDS, nullptr};

int install_pickling(PyTypeObject*) noexcept { return 0; }
