// The function-object type: records, call paths, attributes and the shared registration.
#include "function.hpp"

#include <structmember.h>

#include <cstddef>
#include <cstring>
#include <utility>

#include "context.hpp"
#include "internals.hpp"
#include "ref.hpp"

namespace {

// Only these bits choose a calling convention in make_function. Others that a definition may
// carry, such as METH_STATIC or METH_CLASS, are masked off first and cannot turn a known
// convention into an unknown one.
constexpr int call_flags_mask =
    METH_VARARGS | METH_KEYWORDS | METH_NOARGS | METH_O | METH_FASTCALL | METH_METHOD;
// The conventions the call slot can serve from a tuple and a dict. METH_FASTCALL and METH_METHOD
// are left out, so METH_FASTCALL | METH_KEYWORDS comes down to METH_KEYWORDS alone, which matches
// no case of tuple_call and ends in its SystemError.
constexpr int tuple_flags_mask = METH_VARARGS | METH_KEYWORDS | METH_NOARGS | METH_O;

// An unchecked cast: the caller must already know that the object is of the function type or of a
// subclass of it.
FunctionObject* as_function(PyObject* obj) noexcept {
    return reinterpret_cast<FunctionObject*>(obj);
}

// The name in the C definition, not the __name__ attribute: a write to __name__ leaves the call
// messages as they were, and the name is still there after function_clear.
const char* bare_name(const FunctionObject* function) noexcept {
    return function->base.func.m_ml->ml_name;
}

// The collector's clear empties the fields, and a finaliser can still hand the object
// out afterwards: what it reads then is an empty name. New reference, never null.
PyObject* qualified_name_of(const FunctionObject* function) noexcept {
    PyObject* name = function->func_qualname;
    return name != nullptr ? Py_NewRef(name) : PyUnicode_New(0, 0);
}

// The definition's entry in the convention its call flags name. The method record
// stores every convention as a PyCFunction; the cast goes through void (*)() here only.
template <class Entry>
Entry entry_of(const FunctionObject* function) noexcept {
    return reinterpret_cast<Entry>(
        reinterpret_cast<void (*)()>(function->base.func.m_ml->ml_meth));
}

// ---------------------------------------------------------------------------------------
// Call messages: formatted only on failure, kept off the call paths.

[[gnu::noinline, gnu::cold]] PyObject* raise_needs_argument(const FunctionObject* function) noexcept {
    // The message cuts the name at 200 bytes. The null result lets a call path end with a single
    // return of this helper; choose_self drops it and returns false instead.
    PyErr_Format(PyExc_TypeError, "%.200s() needs an argument", bare_name(function));
    return nullptr;
}

[[gnu::noinline, gnu::cold]] PyObject* raise_no_keywords(const FunctionObject* function) noexcept {
    PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", bare_name(function));
    return nullptr;
}

// The count given is what remains after self was taken out: for a function that takes self from
// its arguments, f(obj, 1, 2) is reported as 2 given.
[[gnu::noinline, gnu::cold]] PyObject* raise_no_arguments(const FunctionObject* function,
                                                          Py_ssize_t given) noexcept {
    PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", bare_name(function),
                 given);
    return nullptr;
}

[[gnu::noinline, gnu::cold]] PyObject* raise_one_argument(const FunctionObject* function,
                                                          Py_ssize_t given) noexcept {
    PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)",
                 bare_name(function), given);
    return nullptr;
}

