# shellcheck shell=bash
# shellcheck disable=SC2034 # GP, GP_ERR and GP_COUNT are the callers'
# The one set of rules by which this machine touches a guest's tree (a
# container's snapshot, or the new root being built), read by xfer from
# /usr/share/libhxnbdmig/lib/guestpath.sh. The tree is the tenant's: any
# name in it may be a link, a directory, a FIFO or a device where a file
# is expected, and guest code that ran before may have changed any of it.
#
#  - A guest path is resolved inside the tree at the moment it is used,
#    never earlier: every symbolic link on the way is followed as the
#    guest would follow it, an absolute target from the tree's root, ".."
#    never above it. The path that results holds no link, so the kernel
#    never follows one of the tenant's links on this machine's behalf.
#  - A file is read only when the resolved path is a regular file, and is
#    opened without following a link.
#  - A file is written by creating a new one beside it and renaming it in
#    place of whatever name was there (a link is replaced, not followed).
#  - A name is moved or removed only within its own directory.
#
# Guest code never runs while one of these functions does (guest commands
# run one at a time, and their processes end with them), so nothing changes
# between a resolution and its use.
#
# The functions return 1 on a refusal with the reason in GP_ERR, and their
# result, a path on this machine, in GP.

GP=
GP_ERR=
GP_MAX_LINKS=40

