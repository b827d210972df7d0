"""Caps Lock's light follows the line editor's Caps Lock, on a PS/2
keyboard (QEMU traces the state the keyboard was set to) and on a USB one
(the kernel's record of the output report the keyboard accepted)."""

from console import Terminal, expect_screen, press, type_text
from kernel import Guest
from test_usb_keyboard import keyboards

USB_PC = ["-machine", "q35,i8042=off", "-device", "qemu-xhci", "-device", "usb-kbd"]


def test_caps_lock_lights_a_ps2_keyboard(image, tmp_path):
    trace = tmp_path / "lights.trace"
    with Guest(image, extra_args=["-trace", f"enable=ps2_set_ledstate,file={trace}"]) as guest:
        guest.wait_for_prompt()
        for state in (4, 0):
            press(guest, "caps_lock")
            guest.wait_for(lambda: trace.exists() and f"ledstate {state}" in trace.read_text().splitlines()[-1],
                           f"the keyboard's lights set to {state}")
        press(guest, "caps_lock")
        type_text(guest, "echo a\n")
        expect_screen(guest, Terminal(["quorvelinOS", "> ECHO A", "A", "> "]))


def test_caps_lock_lights_a_usb_keyboard(image):
    with Guest(image, icount=False, qemu="qemu-system-x86_64", extra_args=USB_PC) as guest:
        guest.wait_for_prompt()

        def lights():
            return [(k.lights, k.control_halted) for k in keyboards(guest)]

        guest.wait_for(lambda: lights() == [(0, False)], "the keyboard")
        press(guest, "caps_lock")
        guest.wait_for(lambda: lights() == [(2, False)], "the light on")
        press(guest, "caps_lock")
        guest.wait_for(lambda: lights() == [(0, False)], "the light off")
