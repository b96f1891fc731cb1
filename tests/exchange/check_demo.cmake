# Runs the demo driver with the sample worker, which is built apart from the library: the lines
# below come from OperationC (environment) and OperationA (messages, result), so they show that
# Update reached both through the worker's own table of virtual operations.
# Usage: cmake -DDRIVER=... -DWORKER=... -P check_demo.cmake
execute_process(COMMAND ${DRIVER} ${WORKER}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the driver failed (${status}):\n${err}\n${out}")
endif()

# One text at a time: a list would not split at a ';' that follows a '['.
function(expect text)
  string(FIND "${out}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing from the output: ${text}\n--- output:\n${out}")
  endif()
endfunction()

expect("Update returned false\n")
expect("Error messages (4):\n[\n")
expect("\"message\" : \"A file entry lacks its source or its target\"")
expect("\"message_i18n\" : \"sample:file:incomplete\"")
expect("\"message_i18n\" : \"sample:file:unknown_kind\"")
expect("\"message_i18n\" : \"sample:file:install_failed\"")
expect("\"../package/share/escape.conf\",\n      \"0xBE00\"")
expect("\"message\" : \"3 of 5 file entries refused: the package is not installed\"")
expect("Installed files:\n  mode 0640  owner 0:0  etc/demo-clock.conf\n")
expect("  mode 0751  owner 0:0  usr/bin/demo-clock\n")
expect("Environment:\nPKG_ACTION=\"install\"\nPKG_NAME=\"demo-clock\"\nPKG_ROOT=\"")
expect("\"\nPKG_USER=\"clock\"\nPKG_VERSION=\"2.4.1\"\n")

string(REGEX MATCH "PKG_ROOT=\"([^\"]+)\"" root "${out}")
if(NOT CMAKE_MATCH_1 OR EXISTS "${CMAKE_MATCH_1}")
  message(FATAL_ERROR "the temporary root '${CMAKE_MATCH_1}' was not removed")
endif()
