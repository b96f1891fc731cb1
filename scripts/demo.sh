#!/bin/sh
# Builds the library and the sample package action, then runs it.
set -eu
cd "$(dirname "$0")/.."
. scripts/common.sh
# shellcheck disable=SC2086
sh scripts/deps.sh $QRIX_BUILD_PACKAGES
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build/demo -j"$(nproc)" >/dev/null
build/demo/examples/qrix-demo-driver build/demo/examples/libqrix-sample-worker.so
