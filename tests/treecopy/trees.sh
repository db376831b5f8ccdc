# shellcheck shell=bash
# The trees of the copy cases, made by make_tree CASE DIR (DIR exists and
# is empty). Sourced after lib.sh.

# stamp TIME PATH...: access and modification times, TIME seconds and a
# nanosecond part, the access time a day before the modification.
stamp() {
    local t=$1
    shift
    touch -h -m -d "@$t.123456789" -- "$@"
    touch -h -a -d "@$((t - 86400)).987654321" -- "$@"
}

# stamp_files DIR START STEP: the times of every file that is not a
# directory, START seconds and STEP more for each.
stamp_files() {
    local t=$2 p
    while IFS= read -r -d '' p; do
        stamp $((t += $3)) "$p"
    done < <(find "$1" ! -type d -print0)
}

# stamp_dirs DIR: every directory's times, the deepest first, after all
# it holds was made.
stamp_dirs() {
    local t=1000000000 d
    while IFS= read -r -d '' d; do
        stamp $((t += 7)) "$d"
    done < <(find "$1" -depth -type d -print0)
}

# Every kind of file, owners, modes with the set-id and sticky bits,
# times, hard links across directories (of a file, a link and a fifo),
# and names with newlines, blanks, tabs, bytes that are not UTF-8 and the
# longest a name may be.
tree_files() {
    local r=$1 long
    mkdir -p "$r/a/b/c" "$r/empty" "$r/sticky" "$r/private"
    printf 'plain\n' >"$r/a/plain"
    head -c 300000 /dev/urandom >"$r/a/b/random"
    : >"$r/a/empty-file"
    printf 'setuid\n' >"$r/a/setuid"
    chown 1234:5678 "$r/a/setuid"
    chmod 4755 "$r/a/setuid"
    printf 'setgid\n' >"$r/a/setgid"
    chown 0:50 "$r/a/setgid"
    chmod 2711 "$r/a/setgid"
    chmod 1777 "$r/sticky"
    chown 1001:1002 "$r/private"
    chmod 0700 "$r/private"
    chmod 2775 "$r/a/b"
    printf 'odd\n' >"$r/a/mode-0"
    chmod 0 "$r/a/mode-0"
    printf 'big uid\n' >"$r/a/big-ids"
    chown 4000000000:3999999999 "$r/a/big-ids"
    mknod "$r/a/null" c 1 3
    mknod "$r/a/loop" b 7 200
    chown 12:34 "$r/a/loop"
    chmod 0640 "$r/a/loop"
    mkfifo -m 0620 "$r/a/fifo"
    perl -MIO::Socket::UNIX -e 'IO::Socket::UNIX->new(Local => $ARGV[0], Listen => 1) or die "$!\n"' "$r/a/socket"
    ln -s plain "$r/a/rel-link"
    ln -s /etc/passwd "$r/a/abs-link"
    ln -s ../../nowhere/at/all "$r/a/b/dangling"
    ln -s b "$r/a/dir-link"
    ln -s "$(printf 'x%.0s' {1..4000})" "$r/a/long-target"
    chown -h 4321:8765 "$r/a/rel-link"
    ln "$r/a/b/random" "$r/a/b/c/random-too"
    ln "$r/a/b/random" "$r/empty-neighbour"
    ln "$r/a/rel-link" "$r/a/b/c/link-too"
    ln "$r/a/fifo" "$r/private/fifo-too"
    printf 'nl\n' >"$r/a/new"$'\n'"line"
    printf 'blank\n' >"$r/a/with blank "
    printf 'tab\n' >"$r/a/tab"$'\t'"here"
    printf 'bytes\n' >"$r/a/"$'\xff\xfe\x80'"-not-utf8"
    printf 'c1\n' >"$r/a/"$'\xc2\x9b'"c1"
    printf 'dash\n' >"$r/a/-dash"
    mkdir "$r/a/"$'dir\nwith newline'
    printf 'in\n' >"$r/a/"$'dir\nwith newline'/inside
    long=$(printf 'n%.0s' {1..255})
    printf 'long name\n' >"$r/a/$long"
    stamp_files "$r" 1100000000 13
    stamp_dirs "$r"
}

