// PLACEHOLDER: test extension _wick_second, filled by its own change.
#include <Python.h>

namespace {
PyModuleDef definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_wick_second",
    .m_size = 0,
};
}  // namespace

PyMODINIT_FUNC PyInit__wick_second() { return PyModuleDef_Init(&definition); }
