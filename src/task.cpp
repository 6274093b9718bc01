// The task type MyTask: construction, destruction, the published method table and run.
#include "task.hpp"

#include <brindlewax.h>

#include <cstddef>
#include <cstdint>

#include "state.hpp"
#include "runtime/binding.hpp"
#include "runtime/call.hpp"
#include "runtime/convert.hpp"
#include "runtime/dict_watch.hpp"
#include "runtime/function.hpp"
#include "runtime/internals.hpp"
#include "runtime/ref.hpp"
#include "runtime/traceback.hpp"

// Other extension modules compile against include/brindlewax.h: its records must be ours.
static_assert(sizeof(BrindlewaxTask) == sizeof(TaskObject));
static_assert(offsetof(BrindlewaxTask, vtab) == offsetof(TaskObject, vtab));
static_assert(offsetof(BrindlewaxTask, data) == offsetof(TaskObject, data));
static_assert(sizeof(BrindlewaxTask::data) == sizeof(TaskObject::data));
static_assert(sizeof(BrindlewaxTaskMethodTable) == sizeof(TaskMethodTable));
static_assert(offsetof(BrindlewaxTaskMethodTable, run) == offsetof(TaskMethodTable, run));

namespace {

TaskMethodTable task_method_table;
// Copied into every new task's vtab; set once by install_task_type.
TaskMethodTable* task_vtab = nullptr;

constexpr const char* init_function = "brindlewax.MyTask.__init__";
constexpr const char* run_function = "brindlewax.MyTask.run";
constexpr FailureSite init_lookup_failed{init_function, 2641, 4, main_source_file};
constexpr FailureSite init_convert_failed{init_function, 2653, 4, main_source_file};
constexpr FailureSite run_lookup_failed{run_function, 2744, 7, main_source_file};
constexpr FailureSite run_call_failed{run_function, 2766, 7, main_source_file};
constexpr FailureSite run_convert_failed{run_function, 2770, 7, main_source_file};
constexpr FailureSite run_pending{run_function, 2868, 7, main_source_file};
constexpr FailureSite run_result_failed{run_function, 2869, 7, main_source_file};

PyObject* const* const init_parameters[] = {&state.str_data, nullptr};
constexpr int init_lookup_lines[] = {init_lookup_failed.implementation_line};
constexpr Signature init_signature{
    .name = "__init__",
    .parameters = init_parameters,
    .count = 1,
    .function = init_function,
    .source_line = 4,
    .file = main_source_file,
    .count_line = 2657,
    .keywords_line = 2646,
    .lookup_lines = init_lookup_lines,
    .missing_lines = nullptr,
};

// Twice data in 32-bit two's complement: unsigned arithmetic wraps where signed would
// overflow, and C++20 defines the conversion back.
inline int32_t product(const TaskObject* self) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(self->data) * 2U);
}

// ---------------------------------------------------------------------------------------
// Construction and destruction

PyObject* task_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    PyObject* self;
    if (type != &task_type_object &&
        (type->tp_flags & (Py_TPFLAGS_IS_ABSTRACT | Py_TPFLAGS_MANAGED_DICT)) != 0) {
        // object's tp_new refuses abstract classes with its own message, and gives the
        // instance of a class that keeps its attributes inline its values there, keyed
        // by the class's shared keys: without them the first attribute makes a dict.
        // Where an instance cannot keep its values inline, its dict's values array is
        // fitted to the keys the class's instances use, as inline values are (lowered
        // first: then nothing is kept across the allocation, and a failed one only
        // leaves the room lower, which is always sound).
        lower_shared_keys_room(type);
        self = PyBaseObject_Type.tp_new(type, state.empty_tuple, nullptr);
    } else {
        self = type->tp_alloc(type, 0);
    }
    if (self != nullptr) reinterpret_cast<TaskObject*>(self)->vtab = task_vtab;
    return self;
}

// The value of a lone keyword that is the interned "data" itself (as every call written
// in Python passes it), else null. Compares nothing: any other keyword is compared once,
// by the general procedure, and a str subclass's __eq__ answers there alone.
PyObject* lone_data_keyword(PyObject* kwds) noexcept {
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    if (!PyDict_Next(kwds, &position, &key, &value) || key != state.str_data) return nullptr;
    return value;
}

