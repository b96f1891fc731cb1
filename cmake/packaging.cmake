# Debian packages through CPack: `cpack -G DEB` in a build directory gives
#   libqrixpkgutils1      the library
#   libqrix-platform1     the platform core library and process runner
#   libqrixpkgutils-dev   headers, SONAME-less links, CMake package, pkg-config file
set(CPACK_PACKAGE_NAME qrixpkgutils)
set(CPACK_PACKAGE_VENDOR "libqrixpkgutils developers")
set(CPACK_PACKAGE_CONTACT "libqrixpkgutils developers <dev@libqrixpkgutils.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL runtime platform dev)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# dpkg-shlibdeps finds the platform libraries of this build here; the dependency on their
# package is stated below, since no installed package carries their shlibs yet.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})

set(QRIX_DEB_VERSION "${PROJECT_VERSION}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libqrixpkgutils1)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "package action records and safe file utilities for workers")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libqrix-platform1 (= ${QRIX_DEB_VERSION})")
set(CPACK_DEBIAN_PLATFORM_PACKAGE_NAME libqrix-platform1)
set(CPACK_DEBIAN_PLATFORM_DESCRIPTION "platform core library and process runner used by libqrixpkgutils")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libqrixpkgutils-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "development files for libqrixpkgutils")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "libqrixpkgutils1 (= ${QRIX_DEB_VERSION}), libqrix-platform1 (= ${QRIX_DEB_VERSION}), libjsoncpp-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)

include(CPack)