# Extended attributes of every namespace a container uses, ACLs (access
# and default), file capabilities (on a set-id file of another owner too)
# and inode flags, immutable and append-only among them, on files, on a
# group of hard links and on directories that hold immutable files.
tree_attributes() {
    local r=$1
    mkdir -p "$r/x/acl-dir" "$r/locked/inner" "$r/append-dir"
    printf 'x\n' >"$r/x/user"
    setfattr -n user.mime_type -v text/plain "$r/x/user"
    setfattr -n user.binary -v 0x00ff00fe "$r/x/user"
    setfattr -n user.big -v "$(head -c 3000 /dev/zero | tr '\0' v)" "$r/x/user"
    setfattr -n trusted.overlay.opaque -v y "$r/x"
    printf 't\n' >"$r/x/trusted"
    setfattr -n trusted.secret -v "t value" "$r/x/trusted"
    ln -s trusted "$r/x/link"
    setfattr -h -n trusted.on-link -v l "$r/x/link"
    mkfifo "$r/x/fifo"
    setfattr -h -n trusted.on-fifo -v f "$r/x/fifo"
    printf 'acl\n' >"$r/x/acl-file"
    setfacl -m u:1234:rwx,g:55:r,m::rwx "$r/x/acl-file"
    setfacl -d -m u:1234:rx,g::r "$r/x/acl-dir"
    setfacl -m u:99:rwx "$r/x/acl-dir"
    printf 'in acl dir\n' >"$r/x/acl-dir/inherited"
    cp /bin/true "$r/x/ping-like"
    setcap cap_net_raw,cap_net_bind_service+ep "$r/x/ping-like"
    cp /bin/true "$r/x/setuid-cap"
    chown 1000:1000 "$r/x/setuid-cap"
    chmod 4755 "$r/x/setuid-cap"
    setcap cap_sys_time+ei "$r/x/setuid-cap"
    printf 'immutable\n' >"$r/locked/immutable"
    printf 'append\n' >"$r/locked/append"
    printf 'linked\n' >"$r/locked/inner/linked"
    ln "$r/locked/inner/linked" "$r/x/linked-too"
    printf 'many\n' >"$r/x/flags"
    printf 'in append dir\n' >"$r/append-dir/file"
    stamp_files "$r" 1200000000 17
    stamp_dirs "$r"
    chattr +d +A +S "$r/x/flags"
    chattr +j "$r/x/flags" 2>/dev/null || true
    chattr +i "$r/locked/immutable" "$r/locked/inner/linked"
    chattr +a "$r/locked/append"
    chattr +i "$r/locked/inner"
    chattr +a "$r/append-dir"
    chattr +D +T "$r/x/acl-dir"
    chattr +i "$r/locked"
}

# A file over 2 GiB with holes before, between and after its data, one of
# holes only, and one of data only: holes stay holes, the total is 64-bit.
tree_sparse() {
    local r=$1
    mkdir "$r/s"
    truncate -s 2100M "$r/s/holes"
    dd if=/dev/urandom of="$r/s/holes" bs=1M count=1 seek=1 conv=notrunc status=none
    dd if=/dev/urandom of="$r/s/holes" bs=64K count=3 seek=16385 conv=notrunc status=none
    printf 'past 2 GiB' | dd of="$r/s/holes" bs=1 seek=$((2 * 1024 * 1024 * 1024 + 12345)) conv=notrunc status=none
    truncate -s 256M "$r/s/only-hole"
    head -c 5000000 /dev/urandom >"$r/s/dense"
    ln "$r/s/holes" "$r/holes-again"
    stamp 1300000000 "$r/s/holes" "$r/s/only-hole" "$r/s/dense"
    stamp_dirs "$r"
}

# A path of more than 8 KiB: 42 directories of 200-byte names, and at the
# bottom a file with an attribute, a link back up and a fifo.
tree_deep() {
    local r=$1 n
    n=$(printf 'd%.0s' {1..199})
    (
        cd "$r" || exit
        local i
        for ((i = 0; i < 42; i++)); do
            mkdir "$n$i"
            cd -P "$n$i" || exit
        done
        printf 'deep\n' >leaf
        setfattr -n user.deep -v bottom leaf
        ln -s ../../.. up
        mkfifo fifo
        ln leaf leaf-too
        chattr +i leaf
        touch -h -d @1400000000.5 up fifo
        for ((i = 0; i < 42; i++)); do
            touch -d "@$((1400000000 + i)).25" .
            cd .. || exit
        done
    )
}

# 120,000 empty files in 120 directories, the inode budget's case.
tree_many() {
    local r=$1 d
    for ((d = 0; d < 120; d++)); do
        mkdir "$r/$d"
        (cd "$r/$d" && seq -f 'file-%g' 1000 | xargs touch)
    done
}

make_tree() {
    "tree_$1" "$2"
}