int task_init(PyObject* self, PyObject* args, PyObject* kwds) noexcept {
    PyObject* value = nullptr;
    // MyTask(5) and MyTask(data=5) bind at once; every other shape, and a lone keyword
    // that is not "data", takes the general procedure, which reaches the same outcome.
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (kwds == nullptr && nargs == 1) {
        value = PyTuple_GET_ITEM(args, 0);
    } else if (kwds != nullptr && nargs == 0 && PyDict_GET_SIZE(kwds) == 1) {
        value = lone_data_keyword(kwds);
    }
    if (value == nullptr && bind_tuple(init_signature, args, kwds, &value) < 0) return -1;
    // A keyword's value is borrowed from a dict that the caller may hold, and the
    // conversion may run an __int__ that empties that dict; args, a tuple, keeps its own.
    OwnedRef held_value = kwds != nullptr ? OwnedRef::borrow(value) : OwnedRef();
    int32_t data = to_c_int(value);
    if (data == -1 && PyErr_Occurred()) return fail_at(init_convert_failed, -1);
    reinterpret_cast<TaskObject*>(self)->data = data;  // only once every check has passed
    return 0;
}

void task_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    // A natively defined subtype that inherited this slot may have a finalizer that
    // nothing has run yet; Python subclasses run theirs before reaching here.
    if (type->tp_finalize != nullptr &&
        !(PyType_IS_GC(type) && PyObject_GC_IsFinalized(self)) &&
        type->tp_dealloc == task_dealloc) {
        if (PyObject_CallFinalizerFromDealloc(self) != 0) return;  // resurrected
    }
    Py_TYPE(self)->tp_free(self);
}

// ---------------------------------------------------------------------------------------
// run: the override check and its cache

// Version tags seen when the last lookup found the module's own run; all ones is empty.
// One pair for the process: the interpreter's dict versions are unique across dicts.
uint64_t tp_dict_version = UINT64_MAX;
uint64_t obj_dict_version = UINT64_MAX;
// The instance type's tp_version_tag at that recording, 0 when empty. The two dict
// words see only the type's own dict and the instance's; a change anywhere in the
// bases (a run added to or replaced in a base class) shows only here, because the
// interpreter withdraws the tag of the changed type and of all its subclasses.
unsigned int type_version_tag = 0;

// The recorded type's weak reference in a registry of its bases, null where no class in its
// MRO can change but the type itself (registration_holds).
PyObject* type_registration = nullptr;

void invalidate_cache() noexcept {
    tp_dict_version = UINT64_MAX;
    obj_dict_version = UINT64_MAX;
    type_version_tag = 0;
}

// The views of the type's dict and the instance's that the cache reads its versions
// through: those of the latest read and, from 3.14 on, the recording's, which keep the
// recorded dicts followed, and so their versions the same, while lookups read others.
FollowedDict type_dict_read;
FollowedDict instance_dict_read;
#if PY_VERSION_HEX >= 0x030E0000
FollowedDict type_dict_recorded;
FollowedDict instance_dict_recorded;
#endif

uint64_t type_dict_version(PyTypeObject* type) noexcept {
    return type->tp_dict != nullptr ? memo_dict_version(type_dict_read, type->tp_dict) : 0;
}

// Attributes kept inline carry no version tag: the cache cannot watch them.
constexpr uint64_t untracked = UINT64_MAX;

// obj's instance dict, null when it has none, it cannot be located or its attributes
// are kept inline (`kept_inline` then set). Borrowed: read it before any call-out.
inline PyObject* instance_dict(PyObject* obj, bool& kept_inline) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    Py_ssize_t offset = type->tp_dictoffset;
    if (offset == 0) return nullptr;
    PyObject* dict;
    if (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) {
        if (has_inline_values(obj)) {
            kept_inline = true;
            return nullptr;
        }
        dict = managed_dict(obj);
    } else {
        PyObject** slot = offset > 0 ? reinterpret_cast<PyObject**>(
                                           reinterpret_cast<char*>(obj) + offset)
                                     : _PyObject_GetDictPtr(obj);
        dict = slot != nullptr ? *slot : nullptr;
    }
    return dict != nullptr && PyDict_Check(dict) ? dict : nullptr;
}

// Version of obj's instance dict; 0 when it has none or it cannot be located, and
// `untracked` while its attributes are kept inline.
uint64_t instance_dict_version(PyObject* obj) noexcept {
    bool kept_inline = false;
    PyObject* dict = instance_dict(obj, kept_inline);
    if (kept_inline) return untracked;
    return dict != nullptr ? memo_dict_version(instance_dict_read, dict) : 0;
}

// Whether a class and every class in its MRO are immutable, so that none of them changes.
bool immutable_throughout(PyTypeObject* type) noexcept {
    if ((type->tp_flags & Py_TPFLAGS_IMMUTABLETYPE) == 0) return false;
    PyObject* mro = type->tp_mro;
    if (mro == nullptr) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto* entry = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if ((entry->tp_flags & Py_TPFLAGS_IMMUTABLETYPE) == 0) return false;
    }
    return true;
}

