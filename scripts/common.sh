# Shared by the scripts: the packages that building and testing need.
QRIX_BUILD_PACKAGES="cmake g++ make pkg-config libjsoncpp-dev"
QRIX_DOCS_PACKAGES="doxygen" # the API reference (scripts/docs.sh)
QRIX_TEST_PACKAGES="$QRIX_BUILD_PACKAGES libgtest-dev libgmock-dev binutils"
