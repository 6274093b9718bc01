"""Module entry, creation and execution: once per process, one interpreter, the globals made."""

import json
import sys
import types

import pytest

import _wick_hooks as hooks
import brindlewax
from brindlewax import MyTask
from fresh import check_fresh

SO_PATH = brindlewax.__file__


def test_import_again_gives_the_same_module_and_type():
    check_fresh(
        """
        import sys
        import brindlewax
        first, task_type = brindlewax, brindlewax.MyTask
        held = sys.getrefcount(first)
        for _ in range(3):
            del sys.modules["brindlewax"]
            import brindlewax
            assert brindlewax is first and brindlewax.MyTask is task_type
            assert sys.modules["brindlewax"] is first
            # Each import hands sys.modules a reference of its own.
            assert sys.getrefcount(first) == held
        """
    )


def test_exec_slot_refuses_another_module_and_accepts_its_own():
    other = types.ModuleType("other")
    before = dict(vars(other))
    with pytest.raises(RuntimeError) as caught:
        hooks.exec_slot(brindlewax, other)
    assert str(caught.value) == ("Module 'brindlewax' has already been imported. "
                                 "Re-initialisation is not supported.")
    assert caught.value.__traceback__.tb_next is None  # no record of the module's own
    assert vars(other) == before
    assert hooks.exec_slot(brindlewax, brindlewax) == 0
    assert brindlewax.MyTask is MyTask and sys.modules["brindlewax"] is brindlewax


REFUSAL = ("ImportError: Interpreter change detected - this module can only be loaded into one "
           "interpreter per process.")
# How each version makes a second interpreter and reports what failed in it. 3.11 has one
# kind of interpreter, and the module refuses it; 3.13's default ("isolated") kind is
# refused by the interpreter itself, for a module that declares no support for it, and
# its "legacy" kind reaches the module's own refusal; so from 3.14 on.
LATER_SUB_INTERPRETERS = [("'legacy'", REFUSAL),
                          ("'isolated'", "ImportError: module brindlewax does not support "
                                         "loading in subinterpreters")]
SUB_INTERPRETERS = {
    (3, 11): [("None", REFUSAL)],
    (3, 13): LATER_SUB_INTERPRETERS,
    (3, 14): LATER_SUB_INTERPRETERS,
    (3, 15): LATER_SUB_INTERPRETERS,
}
LATER_SUB_INTERPRETER_RUN = """
        import _interpreters as interpreters
        def attempt(config):
            interp = interpreters.create(config)
            failure = interpreters.run_string(interp, "import brindlewax")
            print("imported" if failure is None else failure.formatted)
            interpreters.destroy(interp)
        """
SUB_INTERPRETER_RUNS = {
    (3, 11): """
        import _xxsubinterpreters as interpreters
        def attempt(config):
            interp = interpreters.create()
            try:
                interpreters.run_string(interp, "import brindlewax")
            except interpreters.RunFailedError as exc:
                print(str(exc).replace("<class 'ImportError'>:", "ImportError:"))
            else:
                print("imported")
            interpreters.destroy(interp)
        """,
    (3, 13): LATER_SUB_INTERPRETER_RUN,
    (3, 14): LATER_SUB_INTERPRETER_RUN,
    (3, 15): LATER_SUB_INTERPRETER_RUN,
}


@pytest.mark.parametrize("config, message", SUB_INTERPRETERS[sys.version_info[:2]])
def test_sub_interpreter_import_is_refused(config, message):
    out = check_fresh(
        SUB_INTERPRETER_RUNS[sys.version_info[:2]] + f"""
        import brindlewax
        for _ in range(2):
            attempt({config})
        """
    )
    assert out.splitlines() == [message, message]


def test_module_globals_after_import():
    import builtins

    assert set(vars(brindlewax)) == {
        "__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__",
        "__builtins__", "MyTask", "__wick_unpickle_MyTask", "__test__",
    }
    assert brindlewax.__builtins__ is builtins
    assert brindlewax.__test__ == {} and type(brindlewax.__test__) is dict
    assert brindlewax.__doc__ is None and brindlewax.__name__ == "brindlewax"
    assert brindlewax.__package__ == "" and brindlewax.__file__ == brindlewax.__spec__.origin
    assert isinstance(sys.modules["wick_runtime"], types.ModuleType)
    assert MyTask.__name__ == "MyTask" and MyTask.__module__ == "brindlewax"


