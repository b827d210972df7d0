"""A key pressed while the kernel starts, on a strict emulator: Bochs loses
the key's interrupt while the interrupt controllers are set up, as a real PC
does (QEMU delivers it anyway). tools/bochs_stale_key.py presses Enter at
kernel_main and then types a command; the keyboard must work."""

import subprocess
import sys

from kernel import ISO, KERNEL_ELF, ROOT


def test_key_pressed_during_start_up_leaves_the_keyboard_working(image):
    tool = ROOT / "tools" / "bochs_stale_key.py"
    run = subprocess.run([sys.executable, str(tool), str(ISO), str(KERNEL_ELF)], capture_output=True, text=True,
                         timeout=900)
    assert run.returncode == 0, run.stdout + run.stderr
