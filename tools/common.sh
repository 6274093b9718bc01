# Shared set-up of the project's commands: Debian packages, an interpreter, a build.
# Sourced by tools/demo and tools/test; PYTHON= overrides the interpreter choice.

set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

# Installs the Debian packages named that are not installed yet.
ensure_packages() {
    local missing=() package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "installing Debian packages: ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}" >&2 ||
        { "${sudo[@]}" apt-get update >&2 &&
          "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}" >&2; }
}

# Prints the first CPython 3.11 that can import every module named.
pick_python() {
    local check="import sys; assert sys.implementation.name == 'cpython' and sys.version_info[:2] == (3, 11)"
    local module candidate
    for module in "$@"; do check="$check; import $module"; done
    if [ -n "${PYTHON:-}" ]; then
        "$PYTHON" -c "$check" || { echo "PYTHON=$PYTHON is not a CPython 3.11 with: $*" >&2; return 1; }
        command -v "$PYTHON"
        return 0
    fi
    for candidate in /usr/bin/python3.11 /usr/bin/python3 $(type -ap python3.11 python3); do
        if [ -x "$candidate" ] && "$candidate" -c "$check" 2>/dev/null; then
            echo "$candidate"
            return 0
        fi
    done
    echo "no CPython 3.11 with: $*" >&2
    return 1
}

# build_tree DIR PYTHON [meson options...]: configures once, then builds.
build_tree() {
    local dir=$1 python=$2
    shift 2
    if [ ! -f "$dir/build.ninja" ]; then
        meson setup "$dir" -Dpython="$python" "$@" >&2
    fi
    ninja -C "$dir" >&2
}
