#!/usr/bin/env bash
# The portable tarball as a user meets it: unpacked into a folder of its own, its README's build
# lines run as printed from there, each host plays the sample, and the folder, moved elsewhere,
# still works (pkg-config, CMake and the RPATHs are relative).
# usage: package_test.sh TARBALL
set -euo pipefail
tarball=$(cd "$(dirname "${1:?tarball}")" && pwd)/$(basename "$1")
name=$(basename "$tarball" .tar.gz)
work=$(mktemp -d /tmp/morvel_portable_package.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/first-place"
tar -xzf "$tarball" -C "$work/first-place"
top="$work/first-place/$name"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

for f in include/morvel.h include/morvel_diagnosis.h lib/libMorvel.so.0 lib/libMorvel.so \
         lib/libMorvelDiagnosis.so.0 lib/pkgconfig/morvel.pc lib/cmake/Morvel/MorvelConfig.cmake \
         example/host.c example/CMakeLists.txt example/sample.webm LICENSE README.txt \
         THIRD-PARTY-NOTICES.txt SOURCES.txt licenses/ffmpeg/COPYING.LGPLv2.1 licenses/libvpx/LICENSE \
         licenses/gcc/copyright; do
    [ -e "$top/$f" ] || fail "no $f"
done
[ "$(readlink "$top/lib/libMorvel.so")" = libMorvel.so.0 ] || fail "libMorvel.so is no link to libMorvel.so.0"
grep -q "$(basename "$tarball" .tar.gz)-sources.tar.gz" "$top/SOURCES.txt" || fail "SOURCES.txt names no sources archive"
! grep -rq "$work" "$top/lib/pkgconfig" "$top/lib/cmake" || fail "a package file names the folder it was unpacked in"

# The README's build lines, as printed, from the unpacked folder.
mapfile -t lines < <(sed -n 's/^  \(cc \|cmake \|(cd example\)/\1/p' "$top/README.txt")
[ "${#lines[@]}" -ge 4 ] || fail "the README gives ${#lines[@]} build lines"
for line in "${lines[@]}"; do
    (cd "$top" && bash -ec "$line") > "$work/line.out" 2>&1 || { fail "README line failed: $line"; cat "$work/line.out"; }
done
expected="played: 50 of 50 frames"
plays() { # HOST DIR: the host plays the sample in DIR
    (cd "$2" && "$1" sample.webm "$work/morvel.log") > "$work/play.out" 2>&1 && grep -qx "$expected" "$work/play.out"
}
plays ./host "$top/example" || { fail "the README's host does not play"; cat "$work/play.out"; }
plays "$top/host" "$top/example" || fail "the pkg-config host does not play"
plays "$top/build-example/host" "$top/example" || fail "the CMake host does not play"

# Moved elsewhere, with its programs: the RPATHs are relative.
mv "$work/first-place" "$work/second-place"
top="$work/second-place/$name"
plays ./host "$top/example" || { fail "the README's host does not play once the folder moved"; cat "$work/play.out"; }
plays "$top/host" "$top/example" || fail "the pkg-config host does not play once the folder moved"
echo "portable package: ${#lines[@]} README lines, 3 hosts played the sample"
[ "$failures" -eq 0 ]
