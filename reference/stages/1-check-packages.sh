# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # variables shared with the driver and the other stages
# Stage 1, "Checking packages availability": the snapshot's tree must be
# a Debian-family system with an init; the boot packages it lacks
# (kernel, initramfs tools, GRUB's i386-pc and x86_64-efi modules, a
# resolver when its nameserver is this machine's) must be in the package
# cache, or are fetched into it from the container's own apt sources.
# Sets packages, first and kernel (what stage 5 installs), resolver,
# grubdir and efidir. Nothing of the tree is used in place: what this
# machine's apt reads (the dpkg status, the keys) is copied out of it as
# regular files first.

# os_field FILE NAME: the value of NAME in an os-release file, quotes
# removed. The file is read, never run.
os_field() {
    local v
    v=$(sed -n "s/^$2=//p" "$1" | sed -n '1{s/^["'\'']//; s/["'\'']$//; p}')
    printf '%s\n' "$v"
}

# not_bootable REASON: the tree cannot become a machine.
not_bootable() {
    fail "container $ctid cannot be made bootable: $*"
}

# check_tree: the tree's system, init, package tools and architecture.
check_tree() {
    local osrel=$work/os-release os_id os_like arch=amd64 p init
    guest_read "$src" /etc/os-release >"$osrel" 2>/dev/null ||
        guest_read "$src" /usr/lib/os-release >"$osrel" 2>/dev/null ||
        not_bootable "it has no /etc/os-release"
    os_id=$(os_field "$osrel" ID)
    os_like=$(os_field "$osrel" ID_LIKE)
    case " $os_id $os_like " in
    *" debian "*) ;;
    *) not_bootable "'$os_id' is not a Debian-family system" ;;
    esac
    if ! guest_is_file "$src" /sbin/init || [[ ! -x $GP ]]; then
        not_bootable "it has no /sbin/init"
    fi
    for p in /usr/bin/apt-get /usr/bin/dpkg; do
        guest_is_file "$src" "$p" || not_bootable "it has no $p to install the boot packages"
    done
    if guest_read "$src" /var/lib/dpkg/arch >"$work/arch" 2>/dev/null; then
        read -r arch <"$work/arch" || true
    fi
    [[ $arch == amd64 ]] || not_bootable "its architecture is '$arch', not amd64"
    if ! guest_read "$src" /var/lib/dpkg/status >"$work/apt/status" 2>/dev/null; then
        [[ $GP_ERR != *' is larger than '* ]] || not_bootable "its dpkg status: $GP_ERR"
        not_bootable "it has no dpkg status"
    fi
    init=/sbin/init
    guest_dir "$src" /sbin && init=$(readlink -- "$GP/init" 2>/dev/null) || init=/sbin/init
    say "container $ctid: $(os_field "$osrel" PRETTY_NAME), init $init"
}

# container_sources: the container's apt sources as this machine's apt
# reads them (aptsources.sh), the keys they name and those of
# /etc/apt/trusted.gpg.d copied out of the tree. Sets has_sources.
container_sources() {
    local line n=0 k
    mkdir -p "$work/apt/sources.list.d" "$work/apt/empty" "$work/apt/cache" \
        "$work/apt/keys" "$work/apt/trusted.d"
    : >"$work/apt/sources.list"
    apt_container_sources "$src" >"$work/apt/container.stanzas"
    while IFS= read -r line; do
        case $line in
        "Signed-By: "*)
            n=$((n + 1))
            k=$(apt_key_copy "$src" "${line#Signed-By: }" "$work/apt/keys/$n") &&
                echo "Signed-By: $k"
            ;;
        *) printf '%s\n' "$line" ;;
        esac
    done <"$work/apt/container.stanzas" >"$work/apt/sources.list.d/container.sources"
    has_sources=no
    ! grep -qs '^URIs:' "$work/apt/sources.list.d/container.sources" || has_sources=yes
    apt_container_keys "$src" "$work/apt/trusted.d"
}

