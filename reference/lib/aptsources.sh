# shellcheck shell=bash
# A container's apt sources, read and rewritten into a form that cannot
# reach this machine's files; read by xfer from
# /usr/share/libhxnbdmig/lib/aptsources.sh, after guestpath.sh.
#
# Only deb entries with http and https URIs are kept, with their suites,
# components and a Signed-By key path, as deb822 stanzas:
#
#   Types: deb
#   URIs: URI...
#   Suites: SUITE...
#   Components: COMPONENT...      (when there are any)
#   Signed-By: /GUEST/PATH        (when it names a file)
#
# Every other option (trusted=yes, allow-insecure, ...) is dropped, and so
# are other schemes (file:, cdrom:, copy:, ...), deb-src, disabled
# stanzas and entries whose words hold anything unusual.

# apt_sanitize KIND: the sources file on standard input, KIND "line" (the
# one-line form of sources.list and *.list) or "deb822" (*.sources),
# printed as the stanzas above.
apt_sanitize() {
    awk -v kind="$1" '
    function uri_ok(u) { return u ~ /^https?:\/\/[][A-Za-z0-9._~%+:@\/-]+$/ }
    function word_ok(w) { return w ~ /^[A-Za-z0-9._~+\/-]+$/ }
    function emit(t, u, s, c, k,   n, i, a, out) {
        if (t !~ /(^| )deb( |$)/) return
        n = split(u, a, " "); out = ""
        for (i = 1; i <= n; i++) if (uri_ok(a[i])) out = out (out ? " " : "") a[i]
        if (out == "" || s == "") return
        n = split(s " " c, a, " ")
        for (i = 1; i <= n; i++) if (!word_ok(a[i])) return
        printf "Types: deb\nURIs: %s\nSuites: %s\n", out, s
        if (c != "") printf "Components: %s\n", c
        if (k ~ /^\/[A-Za-z0-9._+\/-]+$/) printf "Signed-By: %s\n", k
        printf "\n"
    }
    kind == "line" {
        sub(/#.*/, "")
        if ($1 != "deb") next
        k = ""; i = 2
        if ($2 ~ /^\[/) {
            opts = ""
            for (; i <= NF; i++) { opts = opts " " $i; if ($i ~ /\]$/) { i++; break } }
            if (match(opts, /signed-by=[^] ]+/)) k = substr(opts, RSTART + 10, RLENGTH - 10)
        }
        u = $i; s = $(i + 1); c = ""
        for (j = i + 2; j <= NF; j++) c = c (c ? " " : "") $j
        emit("deb", u, s, c, k)
        next
    }
    kind == "deb822" {
        if ($0 ~ /^[ \t]*#/) next
        if ($0 ~ /^[ \t]*$/) { if (!skip) emit(t, u, s, c, k); t = u = s = c = k = ""; skip = 0; next }
        if ($0 ~ /^[ \t]/) next
        f = tolower($0); sub(/:.*/, "", f); v = $0; sub(/^[^:]*:[ \t]*/, "", v)
        if (f == "types") t = v; else if (f == "uris") u = v
        else if (f == "suites") s = v; else if (f == "components") c = v
        else if (f == "signed-by") k = v
        else if (f == "enabled" && tolower(v) == "no") skip = 1
        next
    }
    END { if (kind == "deb822" && !skip) emit(t, u, s, c, k) }
    '
}

# apt_source_name NAME: a file of sources.list.d that apt reads: a .list
# or .sources file named with letters, digits, "_", "-" and "." only. apt
# ignores any other, and so do we: no such name is ever split or taken
# apart, whatever bytes it holds.
apt_source_name() {
    [[ $1 =~ ^[A-Za-z0-9_.-]+\.(list|sources)$ ]]
}

# apt_container_sources ROOT: the stanzas of every sources file that apt
# reads in tree ROOT: /etc/apt/sources.list, then the files of
# /etc/apt/sources.list.d in the order of their names. Only regular files
# are read (guestpath.sh), each file name taken whole from a glob.
apt_container_sources() {
    local root=$1 f name
    if guest_is_file "$root" /etc/apt/sources.list; then
        guest_read "$root" /etc/apt/sources.list | apt_sanitize line
    fi
    guest_dir "$root" /etc/apt/sources.list.d || return 0
    for f in "$GP"/*; do
        name=${f##*/}
        apt_source_name "$name" || continue
        guest_is_file "$root" "/etc/apt/sources.list.d/$name" || continue
        case $name in
        *.sources) guest_read "$root" "/etc/apt/sources.list.d/$name" | apt_sanitize deb822 ;;
        *) guest_read "$root" "/etc/apt/sources.list.d/$name" | apt_sanitize line ;;
        esac
    done
}

# apt_key_copy ROOT PATH DEST: the key file PATH of tree ROOT copied to
# DEST.asc when it is armored, DEST.gpg when it is binary, whatever its own
# name says (a binary .pgp keyring, an armored .gpg): this machine's apt
# reads a key file by its extension and takes nothing from a file it
# misreads. Prints the copy's path.
apt_key_copy() {
    local root=$1 path=$2 dest=$3 head
    guest_read "$root" "$path" >"$dest.key" 2>/dev/null || {
        rm -f -- "$dest.key"
        return 1
    }
    head=$(head -c 36 -- "$dest.key" | tr -d '\0')
    if [[ $head == "-----BEGIN PGP PUBLIC KEY BLOCK-----" ]]; then
        mv -f -- "$dest.key" "$dest.asc" && echo "$dest.asc"
    else
        mv -f -- "$dest.key" "$dest.gpg" && echo "$dest.gpg"
    fi
}

# apt_container_keys ROOT DIR: the keys of the tree's
# /etc/apt/trusted.gpg.d that its apt reads (.gpg, .asc and .pgp files,
# named as apt_source_name names are) copied into DIR (apt_key_copy).
apt_container_keys() {
    local root=$1 dir=$2 f name
    guest_dir "$root" /etc/apt/trusted.gpg.d || return 0
    for f in "$GP"/*; do
        name=${f##*/}
        [[ $name =~ ^([A-Za-z0-9_.-]+)\.(gpg|asc|pgp)$ ]] || continue
        apt_key_copy "$root" "/etc/apt/trusted.gpg.d/$name" "$dir/$name" >/dev/null || true
    done
}