# (argcount, nlocals, varnames, filename, name, firstlineno) of each synthetic code object.
CODE_OBJECTS = [
    ("run", lambda: MyTask.__dict__["run"],
     (1, 1, ("self",), "src/brindlewax", "run", 7)),
    ("reduce_wick", lambda: MyTask.__dict__["__reduce_wick__"],
     (1, 4, ("self", "state", "_dict", "use_setstate"), "<stringsource>", "__reduce_wick__", 1)),
    ("setstate_wick", lambda: MyTask.__dict__["__setstate_wick__"],
     (2, 2, ("self", "__wick_state"), "<stringsource>", "__setstate_wick__", 16)),
    ("unpickle", lambda: vars(brindlewax)["__wick_unpickle_MyTask"],
     (3, 5, ("__wick_type", "__wick_checksum", "__wick_state", "__wick_PickleError",
             "__wick_result"), "<stringsource>", "__wick_unpickle_MyTask", 1)),
]


@pytest.mark.parametrize("function, expected", [case[1:] for case in CODE_OBJECTS],
                         ids=[case[0] for case in CODE_OBJECTS])
def test_code_objects(function, expected):
    code = function().__code__
    assert (code.co_argcount, code.co_nlocals, code.co_varnames, code.co_filename,
            code.co_name, code.co_firstlineno) == expected
    assert (code.co_posonlyargcount, code.co_kwonlyargcount, code.co_flags) == (0, 0, 3)
    assert code.co_qualname == code.co_name
    assert code.co_freevars == code.co_cellvars == ()
    # The body is all on the first line, as a function made from the code reports it.
    assert {line for _, _, line in code.co_lines()} == {code.co_firstlineno}


@pytest.mark.parametrize("function", [case[1] for case in CODE_OBJECTS],
                         ids=[case[0] for case in CODE_OBJECTS])
def test_code_objects_run_raise(function):
    # A function made from the code runs its body instead of the native entry: the body
    # raises, the same on every run, also once the interpreter has specialised it.
    code = function().__code__
    made = types.FunctionType(code, {})
    assert made.__doc__ is None
    arguments = [MyTask(1)] + [None] * (code.co_argcount - 1)
    for _ in range(40):
        with pytest.raises(TypeError) as raised:
            made(*arguments)
        assert str(raised.value) == (
            f"{code.co_name}() is native code: call it through its function object, "
            "not a function made from its __code__")
        last = raised.traceback[-1]
        assert (last.frame.code.raw, last.lineno + 1) == (code, code.co_firstlineno)
    with pytest.raises(TypeError, match="positional argument"):
        made()


@pytest.mark.skipif(not hasattr(sys, "monitoring"), reason="sys.monitoring is 3.12's")
@pytest.mark.parametrize("function", [case[1] for case in CODE_OBJECTS],
                         ids=[case[0] for case in CODE_OBJECTS])
def test_code_objects_take_local_monitoring(function):
    code = function().__code__
    monitoring = sys.monitoring
    tool, events = monitoring.DEBUGGER_ID, monitoring.events
    seen = []
    monitoring.use_tool_id(tool, "test")
    try:
        monitoring.register_callback(tool, events.PY_START,
                                     lambda code, offset: seen.append(("start", code)))
        monitoring.register_callback(tool, events.LINE,
                                     lambda code, line: seen.append((line, code)))
        monitoring.set_local_events(tool, code, events.PY_START | events.LINE)
        assert monitoring.get_local_events(tool, code) == events.PY_START | events.LINE
        for _ in range(2):
            with pytest.raises(TypeError, match="native code"):
                types.FunctionType(code, {})(*[None] * code.co_argcount)
        monitoring.set_local_events(tool, code, 0)
    finally:
        for event in (events.PY_START, events.LINE):
            monitoring.register_callback(tool, event, None)
        monitoring.free_tool_id(tool)
    assert seen == [("start", code), (code.co_firstlineno, code)] * 2


