"""Hostile hooks: each step of gauntlet_ops with Python code run where the module calls out.

A hook varies a step's scene so that, at one kind of call-out, Python code of ours runs
in the middle of the operation: a __getattribute__ of the instance's class, the __eq__
of a key in the class's, the instance's or the module's dictionary (hashing like the
name the module looks up, and probed first), an __eq__ or __hash__ of a keyword name,
builtins.__getattr__, the __int__ and __index__ of an argument, and finalisers that
the collector runs at allocations. That code (`strike`) runs every row of REPERTOIRE:
each row changes, replaces or deletes one of the mutable objects that an operation reads
or takes its result from, so that what the module borrowed from it may lose its last
reference while the operation runs; then it collects.

An outcome passes when it is the documented result or an ordinary exception: the hooks
may turn a success into a NameError (a deleted global) or a TypeError (a keyword taken
away) and a failure into a success (a global found through builtins), but never into a
crash, a SystemError or a wrong value. An outcome of the step's own kind is compared with
the step's outcome without hooks: a result by what it means, a failure by its records.
"""

import _imp
import builtins
import gc
import pickle
import sys
import types
import weakref
from dataclasses import dataclass
from typing import Callable

import brindlewax
from brindlewax import MyTask

import gauntlet_ops

try:
    import _wick_hooks as hooks
except ImportError:  # without the test extensions, calls are made from Python
    hooks = None

MODULE = vars(brindlewax)
UNPICKLE = MODULE["__wick_unpickle_MyTask"]
RUNTIME = vars(gauntlet_ops.wick_runtime)
# The names the module looks up, in its own dictionary, a class's or an instance's.
LOOKED_UP = ("run", "__dict__", "__reduce__", "__reduce_ex__", "__setstate__",
             "__reduce_wick__", "__setstate_wick__", "__new__", "update", "__wick_vtable__")
MODULE_NAMES = ("__wick_unpickle_MyTask", "MyTask")
PICKLE_ERROR = pickle.PickleError
# The sys.modules entries the module and the steps read, each replaced by copies.
MODULE_ENTRIES = ("brindlewax", "wick_runtime", "pickle")
STRIKE = "_wick_strike"  # the name our additions go under
HEAP_TYPE = 1 << 9
# Strikes per call: enough to hit every call-out of one operation more than once, few
# enough that a scene with a strike at every allocation stays quick.
BUDGET = 12


class Scene:
    """What the strikes of one call act on, and what to put back afterwards."""

    def __init__(self):
        self.tasks = []  # (task, the class it had before the scene)
        self.strikes = 0
        self.busy = False
        self.saved = {name: MODULE.get(name, gauntlet_ops.ABSENT) for name in MODULE_NAMES}
        self.undos = []
        self.kwargs = None  # the very keyword dict the call is made with
        self.containers = []  # the dicts and lists among the arguments
        self.taken = []  # the keywords taken from kwargs
        self.dict_reaches_module = False  # kwargs itself, not a conversion of it
        self.around_call = (_nothing, _nothing)  # what a hook arms just for the call
        # What the rows change outside the scene's tasks, put back afterwards.
        self.builtins_entry = MODULE.get("__builtins__", gauntlet_ops.ABSENT)
        self.switch = RUNTIME.get("cline_in_traceback", gauntlet_ops.ABSENT)
        self.switch_items = list(self.switch) if type(self.switch) is list else None
        self.entries = {name: sys.modules.get(name) for name in MODULE_ENTRIES}
        self.pickle_error = vars(pickle).get("PickleError", gauntlet_ops.ABSENT)
        self.lost_truth = None  # the error of a keyword comparison's failed truth test
        self.truths = {switch_truth()}  # what the records may show: each truth the switch had


SCENE = None


def _nothing():
    pass


def switch_truth():
    """Whether a record made now would show the implementation line: the switch's truth,
    off where it is absent or its truth test fails."""
    value = RUNTIME.get("cline_in_traceback", gauntlet_ops.ABSENT)
    if value is gauntlet_ops.ABSENT:
        return False
    try:
        return bool(value)
    except Exception:
        return False


def strike():
    """The hostile code: runs at each call-out that a hook gives it, within the budget."""
    scene = SCENE
    if scene is None or scene.busy or scene.strikes >= BUDGET:
        return
    scene.busy = True
    try:
        turn = scene.strikes
        scene.strikes += 1
        for row in REPERTOIRE:
            row.act(scene, turn)
        gc.collect()
    finally:
        scene.truths.add(switch_truth())  # also after a row that raised part way
        scene.busy = False


