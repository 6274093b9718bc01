"""Hostile hooks: each step of gauntlet_ops with Python code run where the module calls out.

A hook varies a step's scene so that, at one kind of call-out, Python code of ours runs
in the middle of the operation: a __getattribute__ of the instance's class, the __eq__
of a key in the class's, the instance's or the module's dictionary (hashing like the
name the module looks up, and probed first), an __eq__ or __hash__ of a keyword name,
builtins.__getattr__, the __int__ and __index__ of an argument, and finalisers that
the collector runs at allocations. That code (`strike`) moves every task of the scene
that it can to a new class and lets the old class be collected, rebinds or deletes
module globals and calls gc.collect().

An outcome passes when it is the documented result or an ordinary exception: the hooks
may turn a success into a NameError (a deleted global) and a failure into a success (a
global found through builtins), but never into a crash, a SystemError or a wrong value.
"""

import builtins
import gc

import brindlewax
from brindlewax import MyTask

import gauntlet_ops

MODULE = vars(brindlewax)
UNPICKLE = MODULE["__wick_unpickle_MyTask"]
RUNTIME = vars(gauntlet_ops.wick_runtime)
# The names the module looks up, in its own dictionary, a class's or an instance's.
LOOKED_UP = ("run", "__dict__", "__reduce__", "__reduce_ex__", "__setstate__",
             "__reduce_wick__", "__setstate_wick__", "__new__", "update", "__wick_vtable__")
MODULE_NAMES = ("__wick_unpickle_MyTask", "MyTask")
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


SCENE = None


def strike():
    """The hostile code: runs at each call-out that a hook gives it, within the budget."""
    scene = SCENE
    if scene is None or scene.busy or scene.strikes >= BUDGET:
        return
    scene.busy = True
    try:
        turn = scene.strikes
        scene.strikes += 1
        for task, original in scene.tasks:
            # The class the task has now is referenced by the task alone: once moved,
            # the collection below frees it.
            task.__class__ = disposable(original)
        # The first strike leaves the reconstruction function in place, so that an
        # operation it interrupts still gets as far as using what it read before.
        if turn % 4 == 0:
            MODULE["MyTask"] = gauntlet_ops.Sub
        elif turn % 4 == 1:
            MODULE.pop("__wick_unpickle_MyTask", None)
        elif turn % 4 == 2:
            MODULE["__wick_unpickle_MyTask"] = UNPICKLE
        else:
            MODULE["MyTask"] = MyTask
        gc.collect()
    finally:
        scene.busy = False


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
    key = Decoy("\0" + name)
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
    return type(base.__name__, (base,), namespace)


def _movable(obj):
    return isinstance(obj, MyTask) and type(obj).__flags__ & (1 << 9)  # a heap type's instance


def _tasks_of(call):
    found = []
    candidates = [getattr(call.fn, "__self__", None), *call.args, *(call.kwargs or {}).values()]
    for obj in candidates:
        if _movable(obj) and all(obj is not seen for seen in found):
            found.append(obj)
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
    return call


def _hook_builtins_getattr(scene, call):
    # The module global is gone, so the reduction asks builtins, whose __getattr__
    # strikes and then hands the function back.
    MODULE.pop("__wick_unpickle_MyTask", None)

    def __getattr__(name):
        strike()
        if name == "__wick_unpickle_MyTask":
            return UNPICKLE
        raise AttributeError(name)

    builtins.__getattr__ = __getattr__
    scene.undos.append(lambda: vars(builtins).pop("__getattr__", None))
    return call


def _hook_keywords(scene, call):
    if not call.kwargs:
        return call
    kwargs = {HostileKey(k) if type(k) is str else k: v for k, v in call.kwargs.items()}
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


def _hook_finaliser(scene, call):
    # Every allocation of a tracked object starts a collection, which finds the garbage.
    threshold = gc.get_threshold()
    Finaliser.live = True
    Finaliser()
    gc.set_threshold(1, 10, 10)

    def undo():
        gc.set_threshold(*threshold)
        Finaliser.live = False
        gc.collect()
    scene.undos.append(undo)
    return call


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


def _put_back(scene, call):
    for undo in reversed(scene.undos):
        undo()
    for task, original in scene.tasks:
        task.__class__ = original
    for name, value in scene.saved.items():
        if value is gauntlet_ops.ABSENT:
            MODULE.pop(name, None)
        else:
            MODULE[name] = value
    if call.undo is not None:
        call.undo()


def run_hostile(step, hook):
    """Runs one step under one hook. Returns None, or what is wrong with the outcome."""
    global SCENE
    call = step.prepare()
    scene = SCENE = Scene()
    scene.hook = hook
    failure = result = None
    try:
        scene.busy = True  # no strike while the scene is being set
        for task in _tasks_of(call):
            original = type(task)
            scene.tasks.append((task, original))
            task.__class__ = disposable(original)
        call = HOOKS[hook](scene, call)
        scene.busy = False
        try:
            result = call.fn(*call.args, **(call.kwargs or {}))
        except Exception as exc:
            failure = exc
        scene.busy = True
    finally:
        SCENE = None
        _put_back(scene, call)
    # Judged once the scene is put back: the check reads the module's globals.
    if failure is not None:
        if isinstance(failure, SystemError) and not (call.raises and isinstance(failure, call.raises)):
            return f"SystemError: {failure}"
        return None
    if call.raises is None and call.check is not None:
        try:
            call.check(result)
        except gauntlet_ops.Unexpected as exc:
            return str(exc)
    return None
