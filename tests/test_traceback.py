"""Traceback records of native failures: the switch, the record itself, the code-object cache."""

import gc
import os
import sys
import weakref

import pytest

import _wick_hooks as hooks
from fresh import check_fresh

INIT = ("brindlewax.MyTask.__init__", 2657, 4, "src/brindlewax")
UNPICKLE = ("brindlewax.__wick_unpickle_MyTask", 3102, 4, "<stringsource>")


def fail(site=INIT, exc=None):
    """Raises `exc` through the hooks with the site's record; returns the exception."""
    exc = ValueError("bad value") if exc is None else exc
    try:
        hooks.raise_with_record(exc, *site)
    except BaseException as caught:  # noqa: BLE001 - whatever the record left pending
        return caught
    raise AssertionError("raise_with_record returned normally")


def entries(exc):
    """(file, line, name) of every traceback entry, outermost first."""
    found = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        found.append((code.co_filename, tb.tb_lineno, code.co_name))
        tb = tb.tb_next
    return found


def record(exc):
    """The entry that the native failure added: the one right after this file's frame."""
    return entries(exc)[1]


def record_code(exc):
    return exc.__traceback__.tb_next.tb_frame.f_code


OFF = ("src/brindlewax", 4, "brindlewax.MyTask.__init__")
ON = ("src/brindlewax", 4, "brindlewax.MyTask.__init__ (src/brindlewax:2657)")


class RaisingBool:
    def __bool__(self):
        raise ZeroDivisionError("truth test fails")


class RebindingBool:
    """Drops the switch's only reference while its truth is being tested."""

    def __bool__(self):
        del sys.modules["wick_runtime"].cline_in_traceback
        return True


SWITCH_VALUES = [
    (lambda: True, ON, "True"),
    (lambda: 1, ON, "one"),
    (lambda: "x", ON, "nonempty-str"),
    (lambda: [1], ON, "nonempty-list"),
    (lambda: False, OFF, "False"),
    (lambda: 0, OFF, "zero"),
    (lambda: "", OFF, "empty-str"),
    (lambda: None, OFF, "None"),
    (RaisingBool, OFF, "raising-bool"),
    (RebindingBool, ON, "bool-drops-switch"),
]


@pytest.mark.parametrize("make, expected", [case[:2] for case in SWITCH_VALUES],
                         ids=[case[2] for case in SWITCH_VALUES])
def test_switch_value_decides_the_implementation_line(switch, make, expected):
    switch(make())
    exc = fail()
    assert (type(exc), str(exc), record(exc)) == (ValueError, "bad value", expected)
    assert exc.__context__ is None and exc.__cause__ is None


def test_absent_switch_is_off_and_created_false(switch):
    switch(KeyError)
    exc = fail()
    assert record(exc) == OFF
    assert sys.modules["wick_runtime"].__dict__["cline_in_traceback"] is False


def test_switch_change_takes_effect_at_the_next_failure(switch):
    seen = []
    for value in (True, False, True, 0, "on"):
        switch(value)
        seen.append(record(fail())[2])
    assert seen == [ON[2], OFF[2], ON[2], OFF[2], ON[2]]


class Flips:
    """A switch whose truth changes in place: its holder's dict is not written."""

    def __init__(self):
        self.on = False

    def __bool__(self):
        return self.on

    def flip(self):
        self.on = not self.on


def toggled(items):
    if items:
        items.clear()
    else:
        items.append(1)


# (case, a switch that is off, the change of its truth in place)
IN_PLACE = [
    ("bool-flips", Flips, Flips.flip),
    ("list-fills-and-empties", list, toggled),
]


@pytest.mark.parametrize("make, toggle", [c[1:] for c in IN_PLACE], ids=[c[0] for c in IN_PLACE])
def test_switch_truth_changed_in_place_takes_effect(switch, make, toggle):
    # The memo holds the switch object, not its truth: every failure tests it again.
    value = make()
    switch(value)
    seen = []
    for _ in range(4):
        seen.append(record(fail())[2])
        toggle(value)
    assert seen == [OFF[2], ON[2], OFF[2], ON[2]]


def holder():
    return sys.modules["wick_runtime"]


