# Cross-builds for 32-bit Windows (x86) with Debian's MinGW-w64 (g++-mingw-w64-i686-posix), and
# runs what was built under Wine's 32-bit loader (wine32).
#
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake \
#         [-DMORVEL_WINDOWS_DEPS=/path/to/prefix]
#
# Everything but the processor, the triplet and the loader is the 64-bit file's.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(MORVEL_MINGW_TRIPLET i686-w64-mingw32)
set(MORVEL_WINDOWS_ARCH x86)
set(MORVEL_WINE_NAMES wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