// Shared by make_function, which refuses a definition with it, and by tuple_call. It is a
// SystemError because the definition is at fault and not the caller's arguments.
[[gnu::noinline, gnu::cold]] PyObject* raise_bad_call_flags() noexcept {
    PyErr_SetString(PyExc_SystemError, "Bad call flags for WickFunction");
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Vectorcall entries, one per calling convention, chosen once by make_function.

bool has_keywords(PyObject* kwnames) noexcept {
    // An empty names tuple counts as no keywords, just like a null one.
    return kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0;
}

// Applies the self rule: on success self, args and count describe the entry's call.
bool choose_self(const FunctionObject* function, PyObject*& self, PyObject* const*& args,
                 Py_ssize_t& count) noexcept {
    // With three arguments a, b, c and this rule in force, self becomes a, args then points at b
    // and count is 2. The caller's array is not written to, and self stays a borrowed reference.
    if (takes_self_from_arguments(function)) {
        if (count == 0) {
            raise_needs_argument(function);
            return false;
        }
        self = args[0];
        ++args;
        --count;
    } else {
        // Here args and count stay as they came: self is the one stored in the record, which
        // make_function sets to the function itself.
        self = function->base.func.m_self;
    }
    return true;
}

// The keyword test of the two conventions that take no keywords: a function that takes
// self from the arguments reports a missing self first, any other its keywords first.
bool choose_self_without_keywords(const FunctionObject* function, PyObject*& self,
                                  PyObject* const*& args, Py_ssize_t& count,
                                  PyObject* kwnames) noexcept {
    if (takes_self_from_arguments(function)) {
        // Called with no positional argument and one keyword, this branch says that an argument is
        // needed, while the branch below would say that keywords are not taken.
        if (!choose_self(function, self, args, count)) return false;
        if (has_keywords(kwnames)) {
            raise_no_keywords(function);
            return false;
        }
        return true;
    }
    if (has_keywords(kwnames)) {
        raise_no_keywords(function);
        return false;
    }
    return choose_self(function, self, args, count);
}

PyObject* vectorcall_noargs(PyObject* callable, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) noexcept {
    FunctionObject* function = as_function(callable);
    // The count word can carry the PY_VECTORCALL_ARGUMENTS_OFFSET flag in its top bit;
    // PyVectorcall_NARGS removes it. Used raw, the word would read as a huge or negative count.
    Py_ssize_t count = PyVectorcall_NARGS(nargsf);
    PyObject* self;
    if (!choose_self_without_keywords(function, self, args, count, kwnames)) return nullptr;
    // Tested after self was taken out: obj.f() arrives with a count of 1, which choose_self lowers
    // to 0, and so passes. The entry gets null as its second argument, as METH_NOARGS lays down.
    if (count != 0) return raise_no_arguments(function, count);
    return entry_of<PyCFunction>(function)(self, nullptr);
}

PyObject* vectorcall_single(PyObject* callable, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) noexcept {
    FunctionObject* function = as_function(callable);
    Py_ssize_t count = PyVectorcall_NARGS(nargsf);
    PyObject* self;
    if (!choose_self_without_keywords(function, self, args, count, kwnames)) return nullptr;
    // For f(obj, 5) with self taken from the arguments, count falls from 2 to 1 and args moves on
    // by one, so args[0] below is 5. Without the test that read could go past the array.
    if (count != 1) return raise_one_argument(function, count);
    return entry_of<PyCFunction>(function)(self, args[0]);
}

// The path of every method call on a task (`t.run()`): no allocation, and the keyword
// names go to the entry unchanged, which binds them itself.
PyObject* vectorcall_fast(PyObject* callable, PyObject* const* args, size_t nargsf,
                          PyObject* kwnames) noexcept {
    FunctionObject* function = as_function(callable);
    Py_ssize_t count = PyVectorcall_NARGS(nargsf);
    PyObject* self;
    if (!choose_self(function, self, args, count)) return nullptr;
    return entry_of<_PyCFunctionFastWithKeywords>(function)(self, args, count, kwnames);
}

// Same as vectorcall_fast, with the defining class passed as well. make_function leaves mm_class
// null, so the entry gets null until something stores a class there.
PyObject* vectorcall_fast_with_class(PyObject* callable, PyObject* const* args, size_t nargsf,
                                     PyObject* kwnames) noexcept {
    FunctionObject* function = as_function(callable);
    Py_ssize_t count = PyVectorcall_NARGS(nargsf);
    PyObject* self;
    if (!choose_self(function, self, args, count)) return nullptr;
    return entry_of<PyCMethod>(function)(self, function->base.mm_class, args, count, kwnames);
}

// ---------------------------------------------------------------------------------------
// Tuple-and-dict calls (the call slot)

bool has_keywords_dict(PyObject* kwargs) noexcept {
    // A null dict and an empty one both mean that no keywords were given.
    return kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0;
}

// Calls the entry with self already chosen by function_call; args holds only what follows self.
// The flags are read again on each call, since this path has no entry chosen in advance.
PyObject* tuple_call(PyObject* callable, PyObject* self, PyObject* args,
                     PyObject* kwargs) noexcept {
    FunctionObject* function = as_function(callable);
    switch (function->base.func.m_ml->ml_flags & tuple_flags_mask) {
    case METH_VARARGS:
        if (has_keywords_dict(kwargs)) return raise_no_keywords(function);
        return entry_of<PyCFunction>(function)(self, args);
    case METH_VARARGS | METH_KEYWORDS:
        // Both go through untouched: kwargs may be null or empty here, and the entry has to accept
        // either.
        return entry_of<PyCFunctionWithKeywords>(function)(self, args, kwargs);
    case METH_NOARGS: {
        if (has_keywords_dict(kwargs)) return raise_no_keywords(function);
        Py_ssize_t given = PyTuple_GET_SIZE(args);
        if (given != 0) return raise_no_arguments(function, given);
        return entry_of<PyCFunction>(function)(self, nullptr);
    }
    case METH_O: {
        if (has_keywords_dict(kwargs)) return raise_no_keywords(function);
        Py_ssize_t given = PyTuple_GET_SIZE(args);
        if (given != 1) return raise_one_argument(function, given);
        return entry_of<PyCFunction>(function)(self, PyTuple_GET_ITEM(args, 0));
    }
    default:
        return raise_bad_call_flags();
    }
}

[[gnu::noinline, gnu::cold]] PyObject* raise_unbound_needs_argument(
    const FunctionObject* function) noexcept {
    // Owned for the length of the call, so the string outlives the formatting even if the
    // function's own field is replaced. Unlike the other call messages this one shows the
    // qualified name.
    OwnedRef name = OwnedRef::steal(qualified_name_of(function));
    PyErr_Format(PyExc_TypeError, "unbound method %.200S() needs an argument", name.get());
    return nullptr;
}

// Vector and names tuple made from a keyword dict, released when the call returns.
class KeywordVector {
public:
    // A new object owns nothing, so the destructor also works when fill was never called or
    // stopped early: the loop runs zero times and PyMem_Free accepts null.
    KeywordVector() noexcept = default;
    KeywordVector(const KeywordVector&) = delete;
    KeywordVector& operator=(const KeywordVector&) = delete;
    ~KeywordVector() {
        // Only the keyword values are owned here. The positional arguments before them are
        // borrowed from the args tuple, which the caller keeps alive, so dropping them too would
        // release references this object never took.
        for (Py_ssize_t i = 0; i < value_count_; ++i) Py_DECREF(vector_[positional_ + i]);
        PyMem_Free(vector_);
    }

    // Returns false with an exception pending.
    bool fill(PyObject* args, PyObject* kwargs) noexcept {
        // Meant to be called once on a new object. For f(1, 2, a=3) the vector becomes 1, 2, 3,
        // the names tuple holds 'a', and the positional count is 2: the layout vectorcall expects,
        // with keyword values after the positional ones and in the order of the names.
        positional_ = PyTuple_GET_SIZE(args);
        Py_ssize_t keywords = PyDict_GET_SIZE(kwargs);
        // PyMem_New also returns null when the size in bytes would overflow, so this one test
        // covers both failures.
        vector_ = PyMem_New(PyObject*, positional_ + keywords);
        if (vector_ == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        if (positional_ != 0) {
            std::memcpy(vector_, &PyTuple_GET_ITEM(args, 0),
                        static_cast<size_t>(positional_) * sizeof(PyObject*));
        }
        // The tuple starts with null slots, filled in the walk below. A failure in between is
        // harmless to the destructor, as value_count_ is still 0 and no value is released.
        names_ = OwnedRef::steal(PyTuple_New(keywords));
        if (!names_) return false;
        // Making the tuple can start the collector, whose finalisers may add to the dict
        // or take from it: the vector and the tuple are sized for what it held before.
        if (PyDict_GET_SIZE(kwargs) != keywords) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            return false;
        }
        // From here nothing runs Python code, so the dict cannot change under the walk.
        bool all_strings = true;
        Py_ssize_t position = 0;
        PyObject* key;
        PyObject* value;
        while (value_count_ < keywords && PyDict_Next(kwargs, &position, &key, &value)) {
            // The walk goes on after a key that is not a string, and the error is raised once
            // afterwards. The check accepts subclasses of str.
            all_strings = all_strings && PyUnicode_Check(key);
            PyTuple_SET_ITEM(names_.get(), value_count_, Py_NewRef(key));
            vector_[positional_ + value_count_] = Py_NewRef(value);
            // Raised only after the value has its own reference, so the destructor releases
            // exactly the values stored so far.
            ++value_count_;
        }
        if (!all_strings) {
            PyErr_SetString(PyExc_TypeError, "keywords must be strings");
            return false;
        }
        return true;
    }

    // Borrowed views, good only while this object lives: function_call keeps it in scope until the
    // vectorcall has returned.
    PyObject* const* vector() const noexcept { return vector_; }
    Py_ssize_t positional() const noexcept { return positional_; }
    PyObject* names() const noexcept { return names_.get(); }

private:
    // Room for positional_ borrowed pointers followed by the owned keyword values.
    PyObject** vector_ = nullptr;
    Py_ssize_t positional_ = 0;
    Py_ssize_t value_count_ = 0;  // values owned after the positional arguments
    OwnedRef names_;
};

PyObject* function_call(PyObject* callable, PyObject* args, PyObject* kwargs) noexcept {
    FunctionObject* function = as_function(callable);
    // Null for METH_VARARGS | METH_KEYWORDS, the one accepted convention that has no vectorcall
    // entry. Any other function made by make_function is forwarded to its entry, so both ways of
    // calling it apply the same checks.
    vectorcallfunc vectorcall = function->base.func.vectorcall;
    if (vectorcall != nullptr) {
        if (!has_keywords_dict(kwargs)) {
            // The tuple's own storage serves as the vector, without a copy. The count is passed
            // without PY_VECTORCALL_ARGUMENTS_OFFSET, so the callee must not write to the slot
            // before the first argument, which here belongs to the tuple's header.
            return vectorcall(callable, &PyTuple_GET_ITEM(args, 0),
                              static_cast<size_t>(PyTuple_GET_SIZE(args)), nullptr);
        }
        KeywordVector converted;
        if (!converted.fill(args, kwargs)) return nullptr;
        return vectorcall(callable, converted.vector(),
                          static_cast<size_t>(converted.positional()), converted.names());
    }
    if (takes_self_from_arguments(function)) {
        // For args (obj, 1, 2) self is obj and rest is (1, 2). The end is clamped to the tuple's
        // length, and slicing an empty tuple gives an empty one, so the size test can follow; it
        // must come before item 0 is read.
        OwnedRef rest = OwnedRef::steal(PyTuple_GetSlice(args, 1, PY_SSIZE_T_MAX));
        if (!rest) return nullptr;
        if (PyTuple_GET_SIZE(args) == 0) return raise_unbound_needs_argument(function);
        return tuple_call(callable, PyTuple_GET_ITEM(args, 0), rest.get(), kwargs);
    }
    return tuple_call(callable, function->base.func.m_self, args, kwargs);
}

// ---------------------------------------------------------------------------------------
// Binding, repr, pickling

PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*) noexcept {
    // Looked up on a class there is no instance and the function itself comes back; looked up on
    // an instance the result is a bound method, which puts that instance in front of the
    // arguments. That is where choose_self then finds self.
    if (instance == nullptr) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

PyObject* function_repr(PyObject* self) noexcept {
    OwnedRef name = OwnedRef::steal(qualified_name_of(as_function(self)));
    return PyUnicode_FromFormat("<wickfunction %U at %p>", name.get(), self);
}

// A str result makes pickle store a reference to __module__ and this qualified name.
PyObject* function_reduce(PyObject* self, PyObject*) noexcept {
    // The name must lead back to this function in its module: a write to __qualname__ changes what
    // pickle stores.
    return qualified_name_of(as_function(self));
}

// ---------------------------------------------------------------------------------------
// Collector support and deallocation

void release_defaults_block(FunctionObject* function) noexcept {
    // The field is emptied before any reference is dropped. A finaliser run by a release can reach
    // this function again and then finds no block, instead of one half released.
    void* block = std::exchange(function->defaults, nullptr);
    if (block == nullptr) return;
    auto** references = static_cast<PyObject**>(block);
    // Slots may still be null, since allocate_function_defaults hands out a zeroed block that is
    // filled later.
    for (int32_t i = 0; i < function->defaults_pyobjects; ++i) Py_XDECREF(references[i]);
    PyObject_Free(block);
}

// Serves both the collector and function_dealloc, and may run twice on one record. Py_CLEAR
// empties a field before it drops the reference, so code run by the release sees null. m_self is
// left alone: make_function stores it without taking a reference.
int function_clear(PyObject* self) noexcept {
    FunctionObject* function = as_function(self);
    Py_CLEAR(function->func_closure);
    Py_CLEAR(function->base.func.m_module);
    Py_CLEAR(function->func_dict);
    Py_CLEAR(function->func_name);
    Py_CLEAR(function->func_qualname);
    Py_CLEAR(function->func_doc);
    Py_CLEAR(function->func_globals);
    Py_CLEAR(function->func_code);
    Py_CLEAR(function->base.mm_class);
    Py_CLEAR(function->defaults_tuple);
    Py_CLEAR(function->defaults_kwdict);
    Py_CLEAR(function->func_annotations);
    Py_CLEAR(function->func_is_coroutine);
    release_defaults_block(function);
    // The producer reads the block just released: with it gone, __defaults__ reads None.
    function->defaults_getter = nullptr;
    return 0;
}

// Has to visit the same owned references that function_clear drops; a new owned field belongs in
// both. m_self is not visited because no reference is held for it, and reporting one would upset
// the collector's count.
int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    FunctionObject* function = as_function(self);
    Py_VISIT(function->func_closure);
    Py_VISIT(function->base.func.m_module);
    Py_VISIT(function->func_dict);
    Py_VISIT(function->func_name);
    Py_VISIT(function->func_qualname);
    Py_VISIT(function->func_doc);
    Py_VISIT(function->func_globals);
    Py_VISIT(function->func_code);
    Py_VISIT(function->base.mm_class);
    Py_VISIT(function->defaults_tuple);
    Py_VISIT(function->defaults_kwdict);
    Py_VISIT(function->func_annotations);
    Py_VISIT(function->func_is_coroutine);
    if (function->defaults != nullptr) {
        auto** references = static_cast<PyObject**>(function->defaults);
        for (int32_t i = 0; i < function->defaults_pyobjects; ++i) Py_VISIT(references[i]);
    }
    return 0;
}

