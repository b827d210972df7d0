"""Bochs, a stricter emulator than QEMU in places. A key pressed while the
kernel starts: Bochs loses the key's interrupt while the interrupt
controllers are set up, as a real PC does (QEMU delivers it anyway).
tools/bochs_stale_key.py presses Enter at kernel_main and then types a
command; the keyboard must work. And a USB keyboard on Bochs's own xHCI
controller, whose port resets post no event (tools/bochs_usb_keyboard.py)."""

import subprocess
import sys

from kernel import ISO, KERNEL_ELF, ROOT


def test_key_pressed_during_start_up_leaves_the_keyboard_working(image):
    tool = ROOT / "tools" / "bochs_stale_key.py"
    run = subprocess.run([sys.executable, str(tool), str(ISO), str(KERNEL_ELF)], capture_output=True, text=True,
                         timeout=900)
    assert run.returncode == 0, run.stdout + run.stderr


def test_usb_keyboard_on_the_bochs_xhci_controller_types(image):
    tool = ROOT / "tools" / "bochs_usb_keyboard.py"
    run = subprocess.run([sys.executable, str(tool), str(ISO), str(KERNEL_ELF)], capture_output=True, text=True,
                         timeout=900)
    assert run.returncode == 0, run.stdout + run.stderr