// The weak reference by which the registry of `base` holds `cls`, null where it holds none
// still set (or more classes than are read here). Runs no code.
PyObject* registered_reference(PyTypeObject* base, PyTypeObject* cls) noexcept {
    constexpr Py_ssize_t room = 256;
    PyObject* registry = subclass_registry(base);
    if (registry == nullptr || !PyDict_Check(registry) || PyDict_GET_SIZE(registry) > room) {
        return nullptr;
    }
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* ref;
    while (PyDict_Next(registry, &position, &key, &ref)) {
        if (PyWeakref_CheckRefExact(ref) && weakref_target(ref) == reinterpret_cast<PyObject*>(cls)) {
            return ref;
        }
    }
    return nullptr;
}

// Whether every class in the type's MRO is held, by a weak reference still set, in the
// registry of each of its bases that can change, so that a change anywhere in the MRO
// withdraws the type's tag. The collector clears the weak references to the classes that
// it finds unreachable before it runs their finalisers (before 3.15), and a finaliser may
// keep such a class: from then on no change to its bases withdraws its tag, nor those of
// the classes below it, and the interpreter's own type cache answers from the old state
// until it drops that answer. `registration` receives the type's own weak reference of a
// registry (null where no class of its MRO but itself can change): all weak references to
// the type are cleared together, and any class of its MRO is found unreachable only with
// the type, so that one still set (registration_holds) shows that none went through it.
bool mro_registered(PyTypeObject* type, PyObject** registration) noexcept {
    *registration = nullptr;
    PyObject* mro = type->tp_mro;
    if (mro == nullptr) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto* cls = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        PyObject* bases = cls->tp_bases;
        if (bases == nullptr) continue;
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(bases); ++k) {
            auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(bases, k));
            if (immutable_throughout(base)) continue;
            PyObject* ref = registered_reference(base, cls);
            if (ref == nullptr) return false;
            if (cls == type) *registration = ref;
        }
    }
    return true;
}

// Whether the registration that mro_registered gave for the type (an owned reference, or
// null) still holds.
inline bool registration_holds(PyObject* registration, PyTypeObject* type) noexcept {
    return registration == nullptr ||
           weakref_target(registration) == reinterpret_cast<PyObject*>(type);
}

// `version` is the instance's, from instance_dict_version.
bool cache_holds(PyTypeObject* type, uint64_t version) noexcept {
    unsigned int tag = type_tag_if_valid(type);
    return version != untracked && version == obj_dict_version && tag != 0 &&
           tag == type_version_tag && type->tp_dict != nullptr &&
           tp_dict_version == memo_dict_version(type_dict_read, type->tp_dict) &&
           registration_holds(type_registration, type);
}

// Whether every class in the type's MRO is one that it inherits from through its bases.
// A change to a class withdraws the tags of the classes that inherit from it that way
// only, so where a metaclass's mro() puts another class in the MRO, the type's tag stands
// while what its lookup finds changes. Bounded: a hierarchy of more classes counts as not.
bool mro_follows_bases(PyTypeObject* type) noexcept {
    if (Py_IS_TYPE(reinterpret_cast<PyObject*>(type), &PyType_Type)) return true;
    constexpr int room = 64;
    PyTypeObject* reached[room];
    int count = 0;
    reached[count++] = type;
    for (int next = 0; next < count; ++next) {
        PyObject* bases = reached[next]->tp_bases;
        if (bases == nullptr) continue;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
            auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(bases, i));
            bool seen = false;
            for (int k = 0; k < count && !seen; ++k) seen = reached[k] == base;
            if (seen) continue;
            if (count == room) return false;
            reached[count++] = base;
        }
    }
    PyObject* mro = type->tp_mro;
    if (mro == nullptr) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* entry = PyTuple_GET_ITEM(mro, i);
        bool reachable = false;
        for (int k = 0; k < count && !reachable; ++k) {
            reachable = reinterpret_cast<PyObject*>(reached[k]) == entry;
        }
        if (!reachable) return false;
    }
    return true;
}

// Whether the dict of every class in the type's MRO holds str keys alone, so that a type
// lookup of a str there compares strs only. A key of any other kind that hashes alike has
// its __eq__ run by that lookup, which may change the class while it runs; the interpreter
// may then keep the lookup's answer under the tag that the changed class takes after it.
// Its answer may also turn with no class changed, so that no tag tells the lookup's
// answer at one moment from its answer at the next.
bool mro_dicts_of_str_keys(PyTypeObject* type) noexcept {
    PyObject* mro = type->tp_mro;
    if (mro == nullptr) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        // An immutable type's dict (ours, object's) holds the str keys its readying put
        // there; 3.13 keeps a built-in type's dict elsewhere, and readies ours presized,
        // in a table for keys of any kind.
        if (base->tp_flags & Py_TPFLAGS_IMMUTABLETYPE) continue;
        // A class's dict whose table once took a key of another kind keeps that table.
        PyObject* dict = base->tp_dict;
        if (dict == nullptr || !PyDict_Check(dict) || !has_only_str_keys(dict)) return false;
    }
    return true;
}

