# Runs the demo driver with the sample worker, which is built apart from the library and loaded
# through WorkerPlugin. The driver checks both outcomes itself (exit status 0 only when each is the
# expected one); the lines below show that its report explains them: each refusal with the code's
# name, number and text, the refused package leaving the root as it was, the good one's entries.
# Usage: cmake -DDRIVER=... -DWORKER=... -P check_demo.cmake
execute_process(COMMAND ${DRIVER} ${WORKER}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the driver reports an unexpected outcome (${status}):\n${err}\n${out}")
endif()

# One text at a time: a list would not split at a ';' that follows a '['.
function(expect text)
  string(FIND "${out}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing from the output: ${text}\n--- output:\n${out}")
  endif()
endfunction()

expect("Loaded through WorkerPlugin")
expect("== Package action 1: install demo-clock 2.4.1 ==\nWhat it tries: ")
expect("Update returned false: the worker refused the package\nMessages from the worker (5):\n")
expect("  1. File entry 3 lacks its source or target  [sample:file:incomplete]\n")
expect("  2. usr/share/fonts/clock.ttf: unknown kind of file \"font\"  [sample:file:unknown_kind]")
expect("  3. etc/chimes.conf: cannot install share/chimes.conf: QXC_ERR_NOT_FOUND (0x0700): ")
expect("  4. usr/bin: cannot install share/demo-clock.conf: QXC_ERR_IS_DIR (0xE700): ")
expect("  5. 4 of 7 file entries refused: nothing was installed\n")
expect("Root directory: exactly as it was before the action (4 entries")
expect("Update returned true: the worker installed the package\nMessages from the worker: none\n")
expect("Root directory: 5 new entries\n  mode 0640  owner 0:0  14 bytes  etc/demo-clock.conf\n")
expect("  mode 0755  owner 0:0  22 bytes  usr/bin/demo-clock\n")
expect("  mode 0644  owner 0:0  34 bytes  usr/share/demo-clock/alarms.conf\n")
expect("  PKG_ACTION=\"install\"\n  PKG_NAME=\"demo-clock\"\n  PKG_ROOT=\"")
expect("\"\n  PKG_USER=\"clock\"\n  PKG_VERSION=\"2.4.1\"\n")
expect("Both outcomes as expected")

string(REGEX MATCH "PKG_ROOT=\"([^\"]+)\"" root "${out}")
if(NOT CMAKE_MATCH_1 OR EXISTS "${CMAKE_MATCH_1}")
  message(FATAL_ERROR "the temporary root '${CMAKE_MATCH_1}' was not removed")
endif()
