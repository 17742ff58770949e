#!/usr/bin/env bash
# A Mono user's first run of the NuGet package: nuget restores Morvel from the folder FEED into
# WORK/packages, the C# example host is built against the restored lib/ alone, the files are
# copied beside it as the package's README says, and it plays CLIP, then refuses a text file with
# libMorvelDiagnosis's reason. With --no-ffmpeg it first checks that the machine has no FFmpeg
# library at all, so that what plays is the FFmpeg inside the package's libMorvel.so.
# usage: nuget_host.sh [--no-ffmpeg] SOURCE_DIR FEED CLIP WORK
set -euo pipefail
no_ffmpeg=false
[ "${1:-}" != --no-ffmpeg ] || { no_ffmpeg=true; shift; }
src=${1:?source dir}
feed=${2:?feed folder}
clip=${3:?clip}
work=${4:?work folder}
fail() { echo "FAILED: $*"; exit 1; }
src=$(cd "$src" && pwd) feed=$(cd "$feed" && pwd) clip=$(readlink -f "$clip")
version=$(sed -n 's/^#define MORVEL_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' "$src/include/morvel.h" | paste -sd.)
if $no_ffmpeg; then
    found=$( (ldconfig -p | grep -E 'lib(avutil|avcodec|avformat|swscale|vpx)\.so' || true) | paste -sd' ')
    [ -z "$found" ] || fail "this machine has FFmpeg's libraries: $found"
    echo "no FFmpeg library on this machine (ldconfig -p names none)"
fi
mkdir -p "$work"
export HOME=$work/home # nuget's own settings and caches
(cd "$work" && nuget install Morvel -Version "$version" -Source "$feed" -OutputDirectory "$work/packages" \
     -NonInteractive) > "$work/install.log" 2>&1 || { cat "$work/install.log"; fail "nuget install"; }
pkg=$work/packages/Morvel.$version
case $(uname -m) in
    x86_64) rid=linux-x64 ;;
    aarch64) rid=linux-arm64 ;;
    *) rid=linux-arm ;;
esac
[ -f "$pkg/runtimes/$rid/native/libMorvel.so" ] || fail "the restored package has no runtimes/$rid/native/libMorvel.so"

app=$work/app
mkdir -p "$app"
mcs -langversion:7.2 -warnaserror+ -nologo -r:"$pkg/lib/netstandard2.0/Morvel.Net.dll" \
    -out:"$app/csharp_host.exe" "$src/examples/csharp_host/Program.cs"
cp "$pkg/lib/netstandard2.0/Morvel.Net.dll" "$pkg/lib/netstandard2.0/Morvel.Net.dll.config" \
   "$pkg/runtimes/$rid/native/libMorvel.so" "$pkg/runtimes/$rid/native/libMorvelDiagnosis.so" "$app/"
# Mono's loader log (among the program's output) says which file it loaded: the copy beside
# the program.
out=$(cd "$app" && MONO_LOG_LEVEL=info MONO_LOG_MASK=dll mono csharp_host.exe "$clip" "$work/host.log" 1 \
      2> "$work/stderr") || { cat "$work/stderr"; fail "csharp_host: $out"; }
for name in libMorvel libMorvelDiagnosis; do
    grep -q "DllImport loaded library '$app/$name.so'" <<< "$out" ||
        { grep -i morvel <<< "$out"; fail "Mono did not load $app/$name.so"; }
done
# The text file it opens at the end is refused with the companion's reason.
grep -q "^refused: .*not a media file FFmpeg recognises: it is text" <<< "$out" ||
    { grep "^refused" <<< "$out"; fail "the refusal gives no reason of libMorvelDiagnosis"; }
out=$(grep -v '^Mono: ' <<< "$out")
echo "$out"
# Every frame of the clip, twice over.
frames=$(sed -n 's/^clip:    .*, \([0-9]*\) frames of .*/\1/p' <<< "$out")
[ -n "$frames" ] && [ "$frames" -gt 0 ] || fail "csharp_host printed no clip line with its frames"
for line in "played:  $(( 2 * frames )) frames over 2 loops in " "log:     playback:"; do
    [[ $out == *"$line"* ]] || fail "csharp_host printed no '$line'"
done
echo "played from the restored package: $pkg/runtimes/$rid/native/libMorvel.so"
