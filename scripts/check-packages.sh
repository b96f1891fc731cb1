#!/bin/sh
# The Debian packages as a user gets them (run as root): builds them (scripts/package.sh), runs
# lintian on them (an error or a warning fails), installs them with apt-get, builds examples/ out
# of tree against the installed copy (find_package) and a consumer through pkg-config, runs the
# demo, crossed with the in-tree build's driver and worker (build/dev, from scripts/test.sh) so
# that both agree on the ABI, then removes them with apt-get remove and checks that the machine is
# as before: every package in its former state (none left as "rc"), no file of theirs left.
set -eu
cd "$(dirname "$0")/.."
. scripts/common.sh
# shellcheck disable=SC2086
sh scripts/deps.sh $QRIX_PACKAGING_PACKAGES
intree=build/dev/examples
[ -x "$intree/qrix-demo-driver" ] || { echo "run scripts/test.sh first"; exit 1; }
sh scripts/package.sh >/dev/null
out=build/package

for pkg in libqrixpkgutils1 libqxccore1 libqrixutils1 libqrixpkgutils-dev; do
    ls "$out/${pkg}_"*.deb >/dev/null
done
status=0
lintian --fail-on error,warning "$out"/*.deb >"$out/lintian.log" 2>&1 || status=$?
grep -v '^running with root privileges' "$out/lintian.log" || true
[ "$status" = 0 ] || { echo "packages: lintian failed (status $status)"; exit 1; }
echo "packages: lintian: no error, no warning"

pkgs=$(for deb in "$out"/*.deb; do dpkg-deb -f "$deb" Package; done | tr '\n' ' ')
installed() { # the packages of this build that dpkg knows in any state but "not installed"
    # shellcheck disable=SC2086
    dpkg-query -W -f '${db:Status-Abbrev} ${binary:Package}\n' $pkgs 2>/dev/null |
        awk '$1 != "un" {print $2}'
}
if [ -n "$(installed)" ]; then
    echo "packages: already on this machine (remove them first): $(installed | tr '\n' ' ')"
    exit 1
fi

scratch=$(mktemp -d)
export DEBIAN_FRONTEND=noninteractive
apt="apt-get -y -qq -o DPkg::Lock::Timeout=300"
cleanup() {
    left=$(installed)
    # shellcheck disable=SC2086
    [ -z "$left" ] || $apt remove $left >/dev/null 2>&1 || true
    rm -rf "$scratch"
}
trap cleanup EXIT

# What the machine holds before: every package's state, and which of the packages' paths exist.
state() {
    dpkg-query -W -f '${binary:Package} ${Version} ${db:Status-Abbrev}\n' | LC_ALL=C sort
}
paths() {
    for deb in "$out"/*.deb; do
        dpkg-deb -c "$deb" | awk '{print substr($6, 2)}' | sed 's|/$||'
    done | grep -v '^$' | LC_ALL=C sort -u | while read -r path; do
        if [ -e "$path" ] || [ -L "$path" ]; then echo "present $path"; else echo "absent $path"; fi
    done
}
state >"$scratch/state.before"
paths >"$scratch/paths.before"

# shellcheck disable=SC2046
$apt install --no-install-recommends $(for deb in "$out"/*.deb; do echo "./$deb"; done) >/dev/null
for pkg in $pkgs; do
    [ "$(dpkg-query -W -f '${db:Status-Abbrev}' "$pkg")" = "ii " ] ||
        { echo "packages: $pkg is not installed"; exit 1; }
done
ldconfig -p | grep -q 'libqrixpkgutils\.so\.1 ' ||
    { echo "packages: libqrixpkgutils.so.1 is not in the loader's cache"; exit 1; }
echo "packages: installed with apt-get: $pkgs"

# The pkg-config file in plain paths.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
cflags=$(PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 pkg-config --cflags-only-I qrixpkgutils)
libdir=$(pkg-config --variable=libdir qrixpkgutils)
case " $cflags " in *" -I/usr/include "*) ;; *)
    echo "packages: pkg-config gives \"$cflags\", not -I/usr/include"; exit 1 ;;
esac
[ "$libdir" = "/usr/lib/$multiarch" ] ||
    { echo "packages: pkg-config gives libdir $libdir, not /usr/lib/$multiarch"; exit 1; }
# shellcheck disable=SC2046
g++ -std=c++17 -o "$scratch/pc-consumer" tests/consumer/main.cpp \
    $(pkg-config --cflags --libs qrixpkgutils)
"$scratch/pc-consumer" >/dev/null
echo "packages: pkg-config gives $cflags, libdir $libdir; a consumer built with it ran"

cmake -S examples -B "$scratch/examples" -DCMAKE_BUILD_TYPE=Release >/dev/null
jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6
cmake --build "$scratch/examples" -j"$jobs" >/dev/null
outoftree=$scratch/examples
grep -q "^QrixPkgUtils_DIR:PATH=/usr/lib/$multiarch/cmake/QrixPkgUtils$" \
    "$outoftree/CMakeCache.txt" || { echo "packages: examples not built against /usr"; exit 1; }

run() { # driver, plugin, label
    if ! output=$("$1" "$2" 2>&1); then
        printf '%s\n' "$output"
        echo "packages: $3: the demo failed"
        exit 1
    fi
    printf '%s\n' "$output" | grep -q 'etc/demo-clock.conf' ||
        { printf '%s\n' "$output"; echo "packages: $3: etc/demo-clock.conf not installed"; exit 1; }
    echo "packages: demo: $3"
}
run "$outoftree/qrix-demo-driver" "$outoftree/libqrix-sample-worker.so" \
    "packaged driver, packaged worker"
run "$outoftree/qrix-demo-driver" "$intree/libqrix-sample-worker.so" \
    "packaged driver, in-tree worker"
run "$intree/qrix-demo-driver" "$outoftree/libqrix-sample-worker.so" \
    "in-tree driver, packaged worker"

# shellcheck disable=SC2086
$apt remove $pkgs >/dev/null
state >"$scratch/state.after"
paths >"$scratch/paths.after"
if ! diff -u "$scratch/state.before" "$scratch/state.after"; then
    echo "packages: apt-get remove left the packages above changed"
    exit 1
fi
if ! diff -u "$scratch/paths.before" "$scratch/paths.after"; then
    echo "packages: apt-get remove left the files above"
    exit 1
fi
if ldconfig -p | grep -q -e libqrixpkgutils -e libqxccore -e libqrixutils; then
    echo "packages: the loader's cache still names the libraries"
    exit 1
fi
echo "packages: removed with apt-get remove: no package state, no file left"