# (case, the change made while the memo holds a switch that is on, whether the switch is
# then absent). The switch held is a fresh list: the change frees it.
SWITCH_WRITES = [
    ("delattr", lambda: delattr(holder(), "cline_in_traceback"), True),
    ("dict-pop", lambda: vars(holder()).pop("cline_in_traceback"), True),
    ("setattr", lambda: setattr(holder(), "cline_in_traceback", 0), False),
    ("dict-item", lambda: vars(holder()).__setitem__("cline_in_traceback", ""), False),
    ("dict-update", lambda: vars(holder()).update(cline_in_traceback=[]), False),
]


@pytest.mark.parametrize("change, removed", [c[1:] for c in SWITCH_WRITES],
                         ids=[c[0] for c in SWITCH_WRITES])
def test_switch_written_after_a_failure(switch, change, removed):
    switch([1])
    assert record(fail()) == ON
    change()
    assert record(fail()) == OFF
    if removed:  # absent at the failure: made again, off
        assert vars(holder())["cline_in_traceback"] is False
    assert record(fail()) == OFF


def test_exception_and_earlier_entries_are_kept(switch):
    switch(False)

    def inner():
        raise KeyError("inner")

    try:
        inner()
    except KeyError as caught:
        original = caught
    earlier = entries(original)
    exc = fail(exc=original)
    assert exc is original and type(exc) is KeyError and exc.args == ("inner",)
    assert entries(exc)[1:] == [OFF] + earlier


class NoDict:
    """A switch holder without an instance dictionary."""

    __slots__ = ("answer",)

    def __init__(self, answer):
        self.answer = answer

    @property
    def cline_in_traceback(self):
        return self.answer()


def raise_lookup():
    raise LookupError("switch unreadable")


HOLDERS = [
    (lambda: None, ON, "no-holder-shows"),
    (lambda: NoDict(lambda: True), ON, "attribute-true"),
    (lambda: NoDict(lambda: 0), OFF, "attribute-false"),
    (lambda: NoDict(RaisingBool), OFF, "attribute-truth-raises"),
    (lambda: NoDict(raise_lookup), OFF, "attribute-lookup-raises"),
    (lambda: NoDict(lambda: [].pop()), OFF, "attribute-raises-indexerror"),
]


@pytest.mark.parametrize("make, expected", [case[:2] for case in HOLDERS],
                         ids=[case[2] for case in HOLDERS])
def test_switch_holder_without_dict(make, expected):
    hooks.set_runtime_module(make())
    try:
        exc = fail()
    finally:
        hooks.set_runtime_module(sys.modules["wick_runtime"])
    assert (type(exc), record(exc)) == (ValueError, expected)
    assert exc.__context__ is None


def test_repeated_failure_reuses_one_code_object(switch):
    switch(False)
    site = ("brindlewax.MyTask.run", 3000, 31, "src/brindlewax")
    codes = [record_code(fail(site)) for _ in range(1000)]
    assert all(code is codes[0] for code in codes)
    count, _, keys = hooks.cache_state()
    assert keys.count(31) == 1
    switch(True)
    codes = [record_code(fail(site)) for _ in range(1000)]
    assert all(code is codes[0] for code in codes)
    assert hooks.cache_state()[0] == count + 1


def test_same_source_line_two_operations_each_named(switch):
    switch(False)
    first, second = fail(INIT), fail(UNPICKLE)
    assert record(first) == ("src/brindlewax", 4, "brindlewax.MyTask.__init__")
    assert record(second) == ("<stringsource>", 4, "brindlewax.__wick_unpickle_MyTask")
    # The later one owns key 4: it is reused, the earlier one is made anew.
    later = record_code(second)
    assert record_code(fail(UNPICKLE)) is later
    assert record_code(fail(INIT)) is not record_code(first)
    assert record(fail(INIT)) == record(first)


