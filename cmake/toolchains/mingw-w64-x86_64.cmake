# 64-bit Windows with mingw-w64; programs run under Wine's 64-bit loader.
#   cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(NODRA_MINGW_TARGET x86_64-w64-mingw32)
set(NODRA_WINE /usr/lib/wine/wine64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
