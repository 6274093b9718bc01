"""Emptying the interpreter's free lists, for the sweeps that need allocations to fail.

Imports nothing of brindlewax: the import sweep empties them before the module exists.
"""

# The interpreter's free lists of tuples (by size), dicts and lists hold at most these
# many (3.11 and 3.13 alike). An object taken from one is no allocation to the collector,
# so a call that makes its tuples and dicts there would meet no collection, nor an
# allocation that fails: the sweeps that need them to allocate empty the lists first, into
# objects kept until the call returns.
FREE_LIST_LENGTH = {"tuple": 2000, "dict": 80, "list": 80}


def empty_free_lists():
    """Takes every tuple of 1 to 4 items (the sizes the module makes), dict and list that
    the free lists hold: the objects made after these, until they are released, are
    allocations, which the collector counts and an allocation failure can strike."""
    n, m = FREE_LIST_LENGTH["tuple"], FREE_LIST_LENGTH["dict"]
    return ([[i] for i in range(FREE_LIST_LENGTH["list"])], [{i: i} for i in range(m)],
            [(i,) for i in range(n)], [(i, i) for i in range(n)],
            [(i, i, i) for i in range(n)], [(i, i, i, i) for i in range(n)])
