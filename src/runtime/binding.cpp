// Binding of call arguments to an operation's parameters, and built-in name lookup.
#include "binding.hpp"

#include <cstring>

#include "context.hpp"
#include "internals.hpp"
#include "traceback.hpp"

namespace {

// Matches the arguments of a call to a Signature's parameters and writes borrowed values into the
// caller's array, indexed like the parameters. bind_vector and bind_tuple bring their two calling
// forms to bind_arguments, which copies the positionals, looks up each remaining parameter with
// find_keyword, and turns to bind_keywords only when some keyword is left unclaimed. On failure
// the exception is raised first, and fail_binding then adds the record with a line taken from the
// Signature. The refusal helpers and lookup_builtin raise without adding a record.
[[gnu::cold, gnu::noinline]] int fail_binding(const Signature& signature, int line) noexcept {
    return fail_at(FailureSite{signature.function, line, signature.source_line, signature.file},
                   -1);
}

[[gnu::cold, gnu::noinline]] int raise_non_string_keyword(const char* function_name) noexcept {
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function_name);
    return -1;
}

[[gnu::cold, gnu::noinline]] int raise_unexpected_keyword(const char* function_name,
                                                          PyObject* keyword) noexcept {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function_name,
                 keyword);
    return -1;
}

[[gnu::cold, gnu::noinline]] int raise_multiple_values(const char* function_name,
                                                       PyObject* keyword) noexcept {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                 function_name, keyword);
    return -1;
}

// Equality of a parameter name (an interned exact str) and a keyword name as a caller
// gave it: 1, 0, or -1 with an exception pending. Exact strings are compared here
// without the interpreter; anything else gets its own __eq__ a say.
int names_equal(PyObject* name, PyObject* keyword) noexcept {
    if (name == keyword) return 1;
    if (PyUnicode_CheckExact(name) && PyUnicode_CheckExact(keyword)) {
        if (PyUnicode_READY(name) < 0 || PyUnicode_READY(keyword) < 0) return -1;
        Py_ssize_t length = PyUnicode_GET_LENGTH(name);
        if (length != PyUnicode_GET_LENGTH(keyword)) return 0;
        // A cached hash of -1 means not computed yet. Only two computed, differing hashes prove
        // inequality; equal or missing ones leave the decision to the contents.
        Py_hash_t name_hash = cached_str_hash(name);
        Py_hash_t keyword_hash = cached_str_hash(keyword);
        if (name_hash != -1 && keyword_hash != -1 && name_hash != keyword_hash) return 0;
        int kind = PyUnicode_KIND(name);
        // A ready string uses the narrowest kind that fits its characters, so different kinds
        // imply different contents.
        if (kind != PyUnicode_KIND(keyword)) return 0;
        const void* name_data = PyUnicode_DATA(name);
        const void* keyword_data = PyUnicode_DATA(keyword);
        // For two empty strings this reads the terminating null characters, which match; memcmp
        // then compares zero bytes and the result is 1.
        if (PyUnicode_READ(kind, name_data, 0) != PyUnicode_READ(kind, keyword_data, 0)) return 0;
        if (length == 1) return 1;
        // The kind is also the number of bytes per character: five characters of a 2-byte kind
        // compare 10 bytes.
        return std::memcmp(name_data, keyword_data, static_cast<size_t>(length) * kind) == 0;
    }
    if ((name == Py_None && PyUnicode_CheckExact(keyword)) ||
        (keyword == Py_None && PyUnicode_CheckExact(name))) {
        return 0;
    }
    // This may run Python code, and the answer need not be a bool. PyObject_IsTrue reduces it to 1
    // or 0, or gives -1 with its exception pending, which is already this function's contract.
    PyObject* result = PyObject_RichCompare(name, keyword, Py_EQ);
    if (result == nullptr) return -1;
    int truth = PyObject_IsTrue(result);
    Py_DECREF(result);
    return truth;
}

// Equality by contents alone, as bind_keywords decides it: a str subclass's own __eq__
// is not consulted. 1, 0, or -1 with an exception pending.
int contents_equal(PyObject* name, PyObject* keyword) noexcept {
    // The length macro needs ready strings, so bind_one_keyword readies the keyword before coming
    // here.
    if (PyUnicode_GET_LENGTH(name) != PyUnicode_GET_LENGTH(keyword)) return 0;
    int order = PyUnicode_Compare(name, keyword);
    // PyUnicode_Compare returns -1 both for "less than" and for failure; only the pending
    // exception tells them apart.
    if (order == -1 && PyErr_Occurred()) return -1;
    return order == 0;
}