// Whether a lookup that handed out the module's run (not unbound) read nothing that
// the cache does not guard: the generic lookup, which found on the class neither a data
// descriptor nor anything else whose __get__ could have made that run, so that it came
// from the instance's own dict. A class attribute that is a method descriptor comes
// from the method lookup unbound, and the dict's entry wins over any other non-data
// descriptor without its __get__ being run; every other class attribute is left out.
// The class's MRO must be of its bases, for the type tag to watch every class in it, and
// its classes' dicts of str keys, for the type lookup to run no Python code.
bool lookup_read_only_guarded(PyTypeObject* type) noexcept {
    if (type->tp_getattro != PyObject_GenericGetAttr || !mro_follows_bases(type) ||
        !mro_dicts_of_str_keys(type)) {
        return false;
    }
    PyObject* on_type = _PyType_Lookup(type, state.str_run);
    if (on_type == nullptr) return true;
    PyTypeObject* kind = Py_TYPE(on_type);
    return (kind->tp_flags & Py_TPFLAGS_METHOD_DESCRIPTOR) != 0 && kind->tp_descr_set == nullptr;
}

// Whether the lookup in obj's own dict read nothing but its version guards: a dict
// whose keys are all exact str. A key of any other kind that hashes like "run" has its
// __eq__ run by that lookup, and its answer may change while no dict is written (the
// dict's own run found first, that key's value later), which no version tag shows.
// Asked once the dict's version is found as it was before the lookup: a dict takes a
// key of another kind only by an insert, which gives it a new version, so a dict of
// str keys now was one throughout the lookup.
bool own_dict_read_only_guarded(PyObject* obj) noexcept {
    bool kept_inline = false;
    PyObject* dict = instance_dict(obj, kept_inline);
    return dict != nullptr && has_only_str_keys(dict);
}

// Records what the lookup saw, if everything it read is guarded and every guard still
// holds the value read before the lookup. Version tags and type tags are never given
// twice, so guards that are unchanged mean that everything read in between saw the
// state that they guard. `version` is the instance's dict version from before the
// lookup: 0 (no dict, a slot) and `untracked` (values kept inline) have no tag to watch.
void record_cache(PyTypeObject* type, PyObject* obj, uint64_t version, uint64_t dict_guard,
                  unsigned int tag_guard) noexcept {
    if (version == 0 || version == untracked || tag_guard == 0) return;
    if (!lookup_read_only_guarded(type)) return;
    if (Py_TYPE(obj) != type || type_tag_if_valid(type) != tag_guard ||
        type_dict_version(type) != dict_guard || instance_dict_version(obj) != version) {
        invalidate_cache();  // as a recording made while its state changed ends void
        return;
    }
    PyObject* registration;
    if (!own_dict_read_only_guarded(obj) || !mro_registered(type, &registration)) return;
    tp_dict_version = dict_guard;
    obj_dict_version = version;
    type_version_tag = tag_guard;
    // Releasing a weak reference runs no code.
    Py_XSETREF(type_registration, Py_XNewRef(registration));
#if PY_VERSION_HEX >= 0x030E0000
    // Nothing since the reads above has run code: both dicts keep those versions.
    bool kept_inline = false;
    (void)followed_dict_version(type_dict_recorded, type->tp_dict);
    (void)followed_dict_version(instance_dict_recorded, instance_dict(obj, kept_inline));
#endif
}

bool is_function_type(PyTypeObject* type) noexcept {
    return PyType_IsSubtype(type, state.function_type) || PyType_IsSubtype(type, &PyCFunction_Type);
}

// The attribute is the module's own run, unbound: no override stands in its way.
bool is_own_run(PyObject* attribute) noexcept {
    return (Py_IS_TYPE(attribute, state.function_type) || is_function_type(Py_TYPE(attribute))) &&
           reinterpret_cast<PyCFunctionObject*>(attribute)->m_ml->ml_meth == run_definition.ml_meth;
}

// The module's own run as a function object that takes its instance from the
// arguments: called with a task, it ends in run_wrapper's product.
bool is_own_bound_run(PyObject* function) noexcept {
    if (!Py_IS_TYPE(function, state.function_type)) return false;
    auto* record = reinterpret_cast<FunctionObject*>(function);
    return takes_self_from_arguments(record) &&
           record->base.func.m_ml->ml_meth == run_definition.ml_meth;
}

