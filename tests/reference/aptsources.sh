#!/usr/bin/env bash
# The container's apt sources as xfer rewrites them (lib/aptsources.sh):
# a table of one-line and deb822 inputs with the stanzas they give, then
# a tree whose sources.list.d holds names with a newline and a blank,
# links out of the tree, a FIFO and a directory.
#   aptsources.sh REFERENCE_DIR
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh" "$@"
# shellcheck source=../../reference/lib/guestpath.sh
. "$REF/lib/guestpath.sh"
# shellcheck source=../../reference/lib/aptsources.sh
. "$REF/lib/aptsources.sh"

D='Types: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm\n'
# kind | input (printf %b) | stanzas expected (printf %b, "" for none)
cases=(
    "line|deb http://deb.debian.org/debian bookworm main|${D}Components: main\n\n"
    "line|deb http://deb.debian.org/debian bookworm|${D}\n"
    "line|  deb   http://deb.debian.org/debian   bookworm   main  contrib |${D}Components: main contrib\n\n"
    "line|deb [arch=amd64 trusted=yes signed-by=/usr/share/keyrings/r.gpg] https://r.example/d stable main|Types: deb\nURIs: https://r.example/d\nSuites: stable\nComponents: main\nSigned-By: /usr/share/keyrings/r.gpg\n\n"
    "line|deb [ allow-insecure=yes ] http://deb.debian.org/debian bookworm main|${D}Components: main\n\n"
    "line|deb [signed-by=relative.gpg] http://deb.debian.org/debian bookworm main|${D}Components: main\n\n"
    "line|deb file:/srv/repo ./|"
    "line|deb cdrom:[Debian]/ bookworm main|"
    "line|deb copy:/srv/repo bookworm main|"
    "line|deb ftp://ftp.example/debian bookworm main|"
    "line|deb-src http://deb.debian.org/debian bookworm main|"
    "line|# deb http://deb.debian.org/debian bookworm main|"
    "line|deb http://deb.debian.org/debian bookworm main # and contrib|${D}Components: main\n\n"
    "line|deb http://deb.debian.org/debian bookworm\$(id) main|"
    "line|deb http://deb.debian.org/debian bookworm ma;in|"
    "line|deb http://deb.debian.org/'x bookworm main|"
    "line|deb http://deb.debian.org/debian bookworm main\ndeb file:/x y z\ndeb http://deb.debian.org/debian bookworm-updates main|${D}Components: main\n\nTypes: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm-updates\nComponents: main\n\n"
    "deb822|Types: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\n|${D}Components: main\n\n"
    "deb822|Types: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm|${D}\n"
    "deb822|types: deb deb-src\nURIS: file:/srv/r http://deb.debian.org/debian cdrom:/x\nSuites: bookworm\nComponents: main\nTrusted: yes\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n|${D}Components: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\n"
    "deb822|Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm\n|"
    "deb822|Types: deb\nURIs: file:/srv/r\nSuites: bookworm\n|"
    "deb822|Types: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nEnabled: no\n\nTypes: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm-updates\nEnabled: yes\n|Types: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm-updates\n\n"
    "deb822|# Types: deb\n# URIs: http://a.example/\nTypes: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nSigned-By:\n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n mDMEY\n -----END PGP PUBLIC KEY BLOCK-----\n|${D}\n"
    "deb822|Types: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm \$(reboot)\n|"
    "deb822|\n\n\nTypes: deb\n\n|"
)
for c in "${cases[@]}"; do
    IFS='|' read -r kind input want <<<"$c"
    got=$(printf '%b\n' "$input" | apt_sanitize "$kind"; echo .)
    want=$(printf '%b' "$want"; echo .)
    check "$kind: $(printf '%b' "$input" | head -n 1)" same "$want" "$got"
done

