# CI's release legs, sourced by .ci/run after the build-tree suites: tools/dist writes the
# sdist and the four wheels (glibc and musl, CPython 3.11 and 3.13), then each wheel's suite
# runs against it installed, each in an interpreter of its own version and C library; the
# suite runs under the musl debug interpreter of 3.11 (reference totals), and the sdist is
# built into a wheel offline and tested; the README's install steps run as written. Every
# leg prints its verdict and its closing pytest line at the end.

release_verdicts=()
release_failed=0

# run_leg NAME COMMAND...: runs one leg, keeps its verdict line.
run_leg() {
    local name=$1 leg_log started=$SECONDS
    shift
    leg_log=$(mktemp)
    echo "CI: leg $name: $*"
    "$@" 2>&1 | tee "$leg_log"
    local leg_status=${PIPESTATUS[0]}
    local closing
    closing=$(grep -E '[0-9]+ (passed|failed|error).* in [0-9.]+s' "$leg_log" | tail -n 1)
    local verdict=passed
    [ "$leg_status" -eq 0 ] || { verdict="FAILED (status $leg_status)"; release_failed=1; }
    release_verdicts+=("CI: leg $name: $verdict in $((SECONDS - started))s${closing:+; $closing}")
    # A failed leg also shows its failing tests (pytest's summary lines) or its last lines.
    if [ "$leg_status" -ne 0 ]; then
        local line lines
        lines=$(grep -E '^(FAILED|ERROR) |^E   ' "$leg_log" | head -n 60)
        [ -n "$lines" ] || lines=$(tail -n 20 "$leg_log")
        while IFS= read -r line; do release_verdicts+=("CI: | $line"); done <<< "$lines"
    fi
    rm -f "$leg_log"
    return "$leg_status"
}

release_legs() {
    if run_leg dist tools/dist; then
        run_leg glibc-wheel tools/test-wheel glibc /usr/bin/python3 dist/*-cp311-*-manylinux_*.whl
        run_leg musl-wheel tools/test-wheel musl "$(tools/cpython 3.11 --musl)" \
            dist/*-cp311-*-musllinux_*.whl
        run_leg glibc-wheel-3.13 tools/test-wheel glibc-3.13 "$(tools/cpython 3.13)" \
            dist/*-cp313-*-manylinux_*.whl
        run_leg musl-wheel-3.13 tools/test-wheel musl-3.13 "$(tools/cpython 3.13 --musl)" \
            dist/*-cp313-*-musllinux_*.whl
        run_leg musl-debug tools/test-musl-debug
        run_leg sdist tools/test-sdist dist/brindlewax-*.tar.gz
        run_leg readme-install tools/test-readme-install dist/*-cp311-*-manylinux_*.whl dist/brindlewax-*.tar.gz
    fi
    echo
    printf '%s\n' "${release_verdicts[@]}"
    return "$release_failed"
}
