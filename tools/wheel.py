#!/usr/bin/python3
"""The project's own wheel audit: the platform tag a built wheel earns, retagging, the check.

usage:
    wheel.py tag WHEEL           prints the platform tags that the wheel's extension allows
    wheel.py retag WHEEL TAGS    rewrites WHEEL, RECORD and the file name, adds the project's
                                 licence file when the wheel has none; prints the new path
    wheel.py check WHEEL...      checks each wheel; exits 1 when any part of any check fails

TAGS is a dotted set of platform tags, as in a wheel's file name. Needs binutils (readelf, nm).
"""

import base64
import csv
import hashlib
import io
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import zipfile

EXPORTS = {"PyInit_brindlewax", "__wick_module_is_main_brindlewax"}
C_LIBRARIES = {"glibc": "libc.so.6", "musl": "libc.so"}
EXT_SUFFIXES = {"glibc": "-x86_64-linux-gnu.so", "musl": "-x86_64-linux-musl.so"}
# The glibc baselines that manylinux platforms are defined for: a tag names one of these,
# since a platform's policy (its libraries and symbol versions) is defined only for them.
MANYLINUX = [(2, 5), (2, 12), (2, 17), (2, 24), (2, 27), (2, 28), (2, 31), (2, 34), (2, 35)]
LEGACY = {(2, 5): "manylinux1", (2, 12): "manylinux2010", (2, 17): "manylinux2014"}
MUSL_LOADER = "/lib/ld-musl-x86_64.so.1"
# The project's licence, which the build backend here puts into a wheel only when the
# metadata's License field carries its whole text.
LICENCE = pathlib.Path(__file__).resolve().parent.parent / "LICENSE"


def tool(*command: str) -> str:
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def needed_libraries(path: pathlib.Path) -> list[str]:
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", tool("readelf", "-d", str(path)))


def symbol_versions(path: pathlib.Path) -> dict[str, set[str]]:
    """{file: versions} that the object needs (readelf's version-needs section)."""
    needs: dict[str, set[str]] = {}
    current = None
    for line in tool("readelf", "-V", "-W", str(path)).splitlines():
        if (match := re.search(r"File: (\S+)", line)):
            current = needs.setdefault(match.group(1), set())
        elif (match := re.search(r"Name: (\S+)\s+Flags", line)) and current is not None:
            current.add(match.group(1))
    return needs


def exported_symbols(path: pathlib.Path) -> set[str]:
    return {line.split()[-1].split("@")[0]
            for line in tool("nm", "-D", "--defined-only", str(path)).splitlines() if line.strip()}


def glibc_version(name: str) -> tuple[int, ...]:
    return tuple(int(part) for part in name.removeprefix("GLIBC_").split("."))


def c_library(path: pathlib.Path) -> str:
    needed = needed_libraries(path)
    for family, soname in C_LIBRARIES.items():
        if soname in needed:
            return family
    raise SystemExit(f"{path.name}: needs no C library that a tag can name: {needed}")


def musl_version() -> tuple[int, int]:
    # musl's loader prints its version when run as a program (and exits 1).
    done = subprocess.run([MUSL_LOADER], capture_output=True, text=True)
    match = re.search(r"Version (\d+)\.(\d+)", done.stderr)
    if match is None:
        raise SystemExit(f"no musl version from {MUSL_LOADER}: {done.stderr!r}")
    return int(match.group(1)), int(match.group(2))


def allowed_tags(path: pathlib.Path) -> list[str]:
    """The platform tags for one extension, from the C library and symbol versions it needs."""
    if c_library(path) == "musl":
        major, minor = musl_version()
        return [f"musllinux_{major}_{minor}_x86_64"]
    versions = [glibc_version(name) for name in symbol_versions(path).get("libc.so.6", ())
                if name.startswith("GLIBC_")]
    highest = max(versions, default=(2, 2, 5))
    for baseline in MANYLINUX:
        if highest <= baseline:
            tags = [f"manylinux_{baseline[0]}_{baseline[1]}_x86_64"]
            if baseline in LEGACY:
                tags.append(f"{LEGACY[baseline]}_x86_64")
            return tags
    raise SystemExit(f"{path.name}: needs glibc {highest}, newer than any manylinux platform known")


def tag_limit(tag: str) -> tuple[str, tuple[int, int]]:
    """(C library, version) that a platform tag promises the wheel needs at most."""
    if (match := re.fullmatch(r"manylinux_(\d+)_(\d+)_x86_64", tag)):
        return "glibc", (int(match.group(1)), int(match.group(2)))
    for baseline, name in LEGACY.items():
        if tag == f"{name}_x86_64":
            return "glibc", baseline
    if (match := re.fullmatch(r"musllinux_(\d+)_(\d+)_x86_64", tag)):
        return "musl", (int(match.group(1)), int(match.group(2)))
    raise ValueError(f"{tag} is not a manylinux or musllinux tag for x86-64")


def record_hash(data: bytes) -> str:
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


