#!/bin/sh
# The example qrix-install-tree on unpacked trees made here: a first install, an upgrade that
# changes, adds and removes entries and changes a type (each reported on a line of its own), a
# tree it cannot install (root and manifest left as they were), a tree with a control directory
# DEBIAN/ (not installed), a journal whose directory is missing, the refusals' messages, package
# files built by dpkg-deb installed and upgraded directly (progress lines on stderr; damaged
# files refused naming the code) and usage errors. Usage: check_install_tree.sh QRIX_INSTALL_TREE
set -eu
tool=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
fail() { echo "install-tree: $*"; exit 1; }
listing() { (cd root && find . -printf '%M %U:%G %s %p %l\n' | LC_ALL=C sort); }

mkdir -p v1/usr/bin v1/usr/share/doc/hello v1/etc root
printf '#!/bin/sh\necho hello 1\n' >v1/usr/bin/hello
chmod 0755 v1/usr/bin/hello
ln -s hello v1/usr/bin/hi
echo 'read me' >v1/usr/share/doc/hello/README
echo 'greeting = hello' >v1/etc/hello.conf
echo 'old' >v1/usr/share/doc/hello/OLD

"$tool" root v1 manifest.json >out1 || fail "the first install failed: $(cat out1)"
grep -qx 'added usr/bin/hello' out1 || fail "no line for usr/bin/hello: $(cat out1)"
grep -qx '11 entries installed, 0 of them unchanged' out1 || fail "no summary: $(cat out1)"
[ -f manifest.json ] || fail "no manifest written"
[ ! -e manifest.json.tmp ] || fail "manifest.json.tmp left behind"
grep -q '"path" : "usr/bin/hi"' manifest.json || fail "the manifest lacks usr/bin/hi"
[ "$(cat root/usr/bin/hi)" = "$(cat v1/usr/bin/hello)" ] || fail "usr/bin/hi not installed"

cp -a v1 v2
printf '#!/bin/sh\necho hello 2\n' >v2/usr/bin/hello
rm v2/usr/share/doc/hello/OLD v2/usr/bin/hi
echo 'hi' >v2/usr/bin/hi
echo 'new' >v2/usr/share/doc/hello/NEWS
chmod 0700 v2/etc
"$tool" root v2 manifest.json >out2 || fail "the upgrade failed: $(cat out2)"
# In path order, byte by byte.
cat >expected2 <<'EOF'
replaced etc
replaced usr/bin/hello
replaced usr/bin/hi
added usr/share/doc/hello/NEWS
removed usr/share/doc/hello/OLD
11 entries installed, 7 of them unchanged
EOF
cmp -s out2 expected2 || fail "upgrade output differs: $(diff expected2 out2)"
[ ! -e root/usr/share/doc/hello/OLD ] || fail "usr/share/doc/hello/OLD left: $(listing)"
[ ! -L root/usr/bin/hi ] || fail "usr/bin/hi still a link: $(listing)"
[ -f root/usr/bin/hi ] || fail "usr/bin/hi not a file: $(listing)"

cp -a v2 v3
echo 'changed' >v3/etc/hello.conf
mkfifo v3/usr/bin/fifo
listing >before
cp manifest.json manifest.before
status=0
"$tool" root v3 manifest.json >out3 2>err3 || status=$?
[ "$status" = 1 ] || fail "a tree with a FIFO: exit status $status, not 1"
grep -qx 'cannot install usr/bin/fifo: QXC_ERR_BAD_PATH: not a regular file, directory or link' \
    err3 || fail "stderr: $(cat err3)"
listing >after
cmp -s before after || fail "the failed install changed the root: $(diff before after)"
cmp -s manifest.before manifest.json || fail "the failed install changed the manifest"

mkdir -p control/DEBIAN control/opt/tool root2
echo 'Package: tool' >control/DEBIAN/control
echo 'tool' >control/opt/tool/run
"$tool" root2 control manifest2.json >out4 || fail "a tree with DEBIAN/ failed: $(cat out4)"
[ ! -e root2/DEBIAN ] || fail "DEBIAN/ installed"
[ -f root2/opt/tool/run ] || fail "opt/tool/run not installed"
grep -qx 'added opt/tool/run' out4 || fail "no line for opt/tool/run: $(cat out4)"

