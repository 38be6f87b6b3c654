# Runs one benchmark mode with a tiny count; passes when it exits 0 having printed exactly its
# one result line. Called by CTest with BENCH, MODE, TRANSPORT, SIZE and COUNT set.
set(_number "[0-9]+(\\.[0-9]+)?")
if(MODE STREQUAL "sessions")
  set(_args sessions --count ${COUNT})
  set(_line "orutransport socket sessions count=${COUNT} rss_kb_per_session=-?${_number}")
elseif(MODE STREQUAL "thr")
  set(_args thr --transport ${TRANSPORT} --size ${SIZE} --count ${COUNT})
  set(_line "orutransport ${TRANSPORT} thr size=${SIZE} count=${COUNT} msgs_per_s=${_number} MB_per_s=${_number} rss_kb=[0-9]+ cpu_us_per_msg=${_number}")
elseif(MODE STREQUAL "lat")
  set(_args lat --transport ${TRANSPORT} --size ${SIZE} --count ${COUNT})
  set(_line "orutransport ${TRANSPORT} lat size=${SIZE} count=${COUNT} rtt_us_p50=${_number} p99=${_number} rss_kb=[0-9]+")
else()
  message(FATAL_ERROR "unknown MODE '${MODE}'")
endif()

execute_process(COMMAND ${BENCH} ${_args}
  RESULT_VARIABLE _rc
  OUTPUT_VARIABLE _out
  ERROR_VARIABLE _err
  TIMEOUT 240)
string(JOIN " " _shown ${BENCH} ${_args})
if(NOT _rc STREQUAL "0")
  message(FATAL_ERROR "${_shown} ended with '${_rc}'\nstdout:\n${_out}\nstderr:\n${_err}")
endif()
if(NOT _out MATCHES "^${_line}\n$")
  message(FATAL_ERROR "${_shown} printed something other than its one line\nstdout:\n${_out}\nstderr:\n${_err}")
endif()
string(STRIP "${_out}" _out)
message(STATUS "${_out}")
