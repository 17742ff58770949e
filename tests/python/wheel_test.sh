#!/usr/bin/env bash
# The wheel that carries the portable library, as a user meets it: pip installs the one file into
# a plain venv (no index, no NumPy), and the module plays the clip with the libraries beside it,
# before any other libMorvel.so.0 on the loader's path, with the diagnosis library's reasons.
# Given a library built against the machine's FFmpeg, scripts/python-wheel must refuse it: the
# wheel's manylinux tag promises a library that needs nothing but glibc.
# usage: wheel_test.sh SOURCE_DIR CLIP VERSION --lib-dir DIR [--refused] | --wheel FILE
set -euo pipefail
src=${1:?source dir}
clip=$(realpath "${2:?clip}")
version=${3:?version}
shift 3
lib_dir='' wheel='' refused=false
while [ $# -gt 0 ]; do
    case $1 in
        --lib-dir) lib_dir=$2; shift 2 ;;
        --wheel) wheel=$(realpath "$2"); shift 2 ;;
        --refused) refused=true; shift ;;
        *) echo "usage: $0 SOURCE_DIR CLIP VERSION --lib-dir DIR [--refused] | --wheel FILE" >&2; exit 2 ;;
    esac
done
python=/usr/bin/python3
fail() { echo "FAILED: $*"; exit 1; }
"$python" -c "import venv, ensurepip" 2>/dev/null || fail "$python lacks venv: apt-get install python3-venv"
work=$(mktemp -d /tmp/morvel_wheel_test.XXXXXX)
trap 'rm -rf "$work"' EXIT
export PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_CACHE_DIR=1
unset MORVEL_LIBRARY MORVEL_DIAGNOSIS_LIBRARY PYTHONPATH

if [ -n "$lib_dir" ]; then
    status=0
    "$src/scripts/python-wheel" --lib-dir "$lib_dir" --out "$work/dist" > "$work/log" 2>&1 || status=$?
    if $refused; then
        [ "$status" -ne 0 ] || fail "python-wheel made a manylinux wheel of a library that needs the machine's FFmpeg"
        grep -q "not a portable library" "$work/log" || { cat "$work/log"; fail "python-wheel failed, but not for the library"; }
        echo "refused: $(grep -m1 'needs ' "$work/log")"
        exit 0
    fi
    [ "$status" -eq 0 ] || { cat "$work/log"; fail "python-wheel failed"; }
    wheel=$(tail -n 1 "$work/log")
fi
name=morvel-$version-py3-none-manylinux_2_35_$(uname -m).whl
[ "$(basename "$wheel")" = "$name" ] || fail "the wheel is $(basename "$wheel"), not $name"
# The libraries lie beside the module at the top of the wheel, and RECORD names each.
contents=$("$python" -c 'import sys, zipfile; print("\n".join(zipfile.ZipFile(sys.argv[1]).namelist()))' "$wheel")
for member in morvel.py libMorvel.so.0 libMorvelDiagnosis.so.0; do
    grep -qx "$member" <<< "$contents" || fail "the wheel lacks $member at its top: $(paste -sd' ' <<< "$contents")"
    "$python" -c 'import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
record = next(n for n in z.namelist() if n.endswith(".dist-info/RECORD"))
sys.exit(not any(line.startswith(sys.argv[2] + ",sha256=") for line in z.read(record).decode().splitlines()))' \
        "$wheel" "$member" || fail "RECORD has no hash of $member"
done

"$python" -m venv "$work/venv"
"$work/venv/bin/pip" install -q "$wheel" > "$work/log" 2>&1 || { cat "$work/log"; fail "pip install of $name failed"; }
# A libMorvel.so.0 on the loader's path that does not load: the one beside the module comes first.
mkdir -p "$work/decoy" && echo "not a library" > "$work/decoy/libMorvel.so.0"
printf 'plain text, no clip\n' > "$work/text.webm"
(cd "$work" && LD_LIBRARY_PATH=$work/decoy "$work/venv/bin/python" - "$clip" "$work/text.webm" <<'EOF'
import os, sys
import morvel
site = os.path.dirname(os.path.realpath(morvel.__file__))
assert site.startswith(os.path.realpath(sys.prefix)), morvel.__file__
assert morvel.library_path() == os.path.join(site, "libMorvel.so.0"), morvel.library_path()
with morvel.Clip(sys.argv[1]) as clip:
    info = clip.info
    out = bytearray(info.width * info.height * 4)
    times = []
    for t in (0, 500_000, 1_000_000, info.duration // 2):
        frame = clip.frame_at(t, out=out)
        assert frame is not None, f"no frame at {t} us"
        times.append(frame[0])
        assert any(out), f"an empty picture at {t} us"
assert times == sorted(times) and len(set(times)) > 1, times
# The reason comes from the diagnosis library beside the module.
try:
    morvel.Clip(sys.argv[2])
except morvel.ClipError as error:
    assert "it is text" in str(error.reason), error.reason
else:
    raise AssertionError("a text file opened as a clip")
print(f"{os.path.basename(morvel.library_path())} beside the module: {info.width}x{info.height}, frames at {times} us")
EOF
) > "$work/out" 2> "$work/err" || { cat "$work/out" "$work/err"; fail "the installed wheel does not play $clip"; }
# FFmpeg inside writes to the library's log file, never to the host's stderr.
[ ! -s "$work/err" ] || { cat "$work/err"; fail "playing wrote to stderr"; }
cat "$work/out"
installed=$("$work/venv/bin/pip" show morvel 2>/dev/null | sed -n 's/^Version: //p')
[ "$installed" = "$version" ] || fail "pip shows version '$installed', not $version"
echo "$name: installed and played"
