# cmake -P driver for package.install_and_consume. Installs BUILD_DIR under a prefix chosen
# only now, outside the build and source trees, checks what landed there, moves the installed
# tree elsewhere, then builds the consumer host program twice against it (CMake package,
# pkg-config) and runs both. Any failed step stops the test with its output; the work folder
# is removed only when all passed.
cmake_minimum_required(VERSION 3.16)

foreach(required BUILD_DIR SOURCE_DIR CONSUMER_DIR LIBDIR INCLUDEDIR VERSION SOVERSION
                 GENERATOR CXX)
  if("${${required}}" STREQUAL "")
    message(FATAL_ERROR "install_and_consume: -D${required}=... is required")
  endif()
endforeach()

# One folder per build tree and run, so that builds tested side by side do not meet.
set(temp_root "$ENV{TMPDIR}")
if(NOT temp_root)
  set(temp_root /tmp)
endif()
string(SHA1 build_tag "${BUILD_DIR}")
string(SUBSTRING "${build_tag}" 0 10 build_tag)
string(TIMESTAMP run_tag "%Y%m%d%H%M%S")
set(WORK_DIR ${temp_root}/nodra-package-${build_tag}-${run_tag})
set(PREFIX ${WORK_DIR}/prefix)
set(CONSUMER_ARGS 100 2000)  # frames, frames/s: small enough never to fill a receive queue
separate_arguments(CXX_FLAG_LIST UNIX_COMMAND "${CXX_FLAGS}")
separate_arguments(LINK_FLAG_LIST UNIX_COMMAND "${LINK_FLAGS}")

# fail(<message>): one quoted argument, so that semicolons in captured output survive.
function(fail text)
  message(FATAL_ERROR "package.install_and_consume FAILED: ${text}\n(work folder kept: ${WORK_DIR})")
endfunction()

# run_step(<what> <command>...): runs the command, stops with its output if it fails.
function(run_step what)
  message(STATUS "${what}")
  execute_process(COMMAND ${ARGN}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output TIMEOUT 240)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    fail("${what}: exit ${result}\n  command: ${command}\n${output}")
  endif()
  set(STEP_OUTPUT "${output}" PARENT_SCOPE)
endfunction()

function(require_file path)
  if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
    fail("not installed: ${path}")
  endif()
endfunction()

function(require_program variable name)
  find_program(${variable} ${name})
  if(NOT ${variable})
    fail("${name} is needed and was not found")
  endif()
endfunction()

# Neither the build tree, the source tree nor the prefix the build was configured with may
# be written into an installed file: the package must work wherever it is installed.
function(require_relocatable path)
  file(READ "${path}" text)
  set(forbidden "${BUILD_DIR}" "${SOURCE_DIR}")
  # A prefix of / would match every absolute path; it cannot be told apart from one.
  if(NOT "${CONFIGURE_PREFIX}" STREQUAL "" AND NOT "${CONFIGURE_PREFIX}" STREQUAL "/")
    list(APPEND forbidden "${CONFIGURE_PREFIX}")
  endif()
  foreach(path_text IN LISTS forbidden)
    string(FIND "${text}" "${path_text}" at)
    if(NOT at EQUAL -1)
      fail("${path} contains '${path_text}':\n${text}")
    endif()
  endforeach()
endfunction()

# The consumer must load the installed library, not the one in the build tree.
function(require_loads_installed_library program)
  require_program(LDD ldd)
  run_step("ldd ${program}" ${LDD} ${program})
  string(REGEX MATCH "libnodra\\.so\\.${SOVERSION} => ([^ \n]+)" found "${STEP_OUTPUT}")
  get_filename_component(loaded "${CMAKE_MATCH_1}" REALPATH)
  get_filename_component(installed "${PREFIX}/${LIBDIR}/libnodra.so.${VERSION}" REALPATH)
  if(NOT found OR NOT loaded STREQUAL installed)
    fail("${program} does not load ${installed}:\n${STEP_OUTPUT}")
  endif()
endfunction()

function(run_consumer program)
  string(REPLACE ";" " " args "${CONSUMER_ARGS}")
  run_step("run ${program} ${args}" ${program} ${CONSUMER_ARGS})
  string(STRIP "${STEP_OUTPUT}" output)
  message(STATUS "  ${output}")
endfunction()

# ---- install under a prefix the build never saw ----
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(install_config)
if(CONFIG)
  set(install_config --config ${CONFIG})
endif()
run_step("install ${BUILD_DIR} to ${PREFIX}"
  ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} ${install_config})

# ---- the layout ----
set(header ${PREFIX}/${INCLUDEDIR}/nodra/nodra_interface.h)
require_file(${header})
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${header} ${SOURCE_DIR}/session/nodra_interface.h
  RESULT_VARIABLE differs)
if(NOT differs EQUAL 0)
  fail("${header} differs from session/nodra_interface.h")
endif()

set(libdir ${PREFIX}/${LIBDIR})
foreach(name libnodra.so libnodra.so.${SOVERSION} libnodra.so.${VERSION})
  require_file(${libdir}/${name})
