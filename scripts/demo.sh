#!/bin/sh
# Builds the library and the examples, runs the sample package action, then installs a real
# package: hello 1.0 built with dpkg-deb and installed from its .deb into build/demo/root by
# qrix-install-tree in one transaction (read as a stream, no unpacked copy), then upgraded to
# hello 2.0; dpkg-deb -x serves only as the reference the root is compared with. Then qrix-pkg,
# over a package database in build/demo/pkgroot: two packages installed and upgraded together
# (a file moving from one to the other), a conflict refused, remove and purge, and an install
# killed midway that the next run recovers.
set -eu
cd "$(dirname "$0")/.."
. scripts/common.sh
# shellcheck disable=SC2086
sh scripts/deps.sh $QRIX_BUILD_PACKAGES
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build/demo -j"$(nproc)" >/dev/null
build/demo/examples/qrix-demo-driver build/demo/examples/libqrix-sample-worker.so

demo=build/demo
install_tree=$demo/examples/qrix-install-tree
manifest=$demo/hello.manifest.json
rm -rf "$demo/root" "$demo/hello-1.0" "$demo/hello-2.0" "$demo/check-2.0" "$manifest"
mkdir -p "$demo/root"

# hello_VERSION_all.deb from a tree made here (every entry root's, as --root-owner-group records
# it); each step of version 2 differs from version 1 in one kind of change.
make_package() { # version
    tree=$demo/hello-$1
    mkdir -p "$tree/DEBIAN" "$tree/usr/bin" "$tree/usr/share/doc/hello"
    cat >"$tree/DEBIAN/control" <<EOF
Package: hello
Version: $1
Architecture: all
Maintainer: Demo <demo@example.org>
Description: greets the world
EOF
    printf '#!/bin/sh\necho "hello from version %s"\n' "$1" >"$tree/usr/bin/hello"
    chmod 0755 "$tree/usr/bin/hello"
    echo "hello: says hello." >"$tree/usr/share/doc/hello/README"
    mkdir -p "$tree/etc"
    printf 'greeting = hello\nversion = %s\n' "$1" >"$tree/etc/hello.conf" # changed in 2.0
    echo /etc/hello.conf >"$tree/DEBIAN/conffiles"
    if [ "$1" = 1.0 ]; then
        echo "notes of 1.0" >"$tree/usr/share/doc/hello/OLD-NOTES" # no longer shipped in 2.0
        ln -s hello "$tree/usr/bin/hi"                             # a file of its own in 2.0
    else
        printf '#!/bin/sh\necho hi\n' >"$tree/usr/bin/hi"
        chmod 0755 "$tree/usr/bin/hi"
        echo "2.0: hi says hi; no configuration file" >"$tree/usr/share/doc/hello/NEWS" # new
    fi
    dpkg-deb --root-owner-group --build "$tree" "$demo/hello_$1_all.deb" >/dev/null
}

show_root() {
    echo "Root directory $demo/root (mode, owner, type, path):"
    find "$demo/root" -mindepth 1 \( -type l -printf '  %M %u:%g %y %P -> %l\n' \) -o \
        -printf '  %M %u:%g %y %P\n' | LC_ALL=C sort -k4
    echo "Manifest $manifest:"
    sed 's/^/  /' "$manifest"
}

listing() { # the entries below a directory with their time (a directory's is no part of it)
    (cd "$1" && find . -mindepth 1 \( -type d -printf '%M %u:%g %p\n' \) -o \
        -printf '%M %u:%g %s %T@ %p %l\n' | LC_ALL=C sort)
}

echo
echo "== Package hello 1.0: dpkg-deb --build, then qrix-install-tree of the .deb =="
make_package 1.0
"$install_tree" "$demo/root" "$demo/hello_1.0_all.deb" "$manifest"
show_root

echo
echo
echo "== The administrator edits the configuration file etc/hello.conf =="
echo "greeting = hello, administrator" >"$demo/root/etc/hello.conf"
cat "$demo/root/etc/hello.conf"

echo
echo "== Upgrade to hello 2.0: usr/bin/hello and etc/hello.conf changed, NEWS added," \
    "OLD-NOTES removed, usr/bin/hi a link before, a file now =="
make_package 2.0
"$install_tree" "$demo/root" "$demo/hello_2.0_all.deb" "$manifest"
show_root

dpkg-deb -x "$demo/hello_2.0_all.deb" "$demo/check-2.0"
echo
echo "etc/hello.conf, the administrator's, kept:"
sed 's/^/  /' "$demo/root/etc/hello.conf"
echo "etc/hello.conf.qrix-new, the package's new version, to merge:"
sed 's/^/  /' "$demo/root/etc/hello.conf.qrix-new"
# Besides the configuration file and its new version, the root is 2.0 exactly.
listing "$demo/root" | grep -v ' ./etc/hello.conf' >"$demo/root.listing"
listing "$demo/check-2.0" | grep -v ' ./etc/hello.conf' >"$demo/check-2.0.listing"
if ! diff -u "$demo/check-2.0.listing" "$demo/root.listing"; then
    echo "The root differs from what dpkg-deb -x makes of hello 2.0 (above)"
    exit 1