# A journal whose directory is missing: the directory is made, and the run completes.
mkdir root3
"$tool" --journal var/lib/qrix/journal root3 v1 manifest3.json >out5 2>err5 ||
    fail "a journal in a missing directory: $(cat err5)"
[ -d root3/var/lib/qrix ] || fail "the journal's directory was not made: $(cat out5)"
[ ! -e root3/var/lib/qrix/journal ] || fail "the journal was left behind"

# Refusals, one per row: what the administrator is told (stderr, exactly) and exit status 1.
mkdir -p root4/var
: >root4/var/lib
printf '%s' '{"version":1,"entries":[{"path":"a","type":"file","uid":0,"gid":0,"mode":420,' \
    '"mtime":0,"size":0,"sha256":"E3B0"}]}' >bad-hash.json
printf '%s' '{"version":1,"entries":{}}' >bad-entries.json
refused() { # NAME EXPECTED-LINE ARGUMENTS...
    name=$1
    expected=$2
    shift 2
    status=0
    "$tool" "$@" >/dev/null 2>err || status=$?
    [ "$status" = 1 ] || fail "$name: exit status $status, not 1: $(cat err)"
    [ "$(cat err)" = "$expected" ] || fail "$name: stderr is \"$(cat err)\", not \"$expected\""
}
refused "malformed hash" \
    'cannot read the manifest bad-hash.json: entries[0].sha256: not 64 lowercase hex digits' \
    root v1 bad-hash.json
refused "entries not an array" 'cannot read the manifest bad-entries.json: entries: not an array' \
    root v1 bad-entries.json
refused "journal below a file" \
    'cannot make the journal'"'"'s directory var/lib/qrix: QXC_ERR_NOT_DIR: a component on the way is not a directory' \
    --journal var/lib/qrix/journal root4 v1 manifest4.json

