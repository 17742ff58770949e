#!/usr/bin/env bash
# The unpacked portable tarball beside the machine's own FFmpeg (whatever release it is): a host
# built against both (tests/portable/beside_host.c) uses its FFmpeg, loads the library, plays the
# sample, and its FFmpeg keeps working with its own log callback.
# usage: beside_test.sh TARBALL   (needs the machine's libavformat-dev, libavcodec-dev, libavutil-dev)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tarball=$(cd "$(dirname "${1:?tarball}")" && pwd)/$(basename "$1")
name=$(basename "$tarball" .tar.gz)
work=$(mktemp -d /tmp/morvel_portable_beside.XXXXXX)
trap 'rm -rf "$work"' EXIT
tar -xzf "$tarball" -C "$work"
top=$work/$name
# shellcheck disable=SC2046 # pkg-config's words
cc -std=c11 -I"$top/include" "$here/beside_host.c" $(pkg-config --cflags --libs libavformat libavcodec libavutil) \
    -ldl -o "$work/beside_host"
"$work/beside_host" "$top/lib/libMorvel.so.0" "$top/example/sample.webm" "$work/morvel.log"
