# shellcheck shell=bash
# Sourced by scripts/windows-package and scripts/nuget-package: what the licences of what
# libMorvel.dll carries inside ask of a package: the notices naming each part with its version,
# the licence texts, and the sources archive. Made from the build's dependency folder, where the
# recipe (scripts/lib/windows-deps.sh) left the names of the source packages it built, their
# licence texts and the source packages themselves.

# morvel_version ROOT: the version in ROOT/include/morvel.h, e.g. 0.1.0.
morvel_version() {
    local part
    for part in MAJOR MINOR PATCH; do
        sed -n "s/^#define MORVEL_VERSION_$part \([0-9]*\)$/\1/p" "$1/include/morvel.h"
    done | paste -sd.
}

# windows_deps_of BUILD: the dependency folder the Windows build in BUILD was configured with.
windows_deps_of() {
    local deps
    deps=$(sed -n 's/^MORVEL_WINDOWS_DEPS:PATH=//p' "$1/CMakeCache.txt" 2> /dev/null)
    [ -f "$deps/SOURCES" ] || { echo "no dependency build with its SOURCES for $1 ($deps)" >&2; return 1; }
    echo "$deps"
}

# windows_arch_of BUILD: x64 or x86, from the machine that BUILD's libMorvel.dll is for.
windows_arch_of() {
    case $(x86_64-w64-mingw32-objdump -f "$1/bin/libMorvel.dll" | sed -n 's/.*file format //p') in
        pei-x86-64) echo x64 ;;
        pei-i386) echo x86 ;;
        *) echo "$1/bin/libMorvel.dll is no Windows DLL for x64 or x86" >&2; return 1 ;;
    esac
}

# source_of DEPS PACKAGE: the Debian source package PACKAGE_VERSION that the recipe built.
source_of() { grep -m1 "^$2_" "$1/SOURCES"; }
# upstream_of SOURCE: 5.1.9 of ffmpeg_5.1.9-0+deb12u1.
upstream_of() { local v=${1#*_}; v=${v#*:}; echo "${v%-*}"; }

# windows_notices BUILD DEST [ARCHES]: DEST/THIRD-PARTY-NOTICES.txt, naming the versions inside
# the DLL (of the architectures ARCHES, when builds of several from one recipe share them; by
# default BUILD's), and DEST/licenses/ with the licence texts.
windows_notices() {
    local build=$1 dest=$2 root deps arch mingw ffmpeg vpx config commit
    root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
    deps=$(windows_deps_of "$build") && arch=$(windows_arch_of "$build") || return 1
    [ -d "$deps/share/licenses" ] || { echo "no licence texts in the dependency build $deps" >&2; return 1; }
    case $arch in
        x64) mingw="mingw-w64-x86-64-dev" ;;
        x86) mingw="mingw-w64-i686-dev" ;;
    esac
    if ! ffmpeg=$(source_of "$deps" ffmpeg) || ! vpx=$(source_of "$deps" libvpx); then
        echo "$deps/SOURCES names no FFmpeg or libvpx" >&2
        return 1
    fi
    # FFmpeg keeps its configure line in libavutil (avutil_configuration); the prefix is this
    # machine's folder and says nothing about what is inside.
    config=$(strings -a "$deps/lib/libavutil.a" | awk '/--enable-static/ && !seen++' |
             tr ' ' '\n' | grep -v -e '^--prefix=' -e '^$' | fmt -w 88 | sed 's/^/        /')
    commit=$(git -C "$root" rev-parse --short=12 HEAD 2> /dev/null || echo "unknown")
    mkdir -p "$dest/licenses/mingw-w64" "$dest/licenses/gcc"
    cp -r "$deps/share/licenses/ffmpeg" "$deps/share/licenses/libvpx" "$dest/licenses/"
    cp "/usr/share/doc/$mingw/copyright" "$dest/licenses/mingw-w64/"
    cp /usr/share/doc/gcc-mingw-w64-base/copyright "$dest/licenses/gcc/"
    awk -v version="$(morvel_version "$root")" -v arch="${3:-$arch}" -v commit="$commit" \
        -v ffmpeg="$ffmpeg" -v ffmpeg_version="$(upstream_of "$ffmpeg")" \
        -v vpx="$vpx" -v vpx_version="$(upstream_of "$vpx")" -v config="$config" \
        -v mingw="mingw-w64_$(dpkg-query -W -f='${source:Version}' "$mingw")" \
        -v mingw_version="$(upstream_of "mingw-w64_$(dpkg-query -W -f='${source:Version}' "$mingw")")" \
        -v gcc="gcc-mingw-w64_$(dpkg-query -W -f='${source:Version}' gcc-mingw-w64-base)" \
        -v gcc_version="$(upstream_of "x_$(dpkg-query -W -f='${Version}' gcc-mingw-w64-base)")" \
        -v archive="libMorvel-$(morvel_version "$root")-sources.zip" '
        /^@FFMPEG_CONFIGURATION@$/ { print config; next }
        { gsub(/@VERSION@/, version); gsub(/@ARCH@/, arch); gsub(/@COMMIT@/, commit)
          gsub(/@FFMPEG_VERSION@/, ffmpeg_version); gsub(/@FFMPEG_SOURCE@/, ffmpeg)
          gsub(/@VPX_VERSION@/, vpx_version); gsub(/@VPX_SOURCE@/, vpx)
          gsub(/@MINGW_SOURCE@/, mingw); gsub(/@GCC_SOURCE@/, gcc)
          gsub(/@MINGW_VERSION@/, mingw_version); gsub(/@GCC_VERSION@/, gcc_version); gsub(/@SOURCES_ARCHIVE@/, archive)
          print }' "$root/packaging/windows/THIRD-PARTY-NOTICES.txt.in" > "$dest/THIRD-PARTY-NOTICES.txt"
}

