#!/usr/bin/env bash
# The NuGet package as a Mono user meets it: scripts/nuget-package packs it from the build, nuget
# restores it from a local folder, its layout is checked, and the C# example host is built
# against the restored lib/ alone and run with the files copied as the package's README says.
# usage: nuget_test.sh SOURCE_DIR BUILD_DIR CLIP
set -euo pipefail
src=${1:?source dir}
build=${2:?build dir}
clip=${3:?clip}
for tool in mcs mono nuget; do
    command -v "$tool" > /dev/null ||
        { echo "SKIPPED: $tool is not installed (scripts/install-deps installs it where the release has it; Debian 13 has no nuget)"; exit 77; }
done
work=$(mktemp -d /tmp/morvel_nuget_test.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

nupkg=$(MORVEL_NUGET_LINUX_X64=$build "$src/scripts/nuget-package" "$work/feed" | tail -n 1)
[ -f "$nupkg" ] || fail "nuget-package made no package ($nupkg)"
version=$(sed -n 's/^#define MORVEL_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' "$src/include/morvel.h" | paste -sd.)
[ "$(basename "$nupkg")" = "Morvel.$version.nupkg" ] || fail "the package is named $(basename "$nupkg")"

# Restored as a project restores it, from a folder as its source, into a fresh folder.
export HOME=$work/home # nuget's own settings and caches
(cd "$work" && nuget install Morvel -Version "$version" -Source "$work/feed" -OutputDirectory "$work/packages" \
     -NonInteractive) > "$work/install.log" 2>&1 || { cat "$work/install.log"; fail "nuget install"; }
pkg=$work/packages/Morvel.$version
for f in lib/netstandard2.0/Morvel.Net.dll lib/netstandard2.0/Morvel.Net.xml \
         lib/netstandard2.0/Morvel.Net.dll.config runtimes/linux-x64/native/libMorvel.so \
         README.md LICENSE.txt; do
    [ -s "$pkg/$f" ] || fail "the restored package has no $f"
done
readelf -d "$pkg/runtimes/linux-x64/native/libMorvel.so" | grep -q 'SONAME.*libMorvel.so.0' ||
    fail "runtimes/linux-x64/native/libMorvel.so is not libMorvel"
for f in "$pkg"/runtimes/win-*/native/libMorvel.dll; do
    [ -e "$f" ] || continue
    x86_64-w64-mingw32-objdump -f "$f" | grep -q 'file format pei-' || fail "$f is no Windows DLL"
    grep -q "libMorvel.dll" "$pkg/THIRD-PARTY-NOTICES.txt" || fail "a Windows DLL without its notices"
done
grep -q "apt-get install .*libavcodec" "$pkg/README.md" || fail "the README names no Debian runtime packages"
echo "restored: $(cd "$pkg" && find . -type f | sort | paste -sd' ')"

# The host knows only the restored assembly; the files are copied as the README says for Mono.
app=$work/app
mkdir "$app"
mcs -langversion:7.2 -warnaserror+ -nologo -r:"$pkg/lib/netstandard2.0/Morvel.Net.dll" \
    -out:"$app/csharp_host.exe" "$src/examples/csharp_host/Program.cs"
cp "$pkg/lib/netstandard2.0/Morvel.Net.dll" "$pkg/lib/netstandard2.0/Morvel.Net.dll.config" \
   "$pkg/runtimes/linux-x64/native/libMorvel.so" "$app/"
# Mono's loader log (among the program's output) says which file it loaded: the copy beside
# the program.
out=$(cd "$app" && MONO_LOG_LEVEL=info MONO_LOG_MASK=dll mono csharp_host.exe "$clip" "$work/host.log" 1 \
      2> "$work/stderr") || { cat "$work/stderr"; fail "csharp_host: $out"; }
grep -q "DllImport loaded library '$app/libMorvel.so'" <<< "$out" ||
    { grep -i morvel <<< "$out"; fail "Mono did not load $app/libMorvel.so"; }
out=$(grep -v '^Mono: ' <<< "$out")
echo "$out"
for line in "played:  100 frames over 2 loops in " "log:     playback:"; do
    [[ $out == *"$line"* ]] || fail "csharp_host printed no '$line'"
done
