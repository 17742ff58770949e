# Cross-builds for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64-posix), and runs
# what was built (tests, test discovery) under Wine.
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DMORVEL_WINDOWS_DEPS=/path/to/prefix
#
# MORVEL_WINDOWS_DEPS is a prefix holding the Windows builds of FFmpeg (bin/*.dll, lib/pkgconfig)
# and GoogleTest (lib/cmake/GTest); scripts/windows-test makes one.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MORVEL_MINGW_TRIPLET x86_64-w64-mingw32)
# The -posix compilers: std::thread and pthreads come from winpthreads, whatever alternative the
# machine has chosen for the unsuffixed names.
set(CMAKE_C_COMPILER ${MORVEL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MORVEL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MORVEL_MINGW_TRIPLET}-windres)
set(CMAKE_OBJDUMP ${MORVEL_MINGW_TRIPLET}-objdump CACHE FILEPATH "objdump for the target")

# Passed on to the try_compile projects, which read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MORVEL_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${MORVEL_MINGW_TRIPLET})
if(MORVEL_WINDOWS_DEPS)
    list(APPEND CMAKE_FIND_ROOT_PATH ${MORVEL_WINDOWS_DEPS})
    list(APPEND CMAKE_PREFIX_PATH ${MORVEL_WINDOWS_DEPS})
    # pkg-config looks only at the Windows builds, never at the machine's own .pc files.
    set(ENV{PKG_CONFIG_LIBDIR} ${MORVEL_WINDOWS_DEPS}/lib/pkgconfig)
    set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wine runs the built programs: in a prefix of the build tree's own, quietly, and without the
# .NET and HTML engines that a new prefix would otherwise offer to install. Debian's wine64 keeps
# its loader out of PATH.
find_program(MORVEL_WINE NAMES wine64 wine PATHS /usr/lib/wine)
if(MORVEL_WINE AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(CMAKE_CROSSCOMPILING_EMULATOR
        env WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix WINEDEBUG=-all
            "WINEDLLOVERRIDES=mscoree,mshtml=d" ${MORVEL_WINE})
endif()
