#!/bin/sh
# Builds everything from scratch and runs every test: once with warnings fatal (dev), once under
# AddressSanitizer + UndefinedBehaviorSanitizer (asan; any report fails the run).
set -eu
cd "$(dirname "$0")/.."
. scripts/common.sh
# shellcheck disable=SC2086
sh scripts/deps.sh $QRIX_TEST_PACKAGES
jobs=$(nproc)
for preset in dev asan; do
    rm -rf "build/$preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j"$jobs"
    ctest --preset "$preset" -j"$jobs"
done
