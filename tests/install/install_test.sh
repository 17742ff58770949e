#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds and runs a small C host against the
# installed files, once through pkg-config and once through find_package(Morvel), and runs the
# installed player on its installed sample.
# usage: install_test.sh BUILD_DIR CLIP [EXTRA_C_FLAGS [with-player|with-player-without-runpath]]
set -euo pipefail
build=${1:?build dir}
clip=${2:?clip}
extra_flags=${3:-}
with_player=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/morvel_install_test.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
expected="consumer: 64x48, hd_file_log 0, context freed"

cmake --install "$build" --prefix "$prefix" >/dev/null

pc=$(find "$prefix" -name morvel.pc)
[ -n "$pc" ] || { echo "no morvel.pc installed"; exit 1; }
libdir=$(dirname "$(dirname "$pc")")
[ -f "$prefix/include/morvel.h" ] || { echo "no morvel.h installed"; exit 1; }
[ "$(readlink "$libdir/libMorvel.so")" = libMorvel.so.0 ] || { echo "libMorvel.so is not a link to libMorvel.so.0"; exit 1; }
[ "$(readlink "$libdir/libMorvel.so.0")" = libMorvel.so.0.1.0 ] || { echo "libMorvel.so.0 is not a link to libMorvel.so.0.1.0"; exit 1; }
soname=$(objdump -p "$libdir/libMorvel.so.0.1.0" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = libMorvel.so.0 ] || { echo "SONAME is '$soname', not libMorvel.so.0"; exit 1; }

# The diagnosis companion beside it, with its header, links and SONAME, and usable as installed.
[ -f "$prefix/include/morvel_diagnosis.h" ] || { echo "no morvel_diagnosis.h installed"; exit 1; }
[ "$(readlink "$libdir/libMorvelDiagnosis.so")" = libMorvelDiagnosis.so.0 ] || { echo "libMorvelDiagnosis.so is not a link to libMorvelDiagnosis.so.0"; exit 1; }
soname=$(objdump -p "$libdir/libMorvelDiagnosis.so.0.1.0" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = libMorvelDiagnosis.so.0 ] || { echo "the diagnosis's SONAME is '$soname'"; exit 1; }
cat >"$work/diagnosis_host.c" <<'EOF_C'
#include <morvel_diagnosis.h>
#include <stdio.h>
int main(void) {
    char text[128];
    morvel_diagnosis_size_refused(64, 48, 0, 48, text, sizeof text);
    puts(text);
    return 0;
}
EOF_C
cc -std=c11 -Wall -Werror $extra_flags -I"$prefix/include" "$work/diagnosis_host.c" -o "$work/diagnosis_host" \
    -L"$libdir" -lMorvelDiagnosis -Wl,-rpath,"$libdir"
out=$("$work/diagnosis_host")
[ "$out" = "the size 0x48 is not positive" ] || { echo "the diagnosis host printed '$out'"; exit 1; }
echo "diagnosis host: $out"

# pkg-config: flags from the installed file only, with no other .pc file in sight (FFmpeg's
# included), as on a machine that has the library but not FFmpeg's development files.
export PKG_CONFIG_LIBDIR=$(dirname "$pc")
unset PKG_CONFIG_PATH
[ "$(pkg-config --modversion morvel)" = 0.1.0 ] || { echo "pkg-config reports the wrong version"; exit 1; }
flags=$(pkg-config --cflags --libs morvel) || { echo "pkg-config --cflags --libs morvel failed"; exit 1; }
# shellcheck disable=SC2086
cc -std=c11 -Wall -Wextra -Werror $extra_flags "$here/consumer/consumer.c" -o "$work/pc_consumer" $flags
out=$(LD_LIBRARY_PATH=$libdir "$work/pc_consumer" "$clip")
[ "$out" = "$expected" ] || { echo "pkg-config consumer printed '$out'"; exit 1; }
echo "pkg-config consumer: $out"
# Linked with -Wl,-rpath, the host finds the library under the prefix without LD_LIBRARY_PATH.
# shellcheck disable=SC2086
cc -std=c11 -Wall -Wextra -Werror $extra_flags "$here/consumer/consumer.c" -o "$work/rpath_consumer" $flags \
    -Wl,-rpath,"$libdir"
out=$(env -u LD_LIBRARY_PATH "$work/rpath_consumer" "$clip")
[ "$out" = "$expected" ] || { echo "-Wl,-rpath consumer printed '$out'"; exit 1; }

# CMake package: the imported target carries the include path and the library.
cmake -S "$here/consumer" -B "$work/cmake_consumer" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_FLAGS="$extra_flags" >/dev/null
cmake --build "$work/cmake_consumer" >/dev/null
out=$("$work/cmake_consumer/consumer" "$clip")
[ "$out" = "$expected" ] || { echo "find_package consumer printed '$out'"; exit 1; }
echo "find_package consumer: $out"

# The installed player plays the sample installed beside it, not the one in the source tree. Built
# without an install RUNPATH (as a system package is), it finds the library as a host does.
player_env=(env -u DISPLAY -u WAYLAND_DISPLAY -u LD_LIBRARY_PATH)
if [ "$with_player" = with-player-without-runpath ]; then
    player_env+=(LD_LIBRARY_PATH="$libdir")
    with_player=with-player
fi
if [ "$with_player" = with-player ]; then
    [ -s "$prefix/share/man/man1/morvel-play.1" ] || { echo "no manual page share/man/man1/morvel-play.1"; exit 1; }
    out=$("${player_env[@]}" "$prefix/bin/morvel-play" --fast --loops 1)
    sample="$(cd "$prefix" && pwd -P)/share/morvel/sample.webm"
    case "$out" in
        "clip:          $sample "*) echo "installed player: ${out%%$'\n'*}" ;;
        *) echo "installed player printed: $out"; exit 1 ;;
    esac
fi