// Binds one keyword (name, value) to a parameter from index nargs on. 0, or -1 with an
// exception pending.
int bind_one_keyword(PyObject* keyword, PyObject* value, PyObject* const* const* names,
                     PyObject** values, Py_ssize_t nargs, const char* function_name) noexcept {
    // Identity is tried against all the open parameters first, since it needs neither a type check
    // nor a comparison. Starting at nargs keeps a keyword from overwriting a positional value.
    for (Py_ssize_t i = nargs; names[i] != nullptr; ++i) {
        if (*names[i] == keyword) {
            values[i] = value;
            return 0;
        }
    }
    if (!PyUnicode_Check(keyword)) return raise_non_string_keyword(function_name);
    if (PyUnicode_READY(keyword) < 0) return -1;
    for (Py_ssize_t i = nargs; names[i] != nullptr; ++i) {
        int equal = contents_equal(*names[i], keyword);
        if (equal < 0) return -1;
        if (equal) {
            values[i] = value;
            return 0;
        }
    }
    // Parameters below nargs already hold positional values, so a match here is a duplicate, not
    // an unknown name. With parameters a and b, one positional argument and the keyword a, the
    // call ends here with "multiple values".
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        int equal = *names[i] == keyword ? 1 : contents_equal(*names[i], keyword);
        if (equal < 0) return -1;
        if (equal) return raise_multiple_values(function_name, keyword);
    }
    return raise_unexpected_keyword(function_name, keyword);
}

// The one binding procedure of every entry point. keywords is null, a names tuple
// (values in kwvalues) or a dict; keyword_count its number of entries.
int bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* keywords, PyObject* const* kwvalues, Py_ssize_t keyword_count,
                   PyObject** values) noexcept {
    Py_ssize_t count = signature.count;
    if (keywords == nullptr) {
        if (nargs != count) {
            raise_count_error(signature.name, count, nargs);
            return fail_binding(signature, signature.count_line);
        }
        for (Py_ssize_t i = 0; i < count; ++i) values[i] = args[i];
        return 0;
    }
    if (nargs > count) {
        raise_count_error(signature.name, count, nargs);
        return fail_binding(signature, signature.count_line);
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
    // Counts the keywords no parameter has claimed. With three parameters, one positional and two
    // matching keywords, it falls from 2 to 0 and bind_keywords is skipped; one extra keyword
    // leaves it at 1.
    Py_ssize_t unaccounted = keyword_count;
    for (Py_ssize_t i = nargs; i < count; ++i) {
        PyObject* value = find_keyword(keywords, kwvalues, *signature.parameters[i]);
        if (value != nullptr) {
            values[i] = value;
            --unaccounted;
            continue;
        }
        // A null from find_keyword means either absent or failed. Testing for an exception first
        // keeps a comparison's error from being replaced by the count message.
        if (PyErr_Occurred()) return fail_binding(signature, signature.lookup_lines[i]);
        // The index of the first missing parameter serves as the given count, so parameters found
        // by keyword before it are included. With three parameters, one positional and the second
        // by keyword, i is 2 and the message says "exactly 3 ... (2 given)".
        raise_count_error(signature.name, count, i);
        return fail_binding(signature, signature.missing_lines != nullptr
                                           ? signature.missing_lines[i]
                                           : signature.count_line);
    }
    // Reached only once every parameter has a value. The walk covers all keywords, not just the
    // surplus, so it may store matched values again before it meets the one to refuse.
    if (unaccounted > 0 && bind_keywords(keywords, kwvalues, signature.parameters, values, nargs,
                                         signature.name) < 0) {
        return fail_binding(signature, signature.keywords_line);
    }
    return 0;
}

}  // namespace

// The keyword values start right after the positionals: with nargs 2, the first name in kwnames
// belongs to args[2]. nargs is used directly as a length and offset, so it must be a plain count
// without vectorcall flag bits.
int bind_vector(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames, PyObject** values) noexcept {
    if (kwnames == nullptr) return bind_arguments(signature, args, nargs, nullptr, nullptr, 0, values);
    return bind_arguments(signature, args, nargs, kwnames, args + nargs, PyTuple_GET_SIZE(kwnames),
                          values);
}

