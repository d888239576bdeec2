# 32-bit Windows with mingw-w64; programs run under Wine's 32-bit loader.
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-i686.cmake
set(CMAKE_SYSTEM_PROCESSOR x86)
set(NODRA_MINGW_TARGET i686-w64-mingw32)
set(NODRA_WINE /usr/lib/wine/wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
