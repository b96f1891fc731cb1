#!/bin/sh
# Builds everything from scratch and runs every test: once with warnings fatal (dev), once under
# AddressSanitizer + UndefinedBehaviorSanitizer (asan; any report fails the run). Ends with one
# line per suite; the exit status is 0 only when both passed. JOBS sets the parallelism (nproc).
set -eu
cd "$(dirname "$0")/.."
. scripts/common.sh
# shellcheck disable=SC2086
sh scripts/deps.sh $QRIX_TEST_PACKAGES
jobs=${JOBS:-$(nproc)}
summary=""
failed=0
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
    status=0
    ctest --preset "$preset" -j"$jobs" >"$log" 2>&1 || status=$?
    cat "$log"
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
