"""Reference and memory-block totals stay flat while every operation repeats.

Needs the debug interpreter (python3.11-dbg): only it keeps the process-wide reference
total. Each step of gauntlet_ops runs a warm-up (lazy attributes, cached code objects and
lookup caches fill once), then pairs of a short and a long round. What a round shows
besides the step's own growth (a free list settling, a dict resizing, the measurement's own
objects) does not depend on the round's length, so it cancels in the difference of the
two; what is left, divided by the calls the long round makes beyond the short one, is the
growth per call. A leak of one reference or one block per call shows as 1 in every pair.
"""

import gc
import sys

import pytest

import gauntlet_ops

pytestmark = pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"),
                                reason="reference totals need the debug interpreter (python3.11-dbg)")

WARMUP = 10
SHORT, LONG = 100, 1000
PAIRS = 4
# Growth per call that no constant settling reaches over LONG - SHORT calls: what the
# interpreter settles stays within about a hundred blocks, a quarter of a block per call
# is 225 of them, and a leak of one per call is 900.
PER_CALL = 0.25


def _round(fn, n):
    gc.collect()
    refs = sys.gettotalrefcount()
    blocks = sys.getallocatedblocks()
    for _ in range(n):
        fn()
    gc.collect()
    return sys.gettotalrefcount() - refs, sys.getallocatedblocks() - blocks


def measure(fn):
    """Returns the (references, blocks) growth per call of each pair tried, the last one
    the least; a pair within PER_CALL on both ends the measure."""
    for _ in range(WARMUP):
        fn()
    seen = []
    for _ in range(PAIRS):
        short = _round(fn, SHORT)
        long = _round(fn, LONG)
        growth = tuple((b - a) / (LONG - SHORT) for a, b in zip(short, long))
        seen.append(growth)
        if max(growth) < PER_CALL:
            break
    return seen


def describe(seen):
    return ", ".join(f"({refs:.2f}, {blocks:.2f})" for refs, blocks in seen)


@pytest.mark.parametrize("name", gauntlet_ops.NAMES)
def test_operation_does_not_leak(name):
    step = gauntlet_ops.BY_NAME[name]
    seen = measure(lambda: gauntlet_ops.run_step(step))
    gauntlet_ops.record("operations", 1)
    refs, blocks = seen[-1]
    assert max(refs, blocks) < PER_CALL, (
        f"{name} grows by {refs:.2f} references and {blocks:.2f} memory blocks per call "
        f"(per-call growth of each pair of {SHORT} and {LONG} calls: {describe(seen)})")


def _kept_reference():
    kept = []
    return lambda: kept.append(object()) if len(kept) < 10**6 else None


def _dropped_block():
    hooks = pytest.importorskip("_wick_hooks")
    return hooks.drop_block


@pytest.mark.parametrize("planted, end", [(_kept_reference, 0), (_dropped_block, 1)],
                         ids=["kept-reference", "dropped-block"])
def test_measure_sees_a_leak(planted, end):
    # The measure itself must catch one reference kept per call, and one block taken from
    # the allocator and lost with no reference to it at all.
    seen = measure(planted())
    assert len(seen) == PAIRS
    assert all(0.9 <= growth[end] <= 1.1 for growth in seen), describe(seen)
