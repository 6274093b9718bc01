"""Hostile hooks: every operation survives Python code run at each of its call-outs.

For each hook of gauntlet_hostile one fresh interpreter imports brindlewax through a
failed execution and another (gauntlet_reexecution), then runs every step of gauntlet_ops
with that hook: the outcome must be the documented result or an ordinary exception, and
the process must not crash (under the gauntlet's sanitizer build any report aborts it).
Under the debug interpreter each pairing then repeats in a round of 10 calls and one of
50, and the reference and block totals must not grow with the number of calls, as in the
leak sweep (references only for the pickle module, whose own buffers vary from call to
call).

The interpreters run in parallel when the first test asks for them; the hash seed is
fixed, so that each run meets the same dictionary layouts and collections.
"""

import os
import sys

import pytest

import gauntlet_hostile
import gauntlet_ops
from fresh import each_in_parallel, run_reporting

SWEEP = r"""
import itertools
import json
import sys

import gauntlet_reexecution

hook = sys.argv[1]
# Before anything imports brindlewax: a failed execution, then the import.
print("BEGIN re-execution", flush=True)
reexecution_faults = gauntlet_reexecution.import_after_a_failed_execution(hook == "finaliser")

import gauntlet_hostile
import gauntlet_ops
from leaks import measure, within

debug = hasattr(sys, "gettotalrefcount")
SHORT, LONG = 10, 50

faults, growth, tallies = {}, {}, {}
if reexecution_faults:
    faults["re-execution"] = reexecution_faults
for step in gauntlet_ops.STEPS:
    if step.needs_consumer and gauntlet_ops.consumer is None:
        continue
    # A crash leaves this line as the last one: it names the step.
    print("BEGIN " + step.name, flush=True)
    fault = None
    for truthless in gauntlet_hostile.variants(hook):
        variant = gauntlet_hostile.variant_name(hook, truthless)
        tally = tallies.setdefault(variant, {}).setdefault(step.name, {})
        fault = gauntlet_hostile.run_hostile(step, hook, tally, truthless)
        if fault is not None:
            faults[step.name] = f"{variant}: {fault}"
            break
    if fault is not None:
        continue
    if debug:
        # Under a hook with both answers, the rounds alternate between them.
        turns = itertools.cycle(gauntlet_hostile.variants(hook))
        run = lambda: gauntlet_hostile.run_hostile(step, hook, truthless=next(turns))
        run()
        run()
        seen = measure(run, SHORT, LONG)
        if step.pickles:
            # The pickle module's own buffers vary from call to call.
            seen = [(refs, 0.0) for refs, _blocks in seen]
        if not within(seen[-1]):
            growth[step.name] = seen
print("REPORT " + json.dumps({"faults": faults, "growth": growth, "tallies": tallies}))
"""


def _sweep(hook):
    return run_reporting(SWEEP, hook, timeout=900, env=dict(os.environ, PYTHONHASHSEED="0"))


@pytest.fixture(scope="module")
def sweeps():
    return each_in_parallel(_sweep, gauntlet_hostile.HOOKS)


@pytest.mark.parametrize("hook", list(gauntlet_hostile.HOOKS))
def test_operations_survive_hostile_hook(hook, sweeps):
    outcome, report = sweeps[hook]
    if outcome.crashed or report is None:
        begun = [line for line in outcome.stdout.splitlines() if line.startswith("BEGIN ")]
        last = begun[-1][len("BEGIN "):] if begun else "before the first step"
        pytest.fail(f"{hook}: the process ended during {last}: {outcome.describe()[-6000:]}")
    gauntlet_ops.record("hostile_runs", sum(1 for line in outcome.stdout.splitlines()
                                            if line.startswith("BEGIN ")))
    assert report["faults"] == {}, f"{hook}: {report['faults']}"
    if hasattr(sys, "gettotalrefcount"):
        assert report["growth"] == {}, (
            f"{hook}: references and blocks grow per call (each pair of rounds): "
            f"{report['growth']}")


def test_every_step_is_struck(sweeps):
    # A step that no hook strikes is checked only as the plain sweeps check it.
    if any(report is None for _outcome, report in sweeps.values()):
        pytest.skip("a sweep ended early; its own test reports it")
    tallies = {variant: column for _outcome, report in sweeps.values()
               for variant, column in report["tallies"].items()}
    names = next(iter(tallies.values()))
    never = [name for name in names
             if all(tallies[hook].get(name, {}).get("strikes", 0) == 0 for hook in tallies)]
    assert never == [], f"struck under no hook: {never}"
    compared = {hook: sum(1 for t in ts.values() if t.get("compared")) for hook, ts in tallies.items()}
    # Most outcomes are the plain call's own, so most are compared; a hook that stopped
    # comparing (a scene that breaks the steps) shows here.
    assert all(count >= len(names) * 3 // 4 for count in compared.values()), compared