# ---------------------------------------------------------------------- the repertoire
# Each row acts on one kind of object, at every strike; `turn` counts the call's strikes,
# so that a row can alternate between what it does. The first strike leaves the
# reconstruction function in place, so that an operation it interrupts still gets as far
# as using what it read before.
def fresh_copy(value):
    """An object equal to value but not it, where one can be made: the old one may then
    lose its last reference when the copy replaces it."""
    if type(value) is tuple:
        return tuple(list(value))
    if type(value) is int:
        return int(str(value))
    if type(value) in (dict, list):
        return type(value)(value)
    return value


def _each_task_dict(scene):
    for task, _ in scene.tasks:
        try:
            namespace = object.__getattribute__(task, "__dict__")
        except Exception:  # slots only, or a __dict__ that refuses
            continue
        yield task, namespace


def _act_task_class(scene, turn):
    for task, original in scene.tasks:
        # The class the task has now is referenced by the task alone: once moved, the
        # collection after the rows frees it.
        task.__class__ = disposable(original)


def _act_class_dicts(scene, turn):
    for task, _ in scene.tasks:
        for cls in type(task).__mro__:
            if not cls.__flags__ & HEAP_TYPE:
                continue  # MyTask and the built-in types refuse writes
            if turn % 2 == 0:
                setattr(cls, STRIKE, object())
            elif STRIKE in vars(cls):
                delattr(cls, STRIKE)


def _act_instance_dict(scene, turn):
    for task, namespace in _each_task_dict(scene):
        # A copy replaces the dict (the old one is freed), and the copy changes.
        copy = dict(namespace)
        if turn % 2 == 0:
            copy[STRIKE] = object()
        else:
            copy.pop(STRIKE, None)
        object.__setattr__(task, "__dict__", copy)


def _unpickle_wrapper(target=UNPICKLE):
    def wrapper(*args, **kwargs):
        return target(*args, **kwargs)
    WRAPPERS[wrapper] = target
    return register(wrapper, "Wrapper")


def _act_module_globals(scene, turn):
    if turn % 4 == 0:
        MODULE["MyTask"] = disposable(MyTask)
    elif turn % 4 == 1:
        MODULE.pop("__wick_unpickle_MyTask", None)
    elif turn % 4 == 2:
        saved = scene.saved["__wick_unpickle_MyTask"]
        MODULE["__wick_unpickle_MyTask"] = _unpickle_wrapper(
            UNPICKLE if saved is gauntlet_ops.ABSENT else saved)
    else:
        for name, value in scene.saved.items():  # as the step set them
            _restore(MODULE, name, value)
    MODULE[STRIKE] = object()


def _act_globals_builtins(scene, turn):
    # The copy or the deletion frees the copy that the previous strike put there.
    if turn % 3 == 2:
        MODULE.pop("__builtins__", None)
    else:
        MODULE["__builtins__"] = dict(vars(builtins))


def _act_builtins_dict(scene, turn):
    namespace = vars(builtins)
    if turn % 2 == 0:
        namespace["__wick_unpickle_MyTask"] = _unpickle_wrapper()
        namespace[STRIKE] = object()
    else:
        namespace.pop("__wick_unpickle_MyTask", None)
        namespace.pop(STRIKE, None)


def _switch_like(value):
    """A new object with the switch's truth (one that raises when tested stays so)."""
    if isinstance(value, gauntlet_ops.TruthRaises):
        return gauntlet_ops.TruthRaises()
    if value is gauntlet_ops.ABSENT:
        return []
    try:
        return [1] if value else []
    except Exception:
        return gauntlet_ops.TruthRaises()


def _act_runtime(scene, turn):
    value = RUNTIME.get("cline_in_traceback", gauntlet_ops.ABSENT)
    if turn % 3 == 2:
        RUNTIME.pop("cline_in_traceback", None)
    else:
        RUNTIME["cline_in_traceback"] = _switch_like(value)
    RUNTIME[STRIKE] = object()


def _module_copy(module):
    copy = types.ModuleType(module.__name__)
    vars(copy).update(vars(module))
    return copy


def _act_sys_modules(scene, turn):
    for name in MODULE_ENTRIES:
        original = scene.entries[name]
        if name == "brindlewax" and scene.pickles:
            sys.modules[name] = _stable_module_copy(scene)
        elif turn % 3 == 2 and name == "wick_runtime":
            # Deleted: only the next execution would make it anew. The others are only
            # replaced: importing pickle again from its source would cost more than the
            # rest of the scene, and importing brindlewax again makes it anew through
            # _imp.create_dynamic, which loses a block of the interpreter's each time.
            sys.modules.pop(name, None)
        elif original is not None:
            sys.modules[name] = _module_copy(original)