# A tree: sources.list, and sources.list.d with names apt reads and names
# it ignores. The working directory holds an x.list, which a name split at
# its newline would make us read.
root=$tmp/root
d=$root/etc/apt/sources.list.d
mkdir -p "$d" "$root/etc/apt/elsewhere" "$tmp/cwd"
entry() { echo "deb http://$1.example/debian bookworm main"; }
entry list >"$root/etc/apt/sources.list"
entry newline >"$d/a.list"$'\n'"x.list"
entry blank >"$d/b c.list"
entry cwd >"$tmp/cwd/x.list"
entry outside >"$tmp/outside.list"
entry inside >"$root/etc/apt/elsewhere/in.list"
printf 'Types: deb\nURIs: http://sources.example/debian\nSuites: bookworm\n' >"$d/good.sources"
ln -s "$tmp/outside.list" "$d/absolute-out.list"
ln -s "../../../../../../../../..$tmp/outside.list" "$d/relative-out.list"
ln -s ../elsewhere/in.list "$d/relative-in.list"
ln -s loop.list "$d/loop.list"
mkfifo "$d/fifo.list"
mkdir "$d/dir.list"
entry saved >"$d/old.list.save"
stanza() { printf 'Types: deb\nURIs: http://%s.example/debian\nSuites: bookworm\nComponents: main\n\n' "$1"; }
want=$(stanza list; printf 'Types: deb\nURIs: http://sources.example/debian\nSuites: bookworm\n\n'; stanza inside; echo .)
# A FIFO that were opened would hold the case until its timeout.
got=$(cd "$tmp/cwd" && apt_container_sources "$root"; echo .)
check "a tree: only the files apt reads, inside the tree, never the working directory's" same "$want" "$got"
check "a tree: the file outside is unread" same "$(entry outside)" "$(cat "$tmp/outside.list")"

# Key files: this machine's apt reads a key file by its extension, so each
# copy is named by what it holds (a binary .pgp keyring as trixie ships
# it, an armored key under any name), and only files of the tree are read.
armored=$'-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmDMEZ+Gq1RYJ\n-----END PGP PUBLIC KEY BLOCK-----'
binary=$'\x99\x02\x0d\x04\x60\x04\x1d\x0c'
k=$root/usr/share/keyrings
mkdir -p "$k" "$tmp/keys"
printf '%s' "$binary" >"$k/archive.pgp"
ln -s archive.pgp "$k/archive.gpg"
echo "$armored" >"$k/armored.gpg"
printf '%s' "$binary" >"$k/binary.asc"
echo "$armored" >"$k/armored.asc"
echo "$armored" >"$tmp/outside.asc"
ln -s "$tmp/outside.asc" "$k/out.asc"
# path in the tree | copy expected ("" when refused)
keys=(
    "/usr/share/keyrings/archive.pgp|gpg"
    "/usr/share/keyrings/archive.gpg|gpg"
    "/usr/share/keyrings/armored.gpg|asc"
    "/usr/share/keyrings/binary.asc|gpg"
    "/usr/share/keyrings/armored.asc|asc"
    "/usr/share/keyrings/out.asc|"
    "/usr/share/keyrings/missing.gpg|"
)
n=0
for c in "${keys[@]}"; do
    IFS='|' read -r path ext <<<"$c"
    n=$((n + 1))
    got=$(apt_key_copy "$root" "$path" "$tmp/keys/$n" || true)
    want=${ext:+$tmp/keys/$n.$ext}
    check "key $path: copied as ${want:-nothing}" same "$want" "$got"
    [[ -z $want ]] || check "key $path: the copy holds the key" same "$(cat "$k/${path##*/}")" "$(cat "$got")"
done
check "keys: nothing left of a refused copy" same "" "$(find "$tmp/keys" -name '*.key')"
t=$root/etc/apt/trusted.gpg.d
mkdir -p "$t" "$tmp/trusted"
printf '%s' "$binary" >"$t/a.pgp"
echo "$armored" >"$t/b.asc"
echo "$armored" >"$t/c.gpg"
echo "$armored" >"$t/d.key"
echo "$armored" >"$t/e f.gpg"
ln -s ../../../usr/share/keyrings/archive.pgp "$t/f.pgp"
ln -s "$tmp/outside.asc" "$t/g.asc"
apt_container_keys "$root" "$tmp/trusted"
check "trusted.gpg.d: the keys apt reads, named by what they hold" same \
    "a.pgp.gpg b.asc.asc c.gpg.asc f.pgp.gpg" "$(cd "$tmp/trusted" && find . -type f -printf '%f\n' | LC_ALL=C sort | paste -sd' ')"
finish
