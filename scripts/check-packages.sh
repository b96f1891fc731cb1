#!/bin/sh
# Builds the Debian packages, unpacks them into a scratch root, builds the sample worker and
# driver out of tree against that copy (find_package), and runs each driver with the other
# build's worker plugin: the in-tree build (build/dev, from scripts/test.sh) and the packaged
# one must agree on the ABI.
set -eu
cd "$(dirname "$0")/.."
sh scripts/package.sh >/dev/null
intree=build/dev/examples
[ -x "$intree/qrix-demo-driver" ] || { echo "run scripts/test.sh first"; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for deb in build/package/*.deb; do
    dpkg -x "$deb" "$scratch/root"
done
for pkg in libqrixpkgutils1 libqrix-platform1 libqrixpkgutils-dev; do
    ls build/package/"$pkg"_*.deb >/dev/null
done

cmake -S examples -B "$scratch/examples" -DCMAKE_PREFIX_PATH="$scratch/root/usr" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$scratch/examples" -j"$(nproc)" >/dev/null
outoftree=$scratch/examples

# The packaged libraries sit where the system path would be (LD_LIBRARY_PATH stands for it); the
# in-tree driver loads the build tree's. Either way the plugin binds to the loaded ones by SONAME.
libdir=$(dirname "$(find "$scratch/root" -name 'libqrixpkgutils.so.1' | head -n 1)")
run() { # library path, driver, plugin, label
    out=$(LD_LIBRARY_PATH="$1" "$2" "$3")
    for line in '^Update returned false$' '^  mode 0640  owner 0:0  etc/demo-clock.conf$' \
        '^PKG_VERSION="2.4.1"$'; do
        printf '%s\n' "$out" | grep -q "$line" || { echo "packages: $4: no $line"; exit 1; }
    done
    echo "packages: $4"
}
run "$libdir" "$outoftree/qrix-demo-driver" "$outoftree/libqrix-sample-worker.so" \
    "packaged driver, packaged worker"
run "$libdir" "$outoftree/qrix-demo-driver" "$intree/libqrix-sample-worker.so" \
    "packaged driver, in-tree worker"
run "" "$intree/qrix-demo-driver" "$outoftree/libqrix-sample-worker.so" \
    "in-tree driver, packaged worker"
