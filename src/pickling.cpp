// Pickle support of MyTask: reduction, restoration and reconstruction.
#include "pickling.hpp"

#include <cstdint>
#include <utility>

#include "state.hpp"
#include "runtime/binding.hpp"
#include "runtime/call.hpp"
#include "runtime/convert.hpp"
#include "runtime/dict_watch.hpp"
#include "runtime/function.hpp"
#include "runtime/internals.hpp"
#include "runtime/ref.hpp"
#include "runtime/traceback.hpp"
#include "task.hpp"

namespace {

// ---------------------------------------------------------------------------------------
// Failure sites

constexpr const char* reduce_function = "brindlewax.MyTask.__reduce_wick__";
constexpr FailureSite reduce_make_data{reduce_function, 2955, 5, generated_source_file};
constexpr FailureSite reduce_make_state{reduce_function, 2957, 5, generated_source_file};
constexpr FailureSite reduce_read_dict{reduce_function, 2972, 6, generated_source_file};
constexpr FailureSite reduce_make_dict_tuple{reduce_function, 2994, 8, generated_source_file};
constexpr FailureSite reduce_concat_state{reduce_function, 2999, 8, generated_source_file};
constexpr FailureSite reduce_lookup_with_dict{reduce_function, 3053, 13, generated_source_file};
constexpr FailureSite reduce_args_with_dict{reduce_function, 3055, 13, generated_source_file};
constexpr FailureSite reduce_tuple_with_dict{reduce_function, 3066, 13, generated_source_file};
constexpr FailureSite reduce_lookup_plain{reduce_function, 3099, 15, generated_source_file};
constexpr FailureSite reduce_args_plain{reduce_function, 3101, 15, generated_source_file};
constexpr FailureSite reduce_tuple_plain{reduce_function, 3112, 15, generated_source_file};

constexpr const char* setstate_function = "brindlewax.MyTask.__setstate_wick__";
constexpr FailureSite setstate_not_tuple{setstate_function, 3263, 17, generated_source_file};
constexpr FailureSite setstate_apply{setstate_function, 3264, 17, generated_source_file};

constexpr const char* unpickle_function = "brindlewax.__wick_unpickle_MyTask";
constexpr FailureSite unpickle_checksum{unpickle_function, 3388, 1, generated_source_file};
constexpr FailureSite unpickle_fromlist{unpickle_function, 3455, 5, generated_source_file};
constexpr FailureSite unpickle_import{unpickle_function, 3460, 5, generated_source_file};
constexpr FailureSite unpickle_pickle_error{unpickle_function, 3463, 5, generated_source_file};
constexpr FailureSite unpickle_message_int{unpickle_function, 3477, 6, generated_source_file};
constexpr FailureSite unpickle_message{unpickle_function, 3479, 6, generated_source_file};
constexpr FailureSite unpickle_refused{unpickle_function, 3484, 6, generated_source_file};
constexpr FailureSite unpickle_lookup_new{unpickle_function, 3502, 7, generated_source_file};
constexpr FailureSite unpickle_call_new{unpickle_function, 3522, 7, generated_source_file};
constexpr FailureSite unpickle_not_tuple{unpickle_function, 3546, 9, generated_source_file};
constexpr FailureSite unpickle_apply{unpickle_function, 3547, 9, generated_source_file};

constexpr const char* set_state_function = "brindlewax.__wick_unpickle_MyTask__set_state";
constexpr FailureSite set_state_none{set_state_function, 3626, 12, generated_source_file};
constexpr FailureSite set_state_empty{set_state_function, 3628, 12, generated_source_file};
constexpr FailureSite set_state_data{set_state_function, 3630, 12, generated_source_file};
constexpr FailureSite set_state_dict{set_state_function, 3661, 14, generated_source_file};
constexpr FailureSite set_state_update{set_state_function, 3663, 14, generated_source_file};
constexpr FailureSite set_state_call_update{set_state_function, 3691, 14,
                                            generated_source_file};

// ---------------------------------------------------------------------------------------
// Signatures of the operations with parameters

constexpr PyObject* const* setstate_parameters[] = {&state.str_wick_state, nullptr};
constexpr int setstate_lookup_lines[] = {3206};

constexpr Signature setstate_signature = {
    .name = "__setstate_wick__",
    .parameters = setstate_parameters,
    .count = 1,
    .function = setstate_function,
    .source_line = 16,
    .file = generated_source_file,
    .count_line = 3222,
    .keywords_line = 3211,
    .lookup_lines = setstate_lookup_lines,
    .missing_lines = nullptr,
};

constexpr PyObject* const* unpickle_parameters[] = {
    &state.str_wick_type, &state.str_wick_checksum, &state.str_wick_state, nullptr};
constexpr int unpickle_lookup_lines[] = {3353, 3361, 3371};
// A missing __wick_type is a count failure; the others have lines of their own.
constexpr int unpickle_missing_lines[] = {3393, 3363, 3373};

constexpr Signature unpickle_signature = {
    .name = "__wick_unpickle_MyTask",
    .parameters = unpickle_parameters,
    .count = 3,
    .function = unpickle_function,
    .source_line = 1,
    .file = generated_source_file,
    .count_line = 3393,
    .keywords_line = 3378,
    .lookup_lines = unpickle_lookup_lines,
    .missing_lines = unpickle_missing_lines,
};

// ---------------------------------------------------------------------------------------
// Module-global lookup

// What one reduction site last found for its global, valid while the module dict keeps
// the recorded version tag (every change of a dict gives it a new tag, and no dict ever
// has tag 0, so the zeroed record matches nothing). From 3.14 on, the version is the
// module dict's as both sites follow it, with the same properties.
struct GlobalLookupCache {
    uint64_t dict_version;
    PyObject* value;  // borrowed from the module dict; null: absent there
};

GlobalLookupCache reduce_with_dict_cache;
GlobalLookupCache reduce_plain_cache;
FollowedDict module_dict_followed;

// New reference to the module global `name`, else to the built-in of that name. Null
// with NameError (absent from both) or the lookup's own exception.
PyObject* lookup_module_global(PyObject* name, GlobalLookupCache& cache) noexcept {
    PyObject* dict = state.module_dict;
    uint64_t version = memo_dict_version(module_dict_followed, dict);
    PyObject* value;
    if (version == cache.dict_version) {
        value = cache.value;
    } else {
        value = _PyDict_GetItem_KnownHash(dict, name, cached_str_hash(name));
        if (value == nullptr && PyErr_Occurred()) return nullptr;
        cache.dict_version = version;
        cache.value = value;
    }
    if (value != nullptr) return Py_NewRef(value);
    return lookup_builtin(name);
}

// ---------------------------------------------------------------------------------------
// Calls of one argument

// True when `callable` is called with the positional argument alone as its entry's
// argument: a built-in function or function object with METH_O that does not take its
// self from the arguments.
bool takes_one_argument_directly(PyObject* callable) noexcept {
    if (PyCFunction_Check(callable)) {
        return (PyCFunction_GET_FLAGS(callable) & METH_O) != 0;
    }
    if (state.function_type == nullptr || !PyObject_TypeCheck(callable, state.function_type)) {
        return false;
    }
    auto* function = reinterpret_cast<FunctionObject*>(callable);
    if (takes_self_from_arguments(function)) return false;
    return (function->base.func.m_ml->ml_flags & METH_O) != 0;
}

// callable(argument): a new reference, or null with an exception. No argument tuple is
// built on our side; the outcome is that of an ordinary call.
PyObject* call_one(PyObject* callable, PyObject* argument) noexcept {
    // Slot 0 is spare, so the callee may use it (PY_VECTORCALL_ARGUMENTS_OFFSET).
    PyObject* vector[3] = {nullptr, nullptr, nullptr};
    if (Py_IS_TYPE(callable, &PyMethod_Type) && PyMethod_GET_SELF(callable) != nullptr) {
        vector[1] = PyMethod_GET_SELF(callable);
        vector[2] = argument;
        return PyObject_Vectorcall(PyMethod_GET_FUNCTION(callable), vector + 1,
                                   2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }
    if (takes_one_argument_directly(callable)) {
        // Function objects begin with the built-in record, so both read alike.
        auto* record = reinterpret_cast<PyCFunctionObject*>(callable);
        return call_entry_guarded(record->m_ml->ml_meth, record->m_self, argument);
    }
    vector[1] = argument;
    return PyObject_Vectorcall(callable, vector + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                               nullptr);
}

// ---------------------------------------------------------------------------------------
// Messages, formatted only on failure

// The methods under their own names reach us with whatever the caller passed as self;
// the text is the one the interpreter's descriptors give under __reduce__/__setstate__.
[[gnu::cold, gnu::noinline]] PyObject* refuse_self(const char* method, PyObject* self) noexcept {
    PyErr_Format(PyExc_TypeError,
                 "descriptor '%s' for '%.100s' objects doesn't apply to a '%.100s' object",
                 method, task_type_object.tp_name, Py_TYPE(self)->tp_name);
    return nullptr;
}

[[gnu::cold, gnu::noinline]] void raise_expected_tuple(PyObject* value) noexcept {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "tuple", Py_TYPE(value)->tp_name);
}

// ---------------------------------------------------------------------------------------
// State application

// Applies a StateTuple (or refuses None) to a task. Returns 0, or -1 with the exception
// pending and this operation's record added.
int set_state(TaskObject* result, PyObject* state_tuple) noexcept {
    if (state_tuple == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
        return fail_at(set_state_none, -1);
    }
    Py_ssize_t size = PyTuple_GET_SIZE(state_tuple);
    int32_t value;
    if (size > 0) {
        value = to_c_int(PyTuple_GET_ITEM(state_tuple, 0));
    } else {
        // The interpreter's own IndexError, as a subscription of the tuple gives it.
        OwnedRef zero = OwnedRef::steal(PyLong_FromLong(0));
        if (!zero) return fail_at(set_state_empty, -1);
        OwnedRef item = OwnedRef::steal(PyObject_GetItem(state_tuple, zero.get()));
        if (!item) return fail_at(set_state_empty, -1);
        value = to_c_int(item.get());
    }
    if (value == -1 && PyErr_Occurred()) return fail_at(set_state_data, -1);
    result->data = value;
    if (size <= 1) return 0;

    PyObject* self = reinterpret_cast<PyObject*>(result);
    // Without an instance dictionary (a plain MyTask, a slots-only subclass) the
    // dictionary part is ignored, whatever the lookup raised, except a MemoryError: the
    // dict may exist and be only out of reach now (3.13 makes an instance's dict on this
    // lookup), and ignoring that failure would drop the state's dictionary part unseen.
    OwnedRef present = OwnedRef::steal(PyObject_GetAttr(self, state.str_dict));
    if (!present) {
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) return fail_at(set_state_dict, -1);
        PyErr_Clear();
        return 0;
    }
    present = OwnedRef();
    OwnedRef dict = OwnedRef::steal(PyObject_GetAttr(self, state.str_dict));
    if (!dict) return fail_at(set_state_dict, -1);
    PyObject* values = PyTuple_GET_ITEM(state_tuple, 1);
    if (PyDict_CheckExact(dict.get()) && PyDict_CheckExact(values)) {
        // A plain dict's update is dict.update (the type is immutable and its instances
        // have no attributes of their own), which merges a plain dict just so.
        if (PyDict_Merge(dict.get(), values, 1) < 0) return fail_at(set_state_call_update, -1);
        return 0;
    }
    OwnedRef update = OwnedRef::steal(PyObject_GetAttr(dict.get(), state.str_update));
    if (!update) return fail_at(set_state_update, -1);
    OwnedRef done = OwnedRef::steal(call_one(update.get(), values));
    if (!done) return fail_at(set_state_call_update, -1);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Reduction

// One of the two reduction shapes: its lookup cache and the records of its failures.
struct ReductionShape {
    GlobalLookupCache& cache;
    const FailureSite& lookup;
    const FailureSite& args;
    const FailureSite& tuple;
};

const ReductionShape with_dict_shape{reduce_with_dict_cache, reduce_lookup_with_dict,
                                     reduce_args_with_dict, reduce_tuple_with_dict};
const ReductionShape plain_shape{reduce_plain_cache, reduce_lookup_plain, reduce_args_plain,
                                 reduce_tuple_plain};

// (f, (type(self), written_checksum, args_state)), with separate_state as a third element
// when there is one.
PyObject* build_reduction(const ReductionShape& shape, PyObject* self, OwnedRef args_state,
                          OwnedRef separate_state) noexcept {
    OwnedRef function =
        OwnedRef::steal(lookup_module_global(state.str_wick_unpickle_MyTask, shape.cache));
    if (!function) return fail_at(shape.lookup, nullptr);
    OwnedRef args = OwnedRef::steal(PyTuple_New(3));
    if (!args) return fail_at(shape.args, nullptr);
    // The class is read only now, and held: the lookup and the allocation may each run
    // Python code that reassigns self.__class__ and lets the class it had be freed.
    PyTuple_SET_ITEM(args.get(), 0, Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(self))));
    PyTuple_SET_ITEM(args.get(), 1, Py_NewRef(state.written_checksum));
    PyTuple_SET_ITEM(args.get(), 2, args_state.release());
    OwnedRef reduction = OwnedRef::steal(PyTuple_New(separate_state ? 3 : 2));
    if (!reduction) return fail_at(shape.tuple, nullptr);
    PyTuple_SET_ITEM(reduction.get(), 0, function.release());
    PyTuple_SET_ITEM(reduction.get(), 1, args.release());
    if (separate_state) PyTuple_SET_ITEM(reduction.get(), 2, separate_state.release());
    return reduction.release();
}

