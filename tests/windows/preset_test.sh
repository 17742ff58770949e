#!/usr/bin/env bash
# cmake --preset windows (and windows-x86) on a machine that cannot build for Windows yet stops at
# once and says what is missing and how to get it: without MinGW-w64, the compiler's package and
# the script that installs it; with MinGW-w64 but without the Windows dependencies, the script that
# builds them, the cache folder it looked in (MORVEL_WIN_CACHE, which the presets follow), and the
# variable that names another folder.
# usage: preset_test.sh SOURCE_DIR
set -euo pipefail
src=${1:?source dir}
work=$(mktemp -d /tmp/morvel_preset_test.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }
for preset in windows windows-x86; do
    case $preset in
        windows) arch=x64 triplet=x86_64-w64-mingw32 package=g++-mingw-w64-x86-64-posix
                 script="./scripts/windows-test" ;;
        windows-x86) arch=x86 triplet=i686-w64-mingw32 package=g++-mingw-w64-i686-posix
                     script="./scripts/windows-test --arch x86" ;;
    esac
    if out=$(cd "$src" && MORVEL_WIN_CACHE=$work/cache cmake --preset "$preset" -B "$work/$preset" 2>&1); then
        fail "preset $preset configured without dependencies: $out"
    fi
    out=$(tr -s ' \n' ' ' <<< "$out") # CMake wraps its messages
    if command -v "$triplet-gcc-posix" > /dev/null; then
        texts=("No Windows dependencies in $work/cache/current-$arch" "$script builds them" "MORVEL_WINDOWS_DEPS")
    else
        texts=("No MinGW-w64 compiler: $triplet-gcc-posix is not installed" "$package" "$script installs it")
    fi
    for text in "${texts[@]}"; do
        [[ $out == *"$text"* ]] || fail "preset $preset: the message names no '$text': $out"
    done
    echo "$preset: ${out%%(and then*}"
done
