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

# toolchain_versions TRIPLET: "package version" of each tool that builds the DLL for TRIPLET, one
# a line: with the same ones, a rebuild from the sources archive is the same DLL byte for byte.
toolchain_versions() {
    local tool path package
    for tool in "$1-gcc-posix" "$1-strip" clang ld.lld llvm-dlltool nasm cmake; do
        path=$(readlink -f "$(command -v "$tool")" 2> /dev/null) || { echo "$tool (missing)"; continue; }
        package=$(dpkg -S "$path" 2> /dev/null | head -n 1 | cut -d: -f1)
        echo "${package:-$tool} $(dpkg-query -W -f='${Version}' "$package" 2> /dev/null)"
    done
    case $1 in
        x86_64-*) package=mingw-w64-x86-64-dev ;;
        *) package=mingw-w64-i686-dev ;;
    esac
    echo "$package $(dpkg-query -W -f='${Version}' "$package" 2> /dev/null)"
}

# source_commit ROOT: the commit ROOT's files are of: git's, or in an unpacked sources archive,
# the one its SOURCE_COMMIT names.
source_commit() {
    git -C "$1" rev-parse HEAD 2> /dev/null || awk 'NR == 1 { print $1 }' "$1/SOURCE_COMMIT" 2> /dev/null ||
        echo unknown
}

# windows_notices BUILD DEST [ARCHES [SOURCES]]: DEST/THIRD-PARTY-NOTICES.txt, naming the versions
# inside the DLL (of the architectures ARCHES, when builds of several from one recipe share them;
# by default BUILD's) and where the sources archive is (SOURCES; by default its name, published
# beside the package), and DEST/licenses/ with the licence texts.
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
    commit=$(source_commit "$root" | cut -c1-12)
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
        -v archive="${4:-libMorvel-$(morvel_version "$root")-$([ "$arch" = x86 ] && echo win32 || echo win64)-sources.zip, published beside this package,}" '
        /^@FFMPEG_CONFIGURATION@$/ { print config; next }
        { gsub(/@VERSION@/, version); gsub(/@ARCH@/, arch); gsub(/@COMMIT@/, commit)
          gsub(/@FFMPEG_VERSION@/, ffmpeg_version); gsub(/@FFMPEG_SOURCE@/, ffmpeg)
          gsub(/@VPX_VERSION@/, vpx_version); gsub(/@VPX_SOURCE@/, vpx)
          gsub(/@MINGW_SOURCE@/, mingw); gsub(/@GCC_SOURCE@/, gcc)
          gsub(/@MINGW_VERSION@/, mingw_version); gsub(/@GCC_VERSION@/, gcc_version); gsub(/@SOURCES_ARCHIVE@/, archive)
          print }' "$root/packaging/windows/THIRD-PARTY-NOTICES.txt.in" > "$dest/THIRD-PARTY-NOTICES.txt"
}

