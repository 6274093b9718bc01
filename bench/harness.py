"""Measures brindlewax against its peers in one run and prints the table.

For every case and every peer: instructions per operation under callgrind (collection
switched on only around the measured loop, the cost of an empty loop subtracted) and
nanoseconds per operation (minimum over repeats, peers interleaved), and memory per task.
Then each target is judged met or not met.

    harness.py [--quick] [--build DIR] [--json FILE]

DIR is a build tree configured with -Dbench=true (default: build/bench).
"""

import argparse
import dataclasses
import itertools
import json
import os
import pathlib
import platform
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent

# The peers, each a namespace built by its setup code (a module of its own, so that its
# classes pickle by reference). The names a case may use:
#   T      the task class          t      T(5)             s      pickle.dumps(t, 5)
#   Sub    subclass overriding run  sub    Sub(5)
#   Plain  subclass keeping run     plain  Plain(5)
#   Bare   subclass keeping run, without an instance dict (empty __slots__)
#   u      the reconstruction function (brindlewax only)
# and lists of _items distinct instances: tasks (T(5)), plains (Plain(5)), attrs
# (Plain(5) with one attribute), bares (Bare(5)), subs (Sub(5)), and dicts (Plain(5)
# with one attribute, pickled, which moves the attributes to a dict of each instance's
# own); tasks_s and dicts_s are the pickles.
# `native` formats a native call of the run slot on {task}, _n times in a C loop;
# `native_each` one native call on each task of the list {tasks}.
_COMMON = """
from pickle import dumps, loads
class Sub(T):
    def run(self):
        return 7
class Plain(T):
    pass
class Bare(T):
    __slots__ = ()
def _with_offset(task):
    task.offset = 1
    return task
t = T(5)
s = dumps(t, 5)
sub = Sub(5)
plain = Plain(5)
tasks = [T(5) for _ in range(_items)]
plains = [Plain(5) for _ in range(_items)]
attrs = [_with_offset(Plain(5)) for _ in range(_items)]
bares = [Bare(5) for _ in range(_items)]
subs = [Sub(5) for _ in range(_items)]
dicts = [_with_offset(Plain(5)) for _ in range(_items)]
tasks_s = dumps(tasks, 5)
dicts_s = dumps(dicts, 5)
"""
# The length of the lists; the quick mode shortens them.
ITEMS = {"full": 100_000, "quick": 1_000}


@dataclasses.dataclass(frozen=True)
class Peer:
    name: str
    setup: str
    native: str | None        # native call template, or None
    native_subclasses: bool   # whether the native call reaches Python overrides
    modules: tuple[str, ...]  # what must import for the peer to take part
    native_each: str | None = None  # native call on each task of a list, or None
    lists_only: bool = False  # takes part in the native calls over lists alone


PEERS = (
    Peer("brindlewax",
         "from brindlewax import MyTask as T, __wick_unpickle_MyTask as u\n"
         "from _bench_caller import call_run, call_run_each\n",
         "call_run({task}, _n, 0)", True, ("brindlewax", "_bench_caller"),
         "call_run_each({tasks}, 0)"),
    Peer("floor",
         "from _bench_floor import FloorTask as T\nfrom _bench_caller import call_floor_run\n",
         "call_floor_run({task}, _n)", False, ("_bench_floor", "_bench_caller")),
    Peer("floor-vc",
         "from _bench_floor import FloorVecTask as T\nfrom _bench_caller import call_floor_run\n",
         "call_floor_run({task}, _n)", False, ("_bench_floor", "_bench_caller")),
    Peer("floor-path",
         "from _bench_floor import PathTask as T\nfrom _bench_caller import call_floor_run\n",
         "call_floor_run({task}, _n)", False, ("_bench_floor", "_bench_caller")),
    Peer("pybind11",
         "from _bench_pybind import PybindTask as T, call_run\n",
         "call_run({task}, _n)", True, ("_bench_pybind",)),
    Peer("pure", "from pure import PureTask as T\n", None, False, ("pure",)),
    # brindlewax's own task, called from a native loop without the method table: the
    # interpreter's method call of run and the result made a C long.
    Peer("public-call",
         "from brindlewax import MyTask as T\nfrom _bench_caller import call_method_each\n",
         None, False, ("brindlewax", "_bench_caller"), "call_method_each({tasks})",
         lists_only=True),
)
PEER_NAMES = tuple(peer.name for peer in PEERS)


