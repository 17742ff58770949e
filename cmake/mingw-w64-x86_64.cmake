# Cross-builds for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64-posix), and runs
# what was built (tests, test discovery) under Wine.
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         [-DMORVEL_WINDOWS_DEPS=/path/to/prefix]
#
# The settings shared with 32-bit Windows are in mingw-w64-common.cmake.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MORVEL_MINGW_TRIPLET x86_64-w64-mingw32)
set(MORVEL_WINDOWS_ARCH x64)
set(MORVEL_WINE_NAMES wine64 wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
