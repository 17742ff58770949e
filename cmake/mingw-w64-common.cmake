# The part of the MinGW-w64 toolchain files that is the same for 64-bit and 32-bit Windows; the
# including file sets CMAKE_SYSTEM_PROCESSOR, MORVEL_MINGW_TRIPLET, MORVEL_WINDOWS_ARCH (x64 or
# x86) and MORVEL_WINE_NAMES (the Wine loaders that run its programs, in order of preference).
#
# MORVEL_WINDOWS_DEPS is a prefix holding the Windows builds of FFmpeg and libvpx (static
# libraries, lib/pkgconfig) and GoogleTest (lib/cmake/GTest) for that processor;
# scripts/windows-test makes one.
set(CMAKE_SYSTEM_NAME Windows)

# clang compiles for the MinGW-w64 target against Debian's MinGW-w64 GCC (its headers, libstdc++
# and winpthreads), and lld links: clang writes CodeView debugging information beside DWARF, from
# which lld writes the PDB that Windows debuggers read. Debian's clang does not find that GCC by
# itself (its folder, 12-posix, is not a bare version number), so the folder is asked of the
# -posix GCC, whose std::thread and pthreads come from winpthreads.
if(MORVEL_WINDOWS_ARCH STREQUAL "x86")
    set(morvel_windows_test "./scripts/windows-test --arch x86")
else()
    set(morvel_windows_test "./scripts/windows-test")
endif()
find_program(MORVEL_MINGW_GCC ${MORVEL_MINGW_TRIPLET}-gcc-posix)
if(NOT MORVEL_MINGW_GCC)
    string(REPLACE "_" "-" morvel_mingw_package ${MORVEL_MINGW_TRIPLET})
    string(REGEX REPLACE "-w64-mingw32$" "" morvel_mingw_package ${morvel_mingw_package})
    message(FATAL_ERROR "No MinGW-w64 compiler: ${MORVEL_MINGW_TRIPLET}-gcc-posix is not installed "
        "(Debian's g++-mingw-w64-${morvel_mingw_package}-posix). ${morvel_windows_test} installs it, "
        "with Wine, clang and lld, as root, and builds the Windows dependencies once into "
        "\${MORVEL_WIN_CACHE:-/var/cache/morvel-windows}/current-${MORVEL_WINDOWS_ARCH} "
        "(or give their folder with -DMORVEL_WINDOWS_DEPS=/path/to/prefix).")
endif()
execute_process(COMMAND ${MORVEL_MINGW_GCC} -print-libgcc-file-name
                OUTPUT_VARIABLE morvel_libgcc OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
get_filename_component(MORVEL_MINGW_GCC_DIR ${morvel_libgcc} DIRECTORY)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${MORVEL_MINGW_TRIPLET})
set(CMAKE_CXX_COMPILER_TARGET ${MORVEL_MINGW_TRIPLET})
# GCC's libstdc++ keeps its thread-local variables (std::call_once's) in emulated TLS; so does
# what clang compiles.
set(CMAKE_C_FLAGS_INIT "-femulated-tls")
set(CMAKE_CXX_FLAGS_INIT "-femulated-tls -nostdinc++ -isystem ${MORVEL_MINGW_GCC_DIR}/include/c++ \
-isystem ${MORVEL_MINGW_GCC_DIR}/include/c++/${MORVEL_MINGW_TRIPLET} -isystem ${MORVEL_MINGW_GCC_DIR}/include/c++/backward")
foreach(kind EXE SHARED MODULE)
    # The compile flags come along when linking: -nostdinc++ has nothing to do there.
    set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld -L${MORVEL_MINGW_GCC_DIR} -Wno-unused-command-line-argument")
endforeach()
set(CMAKE_RC_COMPILER ${MORVEL_MINGW_TRIPLET}-windres)
set(CMAKE_OBJDUMP ${MORVEL_MINGW_TRIPLET}-objdump CACHE FILEPATH "objdump for the target")

# The dependencies: MORVEL_WINDOWS_DEPS, or else the build that scripts/windows-test last made for
# this architecture in the cache MORVEL_WIN_CACHE (the presets pass on the environment's; by
# default /var/cache/morvel-windows): its link current-x64 or current-x86.
if(NOT MORVEL_WINDOWS_DEPS)
    if(NOT MORVEL_WIN_CACHE)
        set(MORVEL_WIN_CACHE /var/cache/morvel-windows)
    endif()
    set(MORVEL_WINDOWS_DEPS ${MORVEL_WIN_CACHE}/current-${MORVEL_WINDOWS_ARCH}
        CACHE PATH "Windows builds of FFmpeg, libvpx and GoogleTest")
endif()
if(NOT EXISTS ${MORVEL_WINDOWS_DEPS}/lib/pkgconfig/libavformat.pc)
    message(FATAL_ERROR "No Windows dependencies in ${MORVEL_WINDOWS_DEPS}. ${morvel_windows_test} "
        "builds them once into \${MORVEL_WIN_CACHE:-/var/cache/morvel-windows}/current-${MORVEL_WINDOWS_ARCH} "
        "(and then the DLL and its tests); or give their folder with -DMORVEL_WINDOWS_DEPS=/path/to/prefix.")
endif()
# Passed on to the try_compile projects, which read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MORVEL_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${MORVEL_MINGW_TRIPLET} ${MORVEL_WINDOWS_DEPS})
list(APPEND CMAKE_PREFIX_PATH ${MORVEL_WINDOWS_DEPS})
# pkg-config looks only at the Windows builds, never at the machine's own .pc files.
set(ENV{PKG_CONFIG_LIBDIR} ${MORVEL_WINDOWS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wine runs the built programs: in a prefix of the build tree's own, quietly, and without the
# .NET and HTML engines that a new prefix would otherwise offer to install. Without its debugger
# too: a program that faults while winedbg attaches now and then exits with 0, a crash taken for
# a pass; without it, the fault's code ends the program. A run in which Wine itself crashes is
# made once more and written into wine-crashes.log (wine-run.sh). Debian keeps Wine's loaders out
# of PATH.
find_program(MORVEL_WINE NAMES ${MORVEL_WINE_NAMES} PATHS /usr/lib/wine NO_DEFAULT_PATH)
set(MORVEL_WINE_ENV WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix WINEDEBUG=-all
    WINEDLLOVERRIDES=mscoree,mshtml,winedbg.exe=d)
if(MORVEL_WINE AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(CMAKE_CROSSCOMPILING_EMULATOR
        env ${MORVEL_WINE_ENV} ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh
            ${CMAKE_BINARY_DIR}/wine-crashes.log ${MORVEL_WINE})
endif()
