"""The pure-Python peer: the task as an ordinary class, pickled the default way."""


def _as_int(value):
    # The same conversions as the native task: an integer, or an object with __int__.
    convert = getattr(type(value), "__index__", None) or getattr(type(value), "__int__", None)
    if convert is None:
        raise TypeError("an integer is required")
    return int(convert(value))


class PureTask:
    def __init__(self, data):
        if type(data) is not int:
            data = _as_int(data)
        if not -0x80000000 <= data <= 0x7FFFFFFF:
            raise OverflowError("value too large to convert to int")
        self.data = data

    def run(self):
        return ((self.data * 2 + 0x80000000) & 0xFFFFFFFF) - 0x80000000