@dataclasses.dataclass(frozen=True)
class Case:
    id: str
    title: str
    stmt: str = ""             # Python statement run once per operation
    native_task: str = ""      # or: the task handed to the peer's native call
    only: tuple[str, ...] = ()  # peers it applies to (default: all)
    items: str = ""            # the list an operation works through: figures are per item

    def statement(self, peer: Peer, empty: bool = False) -> str | None:
        """The statement; with `empty`, the same over an empty list (its fixed cost)."""
        if self.only and peer.name not in self.only:
            return None
        if peer.lists_only and not (self.native_task and self.items):
            return None
        if self.native_task and self.items:
            if peer.native_each is None:
                return None
            return peer.native_each.format(tasks="[]" if empty else self.items)
        if self.native_task:
            if peer.native is None:
                return None
            if self.native_task != "t" and not peer.native_subclasses:
                return None
            return peer.native.format(task=self.native_task)
        return self.stmt


FAILING = "try:\n    T('x')\nexcept TypeError:\n    pass"

CASES = (
    Case("run", "t.run()", "t.run()"),
    Case("new_pos", "MyTask(5)", "T(5)"),
    Case("new_kw", "MyTask(data=5)", "T(data=5)"),
    Case("dumps", "pickle.dumps(t, 5)", "dumps(t, 5)"),
    Case("loads", "pickle.loads(s)", "loads(s)"),
    Case("round_trip", "pickle round trip", "loads(dumps(t, 5))"),
    Case("unpickle", "__wick_unpickle_MyTask(MyTask, 61270791, (5,))",
         "u(T, 61270791, (5,))", only=("brindlewax",)),
    Case("native", "native run, MyTask", native_task="t"),
    Case("native_sub", "native run, subclass overriding run", native_task="sub"),
    Case("native_plain", "native run, subclass keeping run", native_task="plain"),
    Case("failing", "MyTask('x') failing, caught", FAILING),
    Case("list_dumps", "pickle.dumps of 10⁵ tasks, per task", "dumps(tasks, 5)",
         items="tasks"),
    Case("list_loads", "pickle.loads of 10⁵ tasks, per task", "loads(tasks_s)", items="tasks"),
    Case("list_round_trip", "round trip of 10⁵ tasks, per task", "loads(dumps(tasks, 5))",
         items="tasks"),
    Case("attr_dumps", "pickle.dumps of 10⁵ subclass instances with a dict, per item",
         "dumps(dicts, 5)", items="dicts", only=("brindlewax", "pybind11", "pure")),
    Case("attr_loads", "pickle.loads of 10⁵ subclass instances with a dict, per item",
         "loads(dicts_s)", items="dicts", only=("brindlewax", "pybind11", "pure")),
    Case("native_plains", "native run, 10⁵ subclass instances keeping run, per item",
         native_task="plains", items="plains"),
    Case("native_attrs", "native run, the same with one attribute, per item",
         native_task="attrs", items="attrs"),
    Case("native_dicts", "native run, the same with its attribute in a dict, per item",
         native_task="dicts", items="dicts"),
    Case("native_bares", "native run, the same without a dict, per item",
         native_task="bares", items="bares"),
    Case("native_subs", "native run, 10⁵ subclass instances overriding run, per item",
         native_task="subs", items="subs"),
)
# How each memory case makes one instance; figures are bytes per instance.
MEMORY_CASES = {
    "task": "T(5)",
    "sub": "Plain(5)",
    "sub_attr": "_with_offset(Plain(5))",
    "sub_attrs5": "_with_five(Plain(5))",
}
# What the memory cases use beyond the common set-up (kept out of the measured processes).
_MEMORY_SETUP = """
def _with_five(task):
    task.offset = 1
    task.a = 2
    task.b = 3
    task.c = 4
    task.d = 5
    return task
"""
# Bytes per subclass instance with attributes, as a multiple of the pure-Python class's with
# the same information: 3.13 gives inline values only to instances no larger than a bare
# object, so a task subclass's first attribute makes a dict there.
SUBCLASS_MEMORY_LIMIT = 2.0 if sys.version_info[:2] == (3, 13) else 1.10
CASE_BY_ID = {case.id: case for case in CASES}