def _act_pickle_names(scene, turn):
    # A new class each time: the previous one is freed.
    replacement = type("PickleError", (PICKLE_ERROR,), {"__module__": "pickle"})
    vars(pickle)["PickleError"] = replacement
    entry = sys.modules.get("pickle")
    if entry is not None and entry is not pickle:
        vars(entry)["PickleError"] = replacement


def _act_keywords(scene, turn):
    kwargs = scene.kwargs
    if kwargs is None:
        return
    # One fewer at every strike: whatever the module sized from the dict before this
    # strike now meets fewer entries. (Not where the interpreter converts the dict for a
    # vectorcall: its own conversion cannot bear that.) The values are the dict's alone,
    # and each is replaced by a copy, so that the one replaced is freed.
    if kwargs and scene.dict_reaches_module:
        scene.taken.append(kwargs.popitem())
    for key, value in list(kwargs.items()):
        kwargs[key] = fresh_copy(value)


def _act_argument_containers(scene, turn):
    for container in scene.containers:
        if type(container) is dict:
            for key, value in list(container.items()):
                container[key] = fresh_copy(value)
            if turn % 2 == 0:
                container[STRIKE] = object()
            else:
                container.pop(STRIKE, None)
        elif turn % 2 == 0:
            container.append(object())
        elif container:
            container.pop()


def _act_in_place(scene, turn):
    # What the memos and the run cache keep, changed without being replaced: each task's
    # own dict gains and loses an entry, and a switch that is a list is emptied or filled,
    # so that its truth changes while the object and its holder's dict stay the same.
    for task, namespace in _each_task_dict(scene):
        if turn % 2 == 0:
            namespace[STRIKE] = object()
        else:
            namespace.pop(STRIKE, None)
    value = RUNTIME.get("cline_in_traceback", gauntlet_ops.ABSENT)
    if type(value) is list:
        if value:
            value.clear()
        else:
            value.append(1)


def _act_re_execution(scene, turn):
    # The proper one (a failed execution, then another) can only happen before the first
    # execution succeeds: each sweep's interpreter begins with it (gauntlet_reexecution).
    # Here the exec of the module by the import machinery, which does nothing once it has
    # succeeded, and the exec slot with another module, which is refused. (Making the
    # module again with _imp.create_dynamic would cost the interpreter a block per call.)
    if turn % 4 != 1:
        return
    _imp.exec_dynamic(brindlewax)
    if hooks is not None:
        try:
            hooks.exec_slot(brindlewax, types.ModuleType("brindlewax"))
        except RuntimeError:
            pass


@dataclass
class Row:
    name: str
    act: Callable


REPERTOIRE = (
    Row("the task's class, replaced", _act_task_class),
    Row("the class dicts along the MRO", _act_class_dicts),
    Row("the instance dict, replaced and changed", _act_instance_dict),
    Row("the module globals", _act_module_globals),
    Row("the globals' __builtins__, replaced or deleted", _act_globals_builtins),
    Row("the builtins module's dict", _act_builtins_dict),
    Row("wick_runtime's dict and the switch, replaced or deleted", _act_runtime),
    Row("sys.modules entries, replaced or deleted", _act_sys_modules),
    Row("the pickle module's names", _act_pickle_names),
    Row("the call's keyword dict and its values", _act_keywords),
    Row("the argument containers and their values", _act_argument_containers),
    Row("memo subjects, changed in place", _act_in_place),
    Row("a module re-execution", _act_re_execution),
)


class HostileKey(str):
    """A str that strikes whenever it is compared or hashed, and answers as its text does."""

    def __eq__(self, other):
        strike()
        return str.__eq__(self, other)

    def __ne__(self, other):
        strike()
        return str.__ne__(self, other)

    def __hash__(self):
        strike()
        return str.__hash__(self)


class Decoy(str):
    """A key that hashes like `target`, a name the module looks up, and that strikes when
    compared (and then differs), so that every lookup of the name that meets it runs ours."""

    def __hash__(self):
        return hash(self.target)

    def __eq__(self, other):
        strike()
        return False


def decoy_for(name):
    if SCENE is not None and SCENE.truthless:
        return truthless_for(name)
    key = Decoy("\0" + name)
    key.target = name
    return key


