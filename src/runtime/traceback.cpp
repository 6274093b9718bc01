// Synthetic traceback records for failures in native code, with their code-object cache.
#include "traceback.hpp"

#include <frameobject.h>

#include <cstring>

#include "context.hpp"
#include "dict_watch.hpp"
#include "internals.hpp"
#include "ref.hpp"

constinit CodeObjectCache code_object_cache{0, 0, nullptr};

namespace {

// The switch memo: the dict version of wick_runtime at the last look, and what the
// look found there (borrowed, valid while the version stays the same). From 3.14 on,
// the version is the dict's as the memo follows it.
uint64_t switch_dict_version = 0;
PyObject* switch_cached_value = nullptr;
FollowedDict switch_dict_followed;

constexpr int cache_growth = 64;

// Whether records show the implementation line. Never fails and leaves nothing pending:
// the caller holds its exception aside meanwhile.
bool implementation_line_shown() noexcept {
    // Held: the lookups below can run Python code, and a later execution of the module
    // replaces the runtime module that this one borrows.
    OwnedRef held_module = OwnedRef::borrow(runtime.runtime_module);
    PyObject* module = held_module.get();
    PyObject* name = runtime.str_cline_in_traceback;
    PyObject** dict_slot = _PyObject_GetDictPtr(module);
    PyObject* value;
    OwnedRef owned;
    if (dict_slot != nullptr && *dict_slot != nullptr) {
        PyObject* dict = *dict_slot;
        uint64_t version = memo_dict_version(switch_dict_followed, dict);
        if (version != switch_dict_version) {
            Py_hash_t hash = cached_str_hash(name);
            if (hash == -1) hash = PyObject_Hash(name);
            switch_cached_value = _PyDict_GetItem_KnownHash(dict, name, hash);
            if (switch_cached_value == nullptr) PyErr_Clear();
            switch_dict_version = version;
        }
        value = switch_cached_value;
    } else {
        owned = OwnedRef::steal(get_attr_or_absent(module, name));
        if (owned) {
            int truth = PyObject_IsTrue(owned.get());
            owned = OwnedRef::borrow(truth > 0 ? Py_True : Py_False);
        }
        PyErr_Clear();
        value = owned.get();
    }
    if (value == nullptr) {
        // First failure of any module of this kind: the switch now exists, off.
        if (PyObject_SetAttr(module, name, Py_False) < 0) PyErr_Clear();
        return false;
    }
    if (value == Py_True) return true;
    if (value == Py_False) return false;
    // The memo only borrows the value: a __bool__ that rebinds the switch must not free
    // it while its truth is being tested.
    OwnedRef tested = OwnedRef::borrow(value);
    int truth = PyObject_IsTrue(tested.get());
    PyErr_Clear();
    return truth > 0;
}

// First position whose key is not less than `key`.
int cache_position(int key) noexcept {
    const CodeObjectCache& cache = code_object_cache;
    CodeObjectCacheEntry* entries = cache.entries;
    int count = cache.count;
    if (entries == nullptr || count == 0) return 0;
    if (key > entries[count - 1].code_line) return count;
    int low = 0;
    int high = count - 1;
    int mid = 0;
    while (low < high) {
        mid = low + (high - low) / 2;
        if (key < entries[mid].code_line) {
            high = mid;
        } else if (key > entries[mid].code_line) {
            low = mid + 1;
        } else {
            return mid;
        }
    }
    return key <= entries[mid].code_line ? mid : mid + 1;
}

PyCodeObject* cache_lookup(int key) noexcept {
    const CodeObjectCache& cache = code_object_cache;
    if (cache.entries == nullptr) return nullptr;
    int position = cache_position(key);
    if (position == cache.count || cache.entries[position].code_line != key) return nullptr;
    return cache.entries[position].code_object;
}

// Takes its own reference to code. Allocation failures leave the cache as it was.
void cache_insert(int key, PyCodeObject* code) noexcept {
    CodeObjectCache& cache = code_object_cache;
    if (key == 0) return;
    if (cache.entries == nullptr) {
        auto* entries = static_cast<CodeObjectCacheEntry*>(
            PyMem_Malloc(cache_growth * sizeof(CodeObjectCacheEntry)));
        if (entries == nullptr) return;
        entries[0] = {reinterpret_cast<PyCodeObject*>(Py_NewRef(code)), key};
        cache.entries = entries;
        cache.max_count = cache_growth;
        cache.count = 1;
        return;
    }
    // Searched again: making the code object may have run a collection whose finalisers
    // failed in this module and inserted this very key meanwhile.
    int position = cache_position(key);
    if (position < cache.count && cache.entries[position].code_line == key) {
        Py_SETREF(cache.entries[position].code_object,
                  reinterpret_cast<PyCodeObject*>(Py_NewRef(code)));
        return;
    }
    if (cache.count == cache.max_count) {
        int grown = cache.max_count + cache_growth;
        auto* entries = static_cast<CodeObjectCacheEntry*>(
            PyMem_Realloc(cache.entries, static_cast<size_t>(grown) * sizeof(CodeObjectCacheEntry)));
        if (entries == nullptr) return;
        cache.entries = entries;
        cache.max_count = grown;
    }
    std::memmove(&cache.entries[position + 1], &cache.entries[position],
                 static_cast<size_t>(cache.count - position) * sizeof(CodeObjectCacheEntry));
    cache.entries[position] = {reinterpret_cast<PyCodeObject*>(Py_NewRef(code)), key};
    ++cache.count;
}

bool code_names(PyCodeObject* code, const char* function_name, const char* file_name) noexcept {
    return PyUnicode_CompareWithASCIIString(code->co_name, function_name) == 0 &&
           PyUnicode_CompareWithASCIIString(code->co_filename, file_name) == 0;
}

// New code object for the record, or null with the failure's exception pending.
PyCodeObject* make_record_code(const char* function_name, int implementation_line,
                               int source_line, const char* file_name, bool shown) noexcept {
    if (!shown) return PyCode_NewEmpty(file_name, function_name, source_line);
    OwnedRef name = OwnedRef::steal(PyUnicode_FromFormat(
        "%s (%s:%d)", function_name, runtime.implementation_file, implementation_line));
    if (!name) return nullptr;
    const char* text = PyUnicode_AsUTF8(name.get());
    if (text == nullptr) return nullptr;
    return PyCode_NewEmpty(file_name, text, source_line);
}

}  // namespace

