"""Differential fuzzing of native run's dispatch against what the lookup of run gives.

A sequence is a list of steps drawn from a seed: classes made (bases, mixins, diamonds,
slots, descriptors, lookup overrides, keys that hash like "run", some of which turn equal
to it and back with no dict written) and dropped, tasks made and dropped, changes to
instances and classes between calls (the interpreter's type cache emptied among them, so
that task.run() looks up afresh what that cache kept), and calls through the method
table. A call may arm one hook: the next hook point that Python code reaches inside the
native lookup (a descriptor's __get__, a __getattribute__, a key's __eq__ or __hash__, a
finaliser that the collector meets) makes one change (to the instance, its class, a base
or a module) and may hand out something else than usual that once; the change may be made
by a second thread while the hook waits for it, the lookup having released the lock.

The oracle. Every hook is disarmed once the native call returns, so afterwards the state
is still: what getattr(task, "run") gives then decides the outcome, as it decides what
task.run() gives. The module's own run function, bound or not, gives twice data in 32 bits
(unbound, as an instance attribute or a __getattribute__ hands it out, task.run() would call
it without its instance and fail: the native call computes the product instead); anything
else is called and its result converted as a 32-bit int (the model below), an exception
(type and message) counting as an outcome as well. A native call with no hook armed must give exactly that. The armed call
itself is held to it only when no hook fired (nothing then changed); a fired hook changed
the state in the middle of the lookup, so what that call gives is not compared, but the
plain native call that follows it must agree again: a cache that kept what it saw in the
middle is caught there.

A failing sequence is shrunk by deleting steps while it still fails; the report names the
seed, the steps left and a command line that finds the same steps again.
"""

import argparse
import gc
import queue
import random
import sys
import threading
import warnings
import weakref


def arguments(argv=None):
    parser = argparse.ArgumentParser(
        prog="tools/fuzz-dispatch",
        description="Differential fuzzing of native run's dispatch: seeded sequences of class "
                    "trees, storage of run and changes (between calls, inside the lookup, from "
                    "a second thread), each native call compared with what the lookup gives. "
                    "A failure prints its seed, the shortest steps found and the command that "
                    "finds them again; the exit status is 1 when a sequence failed.")
    parser.add_argument("--minutes", type=float, default=1.0,
                        help="time budget (default 1): sequences run until it is spent")
    parser.add_argument("--seed", type=int, default=0, help="first seed (default 0)")
    parser.add_argument("--count", type=int, default=None,
                        help="run exactly this many seeds from --seed, whatever the time")
    parser.add_argument("--keep-going", action="store_true",
                        help="go on after a failing seed instead of stopping there")
    return parser.parse_args(argv)


if __name__ == "__main__":
    ARGS = arguments()  # --help answers before the module under test is imported

import _wick_consumer as consumer
import brindlewax
from brindlewax import MyTask

OWN_RUN = vars(MyTask)["run"]
MARKER = "_dispatch_fuzz_marker"  # a module attribute that changes write
INT_MIN, INT_MAX = -2**31, 2**31 - 1


# Empties the interpreter's type cache, under the name 3.14 gives that (it deprecates the
# older one).
clear_type_cache = (sys._clear_internal_caches if sys.version_info >= (3, 14)
                    else sys._clear_type_cache)


def wrap32(value):
    return (value + 2**31) % 2**32 - 2**31


# ---------------------------------------------------------------------------------------
# Values that overrides return: the edges of the 32-bit conversion


class IntLike:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value

    def __repr__(self):
        return f"IntLike({self.value!r})"


class IndexOnly:
    def __index__(self):
        return 5

    def __repr__(self):
        return "IndexOnly()"


class IntRaises:
    def __int__(self):
        raise ArithmeticError("no int here")

    def __repr__(self):
        return "IntRaises()"