# host_apt ARG...: apt of this machine, looking at the container's
# installed packages and sources, with the migration's own lists and
# archives (aptcache.sh), fetching only with the time-outs of a tenant's
# server. Every package file is checked by its SHA256, the hash the pool
# names it by, not by a weaker one the index also gives.
host_apt() {
    apt-get -q -o Dir::Etc::sourcelist="$work/apt/sources.list" \
        -o Dir::Etc::sourceparts="$work/apt/sources.list.d" \
        -o Dir::Etc::trusted="$work/apt/empty/trusted.gpg" \
        -o Dir::Etc::trustedparts="$work/apt/trusted.d" \
        -o Dir::Etc::preferences="$work/apt/empty/preferences" \
        -o Dir::Etc::preferencesparts="$work/apt/empty" \
        -o Dir::State::status="$work/apt/status" \
        -o Dir::State::lists="$work/apt/lists" \
        -o Dir::Cache="$work/apt/cache" \
        -o Dir::Cache::pkgcache="$work/apt/cache/pkgcache.bin" \
        -o Dir::Cache::srcpkgcache="$work/apt/cache/srcpkgcache.bin" \
        -o Dir::Cache::archives="$work/apt/archives" \
        -o Dir::Log="$work/apt" -o Debug::NoLocking=true -o Acquire::ForceHash=SHA256 \
        -o APT::Architecture=amd64 -o APT::Architectures::=amd64 \
        -o APT::Install-Recommends=false -o APT::Get::List-Cleanup=false \
        "${APT_FETCH_OPTIONS[@]}" "$@"
}

# resolver_unit ROOT: the tree has systemd-resolved's unit (from its own
# package, or before Debian 12 from systemd itself).
resolver_unit() {
    guest_is_file "$1" /lib/systemd/system/systemd-resolved.service
}

# drop_optional PACKAGE WHY: an optional boot package left out, with a
# line that says why.
drop_optional() {
    packages=$(echo " $packages " | sed "s/ $1 / /; s/^ //; s/ \$//")
    first=$(echo " $first " | sed "s/ $1 / /; s/^ //; s/ \$//")
    if [[ $1 == "$RESOLVER_PACKAGE" ]]; then
        resolver=no
        ! resolver_unit "$src" || resolver=yes
    fi
    say "$1 left out: $2"
}

# wanted_packages: the package files the boot packages need, as apt's
# lists give them ("NAME SHA256 URI" lines in $work/apt/wanted); fails
# when the lists do not know them. An optional one that the lists do not
# have (systemd-resolved before Debian 12) is left out, when it is all
# that apt cannot find.
wanted_packages() {
    local missing p
    # shellcheck disable=SC2086 # the list of packages
    until host_apt -y --print-uris install $packages >"$work/apt/uris" 2>"$work/apt/plan.log"; do
        cat -- "$work/apt/plan.log" >>"$work/apt/offline.log"
        missing=$(sed -n 's/^E: Unable to locate package \([^ ]*\)$/\1/p' "$work/apt/plan.log" | sort -u)
        [[ -n $missing ]] || return 1
        for p in $missing; do
            [[ " $optional " == *" $p "* && " $packages " == *" $p "* ]] || return 1
        done
        for p in $missing; do
            drop_optional "$p" "the container's apt sources do not have it"
        done
        [[ -n $packages ]] || return 1
    done
    cat -- "$work/apt/plan.log" >>"$work/apt/offline.log"
    apt_uris "$work/apt/uris" >"$work/apt/wanted"
}

# fetch_failed LOG WHAT: the failure of a fetch from the container's
# sources. The line names the source, never what the server or the
# network answered (which would tell a tenant whether a port is open):
# that stays in the log at detail level 2.
fetch_failed() {
    local why=$2 uri
    if ((FETCH_STALL)); then
        # apt may not have said yet where it was: the first source then.
        uri=${FETCH_STALLED:-$(sed -n 's/^URIs: \([^ ]*\).*/\1/p' \
            "$work/apt/sources.list.d/container.sources" | head -n 1)}
        why="the download from $uri stalled (less than $STALL_BYTES bytes in $STALL_SECONDS s)"
    else
        uri=$(grep -oE "^(Err|Ign):[0-9]+ [^ ]+" "$1" | head -n 1 | cut -d' ' -f2)
        [[ -z $uri ]] || why="$why from $uri"
    fi
    if ((level >= 2)); then
        sed 's/^/xfer: apt: /' "$1" >&2 || true
    fi
    fail "the boot packages ($packages) are not available from the container's apt sources: $why"
}

