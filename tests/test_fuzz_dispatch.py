"""Seeded differential fuzzing of native run's dispatch (the fuzzer: tests/dispatch_fuzz.py).

A fixed set of seeds per mode, so that every run tries the same sequences: a failure names
its seed, the shortest steps found and the command that finds them again. Longer runs by
hand: tools/fuzz-dispatch --minutes N.
"""

import gc
import os
import sys

import pytest

import dispatch_fuzz
import gauntlet_ops

# Sequences per mode: fewer under the sanitizers and the debug interpreter, which are
# several times slower.
SLOW = hasattr(sys, "gettotalrefcount") or "libasan" in os.environ.get("LD_PRELOAD", "")
SEQUENCES = 1500 if SLOW else 3000
CHUNK = 250


@pytest.mark.parametrize("first", range(0, SEQUENCES, CHUNK))
def test_native_dispatch_agrees_with_the_lookup(first):
    # Objects that exist before the sequences are left out of their collections.
    gc.freeze()
    try:
        for seed in range(first, first + CHUNK):
            report = dispatch_fuzz.check_seed(seed)
            assert report is None, report
    finally:
        gc.unfreeze()
        gauntlet_ops.record("dispatch_sequences", seed - first + 1)
