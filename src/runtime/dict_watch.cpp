// Following a dict's changes through the interpreter's dict watchers.
#include "dict_watch.hpp"

#if PY_VERSION_HEX >= 0x030E0000

namespace {

uint64_t version_count = 0;
FollowedDict* views = nullptr;
// The watcher of this copy of the runtime support: -1 not yet asked for, -2 refused.
int watcher = -1;

uint64_t next_version() noexcept { return ++version_count; }

// Called before every change of a followed dict, and before it is freed. It may only
// look: nothing here runs Python code or changes a dict.
int dict_changed(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) noexcept {
    uint64_t renewed = next_version();
    for (FollowedDict* view = views; view != nullptr; view = view->next) {
        if (view->dict != dict) continue;
        view->version = renewed;
        if (event == PyDict_EVENT_DEALLOCATED) view->dict = nullptr;
    }
    return 0;
}

// Another view that follows `dict`, null for none.
const FollowedDict* other_view_of(const FollowedDict& view, PyObject* dict) noexcept {
    for (const FollowedDict* other = views; other != nullptr; other = other->next) {
        if (other != &view && other->dict == dict) return other;
    }
    return nullptr;
}

// The watcher, asked for on first use. A refusal (every watcher taken) is final; the
// exception it raises is dropped, and one already pending is kept.
bool have_watcher() noexcept {
    if (watcher >= 0) return true;
    if (watcher == -2) return false;
    PyObject* pending = PyErr_GetRaisedException();
    watcher = PyDict_AddWatcher(dict_changed);
    if (watcher < 0) {
        watcher = -2;
        PyErr_Clear();
    }
    PyErr_SetRaisedException(pending);
    return watcher >= 0;
}

}  // namespace

uint64_t followed_dict_version(FollowedDict& view, PyObject* dict) noexcept {
    if (view.dict == dict && dict != nullptr) return view.version;
    if (dict == nullptr || !PyDict_Check(dict) || !have_watcher()) return next_version();
    if (!view.listed) {
        view.next = views;
        views = &view;
        view.listed = true;
    }
    // Neither call can fail here: the watcher is this copy's own and both are dicts.
    if (view.dict != nullptr && other_view_of(view, view.dict) == nullptr) {
        (void)PyDict_Unwatch(watcher, view.dict);
    }
    const FollowedDict* other = other_view_of(view, dict);
    if (other == nullptr) (void)PyDict_Watch(watcher, dict);
    view.dict = dict;
    view.version = other != nullptr ? other->version : next_version();
    return view.version;
}

#endif
