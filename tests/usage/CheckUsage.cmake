# Runs PROGRAM with ARGS (words separated by spaces, possibly none) and checks its exit code against CODE and
# that its usage went to STREAM (stdout or stderr) and nowhere else.
separate_arguments(_args UNIX_COMMAND "${ARGS}")
execute_process(COMMAND ${PROGRAM} ${_args}
  RESULT_VARIABLE _rc
  OUTPUT_VARIABLE _out
  ERROR_VARIABLE _err
  TIMEOUT 30)
set(_shown "${PROGRAM} ${ARGS}")
if(NOT _rc STREQUAL "${CODE}")
  message(FATAL_ERROR "${_shown} ended with '${_rc}', not ${CODE}\nstdout:\n${_out}\nstderr:\n${_err}")
endif()
if(STREAM STREQUAL "stdout")
  set(_usage "${_out}")
  set(_other "${_err}")
else()
  set(_usage "${_err}")
  set(_other "${_out}")
endif()
if(NOT _usage MATCHES "usage: ")
  message(FATAL_ERROR "${_shown} printed no usage on ${STREAM}\nstdout:\n${_out}\nstderr:\n${_err}")
endif()
if(NOT _other STREQUAL "")
  message(FATAL_ERROR "${_shown} printed on the other stream too\nstdout:\n${_out}\nstderr:\n${_err}")
endif()
