"""Import under allocation failure: every failure point raises, records its step, and retries."""

import json

import pytest

from fresh import check_fresh

# One fresh interpreter finds the module, then forks one child per failure point k, so
# that every child starts from the same state without brindlewax loaded. The switch is
# on, so each "init brindlewax" record names its implementation line.
SWEEP = """
import importlib._bootstrap as bootstrap
import importlib.util, json, os, signal, sys, types
import _imp, _testcapi
from free_lists import empty_free_lists

holder = types.ModuleType("wick_runtime")
holder.cline_in_traceback = True
sys.modules["wick_runtime"] = holder
SPEC = importlib.util.find_spec("brindlewax")
MODE, LIMIT = sys.argv[1], int(sys.argv[2])
if sys.version_info >= (3, 13):
    # 3.13.5's dict.setdefault goes on as though it had inserted when the dict's growth
    # fails, and the dict is corrupt: the import system's table of module locks meets
    # that. The module's lock is made here, before any allocation fails.
    HELD_LOCK = bootstrap._get_module_lock(SPEC.name)


def attempt(k):
    # The module's tuples and dicts would come from the free lists, where no allocation
    # fails: those are emptied first, into objects the child keeps.
    held = empty_free_lists()
    if MODE == "one":
        # Allocation k alone fails, anywhere in the import.
        _testcapi.set_nomemory(k, k + 1)
        try:
            bootstrap._load(SPEC)
            error = None
        except BaseException as exc:
            error = exc
    else:
        # Every allocation from k on fails while execution runs.
        module = _imp.create_dynamic(SPEC)
        _testcapi.set_nomemory(k)
        try:
            _imp.exec_dynamic(module)
            error = None
        except BaseException as exc:
            error = exc
        _testcapi.remove_mem_hooks()
        if error is not None and sys.modules.get("brindlewax") is module:
            # Registration stays after a later step fails; the import machinery drops
            # the entry of a failed import, and so does this loader.
            del sys.modules["brindlewax"]
    _testcapi.remove_mem_hooks()
    outcome = {"k": k, "error": None if error is None else type(error).__name__}
    if error is not None:
        frames = []
        tb = error.__traceback__
        while tb is not None:
            code = tb.tb_frame.f_code
            frames.append([code.co_name, tb.tb_lineno, code.co_filename])
            tb = tb.tb_next
        outcome["frames"] = frames
        outcome["message"] = str(error)
    del error
    import brindlewax
    task = brindlewax.MyTask.__new__(brindlewax.MyTask)
    assert brindlewax.__test__ == {} and type(brindlewax.MyTask.run).__module__ == "_wick_3_0_10"
    assert task.run() == 0
    outcome["retry"] = "ok"
    return outcome


successes = 0
for k in range(LIMIT):
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        signal.alarm(120)  # a hang guard, not a time any attempt needs
        try:
            data = json.dumps(attempt(k))
        except BaseException as exc:
            data = json.dumps({"k": k, "retry": repr(exc)})
        os.write(write_end, data.encode())
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        data = pipe.read()
    _, status = os.waitpid(pid, 0)
    outcome = json.loads(data) if data else {"k": k}
    outcome["status"] = status
    print(json.dumps(outcome))
    # Well past the last allocation of the import, every attempt succeeds.
    successes = successes + 1 if outcome.get("error") is None and status == 0 else 0
    if successes == 40:
        break
"""

# Implementation line -> (source line, file) of the records execution may add.
SITES = {
    4372: (1, "src/brindlewax"), 4376: (1, "src/brindlewax"), 4378: (1, "src/brindlewax"),
    4385: (1, "src/brindlewax"), 4390: (1, "src/brindlewax"),
    4405: (7, "src/brindlewax"), 4407: (7, "src/brindlewax"),
    4416: (1, "<stringsource>"), 4418: (1, "<stringsource>"),
    4428: (16, "<stringsource>"), 4430: (16, "<stringsource>"),
    4439: (1, "<stringsource>"), 4441: (1, "<stringsource>"),
    4449: (1, "src/brindlewax"), 4451: (1, "src/brindlewax"),
}


def init_records(frames):
    found = []
    for name, line, file in frames:
        if name.startswith("init brindlewax"):
            assert name.startswith("init brindlewax (src/brindlewax:") and name.endswith(")"), name
            found.append((int(name.rsplit(":", 1)[1][:-1]), line, file))
    return found


@pytest.fixture(scope="module", params=["one", "all"], ids=["single-failure", "failing-from-k"])
def sweep(request):
    out = check_fresh(SWEEP, request.param, "3000", timeout=300)
    return request.param, [json.loads(line) for line in out.splitlines()]


def test_no_crash_and_every_retry_succeeds(sweep):
    _, outcomes = sweep
    assert outcomes[-1]["error"] is None, "the sweep ended before the import succeeded"
    bad = [o for o in outcomes if o["status"] != 0 or o.get("retry") != "ok"]
    assert bad == []


def test_every_failure_raises_and_records_its_step(sweep):
    mode, outcomes = sweep
    failures = [o for o in outcomes if o["error"] is not None]
    assert failures
    # A failure reported without an exception would surface as SystemError.
    assert {o["error"] for o in failures} <= {"MemoryError", "RuntimeError"}
    seen = set()
    for o in failures:
        records = init_records(o["frames"])
        assert len(records) <= 1, o
        for implementation_line, line, file in records:
            assert SITES[implementation_line] == (line, file), o
            seen.add(implementation_line)
    if mode == "one":
        # Once the string constants exist, no failure of execution goes unrecorded: the
        # innermost frame of an unrecorded one is the import machinery's call into it.
        first = next(i for i, o in enumerate(outcomes) if init_records(o.get("frames", [])))
        unrecorded = [o["k"] for o in outcomes[first:]
                      if o["error"] is not None and not init_records(o["frames"])
                      and o["frames"][-1][0] == "_call_with_frames_removed"]
        assert unrecorded == []
        assert {4385, 4390, 4405, 4428, 4449} <= seen, sorted(seen)
