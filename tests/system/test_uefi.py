"""The same ISO booted by UEFI firmware, 64-bit and 32-bit: GRUB's EFI
loaders must hand the 32-bit kernel a linear 32-bpp framebuffer, and the
PS/2 keyboard must work."""

import pytest

from console import Terminal, expect_screen, type_text


@pytest.mark.parametrize("firmware", ["x86_64", "ia32"])
def test_uefi_boot_reaches_a_working_prompt(guest_factory, firmware):
    guest = guest_factory(uefi=firmware, memory_mb=256)
    guest.wait_for_prompt()
    assert (guest.read_var("fb_bypp"), guest.read_var("fb_width"), guest.read_var("fb_height")) == (4, 1280, 800)
    screen = Terminal(["quorvelinOS", "> "])
    expect_screen(guest, screen)
    type_text(guest, f"echo booted by {firmware} uefi\n")
    screen.put(f"echo booted by {firmware} uefi\nbooted by {firmware} uefi\n> ")
    expect_screen(guest, screen)
