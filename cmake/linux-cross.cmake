# Shared by the Linux cross toolchain files: Debian's cross compilers for MORVEL_CROSS_TRIPLET,
# the target's libraries from Debian's multiarch folders, and qemu-user to run what was built
# (the tests, their discovery and the fixture tools' checks). No binfmt registration is needed.
#
# qemu runs without -L: the target's dynamic loader and libc are Debian's own libc6:<arch> in
# /lib/<triplet>, which the FFmpeg packages were built against. /usr/<triplet> holds the cross
# toolchain's libc instead, with which fills hung.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${MORVEL_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${MORVEL_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${MORVEL_CROSS_TRIPLET})

# pkg-config reads the target's .pc files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${MORVEL_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(CMAKE_FIND_ROOT_PATH /usr/${MORVEL_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

find_program(MORVEL_QEMU NAMES ${MORVEL_QEMU_NAME})
if(MORVEL_QEMU AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${MORVEL_QEMU})
endif()
