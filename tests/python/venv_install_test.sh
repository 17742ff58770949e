#!/usr/bin/env bash
# The Python module installs as a package into a fresh venv over Debian's python3 (offline: pip
# gets no index, the build backend is Debian's setuptools and wheel), once with pip from the
# source folder and once as a wheel that python3-build makes, and then plays a clip from there,
# finding libMorvel.so.0 through the system's search as an installed library is found.
# usage: venv_install_test.sh SOURCE_DIR LIBRARY_DIR CLIP VERSION
set -euo pipefail
src=${1:?source dir}
libdir=${2:?folder of libMorvel.so.0}
clip=$(realpath "${3:?clip}")
version=${4:?version}
python=/usr/bin/python3 # Debian's: a python3 earlier on PATH may lack these modules
fail() { echo "FAILED: $*"; exit 1; }
for module in venv setuptools wheel build; do
    "$python" -c "import $module" 2>/dev/null ||
        fail "$python lacks $module: apt-get install python3-venv python3-setuptools python3-wheel python3-build"
done
work=$(mktemp -d /tmp/morvel_venv_test.XXXXXX)
trap 'rm -rf "$work"' EXIT
export PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_CACHE_DIR=1
unset MORVEL_LIBRARY PYTHONPATH

# A copy of the module's folder: building writes build/ and morvel.egg-info/ beside the sources.
fresh_source() {
    rm -rf "$work/source" && cp -r "$src/bindings/python" "$work/source"
}

plays() { # VENV WAY: the venv's interpreter imports its own copy and plays the clip
    local venv=$1 way=$2 out
    out=$(cd "$work" && LD_LIBRARY_PATH=$libdir "$venv/bin/python" - "$clip" 2>"$work/err" <<'EOF'
import os, sys
import morvel
assert os.path.realpath(morvel.__file__).startswith(os.path.realpath(sys.prefix)), morvel.__file__
with morvel.Clip(sys.argv[1]) as clip:
    info = clip.info
    frame = clip.frame_at(1_000_000)
assert frame is not None, "no frame at 1 s"
pts, pixels = frame
assert len(bytes(pixels)) == info.width * info.height * 4
print(f"{morvel.library_path()} {info.width}x{info.height} frame at {pts} us")
EOF
    ) || { cat "$work/err"; fail "$way: the installed module does not play $clip"; }
    [[ "$out" == "libMorvel.so.0 "*" frame at 1000000 us" ]] || fail "$way: printed '$out'"
    installed=$("$venv/bin/pip" show morvel 2>/dev/null | sed -n 's/^Version: //p')
    [ "$installed" = "$version" ] || fail "$way: pip shows version '$installed', not $version"
    echo "$way: $out"
}

fresh_source
"$python" -m venv --system-site-packages "$work/pip-venv"
"$work/pip-venv/bin/pip" install -q --no-build-isolation "$work/source" >"$work/log" 2>&1 ||
    { cat "$work/log"; fail "pip install --no-build-isolation of the source folder failed"; }
plays "$work/pip-venv" "pip install ./bindings/python"

fresh_source
"$python" -m build --no-isolation --wheel --outdir "$work/dist" "$work/source" >"$work/log" 2>&1 ||
    { cat "$work/log"; fail "python3 -m build --wheel failed"; }
wheel=$work/dist/morvel-$version-py3-none-any.whl
[ -f "$wheel" ] || fail "no wheel morvel-$version-py3-none-any.whl: $(ls "$work/dist")"
"$python" -m venv --system-site-packages "$work/wheel-venv"
"$work/wheel-venv/bin/pip" install -q "$wheel" >"$work/log" 2>&1 ||
    { cat "$work/log"; fail "pip install of the wheel failed"; }
plays "$work/wheel-venv" "wheel from python3 -m build"