// A function object that takes its instance from the arguments must not have its
// entry called with m_self (the function object itself) as that instance.
bool entry_takes_m_self(PyObject* callable) noexcept {
    if (!PyType_IsSubtype(Py_TYPE(callable), state.function_type)) return true;
    return !takes_self_from_arguments(reinterpret_cast<FunctionObject*>(callable));
}

// Calls a Python-level replacement of run with no argument or with `arg` (the object a
// bound method was bound to). New reference, or null with an exception.
PyObject* call_override(PyObject* callable, PyObject* arg) noexcept {
    if (PyCFunction_Check(callable) && entry_takes_m_self(callable)) {
        int flags = PyCFunction_GET_FLAGS(callable) & ~(METH_CLASS | METH_STATIC | METH_COEXIST);
        if ((arg == nullptr && flags == METH_NOARGS) || (arg != nullptr && flags == METH_O)) {
            return call_entry_guarded(PyCFunction_GET_FUNCTION(callable),
                                      PyCFunction_GET_SELF(callable), arg);
        }
    }
    ternaryfunc call = Py_TYPE(callable)->tp_call;
    if (call != nullptr && PyVectorcall_Function(callable) == nullptr) {
        OwnedRef args = arg == nullptr ? OwnedRef::borrow(state.empty_tuple)
                                       : OwnedRef::steal(PyTuple_Pack(1, arg));
        if (!args) return nullptr;
        return call_slot_guarded(call, callable, args.get());
    }
    if (arg == nullptr) return PyObject_Vectorcall(callable, nullptr, 0, nullptr);
    PyObject* vector[2] = {nullptr, arg};  // the free slot lets a callee prepend self
    return PyObject_Vectorcall(callable, vector + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// Whether obj has an attribute run of its own, read where that runs no Python code:
// 0 no, 1 yes, -1 not read here. Instances keep their attributes inline, in a dict that
// shares its class's keys, or in a dict of another shape, which is left to the lookup.
// Inlined where it is read, each read then as short as the one read alone.
[[gnu::always_inline]] inline int has_own_run(PyObject* obj, PyTypeObject* type) noexcept {
    if ((type->tp_flags & Py_TPFLAGS_MANAGED_DICT) == 0) return type->tp_dictoffset == 0 ? 0 : -1;
    const DictKeysHead* keys;
    PyObject* const* values;
    if (has_inline_values(obj)) {
        if ((type->tp_flags & Py_TPFLAGS_HEAPTYPE) == 0) return -1;
        auto* cached = reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys;
        if (cached == nullptr) return -1;
        keys = reinterpret_cast<const DictKeysHead*>(cached);
        values = inline_values(obj);
    } else {
        PyObject* dict = managed_dict(obj);
        if (dict == nullptr) return 0;
        if (!PyDict_CheckExact(dict) || (keys = split_keys_of(dict)) == nullptr) return -1;
        values = split_values_of(dict);
    }
    Py_ssize_t index = shared_key_index(keys, state.str_run);
    if (index == -2) return -1;
    return index >= 0 && values[index] != nullptr ? 1 : 0;
}

#if PY_VERSION_HEX >= 0x030D0000
// The version tag of the last type whose lookup of run found the module's own run, 0 for
// none. 3.13's type lookup takes a reference and gives it back (some fifty instructions
// on a cache hit, a third of a subclass instance's native call); a tag is given to one
// state of one type only, and any change to the type or a base withdraws it, so while the
// type still holds this tag, the lookup would find the same function.
unsigned int own_run_type_tag = 0;
// The same for a type of whose MRO a class other than itself can change, which holds
// only while its registration (mro_registered) does; one of the two tags is 0. Kept apart
// so that a direct subclass of MyTask, the common case, reads no registration.
unsigned int own_run_registered_tag = 0;
PyObject* own_run_type_registration = nullptr;
#endif

// The dispatch where the shortcut does not settle it: the cache, then the lookup.
[[gnu::noinline]] int32_t look_up_run(TaskObject* self) noexcept {
    PyObject* obj = reinterpret_cast<PyObject*>(self);
    PyTypeObject* type = Py_TYPE(obj);
    uint64_t version = instance_dict_version(obj);
    if (cache_holds(type, version)) return product(self);
    // Held until the recording: the lookups below may run Python code that reassigns
    // obj's class and lets this type be freed.
    OwnedRef held_type = OwnedRef::borrow(reinterpret_cast<PyObject*>(type));

    // Only the generic lookup, with a dict of the instance's own to watch, can be
    // recorded; elsewhere the guards are not needed. Every guard is read before the
    // lookup, which can run Python code that writes what they guard.
    bool recordable = version != 0 && version != untracked &&
                      type->tp_getattro == PyObject_GenericGetAttr;
    uint64_t dict_guard = 0;
    unsigned int tag_guard = 0;
    if (recordable) {
        // The type-tag guard needs a tag from before the lookup: a type lookup assigns
        // one, so that the first recording on a new class can stand. It may run Python
        // code (a key's __eq__ in a class's dict): the instance's version, read above,
        // is checked again at the recording.
        if (type_tag_if_valid(type) == 0) (void)_PyType_Lookup(type, state.str_run);
        dict_guard = type_dict_version(type);
        tag_guard = type_tag_if_valid(type);
    }

    // The lookup of obj.run as a method call makes it: the same attribute as the
    // generic lookup finds (an override of the lookup is called as it is), except that
    // a method descriptor found on the class comes unbound, with obj still to be
    // passed. The lookup can run Python code, which may reassign obj's class.
    PyObject* found = nullptr;
    int unbound = look_up_method(obj, state.str_run, &found);
    OwnedRef attribute = OwnedRef::steal(found);
    if (!attribute) return fail_at(run_lookup_failed, 0);
    if (is_own_run(attribute.get())) {
        // Bound to obj or not, the module's own run computes the product. Only the
        // function itself, as the generic lookup hands it out (an instance attribute,
        // say), is recorded: the class's run comes unbound from the method lookup but
        // is a bound method to getattr, and a later lookup of that kind may differ
        // without any dict being written (a key whose equality changes).
        if (recordable && !unbound) record_cache(type, obj, version, dict_guard, tag_guard);
        return product(self);
    }

    PyObject* callable = attribute.get();
    PyObject* arg = nullptr;
    if (unbound) {
        if (Py_IS_TYPE(callable, &PyFunction_Type)) {
            // A Python function binds to an instance as a method of it, always.
            arg = obj;
        } else {
            // Bound the way the generic lookup binds it, whatever the descriptor makes.
            descrgetfunc get = Py_TYPE(callable)->tp_descr_get;
            if (get != nullptr) {
                attribute = OwnedRef::steal(
                    get(callable, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj))));
                if (!attribute) return fail_at(run_lookup_failed, 0);
                callable = attribute.get();
            }
        }
    }
    if (arg == nullptr && Py_IS_TYPE(callable, &PyMethod_Type) &&
        PyMethod_GET_SELF(callable) != nullptr) {
        arg = PyMethod_GET_SELF(callable);
        callable = PyMethod_GET_FUNCTION(callable);
        // A subclass that keeps run: the module's own function bound to this very task
        // would only compute the product, so the call is spared (the cache stays as is).
        if (arg == obj && is_own_bound_run(callable)) return product(self);
    }
    OwnedRef result = OwnedRef::steal(call_override(callable, arg));
    if (!result) return fail_at(run_call_failed, 0);
    int32_t value = to_c_int(result.get());
    if (value == -1 && PyErr_Occurred()) return fail_at(run_convert_failed, 0);
    return value;
}

