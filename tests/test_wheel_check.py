"""tools/wheel.py, the wheel audit of tools/dist: tags it derives, retagging, what it refuses."""

import base64
import hashlib
import importlib.util
import pathlib
import re
import subprocess
import sys
import sysconfig
import zipfile

import pytest

import brindlewax

ROOT = pathlib.Path(__file__).resolve().parent.parent
SO_PATH = pathlib.Path(brindlewax.__file__)
MUSL = sysconfig.get_config_var("EXT_SUFFIX").endswith("-linux-musl.so")
EXPECTED_TAGS = "musllinux_1_2_x86_64" if MUSL else "manylinux_2_17_x86_64.manylinux2014_x86_64"

spec = importlib.util.spec_from_file_location("wheel_tool", ROOT / "tools" / "wheel.py")
wheel_tool = importlib.util.module_from_spec(spec)
spec.loader.exec_module(wheel_tool)

# The tool audits the object as shipped; a sanitizer build links its runtime.
pytestmark = pytest.mark.skipif(
    any(name.startswith("libasan") for name in wheel_tool.needed_libraries(SO_PATH)),
    reason="a sanitizer build's linkage is not the shipped one (the other builds run these)")

LICENCE = (ROOT / "LICENSE").read_bytes()
METADATA = (b"Metadata-Version: 2.1\nName: brindlewax\nVersion: 0.1.0\nLicense: MIT\n"
            b"Classifier: License :: OSI Approved :: MIT License\n")
# What the build backend writes when the License field names a file: its whole text.
METADATA_WHOLE_LICENCE = METADATA.replace(
    b"License: MIT\n", b"License: " + LICENCE.rstrip().replace(b"\n", b"\n        ") + b"\n")


def digest(data: bytes) -> str:
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def make_wheel(directory: pathlib.Path, platform: str = "linux_x86_64", *, extension: bytes | None = None,
               drop: str | None = None, after_record: dict[str, bytes] | None = None,
               metadata: bytes = METADATA) -> pathlib.Path:
    """A wheel as the build backend writes it, around the module under test."""
    info = "brindlewax-0.1.0.dist-info"
    files = {
        SO_PATH.name: extension if extension is not None else SO_PATH.read_bytes(),
        "brindlewax.pyi": (ROOT / "src" / "brindlewax").read_bytes(),
        f"{info}/METADATA": metadata,
        f"{info}/LICENSE": LICENCE,
        f"{info}/WHEEL": ("Wheel-Version: 1.0\nGenerator: meson\nRoot-Is-Purelib: false\n"
                          + "".join(f"Tag: cp311-cp311-{tag}\n" for tag in platform.split("."))).encode(),
    }
    files.pop(drop, None)
    record = "".join(f"{name},{digest(data)},{len(data)}\n" for name, data in files.items())
    record += f"{info}/RECORD,,\n"
    files.update(after_record or {})
    path = directory / f"brindlewax-0.1.0-cp311-cp311-{platform}.whl"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in files.items():
            archive.writestr(name, data)
        archive.writestr(f"{info}/RECORD", record)
    return path


def failures(path: pathlib.Path) -> list[str]:
    return [what for passed, what in wheel_tool.check(path) if not passed]


def test_tag_retag_and_check(tmp_path):
    built = make_wheel(tmp_path)
    tags = subprocess.run([sys.executable, str(ROOT / "tools" / "wheel.py"), "tag", str(built)],
                          check=True, capture_output=True, text=True).stdout.strip()
    assert tags == EXPECTED_TAGS
    # The backend's own tag names no C library: the check refuses it.
    assert any("not a manylinux or musllinux tag" in what for what in failures(built))
    retagged = wheel_tool.retag(built, tags)
    assert retagged.name == f"brindlewax-0.1.0-cp311-cp311-{tags}.whl" and not built.exists()
    assert failures(retagged) == []
    assert retagged.stat().st_mode & 0o777 == 0o644
    with zipfile.ZipFile(retagged) as archive:
        wheel_file = archive.read("brindlewax-0.1.0.dist-info/WHEEL").decode()
        assert archive.read(SO_PATH.name) == SO_PATH.read_bytes()
    assert [line for line in wheel_file.splitlines() if line.startswith("Tag:")] == [
        f"Tag: cp311-cp311-{tag}" for tag in tags.split(".")]
    # An independent reader of RECORD: Debian's wheel verifies every hash on unpacking.
    if importlib.util.find_spec("wheel") is not None:
        subprocess.run([sys.executable, "-m", "wheel", "unpack", "-d", str(tmp_path / "unpacked"),
                        str(retagged)], check=True, capture_output=True)


