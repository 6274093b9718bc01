// Direct calls of callables whose native entry the module calls itself.
#include "call.hpp"

namespace {

// Calls a native function or a tp_call slot directly, between entering and leaving the
// interpreter's recursion guard, and passes the outcome through checked_result. The text starts
// with a space because the interpreter appends it to its recursion error message.
constexpr const char* recursion_context = " while calling a Python object";

[[gnu::cold, gnu::noinline]] PyObject* raise_null_without_error() noexcept {
    PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
    return nullptr;
}

PyObject* checked_result(PyObject* result) noexcept {
    if (result == nullptr && !PyErr_Occurred()) return raise_null_without_error();
    return result;
}

}  // namespace

PyObject* call_entry_guarded(PyCFunction entry, PyObject* self, PyObject* arg) noexcept {
    // A failed entry has already set the exception and must not be paired with
    // Py_LeaveRecursiveCall.
    if (Py_EnterRecursiveCall(recursion_context)) return nullptr;
    PyObject* result = entry(self, arg);
    Py_LeaveRecursiveCall();
    return checked_result(result);
}

PyObject* call_slot_guarded(ternaryfunc call, PyObject* callable, PyObject* args) noexcept {
    if (Py_EnterRecursiveCall(recursion_context)) return nullptr;
    PyObject* result = call(callable, args, nullptr);
    Py_LeaveRecursiveCall();
    return checked_result(result);
}