// The result of a replacement of run as to_c_int converts it: an exact int of at most one
// digit (what a replacement of run returns, mostly) is read at once, anything else is
// converted by to_c_int itself.
inline int32_t override_result(PyObject* result) noexcept {
    if (PyLong_CheckExact(result)) {
        Py_ssize_t size = long_signed_size(result);
        if (size == 0) return 0;
        if (size == 1) return static_cast<int32_t>(long_digit(result, 0));
        if (size == -1) return -static_cast<int32_t>(long_digit(result, 0));
    }
    return to_c_int(result);
}

// A Python function found on the class as run (a reference of its own, taken over),
// called as the method call of run calls it, with obj as its argument, and its result
// converted; where obj has or may have a run of its own, the lookup decides instead.
// Out of line, so that the shortcut for the module's own run keeps nothing for it.
[[gnu::noinline]] int32_t call_class_function(TaskObject* self, PyObject* function) noexcept {
    OwnedRef held = OwnedRef::steal(function);  // the call may write the class's dict
    PyObject* obj = reinterpret_cast<PyObject*>(self);
    if (has_own_run(obj, Py_TYPE(obj)) != 0) return look_up_run(self);
    PyObject* vector[2] = {nullptr, obj};  // the free slot lets a callee prepend self
    OwnedRef result = OwnedRef::steal(
        PyObject_Vectorcall(function, vector + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!result) return fail_at(run_call_failed, 0);
    int32_t value = override_result(result.get());
    if (value == -1 && PyErr_Occurred()) return fail_at(run_convert_failed, 0);
    return value;
}

#if PY_VERSION_HEX >= 0x030D0000
// The class's run as the type lookup finds it, taken before anything else can run code.
// The interpreter's type lookup takes a reference of its own anyway (the borrowing one
// only gives it back), so the reference is kept: a Python function found is called with
// it, and it is given back before the full lookup.
using ClassRun = OwnedRef;
inline ClassRun look_up_class_run(PyTypeObject* type) noexcept {
    return OwnedRef::steal(_PyType_LookupRef(type, state.str_run));
}
inline PyObject* take_class_run(ClassRun& found) noexcept { return found.release(); }
inline void drop_class_run(ClassRun& found) noexcept { found = OwnedRef(); }
#else
// The class's run as the type lookup finds it, borrowed from the class's dict and taken
// before anything else can run code.
struct ClassRun {
    PyObject* borrowed;
    PyObject* get() const noexcept { return borrowed; }
};
inline ClassRun look_up_class_run(PyTypeObject* type) noexcept {
    return {_PyType_Lookup(type, state.str_run)};
}
inline PyObject* take_class_run(ClassRun& found) noexcept { return Py_NewRef(found.borrowed); }
inline void drop_class_run(ClassRun&) noexcept {}
#endif

// The dispatching part of run_entry, for types that can carry a replacement of run.
// Where the class's attribute lookup is the generic one, it reads what that lookup
// would find, without running Python code (but for the type lookup, through a key's
// __eq__ in a class's dict, and nothing runs after it): the class's run, which is no
// data descriptor when it is the module's own function or a Python function, and no run
// of obj's own. The module's own run is the product, and needs no cache: that costs less
// than recording would; a Python function is called as the method call of run calls it.
// Everything else takes the lookup.
[[gnu::noinline]] int32_t dispatch_run(TaskObject* self) noexcept {
    PyObject* obj = reinterpret_cast<PyObject*>(self);
    PyTypeObject* type = Py_TYPE(obj);
#if PY_VERSION_HEX >= 0x030D0000
    // While the type keeps the tag of the last lookup that found the module's own run,
    // the type lookup is skipped. The tag also stands for the class's attribute lookup,
    // the generic one when the memo was taken: the interpreter changes a class's lookup
    // slot only with its dict or its bases (or a base's), and withdraws its tag then.
    unsigned int tag = type_tag_if_valid(type);
    if (tag != 0 && (tag == own_run_type_tag ||
                     (tag == own_run_registered_tag &&
                      registration_holds(own_run_type_registration, type)))) {
        if (has_own_run(obj, type) == 0) return product(self);
        return look_up_run(self);
    }
#endif
    if (type->tp_getattro != PyObject_GenericGetAttr) return look_up_run(self);
    ClassRun found = look_up_class_run(type);
    PyObject* function = found.get();
    if (function == nullptr) return look_up_run(self);
    if (Py_IS_TYPE(function, state.function_type)) {
        if (!is_own_run(function)) {
            drop_class_run(found);
            return look_up_run(self);
        }
#if PY_VERSION_HEX >= 0x030D0000
        // The lookup may run Python code (a key's __eq__ in a class's dict) that changes
        // the class and lets a later lookup give it a new tag; only a tag that held
        // throughout, the one given before it, names the state that the lookup saw.
        // Nor does a tag name the answer of such a key's __eq__, which may turn without
        // any class changing: the interpreter's type cache keeps its first answer only
        // until that entry is dropped, so a class dict of other keys is never memorised.
        PyObject* registration;
        if (tag != 0 && type_tag_if_valid(type) == tag && mro_follows_bases(type) &&
            mro_dicts_of_str_keys(type) && mro_registered(type, &registration)) {
            own_run_type_tag = registration == nullptr ? tag : 0;
            own_run_registered_tag = registration == nullptr ? 0 : tag;
            // Releasing a weak reference runs no code.
            Py_XSETREF(own_run_type_registration, Py_XNewRef(registration));
        }
#endif
        if (has_own_run(obj, type) == 0) return product(self);
    } else if (Py_IS_TYPE(function, &PyFunction_Type)) {
        return call_class_function(self, take_class_run(found));
    }
    drop_class_run(found);
    return look_up_run(self);
}

[[gnu::cold, gnu::noinline]] PyObject* refuse_self(PyObject* self) noexcept {
    PyErr_Format(PyExc_TypeError,
                 "descriptor 'run' requires a 'brindlewax.MyTask' object but received a '%.200s'",
                 Py_TYPE(self)->tp_name);
    return nullptr;
}

// The Python int of run_entry's result, unless it left an exception pending.
inline PyObject* run_result(int32_t value) noexcept {
    if (PyErr_Occurred()) [[unlikely]] return fail_at(run_pending, nullptr);
    PyObject* result = PyLong_FromLong(value);
    if (result == nullptr) [[unlikely]] return fail_at(run_result_failed, nullptr);
    return result;
}

// Every call but the common one: a subclass instance, a foreign self, any argument.
[[gnu::noinline]] PyObject* run_checked(PyObject* self, Py_ssize_t nargs,
                                        PyObject* kwnames) noexcept {
    if (!is_task(self)) return refuse_self(self);
    if ((nargs != 0 || kwnames != nullptr) && refuse_arguments("run", nargs, kwnames) < 0) {
        return nullptr;
    }
    return run_result(run_entry(reinterpret_cast<TaskObject*>(self), 1));
}

// The common call, a MyTask without arguments, is a type test and the product; the
// rest goes out of line so that this stays short.
PyObject* run_wrapper(PyObject* self, PyObject* const*, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
    if (!Py_IS_TYPE(self, &task_type_object) || nargs != 0 || kwnames != nullptr) [[unlikely]] {
        return run_checked(self, nargs, kwnames);
    }
    return run_result(run_entry(reinterpret_cast<TaskObject*>(self), 1));
}

#if PY_VERSION_HEX >= 0x030D0000
// The entry that run's function object has by its calling convention.
vectorcallfunc run_convention_entry = nullptr;

// The entry of run's function object: t.run() on a MyTask goes straight to the product,
// and every other call takes the convention's entry, which chooses self from the
// arguments and calls run_wrapper, so that each behaves as before. The convention's
// entry reads the function's flags and method record before an indirect call: about a
// twentieth of t.run() on these versions, whose calls cost less than 3.11's.
PyObject* run_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                         PyObject* kwnames) noexcept {
    if (PyVectorcall_NARGS(nargsf) != 1 || kwnames != nullptr ||
        !Py_IS_TYPE(args[0], &task_type_object)) [[unlikely]] {
        return run_convention_entry(callable, args, nargsf, kwnames);
    }
    return run_result(run_entry(reinterpret_cast<TaskObject*>(args[0]), 1));
}
#endif

