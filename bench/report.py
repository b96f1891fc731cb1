"""Prints the table of ratios that the benchmarks are judged by, from the JSON files of one run.

Usage: report.py RESULTS_DIR CORES [SVG [DB_SVG]]

RESULTS_DIR holds the JSON output (--benchmark_out) of every process of the run, named
SETTING.json or SETTING.ROUND.json (settings: calls, response, root, transaction, heap10m, heap1g,
heap4g, mounts, tree_headers, tree_small, tree_scale100, tree_scale1000, tree_scale10000). The
repetitions of one benchmark in one setting are pooled over its rounds, and each ratio is formed
from two medians: of the wall-clock time per call, or of a counter. Beside them, the system call
counts of one install of the headers tree: strace.tree.txt ("files N directories N bytes N"),
strace.AddTree.txt, strace.bare.txt and strace.cp_a.txt (strace -c -U name,calls), or
strace.skipped with the reason they are missing. The packages installed from their .deb files:
deb_SET.json (SET: headers, perl, small, twenty, scale100, scale1000, scale10000),
deb_sources.txt (where each set's packages came from), strace.deb_{ours,dpkg,x}.txt and
deb_strace.files.txt (one install of the headers package), deb_peak.{ours,dpkg}.txt (KiB).
Below the table, the cost per file of each way of installing a tree
at 100, 1,000 and 10,000 files; with SVG, the same drawn there by matplotlib (skipped with a
message where it is not installed). The package database rows (settings db100, db500, db2000)
follow the table's other rows; with DB_SVG, the time of one query against the number of installed
packages is drawn there.
Exits with 1 when a goal is missed or a measurement that a goal needs is missing; a benchmark
that skipped itself because its program cannot run here ("skipped: ..."), such as dpkg, has its
row shown without the goal.
"""

import json
import os
import re
import statistics
import sys

NS_PER_UNIT = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
# What Google Benchmark appends to a name for the settings made in the code.
NAME_SETTINGS = re.compile(r"/(real_time|iterations:\d+|repeats:\d+|min_time:[0-9.]+)")


class Value:
    """One median: a time in nanoseconds (shown with a unit), or a counter shown with `unit`."""

    def __init__(self, number, unit=None):
        self.number = number
        self.unit = unit

    def __str__(self):
        if self.unit is not None:
            return f"{self.number:.0f} {self.unit}"
        for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
            if self.number >= scale:
                return f"{self.number / scale:.3g} {unit}"
        return f"{self.number:.3g} ns"


class Results:
    """The repetitions of every benchmark, by setting and name; errors by setting and name."""

    def __init__(self, directory):
        self.runs = {}
        self.errors = {}
        for file_name in sorted(os.listdir(directory)):
            if not file_name.endswith(".json"):
                continue
            setting = file_name.split(".")[0]
            with open(os.path.join(directory, file_name), encoding="utf-8") as handle:
                data = json.load(handle)
            runs = self.runs.setdefault(setting, {})
            for entry in data.get("benchmarks", []):
                name = NAME_SETTINGS.sub("", entry.get("run_name", entry["name"]))
                if entry.get("error_occurred"):
                    self.errors.setdefault(setting, {})[name] = entry.get("error_message", "")
                elif entry.get("run_type", "iteration") == "iteration":
                    runs.setdefault(name, []).append(entry)

    def skipped(self, setting, name):
        """The reason a benchmark gave for skipping itself ("skipped: ..."), or None."""
        error = self.errors.get(setting, {}).get(name)
        return error if error is not None and error.startswith("skipped") else None

    def repetitions(self):
        """{setting: the largest number of repetitions pooled for one of its benchmarks}."""
        return {setting: max((len(entries) for entries in runs.values()), default=0)
                for setting, runs in self.runs.items()}

    def entries(self, setting, name):
        if setting not in self.runs:
            return None, f"no results from the {setting} run"
        error = self.errors.get(setting, {}).get(name)
        if error is not None:
            return None, f"{name}: {error}"
        found = self.runs[setting].get(name)
        if not found:
            return None, f"{name} missing from the {setting} run"
        return found, None

    def time(self, setting, name, per=1):
        """Median wall time of one call, in ns, divided by `per`."""
        found, why = self.entries(setting, name)
        if found is None:
            return None, why
        times = [entry["real_time"] * NS_PER_UNIT[entry["time_unit"]] for entry in found]
        return Value(statistics.median(times) / per), None

    def time_with(self, setting, name, per, counter):
        """Median over repetitions of the wall time of one call divided by `per`, plus `counter`
        (in ns, already divided)."""
        found, why = self.entries(setting, name)
        if found is None:
            return None, why
        times = [entry["real_time"] * NS_PER_UNIT[entry["time_unit"]] / per + entry[counter]
                 for entry in found]
        return Value(statistics.median(times)), None

    def counter(self, setting, name, counter, unit):
        found, why = self.entries(setting, name)
        if found is None:
            return None, why
        return Value(statistics.median(entry[counter] for entry in found), unit), None

    def mounts(self, setting):
        found, _ = self.entries(setting, "volume/GetVolumePath")
        if not found or "mounts" not in found[0]:
            return "+500 mounts"
        return f"{found[0]['mounts']:.0f} mounts"


