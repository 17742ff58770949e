#!/usr/bin/env bash
# cmake --preset windows (and windows-x86) without the Windows dependencies stops at once and says
# how to get them: the script that builds them, the cache folder it looked in (MORVEL_WIN_CACHE,
# which the presets follow), and the variable that names another folder.
# usage: preset_test.sh SOURCE_DIR
set -euo pipefail
src=${1:?source dir}
work=$(mktemp -d /tmp/morvel_preset_test.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }
for preset in windows windows-x86; do
    case $preset in
        windows) arch=x64 script="./scripts/windows-test " ;;
        windows-x86) arch=x86 script="./scripts/windows-test --arch x86" ;;
    esac
    if out=$(cd "$src" && MORVEL_WIN_CACHE=$work/cache cmake --preset "$preset" -B "$work/$preset" 2>&1); then
        fail "preset $preset configured without dependencies: $out"
    fi
    out=$(tr -s ' \n' ' ' <<< "$out") # CMake wraps its messages
    for text in "No Windows dependencies in $work/cache/current-$arch" "$script" "MORVEL_WINDOWS_DEPS"; do
        [[ $out == *"$text"* ]] || fail "preset $preset: the message names no '$text': $out"
    done
    echo "$preset: ${out%%(and then*}"
done
