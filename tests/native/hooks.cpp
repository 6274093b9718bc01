// PLACEHOLDER: test extension _wick_hooks, filled by its own change.
#include <Python.h>

namespace {
PyModuleDef definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_wick_hooks",
    .m_size = 0,
};
}  // namespace

PyMODINIT_FUNC PyInit__wick_hooks() { return PyModuleDef_Init(&definition); }
