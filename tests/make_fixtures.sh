#!/usr/bin/env bash
# Makes the test clips from ffmpeg's synthetic sources into the folder given as $1.
# Deterministic and small; a clip that exists already is kept.
set -euo pipefail
out=${1:?usage: make_fixtures.sh OUTPUT_DIR}
mkdir -p "$out"
cd "$out"

ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }
# One encoder setting for every VP8 clip, so the clips are the same on every run.
VP8=(-c:v libvpx -threads 1 -deadline good -cpu-used 4 -b:v 400k -auto-alt-ref 0
     -fflags +bitexact -flags +bitexact)

# make NAME COMMAND...: runs the command into NAME.tmp and renames, so a failed run leaves nothing.
make() {
    local name=$1; shift
    [ -s "$name" ] && return 0
    local ext=${name##*.}
    "$@" "$name.tmp.$ext"
    mv "$name.tmp.$ext" "$name"
}

# Four flat quadrants of known colour: red top-left, green top-right, blue bottom-left, white
# bottom-right. 64x48, 25 fps, 2 s (50 frames at 0, 40 ms, 80 ms, ...).
QUAD="color=c=red:s=64x48:r=25:d=2,drawbox=x=32:y=0:w=32:h=24:color=lime:t=fill,drawbox=x=0:y=24:w=32:h=24:color=blue:t=fill,drawbox=x=32:y=24:w=32:h=24:color=white:t=fill"
make quad_25fps.webm ff -f lavfi -i "$QUAD" "${VP8[@]}" -g 25
# Moving test pattern at 30 fps and at 30000/1001 fps.
make motion_30fps.webm ff -f lavfi -i "testsrc2=s=320x240:r=30:d=2" "${VP8[@]}" -g 30
make ntsc.webm ff -f lavfi -i "testsrc2=s=160x120:r=30000/1001:d=1" "${VP8[@]}"
# 25/2 fps: a frame every 80 ms, 25 frames in 2 s. 64x48.
make rate_25_2.webm ff -f lavfi -i "testsrc2=s=64x48:r=25/2:d=2" "${VP8[@]}"
# Alpha: left half opaque red, right half fully transparent. 64x48, 25 fps, 1 s.
HALF_ALPHA="color=c=red:s=64x48:r=25:d=1,format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='if(lt(X,32),255,0)'"
make alpha.webm ff -f lavfi -i "$HALF_ALPHA" "${VP8[@]}" -pix_fmt yuva420p
# Frames told apart by colour, with alpha, for hosts that draw the clip over a scene. 64x48,
# 25 fps, 2.4 s (60 frames). Top: opaque red on the left, transparent green on the right. Bottom
# left: two 16x24 boxes coding the frame number n in primaries (bit 0 red, bit 1 green, bit 2
# blue): n mod 8, then n / 8. Bottom right: white at alpha 128.
CODE="if(lt(X,16),mod(N,8),floor(N/8))"
CODED="color=c=black:s=64x48:r=25:d=2.4,format=rgba,geq=\
r='if(lt(Y,24),255*lt(X,32),if(lt(X,32),255*mod($CODE,2),255))':\
g='if(lt(Y,24),255*gte(X,32),if(lt(X,32),255*mod(floor($CODE/2),2),255))':\
b='if(lt(Y,24),0,if(lt(X,32),255*floor($CODE/4),255))':\
a='if(lt(Y,24),255*lt(X,32),if(lt(X,32),255,128))'"
make coded_frames_alpha.webm ff -f lavfi -i "$CODED" "${VP8[@]}" -pix_fmt yuva420p
# The same in VP9, which keeps its alpha beside the picture as VP8 does. 0.4 s.
make vp9_alpha.webm ff -f lavfi -i "$HALF_ALPHA" -t 0.4 -c:v libvpx-vp9 -threads 1 -deadline realtime \
    -cpu-used 8 -pix_fmt yuva420p -fflags +bitexact
# Audio that runs on for 0.5 s after the last of 15 video frames (25 fps): the container's
# length is the audio's.
make audio_outlasts_video.mkv ff -f lavfi -i "testsrc2=s=64x48:r=25:d=0.6" -f lavfi -i "sine=f=440:d=1.1" \
    "${VP8[@]}" -c:a flac
# Five clusters of 0.4 s, each opening with a keyframe: the damaged-file tests cut between them.
# 64x48, 25 fps, 2 s.
make clusters_25fps.webm ff -f lavfi -i "testsrc2=s=64x48:r=25:d=2" "${VP8[@]}" -g 10 \
    -cluster_time_limit 400
# Clips the library must refuse.
make vp9.webm ff -f lavfi -i "testsrc2=s=64x48:r=25:d=1" -c:v libvpx-vp9 -threads 1 -fflags +bitexact
make h264.mp4 ff -f lavfi -i "testsrc2=s=64x48:r=25:d=1" -c:v libx264 -threads 1 -fflags +bitexact
make audio_only.mka ff -f lavfi -i "sine=f=440:d=1" -c:a flac -fflags +bitexact
[ -s not_media.webm ] || printf 'this is a text file, not a clip\n' > not_media.webm
# Text that FFmpeg's tty demuxer takes for a video of text art (by its name and its length).
[ -s notes.txt ] || for i in 1 2 3 4 5 6 7 8 9 10 11 12; do
    echo "Line $i of some notes: a text file, not a clip."
done > notes.txt
# Stream selection: a subtitle stream, then VP8 at 64x48/25 fps, VP8 at 96x72/30 fps, then audio.
[ -s subtitle.srt ] || printf '1\n00:00:00,000 --> 00:00:01,000\nfirst\n' > subtitle.srt
make multi_stream.mkv ff -i subtitle.srt -f lavfi -i "testsrc2=s=64x48:r=25:d=1" \
    -f lavfi -i "testsrc2=s=96x72:r=30:d=1" -f lavfi -i "sine=f=440:d=1" \
    -map 0:s -map 1:v -map 2:v -map 3:a "${VP8[@]}" -b:v 100k -c:s srt -c:a flac
# WebM written to a pipe: the muxer cannot go back to store a duration.
piped_webm() { ff -f lavfi -i "testsrc2=s=64x48:r=25:d=1" "${VP8[@]}" -f webm - > "$1"; }
make no_duration.webm piped_webm
# IVF: the demuxer finds no average frame rate (0/0), only r_frame_rate 25/1.
make no_avg_rate.ivf ff -f lavfi -i "testsrc2=s=64x48:r=25:d=1" "${VP8[@]}"
# A width that is not a multiple of 16, for conversions at the clip's own size. 25 fps, 0.4 s.
make width_322.webm ff -f lavfi -i "testsrc2=s=322x242:r=25:d=0.4" "${VP8[@]}"
# Eight token partitions (-slices 8), which libvpx can decode on several threads; 320x240, 30 fps,
# 2 s, a key frame each second.
make tokens8_30fps.webm ff -f lavfi -i "testsrc2=s=320x240:r=30:d=2" "${VP8[@]}" -g 30 -slices 8
# The same at 640x480 and 500 fps: 154 million pixels a second, more than one decoder thread is
# trusted with, so it opens on two. 0.4 s.
make tokens8_500fps.webm ff -f lavfi -i "testsrc2=s=640x480:r=500:d=0.4" "${VP8[@]}" -g 100 -slices 8
# Frames from 10 s on: a host asking for time 0 waits for a frame that never comes. 64x48, 25 fps, 1 s.
make starts_at_10s.webm ff -f lavfi -i "testsrc2=s=64x48:r=25:d=1" "${VP8[@]}" -output_ts_offset 10
# Frames from 4300 s on, past 2^32 microseconds: times whose upper 32 bits are not zero, as a
# 32-bit host passes them in two halves. A keyframe every 5 frames. 64x48, 25 fps, 1 s.
make starts_at_4300s.webm ff -f lavfi -i "testsrc2=s=64x48:r=25:d=1" "${VP8[@]}" -g 5 -output_ts_offset 4300
# Matroska whose DefaultDuration says 1 ms a frame, so that FFmpeg states an average rate of
# 1000/1 for what are 50 frames at 25 fps (as some muxers write). 64x48, 2 s.
junk_rate() {
    ff -i quad_25fps.webm -c copy -fflags +bitexact -f matroska - |
        perl -0777 -pe 's/\x23\xe3\x83\x84\x02\x62\x5a\x00/\x23\xe3\x83\x84\x00\x0f\x42\x40/ or die "no DefaultDuration of 40 ms"' > "$1"
}
make junk_avg_rate.mkv junk_rate
# Variable frame rate, as screen recordings are: 30 fps with no frame for 1 s every 3 s (frames
# 0-1.967 s, 3-4.967 s, 6-7.967 s). 160x90, 8 s, a keyframe every 2 s.
make holes_vfr.webm ff -f lavfi -i "testsrc2=s=160x90:r=30:d=9" -vf "select='lt(mod(t\,3)\,2)'" \
    "${VP8[@]}" -g 60 -fps_mode vfr
# 30 fps in millisecond stamps (33, 34, 33 ms apart), 6 s, 64x48: as a live capture writes it, with
# no frame duration stated, and then with a DefaultDuration of 1 ms, which FFmpeg takes for a rate
# of 1000/1. The third has stamps up to 4 ms off the grid and the same 1 ms duration.
# no_default_duration INPUT FILE: INPUT with its DefaultDuration blanked to a Void element.
no_default_duration() {
    perl -0777 -pe 's/\x23\xe3\x83\x84.{4}/\xec\x86\0\0\0\0\0\0/s or die "no DefaultDuration"' < "$1" > "$2"
}
# one_ms_default_duration INPUT FILE: INPUT with a DefaultDuration of 1 ms.
one_ms_default_duration() {
    perl -0777 -pe 's/\x23\xe3\x83\x84.{4}/\x23\xe3\x83\x84\x00\x0f\x42\x40/s or die "no DefaultDuration"' < "$1" > "$2"
}
# ms_stamps EXPRESSION FILE: frame N at EXPRESSION seconds. Copied once more with a stated rate
# of 30, so that the track has the DefaultDuration (33 ms) that the edits below rewrite: FFmpeg 7.1
# writes none for frames passed through as they are timed, 5.1 does.
ms_stamps() {
    ff -f lavfi -i "testsrc2=s=64x48:r=30:d=6" -vf "settb=1/1000,setpts='($1)/TB'" "${VP8[@]}" -g 30 \
        -enc_time_base 1:1000 -fps_mode passthrough "$2.timed.webm"
    ff -i "$2.timed.webm" -c copy -r 30 -fflags +bitexact "$2"
    rm -f "$2.timed.webm"
}
make ms_grid_30fps.webm ms_stamps 'N/30'
make ms_no_duration_30fps.webm no_default_duration ms_grid_30fps.webm
make ms_1ms_duration_30fps.webm one_ms_default_duration ms_grid_30fps.webm
# random(0) starts from a fixed seed: the same stamps on every run.
make ms_jitter_grid_30fps.webm ms_stamps 'N/30+0.004*(2*random(0)-1)'
make ms_jitter_1ms_duration_30fps.webm one_ms_default_duration ms_jitter_grid_30fps.webm
# Clips whose frames do not start at 0: at 1 h (25 fps, 1 s, a keyframe every 20 frames), and at
# -1 s (25 fps, 2 s, keyframes at -1 s, -0.2 s and 0.6 s). IVF, whose demuxer seeks by the index
# it builds while reading.
make starts_at_1h.ivf ff -f lavfi -i "testsrc2=s=64x48:r=25:d=1" "${VP8[@]}" -g 20 -output_ts_offset 3600
make starts_at_minus_1s.ivf ff -f lavfi -i "testsrc2=s=64x48:r=25:d=2" "${VP8[@]}" -g 20 \
    -output_ts_offset -1 -avoid_negative_ts disabled
# VP9 in IVF whose every frame is zeros: FFmpeg reads its streams, and decodes no picture.
# 64x48, 25 fps, 1 s.
zeroed_vp9() {
    # Into a file first: the IVF muxer goes back to its header to store the frame count.
    ff -f lavfi -i "testsrc2=s=64x48:r=25:d=1" -c:v libvpx-vp9 -threads 1 -fflags +bitexact "$1.vp9.ivf"
    perl -e 'binmode STDIN; binmode STDOUT; read(STDIN, my $h, 32) == 32 or die; print $h;
             while (read(STDIN, my $f, 12) == 12) { my $n = unpack("V", $f);
                 read(STDIN, my $d, $n) == $n or die; print $f, "\0" x $n }' < "$1.vp9.ivf" > "$1"
    rm "$1.vp9.ivf"
}
make undecodable_vp9.ivf zeroed_vp9
# One VP9 frame at 1920x1080: --check's command for a source of 1080p and up.
make vp9_1080p.webm ff -f lavfi -i "testsrc2=s=1920x1080:r=25:d=0.04" -c:v libvpx-vp9 -threads 1 \
    -deadline realtime -cpu-used 8 -b:v 1M -fflags +bitexact
# FFmpeg's own decode of every VP8 clip (its first video stream, as the library plays it), one
# line a frame with the MD5 of the decoded picture's planes: the library's frames must match.
framemd5_of() {
    ff -c:v libvpx -i "$clip" -map 0:v:0 -fps_mode passthrough -f framemd5 "$1"
}
for clip in *.webm *.mkv *.ivf; do
    codec=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 "$clip" 2> /dev/null || true)
    [ "$codec" = vp8 ] && make "$clip.framemd5" framemd5_of
done
echo "fixtures ready in $out"