# windows_sources ROOT DEPS ZIP: the sources archive ZIP (libMorvel-<version>-sources.zip): the
# Debian source packages in DEPS/share/sources, libMorvel's source of ROOT's commit (with the
# recipe) as a tarball, and a SOURCES.txt naming each and how to rebuild with a changed FFmpeg.
windows_sources() {
    local root=$1 deps=$2 zip=$3 version name stage commit tree changes=
    version=$(morvel_version "$root")
    name=$(basename "$zip" .zip)
    ls "$deps/share/sources/"ffmpeg_*.orig.tar.* > /dev/null 2>&1 || {
        echo "the dependency build $deps keeps no source tarballs (an older recipe's):" \
             "./scripts/windows-test builds it anew" >&2
        return 1
    }
    stage=$(mktemp -d)
    mkdir -p "$stage/$name/debian"
    cp "$deps/share/sources/"* "$stage/$name/debian/"
    # The commit; with uncommitted changes to its files, those as they are now.
    commit=$(git -C "$root" rev-parse HEAD)
    tree=$commit
    if [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
        tree=$(git -C "$root" stash create)
        changes=" with the uncommitted changes to its files that the build had"
    fi
    git -C "$root" archive --format=tar.gz --prefix="libMorvel-$version/" -o "$stage/$name/libMorvel-$version.tar.gz" "$tree"
    local ffmpeg vpx
    ffmpeg=$(source_of "$deps" ffmpeg)
    vpx=$(source_of "$deps" libvpx)
    cat > "$stage/$name/SOURCES.txt" <<EOF
Sources of libMorvel.dll $version
=================================

libMorvel-$version.tar.gz
    libMorvel's own source, commit $commit$changes. Its recipe
    builds the DLL: scripts/windows-test (run it as root on Debian 12, or with what it names
    installed), which calls scripts/lib/windows-deps.sh for FFmpeg and libvpx and then builds
    with cmake/MorvelWindows.cmake and the preset "windows".
debian/$(cd "$stage/$name/debian" && ls ffmpeg_* | paste -sd' ')
    FFmpeg $(upstream_of "$ffmpeg"): Debian's source package $ffmpeg, as the recipe fetched it
    (apt-get source), LGPL 2.1 or later. dpkg-source -x $ffmpeg.dsc unpacks it with
    Debian's patches applied.
debian/$(cd "$stage/$name/debian" && ls libvpx_* | paste -sd' ')
    libvpx $(upstream_of "$vpx"): Debian's source package $vpx, BSD 3-clause.

Rebuilding libMorvel.dll with a changed FFmpeg
    1. tar xf libMorvel-$version.tar.gz && cd libMorvel-$version
       ./scripts/windows-test
       builds FFmpeg and libvpx from these very source packages into a dependency folder,
       /var/cache/morvel-windows/current (MORVEL_WIN_CACHE moves it), then the DLL, and runs
       its tests under Wine.
    2. Copy that folder (cp -rL /var/cache/morvel-windows/current ~/deps), unpack FFmpeg
       (dpkg-source -x debian/$ffmpeg.dsc ffmpeg), change it, and build it into the copy with
       the configure line that scripts/lib/windows-deps.sh (build_ffmpeg) and the package's
       THIRD-PARTY-NOTICES.txt show, --prefix=\$HOME/deps; then make install.
    3. cmake --preset windows -DMORVEL_WINDOWS_DEPS=\$HOME/deps && cmake --build --preset windows
       links the changed FFmpeg into build-win/bin/libMorvel.dll; ./scripts/windows-package
       packs it. A host needs no change: it uses libMorvel's interface alone.
EOF
    sed -i 's/$/\r/' "$stage/$name/SOURCES.txt"
    rm -f "$zip"
    (cd "$stage" && zip -qr "$zip" "$name")
    rm -rf "$stage"
}
