// PLACEHOLDER: test extension _wick_binding_probe, filled by its own change.
#include <Python.h>

namespace {
PyModuleDef definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_wick_binding_probe",
    .m_size = 0,
};
}  // namespace

PyMODINIT_FUNC PyInit__wick_binding_probe() { return PyModuleDef_Init(&definition); }
