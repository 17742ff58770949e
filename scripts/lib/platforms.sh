# shellcheck shell=bash
# Sourced by the scripts: the table of platforms, scripts/lib/platforms.tsv, read by column name.
#   platform_arches KIND          the arch of each row of KIND (native, linux, windows), in order
#   platform_field KIND ARCH COL  that row's COL ("-" reads as empty); fails for an unknown row
#   platform_with KIND COL VALUE  the arch of the row of KIND whose COL is VALUE
#   platform_packages KIND ARCH [--no-emulator]
#                                 the packages that build and test the row, its target's as
#                                 NAME:dpkg_arch (without the emulator's when asked)
#   ensure_platform KIND ARCH [--no-emulator]
#                                 adds the row's dpkg architectures and installs what is missing
#                                 (needs scripts/lib/packages.sh)
platform_table=${platform_table:-$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/platforms.tsv}
platform_arches() {
    awk -F'\t' -v kind="$1" '!/^#/ && $1 == kind { print $2 }' "$platform_table"
}
platform_field() {
    local value
    value=$(awk -F'\t' -v kind="$1" -v arch="$2" -v col="$3" '
        /^# kind\t/ { sub(/^# /, ""); for (i = 1; i <= NF; i++) column[$i] = i; next }
        /^#/ { next }
        $1 == kind && $2 == arch {
            if (!(col in column)) { print "no column " col > "/dev/stderr"; exit 2 }
            print $column[col]; found = 1; exit
        }
        END { if (!found) exit 1 }' "$platform_table") || {
        echo "no $1 platform '$2' in $platform_table (there are: $(platform_arches "$1" | xargs))" >&2
        return 1
    }
    [ "$value" = - ] || echo "$value"
}
platform_with() {
    local arch
    for arch in $(platform_arches "$1"); do
        [ "$(platform_field "$1" "$arch" "$2")" != "$3" ] || { echo "$arch"; return 0; }
    done
    echo "no $1 platform has $2 $3 in $platform_table" >&2
    return 1
}
platform_packages() {
    local kind=$1 arch=$2 dpkg_arch p
    dpkg_arch=$(platform_field "$kind" "$arch" dpkg_arch) || return 1
    platform_field "$kind" "$arch" host_packages | tr ' ' '\n'
    [ "${3:-}" = --no-emulator ] || platform_field "$kind" "$arch" emulator_packages | tr ' ' '\n'
    for p in $(platform_field "$kind" "$arch" target_packages); do
        echo "$p:$dpkg_arch"
    done
}
ensure_platform() {
    local dpkg_arch p packages
    dpkg_arch=$(platform_field "$1" "$2" dpkg_arch) || return 1
    mapfile -t packages < <(platform_packages "$@" | sed '/^$/d')
    # The architectures of NAME:ARCH packages, the emulator's included.
    for p in $dpkg_arch $(printf '%s\n' "${packages[@]}" | sed -n 's/^[^:]*://p' | sort -u); do
        ensure_architecture "$p"
    done
    ensure_packages "${packages[@]}"
}