# The installs counted by strace: (file name part, column heading).
PROGRAMS = {"AddTree": "AddTree", "bare": "bare", "cp_a": "cp -a"}


class SyscallCounts:
    """The strace -c counts of one install of the headers tree, by program and kind."""

    def __init__(self, directory):
        self.skipped = None
        self.files = None
        self.calls = {}
        skipped = os.path.join(directory, "strace.skipped")
        if os.path.exists(skipped):
            with open(skipped, encoding="utf-8") as handle:
                self.skipped = handle.read().strip() or "skipped"
            return
        tree = os.path.join(directory, "strace.tree.txt")
        if os.path.exists(tree):
            with open(tree, encoding="utf-8") as handle:
                words = handle.read().split()
            if len(words) >= 2 and words[0] == "files":
                self.files = int(words[1])
        for program in PROGRAMS:
            path = os.path.join(directory, f"strace.{program}.txt")
            if not os.path.exists(path):
                continue
            kinds = {}
            with open(path, encoding="utf-8") as handle:
                for line in handle:
                    fields = line.split()
                    if len(fields) == 2 and fields[1].isdigit() and fields[0] != "total":
                        kinds[fields[0]] = int(fields[1])
            self.calls[program] = kinds

    def per_file(self, program):
        """(total calls, files) as Values, or (None, reason) pairs."""
        if self.skipped:
            why = f"strace: {self.skipped}"
            return (None, why), (None, why)
        if program not in self.calls or not self.files:
            why = f"no strace counts of {program}"
            return (None, why), (None, why)
        total = sum(self.calls[program].values())
        return (Value(total, "calls"), None), (Value(self.files, "files"), None)

    def breakdown(self, smallest=0.05):
        """Lines of calls per file by kind, one column for each install counted (AddTree first),
        kinds below `smallest` per file in all of them summed as "other"."""
        if self.skipped or not self.files or "AddTree" not in self.calls or len(self.calls) < 2:
            return []
        programs = [program for program in PROGRAMS if program in self.calls]
        counts = [self.calls[program] for program in programs]
        kinds = sorted(set().union(*counts),
                       key=lambda kind: tuple(-count.get(kind, 0) for count in counts) + (kind,))

        def cells(values):
            return "".join(f" {value:>8.2f}" for value in values)

        lines = [f"system calls per installed file, one fresh install of the headers tree "
                 f"({self.files} files; strace -c -f, process start included):",
                 f"  {'kind':<16}" + "".join(f" {PROGRAMS[program]:>8}" for program in programs)]
        other = [0.0] * len(programs)
        for kind in kinds:
            per_file = [count.get(kind, 0) / self.files for count in counts]
            if all(value < smallest for value in per_file):
                other = [total + value for total, value in zip(other, per_file)]
                continue
            lines.append(f"  {kind:<16}" + cells(per_file))
        lines.append(f"  {'other':<16}" + cells(other))
        lines.append(f"  {'all':<16}" + cells(sum(count.values()) / self.files for count in counts))
        return lines