# Functions whose presence in a measured loop means a code object was built.
CODE_BUILDERS = ("PyCode_NewEmpty", "PyCode_NewWithPosOnlyArgs", "PyCode_New", "_PyCode_New")

LOOP = """
def _bench(_it, _n, _on, _off, {params}):
    _on()
    for _ in _it:
{body}
    _off()
"""
NATIVE = """
def _bench(_it, _n, _on, _off, {params}):
    _on()
{body}
    _off()
"""


def setup_paths(build: pathlib.Path) -> None:
    for path in (HERE / "peers", build / "bench", build):
        if str(path) not in sys.path:
            sys.path.insert(0, str(path))


def peer_namespace(peer: Peer, items: int) -> dict:
    import types
    module = types.ModuleType("_bench_subjects_" + peer.name.replace("-", "_"))
    sys.modules[module.__name__] = module
    module.__dict__["_items"] = items
    exec(peer.setup + _COMMON, module.__dict__)
    return module.__dict__


def make_bench(namespace: dict, stmt: str | None, native: bool):
    """The measured function of one case: stmt in a loop (or once, for a C loop)."""
    names = [name for name in ("T", "t", "s", "sub", "plain", "u", "dumps", "loads",
                               "call_run", "call_floor_run", "call_run_each",
                               "call_method_each", "tasks",
                               "plains", "attrs", "bares", "subs", "dicts", "tasks_s", "dicts_s")
             if name in namespace]
    params = ", ".join(f"{name}={name}" for name in names)
    if native:
        source = NATIVE.format(params=params, body=textwrap.indent(stmt, "    "))
    else:
        source = LOOP.format(params=params, body=textwrap.indent(stmt or "pass", "        "))
    local: dict = {}
    exec(source, namespace, local)
    return local["_bench"]


def available_peers(requested):
    usable, missing = [], {}
    for peer in PEERS:
        if peer.name not in requested:
            continue
        try:
            for module in peer.modules:
                __import__(module)
        except ImportError as error:
            missing[peer.name] = str(error)
            continue
        usable.append(peer)
    return usable, missing


def noop() -> None:
    pass


def run_case(bench, n: int, on, off, native: bool) -> None:
    bench(itertools.repeat(None, 0 if native else n), n, on, off)


def check_peer(peer: Peer, namespace: dict) -> list[str]:
    """What the peer gets wrong about the task; its numbers mean little until it is right."""
    problems = []

    def expect(what, compute, wanted):
        try:
            got = compute()
        except Exception as error:  # noqa: BLE001 - any failure is a finding
            problems.append(f"{what} raised {type(error).__name__}: {error}")
            return
        if got != wanted:
            problems.append(f"{what} gave {got!r}, not {wanted!r}")

    T = namespace["T"]
    expect("T(5).run()", lambda: T(5).run(), 10)
    expect("T(data=5).run()", lambda: T(data=5).run(), 10)
    expect("loads(dumps(T(-7), 5)).run()",
           lambda: namespace["loads"](namespace["dumps"](T(-7), 5)).run(), -14)

    def failing():
        try:
            T("x")
        except TypeError:
            return "TypeError"
        return "no exception"
    expect("T('x')", failing, "TypeError")
    if peer.native is not None:
        native = make_bench(namespace, "_r = " + peer.native.format(task="t"), True)
        call = namespace.get("call_run") or namespace.get("call_floor_run")
        args = (namespace["t"], 3, 0) if peer.name == "brindlewax" else (namespace["t"], 3)
        expect("native run on T(5)", lambda: call(*args), 10)
        del native
        if peer.native_subclasses:
            sub_args = (namespace["sub"],) + args[1:]
            plain_args = (namespace["plain"],) + args[1:]
            expect("native run on Sub(5)", lambda: call(*sub_args), 7)
            expect("native run on Plain(5)", lambda: call(*plain_args), 10)
    if peer.name == "brindlewax":
        expect("u(T, 61270791, (5,)).run()", lambda: namespace["u"](T, 61270791, (5,)).run(), 10)
    return problems


# ---------------------------------------------------------------- callgrind worker

