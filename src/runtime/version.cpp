// The interpreter version check of module execution.
#include "version.hpp"

#include <Python.h>

int check_interpreter_version(unsigned long running, const char* module_name) noexcept {
    // Only major and minor take part: any release of the version the module is built
    // against, whatever its micro number or release level, runs it.
    constexpr unsigned long built =
        (static_cast<unsigned long>(PY_MAJOR_VERSION) << 24) | (PY_MINOR_VERSION << 16);
    running &= ~0xFFUL;
    if ((running >> 16) == (built >> 16)) return 0;
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  PY_MAJOR_VERSION, PY_MINOR_VERSION, module_name, "does not match",
                  static_cast<int>((running >> 24) & 0xFF),
                  static_cast<int>((running >> 16) & 0xFF));
    return PyErr_WarnEx(nullptr, message, 1);
}