SCALED_SIZES = (100, 1000, 10000)
# The ways of installing a tree at each size: (benchmark name, label).
SCALED_METHODS = (("AddTree:fresh:NoSync", "AddTree NoSync"), ("AddTree:fresh:Sync", "AddTree Sync"),
                  ("cp_a:fresh", "cp -a"), ("tar:fresh", "tar c | tar x"),
                  ("dpkg_unpack:unsafe", "dpkg --unpack, unsafe io"),
                  ("dpkg_unpack:durable", "dpkg --unpack, durable"))


def tree_shapes(results):
    """A line naming the generated trees, from the counters of their fresh installs."""
    shapes = []
    for shape in ("headers", "small") + tuple(f"scale{size}" for size in SCALED_SIZES):
        found, _ = results.entries(f"tree_{shape}", f"tree/{shape}/AddTree:fresh:NoSync")
        if found and "files" in found[0]:
            entry = found[0]
            shapes.append(f"{shape} {entry['files']:.0f} files in {entry['directories']:.0f} "
                          f"directories, {entry['MB']:.1f} MB")
    return "trees: " + "; ".join(shapes) if shapes else None


DEB_SETS = ("headers", "perl", "small")
# The ways of installing a scaled package from its .deb file: (benchmark name, label).
DEB_SCALED_METHODS = (("ours:fresh:NoSync", "from .deb: ours NoSync"),
                      ("ours:fresh:Sync", "from .deb: ours Sync"),
                      ("dpkg_deb_x:fresh", "from .deb: dpkg-deb -x"),
                      ("dpkg:fresh:unsafe", "from .deb: dpkg, unsafe io"),
                      ("dpkg:fresh:durable", "from .deb: dpkg, durable"))


def read_strace_counts(path):
    """{kind: calls} of an strace -c -U name,calls file, or None when it is missing."""
    if not os.path.exists(path):
        return None
    kinds = {}
    with open(path, encoding="utf-8") as handle:
        for line in handle:
            fields = line.split()
            if len(fields) == 2 and fields[1].isdigit() and fields[0] != "total":
                kinds[fields[0]] = int(fields[1])
    return kinds


def read_first_line(directory, name):
    path = os.path.join(directory, name)
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as handle:
        return handle.readline().strip()


class DebCounts:
    """System calls and peak memory of one install of the headers package from its .deb file."""

    def __init__(self, directory):
        self.skipped = read_first_line(directory, "deb_strace.skipped")
        files = read_first_line(directory, "deb_strace.files.txt")
        self.files = int(files) if files and files.isdigit() else None
        self.calls = {name: read_strace_counts(os.path.join(directory, f"strace.deb_{name}.txt"))
                      for name in ("ours", "dpkg", "x")}
        self.failed = {"ours": read_first_line(directory, "deb_strace.ours.failed")}
        self.peaks = {name: read_first_line(directory, f"deb_peak.{name}.txt")
                      for name in ("ours", "dpkg")}

    def per_file(self, name):
        if self.skipped:
            why = f"strace: {self.skipped}"
            return (None, why), (None, why)
        if not self.calls[name] or not self.files:
            why = self.failed.get(name) or f"no strace counts of {name}"
            return (None, why), (None, why)
        return ((Value(sum(self.calls[name].values()), "calls"), None),
                (Value(self.files, "files"), None))

    def peak(self, name):
        text = self.peaks[name]
        if text is None:
            return None, f"no peak memory of {name}"
        if not text.isdigit():
            return None, f"the {name} install failed"
        return Value(int(text), "KiB"), None


def deb_sources(directory):
    """A line saying where each set's packages came from, with their content."""
    path = os.path.join(directory, "deb_sources.txt")
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as handle:
        return "packages: " + "; ".join(line.strip() for line in handle if line.strip())


def deb_contents(results):
    shapes = []
    for name in DEB_SETS + ("twenty",):
        found, _ = results.entries(f"deb_{name}", f"deb/{name}/dpkg:fresh:durable")
        if found and "files" in found[0]:
            entry = found[0]
            shapes.append(f"{name} {entry['packages']:.0f} package(s), {entry['files']:.0f} files "
                          f"in {entry['directories']:.0f} directories, {entry['MB']:.1f} MB")
    return "package contents: " + "; ".join(shapes) if shapes else None


