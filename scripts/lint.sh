#!/bin/sh
# The checks that need no test run: every tracked C++ file formatted by the project's
# .clang-format, shellcheck on the shell scripts, and a build of the library, the examples and the
# tests with clang (warnings fatal) beside the gcc builds of scripts/test.sh.
set -eu
cd "$(dirname "$0")/.."
. scripts/common.sh
# shellcheck disable=SC2086
sh scripts/deps.sh $QRIX_BUILD_PACKAGES clang-format shellcheck clang-14 libgtest-dev libgmock-dev
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
git ls-files -z '*.sh' .ci/run | xargs -0 shellcheck
echo "format and shellcheck: clean"
rm -rf build/clang
cmake --preset clang >/dev/null
cmake --build --preset clang -j"${JOBS:-$(nproc)}" >/dev/null
echo "clang build: clean"
