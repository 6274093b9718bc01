# CI's release legs, sourced by .ci/run after the build-tree suites: tools/dist writes the
# sdist and the four wheels (glibc and musl, CPython 3.11 and 3.13), then each wheel's suite
# runs against it installed, each in an interpreter of its own version and C library; the
# suite runs under the musl debug interpreter of 3.11 (reference totals), and the sdist is
# built into a wheel offline and tested; the README's install steps run as written. Every
# leg prints its verdict and its closing pytest line at the end.

legs_dir=$(mktemp -d)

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

# The legs after dist run in two lanes side by side: each leg's suite runs in one process
# most of the time, so two lanes share a two-core machine well. The musl debug interpreter's
# leg, the longest, has a lane of its own. Each lane's output is shown whole once both end.
wheel_lane() {
    run_leg glibc-wheel tools/test-wheel glibc /usr/bin/python3 dist/*-cp311-*-manylinux_*.whl
    run_leg musl-wheel tools/test-wheel musl "$(tools/cpython 3.11 --musl)" \
        dist/*-cp311-*-musllinux_*.whl
    run_leg glibc-wheel-3.13 tools/test-wheel glibc-3.13 "$(tools/cpython 3.13)" \
        dist/*-cp313-*-manylinux_*.whl
    run_leg musl-wheel-3.13 tools/test-wheel musl-3.13 "$(tools/cpython 3.13 --musl)" \
        dist/*-cp313-*-musllinux_*.whl
    run_leg sdist tools/test-sdist dist/brindlewax-*.tar.gz
    run_leg readme-install tools/test-readme-install dist/*-cp311-*-manylinux_*.whl dist/brindlewax-*.tar.gz
}
debug_lane() {
    run_leg musl-debug tools/test-musl-debug
}

release_legs() {
    local legs=(dist) name failed=0
    if run_leg dist tools/dist; then
        wheel_lane > "$legs_dir/wheel-lane" 2>&1 &
        local wheels=$!
        debug_lane > "$legs_dir/debug-lane" 2>&1 &
        local debug=$!
        wait "$wheels"
        wait "$debug"
        cat "$legs_dir/wheel-lane" "$legs_dir/debug-lane"
        legs+=(glibc-wheel musl-wheel glibc-wheel-3.13 musl-wheel-3.13 musl-debug sdist readme-install)
    fi
    echo
    for name in "${legs[@]}"; do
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