def test_replaced_code_object_leaves_the_cache_before_it_is_released(switch):
    # A record for another operation of the same source line replaces the cache's code
    # object. Releasing the old one can run a weak-reference callback, and a failure in it
    # looks the same key up: it must find the new code object, not the one being freed.
    switch(False)
    first = ("brindlewax.first", 10, 9001, "src/brindlewax")
    second = ("brindlewax.second", 20, 9001, "src/brindlewax")
    in_callback = []
    released = weakref.ref(record_code(fail(first)),
                           lambda _: in_callback.append(record_code(fail(second))))
    gc.collect()  # the record's frame is in a cycle with its exception: only the cache is left
    assert released() is not None
    replacing = record_code(fail(second))
    assert released() is None
    assert len(in_callback) == 1 and in_callback[0] is replacing
    assert record_code(fail(second)) is replacing


class SubAttributeError(AttributeError):
    pass


class Lookups:
    plain = "here"

    @property
    def failing(self):
        raise KeyError("not an attribute error")

    @property
    def missing_sub(self):
        raise SubAttributeError("gone")


class CustomGetattr:
    """A type with its own tp_getattro."""

    def __getattribute__(self, name):
        if name == "present":
            return 42
        if name == "wrong":
            raise RuntimeError("lookup broke")
        raise SubAttributeError(name)


GET_ATTR = [
    (Lookups(), "plain", (True, "here"), "generic-found"),
    (Lookups(), "nothing", (False, None), "generic-absent"),
    (Lookups(), "missing_sub", (False, None), "generic-subclass-absent"),
    (Lookups(), "failing", KeyError, "generic-other-error"),
    (CustomGetattr(), "present", (True, 42), "custom-found"),
    (CustomGetattr(), "nothing", (False, None), "custom-subclass-absent"),
    (CustomGetattr(), "wrong", RuntimeError, "custom-other-error"),
    (sys, "no_such_attribute", (False, None), "module-absent"),
]


@pytest.mark.parametrize("obj, name, expected", [case[:3] for case in GET_ATTR],
                         ids=[case[3] for case in GET_ATTR])
def test_get_attr_or_absent(obj, name, expected):
    if isinstance(expected, type):
        with pytest.raises(expected):
            hooks.get_attr_or_absent(obj, name)
    else:
        assert hooks.get_attr_or_absent(obj, name) == expected


def test_cache_grows_by_64_and_keeps_keys_ascending():
    check_fresh(
        """
        import random, sys
        import _wick_hooks as hooks
        sys.modules["wick_runtime"].cline_in_traceback = False
        lines = list(range(1, 66))
        random.Random(7).shuffle(lines)
        def fail(line):
            try:
                hooks.raise_with_record(ValueError(), "f", 10, line, "src/brindlewax")
            except ValueError:
                pass
        assert hooks.cache_state() == (0, 0, [])
        for line in lines[:64]:
            fail(line)
        count, capacity, keys = hooks.cache_state()
        assert (count, capacity) == (64, 64) and keys == sorted(lines[:64]), (count, capacity, keys)
        fail(lines[64])
        assert hooks.cache_state() == (65, 128, list(range(1, 66))), hooks.cache_state()
        for line in lines:
            fail(line)
        assert hooks.cache_state() == (65, 128, list(range(1, 66)))
        """
    )


@pytest.mark.parametrize("filled", [0, 64], ids=["first-array", "growth"])
def test_cache_keeps_its_keys_when_growing_it_fails(filled):
    # Each allocation of the next insertion fails in turn, the cache's own among them (its
    # first array, or the array grown past 64 entries): until one succeeds, the cache
    # keeps the entries it had, still found.
    check_fresh(
        f"""
        import sys
        import _testcapi
        import _wick_hooks as hooks
        sys.modules["wick_runtime"].cline_in_traceback = False
        def fail(line, k=None):
            exc = ValueError()
            if k is not None:
                _testcapi.set_nomemory(k, k + 1)
            try:
                hooks.raise_with_record(exc, "f", 10, line, "src/brindlewax")
            except BaseException as caught:
                return caught
            finally:
                _testcapi.remove_mem_hooks()
        lines = range(1, {filled} + 1)
        codes = [fail(line).__traceback__.tb_next.tb_frame.f_code for line in lines]
        full = hooks.cache_state()
        assert full == ({filled}, {filled}, list(lines)), full
        for k in range(1000):
            fail({filled} + 1, k)
            if hooks.cache_state()[0] == {filled} + 1:
                break
            assert hooks.cache_state() == full, (k, hooks.cache_state())
        grown = ({filled} + 1, {filled} + 64, list(range(1, {filled} + 2)))
        assert hooks.cache_state() == grown, hooks.cache_state()
        assert k > 0
        again = [fail(line).__traceback__.tb_next.tb_frame.f_code for line in lines]
        assert all(a is b for a, b in zip(again, codes))
        """
    )


