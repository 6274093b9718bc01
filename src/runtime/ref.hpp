// Owning reference handle: every new reference a function holds lives in one of these.
#pragma once

#include <Python.h>

#include <utility>

// Owns one strong reference; the call site says whether it steals or borrows.
class [[nodiscard]] OwnedRef {
public:
    OwnedRef() noexcept = default;
    static OwnedRef steal(PyObject* ref) noexcept { return OwnedRef(ref); }
    static OwnedRef borrow(PyObject* ref) noexcept {
        Py_XINCREF(ref);
        return OwnedRef(ref);
    }
    OwnedRef(OwnedRef&& other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}
    OwnedRef& operator=(OwnedRef&& other) noexcept {
        PyObject* old = std::exchange(ref_, std::exchange(other.ref_, nullptr));
        Py_XDECREF(old);  // last: a finaliser run here may look at this handle
        return *this;
    }
    OwnedRef(const OwnedRef&) = delete;  // a second owner is spelt borrow(x.get())
    OwnedRef& operator=(const OwnedRef&) = delete;
    ~OwnedRef() { Py_XDECREF(ref_); }
    PyObject* get() const noexcept { return ref_; }
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(ref_, nullptr); }
    explicit operator bool() const noexcept { return ref_ != nullptr; }

private:
    explicit OwnedRef(PyObject* ref) noexcept : ref_(ref) {}
    PyObject* ref_ = nullptr;
};

// Holds the pending exception aside while code that must not disturb it runs,
// and puts it back when the scope ends (discarding whatever that code left pending).
class [[nodiscard]] HeldException {
public:
    HeldException() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
    HeldException(const HeldException&) = delete;
    HeldException& operator=(const HeldException&) = delete;
    ~HeldException() {
        if (!dropped_) PyErr_Restore(type_, value_, traceback_);  // all null: clears
    }
    // Drops the held exception for good: the scope's end then leaves pending
    // whatever is pending at that point.
    void discard() noexcept {
        Py_CLEAR(type_);
        Py_CLEAR(value_);
        Py_CLEAR(traceback_);
        dropped_ = true;
    }

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
    bool dropped_ = false;
};
