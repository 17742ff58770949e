# shellcheck shell=bash disable=SC2154 # triplet, jobs, log and the rest come from the caller
# Sourced by scripts/windows-test: windows_deps builds, once, the
# Windows dependencies for one architecture (x64 or x86) into a cache outside the clone and sets
# deps to their folder; it also points $cache/current-<arch> at that folder, which the CMake
# presets "windows" and "windows-x86" build against.
#
# libvpx (VP8 decoder only), FFmpeg (only what the library and its test clips use) as static
# libraries, linked into libMorvel.dll, and GoogleTest, from Debian's own sources of the versions
# this machine runs. The sources are fetched with apt-get source through a private list made from
# this machine's own apt entries, so the machine's apt set-up is left as it is.
#
# Needs: root (the clone), arch (x64 or x86), triplet, toolchain, jobs, cache, log (the file the builds' output goes
# to) and step (prints one step). Builds in $work, which it removes when done; after a failure the
# caller does.

# What differs between the targets: libvpx's target, FFmpeg's --arch and operating system. The
# same recipe builds the Windows DLL's dependencies and those of the portable Linux library
# (scripts/linux-portable-package: arch linux-x86_64, linux-arm64, linux-armhf), which are
# position-independent, since they go into a shared object, and keep their assembly.
# The Windows rows' columns come from scripts/lib/platforms.tsv; the portable Linux targets are
# the portable package's own.
# shellcheck source=scripts/lib/platforms.sh
. "$root/scripts/lib/platforms.sh"
case $arch in
    x64 | x86)
        vpx_target=$(platform_field windows "$arch" vpx_target) || exit 2
        ffmpeg_arch=$(platform_field windows "$arch" ffmpeg_arch) target_os=mingw32
        triplet=${triplet:-$(platform_field windows "$arch" triplet)} ;;
    linux-x86_64) vpx_target=x86_64-linux-gcc ffmpeg_arch=x86_64 target_os=linux ;;
    linux-arm64) vpx_target=arm64-linux-gcc ffmpeg_arch=aarch64 target_os=linux ;;
    # NEON is chosen at run time: Debian's armhf baseline (VFPv3-D16) has none.
    linux-armhf) vpx_target=armv7-linux-gcc ffmpeg_arch=arm target_os=linux ;;
    *) echo "unknown architecture $arch (x64, x86, linux-x86_64, linux-arm64 or linux-armhf)" >&2; exit 2 ;;
esac
if [ "$target_os" = linux ]; then
    # Debian's own compilers, and the options that differ from Windows: PIC, POSIX threads, and
    # NEON by run-time detection on armhf.
    target_cc=$triplet-gcc target_cxx=$triplet-g++
    vpx_extra=(--enable-pic --enable-runtime-cpu-detect)
    # glibc 2.36's arc4random would raise the library's glibc floor past Debian 12's FFmpeg's own
    # (2.35): configure's check for it fails, and libavutil seeds from /dev/urandom as before.
    ffmpeg_extra=(--enable-pic --enable-pthreads --extra-cflags=-Darc4random=morvel_unavailable_arc4random)
    [ "$arch" != linux-armhf ] || ffmpeg_extra+=(--enable-neon --enable-runtime-cpudetect)
    # Built on x86-64 machines (scripts/linux-portable-package): the ARM targets are cross builds.
    [ "$arch" = linux-x86_64 ] || ffmpeg_extra+=(--enable-cross-compile)
    # The tty demuxer too, as in Debian's FFmpeg: the diagnosis then tells a text file from other
    # files in the same words as the system build.
    ffmpeg_demuxers=matroska,ivf,mov,tty
else
    target_cc=$triplet-gcc-posix target_cxx=$triplet-g++-posix
    vpx_extra=()
    # Threads are Windows' own (w32threads, which --disable-autodetect would leave out).
    ffmpeg_extra=(--enable-w32threads)
    ffmpeg_demuxers=matroska,ivf,mov
fi

# The same versions as the machine's own FFmpeg, libvpx and GoogleTest: those of the machine's
# native architecture, one line, however many other architectures have the package too.
native_arch=$(dpkg --print-architecture)
installed_source_version() {
    local version
    version=$(dpkg-query -W -f='${source:Version}\n' "$1:$native_arch" 2> /dev/null) || true
    if [ -z "$version" ] || [ "$(wc -l <<< "$version")" -ne 1 ]; then
        echo "no single installed version of $1:$native_arch" >&2
        return 1
    fi
    echo "$version"
}
without_epoch() { echo "${1#*:}"; }

