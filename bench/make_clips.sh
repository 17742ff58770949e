#!/usr/bin/env bash
# Makes the benchmark clips from ffmpeg's synthetic sources into the folder given as $1:
# VP8 WebM, 30 fps, 10 s (300 frames), a keyframe every 2 s, moving pictures with some grain so
# the decoder has real work. Two-pass, as clips made for shipping are: a one-pass encode starts
# with a keyframe ten times the size of the later ones, which would dominate the loop point.
# A clip that exists already is kept.
set -euo pipefail
out=${1:?usage: make_clips.sh OUTPUT_DIR}
# The real-world media beside the checkout (MORVEL_CORPUS moves it).
corpus=${MORVEL_CORPUS:-$(cd "$(dirname "$0")/.." && pwd)/../shared/corpus}
mkdir -p "$out"
cd "$out"

ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }
VP8=(-c:v libvpx -deadline good -cpu-used 5 -threads 8 -g 60 -auto-alt-ref 0 -fflags +bitexact)

# make NAME ARGS...: two passes of ffmpeg ARGS into NAME; a failed run leaves nothing.
make() {
    local name=$1; shift
    [ -s "$name" ] && return 0
    ff "$@" -pass 1 -passlogfile "$name.pass" -f webm /dev/null
    ff "$@" -pass 2 -passlogfile "$name.pass" "$name.tmp.webm"
    rm -f "$name.pass"*
    mv "$name.tmp.webm" "$name"
}
# Moving test pattern with temporal grain at size $1.
src() { echo "testsrc2=s=$1:r=30:d=10,noise=alls=6:allf=t"; }

make opaque_640x360.webm   -f lavfi -i "$(src 640x360)"   "${VP8[@]}" -b:v 1M
make opaque_1280x720.webm  -f lavfi -i "$(src 1280x720)"  "${VP8[@]}" -b:v 3M
make opaque_1920x1080.webm -f lavfi -i "$(src 1920x1080)" "${VP8[@]}" -b:v 6M
# Eight token partitions (ffmpeg maps -slices 8 to the encoder's token-partition setting of 3):
# the only kind of VP8 stream that libvpx decodes on several threads.
make tokens8_1920x1080.webm -f lavfi -i "$(src 1920x1080)" "${VP8[@]}" -b:v 6M -slices 8
# Alpha: the grey levels of a second moving pattern become the alpha plane.
make alpha_1280x720.webm -f lavfi -i "$(src 1280x720)" \
    -f lavfi -i "testsrc=s=1280x720:r=30:d=10,format=gray" \
    -filter_complex "[0:v]format=yuva420p[c];[c][1:v]alphamerge" \
    "${VP8[@]}" -b:v 3M -pix_fmt yuva420p
# Variable frame rate, as screen recordings are: 1080p30 with no frame for 1 s every 3 s (8 s,
# frames from 0, 3 and 6 s on; morvel_time_line_cost).
make holes_1920x1080.webm -f lavfi -i "testsrc2=s=1920x1080:r=30:d=9,noise=alls=6:allf=t" \
    -vf "select='lt(mod(t\,3)\,2)'" -fps_mode vfr "${VP8[@]}" -b:v 6M
# Real content at 2160p60: the corpus's 1080p60 clip (1 s, 60 frames) scaled to 3840x2160 at about
# 35 Mb/s, with eight token partitions (which libvpx can split over threads) and with one (which
# it cannot), and with an alpha plane from a moving pattern.
real=$corpus/mkv__bbb_1920x1080_60fps_vp8.webm
if [ -s "$real" ]; then
    UP=(-vf "scale=3840:2160:flags=bicubic")
    make real_tokens8_3840x2160.webm -i "$real" -an "${UP[@]}" "${VP8[@]}" -b:v 35M -slices 8
    make real_3840x2160.webm -i "$real" -an "${UP[@]}" "${VP8[@]}" -b:v 35M
    make real_alpha_3840x2160.webm -i "$real" -f lavfi -i "testsrc=s=3840x2160:r=60:d=1,format=gray" \
        -an -filter_complex "[0:v]scale=3840:2160:flags=bicubic,format=yuva420p[c];[c][1:v]alphamerge" \
        "${VP8[@]}" -b:v 35M -pix_fmt yuva420p
else
    echo "no $real: the 2160p clips are left out" >&2
fi
echo "clips ready in $out"