# guest_path ROOT PATH: GP is PATH as the guest sees it in tree ROOT,
# every link resolved. Fails after GP_MAX_LINKS links.
guest_path() {
    local root=$1 rest=${2#/} cur='' c t n=0
    GP='' GP_ERR=''
    while [[ -n $rest ]]; do
        c=${rest%%/*}
        if [[ $rest == */* ]]; then rest=${rest#*/}; else rest=; fi
        case $c in
        '' | .) continue ;;
        ..)
            cur=${cur%/*}
            continue
            ;;
        esac
        if [[ -L $root$cur/$c ]]; then
            n=$((n + 1))
            ((n <= GP_MAX_LINKS)) || {
                GP_ERR="$2 leads through more than $GP_MAX_LINKS links"
                return 1
            }
            t=$(readlink -- "$root$cur/$c") || {
                GP_ERR="cannot read the link ${cur:-}/$c"
                return 1
            }
            [[ $t != /* ]] || cur=
            rest=${t#/}${rest:+/$rest}
        else
            cur=$cur/$c
        fi
    done
    GP=$root$cur
}

# guest_dir ROOT DIR [create]: GP is the directory DIR of the tree, a
# real directory; with "create", what is missing of it is made inside the
# tree first.
guest_dir() {
    local root=$1 dir=$2 create=${3:-}
    guest_path "$root" "$dir" || return 1
    if [[ -n $create && ! -e $GP && ! -L $GP ]]; then
        mkdir -p -- "$GP" 2>/dev/null || {
            GP_ERR="cannot make the directory $dir"
            return 1
        }
        guest_path "$root" "$dir" || return 1
    fi
    [[ -d $GP && ! -L $GP ]] || {
        GP_ERR="$dir is not a directory"
        return 1
    }
}

# guest_name ROOT PATH [create]: GP is the name PATH in its resolved
# directory, the name itself not followed.
guest_name() {
    local root=$1 path=$2 create=${3:-} name dir
    name=${path##*/}
    dir=${path%/*}
    case $name in
    '' | . | ..)
        GP_ERR="$path does not name a file"
        return 1
        ;;
    esac
    guest_dir "$root" "${dir:-/}" "$create" || return 1
    GP=$GP/$name
}

# guest_is_file ROOT PATH: PATH resolves to a regular file.
guest_is_file() {
    guest_path "$1" "$2" && [[ -f $GP && ! -L $GP ]]
}

# The largest file guest_read takes from a tree by default: what this
# machine reads of a guest (its dpkg status, configuration files, keys)
# is far smaller, and a sparse file that claims terabytes costs its tenant
# nothing, but would fill this machine's disk where it is copied to.
GP_READ_MAX=$((64 * 1048576))

# guest_read ROOT PATH [MAX]: the content of the regular file PATH on
# standard output. Anything else (a directory, a FIFO, a device, a loop of
# links), and a file of more than MAX bytes (GP_READ_MAX), is refused
# without being read.
guest_read() {
    local max=${3:-$GP_READ_MAX} size
    guest_is_file "$1" "$2" || {
        GP_ERR=${GP_ERR:-$2 is not a regular file}
        return 1
    }
    size=$(stat -c %s -- "$GP") || {
        GP_ERR="cannot read the size of $2"
        return 1
    }
    ((size <= max)) || {
        GP_ERR="$2 is larger than $max bytes ($size)"
        return 1
    }
    # No link is followed and a FIFO put there since cannot block us; not
    # a byte past MAX is read, whatever the file has become.
    dd if="$GP" iflag=nofollow,nonblock,count_bytes bs=64K count="$max" status=none
}

# guest_write ROOT PATH MODE: standard input becomes PATH, a new regular
# file of MODE in place of whatever name was there; its directory is made
# inside the tree as needed. A directory at PATH is refused.
guest_write() {
    local root=$1 path=$2 mode=$3 target tmp
    guest_name "$root" "$path" create || return 1
    target=$GP
    [[ ! -d $target || -L $target ]] || {
        GP_ERR="$path is a directory"
        return 1
    }
    tmp=$(mktemp -p "${target%/*}" .xfer-new.XXXXXX) || {
        GP_ERR="cannot make a file beside $path"
        return 1
    }
    if cat >"$tmp" && chmod "$mode" -- "$tmp" && mv -f -T -- "$tmp" "$target"; then
        return 0
    fi
    rm -f -- "$tmp"
    GP_ERR="cannot write $path"
    return 1
}

# guest_append ROOT PATH LINE: PATH, a regular file, with LINE added, as
# a new file of the same mode and owner.
guest_append() {
    local root=$1 path=$2 line=$3 mode owner
    guest_name "$root" "$path" || return 1
    [[ -f $GP && ! -L $GP ]] || {
        GP_ERR="$path is not a regular file"
        return 1
    }
    if ! mode=$(stat -c %a -- "$GP") || ! owner=$(stat -c %u:%g -- "$GP"); then
        GP_ERR="cannot read the mode of $path"
        return 1
    fi
    { guest_read "$root" "$path" && printf '%s\n' "$line"; } |
        guest_write "$root" "$path" "$mode" || return 1
    guest_name "$root" "$path" || return 1
    chown -h "$owner" -- "$GP" || {
        GP_ERR="cannot give $path its owner back"
        return 1
    }
}

# guest_exists ROOT PATH: something is at the name PATH (a dangling link
# too), its directory resolved.
guest_exists() {
    guest_name "$1" "$2" && [[ -e $GP || -L $GP ]]
}

# guest_rename ROOT PATH NEWNAME: the name PATH becomes NEWNAME in the
# same directory, whatever it is; NEWNAME must be free.
guest_rename() {
    local root=$1 path=$2 new=$3 from to
    [[ $new != */* && $new != . && $new != .. && -n $new ]] || {
        GP_ERR="bad new name '$new'"
        return 1
    }
    guest_name "$root" "$path" || return 1
    from=$GP
    to=${GP%/*}/$new
    [[ -e $from || -L $from ]] || {
        GP_ERR="$path does not exist"
        return 1
    }
    [[ ! -e $to && ! -L $to ]] || {
        GP_ERR="${path%/*}/$new exists already"
        return 1
    }
    mv -T -- "$from" "$to" 2>/dev/null || {
        GP_ERR="cannot rename $path"
        return 1
    }
}

# guest_remove ROOT PATH: the name PATH removed, unless it is a directory;
# nothing there is fine.
guest_remove() {
    guest_name "$1" "$2" || return 1
    if [[ -d $GP && ! -L $GP ]]; then
        GP_ERR="$2 is a directory"
        return 1
    fi
    rm -f -- "$GP" 2>/dev/null || {
        GP_ERR="cannot remove $2"
        return 1
    }
}

# guest_copy_files FROM_ROOT FROM_DIR TO_ROOT TO_DIR PATTERN...: the
# regular files of FROM_DIR that match a PATTERN, copied into TO_DIR
# (made as needed), each in place of whatever name was there; a link or
# anything else that is no regular file is left out. GP_COUNT is the
# number of files copied.
GP_COUNT=0
guest_copy_files() {
    local from to tmpd pat f files=()
    GP_COUNT=0
    guest_dir "$1" "$2" || return 1
    from=$GP
    guest_dir "$3" "$4" create || return 1
    to=$GP
    for pat in "${@:5}"; do
        for f in "$from"/$pat; do
            [[ -f $f && ! -L $f ]] && files+=("$f")
        done
    done
    ((${#files[@]})) || return 0
    tmpd=$(mktemp -d -p "$to" .xfer-copy.XXXXXX) || {
        GP_ERR="cannot make a directory in $4"
        return 1
    }
    # -P: a source name is never followed, even if it became a link since.
    if cp -P --preserve=mode,timestamps -t "$tmpd" -- "${files[@]}" 2>/dev/null &&
        mv -f -t "$to" -- "$tmpd"/* 2>/dev/null; then
        rmdir -- "$tmpd"
        GP_COUNT=${#files[@]}
        return 0
    fi
    rm -rf -- "$tmpd"
    GP_ERR="cannot copy files from $2 to $4"
    return 1
}
