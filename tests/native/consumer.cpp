// PLACEHOLDER: test extension _wick_consumer, filled by its own change.
#include <Python.h>

namespace {
PyModuleDef definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_wick_consumer",
    .m_size = 0,
};
}  // namespace

PyMODINIT_FUNC PyInit__wick_consumer() { return PyModuleDef_Init(&definition); }
