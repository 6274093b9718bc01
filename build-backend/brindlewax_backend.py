"""The project's build backend: meson-python's, with editable installs refused where the
installed meson-python cannot make them.

meson-python before 0.13 (Debian 12 has 0.12) has no editable installs. pip then falls
back on a route of its own that reports success, installs nothing importable and leaves an
egg-info directory in the source tree. Offering the hook and refusing in it stops pip at
once with a message that names the development loop instead.
"""

import mesonpy
from mesonpy import build_sdist, build_wheel, get_requires_for_build_sdist, get_requires_for_build_wheel

NO_EDITABLE = """\
brindlewax cannot be installed in editable mode with this meson-python ({version}), which has
no editable installs. For work on the source tree, build it and put the build on the path:

    meson setup build/dev -Dpython=/usr/bin/python3 && ninja -C build/dev
    PYTHONPATH=build/dev /usr/bin/python3 -c "import brindlewax"

(ninja -C build/dev again after each change), or run tools/test, which builds and tests.
To install into an environment, leave out -e: pip install --no-build-isolation .
"""

if hasattr(mesonpy, "build_editable"):
    from mesonpy import build_editable
    if hasattr(mesonpy, "get_requires_for_build_editable"):
        from mesonpy import get_requires_for_build_editable
    if hasattr(mesonpy, "prepare_metadata_for_build_editable"):
        from mesonpy import prepare_metadata_for_build_editable
else:
    def _refuse() -> None:
        raise SystemExit(NO_EDITABLE.format(version=getattr(mesonpy, "__version__", "unknown")))

    # Whichever of the editable hooks a frontend calls first stops it.
    def get_requires_for_build_editable(config_settings=None):
        _refuse()

    def prepare_metadata_for_build_editable(metadata_directory, config_settings=None):
        _refuse()

    def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
        _refuse()