class FailedTruth:
    """What a hostile comparison answers: an object whose truth test fails. One that a
    keyword name answered notes its error in the scene: the module compares keyword
    names itself, so the call must then fail with that very error."""

    def __init__(self, noted=False):
        self.noted = noted

    def __bool__(self):
        error = ZeroDivisionError("a comparison's answer has no truth")
        if self.noted and SCENE is not None and SCENE.lost_truth is None:
            SCENE.lost_truth = error
        raise error


class TruthlessDecoy(Decoy):
    """A decoy whose comparison strikes and answers with an object whose truth test fails:
    the lookup that meets it must fail with that error, never carry on or lose it."""

    def __eq__(self, other):
        if SCENE is None or SCENE.busy:
            return False  # the scene's own setting up, putting back and strikes
        strike()
        return FailedTruth()

    __hash__ = Decoy.__hash__


class TruthlessKey(HostileKey):
    """A keyword name whose comparison strikes and answers with a failing truth."""

    def __eq__(self, other):
        if SCENE is None or SCENE.busy:
            return str.__eq__(self, other)
        strike()
        return FailedTruth(noted=True)

    def __ne__(self, other):
        if SCENE is None or SCENE.busy:
            return str.__ne__(self, other)
        strike()
        return FailedTruth(noted=True)

    __hash__ = HostileKey.__hash__


def truthless_for(name):
    key = TruthlessDecoy("\0" + name)
    key.target = name
    return key


def put_first(namespace, keys):
    """Inserts decoys so that each is probed before the real key of its name."""
    for key in keys:
        real = namespace.pop(key.target, gauntlet_ops.ABSENT)
        namespace[key] = None
        if real is not gauntlet_ops.ABSENT:
            namespace[key.target] = real

    def undo():
        for key in keys:
            namespace.pop(key, None)
    return undo


class HostileNumber:
    """Stands for an int argument; its conversion runs Python code (__int__, __index__)."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        strike()
        return self.value

    __index__ = __int__


def _getattribute(base):
    def __getattribute__(self, name):
        strike()
        return base.__getattribute__(self, name)
    return __getattribute__


def disposable(base):
    """A new class that a task of `base` can be moved to and from: same layout, no additions."""
    namespace = {"__slots__": (), "__module__": base.__module__, "__qualname__": base.__qualname__}
    hook = SCENE.hook if SCENE is not None else None
    if hook == "getattribute":
        namespace["__getattribute__"] = _getattribute(base)
    elif hook == "class-dict-key":
        put_first(namespace, [decoy_for(name) for name in LOOKED_UP])
    made = type(base.__name__, (base,), namespace)
    STANDS_FOR[made] = base
    return register(made, "Disposable")


# What the scene makes, a pickle names by reference: each is registered under a name of
# this module, weakly (a replaced one is still freed), and the pickle module's lookup of
# the name (through the module's __getattr__) keeps it until the next scene, so that the
# pickle it wrote loads once the scene is put back.
REGISTERED = weakref.WeakValueDictionary()
LOOKED_UP_BY_NAME = []
_serial = iter(range(1, 1 << 62))


def register(obj, prefix):
    name = f"{prefix}{next(_serial)}"
    obj.__qualname__ = name
    obj.__module__ = __name__
    REGISTERED[name] = obj
    return obj


def __getattr__(name):
    try:
        value = REGISTERED[name]
    except KeyError:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}") from None
    LOOKED_UP_BY_NAME.append(value)
    return value


def _stable_module_copy(scene):
    """A copy of the module for sys.modules with the globals as the step set them: the
    pickle module resolves the names it writes and reads there, while the module itself
    meets the rows' changes in its own dict."""
    copy = _module_copy(brindlewax)
    for name, value in scene.saved.items():
        _restore(vars(copy), name, value)
    return copy


# The classes that `disposable` made and the wrappers of the reconstruction function that
# the rows made, each with what it stands for: a result that names one is compared as if
# it named the original. Weak, so that a replaced one is still freed.
STANDS_FOR = weakref.WeakKeyDictionary()
WRAPPERS = weakref.WeakKeyDictionary()


def _movable(obj):
    return isinstance(obj, MyTask) and type(obj).__flags__ & (1 << 9)  # a heap type's instance


def _tasks_of(call):
    found = []
    candidates = [getattr(call.fn, "__self__", None), *call.args, *(call.kwargs or {}).values()]
    for obj in candidates:
        if _movable(obj) and all(obj is not seen for seen in found):
            found.append(obj)
    return found


