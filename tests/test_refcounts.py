"""Reference and memory-block totals stay flat while every operation repeats.

Needs the debug interpreter (python3.11-dbg): only it keeps the process-wide reference
total. Each step of gauntlet_ops runs a warm-up (lazy attributes, cached code objects and
lookup caches fill once), then rounds of N calls; a round whose growth stays within a
small constant that does not scale with N passes. A leak of one reference per call shows
as N in every round.
"""

import functools
import gc
import sys

import pytest

import gauntlet_ops

pytestmark = pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"),
                                reason="reference totals need the debug interpreter (python3.11-dbg)")

WARMUP = 10
N = 100
ROUNDS = 4
# Growth a round may show without scaling with N: a free list settling, a dict resizing.
REF_SLACK = 2
BLOCK_SLACK = 2


def _round(fn, n):
    gc.collect()
    refs = sys.gettotalrefcount()
    blocks = sys.getallocatedblocks()
    for _ in range(n):
        fn()
    gc.collect()
    return sys.gettotalrefcount() - refs, sys.getallocatedblocks() - blocks


def _noop():
    pass


@functools.cache
def _baseline():
    # What a round of a step that does nothing shows: the measurement's own objects.
    for _ in range(3):
        _round(_noop, N)
    return min(_round(_noop, N) for _ in range(3))


def measure(fn):
    """Returns the (references, blocks) growth of rounds of N calls, the last one the best."""
    base_refs, base_blocks = _baseline()
    for _ in range(WARMUP):
        fn()
    seen = []
    for _ in range(ROUNDS):
        refs, blocks = _round(fn, N)
        growth = (refs - base_refs, blocks - base_blocks)
        seen.append(growth)
        if growth[0] <= REF_SLACK and growth[1] <= BLOCK_SLACK:
            break
    return seen


@pytest.mark.parametrize("name", gauntlet_ops.NAMES)
def test_operation_does_not_leak(name):
    step = gauntlet_ops.BY_NAME[name]
    seen = measure(lambda: gauntlet_ops.run_step(step))
    gauntlet_ops.record("operations", 1)
    refs, blocks = seen[-1]
    assert refs <= REF_SLACK and blocks <= BLOCK_SLACK, (
        f"{name} grows by {refs} references and {blocks} memory blocks per {N} calls "
        f"(rounds: {seen})")


def test_measure_sees_a_leak():
    # The measurement itself must catch one reference kept per call.
    kept = []
    seen = measure(lambda: kept.append(object()) if len(kept) < 10**6 else None)
    assert seen[-1][0] >= N and seen[-1][1] >= N
