#!/bin/sh
# Builds the fuzz targets and runs each for a bounded time: FUZZ_SECONDS each (default 30).
# New inputs go to a scratch corpus; the committed seeds under fuzz/corpus are only read. A crash
# or a property failure stops with a non-zero status and leaves the reproducer in build/fuzz/
# (add it to fuzz/corpus/<target>/ and to a regression test). JOBS sets the build's parallelism
# (nproc).
set -eu
cd "$(dirname "$0")/.."
. scripts/common.sh
# shellcheck disable=SC2086
sh scripts/deps.sh $QRIX_FUZZ_PACKAGES
seconds=${FUZZ_SECONDS:-30}
jobs=${JOBS:-$(nproc)}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$jobs" >/dev/null
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
status=0
for target in i18n_key worker_resp resolve_path in_root manifest journal package_archive records; do
    scratch=$(mktemp -d)
    dict=""
    [ -f "fuzz/$target.dict" ] && dict="-dict=fuzz/$target.dict"
    echo "fuzz_$target: ${seconds}s"
    # shellcheck disable=SC2086
    if ! build/fuzz/fuzz/fuzz_$target -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="build/fuzz/$target-" $dict "$scratch" "fuzz/corpus/$target" \
        >"build/fuzz/$target.log" 2>&1; then
        echo "fuzz_$target FAILED: see build/fuzz/$target.log"; tail -n 30 "build/fuzz/$target.log"
        status=1
    else
        grep -E "stat::number_of_executed_units" "build/fuzz/$target.log" || true
    fi
    rm -rf "$scratch"
done
exit "$status"
