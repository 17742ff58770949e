#!/usr/bin/env bash
# The portable libraries as a host on another distribution meets them: each exports exactly the
# names of its version script, needs nothing but glibc's libc, libm and loader, asks for no glibc
# symbol version newer than the floor, and carries no text relocations (which hardened systems
# refuse), and takes every name it does not define from glibc: FFmpeg, libvpx and the C++ runtime
# are inside. On 32-bit ARM, the NEON code is in too.
# usage: library_test.sh READELF FLOOR LIBRARY MAP [LIBRARY MAP...]
set -euo pipefail
readelf=${1:?readelf}
floor=${2:?glibc floor, e.g. 2.35}
shift 2
failures=0
fail() { echo "FAIL $(basename "$library"): $*"; failures=$((failures + 1)); }
# A version a.b[.c] as one comparable number.
version_number() { awk -F. '{ printf "%d\n", $1 * 1000000 + $2 * 1000 + ($3 == "" ? 0 : $3) }' <<< "$1"; }
while [ $# -gt 0 ]; do
    library=$1 map=$2
    shift 2
    [ -f "$library" ] || { fail "no such file"; continue; }
    want=$(sed -n 's/^ *\([A-Za-z_][A-Za-z0-9_]*\);$/\1/p' "$map" | sort)
    # Defined, global or weak names of the dynamic symbol table (version suffixes cut).
    got=$("$readelf" --dyn-syms -W "$library" |
          awk '$1 ~ /^[0-9]+:$/ && $5 != "LOCAL" && $7 != "UND" && $7 != "ABS" && NF >= 8 { sub(/@.*/, "", $8); print $8 }' |
          sort -u)
    [ "$got" = "$want" ] || fail "exports other names than $(basename "$map"): $(diff <(echo "$want") <(echo "$got") | grep '^[<>]' | paste -sd' ')"
    needed=$("$readelf" -d -W "$library" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
    while read -r n; do
        case $n in
            libc.so.6 | libm.so.6 | ld-linux*.so.* ) ;;
            *) fail "needs $n" ;;
        esac
    done <<< "$needed"
    # Every version need: glibc's no newer than the floor, and none of another library.
    versions=$("$readelf" -V -W "$library" | sed -n 's/.*Name: \([A-Z][A-Z_]*_[0-9.]*\).*/\1/p' | sort -u)
    [ -n "$versions" ] || fail "no version needs read (readelf -V)"
    newest=
    while read -r v; do
        case $v in
            GLIBC_PRIVATE) fail "needs GLIBC_PRIVATE" ;;
            GLIBC_[0-9]*)
                number=${v#GLIBC_}
                [ "$(version_number "$number")" -le "$(version_number "$floor")" ] || fail "needs $v, newer than GLIBC_$floor"
                if [ -z "$newest" ] || [ "$(version_number "$number")" -gt "$(version_number "$newest")" ]; then
                    newest=$number
                fi ;;
            *) fail "needs the version $v" ;;
        esac
    done <<< "$versions"
    ! "$readelf" -d -W "$library" | grep -q TEXTREL || fail "has text relocations"
    # Every name it takes from outside is glibc's (weak ones, as the profiler's hook, may be absent).
    undefined=$("$readelf" --dyn-syms -W "$library" |
                awk '$1 ~ /^[0-9]+:$/ && $7 == "UND" && $5 == "GLOBAL" && $8 !~ /@GLIBC_/ { print $8 }' |
                head -n 5 | paste -sd' ')
    [ -z "$undefined" ] || fail "takes from another library than glibc: $undefined"
    # 32-bit ARM: Debian's baseline has no NEON, so FFmpeg's and libvpx's NEON code must be in,
    # chosen at run time (the unstripped build's symbol table names it).
    if "$readelf" -h "$library" | grep -qE 'Machine:[[:space:]]+ARM$'; then
        neon=$("$readelf" -s -W "$library" | grep -c '_neon' || true)
        [ "$neon" -gt 0 ] || fail "carries no NEON code"
        echo "$(basename "$library"): $neon NEON functions"
    fi
    echo "$(basename "$library"): $(wc -l <<< "$got") names, needs $(paste -sd' ' <<< "$needed"), newest glibc version GLIBC_$newest, $(stat -L -c %s "$library") bytes"
done
[ "$failures" -eq 0 ]
