# Shared set-up of the project's commands: Debian packages, an interpreter, a build.
# Sourced by the shell commands in tools/; PYTHON= overrides the interpreter choice.

set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

# The tests' outcome must depend on the tree and the machine's packages alone. A caller's
# shell may carry settings that change it: interpreter and pytest options and plugins,
# pip's index and configuration, Dask's configuration, sanitizer options, compiler flags,
# the locale whose messages the tests read. Those are dropped or fixed here. The string
# hash seed is fixed too, so that a failure seen once comes back on every run.
clean_environment() {
    local name
    for name in $(compgen -e); do
        case $name in
        PYTHON) ;;  # the interpreter override, read by pick_python
        PYTHON* | PYTEST_* | PIP_* | DASK_* | MYPY* | HYPOTHESIS_* | ASAN_OPTIONS | \
        UBSAN_OPTIONS | LSAN_OPTIONS | LD_PRELOAD | CC | CXX | CFLAGS | CXXFLAGS | CPPFLAGS | \
        LDFLAGS | BRINDLEWAX_BUILD | BRINDLEWAX_GAUNTLET_DIR | BRINDLEWAX_INSTALLED)
            unset "$name" ;;
        esac
    done
    export LC_ALL=C.UTF-8 PYTHONHASHSEED=0 PYTHONNOUSERSITE=1
    export PIP_CONFIG_FILE=/dev/null PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1
    # Only the plugins the suite asks for: one installed elsewhere could reorder or reseed it.
    export PYTEST_DISABLE_PLUGIN_AUTOLOAD=1
}
# pytest as every test run calls it: no cache left in the tree, hypothesis's plugin only.
# Debian's pytest rewrites assertions with syntax-tree classes that 3.12 on deprecates:
# hundreds of warnings about pytest itself in every run on 3.13, none about this project.
pytest_options=(-q -p no:cacheprovider -p _hypothesis_pytestplugin
                -W "ignore::DeprecationWarning:_pytest.assertion.rewrite")

# Marks where one test mode's output begins; .ci/run sorts what it reports by these lines.
announce_mode() {
    echo "test mode: $*" >&2
}

# mode_minutes MODE: how long a test mode typically takes on a two-core machine, builds
# included (suite, dbg, asan, or all of tools/test), as measured in docs/reliability.md.
mode_minutes() {
    case $1 in
    suite) echo "1 min" ;;
    dbg) echo "5 min" ;;
    asan) echo "2 min" ;;
    all) echo "8 min" ;;
    esac
}

# Prints "tests" unless the arguments name tests of their own: a selection runs once.
suite_unless_selected() {
    local arg
    for arg in "$@"; do
        case $arg in
        -*) ;;
        *) [ ! -e "${arg%%::*}" ] || return 0 ;;
        esac
    done
    echo tests
}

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
    export DEBIAN_FRONTEND=noninteractive
    # Another install running at the same time holds dpkg's lock: wait for it.
    local apt=("${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600)
    run_logged "installing Debian packages: ${missing[*]}" install_packages "${missing[@]}"
}
install_packages() {
    "${apt[@]}" install -y --no-install-recommends "$@" ||
        { "${apt[@]}" update && "${apt[@]}" install -y --no-install-recommends "$@"; }
}

# Prints the interpreter to use: PYTHON= when set (a CPython 3.11, 3.13, 3.14 or 3.15,
# such as tools/cpython prints), else the first CPython 3.11 found; either must import
# every module named.
pick_python() {
    local check="import sys; assert sys.implementation.name == 'cpython'"
    local module candidate
    for module in "$@"; do check="$check; import $module"; done
    if [ -n "${PYTHON:-}" ]; then
        "$PYTHON" -c "$check; assert sys.version_info[:2] in ((3, 11), (3, 13), (3, 14), (3, 15))" ||
            { echo "PYTHON=$PYTHON is not a CPython 3.11, 3.13, 3.14 or 3.15 with: $*" >&2; return 1; }
        command -v "$PYTHON"
        return 0
    fi
    check="$check; assert sys.version_info[:2] == (3, 11)"
    for candidate in /usr/bin/python3.11 /usr/bin/python3 $(type -ap python3.11 python3); do
        if [ -x "$candidate" ] && "$candidate" -c "$check" 2>/dev/null; then
            echo "$candidate"
            return 0
        fi
    done
    echo "no CPython 3.11 with: $*" >&2
    return 1
}

