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
mode=${1:-check}
jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6

# The libraries are built both ways that the project allows, and every build is compared with the
# same baselines: `tree`, the library's project with the platform as its subdirectory; `platform`,
# the platform's project on its own, installed into `prefix`; `installed`, the library's project
# built against that installed QrixPlatform package.
tree=build/abi/tree platform=build/abi/platform installed=build/abi/installed
prefix=$PWD/build/abi/platform-prefix
build() { # source dir, build dir, cache settings...
    src=$1 dir=$2
    shift 2
    cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$dir" -j"$jobs" >/dev/null
}
build . "$tree" -DBUILD_TESTING=OFF -DQRIX_BUILD_EXAMPLES=OFF
build platform "$platform"
rm -rf "$prefix"
cmake --install "$platform" --prefix "$prefix" >/dev/null
build . "$installed" -DBUILD_TESTING=OFF -DQRIX_BUILD_EXAMPLES=OFF -DQRIX_USE_INSTALLED_PLATFORM=ON \
    -DCMAKE_PREFIX_PATH="$prefix"

dump() { # library, public headers dir, output
    abidw --no-corpus-path --no-comp-dir-path --short-locs --drop-private-types \
        --headers-dir "$2" --out-file "$3" "$1"
}

# One row per build of a library: its directory, its name, its public headers. `update` refreshes
# each baseline from the first row of its library and checks the other rows against it.
status=0
refreshed=" "
while read -r dir name headers; do
    baseline=abi/lib$name.so.1.abi
    current=$dir/lib$name.so.1.abi
    label="lib$name.so.1 of $dir"
    dump "$dir/lib$name.so.1" "$headers" "$current"
    case "$mode:$refreshed" in
    update:*" $name "*) ;;
    update:*)
        cp "$current" "$baseline"
        refreshed="$refreshed$name "
        echo "abi: $baseline refreshed from $label"
        continue
        ;;
    esac
    if ! abidiff "$baseline" "$current" >"$dir/lib$name.diff"; then
        echo "abi: $label differs from $baseline (refresh with: scripts/abi.sh update):"
        cat "$dir/lib$name.diff"
        status=1
    else
        echo "abi: $label matches $baseline"
    fi
done <<ROWS
$tree qrixpkgutils include
$tree/platform qxccore platform/include
$tree/platform qrixutils platform/include
$platform qxccore $prefix/include
$platform qrixutils $prefix/include
$installed qrixpkgutils include
ROWS
exit "$status"
