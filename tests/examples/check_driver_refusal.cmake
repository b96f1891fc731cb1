# The demo driver given a plugin built for another ABI major: it must say why it cannot run, with
# the code's name, number and text and where the log line went, and exit with status 2.
# Usage: cmake -DDRIVER=... -DWORKER=... -P check_driver_refusal.cmake
execute_process(COMMAND ${DRIVER} ${WORKER}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 2)
  message(FATAL_ERROR "the driver exited with ${status}, not 2:\n${err}\n${out}")
endif()
foreach(text "Cannot load the worker plugin: QXC_ERR_PLUGIN_ABI (0x5200): "
             "The reason is in the system log (LOG_ERR): journalctl -t qrix-demo-driver")
  string(FIND "${out}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing from the output: ${text}\n--- output:\n${out}")
  endif()
endforeach()
