#!/usr/bin/env bash
# Makes samples/sample.webm: a 4 s, 320x240, 25 fps VP8 clip with an alpha channel, drawn from
# ffmpeg's synthetic sources. A colour plasma inside a breathing soft-edged disc, with a hole that
# orbits the centre; everything outside the disc is fully transparent. Every motion has a 4 s period,
# so the clip loops without a seam.
set -euo pipefail
out=${1:-$(cd "$(dirname "$0")" && pwd)/sample.webm}

# w: the phase of the loop, one full turn in 4 s.
w='(2*PI*T/4)'
r="128+127*sin(X/23+$w)"
g="128+127*sin(Y/17+2*$w)"
b="128+127*sin((X+Y)/31-$w)"
# Disc of radius 90+15 sin(w) with a soft edge; a hole of radius 22 orbits at distance 52.
disc="clip((90+15*sin($w)-hypot(X-160,Y-120))*12,0,255)"
hole="clip((hypot(X-160-52*cos($w),Y-120-52*sin($w))-22)*12,0,255)"
a="$disc*$hole/255"

ffmpeg -hide_banner -loglevel error -nostdin -y \
    -f lavfi -i "color=c=black:s=320x240:r=25:d=4,format=rgba,geq=r='$r':g='$g':b='$b':a='$a'" \
    -c:v libvpx -pix_fmt yuva420p -auto-alt-ref 0 -threads 1 -deadline good -cpu-used 2 \
    -b:v 600k -g 25 -fflags +bitexact -flags +bitexact -metadata title="libMorvel sample" \
    "$out.tmp.webm"
mv "$out.tmp.webm" "$out"
echo "made $out ($(stat -c %s "$out") bytes)"