def deb_rows(results, counts):
    """The rows of the packages installed from their .deb files, as rows() gives them."""

    def deb(name, row):
        return results.time(f"deb_{name}", f"deb/{name}/{row}")

    def goal(name, goal_value, *row_names):
        # A machine where dpkg cannot run shows the row without its goal.
        skipped = any(results.skipped(f"deb_{name}", f"deb/{name}/{row}") for row in row_names)
        return None if skipped else goal_value

    ratios = (
        ("11", "ours fresh Sync / dpkg --unpack durable", "ours:fresh:Sync", "dpkg:fresh:durable",
         0.10),
        ("12", "ours fresh NoSync / dpkg --unpack unsafe", "ours:fresh:NoSync",
         "dpkg:fresh:unsafe", 0.40),
        ("13", "ours fresh NoSync / dpkg-deb -x", "ours:fresh:NoSync", "dpkg_deb_x:fresh", 1.00),
        ("14", "ours fresh Sync / NoSync", "ours:fresh:Sync", "ours:fresh:NoSync", 1.20),
        ("15", "ours upgrade NoSync / dpkg --unpack unsafe upgrade", "ours:upgrade:NoSync",
         "dpkg:upgrade:unsafe", 0.40))
    for group, measure, top, bottom, goal_value in ratios:
        for name in DEB_SETS:
            yield (group, f"{measure}, {name}", deb(name, top), deb(name, bottom),
                   goal(name, goal_value, top, bottom))
    yield ("16", "ours Sync / one durable dpkg --unpack, twenty packages",
           deb("twenty", "ours:fresh:Sync"), deb("twenty", "dpkg:fresh:durable"),
           goal("twenty", 0.10, "ours:fresh:Sync", "dpkg:fresh:durable"))
    calls, files = counts.per_file("ours")
    yield ("17", "ours fresh Sync: system calls per file, headers package", calls, files,
           None if counts.skipped else 9.0)
    calls, files = counts.per_file("dpkg")
    yield ("17", "dpkg --unpack durable: system calls per file, headers package", calls, files,
           None)
    calls, files = counts.per_file("x")
    yield ("17", "dpkg-deb -x: system calls per file, headers package", calls, files, None)
    yield ("18", "peak memory, ours / dpkg --unpack durable, headers package", counts.peak("ours"),
           counts.peak("dpkg"), goal("headers", 1.0, "dpkg:fresh:durable"))


def deb_scaled_costs(results):
    """As scaled_costs, for the scaled packages installed from their .deb files."""
    costs, missing = {}, []
    for name, label in DEB_SCALED_METHODS:
        points = []
        for size in SCALED_SIZES:
            value, why = results.time(f"deb_scale{size}", f"deb/scale{size}/{name}", per=size)
            if value is None:
                missing.append(why)
            else:
                points.append((size, value.number / 1e3))
        costs[label] = points
    return costs, missing