def _containers_of(call):
    found = []
    for obj in [*call.args, *(call.kwargs or {}).values()]:
        for item in (obj if type(obj) is tuple else (obj,)):
            if type(item) in (dict, list):
                found.append(item)
    return found


def _hostile_numbers(value):
    if type(value) is int:
        return HostileNumber(value)
    if type(value) is tuple:
        return tuple(_hostile_numbers(item) for item in value)
    return value


# ---------------------------------------------------------------------- the hooks
# Each takes the scene and the step's call, installs its hook and may return a changed call.
# The first two live in the classes that `disposable` makes for the scene's tasks.
def _hook_getattribute(scene, call):
    return call


def _hook_class_dict_key(scene, call):
    return call


def _hook_instance_dict_key(scene, call):
    for task, _ in scene.tasks:
        try:
            namespace = object.__getattribute__(task, "__dict__")
        except Exception:  # slots only, or a __dict__ that refuses
            continue
        scene.undos.append(put_first(namespace, [decoy_for("run"), decoy_for("__dict__")]))
    return call


def _hook_module_dict_key(scene, call):
    scene.undos.append(put_first(MODULE, [decoy_for(name) for name in MODULE_NAMES]))
    scene.undos.append(put_first(RUNTIME, [decoy_for("cline_in_traceback")]))
    if scene.truthless:
        # A switch lookup that fails reads as no switch: the record then shows no
        # implementation line.
        scene.truths.add(False)
    return call


def _hook_builtins_getattr(scene, call):
    # The module global is gone, so the reduction asks builtins, whose __getattr__
    # strikes and then hands the function back.
    # It hands back what the step left there, so that the outcome keeps its meaning (a
    # global the step deleted stays missing).
    saved = MODULE.pop("__wick_unpickle_MyTask", gauntlet_ops.ABSENT)

    def __getattr__(name):
        strike()
        if name == "__wick_unpickle_MyTask" and saved is not gauntlet_ops.ABSENT:
            return saved
        raise AttributeError(name)

    builtins.__getattr__ = __getattr__
    scene.undos.append(lambda: vars(builtins).pop("__getattr__", None))
    return call


def _hook_keywords(scene, call):
    if not call.kwargs:
        return call
    kind = TruthlessKey if scene.truthless else HostileKey
    kwargs = {kind(k) if type(k) is str else k: v for k, v in call.kwargs.items()}
    return gauntlet_ops.Call(call.fn, call.args, kwargs, call.raises, call.check, call.undo)


def _hook_int(scene, call):
    args = tuple(_hostile_numbers(a) for a in call.args)
    kwargs = {k: _hostile_numbers(v) for k, v in (call.kwargs or {}).items()} or call.kwargs
    return gauntlet_ops.Call(call.fn, args, kwargs, call.raises, call.check, call.undo)


class Finaliser:
    """Garbage in a cycle whose finaliser strikes and leaves the next such garbage behind."""

    live = False

    def __init__(self):
        self.cycle = self

    def __del__(self):
        if Finaliser.live:
            strike()
            Finaliser()


class Ballast:
    """Keeps the collector's count above the threshold at the end of every collection.

    The collector counts allocations less releases (never below zero) and collects once
    the count passes the threshold (1); a collection starts it at zero, and the releases
    of the garbage it frees bring it back there, so that only every other allocation would
    collect. Objects made when a collection ends, and replaced at the next, keep it well
    above (the releases between two allocations lower it): every allocation of a
    tracked object collects."""

    kept = None

    @classmethod
    def callback(cls, phase, info):
        if phase == "stop":
            cls.kept = None
            # Instances of a class of ours: lists and tuples come from free lists, which
            # the count does not see.
            cls.kept = [Ballast() for _ in range(16)]


def _hook_finaliser(scene, call):
    threshold = gc.get_threshold()
    Finaliser.live = True
    Finaliser()
    kept = []

    # Only around the call: the scene's own setting up and putting back would otherwise
    # collect at each of their allocations too.
    def arm():
        if scene.judged:
            kept.append(gauntlet_ops.empty_free_lists())
        gc.callbacks.append(Ballast.callback)
        gc.set_threshold(1, 10, 10)

    def disarm():
        gc.set_threshold(*threshold)
        kept.clear()
        if Ballast.callback in gc.callbacks:
            gc.callbacks.remove(Ballast.callback)
        Ballast.kept = None

    def undo():
        disarm()
        Finaliser.live = False
        gc.collect()
    scene.around_call = (arm, disarm)
    scene.undos.append(undo)
    return call