# Prints the major.minor version of the interpreter PYTHON.
python_version() {
    "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])'
}

# Prints a build tree's name for the interpreter PYTHON: NAME itself for 3.11 (as it always
# was), NAME-VERSION for another version, so that each version keeps its own tree.
tree_name() {
    local version
    version=$(python_version "$2")
    if [ "$version" = 3.11 ]; then echo "$1"; else echo "$1-$version"; fi
}

# tree_for DIR PYTHON: DIR is kept for one interpreter; made for another, it starts afresh.
tree_for() {
    [ "$(cat "$1/interpreter" 2>/dev/null)" = "$2" ] || rm -rf "$1"
    mkdir -p "$1"
    echo "$2" > "$1/interpreter"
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

# The commands' own options. A command sets `usage` (its synopsis, what it does and how
# long it takes) and calls take_help "$@" before any work: --help or -h prints the usage
# and exits 0. refuse MESSAGE prints the usage and what was wrong, and exits 2.
take_help() {
    local arg
    for arg in "$@"; do
        case $arg in
        --help | -h) printf '%s\n' "$usage"; exit 0 ;;
        --) return 0 ;;
        esac
    done
}
refuse() {
    printf '%s\n' "$usage" >&2
    echo "tools/${0##*/}: $*" >&2
    exit 2
}
# no_arguments ARGS...: refuses any argument.
no_arguments() {
    [ $# -eq 0 ] || refuse "unknown argument: $1 (see --help)"
}

# check_pytest_arguments PYTHON ARGS...: refuses what pytest would refuse as an option
# (a misspelt one, a missing value) before the build, not minutes later. pytest parses the
# arguments in an empty directory, where it collects nothing: a fraction of a second.
check_pytest_arguments() {
    local python=$1 scratch output
    shift
    scratch=$(mktemp -d)
    output=$(cd "$scratch" && "$python" -m pytest "${pytest_options[@]}" --collect-only \
        --noconftest "$@" 2>&1) || true
    rm -rf "$scratch"
    output=$(grep -E '^[^ ]*: error: ' <<< "$output" | head -n 1) || true
    [ -z "$output" ] || refuse "pytest refuses the arguments: ${output#*: error: }"
}

# run_logged [--keep-stdout] NAME COMMAND...: runs a long step with its whole output in a
# log file, and prints one progress line: "NAME ... done in 12 s". On failure the line says
# so, names the log and shows its last lines; the status is the command's. With
# --keep-stdout the command's standard output is left to the caller (a path it prints,
# say), and only its standard error goes to the log. Logs are kept in
# BRINDLEWAX_LOG_DIR, by default build/logs of the tree, one per step, replaced by the
# step's next run.
run_logged() {
    local keep=0
    if [ "${1:-}" = --keep-stdout ]; then keep=1; shift; fi
    local name=$1
    shift
    local dir=${BRINDLEWAX_LOG_DIR:-$root/build/logs}
    mkdir -p "$dir"
    local log
    log=$dir/$(sed 's/[^A-Za-z0-9.]\{1,\}/-/g; s/^-//; s/-$//' <<< "$name").log
    printf '%s ... ' "$name" >&2
    local started=$SECONDS status=0
    if [ "$keep" = 1 ]; then
        "$@" 2> "$log" || status=$?
    else
        "$@" > "$log" 2>&1 || status=$?
    fi
    if [ "$status" -eq 0 ]; then
        echo "done in $((SECONDS - started)) s" >&2
        return 0
    fi
    {
        echo "FAILED (status $status) after $((SECONDS - started)) s; the whole output is in $log; its last lines:"
        tail -n 25 "$log" | sed 's/^/    /'
    } >&2
    return "$status"
}