void function_dealloc(PyObject* self) noexcept {
    // Comes first: the steps below can run Python code and so start a collection, which must not
    // walk a record that is being taken apart.
    PyObject_GC_UnTrack(self);
    // Weak references go while the fields are still filled. Their callbacks can run Python code,
    // so this stands before function_clear.
    if (as_function(self)->base.func.m_weakreflist != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    PyObject_GC_Del(self);
}

// ---------------------------------------------------------------------------------------
// Attributes

PyObject* function_get_doc(PyObject* self, void*) noexcept {
    FunctionObject* function = as_function(self);
    // The string is made from the C text on the first read and kept. Without a C text the answer
    // is None and nothing is stored.
    if (function->func_doc == nullptr) {
        const char* doc = function->base.func.m_ml->ml_doc;
        if (doc == nullptr) Py_RETURN_NONE;
        function->func_doc = PyUnicode_FromString(doc);
        if (function->func_doc == nullptr) return nullptr;
    }
    return Py_NewRef(function->func_doc);
}

int function_set_doc(PyObject* self, PyObject* value, void*) noexcept {
    // Deleting __doc__ stores None, not null: a null field would make the next read bring back the
    // text of the definition.
    Py_XSETREF(as_function(self)->func_doc, Py_NewRef(value != nullptr ? value : Py_None));
    return 0;
}

PyObject* function_get_name(PyObject* self, void*) noexcept {
    FunctionObject* function = as_function(self);
    // make_function leaves this field null, so the string is made only if somebody asks for it.
    // After function_clear it is made again from the definition.
    if (function->func_name == nullptr) {
        function->func_name = PyUnicode_InternFromString(bare_name(function));
        if (function->func_name == nullptr) return nullptr;
    }
    return Py_NewRef(function->func_name);
}

int function_set_name(PyObject* self, PyObject* value, void*) noexcept {
    // A null value is a delete, refused here like a value that is not a string.
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    Py_XSETREF(as_function(self)->func_name, Py_NewRef(value));
    return 0;
}

PyObject* function_get_qualname(PyObject* self, void*) noexcept {
    return qualified_name_of(as_function(self));
}

int function_set_qualname(PyObject* self, PyObject* value, void*) noexcept {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    // Py_XSETREF stores the new name before it drops the old one, so the field never holds a
    // released object.
    Py_XSETREF(as_function(self)->func_qualname, Py_NewRef(value));
    return 0;
}

// A lazily made field's value: the one stored, else `made` (a new reference, or null
// with an exception), which is stored. Making it can start the collector, whose
// finalisers may read or write the same field meanwhile: what they stored stays.
PyObject* fill_field(PyObject*& field, PyObject* made) noexcept {
    if (made == nullptr) return nullptr;
    if (field == nullptr) {
        field = made;
    } else {
        Py_DECREF(made);
    }
    return Py_NewRef(field);
}

PyObject* function_get_dict(PyObject* self, void*) noexcept {
    FunctionObject* function = as_function(self);
    // The dict is made before fill_field is entered, so its test of the field sees anything that
    // was stored while the dict was being made.
    if (function->func_dict == nullptr) return fill_field(function->func_dict, PyDict_New());
    return Py_NewRef(function->func_dict);
}

int function_set_dict(PyObject* self, PyObject* value, void*) noexcept {
    // No delete and no None here, unlike __annotations__: the field is also the instance dict
    // named by tp_dictoffset, which attribute access on the function uses directly.
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "function's dictionary may not be deleted");
        return -1;
    }
    if (!PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "setting function's dictionary to a non-dict");
        return -1;
    }
    Py_XSETREF(as_function(self)->func_dict, Py_NewRef(value));
    return 0;
}