PyCFunction as_method(_PyCFunctionFastWithKeywords entry) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

// ---------------------------------------------------------------------------------------
// Installation

// Readies a static type as the interpreter readies heap types, so that it may later be
// made immutable and still be subclassed; the collector must not meet the type while it
// carries the heap-type flag without a heap type's record.
int ready_type(PyTypeObject* type) noexcept {
    int collector_was_on = PyGC_Disable();
    type->tp_flags |= Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_IMMUTABLETYPE;
    int readied = ready_static_type(type);
    type->tp_flags &= ~Py_TPFLAGS_HEAPTYPE;
    if (collector_was_on) PyGC_Enable();
    return readied;
}

// Stores the table in the type's dict directly: the type is immutable to attribute writes.
int publish_method_table(PyTypeObject* type, TaskMethodTable* table) noexcept {
    OwnedRef capsule = OwnedRef::steal(PyCapsule_New(table, nullptr, nullptr));
    if (!capsule) return -1;
    return PyDict_SetItem(type->tp_dict, state.str_wick_vtable, capsule.get());
}

}  // namespace

PyMethodDef run_definition = {"run", as_method(run_wrapper), METH_FASTCALL | METH_KEYWORDS,
                              nullptr};

constinit PyTypeObject task_type_object = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "brindlewax.MyTask",
    .tp_basicsize = sizeof(TaskObject),
    .tp_itemsize = 0,
    .tp_dealloc = task_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VERSION_TAG | Py_TPFLAGS_BASETYPE,
    .tp_init = task_init,
    .tp_new = task_new,
};

