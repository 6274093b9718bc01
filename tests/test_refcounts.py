"""Reference and memory-block totals stay flat while every operation repeats.

Needs a debug interpreter (tools/cpython VERSION --debug): only it keeps the process-wide
reference total. Each step of gauntlet_ops runs a warm-up (lazy attributes, cached code
objects and lookup caches fill once), then pairs of a round of 100 calls and one of 1000,
judged on their difference (see leaks.py): what the interpreter settles once cancels, a leak
of one reference or one block per call shows as 1.00 in every pair.
"""

import sys

import pytest

import gauntlet_ops
from leaks import PAIRS, describe, measure, within

pytestmark = pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"),
                                reason="reference totals need a debug interpreter "
                                       "(tools/cpython VERSION --debug)")

WARMUP = 10
SHORT, LONG = 100, 1000


def measure_step(fn):
    for _ in range(WARMUP):
        fn()
    return measure(fn, SHORT, LONG)


@pytest.mark.parametrize("name", gauntlet_ops.NAMES)
def test_operation_does_not_leak(name):
    step = gauntlet_ops.BY_NAME[name]
    seen = measure_step(lambda: gauntlet_ops.run_step(step))
    gauntlet_ops.record("operations", 1)
    refs, blocks = seen[-1]
    assert within(seen[-1]), (
        f"{name} grows by {refs:.2f} references and {blocks:.2f} memory blocks per call "
        f"(per-call growth of each pair of {SHORT} and {LONG} calls: {describe(seen)})")


def _kept_reference():
    kept = []
    return lambda: kept.append(object()) if len(kept) < 10**6 else None


def _dropped_block():
    hooks = pytest.importorskip("_wick_hooks")
    return hooks.drop_block


class _LostReference:
    """Gives back one reference per call that it never took, and takes them all again
    when the measure is done, so that the object is not freed under its other owners."""
    def __init__(self):
        import ctypes
        self.target, self.calls = object(), 0
        self.release, self.take = ctypes.pythonapi.Py_DecRef, ctypes.pythonapi.Py_IncRef
        self.release.argtypes = self.take.argtypes = [ctypes.py_object]
        self.spares = [self.target] * 10**5  # the calls never bring its count near zero

    def __call__(self):
        self.calls += 1
        self.release(self.target)

    def restore(self):
        for _ in range(self.calls):
            self.take(self.target)
        self.calls = 0


@pytest.mark.parametrize("planted, end, per_call", [(_kept_reference, 0, 1),
                                                    (_dropped_block, 1, 1),
                                                    (_LostReference, 0, -1)],
                         ids=["kept-reference", "dropped-block", "lost-reference"])
def test_measure_sees_a_leak(planted, end, per_call):
    # The measure itself must catch one reference kept per call, one block taken from the
    # allocator and lost with no reference to it at all, and one reference lost per call.
    fn = planted()
    seen = measure_step(fn)
    getattr(fn, "restore", lambda: None)()
    assert len(seen) == PAIRS
    assert all(0.9 <= growth[end] * per_call <= 1.1 for growth in seen), describe(seen)