# Package files, read directly: install, upgrade over an edited configuration file, damaged files.
if command -v dpkg-deb >/dev/null 2>&1; then
    make_deb() { # VERSION: pkg-VERSION.deb from v1 (2: v2) with a control member
        src=v1
        [ "$1" = 2 ] && src=v2
        rm -rf "deb$1" && cp -a "$src" "deb$1" && mkdir "deb$1/DEBIAN"
        printf 'Package: hello\nVersion: %s\nArchitecture: all\nMaintainer: T <t@example.org>\nDescription: d\n' \
            "$1" >"deb$1/DEBIAN/control"
        echo /etc/hello.conf >"deb$1/DEBIAN/conffiles"
        [ "$1" = 1 ] || echo 'greeting = hello 2' >"deb$1/etc/hello.conf"
        dpkg-deb --root-owner-group --build "deb$1" "pkg-$1.deb" >/dev/null
    }
    make_deb 1
    make_deb 2
    mkdir root5
    "$tool" root5 pkg-1.deb manifest5.json >out6 2>err6 || fail "the package install failed: $(cat err6)"
    grep -qx 'added usr/bin/hello' out6 || fail "package: no line for usr/bin/hello: $(cat out6)"
    grep -qx '11 entries installed, 0 of them unchanged' out6 || fail "package: $(cat out6)"
    grep -qx 'config etc/hello.conf: installed' out6 || fail "package: no config line: $(cat out6)"
    # Not a terminal: plain lines, the last of each phase with its totals.
    grep -qx 'staged: 11 entries, 0.0 MiB' err6 || fail "package: staging progress: $(cat err6)"
    grep -q '^in place: \[#*\] 100% 11 of 11 entries' err6 || fail "package: commit progress: $(cat err6)"
    # On a terminal (script gives the run one): one line redrawn in place, ended once a call is done.
    if command -v script >/dev/null 2>&1; then
        mkdir root6
        script -qc "'$tool' root6 pkg-1.deb manifest6.json >/dev/null" /dev/null >tty6 ||
            fail "the package install on a terminal failed: $(cat tty6)"
        cr=$(printf '\r')
        grep -q "${cr}staged: 11 entries, 0.0 MiB" tty6 || fail "terminal: no staging line: $(od -c tty6)"
        grep -q "${cr}in place: \[#*\] 100% 11 of 11 entries" tty6 ||
            fail "terminal: no bar: $(od -c tty6)"
    fi
    echo 'greeting = mine' >root5/etc/hello.conf
    "$tool" root5 pkg-2.deb manifest5.json >out7 2>err7 || fail "the package upgrade failed: $(cat err7)"
    grep -qx 'removed usr/share/doc/hello/OLD' out7 || fail "package upgrade: $(cat out7)"
    grep -qx 'config etc/hello.conf: kept your version, the new one is etc/hello.conf.qrix-new: merge them' \
        out7 || fail "package upgrade: config line: $(cat out7)"
    [ "$(cat root5/etc/hello.conf)" = 'greeting = mine' ] || fail "the edited configuration file was replaced"
    dpkg-deb -x pkg-2.deb x2
    (cd x2 && find . -printf '%M %U:%G %s %p %l\n' | LC_ALL=C sort) >expected7
    (cd root5 && find . ! -name 'hello.conf*' -printf '%M %U:%G %s %p %l\n' | LC_ALL=C sort) >got7
    grep -v 'hello.conf' expected7 >expected7.trimmed
    cmp -s expected7.trimmed got7 || fail "the root is not pkg-2.deb: $(diff expected7.trimmed got7)"

    # Damaged package files: refused with the code named, root and manifest left as they were.
    (cd root5 && find . -printf '%M %U:%G %s %p %l\n' | LC_ALL=C sort) >before5
    cp manifest5.json manifest5.before
    echo 'not a package' >garbage.deb
    size=$(stat -c %s pkg-2.deb)
    head -c $((size - 40)) pkg-2.deb >truncated.deb
    # Bytes near the end of a compressed data member overwritten: seen only as it streams past.
    head -c 65536 /dev/urandom >deb2/usr/share/doc/hello/random
    dpkg-deb --root-owner-group --build deb2 damaged.deb >/dev/null
    printf 'XXXXXXXXXXXXXXXX' |
        dd of=damaged.deb bs=1 seek=$(($(stat -c %s damaged.deb) - 80)) conv=notrunc 2>/dev/null
    for deb in garbage.deb truncated.deb damaged.deb; do
        status=0
        "$tool" root5 "$deb" manifest5.json >/dev/null 2>err8 || status=$?
        [ "$status" = 1 ] || fail "$deb: exit status $status, not 1"
        grep -q '^cannot .*: QXC_ERR_CORRUPT: package file damaged or not a package$' err8 ||
            fail "$deb: stderr: $(cat err8)"
        (cd root5 && find . -printf '%M %U:%G %s %p %l\n' | LC_ALL=C sort) >after5
        cmp -s before5 after5 || fail "$deb changed the root: $(diff before5 after5)"
        cmp -s manifest5.before manifest5.json || fail "$deb changed the manifest"
    done
    grep -q '^cannot install .*: QXC_ERR_CORRUPT: package file damaged or not a package$' err8 ||
        fail "damaged.deb: not refused as it streams: $(cat err8)"
    status=0
    "$tool" root garbage.deb manifest.json >/dev/null 2>err9 || status=$?
    grep -qx 'cannot open the package garbage.deb: QXC_ERR_CORRUPT: package file damaged or not a package' \
        err9 || fail "garbage.deb: stderr: $(cat err9)"
    status=0
    "$tool" --conffiles list root5 pkg-2.deb manifest5.json >/dev/null 2>&1 || status=$?
    [ "$status" = 2 ] || fail "--conffiles with a package file: exit status $status, not 2"
fi

status=0
"$tool" root v1 >/dev/null 2>&1 || status=$?
[ "$status" = 2 ] || fail "two operands: exit status $status, not 2"
echo "install-tree: install, upgrade, refusal, control directory, package files and usage as expected"
