// Module entry, creation and the execution sequence that builds ModuleState.
#include "module.hpp"

#include <cstdint>

#include "pickling.hpp"
#include "runtime/context.hpp"
#include "runtime/function.hpp"
#include "runtime/internals.hpp"
#include "runtime/ref.hpp"
#include "runtime/traceback.hpp"
#include "runtime/version.hpp"
#include "state.hpp"
#include "task.hpp"

extern "C" {
// Nonzero makes execute_with_constants set the module's __name__ to "__main__". C linkage and
// default visibility let code outside this library find the variable by name; it has to be set
// before the module executes.
__attribute__((visibility("default"))) int __wick_module_is_main_brindlewax = 0;
}

namespace {

// The first interpreter that creates the module; -1 until then.
int64_t main_interpreter_id = -1;
// The module object that execution is building or has built.
PyObject* module_ref = nullptr;

// ---------------------------------------------------------------------------------------
// Creation

// Copies one attribute of the import spec into the module's dict; an absent attribute
// (AttributeError) is skipped, and None only when allow_none is set.
int copy_spec_attribute(PyObject* spec, PyObject* module_dict, const char* from_name,
                        const char* to_name, bool allow_none) noexcept {
    OwnedRef value = OwnedRef::steal(PyObject_GetAttrString(spec, from_name));
    if (!value) {
        // An error other than AttributeError, for instance one raised by a property of the spec,
        // stops the creation instead of being hidden.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    // Matters for __path__: its mere presence marks a package, so a plain module, whose search
    // locations are None, must not get one.
    if (value.get() == Py_None && !allow_none) return 0;
    return PyDict_SetItemString(module_dict, to_name, value.get());
}

// Creates an empty module carrying the spec's attributes, or hands back the one already built.
// module_ref is left alone here; execute_module sets it.
PyObject* create_module(PyObject* spec, PyModuleDef*) noexcept {
    int64_t current = PyInterpreterState_GetID(PyThreadState_GetInterpreter(PyThreadState_Get()));
    // The constants, types and module pointer are process-wide, so a second interpreter would
    // share objects with the first. The first caller's id is recorded and a different one is
    // refused.
    if (main_interpreter_id == -1) {
        main_interpreter_id = current;
        // A failed id lookup also gives -1, which leaves the variable in its unset state, so a
        // later attempt starts afresh.
        if (current == -1) return nullptr;
    } else if (current != main_interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into "
                        "one interpreter per process.");
        return nullptr;
    }
    // A repeated import, say after the entry was deleted from sys.modules, gets the same object;
    // execute_module then recognises it and does nothing.
    if (module_ref != nullptr) return Py_NewRef(module_ref);

    OwnedRef name = OwnedRef::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    OwnedRef module = OwnedRef::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject* module_dict = PyModule_GetDict(module.get());
    if (module_dict == nullptr) return nullptr;
    if (copy_spec_attribute(spec, module_dict, "loader", "__loader__", true) < 0 ||
        copy_spec_attribute(spec, module_dict, "origin", "__file__", true) < 0 ||
        copy_spec_attribute(spec, module_dict, "parent", "__package__", true) < 0 ||
        copy_spec_attribute(spec, module_dict, "submodule_search_locations", "__path__",
                            false) < 0) {
        return nullptr;
    }
    return module.release();
}

// ---------------------------------------------------------------------------------------
// Constants

struct StringTableEntry {
    // Address of the ModuleState member that will own the new object.
    PyObject** target;  // null ends the table
    const char* text;
    // Comes from sizeof on a literal: "self" gives 5, and the creating calls pass size - 1, that
    // is 4.
    Py_ssize_t size;  // bytes of text plus the terminating zero
    // Null in every row, which means the text is taken as UTF-8.
    const char* encoding;
    // If either this or is_str is set the row becomes a str; with both zero it would become bytes.
    char is_unicode;
    char is_str;
    char intern;
};

// text must be a string literal: for a char pointer, sizeof would give the pointer's size. The
// three macros differ in their last three flags, so WICK_STR and WICK_TEXT both make a str that is
// not interned.
#define WICK_INTERNED(target, text) {&(target), text, sizeof(text), nullptr, 0, 1, 1}
#define WICK_STR(target, text) {&(target), text, sizeof(text), nullptr, 0, 1, 0}
#define WICK_TEXT(target, text) {&(target), text, sizeof(text), nullptr, 1, 0, 0}

// create_string_constants walks this table until the null target, so new rows belong above the
// last one. In the checksum message, 0xa17c9aa is 169331114 and 0x8d777f3 is 148338675, in the
// order in which create_cached_constants lists the members with those numbers in their names; keep
// the two in step.
const StringTableEntry string_table[] = {
    WICK_STR(state.checksum_message,
             "Incompatible checksums (0x%x vs (0x3a6eb07, 0xa17c9aa, 0x8d777f3) = (data))"),
    WICK_INTERNED(state.str_MyTask, "MyTask"),
    WICK_INTERNED(state.qualname_reduce_wick, "MyTask.__reduce_wick__"),
    WICK_INTERNED(state.qualname_setstate_wick, "MyTask.__setstate_wick__"),
    WICK_INTERNED(state.qualname_run, "MyTask.run"),
    WICK_INTERNED(state.str_PickleError, "PickleError"),
    WICK_TEXT(state.str_dot, "."),
    WICK_INTERNED(state.str_asyncio_coroutines, "asyncio.coroutines"),
    WICK_INTERNED(state.str_cline_in_traceback, "cline_in_traceback"),
    WICK_INTERNED(state.str_data, "data"),
    WICK_INTERNED(state.str_dict, "__dict__"),
    WICK_INTERNED(state.str_underscore_dict, "_dict"),
    WICK_INTERNED(state.str_getstate, "__getstate__"),
    WICK_INTERNED(state.str_is_coroutine, "_is_coroutine"),
    WICK_INTERNED(state.str_main, "__main__"),
    WICK_INTERNED(state.str_name, "__name__"),
    WICK_INTERNED(state.str_new, "__new__"),
    WICK_INTERNED(state.str_pickle, "pickle"),
    WICK_INTERNED(state.str_wick_PickleError, "__wick_PickleError"),
    WICK_INTERNED(state.str_wick_checksum, "__wick_checksum"),
    WICK_INTERNED(state.str_wick_result, "__wick_result"),
    WICK_INTERNED(state.str_wick_state, "__wick_state"),
    WICK_INTERNED(state.str_wick_type, "__wick_type"),
    WICK_INTERNED(state.str_wick_unpickle_MyTask, "__wick_unpickle_MyTask"),
    WICK_INTERNED(state.str_wick_vtable, "__wick_vtable__"),
    WICK_INTERNED(state.str_reduce, "__reduce__"),
    WICK_INTERNED(state.str_reduce_wick, "__reduce_wick__"),
    WICK_INTERNED(state.str_reduce_ex, "__reduce_ex__"),
    WICK_INTERNED(state.str_run, "run"),
    WICK_INTERNED(state.str_self, "self"),
    WICK_INTERNED(state.str_setstate, "__setstate__"),
    WICK_INTERNED(state.str_setstate_wick, "__setstate_wick__"),
    WICK_STR(state.str_main_source, "src/brindlewax"),
    WICK_INTERNED(state.str_state, "state"),
    WICK_STR(state.str_generated_source, "<stringsource>"),
    WICK_INTERNED(state.str_test, "__test__"),
    WICK_INTERNED(state.str_update, "update"),
    WICK_INTERNED(state.str_use_setstate, "use_setstate"),
    WICK_INTERNED(state.str_brindlewax, "brindlewax"),
    {nullptr, nullptr, 0, nullptr, 0, 0, 0},
};

#undef WICK_INTERNED
#undef WICK_STR
#undef WICK_TEXT

// Stops at the first failure with members already filled; the next execution replaces them through
// Py_XSETREF.
int create_string_constants() noexcept {
    for (const StringTableEntry* row = string_table; row->target != nullptr; ++row) {
        PyObject* made;
        if (row->is_unicode || row->is_str) {
            if (row->intern) {
                // Interning reads up to the terminating zero and ignores size, so an interned text
                // cannot contain a zero byte.
                made = PyUnicode_InternFromString(row->text);
            } else if (row->encoding != nullptr) {
                made = PyUnicode_Decode(row->text, row->size - 1, row->encoding, nullptr);
            } else {
                made = PyUnicode_FromStringAndSize(row->text, row->size - 1);
            }
        } else {
            made = PyBytes_FromStringAndSize(row->text, row->size - 1);
        }
        // The member takes over the new reference and releases what an earlier failed execution
        // left. A failed creation stores null.
        Py_XSETREF(*row->target, made);
        // A str caches its hash, so computing it here spares later dict lookups the work.
        if (made == nullptr || PyObject_Hash(made) == -1) return -1;
    }
    return 0;
}

// One of the synthetic code objects that the function objects show as __code__. The
// function objects call their entries natively and never run it, but Python code can
// make a function of its own from it (types.FunctionType): its body, as
// `raise TypeError(message)` compiles, tells that caller to call the function object.
PyObject* create_code_object(int argcount, int nlocals, PyObject* varnames, PyObject* filename,
                             PyObject* name, int firstlineno) noexcept {
    // Each part is held by an OwnedRef, so an early return releases those made before it. The code
    // object takes its own references to what it keeps.
    OwnedRef exception_table = OwnedRef::steal(PyBytes_FromStringAndSize("", 0));
    if (!exception_table) return nullptr;
    OwnedRef body = OwnedRef::steal(PyBytes_FromStringAndSize(
        reinterpret_cast<const char*>(raising_body), sizeof(raising_body)));
    if (!body) return nullptr;
    OwnedRef lines = OwnedRef::steal(PyBytes_FromStringAndSize(
        reinterpret_cast<const char*>(raising_body_lines), sizeof(raising_body_lines)));
    if (!lines) return nullptr;
    // For the name run the text begins "run() is native code". It becomes constant 1, the argument
    // of the TypeError that the body raises.
    OwnedRef message = OwnedRef::steal(PyUnicode_FromFormat(
        "%U() is native code: call it through its function object, not a function made "
        "from its __code__", name));
    if (!message) return nullptr;
    // Constant 0 is None, as the compiler gives a function without a docstring: a
    // function made from the code takes a str there for its __doc__.
    OwnedRef constants = OwnedRef::steal(PyTuple_Pack(2, Py_None, message.get()));
    if (!constants) return nullptr;
    // The body looks TypeError up by its index in this one-entry names tuple.
    OwnedRef type_error = OwnedRef::steal(PyUnicode_InternFromString("TypeError"));
    if (!type_error) return nullptr;
    OwnedRef names = OwnedRef::steal(PyTuple_Pack(1, type_error.get()));
    if (!names) return nullptr;
    // Borrowed from the state, so execute_before_constants must have made it. It fills both the
    // free-variable and cell-variable slots.
    PyObject* empty = state.empty_tuple;
    // nlocals has to equal the length of varnames: __reduce_wick__ has one argument and three
    // further locals, hence argcount 1, nlocals 4 and four names. The two zeros are the
    // positional-only and keyword-only counts.
    return reinterpret_cast<PyObject*>(new_code_with_pos_only_args(
        argcount, 0, 0, nlocals, raising_body_stack, CO_OPTIMIZED | CO_NEWLOCALS, body.get(),
        constants.get(), names.get(), varnames, empty, empty, filename, name, name,
        firstlineno, lines.get(), exception_table.get()));
}

// Replaces a ModuleState member with a new reference; true when it is not null.
bool set_member(PyObject*& member, PyObject* made) noexcept {
    // Takes over the reference in made, even when it is null: the member is then cleared and false
    // returned, with the creating call's exception still pending.
    Py_XSETREF(member, made);
    return made != nullptr;
}

// Replaces a member that the runtime support reads too: its copy points to the new
// object before the old one is released. Releasing a failed execution's globals or
// runtime module can run finalisers, and a failure of this module in one of them makes
// its record from the copy.
bool set_lent_member(PyObject*& member, PyObject*& lent, PyObject* made) noexcept {
    // lent is a borrowed copy; the member alone owns the object. Swapping these two lines would
    // leave lent dangling while the old object is being released.
    lent = made;
    return set_member(member, made);
}

// The names are borrowed and must not be null, so the strings and integers have to exist before
// this is called.
bool make_tuple_of(PyObject*& member, std::initializer_list<PyObject*> names) noexcept {
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
    if (tuple != nullptr) {
        Py_ssize_t i = 0;
        // PyTuple_SET_ITEM takes over a reference, while the state members keep theirs, hence the
        // new one for each item.
        for (PyObject* name : names) PyTuple_SET_ITEM(tuple, i++, Py_NewRef(name));
    }
    return set_member(member, tuple);
}

// The && chain fixes the order: each names tuple is stored before the code object that reads it,
// and the first failure ends the chain.
bool create_cached_constants() noexcept {
    ModuleState& s = state;
    return make_tuple_of(s.checksum_tuple,
                           {s.written_checksum, s.int_169331114, s.int_148338675}) &&
           make_tuple_of(s.names_run, {s.str_self}) &&
           set_member(s.code_run, create_code_object(1, 1, s.names_run, s.str_main_source,
                                                     s.str_run, 7)) &&
           make_tuple_of(s.names_reduce_wick,
                           {s.str_self, s.str_state, s.str_underscore_dict, s.str_use_setstate}) &&
           set_member(s.code_reduce_wick,
                      create_code_object(1, 4, s.names_reduce_wick, s.str_generated_source,
                                         s.str_reduce_wick, 1)) &&
           make_tuple_of(s.names_setstate_wick, {s.str_self, s.str_wick_state}) &&
           set_member(s.code_setstate_wick,
                      create_code_object(2, 2, s.names_setstate_wick, s.str_generated_source,
                                         s.str_setstate_wick, 16)) &&
           make_tuple_of(s.names_unpickle, {s.str_wick_type, s.str_wick_checksum,
                                              s.str_wick_state, s.str_wick_PickleError,
                                              s.str_wick_result}) &&
           set_member(s.code_unpickle,
                      create_code_object(3, 5, s.names_unpickle, s.str_generated_source,
                                         s.str_wick_unpickle_MyTask, 1));
}

// ---------------------------------------------------------------------------------------
// Execution

constexpr const char* init_function = "init brindlewax";
constexpr FailureSite init_set_name{init_function, 4372, 1, main_source_file};
constexpr FailureSite init_get_registry{init_function, 4376, 1, main_source_file};
constexpr FailureSite init_register{init_function, 4378, 1, main_source_file};
constexpr FailureSite init_constants{init_function, 4385, 1, main_source_file};
constexpr FailureSite init_types{init_function, 4390, 1, main_source_file};
// From here to init_store_unpickle the sites come in pairs, one for making a function and one for
// storing it. Their third value equals the first line given to that function's code object in
// create_cached_constants (7 for run, 16 for __setstate_wick__), so change both together.
constexpr FailureSite init_make_run{init_function, 4405, 7, main_source_file};
constexpr FailureSite init_store_run{init_function, 4407, 7, main_source_file};
constexpr FailureSite init_make_reduce{init_function, 4416, 1, generated_source_file};
constexpr FailureSite init_store_reduce{init_function, 4418, 1, generated_source_file};
constexpr FailureSite init_make_setstate{init_function, 4428, 16, generated_source_file};
constexpr FailureSite init_store_setstate{init_function, 4430, 16, generated_source_file};
constexpr FailureSite init_make_unpickle{init_function, 4439, 1, generated_source_file};
constexpr FailureSite init_store_unpickle{init_function, 4441, 1, generated_source_file};
constexpr FailureSite init_make_test{init_function, 4449, 1, main_source_file};
constexpr FailureSite init_store_test{init_function, 4451, 1, main_source_file};

// Steps 17 to 20: one function object, stored in `dict` under `key`.
bool install_function(PyMethodDef* definition, int flags, PyObject* qualified_name,
                      PyObject* code, PyObject* dict, PyObject* key, const FailureSite& make,
                      const FailureSite& store) noexcept {
    // The function gets the module's name and globals from the state, so both must already be set.
    OwnedRef function = OwnedRef::steal(make_function(definition, flags, qualified_name,
                                                      state.str_brindlewax, state.module_dict,
                                                      code));
    if (!function) return fail_at(make, false);
#if PY_VERSION_HEX >= 0x030D0000
    // Applies to run alone, recognised by its definition's address, and happens before the
    // function is stored where callers can reach it.
    if (definition == &run_definition) take_run_calls(function.get());
#endif
    // The dict takes its own reference; the local one is released on return, on failure too.
    if (PyDict_SetItem(dict, key, function.get()) < 0) return fail_at(store, false);
    return true;
}

bool install_method(PyMethodDef* definition, PyObject* qualified_name, PyObject* code,
                    PyObject* key, const FailureSite& make, const FailureSite& store) noexcept {
    // Read from the state on each call, so install_task_type must have succeeded first.
    PyTypeObject* type = state.task_type;
    if (!install_function(definition, EXTENSION_METHOD, qualified_name, code, type->tp_dict,
                          key, make, store)) {
        return false;
    }
    // The function went straight into tp_dict, so lookups the interpreter has cached for this type
    // would otherwise go on giving the old entry.
    PyType_Modified(type);
    return true;
}

// Steps 12 to 21, once the string constants exist: every failure adds its record.
bool execute_with_constants(PyObject* module) noexcept {
    ModuleState& s = state;
    if (__wick_module_is_main_brindlewax != 0 &&
        PyObject_SetAttr(module, s.str_name, s.str_main) < 0) {
        return fail_at(init_set_name, false);
    }

    // A borrowed reference, unlike the result of the lookup below, which has to be released.
    PyObject* modules = PyImport_GetModuleDict();
    if (modules == nullptr) return fail_at(init_get_registry, false);
    PyObject* existing = PyMapping_GetItemString(modules, "brindlewax");
    if (existing != nullptr) {
        Py_DECREF(existing);  // an existing entry stays, whatever it holds
    } else {
        PyErr_Clear();
        // An ordinary import has usually put the module in sys.modules before executing it. This
        // adds the plain name when it is missing, for example when the spec used another name.
        if (PyObject_SetItem(modules, s.str_brindlewax, module) < 0) {
            return fail_at(init_register, false);
        }
    }

    // Must precede the installs below, which read the code objects made here.
    if (!create_cached_constants()) return fail_at(init_constants, false);

    // The order is needed: the second and third conditions read s.task_type, so the type has to be
    // installed first. Pickling support is set up before the function objects are added to the
    // type.
    if (install_task_type(task_pickling_methods) < 0 ||
        PyObject_SetAttr(module, s.str_MyTask, reinterpret_cast<PyObject*>(s.task_type)) < 0 ||
        install_pickling(s.task_type) < 0) {
        return fail_at(init_types, false);
    }

    // task_pickling_methods is used by position: entry 0 must be __reduce_wick__ and entry 1
    // __setstate_wick__. The unpickling function goes into the module's dict with no method flag,
    // because pickle looks it up as a global. Each helper has already added its failure record, so
    // this branch just returns.
    if (!install_method(&run_definition, s.qualname_run, s.code_run, s.str_run, init_make_run,
                        init_store_run) ||
        !install_method(&task_pickling_methods[0], s.qualname_reduce_wick, s.code_reduce_wick,
                        s.str_reduce_wick, init_make_reduce, init_store_reduce) ||
        !install_method(&task_pickling_methods[1], s.qualname_setstate_wick,
                        s.code_setstate_wick, s.str_setstate_wick, init_make_setstate,
                        init_store_setstate) ||
        !install_function(&unpickle_definition, 0, s.str_wick_unpickle_MyTask, s.code_unpickle,
                          s.module_dict, s.str_wick_unpickle_MyTask, init_make_unpickle,
                          init_store_unpickle)) {
        return false;
    }

    // doctest reads extra examples from a module's __test__ dict; an empty one adds none.
    OwnedRef test = OwnedRef::steal(PyDict_New());
    if (!test) return fail_at(init_make_test, false);
    if (PyDict_SetItem(s.module_dict, s.str_test, test.get()) < 0) {
        return fail_at(init_store_test, false);
    }
    return true;
}

// Steps 3 to 11: before the string constants exist, failures add no record.
bool execute_before_constants(PyObject* module) noexcept {
    ModuleState& s = state;
    PyObject* module_dict = PyModule_GetDict(module);
    // PyModule_GetDict lends its result, so the state takes a reference of its own. A null passes
    // through Py_XNewRef and makes set_lent_member return false.
    if (!set_lent_member(s.module_dict, runtime.module_dict, Py_XNewRef(module_dict))) {
        return false;
    }
    // PyImport_AddModule also returns a borrowed reference, hence Py_XNewRef here and for the
    // runtime module below.
    if (!set_lent_member(s.builtins_module, runtime.builtins_module,
                         Py_XNewRef(PyImport_AddModule("builtins")))) {
        return false;
    }
    // Shared by every module of this kind in the process: made empty when absent.
    if (!set_lent_member(s.runtime_module, runtime.runtime_module,
                         Py_XNewRef(PyImport_AddModule("wick_runtime")))) {
        return false;
    }
    runtime.implementation_file = main_source_file;
    if (PyObject_SetAttrString(module, "__builtins__", s.builtins_module) < 0) return false;
    // Py_Version is the version of the running interpreter, whereas PY_VERSION_HEX is fixed when
    // this file is compiled.
    if (check_interpreter_version(static_cast<unsigned long>(Py_Version), "brindlewax") < 0) {
        return false;
    }
    // create_code_object later borrows this tuple for two of its arguments.
    if (!set_member(s.empty_tuple, PyTuple_New(0))) return false;
    if (!set_member(s.empty_bytes, PyBytes_FromStringAndSize("", 0))) return false;
    PyTypeObject* function_type = fetch_function_type();
    // The copy is changed before the old type is released, in the same order as in
    // set_lent_member. The null check waits until both are stored, so they never disagree after a
    // failure.
    runtime.function_type = function_type;
    Py_XSETREF(s.function_type, function_type);
    if (function_type == nullptr) return false;
    if (create_string_constants() < 0) return false;
    // These copies are borrowed from the state. They are set again on each execution because
    // create_string_constants replaces the members.
    runtime.str_cline_in_traceback = s.str_cline_in_traceback;
    runtime.str_asyncio_coroutines = s.str_asyncio_coroutines;
    runtime.str_is_coroutine = s.str_is_coroutine;
    // The indexes do not follow the order of the lines: layout_checksums[2] goes to int_148338675
    // and [1] to int_169331114. create_cached_constants needs all three objects for its checksum
    // tuple.
    return set_member(s.written_checksum, PyLong_FromLong(layout_checksums[0])) &&
           set_member(s.int_148338675, PyLong_FromLong(layout_checksums[2])) &&
           set_member(s.int_169331114, PyLong_FromLong(layout_checksums[1]));
}

// Builds the module once per process. Running it again on the finished module succeeds without
// doing anything, while a different module object is refused, because both would share one
// ModuleState.
int execute_module(PyObject* module) noexcept {
    if (module_ref != nullptr) {
        if (module_ref == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'brindlewax' has already been imported. Re-initialisation is "
                        "not supported.");
        return -1;
    }
    // Set before the steps run, so that an import or execution nested inside them meets this
    // module instead of starting a second build.
    module_ref = Py_NewRef(module);
    // The second part relies on the strings, integers and module dict made by the first, and the
    // || keeps it from running when the first has failed.
    if (!execute_before_constants(module) || !execute_with_constants(module)) {
        // Clearing this lets a later import try again. The state members stay filled, and the
        // retry replaces them one by one.
        Py_CLEAR(module_ref);
        return -1;
    }
    return 0;
}

// Holds just the end marker: the module's native function is added by install_function, which
// gives it a name, globals and a code object.
PyMethodDef module_methods[] = {{nullptr, nullptr, 0, nullptr}};

// The interpreter calls the create slot with the spec first, then the exec slot with the module it
// returned.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(execute_module)},
    {0, nullptr},
};

// A size of 0 asks for no per-module memory, as the state is process-wide; with nothing stored in
// the module itself, the traverse, clear and free hooks stay null.
constinit PyModuleDef module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "brindlewax",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = module_methods,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

// Returns the definition, not a module: creation and execution follow later through the slots,
// when the import system has a spec to pass.
PyMODINIT_FUNC PyInit_brindlewax() { return PyModuleDef_Init(&module_definition); }