int32_t run_entry(TaskObject* self, int32_t skip_dispatch) noexcept {
    PyTypeObject* type = Py_TYPE(reinterpret_cast<PyObject*>(self));
    // MyTask itself has no dict offset and neither flag: one comparison settles it.
    if (skip_dispatch == 0 && type != &task_type_object &&
        (type->tp_dictoffset != 0 ||
         (type->tp_flags & (Py_TPFLAGS_IS_ABSTRACT | Py_TPFLAGS_HEAPTYPE)) != 0)) {
        return dispatch_run(self);
    }
    return product(self);
}

#if PY_VERSION_HEX >= 0x030D0000
void take_run_calls(PyObject* function) noexcept {
    auto* record = reinterpret_cast<FunctionObject*>(function);
    // Only the function that takes its instance from the arguments, with the
    // convention's entry, is given the shortcut (a second execution makes a new one).
    if (!takes_self_from_arguments(record) || record->base.func.vectorcall == nullptr ||
        record->base.func.vectorcall == run_vectorcall) {
        return;
    }
    run_convention_entry = record->base.func.vectorcall;
    record->base.func.vectorcall = run_vectorcall;
}
#endif

int install_task_type(PyMethodDef* methods) noexcept {
    task_method_table.run = run_entry;
    task_type_object.tp_methods = methods;
    task_vtab = &task_method_table;
    state.task_type = &task_type_object;
    if (ready_type(&task_type_object) < 0) return -1;
    return publish_method_table(&task_type_object, task_vtab);
}
