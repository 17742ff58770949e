#!/usr/bin/env bash
# Makes the Windows package and its sources archive from the build and unpacks both into fresh
# folders. Checks what the package holds and that the sources archive holds the FFmpeg and libvpx
# that the notices name, with libMorvel's own source. Then builds from the package alone, as its
# README says, and runs under Wine: the README's host with MinGW, with clang and lld against
# libMorvel.lib, and through the package's CMake config; the smallest linked host; a host
# linked by lld-link against libMorvel.lib without a C runtime; and the companion's C test with
# the bindings' failure table against libMorvelDiagnosis.dll, linked through each import library.
# usage: package_test.sh SOURCE_DIR BUILD_DIR CLIP MINGW_GCC LLD_LINK WINE TRIPLET
set -euo pipefail
src=${1:?source dir}
build=${2:?build dir}
clip=${3:?clip}
cc=${4:?MinGW C compiler}
lld_link=${5:?lld-link}
wine=${6:?wine}
triplet=${7:?target triplet}
work=$(mktemp -d /tmp/morvel_package_test.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

made=$("$src/scripts/windows-package" "$build" "$work/made" | tail -n 2)
sources=$(head -n 1 <<< "$made")
zip=$(tail -n 1 <<< "$made")
[ -f "$zip" ] || fail "windows-package made no zip ($zip)"
if [ "$(dirname "$sources")" != "$(dirname "$zip")" ] || [ ! -f "$sources" ]; then
    fail "no sources archive beside the zip ($sources)"
fi
mkdir "$work/fresh" "$work/sources"
(cd "$work/fresh" && unzip -q "$zip")
(cd "$work/sources" && unzip -q "$sources")
pkg=$(find "$work/fresh" -mindepth 1 -maxdepth 1 -type d)
for f in bin/libMorvel.dll bin/libMorvel.pdb lib/libMorvel.dll.a lib/libMorvel.lib include/morvel.h \
         bin/libMorvelDiagnosis.dll bin/libMorvelDiagnosis.pdb lib/libMorvelDiagnosis.dll.a \
         lib/libMorvelDiagnosis.lib include/morvel_diagnosis.h debug/libMorvelDiagnosis.dll.debug \
         lib/cmake/Morvel/MorvelConfig.cmake lib/cmake/Morvel/MorvelConfigVersion.cmake \
         debug/libMorvel.dll.debug example/host.c example/CMakeLists.txt example/sample.webm \
         bindings/csharp/Morvel.cs bindings/csharp/Morvel.Net.dll.config \
         README.txt LICENSE THIRD-PARTY-NOTICES.txt SOURCES.txt \
         licenses/ffmpeg/COPYING.LGPLv2.1 licenses/libvpx/LICENSE licenses/libvpx/PATENTS \
         licenses/mingw-w64/copyright licenses/gcc/copyright; do
    [ -s "$pkg/$f" ] || fail "the package has no $f"
done
grep -q "GCC Runtime Library Exception" "$pkg/licenses/gcc/copyright" || fail "no runtime exception text"
grep -q "^ffmpeg_" "$pkg/SOURCES.txt" || fail "SOURCES.txt names no FFmpeg source package"
# Every part linked in, with its version: the MinGW-w64 runtime's parts and GCC's runtime. Read
# whole first: grep -q ends early, which under pipefail would fail a pipe that still had lines.
notices=$(tr -d '\r' < "$pkg/THIRD-PARTY-NOTICES.txt")
for part in "MinGW-w64 runtime [0-9][0-9.]*," winpthreads mingw-w64-crt/crt mingw-w64-crt/math \
            mingw-w64-crt/stdio mingw-w64-crt/gdtoa "GCC [0-9][0-9.]* runtime (libgcc, libstdc++, libatomic)"; do
    grep -q "$part" <<< "$notices" || fail "the notices do not name '$part'"
done
# The companion is of the package's own machine, with its version resource, and named by the
# notices and the README.
format=$(x86_64-w64-mingw32-objdump -f "$pkg/bin/libMorvel.dll" | sed -n 's/.*file format //p')
x86_64-w64-mingw32-objdump -f "$pkg/bin/libMorvelDiagnosis.dll" | grep -q "file format $format\$" ||
    fail "libMorvelDiagnosis.dll is not $format as libMorvel.dll is"
x86_64-w64-mingw32-objdump -h "$pkg/bin/libMorvelDiagnosis.dll" | grep -q '\.rsrc' ||
    fail "libMorvelDiagnosis.dll has no version resource"
grep -q "libMorvelDiagnosis.dll" <<< "$notices" || fail "the notices do not name libMorvelDiagnosis.dll"
grep -q "bin/libMorvelDiagnosis.dll" "$pkg/README.txt" || fail "the README does not name libMorvelDiagnosis.dll"
echo "package: $(basename "$zip"), $(find "$pkg" -type f | wc -l) files"

# --- the sources archive against the notices ------------------------------------------------------
notices=$(tr -d '\r' < "$pkg/THIRD-PARTY-NOTICES.txt")
grep -q "$(basename "$sources")" <<< "$notices" || fail "the notices do not name $(basename "$sources")"
srcdir=$(find "$work/sources" -mindepth 1 -maxdepth 1 -type d)
[ -s "$srcdir/SOURCES.txt" ] || fail "the sources archive has no SOURCES.txt"
# check_source NAME PACKAGE VERSION_FILE SED: the notices' "NAME <version>" and "source package
# PACKAGE_<debian version>", the .dsc, .orig and .debian files of that version, and the version
# that the upstream tarball itself declares (SED finds it in VERSION_FILE) are one.
check_source() {
    local name=$1 package=$2 version_file=$3 find=$4 version debian orig declared
    version=$(sed -n "s/^$name \([0-9][0-9.]*\) .*/\1/p" <<< "$notices" | head -n 1)
    debian=$(sed -n "s/.*source package ${package}_\([^ ]*\)\.$/\1/p" <<< "$notices" | head -n 1)
    if [ -z "$version" ] || [ -z "$debian" ]; then fail "the notices name no $name version"; fi
    [[ $debian == "$version"-* ]] || fail "the notices name $name $version but $package $debian"
    for f in "${package}_$debian.dsc" "${package}_$debian.debian.tar.xz"; do
        [ -s "$srcdir/third-party/$f" ] || fail "the sources archive has no third-party/$f"
    done
    grep -qx "Version: \(.*:\)\?$debian" "$srcdir/third-party/${package}_$debian.dsc" ||
        fail "${package}_$debian.dsc is of another version"
    orig=
    for f in "$srcdir/third-party/${package}_$version.orig.tar."*; do
        [[ $f == *.asc ]] || orig=$f
    done
    [ -s "$orig" ] || fail "the sources archive has no ${package}_$version.orig tarball"
    declared=$(tar -xOf "$orig" --wildcards --no-wildcards-match-slash "*/$version_file" 2> /dev/null |
               sed -n "$find")
    [ "$declared" = "$version" ] || fail "$(basename "$orig") declares version '$declared', the notices $version"
    echo "sources: $name $version in $(basename "$orig"), as the notices say"
}
check_source FFmpeg ffmpeg RELEASE '1s/^\([0-9.]*\)$/\1/p'
check_source libvpx libvpx CHANGELOG '1s/.* v\([0-9.]*\) .*/\1/p' # 2022-06-17 v1.12.0 "Torrent Duck"
# libMorvel's own source lies unpacked at the archive's top, no tarball inside it.
for f in include/morvel.h scripts/windows-test scripts/lib/windows-deps.sh cmake/MorvelWindows.cmake \
         src/morvel.def CMakePresets.json SOURCE_COMMIT TOOLCHAIN.txt; do
    [ -s "$srcdir/$f" ] || fail "the sources archive has no $f at its top"
done
! find "$srcdir" -maxdepth 1 -name 'libMorvel-*.tar*' | grep -q . || fail "a tarball nested in the sources archive"
cmp -s "$srcdir/include/morvel.h" "$src/include/morvel.h" || fail "the sources archive holds another morvel.h than the one built"
grep -q "^$triplet-gcc-posix\|^gcc-mingw-w64-" "$srcdir/TOOLCHAIN.txt" || fail "TOOLCHAIN.txt names no MinGW GCC"

# --- hosts built from the package alone -------------------------------------------------------------
# played OUTPUT: what the README says its host prints for the sample.
played() {
    [[ $1 == *"clip: sample.webm, 320x240"* && $1 == *"played: 50 of 50 frames"* &&
       $1 == *"seek: frame at 1.000 s"* ]]
}
ex=$pkg/example
cp "$pkg/bin/libMorvel.dll" "$ex/"
# readme_lines HEADING: the indented command lines that follow HEADING's line in the README, as
# printed, up to the next line that is no command.
# awk reads the file itself: piped in, its early exit would fail the pipeline (pipefail)
# whenever the writer still had lines to write.
readme_lines() {
    awk -v h="$1" '{ sub(/\r$/, "") }
                   index($0, h) == 5 { on = 1; next }
                   on && /^        [^ (]/ { sub(/^ +/, ""); print; got = 1; next }
                   on && !got && /^    [^ ]/ { next }
                   on { exit }' "$pkg/README.txt"
}
# The README's lines as printed, run in the unpacked package's example folder.
mingw_line=$(readme_lines "MinGW-w64 (gcc; tested)")
clang_line=$(readme_lines "clang with lld, against libMorvel.lib")
[[ $mingw_line == "$triplet-gcc "* ]] || fail "the README's MinGW line is not for $triplet: $mingw_line"
[[ $clang_line == *"--target=$triplet "* ]] || fail "the README's clang line is not for $triplet: $clang_line"
(cd "$ex" && bash -euc "$mingw_line") || fail "the README's MinGW line failed: $mingw_line"
out=$(cd "$ex" && "$wine" host.exe sample.webm morvel.log 2>&1) || fail "host (MinGW): $out"
played "$out" || fail "host (MinGW) did not play: $out"
[ -f "$ex/morvel.log" ] || fail "host made no log file"
echo "README host, MinGW ($mingw_line): ${out//$'\n'/; }"
rm "$ex/host.exe"
(cd "$ex" && bash -euc "$clang_line") || fail "the README's clang line failed: $clang_line"
out=$(cd "$ex" && "$wine" host.exe sample.webm morvel.log 2>&1) || fail "host (clang, lld): $out"
played "$out" || fail "host (clang, lld, libMorvel.lib) did not play: $out"
echo "README host, clang and lld against libMorvel.lib: played"
# The example builds without a warning.
(cd "$ex" && "$cc" -municode -Wall -Wextra -Werror -I../include host.c -L../lib -lMorvel -o host_warn.exe)

# The README's CMake lines in the example folder, with a MinGW toolchain file as a user has one.
cat > "$work/mingw.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER $cc)
EOF
cmake_lines=$(readme_lines "CMake (tested with MinGW-w64")
[ "$(wc -l <<< "$cmake_lines")" -eq 2 ] || fail "the README's CMake lines: $cmake_lines"
(cd "$ex" && bash -euc "$(head -n 1 <<< "$cmake_lines") -DCMAKE_TOOLCHAIN_FILE=$work/mingw.cmake" &&
 bash -euc "$(tail -n 1 <<< "$cmake_lines")") > "$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log"; fail "the README's CMake lines: $cmake_lines"; }
[ -f "$ex/build/libMorvel.dll" ] || fail "the CMake example did not put libMorvel.dll beside host.exe"
out=$(cd "$ex" && "$wine" build/host.exe sample.webm morvel.log 2>&1) || fail "host (CMake): $out"
played "$out" || fail "host (CMake) did not play: $out"
echo "README host through find_package(Morvel): played"

# What a user does: the program and the DLL in the program's folder.
app=$work/app
mkdir "$app"
cp "$pkg/bin/libMorvel.dll" "$app/"
"$cc" -std=c11 -Wall -Wextra -Werror -municode -I"$pkg/include" -o "$app/linked_host.exe" \
    "$src/tests/windows/linked_host.c" -L"$pkg/lib" -lMorvel
out=$("$wine" "$app/linked_host.exe" "Z:$clip" 2>&1) || fail "linked_host: $out"
echo "$out"
[[ $out == *"64x48, frame at 0: played"* ]] || fail "linked_host did not play"

"$cc" -std=c11 -O2 -Wall -Werror -fno-asynchronous-unwind-tables -fno-stack-protector \
    -I"$pkg/include" -c -o "$work/lld_host.o" "$src/tests/windows/lld_host.c"
# x86: objects that MinGW compiles carry no table of safe exception handlers, which lld-link
# requires of every object unless told /safeseh:no; the package's README says so.
lld_options=()
case $("$cc" -dumpmachine) in
    i686-*)
        lld_options=(/safeseh:no)
        [[ $(basename "$zip") == *-win32.zip ]] || fail "an x86 package named $(basename "$zip")"
        grep -q "/safeseh:no" "$pkg/README.txt" || fail "the x86 README does not say /safeseh:no" ;;
    *)
        [[ $(basename "$zip") == *-win64.zip ]] || fail "an x64 package named $(basename "$zip")" ;;
