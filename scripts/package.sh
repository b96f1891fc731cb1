#!/bin/sh
# Builds the Debian packages (libqrixpkgutils1, libqrix-platform1, libqrixpkgutils-dev) into
# build/package and lists what each holds.
set -eu
cd "$(dirname "$0")/.."
. scripts/common.sh
# shellcheck disable=SC2086
sh scripts/deps.sh $QRIX_BUILD_PACKAGES dpkg-dev
rm -rf build/package
cmake -S . -B build/package -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DBUILD_TESTING=OFF -DQRIX_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build/package -j"$(nproc)" >/dev/null
(cd build/package && cpack -G DEB >/dev/null)
for deb in build/package/*.deb; do
    echo "== $(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version): $(dpkg-deb -f "$deb" Depends)"
    dpkg-deb -c "$deb" | awk '$6 !~ /\/$/ {print "   " $6, $7, $8}'
done
