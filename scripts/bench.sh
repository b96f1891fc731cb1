#!/bin/sh
# Builds the benchmarks (release), runs them and prints one table of the ratios they are judged
# by, each with the two medians it comes from and its goal. One process per setting: the caller's
# heap (10 MiB, 1 GiB, 4 GiB touched) and the mount table (500 extra mounts in a private mount
# namespace, skipped with a message where that is not permitted). The heap settings take turns
# over BENCH_ROUNDS rounds (default 6), so that a slow spell of the machine is shared among them.
# Then the system calls of one AddTree install of the generated headers tree, of the bare system
# calls of the same install and of "cp -a" of it, counted by strace -c -f (skipped with a message
# where strace cannot trace). The cost per file of each way of installing a tree at three sizes
# is drawn to bench/per_file_cost.svg, the time of a package database query against the
# number of installed packages to bench/db_cost.svg.
# Exits with 1 when a goal is missed. Run as root (owner 0:0, mounts). JOBS sets the build's
# parallelism (nproc); the table's core count is always nproc.
set -eu
cd "$(dirname "$0")/.."
. scripts/common.sh
# shellcheck disable=SC2086
sh scripts/deps.sh $QRIX_BENCH_PACKAGES
build=build/release-bench
rounds=${BENCH_ROUNDS:-6}
jobs=${JOBS:-$(nproc)}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQRIX_BUILD_BENCHMARKS=ON -DBUILD_TESTING=OFF \
    -DQRIX_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j"$jobs" >/dev/null
results="$build/results"
rm -rf "$results"
mkdir -p "$results"

# run NAME FILTER MIN_TIME REPETITIONS [OWN FLAG]: one process of the benchmark binary, its
# console output in $results/NAME.log, every repetition in $results/NAME.json (no file when it
# skipped: then say why). Repetitions of the selected benchmarks are shuffled among each other.
run() {
    echo "running $1" >&2
    # shellcheck disable=SC2086
    "$build/bench/qrix_bench" ${5:-} --benchmark_filter="$2" --benchmark_min_time="$3" \
        --benchmark_repetitions="$4" --benchmark_enable_random_interleaving=true \
        --benchmark_display_aggregates_only=true --benchmark_out_format=json \
        --benchmark_out="$results/$1.json" >"$results/$1.log" 2>&1
    [ -f "$results/$1.json" ] || grep -E '^skipped' "$results/$1.log" >&2 || true
}

run calls '^(path|volume)/' 0.002 250 --heap_mib=10
run response '^response/' 0.05 15 --heap_mib=10
run root '^root/' 0.002 250 --heap_mib=10
# One transaction of 1,000 files per repetition (set in the code), shuffled with its baselines.
run transaction '^transaction/' 0.001 15 --heap_mib=10
# A spawn costs about a millisecond, and the machine's pace drifts over seconds: one call per
# repetition (set in the code), and the heap sizes in turns, forward in odd rounds and backward
# in even ones.
spawns='^install/(InstallConfigFile|posix_spawn_cp)/'
round=1
while [ "$round" -le "$rounds" ]; do
    order="10m 1g 4g"
    [ $((round % 2)) -eq 0 ] && order="4g 1g 10m"
    for heap in $order; do
        case $heap in
        10m) run "heap10m.$round" "$spawns" 0.001 100 --heap_mib=10 ;;
        1g) run "heap1g.$round" '^install/' 0.001 100 --heap_mib=1024 ;;
        4g) run "heap4g.$round" "$spawns" 0.001 100 --heap_mib=4096 ;;
        esac
    done
    round=$((round + 1))