esac
"$lld_link" /nologo /entry:host_entry /subsystem:console /nodefaultlib "${lld_options[@]}" \
    /out:"$app/lld_host.exe" "$work/lld_host.o" "$pkg/lib/libMorvel.lib"
"$wine" "$app/lld_host.exe" || fail "lld_host exited with $?"
echo "lld-link host against libMorvel.lib: ran"
# x86: an object as MSVC makes it needs no /safeseh:no.
if [ ${#lld_options[@]} -gt 0 ]; then
    if command -v clang++ > /dev/null; then
        clang++ --target=i686-pc-windows-msvc -ffreestanding -fno-exceptions -O2 -Werror \
            -I"$pkg/include" -I"$src/tests/windows" -c -o "$work/lld_host_msvc.obj" \
            "$src/tests/windows/lld_host_msvc.cpp"
        "$lld_link" /nologo /entry:host_entry /subsystem:console /nodefaultlib \
            /out:"$app/lld_host_msvc.exe" "$work/lld_host_msvc.obj" "$pkg/lib/libMorvel.lib"
        "$wine" "$app/lld_host_msvc.exe" || fail "lld_host_msvc exited with $?"
        echo "lld-link host of an MSVC-style object, with SafeSEH: ran"
    else
        echo "note: no clang++, so no MSVC-style object linked"
    fi
fi

# The companion as a host links it, from the package alone: its C test (with libMorvel for the
# clips' sizes) runs the bindings' failure table against the package's libMorvelDiagnosis.dll,
# linked by MinGW against the .dll.a libraries and by clang and lld against the .lib ones.
fixtures=$(dirname "$clip")
diag=$work/diagnosis
mkdir -p "$diag/files"
cp "$pkg/bin/libMorvel.dll" "$pkg/bin/libMorvelDiagnosis.dll" "$diag/"
"$cc" -std=c11 -Wall -Wextra -Werror -pedantic-errors -I"$pkg/include" -o "$diag/diagnosis_mingw.exe" \
    "$src/tests/diagnosis_c_test.c" -L"$pkg/lib" -lMorvelDiagnosis -lMorvel
clang --target="$triplet" -fuse-ld=lld -std=c11 -Werror -I"$pkg/include" -o "$diag/diagnosis_lld.exe" \
    "$src/tests/diagnosis_c_test.c" "$pkg/lib/libMorvelDiagnosis.lib" "$pkg/lib/libMorvel.lib" \
    -L"$(dirname "$("$cc" -print-libgcc-file-name)")"
for host in diagnosis_mingw diagnosis_lld; do
    out=$("$wine" "$diag/$host.exe" "Z:$fixtures" "Z:$src/tests/bindings/failure_cases.tsv" "Z:$diag/files" 2>&1) ||
        fail "$host (libMorvelDiagnosis.dll of the package): $out"
    [[ $out == *"failure table: "*" rows checked"*"diagnosis C test passed"* ]] || fail "$host: $out"
    echo "$host.exe against the package's libMorvelDiagnosis.dll: $(grep -o 'failure table: [0-9]* rows checked' <<< "$out")"
done