# The hooks whose keys can also answer a comparison with an object whose truth test
# fails: each step runs under them once each way. Not the class dicts': the interpreter's
# type lookup discards any error of the lookup and reports the name absent (3.11 and
# 3.13), so an attribute read through it (`getattr(task, "__dict__", None)` in Python
# too) finds nothing there, and the outcome depends on the interpreter alone.
TRUTHLESS_HOOKS = ("instance-dict-key", "module-dict-key", "keywords")

HOOKS = {
    "getattribute": _hook_getattribute,
    "class-dict-key": _hook_class_dict_key,
    "instance-dict-key": _hook_instance_dict_key,
    "module-dict-key": _hook_module_dict_key,
    "builtins-getattr": _hook_builtins_getattr,
    "keywords": _hook_keywords,
    "int": _hook_int,
    "finaliser": _hook_finaliser,
}


def _restore(namespace, name, value):
    if value is gauntlet_ops.ABSENT:
        namespace.pop(name, None)
    else:
        namespace[name] = value


def _put_back(scene, call):
    for undo in reversed(scene.undos):
        undo()
    for task, original in scene.tasks:
        task.__class__ = original
        for cls in original.__mro__:
            if cls.__flags__ & HEAP_TYPE and STRIKE in vars(cls):
                delattr(cls, STRIKE)
    for name, value in scene.saved.items():
        _restore(MODULE, name, value)
    _restore(MODULE, "__builtins__", scene.builtins_entry)
    _restore(RUNTIME, "cline_in_traceback", scene.switch)
    if scene.switch_items is not None:
        scene.switch[:] = scene.switch_items
    _restore(vars(pickle), "PickleError", scene.pickle_error)
    for namespace in (MODULE, RUNTIME, vars(builtins)):
        namespace.pop(STRIKE, None)
    vars(builtins).pop("__wick_unpickle_MyTask", None)
    for name, module in scene.entries.items():
        if module is None:
            sys.modules.pop(name, None)
        else:
            sys.modules[name] = module
    if call.undo is not None:
        call.undo()


# ---------------------------------------------------------------------- the reference
# Each step's outcome without hooks, once per process: a hooked outcome of the same kind
# must equal it, compared by content (classes and wrappers the scene made count as what
# they stand for, the scene's own additions to a dict are left out), and a failure's
# records must be the same, record for record, in the form each switch truth it met gives.
MODULE_FILES = ("src/brindlewax", "<stringsource>")
REFERENCES = {}


def module_records(exc):
    """(function, file, line) of each record the module added to exc's traceback."""
    found, tb = [], exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename in MODULE_FILES:
            found.append((code.co_name, code.co_filename, tb.tb_lineno))
        tb = tb.tb_next
    return found


def canon(value, depth=0):
    """What a result means, with the scene's stand-ins replaced by what they stand for."""
    if depth > 6:
        return ("deep", repr(value))
    if isinstance(value, type):
        while value in STANDS_FOR:
            value = STANDS_FOR[value]
        return ("class", value)
    if isinstance(value, types.FunctionType) and value in WRAPPERS:
        return canon(WRAPPERS[value], depth + 1)
    if value is UNPICKLE:
        return ("reconstruction",)
    if isinstance(value, MyTask):
        try:
            namespace = object.__getattribute__(value, "__dict__")
        except Exception:  # slots only, or a __dict__ that refuses
            namespace = None
        data = gauntlet_ops.consumer.data(value) if gauntlet_ops.consumer else None
        return ("task", canon(type(value)), data, canon(namespace, depth + 1))
    if type(value) is dict:
        return ("dict", tuple((canon(k, depth + 1), canon(v, depth + 1))
                               for k, v in value.items() if not _scene_key(k)))
    if type(value) in (tuple, list):
        return (type(value).__name__, tuple(canon(item, depth + 1) for item in value))
    if type(value) is bytes:
        try:
            return ("pickle", canon(pickle.loads(value), depth + 1))
        except Exception as exc:  # noqa: BLE001 - a pickle that does not load differs
            return ("unloadable", type(exc).__name__, str(exc))
    if isinstance(value, types.MethodType):
        return ("method", canon(value.__func__, depth + 1), canon(value.__self__, depth + 1))
    if isinstance(value, HostileNumber):
        return value.value
    if isinstance(value, (str, int, float, bytes, type(None))):
        return (type(value).__name__, value)
    return ("object", id(value))


def _scene_key(key):
    return isinstance(key, Decoy) or key == STRIKE


