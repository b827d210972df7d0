#!/usr/bin/env python3
"""make bochs-check, second part: the USB keyboard on Bochs's own xHCI
controller (an emulation of a Renesas uPD720202) instead of QEMU's.

Bochs sends every key of its window to a USB keyboard when one is plugged
in, so the PS/2 keyboard gets none. The keyboard sits on the controller's
third port, the first of its two USB 2 ones (ports 1 and 2 take only
super-speed devices). Once the prompt is up, `echo hi` is typed in the X
display; the screen's rows, read from guest memory through the debugger,
must show the command and its output.

usage: bochs_usb_keyboard.py ISO ELF
"""
import os
import subprocess
import sys
import tempfile
import time

from bochs_stale_key import BOOT_TIMEOUT, Bochs, rows, symbols

USB_KEYBOARD = """pci: enabled=1, chipset=i440fx, slot1=usb_xhci
usb_xhci: enabled=1, port3=keyboard
"""


def main():
    iso, elf = sys.argv[1], sys.argv[2]
    sym = symbols(elf)
    shadow = sym["vga_shadow"]
    with tempfile.TemporaryDirectory() as workdir:
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1400x1000x24"],
                                pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            display = ":" + pipe.readline().strip()
        bochs = Bochs(iso, workdir, display, USB_KEYBOARD)
        try:
            # Stopped first where the kernel starts, as bochs_stale_key.py
            # does: an interrupt to the debugger while the firmware is still
            # starting can go unanswered.
            bochs.command(f"lb 0x{sym['kernel_main']:x}")
            bochs.command("c")
            bochs.wait_output(r"\[0x0*%x\]" % sym["kernel_main"], 0, BOOT_TIMEOUT)
            bochs.command("c")
            end = time.time() + BOOT_TIMEOUT
            while rows(bochs, shadow)[:2] != ["quorvelinOS", ">"]:
                if time.time() > end:
                    raise TimeoutError("no prompt")
                time.sleep(2)
            print("  BOCHS   at the prompt: typing echo hi on the USB keyboard")
            for key in ["e", "c", "h", "o", "space", "h", "i", "Return"]:
                bochs.key("key", key)
                time.sleep(0.3)
            end = time.time() + 60
            while (screen := rows(bochs, shadow))[1:] != ["> echo hi", "hi"]:
                if time.time() > end:
                    print(f"  BOCHS   FAILED: the screen shows {screen}: the USB keyboard did not type")
                    return 1
                time.sleep(2)
            print(f"  BOCHS   passed: the screen shows {screen}")
            return 0
        finally:
            bochs.quit()
            xvfb.terminate()
            xvfb.wait()


if __name__ == "__main__":
    sys.exit(main())
