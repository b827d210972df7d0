"""Fixtures of the system tests: the built kernel image and booted guests.

Every guest is a QEMU process that is shut down, and its directory removed,
when its fixture ends, whatever the test did.
"""

import shutil

import pytest

from kernel import ISO, KERNEL_ELF, Guest, KernelImage


@pytest.fixture(scope="session")
def image():
    missing = [str(p) for p in (ISO, KERNEL_ELF) if not p.exists()]
    if missing:
        pytest.fail(f"{', '.join(missing)} not found: run `make iso` first", pytrace=False)
    # Variables come from kernel.elf, the booted kernel from the ISO: they
    # must be the same build.
    if ISO.stat().st_mtime < KERNEL_ELF.stat().st_mtime:
        pytest.fail(f"{ISO} is older than {KERNEL_ELF}: run `make iso`", pytrace=False)
    if shutil.which("qemu-system-i386") is None:
        pytest.fail("qemu-system-i386 is not installed (Debian package qemu-system-x86)", pytrace=False)
    return KernelImage()


@pytest.fixture
def guest_factory(image):
    """Starts guests on demand (fast guest time unless icount=False) and
    stops them all at the end of the test."""
    guests = []

    def start(**options):
        guest = Guest(image, **options)
        guests.append(guest)
        return guest.start()

    yield start
    for guest in guests:
        guest.close()
