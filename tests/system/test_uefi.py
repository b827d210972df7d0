"""The same ISO booted by UEFI firmware: GRUB's EFI loader must hand the
32-bit kernel a linear 32-bpp framebuffer, and the PS/2 keyboard must work."""

from console import Terminal, expect_screen, type_text


def test_uefi_boot_reaches_a_working_prompt(guest_factory):
    guest = guest_factory(uefi=True, memory_mb=256)
    guest.wait_for_prompt()
    assert (guest.read_var("fb_bypp"), guest.read_var("fb_width"), guest.read_var("fb_height")) == (4, 1280, 800)
    screen = Terminal(["quorvelinOS", "> "])
    expect_screen(guest, screen)
    type_text(guest, "echo booted by uefi\n")
    screen.put("echo booted by uefi\nbooted by uefi\n> ")
    expect_screen(guest, screen)