# A private apt configuration: deb-src entries for the URIs and suites of the machine's own Debian
# entries, with lists and downloads in dir; nothing of the machine's apt state is read or written.
private_apt() {
    local dir=$1 f
    mkdir -p "$dir/sources.list.d" "$dir/lists/partial" "$dir/cache/archives/partial"
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -e "$f" ] || continue
        grep -qiE '^Types:.*\<deb\>' "$f" || continue
        sed -E 's/^Types:.*/Types: deb-src/I' "$f" > "$dir/sources.list.d/$(basename "$f")"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -e "$f" ] || continue
        sed -nE 's/^[[:space:]]*deb[[:space:]]+/deb-src /p' "$f" > "$dir/sources.list.d/$(basename "$f").list"
    done
    apt_opts=(-o "Dir::Etc::SourceParts=$dir/sources.list.d" -o Dir::Etc::SourceList=/dev/null
              -o "Dir::State::Lists=$dir/lists" -o "Dir::Cache=$dir/cache"
              -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= -o Acquire::Languages=none
              -o APT::Sandbox::User=root)
}

# Whether the archive still has the source package $1 at version $2.
archive_has_source() {
    apt-get "${apt_opts[@]}" source -qq --print-uris "$1=$2" > /dev/null 2>&1
}

# The archive keeps only the newest version of a package: when it no longer has the sources of
# an installed FFmpeg or libvpx, the machine's own packages of that source (every architecture
# installed, which must stay at one version) are upgraded to the version it has, as root, and the
# versions read again. Never another version than the installed one is built: the cache's name
# says which it is.
upgrade_runtime() {
    local source packages
    for source in "$@"; do
        packages+=" $(dpkg-query -W -f='${db:Status-Abbrev} ${source:Package} ${Package}:${Architecture}\n' |
                      awk -v s="$source" '$1 == "ii" && $2 == s { print $3 }' | paste -sd' ')"
    done
    if [ "$(id -u)" -ne 0 ]; then
        echo "the archive no longer has the installed version of $*; upgrade it first (as root):" >&2
        echo "  apt-get update && apt-get install --only-upgrade$packages" >&2
        return 1
    fi
    step "the archive no longer has the installed version of $*: upgrading its packages (see the log)"
    echo "upgrading:$packages" >> "$log"
    # shellcheck disable=SC2086 # one word a package
    { apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
          --only-upgrade $packages; } >> "$log" 2>&1
}

# The sources archive beside a Windows package holds the Debian source packages it was built from
# in third-party/ at its top, beside libMorvel's own source: built from there, the recipe takes
# those (offline, whatever this machine has installed or the archive now serves), never apt.
archive_sources=$root/third-party
from_archive() { ls "$archive_sources"/ffmpeg_*.dsc "$archive_sources"/libvpx_*.dsc > /dev/null 2>&1; }
# dsc_version PACKAGE: the version of PACKAGE's .dsc in the archive's third-party/.
dsc_version() { sed -n 's/^Version: //p' "$archive_sources/$1"_*.dsc | head -n 1; }

# Fetches and unpacks (Debian's patches applied) the source package $1 at version $2 into $3.
# dpkg-source's "cannot verify signature" warnings land in the log only: the machine has no
# keyring for uploaders' signatures, and apt has already checked every file against the archive's
# signed index.
fetch_source() {
    local package=$1 version=$2 dest=$3
    if from_archive; then
        cp "$archive_sources/${package}"_* "$work/src/"
    else
        (cd "$work/src" && apt-get "${apt_opts[@]}" source -qq --download-only "$package=$version") >> "$log" 2>&1 ||
            { echo "could not fetch the sources of $package $version" >&2; return 1; }
    fi
    local dsc
    dsc=$(ls "$work/src/${package}"_*.dsc)
    dpkg-source -x "$dsc" "$dest" >> "$log" 2>&1
    basename "$dsc" .dsc >> "$stage/SOURCES"
    # The whole source package (.dsc, .orig and .debian tarballs): the sources archive beside
    # each Windows package passes them on.
    cp "$work/src/${package}"_* "$stage/share/sources/"
}

# The licence texts of what libMorvel.dll carries inside, from the sources it was built from.
keep_licences() {
    mkdir -p "$stage/share/licenses/ffmpeg" "$stage/share/licenses/libvpx"
    cp "$work/ffmpeg/COPYING.LGPLv2.1" "$work/ffmpeg/LICENSE.md" "$stage/share/licenses/ffmpeg/"
    cp "$work/libvpx/LICENSE" "$work/libvpx/PATENTS" "$work/libvpx/AUTHORS" "$stage/share/licenses/libvpx/"
}

# libvpx and FFmpeg keep their configure lines inside (vpx_codec_build_config, avutil_configuration),
# and so inside libMorvel.dll: both are configured for one fixed prefix, whatever the cache's path,
# and installed through DESTDIR, so that a rebuild elsewhere gives the same bytes.
deps_prefix=/libMorvel-deps

