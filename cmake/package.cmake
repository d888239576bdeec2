# What `make package` ships, through CPack. Install rules belong to one of three components:
#   runtime      the shared library (libnodra.so.1, or nodra.dll)        Debian: libnodra1
#   development  headers, CMake package, nodra.pc, libnodra.so, import libraries  libnodra-dev
#   tools        the nodra program, its man pages, the bridge's service, the Wireshark
#                dissector                                                        nodra-tools
# An install rule that names no component is a tool's: that is what the tools' own folders add.
# On Linux CPack makes the three Debian packages; on Windows one zip of all three, with the MSVC
# import library beside mingw's (cmake/msvc-import.cmake).
# Packages are made of nodra as a project of its own, never of a project that nodra is part of.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME tools)
option(NODRA_PACKAGE_DOTNET "Windows: build the .NET assembly Nodra.Net.dll (Mono's mcs) into the zip" OFF)

set(NODRA_PACKAGE_MAINTAINER "nodra maintainers <maintainers@nodra.invalid>"
  CACHE STRING "Maintainer of the Debian packages")

set(CPACK_PACKAGE_NAME nodra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${NODRA_PACKAGE_MAINTAINER})
set(CPACK_COMPONENTS_ALL runtime development tools)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/msvc-import.cmake)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(NODRA_WINDOWS_FLAVOUR win64)
  else()
    set(NODRA_WINDOWS_FLAVOUR win32)
  endif()
  # The zip's README.txt as Notepad shows it.
  configure_file(${CMAKE_CURRENT_LIST_DIR}/package/README.txt.in ${PROJECT_BINARY_DIR}/README.txt
    @ONLY NEWLINE_STYLE CRLF)
  if(NODRA_PACKAGE_DOTNET)
    include(${CMAKE_CURRENT_LIST_DIR}/dotnet.cmake)
  endif()
  install(FILES ${PROJECT_BINARY_DIR}/README.txt DESTINATION . COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt COMPONENT runtime)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME nodra-${PROJECT_VERSION}-${NODRA_WINDOWS_FLAVOUR})
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  # The zip's one top folder has the zip's name.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  # A prefix the host never sees: the zip unpacks wherever the integrator puts it.
  set(CPACK_PACKAGING_INSTALL_PREFIX "")
