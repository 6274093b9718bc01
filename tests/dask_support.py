"""Whether Dask can run here: it needs typing_extensions, and Debian's copy subclasses
typing.TypeVar, which 3.13 refuses (a TypeError at import, not an ImportError)."""

import sys

import pytest


def skip_without_dask():
    """Skips the calling test (or module) where Dask cannot import, saying why."""
    if sys.version_info >= (3, 13):
        try:
            import typing_extensions  # noqa: F401
        except Exception as exc:
            pytest.skip(f"Dask cannot import here: typing_extensions fails on "
                        f"{sys.version.split()[0]}: {exc!r}", allow_module_level=True)
    pytest.importorskip("distributed")