def rows(results, syscalls):
    """(group, measure, numerator, denominator, goal) for every line of the table; numerator and
    denominator are (Value or None, reason) pairs; goal is a bound on the ratio, or None."""
    baseline = results.time("calls", "path/realpath_pair")
    for name in ("ResolveRelPath", "IsLegalRelPath", "IsPathUnderTopDir"):
        yield ("1", f"{name} / 2 realpath calls", results.time("calls", "path/" + name),
               baseline, 1.10)

    def install(setting, name="InstallConfigFile"):
        return results.time(setting, "install/" + name)

    yield ("2", "InstallConfigFile, 1 GiB heap / 10 MiB heap", install("heap1g"),
           install("heap10m"), None)
    yield ("2", "InstallConfigFile, 4 GiB heap / 10 MiB heap", install("heap4g"),
           install("heap10m"), 1.20)
    yield ("2", "fork+execve cp / InstallConfigFile, 1 GiB heap",
           install("heap1g", "fork_execve_cp"), install("heap1g"), None)
    yield ("2", "posix_spawn cp, 4 GiB heap / 10 MiB heap", install("heap4g", "posix_spawn_cp"),
           install("heap10m", "posix_spawn_cp"), None)

    yield ("3", "InstallConfigFile / posix_spawn cp+chown+chmod", install("heap10m"),
           install("heap10m", "posix_spawn_cp"), 1.10)
    yield ("3", "the same, 4 GiB heap", install("heap4g"), install("heap4g", "posix_spawn_cp"),
           None)

    scale = (("SetEnv+DumpEnv", "variable"), ("SetErrMsg+GetErrJsonArray", "message"),
             ("SetI18NErrMsg+GetErrJsonArray", "message"))
    # Information without a goal: the ordered map that the record prescribes meets the memory
    # hierarchy past 10,000 variables, and workers report tens of them.
    for name, entry in scale:
        yield ("4", f"{name} per {entry}, n=100k / n=1k",
               results.time("response", f"response/{name}/100000", per=100000),
               results.time("response", f"response/{name}/1000", per=1000), None)
    yield ("4", "SetEnv+DumpEnv per variable, n=10k / n=1k",
           results.time("response", "response/SetEnv+DumpEnv/10000", per=10000),
           results.time("response", "response/SetEnv+DumpEnv/1000", per=1000), None)
    for name, entry in scale:
        yield ("4", f"{name} and teardown per {entry}, n=100k / n=1k",
               results.time_with("response", f"response/{name}/100000", 100000,
                                 "teardown_ns_per_entry"),
               results.time_with("response", f"response/{name}/1000", 1000,
                                 "teardown_ns_per_entry"), None)
    for name, entry in scale:
        yield ("4", f"{name}: peak heap per {entry}, n=100k / n=1k",
               results.counter("response", f"response/{name}/100000", "peak_B_per_entry", "B"),
               results.counter("response", f"response/{name}/1000", "peak_B_per_entry", "B"), None)

    yield ("5", f"GetVolumePath / statx, {results.mounts('calls')}",
           results.time("calls", "volume/GetVolumePath"), results.time("calls", "volume/statx"),
           None)
    extra = results.mounts("mounts")
    yield ("5", f"GetVolumePath / statx, {extra}, same path",
           results.time("mounts", "volume/GetVolumePath"),
           results.time("mounts", "volume/statx"), None)
    yield ("5", f"GetVolumePath / statx, {extra}, on the newest",
           results.time("mounts", "volume/GetVolumePath:last_mount"),
           results.time("mounts", "volume/statx:last_mount"), None)

    yield ("6", "RootDir, 4-level path / bare openat2",
           results.time("root", "root/RootDir::MakeDirs:existing"),
           results.time("root", "root/openat2"), 1.20)
    yield ("6", "in-root walk / kernel route, 4 levels",
           results.time("root", "root/OpenDirInRoot:walk"),
           results.time("root", "root/OpenDirInRoot:kernel"), None)

    def transaction(name, per=1000):
        return results.time("transaction", "transaction/" + name, per=per)

    yield ("7", "InstallTransaction NoSync / bare syscalls, per file", transaction("NoSync"),
           transaction("bare_syscalls"), 1.30)
    yield ("7", "InstallTransaction Sync / NoSync", transaction("Sync"), transaction("NoSync"),
           2.00)
    yield ("7", "InstallTransaction per file / InstallConfigFile", transaction("NoSync"),
           results.time("heap10m", "install/InstallConfigFile"), 0.10)
    yield ("7", "InstallTransaction of a tree / cp -a", transaction("tree", 1),
           transaction("cp_a", 1), 1.50)
    yield ("7", "InstallTransaction replacing / creating", transaction("NoSync:replace"),
           transaction("NoSync"), None)

    def tree(shape, name):
        return results.time(f"tree_{shape}", f"tree/{shape}/{name}")

    shapes = ("headers", "small")
    for shape in shapes:
        yield ("8", f"AddTree fresh NoSync / cp -a, {shape} tree",
               tree(shape, "AddTree:fresh:NoSync"), tree(shape, "cp_a:fresh"), 1.00)
    for shape in shapes:
        yield ("8", f"AddTree fresh NoSync / bare system calls, {shape} tree",
               tree(shape, "AddTree:fresh:NoSync"), tree(shape, "bare_syscalls:fresh"), 1.05)
    for shape in shapes:
        yield ("8", f"AddTree fresh Sync / NoSync, {shape} tree", tree(shape, "AddTree:fresh:Sync"),
               tree(shape, "AddTree:fresh:NoSync"), 1.20)
    for shape in shapes:
        yield ("8", f"AddTree upgrade NoSync / cp -a over the old tree, {shape} tree",
               tree(shape, "AddTree:upgrade:NoSync"), tree(shape, "cp_a:upgrade"), 0.80)
    # Counted, not timed; where strace cannot run the row stays, without its goal.
    calls, files = syscalls.per_file("AddTree")
    yield ("8", "AddTree fresh: system calls per file, headers tree", calls, files,
           None if syscalls.skipped else 12.0)
    calls, files = syscalls.per_file("bare")
    yield ("8", "bare system calls fresh: system calls per file, headers tree", calls, files, None)
    calls, files = syscalls.per_file("cp_a")
    yield ("8", "cp -a fresh: system calls per file, headers tree", calls, files, None)

    for durability in ("NoSync", "Sync"):
        yield ("9", f"InstallTransaction with journal / without, {durability}, 1,000 files",
               transaction(f"{durability}:journal", 1), transaction(durability, 1), 1.10)
    for durability in ("NoSync", "Sync"):
        yield ("9", f"AddTree fresh with journal / without, {durability}, headers tree",
               tree("headers", f"AddTree:fresh:{durability}:journal"),
               tree("headers", f"AddTree:fresh:{durability}"), 1.10)

    dpkg = "tree/headers/dpkg_unpack:durable"
    yield ("10", "AddTree fresh Sync / dpkg --unpack (durable), headers tree",
           tree("headers", "AddTree:fresh:Sync"), tree("headers", "dpkg_unpack:durable"),
           None if results.skipped("tree_headers", dpkg) else 0.10)


