#!/bin/sh
# Installs the build into a scratch prefix and builds a consumer against it twice: through the
# CMake package and through pkg-config. Usage: check_consumer.sh BUILD_DIR CONSUMER_SRC CMAKE CXX
set -eu
build=$1 src=$2 cmake=$3 cxx=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

"$cmake" --install "$build" --prefix "$scratch/prefix" >/dev/null
libdir=$(dirname "$(find "$scratch/prefix" -name 'libqrixpkgutils.so' | head -n 1)")

"$cmake" -S "$src" -B "$scratch/cmake-build" -DCMAKE_PREFIX_PATH="$scratch/prefix" \
    -DCMAKE_BUILD_RPATH="$libdir" >/dev/null
"$cmake" --build "$scratch/cmake-build" >/dev/null
"$scratch/cmake-build/consumer"

PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --exists qrixpkgutils
# Plain paths: the prefix given to the install, not one found from the file's own place.
includedir=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --variable=includedir qrixpkgutils)
[ "$includedir" = "$scratch/prefix/include" ] ||
    { echo "consumer: pkg-config gives includedir $includedir"; exit 1; }
# shellcheck disable=SC2046
"$cxx" -std=c++17 -o "$scratch/pc-consumer" "$src/main.cpp" \
    $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs qrixpkgutils) \
    -Wl,-rpath,"$libdir"
"$scratch/pc-consumer"
echo "consumer: built and ran with find_package and with pkg-config"