def test_retag_adds_the_licence_file_the_backend_left_out(tmp_path):
    # With a short License field the backend here writes no licence file into the wheel.
    built = make_wheel(tmp_path, drop="brindlewax-0.1.0.dist-info/LICENSE")
    assert any("the licence file is inside" in what for what in failures(built))
    retagged = wheel_tool.retag(built, EXPECTED_TAGS)
    assert failures(retagged) == []
    with zipfile.ZipFile(retagged) as archive:
        names = archive.namelist()
        assert archive.read("brindlewax-0.1.0.dist-info/LICENSE") == LICENCE
        assert archive.getinfo("brindlewax-0.1.0.dist-info/LICENSE").external_attr >> 16 == 0o100644
    assert names[-1] == "brindlewax-0.1.0.dist-info/RECORD"
    # A wheel that has its licence file keeps it as it is, and gets no second one.
    again = wheel_tool.retag(retagged, EXPECTED_TAGS)
    with zipfile.ZipFile(again) as archive:
        assert archive.namelist() == names


def other_extension() -> bytes:
    # A test extension of the same interpreter: it exports its own entry point instead.
    return pathlib.Path(importlib.util.find_spec("_wick_hooks").origin).read_bytes()


OTHER_C_LIBRARY = "manylinux_2_17_x86_64" if MUSL else "musllinux_1_2_x86_64"
# fault: (how the wheel is made, its platform tag, the parts of the check that fail)
FAULTS = {
    "a file changed after RECORD": (
        {"after_record": {"brindlewax.pyi": b"changed\n"}}, EXPECTED_TAGS, ["RECORD hashes"]),
    "no licence file": (
        {"drop": "brindlewax-0.1.0.dist-info/LICENSE"}, EXPECTED_TAGS, ["the licence file is inside"]),
    "the licence's whole text as the License field": (
        {"metadata": METADATA_WHOLE_LICENCE}, EXPECTED_TAGS, ["the License field is one short line"]),
    "an extension exporting another entry point": (
        {"extension": "other"}, EXPECTED_TAGS, ["exports only"]),
    "a tag for the other C library": (
        {}, OTHER_C_LIBRARY, ["needs only the C library", "its suffix is the"]
        + ([] if MUSL else ["no symbol versions (musl has none)"])),
}
if not MUSL:
    FAULTS["a glibc older than the symbols need"] = (
        {}, "manylinux_2_12_x86_64.manylinux2010_x86_64", ["no symbol version newer than glibc 2.12"])


@pytest.mark.parametrize("fault", list(FAULTS), ids=list(FAULTS))
def test_check_names_each_fault(tmp_path, fault):
    options, platform, expected = FAULTS[fault]
    if options.get("extension") == "other":
        options = {"extension": other_extension()}
    found = failures(make_wheel(tmp_path, platform, **options))
    assert len(found) == len(expected), found
    assert all(any(part in what for what in found) for part in expected), found


def test_the_release_notes_show_the_check_as_it_prints(tmp_path):
    # docs/release.md shows the log of tools/dist's wheel check: its check of the wheel for
    # this module's interpreter and C library must be what the check prints for it now.
    if sys.version_info[:2] != (3, 11):
        pytest.skip("the wheels made here are cp311 ones")
    if hasattr(sys, "gettotalrefcount"):
        pytest.skip("a debug interpreter's module has a suffix of its own, which no wheel ships")
    sample = re.search(r"^```\nwheel check: .*?^```$", (ROOT / "docs" / "release.md").read_text(),
                       re.MULTILINE | re.DOTALL).group(0)
    blocks = re.findall(r"^wheel check: (\S+\.whl)\n((?:  .*\n)+)", sample, re.MULTILINE)
    assert sorted((name.split("-")[2], name.split("-")[4][:4]) for name, _ in blocks) == [
        ("cp311", "many"), ("cp311", "musl"), ("cp313", "many"), ("cp313", "musl"),
        ("cp314", "many"), ("cp315", "many")]
    wheel = wheel_tool.retag(make_wheel(tmp_path), EXPECTED_TAGS)
    done = subprocess.run([sys.executable, str(ROOT / "tools" / "wheel.py"), "check", str(wheel)],
                          capture_output=True, text=True)
    shown = dict(blocks)[wheel.name]
    assert done.stdout == f"wheel check: {wheel.name}\n{shown}wheel check: passed\n"