# windows_sources ROOT DEPS ZIP TRIPLET: the sources archive ZIP (libMorvel-<version>-win64-sources.zip):
# libMorvel's source of ROOT's commit (with the recipe) unpacked at its top, the Debian source
# packages in DEPS/share/sources in its third-party/, from which the recipe builds offline, the
# toolchain's versions (TOOLCHAIN.txt), and a SOURCES.txt naming each and how to relink the DLL.
# ROOT may itself be such an archive, unpacked: without git, its files are taken as they are.
windows_sources() {
    local root=$1 deps=$2 zip=$3 triplet=$4 version name stage commit tree changes= top
    version=$(morvel_version "$root")
    name=$(basename "$zip" .zip)
    ls "$deps/share/sources/"ffmpeg_*.orig.tar.* > /dev/null 2>&1 || {
        echo "the dependency build $deps keeps no source tarballs (an older recipe's):" \
             "./scripts/windows-test builds it anew" >&2
        return 1
    }
    stage=$(mktemp -d)
    top=$stage/$name
    mkdir -p "$top"
    if commit=$(git -C "$root" rev-parse HEAD 2> /dev/null); then
        # The commit; with uncommitted changes to its files, those as they are now.
        tree=$commit
        if [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
            tree=$(git -C "$root" stash create)
            changes=" with the uncommitted changes to its files that the build had"
        fi
        git -C "$root" archive --format=tar "$tree" | tar -C "$top" -xf -
    else
        commit=$(source_commit "$root")
        [ ! -f "$root/SOURCE_COMMIT" ] || changes=$(sed -n '1s/^[^ ]*//p' "$root/SOURCE_COMMIT")
        tar -C "$root" --exclude='./build*' --exclude=./third-party --exclude=./SOURCE_COMMIT \
            --exclude=./SOURCES.txt --exclude=./TOOLCHAIN.txt -cf - . | tar -C "$top" -xf -
    fi
    echo "$commit$changes" > "$top/SOURCE_COMMIT"
    mkdir "$top/third-party"
    cp "$deps/share/sources/"* "$top/third-party/"
    toolchain_versions "$triplet" > "$top/TOOLCHAIN.txt"
    local ffmpeg vpx arch_option= preset build_dir row
    ffmpeg=$(source_of "$deps" ffmpeg)
    vpx=$(source_of "$deps" libvpx)
    # The windows row of scripts/lib/platforms.tsv with this triplet: its preset and folder.
    # shellcheck source=scripts/lib/platforms.sh
    . "$root/scripts/lib/platforms.sh"
    row=$(platform_with windows triplet "$triplet")
    preset=$(platform_field windows "$row" preset) build_dir=$(platform_field windows "$row" build)
    [ "$row" = x64 ] || arch_option=" --arch $row"
    cat > "$top/SOURCES.txt" <<EOF
Sources of libMorvel.dll and libMorvelDiagnosis.dll $version ($triplet)
============================================================

This folder is libMorvel's own source, commit $commit$changes,
with the recipe that builds the DLLs, and in third-party/ the complete sources of what the DLLs
carry inside:
third-party/$(cd "$top/third-party" && ls ffmpeg_* | paste -sd' ')
    FFmpeg $(upstream_of "$ffmpeg"): Debian's source package $ffmpeg, LGPL 2.1 or later.
    dpkg-source -x third-party/$ffmpeg.dsc unpacks it with Debian's patches applied.
third-party/$(cd "$top/third-party" && ls libvpx_* | paste -sd' ')
    libvpx $(upstream_of "$vpx"): Debian's source package $vpx, BSD 3-clause.
TOOLCHAIN.txt
    the Debian packages and versions of the tools that built the shipped DLL.

Relinking libMorvel.dll and libMorvelDiagnosis.dll, offline, on Debian 12 (as root, or with what the script names installed)
    1. ./scripts/windows-test --deps-only$arch_option
       builds FFmpeg and libvpx from third-party/ (never from the network) into
       \${MORVEL_WIN_CACHE:-/var/cache/morvel-windows}/current-${preset#windows-}, and says which
       tools differ from TOOLCHAIN.txt. With a changed FFmpeg: unpack it as above, change it,
       and give its folder as MORVEL_WIN_FFMPEG_TREE=/path/to/ffmpeg for this step.
    2. cmake --preset $preset && cmake --build --preset $preset
       links $build_dir/bin/libMorvel.dll and $build_dir/bin/libMorvelDiagnosis.dll (each with its
       PDB and import libraries). With the tools of TOOLCHAIN.txt and FFmpeg unchanged, they are
       the shipped DLLs byte for byte.
    ./scripts/windows-test$arch_option also runs the tests under Wine, and ./scripts/windows-package$arch_option
    packs the DLLs. A host needs no change: it uses libMorvel's interfaces alone.
EOF
    sed -i 's/$/\r/' "$top/SOURCES.txt"
    rm -f "$zip"
    (cd "$stage" && zip -qr "$zip" "$name")
    rm -rf "$stage"
}
