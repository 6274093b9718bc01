// Conversion of Python objects to native signed integers.
#pragma once

#include <Python.h>

#include <cstdint>

// 32-bit value of obj (borrowed). -1 with an exception pending on failure; -1 with none
// pending is the value -1.
int32_t to_c_int(PyObject* obj) noexcept;

// 64-bit value of obj (borrowed); same failure rule as to_c_int.
int64_t to_c_long(PyObject* obj) noexcept;

// Takes over `result`, what some object's __int__ returned when it was not an exact int.
// Returns it when accepted (a strict int subclass, after a DeprecationWarning), else
// releases it and returns null with an exception pending.
PyObject* check_int_result(PyObject* result, const char* type_name) noexcept;
