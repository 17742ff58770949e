# Cross-builds for Linux arm64 (Raspberry Pi 4 and 5 on a 64-bit OS) with Debian's
# crossbuild-essential-arm64 and the :arm64 FFmpeg and GoogleTest packages; runs the tests under
# qemu-aarch64. scripts/linux-cross-test installs all of it.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(MORVEL_CROSS_TRIPLET aarch64-linux-gnu)
set(MORVEL_QEMU_NAME qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
