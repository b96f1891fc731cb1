#!/bin/sh
# Builds the Debian packages from debian/ into build/package: libqrixpkgutils1, libqxccore1,
# libqrixutils1 (one per SONAME), libqrixpkgutils-dev and their -dbgsym packages, and lists what
# each holds. The test suite is not run inside the package build (CI runs it on its own).
#
#   scripts/package.sh                   build; a difference between the exported symbols and
#                                        debian/*.symbols fails it
#   scripts/package.sh --update-symbols  build, then rewrite debian/*.symbols from the libraries
#                                        as built (new symbols get the version of debian/changelog)
set -eu
cd "$(dirname "$0")/.."
. scripts/common.sh
# shellcheck disable=SC2086
sh scripts/deps.sh $QRIX_PACKAGING_PACKAGES
mode=${1:-build}
case $mode in
build | --update-symbols) ;;
*) echo "usage: scripts/package.sh [--update-symbols]" >&2; exit 2 ;;
esac

# The package's version follows the project's: debian/changelog's upstream part is the version
# of project(...) in CMakeLists.txt.
upstream=$(sed -n 's/^project(QrixPkgUtils VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
version=$(dpkg-parsechangelog -S Version)
if [ "${version%-*}" != "$upstream" ]; then
    echo "package: debian/changelog is at $version, CMakeLists.txt at $upstream:" \
        "add an entry for $upstream-1 to debian/changelog" >&2
    exit 1
fi
libs="libqrixpkgutils1 libqxccore1 libqrixutils1"

# dpkg-buildpackage writes into its source tree and beside it, so it builds a copy in
# build/package/src: the packages land in build/package.
out=build/package
rm -rf "$out"
mkdir -p "$out/src"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard | while read -r f; do
        [ -e "$f" ] && printf '%s\n' "$f"
    done | tar -cf - -T - | tar -xf - -C "$out/src"
else
    tar -cf - --exclude=./.git --exclude=./build --exclude='./build-*' . | tar -xf - -C "$out/src"
fi

jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6
check=4
[ "$mode" = --update-symbols ] && check=0
if ! (cd "$out/src" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" \
    DPKG_GENSYMBOLS_CHECK_LEVEL=$check dpkg-buildpackage -us -uc -b -Pnocheck) \
    >"$out/build.log" 2>&1; then
    if grep -q 'dpkg-gensymbols: error' "$out/build.log"; then
        sed -n '/^dpkg-gensymbols: warning: .* match completely/,/^dh_makeshlibs: error/p' "$out/build.log"
        echo "package: the exported symbols differ from debian/*.symbols; after an intended" \
            "change: scripts/package.sh --update-symbols" >&2
    else
        tail -n 40 "$out/build.log"
    fi
    echo "package: the build failed (log: $out/build.log)" >&2
    exit 1
fi

if [ "$mode" = --update-symbols ]; then
    for pkg in $libs; do
        ref=debian/$pkg.symbols
        [ -e "$ref" ] || ref=/dev/null
        dpkg-gensymbols -q -c0 -p"$pkg" -P"$out/src/debian/$pkg" -I"$ref" -v"$upstream" \
            -O"$out/$pkg.symbols.raw"
        # C++ symbols demangled and tagged (c++), one line for the constructors and destructors
        # that share a demangled name; the symbol lines sorted for stable diffs.
        {
            grep -v '^ ' "$out/$pkg.symbols.raw"
            grep '^ ' "$out/$pkg.symbols.raw" |
                sed 's/^ \(_Z[^ ]*\) / (c++)"\1" /' | c++filt | LC_ALL=C sort -u
        } >"$out/$pkg.symbols"
        grep -q '^\* Build-Depends-Package:' "$out/$pkg.symbols" ||
            sed -i '1a * Build-Depends-Package: libqrixpkgutils-dev' "$out/$pkg.symbols"
        grep '^ ' "$ref" | LC_ALL=C sort >"$out/$pkg.symbols.old" || true
        grep '^ ' "$out/$pkg.symbols" | LC_ALL=C sort >"$out/$pkg.symbols.new"
        removed=$(LC_ALL=C comm -23 "$out/$pkg.symbols.old" "$out/$pkg.symbols.new")
        if [ -n "$removed" ]; then
            echo "package: $pkg no longer exports these (an incompatible change: the SONAME" \
                "must change, see README.md):"
            printf '%s\n' "$removed"
        fi >&2
        if cmp -s "$out/$pkg.symbols" "debian/$pkg.symbols"; then
            echo "package: debian/$pkg.symbols is current"
        else
            cp "$out/$pkg.symbols" "debian/$pkg.symbols"
            echo "package: debian/$pkg.symbols rewritten; review and commit it"
        fi
    done
    exit 0
fi

for deb in "$out"/*.deb; do
    echo "== $(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version):" \
        "$(dpkg-deb -f "$deb" Depends)"
    case $deb in *-dbgsym_*) continue ;; esac
    dpkg-deb -c "$deb" | awk '$6 !~ /\/$/ {print "   " substr($0, index($0, $6))}'
done