VALUES = [7, -1, 0, 1, INT_MAX, INT_MIN, 2**31, -2**31 - 1, 2**32 + 3, 2**60, 2**63, -2**64,
          True, 3.9, -2.9, 2.0**31, float("nan"), float("inf"), "x", None, IndexOnly(),
          IntLike(INT_MAX), IntLike(2**31), IntLike(-2**31 - 1), IntLike(12), IntLike("7"),
          IntRaises()]


def to_c_int(value):
    """The module's conversion of an override's result, as a model."""
    if isinstance(value, int):
        number = int.__int__(value)
        if not -2**63 <= number < 2**63:
            raise OverflowError("Python int too large to convert to C long")
        if not INT_MIN <= number <= INT_MAX:
            raise OverflowError("value too large to convert to int")
        return number
    slot = getattr(type(value), "__int__", None)
    if slot is None:
        raise TypeError("an integer is required")
    result = slot(value)
    if type(result) is not int:
        raise TypeError(f"__int__ returned non-int (type {type(result).__name__})")
    return to_c_int(result)


def outcome(call):
    try:
        return ("value", call())
    except Exception as error:  # noqa: BLE001 - the exception is the outcome
        return (type(error), str(error))


# ---------------------------------------------------------------------------------------
# Hooks: one armed change at a time, made at the first hook point reached

NOTHING = object()


class Hooks:
    def __init__(self):
        self.armed = None  # (effect, hand_out, by_thread) while a call runs
        self.fired = False
        self.worker = None

    def fire(self):
        """Called at each hook point: makes the armed change once; returns what the
        lookup should hand out instead, or NOTHING."""
        armed, self.armed = self.armed, None
        if armed is None:
            return NOTHING
        self.fired = True
        effect, hand_out, by_thread = armed
        if by_thread:
            self.worker.change(effect)
        else:
            effect()
        return hand_out


class Worker:
    """A second thread that makes a change while the hook that asked for it waits: the
    wait releases the lock, the thread makes the change, then sets the event."""

    def __init__(self):
        self.requests = queue.SimpleQueue()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            request = self.requests.get()
            if request is None:
                return
            effect, done = request
            try:
                effect()
            except Exception:  # noqa: BLE001 - a change that fails is no change
                pass
            finally:
                done.set()

    def change(self, effect):
        done = threading.Event()
        self.requests.put((effect, done))
        done.wait()

    def stop(self):
        self.requests.put(None)
        self.thread.join()


def override(value):
    def run(self=None):
        return value
    return run


class Hooked:
    """A non-data descriptor for run: a hook point; hands out its `gives` otherwise."""

    def __init__(self, hooks, gives):
        self.hooks, self.gives = hooks, gives

    def __get__(self, obj, cls):
        handed = self.hooks.fire()
        if handed is not NOTHING:
            return handed(obj)
        return self.gives(obj)


class HookedData(Hooked):
    """The same as a data descriptor: an instance's own run cannot be stored past it."""

    def __set__(self, obj, value):
        raise AttributeError("run is read only here")

    def __delete__(self, obj):
        raise AttributeError("run is read only here")


def getattribute_hook(hooks, falls_to_getattr):
    def __getattribute__(self, name):
        if name == "run":
            handed = hooks.fire()
            if handed is not NOTHING:
                return handed(self)
            if falls_to_getattr:
                raise AttributeError(name)
        return object.__getattribute__(self, name)
    return __getattribute__


def key_like_run(hooks, matches, turned):
    """A key hashing like "run", probed before it. It matches "run" always (`matches` 0),
    never (1), or while the world's keys are turned (2: `turned` not empty), which a step
    changes with no dict written: a lookup's answer then changes under the same tags."""

    class Key(str):
        def __hash__(self):
            hooks.fire()
            return hash("run")

        def __eq__(self, other):
            hooks.fire()
            equal = matches == 0 or (matches == 2 and bool(turned))
            return equal and str.__eq__(other, "run")

    return Key(("run", "not run", "turning")[matches])