def case_plans(peer: Peer, namespace: dict, n: int, items: int, only: str | None = None):
    """(label, bench, native, operations, divisor) for every case the peer takes part in.

    A case over a list runs once, and its figure is per item of the list; a native case
    has a second plan ("@0") that measures its fixed cost, which is subtracted.
    """
    plans = [("baseline", make_bench(namespace, None, False), False, n, n)]
    for case in CASES:
        stmt = case.statement(peer)
        if stmt is None or (only and case.id != only):
            continue
        native = bool(case.native_task)
        ops, divisor = (1, items) if case.items else (n, n)
        plans.append((case.id, make_bench(namespace, stmt, native), native, ops, divisor))
        if native:
            empty = case.statement(peer, empty=True)
            plans.append((case.id + "@0", make_bench(namespace, empty, native), native,
                          1 if case.items else 0, 0))
    return plans


def callgrind_worker(peer_name: str, n: int, items: int, only: str | None = None) -> None:
    import _bench_caller
    peer = next(p for p in PEERS if p.name == peer_name)
    namespace = peer_namespace(peer, items)
    toggle, dump, zero = _bench_caller.toggle, _bench_caller.dump, _bench_caller.zero
    _bench_caller.start()
    for label, bench, native, ops, divisor in case_plans(peer, namespace, n, items, only):
        try:
            # Unmeasured first, so the interpreter's specialisation and every cache settle
            # (once for a case over a list: its one operation is long).
            over_list = divisor != ops
            for _ in range(1 if over_list else 2):
                run_case(bench, min(ops, 64), noop, noop, native)
        except Exception as error:  # noqa: BLE001 - reported in the table
            print(f"ERROR {label} {type(error).__name__}: {error}", flush=True)
            continue
        zero()
        run_case(bench, ops, toggle, toggle, native)
        dump(f"{label}|{divisor}")
    print("DONE", flush=True)


def parse_dumps(directory: pathlib.Path, stem: str) -> dict[str, tuple[int, int, str]]:
    """label -> (count, instructions, dump text) for every labelled dump."""
    found = {}
    for path in directory.glob(stem + "*"):
        text = path.read_text(errors="replace")
        label = re.search(r"^desc: Trigger: Client Request: (.*)$", text, re.M)
        if not label or "|" not in label.group(1):
            continue
        name, count = label.group(1).rsplit("|", 1)
        total = re.search(r"^(?:totals|summary):\s*(\d+)", text, re.M)
        found[name] = (int(count), int(total.group(1)) if total else 0, text)
    return found


def builds_code_object(text: str) -> bool:
    names = "|".join(re.escape(name) for name in CODE_BUILDERS)
    return re.search(rf"^c?fn=(?:\(\d+\) )?(?:{names})$", text, re.M) is not None