def _plain(step, switch=gauntlet_ops.ABSENT):
    """Runs the step with no hook (the switch forced, where given); its outcome."""
    saved = RUNTIME.get("cline_in_traceback", gauntlet_ops.ABSENT)
    call = step.prepare()
    if switch is not gauntlet_ops.ABSENT:
        RUNTIME["cline_in_traceback"] = switch
    try:
        try:
            result = call.fn(*call.args, **(call.kwargs or {}))
        except Exception as exc:  # noqa: BLE001 - the outcome is the reference
            return ("raised", type(exc), str(exc), module_records(exc))
        finally:
            if call.undo is not None:
                call.undo()
            _restore(RUNTIME, "cline_in_traceback", saved)
        return ("ok", canon(result))
    finally:
        result = None


def reference(step):
    if step.name not in REFERENCES:
        plain = _plain(step)
        forms = {}
        if plain[0] == "raised":
            forms = {truth: _plain(step, truth)[3] for truth in (True, False)}
        REFERENCES[step.name] = (plain, forms)
    return REFERENCES[step.name]


def judge_failure(failure, call, plain, forms, truths):
    """None, or what is wrong with a hooked failure."""
    if isinstance(failure, SystemError) and not (call.raises and isinstance(failure, call.raises)):
        return f"SystemError: {failure}"
    records = module_records(failure)
    for name, file, _line in records:
        shown = name.endswith(")") and " (" in name
        if not name.startswith("brindlewax.") or shown not in truths:
            return f"record {name!r} in {file} with the switch {sorted(truths)}"
    if plain[0] != "raised" or plain[1] is not type(failure) or plain[2] != str(failure):
        return None  # another failure than the step's own: the scene changed the outcome
    allowed = [forms[truth] for truth in truths]
    if len(records) != len(plain[3]) or not all(
            any(record == form[i] for form in allowed) for i, record in enumerate(records)):
        return f"records {records}, not as the switch {sorted(truths)} gives them: {allowed}"
    return None


def run_hostile(step, hook, tally=None, truthless=False):
    """Runs one step under one hook. Returns None, or what is wrong with the outcome.
    tally, a dict, gets the strikes and whether the outcome was compared. truthless (for
    TRUTHLESS_HOOKS): the hook's keys answer comparisons with a failing truth."""
    global SCENE
    plain, forms = reference(step)
    call = step.prepare()
    scene = SCENE = Scene()
    scene.hook = hook
    scene.truthless = truthless
    scene.judged = tally is not None
    scene.pickles = step.pickles
    LOOKED_UP_BY_NAME.clear()
    failure = result = None
    try:
        scene.busy = True  # no strike while the scene is being set
        if scene.pickles:
            sys.modules["brindlewax"] = _stable_module_copy(scene)
        for task in _tasks_of(call):
            original = type(task)
            scene.tasks.append((task, original))
            task.__class__ = disposable(original)
        call = HOOKS[hook](scene, call)
        # The call gets this very dict, as from a native caller: a call written in Python
        # makes its own, which Python code reaches only through gc.get_referrers.
        kwargs = None if call.kwargs is None else {
            key: fresh_copy(value) for key, value in call.kwargs.items()}
        scene.kwargs = kwargs
        scene.dict_reaches_module = hooks is not None and not hooks.has_vectorcall(call.fn)
        scene.containers = _containers_of(call)
        args = tuple(call.args)
        arm, disarm = scene.around_call
        scene.busy = False
        arm()
        try:
            if hooks is not None:
                result = hooks.call(call.fn, args, kwargs)
            else:
                result = call.fn(*args, **(kwargs or {}))
        except Exception as exc:
            failure = exc
        disarm()
        scene.busy = True
    finally:
        SCENE = None
        _put_back(scene, call)
    if tally is not None:
        tally["strikes"] = scene.strikes
    if scene.lost_truth is not None and failure is not scene.lost_truth:
        return (f"a keyword comparison's failed truth test ({scene.lost_truth!r}) ended in "
                f"{'success' if failure is None else repr(failure)}")
    # Judged once the scene is put back: the check reads the module's globals.
    if failure is not None:
        fault = judge_failure(failure, call, plain, forms, scene.truths)
        if tally is not None:
            tally["compared"] = (plain[0] == "raised" and plain[1] is type(failure)
                                 and plain[2] == str(failure))
        return fault
    if tally is not None:
        tally["compared"] = plain[0] == "ok"
    if plain[0] == "ok":
        got = canon(result)
        if got != plain[1]:
            return f"result {got!r}, not {plain[1]!r}"
    # A check of the result's content is the comparison above, which knows the scene's
    # stand-ins; a check of what else the call did still runs.
    if call.raises is None and call.check is not None and not (
            plain[0] == "ok" and getattr(call.check, "by_content", False)):
        try:
            call.check(result)
        except gauntlet_ops.Unexpected as exc:
            return str(exc)
    return None


