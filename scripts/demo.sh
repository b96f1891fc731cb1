#!/bin/sh
# Builds the library and the examples, runs the sample package action, then installs a real
# package: hello 1.0 built with dpkg-deb and installed from its .deb into build/demo/root by
# qrix-install-tree in one transaction (read as a stream, no unpacked copy), then upgraded to
# hello 2.0; dpkg-deb -x serves only as the reference the root is compared with.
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
rm -rf "$demo/root" "$demo/hello-1.0" "$demo/hello-2.0" "$demo/hello-3.0" "$demo/check-2.0" \
    "$manifest"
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

echo
echo "== hello 3.0 (4,000 more files) with a journal, killed midway (kill -9), then recovered =="
tree=$demo/hello-3.0
rm -rf "$tree"
cp -a "$demo/hello-2.0" "$tree"
sed -i 's/^Version: .*/Version: 3.0/' "$tree/DEBIAN/control"
mkdir -p "$tree/usr/share/hello/data"
i=0
while [ $i -lt 4000 ]; do
    head -c 16384 /dev/urandom >"$tree/usr/share/hello/data/$i"
    i=$((i + 1))
done
dpkg-deb --root-owner-group --build "$tree" "$demo/hello_3.0_all.deb" >/dev/null
journal=var/lib/qrix-journal
mkdir -p "$demo/root/var/lib"
"$install_tree" --journal "$journal" "$demo/root" "$demo/hello_3.0_all.deb" "$manifest" \
    >/dev/null 2>&1 &
sleep 0.15
kill -9 $! 2>/dev/null || true
wait $! 2>/dev/null || true
staged=$(find "$demo/root" -name '.qrix-stage.*' -prune | wc -l)
if [ -e "$demo/root/$journal" ]; then
    echo "killed: the journal $journal is there, with $staged staging entries"
else
    echo "the install finished before the kill; nothing to recover"
fi
echo "Running again with the same journal:"
"$install_tree" --journal "$journal" "$demo/root" "$demo/hello_3.0_all.deb" "$manifest" \
    2>"$demo/progress-3.0" | grep -v '^added usr/share/hello/data/'
echo "Its progress on standard error ($(wc -l <"$demo/progress-3.0") lines, not being a terminal;" \
    "on one, a line redrawn in place), the first and the last three:"
sed -n '1p' "$demo/progress-3.0"
echo "  ..."
tail -n 3 "$demo/progress-3.0"
left=$(find "$demo/root" -name '.qrix-stage.*' -prune | wc -l)
echo "staging entries left: $left; journal left: $([ -e "$demo/root/$journal" ] && echo yes || echo no)"
