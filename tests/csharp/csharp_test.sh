#!/usr/bin/env bash
# Builds the C# binding, its test and the C# example host with Mono's compiler, and runs them on
# Mono against the built library, then against a runtime-only install (libMorvel.so.0 and its
# file, no libMorvel.so), which Mono finds through the binding's dllmap.
# usage: csharp_test.sh SOURCE_DIR BUILD_DIR FIXTURE_DIR
set -euo pipefail
src=${1:?source dir}
build=${2:?build dir}
fixtures=${3:?fixture dir}
quad=$fixtures/quad_25fps.webm
for tool in mcs mono; do
    command -v "$tool" > /dev/null || { echo "SKIPPED: $tool is not installed (scripts/install-deps installs it)"; exit 77; }
done
work=$(mktemp -d /tmp/morvel_csharp_test.XXXXXX)
trap 'rm -rf "$work"' EXIT
bin=$work/bin
mkdir -p "$bin"
fail() { echo "FAILED: $*"; exit 1; }

# Warnings are errors; C# 7.2 is what the binding promises (readonly struct, Span).
mcs_flags=(-langversion:7.2 -warnaserror+ -nologo)
mcs "${mcs_flags[@]}" -target:library -out:"$bin/Morvel.Net.dll" "$src/bindings/csharp/Morvel.cs"
cp "$src/bindings/csharp/Morvel.Net.dll.config" "$bin/"
# The .NET branch (DllImportResolver) and the one without Span compile too.
mcs "${mcs_flags[@]}" -target:library -define:NET5_0_OR_GREATER -out:"$work/netcore_check.dll" \
    "$src/bindings/csharp/Morvel.cs" "$src/tests/csharp/NetCoreStubs.cs"
mcs "${mcs_flags[@]}" -target:library -define:MORVEL_NO_SPAN -out:"$work/nospan_check.dll" \
    "$src/bindings/csharp/Morvel.cs"
mcs "${mcs_flags[@]}" -r:"$bin/Morvel.Net.dll" -out:"$bin/binding_test.exe" "$src/tests/csharp/BindingTest.cs"
mcs "${mcs_flags[@]}" -r:"$bin/Morvel.Net.dll" -out:"$bin/csharp_host.exe" "$src/examples/csharp_host/Program.cs"

# The example's clip under a name outside ASCII, one character beyond the 16-bit range.
clip=$work/clip-ÄÖ-日本-🎞.webm
cp "$quad" "$clip"

# Two FIFOs whose writer (this shell, on descriptors 3 and 4) stalls after the first 40000 bytes of
# a clip, less than a FIFO holds: reads from them wait until the clip is stopped.
stalled_fifos() {
    rm -f "$work/stalled1.webm" "$work/stalled2.webm"
    mkfifo "$work/stalled1.webm" "$work/stalled2.webm"
    exec 3<>"$work/stalled1.webm" 4<>"$work/stalled2.webm"
    head -c 40000 "$fixtures/motion_30fps.webm" >&3
    head -c 40000 "$fixtures/motion_30fps.webm" >&4
}

# run LIBDIR: both programs with the library from LIBDIR only.
run() {
    local libdir=$1 out
    stalled_fifos
    out=$(LD_LIBRARY_PATH=$libdir mono "$bin/binding_test.exe" "$quad" "$work/stalled1.webm" \
          "$work/stalled2.webm" "$src/tests/bindings/failure_cases.tsv" "$fixtures" 2>"$work/stderr") ||
        { cat "$work/stderr"; fail "binding test: $out"; }
    exec 3>&- 4>&-
    echo "$out"
    # Clips that play and clips that do not: FFmpeg's lines and the library's stay off stderr.
    [ ! -s "$work/stderr" ] || { cat "$work/stderr"; fail "the binding test wrote to stderr"; }
    # One call brings FFmpeg's lines back.
    LD_LIBRARY_PATH=$libdir mono "$bin/binding_test.exe" --ffmpeg-lines "$quad" 2>"$work/stderr" ||
        fail "binding test --ffmpeg-lines"
    if [ "${MORVEL_FFMPEG_INSIDE:-}" = 1 ]; then
        # The portable library's FFmpeg writes to the log file alone.
        [ ! -s "$work/stderr" ] || { cat "$work/stderr"; fail "FFmpeg inside the library wrote to stderr"; }
    else
        grep -q '\[libvpx @ ' "$work/stderr" || { cat "$work/stderr"; fail "FFmpeg's lines did not come back"; }
    fi
    case "$out" in
        *"library: $libdir/libMorvel.so.0"*) ;;
        *) fail "the library was not loaded from $libdir" ;;
    esac
    out=$(LD_LIBRARY_PATH=$libdir mono "$bin/csharp_host.exe" "$clip" "$work/host.log" 1 2>"$work/stderr") ||
        { cat "$work/stderr"; fail "csharp_host: $out"; }
    echo "$out"
    # Two loops of the 2 s clip at 25 fps, every frame the one asked for; a machine under load
    # may show some late, which is not judged here.
    local expected=(
        "clip:    clip-ÄÖ-日本-🎞.webm (64x48, 50 frames of 0.040 s)"
        "seek:    to 1.000 s at the start of loop 2, showing the frame at 1.000 s"
        "played:  100 frames over 2 loops in "
        " late, 0 at another time than asked"
        "log:     Failed to open $work/kein-Clip-ÄÖ-日本.webm"
        "log:     playback:"
    )
    for line in "${expected[@]}"; do
        [[ $out == *"$line"* ]] || fail "csharp_host printed no '$line'"
    done
    # FFmpeg's own lines are quieted; the library's reach the log file only.
    [ ! -s "$work/stderr" ] || { cat "$work/stderr"; fail "csharp_host wrote to stderr"; }
}

echo "--- against the build: $build"
run "$(cd "$build" && pwd -P)"

echo "--- against a runtime-only install"
prefix=$work/runtime
cmake --install "$build" --prefix "$prefix" --component runtime >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libMorvel.so.0' | head -1)")
[ -e "$libdir/libMorvel.so.0" ] || fail "the runtime install has no libMorvel.so.0"
[ ! -e "$libdir/libMorvel.so" ] || fail "the runtime install has libMorvel.so"
run "$(cd "$libdir" && pwd -P)"