PyObject* function_get_globals(PyObject* self, void*) noexcept {
    PyObject* globals = as_function(self)->func_globals;
    return Py_NewRef(globals != nullptr ? globals : Py_None);  // None once cleared
}

// Reads as None whatever func_closure holds.
PyObject* function_get_closure(PyObject*, void*) noexcept { Py_RETURN_NONE; }

PyObject* function_get_code(PyObject* self, void*) noexcept {
    PyObject* code = as_function(self)->func_code;
    // None when the function was made without a code object, and again once the collector has
    // cleared it.
    return Py_NewRef(code != nullptr ? code : Py_None);
}

// Runs the defaults producer once. Values already stored (written before the first
// read) are kept: a read must not undo a write. Returns 0, or -1 with an exception.
int produce_defaults(FunctionObject* function) noexcept {
    // The producer must return a tuple of at least two items, the positional defaults and then the
    // keyword ones: neither its type nor its size is checked.
    OwnedRef produced =
        OwnedRef::steal(function->defaults_getter(reinterpret_cast<PyObject*>(function)));
    if (!produced) return -1;
    // If __defaults__ was set to (9,) before the first read and the producer gives (1, 2) and
    // None, (9,) stays and only __kwdefaults__ is filled, with None.
    if (function->defaults_tuple == nullptr) {
        function->defaults_tuple = Py_NewRef(PyTuple_GET_ITEM(produced.get(), 0));
    }
    if (function->defaults_kwdict == nullptr) {
        function->defaults_kwdict = Py_NewRef(PyTuple_GET_ITEM(produced.get(), 1));
    }
    return 0;
}