# install_staged DIR: what `make install DESTDIR=$work/root` put under the fixed prefix moves into
# the stage, and its pkg-config files name the stage, where the next build looks.
install_staged() {
    (cd "$1" && make install DESTDIR="$work/root") &&
    cp -a "$work/root$deps_prefix/." "$stage/" && rm -rf "$work/root" &&
    sed -i "s|$deps_prefix|$stage|g" "$stage"/lib/pkgconfig/*.pc
}

build_libvpx() {
    mkdir -p "$work/vpx-build"
    (cd "$work/vpx-build" &&
     CROSS=$triplet- CC=$target_cc CXX=$target_cxx "$work/libvpx/configure" \
         --target=$vpx_target --prefix=$deps_prefix "${vpx_extra[@]}" \
         --disable-examples --disable-tools --disable-docs --disable-unit-tests \
         --disable-vp9 --disable-vp8-encoder --enable-vp8-decoder --enable-static --disable-shared &&
     make -j"$jobs") && install_staged "$work/vpx-build"
}

# Only what the library and its test clips use: WebM/Matroska, IVF and MP4 (the last two for
# clips the tests expect to open or to refuse), VP8 through libvpx, FLAC (the audio of the
# multi-stream clips), the file protocol and swscale, and the WebM muxer, with which the tests
# write damaged clips. Static libraries: libMorvel.dll carries them inside, so a host's own
# FFmpeg DLLs (or another plugin's) never meet ours. The threads (ffmpeg_extra) are the
# platform's own: swscale's slice threads and libvpx's decoder threads run everywhere, and the
# DLL needs no DLL beyond Windows for them.
build_ffmpeg() {
    mkdir -p "$work/ffmpeg-build"
    (cd "$work/ffmpeg-build" &&
     PKG_CONFIG_LIBDIR=$stage/lib/pkgconfig PKG_CONFIG_PATH= "$work/ffmpeg/configure" \
         --prefix=$deps_prefix --target-os=$target_os --arch=$ffmpeg_arch --cross-prefix=$triplet- \
         --cc=$target_cc --cxx=$target_cxx --pkg-config=pkg-config \
         --enable-static --disable-shared \
         --disable-autodetect "${ffmpeg_extra[@]}" --disable-everything --disable-programs --disable-doc --disable-debug \
         --disable-avdevice --disable-avfilter --disable-postproc --disable-swresample --disable-network \
         --enable-libvpx --enable-decoder=libvpx_vp8,flac --enable-parser=vp8,flac \
         --enable-demuxer=$ffmpeg_demuxers --enable-muxer=webm --enable-protocol=file \
         --enable-swscale &&
     make -j"$jobs") && install_staged "$work/ffmpeg-build"
}

# The toolchain file wants its dependency folder: the one being made, which holds FFmpeg by now.
build_googletest() {
    cmake -S /usr/src/googletest -B "$work/gtest-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DMORVEL_WINDOWS_DEPS="$stage" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX="$stage" -DBUILD_GMOCK=OFF &&
    cmake --build "$work/gtest-build" -j"$jobs" && cmake --install "$work/gtest-build"
}

# Sets the versions of the machine's FFmpeg, libvpx and GoogleTest and deps, the folder of their
# build. The name carries the form (static), the architecture, the versions and a key of the
# recipe and the toolchain's settings, so a change to any of them builds anew and an older form is
# never taken.
deps_folder() {
    local vpx_package recipe
    if from_archive; then
        ffmpeg_version=$(dsc_version ffmpeg)
        vpx_version=$(dsc_version libvpx)
    else
        ffmpeg_version=$(installed_source_version ffmpeg)
        vpx_package=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "libvpx[0-9]*:$native_arch" 2> /dev/null |
                      awk '$1 == "ii" && $2 ~ /^libvpx[0-9]+$/ { print $2; exit }')
        vpx_version=$(installed_source_version "${vpx_package:?no libvpx runtime installed}")
    fi
    gtest_version=$(installed_source_version libgtest-dev)
    if [ "$target_os" = linux ]; then
        # No toolchain file: Debian's compiler for the triplet, whose version is part of the key.
        recipe=$( (echo "$arch $vpx_target $ffmpeg_arch $target_cc ${vpx_extra[*]} ${ffmpeg_extra[*]} $ffmpeg_demuxers"
                   declare -p deps_prefix
                   declare -f fetch_source keep_licences install_staged build_libvpx build_ffmpeg
                   "$target_cc" --version | head -n 1) |
                  sha256sum | cut -c1-10)
    else
        recipe=$( (echo "$arch $vpx_target $ffmpeg_arch"
                   declare -p deps_prefix
                   declare -f fetch_source keep_licences install_staged build_libvpx build_ffmpeg build_googletest
                   grep -hv '^#' "$toolchain" "$(dirname "$toolchain")/mingw-w64-common.cmake") |
                  sha256sum | cut -c1-10)
    fi
    # A changed FFmpeg (MORVEL_WIN_FFMPEG_TREE) is a folder of its own, keyed by its files.
    [ -z "${MORVEL_WIN_FFMPEG_TREE:-}" ] ||
        recipe=$recipe-changed-$(cd "$MORVEL_WIN_FFMPEG_TREE" && find . -type f -print0 | sort -z |
                                 xargs -0 sha256sum | sha256sum | cut -c1-10)
    deps=$cache/static-$arch-ffmpeg-$(without_epoch "$ffmpeg_version")_libvpx-$(without_epoch "$vpx_version")_googletest-$(without_epoch "$gtest_version")_$recipe
}

build_deps() {
    work=$(mktemp -d "$cache/work.XXXXXX")
    mkdir -p "$work/src"
    local missing=()
    if ! from_archive; then
        private_apt "$work/apt"
        apt-get "${apt_opts[@]}" update -qq >> "$log" 2>&1
        archive_has_source ffmpeg "$ffmpeg_version" || missing+=(ffmpeg)
        archive_has_source libvpx "$vpx_version" || missing+=(libvpx)
    fi
    if [ ${#missing[@]} -gt 0 ]; then
        upgrade_runtime "${missing[@]}" || return 1
        deps_folder
        if ! archive_has_source ffmpeg "$ffmpeg_version" || ! archive_has_source libvpx "$vpx_version"; then
            echo "the archive has no sources of FFmpeg $ffmpeg_version or libvpx $vpx_version, the installed versions, even after the upgrade" >&2
            return 1
        fi
        # Built already under the upgraded versions' name.
        if [ -e "$deps/.complete" ]; then
            rm -rf "$work"; work=
            return 0
        fi
    fi
    step "building the $arch dependencies ($target_os) into $deps (once; 2 to 3 minutes on 2 cores)"
    stage=$deps.partial
    rm -rf "$stage"
    mkdir -p "$stage/share/sources"
    if from_archive; then
        step "FFmpeg $ffmpeg_version and libvpx $vpx_version from the source packages in $archive_sources"
    else
        step "fetching Debian's sources of FFmpeg $ffmpeg_version and libvpx $vpx_version (signature warnings: see the log)"
    fi
    fetch_source ffmpeg "$ffmpeg_version" "$work/ffmpeg"
    fetch_source libvpx "$vpx_version" "$work/libvpx"
    if [ -n "${MORVEL_WIN_FFMPEG_TREE:-}" ]; then
        step "FFmpeg from $MORVEL_WIN_FFMPEG_TREE in place of its source package"
        rm -rf "$work/ffmpeg"
        cp -a "$MORVEL_WIN_FFMPEG_TREE" "$work/ffmpeg"
    fi
    keep_licences
    step "libvpx $vpx_version ($vpx_target)"
    build_libvpx >> "$log" 2>&1
    step "FFmpeg $ffmpeg_version (--arch=$ffmpeg_arch)"
    build_ffmpeg >> "$log" 2>&1
    # Linux tests link Debian's own GoogleTest.
    if [ "$target_os" != linux ]; then
        step "GoogleTest $gtest_version"
        build_googletest >> "$log" 2>&1
    fi
    # Built for the final folder: pkg-config's files name it.
    sed -i "s|$stage|$deps|g" "$stage"/lib/pkgconfig/*.pc
    touch "$stage/.complete"
    rm -rf "$deps"
    mv "$stage" "$deps"
    rm -rf "$work"
    work=
}

# Points the link $cache/$1 at the folder $deps; replaced in one step, never missing.
point_link() {
    ln -sfn "$(basename "$deps")" "$cache/$1.new" && mv -T "$cache/$1.new" "$cache/$1"
}

windows_deps() {
    local ffmpeg_version vpx_version gtest_version
    deps_folder
    if [ ! -e "$deps/.complete" ]; then
        mkdir -p "$cache"
        exec 9> "$cache/.lock" # one build at a time; a second run waits and then finds it done
        flock 9
        # Not in an || list, where a failing step inside would not stop the script.
        if [ ! -e "$deps/.complete" ]; then
            build_deps
        fi
        exec 9>&-
    fi
    # The stable name the architecture's preset builds against. The x64 build also keeps the
    # link "current" of older build folders, which 32-bit builds never touch.
    point_link "current-$arch"
    [ "$arch" != x64 ] || point_link current
}
