"""Task classes whose pickles are stored in tests/data: their module and names are part of
those pickles, so neither may move or be renamed."""

from brindlewax import MyTask


class StoredTask(MyTask):
    """A Python subclass: its instances carry an instance dictionary in their state."""
