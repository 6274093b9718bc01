// Following a dict's changes where the interpreter renews no version tag on each of them
// (3.14 on): what a memo of a dict's contents is guarded by there.
#pragma once

#include <Python.h>

#include <cstdint>

#include "internals.hpp"

#if PY_VERSION_HEX >= 0x030E0000

// One memo's view of the dict it follows. The dict is borrowed: the watcher is told when
// it is freed, and forgets it then.
struct FollowedDict {
    PyObject* dict;
    uint64_t version;
    FollowedDict* next;  // every view that has followed a dict, for the watcher
    bool listed;
};

// The version of `dict`, which `view` follows from now on: the same number while the dict
// does not change, a new one after each change of it (every change is seen before the
// dict is changed, by the interpreter's dict watcher). Every view that follows a dict
// gives the same number; a dict that no view followed gets a new one. Numbers come from
// one count for the process: none is ever 0, none is given twice. Runs no Python code
// and never fails; where no watcher can be had (all of the interpreter's are taken),
// every call gives a new number, so that no memo holds.
uint64_t followed_dict_version(FollowedDict& view, PyObject* dict) noexcept;

#else

// Before 3.14 the interpreter renews a dict's version tag on every change: a memo reads
// that, and its view holds nothing.
struct FollowedDict {};

#endif

// The version that guards a memo of `dict`'s contents, as `view` (the memo's own) sees it:
// the same number while the dict does not change, never 0, never given twice.
inline uint64_t memo_dict_version([[maybe_unused]] FollowedDict& view, PyObject* dict) noexcept {
#if PY_VERSION_HEX >= 0x030E0000
    return followed_dict_version(view, dict);
#else
    return dict_version_tag(dict);
#endif
}