class Wheel:
    def __init__(self, path: pathlib.Path):
        self.path = path
        match = re.fullmatch(r"(?P<name>[^-]+)-(?P<version>[^-]+)-(?P<python>[^-]+)-(?P<abi>[^-]+)"
                             r"-(?P<platform>[^-]+)\.whl", path.name)
        if match is None:
            raise SystemExit(f"{path.name} is not a wheel file name")
        self.fields = match.groupdict()
        self.dist_info = f"{self.fields['name']}-{self.fields['version']}.dist-info"
        with zipfile.ZipFile(path) as archive:
            self.entries = [(info, archive.read(info)) for info in archive.infolist()]
        self.files = {info.filename: data for info, data in self.entries}

    def licence_files(self) -> list[str]:
        return [name for name in self.files
                if re.fullmatch(rf"{re.escape(self.dist_info)}/(licenses/)?(LICEN[CS]E|COPYING)[^/]*", name)]

    def text(self, name: str) -> str:
        """A file of the .dist-info directory; empty when missing (the check then says so)."""
        return self.files.get(f"{self.dist_info}/{name}", b"").decode()

    def tags(self) -> list[str]:
        return [line.split(":", 1)[1].strip() for line in self.text("WHEEL").splitlines()
                if line.startswith("Tag:")]


def retag(path: pathlib.Path, platforms: str) -> pathlib.Path:
    wheel = Wheel(path)
    for platform in platforms.split("."):
        tag_limit(platform)  # a tag that the check could not read is refused here
    interpreter = f"{wheel.fields['python']}-{wheel.fields['abi']}"
    lines = [line for line in wheel.text("WHEEL").splitlines() if not line.startswith("Tag:")]
    lines += [f"Tag: {interpreter}-{platform}" for platform in platforms.split(".")]
    new_wheel_file = ("\n".join(lines) + "\n").encode()
    record_name = f"{wheel.dist_info}/RECORD"
    entries = list(wheel.entries)
    added = []
    if not wheel.licence_files():
        licence = LICENCE.read_bytes()
        info = zipfile.ZipInfo(f"{wheel.dist_info}/LICENSE", date_time=entries[0][0].date_time)
        info.external_attr = 0o100644 << 16
        added = [[info.filename, record_hash(licence), str(len(licence))]]
        # RECORD stays the last entry of the archive.
        at = next((i for i, (e, _) in enumerate(entries) if e.filename == record_name), len(entries))
        entries.insert(at, (info, licence))
    rows = []
    for row in csv.reader(io.StringIO(wheel.text("RECORD"))):
        if row and row[0] == f"{wheel.dist_info}/WHEEL":
            row = [row[0], record_hash(new_wheel_file), str(len(new_wheel_file))]
        if row and row[0] == record_name:
            rows += added
            added = []
        rows.append(row)
    rows += added
    buffer = io.StringIO()
    csv.writer(buffer, lineterminator="\n").writerows(rows)
    replaced = {f"{wheel.dist_info}/WHEEL": new_wheel_file,
                f"{wheel.dist_info}/RECORD": buffer.getvalue().encode()}
    target = path.with_name(f"{wheel.fields['name']}-{wheel.fields['version']}-{interpreter}"
                            f"-{platforms}.whl")
    with tempfile.NamedTemporaryFile(dir=path.parent, suffix=".part", delete=False) as handle:
        with zipfile.ZipFile(handle, "w", zipfile.ZIP_DEFLATED) as archive:
            for info, data in entries:
                archive.writestr(info, replaced.get(info.filename, data),
                                 compress_type=zipfile.ZIP_DEFLATED)
    # The temporary file is private (0600); a wheel is for everyone to read.
    os.chmod(handle.name, 0o644)
    pathlib.Path(handle.name).replace(target)
    if target != path:
        path.unlink()
    return target


