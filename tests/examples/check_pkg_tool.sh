#!/bin/sh
# The example qrix-pkg. "messages": usage errors, exit codes and what a user is told, over an
# empty database (the database busy and untrusted included). "end-to-end": two packages built
# with dpkg-deb installed in one run, upgraded together while a file moves from one to the other,
# a third package claiming a file refused, remove and purge, verify, owner, list, and the
# progress on a terminal. Usage: check_pkg_tool.sh QRIX_PKG messages|end-to-end
set -eu
tool=$1
mode=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
fail() { echo "pkg-tool: $*"; exit 1; }
db=var/lib/qrix/packages

# One row: the exit status, the first line of the stream that answers (standard output for 0 and
# 1, standard error otherwise; the other one must be empty, but for the usage after a usage
# error), and the arguments.
expect() { # STATUS LINE ARGUMENTS...
    want=$1
    line=$2
    shift 2
    status=0
    "$tool" "$@" >out 2>err || status=$?
    [ "$status" = "$want" ] || fail "$*: exit status $status, not $want: $(cat out err)"
    answer=out
    other=err
    if [ "$want" -ge 2 ]; then
        answer=err
        other=out
    fi
    [ "$(head -n 1 "$answer")" = "$line" ] || fail "$*: \"$(cat "$answer")\", not \"$line\""
    [ "$want" = 2 ] || [ ! -s "$other" ] || fail "$*: more said: $(cat "$other")"
}

