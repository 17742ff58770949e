#!/usr/bin/env bash
# The NuGet package as a Mono user meets it: scripts/nuget-package packs it, its Linux runtime from
# the portable library's unpacked tarball (and refuses to when a runtime is missing unless told to
# leave it out, when a Linux library needs the system's FFmpeg, or, for a release, when a URL is a
# placeholder), nuget restores it from a local folder, its layout and nuspec are checked, the C#
# example host is built against the restored lib/ alone and run with the files copied as the
# package's README says (nuget_host.sh, with libMorvelDiagnosis, whose reason its refusal gives),
# and a .NET
# Framework project built by xbuild, as packages.config projects use the package, gets the native
# DLLs of its platform from the package's .targets.
# BUILD_DIR is the build against the system's FFmpeg, which must be refused as a runtime; the
# portable one is MORVEL_NUGET_LINUX_X64 (as for nuget-package; by default what
# ./scripts/linux-portable-package leaves), and without it the test skips after the refusals.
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

version=$(sed -n 's/^#define MORVEL_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' "$src/include/morvel.h" | paste -sd.)
portable=${MORVEL_NUGET_LINUX_X64:-$src/build-portable-x86_64/package/libMorvel-$version-linux-x86_64}
# The other runtimes where this machine has their builds (MORVEL_NUGET_* names their folders, as
# for nuget-package); those it has not are left out.
without=linux-arm64
[ -f "${MORVEL_NUGET_LINUX_ARM:-$src/build-portable-armhf/package/libMorvel-$version-linux-armhf}/lib/libMorvel.so" ] ||
    without+=,linux-arm
