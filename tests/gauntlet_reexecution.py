"""A module re-execution: a failed execution of brindlewax, then another, in one process.

Only an interpreter where no execution has succeeded yet can do it, so each hostile
sweep's interpreter begins with it, before anything imports brindlewax. The first
execution fails once MyTask is ready: a key of the module's dict hashes like "MyTask" and
raises when compared. The failed execution's globals and the runtime module it held
carry objects whose finalisers, run while the next execution releases them, fail in the
module (each failure makes a record); under the finaliser hook such failures also run at
every allocation of the next execution. Every record must name live globals: the new
module's, or the old ones while they are still whole.
"""

import _imp
import gc
import importlib
import importlib.util
import sys

faults = []
_state = {"old_globals": None, "old_released": False, "live": False}


def _task_type():
    return next((c for c in object.__subclasses__()
                 if c.__module__ == "brindlewax" and c.__name__ == "MyTask"), None)


# Operations that fail in the module, each with its record.
FAILING = (
    lambda task_type: task_type(),
    lambda task_type: task_type(2**40),
    lambda task_type: task_type.__new__(task_type).__setstate__(None),
)


def _fail_and_check(strict):
    """Runs the failing operations; a record naming dead globals is a fault. `strict`:
    the old globals are being released, so only the new ones are live."""
    task_type = _task_type()
    if task_type is None:
        return
    for operation in FAILING:
        try:
            operation(task_type)
        except Exception as error:  # noqa: BLE001 - every outcome is judged by its record
            tb = error.__traceback__
            if tb is None:
                continue
            while tb.tb_next is not None:
                tb = tb.tb_next
            if not tb.tb_frame.f_code.co_name.startswith("brindlewax."):
                continue  # not the module's failure (a method not installed yet)
            named = tb.tb_frame.f_globals
            current = sys.modules.get("brindlewax")
            new = current is not None and named is vars(current)
            old = (not strict and not _state["old_released"]
                   and id(named) == _state["old_globals"])
            if not (new or old):
                faults.append(f"{type(error).__name__} recorded with globals that are not live")
    _read_state_and_check(task_type)


def _read_state_and_check(task_type):
    """Operations that read what the execution replaces (the globals, the constants, the
    pickle module's names): while an old value is released, each must see the new one or
    fail in an ordinary way, never read the dying one."""
    current = sys.modules.get("brindlewax")
    try:
        reduced = task_type(5).__reduce__()
    except Exception as error:  # noqa: BLE001 - a global not there yet is fine
        if isinstance(error, SystemError):
            faults.append(f"reduction: {error!r}")
    else:
        live = vars(current).get("__wick_unpickle_MyTask") if current is not None else None
        if reduced[0] is not live or reduced[1][1:] != (61270791, (5,)):
            faults.append(f"reduced to {reduced!r} while the live global is {live!r}")
    unpickle = vars(current).get("__wick_unpickle_MyTask") if current is not None else None
    if unpickle is None:
        return
    try:
        unpickle(task_type, 255, None)
    except Exception as error:  # noqa: BLE001 - judged by its message
        if isinstance(error, SystemError) or (
                type(error).__name__ == "PickleError" and "0xff vs" not in str(error)):
            faults.append(f"refused checksum: {error!r}")
    else:
        faults.append("a refused checksum was accepted")


class ReleasedWithTheFailed:
    """Planted in the failed execution's globals and runtime module."""

    def __init__(self, marks_release=False):
        self.marks_release = marks_release

    def __del__(self):
        if self.marks_release:
            _state["old_released"] = True
        _fail_and_check(strict=self.marks_release)


class AtEveryAllocation:
    """Garbage in a cycle that fails in the module when collected and leaves the next."""

    def __init__(self):
        self.cycle = self

    def __del__(self):
        if _state["live"]:
            _fail_and_check(strict=False)
            AtEveryAllocation()


class RefusesMyTask(str):
    def __hash__(self):
        return hash("MyTask")

    def __eq__(self, other):
        raise LookupError("refused")


def import_after_a_failed_execution(at_every_allocation):
    """Imports brindlewax through a failed execution and a second one; returns the faults
    seen (a crash ends the process instead)."""
    if "brindlewax" in sys.modules:
        return ["brindlewax was imported before the re-execution"]
    spec = importlib.util.find_spec("brindlewax")
    first = _imp.create_dynamic(spec)
    first_globals = vars(first)
    first_globals[RefusesMyTask("decoy")] = None
    first_globals["released_with_the_failed"] = ReleasedWithTheFailed(marks_release=True)
    runtime = sys.modules["wick_runtime"] = type(sys)("wick_runtime")
    runtime.cline_in_traceback = [1]  # released before the finaliser below runs
    runtime.released_with_the_failed = ReleasedWithTheFailed()
    del runtime
    try:
        _imp.exec_dynamic(first)
    except LookupError:
        pass
    else:
        faults.append("the first execution did not fail")
    _state["old_globals"] = id(first_globals)
    del first, first_globals
    sys.modules.pop("brindlewax", None)
    del sys.modules["wick_runtime"]  # the next execution makes a new one
    threshold = gc.get_threshold()
    if at_every_allocation:
        _state["live"] = True
        AtEveryAllocation()
        gc.set_threshold(1, 10, 10)
    try:
        importlib.import_module("brindlewax")
    finally:
        _state["live"] = False
        gc.set_threshold(*threshold)
        gc.collect()
    if not _state["old_released"]:
        faults.append("the failed execution's globals were not released")
    return faults
