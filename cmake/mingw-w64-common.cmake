# The part of the MinGW-w64 toolchain files that is the same for 64-bit and 32-bit Windows; the
# including file sets CMAKE_SYSTEM_PROCESSOR, MORVEL_MINGW_TRIPLET and MORVEL_WINE_NAMES (the Wine
# loaders that run its programs, in order of preference).
#
# MORVEL_WINDOWS_DEPS is a prefix holding the Windows builds of FFmpeg (lib/pkgconfig) and
# GoogleTest (lib/cmake/GTest) for that processor; scripts/windows-test makes one.
set(CMAKE_SYSTEM_NAME Windows)

# The -posix compilers: std::thread and pthreads come from winpthreads, whatever alternative the
# machine has chosen for the unsuffixed names.
set(CMAKE_C_COMPILER ${MORVEL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MORVEL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MORVEL_MINGW_TRIPLET}-windres)
set(CMAKE_OBJDUMP ${MORVEL_MINGW_TRIPLET}-objdump CACHE FILEPATH "objdump for the target")

# Passed on to the try_compile projects, which read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MORVEL_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${MORVEL_MINGW_TRIPLET})
# A cache from before the per-architecture links has "current" alone: say what makes the link.
if(MORVEL_WINDOWS_DEPS AND NOT IS_DIRECTORY ${MORVEL_WINDOWS_DEPS})
    message(FATAL_ERROR "No Windows dependencies in ${MORVEL_WINDOWS_DEPS}: "
                        "scripts/windows-test (--arch x86 for 32-bit Windows) builds them")
endif()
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
# .NET and HTML engines that a new prefix would otherwise offer to install. Debian keeps Wine's
# loaders out of PATH.
find_program(MORVEL_WINE NAMES ${MORVEL_WINE_NAMES} PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(MORVEL_WINE AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(CMAKE_CROSSCOMPILING_EMULATOR
        env WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix WINEDEBUG=-all
            "WINEDLLOVERRIDES=mscoree,mshtml=d" ${MORVEL_WINE})
endif()