done
run mounts '^volume/' 0.002 250 --extra_mounts=500
# Package trees: one install per repetition (set in the code), about 3 s each for the headers
# tree with its untimed setup, up to 10 s for dpkg's durable unpack (four repetitions, set in the
# code).
run tree_headers '^tree/headers/' 0.001 6 --heap_mib=10
run tree_small '^tree/small/' 0.001 30 --heap_mib=10
# The headers shape at 100, 1,000 and 10,000 files, fewer repetitions the larger the tree.
run tree_scale100 '^tree/scale100/' 0.001 15 --heap_mib=10
run tree_scale1000 '^tree/scale1000/' 0.001 7 --heap_mib=10
run tree_scale10000 '^tree/scale10000/' 0.001 3 --heap_mib=10
# Package databases of 100, 500 and 2,000 installed packages, each generated once per process
# (about 2 s at 2,000, untimed): one query or install per repetition, about 8 s a repetition at
# 2,000 with the installs' untimed restore.
run db100 '^db/100/' 0.001 15 --heap_mib=10
run db500 '^db/500/' 0.001 9 --heap_mib=10
run db2000 '^db/2000/' 0.001 5 --heap_mib=10

# Packages from their .deb files (bench/bench_deb.cpp): real ones downloaded into the cache
# $debs/downloaded/SET (replaced only when every package of the set arrived, so that a run
# without the network keeps the last ones), and where a set has none, packages of the same
# shapes that the benchmark builds from generated trees into $debs/generated/SET. One install
# per repetition (counts set in the code): about 4 minutes with the untimed setup.
debs="$(pwd)/$build/debs"
deb_twenty="bc curl ed file gawk htop jq libevent-core-2.1-7 libjq1 libmagic-mgc libmagic1 \
libonig5 libpopt0 lsof nano patch psmisc tree unzip wget"
# download_debs SET PACKAGE...
download_debs() {
    set_name=$1
    shift
    fetched=$(mktemp -d)
    if (cd "$fetched" && apt-get download -qq "$@" >/dev/null 2>&1); then
        rm -rf "$debs/downloaded/$set_name"
        mkdir -p "$debs/downloaded"
        mv "$fetched" "$debs/downloaded/$set_name"
        chmod 0755 "$debs/downloaded/$set_name"
    else
        echo "cannot download the $set_name packages; using $([ -d "$debs/downloaded/$set_name" ] &&
            echo the last ones || echo generated ones)" >&2
        rm -rf "$fetched"
    fi
}
echo "downloading packages" >&2
ls /var/lib/apt/lists/*_Packages* >/dev/null 2>&1 || apt-get update -qq >/dev/null 2>&1 || true
headers_package=$(apt-cache pkgnames linux-headers-6.1.0- 2>/dev/null |
    grep -E '^linux-headers-6\.1\.0-[0-9]+-common$' | sort -t- -k4,4n | tail -n 1 || true)
if [ -n "$headers_package" ]; then
    download_debs headers "$headers_package"
fi
download_debs perl perl-modules-5.36
download_debs small hello
# shellcheck disable=SC2086
download_debs twenty $deb_twenty
export QRIX_BENCH_DEBS="$debs"
run deb_headers '^deb/headers/' 0.001 4 --heap_mib=10
run deb_perl '^deb/perl/' 0.001 6 --heap_mib=10
run deb_small '^deb/small/' 0.001 20 --heap_mib=10
run deb_twenty '^deb/twenty/' 0.001 8 --heap_mib=10
run deb_scale100 '^deb/scale100/' 0.001 15 --heap_mib=10
run deb_scale1000 '^deb/scale1000/' 0.001 7 --heap_mib=10
run deb_scale10000 '^deb/scale10000/' 0.001 3 --heap_mib=10
for set_name in headers perl small twenty; do
    found=$(find "$debs/downloaded/$set_name" -name '*.deb' -printf '%f ' 2>/dev/null || true)
    echo "$set_name ${found:+downloaded: }${found:-generated}"
done >"$results/deb_sources.txt"

# count_calls NAME COMMAND...: the calls of COMMAND and its children by kind, in
# $results/strace.NAME.txt ("name calls" lines).
count_calls() {
    name=$1
    shift
    strace -c -f -U name,calls -o "$results/strace.$name.txt" "$@" >/dev/null
}
echo "counting system calls" >&2
counted=$(mktemp -d)
if ! command -v strace >/dev/null 2>&1; then
    echo "strace is not installed" >"$results/strace.skipped"
elif ! "$build/bench/qrix_bench" --write_tree=headers:"$counted" >"$results/strace.tree.txt"; then
    echo "cannot write the tree to count on" >"$results/strace.skipped"
elif ! mkdir -p "$counted/cp/usr/src" ||
    ! count_calls AddTree "$build/bench/qrix_bench" --install_tree="$counted" ||
    ! count_calls bare "$build/bench/qrix_bench" --bare_install_tree="$counted" ||
    ! count_calls cp_a /bin/cp -a -- "$counted/source/." "$counted/cp"; then
    echo "strace -c -f failed (is tracing permitted here?)" >"$results/strace.skipped"
fi
[ -f "$results/strace.skipped" ] && cat "$results/strace.skipped" >&2
rm -rf "$counted"

# The system calls and the peak memory (the largest maximum resident set of the process and its
# children, getrusage(RUSAGE_CHILDREN) of a Python parent) of one fresh install of the headers
# package: ours (Sync), "dpkg --unpack" (durable) and "dpkg-deb -x", each into an empty root.
echo "counting the system calls and memory of a package install" >&2
headers_deb=$(find "$debs/downloaded/headers" "$debs/generated/headers" -name '*.deb' \
    2>/dev/null | head -n 1 || true)
# fresh_root DIR: an empty root with the empty package database that "dpkg --root" needs.
fresh_root() {
    rm -rf "$1"
    mkdir -p "$1/var/lib/dpkg/info" "$1/var/lib/dpkg/updates" "$1/var/lib/dpkg/triggers"
    : >"$1/var/lib/dpkg/status"
    : >"$1/var/lib/dpkg/available"
}
# peak_kib NAME COMMAND...: the peak in KiB, or "failed", in $results/deb_peak.NAME.txt
peak_kib() {
    name=$1
    shift
    /usr/bin/python3 -c 'import resource, subprocess, sys
done = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL).returncode == 0
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss if done else "failed")' "$@" \
        >"$results/deb_peak.$name.txt"
}
deb_work=$(mktemp -d)
if [ -z "$headers_deb" ]; then
    echo "no headers package in the cache" >"$results/deb_strace.skipped"
elif ! command -v strace >/dev/null 2>&1; then
    echo "strace is not installed" >"$results/deb_strace.skipped"
else
    fresh_root "$deb_work/ours"
    fresh_root "$deb_work/dpkg"
    mkdir -p "$deb_work/x"
    # A failed install counts nothing: its row is shown missing.
    if ! count_calls deb_ours "$build/bench/qrix_bench" \
        --install_deb="$deb_work/ours:$headers_deb" 2>/dev/null; then
        rm -f "$results/strace.deb_ours.txt"
        echo "our install failed" >"$results/deb_strace.ours.failed"
    fi
    if ! count_calls deb_dpkg dpkg --root="$deb_work/dpkg" --admindir="$deb_work/dpkg/var/lib/dpkg" \
        --unpack --force-not-root --force-depends --refuse-unsafe-io "$headers_deb" ||
        ! count_calls deb_x dpkg-deb -x "$headers_deb" "$deb_work/x"; then
        echo "strace -c -f failed (is tracing permitted here?)" >"$results/deb_strace.skipped"
    fi
    find "$deb_work/x" ! -type d | wc -l >"$results/deb_strace.files.txt"
fi
if [ -n "$headers_deb" ]; then
    fresh_root "$deb_work/ours"
    fresh_root "$deb_work/dpkg"
    peak_kib ours "$build/bench/qrix_bench" --install_deb="$deb_work/ours:$headers_deb"
    peak_kib dpkg dpkg --root="$deb_work/dpkg" --admindir="$deb_work/dpkg/var/lib/dpkg" \
        --unpack --force-not-root --force-depends --refuse-unsafe-io "$headers_deb"
fi
[ -f "$results/deb_strace.skipped" ] && cat "$results/deb_strace.skipped" >&2
rm -rf "$deb_work"
echo
# Debian's interpreter, for which python3-matplotlib is installed (another python3 may come first
# in PATH).
/usr/bin/python3 bench/report.py "$results" "$(nproc)" bench/per_file_cost.svg bench/db_cost.svg