# PACKAGE VERSION FILE... : NAME_VERSION.deb shipping each FILE (content: its path and the
# version); a FILE below etc/ is a configuration file.
make_deb() {
    name=$1
    version=$2
    shift 2
    tree=tree-$name-$version
    rm -rf "$tree"
    mkdir -p "$tree/DEBIAN"
    printf 'Package: %s\nVersion: %s\nArchitecture: all\nMaintainer: T <t@example.org>\nDescription: d\n' \
        "$name" "$version" >"$tree/DEBIAN/control"
    for file in "$@"; do
        mkdir -p "$tree/$(dirname "$file")"
        echo "$file $version" >"$tree/$file"
        case $file in etc/*) echo "/$file" >>"$tree/DEBIAN/conffiles" ;; esac
    done
    dpkg-deb --root-owner-group --build "$tree" "${name}_$version.deb" >/dev/null
}

# Every entry below the root but the database: mode, owner, size, path, link target.
listing() {
    (cd root && find . -path "./$db" -prune -o -printf '%M %U:%G %s %p %l\n' | LC_ALL=C sort)
}

messages() {
    mkdir root
    echo 'not a package' >junk.deb
    expect 0 "usage: qrix-pkg [--root DIR] [--db RELDIR] [--no-sync] COMMAND ..." --help
    grep -q '^Exit status: 0 done; 1 verify found changes or owner no package; 2 usage;$' out ||
        fail "the usage does not give the exit codes: $(cat out)"
    expect 2 "qrix-pkg: no command"
    expect 2 "qrix-pkg: no command" --root root --no-sync
    expect 2 "qrix-pkg: unknown command frob" --root root frob
    expect 2 "qrix-pkg: unknown option --bogus" --bogus list
    expect 2 "qrix-pkg: --db needs a value" --root root --db
    expect 2 "qrix-pkg: wrong number of operands for list" --root root list extra
    expect 2 "qrix-pkg: wrong number of operands for install" --root root install
    expect 2 "qrix-pkg: wrong number of operands for owner" --root root owner a b
    expect 4 "cannot open the root missing: QXC_ERR_NO_TOP_DIR: No such file or directory" \
        --root missing list
    expect 0 "no packages installed" --root root list
    [ -d "root/$db" ] || fail "the database directory was not made"
    expect 1 "/usr/bin/jq: not owned by any package" --root root owner /usr/bin/jq
    expect 3 "package jq is not installed" --root root verify jq
    expect 3 "package jq is not installed" --root root remove jq
    expect 3 "package jq is not installed" --root root purge jq hello
    expect 4 "junk.deb: not a package file" --root root install junk.deb
    expect 4 "cannot open missing.deb: QXC_ERR_NOT_FOUND: no such file or directory" \
        --root root install missing.deb
    expect 0 "no packages installed" --root root --db other/db list
    [ -d root/other/db ] || fail "--db other/db was not used"

    # Another process holding the database's lock (an open file description lock, as PackageDb
    # takes it) refuses every command at once.
    command -v python3 >/dev/null 2>&1 || fail "python3 is needed to hold the lock"
    python3 - "root/$db/lock" <<'EOF' &
import fcntl, os, struct, sys, time
fd = os.open(sys.argv[1], os.O_RDWR)
fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack('hhqqi4x', fcntl.F_WRLCK, 0, 0, 0, 0))
open('held', 'w').close()
time.sleep(60)
EOF
    holder=$!
    tries=0
    while [ ! -e held ] && [ $tries -lt 100 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    expect 3 "another package manager has the database open" --root root list
    expect 3 "another package manager has the database open" --root root remove jq
    kill "$holder"
    wait "$holder" 2>/dev/null || true

    chmod g+w "root/$db"
    expect 3 "cannot open the database $db: QXC_ERR_UNTRUSTED: could have been written by another user" \
        --root root list
    chmod g-w "root/$db"
    echo "pkg-tool: usage, exit codes and messages as expected"
}

end_to_end() {
    if ! command -v dpkg-deb >/dev/null 2>&1; then
        echo "pkg-tool: dpkg-deb missing, no package built"
        return 0
    fi
    mkdir root
    make_deb hello 1.0 usr/bin/hello usr/share/hello/words etc/hello.conf
    make_deb hello-data 1.0 usr/share/hello-data/README
    make_deb hello 2.0 usr/bin/hello etc/hello.conf
    make_deb hello-data 2.0 usr/share/hello-data/README usr/share/hello/words
    make_deb intruder 1.0 usr/bin/hello

    # Both in one run; not a terminal: no progress.
    expect 0 "installed hello 1.0" --root root install hello_1.0.deb hello-data_1.0.deb
    [ "$(sed -n 2p out)" = "installed hello-data 1.0" ] || fail "install: $(cat out)"
    [ "$(cat root/usr/share/hello/words)" = "usr/share/hello/words 1.0" ] || fail "words: $(listing)"
    expect 0 "NAME        VERSION  STATE" --root root list
    printf '%s\n' "NAME        VERSION  STATE" "hello       1.0      installed" \
        "hello-data  1.0      installed" >expected
    cmp -s expected out || fail "list: $(cat out)"
    expect 0 "usr/share/hello/words: hello" --root root owner usr/share/hello/words
    expect 0 "/usr/share/: hello, hello-data" --root root owner /usr/share/
    expect 0 "" --root root verify hello
    [ ! -s out ] || fail "verify of an untouched package: $(cat out)"
    echo changed >root/usr/bin/hello
    expect 1 "usr/bin/hello" --root root verify hello
    [ "$(wc -l <out)" = 1 ] || fail "verify: $(cat out)"

    # Both upgraded in one run: usr/share/hello/words moves from hello to hello-data, and the
    # administrator's etc/hello.conf stays.
    echo mine >root/etc/hello.conf
    expect 0 "upgraded hello from 1.0 to 2.0" --root root install hello_2.0.deb hello-data_2.0.deb
    printf '%s\n' "upgraded hello from 1.0 to 2.0" \
        "config etc/hello.conf: kept your version, the new one is etc/hello.conf.qrix-new: merge them" \
        "upgraded hello-data from 1.0 to 2.0" >expected
    cmp -s expected out || fail "upgrade: $(cat out)"
    [ "$(cat root/usr/share/hello/words)" = "usr/share/hello/words 2.0" ] || fail "words: $(listing)"
    [ "$(cat root/usr/bin/hello)" = "usr/bin/hello 2.0" ] || fail "usr/bin/hello: $(listing)"
    [ "$(cat root/etc/hello.conf)" = mine ] || fail "etc/hello.conf replaced"
    expect 0 "usr/share/hello/words: hello-data" --root root owner usr/share/hello/words
    expect 1 "etc/hello.conf" --root root verify hello

    # A third package claiming usr/bin/hello: refused, nothing changed.
    listing >before
    cat "root/$db"/*.json >records.before
    expect 3 "cannot install usr/bin/hello: it belongs to package hello" \
        --root root install intruder_1.0.deb
    listing >after
    cmp -s before after || fail "the refused install changed the root: $(diff before after)"
    cat "root/$db"/*.json >records.after
    cmp -s records.before records.after || fail "the refused install changed the records"
    expect 0 "/usr/bin/hello: hello" --root root owner /usr/bin/hello

    # remove keeps the configuration files (the package stays as config-files), purge does not.
    expect 0 "removed hello 2.0; its configuration files stay (purge removes them)" \
        --root root remove hello
    [ ! -e root/usr/bin/hello ] || fail "usr/bin/hello left: $(listing)"
    [ "$(cat root/etc/hello.conf)" = mine ] || fail "remove took etc/hello.conf: $(listing)"
    expect 0 "NAME        VERSION  STATE" --root root list
    grep -qx "hello       2.0      config-files" out || fail "list after remove: $(cat out)"
    expect 0 "purged hello-data 2.0" --root root purge hello-data
    [ ! -e root/usr/share/hello/words ] || fail "usr/share/hello/words left: $(listing)"
    expect 0 "purged hello 2.0" --root root purge hello
    expect 0 "no packages installed" --root root list
    printf '%s\n' . ./var ./var/lib ./var/lib/qrix >expected
    listing | cut -d' ' -f4 >left
    cmp -s expected left || fail "left after purging both: $(listing)"

    # On a terminal: one line redrawn in place, a bar while Commit puts the entries in place.
    if command -v script >/dev/null 2>&1; then
        script -qc "'$tool' --root root install hello_1.0.deb >/dev/null" /dev/null >terminal.out ||
            fail "the install on a terminal failed: $(cat terminal.out)"
        cr=$(printf '\r')
        grep -q "${cr}hello_1.0.deb: [0-9]* entries" terminal.out ||
            fail "no staging line: $(od -c terminal.out)"
        grep -q "${cr}in place: \[#*\] 100% [0-9]* of [0-9]* entries" terminal.out ||
            fail "no bar: $(od -c terminal.out)"
    fi
    echo "pkg-tool: install, upgrade, conflict, remove, purge, verify, owner and list as expected"
}

case $mode in
messages) messages ;;
end-to-end) end_to_end ;;
*) fail "unknown mode $mode" ;;
esac
