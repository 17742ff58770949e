# shellcheck shell=bash
# Sourced by the scripts: ensure_packages NAME... installs those of the Debian packages NAME...
# that are missing, as root; run as another user it names them and fails.
# ensure_available_packages NAME... does the same for those of them that this release has, and
# names the others (what needs them skips with its reason).
# ensure_architecture ARCH adds ARCH to dpkg's foreign architectures, as root, when missing: the
# one place the scripts add one.
ensure_packages() {
    local p missing=() native status
    native=$(dpkg --print-architecture)
    # NAME means the machine's own architecture's (or an Architecture: all) package: with other
    # architectures added, libgtest-dev:arm64 alone is no libgtest-dev.
    for p in "$@"; do
        if [[ $p == *:* ]]; then
            status=$(dpkg-query -W -f='${Status}\n' "$p" 2> /dev/null || true)
            [[ $status == "install ok installed" ]] || missing+=("$p")
        else
            status=$(dpkg-query -W -f='${Architecture} ${Status}\n' "$p" 2> /dev/null || true)
            grep -qE "^($native|all) install ok installed$" <<< "$status" || missing+=("$p")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages: ${missing[*]} (run as root, or install them with apt-get)" >&2
        return 1
    fi
    echo "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # Waits for another install on the machine to finish rather than failing at once.
    apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" > /dev/null
}

ensure_available_packages() {
    local p have=() candidate
    # Without package lists (a fresh image) nothing would seem available.
    if [ "$(id -u)" -eq 0 ] && ! compgen -G "/var/lib/apt/lists/*Packages*" > /dev/null; then
        apt-get update -qq
    fi
    for p in "$@"; do
        # Read whole, not piped into grep -q: under pipefail, grep's early exit would fail the
        # pipeline whenever apt-cache still had lines to write.
        candidate=$(apt-cache policy "$p" 2> /dev/null | sed -n 's/^ *Candidate: //p')
        if [ -n "$candidate" ] && [ "$candidate" != "(none)" ]; then
            have+=("$p")
        else
            echo "not in this release: $p (what needs it is skipped)"
        fi
    done
    [ ${#have[@]} -eq 0 ] || ensure_packages "${have[@]}"
}

ensure_architecture() {
    [ "$1" = "$(dpkg --print-architecture)" ] && return 0
    dpkg --print-foreign-architectures | grep -qx "$1" && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "dpkg lacks the architecture $1 (as root: dpkg --add-architecture $1)" >&2
        return 1
    fi
    # Its package lists come with the apt-get update that ensure_packages runs, since its packages
    # are missing then.
    echo "adding the dpkg architecture $1"
    dpkg --add-architecture "$1"
}