def run_callgrind(peers, n: int, items: int, build: pathlib.Path, workdir: pathlib.Path):
    """Starts one callgrind worker per peer; returns a function that collects them."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(HERE / "peers"), str(build / "bench"), str(build)])
    env["PYTHONHASHSEED"] = "0"
    processes = {}
    for peer in peers:
        command = [
            "valgrind", "--tool=callgrind", "--instr-atstart=no", "--collect-atstart=no",
            "--compress-strings=no", "--compress-pos=no", "--dump-line=no",
            f"--callgrind-out-file={workdir}/{peer.name}.out",
            sys.executable, str(pathlib.Path(__file__).resolve()),
            "--worker", "callgrind", "--peer", peer.name, "--n", str(n), "--build", str(build),
            "--items", str(items),
        ]
        processes[peer.name] = subprocess.Popen(
            command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def collect():
        results, errors, code_objects = {}, {}, {}
        for name, process in processes.items():
            out, err = process.communicate()
            for line in out.splitlines():
                if line.startswith("ERROR "):
                    label, message = line[6:].split(" ", 1)
                    errors[(label, name)] = message
            if process.returncode != 0 or "DONE" not in out:
                errors[("*", name)] = f"callgrind worker failed ({process.returncode}): {err[-2000:]}"
                continue
            dumps = parse_dumps(workdir, f"{name}.out")
            base_count, base_total, _ = dumps.get("baseline", (n, 0, ""))
            per_empty = base_total / base_count if base_count else 0.0
            for case in CASES:
                if case.id not in dumps:
                    continue
                count, total, text = dumps[case.id]
                if case.native_task:
                    _, zero_total, _ = dumps.get(case.id + "@0", (0, 0, ""))
                    results[(case.id, name)] = (total - zero_total) / count
                elif case.items:
                    # One operation over the list: the empty loop's one turn is noise.
                    results[(case.id, name)] = total / count
                else:
                    results[(case.id, name)] = total / count - per_empty
                code_objects[(case.id, name)] = builds_code_object(text)
        return results, errors, code_objects
    return collect


def profile(case_id: str, peer_name: str, n: int, items: int, build: pathlib.Path,
            keep: pathlib.Path | None) -> int:
    """Prints callgrind_annotate's inclusive view of one case's measured loop."""
    directory = keep or pathlib.Path(tempfile.mkdtemp(prefix="bench-profile-"))
    directory.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(HERE / "peers"), str(build / "bench"), str(build)])
    out = directory / f"{peer_name}.{case_id}.out"
    done = subprocess.run(
        ["valgrind", "--tool=callgrind", "--instr-atstart=no", "--collect-atstart=no",
         f"--callgrind-out-file={out}", sys.executable, str(pathlib.Path(__file__).resolve()),
         "--worker", "callgrind", "--peer", peer_name, "--n", str(n), "--build", str(build),
         "--items", str(items), "--profile", case_id], env=env, capture_output=True, text=True)
    if done.returncode != 0:
        print(done.stdout, done.stderr)
        return 1
    for path in sorted(directory.glob(out.name + ".*")):
        text = path.read_text(errors="replace")
        label = re.search(r"^desc: Trigger: Client Request: (.*)$", text, re.M)
        divisor = items if CASE_BY_ID[case_id].items else n
        if label and label.group(1) == f"{case_id}|{divisor}":
            print(f"{peer_name} {case_id}: {divisor} operations or items; dump {path}")
            annotate = subprocess.run(["callgrind_annotate", "--inclusive=yes", str(path)],
                                      capture_output=True, text=True)
            print(annotate.stdout)
            return 0
    print("no dump for", case_id)
    return 1


# ---------------------------------------------------------------- timing

def measure_times(peers, n: int, items: int, repeats: int):
    import _bench_caller
    on = off = _bench_caller.toggle  # outside valgrind a client request does nothing
    plans = {}
    for peer in peers:
        namespace = peer_namespace(peer, items)
        for label, bench, native, ops, divisor in case_plans(peer, namespace, n, items):
            if not label.endswith("@0"):
                plans[(label, peer.name)] = (bench, native, ops, divisor)
    best: dict = {}
    broken = set()
    for _ in range(repeats):
        for case_id in ["baseline"] + [case.id for case in CASES]:
            for peer in peers:
                key = (case_id, peer.name)
                if key not in plans or key in broken:
                    continue
                bench, native, ops, _ = plans[key]
                try:
                    run_case(bench, min(ops, 64), noop, noop, native)
                    start = time.perf_counter_ns()
                    run_case(bench, ops, on, off, native)
                    elapsed = time.perf_counter_ns() - start
                except Exception:  # noqa: BLE001 - the callgrind side reports it
                    broken.add(key)
                    continue
                best[key] = min(best.get(key, elapsed), elapsed)
    results = {}
    for (case_id, peer_name), elapsed in best.items():
        if case_id == "baseline":
            continue
        case = CASE_BY_ID[case_id]
        empty = 0 if case.native_task or case.items else best.get(("baseline", peer_name), 0)
        results[(case_id, peer_name)] = (elapsed - empty) / plans[(case_id, peer_name)][3]
    return results


# ---------------------------------------------------------------- memory

def memory_worker(peer_name: str, count: int, what: str) -> None:
    """Prints bytes per instance: what tracemalloc sees, and what the C heap grows by."""
    import ctypes
    import gc
    import tracemalloc
    peer = next(p for p in PEERS if p.name == peer_name)
    namespace = peer_namespace(peer, 0)
    exec(_MEMORY_SETUP, namespace)
    make = eval("lambda: " + MEMORY_CASES[what], namespace)
    make()  # the first instance of a class may set up what the class shares
    gc.collect()
    tasks = [None] * count
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    for i in range(count):
        tasks[i] = make()
    traced = tracemalloc.get_traced_memory()[0] - before
    tracemalloc.stop()
    tasks = [None] * count
    heap = 0
    try:
        class MallInfo2(ctypes.Structure):
            _fields_ = [(name, ctypes.c_size_t) for name in (
                "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                "uordblks", "fordblks", "keepcost")]
        libc = ctypes.CDLL(None)
        libc.mallinfo2.restype = MallInfo2
        start = libc.mallinfo2()
        for i in range(count):
            tasks[i] = make()
        end = libc.mallinfo2()
        heap = (end.uordblks + end.hblkhd) - (start.uordblks + start.hblkhd)
    except (AttributeError, OSError):
        pass  # no glibc mallinfo2: C heap growth is not measured
    print(json.dumps({"traced": traced / count, "heap": max(heap, 0) / count}))


def measure_memory(peers, count: int, build: pathlib.Path):
    """{(memory case, peer): {"traced": bytes, "heap": bytes}}, one process each."""
    results = {}
    for what in MEMORY_CASES:
        for peer in peers:
            if peer.lists_only:
                continue
            done = subprocess.run(
                [sys.executable, str(pathlib.Path(__file__).resolve()), "--worker", "memory",
                 "--peer", peer.name, "--n", str(count), "--build", str(build), "--what", what],
                capture_output=True, text=True, timeout=600)
            if done.returncode == 0:
                results[(what, peer.name)] = json.loads(done.stdout.strip().splitlines()[-1])
    return results


def memory_total(memory: dict, what: str, peer: str) -> float | None:
    found = memory.get((what, peer))
    return None if found is None else found["traced"] + found["heap"]


# ---------------------------------------------------------------- report

def machine_description() -> str:
    model = platform.processor() or platform.machine()
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} CPUs, {platform.system()} {platform.release()}"


def interpreter_description() -> str:
    return f"CPython {platform.python_version()} ({sys.executable})"


def fmt(value, digits=0):
    if value is None:
        return "—"
    return f"{value:,.{digits}f}"


def ratio(a, b):
    if a is None or b is None or b <= 0:
        return None
    return a / b


def table(title: str, values: dict, peers, digits: int) -> str:
    names = [peer.name for peer in peers]
    compare = [name for name in ("floor", "floor-path", "pybind11", "pure", "public-call")
               if name in names]
    header = ["case"] + names + [f"÷ {name}" for name in compare]
    rows = []
    for case in CASES:
        cells = [values.get((case.id, name)) for name in names]
        if all(cell is None for cell in cells):
            continue
        ours = values.get((case.id, "brindlewax"))
        # A vectorcall constructor is the floor for construction when it is cheaper.
        ratios = [ratio(ours, values.get((case.id, name))) for name in compare]
        rows.append([case.title] + [fmt(cell, digits) for cell in cells]
                    + [fmt(r, 2) + "×" if r is not None else "—" for r in ratios])
    widths = [max(len(str(row[i])) for row in [header] + rows) for i in range(len(header))]

    def line(row):
        return "| " + " | ".join(str(c).ljust(w) if i == 0 else str(c).rjust(w)
                                 for i, (c, w) in enumerate(zip(row, widths))) + " |"
    out = [f"{title}", "", line(header),
           "|" + "|".join(("-" * (w + 1) + ":") if i else ("-" * (w + 2)) for i, w in enumerate(widths)) + "|"]
    out += [line(row) for row in rows]
    return "\n".join(out)


@dataclasses.dataclass
class Verdict:
    target: str
    measured: str
    met: bool | None  # None: could not be measured


# Figures before the subclass layout and dispatch work: targets that may get no worse.
BEFORE = {"sub": 72, "native_subs": 884}


def judge(instr: dict, memory: dict, code_objects: dict) -> list[Verdict]:
    def get(case, peer):
        return instr.get((case, peer))

    verdicts = []

    def bound(target, case, peer, limit, peer_case=None):
        ours, theirs = get(case, "brindlewax"), get(peer_case or case, peer)
        r = ratio(ours, theirs)
        measured = (f"{fmt(ours)} vs {fmt(theirs)} = {r:.2f}×" if r is not None else "not measured")
        verdicts.append(Verdict(target, measured, None if r is None else r <= limit))

    bound("t.run() ≤ 1.20× the floor's run()", "run", "floor", 1.20)
    bound("MyTask(5) ≤ 1.10× the floor's tuple constructor", "new_pos", "floor", 1.10)
    bound("MyTask(data=5) ≤ 1.10× the floor called the same way", "new_kw", "floor", 1.10)
    bound("pickle round trip ≤ 0.90× the pure-Python class's", "round_trip", "pure", 0.90)

    behind = []
    compared = 0
    for case in CASES:
        ours, theirs = get(case.id, "brindlewax"), get(case.id, "pybind11")
        if ours is None or theirs is None:
            continue
        compared += 1
        if ours >= theirs:
            behind.append(case.title)
    verdicts.append(Verdict(
        "every case ahead of pybind11",
        f"{compared - len(behind)} of {compared} ahead" + (f"; behind: {', '.join(behind)}" if behind else ""),
        None if compared == 0 else not behind))

    native = get("native", "brindlewax")
    verdicts.append(Verdict("a native call on MyTask under 20 instructions",
                            f"{fmt(native, 1)} instructions" if native is not None else "not measured",
                            None if native is None else native < 20))

    failing = code_objects.get(("failing", "brindlewax"))
    cost = get("failing", "brindlewax")
    verdicts.append(Verdict(
        "a repeated failure at a known site builds no code object",
        "not measured" if failing is None else
        f"{fmt(cost)} instructions, code object {'built' if failing else 'not built'}",
        None if failing is None else not failing))

    total = memory_total(memory, "task", "brindlewax")
    verdicts.append(Verdict("32 bytes per task",
                            "not measured" if total is None else f"{total:.1f} bytes",
                            None if total is None else round(total) <= 32))

    # Subclass instances.
    limit = SUBCLASS_MEMORY_LIMIT
    for what, count in (("sub_attr", "one attribute"), ("sub_attrs5", "five attributes")):
        ours = memory_total(memory, what, "brindlewax")
        theirs = memory_total(memory, what, "pure")
        r = ratio(ours, theirs)
        verdicts.append(Verdict(
            f"bytes per subclass instance with {count} ≤ {limit:.2f}× the pure-Python class's",
            "not measured" if r is None else f"{ours:.1f} vs {theirs:.1f} = {r:.2f}×",
            None if r is None else r <= limit))
    ours = memory_total(memory, "sub", "brindlewax")
    verdicts.append(Verdict(
        f"bytes per subclass instance without attributes no more than before ({BEFORE['sub']})",
        "not measured" if ours is None else f"{ours:.1f} bytes",
        None if ours is None else round(ours) <= BEFORE["sub"]))
    for case, limit in (("native_plains", 150), ("native_attrs", 150), ("native_dicts", 150),
                        ("native_bares", 150),
                        ("native_subs", BEFORE["native_subs"])):
        value = get(case, "brindlewax")
        verdicts.append(Verdict(
            f"{CASE_BY_ID[case].title}: at most {limit:,} instructions",
            "not measured" if value is None else f"{fmt(value)} instructions",
            None if value is None else value <= limit))
    bound("native run on subclass instances overriding run ≤ the public method call's",
          "native_subs", "public-call", 1.00)
    bound("pickle.dumps of subclass instances with a dict ≤ the pure-Python class's",
          "attr_dumps", "pure", 1.0)
    bound("pickle.loads of subclass instances with a dict ≤ the pure-Python class's",
          "attr_loads", "pure", 1.0)

    # Against the peer that takes the same paths.
    bound("t.run() ≤ 1.10× the same-path peer's", "run", "floor-path", 1.10)
    bound("pickle round trip ≤ 1.10× the same-shape peer's", "round_trip", "floor-path", 1.10)
    bound("round trip of a list of tasks, per task, ≤ 1.10× the same-shape peer's",
          "list_round_trip", "floor-path", 1.10)
    return verdicts


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="few iterations, no thresholds")
    parser.add_argument("--build", default=str(ROOT / "build" / "bench"))
    parser.add_argument("--json", help="also write the measurements to this file")
    parser.add_argument("--peers", default=",".join(PEER_NAMES))
    parser.add_argument("--profile", metavar="CASE", choices=sorted(CASE_BY_ID),
                        help="annotate where one case's instructions go (with --peer)")
    parser.add_argument("--keep", metavar="DIR", help="with --profile: keep the dump here")
    parser.add_argument("--worker", choices=("callgrind", "memory"), help=argparse.SUPPRESS)
    parser.add_argument("--peer", help="with --profile: the peer (default brindlewax)")
    parser.add_argument("--n", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--items", type=int, help="the length of the lists of tasks")
    parser.add_argument("--what", choices=sorted(MEMORY_CASES), help=argparse.SUPPRESS)
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    setup_paths(build)

    items = args.items or ITEMS["quick" if args.quick else "full"]
    if args.worker == "callgrind":
        callgrind_worker(args.peer, args.n, items, args.profile)
        return 0
    if args.profile:
        return profile(args.profile, args.peer or "brindlewax", args.n or 2000, items, build,
                       pathlib.Path(args.keep) if args.keep else None)
    if args.worker == "memory":
        memory_worker(args.peer, args.n, args.what)
        return 0

    if args.quick:
        cg_n, time_n, repeats, tasks = 500, 2_000, 3, 100_000
    else:
        cg_n, time_n, repeats, tasks = 20_000, 50_000, 7, 1_000_000

    peers, missing = available_peers(set(args.peers.split(",")))
    for name, why in missing.items():
        print(f"peer {name} left out: {why}")
    if not any(peer.name == "brindlewax" for peer in peers):
        print("brindlewax does not import from", build)
        return 2

    problems = {}
    for peer in peers:
        found = check_peer(peer, peer_namespace(peer, 0))
        if found:
            problems[peer.name] = found

    started = time.monotonic()
    have_valgrind = shutil.which("valgrind") is not None
    with tempfile.TemporaryDirectory(prefix="bench-cg-") as workdir:
        collect = (run_callgrind(peers, cg_n, items, build, pathlib.Path(workdir))
                   if have_valgrind else None)
        times = measure_times(peers, time_n, items, repeats)
        memory = measure_memory(peers, tasks, build)
        instr, errors, code_objects = collect() if collect else ({}, {}, {})
    elapsed = time.monotonic() - started

    print(f"machine: {machine_description()}")
    print(f"interpreter: {interpreter_description()}")
    print(f"mode: {'quick' if args.quick else 'full'}; callgrind loops of {cg_n:,}, timing loops "
          f"of {time_n:,} × {repeats} repeats, lists of {items:,} tasks, memory over {tasks:,} "
          f"instances; {elapsed:.0f} s")
    for name, found in problems.items():
        for problem in found:
            print(f"WARNING {name}: {problem}")
    for (label, name), message in sorted(errors.items()):
        print(f"ERROR {name} {label}: {message}")
    print()
    if have_valgrind:
        print(table("Instructions per operation (callgrind)", instr, peers, 0))
    else:
        print("valgrind not found: no instruction counts")
    print()
    print(table("Nanoseconds per operation (best of repeats)", times, peers, 1))
    print()
    print("Memory per task (bytes: traced by tracemalloc + C heap growth)")
    print()
    titles = {"task": "a task", "sub": "a subclass instance",
              "sub_attr": "a subclass instance with one attribute",
              "sub_attrs5": "a subclass instance with five attributes"}
    for what in MEMORY_CASES:
        cells = []
        for peer in peers:
            m = memory.get((what, peer.name))
            if m is not None:
                cells.append(f"{peer.name} {m['traced'] + m['heap']:.1f} "
                             f"({m['traced']:.1f} + {m['heap']:.1f})")
        print(f"- {titles[what]}: " + ", ".join(cells))
    print()

    verdicts = judge(instr, memory, code_objects)
    print("Targets" + (" (quick mode: indicative only)" if args.quick else ""))
    print()
    for verdict in verdicts:
        status = "not measured" if verdict.met is None else ("met" if verdict.met else "NOT MET")
        print(f"- {verdict.target}: {status} ({verdict.measured})")

    if args.json:
        pathlib.Path(args.json).write_text(json.dumps({
            "machine": machine_description(), "interpreter": interpreter_description(),
            "quick": args.quick,
            "instructions": {f"{c}/{p}": v for (c, p), v in instr.items()},
            "nanoseconds": {f"{c}/{p}": v for (c, p), v in times.items()},
            "memory": {f"{w}/{p}": v for (w, p), v in memory.items()},
            "targets": [dataclasses.asdict(v) for v in verdicts],
            "problems": problems,
        }, indent=1))
    if args.quick:
        return 0
    return 0 if all(v.met for v in verdicts) else 1


if __name__ == "__main__":
    sys.exit(main())