int bind_tuple(const Signature& signature, PyObject* args, PyObject* kwds,
               PyObject** values) noexcept {
    // Points into the tuple's own item array, so nothing is copied and args must stay alive while
    // the values are used. For an empty tuple nargs is 0 and the pointer is not read.
    PyObject* const* items = &PyTuple_GET_ITEM(args, 0);
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    return bind_arguments(signature, items, nargs, kwds, nullptr,
                          kwds != nullptr ? PyDict_GET_SIZE(kwds) : 0, values);
}

int refuse_arguments(const char* name, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (nargs > 0) {
        raise_count_error(name, 0, nargs);
        return -1;
    }
    // refuse_keywords reports acceptance as 1 and refusal as 0, the reverse of the 0 and -1 used
    // here, hence the negation.
    if (kwnames != nullptr && !refuse_keywords(kwnames, name)) return -1;
    return 0;
}

PyObject* find_keyword(PyObject* keywords, PyObject* const* kwvalues, PyObject* name) noexcept {
    if (PyTuple_Check(keywords)) {
        Py_ssize_t count = PyTuple_GET_SIZE(keywords);
        // Callers in the interpreter pass interned names, so identity nearly always decides.
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (PyTuple_GET_ITEM(keywords, i) == name) return kwvalues[i];
        }
        // Only a name that missed by identity gets here. names_equal may call a keyword's own
        // __eq__, so this pass can run Python code and fail.
        for (Py_ssize_t i = 0; i < count; ++i) {
            int equal = names_equal(name, PyTuple_GET_ITEM(keywords, i));
            if (equal < 0) return nullptr;
            if (equal) return kwvalues[i];
        }
        return nullptr;
    }
    // The dict lookup below takes the hash from its caller, so it must be a real one: -1 marks a
    // hash not yet cached, which PyObject_Hash then computes.
    Py_hash_t hash = cached_str_hash(name);
    if (hash == -1) {
        hash = PyObject_Hash(name);
        if (hash == -1) return nullptr;
    }
    return _PyDict_GetItem_KnownHash(keywords, name, hash);
}

int bind_keywords(PyObject* keywords, PyObject* const* kwvalues,
                  PyObject* const* const* names, PyObject** values, Py_ssize_t nargs,
                  const char* function_name) noexcept {
    if (PyTuple_Check(keywords)) {
        Py_ssize_t count = PyTuple_GET_SIZE(keywords);
        // Stops at the first refused keyword; values bound before it stay in the array, so its
        // contents count only after a return of 0.
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (bind_one_keyword(PyTuple_GET_ITEM(keywords, i), kwvalues[i], names, values, nargs,
                                 function_name) < 0) {
                return -1;
            }
        }
        return 0;
    }
    // No code of the caller's runs while the dict is walked (the string comparisons are
    // the interpreter's own), so its entries cannot change under the walk.
    Py_ssize_t position = 0;
    PyObject* keyword;
    PyObject* value;
    while (PyDict_Next(keywords, &position, &keyword, &value)) {
        if (bind_one_keyword(keyword, value, names, values, nargs, function_name) < 0) return -1;
    }
    return 0;
}

int refuse_keywords(PyObject* kwnames, const char* function_name) noexcept {
    if (PyTuple_GET_SIZE(kwnames) == 0) return 1;
    PyObject* first = PyTuple_GET_ITEM(kwnames, 0);
    // '%U' reads its argument as a str; a native caller's non-string name gets the
    // message that refuses it instead of being read as one.
    if (!PyUnicode_Check(first)) {
        raise_non_string_keyword(function_name);
        return 0;
    }
    raise_unexpected_keyword(function_name, first);
    return 0;
}

// The "%.1s" takes the plural ending: expected 1 and given 3 read "exactly 1 positional argument
// (3 given)", while expected 0 reads "0 positional arguments".
void raise_count_error(const char* name, Py_ssize_t expected, Py_ssize_t given) noexcept {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 name, "exactly", expected, expected == 1 ? "" : "s", given);
}

PyObject* lookup_builtin(PyObject* name) noexcept {
    PyObject* found = get_attr_or_absent(runtime.builtins_module, name);
    // Null without an exception means the attribute is absent, and only that becomes NameError; an
    // error raised by the lookup itself passes through unchanged.
    if (found != nullptr || PyErr_Occurred()) return found;
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return nullptr;
}