def scaled_costs(results):
    """{label: [(files, microseconds per file) at each size measured]}, and the reasons for the
    points missing."""
    costs, missing = {}, []
    for name, label in SCALED_METHODS:
        points = []
        for size in SCALED_SIZES:
            value, why = results.time(f"tree_scale{size}", f"tree/scale{size}/{name}", per=size)
            if value is None:
                missing.append(why)
            else:
                points.append((size, value.number / 1e3))
        costs[label] = points
    return costs, missing


def scaled_lines(costs, missing):
    """The cost per file by size as lines of text."""
    if not any(costs.values()):
        return [f"cost per file by tree size: {missing[0]}"] if missing else []
    lines = ["cost per file by tree size, headers shape scaled (median wall time / files, us):",
             f"  {'way':<30}" + "".join(f"{size:>9}" for size in SCALED_SIZES)]
    for label, points in costs.items():
        found = dict(points)
        cells = "".join(f"{found[size]:>9.1f}" if size in found else f"{'-':>9}"
                        for size in SCALED_SIZES)
        lines.append(f"  {label:<30}{cells}")
    lines.extend(f"  missing: {why}" for why in dict.fromkeys(missing))
    return lines


def draw_scaled_costs(costs, cores, path):
    """Draws the cost per file against the size as an SVG at `path`; returns a line that says
    where, or why not."""
    try:
        import matplotlib  # pylint: disable=import-outside-toplevel
        matplotlib.use("svg")
        from matplotlib import pyplot  # pylint: disable=import-outside-toplevel
    except ImportError:
        return "no picture: matplotlib is not installed"
    if not any(costs.values()):
        return "no picture: no tree sizes measured"
    # The same run gives the same file: fixed element ids, no date.
    matplotlib.rcParams["svg.hashsalt"] = "qrix-bench"
    matplotlib.rcParams["svg.fonttype"] = "none"
    figure, axes = pyplot.subplots(figsize=(9.5, 5.2))
    for (label, points), marker in zip(costs.items(), "os^vDxPX*hd"):
        if points:
            # The installs from a .deb file dashed, beside the installs of an unpacked tree.
            axes.plot([size for size, _ in points], [cost for _, cost in points],
                      marker=marker, label=label,
                      linestyle="--" if label.startswith("from .deb") else "-")
    axes.set_xscale("log")
    axes.set_yscale("log")
    axes.set_xticks(SCALED_SIZES, [f"{size:,}" for size in SCALED_SIZES])
    axes.set_xticks([], minor=True)
    costs_drawn = [cost for points in costs.values() for _, cost in points]
    steps = [step * 10 ** power for power in range(-1, 6) for step in (1, 2, 5)]
    shown = [step for step in steps if min(costs_drawn) / 2 <= step <= max(costs_drawn) * 2]
    axes.set_yticks(shown, [f"{step:g}" for step in shown])
    axes.set_yticks([], minor=True)
    axes.set_xlabel("files in the tree or package (headers shape scaled)")
    axes.set_ylabel("wall time per file (us), median")
    axes.set_title(f"Installing a tree: cost per file ({cores} cores)")
    axes.grid(True, which="both", linewidth=0.3)
    axes.legend(fontsize="small", loc="center left", bbox_to_anchor=(1.01, 0.5))
    figure.tight_layout()
    figure.savefig(path, format="svg", metadata={"Date": None})
    pyplot.close(figure)
    return f"picture: {path}"


