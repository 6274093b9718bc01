"""Allocation failure at every point of every operation: a clean exception or success.

For each step of gauntlet_ops one fresh interpreter makes allocation k fail
(_testcapi.set_nomemory(k, k + 1)) for k = 0, 1, 2, ... until the step succeeds several
times in a row. Each attempt must end in success or in an ordinary exception: no crash,
no SystemError (a result returned with, or a failure without, an exception), no step
that succeeded where it must fail. Under the debug interpreter a second and later full
sweep must leave the reference and block totals where they were: whatever a failed
attempt took, it gave back.

The sweeps run in parallel, one interpreter per step, when the first test asks for them.
"""

import sys

import pytest

import gauntlet_ops
from fresh import each_in_parallel, run_reporting

# Consecutive successes that end a sweep: a failure that the operation absorbs on purpose
# (a cache that stays unfilled) lets the attempt succeed without reaching the end.
STREAK = 8
LIMIT = 20000

SWEEP = r"""
import json
import sys

import _testcapi

import gauntlet_ops
from leaks import totals

step = gauntlet_ops.BY_NAME[sys.argv[1]]
# The native caller looks MyTask up at its first call and keeps it: made during the sweep,
# that lookup would end the sweep of a native step with the first allocations of the
# call itself, whose indices drop by its own, never failed.
if gauntlet_ops.consumer is not None:
    gauntlet_ops.consumer.run(gauntlet_ops.MyTask(1), 1)
STREAK, LIMIT = int(sys.argv[2]), int(sys.argv[3])
debug = hasattr(sys, "gettotalrefcount")


def attempt(call, k):
    # The operation is called from this frame: its exception meets this handler first.
    # Its tuples, dicts and lists would come from the free lists, where no allocation
    # can fail: those are emptied first, into objects held until the hooks are gone.
    kwargs = call.kwargs or {}
    held = gauntlet_ops.empty_free_lists()
    _testcapi.set_nomemory(k, k + 1)
    try:
        result = call.fn(*call.args, **kwargs)
    except BaseException as exc:
        _testcapi.remove_mem_hooks()
        del held
        return False, exc
    _testcapi.remove_mem_hooks()
    del held
    return True, result


def judge(call, ok, value):
    # None when the outcome is one the operation may have; otherwise what is wrong.
    if ok:
        if call.raises is not None:
            return f"succeeded with {value!r} where it must raise {call.raises}"
        return None
    if call.raises is not None and isinstance(value, call.raises):
        return None
    if isinstance(value, (SystemError, AssertionError)) or not isinstance(value, Exception):
        return f"{type(value).__name__}: {value}"
    return None


def sweep(prepare, faults, kinds, points=None):
    # points=None: until STREAK successes in a row; otherwise exactly that many points.
    k = streak = 0
    while (k < points) if points is not None else (streak < STREAK and k < LIMIT):
        call = prepare()
        try:
            ok, value = attempt(call, k)
        finally:
            if call.undo is not None:
                call.undo()
        clean = call.raises is not None and not ok and isinstance(value, call.raises)
        streak = streak + 1 if (ok or clean) else 0
        fault = judge(call, ok, value)
        if fault is not None:
            faults.append(f"k={k}: {fault}")
        kind = "success" if ok else type(value).__name__
        kinds[kind] = kinds.get(kind, 0) + 1
        del call, value
        k += 1
    return k


def noop():
    return gauntlet_ops.Call(len, ((),))


def growth_of(prepare, points):
    before = totals()
    sweep(prepare, [], {}, points)
    after = totals()
    return after[0] - before[0], after[1] - before[1]


faults, kinds = [], {}
points = sweep(step.prepare, faults, kinds)
report = {"points": points, "faults": faults[:20], "kinds": kinds, "growth": None}
if debug and not faults:
    # Later sweeps over the same points, against sweeping a call that allocates nothing.
    base = min(growth_of(noop, points) for _ in range(3))
    growth = []
    for _ in range(4):
        refs, blocks = growth_of(step.prepare, points)
        growth.append((refs - base[0], blocks - base[1]))
        if growth[-1][0] <= 0 and (growth[-1][1] <= 0 or step.pickles):
            break
    report["growth"] = growth
print("REPORT " + json.dumps(report))
"""


def _sweep(name):
    return run_reporting(SWEEP, name, str(STREAK), str(LIMIT), timeout=600)


def _swept(name):
    return not gauntlet_ops.BY_NAME[name].python_raises


@pytest.fixture(scope="module")
def sweeps():
    return each_in_parallel(_sweep, [n for n in gauntlet_ops.NAMES if _swept(n)])


@pytest.mark.parametrize("name", gauntlet_ops.NAMES)
def test_allocation_failure_is_clean(name, sweeps):
    if name not in sweeps:
        pytest.skip("raises from Python code, which the interpreter itself (3.11 and 3.13) "
                    "does not survive under allocation failure")
    outcome, report = sweeps[name]
    assert not outcome.crashed and report is not None, f"{name}: {outcome.describe()}"
    gauntlet_ops.record("allocation_points", report["points"])
    gauntlet_ops.record("operations", 1)
    assert report["points"] < LIMIT, f"{name} never succeeded in {LIMIT} attempts"
    assert not report["faults"], f"{name}: " + "; ".join(report["faults"])
    if hasattr(sys, "gettotalrefcount"):
        growth = report["growth"]
        if gauntlet_ops.BY_NAME[name].pickles:
            # The pickle module's own buffers vary from sweep to sweep under allocation
            # failure; references still must not.
            growth = [(refs, 0) for refs, _blocks in growth]
        assert growth[-1][0] <= 0 and growth[-1][1] <= 0, (
            f"{name}: a sweep of {report['points']} failure points leaves "
            f"{growth[-1][0]} references and {growth[-1][1]} blocks behind (sweeps: {growth})")
