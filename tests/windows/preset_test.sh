#!/usr/bin/env bash
# cmake --preset windows without the Windows dependencies stops at once and says how to get them:
# the script that builds them, the cache folder it looked in (MORVEL_WIN_CACHE, which the preset
# follows), and the variable that names another folder.
# usage: preset_test.sh SOURCE_DIR
set -euo pipefail
src=${1:?source dir}
work=$(mktemp -d /tmp/morvel_preset_test.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }
if out=$(cd "$src" && MORVEL_WIN_CACHE=$work/cache cmake --preset windows -B "$work/build" 2>&1); then
    fail "configured without dependencies: $out"
fi
for text in "No Windows dependencies in $work/cache/current" "./scripts/windows-test" "MORVEL_WINDOWS_DEPS"; do
    [[ $out == *"$text"* ]] || fail "the message names no '$text': $out"
done
echo "$out" | grep -A4 "CMake Error"
