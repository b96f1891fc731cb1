#!/bin/sh
# Builds everything from scratch with warnings fatal and runs every test.
set -eu
cd "$(dirname "$0")/.."
. scripts/common.sh
# shellcheck disable=SC2086
sh scripts/deps.sh $QRIX_TEST_PACKAGES
rm -rf build/dev
cmake --preset dev >/dev/null
cmake --build --preset dev -j"$(nproc)"
ctest --preset dev -j"$(nproc)"
