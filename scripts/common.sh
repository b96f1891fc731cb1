# shellcheck shell=sh disable=SC2034 # sourced: the scripts that source it use these
# Shared by the scripts: the packages that building and testing need.
QRIX_BUILD_PACKAGES="cmake g++ make pkg-config libjsoncpp-dev libssl-dev libarchive-dev zlib1g-dev"
QRIX_DOCS_PACKAGES="doxygen" # the API reference (scripts/docs.sh)
QRIX_TEST_PACKAGES="$QRIX_BUILD_PACKAGES libgtest-dev libgmock-dev binutils dpkg tar zstd"
QRIX_FUZZ_PACKAGES="$QRIX_BUILD_PACKAGES clang-14 libclang-rt-14-dev" # scripts/fuzz.sh
# scripts/bench.sh; dpkg and tar, its baselines, are on every Debian system
QRIX_BENCH_PACKAGES="$QRIX_BUILD_PACKAGES libbenchmark-dev strace python3-matplotlib"
# Building the Debian packages (debian/control's Build-Depends and the build-essential set
# that dpkg-buildpackage requires) and checking them.
QRIX_PACKAGING_PACKAGES="$QRIX_BUILD_PACKAGES build-essential debhelper dpkg-dev binutils doxygen lintian"
