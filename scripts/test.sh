#!/bin/sh
# Builds everything from scratch and runs every test: once with warnings fatal (dev), once under
# AddressSanitizer + UndefinedBehaviorSanitizer (asan; any report fails the run). Ends with one
# line per suite; the exit status is 0 only when both passed. JOBS sets the parallelism (nproc).
# Each suite runs with TMPDIR set to a fresh directory of its own: a suite passes only when its
# tests leave nothing there, and no new /tmp/qrixtest.* (a test that ignores TMPDIR) either. Only
# those names are compared in /tmp, where other processes may write at the same time (another
# test run there at the same time is reported too).
set -eu
cd "$(dirname "$0")/.."
. scripts/common.sh
# shellcheck disable=SC2086
sh scripts/deps.sh $QRIX_TEST_PACKAGES
jobs=${JOBS:-$(nproc)}
summary=""
failed=0
scratch=""
trap 'rm -rf "$scratch"' EXIT
# The test suite's own names in /tmp, one per line.
own_tmp_names() {
    for name in /tmp/qrixtest.*; do
        if [ -e "$name" ] || [ -L "$name" ]; then echo "${name#/tmp/}"; fi
    done
}
for preset in dev asan; do
    case $preset in
    dev) suite="dev suite (warnings fatal; with the out-of-tree consumer of the installed package)" ;;
    asan) suite="sanitizer suite (ASan + UBSan; the consumer, a plain build, runs in the dev suite only)" ;;
    esac
    log="build/$preset-ctest.log"
    rm -rf "build/$preset"
    mkdir -p build
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j"$jobs"
    # Sticky and writable by every user, as /tmp is: some tests act as another user in it.
    scratch=$(mktemp -d /tmp/qrixsuite.XXXXXX)
    chmod 1777 "$scratch"
    before="build/$preset-tmp-before"
    own_tmp_names >"$before"
    status=0
    TMPDIR=$scratch ctest --preset "$preset" -j"$jobs" >"$log" 2>&1 || status=$?
    cat "$log"
    left_in_scratch=$(ls -A "$scratch")
    left_in_tmp=$(own_tmp_names | grep -vxF -f "$before" || true)
    rm -rf "$scratch" "$before"
    if [ -n "$left_in_scratch" ]; then
        status=1
        printf 'the %s suite left in its TMPDIR:\n%s\n' "$preset" "$left_in_scratch" | tee -a "$log"
    fi
    if [ -n "$left_in_tmp" ]; then # or another test run on this machine at the same time
        status=1
        printf 'new in /tmp during the %s suite:\n%s\n' "$preset" "$left_in_tmp" | tee -a "$log"
    fi
    # ctest's own count: "100% tests passed, 0 tests failed out of 431".
    counts=$(grep -E 'tests passed, [0-9]+ tests failed out of' "$log" | tail -n 1 || true)
    if [ "$status" -eq 0 ]; then
        summary="$summary$suite: passed, ${counts:-no count}
"
    else
        failed=1
        summary="$summary$suite: FAILED, ${counts:-the tests did not run} (see $log)
"
    fi
done
printf '\n%s' "$summary"
exit "$failed"
