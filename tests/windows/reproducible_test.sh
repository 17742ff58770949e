#!/usr/bin/env bash
# The DLLs (libMorvel and libMorvelDiagnosis), their PDBs, debug files and import libraries are the same bytes from any folder and either
# documented build line: the sources copied to another folder and built there with the preset as
# docs/WINDOWS.md prints it (no warnings as errors, the dependencies through the cache's link
# current-<arch>), against this build (scripts/windows-test: warnings as errors, the dependency
# folder by its own name). With no link current-<arch> naming this build's dependencies, a fresh
# one in a private cache does.
# usage: reproducible_test.sh SOURCE_DIR BUILD_DIR PRESET ARCH
set -euo pipefail
src=${1:?source dir} build=${2:?build dir} preset=${3:?preset} arch=${4:?x64 or x86}
fail() { echo "FAILED: $*"; exit 1; }
work=$(mktemp -d /tmp/morvel_reproducible.XXXXXX)
trap 'rm -rf "$work"' EXIT
deps=$(sed -n 's/^MORVEL_WINDOWS_DEPS:PATH=//p' "$build/CMakeCache.txt")
[ -d "$deps" ] || fail "no dependency folder in $build/CMakeCache.txt"
deps_real=$(readlink -f "$deps")
mkdir -p "$work/cache" "$work/elsewhere/libMorvel"
ln -s "$deps_real" "$work/cache/current-$arch"
# The sources without the build folders, as an unpacked tarball has them.
tar -C "$src" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$work/elsewhere/libMorvel" -xf -
(cd "$work/elsewhere/libMorvel" &&
 MORVEL_WIN_CACHE=$work/cache cmake --preset "$preset" > "$work/configure.log" 2>&1 &&
 cmake --build --preset "$preset" -j 4 > "$work/build.log" 2>&1) ||
    { tail -n 30 "$work/configure.log" "$work/build.log" 2> /dev/null; fail "the preset build failed"; }
case $preset in
    windows) other=$work/elsewhere/libMorvel/build-win ;;
    windows-x86) other=$work/elsewhere/libMorvel/build-win32 ;;
    *) fail "unknown preset $preset" ;;
esac
for f in bin/libMorvel.dll bin/libMorvel.pdb bin/libMorvel.dll.debug bin/libMorvel.lib libMorvel.dll.a \
         bin/libMorvelDiagnosis.dll bin/libMorvelDiagnosis.pdb bin/libMorvelDiagnosis.dll.debug \
         bin/libMorvelDiagnosis.lib libMorvelDiagnosis.dll.a; do
    cmp "$build/$f" "$other/$f" || fail "$f differs between $build and $other"
    echo "same: $f ($(stat -c %s "$build/$f") bytes)"
done
# Nothing of either folder is recorded: no absolute path of the sources or the dependencies.
for f in bin/libMorvel.dll bin/libMorvel.pdb bin/libMorvelDiagnosis.dll bin/libMorvelDiagnosis.pdb; do
    for path in "$src" "$deps_real" "$work"; do
        ! grep -qaF "$path" "$build/$f" || fail "$f names $path"
    done
    ! grep -qaF -- '"-Werror"' "$build/$f" || fail "$f records -Werror in its command lines"
done