endforeach()
require_program(READELF readelf)
run_step("read the dynamic section" ${READELF} -d ${libdir}/libnodra.so.${VERSION})
if(NOT STEP_OUTPUT MATCHES "\\(SONAME\\)[^\n]*\\[libnodra\\.so\\.${SOVERSION}\\]")
  fail("the installed library's SONAME is not libnodra.so.${SOVERSION}:\n${STEP_OUTPUT}")
endif()

set(package_dir ${libdir}/cmake/nodra)
foreach(name nodraConfig.cmake nodraConfigVersion.cmake nodraTargets.cmake)
  require_file(${package_dir}/${name})
  require_relocatable(${package_dir}/${name})
endforeach()
file(GLOB per_config_targets ${package_dir}/nodraTargets-*.cmake)
if(NOT per_config_targets)
  fail("no nodraTargets-<config>.cmake in ${package_dir}")
endif()
foreach(file IN LISTS per_config_targets)
  require_relocatable(${file})
endforeach()

set(pc_dir ${libdir}/pkgconfig)
require_file(${pc_dir}/nodra.pc)
require_relocatable(${pc_dir}/nodra.pc)

# ---- move the installed tree: nothing may point back to where it was installed ----
set(installed_at ${PREFIX})
set(PREFIX ${WORK_DIR}/moved/prefix)
file(MAKE_DIRECTORY ${WORK_DIR}/moved)
file(RENAME ${installed_at} ${PREFIX})
set(libdir ${PREFIX}/${LIBDIR})
set(package_dir ${libdir}/cmake/nodra)
set(pc_dir ${libdir}/pkgconfig)
message(STATUS "moved the installed tree to ${PREFIX}")

# ---- (a) an outside CMake project: find_package(nodra CONFIG REQUIRED), nodra::nodra ----
set(cmake_build ${WORK_DIR}/cmake-consumer)
set(make_program)
if(MAKE_PROGRAM)
  set(make_program -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()
run_step("configure the CMake consumer"
  ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${cmake_build} -G ${GENERATOR} ${make_program}
    -DCMAKE_PREFIX_PATH=${PREFIX}
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=${CONFIG}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
# It must have taken the package from the prefix, not from anywhere else on the machine.
file(STRINGS ${cmake_build}/CMakeCache.txt found_dir REGEX "^nodra_DIR:")
string(REGEX REPLACE "^nodra_DIR:[A-Z]+=" "" found_dir "${found_dir}")
get_filename_component(found_dir_real "${found_dir}" REALPATH)
get_filename_component(package_dir_real "${package_dir}" REALPATH)
if(NOT found_dir OR NOT found_dir_real STREQUAL package_dir_real)
  fail("the CMake consumer found nodra in '${found_dir}', not in ${package_dir}")
endif()
run_step("build the CMake consumer" ${CMAKE_COMMAND} --build ${cmake_build} ${install_config})
set(cmake_host ${cmake_build}/package-host)
require_loads_installed_library(${cmake_host})
run_consumer(${cmake_host})

# ---- (b) plain c++ with pkg-config --cflags --libs nodra ----
require_program(PKG_CONFIG pkg-config)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
run_step("pkg-config --modversion nodra" ${PKG_CONFIG} --modversion nodra)
string(STRIP "${STEP_OUTPUT}" pc_version)
if(NOT pc_version STREQUAL VERSION)
  fail("pkg-config reports version '${pc_version}', not ${VERSION}")
endif()
run_step("pkg-config --variable=prefix nodra" ${PKG_CONFIG} --variable=prefix nodra)
string(STRIP "${STEP_OUTPUT}" pc_prefix)
get_filename_component(pc_prefix_real "${pc_prefix}" REALPATH)
get_filename_component(prefix_real "${PREFIX}" REALPATH)
if(NOT pc_prefix_real STREQUAL prefix_real)
  fail("nodra.pc resolves its prefix to '${pc_prefix}', not ${PREFIX}")
endif()
run_step("pkg-config --cflags --libs nodra" ${PKG_CONFIG} --cflags --libs nodra)
string(STRIP "${STEP_OUTPUT}" pc_flags)
separate_arguments(pc_flag_list UNIX_COMMAND "${pc_flags}")
set(pc_host ${WORK_DIR}/pkg-config-consumer/package-host)
file(MAKE_DIRECTORY ${WORK_DIR}/pkg-config-consumer)
run_step("build the pkg-config consumer: ${CXX} ... ${pc_flags}"
  ${CXX} -std=c++17 -Wall -Wextra ${CXX_FLAG_LIST} ${CONSUMER_DIR}/host.cpp -o ${pc_host}
    ${pc_flag_list} -Wl,-rpath,${libdir} ${LINK_FLAG_LIST})
require_loads_installed_library(${pc_host})
run_consumer(${pc_host})

file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "package.install_and_consume: installed layout ok; CMake and pkg-config consumers ran")