# Creation from import specs of every shape, through the module definition's create slot
# (never executed, so every case sees a fresh creation).
SPEC_CASES = {
    "ordinary": "Spec(name='brindlewax', loader=LOADER, origin='/x/brindlewax.so', parent='',"
                " submodule_search_locations=None)",
    "package": "Spec(name='pkg.brindlewax', loader=LOADER, origin='o', parent='pkg',"
               " submodule_search_locations=['/pkg'])",
    "none_values": "Spec(name='brindlewax', loader=None, origin=None, parent=None,"
                   " submodule_search_locations=None)",
    "name_only": "Spec(name='brindlewax')",
    "absent_as_subclass": "AbsentSpec()",
    "origin_raises": "OriginRaises()",
    "no_name": "Spec(loader=LOADER, origin='o')",
}

SPEC_EXPECTED = {
    "ordinary": ["ok", {"__name__": "'brindlewax'", "__loader__": "LOADER",
                        "__file__": "'/x/brindlewax.so'", "__package__": "''"}],
    "package": ["ok", {"__name__": "'pkg.brindlewax'", "__loader__": "LOADER",
                       "__file__": "'o'", "__package__": "'pkg'", "__path__": "['/pkg']"}],
    "none_values": ["ok", {"__name__": "'brindlewax'", "__loader__": "None",
                           "__file__": "None", "__package__": "None"}],
    "name_only": ["ok", {"__name__": "'brindlewax'", "__loader__": "None",
                         "__package__": "None"}],
    "absent_as_subclass": ["ok", {"__name__": "'brindlewax'", "__loader__": "None",
                                  "__package__": "'p'"}],
    "origin_raises": ["ValueError", "no origin"],
    "no_name": ["AttributeError", None],
}


@pytest.fixture(scope="module")
def created():
    out = check_fresh(
        """
        import ctypes, json, sys
        path, cases = sys.argv[1], json.loads(sys.argv[2])
        LOADER = object()

        class Spec:
            def __init__(self, **attributes):
                self.__dict__.update(attributes)

        class AbsentError(AttributeError):
            pass

        def absent(self):
            raise AbsentError("gone")

        def no_origin(self):
            raise ValueError("no origin")

        class AbsentSpec:
            name, parent = "brindlewax", "p"
            loader = origin = submodule_search_locations = property(absent)

        class OriginRaises:
            name, loader = "brindlewax", LOADER
            origin = property(no_origin)

        init = ctypes.PyDLL(path).PyInit_brindlewax
        init.restype = ctypes.c_void_p
        create = ctypes.pythonapi.PyModule_FromDefAndSpec2
        create.restype = ctypes.py_object
        create.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
        definition = init()
        results = {}
        for case, text in cases.items():
            spec = eval(text)
            try:
                module = create(definition, spec, 1013)
            except Exception as exc:
                results[case] = [type(exc).__name__, str(exc)]
                continue
            shown = {key: "LOADER" if value is LOADER else repr(value)
                     for key, value in vars(module).items()
                     if key not in ("__doc__", "__spec__")}
            results[case] = ["ok", shown]
        assert "brindlewax" not in sys.modules
        print(json.dumps(results))
        """,
        SO_PATH, json.dumps(SPEC_CASES),
    )
    return json.loads(out)


@pytest.mark.parametrize("case", list(SPEC_CASES), ids=list(SPEC_CASES))
def test_creation_copies_spec_attributes(created, case):
    outcome = created[case]
    expected = SPEC_EXPECTED[case]
    if expected[1] is None:
        outcome = outcome[:1] + [None]
    assert outcome == expected


def test_main_flag_renames_but_registers_as_brindlewax():
    out = check_fresh(
        """
        import ctypes, importlib.util, sys
        path = importlib.util.find_spec("brindlewax").origin
        ctypes.c_int.in_dll(ctypes.CDLL(path), "__wick_module_is_main_brindlewax").value = 1
        import brindlewax
        module = sys.modules["brindlewax"]
        print(module is brindlewax, brindlewax.__name__, sys.modules["__main__"] is not brindlewax,
              brindlewax.MyTask.__module__, brindlewax.MyTask.run.__module__,
              brindlewax.__wick_unpickle_MyTask.__module__)
        """
    )
    assert out.split() == ["True", "__main__", "True", "brindlewax", "brindlewax", "brindlewax"]


