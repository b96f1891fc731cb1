#!/bin/sh
# Static analysis of the library and the platform: clang-tidy with the project's .clang-tidy
# (warnings are errors) and cppcheck. Uses the compile commands of build/dev (scripts/test.sh).
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh clang-tidy cppcheck
[ -f build/dev/compile_commands.json ] || { cmake --preset dev >/dev/null; }
sources=$(ls src/*.cpp src/*/*.cpp platform/core/*.cpp platform/utils/*.cpp)
# shellcheck disable=SC2086
printf '%s\n' $sources | xargs -P "$(nproc)" -n 1 clang-tidy -p build/dev --quiet 2>/dev/null
# shellcheck disable=SC2086
cppcheck --enable=warning,performance,portability --error-exitcode=1 --inline-suppr --std=c++17 \
    --suppress=missingIncludeSystem -I include -I platform/include -q $sources
echo "static analysis: clean"