DB_SIZES = (100, 500, 2000)
# The ways of asking for the owner of a path: (benchmark name, label).
DB_QUERIES = (("Open+GetOwners", "PackageDb::Open + GetOwners"),
              ("Open+GetOwners:process", "the same, in a fresh process"),
              ("dpkg_S", "dpkg -S"))


def db_shapes(results):
    """A line naming the generated databases, from the counters of their queries."""
    shapes = []
    for size in DB_SIZES:
        found, _ = results.entries(f"db{size}", f"db/{size}/Open+GetOwners")
        if found and "paths" in found[0]:
            shapes.append(f"{size} packages, {found[0]['paths']:.0f} paths")
    return "package databases: " + "; ".join(shapes) if shapes else None


def db_rows(results):
    """The table's rows of the package databases, in the form rows() gives."""
    setting = "db2000"

    def db(name, size=2000):
        return results.time(f"db{size}", f"db/{size}/{name}")

    def peak(name):
        return results.counter(setting, f"db/2000/peak:{name}", "peak_MiB", "MiB")

    def goal(bound, *dpkg_names):
        skipped = any(results.skipped(setting, f"db/2000/{name}") for name in dpkg_names)
        return None if skipped else bound

    for size in reversed(DB_SIZES):
        yield ("D1", f"PackageDb::Open+GetOwners / dpkg -S, {size:,} packages",
               db("Open+GetOwners", size), db("dpkg_S", size),
               goal(0.25, "dpkg_S") if size == 2000 else None)
    yield ("D1", "the same in a fresh process / dpkg -S, 2,000 packages",
           db("Open+GetOwners:process"), db("dpkg_S"), None)
    yield ("D2", "InstallPackage Sync, Open included / dpkg --unpack (durable), 2,000",
           db("InstallPackage:Sync"), db("dpkg_unpack:durable"),
           goal(0.10, "dpkg_unpack:durable"))
    yield ("D2", "AddArchive Sync (no record), Open included / dpkg --unpack, 2,000",
           db("AddArchive:Sync"), db("dpkg_unpack:durable"), None)
    yield ("D3", "peak resident set: InstallPackage / dpkg --unpack, 2,000",
           peak("InstallPackage:Sync"), peak("dpkg_unpack:durable"),
           goal(1.0, "peak:dpkg_unpack:durable"))
    yield ("D3", "peak resident set: AddArchive / dpkg --unpack, 2,000",
           peak("AddArchive:Sync"), peak("dpkg_unpack:durable"), None)
    yield ("D3", "peak resident set: Open+GetOwners / dpkg -S, 2,000",
           peak("Open+GetOwners"), peak("dpkg_S"), None)


def db_costs(results):
    """{label: [(packages, milliseconds per query) at each size measured]}."""
    costs = {}
    for name, label in DB_QUERIES:
        points = []
        for size in DB_SIZES:
            value, _ = results.time(f"db{size}", f"db/{size}/{name}")
            if value is not None:
                points.append((size, value.number / 1e6))
        costs[label] = points
    return costs


