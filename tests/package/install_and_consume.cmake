# cmake -P driver for package.install_and_consume. Installs BUILD_DIR under a prefix chosen
# only now, outside the build and source trees, checks what landed there, moves the installed
# tree elsewhere, then builds the consumer host programs twice against it (CMake package,
# pkg-config) and runs them: one in C++ on the class, one in C99 on the C interface. Any failed
# step stops the test with its output; the work folder is removed only when all passed.
cmake_minimum_required(VERSION 3.16)

include(${CMAKE_CURRENT_LIST_DIR}/steps.cmake)
set(DRIVER_NAME package.install_and_consume)
require_definitions(BUILD_DIR SOURCE_DIR CONSUMER_DIR LIBDIR INCLUDEDIR VERSION SOVERSION
                    GENERATOR CXX CC)

# One folder per build tree and run, so that builds tested side by side do not meet.
temp_root(temp_root)
string(SHA1 build_tag "${BUILD_DIR}")
string(SUBSTRING "${build_tag}" 0 10 build_tag)
string(TIMESTAMP run_tag "%Y%m%d%H%M%S")
set(WORK_DIR ${temp_root}/nodra-package-${build_tag}-${run_tag})
set(PREFIX ${WORK_DIR}/prefix)
include(${CMAKE_CURRENT_LIST_DIR}/consume.cmake)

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

# ---- install under a prefix the build never saw ----
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run_step("install ${BUILD_DIR} to ${PREFIX}"
  ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} ${install_config})

# ---- the layout ----
foreach(name nodra_interface.h nodra.h)
  set(header ${PREFIX}/${INCLUDEDIR}/nodra/${name})
  require_file(${header})
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${header} ${SOURCE_DIR}/include/nodra/${name}
    RESULT_VARIABLE differs)
  if(NOT differs EQUAL 0)
    fail("${header} differs from include/nodra/${name}")
  endif()
endforeach()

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

# ---- installed to /usr or /usr/local, nodra.pc names the prefix plainly ----
foreach(system_prefix /usr /usr/local)
  set(staged ${WORK_DIR}/staged)
  file(REMOVE_RECURSE ${staged})
  set(ENV{DESTDIR} ${staged})
  run_step("install the development files to ${system_prefix} under DESTDIR"
    ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${system_prefix} --component development
      ${install_config})
  unset(ENV{DESTDIR})
  set(staged_pc ${staged}${system_prefix}/${LIBDIR}/pkgconfig/nodra.pc)
  require_file(${staged_pc})
  file(STRINGS ${staged_pc} pc_prefix_line REGEX "^prefix=")
  if(NOT pc_prefix_line STREQUAL "prefix=${system_prefix}")
    fail("installed to ${system_prefix}, nodra.pc says '${pc_prefix_line}'")
  endif()
endforeach()
file(REMOVE_RECURSE ${staged})

# ---- move the installed tree: nothing may point back to where it was installed ----
set(installed_at ${PREFIX})
set(PREFIX ${WORK_DIR}/moved/prefix)
file(MAKE_DIRECTORY ${WORK_DIR}/moved)
file(RENAME ${installed_at} ${PREFIX})
message(STATUS "moved the installed tree to ${PREFIX}")

build_and_run_consumers()

file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "package.install_and_consume: installed layout ok; C++ and C99 consumers ran, built with CMake and with pkg-config")
