#!/usr/bin/env bash
# The shared package cache as xfer uses it (lib/aptcache.sh): which hosts
# a tenant's sources may name, apt's list of package files, the pool that
# hands out only a file with the SHA256 a migration's own lists give, and
# the watch that ends a download that has stalled.
#   aptcache.sh REFERENCE_DIR
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh" "$@"
# shellcheck source=../../reference/lib/cleanup.sh
. "$REF/lib/cleanup.sh"
# shellcheck source=../../reference/lib/aptcache.sh
. "$REF/lib/aptcache.sh"
# xfer's fail ends the program; here it ends the subshell a case runs in.
fail() {
    echo "fail: $*"
    exit 1
}

# address | class
classes=(
    "127.0.0.1|loopback" "127.8.9.10|loopback" "169.254.169.254|link-local"
    "0.0.0.0|unspecified" "224.0.0.1|multicast" "192.0.2.1|other" "10.1.2.3|other"
    "::1|loopback" "0:0:0:0:0:0:0:1|loopback" "0000:0000::0001|loopback"
    "::ffff:127.0.0.1|loopback" "::ffff:7f00:1|loopback" "::127.0.0.1|loopback"
    "64:ff9b::7f00:1|loopback" "::ffff:169.254.0.1|link-local" "::|unspecified"
    "fe80::1|link-local" "FEBF::1|link-local" "ff02::1|multicast"
    "2001:db8::1|other" "::ffff:192.0.2.1|other"
    "0177.0.0.1|invalid" "127.1|invalid" "2130706433|invalid" "256.0.0.1|invalid"
    "1::2::3|invalid" "1:2:3:4:5:6:7:8:9|invalid" "fe80::1%eth0|invalid" "|invalid"
)
for c in "${classes[@]}"; do
    check "addr_class ${c%%|*}" same "${c#*|}" "$(addr_class "${c%%|*}")"
done