else()
  set(CPACK_GENERATOR DEB)
  # Each package's description starts with its own synopsis; CPack would put a shared one first.
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The nodra program links libnodra.so.1, which no installed package has: dpkg-shlibdeps finds
  # it in the build tree, but cannot read the symbols of a libnodra1 still being made, so that one
  # dependency is written out below (CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # libnodra-dev depends on libnodra1 of the same version (its libnodra.so points at that file).
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libnodra${PROJECT_VERSION_MAJOR})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  # shlibs: hosts built against 1.x need at least the version they were built with.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  # The ldconfig trigger rather than CPack's postinst and postrm that run ldconfig themselves,
  # which the step after packaging takes out again; that step also writes the symbols file from
  # the version script and marks the library packages Multi-Arch: same.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/package/triggers)
  set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package/debian-norms.cmake)
  set(CPACK_NODRA_RUNTIME_PACKAGE ${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME})
  set(CPACK_NODRA_SOVERSION ${PROJECT_VERSION_MAJOR})
  set(CPACK_NODRA_VERSION_SCRIPT ${PROJECT_SOURCE_DIR}/cmake/nodra.map)
  set(CPACK_NODRA_LIBRARY ${CMAKE_INSTALL_FULL_LIBDIR}/libnodra.so.${PROJECT_VERSION})
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package/compress-man-pages.cmake)
  string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "UDP/IPv4 frame sessions with field devices - shared library\n"
    "nodra lets host programs talk to field devices over UDP on IPv4 with a\n"
    "compact binary frame protocol: a session on one of the host's addresses\n"
    "delivers every well-formed frame to a callback and sends frames to devices.\n"
    "\n"
    "This package contains the shared library.")

  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libnodra-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  string(CONCAT CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "UDP/IPv4 frame sessions with field devices - development files\n"
    "nodra lets host programs talk to field devices over UDP on IPv4 with a\n"
    "compact binary frame protocol.\n"
    "\n"
    "This package contains the headers for the C interface and the C++ class,\n"
    "the CMake package (find_package(nodra)), the pkg-config file, the\n"
    "reference pages (man 3 nodra) and example hosts in C, C++, Python and C#\n"
    "with a CMake project that builds one (in /usr/share/doc/libnodra-dev).")

  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME nodra-tools)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
  # A broker for nodra bridge, where the machine runs its own.
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "wireshark, mosquitto")
  # What parts added after this file give the packages, read when cpack runs: the bridge's
  # config is a conffile of nodra-tools (tools/bridge/).
  set(NODRA_PACKAGE_EXTRAS ${PROJECT_BINARY_DIR}/package-extras.cmake)
  file(WRITE ${NODRA_PACKAGE_EXTRAS} "")
  set(CPACK_PROJECT_CONFIG_FILE ${NODRA_PACKAGE_EXTRAS})
  # Any libnodra1 as new as this one: a later 1.x has every symbol nodra uses.
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (>= ${PROJECT_VERSION})")
  string(CONCAT CPACK_DEBIAN_TOOLS_DESCRIPTION
    "UDP/IPv4 frame sessions with field devices - tools\n"
    "nodra lets host programs talk to field devices over UDP on IPv4 with a\n"
    "compact binary frame protocol.\n"
    "\n"
    "This package contains the nodra command, which plays a host or simulated\n"
    "devices (with injected faults, up to 100,000 of them), sends single frames,\n"
    "decodes datagrams, records what arrives into pcap captures, replays\n"
    "captures into a host, watches a running host and bridges a session's frames\n"
    "to an MQTT broker (the service nodra-bridge, installed disabled), with its\n"
    "man pages nodra(1) and nodra-bridge(1); and a Wireshark dissector in\n"
    "Wireshark's global Lua plugin folder, where Wireshark and tshark load it by\n"
    "themselves.")

  # Every package carries the licence as its copyright file and the changelog, where Debian
  # looks for them. Only the packages install them: they are no part of an ordinary install.
  set(NODRA_PACKAGE_DOCS ${PROJECT_BINARY_DIR}/package-docs)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/package/copyright.in ${NODRA_PACKAGE_DOCS}/copyright @ONLY)
  # The changelog holds one entry per release, newest first; a package carries its own version's
  # entry and the older ones, so the entry of a release is written before it is packaged.
  set(changelog_source ${CMAKE_CURRENT_LIST_DIR}/package/changelog.in)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog_source})
  file(READ ${changelog_source} changelog)
  string(FIND "\n${changelog}" "\nnodra (${PROJECT_VERSION}) " changelog_start)
  if(changelog_start EQUAL -1)
    message(FATAL_ERROR "${changelog_source} has no entry for ${PROJECT_VERSION}: write it")
  endif()
  string(SUBSTRING "${changelog}" ${changelog_start} -1 changelog)
  file(CONFIGURE OUTPUT ${NODRA_PACKAGE_DOCS}/changelog CONTENT "${changelog}" @ONLY)
  find_program(NODRA_GZIP gzip REQUIRED)
  add_custom_command(OUTPUT ${NODRA_PACKAGE_DOCS}/changelog.gz
    COMMAND ${NODRA_GZIP} -9nkf ${NODRA_PACKAGE_DOCS}/changelog
    DEPENDS ${NODRA_PACKAGE_DOCS}/changelog VERBATIM)
  add_custom_target(nodra_package_docs ALL DEPENDS ${NODRA_PACKAGE_DOCS}/changelog.gz)
  foreach(component runtime development tools)
    string(TOUPPER ${component} upper)
    install(FILES ${NODRA_PACKAGE_DOCS}/copyright ${NODRA_PACKAGE_DOCS}/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
      COMPONENT ${component} EXCLUDE_FROM_ALL)
  endforeach()
endif()

# The examples, for a host's developer to read, copy and build by hand, with the development
# files: in the Debian way in the development package's own doc folder, at the top of a zip. The
# suite's own build of them (their CMakeLists.txt) stays behind; the CMake project in
# cmake_consumer/ goes along.
if(WIN32)
  set(NODRA_EXAMPLES_DESTINATION examples)
else()
  set(NODRA_EXAMPLES_DESTINATION
    ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME}/examples)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${NODRA_EXAMPLES_DESTINATION}
  COMPONENT development
  REGEX "^${PROJECT_SOURCE_DIR}/examples/CMakeLists\\.txt$" EXCLUDE)

include(CPack)
