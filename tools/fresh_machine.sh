#!/bin/bash
# make fresh-machine: a first contact on a machine that has nothing yet.
#
# A new Debian root of this machine's release (debootstrap, minimal) gets the
# source tree and make, and nothing else. There, as root, `make iso` must
# install the build packages and no test tool, link the kernel on the first
# try (the compiler's runtime is looked up after it is installed) and write
# the ISO. Then, as an ordinary user, `make run` must stop before building
# anything with the one apt-get line for what booting adds: QEMU and its
# firmware. The root is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
    echo "make fresh-machine needs root (debootstrap, chroot)" >&2
    exit 1
fi
release=$(. /etc/os-release && echo "$VERSION_CODENAME")
root=$(mktemp -d /var/tmp/qos-fresh.XXXXXX)
chmod 755 "$root"  # the root of a system: every user walks through it
log=$root.log
cleanup() {
    umount "$root/proc" 2>/dev/null || true
    rm -rf --one-file-system "$root" "$log"
}
trap cleanup EXIT

step() { echo "  FRESH   $*"; }
fail() {
    echo "  FRESH   FAILED: $*" >&2
    exit 1
}
# A login's environment there, nothing of this make's.
clean_env=(env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8)
in_root() { chroot "$root" "${clean_env[@]}" /bin/sh -c "cd /src && $1"; }

step "a new $release root (debootstrap)"
debootstrap --variant=minbase "$release" "$root" >"$log" 2>&1 || { tail -20 "$log"; fail "debootstrap"; }
mkdir "$root/src"
git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$root/src"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
in_root "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends make" \
    >"$log" 2>&1 || { tail -20 "$log"; fail "installing make"; }
in_root "! command -v clang >/dev/null" || fail "the new root already has clang"

step "make iso, as root, with no compiler installed"
in_root "make iso" >"$log" 2>&1 || { tail -40 "$log"; fail "the first make iso"; }
grep "^Installing:" "$log" | sed 's/^/          /'
[ -s "$root/src/build/quorvelinos.iso" ] || fail "make iso wrote no ISO"

# Every package some other goal needs and building the ISO does not.
build=$(tools/deps.sh --list build)
others=$(tools/deps.sh --list qemu debug test web | grep -vxF "$build")
installed=$(chroot "$root" dpkg-query -W -f='${Package}\n')
extra=$(echo "$others" | grep -xF "$installed" || true)
[ -z "$extra" ] || fail "make iso installed packages it does not need:" $extra
step "passed: the ISO built, no package of another goal installed"

step "make run, as an ordinary user, without QEMU"
expected="Missing Debian packages. Run as root:  apt-get update && apt-get install -y --no-install-recommends $(
    tools/deps.sh --list qemu | tr '\n' ' ' | sed 's/ $//')"
status=0
chroot --userspec=65534:65534 "$root" "${clean_env[@]}" /bin/sh -c 'cp -r /src /tmp/src && cd /tmp/src && make run' >"$log" 2>&1 ||
    status=$?
[ "$status" -ne 0 ] || fail "make run went ahead without QEMU"
said=$(grep -v '^make: \*\*\*' "$log" || true)  # make's own word that the step failed
[ "$said" = "$expected" ] || { cat "$log"; fail "make run did not print just the apt-get line for QEMU"; }
step "passed: $said"
