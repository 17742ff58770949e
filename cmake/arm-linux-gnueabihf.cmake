# Cross-builds for Linux armhf (32-bit ARMv7 with hardware floating point: Raspberry Pi 2, 3 and
# Zero 2 on a 32-bit OS) with Debian's crossbuild-essential-armhf and the :armhf FFmpeg and
# GoogleTest packages; runs the tests under qemu-arm. scripts/linux-cross-test installs all of it.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(MORVEL_CROSS_TRIPLET arm-linux-gnueabihf)
set(MORVEL_QEMU_NAME qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
