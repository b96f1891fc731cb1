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
echo
# Debian's interpreter, for which python3-matplotlib is installed (another python3 may come first
# in PATH).
/usr/bin/python3 bench/report.py "$results" "$(nproc)" bench/per_file_cost.svg bench/db_cost.svg