PyObject* reduce_wick(PyObject* self, PyObject* const*, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
    if (!is_task(self)) return refuse_self("__reduce_wick__", self);
    if (refuse_arguments("__reduce_wick__", nargs, kwnames) < 0) return nullptr;

    OwnedRef data = OwnedRef::steal(PyLong_FromLong(reinterpret_cast<TaskObject*>(self)->data));
    if (!data) return fail_at(reduce_make_data, nullptr);
    OwnedRef state_tuple = OwnedRef::steal(PyTuple_New(1));
    if (!state_tuple) return fail_at(reduce_make_state, nullptr);
    PyTuple_SET_ITEM(state_tuple.get(), 0, data.release());

    // getattr(self, "__dict__", None): only an AttributeError means "no dictionary".
    OwnedRef dict = OwnedRef::steal(get_attr_or_absent(self, state.str_dict));
    if (!dict && PyErr_Occurred()) return fail_at(reduce_read_dict, nullptr);

    if (dict && dict.get() != Py_None) {
        // The state carries the dictionary object itself; __setstate__ applies it later.
        OwnedRef dict_tuple = OwnedRef::steal(PyTuple_New(1));
        if (!dict_tuple) return fail_at(reduce_make_dict_tuple, nullptr);
        PyTuple_SET_ITEM(dict_tuple.get(), 0, dict.release());
        state_tuple = OwnedRef::steal(PySequence_InPlaceConcat(state_tuple.get(),
                                                               dict_tuple.get()));
        if (!state_tuple) return fail_at(reduce_concat_state, nullptr);
        return build_reduction(with_dict_shape, self, OwnedRef::borrow(Py_None),
                               std::move(state_tuple));
    }
    return build_reduction(plain_shape, self, std::move(state_tuple), OwnedRef());
}