void add_traceback(const char* function_name, int implementation_line, int source_line,
                   const char* file_name) noexcept {
    PyThreadState* thread_state = PyThreadState_Get();
    bool shown = true;
    if (runtime.runtime_module != nullptr) {
        HeldException held;
        shown = implementation_line_shown();
    }
    int key = shown ? -implementation_line : source_line;
    PyCodeObject* cached = cache_lookup(key);
    OwnedRef code;
    if (cached != nullptr && (shown || code_names(cached, function_name, file_name))) {
        code = OwnedRef::borrow(reinterpret_cast<PyObject*>(cached));
    } else {
        HeldException held;
        code = OwnedRef::steal(reinterpret_cast<PyObject*>(
            make_record_code(function_name, implementation_line, source_line, file_name, shown)));
        if (!code) {
            held.discard();  // the reported exception is lost; the maker's stays pending
            return;
        }
        cache_insert(key, reinterpret_cast<PyCodeObject*>(code.get()));
    }
    OwnedRef frame;
    {
        // Held aside: the frame's builtins lookup takes any pending exception for its own
        // failure, which would drop the record whenever the globals lack __builtins__.
        HeldException held;
        // The frame borrows the globals' __builtins__ and takes its reference only once
        // it has made the function it keeps them in: a collection started by that
        // allocation could run a finaliser that rebinds __builtins__ and frees what the
        // frame is about to keep. The collector waits until the frame is made.
        OwnedRef globals = OwnedRef::borrow(runtime.module_dict);
        int collector_was_on = PyGC_Disable();
        frame = OwnedRef::steal(reinterpret_cast<PyObject*>(
            PyFrame_New(thread_state, reinterpret_cast<PyCodeObject*>(code.get()),
                        globals.get(), nullptr)));
        if (collector_was_on) PyGC_Enable();
        if (!frame) {
            held.discard();  // what the frame's creation raised stays pending
            return;
        }
    }
    add_frame_record(reinterpret_cast<PyFrameObject*>(frame.get()), source_line);
}

PyObject* get_attr_or_absent(PyObject* obj, PyObject* name) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_getattro == PyObject_GenericGetAttr) {
        return _PyObject_GenericGetAttrWithDict(obj, name, nullptr, 1);
    }
    PyObject* value =
        type->tp_getattro != nullptr ? type->tp_getattro(obj, name) : PyObject_GetAttr(obj, name);
    if (value == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    return value;
}
