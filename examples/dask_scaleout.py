"""Tasks spread over Dask worker processes on this machine; the products come back.

Needs distributed and cloudpickle (Debian: python3-distributed, python3-cloudpickle) and
brindlewax importable by every worker (installed, or on PYTHONPATH).
"""

import distributed

from brindlewax import MyTask


class Offset(MyTask):
    """Defined in __main__, so it reaches the workers by value, instance dict included."""

    def __init__(self, data: int, offset: int) -> None:
        super().__init__(data)
        self.offset = offset

    def run(self) -> int:
        return super().run() + self.offset


def main() -> None:
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=":0") as cluster, \
            distributed.Client(cluster) as client:
        tasks = [MyTask(d) for d in range(10)]
        print(client.gather(client.map(MyTask.run, tasks)))
        offsets = [Offset(d, offset=100) for d in range(10)]
        print(client.gather(client.map(Offset.run, offsets)))
        # Tasks made on a worker come back as tasks.
        made = client.gather(client.submit(lambda: [MyTask(2**30), Offset(1, offset=5)]))
        print([task.run() for task in made])


# Worker processes import this file again; only the program itself starts a cluster.
if __name__ == "__main__":
    main()
