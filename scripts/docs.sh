#!/bin/sh
# Builds the API reference of the public headers (Doxygen, into build/dev/docs/html); an
# undocumented public entity or any other Doxygen warning fails it.
set -eu
cd "$(dirname "$0")/.."
. scripts/common.sh
# shellcheck disable=SC2086
sh scripts/deps.sh $QRIX_BUILD_PACKAGES $QRIX_DOCS_PACKAGES
cmake --preset dev >/dev/null
cmake --build --preset dev --target docs
echo "API reference: build/dev/docs/html/index.html"
