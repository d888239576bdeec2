# Included by the package tests' cmake -P drivers that install nodra somewhere (after
# steps.cmake): checks of what was installed, and the outside host programs (consumer/: one in
# C++ on the class, one in C99 on the C interface) built against an installed nodra under PREFIX
# (libraries in PREFIX/LIBDIR), with find_package and with pkg-config, and run. Each driver sets
# DRIVER_NAME, WORK_DIR, PREFIX, LIBDIR, VERSION, SOVERSION, CONSUMER_DIR, GENERATOR, CXX, CC
# (CONFIG, MAKE_PROGRAM, CXX_FLAGS, C_FLAGS and LINK_FLAGS may stay empty) before it includes this.
# PC_SYSROOT, when set, is the root that holds a tree installed for / (a dpkg --root): pkg-config
# then reads nodra.pc as the root's with PKG_CONFIG_SYSROOT_DIR.
set(CONSUMER_ARGS 100 2000)  # frames, frames/s: small enough never to fill a receive queue
separate_arguments(CXX_FLAG_LIST UNIX_COMMAND "${CXX_FLAGS}")
separate_arguments(C_FLAG_LIST UNIX_COMMAND "${C_FLAGS}")
separate_arguments(LINK_FLAG_LIST UNIX_COMMAND "${LINK_FLAGS}")

set(install_config)
if(CONFIG)
  set(install_config --config ${CONFIG})
endif()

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
  string(REPLACE ";" " " args "${ARGN}")
  run_step("run ${program} ${args}" ${program} ${ARGN})
  string(STRIP "${STEP_OUTPUT}" output)
  message(STATUS "  ${output}")
endfunction()

# build_and_run_consumers(): both consumers against PREFIX, each run against the library there.
function(build_and_run_consumers)
  set(libdir ${PREFIX}/${LIBDIR})
  set(package_dir ${libdir}/cmake/nodra)
  set(pc_dir ${libdir}/pkgconfig)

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
      -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_C_COMPILER=${CC} -DCMAKE_BUILD_TYPE=${CONFIG}
      "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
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
  run_consumer(${cmake_host} ${CONSUMER_ARGS})
  set(cmake_c_host ${cmake_build}/package-c-host)
  require_loads_installed_library(${cmake_c_host})
  run_consumer(${cmake_c_host})

  # ---- (b) plain c++ with pkg-config --cflags --libs nodra ----
  require_program(PKG_CONFIG pkg-config)
  set(ENV{PKG_CONFIG_PATH} ${pc_dir})
  if(PC_SYSROOT)
    set(ENV{PKG_CONFIG_SYSROOT_DIR} ${PC_SYSROOT})
  endif()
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
  run_consumer(${pc_host} ${CONSUMER_ARGS})
  set(pc_c_host ${WORK_DIR}/pkg-config-consumer/package-c-host)
  run_step("build the C99 pkg-config consumer: ${CC} -std=c99 -pedantic ... ${pc_flags}"
    ${CC} -std=c99 -pedantic -Wall -Wextra -Werror ${C_FLAG_LIST} ${CONSUMER_DIR}/c_host.c -o ${pc_c_host}
      ${pc_flag_list} -Wl,-rpath,${libdir} ${LINK_FLAG_LIST})
  require_loads_installed_library(${pc_c_host})
  run_consumer(${pc_c_host})
endfunction()