// The stored value of a defaults field, produced on first read when there is a producer.
PyObject* get_defaults_field(FunctionObject* function, PyObject* FunctionObject::*field) noexcept {
    // Null means not produced yet, while a stored None is an answer. One run of the producer fills
    // both fields, so reading the other attribute later does not run it again.
    if (function->*field == nullptr) {
        if (function->defaults_getter == nullptr) Py_RETURN_NONE;
        if (produce_defaults(function) < 0) return nullptr;
    }
    return Py_NewRef(function->*field);
}

// The calls keep using the producer's values, so a write only changes what is read back.
int set_defaults_field(FunctionObject* function, PyObject* FunctionObject::*field,
                       PyObject* value, const char* warning) noexcept {
    // Warns before it writes: where the warnings filter turns the warning into an exception, the
    // assignment fails and the old value stays.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, warning, 1) < 0) return -1;
    // A delete is stored as None, since a null field would send the next read back to the
    // producer.
    Py_XSETREF(function->*field, Py_NewRef(value != nullptr ? value : Py_None));
    return 0;
}

PyObject* function_get_defaults(PyObject* self, void*) noexcept {
    return get_defaults_field(as_function(self), &FunctionObject::defaults_tuple);
}

int function_set_defaults(PyObject* self, PyObject* value, void*) noexcept {
    // A delete and None are both let through and end up as None.
    if (value != nullptr && value != Py_None && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    return set_defaults_field(as_function(self), &FunctionObject::defaults_tuple, value,
                              "changes to wickfunction.__defaults__ will not currently affect "
                              "the values used in function calls");
}

PyObject* function_get_kwdefaults(PyObject* self, void*) noexcept {
    return get_defaults_field(as_function(self), &FunctionObject::defaults_kwdict);
}

int function_set_kwdefaults(PyObject* self, PyObject* value, void*) noexcept {
    if (value != nullptr && value != Py_None && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    return set_defaults_field(as_function(self), &FunctionObject::defaults_kwdict, value,
                              "changes to wickfunction.__kwdefaults__ will not currently "
                              "affect the values used in function calls");
}

PyObject* function_get_annotations(PyObject* self, void*) noexcept {
    FunctionObject* function = as_function(self);
    if (function->func_annotations == nullptr) {
        return fill_field(function->func_annotations, PyDict_New());
    }
    return Py_NewRef(function->func_annotations);
}

int function_set_annotations(PyObject* self, PyObject* value, void*) noexcept {
    FunctionObject* function = as_function(self);
    // Deleting and setting None both empty the field, so the next read gives a new empty dict and
    // not None, unlike the two defaults attributes.
    if (value == nullptr || value == Py_None) {
        Py_CLEAR(function->func_annotations);
        return 0;
    }
    if (!PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(function->func_annotations, Py_NewRef(value));
    return 0;
}

// asyncio's marker for functions that are coroutines; without it (or when asyncio cannot
// be imported) any true value will do.
PyObject* coroutine_marker() noexcept {
    // A non-empty list of names makes the import return the module named, even a submodule;
    // without it a dotted name would give its top-level package.
    OwnedRef fromlist = OwnedRef::steal(PyList_New(1));
    if (!fromlist) return nullptr;
    PyList_SET_ITEM(fromlist.get(), 0, Py_NewRef(runtime.str_is_coroutine));
    OwnedRef module = OwnedRef::steal(PyImport_ImportModuleLevelObject(
        runtime.str_asyncio_coroutines, nullptr, nullptr, fromlist.get(), 0));
    fromlist = OwnedRef();
    if (module) {
        PyObject* marker = PyObject_GetAttr(module.get(), runtime.str_is_coroutine);
        if (marker != nullptr) return marker;
    }
    // Reached when the import failed and when the module lacks the attribute. Either exception is
    // dropped, so only a failure to make the list above is passed on to the reader.
    PyErr_Clear();
    Py_RETURN_TRUE;
}

PyObject* function_get_is_coroutine(PyObject* self, void*) noexcept {
    FunctionObject* function = as_function(self);
    if (function->func_is_coroutine == nullptr) {
        // The flag given to make_function decides, and the result is kept: the import is tried at
        // most until one read succeeds. Other functions store False without importing anything.
        if (function->flags & COROUTINE) {
            // The import runs Python code, which may read this attribute meanwhile.
            return fill_field(function->func_is_coroutine, coroutine_marker());
        } else {
            function->func_is_coroutine = Py_NewRef(Py_False);
        }
    }
    return Py_NewRef(function->func_is_coroutine);
}

// The func_ names and the double-underscore names share their accessors, so a write through one is
// seen through the other. Entries with a null setter are read-only and raise AttributeError on
// assignment.
PyGetSetDef function_getset[] = {
    {"func_doc", function_get_doc, function_set_doc, nullptr, nullptr},
    {"__doc__", function_get_doc, function_set_doc, nullptr, nullptr},
    {"func_name", function_get_name, function_set_name, nullptr, nullptr},
    {"__name__", function_get_name, function_set_name, nullptr, nullptr},
    {"__qualname__", function_get_qualname, function_set_qualname, nullptr, nullptr},
    {"func_dict", function_get_dict, function_set_dict, nullptr, nullptr},
    {"__dict__", function_get_dict, function_set_dict, nullptr, nullptr},
    {"func_globals", function_get_globals, nullptr, nullptr, nullptr},
    {"__globals__", function_get_globals, nullptr, nullptr, nullptr},
    {"func_closure", function_get_closure, nullptr, nullptr, nullptr},
    {"__closure__", function_get_closure, nullptr, nullptr, nullptr},
    {"func_code", function_get_code, nullptr, nullptr, nullptr},
    {"__code__", function_get_code, nullptr, nullptr, nullptr},
    {"func_defaults", function_get_defaults, function_set_defaults, nullptr, nullptr},
    {"__defaults__", function_get_defaults, function_set_defaults, nullptr, nullptr},
    {"__kwdefaults__", function_get_kwdefaults, function_set_kwdefaults, nullptr, nullptr},
    {"__annotations__", function_get_annotations, function_set_annotations, nullptr, nullptr},
    {"_is_coroutine", function_get_is_coroutine, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Read and written straight in the record with no type check: any object is accepted, and T_OBJECT
// reads a null field as None.
PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, base.func.m_module), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Pickle's default __reduce_ex__ calls this override. The entry ignores its argument tuple, so any
// positional arguments are accepted.
PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The name does double duty in fetch_function_type: its part after the last dot is the attribute
// the type is registered under, and copies of the runtime recognise each other's type by the
// whole. METHOD_DESCRIPTOR lets the interpreter call a method with the instance as first argument
// without making a bound method. The type is usable only after ready_static_type.
constinit PyTypeObject function_type_object = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "_wick_3_0_10.wick_function_or_method",
    .tp_basicsize = sizeof(FunctionObject),
    .tp_itemsize = 0,
    .tp_dealloc = function_dealloc,
    .tp_vectorcall_offset = offsetof(FunctionObject, base.func.vectorcall),
    .tp_repr = function_repr,
    .tp_call = function_call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR |
                Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_BASETYPE,
    .tp_traverse = function_traverse,
    .tp_clear = function_clear,
    .tp_weaklistoffset = offsetof(FunctionObject, base.func.m_weakreflist),
    .tp_methods = function_methods,
    .tp_members = function_members,
    .tp_getset = function_getset,
    .tp_descr_get = function_descr_get,
    .tp_dictoffset = offsetof(FunctionObject, func_dict),
};

// Returns a new reference, or null with an exception. The definition is kept by pointer and not
// copied, so it must outlive the function. The qualified name and globals must not be null; the
// module name and code may be.
PyObject* make_function(PyMethodDef* definition, int flags, PyObject* qualified_name,
                        PyObject* module_name, PyObject* globals, PyObject* code) noexcept {
    // The memory comes with its fields unset, so each one is given a value below before anything
    // can release or traverse the record.
    PyObject* made = _PyObject_GC_New(runtime.function_type);
    if (made == nullptr) return nullptr;
    FunctionObject* function = as_function(made);
    function->flags = flags;
    function->base.func.m_ml = definition;
    // No reference is taken: an owned one to itself would keep the function alive until a
    // collection.
    function->base.func.m_self = made;
    function->base.func.m_module = Py_XNewRef(module_name);
    function->base.func.m_weakreflist = nullptr;
    function->base.func.vectorcall = nullptr;
    function->base.mm_class = nullptr;
    function->func_dict = nullptr;
    function->func_name = nullptr;
    function->func_qualname = Py_NewRef(qualified_name);
    function->func_doc = nullptr;
    function->func_globals = Py_NewRef(globals);
    function->func_code = Py_XNewRef(code);
    function->func_closure = nullptr;
    function->defaults = nullptr;
    function->defaults_pyobjects = 0;
    function->defaults_size = 0;
    function->defaults_tuple = nullptr;
    function->defaults_kwdict = nullptr;
    function->defaults_getter = nullptr;
    function->func_annotations = nullptr;
    function->func_is_coroutine = nullptr;

    // The entry is picked once, so a call does not look at the flags. With METH_VARARGS |
    // METH_KEYWORDS the slot stays null, and the interpreter then falls back to the type's call
    // slot.
    switch (definition->ml_flags & call_flags_mask) {
    case METH_VARARGS | METH_KEYWORDS:
        break;  // calls go through function_call
    case METH_NOARGS:
        function->base.func.vectorcall = vectorcall_noargs;
        break;
    case METH_O:
        function->base.func.vectorcall = vectorcall_single;
        break;
    case METH_FASTCALL | METH_KEYWORDS:
        function->base.func.vectorcall = vectorcall_fast;
        break;
    case METH_METHOD | METH_FASTCALL | METH_KEYWORDS:
        function->base.func.vectorcall = vectorcall_fast_with_class;
        break;
    default:
        // This runs function_dealloc on a record that was never tracked, which PyObject_GC_UnTrack
        // allows. It is the reason the switch stands after the field setup and not before it.
        Py_DECREF(made);
        return raise_bad_call_flags();
    }
    // Last, because from here a collection may traverse the record at any allocation.
    PyObject_GC_Track(made);
    return made;
}

// Gives the function a zeroed block for its default values and returns it, still owned by the
// function. The caller must lay the object references out first, and size must have room for that
// many pointers; this is not checked.
void* allocate_function_defaults(PyObject* function, size_t size, int pyobjects) noexcept {
    FunctionObject* record = as_function(function);
    // At least one byte is asked for, so a null result means only that memory ran out. On failure
    // the old block is still in place.
    void* block = PyObject_Malloc(size != 0 ? size : 1);
    if (block == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    // Zeroed before it is attached: the collector may traverse the block before the caller has
    // filled it, and it skips null slots.
    std::memset(block, 0, size);
    // Must run before the count is replaced, since it reads the old one: going from 3 references
    // to 1 with the count set first would leak two of them.
    release_defaults_block(record);
    record->defaults = block;
    record->defaults_pyobjects = pyobjects;
    record->defaults_size = size;
    return block;
}

namespace {

// Equality of two C strings, stopping at the first difference.
bool same_text(const char* left, const char* right) noexcept {
    // Testing left for its end is enough: if right is shorter, its terminator differs from left's
    // character and stops the loop. For "ab" and "abc" the last comparison is the terminator
    // against 'c', so they are unequal.
    while (*left != '\0' && *left == *right) {
        ++left;
        ++right;
    }
    return *left == *right;
}

// Instances are made of the registered type and read as FunctionObject records through
// its slots, so its size alone proves nothing: a class made by Python code can have the
// same size with slots of its own there. Every copy of this runtime's type is a static
// type of this name and this layout, whichever module registered it.
bool is_function_type_of_this_layout(const PyTypeObject* type) noexcept {
    // Classes made by Python code are heap types and fail the first test. The name is compared by
    // its characters because each module has its own copy of the string. The offsets must agree
    // since the interpreter finds the dict, weak references and vectorcall entry through them.
    return !(type->tp_flags & Py_TPFLAGS_HEAPTYPE) && (type->tp_flags & Py_TPFLAGS_HAVE_GC) &&
           same_text(type->tp_name, function_type_object.tp_name) &&
           type->tp_basicsize == static_cast<Py_ssize_t>(sizeof(FunctionObject)) &&
           type->tp_itemsize == 0 &&
           type->tp_dictoffset == function_type_object.tp_dictoffset &&
           type->tp_weaklistoffset == function_type_object.tp_weaklistoffset &&
           type->tp_vectorcall_offset == function_type_object.tp_vectorcall_offset;
}

// The format must hold exactly one string conversion, which takes the short name.
[[gnu::noinline, gnu::cold]] PyTypeObject* refuse_registered(const char* format,
                                                              const char* short_name) noexcept {
    PyErr_Format(PyExc_TypeError, format, short_name);
    return nullptr;
}

}  // namespace

// Returns a new reference to the one function type shared by the modules that use this registry,
// or null with an exception. The first to ask registers its own type, and later ones take that
// type if its layout matches.
PyTypeObject* fetch_function_type() noexcept {
    OwnedRef registry = OwnedRef::borrow(PyImport_AddModule("_wick_3_0_10"));
    if (!registry) return nullptr;
    // The part of the name after the last dot, here "wick_function_or_method". The name must
    // contain a dot, or the search would give null.
    const char* short_name = std::strrchr(function_type_object.tp_name, '.') + 1;

    OwnedRef registered = OwnedRef::steal(PyObject_GetAttrString(registry.get(), short_name));
    if (registered) {
        if (!PyType_Check(registered.get())) {
            return refuse_registered("Shared Wick type %.200s is not a type object", short_name);
        }
        auto* type = reinterpret_cast<PyTypeObject*>(registered.get());
        if (!is_function_type_of_this_layout(type)) {
            return refuse_registered(
                "Shared Wick type %.200s has the wrong size, try recompiling", short_name);
        }
        // The reference moves to the caller, so the registered type is not released when this
        // scope ends.
        return reinterpret_cast<PyTypeObject*>(registered.release());
    }
    // Only a missing attribute means that nobody has registered yet. Any other exception is left
    // pending and no type is registered.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    PyObject* own = reinterpret_cast<PyObject*>(&function_type_object);
    // Made ready before it is put in the registry, so no other module can pick up a type whose
    // slots are not yet filled in.
    if (ready_static_type(&function_type_object) < 0 ||
        PyObject_SetAttrString(registry.get(), short_name, own) < 0) {
        return nullptr;
    }
    // The extra reference matches the path above: either way the caller owns what it gets.
    return reinterpret_cast<PyTypeObject*>(Py_NewRef(own));
}