@pytest.mark.parametrize("occupied", [False, True], ids=["free", "occupied"])
def test_imported_under_another_name(tmp_path, occupied):
    package = tmp_path / "pkg"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / pathlib_name(SO_PATH)).symlink_to(SO_PATH)
    out = check_fresh(
        """
        import sys
        sys.path.insert(0, sys.argv[1])
        occupied = sys.argv[2] == "True"
        marker = object()
        if occupied:
            sys.modules["brindlewax"] = marker
        import pkg.brindlewax as module
        print(module.__name__, sys.modules["pkg.brindlewax"] is module,
              sys.modules["brindlewax"] is (marker if occupied else module),
              module.MyTask.__name__)
        """,
        str(tmp_path), str(occupied),
    )
    assert out.split() == ["pkg.brindlewax", "True", "True", "MyTask"]


def pathlib_name(path):
    return path.rsplit("/", 1)[-1]


def test_step_before_constants_fails_without_record_and_retry_succeeds():
    out = check_fresh(
        """
        import sys, types
        registry = types.ModuleType("_wick_3_0_10")
        registry.wick_function_or_method = "not a type"
        sys.modules["_wick_3_0_10"] = registry
        try:
            import brindlewax
        except Exception as exc:
            tb = exc.__traceback__
            files = set()
            while tb is not None:
                files.add(tb.tb_frame.f_code.co_filename)
                tb = tb.tb_next
            print(type(exc).__name__, bool(files & {"src/brindlewax", "<stringsource>"}))
        else:
            print("imported")
        assert "brindlewax" not in sys.modules
        del registry.wick_function_or_method
        import brindlewax
        assert type(brindlewax.MyTask.run) is registry.wick_function_or_method
        assert brindlewax.MyTask.__new__(brindlewax.MyTask).run() == 0
        print("retried")
        """
    )
    assert out.split() == ["TypeError", "False", "retried"]


def test_registration_refused_fails_the_import_with_its_record():
    # sys.modules refuses the new entry: a key there that hashes as "brindlewax" lets the
    # execution's lookup miss, then fails the comparison that the store makes.
    out = check_fresh(
        """
        import _imp, importlib.util, sys, types
        holder = types.ModuleType("wick_runtime")
        holder.cline_in_traceback = True
        sys.modules["wick_runtime"] = holder
        spec = importlib.util.find_spec("brindlewax")
        class Refuses(str):
            compared = 0
            def __hash__(self):
                return hash("brindlewax")
            def __eq__(self, other):
                Refuses.compared += 1
                if Refuses.compared == 2:
                    raise LookupError("refused")
                return False
        sys.modules[Refuses("decoy")] = None
        try:
            _imp.exec_dynamic(_imp.create_dynamic(spec))
        except LookupError as exc:
            tb = exc.__traceback__
            while tb is not None:
                code = tb.tb_frame.f_code
                if code.co_name.startswith("init brindlewax"):
                    print(code.co_name, tb.tb_lineno, code.co_filename)
                tb = tb.tb_next
        assert "brindlewax" not in sys.modules
        import brindlewax
        assert sys.modules["brindlewax"] is brindlewax
        """
    )
    assert out.splitlines() == ["init brindlewax (src/brindlewax:4378) 1 src/brindlewax"]


def test_executions_after_a_failed_one_hold_one_reference_to_builtins():
    # Each execution replaces the failed one's reference with its own: the count stays.
    check_fresh(
        """
        import _imp, builtins, gc, importlib.util, sys
        class RefusesMyTask(str):
            def __hash__(self):
                return hash("MyTask")
            def __eq__(self, other):
                raise LookupError("refused")
        spec = importlib.util.find_spec("brindlewax")
        def failed_execution():
            module = _imp.create_dynamic(spec)
            vars(module)[RefusesMyTask("decoy")] = None
            try:
                _imp.exec_dynamic(module)
            except LookupError:
                pass
            else:
                raise AssertionError("the execution did not fail")
            sys.modules.pop("brindlewax", None)
        failed_execution()
        gc.collect()
        before = sys.getrefcount(builtins)
        for _ in range(3):
            failed_execution()
        import brindlewax
        gc.collect()
        assert sys.getrefcount(builtins) == before, (before, sys.getrefcount(builtins))
        """
    )


