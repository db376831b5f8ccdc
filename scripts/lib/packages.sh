# shellcheck shell=bash
# Installs the Debian packages a script needs, sourced by the scripts of
# scripts/ and by .ci/run:
#
#   . "$(dirname "$0")/lib/packages.sh"
#   need_groups WHO GROUP...
#   need_packages WHO "command-or-file:package" ...
#
# Each pair names a command looked up on PATH, or an absolute path that
# must exist, and the package that provides it. Whatever is missing is
# installed with apt-get when run as root; otherwise the script stops
# with one line naming the packages. apt-get waits up to five minutes
# for a dpkg lock held by another process.
#
# The groups below are the one list of what each purpose needs: the
# scripts and CI install through them, so that they cannot drift apart.
# shellcheck disable=SC2034 # the groups are read through need_groups

# Configuring and building the library, the host command (which checks
# endpoints through libnbd) and the tools.
HX_NEEDS_build=(
    "cmake:cmake" "g++:g++" "make:make" "pkg-config:pkg-config"
    "/usr/include/nlohmann/json.hpp:nlohmann-json3-dev"
    "/usr/include/libnbd.h:libnbd-dev"
)
# The test suite's own needs: GoogleTest, the ABI check, the host
# command's terminal cases, the man page check (man, groff, mandoc lint),
# the shell check.
HX_NEEDS_tests=(
    "/usr/include/gtest/gtest.h:libgtest-dev"
    "/usr/include/gmock/gmock.h:libgmock-dev"
    "nm:binutils" "readelf:binutils" "abidiff:abigail-tools" "abidw:abigail-tools"
    "tmux:tmux" "man:man-db" "mandoc:mandoc" "shellcheck:shellcheck"
    "/usr/lib/x86_64-linux-gnu/libc.a:libc6-dev"
)
# A whole conversion with the reference tools onto nbdkit servers, and
# the sample Debian container it converts (the demo, the e2e cases).
HX_NEEDS_conversion=(
    "nbdkit:nbdkit" "nbdcopy:libnbd-bin" "nbdinfo:libnbd-bin" "nbdfuse:libnbd-bin"
    "qemu-img:qemu-utils" "fusermount3:fuse3"
    "mke2fs:e2fsprogs" "e2fsck:e2fsprogs" "debugfs:e2fsprogs"
    "sfdisk:fdisk" "rsync:rsync" "grub-mkimage:grub-common" "mmdebstrap:mmdebstrap"
    "unshare:util-linux" "blkid:util-linux" "mount:mount" "flock:util-linux"
    "getfattr:attr" "setfacl:acl" "getcap:libcap2-bin" "chattr:e2fsprogs"
    "mkfs.fat:dosfstools" "mcopy:mtools"
    "/usr/bin/python3:python3" "gpg:gnupg" "ip:iproute2" "zstd:zstd"
)
# Booting the migrated disks.
HX_NEEDS_boot=("qemu-system-x86_64:qemu-system-x86" "/usr/share/OVMF/OVMF_CODE.fd:ovmf"
    "ssh:openssh-client")
# The suite under the sanitizers.
HX_NEEDS_asan=(
    "/usr/lib/gcc/x86_64-linux-gnu/12/libasan.so:libasan8"
    "/usr/lib/gcc/x86_64-linux-gnu/12/libubsan.so:libubsan1"
)
# The fuzz targets.
HX_NEEDS_fuzz=(
    "clang++-14:clang-14"
    "/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a:libclang-rt-14-dev"
    "llvm-symbolizer:llvm"
)
# Making and checking the Debian packages.
HX_NEEDS_package=(
    "readelf:binutils" "dpkg-shlibdeps:dpkg-dev" "file:file" "lintian:lintian"
    "man:man-db"
)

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

# need_groups WHO GROUP...: need_packages for everything the groups list.
need_groups() {
    local who=$1 g all=()
    shift
    for g in "$@"; do
        if [[ ! $g =~ ^[a-z]+$ ]] || ! declare -p "HX_NEEDS_$g" >/dev/null 2>&1; then
            echo "$who: no package group '$g' in scripts/lib/packages.sh" >&2
            exit 1
        fi
        local -n list=HX_NEEDS_$g
        all+=("${list[@]}")
        unset -n list
    done
    need_packages "$who" "${all[@]}"
}
