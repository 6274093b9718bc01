"""The memos of dict contents (the module global of the reductions, the switch, the run
dispatch): every change is seen at the next call, whether or not the interpreter has a dict
watcher left for brindlewax to follow its dicts with (3.14 on; before, version tags)."""

import json
import sys

import pytest

from fresh import check_fresh

SEQUENCE = """
import ctypes, json, sys
if sys.argv[1] == "taken":
    # Every dict watcher the interpreter has left is taken before brindlewax asks for one.
    callback_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.py_object,
                                     ctypes.py_object, ctypes.py_object)
    callback = callback_type(lambda *event: 0)
    add_watcher = ctypes.pythonapi.PyDict_AddWatcher
    add_watcher.argtypes, add_watcher.restype = [callback_type], ctypes.c_int
    while True:
        try:
            add_watcher(callback)
        except RuntimeError:
            break

import _wick_consumer as consumer
import brindlewax
from brindlewax import MyTask

seen = []
def look(label, value):
    seen.append([label, value])

class Sub(MyTask):
    pass

unpickle = brindlewax.__wick_unpickle_MyTask
task, sub = MyTask(1), Sub(2)
for _ in range(2):
    look("global", [task.__reduce__()[0] is unpickle, sub.__reduce__()[0] is unpickle])
brindlewax.__wick_unpickle_MyTask = "rebound"
look("rebound", [task.__reduce__()[0], sub.__reduce__()[0]])
brindlewax.__wick_unpickle_MyTask = unpickle
look("restored", task.__reduce__()[0] is unpickle)

runtime = sys.modules["wick_runtime"]
def record():
    try:
        MyTask("x")
    except TypeError as error:
        entry = error.__traceback__
        while entry.tb_next is not None:
            entry = entry.tb_next
        return entry.tb_frame.f_code.co_name
for value in (False, True, True, False):
    runtime.cline_in_traceback = value
    look("switch", record())

for _ in range(2):
    look("run", consumer.run(sub, 0))
Sub.run = lambda self: 7
look("class-override", consumer.run(sub, 0))
sub.run = lambda: 5
look("instance-override", consumer.run(sub, 0))
del sub.run
look("instance-dropped", consumer.run(sub, 0))
del Sub.run
look("class-dropped", consumer.run(sub, 0))
print(json.dumps(seen))
"""

OFF = "brindlewax.MyTask.__init__"
ON = "brindlewax.MyTask.__init__ (src/brindlewax:2653)"
EXPECTED = [
    ["global", [True, True]], ["global", [True, True]],
    ["rebound", ["rebound", "rebound"]], ["restored", True],
    ["switch", OFF], ["switch", ON], ["switch", ON], ["switch", OFF],
    ["run", 4], ["run", 4], ["class-override", 7], ["instance-override", 5],
    ["instance-dropped", 7], ["class-dropped", 4],
]


@pytest.mark.skipif(sys.version_info < (3, 12), reason="dict watchers came with 3.12")
@pytest.mark.parametrize("watchers", ["free", "taken"])
def test_every_change_is_seen_at_the_next_call(watchers):
    assert json.loads(check_fresh(SEQUENCE, watchers)) == EXPECTED
