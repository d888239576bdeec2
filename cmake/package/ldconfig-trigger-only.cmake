# Runs after CPack has made the Debian packages. CPack (3.25) gives a package with a library
# under /usr/lib a postinst and a postrm that run ldconfig, and has no switch to leave them out;
# Debian does that with the ldconfig trigger, which libnodra1 declares. This rebuilds libnodra1
# without the two scripts. Nothing else in the package changes.
find_program(DPKG_DEB dpkg-deb REQUIRED)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${deb}" NAME)
  if(NOT name MATCHES "^libnodra[0-9]+_.*\\.deb$")
    continue()
  endif()
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/trigger-only")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND ${DPKG_DEB} --raw-extract "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
  execute_process(COMMAND ${DPKG_DEB} --root-owner-group --build "${tree}" "${deb}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
  message(STATUS "${name}: ldconfig runs from its trigger, not from maintainer scripts")
endforeach()
