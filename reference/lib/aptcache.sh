# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # work, level and the options are the program's
# The shared package cache, used by many tenants' migrations, none of
# which trusts what another one put there. Read by xfer from
# /usr/share/libhxnbdmig/lib/aptcache.sh.
#
#   PKG_CACHE/pool/SHA256.deb   package files, each named by its SHA256
#   PKG_CACHE/lists/KEY/        apt's lists, one directory per set of
#                               sources and keys (KEY: their SHA256)
#   PKG_CACHE/lock              held only while lists are published
#
# A migration works in directories of its own (its lists, its archives)
# and takes from the pool only a file whose SHA256 is the one its own
# lists give for the package: those lists were fetched for exactly its
# sources and checked by apt against exactly its keys. What it fetches is
# published afterwards by a rename, so no lock is held while a download
# runs and a stalled server of one tenant holds up no other migration.
#
# The sources a tenant names are refused before any fetch when they name
# this machine: loopback, link-local and unspecified addresses, and every
# address of this machine's own interfaces.

# addr_v6_words ADDR: an IPv6 address as eight 4-digit lowercase hex
# words separated by blanks (an embedded dotted IPv4 tail converted), or
# nothing when ADDR is not one.
addr_v6_words() {
    local a=${1,,} head tail w out=() hw=() tw=() n i
    [[ $a == *:* && $a =~ ^[0-9a-f:.]+$ ]] || return 0
    # A dotted IPv4 tail becomes two words.
    if [[ $a =~ ^(.*:)([0-9]+)\.([0-9]+)\.([0-9]+)\.([0-9]+)$ ]]; then
        for i in 2 3 4 5; do ((BASH_REMATCH[i] <= 255)) || return 0; done
        a=${BASH_REMATCH[1]}$(printf '%x:%x' $((BASH_REMATCH[2] * 256 + BASH_REMATCH[3])) \
            $((BASH_REMATCH[4] * 256 + BASH_REMATCH[5])))
    fi
    if [[ $a == *::* ]]; then
        head=${a%%::*} tail=${a#*::}
        [[ $tail != *::* ]] || return 0
        [[ -z $head ]] || IFS=: read -ra hw <<<"$head"
        [[ -z $tail ]] || IFS=: read -ra tw <<<"$tail"
        n=$((8 - ${#hw[@]} - ${#tw[@]}))
        ((n >= 1)) || return 0
        out=("${hw[@]}")
        for ((i = 0; i < n; i++)); do out+=(0); done
        out+=("${tw[@]}")
    else
        IFS=: read -ra out <<<"$a"
    fi
    ((${#out[@]} == 8)) || return 0
    local res=()
    for w in "${out[@]}"; do
        [[ $w =~ ^[0-9a-f]{1,4}$ ]] || return 0
        res+=("$(printf '%04x' "0x$w")")
    done
    echo "${res[*]}"
}

# addr_v4_ok ADDR: ADDR is an IPv4 address in the dotted decimal form
# getent prints (no leading zeros: "0177.0.0.1" is 127.0.0.1 to the C
# library, so such forms are never read here but resolved by it).
addr_v4_ok() {
    local o='(0|[1-9][0-9]{0,2})'
    [[ $1 =~ ^$o\.$o\.$o\.$o$ ]] || return 1
    for o in 1 2 3 4; do ((BASH_REMATCH[o] <= 255)) || return 1; done
}

# addr_class ADDR: "loopback", "link-local", "unspecified", "multicast"
# or "other" for an IPv4 or IPv6 address; "invalid" for anything else.
# An IPv6 address that carries an IPv4 one (mapped ::ffff:a.b.c.d,
# compatible ::a.b.c.d, NAT64 64:ff9b::a.b.c.d) is judged by it.
addr_class() {
    local a=$1 w v4
    if addr_v4_ok "$a"; then
        IFS=. read -r o1 o2 _ _ <<<"$a"
        o1=$((10#$o1)) o2=$((10#$o2))
        if ((o1 == 127)); then echo loopback
        elif ((o1 == 169 && o2 == 254)); then echo link-local
        elif ((o1 == 0)); then echo unspecified
        elif ((o1 >= 224)); then echo multicast
        else echo other
        fi
        return
    fi
    w=$(addr_v6_words "$a")
    [[ -n $w ]] || { echo invalid; return; }
    case $w in
    "0000 0000 0000 0000 0000 0000 0000 0001") echo loopback; return ;;
    "0000 0000 0000 0000 0000 0000 0000 0000") echo unspecified; return ;;
    fe[89ab]*) echo link-local; return ;;
    ff*) echo multicast; return ;;
    esac
    v4=
    case $w in
    "0000 0000 0000 0000 0000 ffff "*) v4=${w#0000 0000 0000 0000 0000 ffff } ;;
    "0000 0000 0000 0000 0000 0000 "*) v4=${w#0000 0000 0000 0000 0000 0000 } ;;
    "0064 ff9b 0000 0000 0000 0000 "*) v4=${w#0064 ff9b 0000 0000 0000 0000 } ;;
    esac
    if [[ -n $v4 ]]; then
        local hi=$((16#${v4% *})) lo=$((16#${v4#* }))
        addr_class "$((hi >> 8)).$((hi & 255)).$((lo >> 8)).$((lo & 255))"
        return
    fi
    echo other
}

# addr_same A B: two addresses of the same family that are equal.
addr_same() {
    if addr_v4_ok "$1" || addr_v4_ok "$2"; then
        addr_v4_ok "$1" && addr_v4_ok "$2" || return 1
        local x y
        IFS=. read -ra x <<<"$1"
        IFS=. read -ra y <<<"$2"
        ((10#${x[0]} == 10#${y[0]} && 10#${x[1]} == 10#${y[1]} &&
            10#${x[2]} == 10#${y[2]} && 10#${x[3]} == 10#${y[3]}))
        return
    fi
    local wa wb
    wa=$(addr_v6_words "$1") wb=$(addr_v6_words "$2")
    [[ -n $wa && $wa == "$wb" ]]
}

# uri_host URI: the host of an http or https URI, IPv6 brackets removed;
# fails for anything else.
uri_host() {
    local rest=${1#*://}
    [[ $1 =~ ^[Hh][Tt][Tt][Pp][Ss]?:// ]] || return 1
    rest=${rest%%/*}
    rest=${rest##*@}
    if [[ $rest == \[*\]* ]]; then
        rest=${rest#\[}
        rest=${rest%%\]*}
    else
        rest=${rest%%:*}
    fi
    [[ -n $rest ]] || return 1
    printf '%s\n' "$rest"
}

# local_addresses: this machine's own addresses, one a line (every
# interface, and what its own name resolves to).
local_addresses() {
    ip -o addr show 2>/dev/null | awk '{ sub(/\/.*/, "", $4); print $4 }'
    getent ahosts "$(hostname 2>/dev/null)" 2>/dev/null | awk '{ print $1 }'
}

# host_refusal HOST LOCALS: why HOST must not be fetched from (one
# phrase), or nothing when it may. HOST, a name or an address in any form
# apt would take, is resolved by the C library as apt resolves it, and
# every address it gives is judged; LOCALS is a file of this machine's
# addresses.
host_refusal() {
    local host=$1 locals=$2 addrs a c l
    [[ $host =~ ^[A-Za-z0-9.:-]+$ ]] || { echo "is not a host name or address"; return; }
    case ${host,,} in
    localhost | localhost.* | *.localhost | *.localhost.) echo "names this machine"; return ;;
    esac
    addrs=$(timeout 10 getent ahosts "$host" 2>/dev/null | awk '{ print $1 }' | sort -u) || addrs=
    # A name that does not resolve cannot reach anything; apt will say
    # that it cannot fetch from it.
    [[ -n $addrs ]] || return 0
    for a in $addrs; do
        c=$(addr_class "$a")
        case $c in
        loopback | link-local | unspecified | multicast)
            echo "resolves to a $c address"
            return
            ;;
        invalid)
            echo "resolves to $a, which is not an address"
            return
            ;;
        esac
        while IFS= read -r l; do
            [[ -n $l ]] || continue
            if addr_same "$a" "$l"; then
                echo "resolves to an address of this machine"
                return
            fi
        done <"$locals"
    done
}

# apt_refuse_local SOURCES: fails naming the first URI of the deb822
# stanzas in file SOURCES whose host is this machine or a loopback or
# link-local address, before anything is fetched.
apt_refuse_local() {
    local line uri host why locals=$work/apt/local-addresses
    local_addresses >"$locals"
    while IFS= read -r line; do
        [[ $line == "URIs: "* ]] || continue
        for uri in ${line#URIs: }; do
            host=$(uri_host "$uri") || fail "the container's apt source $uri is not an http or https URI"
            why=$(host_refusal "$host" "$locals")
            [[ -z $why ]] ||
                fail "the container's apt source $uri is refused: its host $host $why"
        done
    done <"$1"
}

# cache_key SOURCES KEYDIR...: the SHA256 that names the lists directory
# of exactly these sources and keys.
cache_key() {
    local sources=$1 d
    shift
    {
        echo "sources"
        cat -- "$sources"
        for d in "$@"; do
            [[ -d $d ]] || continue
            (cd "$d" && find . -maxdepth 1 -type f -print0 | LC_ALL=C sort -z |
                xargs -0r sha256sum --)
        done
    } | sha256sum | cut -d' ' -f1
}

# apt_uris FILE: apt's --print-uris lines ('URI' NAME SIZE SHA256:HEX) read
# as "NAME HEX URI" lines; a line without a SHA256 is an error (apt's
# index gave no hash to check the file against).
apt_uris() {
    local uri name size hash
    while read -r uri name size hash; do
        [[ $uri == \'*\' ]] || continue
        uri=${uri#\'} uri=${uri%\'}
        [[ $name =~ ^[A-Za-z0-9.+~%_:-]+\.deb$ && $size =~ ^[0-9]+$ ]] || return 1
        [[ $hash =~ ^SHA256:([0-9a-f]{64})$ ]] || return 1
        printf '%s %s %s\n' "$name" "${BASH_REMATCH[1]}" "$uri"
    done <"$1"
}

# sha256_of FILE
sha256_of() {
    sha256sum -- "$1" | cut -d' ' -f1
}

# pool_take WANTED ARCHIVES: every package of WANTED ("NAME HEX URI"
# lines) whose file the pool holds with exactly that SHA256 is linked
# into the directory ARCHIVES under its name; prints those still to be
# fetched, in the same form.
pool_take() {
    local name hex uri p sum
    local -A good=()
    # The pool's files that WANTED names, hashed side by side.
    while read -r sum p; do
        [[ $p != "$PKG_CACHE/pool/$sum.deb" ]] || good[$sum]=1
    done < <(while read -r name hex uri; do
        p=$PKG_CACHE/pool/$hex.deb
        [[ ! -f $p || -L $p ]] || printf '%s\0' "$p"
    done <"$1" | xargs -0r -n 8 -P "$(nproc)" sha256sum --)
    while read -r name hex uri; do
        p=$PKG_CACHE/pool/$hex.deb
        if [[ -n ${good[$hex]:-} ]] &&
            { ln -f -- "$p" "$2/$name" 2>/dev/null || cp -- "$p" "$2/$name"; }; then
            continue
        fi
        printf '%s %s %s\n' "$name" "$hex" "$uri"
    done <"$1"
}

# pool_publish FETCHED ARCHIVES: what was fetched into ARCHIVES, checked
# once more against its SHA256, is put into the pool by a rename; files
# of the same name and hash from other migrations are the same bytes.
pool_publish() {
    local name hex uri f tmp
    mkdir -p -- "$PKG_CACHE/pool"
    while read -r name hex uri; do
        f=$2/$name
        if [[ ! -f $f || -L $f ]] || [[ $(sha256_of "$f") != "$hex" ]]; then
            continue
        fi
        tmp=$(mktemp "$PKG_CACHE/pool/.new.XXXXXX") || continue
        if cp -- "$f" "$tmp" && chmod 0644 -- "$tmp" && mv -f -- "$tmp" "$PKG_CACHE/pool/$hex.deb"; then
            continue
        fi
        rm -f -- "$tmp"
    done <"$1"
}

# lists_take KEY DIR: the cached lists of KEY copied into DIR.
lists_take() {
    local from=$PKG_CACHE/lists/$1
    mkdir -p -- "$2/partial"
    [[ -d $from && ! -L $from ]] || return 0
    cp -a -- "$from/." "$2/" 2>/dev/null || true
    rm -rf -- "$2/partial" "$2/lock"
    mkdir -p -- "$2/partial"
}

# lists_publish KEY DIR: the lists in DIR become the cached lists of KEY,
# in place of the old ones at once (the lock is held for the renames
# only).
lists_publish() {
    local dest=$PKG_CACHE/lists/$1 new old
    mkdir -p -- "$PKG_CACHE/lists"
    new=$(mktemp -d "$PKG_CACHE/lists/.new.XXXXXX") || return 1
    old=$PKG_CACHE/lists/.old.$$
    if ! cp -a -- "$2/." "$new/"; then
        rm -rf -- "$new"
        return 1
    fi
    rm -rf -- "$new/partial" "$new/lock"
    (
        flock -w 60 9 || exit 1
        rm -rf -- "$old"
        [[ ! -e $dest ]] || mv -T -- "$dest" "$old"
        mv -T -- "$new" "$dest"
    ) 9>"$PKG_CACHE/lock" || { rm -rf -- "$new"; return 1; }
    rm -rf -- "$old"
}

# Fetching: apt's own time-outs for each connection and read, no retries,
# no redirects (a server named by a tenant could send apt on to this
# machine's own services).
APT_FETCH_OPTIONS=(-o Acquire::http::Timeout=30 -o Acquire::https::Timeout=30
    -o Acquire::Retries=0 -o Acquire::http::AllowRedirect=false
    -o Acquire::https::AllowRedirect=false -o Acquire::Queue-Mode=access)
# A download that brings less than STALL_BYTES in STALL_SECONDS has
# stalled: a server can keep every read alive with a byte now and then.
STALL_BYTES=65536
STALL_SECONDS=30

# bytes_in DIR...: the bytes of every file under the directories.
bytes_in() {
    du -sbc -- "$@" 2>/dev/null | tail -n 1 | cut -f1
}

# fetch_watched LOG DIR... -- COMMAND...: runs COMMAND as a job (run),
# output to LOG, and ends it when the files under DIRs stop growing; a
# stalled fetch returns 124 and sets FETCH_STALL to 1 and FETCH_STALLED
# to the URI apt said it was on, if it said.
FETCH_STALL=0 FETCH_STALLED=
fetch_watched() {
    local log=$1 dirs=() pid rc=0 last now mark waited=0
    shift
    while [[ $1 != -- ]]; do
        dirs+=("$1")
        shift
    done
    shift
    "$@" >"$log" 2>&1 &
    pid=$!
    undo_push stop_job "$pid"
    last=$(bytes_in "${dirs[@]}")
    mark=$SECONDS
    while kill -0 "$pid" 2>/dev/null; do
        sleep 1 &
        wait $! || true
        now=$(bytes_in "${dirs[@]}")
        if ((now - last >= STALL_BYTES)); then
            last=$now mark=$SECONDS
        elif ((SECONDS - mark >= STALL_SECONDS)); then
            FETCH_STALL=1
            FETCH_STALLED=$(grep -oE "(Get|Ign|Hit):[0-9]+ [^ ]+" "$log" | tail -n 1 | cut -d' ' -f2) || true
            stop_job "$pid"
            waited=1
            break
        fi
    done
    undo_drop stop_job
    ((waited == 0)) || return 124
    wait "$pid" || rc=$?
    return "$rc"
}
