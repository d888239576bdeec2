# nodra.lib, the import library of nodra.dll for hosts built with MSVC (or clang for the MSVC
# target), made with llvm-dlltool from nodra.def. The .def lists the C interface's functions,
# read from nodra.h: the C++ class's members are names of mingw's C++ ABI, which MSVC cannot call.
find_program(NODRA_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14)
if(NOT NODRA_DLLTOOL)
  message(STATUS "llvm-dlltool not found (apt-get install llvm): no nodra.lib for MSVC hosts")
  return()
endif()

file(STRINGS ${NODRA_INCLUDE_DIR}/nodra/nodra.h declarations REGEX "^NODRA_API .*[ *]nodra_[a-z0-9_]+\\(")
set(NODRA_C_FUNCTIONS)
foreach(declaration IN LISTS declarations)
  string(REGEX MATCH "[ *](nodra_[a-z0-9_]+)\\(" found "${declaration}")
  list(APPEND NODRA_C_FUNCTIONS ${CMAKE_MATCH_1})
endforeach()
if(NOT NODRA_C_FUNCTIONS)
  message(FATAL_ERROR "no NODRA_API functions found in include/nodra/nodra.h")
endif()
list(JOIN NODRA_C_FUNCTIONS "\n    " exports)
set(NODRA_DEF ${PROJECT_BINARY_DIR}/nodra.def)
file(CONFIGURE OUTPUT ${NODRA_DEF} CONTENT "LIBRARY nodra.dll\nEXPORTS\n    ${exports}\n")

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(NODRA_DLLTOOL_MACHINE i386:x86-64)
else()
  set(NODRA_DLLTOOL_MACHINE i386)
endif()
set(NODRA_MSVC_IMPORT_LIBRARY ${PROJECT_BINARY_DIR}/nodra.lib)
add_custom_command(OUTPUT ${NODRA_MSVC_IMPORT_LIBRARY}
  COMMAND ${NODRA_DLLTOOL} -m ${NODRA_DLLTOOL_MACHINE} -d ${NODRA_DEF} -l ${NODRA_MSVC_IMPORT_LIBRARY}
  DEPENDS ${NODRA_DEF} VERBATIM)
add_custom_target(nodra_msvc_import ALL DEPENDS ${NODRA_MSVC_IMPORT_LIBRARY})
install(FILES ${NODRA_MSVC_IMPORT_LIBRARY} ${NODRA_DEF} DESTINATION ${CMAKE_INSTALL_LIBDIR}
  COMPONENT development)
