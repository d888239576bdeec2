# Runs after CPack has made the Debian packages, for what CPack (3.25) cannot say itself:
#   libnodra1     the ldconfig trigger instead of the postinst and postrm that CPack gives a
#                 package with a library under /usr/lib and has no switch against; a symbols
#                 file; Multi-Arch: same
#   libnodra-dev  Multi-Arch: same (its headers are the same on every architecture, the rest is
#                 under the multiarch library folder)
# Each package is unpacked, changed and packed again; nothing else in it changes.
find_program(DPKG_DEB dpkg-deb REQUIRED)
find_program(DPKG_GENSYMBOLS dpkg-gensymbols REQUIRED)

# The symbols file: every exported symbol needs at least the release that added its version node
# (NODRA_X.Y came with X.Y.0), so a host that uses only 1.0 members depends on libnodra1 (>= 1.0.0).
# The version nodes come from the library's version script, the one place that lists them; a
# symbol in no node fails the package (-c4).
function(write_symbols tree library)
  file(STRINGS "${CPACK_NODRA_VERSION_SCRIPT}" nodes REGEX "^NODRA_[0-9]+\\.[0-9]+ {")
  set(template "libnodra.so.${CPACK_NODRA_SOVERSION} ${CPACK_NODRA_RUNTIME_PACKAGE} #MINVER#\n")
  string(APPEND template "* Build-Depends-Package: libnodra-dev\n")
  foreach(node IN LISTS nodes)
    string(REGEX REPLACE "^NODRA_([0-9]+)\\.([0-9]+) {.*" "NODRA_\\1.\\2;\\1.\\2.0" pair "${node}")
    list(GET pair 0 name)
    list(GET pair 1 since)
    string(APPEND template " (symver)${name} ${since}\n")
  endforeach()
  set(template_file "${CPACK_TOPLEVEL_DIRECTORY}/libnodra.symbols")
  file(WRITE "${template_file}" "${template}")
  execute_process(COMMAND ${DPKG_GENSYMBOLS} -p${CPACK_NODRA_RUNTIME_PACKAGE} -v${CPACK_PACKAGE_VERSION}
      -P${tree} -e${library} -I${template_file} -O${tree}/DEBIAN/symbols -c4 -q
    WORKING_DIRECTORY "${CPACK_TOPLEVEL_DIRECTORY}" COMMAND_ERROR_IS_FATAL ANY)
  file(CHMOD "${tree}/DEBIAN/symbols" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

function(add_multi_arch_same tree)
  file(READ "${tree}/DEBIAN/control" control)
  string(REGEX REPLACE "(^|\n)(Architecture: [^\n]+\n)" "\\1\\2Multi-Arch: same\n" control "${control}")
  file(WRITE "${tree}/DEBIAN/control" "${control}")
endfunction()

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${deb}" NAME)
  if(name MATCHES "^${CPACK_NODRA_RUNTIME_PACKAGE}_.*\\.deb$")
    set(runtime ON)
  elseif(name MATCHES "^libnodra-dev_.*\\.deb$")
    set(runtime OFF)
  else()
    continue()
  endif()
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/debian-norms")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND ${DPKG_DEB} --raw-extract "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  add_multi_arch_same("${tree}")
  if(runtime)
    file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
    write_symbols("${tree}" "${tree}${CPACK_NODRA_LIBRARY}")
  endif()
  execute_process(COMMAND ${DPKG_DEB} --root-owner-group --build "${tree}" "${deb}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
  message(STATUS "${name}: Multi-Arch: same")
endforeach()
