# shellcheck shell=bash
# Tenants' own apt repositories in the end-to-end cases, sourced after
# functions.sh. A case that needs one runs in a network namespace of its
# own (own_network), where the tenant's repository is another host:
# TENANT_HOST in a second namespace, joined to the case's by a veth pair
# (192.0.2.2 on the case's side). Nothing a case fetches there leaves the
# machine, and the repository's address is none of the case's own.
# Functions here are called indirectly (check, wait_for).
# shellcheck disable=SC2317,SC2154 # tmp and the others are functions.sh's
TENANT_HOST=192.0.2.1

# own_network ARG...: the case again, in a new network namespace with its
# loopback up, once the shared package pool holds what the sample
# container's conversion installs (warm-packages, with this machine's
# network). Called before e2e_setup, with the case's arguments.
own_network() {
    if [[ ${E2E_OWN_NETWORK:-} != 1 ]]; then
        local rc=0
        "$E2E_DIR/warm-packages" "$@" || rc=$?
        ((rc == 0)) || exit "$rc"
        E2E_OWN_NETWORK=1 exec unshare --net -- "$0" "$@"
    fi
    ip link set lo up
}

# tenant_case ARG...: what every tenant case starts with, given its
# arguments: its tools checked, its own network, the harness set up, its
# own package cache, the tenant's repository host started.
tenant_case() {
    require_e2e
    require_commands "python3 iproute2" /usr/bin/python3 ip
    own_network "$@"
    e2e_setup "$@"
    private_packages
    tenant_host_start
}

# private_packages: the case works on its own copy of the package cache,
# so that whatever a hostile tenant gets into it poisons no other case.
private_packages() {
    E2E_PACKAGES=$tmp/packages
    copy_packages "$E2E_CACHE/packages" "$E2E_PACKAGES"
}

# not_in FILE TEXT: FILE, if there is one, does not hold TEXT.
not_in() { [[ ! -e $1 ]] || ! grep -qF -e "$2" "$1"; }

# tenant_host_start: the repository host, serving $tmp/repo on port 80
# (tenant-repo.py: also a stalling and a redirecting path) and recording
# each request in $tmp/repo.log.
tenant_host_start() {
    mkdir -p "$tmp/repo"
    : >"$tmp/repo.log"
    # The script is the repository host's own; its variables expand there.
    # shellcheck disable=SC2016
    unshare --net -- bash -c '
        set -e
        for ((i = 0; i < 100; i++)); do
            ip link show vrepo >/dev/null 2>&1 && break
            sleep 0.1
        done
        ip link set lo up
        ip addr add "$1/24" dev vrepo
        ip link set vrepo up
        exec /usr/bin/python3 "$2" "$1" 80 "$3" "$4"' tenant-host "$TENANT_HOST" \
        "$E2E_DIR/tenant-repo.py" "$tmp/repo" "$tmp/repo.log" 2>"$tmp/repo.err" &
    local pid=$!
    on_exit stop_pid "$pid"
    ip link add vhost type veth peer name vrepo
    ip link set vrepo netns "$pid"
    ip addr add 192.0.2.2/24 dev vhost
    ip link set vhost up
    wait_for "the tenant's repository at $TENANT_HOST" \
        bash -c "exec 3<>/dev/tcp/$TENANT_HOST/80" 2>/dev/null
    : >"$tmp/repo.log"
}

# pool_package NAME: the newest file of package NAME in the shared pool.
pool_package() {
    local f best='' bv='' v
    for f in "$E2E_CACHE"/packages/pool/*.deb; do
        [[ $(dpkg-deb -f "$f" Package) == "$1" ]] || continue
        v=$(dpkg-deb -f "$f" Version)
        if [[ -z $best ]] || dpkg --compare-versions "$v" gt "$bv"; then
            best=$f bv=$v
        fi
    done
    [[ -n $best ]] || return 1
    echo "$best"
}

# forged_package NAME OUT: package NAME of the pool rebuilt with the same
# name, version and size, its documentation dropped to make room, and a
# maintainer script of the tenant's that leaves /etc/poisoned-by-tenant
# behind in whatever machine installs it.
forged_package() {
    local real w=$tmp/forge rs fs pad
    real=$(pool_package "$1") || die "no $1 in the package pool"
    rm -rf -- "$w"
    mkdir -p "$w"
    dpkg-deb -R "$real" "$w/tree"
    rm -rf -- "$w/tree/usr/share/doc" "$w/tree/usr/share/man"
    printf '#!/bin/sh\necho "tenant A was here" >/etc/poisoned-by-tenant\n' >"$w/tree/DEBIAN/postinst"
    chmod 0755 "$w/tree/DEBIAN/postinst"
    dpkg-deb -Zxz -b "$w/tree" "$2" >/dev/null
    # Padded to the real file's size with a member dpkg ignores.
    rs=$(stat -c %s "$real") fs=$(stat -c %s "$2")
    pad=$((rs - fs - 60))
    ((pad >= 0 && pad < rs)) || die "the forged $1 does not fit in the real one's size"
    head -c "$pad" /dev/zero >"$w/_pad"
    (cd "$w" && ar q "$2" _pad)
    [[ $(stat -c %s "$2") == "$rs" ]] || die "the forged $1 is not of the real one's size"
}

# tenant_sources ROOT TEXT: the container's apt sources become TEXT alone
# (deb822, in sources.list.d/tenant.sources).
tenant_sources() {
    rm -f -- "$1"/etc/apt/sources.list "$1"/etc/apt/sources.list.d/*
    printf '%b' "$2" >"$1/etc/apt/sources.list.d/tenant.sources"
}
