# Compiles sentinel_calls.cpp with warnings as errors (-Wall: GCC's -Wformat, Clang's -Wsentinel)
# and CASE defined: "NONE" must compile; any other case must fail with the sentinel warning
# ("missing sentinel", or for a list of one argument "not enough variable arguments to fit a
# sentinel").
# Usage: cmake -DCOMPILER=... -DINCLUDES="dir|dir..." -DSOURCE=... -DCASE=... -P check_sentinel.cmake
string(REPLACE "|" ";" dirs "${INCLUDES}")
set(flags)
foreach(dir IN LISTS dirs)
  list(APPEND flags "-I${dir}")
endforeach()
execute_process(COMMAND ${COMPILER} -std=c++17 -fsyntax-only -Wall -Wextra -Werror ${flags}
                        -D${CASE} ${SOURCE}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(output "${out}${err}")
if(CASE STREQUAL "NONE")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the calls with their null pointers do not compile:\n${output}")
  endif()
  return()
endif()
if(status EQUAL 0)
  message(FATAL_ERROR "${CASE}: compiled without the null pointer")
endif()
string(FIND "${output}" "sentinel" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${CASE}: failed, but not for the missing sentinel:\n${output}")
endif()