// ---------------------------------------------------------------------------------------
// Restoration

PyObject* setstate_wick(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) noexcept {
    if (!is_task(self)) return refuse_self("__setstate_wick__", self);
    PyObject* values[1] = {nullptr};
    if (bind_vector(setstate_signature, args, nargs, kwnames, values) < 0) return nullptr;
    PyObject* state_tuple = values[0];
    if (state_tuple != Py_None && !PyTuple_CheckExact(state_tuple)) {
        raise_expected_tuple(state_tuple);
        return fail_at(setstate_not_tuple, nullptr);
    }
    if (set_state(reinterpret_cast<TaskObject*>(self), state_tuple) < 0) {
        return fail_at(setstate_apply, nullptr);
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------------------
// Reconstruction

// Sets the pending exception from `kind` and the message, as a raise statement of
// kind(value) does. Always leaves an exception pending.
void raise_exception(PyObject* kind, PyObject* value) noexcept {
    if (PyExceptionInstance_Check(kind)) {
        PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
        return;
    }
    if (!PyExceptionClass_Check(kind)) {
        PyErr_SetString(PyExc_TypeError,
                        "raise: exception class must be a subclass of BaseException");
        return;
    }
    OwnedRef instance = OwnedRef::steal(PyObject_CallOneArg(kind, value));
    if (!instance) return;
    if (!PyExceptionInstance_Check(instance.get())) {
        // Held: the repr of kind runs Python code, which may reassign the instance's class.
        OwnedRef instance_type =
            OwnedRef::borrow(reinterpret_cast<PyObject*>(Py_TYPE(instance.get())));
        PyErr_Format(PyExc_TypeError,
                     "calling %R should have returned an instance of BaseException, not %R",
                     kind, instance_type.get());
        return;
    }
    PyErr_SetObject(kind, instance.get());
}

// pickle.PickleError, imported the way `from pickle import PickleError` does, or null
// with the exception pending and the record added.
[[gnu::cold, gnu::noinline]] PyObject* import_pickle_error() noexcept {
    OwnedRef from_list = OwnedRef::steal(PyList_New(1));
    if (!from_list) return fail_at(unpickle_fromlist, nullptr);
    PyList_SET_ITEM(from_list.get(), 0, Py_NewRef(state.str_PickleError));
    OwnedRef locals = OwnedRef::steal(PyDict_New());
    if (!locals) return fail_at(unpickle_import, nullptr);
    OwnedRef module = OwnedRef::steal(PyImport_ImportModuleLevelObject(
        state.str_pickle, state.module_dict, locals.get(), from_list.get(), 0));
    if (!module) return fail_at(unpickle_import, nullptr);

    PyObject* error = PyObject_GetAttr(module.get(), state.str_PickleError);
    if (error != nullptr) return error;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        // A submodule of that name counts, as for any from-import.
        PyErr_Clear();
        OwnedRef name = OwnedRef::steal(PyObject_GetAttr(module.get(), state.str_name));
        if (name) {
            OwnedRef prefix = OwnedRef::steal(PyUnicode_Concat(name.get(), state.str_dot));
            OwnedRef full = prefix ? OwnedRef::steal(PyUnicode_Concat(prefix.get(),
                                                                     state.str_PickleError))
                                   : OwnedRef();
            if (full) error = PyImport_GetModule(full.get());
        }
        if (error != nullptr) return error;
    }
    PyErr_Format(PyExc_ImportError, "cannot import name %S", state.str_PickleError);
    return fail_at(unpickle_pickle_error, nullptr);
}

// The checksum names another layout: raises pickle.PickleError with the message.
[[gnu::cold, gnu::noinline]] PyObject* refuse_checksum(int64_t checksum) noexcept {
    OwnedRef error = OwnedRef::steal(import_pickle_error());
    if (!error) return nullptr;
    OwnedRef number = OwnedRef::steal(PyLong_FromLongLong(checksum));
    if (!number) return fail_at(unpickle_message_int, nullptr);
    OwnedRef message = OwnedRef::steal(PyNumber_Remainder(state.checksum_message, number.get()));
    if (!message) return fail_at(unpickle_message, nullptr);
    raise_exception(error.get(), message.get());
    return fail_at(unpickle_refused, nullptr);
}

bool is_accepted_checksum(int64_t checksum) noexcept {
    for (int64_t accepted : layout_checksums) {
        if (checksum == accepted) return true;
    }
    return false;
}

// MyTask.__new__ as the interpreter made it when the type was readied; held for the
// life of the process.
PyObject* task_new_wrapper = nullptr;

// MyTask.__new__(cls), with the module's own MyTask whatever the module global is bound
// to now. New reference, or null with the exception and its record.
PyObject* new_task(PyObject* cls) noexcept {
    PyTypeObject* task_type = state.task_type;
    // The call is made directly where it provably ends in MyTask's tp_new with no
    // arguments: MyTask.__new__ is still the interpreter's wrapper (MyTask is immutable,
    // and its metaclass, type, has no data descriptor of that name), and cls is a subtype
    // that makes its instances with that same tp_new, so the wrapper's checks all pass.
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    if (PyType_Check(cls) && type->tp_new == task_type->tp_new &&
        PyType_IsSubtype(type, task_type) && task_new_wrapper != nullptr &&
        _PyType_Lookup(task_type, state.str_new) == task_new_wrapper) {
        PyObject* made = type->tp_new(type, state.empty_tuple, nullptr);
        return made != nullptr ? made : fail_at(unpickle_call_new, nullptr);
    }
    OwnedRef new_method = OwnedRef::steal(
        PyObject_GetAttr(reinterpret_cast<PyObject*>(task_type), state.str_new));
    if (!new_method) return fail_at(unpickle_lookup_new, nullptr);
    PyObject* made = call_one(new_method.get(), cls);
    return made != nullptr ? made : fail_at(unpickle_call_new, nullptr);
}

PyObject* unpickle(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) noexcept {
    PyObject* values[3] = {nullptr, nullptr, nullptr};
    if (bind_vector(unpickle_signature, args, nargs, kwnames, values) < 0) return nullptr;
    int64_t checksum = to_c_long(values[1]);
    if (checksum == -1 && PyErr_Occurred()) return fail_at(unpickle_checksum, nullptr);

    // Before anything is made from the class: a foreign layout is refused outright.
    // The accepted checksums are plain ints, so membership is equality of values.
    if (!is_accepted_checksum(checksum)) return refuse_checksum(checksum);

    OwnedRef result = OwnedRef::steal(new_task(values[0]));
    if (!result) return nullptr;

    PyObject* state_tuple = values[2];
    if (state_tuple == Py_None) return result.release();
    if (!PyTuple_CheckExact(state_tuple)) {
        raise_expected_tuple(state_tuple);
        return fail_at(unpickle_not_tuple, nullptr);
    }
    // __new__ of a subtype of MyTask gives a task, so its layout holds data.
    if (set_state(reinterpret_cast<TaskObject*>(result.get()), state_tuple) < 0) {
#if PY_VERSION_HEX >= 0x030E0000
        // The task is freed with the failure held aside: from 3.14 on, freeing an
        // instance whose dict was made over its inline values copies them out, and when
        // that copy finds no memory, the interpreter reports it as unraisable and clears
        // whatever exception is pending, ours included.
        (void)fail_at(unpickle_apply, nullptr);
        HeldException failure;
        result = OwnedRef();
        return nullptr;
#else
        return fail_at(unpickle_apply, nullptr);
#endif
    }
    return result.release();
}

// ---------------------------------------------------------------------------------------
// Installation

// True when obj.__name__ exists and equals `name`; never leaves an exception pending.
bool is_named(PyObject* obj, PyObject* name) noexcept {
    OwnedRef value = OwnedRef::steal(get_attr_or_absent(obj, state.str_name));
    int equal = value ? PyObject_RichCompareBool(value.get(), name, Py_EQ) : 0;
    if (equal != 1) PyErr_Clear();
    return equal == 1;
}

// Stores the value under `to` in the type's dict and removes `from`. Returns 0 or -1.
int move_entry(PyTypeObject* type, PyObject* value, PyObject* to, PyObject* from) noexcept {
    if (PyDict_SetItem(type->tp_dict, to, value) < 0) return -1;
    return PyDict_DelItem(type->tp_dict, from);
}

// Returns 0, or -1 with or without an exception pending.
int install_hooks(PyTypeObject* type) noexcept {
    PyObject* as_object = reinterpret_cast<PyObject*>(type);
    PyTypeObject* object_type = &PyBaseObject_Type;

    // A type with its own __getstate__, __reduce_ex__ or __reduce__ keeps it.
    PyObject* getstate = _PyType_Lookup(type, state.str_getstate);
    if (getstate != nullptr && getstate != _PyType_Lookup(object_type, state.str_getstate)) {
        return 0;
    }
    PyObject* object_reduce_ex = _PyType_Lookup(object_type, state.str_reduce_ex);
    if (object_reduce_ex == nullptr) return -1;
    OwnedRef reduce_ex = OwnedRef::steal(PyObject_GetAttr(as_object, state.str_reduce_ex));
    if (!reduce_ex) return -1;
    if (reduce_ex.get() != object_reduce_ex) return 0;
    PyObject* object_reduce = _PyType_Lookup(object_type, state.str_reduce);
    if (object_reduce == nullptr) return -1;
    OwnedRef reduce = OwnedRef::steal(PyObject_GetAttr(as_object, state.str_reduce));
    if (!reduce) return -1;
    if (reduce.get() != object_reduce && !is_named(reduce.get(), state.str_reduce_wick)) {
        return 0;
    }

    OwnedRef reduce_wick_entry = OwnedRef::steal(get_attr_or_absent(as_object,
                                                                    state.str_reduce_wick));
    if (reduce_wick_entry) {
        if (move_entry(type, reduce_wick_entry.get(), state.str_reduce, state.str_reduce_wick) <
            0) {
            return -1;
        }
    } else if (reduce.get() == object_reduce || PyErr_Occurred()) {
        return -1;
    }

    OwnedRef setstate = OwnedRef::steal(get_attr_or_absent(as_object, state.str_setstate));
    if (!setstate) PyErr_Clear();
    if (!setstate || is_named(setstate.get(), state.str_setstate_wick)) {
        OwnedRef setstate_wick_entry = OwnedRef::steal(
            get_attr_or_absent(as_object, state.str_setstate_wick));
        if (setstate_wick_entry) {
            if (move_entry(type, setstate_wick_entry.get(), state.str_setstate,
                           state.str_setstate_wick) < 0) {
                return -1;
            }
        } else if (!setstate || PyErr_Occurred()) {
            return -1;
        }
    }
    PyType_Modified(type);
    return 0;
}

PyCFunction as_method(_PyCFunctionFastWithKeywords entry) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

}  // namespace

PyMethodDef task_pickling_methods[3] = {
    {"__reduce_wick__", as_method(reduce_wick), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"__setstate_wick__", as_method(setstate_wick), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef unpickle_definition = {"__wick_unpickle_MyTask", as_method(unpickle),
                                   METH_FASTCALL | METH_KEYWORDS, nullptr};

int install_pickling(PyTypeObject* type) noexcept {
    Py_XSETREF(task_new_wrapper, Py_XNewRef(_PyType_Lookup(type, state.str_new)));
    if (install_hooks(type) == 0) return 0;
    if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %.200s",
                     type->tp_name);
    }
    return -1;
}
