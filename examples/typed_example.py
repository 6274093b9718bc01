"""Typed use of brindlewax, checked by mypy --strict against the stub brindlewax.pyi.

Run it as a program, too: python examples/typed_example.py
"""

from __future__ import annotations

import pickle

from brindlewax import MyTask


class Scaled(MyTask):
    """A subclass that replaces run; native callers of the method table reach it too."""

    def __init__(self, data: int, factor: int) -> None:
        super().__init__(data)
        self.factor = factor

    def run(self) -> int:
        return super().run() * self.factor


def products(tasks: list[MyTask]) -> list[int]:
    return [task.run() for task in tasks]


def round_trip(task: MyTask) -> MyTask:
    copy: MyTask = pickle.loads(pickle.dumps(task))
    return copy


def main() -> None:
    tasks: list[MyTask] = [MyTask(5), MyTask(data=2**30), Scaled(3, factor=10)]
    results: list[int] = products(tasks)
    print(results)  # [10, -2147483648, 60]
    print(products([round_trip(task) for task in tasks]))


if __name__ == "__main__":
    main()
