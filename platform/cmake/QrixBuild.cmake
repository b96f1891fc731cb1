# How this project builds and installs its shared libraries, for the platform and for the library
# that uses it: included by platform/CMakeLists.txt and by the top-level CMakeLists.txt, in the
# scope of the including project (PROJECT_NAME is the namespace of its targets and package).

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

option(QRIX_WARNINGS_AS_ERRORS "Treat compiler warnings as errors (the dev preset turns it on)" OFF)
option(QRIX_SANITIZED "Set by the sanitizer presets: no out-of-tree consumer test, no --no-undefined" OFF)

set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()

# Warnings for the project's own targets only; never forced on consumers.
function(qrix_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
                         $<$<BOOL:${QRIX_WARNINGS_AS_ERRORS}>:-Werror>)
endfunction()

# A shared library of the current project, SONAME from its version's major, exporting only what
# `map` lists (hidden visibility alone would leave the standard library's template instantiations
# exported), its public headers in the project's include/, reachable as ${PROJECT_NAME}::target.
function(qrix_shared_library target output_name map)
  add_library(${target} SHARED ${ARGN})
  add_library(${PROJECT_NAME}::${target} ALIAS ${target})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${output_name}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    EXPORT_NAME ${target}
    LINK_DEPENDS ${map})
  target_link_options(${target} PRIVATE "LINKER:--version-script=${map}")
  if(NOT QRIX_SANITIZED) # clang leaves the sanitizer runtime to the executable
    target_link_options(${target} PRIVATE "LINKER:--no-undefined")
  endif()
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  qrix_warnings(${target})
endfunction()

# Installs the CMake package ${PROJECT_NAME} (`find_package(${PROJECT_NAME} CONFIG)`): the targets
# of `export_set` under the namespace ${PROJECT_NAME}::, the package configuration made from
# cmake/${PROJECT_NAME}Config.cmake.in and a version file (same major version compatible).
function(qrix_install_package export_set)
  set(dir ${CMAKE_INSTALL_LIBDIR}/cmake/${PROJECT_NAME})
  install(EXPORT ${export_set} NAMESPACE ${PROJECT_NAME}:: DESTINATION ${dir} COMPONENT dev)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/${PROJECT_NAME}Config.cmake.in
    ${PROJECT_BINARY_DIR}/${PROJECT_NAME}Config.cmake INSTALL_DESTINATION ${dir})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/${PROJECT_NAME}ConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/${PROJECT_NAME}Config.cmake
                ${PROJECT_BINARY_DIR}/${PROJECT_NAME}ConfigVersion.cmake
          DESTINATION ${dir} COMPONENT dev)
endfunction()
