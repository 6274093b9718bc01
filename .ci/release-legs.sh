# CI's release legs, sourced by .ci/run: tools/dist writes the sdist and the six wheels
# (CPython 3.11 and 3.13 for glibc and musl, 3.14 and 3.15 for glibc), then each wheel's
# suite runs against it installed, each in an interpreter of its own version and C library;
# the suite runs under the musl debug interpreter of 3.11 (reference totals), and the sdist
# is built into a wheel offline and tested; the README's install steps run as written.
# Every leg prints its verdict and its closing pytest line at the end.

legs_dir=$(mktemp -d)
# Every leg, in the order of the verdicts; one without a verdict did not run.
all_legs=(dist glibc-wheel musl-wheel glibc-wheel-3.13 musl-wheel-3.13 glibc-wheel-3.14
          glibc-wheel-3.15 musl-debug sdist readme-install)

# run_leg NAME COMMAND...: runs one leg, showing its output; its verdict lines go to
# $legs_dir/NAME.verdict, and its status is the leg's.
run_leg() {
    local name=$1 leg_log started=$SECONDS
    shift
    leg_log=$legs_dir/$name.log
    echo "CI: leg $name: $*"
    "$@" 2>&1 | tee "$leg_log"
    local leg_status=${PIPESTATUS[0]}
    local closing
    closing=$(grep -E '[0-9]+ (passed|failed|error).* in [0-9.]+s' "$leg_log" | tail -n 1)
    local verdict=passed
    [ "$leg_status" -eq 0 ] || verdict="FAILED (status $leg_status)"
    echo "CI: leg $name: $verdict in $((SECONDS - started))s${closing:+; $closing}" \
        > "$legs_dir/$name.verdict"
    # A failed leg also shows its failing tests (pytest's summary lines) or its last lines.
    if [ "$leg_status" -ne 0 ]; then
        local lines
        lines=$(grep -E '^(FAILED|ERROR) |^E   ' "$leg_log" | head -n 60)
        [ -n "$lines" ] || lines=$(tail -n 20 "$leg_log")
        sed 's/^/CI: | /' <<< "$lines" >> "$legs_dir/$name.verdict"
    fi
    rm -f "$leg_log"
    return "$leg_status"
}

# The legs that need dist's artifacts, one after another: each leg's suite runs in one
# process most of the time, so .ci/run runs these beside another lane of work.
wheel_legs() {
    run_leg dist tools/dist || return 1
    run_leg glibc-wheel tools/test-wheel glibc /usr/bin/python3 dist/*-cp311-*-manylinux_*.whl
    run_leg musl-wheel tools/test-wheel musl "$(tools/cpython 3.11 --musl)" \
        dist/*-cp311-*-musllinux_*.whl
    run_leg glibc-wheel-3.13 tools/test-wheel glibc-3.13 "$(tools/cpython 3.13)" \
        dist/*-cp313-*-manylinux_*.whl
    run_leg musl-wheel-3.13 tools/test-wheel musl-3.13 "$(tools/cpython 3.13 --musl)" \
        dist/*-cp313-*-musllinux_*.whl
    run_leg glibc-wheel-3.14 tools/test-wheel glibc-3.14 "$(tools/cpython 3.14)" \
        dist/*-cp314-*-manylinux_*.whl
    run_leg glibc-wheel-3.15 tools/test-wheel glibc-3.15 "$(tools/cpython 3.15)" \
        dist/*-cp315-*-manylinux_*.whl
    run_leg sdist tools/test-sdist dist/brindlewax-*.tar.gz
    run_leg readme-install tools/test-readme-install dist/*-cp311-*-manylinux_*.whl dist/brindlewax-*.tar.gz
}
# The musl debug interpreter's leg needs no artifact: it tests a build tree.
musl_debug_leg() {
    run_leg musl-debug tools/test-musl-debug
}

# Prints every leg's verdict; the status is 1 when any failed or did not run.
leg_verdicts() {
    local name failed=0
    for name in "${all_legs[@]}"; do
        if [ -f "$legs_dir/$name.verdict" ]; then
            cat "$legs_dir/$name.verdict"
            grep -q "^CI: leg $name: passed" "$legs_dir/$name.verdict" || failed=1
        else
            echo "CI: leg $name: FAILED (did not run)"
            failed=1
        fi
    done
    rm -rf "$legs_dir"
    return "$failed"
}
