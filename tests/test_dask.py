"""Tasks shipped to Dask worker processes and their results brought back."""

import os
import pathlib
import sys

import pytest

from dask_support import skip_without_dask

skip_without_dask()
distributed = pytest.importorskip("distributed")
cloudpickle = pytest.importorskip("cloudpickle")

from brindlewax import MyTask  # noqa: E402

# The cluster's own event-loop set-up warns under this tornado; it is not ours to fix.
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")

# Seconds for the cluster to start and for each batch of results: a guard against a hang,
# far beyond what worker start-up takes even on a loaded two-core machine.
TIMEOUT = 300


class Offset(MyTask):
    """Defined here, so it reaches the workers by value: its state is its instance dict."""

    def __init__(self, data, offset):
        super().__init__(data)
        self.offset = offset

    def run(self):
        return super().run() + self.offset

    def shifted(self, by):
        return Offset(MyTask.run(self) // 2 + by, self.offset)


def importable(name):
    import importlib.util
    return importlib.util.find_spec(name) is not None


def product(data):
    return (data * 2 + 2**31) % 2**32 - 2**31


DATA = [0, 5, -3, 2**30, 2**31 - 1, -2**31]


def start_cluster():
    """Two worker processes that cannot import this module: its classes reach them by value
    (a task that went by reference would pass as well)."""
    here = str(pathlib.Path(__file__).resolve().parent)
    # Spawned workers start from this process's sys.path and PYTHONPATH.
    saved_path, saved_sys_path = os.environ.get("PYTHONPATH", ""), sys.path[:]
    os.environ["PYTHONPATH"] = os.pathsep.join(
        entry for entry in saved_path.split(os.pathsep) if entry and entry != here)
    sys.path[:] = [entry for entry in sys.path if entry != here]
    try:
        return distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
            dashboard_address=":0", protocol="tcp", timeout=TIMEOUT)
    finally:
        os.environ["PYTHONPATH"] = saved_path
        sys.path[:] = saved_sys_path


@pytest.fixture(scope="module")
def client():
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    try:
        with start_cluster() as cluster, distributed.Client(cluster, timeout=TIMEOUT) as client:
            yield client
    finally:
        cloudpickle.unregister_pickle_by_value(sys.modules[__name__])


def gather(client, futures):
    distributed.wait(futures, timeout=TIMEOUT)
    return client.gather(futures)


def scatter(client, tasks):
    # Scattered one by one, each task is pickled on its own, and so by value; inside a
    # task's argument tuple it would be pickled by reference to this module.
    return client.scatter(tasks, timeout=TIMEOUT)


def test_run_on_workers(client):
    tasks = [MyTask(data) for data in DATA]
    subclassed = scatter(client, [Offset(data, offset=7) for data in DATA])
    assert len(client.scheduler_info()["workers"]) == 2
    assert not any(client.run(importable, __name__).values())

    assert gather(client, client.map(MyTask.run, tasks)) == [product(d) for d in DATA]
    # The class's own run on subclass instances: twice data, whatever the override says.
    assert gather(client, client.map(MyTask.run, subclassed)) == [product(d) for d in DATA]
    # The override reads offset: the instance dictionary travelled with the task.
    assert gather(client, client.map(Offset.run, subclassed)) == [product(d) + 7 for d in DATA]


def test_tasks_made_on_workers_come_back(client):
    sent = scatter(client, [Offset(d, offset=1) for d in (1, 2, 3)])
    made = gather(client, client.map(Offset.shifted, sent, by=10))
    assert [type(task).__name__ for task in made] == ["Offset"] * 3
    assert [(MyTask.run(task), task.offset) for task in made] == [(22, 1), (24, 1), (26, 1)]