def test_finaliser_run_by_releasing_failed_globals_sees_the_new_ones():
    # An execution releases the globals of the failed one before it: the finaliser of a
    # value there runs then, and a task it pickles looks the unpickle global up in the
    # globals that replace them, not in the dict being freed.
    out = check_fresh(
        """
        import _imp, gc, importlib.util, sys
        class Refused(str):
            def __hash__(self):
                return hash(str(self))
            def __eq__(self, other):
                raise LookupError("refused")
        class Pickles:
            def __del__(self):
                print(task.__reduce_wick__()[0])
        spec = importlib.util.find_spec("brindlewax")
        def execution(refused=None, **globals_):
            module = _imp.create_dynamic(spec)
            vars(module).update(globals_)
            if refused is not None:
                vars(module)[Refused(refused)] = None
            try:
                _imp.exec_dynamic(module)
            except LookupError:
                sys.modules.pop("brindlewax", None)
                assert refused is not None
            return module
        # Fails at its last step: its functions keep its globals alive.
        task = execution("__test__").MyTask(3)
        # Fails before it makes functions: only the module state keeps its globals.
        execution("MyTask", finaliser=Pickles(), __wick_unpickle_MyTask="failed")
        gc.collect()
        print("executing")
        assert execution(__wick_unpickle_MyTask="replacing").MyTask is type(task)
        """
    )
    assert out.split() == ["executing", "replacing"]


# For the version the module is built for (that of the interpreter running the tests):
# a running version, the version the warning shows (None: no warning), and its name.
BUILT = sys.version_info[:2]
VERSIONS = {
    (3, 11): [
        (0x030C01F0, "3.12", "3.12.1"),
        (0x030A0CF0, "3.10", "3.10.12"),
        (0x040B0000, "4.11", "4.11.0a0"),
        (0x030B00A1, None, "3.11.0a1"),
        (0x030B02F0, None, "3.11.2"),
        (0x030B07F0, None, "3.11.7"),
        (0x030B03C1, None, "3.11.3rc1"),
        (0x030BFFFF, None, "3.11.255-bits"),
    ],
    (3, 13): [
        (0x030B07F0, "3.11", "3.11.7"),
        (0x030C01F0, "3.12", "3.12.1"),
        (0x030E00A1, "3.14", "3.14.0a1"),
        (0x040D0000, "4.13", "4.13.0a0"),
        (0x030D00A1, None, "3.13.0a1"),
        (0x030D05F0, None, "3.13.5"),
        (0x030D03C1, None, "3.13.3rc1"),
        (0x030DFFFF, None, "3.13.255-bits"),
    ],
    (3, 14): [
        (0x030D05F0, "3.13", "3.13.5"),
        (0x030F00A1, "3.15", "3.15.0a1"),
        (0x040E0000, "4.14", "4.14.0a0"),
        (0x030E00A1, None, "3.14.0a1"),
        (0x030E0AF0, None, "3.14.10"),
        (0x030EFFFF, None, "3.14.255-bits"),
    ],
    (3, 15): [
        (0x030E0AF0, "3.14", "3.14.10"),
        (0x03100000, "3.16", "3.16.0a0"),
        (0x030F00A1, None, "3.15.0a1"),
        (0x030F02F0, None, "3.15.2"),
        (0x030FFFFF, None, "3.15.255-bits"),
    ],
}[BUILT]


@pytest.mark.parametrize("running, shown", [case[:2] for case in VERSIONS],
                         ids=[case[2] for case in VERSIONS])
def test_version_check(running, shown):
    import warnings

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        hooks.check_version(running)
    if shown is None:
        assert caught == []
        return
    message = (f"compile time Python version {BUILT[0]}.{BUILT[1]} of module 'brindlewax' "
               f"does not match runtime version {shown}")
    assert [(w.category, str(w.message)) for w in caught] == [(RuntimeWarning, message)]
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning) as raised:
            hooks.check_version(running)
    assert str(raised.value) == message
