# Shared part of the mingw-w64 toolchain files; they set NODRA_MINGW_TARGET (the compiler's
# target triple) and NODRA_WINE (the Wine loader for that target's programs) first.
set(CMAKE_SYSTEM_NAME Windows)

# The library uses Win32 threads directly and builds with either thread model of the compiler;
# the tests use std::thread, which GCC 12 for mingw-w64 has only in its posix model.
if(NOT DEFINED NODRA_MINGW_THREADS)
  set(NODRA_MINGW_THREADS posix)
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NODRA_MINGW_THREADS)

set(CMAKE_C_COMPILER ${NODRA_MINGW_TARGET}-gcc-${NODRA_MINGW_THREADS})
set(CMAKE_CXX_COMPILER ${NODRA_MINGW_TARGET}-g++-${NODRA_MINGW_THREADS})
set(CMAKE_RC_COMPILER ${NODRA_MINGW_TARGET}-windres)

# Libraries and packages for the target come from the compiler's own tree, and from any prefix
# given with -DCMAKE_FIND_ROOT_PATH=... (an installed nodra, for instance).
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${NODRA_MINGW_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs the test programs under Wine, in a Wine prefix of this build's own.
set(CMAKE_CROSSCOMPILING_EMULATOR
  sh ${CMAKE_CURRENT_LIST_DIR}/../wine-run.sh ${NODRA_WINE} ${CMAKE_BINARY_DIR}/wineprefix)