# fetch_packages: the boot packages in the migration's own archives, from
# the pool where it holds them with the SHA256 that the migration's lists
# give, else fetched from the container's sources. Sets from.
fetch_packages() {
    local key dirs
    # The stanzas as the container names them (its key paths, not those of
    # this run), and the keys' contents.
    key=$(cache_key "$work/apt/container.stanzas" "$work/apt/keys" "$work/apt/trusted.d")
    mkdir -p "$work/apt/archives/partial" "$work/apt/lists"
    lists_take "$key" "$work/apt/lists"
    dirs=("$work/apt/lists" "$work/apt/archives")
    from="the package cache"
    if ! wanted_packages; then
        [[ $has_sources == yes ]] ||
            fail "the boot packages ($packages) are not available: the package cache $PKG_CACHE does not hold them and container $ctid has no usable apt sources"
        say "fetching the package lists of the container's apt sources"
        fetch_watched "$work/apt/update.log" "${dirs[@]}" -- host_apt update ||
            fetch_failed "$work/apt/update.log" "cannot fetch their package lists"
        # apt says only in warnings that an index could not be had.
        ! grep -qE '^(E|W): (Failed to fetch|Some index files failed)' "$work/apt/update.log" ||
            fetch_failed "$work/apt/update.log" "cannot fetch their package lists"
        lists_publish "$key" "$work/apt/lists" ||
            say "the package lists could not be kept in $PKG_CACHE"
        wanted_packages ||
            fail "the boot packages ($packages) are not available from the container's apt sources: $(grep -hE '^E: ' "$work/apt/offline.log" | tail -n 1)"
    fi
    pool_take "$work/apt/wanted" "$work/apt/archives" >"$work/apt/missing"
    if [[ -s $work/apt/missing ]]; then
        [[ $has_sources == yes ]] ||
            fail "the boot packages ($packages) are not available: the package cache $PKG_CACHE does not hold them and container $ctid has no usable apt sources"
        say "fetching $(wc -l <"$work/apt/missing") packages from the container's apt sources"
        # shellcheck disable=SC2086 # the list of packages
        fetch_watched "$work/apt/download.log" "${dirs[@]}" -- \
            host_apt -y --download-only install $packages ||
            fetch_failed "$work/apt/download.log" "cannot fetch the packages"
        pool_publish "$work/apt/missing" "$work/apt/archives"
        from="the container's apt sources"
    fi
    # Every file is there, as apt itself sees it, before anything is
    # written to the disk.
    # shellcheck disable=SC2086 # the list of packages
    run host_apt -y --download-only --no-download install $packages \
        >>"$work/apt/offline.log" 2>&1 ||
        fail "the boot packages ($packages) are not available: $(grep -hE '^E: ' "$work/apt/offline.log" | tail -n 1)"
}

# unpack_grub DEB PLATFORM: GRUB's modules for PLATFORM of the package
# file DEB.
unpack_grub() {
    dpkg-deb --fsys-tarfile "$1" | tar -C "$work/grub" -x "./usr/lib/grub/$2"
}

# grub_platform PACKAGE PLATFORM: GRUB's modules for PLATFORM (i386-pc,
# x86_64-efi) for the boot code, those of the package that the guest gets,
# unpacked from the cache, or else the guest's own when it has them
# installed already, copied out of the tree; in the work directory either
# way.
grub_platform() {
    local pkg=$1 platform=$2 deb dir=$work/grub/usr/lib/grub/$2
    mkdir -p "$work/grub"
    deb=
    # The package file the guest gets, checked by the migration's lists.
    [[ ! -s $work/apt/wanted ]] ||
        deb=$(awk -v p="${pkg}_" 'index($1, p) == 1 { print $1; exit }' "$work/apt/wanted")
    if [[ -n $deb && -f $work/apt/archives/$deb ]]; then
        run unpack_grub "$work/apt/archives/$deb" "$platform" ||
            fail "cannot unpack GRUB's $platform modules from $deb"
    elif guest_is_file "$src" "/usr/lib/grub/$platform/kernel.img"; then
        guest_copy_files "$src" "/usr/lib/grub/$platform" "$work/grub" "/usr/lib/grub/$platform" '*' ||
            fail "cannot copy GRUB's $platform modules out of the container: $GP_ERR"
    else
        fail "GRUB's $platform modules ($pkg) are neither in the package cache nor in the container"
    fi
    [[ -f $dir/kernel.img ]] || fail "GRUB's $platform modules hold no kernel image"
}

