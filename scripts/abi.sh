#!/bin/sh
# ABI guard. `scripts/abi.sh check` builds the libraries and compares each with its baseline in
# abi/ (abidiff): any change, compatible or not, fails, so that every change of a public class
# layout or of IWorker's virtual operations is a deliberate one. `scripts/abi.sh update` rewrites
# the baselines after an intended change (see the README's ABI section for the SONAME rule).
set -eu
cd "$(dirname "$0")/.."
. scripts/common.sh
# shellcheck disable=SC2086
sh scripts/deps.sh $QRIX_BUILD_PACKAGES abigail-tools
mode=${1:-check}
build=build/abi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    -DQRIX_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

dump() { # library, public headers dir, output
    abidw --no-corpus-path --no-comp-dir-path --short-locs --drop-private-types \
        --headers-dir "$2" --out-file "$3" "$1"
}

status=0
for lib in qrixpkgutils:include qxccore:platform/include qrixutils:platform/include; do
    name=${lib%%:*} headers=${lib#*:}
    baseline=abi/lib$name.so.1.abi
    current=$build/lib$name.so.1.abi
    dump "$build/lib$name.so.1" "$headers" "$current"
    if [ "$mode" = update ]; then
        cp "$current" "$baseline"
        echo "abi: $baseline refreshed"
    elif ! abidiff "$baseline" "$current" >"$build/lib$name.diff"; then
        echo "abi: lib$name.so.1 differs from $baseline (refresh with: scripts/abi.sh update):"
        cat "$build/lib$name.diff"
        status=1
    else
        echo "abi: lib$name.so.1 matches $baseline"
    fi
done
exit "$status"
