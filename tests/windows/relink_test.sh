#!/usr/bin/env bash
# Relinking as the licences promise: from the sources archive alone, unpacked into a fresh folder
# without git and with no network (unshare -n), its SOURCES.txt's two steps build FFmpeg and
# libvpx from the archive's own source packages and link both DLLs (libMorvel and
# libMorvelDiagnosis); with this machine's tools, those of TOOLCHAIN.txt, they are the shipped
# DLLs (and PDBs) byte for byte. windows-package then packs them from that folder too.
# usage: relink_test.sh SOURCE_DIR BUILD_DIR ARCH
set -euo pipefail
src=${1:?source dir} build=${2:?build dir} arch=${3:?x64 or x86}
fail() { echo "FAILED: $*"; exit 1; }
offline=()
for try in "unshare -n" "unshare -rn"; do
    if $try true 2> /dev/null; then
        read -ra offline <<< "$try"
        break
    fi
done
if [ ${#offline[@]} -eq 0 ]; then
    echo "SKIPPED: no network namespace can be made here (unshare -n, unshare -rn), so no offline run"
    exit 77
fi
case $arch in
    x64) preset=windows build_dir=build-win arch_option=() ;;
    x86) preset=windows-x86 build_dir=build-win32 arch_option=(--arch x86) ;;
    *) fail "unknown architecture $arch" ;;
esac
work=$(mktemp -d /tmp/morvel_relink_test.XXXXXX)
trap 'rm -rf "$work"' EXIT
made=$("$src/scripts/windows-package" "$build" "$work/made" | tail -n 2)
sources=$(head -n 1 <<< "$made") zip=$(tail -n 1 <<< "$made")
mkdir "$work/shipped" "$work/relink"
(cd "$work/shipped" && unzip -q "$zip")
(cd "$work/relink" && unzip -q "$sources")
pkg=$(find "$work/shipped" -mindepth 1 -maxdepth 1 -type d)
top=$(find "$work/relink" -mindepth 1 -maxdepth 1 -type d)
[ ! -e "$top/.git" ] || fail "the sources archive holds a .git"
grep -q -- "--deps-only${arch_option[*]:+ ${arch_option[*]}}" <<< "$(tr -d '\r' < "$top/SOURCES.txt")" ||
    fail "SOURCES.txt does not give the step for $arch"

# Step 1 and 2 of SOURCES.txt, with no network, in the unpacked folder's own build folders.
export MORVEL_WIN_CACHE=$work/cache
unset MORVEL_WIN_BUILD_DIR
(cd "$top" && "${offline[@]}" ./scripts/windows-test --deps-only "${arch_option[@]}") > "$work/deps.log" 2>&1 ||
    { tail -n 40 "$work/deps.log"; fail "step 1 (the dependencies) failed offline"; }
grep -q "from the source packages in $top/third-party" "$work/deps.log" ||
    { cat "$work/deps.log"; fail "step 1 did not take the archive's own source packages"; }
! grep -qi "apt-get\|upgrad" "$work/deps.log" "$top/$build_dir/windows-test.log" ||
    fail "step 1 used apt: $(grep -i "apt-get\|upgrad" "$work/deps.log" "$top/$build_dir/windows-test.log" | head -n 3)"
! grep -q "tools other than TOOLCHAIN.txt's" "$work/deps.log" || fail "the same machine's tools reported as others"
(cd "$top" && "${offline[@]}" cmake --preset "$preset" > "$work/configure.log" 2>&1 &&
 "${offline[@]}" cmake --build --preset "$preset" -j 4 > "$work/build.log" 2>&1) ||
    { tail -n 30 "$work/configure.log" "$work/build.log" 2> /dev/null; fail "step 2 (the DLL) failed offline"; }
for f in libMorvel.dll libMorvel.pdb libMorvel.lib libMorvelDiagnosis.dll libMorvelDiagnosis.pdb libMorvelDiagnosis.lib; do
    cmp "$pkg/bin/$f" "$top/$build_dir/bin/$f" 2> /dev/null || cmp "$pkg/lib/$f" "$top/$build_dir/bin/$f" ||
        fail "the relinked $f is not the shipped one"
    echo "relinked offline, the shipped bytes: $f"
done

# With other tools than TOOLCHAIN.txt's, step 1 still builds and names the ones that differ.
sed -i 's/^\(nasm\) .*/\1 0.0-other/' "$top/TOOLCHAIN.txt"
out=$(cd "$top" && "${offline[@]}" ./scripts/windows-test --deps-only "${arch_option[@]}" 2>&1) ||
    fail "step 1 with other tools: $out"
[[ $out == *"tools other than TOOLCHAIN.txt's"*"shipped: nasm 0.0-other"*"here: nasm "* ]] ||
    fail "step 1 did not name the tool that differs: $out"
echo "other tools named: $(grep -o 'here: nasm [^ ]*' <<< "$out")"

# From that folder, without git, the package and its sources archive are made again.
again=$(cd "$top" && ./scripts/windows-package "${arch_option[@]}" | tail -n 2) ||
    fail "windows-package failed in the unpacked sources"
mkdir "$work/again"
(cd "$work/again" && unzip -q "$(head -n 1 <<< "$again")")
again_top=$(find "$work/again" -mindepth 1 -maxdepth 1 -type d)
for part in SOURCE_COMMIT third-party/"$(basename "$(ls "$top"/third-party/ffmpeg_*.dsc)")" src/morvel.def; do
    [ -s "$again_top/$part" ] || fail "the sources archive made from the unpacked sources has no $part"
done
cmp -s "$again_top/SOURCE_COMMIT" "$top/SOURCE_COMMIT" || fail "the commit was not passed on"
echo "windows-package without git: $(basename "$(tail -n 1 <<< "$again")"), $(basename "$(head -n 1 <<< "$again")")"