# grub_modules: both platforms' modules. Sets grubdir (i386-pc) and
# efidir (x86_64-efi).
grub_modules() {
    grub_platform grub-pc-bin i386-pc
    grub_platform grub-efi-amd64-bin x86_64-efi
    grubdir=$work/grub/usr/lib/grub/i386-pc
    efidir=$work/grub/usr/lib/grub/x86_64-efi
    [[ -f $grubdir/boot.img ]] || fail "GRUB's i386-pc modules hold no boot image"
}

# installed_of STATUS: the packages that a dpkg status file has installed.
installed_of() {
    awk '/^Package: / { p = $2 } /^Status: .* installed$/ { print p }' "$1" | LC_ALL=C sort -u
}

# host_nameserver_named: the container's resolv.conf names this machine's
# own nameserver (what a container manager gives its containers), which a
# machine on another network cannot use.
host_nameserver_named() {
    local ours theirs
    guest_read "$src" /etc/resolv.conf >"$work/resolv.conf" 2>/dev/null || return 1
    theirs=$(sed -n 's/^nameserver[[:space:]]\{1,\}\([^[:space:]]*\).*/\1/p' "$work/resolv.conf" | sort -u)
    ours=$(sed -n 's/^nameserver[[:space:]]\{1,\}\([^[:space:]]*\).*/\1/p' /etc/resolv.conf 2>/dev/null | sort -u)
    [[ -n $theirs && -n $ours ]] && [[ -z $(comm -23 <(echo "$theirs") <(echo "$ours")) ]]
}

# plan_packages: of the boot packages, those the container lacks; nothing
# it has is named, so nothing it has is upgraded for its own sake. Sets
# first, kernel (the two installation steps), optional and packages.
plan_packages() {
    local p
    installed_of "$work/apt/status" >"$work/apt/installed"
    first='' kernel='' optional=$OPTIONAL_PACKAGES
    resolver=no
    if host_nameserver_named; then
        resolver=yes
        FIRST_PACKAGES+=" $RESOLVER_PACKAGE"
        optional+=" $RESOLVER_PACKAGE"
    fi
    for p in $FIRST_PACKAGES; do
        grep -qx -- "$p" "$work/apt/installed" || first+=${first:+ }$p
    done
    grep -qx -- "$KERNEL_PACKAGE" "$work/apt/installed" || kernel=$KERNEL_PACKAGE
    packages="$first${kernel:+ $kernel}"
    packages=${packages# }
}

# upgrades: the container's packages that installing $packages would
# upgrade, "NAME OLD NEW" a line (apt's simulation).
upgrades() {
    # shellcheck disable=SC2086 # the list of packages
    run host_apt -s install $packages >"$work/apt/simulate.log" 2>&1 || return 1
    sed -n 's/^Inst \([^ ]*\) \[\([^]]*\)\] (\([^ ]*\) .*/\1 \2 \3/p' "$work/apt/simulate.log"
}

# drop_upgrading_optional: an optional boot package whose installation
# would upgrade what the container has is left out (zstd wants its own
# libzstd1, systemd-resolved its systemd); what the required ones need is
# installed, and named.
drop_upgrading_optional() {
    local up p
    [[ -n $packages ]] || return 0
    up=$(upgrades) || fail "apt cannot plan the installation of $packages: $(grep -E '^E: ' "$work/apt/simulate.log" | head -n 1)"
    for p in $optional; do
        [[ -n $up ]] || break
        [[ " $packages " == *" $p "* ]] || continue
        drop_optional "$p" "installing it would upgrade the container's $(echo "$up" | cut -d' ' -f1 | paste -sd' ')"
        up=$(upgrades) || fail "apt cannot plan the installation of $packages"
    done
    [[ -z $up ]] || say "upgraded because the boot packages need it: $(echo "$up" | awk '{ printf "%s%s %s -> %s", NR > 1 ? ", " : "", $1, $2, $3 }')"
}

stage_check_packages() {
    mkdir -p "$work/apt"
    check_tree
    container_sources
    plan_packages
    [[ $has_sources == no ]] ||
        apt_refuse_local "$work/apt/sources.list.d/container.sources"
    mkdir -p "$PKG_CACHE"
    if [[ -n $packages ]]; then
        fetch_packages
        drop_upgrading_optional
    else
        from="the container, which has them all"
    fi
    grub_modules
    say "boot packages (${packages:-none missing}) available from $from"
    [[ -z $packages ]] || bootset_plan
}