def check(path: pathlib.Path) -> list[tuple[bool, str]]:
    """(passed, what) for every part of the check of one wheel."""
    wheel = Wheel(path)
    results = []

    def part(passed: bool, what: str) -> None:
        results.append((bool(passed), what))

    platforms = wheel.fields["platform"].split(".")
    interpreter = f"{wheel.fields['python']}-{wheel.fields['abi']}"
    part(sorted(wheel.tags()) == sorted(f"{interpreter}-{p}" for p in platforms),
         f"WHEEL tags {wheel.tags()} match the file name")
    limits = []
    for platform in platforms:
        try:
            limits.append(tag_limit(platform))
        except ValueError as error:
            part(False, str(error))
    families = {family for family, _ in limits}
    part(len(families) == 1, f"the tags name one C library: {sorted(families)}")

    # RECORD: every file listed once with its hash and size, RECORD itself without.
    record_name = f"{wheel.dist_info}/RECORD"
    rows = [row for row in csv.reader(io.StringIO(wheel.text("RECORD"))) if row]
    listed = [row[0] for row in rows]
    part(sorted(listed) == sorted(wheel.files) and len(set(listed)) == len(listed),
         "RECORD lists every file in the wheel once")
    bad = [name for name, digest, size in rows if name != record_name and name in wheel.files
           and (digest != record_hash(wheel.files[name]) or size != str(len(wheel.files[name])))]
    part(not bad, f"RECORD hashes and sizes match{': not ' + ', '.join(bad) if bad else ''}")

    # Metadata: the licence named, and its file inside.
    metadata = wheel.text("METADATA")
    classifiers = re.findall(r"^Classifier: License :: (?:.* :: )?(.+)$", metadata, re.MULTILINE)
    licence_files = wheel.licence_files()
    part(classifiers and re.search(r"^License: \S", metadata, re.MULTILINE),
         f"metadata names the licence: {classifiers}")
    # A field folded over several lines (continuations start with white space) is a
    # licence's whole text, which `pip show` prints in full.
    field = re.search(r"^License: (.*)\n((?:[ \t].*\n)*)", metadata, re.MULTILINE)
    value = field.group(1) if field else ""
    short = field is not None and not field.group(2) and len(value) <= 40
    part(short, f"the License field is one short line: {value!r}"
         + ("" if field is None or not field.group(2) else f" and {field.group(2).count(chr(10))} more"))
    first_line = next(iter(wheel.files[licence_files[0]].decode().splitlines()), "") if licence_files else ""
    part(classifiers and first_line.strip() == classifiers[0],
         f"the licence file is inside: {licence_files}")

    extensions = [name for name in wheel.files if name.endswith(".so")]
    part(len(extensions) == 1 and "/" not in extensions[0],
         f"one top-level extension module: {extensions}")
    with tempfile.TemporaryDirectory() as scratch:
        for name in extensions:
            so = pathlib.Path(scratch) / pathlib.Path(name).name
            so.write_bytes(wheel.files[name])
            family = next(iter(families)) if len(families) == 1 else None
            needed = needed_libraries(so)
            part(family is not None and needed == [C_LIBRARIES[family]],
                 f"{name}: needs only the C library ({', '.join(needed)})")
            part(family is not None and name.endswith(EXT_SUFFIXES[family]),
                 f"{name}: its suffix is the {family} interpreters'")
            versions = symbol_versions(so)
            if family == "glibc":
                limit = min(version for _, version in limits)
                glibc = sorted(versions.get("libc.so.6", ()), key=glibc_version)
                newer = [v for v in glibc if glibc_version(v)[:2] > limit]
                part(set(versions) <= {"libc.so.6"} and all(v.startswith("GLIBC_") for v in glibc)
                     and not newer,
                     f"{name}: no symbol version newer than glibc {limit[0]}.{limit[1]} "
                     f"(needs {', '.join(glibc)})")
            elif family == "musl":
                # musl versions no symbols: any version need would be glibc's.
                part(not versions, f"{name}: no symbol versions (musl has none)"
                     + (f": needs {versions}" if versions else ""))
            exported = exported_symbols(so)
            part(exported == EXPORTS, f"{name}: exports only {', '.join(sorted(exported))}")
    return results


def refuse(message: str) -> int:
    print(__doc__, file=sys.stderr)
    print(f"wheel.py: {message}", file=sys.stderr)
    return 2


def main(argv: list[str]) -> int:
    if argv[:1] in (["--help"], ["-h"]):
        print(__doc__)
        return 0
    if not argv:
        return refuse("needs a command: tag, retag or check")
    needs = {"tag": "WHEEL", "retag": "WHEEL and TAGS", "check": "at least one WHEEL"}
    if argv[0] in needs:
        if len(argv) < (3 if argv[0] == "retag" else 2):
            return refuse(f"{argv[0]} needs {needs[argv[0]]}")
        wheels = argv[1:] if argv[0] == "check" else argv[1:2]
        missing = [name for name in wheels if not pathlib.Path(name).is_file()]
        if missing:
            return refuse(f"no such file: {missing[0]}")
    if len(argv) == 2 and argv[0] == "tag":
        wheel = Wheel(pathlib.Path(argv[1]))
        extensions = [name for name in wheel.files if name.endswith(".so")]
        if len(extensions) != 1:
            raise SystemExit(f"{wheel.path.name}: not one extension module: {extensions}")
        with tempfile.TemporaryDirectory() as scratch:
            so = pathlib.Path(scratch) / pathlib.Path(extensions[0]).name
            so.write_bytes(wheel.files[extensions[0]])
            print(".".join(allowed_tags(so)))
        return 0
    if len(argv) == 3 and argv[0] == "retag":
        print(retag(pathlib.Path(argv[1]), argv[2]))
        return 0
    if len(argv) >= 2 and argv[0] == "check":
        failed = False
        for name in argv[1:]:
            print(f"wheel check: {pathlib.Path(name).name}")
            for passed, what in check(pathlib.Path(name)):
                print(f"  {'ok  ' if passed else 'FAIL'} {what}")
                failed |= not passed
        print("wheel check: " + ("FAILED" if failed else "passed"))
        return 1 if failed else 0
    return refuse(f"unknown arguments: {' '.join(argv)}")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