# The debug allocator fills new memory with 0xCD bytes: the entry past the last in use
# then holds this key, and a read of it would find a code object there.
UNWRITTEN_KEY = 0xCDCDCDCD - 2**32


def test_cache_never_reads_the_entry_past_its_last():
    check_fresh(
        f"""
        import sys
        import _wick_hooks as hooks
        sys.modules["wick_runtime"].cline_in_traceback = True
        def fail(line):
            try:
                hooks.raise_with_record(ValueError(), "f", line, 4, "src/brindlewax")
            except ValueError as exc:
                return exc.__traceback__.tb_next.tb_frame.f_code
        # Shown implementation lines are keyed by their negation: the first key is below
        # the pattern, the second is the pattern itself, past the last entry.
        below = fail({-UNWRITTEN_KEY + 1})
        code = fail({-UNWRITTEN_KEY})
        assert code is not below and code.co_name.endswith(":{-UNWRITTEN_KEY})"), code.co_name
        assert hooks.cache_state() == (2, 64, [{UNWRITTEN_KEY - 1}, {UNWRITTEN_KEY}]), hooks.cache_state()
        assert fail({-UNWRITTEN_KEY}) is code
        """,
        env={**os.environ, "PYTHONMALLOC": "debug"},
    )


def test_switch_on_and_off_entries_of_one_site_are_distinct_keys():
    check_fresh(
        """
        import sys
        import _wick_hooks as hooks
        holder = sys.modules["wick_runtime"]
        def fail():
            try:
                hooks.raise_with_record(ValueError(), "brindlewax.MyTask.__init__", 2657, 4,
                                        "src/brindlewax")
            except ValueError as exc:
                return exc.__traceback__.tb_next.tb_frame.f_code
        holder.cline_in_traceback = False
        off = fail()
        holder.cline_in_traceback = True
        on = fail()
        assert hooks.cache_state() == (2, 64, [-2657, 4]), hooks.cache_state()
        holder.cline_in_traceback = False
        assert fail() is off
        holder.cline_in_traceback = True
        assert fail() is on
        """
    )


# The same records through brindlewax's own failures (its own copy of the cache).
def construct_without_data():
    from brindlewax import MyTask

    try:
        MyTask()
    except TypeError as exc:
        return exc
    raise AssertionError("MyTask() did not fail")


@pytest.mark.parametrize("value, expected", [(False, OFF), (True, ON)], ids=["off", "on"])
def test_task_construction_failure_record(switch, value, expected):
    switch(value)
    exc = construct_without_data()
    assert (str(exc), record(exc)) == ("__init__() takes exactly 1 positional argument (0 given)",
                                       expected)
    codes = [record_code(construct_without_data()) for _ in range(1000)]
    assert all(code is codes[0] for code in codes)


def test_first_task_failure_creates_the_switch():
    out = check_fresh(
        """
        import sys
        from brindlewax import MyTask
        holder = sys.modules["wick_runtime"]
        assert "cline_in_traceback" not in vars(holder)
        try:
            MyTask()
        except TypeError as exc:
            tb = exc.__traceback__.tb_next
            print(tb.tb_frame.f_code.co_filename, tb.tb_lineno, tb.tb_frame.f_code.co_name)
        print(vars(holder)["cline_in_traceback"])
        """
    )
    assert out.splitlines() == ["src/brindlewax 4 brindlewax.MyTask.__init__", "False"]


def test_record_kept_when_module_globals_lack_builtins():
    # The synthetic frame's builtins come from the interpreter when the globals have none.
    out = check_fresh(
        """
        import traceback
        import brindlewax
        del brindlewax.__builtins__
        try:
            brindlewax.MyTask()
        except TypeError as exc:
            last = traceback.extract_tb(exc.__traceback__)[-1]
            print(last.filename, last.lineno, last.name)
        """
    )
    assert out.splitlines() == ["src/brindlewax 4 brindlewax.MyTask.__init__"]
