# cmake -P script run by the install_find_package test; see CMakeLists.txt beside it.
foreach(_var BUILD_DIR WORK_DIR HOST_SOURCE_DIR GENERATOR CXX_COMPILER)
  if(NOT DEFINED ${_var} OR "${${_var}}" STREQUAL "")
    message(FATAL_ERROR "RunInstallTest.cmake needs -D${_var}=...")
  endif()
endforeach()
if(NOT BUILD_TYPE)
  set(BUILD_TYPE RelWithDebInfo)
endif()

set(_prefix ${WORK_DIR}/prefix)
set(_host_build ${WORK_DIR}/host-build)
file(REMOVE_RECURSE ${WORK_DIR})

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "install test: ${what} failed (${_rc})")
  endif()
endfunction()

run_step("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${_prefix} --config ${BUILD_TYPE})
run_step("configuring the host project" ${CMAKE_COMMAND} -S ${HOST_SOURCE_DIR} -B ${_host_build}
  -G ${GENERATOR}
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
  -DCMAKE_PREFIX_PATH=${_prefix}
  "-DCMAKE_CXX_FLAGS=${SANITIZER_FLAGS}"
  "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZER_FLAGS}")
run_step("building the host project" ${CMAKE_COMMAND} --build ${_host_build} --config ${BUILD_TYPE})

# The host must have been linked against the installed libraries, not the build tree's.
file(GLOB_RECURSE _installed_config ${_prefix}/*/orutransportConfig.cmake)
if(NOT _installed_config)
  message(FATAL_ERROR "install test: no orutransportConfig.cmake under ${_prefix}")
endif()
file(STRINGS ${_host_build}/CMakeCache.txt _found_dir REGEX "^orutransport_DIR:")
string(FIND "${_found_dir}" "${_prefix}" _at)
if(_at EQUAL -1)
  message(FATAL_ERROR "install test: the host found the package elsewhere: ${_found_dir}")
endif()

find_program(_host host PATHS ${_host_build} ${_host_build}/${BUILD_TYPE} NO_DEFAULT_PATH REQUIRED)
run_step("running the host" ${_host})

# The same host built without CMake, with the compiler and flags that pkg-config gives.
find_program(_pkg_config NAMES pkg-config pkgconf REQUIRED)
file(GLOB_RECURSE _pc ${_prefix}/*/pkgconfig/orutransport.pc)
if(NOT _pc)
  message(FATAL_ERROR "install test: no orutransport.pc under ${_prefix}")
endif()
get_filename_component(_pc_dir ${_pc} DIRECTORY)
execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${_pc_dir}
    ${_pkg_config} --cflags --libs orutransport
  OUTPUT_VARIABLE _pc_flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "install test: pkg-config --cflags --libs orutransport failed (${_rc})")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${_pc_dir}
    ${_pkg_config} --variable=libdir orutransport
  OUTPUT_VARIABLE _pc_libdir OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(_pc_flags UNIX_COMMAND "${_pc_flags}")
separate_arguments(_sanitizer UNIX_COMMAND "${SANITIZER_FLAGS}")
set(_host_pc ${WORK_DIR}/host-pkg-config)
run_step("building the host through pkg-config" ${CXX_COMPILER} -std=c++17 ${_sanitizer}
  ${HOST_SOURCE_DIR}/main.cpp -o ${_host_pc} ${_pc_flags} -Wl,-rpath,${_pc_libdir})
run_step("running the host built through pkg-config" ${_host_pc})