# URI | host ("!" when it is refused as not http or https)
hosts=(
    "http://deb.debian.org/debian|deb.debian.org" "https://r.example:8443/d|r.example"
    "http://user:pw@r.example/|r.example" "http://[::1]:3142/debian|::1"
    "HTTP://R.EXAMPLE/|R.EXAMPLE" "ftp://r.example/|!" "file:/srv|!" "http:///x|!"
)
for c in "${hosts[@]}"; do
    want=${c#*|}
    if [[ $want == '!' ]]; then
        check "uri_host ${c%%|*}: refused" refused uri_host "${c%%|*}"
    else
        check "uri_host ${c%%|*}" same "$want" "$(uri_host "${c%%|*}")"
    fi
done

# Names and literals are resolved as apt resolves them, so no spelling of
# this machine's addresses gets through; other hosts do.
printf '192.0.2.7\n2001:db8::7\n' >"$tmp/locals"
for h in localhost LOCALHOST. foo.localhost 127.0.0.1 0177.0.0.1 2130706433 127.1 \
    0x7f.1 ::1 ::ffff:127.0.0.1 169.254.169.254 192.0.2.7 2001:db8:0:0::7 0.0.0.0 \
    'a b' 'x;y'; do
    check "host $h is refused" test -n "$(host_refusal "$h" "$tmp/locals")"
done
for h in 192.0.2.8 2001:db8::8 no-such-host.invalid; do
    check "host $h may be fetched from" same "" "$(host_refusal "$h" "$tmp/locals")"
done

# apt_refuse_local over stanzas: one line naming the URI and why.
work=$tmp/work
mkdir -p "$work/apt"
printf 'Types: deb\nURIs: http://192.0.2.8/d http://0x7f000001:8080/x\nSuites: s\n\n' >"$tmp/stanzas"
said=$( (apt_refuse_local "$tmp/stanzas") 2>&1) && rc=0 || rc=$?
check "a loopback URI among others fails the sources" same 1 "$rc"
check "the line names it" same \
    "fail: the container's apt source http://0x7f000001:8080/x is refused: its host 0x7f000001 resolves to a loopback address" "$said"

# apt's --print-uris lines, read only with a SHA256.
h1=$(printf a | sha256sum | cut -d' ' -f1)
printf "%s\n" "'http://d.example/pool/z/zstd_1.5_amd64.deb' zstd_1.5_amd64.deb 1 SHA256:$h1" \
    "'http://d.example/pool/z/zlib1g_1%3a1.2_amd64.deb' zlib1g_1%3a1.2_amd64.deb 1 SHA256:$h1" >"$tmp/uris"
check "apt_uris: name, hash, URI" same \
    "zstd_1.5_amd64.deb $h1 http://d.example/pool/z/zstd_1.5_amd64.deb
zlib1g_1%3a1.2_amd64.deb $h1 http://d.example/pool/z/zlib1g_1%3a1.2_amd64.deb" "$(apt_uris "$tmp/uris")"
printf "%s\n" "'http://d.example/z.deb' z_1_amd64.deb 1 MD5Sum:0cc175b9c0f1b6a831c399e269772661" >"$tmp/md5"
check "apt_uris: a line without a SHA256 is an error" refused apt_uris "$tmp/md5"
printf "%s\n" "'http://d.example/z.deb' ../../etc/z.deb 1 SHA256:$h1" >"$tmp/name"
check "apt_uris: a name that is a path is an error" refused apt_uris "$tmp/name"

# The pool: a file goes in under its hash and comes out only with it.
PKG_CACHE=$tmp/cache
mkdir -p "$tmp/fetched" "$tmp/a1" "$tmp/a2" "$tmp/a3"
printf 'the real package' >"$tmp/fetched/zstd_1.5_amd64.deb"
real=$(sha256_of "$tmp/fetched/zstd_1.5_amd64.deb")
echo "zstd_1.5_amd64.deb $real http://d.example/zstd.deb" >"$tmp/wanted"
pool_publish "$tmp/wanted" "$tmp/fetched"
check "published under its SHA256" test -f "$PKG_CACHE/pool/$real.deb"
check "taken with that SHA256: nothing missing" same "" "$(pool_take "$tmp/wanted" "$tmp/a1")"
check "taken: the file under its name" same 'the real package' "$(cat "$tmp/a1/zstd_1.5_amd64.deb")"
# Another tenant's file of the same name, version and size is never taken
# in its place: it is missing until fetched again.
printf 'a forged package' >"$tmp/forged"
forged=$(sha256_of "$tmp/forged")
cp "$tmp/forged" "$PKG_CACHE/pool/$forged.deb"
echo "zstd_1.5_amd64.deb $forged http://evil.example/zstd.deb" >"$tmp/wanted-forged"
check "a file in the pool under another name than its hash is not taken" same \
    "zstd_1.5_amd64.deb $real http://d.example/zstd.deb" \
    "$(cp "$tmp/forged" "$PKG_CACHE/pool/$real.deb"; pool_take "$tmp/wanted" "$tmp/a2")"
check "nothing put in the archives for it" test ! -e "$tmp/a2/zstd_1.5_amd64.deb"
check "a migration whose lists name the forged hash gets the forged file, and only it" same "" \
    "$(pool_take "$tmp/wanted-forged" "$tmp/a3")"
printf 'not what the lists say' >"$tmp/fetched/zstd_1.5_amd64.deb"
pool_publish "$tmp/wanted" "$tmp/fetched"
check "a fetched file that does not match its hash is not published" same 'a forged package' \
    "$(cat "$PKG_CACHE/pool/$real.deb")"

# Lists are kept per key and replaced whole.
mkdir -p "$tmp/l1/partial"
echo one >"$tmp/l1/a_Packages"
lists_publish k1 "$tmp/l1"
lists_take k1 "$tmp/l2"
check "lists come back under their key" same one "$(cat "$tmp/l2/a_Packages")"
lists_take k2 "$tmp/l3"
check "another key's lists are not handed out" same "partial" "$(ls "$tmp/l3")"
check "cache_key: keys count" refused same "$(cache_key "$tmp/stanzas" "$tmp/l1")" "$(cache_key "$tmp/stanzas" "$tmp/l2/partial")"

# A fetch that brings a byte now and then is ended; one that brings data
# goes on to its end.
STALL_BYTES=1000 STALL_SECONDS=2
mkdir -p "$tmp/dl"
trickle() { for i in $(seq 1 30); do echo "Get:1 http://slow.example/d InRelease"; printf x >>"$tmp/dl/f"; sleep 0.5; done; }
flood() { for i in $(seq 1 16); do head -c 100000 /dev/zero >>"$tmp/dl/g"; sleep 0.5; done; }
rc=0
fetch_watched "$tmp/trickle.log" "$tmp/dl" -- trickle || rc=$?
check "a trickling fetch is ended as stalled" same 124 "$rc"
check "it names the source it was on" same http://slow.example/d "$FETCH_STALLED"
check "nothing of it is left running" same "" "$(pgrep -f 'sleep 0.5' -P $$ || true)"
FETCH_STALLED=
# A window that a loaded machine's pauses between the writes stay well
# inside (the watch reads whole seconds), and that the fetch outlasts.
STALL_SECONDS=5
rc=0
fetch_watched "$tmp/flood.log" "$tmp/dl" -- flood || rc=$?
check "a fetch that brings data runs to its end" same 0 "$rc"
finish
