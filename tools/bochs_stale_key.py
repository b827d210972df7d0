#!/usr/bin/env python3
"""make bochs-check: a key pressed while the kernel starts must not leave the
keyboard dead.

QEMU's interrupt controllers deliver a key that waited through their set-up;
Bochs's, like a real PC's, lose its interrupt, and a controller whose output
buffer stays full raises no other. So the image is booted under Bochs (its X
display in a private Xvfb), stopped by the Bochs debugger at kernel_main,
Enter is pressed and released there, the kernel is let go, and once the
prompt is up `echo hi` is typed. The screen's rows are read from the cell
buffer in guest memory through the debugger: "hi" must follow the command.

usage: bochs_stale_key.py ISO ELF
"""
import contextlib
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

BOOT_TIMEOUT = 300  # seconds of wall clock; Bochs is slow on a busy machine
ROWS = 3


def symbols(elf):
    """Every symbol's address by name; a file-local variable (mangled
    `_ZL<length><name>`, as the console's cell buffer is) also by its plain
    name, where no global one has it."""
    table, local = {}, {}
    for line in subprocess.run(["nm", elf], capture_output=True, text=True, check=True).stdout.splitlines():
        parts = line.split()
        if len(parts) == 3:
            table[parts[2]] = int(parts[0], 16)
            plain = re.fullmatch(r"_ZL\d+(\w+)", parts[2])
            if plain:
                local[plain.group(1)] = int(parts[0], 16)
    return local | table


class Bochs:
    """Bochs with the ISO in its CD drive, stopped in its debugger at the
    start; `devices` adds lines to its configuration."""

    def __init__(self, iso, workdir, display, devices=""):
        self.log_path = os.path.join(workdir, "debugger.log")
        config = os.path.join(workdir, "bochsrc")
        with open(config, "w") as f:
            f.write(
                f"""megs: 64
romimage: file=/usr/share/bochs/BIOS-bochs-latest
vgaromimage: file=/usr/share/bochs/VGABIOS-lgpl-latest
vga: extension=vbe, update_freq=10
ata0-master: type=cdrom, path={iso}, status=inserted
boot: cdrom
display_library: x
log: {os.path.join(workdir, "bochs.log")}
clock: sync=realtime, time0=local
keyboard: type=mf, serial_delay=250
mouse: enabled=0
{devices}"""
            )
        self.env = dict(os.environ, DISPLAY=display)
        self.log = open(self.log_path, "w")
        # Unbuffered: the debugger's prompt ends no line.
        self.proc = subprocess.Popen(["stdbuf", "-o0", "-e0", "bochs", "-q", "-f", config], stdin=subprocess.PIPE, stdout=self.log,
                                     stderr=subprocess.STDOUT, env=self.env, text=True)

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def output(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def wait_output(self, pattern, start, timeout):
        end = time.time() + timeout
        while time.time() < end:
            match = re.search(pattern, self.output()[start:])
            if match:
                return match
            time.sleep(0.2)
        raise TimeoutError(f"Bochs never printed {pattern!r}; its last words:\n{self.output()[-1500:]}")

    def stop(self):
        """Into the debugger. A signal that comes while the debugger is
        still starting the machine again is lost: it is sent until the
        prompt shows."""
        start = len(self.output())
        for _ in range(30):
            self.proc.send_signal(signal.SIGINT)
            try:
                return self.wait_output(r"<bochs:\d+>", start, 2)
            except TimeoutError:
                pass
        raise TimeoutError(f"Bochs does not stop; its last words:\n{self.output()[-1500:]}")

    def read(self, address, size):
        """size bytes of guest memory, with the machine stopped for it."""
        self.stop()
        start = len(self.output())
        self.command(f"xp /{size}bx 0x{address:x}")
        self.wait_output(r"<bochs:\d+>", start, 30)
        values = re.findall(r"\t0x([0-9a-f]{2})", self.output()[start:])[:size]
        self.command("c")
        return bytes(int(v, 16) for v in values)

    def key(self, *args):
        subprocess.run(["xdotool", *args], env=self.env, check=True)

    def quit(self):
        self.proc.kill()
        self.proc.wait()


def cell_rows(cells):
    """The characters of the first ROWS rows of a cell buffer's bytes."""
    return [bytes(c if 32 <= c < 127 else 32 for c in cells[r * 160 : (r + 1) * 160 : 2]).decode().rstrip()
            for r in range(ROWS)]


def rows(bochs, shadow):
    return cell_rows(bochs.read(shadow, ROWS * 160))


@contextlib.contextmanager
def virtual_display():
    """An X display of its own for Bochs's window (Xvfb picks a free one and
    names it on a pipe); its name, e.g. ":1"."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1400x1000x24"],
                            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    try:
        with os.fdopen(read_end) as pipe:
            yield ":" + pipe.readline().strip()
    finally:
        xvfb.terminate()  # lets it remove its lock file
        xvfb.wait()


def main():
    iso, elf = sys.argv[1], sys.argv[2]
    sym = symbols(elf)
    with tempfile.TemporaryDirectory() as workdir, virtual_display() as display:
        bochs = Bochs(iso, workdir, display)
        try:
            bochs.command(f"lb 0x{sym['kernel_main']:x}")
            bochs.command("c")
            bochs.wait_output(r"\[0x0*%x\]" % sym["kernel_main"], 0, BOOT_TIMEOUT)
            print("  BOCHS   stopped at kernel_main: Enter goes down and up")
            # The events wait in the X server and reach the emulated keyboard
            # while the kernel starts, before its interrupt set-up is done.
            bochs.key("keydown", "Return")
            bochs.key("keyup", "Return")
            bochs.command("c")
            end = time.time() + BOOT_TIMEOUT
            while rows(bochs, sym["vga_shadow"])[:2] != ["quorvelinOS", ">"]:
                if time.time() > end:
                    raise TimeoutError("no prompt")
                time.sleep(2)
            print("  BOCHS   at the prompt: typing echo hi")
            for key in ["e", "c", "h", "o", "space", "h", "i", "Return"]:
                bochs.key("key", key)
                time.sleep(0.3)
            end = time.time() + 60
            while (screen := rows(bochs, sym["vga_shadow"]))[1:] != ["> echo hi", "hi"]:
                if time.time() > end:
                    print(f"  BOCHS   FAILED: the screen shows {screen}: the keyboard is dead")
                    return 1
                time.sleep(2)
            print(f"  BOCHS   passed: the screen shows {screen}")
            return 0
        finally:
            bochs.quit()


if __name__ == "__main__":
    sys.exit(main())
