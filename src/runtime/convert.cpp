// Conversion of Python objects to native signed integers.
#include "convert.hpp"

#include "internals.hpp"
#include "ref.hpp"

namespace {

constexpr int64_t int32_min = -2147483647 - 1;
constexpr int64_t int32_max = 2147483647;

[[gnu::cold, gnu::noinline]] int32_t raise_int_overflow() noexcept {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
    return -1;
}

[[gnu::cold, gnu::noinline]] void raise_integer_required() noexcept {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "an integer is required");
}

// Magnitude of a value of at most two digits, read straight from its digits.
inline int64_t small_magnitude(PyObject* value, Py_ssize_t digits) noexcept {
    int64_t low = long_digit(value, 0);
    if (digits == 1) return low;
    return (static_cast<int64_t>(long_digit(value, 1)) << PyLong_SHIFT) | low;
}

// value is an int or an instance of a subclass: its digits are read, none of its
// methods is called, so a subclass's own __int__ has no say.
int32_t int_to_c_int(PyObject* value) noexcept {
    Py_ssize_t size = long_signed_size(value);
    switch (size) {
        case 0:
            return 0;
        case 1:
            return static_cast<int32_t>(long_digit(value, 0));
        case -1:
            return -static_cast<int32_t>(long_digit(value, 0));
        case 2:
        case -2: {
            int64_t magnitude = small_magnitude(value, 2);
            int64_t result = size < 0 ? -magnitude : magnitude;
            if (result < int32_min || result > int32_max) return raise_int_overflow();
            return static_cast<int32_t>(result);
        }
        default: {
            // Three digits or more: the interpreter's conversion, with its own
            // OverflowError beyond 64 bits.
            long result = PyLong_AsLong(value);
            if (result == -1 && PyErr_Occurred()) return -1;
            if (result < int32_min || result > int32_max) return raise_int_overflow();
            return static_cast<int32_t>(result);
        }
    }
}

int64_t int_to_c_long(PyObject* value) noexcept {
    static_assert(sizeof(long) == sizeof(int64_t), "a C long holds 64 bits on this platform");
    Py_ssize_t size = long_signed_size(value);
    switch (size) {
        case 0:
            return 0;
        case 1:
        case 2:
            return small_magnitude(value, size);
        case -1:
        case -2:
            return -small_magnitude(value, -size);
        default:
            return PyLong_AsLong(value);
    }
}

// What the type's __int__ slot gives for obj, accepted as an int: a new reference, or
// null with an exception pending.
PyObject* call_int_slot(PyObject* obj) noexcept {
    PyNumberMethods* number = Py_TYPE(obj)->tp_as_number;
    PyObject* result = number != nullptr && number->nb_int != nullptr ? number->nb_int(obj) : nullptr;
    if (result == nullptr) {
        raise_integer_required();
        return nullptr;
    }
    if (PyLong_CheckExact(result)) return result;
    return check_int_result(result, "int");
}

}  // namespace

int32_t to_c_int(PyObject* obj) noexcept {
    if (PyType_HasFeature(Py_TYPE(obj), Py_TPFLAGS_LONG_SUBCLASS)) return int_to_c_int(obj);
    OwnedRef value = OwnedRef::steal(call_int_slot(obj));
    if (!value) return -1;
    return int_to_c_int(value.get());
}

int64_t to_c_long(PyObject* obj) noexcept {
    if (PyType_HasFeature(Py_TYPE(obj), Py_TPFLAGS_LONG_SUBCLASS)) return int_to_c_long(obj);
    OwnedRef value = OwnedRef::steal(call_int_slot(obj));
    if (!value) return -1;
    return int_to_c_long(value.get());
}

PyObject* check_int_result(PyObject* result, const char* type_name) noexcept {
    OwnedRef owned = OwnedRef::steal(result);
    PyTypeObject* type = Py_TYPE(result);
    if (PyType_HasFeature(type, Py_TPFLAGS_LONG_SUBCLASS)) {
        // The interpreter's own wording for the same deprecation, so that warning
        // filters written for it match ours too.
        if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                             "__int__ returned non-int (type %.200s).  The ability to return an "
                             "instance of a strict subclass of int is deprecated, and may be "
                             "removed in a future version of Python.",
                             type->tp_name) < 0) {
            return nullptr;
        }
        return owned.release();
    }
    PyErr_Format(PyExc_TypeError, "__%.4s__ returned non-%.4s (type %.200s)", type_name,
                 type_name, type->tp_name);
    return nullptr;
}
