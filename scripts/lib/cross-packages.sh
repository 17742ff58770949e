# shellcheck shell=bash
# Sourced by the scripts: what a Linux cross build for ARCH (arm64 or armhf) needs from Debian.
#   cross_triplet ARCH       the GNU triplet of ARCH, or fails for another name
#   cross_packages ARCH      the packages to build and test for ARCH
#   ensure_architecture ARCH adds ARCH to dpkg's foreign architectures, as root, when missing
# Multi-Arch "same" packages must be of one version in every architecture, so installing the
# :arm64 or :armhf ones may first upgrade the machine's own libc6, openssl and the like to
# Debian's newest point release.
cross_triplet() {
    case "$1" in
    arm64) echo aarch64-linux-gnu ;;
    armhf) echo arm-linux-gnueabihf ;;
    *)
        echo "unknown architecture '$1' (arm64 or armhf)" >&2
        return 1
        ;;
    esac
}
cross_packages() {
    local a=$1
    # The player's window tests run the target's player against the build machine's Xvfb.
    echo build-essential cmake pkg-config ffmpeg qemu-user "crossbuild-essential-$a" groff-base xvfb xauth xdotool \
        "libavcodec-dev:$a" "libavformat-dev:$a" "libavutil-dev:$a" "libswscale-dev:$a" \
        "libgtest-dev:$a" "libsdl2-dev:$a" "libpng-dev:$a"
}
ensure_architecture() {
    dpkg --print-foreign-architectures | grep -qx "$1" && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "dpkg lacks the architecture $1 (as root: dpkg --add-architecture $1)" >&2
        return 1
    fi
    # Its package lists come with the apt-get update that ensure_packages runs, since its packages
    # are missing then.
    dpkg --add-architecture "$1"
}