class Finalised:
    """Garbage in a cycle whose finaliser is a hook point."""

    def __init__(self, hooks):
        self.hooks = hooks
        self.cycle = self

    def __del__(self):
        self.hooks.fire()


# ---------------------------------------------------------------------------------------
# Steps: tuples of a name and raw numbers, resolved against the world when they run, so
# that any subsequence of a sequence is a sequence too


CHANGES = ("set-run", "set-run", "set-run", "set-run", "del-run", "del-run", "set-other", "vars",
           "replace-dict", "dict-key", "set-class", "class-run", "class-del-run", "base-run",
           "class-getattribute", "class-del-getattribute", "set-bases", "module", "collect",
           "garbage", "turn-keys", "turn-keys", "clear-type-cache", "through-the-collector",
           "through-the-collector")
SLOTS = [None, None, (), ("run",), ("run",), ("run", "__dict__"), ("run", "__dict__"), ("other",),
         ("__dict__",)]
DATA = [5, -3, 2**30, INT_MAX, INT_MIN]


class World:
    """The classes and tasks of one sequence, and what its steps do to them."""

    def __init__(self, hooks):
        self.hooks = hooks
        self.classes = []
        self.tasks = []
        self.log = []
        self.notes = []  # what the current step did, in words
        self.focus = None
        self.turned = []  # the keys that match "run" while turned do so while this is not empty
        self.turning = False  # whether a key that turns has been made
        self.collected = False  # whether a class has been through the collector
        # The world's own, so that a change to a base never outlives its sequence; without
        # slots of their own, they would give every class below them a dict.
        self.mixins = [type("Mixin", (), {"__slots__": ()}),
                       type("RunMixin", (), {"__slots__": (), "run": override(7)})]

    def say(self, text):
        self.notes.append(text)

    def pick(self, items, number):
        if not items:
            return None
        # The newest comes up most, so that calls and changes meet the same objects.
        return items[-1] if number % 3 == 0 else items[number % len(items)]

    def pick_task(self, number):
        # The task called last, most of the time: a change then a call on it is the
        # order that a cache can get wrong.
        if self.focus is not None and self.focus in self.tasks and number % 5 < 3:
            return self.focus
        return self.pick(self.tasks, number // 5)

    def value(self, number):
        return VALUES[number % len(VALUES)]

    # What a class or an instance may hold as run (or hand out from a hook).
    def run_value(self, kind, number):
        # The own function, which a lookup may record, comes up most.
        kinds = ("function", "own", "own", "own", "bound-own", "lambda", "property", "hooked",
                 "hooked-data", "staticmethod", "classmethod", "own-static")
        kind = kinds[kind % len(kinds)]
        value = self.value(number)
        self.say(f"{kind}({value!r})" if kind in ("function", "lambda", "property", "staticmethod",
                                                 "classmethod") else kind)
        if kind == "function":
            return override(value)
        if kind == "own":
            return OWN_RUN
        if kind == "bound-own":
            other = self.pick(self.tasks, number)
            return OWN_RUN.__get__(other, type(other)) if other is not None else OWN_RUN
        if kind == "lambda":
            return lambda: value
        if kind == "property":
            return property(lambda self: lambda: value)
        if kind == "hooked":
            return Hooked(self.hooks, self.hand_out(number))
        if kind == "hooked-data":
            return HookedData(self.hooks, self.hand_out(number))
        if kind == "staticmethod":
            return staticmethod(lambda: value)
        if kind == "classmethod":
            return classmethod(lambda cls: value)
        return staticmethod(OWN_RUN)

    def hand_out(self, number):
        """What a hook point hands out for run: a function of the instance."""
        choice = number % 4
        if choice == 0:
            self.say("hands out the own run")
            return lambda obj: OWN_RUN
        if choice == 1:
            self.say("hands out the own run bound")
            return lambda obj: OWN_RUN.__get__(obj, type(obj)) if obj is not None else OWN_RUN
        value = self.value(number // 4)
        self.say(f"hands out lambda: {value!r}")
        return lambda obj: (lambda: value)

    def key_like_run(self, matches):
        self.turning = self.turning or matches == 2
        return key_like_run(self.hooks, matches, self.turned)

    def make_class(self, bases, slots, run_kind, run_number, extra):
        pool = [MyTask, *self.classes, *self.mixins]
        chosen = []
        for number in bases:
            base = self.pick(pool, number)
            if base not in chosen:
                chosen.append(base)
        if not any(isinstance(b, type) and issubclass(b, MyTask) for b in chosen):
            chosen.append(self.pick([MyTask, *self.classes], run_number))
        namespace = {}
        slots = SLOTS[slots % len(SLOTS)]
        if slots is not None:
            namespace["__slots__"] = slots
        if slots is not None and any(b.__dictoffset__ for b in chosen):
            slots = tuple(name for name in slots if name != "__dict__")  # has one already
            namespace["__slots__"] = slots
        if run_kind % 3 == 0 and "run" not in (slots or ()):
            namespace["run"] = self.run_value(run_kind // 3, run_number)
        if extra % 5 == 1:
            namespace["__getattribute__"] = getattribute_hook(self.hooks, False)
        elif extra % 5 == 2:
            namespace["__getattribute__"] = getattribute_hook(self.hooks, True)
            namespace["__getattr__"] = lambda self, name: override(41)
        elif extra % 5 == 3:
            # Kept as it is by the class's making: the class dict's lookup of run meets it.
            namespace[self.key_like_run(min(extra // 5 % 4, 2))] = self.run_value(extra, run_number)
        try:
            cls = type(f"C{len(self.log)}", tuple(chosen), namespace)
        except (TypeError, ValueError) as error:
            self.say(f"not made: {error}")
            return  # bases that do not fit together, a slot beside a class attribute
        slots = f", __slots__ = {namespace.pop('__slots__')!r}" if "__slots__" in namespace else ""
        self.say(f"class {cls.__name__}({', '.join(b.__name__ for b in chosen)}){slots}"
                 f"{', with ' if namespace else ''}{', '.join(sorted(map(str, namespace)))}")
        self.classes.append(cls)

    def make_task(self, cls, data):
        cls = self.pick(self.classes, cls) if self.classes and cls % 10 else MyTask
        self.tasks.append(cls(DATA[data % len(DATA)]))
        self.say(f"task {len(self.tasks) - 1} = {cls.__name__}({DATA[data % len(DATA)]})")

    def drop(self, which, number):
        items = self.classes if which % 2 else self.tasks
        if items:
            del items[number % len(items)]
        if which % 3 == 0:
            gc.collect()

    # Changes to an instance, the class or a base, a module: between calls or in a hook.
    def change(self, task, op, a, b):
        op = CHANGES[op % len(CHANGES)]
        if task is None:
            return
        cls = type(task)
        self.say(f"{op} on a {cls.__name__}:")
        try:
            if op == "set-run":
                # The own function, which the lookup may record, half the time.
                setattr(task, "run", self.run_value(1 if a % 2 else a // 2, b))
            elif op == "del-run":
                delattr(task, "run")
            elif op == "set-other":
                task.other = b
            elif op == "vars":
                vars(task)
            elif op == "replace-dict":
                task.__dict__ = {"run": self.run_value(a, b)} if a % 2 else {"other": b}
            elif op == "dict-key":
                vars(task)[self.key_like_run(a % 3)] = self.run_value(a // 3, b)
            elif op == "set-class":
                task.__class__ = self.pick([MyTask, *self.classes], a)
            elif op == "class-run":
                if cls is not MyTask:
                    cls.run = self.run_value(a, b)
            elif op == "class-del-run":
                if cls is not MyTask:
                    del cls.run
            elif op == "base-run":
                base = cls.__mro__[a % len(cls.__mro__)]
                if base not in (MyTask, object):
                    base.run = self.run_value(a // 3, b)
            elif op == "class-getattribute":
                if cls is not MyTask:
                    cls.__getattribute__ = getattribute_hook(self.hooks, a % 2 == 1)
            elif op == "class-del-getattribute":
                if cls is not MyTask:
                    del cls.__getattribute__
            elif op == "set-bases":
                if cls is not MyTask:
                    cls.__bases__ = (self.pick([MyTask, *self.classes], a),)
            elif op == "module":
                setattr(brindlewax, MARKER, b)  # removed when the sequence ends
                setattr(sys.modules[__name__], MARKER, b)
            elif op == "collect":
                gc.collect()
            elif op == "turn-keys":
                if self.turned:
                    self.turned.clear()
                else:
                    self.turned.append(True)
                if self.turning:
                    # The interpreter's type cache keeps what a class's key answered until
                    # it drops that entry, whenever another lookup takes its place: emptied
                    # now, so that task.run() gives the keys' new answer from the start.
                    clear_type_cache()
            elif op == "through-the-collector":
                del cls  # the class is to be left reachable from garbage alone
                self.through_the_collector(task, a, b)
            elif op == "clear-type-cache":
                # What the interpreter's type cache kept is looked up again by task.run():
                # an answer that no tag tells from the current one shows then.
                clear_type_cache()
            else:
                Finalised(self.hooks)
        except (AttributeError, TypeError):
            self.say("refused")  # not a change that this instance or class allows
        if self.collected:
            # A class that the collector met is no longer withdrawn by a change to its
            # bases; the interpreter's type cache may keep, under its tag, a value that the
            # change freed. Emptied, the cache cannot hand that out.
            clear_type_cache()

    def through_the_collector(self, task, a, b):
        """Leaves the task's class reachable from garbage alone (its tasks moved to a class
        of the same layout meanwhile), garbage whose finaliser keeps it: until 3.15 the
        collector first clears the weak references to the class, by which its bases'
        registries hold it, so that a change to a base leaves its tag standing. Then, half
        the time, a base gains run and the type cache is emptied."""
        cls = type(task)
        if cls is MyTask:
            return
        own = vars(cls)
        layout = {"__slots__": own["__slots__"]} if "__slots__" in own else {}
        parked = type("Parked", cls.__bases__, layout)
        moved = []
        try:
            for other in self.tasks:
                if type(other) is cls:
                    other.__class__ = parked
                    moved.append(other)
        except TypeError:
            for other in moved:
                other.__class__ = cls
            raise
        places = [index for index, other in enumerate(self.classes) if other is cls]
        for index in places:
            self.classes[index] = parked
        kept = []

        class Keeper:
            def __del__(self):
                kept.append(self.cls)

        keeper = Keeper()
        keeper.cls, keeper.cycle = cls, keeper
        left = weakref.ref(cls)  # the class, should no collection start (one is running)
        del keeper, cls, own
        gc.collect()
        cls = kept.pop() if kept else left()
        for other in moved:
            other.__class__ = cls
        for index in places:
            self.classes[index] = cls
        self.say(f"{cls.__name__} kept by a finaliser")
        self.collected = True
        if a % 2:
            base = cls.__mro__[1 + a // 2 % (len(cls.__mro__) - 1)]
            if base not in (MyTask, object):
                # Over a run of the task's own, a data descriptor (a property) decides.
                own_run = "run" in getattr(task, "__dict__", {})
                base.run = self.run_value(6 if own_run else a // 4, b)
            clear_type_cache()  # and task.run() looks up afresh

    def call(self, task_number, entry, arm):
        task = self.pick_task(task_number)
        if task is None:
            return None
        self.focus = task
        native = consumer.run if entry % 2 else consumer.run_vtab
        hooks = self.hooks
        self.say(f"native call on a {type(task).__name__}")
        if arm is not None:
            op, a, b, hand, by_thread, via_gc = arm
            self.say("armed" + (" (by the second thread)" if by_thread else "")
                     + (" (a finaliser meets it)" if via_gc else "") + ":")
            # Made on the task the call runs on; a hook may meet other objects first.
            effect = lambda: self.change(task, op, a, b)  # noqa: E731
            hooks.armed = (effect, self.hand_out(hand) if hand % 3 else NOTHING, by_thread)
            hooks.fired = False
            if via_gc:
                Finalised(hooks)
        thresholds = gc.get_threshold()
        if arm is not None and arm[5]:
            gc.set_threshold(1)  # the next allocation of a tracked object collects
        try:
            first = ("value", native(task, 0))
        except Exception as error:  # noqa: BLE001 - compared as an outcome
            first = (type(error), str(error))
        finally:
            gc.set_threshold(*thresholds)
            fired, hooks.armed = hooks.fired, None
            hooks.fired = False
        if fired and (self.collected or sys.version_info < (3, 12)):
            # 3.11 may keep what a type lookup found before a change that the lookup made
            # under the class's next tag: the interpreter's answer until that entry is
            # dropped. Emptied, the cache gives the state as it is for what follows (and no
            # value that a change freed, as above).
            clear_type_cache()
        expected = reference(task)
        if arm is None or not fired:
            if first != expected:
                return ("native", first, expected)
        again = outcome(lambda: native(task, 0))
        if again != expected:
            return ("native after the armed call" if arm is not None else "native again",
                    again, expected)
        return None


def reference(task):
    """What a correct dispatch gives for the state as it is now."""
    try:
        attribute = getattr(task, "run")
    except Exception as error:  # noqa: BLE001
        return (type(error), str(error))
    if attribute is OWN_RUN:
        # The module's own function: it computes the product without being called.
        return ("value", wrap32(2 * consumer.data(task)))
    try:
        result = attribute()
    except Exception as error:  # noqa: BLE001
        return (type(error), str(error))
    return outcome(lambda: to_c_int(result))


# ---------------------------------------------------------------------------------------
# Drawing, running and shrinking sequences


def draw(seed, length=None):
    """The steps of one sequence, from its seed alone."""
    rng = random.Random(seed)
    length = length or rng.randint(12, 40)
    # Some sequences change things between calls only: what they find, a hook cannot hide.
    arms = rng.random() < 0.5
    # Each sequence dwells on one way of storing attributes: most of its classes take it.
    storage = rng.randrange(len(SLOTS))
    steps = []
    for index in range(length):
        r = rng.random()
        if index < 3:
            r = (0.0, 0.11, 0.13)[index] if index < 2 or rng.random() < 0.5 else r
        numbers = [rng.randrange(1 << 16) for _ in range(6)]
        if not arms:
            r = r * 0.72  # between calls: more changes, as many calls
        if r < 0.12:
            slots = numbers[4] - numbers[4] % len(SLOTS) + storage if rng.random() < 0.7 else numbers[4]
            count = (1, 1, 1, 2, 2, 3)[numbers[0] % 6]
            steps.append(("class", count, numbers[1:4], slots, numbers[5]))
        elif r < 0.24:
            steps.append(("task", numbers[0], numbers[1]))
        elif r < 0.28:
            steps.append(("drop", numbers[0], numbers[1]))
        elif r < 0.50:
            steps.append(("change", numbers[0], numbers[1], numbers[2], numbers[3]))
        elif r < 0.72:
            steps.append(("call", numbers[0], numbers[1], None))
        else:
            arm = (numbers[2], numbers[3], numbers[4], numbers[5], rng.random() < 0.3,
                   rng.random() < 0.15)
            steps.append(("call", numbers[0], numbers[1], arm))
    return steps


def run_steps(steps, notes=None):
    """Runs the steps in a fresh world: None, or (step index, what disagreed). `notes`,
    a list, receives what each step did, in words."""
    # The collector's counts start from nothing, so that a sequence's collections (and the
    # finalisers they run) come where they came when the sequence was found.
    gc.collect()
    hooks = Hooks()
    hooks.worker = Worker()
    world = World(hooks)
    # A recording left by an earlier sequence cannot match this one's fresh dicts; one
    # made here makes every sequence start from the same kind of cache.
    start = type("Start", (MyTask,), {})(5)
    start.run = OWN_RUN
    consumer.run(start, 0)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for index, step in enumerate(steps):
                world.log.append(step)
                world.notes = [] if notes is None else notes.append([]) or notes[-1]
                kind = step[0]
                if kind == "class":
                    _, count, bases, slots, extra = step
                    world.make_class(bases[:count], slots, extra >> 3, extra >> 6, extra)
                elif kind == "task":
                    world.make_task(step[1], step[2])
                elif kind == "drop":
                    world.drop(step[1], step[2])
                elif kind == "change":
                    _, which, op, a, b = step
                    world.change(world.pick_task(which), op, a, b)
                else:
                    found = world.call(step[1], step[2], step[3])
                    if found is not None:
                        return index, found
        return None
    finally:
        hooks.armed = None
        hooks.worker.stop()
        world.tasks.clear()
        world.classes.clear()
        world.notes = []
        for module in (brindlewax, sys.modules[__name__]):
            vars(module).pop(MARKER, None)
        gc.collect()


def shrink(steps):
    """The shortest steps found that still fail, by deleting chunks, then single steps."""
    steps = list(steps)
    failure = run_steps(steps)
    if failure is None:
        return steps, None  # it fails only now and then
    steps = steps[:failure[0] + 1]
    chunk = max(1, len(steps) // 2)
    while True:
        changed = False
        start = 0
        while start < len(steps):
            trial = steps[:start] + steps[start + chunk:]
            found = run_steps(trial) if trial else None
            if found is not None:
                steps = trial[:found[0] + 1]
                changed = True
            else:
                start += chunk
        if chunk == 1 and not changed:
            return steps, run_steps(steps)
        chunk = max(1, chunk // 2) if not changed else chunk


def describe(seed, steps, failure, notes, shrunk=True):
    index, (what, got, expected) = failure
    how = "shrunk" if shrunk else "not shrunk: it did not fail again when run alone"
    lines = [f"dispatch fuzz: seed {seed} fails at step {index + 1} of {len(steps)} "
             f"({how}): {what} gave {got!r}, the lookup gives {expected!r}", "steps:"]
    for step, said in zip(steps, notes):
        lines += [f"  {step!r}", f"      # {' '.join(said)}"]
    lines.append(f"replay: tools/fuzz-dispatch --seed {seed} --count 1")
    return "\n".join(lines)


def check_seed(seed):
    """None, or the report of seed's failing sequence, shrunk."""
    steps = draw(seed)
    first_notes = []
    first = run_steps(steps, first_notes)
    if first is None:
        return None
    shortest, failure, notes = steps, None, []
    if run_steps(steps) is not None:
        shortest, _ = shrink(steps)
        failure = run_steps(shortest, notes)
    if failure is None:
        # What ran before the sequence, or where the interpreter put its objects, decided
        # it: reported as it first failed, with what its steps did then.
        return describe(seed, steps[:first[0] + 1], first, first_notes, shrunk=False)
    return describe(seed, shortest, failure, notes)


def main(args):
    import time

    gc.freeze()  # the objects made before the sequences stay out of their collections
    deadline = time.monotonic() + args.minutes * 60
    seed, failures, ran = args.seed, 0, 0
    while (ran < args.count) if args.count is not None else (time.monotonic() < deadline):
        report = check_seed(seed)
        ran += 1
        if report is not None:
            failures += 1
            print(report, flush=True)
            if not args.keep_going:
                break
        seed += 1
    last = args.seed + ran - 1
    print(f"dispatch fuzz: {ran} sequences (seeds {args.seed} to {last}), {failures} failing",
          file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(ARGS))
