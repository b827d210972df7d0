#!/bin/sh
# Installs the Debian packages that a goal of the Makefile needs, if any is
# missing. As root it runs apt-get itself; otherwise it prints the one
# command that would, and fails.
#
#   tools/deps.sh GROUP...          check and install these groups
#   tools/deps.sh --list GROUP...   print their packages, one a line
#
# The groups: build (the kernel and its ISO), qemu (booting the ISO), debug
# (gdb for `make debug`), test (every test tool) and web (the web page).
# CLANG names the compiler of the kernel (default clang): plain clang comes
# from Debian's version-neutral packages, clang-N from that version's own.
set -e

clang=${CLANG:-clang}
version=${clang#clang}

group() {
    case "$1" in
    build) echo "make $clang lld$version libclang-rt$version-dev binutils python3 console-data
                 grub-common grub-pc-bin grub-efi-amd64-bin grub-efi-ia32-bin xorriso mtools" ;;
    qemu) echo "qemu-system-x86 qemu-system-gui ovmf" ;;
    debug) echo "gdb" ;;
    # The host builds use the version-neutral clang whatever builds the kernel.
    test) echo "clang lld libclang-rt-dev llvm clang-format clang-tidy cmake googletest libgtest-dev valgrind
                python3-pytest python3-pyelftools python3-pyte ovmf-ia32 chromium bochs bochs-x bochsbios vgabios xvfb xdotool
                debootstrap" ;;
    # npm fetches the emulator; a node and npm from elsewhere do as well.
    web) echo "seabios"; command -v npm >/dev/null || echo "nodejs npm" ;;
    *) echo "tools/deps.sh: no group '$1' (build, qemu, debug, test, web)" >&2; exit 2 ;;
    esac
}

list=false
if [ "$1" = "--list" ]; then
    list=true
    shift
fi
packages=""
for g in "$@"; do
    packages="$packages $(group "$g")"
done
packages=$(echo $packages | tr ' ' '\n' | sort -u)
if $list; then
    echo "$packages"
    exit 0
fi

missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

cmd="apt-get install -y --no-install-recommends$missing"
if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages. Run as root:  apt-get update && $cmd" >&2
    exit 1
fi
echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
$cmd
