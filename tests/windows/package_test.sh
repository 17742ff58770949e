#!/usr/bin/env bash
# Makes the Windows package from the build, unpacks it into a fresh folder, checks what it holds,
# and builds and runs two hosts from it alone under Wine: a C host built with MinGW against
# lib/libMorvel.dll.a, and one linked by lld-link against lib/libMorvel.lib.
# usage: package_test.sh SOURCE_DIR BUILD_DIR CLIP CC LLD_LINK WINE
set -euo pipefail
src=${1:?source dir}
build=${2:?build dir}
clip=${3:?clip}
cc=${4:?MinGW C compiler}
lld_link=${5:?lld-link}
wine=${6:?wine}
work=$(mktemp -d /tmp/morvel_package_test.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

zip=$("$src/scripts/windows-package" "$build" "$work/made" | tail -n 1)
[ -f "$zip" ] || fail "windows-package made no zip ($zip)"
mkdir "$work/fresh"
(cd "$work/fresh" && unzip -q "$zip")
pkg=$(find "$work/fresh" -mindepth 1 -maxdepth 1 -type d)
for f in bin/libMorvel.dll lib/libMorvel.dll.a lib/libMorvel.lib include/morvel.h \
         debug/libMorvel.dll.debug bindings/csharp/Morvel.cs bindings/csharp/Morvel.Net.dll.config \
         README.txt LICENSE THIRD-PARTY-NOTICES.txt SOURCES.txt \
         licenses/ffmpeg/COPYING.LGPLv2.1 licenses/libvpx/LICENSE licenses/libvpx/PATENTS \
         licenses/mingw-w64/copyright licenses/gcc/copyright; do
    [ -s "$pkg/$f" ] || fail "the package has no $f"
done
grep -q "GCC Runtime Library Exception" "$pkg/licenses/gcc/copyright" || fail "no runtime exception text"
grep -q "^ffmpeg_" "$pkg/SOURCES.txt" || fail "SOURCES.txt names no FFmpeg source package"
echo "package: $(basename "$zip"), $(find "$pkg" -type f | wc -l) files"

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
