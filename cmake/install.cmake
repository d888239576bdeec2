# Install layout: the header under include/nodra, the library, a CMake package giving
# nodra::nodra, and a pkg-config file. Both package files locate the prefix from where they are
# installed, so `cmake --install build --prefix P` is right for any P.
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

set(NODRA_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH NODRA_PC_TO_PREFIX /${NODRA_PKGCONFIG_DIR} /)
string(REGEX REPLACE "/$" "" NODRA_PC_TO_PREFIX "${NODRA_PC_TO_PREFIX}")
configure_file(cmake/nodra.pc.in ${PROJECT_BINARY_DIR}/nodra.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/nodra.pc DESTINATION ${NODRA_PKGCONFIG_DIR} COMPONENT development)
