#!/bin/sh
# Installs the Debian packages the build and the tests need, if any is
# missing. As root it runs apt-get itself; otherwise it prints the command.
set -e
PACKAGES="make clang lld clang-format clang-tidy libclang-rt-14-dev llvm-14 cmake googletest libgtest-dev valgrind gdb
grub-pc-bin grub-efi-amd64-bin grub-efi-ia32-bin ovmf ovmf-ia32 grub-common xorriso mtools qemu-system-x86 qemu-system-gui console-data python3 python3-pytest python3-pyelftools
seabios chromium bochs bochs-x bochsbios vgabios xvfb xdotool"

missing=""
for p in $PACKAGES; do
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
