// The benchmark groups. Each registers its benchmarks with what it needs from main; names begin
// with the group ("path/", "install/", "response/", "volume/", "root/", "transaction/", "tree/"),
// which the run script filters on.
#ifndef QRIX_BENCH_GROUPS_H
#define QRIX_BENCH_GROUPS_H

#include "bench_support.h"

namespace qrixbench {

/// The three top-directory functions on the worked-example tree, and the two realpath calls that
/// are their unavoidable cost.
void RegisterPathBenchmarks(const ScratchDir &scratch);

/// InstallConfigFile of a 4 KiB file, and the same copy started directly with posix_spawn, and
/// with fork and execve, each followed by chown and chmod. `heap` is reported with each result.
void RegisterInstallBenchmarks(const ScratchDir &scratch, const TouchedHeap &heap);

/// WorkerResp filled with n variables or messages and read back, n = 1,000, 10,000, 100,000.
void RegisterResponseBenchmarks();

/// GetVolumePath against one statx of the same path; with `mounts`, also on a path held by the
/// newest of them.
void RegisterVolumeBenchmarks(const ScratchDir &scratch, const ExtraMounts *mounts);

/// A 4-level path resolved by RootDir against one bare openat2 call, and the in-root resolver's
/// walk against its kernel route.
void RegisterRootBenchmarks(const ScratchDir &scratch);

/// 1,000 files of 4 KiB by InstallTransaction (NoSync, Sync, over existing files; NoSync and Sync
/// with a journal) against the bare system calls of the same work; a tree of 1,000 files by a
/// transaction against "cp -a".
void RegisterTransactionBenchmarks(const ScratchDir &scratch);

/// A kernel headers package and a small one by AddTree (fresh NoSync and Sync; an upgrade with
/// AddObsolete, NoSync; for the headers also fresh with a journal) against "cp -a" of the same
/// tree into the same root, the bare system calls of the same fresh install and, for the headers,
/// "dpkg --unpack" of a package of it; the headers shape at 100, 1,000 and 10,000 files by
/// AddTree, "cp -a", a tar pipeline and "dpkg --unpack".
void RegisterTreeBenchmarks(const ScratchDir &scratch);

/// Packages from their .deb files by our install (InstallPackage, Sync and NoSync; an upgrade,
/// NoSync) against "dpkg --unpack" (durable, unsafe) and "dpkg-deb -x": a kernel headers package,
/// a Perl modules package, a small one, twenty in one transaction, the headers shape at three
/// sizes. The packages are downloaded ones from the cache named by QRIX_BENCH_DEBS, else built
/// from generated trees there.
void RegisterDebBenchmarks(const ScratchDir &scratch);
/// Package databases of 100, 500 and 2,000 installed packages: PackageDb::Open + GetOwners
/// against "dpkg -S"; at 2,000, a durable install of a small package (Open included) against
/// "dpkg --unpack", and the peak resident set of each.
void RegisterDbBenchmarks(const ScratchDir &scratch);

/// For counting system calls apart from the benchmarks: `shapeAndDir` is SHAPE:DIR (SHAPE "headers"
/// or "small"); writes the first version of SHAPE below DIR/source and makes DIR/root/usr/src and
/// DIR/bare/usr/src, and prints "files N directories N bytes N". Returns the exit status (0 when
/// written).
int WriteTreeForCount(const std::string &shapeAndDir);

/// Installs DIR/source into DIR/root by one AddTree transaction, NoSync. Returns the exit status.
int InstallTreeOnce(const std::string &dir);

/// Installs DIR/source into DIR/bare (which holds usr/src) by the bare system calls of the same
/// install, the baseline of AddTree's fresh install. Returns the exit status.
int InstallTreeBare(const std::string &dir);

/// `rootAndPackage` is ROOT:PACKAGE: installs the package file into the existing directory ROOT
/// (its database at var/lib/qrix/packages, made first) by our install, Sync, as the "deb/" rows
/// do, for counting its system calls and its peak memory. Returns the exit status.
int InstallDebOnce(const std::string &rootAndPackage);

} // namespace qrixbench

#endif // QRIX_BENCH_GROUPS_H