[ -f "${MORVEL_NUGET_WIN_X64:-$src/build-win}/bin/libMorvel.dll" ] || without+=,win-x64
[ -f "${MORVEL_NUGET_WIN_X86:-$src/build-win32}/bin/libMorvel.dll" ] || without+=,win-x86
only_x64=linux-arm64,linux-arm,win-x64,win-x86
export MORVEL_NUGET_LINUX_X64=$portable MORVEL_NUGET_LINUX_ARM64=$work/no-build
# Folders laid out as the tarball is, which are no runtime: libMorvel without its companion, and
# the build against the system's FFmpeg (its libMorvel needs that release's libavformat).
mkdir -p "$work/half/lib" "$work/system/lib" "$work/half/licenses" "$work/system/licenses"
ln -s "$build/libMorvel.so" "$work/half/lib/libMorvel.so"
ln -s "$build/libMorvel.so" "$build/libMorvelDiagnosis.so" "$work/system/lib/"
echo "notices" | tee "$work/half/THIRD-PARTY-NOTICES.txt" > "$work/system/THIRD-PARTY-NOTICES.txt"
avformat=$(readelf -d "$build/libMorvel.so" | sed -n 's/.*(NEEDED).*\[\(libavformat\.so\.[0-9]*\)\]/\1/p')
[ -n "$avformat" ] || fail "$build/libMorvel.so needs no libavformat: BUILD_DIR is no system-FFmpeg build"
for case in "half|no linux-x64 runtime: no $work/half/lib/libMorvelDiagnosis.so" \
            "system|no linux-x64 runtime: $(readlink -f "$build/libMorvel.so") needs $avformat: not the portable library"; do
    folder=${case%%|*} expected=${case#*|}
    if out=$(MORVEL_NUGET_LINUX_X64=$work/$folder "$src/scripts/nuget-package" --without "$only_x64" \
             "$work/refused" 2>&1); then
        fail "nuget-package packed linux-x64 from $folder/: $out"
    fi
    [[ $out == *"$expected"* ]] || fail "the refusal of $folder/ does not say '$expected': $out"
done
if [ ! -f "$portable/lib/libMorvel.so" ]; then
    echo "SKIPPED: no portable library in $portable (./scripts/linux-portable-package makes it); the refusals passed"
    exit 77
fi
if out=$("$src/scripts/nuget-package" "$work/refused" 2>&1); then
    fail "nuget-package packed without linux-arm64 and no --without: $out"
fi
[[ $out == *"no linux-arm64 runtime"*"--without linux-arm64"* ]] || fail "the refusal names no runtime: $out"
if out=$("$src/scripts/nuget-package" --release --without "$without" "$work/refused" 2>&1); then
    fail "a release package with placeholder URLs: $out"
fi
[[ $out == *"needs --project-url"* ]] || fail "the release refusal names no URL: $out"
urls=(--project-url https://libmorvel.test/ --repository-url https://libmorvel.test/libMorvel.git
      --sources-url https://libmorvel.test/releases/)
made=$("$src/scripts/nuget-package" --release "${urls[@]}" --without "$without" "$work/feed")
nupkg=$(tail -n 1 <<< "$made")
[ -f "$nupkg" ] || fail "nuget-package made no package ($nupkg)"
echo "$made"
[ "$(basename "$nupkg")" = "Morvel.$version.nupkg" ] || fail "the package is named $(basename "$nupkg")"

# Restored as a project restores it, from a folder as its source, into a fresh folder, and played
# by the C# example host on Mono, its files copied as the README says.
"$src/tests/csharp/nuget_host.sh" "$src" "$work/feed" "$clip" "$work/mono" || fail "the restored package does not play"
export HOME=$work/home # nuget's own settings and caches
pkg=$work/mono/packages/Morvel.$version
for f in lib/netstandard2.0/Morvel.Net.dll lib/netstandard2.0/Morvel.Net.xml \
         lib/netstandard2.0/Morvel.Net.dll.config runtimes/linux-x64/native/libMorvel.so \
         runtimes/linux-x64/native/libMorvelDiagnosis.so \
         README.md LICENSE.txt; do
    [ -s "$pkg/$f" ] || fail "the restored package has no $f"
done
for name in libMorvel libMorvelDiagnosis; do
    readelf -d "$pkg/runtimes/linux-x64/native/$name.so" | grep -q "SONAME.*\[$name.so.0\]" ||
        fail "runtimes/linux-x64/native/$name.so is not $name"
    # The portable library: glibc alone, FFmpeg inside.
    needs=$(readelf -d "$pkg/runtimes/linux-x64/native/$name.so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
            grep -v -x -e libc.so.6 -e libm.so.6 -e 'ld-linux.*' -e libMorvel.so.0 | paste -sd' ' || true)
    [ -z "$needs" ] || fail "runtimes/linux-x64/native/$name.so needs $needs: not the portable library"
done
cmp -s "$pkg/runtimes/linux-x64/native/libMorvel.so" "$(readlink -f "$portable/lib/libMorvel.so")" ||
    fail "runtimes/linux-x64/native/libMorvel.so is not the portable tarball's"
# Its notices as the tarball has them, with the licence texts they name.
grep -q "^runtimes/linux-x64/native/: the notices of its portable tarball" "$pkg/THIRD-PARTY-NOTICES.txt" ||
    fail "the notices have no linux-x64 section"
while IFS= read -r line; do
    grep -qxF "    $line" "$pkg/THIRD-PARTY-NOTICES.txt" || [ -z "$line" ] ||
        fail "the notices lack the tarball's line '$line'"
done < "$portable/THIRD-PARTY-NOTICES.txt"
for f in ffmpeg/COPYING.LGPLv2.1 libvpx/LICENSE gcc/copyright SOURCES.txt; do
    [ -s "$pkg/licenses/linux-x64/$f" ] || fail "the restored package has no licenses/linux-x64/$f"
done
# Each Windows runtime holds both DLLs, of its own machine.
for dir in "$pkg"/runtimes/win-*/native; do
    [ -d "$dir" ] || continue
    case $dir in
        */win-x64/*) format=pei-x86-64 ;;
        *) format=pei-i386 ;;
    esac
    for f in libMorvel.dll libMorvelDiagnosis.dll; do
        x86_64-w64-mingw32-objdump -f "$dir/$f" 2> /dev/null | grep -q "file format $format\$" ||
            fail "$dir/$f is no $format DLL"
    done
    grep -q "libMorvelDiagnosis.dll" "$pkg/THIRD-PARTY-NOTICES.txt" || fail "the notices do not name libMorvelDiagnosis.dll"
done
for f in "$pkg"/runtimes/win-*/native/libMorvel.dll; do
    [ -e "$f" ] || continue
    x86_64-w64-mingw32-objdump -f "$f" | grep -q 'file format pei-' || fail "$f is no Windows DLL"
    grep -q "libMorvel.dll" "$pkg/THIRD-PARTY-NOTICES.txt" || fail "a Windows DLL without its notices"
done
# Nothing to install beside the Linux libraries.
! grep -n "apt-get" "$pkg/README.md" || fail "the README still has a user install FFmpeg"
grep -q "runtimes/linux-x64/native/ *libMorvel.so, libMorvelDiagnosis.so; FFmpeg inside" "$pkg/README.md" ||
    fail "the README does not say that linux-x64 has FFmpeg inside"
# What it printed as packed is what runtimes/ holds.
[ "$(sed -n 's/^packed: \([^,]*\),.*/\1/p' <<< "$made" | sort | paste -sd' ')" = \
  "$(ls "$pkg/runtimes" | sort | paste -sd' ')" ] || fail "packed other runtimes than it printed: $made"
# The nuspec of the package that nuget install read (and keeps beside what it unpacked), with
# what Debian's nuget cannot write itself.
nuspec=$(unzip -p "$pkg/Morvel.$version.nupkg" Morvel.nuspec | tr -d '\r')
for field in '<license type="expression">MIT AND LGPL-2.1-or-later' '<projectUrl>https://libmorvel.test/</projectUrl>' \
             '<repository type="git" url="https://libmorvel.test/libMorvel.git"' '<readme>README.md</readme>' \
             '<icon>icon.png</icon>' '<copyright>Copyright' '<releaseNotes>' "<version>$version</version>"; do
    [[ $nuspec == *"$field"* ]] || fail "the restored nuspec has no $field"
done
for f in icon.png build/Morvel.targets buildTransitive/Morvel.targets; do
    [ -s "$pkg/$f" ] || fail "the restored package has no $f"
done
if [ -d "$pkg/runtimes/win-x64" ]; then
    grep -q "published at https://libmorvel.test/releases/" "$pkg/THIRD-PARTY-NOTICES.txt" ||
        fail "the notices do not name the sources URL"
fi
# The assembly carries the package's version.
ikdasm "$pkg/lib/netstandard2.0/Morvel.Net.dll" 2> /dev/null | grep -A8 '^\.assembly Morvel.Net' |
    grep -q "\.ver ${version//./:}:0" || fail "Morvel.Net.dll is not of version $version.0"
echo "restored: $(cd "$pkg" && find . -type f | sort | paste -sd' ')"

# A .NET Framework 4.7.1 project as packages.config makes it (the package's build/Morvel.targets
# imported), for x64, x86 and AnyCPU with and without "Prefer 32-bit": the DLL of that platform
# beside the program.
if [ -d "$pkg/runtimes/win-x64" ] && [ -d "$pkg/runtimes/win-x86" ] && command -v xbuild > /dev/null; then
    fx=$work/framework
    mkdir -p "$fx/packages"
    cp -r "$pkg" "$fx/packages/"
    echo 'class P { static void Main() { } }' > "$fx/Program.cs"
    cat > "$fx/Host.csproj" <<EOF
<?xml version="1.0" encoding="utf-8"?>
<Project ToolsVersion="15.0" DefaultTargets="Build" xmlns="http://schemas.microsoft.com/developer/msbuild/2003">
  <PropertyGroup>
    <OutputType>Exe</OutputType>
    <AssemblyName>Host</AssemblyName>
    <TargetFrameworkVersion>v4.7.1</TargetFrameworkVersion>
    <OutputPath>bin\\</OutputPath>
  </PropertyGroup>
  <ItemGroup>
    <Reference Include="Morvel.Net"><HintPath>packages\\Morvel.$version\\lib\\netstandard2.0\\Morvel.Net.dll</HintPath></Reference>
    <Compile Include="Program.cs" />
  </ItemGroup>
  <Import Project="\$(MSBuildToolsPath)\\Microsoft.CSharp.targets" />
  <Import Project="packages\\Morvel.$version\\build\\Morvel.targets" />
</Project>
EOF
    for setup in "x64 false pei-x86-64" "x86 false pei-i386" "AnyCPU true pei-i386" "AnyCPU false pei-x86-64"; do
        read -r platform prefer format <<< "$setup"
        rm -rf "${fx:?}/bin" "${fx:?}/obj"
        (cd "$fx" && xbuild /nologo /p:PlatformTarget="$platform" /p:Prefer32Bit="$prefer" Host.csproj) \
            > "$work/xbuild.log" 2>&1 || { tail -n 30 "$work/xbuild.log"; fail "xbuild ($setup)"; }
        for f in libMorvel.dll libMorvelDiagnosis.dll; do
            [ -f "$fx/bin/$f" ] || fail "no $f beside the program ($setup)"
            x86_64-w64-mingw32-objdump -f "$fx/bin/$f" | grep -q "file format $format" ||
                fail "the $platform (Prefer32Bit $prefer) program got the $f of another platform"
        done
        echo ".NET Framework project, $platform, Prefer32Bit $prefer: libMorvel.dll and libMorvelDiagnosis.dll ($format) beside it"
    done
else
    echo "note: no win-x64 and win-x86 builds here, so no .NET Framework project checked"
fi