# ---------------------------------------------------------------------- the strike table
def _sweep_one(hook):
    """In a fresh interpreter: the sweep's judged calls under one hook, their tallies."""
    import gauntlet_reexecution

    gauntlet_reexecution.import_after_a_failed_execution(hook == "finaliser")
    tallies = {}
    for truthless in variants(hook):
        column = tallies.setdefault(variant_name(hook, truthless), {})
        for step in gauntlet_ops.STEPS:
            if step.needs_consumer and gauntlet_ops.consumer is None:
                continue
            column[step.name] = tally = {}
            tally["fault"] = run_hostile(step, hook, tally, truthless)
    return tallies


def variants(hook):
    return (False, True) if hook in TRUTHLESS_HOOKS else (False,)


def variant_name(hook, truthless):
    return f"{hook}, truthless" if truthless else hook


def strike_table(tallies_by_hook, steps=False):
    """Markdown: strikes per group (total, and the fewest any step of it got) per hook,
    the steps that no hook struck, and how many outcomes were compared with the plain
    call's (the rest ended otherwise, as a hook may make them)."""
    hooks = list(tallies_by_hook)
    names = list(next(iter(tallies_by_hook.values())))
    groups = list(dict.fromkeys(name.split(":")[0] for name in names))
    lines = ["| group | " + " | ".join(hooks) + " |", "|---|" + "---|" * len(hooks)]
    rows = [(name, [name]) for name in names] if steps else [
        (group, [n for n in names if n.split(":")[0] == group]) for group in groups]
    for label, members in rows:
        cells = []
        for hook in hooks:
            counts = [tallies_by_hook[hook][n]["strikes"] for n in members]
            cells.append(f"{sum(counts)}" if steps else f"{sum(counts)} (min {min(counts)})")
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    totals = [sum(t["strikes"] for t in tallies_by_hook[h].values()) for h in hooks]
    compared = [sum(1 for t in tallies_by_hook[h].values() if t.get("compared")) for h in hooks]
    lines.append("| all steps | " + " | ".join(map(str, totals)) + " |")
    lines.append(f"| outcomes compared (of {len(names)}) | " + " | ".join(map(str, compared)) + " |")
    never = [n for n in names if all(tallies_by_hook[h][n]["strikes"] == 0 for h in hooks)]
    lines.append("")
    lines.append("Struck under no hook: " + (", ".join(never) if never else "none") + ".")
    return "\n".join(lines)


def main(argv):
    import json
    import os
    import subprocess

    usage = """usage: gauntlet_hostile.py [--steps] [HOOK...]

Runs the hostile sweep's judged calls (one fresh interpreter per hook, hash seed 0) and
prints a Markdown table of the strikes each group of steps got under each hook, with
--steps one row per step. Run it as the suite does, with the build's modules on the path:
  BRINDLEWAX_BUILD=build/test PYTHONPATH=build/test:build/test/tests/native:tests \\
      python3 tests/gauntlet_hostile.py"""
    if "--help" in argv or "-h" in argv:
        print(usage)
        return 0
    if argv[:1] == ["--one"]:
        print(json.dumps(_sweep_one(argv[1])))
        return 0
    steps = "--steps" in argv
    chosen = [a for a in argv if a != "--steps"]
    unknown = [a for a in chosen if a not in HOOKS]
    if unknown:
        print(f"unknown hook {unknown[0]}; the hooks: {', '.join(HOOKS)}", file=sys.stderr)
        return 2
    chosen = chosen or list(HOOKS)
    env = dict(os.environ, PYTHONHASHSEED="0")
    runs = {hook: subprocess.Popen([sys.executable, __file__, "--one", hook], env=env,
                                   stdout=subprocess.PIPE, text=True) for hook in chosen}
    tallies = {}
    for hook, process in runs.items():
        out, _ = process.communicate()
        if process.returncode != 0:
            print(f"the sweep under {hook} failed (status {process.returncode})", file=sys.stderr)
            return 1
        tallies.update(json.loads(out.splitlines()[-1]))
    print(strike_table(tallies, steps))
    faults = {h: {n: t["fault"] for n, t in ts.items() if t["fault"]} for h, ts in tallies.items()}
    faults = {h: f for h, f in faults.items() if f}
    if faults:
        print(f"\nfaults: {faults}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
