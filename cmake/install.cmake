# Install layout: the header under include/nodra, the library, a CMake package giving
# nodra::nodra, and a pkg-config file. The CMake package locates the prefix from where it is
# installed, and so does the pkg-config file outside /usr and /usr/local (below), so
# `cmake --install build --prefix P` is right for any P.
include(CMakePackageConfigHelpers)

set(NODRA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/nodra)

# Components (cmake/package.cmake): runtime is what a host needs to run, development what it
# needs to be built.
install(TARGETS nodra EXPORT nodraTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${NODRA_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nodra COMPONENT development)
install(EXPORT nodraTargets NAMESPACE nodra:: DESTINATION ${NODRA_CMAKE_DIR} COMPONENT development)

configure_package_config_file(cmake/nodraConfig.cmake.in
  ${PROJECT_BINARY_DIR}/nodraConfig.cmake
  INSTALL_DESTINATION ${NODRA_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/nodraConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/nodraConfig.cmake ${PROJECT_BINARY_DIR}/nodraConfigVersion.cmake
  DESTINATION ${NODRA_CMAKE_DIR} COMPONENT development)

# nodra.pc is written when it is installed, for the prefix it is installed to. In /usr or
# /usr/local, the system's own prefixes, which are never moved, it names the prefix as it is, so
# that pkg-config leaves out /usr/include and the system's library folder as for any system
# library (a root that holds such a tree, such as a dpkg --root or a cross sysroot, is what
# PKG_CONFIG_SYSROOT_DIR is for). Anywhere else it finds the prefix from its own folder, so that
# the installed tree may be moved.
set(NODRA_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH NODRA_PC_TO_PREFIX /${NODRA_PKGCONFIG_DIR} /)
string(REGEX REPLACE "/$" "" NODRA_PC_TO_PREFIX "${NODRA_PC_TO_PREFIX}")
set(NODRA_PC_PREFIX "@NODRA_PC_PREFIX@")  # left for the install to fill in
configure_file(cmake/nodra.pc.in ${PROJECT_BINARY_DIR}/nodra.pc.in @ONLY)
# One file for each prefix, so that installs of one build to two prefixes at once do not meet.
install(CODE "
  if(CMAKE_INSTALL_PREFIX MATCHES \"^/usr(/local)?/*$\")
    string(REGEX REPLACE \"/+$\" \"\" NODRA_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  else()
    set(NODRA_PC_PREFIX [=[\${pcfiledir}/${NODRA_PC_TO_PREFIX}]=])
  endif()
  string(MD5 nodra_pc_tag \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(nodra_pc \"${PROJECT_BINARY_DIR}/pkgconfig-install/nodra-\${nodra_pc_tag}.pc\")
  configure_file([=[${PROJECT_BINARY_DIR}/nodra.pc.in]=] \${nodra_pc} @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${NODRA_PKGCONFIG_DIR}\" TYPE FILE
    RENAME nodra.pc FILES \${nodra_pc})
  file(REMOVE \${nodra_pc})
  " COMPONENT development)