def draw_db_costs(costs, cores, path):
    """Draws the time of one query against the installed packages as an SVG at `path`; returns
    a line that says where, or why not."""
    try:
        import matplotlib  # pylint: disable=import-outside-toplevel
        matplotlib.use("svg")
        from matplotlib import pyplot  # pylint: disable=import-outside-toplevel
    except ImportError:
        return "no database picture: matplotlib is not installed"
    if not any(costs.values()):
        return "no database picture: no database sizes measured"
    matplotlib.rcParams["svg.hashsalt"] = "qrix-bench-db"
    matplotlib.rcParams["svg.fonttype"] = "none"
    figure, axes = pyplot.subplots(figsize=(8.5, 4.8))
    for (label, points), marker in zip(costs.items(), "os^"):
        if points:
            axes.plot([size for size, _ in points], [cost for _, cost in points],
                      marker=marker, label=label)
    axes.set_xscale("log")
    axes.set_yscale("log")
    axes.set_xticks(DB_SIZES, [f"{size:,}" for size in DB_SIZES])
    axes.set_xticks([], minor=True)
    drawn = [cost for points in costs.values() for _, cost in points]
    steps = [step * 10 ** power for power in range(-1, 6) for step in (1, 2, 5)]
    shown = [step for step in steps if min(drawn) / 2 <= step <= max(drawn) * 2]
    axes.set_yticks(shown, [f"{step:g}" for step in shown])
    axes.set_yticks([], minor=True)
    axes.set_xlabel("installed packages (about 150 paths each)")
    axes.set_ylabel("wall time of one query (ms), median")
    axes.set_title(f"The owner of one path: database opened and asked ({cores} cores)")
    axes.grid(True, which="both", linewidth=0.3)
    axes.legend(fontsize="small", loc="upper left")
    figure.tight_layout()
    figure.savefig(path, format="svg", metadata={"Date": None})
    pyplot.close(figure)
    return f"picture: {path}"


def main():
    directory, cores = sys.argv[1], sys.argv[2]
    picture = sys.argv[3] if len(sys.argv) > 3 else None
    db_picture = sys.argv[4] if len(sys.argv) > 4 else None
    results = Results(directory)
    syscalls = SyscallCounts(directory)
    table = (list(rows(results, syscalls)) + list(deb_rows(results, DebCounts(directory))) +
             list(db_rows(results)))
    pooled = ", ".join(f"{setting} {count}" for setting, count in results.repetitions().items())
    print(f"cores (nproc): {cores}; repetitions per median: {pooled}")
    print("times: wall clock per call; peak heap: mallinfo2 deltas")
    shapes = tree_shapes(results)
    if shapes:
        print(shapes)
    for line in (deb_sources(directory), deb_contents(results), db_shapes(results)):
        if line:
            print(line)
    width = max(len(measure) for _, measure, _, _, _ in table)
    header = f"{'#':<2} {'measure':<{width}} {'ratio':>7}  {'from medians':<25} {'goal':<7} met"
    print(header)
    print("-" * len(header))
    failed = False
    for group, measure, (top, why_top), (bottom, why_bottom), goal in table:
        if top is None or bottom is None or bottom.number <= 0:
            # Only a measurement with a goal must be there: the mount run may be skipped.
            failed |= goal is not None
            reason = why_top or why_bottom or "zero baseline"
            print(f"{group:<2} {measure:<{width}} {'-':>7}  {reason}")
            continue
        ratio = top.number / bottom.number
        ratio_text = f"{ratio:.3f}" if ratio < 10 else f"{ratio:.1f}"
        goal_text = f"<= {goal:.2f}" if goal is not None else "-"
        met = "-" if goal is None else ("yes" if ratio <= goal else "NO")
        failed |= met == "NO"
        pair = f"{top} / {bottom}"
        print(f"{group:<2} {measure:<{width}} {ratio_text:>7}  {pair:<25} {goal_text:<7} {met}")
    breakdown = syscalls.breakdown()
    if breakdown:
        print()
        print("\n".join(breakdown))
    costs, missing = scaled_costs(results)
    deb_costs, deb_missing = deb_scaled_costs(results)
    costs.update(deb_costs)
    missing.extend(deb_missing)
    lines = scaled_lines(costs, missing)
    if lines:
        print()
        print("\n".join(lines))
    if picture:
        print(draw_scaled_costs(costs, cores, picture))
    if db_picture:
        print(draw_db_costs(db_costs(results), cores, db_picture))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
