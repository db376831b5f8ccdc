# shellcheck shell=bash
# Installs the Debian packages a script needs, sourced by the scripts of
# scripts/:
#
#   . "$(dirname "$0")/lib/packages.sh"
#   need_packages WHO "command-or-file:package" ...
#
# Each pair names a command looked up on PATH, or an absolute path that
# must exist, and the package that provides it. Whatever is missing is
# installed with apt-get when run as root; otherwise the script stops
# with one line naming the packages. apt-get waits up to five minutes
# for a dpkg lock held by another process.
need_packages() {
    local who=$1 n what pkg missing=()
    shift
    for n in "$@"; do
        what=${n%%:*} pkg=${n#*:}
        if [[ $what == /* ]]; then
            [[ -e $what ]] || missing+=("$pkg")
        else
            command -v "$what" >/dev/null 2>&1 || missing+=("$pkg")
        fi
    done
    ((${#missing[@]})) || return 0
    mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)
    if [[ $(id -u) != 0 ]]; then
        echo "$who: missing packages: ${missing[*]} (install them as root: apt-get install ${missing[*]})" >&2
        exit 1
    fi
    echo "$who: installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 update
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 \
        install -y --no-install-recommends "${missing[@]}"
}
