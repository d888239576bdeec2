# cmake -P driver for package.subproject: builds the host project in subproject/ twice, with
# nodra added by add_subdirectory and by FetchContent from this source tree, checks that the
# build made nothing of nodra but the shared library, and runs the host. Any failed step stops
# the test with its output; the work folder is removed only when all passed.
cmake_minimum_required(VERSION 3.21)

include(${CMAKE_CURRENT_LIST_DIR}/steps.cmake)
set(DRIVER_NAME package.subproject)
require_definitions(SOURCE_DIR GENERATOR CXX)

temp_root(temp_root)
string(TIMESTAMP run_tag "%Y%m%d%H%M%S")
string(RANDOM LENGTH 6 random_tag)
set(WORK_DIR ${temp_root}/nodra-subproject-${run_tag}-${random_tag})

set(make_program)
if(MAKE_PROGRAM)
  set(make_program -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()

file(REMOVE_RECURSE ${WORK_DIR})
foreach(via add_subdirectory FetchContent)
  set(build ${WORK_DIR}/${via})
  run_step("configure the host project with nodra by ${via}"
    ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/package/subproject -B ${build} -G ${GENERATOR}
      ${make_program} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Release
      -DNODRA_SOURCE_DIR=${SOURCE_DIR} -DNODRA_VIA=${via})
  run_step("build it" ${CMAKE_COMMAND} --build ${build} --parallel 4)
  # What the build made: programs, shared and static libraries, outside CMake's own checks.
  run_step("list what was built"
    find ${build} -path "*/CMakeFiles" -prune -o -type f
      ( -perm -u+x -o -name "*.a" -o -name "*.so*" ) -print)
  string(REGEX REPLACE "\n$" "" built "${STEP_OUTPUT}")
  string(REPLACE "\n" ";" built "${built}")
  set(host)
  foreach(file IN LISTS built)
    get_filename_component(name ${file} NAME)
    if(name STREQUAL "package-host")
      set(host ${file})
    elseif(NOT name MATCHES "^libnodra\\.so")
      fail("with nodra by ${via}, the build made ${file}: only the library was wanted")
    endif()
  endforeach()
  if(NOT host)
    fail("with nodra by ${via}, no package-host was built:\n${STEP_OUTPUT}")
  endif()
  run_step("run the host" ${host} 100 2000)
  string(STRIP "${STEP_OUTPUT}" output)
  message(STATUS "  ${output}")
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "package.subproject: add_subdirectory and FetchContent built the library alone; the host ran")
