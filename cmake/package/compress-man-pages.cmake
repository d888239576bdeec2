# Runs after CPack has installed what it packages and before it packs it: Debian wants man pages
# compressed (gzip -9n, no name or time stamp inside), while the install rules put nodra.1 as it
# was written.
find_program(GZIP gzip REQUIRED)
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_DIRECTORY}/*.[1-9]")
list(FILTER pages INCLUDE REGEX "/share/man/man[1-9]/[^/]+$")
foreach(page IN LISTS pages)
  execute_process(COMMAND ${GZIP} -9nf "${page}" COMMAND_ERROR_IS_FATAL ANY)
  message(STATUS "compressed ${page}")
endforeach()