fi
echo
echo "Besides the kept configuration file, the root is what dpkg-deb -x makes of hello 2.0" \
    "(type, mode, owner, size, time of files and links), with nothing of 1.0 left."

# qrix-pkg over the package database of a root of its own: one transaction each run.
pkg() { "$demo/examples/qrix-pkg" --root "$demo/pkgroot" "$@"; }
rm -rf "$demo/pkgroot" "$demo/pkg"
mkdir -p "$demo/pkgroot" "$demo/pkg"
deb() { # NAME VERSION FILE...: NAME_VERSION.deb shipping each FILE (below etc/: a conffile)
    tree=$demo/pkg/$1-$2
    mkdir -p "$tree/DEBIAN"
    printf 'Package: %s\nVersion: %s\nArchitecture: all\nMaintainer: Demo <demo@example.org>\nDescription: demo\n' \
        "$1" "$2" >"$tree/DEBIAN/control"
    name=$1 version=$2
    shift 2
    for file in "$@"; do
        mkdir -p "$tree/$(dirname "$file")"
        echo "$file of $name $version" >"$tree/$file"
        case $file in etc/*) echo "/$file" >>"$tree/DEBIAN/conffiles" ;; esac
    done
    dpkg-deb --root-owner-group --build "$tree" "$demo/pkg/${name}_$version.deb" >/dev/null
}
deb hello 1.0 usr/bin/hello usr/share/hello/greeting etc/hello.conf
deb hello-data 1.0 usr/share/hello-data/words
deb hello 2.0 usr/bin/hello etc/hello.conf
deb hello-data 2.0 usr/share/hello-data/words usr/share/hello/greeting # moved from hello
deb intruder 1.0 usr/bin/hello

echo
echo "== qrix-pkg: hello 1.0 and hello-data 1.0 in one run =="
pkg install "$demo/pkg/hello_1.0.deb" "$demo/pkg/hello-data_1.0.deb"
pkg list
pkg owner /usr/share/hello/greeting

echo
echo "== Both upgraded in one run: usr/share/hello/greeting moves to hello-data =="
pkg install "$demo/pkg/hello_2.0.deb" "$demo/pkg/hello-data_2.0.deb"
pkg owner /usr/share/hello/greeting

echo
echo "== intruder 1.0 ships usr/bin/hello too: refused, nothing changed =="
status=0
pkg install "$demo/pkg/intruder_1.0.deb" || status=$?
echo "exit status $status"
pkg list

echo
echo "== Remove hello (its configuration file stays), purge hello-data =="
pkg remove hello
pkg purge hello-data
pkg list
find "$demo/pkgroot" -path "$demo/pkgroot/var" -prune -o -type f -printf '  %P\n'

echo
echo "== big 1.0 (4,000 files) killed midway (kill -9); the next run recovers =="
tree=$demo/pkg/big-1.0
mkdir -p "$tree/DEBIAN" "$tree/usr/share/big"
printf 'Package: big\nVersion: 1.0\nArchitecture: all\nMaintainer: Demo <demo@example.org>\nDescription: demo\n' \
    >"$tree/DEBIAN/control"
i=0
while [ $i -lt 4000 ]; do
    head -c 16384 /dev/urandom >"$tree/usr/share/big/$i"
    i=$((i + 1))
done
dpkg-deb --root-owner-group --build "$tree" "$demo/pkg/big_1.0.deb" >/dev/null
# The program itself in the background, not the function: $! must be its own process.
"$demo/examples/qrix-pkg" --root "$demo/pkgroot" install "$demo/pkg/big_1.0.deb" >/dev/null 2>&1 &
sleep 0.15
kill -9 $! 2>/dev/null || true
wait $! 2>/dev/null || true
journal=$demo/pkgroot/var/lib/qrix/packages/journal
staged=$(find "$demo/pkgroot" -name '.qrix-stage.*' -prune | wc -l)
if [ -e "$journal" ]; then
    echo "killed: the journal is there, with $staged staging entries"
else
    echo "the install finished before the kill; nothing to recover"
fi
echo "The next run (list) recovers first: big is wholly installed or not at all"
pkg list
left=$(find "$demo/pkgroot" -name '.qrix-stage.*' -prune | wc -l)
echo "staging entries left: $left; journal left: $([ -e "$journal" ] && echo yes || echo no)"
