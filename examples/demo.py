"""A tour of brindlewax: tasks, wrap-around, overrides reached natively, pickling, tracebacks.

tools/demo builds the module and the native example consumer (examples/consumer) and runs
this file with both on the path.
"""

import pickle
import sys
import traceback

import brindlewax
from brindlewax import MyTask

import task_runner  # examples/consumer: calls MyTask's run through its method table


def section(title: str) -> None:
    print(f"\n== {title}")


def show(expression: str, value: object) -> None:
    print(f"{expression:<44} -> {value!r}")


class Offset(MyTask):
    """A task whose run adds an offset, kept in the instance dictionary."""

    def __init__(self, data: int, offset: int) -> None:
        super().__init__(data)
        self.offset = offset

    def run(self) -> int:
        return super().run() + self.offset


class Broken(MyTask):
    """A task whose run returns something that is not an integer."""

    def run(self) -> int:
        return "not a number"  # type: ignore[return-value]


def construction() -> None:
    section("construction: MyTask(data) holds a 32-bit signed integer")
    show("MyTask(5).run()", MyTask(5).run())
    show("MyTask(data=-3).run()", MyTask(data=-3).run())
    show("MyTask(2.9).run()   # through float.__int__", MyTask(2.9).run())
    for bad in ("MyTask()", "MyTask('5')", "MyTask(2**31)"):
        try:
            eval(bad)
        except (TypeError, OverflowError) as error:
            show(bad, error)


def wrap_around() -> None:
    section("wrap-around: run() doubles in 32-bit two's complement")
    for data in ("2**30", "2**31 - 1", "-2**31", "-3"):
        show(f"MyTask({data}).run()", MyTask(eval(data)).run())


def native_calls() -> None:
    section("a subclass override reached natively (examples/consumer, task_runner)")
    task = Offset(5, offset=1)
    show("Offset(5, offset=1).run()", task.run())
    show("task_runner.run(Offset(5, offset=1))", task_runner.run(task))
    show("task_runner.run_direct(Offset(5, offset=1))", task_runner.run_direct(task))
    show("task_runner.run(MyTask(5))", task_runner.run(MyTask(5)))
    show("task_runner.total([MyTask(1), Offset(1, 100)])",
         task_runner.total([MyTask(1), Offset(1, offset=100)]))


def pickling() -> None:
    section("pickling: the layout checksum and the instance dictionary travel")
    reduction = MyTask(5).__reduce__()
    show("MyTask(5).__reduce__()", reduction)
    show("  its layout checksum", hex(reduction[1][1]))
    copy = pickle.loads(pickle.dumps(MyTask(-7)))
    show("pickle round trip of MyTask(-7), run()", copy.run())
    task = Offset(20, offset=2)
    task.label = "kept"
    copy = pickle.loads(pickle.dumps(task))
    show("round trip of Offset(20, offset=2), run()", copy.run())
    show("  its instance dictionary", copy.__dict__)
    try:
        brindlewax.__wick_unpickle_MyTask(MyTask, 0xFF, None)
    except pickle.PickleError as error:
        show("a pickle of another layout (checksum 0xff)", error)


def tracebacks() -> None:
    section("tracebacks: records of the failing operation")
    runtime = sys.modules["wick_runtime"]  # the switch lives in this shared module

    def fail_and_show(call) -> None:
        try:
            call()
        except Exception as error:
            print("".join(traceback.format_exception(error)).rstrip())

    for switch in (False, True):
        runtime.cline_in_traceback = switch
        print(f"\n-- wick_runtime.cline_in_traceback = {switch}: MyTask()")
        fail_and_show(lambda: MyTask())
    print("\n-- switch still on, a native call whose override returns a str: task_runner.run(Broken(1))")
    fail_and_show(lambda: task_runner.run(Broken(1)))
    runtime.cline_in_traceback = False


def main() -> None:
    print(f"brindlewax from {brindlewax.__file__}")
    construction()
    wrap_around()
    native_calls()
    pickling()
    tracebacks()


if __name__ == "__main__":
    main()
