"""Boots the kernel in QEMU and watches it through QMP.

A Guest is one QEMU process in its own temporary directory, reached through
a QMP socket there. The kernel's variables are read straight from guest
memory by name, at the addresses and with the types the debug information of
build/kernel.elf gives (elf.py): the tick counter, the cell buffer the
console paints, the software cursor, any program's state.
"""

import contextlib
import ctypes
import os
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

from elf import Elf, Int
from gdbstub import GdbStub
from qmp import QMP
from screen import COLS, ROWS, Font, Screen
from speaker import TRACE_EVENTS, qemu_args

ROOT = Path(__file__).resolve().parents[2]
ISO = ROOT / "build" / "quorvelinos.iso"
KERNEL_ELF = ROOT / "build" / "kernel.elf"
# UEFI firmware (OVMF) by the width of its processor mode: QEMU, code and
# variables, and the machine options it needs. The 32-bit build comes only
# with Secure Boot compiled in, which wants the q35 machine with SMM and a
# secured flash; its variables enrol no keys, so it checks no signatures.
UEFI_FIRMWARE = {
    "x86_64": ("qemu-system-x86_64", "/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd", []),
    "ia32": ("qemu-system-i386", "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd", "/usr/share/OVMF/OVMF32_VARS_4M.fd",
             ["-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on"]),
}  # fmt: skip

# Every wait is generous: the suite runs on loaded two-core CI machines. A
# slower machine can scale all of them at once.
TIMEOUT_SCALE = float(os.environ.get("QOS_TEST_TIMEOUT_SCALE", "1"))
BOOT_TIMEOUT = 60.0 * TIMEOUT_SCALE
WAIT_TIMEOUT = 30.0 * TIMEOUT_SCALE

# The console repaints on every third tick; four ticks after a change the
# display is sure to show it.
REPAINT_TICKS = 4

ROW_BYTES = COLS * 2
# The PC's text screen: the firmware and GRUB write there until the kernel
# sets its own mode, and the console does on a loader's text screen.
TEXT_MEMORY = 0xB8000


def _die_with_parent():
    # Runs in the child before exec: should the test run itself be killed,
    # the kernel takes QEMU with it instead of leaving it running.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class KernelImage:
    """What the tests take from the built kernel: its variables (`elf`),
    font and palette."""

    def __init__(self, path=KERNEL_ELF):
        self.elf = Elf(path)
        self.font = Font(self.elf.read_var("vga_font"), self.elf.read_var("vga_palette"))

    def welcome_text(self):
        """The welcome screen text exactly as the kernel prints it."""
        raw = self.elf.read_var("welcome_screen")
        if not raw.endswith(b"\0"):
            raise ValueError("welcome_screen is not a terminated string")
        return raw[:-1].decode("ascii")


def shadow_rows(shadow):
    """Characters of a cell buffer as 25 strings (code 0 shown as space)."""
    return [
        "".join(chr(shadow[r * ROW_BYTES + 2 * c] or 0x20) for c in range(COLS)) for r in range(ROWS)
    ]


class Snapshot:
    """The kernel's console state and the display, taken with the VM stopped
    so that they belong together."""

    def __init__(self, tick, shadow, cursor, screen):
        self.tick, self.shadow, self.cursor, self.screen = tick, shadow, cursor, screen

    def rows(self):
        return shadow_rows(self.shadow)


class GuestError(AssertionError):
    pass


class ConsoleReader:
    """The console's state, read through the read_var of whatever runs the
    kernel: a QEMU guest here, the web page's emulator in tests/web."""

    def tick(self):
        return self.read_var("tick")

    def cursor(self):
        return self.read_var("sw_cursor_offset")

    def screen_cells(self):
        return self.read_var("vga_shadow")

    def rows(self):
        return shadow_rows(self.screen_cells())


class Guest(ConsoleReader):
    """One QEMU process. Options beyond the machine itself:

    uefi        boot through UEFI firmware instead of the BIOS: "x86_64"
                (GRUB's x86_64-efi loader) or "ia32" (its i386-efi loader),
                each in the QEMU program its firmware needs;
    qemu        the QEMU program for the BIOS: qemu-system-i386 unless told;
    speaker     QEMU records the PC speaker into `wav_path`, complete once the
                guest has quit (see `quit`), and can trace what drives it into
                `trace_path`, switched on and off with `trace_speaker`
                (speaker.py reads both);
    gdb         a gdb stub, through which `write_var` writes guest memory;
    serial      COM1 as a unix socket QEMU listens on at this path (without
                waiting for a client) instead of no serial port at all;
    extra_args  more QEMU options, added at the end of its command line.
    """

    def __init__(self, image, icount=True, framebuffer=None, memory_mb=64,
                 speaker=False, gdb=False, uefi=None, qemu="qemu-system-i386", serial=None, extra_args=()):  # fmt: skip
        self.image = image
        self.qemu = qemu
        self.icount = icount
        self.framebuffer = framebuffer
        self.memory_mb = memory_mb
        self.uefi = uefi
        self.speaker = speaker
        self.gdb = gdb
        self.serial = serial
        self.extra_args = list(extra_args)
        self.dir = None
        self.proc = None
        self.qmp = None

    @property
    def wav_path(self):
        return os.path.join(self.dir, "speaker.wav")

    @property
    def trace_path(self):
        return os.path.join(self.dir, "ports.trace")

    @property
    def gdb_path(self):
        return os.path.join(self.dir, "gdb.sock")

    # ---- life cycle ----------------------------------------------------

    def command(self, socket_path):
        cmd = [
            self.qemu, "-m", str(self.memory_mb),
            "-cdrom", str(ISO), "-boot", "d", "-no-reboot",
            "-display", "none", "-monitor", "none", "-serial", "none",
            "-qmp", f"unix:{socket_path},server=on,wait=off",
        ]  # fmt: skip
        if self.icount:
            # Guest time jumps ahead while the kernel halts, so its pauses
            # pass quickly, and it depends on instructions run, not host load.
            cmd += ["-icount", "shift=auto,sleep=off"]
        if self.uefi:
            # UEFI firmware boots the same image through GRUB's EFI loader;
            # the firmware keeps its variables in a writable copy.
            qemu, code, variables_template, machine = UEFI_FIRMWARE[self.uefi]
            variables = os.path.join(self.dir, "ovmf-vars.fd")
            shutil.copyfile(variables_template, variables)
            cmd[0] = qemu
            cmd[cmd.index("-boot") : cmd.index("-boot") + 2] = []
            cmd += machine + ["-drive", f"if=pflash,format=raw,readonly=on,file={code}",
                              "-drive", f"if=pflash,format=raw,file={variables}"]  # fmt: skip
        if self.framebuffer:
            width, height = self.framebuffer
            cmd += ["-vga", "none", "-device", f"VGA,xres={width},yres={height}"]
        if self.speaker:
            cmd += qemu_args(self.wav_path, self.trace_path)
        if self.gdb:
            cmd += ["-gdb", f"unix:{self.gdb_path},server=on,wait=off"]
        if self.serial:
            at = cmd.index("-serial")
            cmd[at : at + 2] = ["-chardev", f"socket,id=com1,path={self.serial},server=on,wait=off",
                                "-serial", "chardev:com1"]  # fmt: skip
        return cmd + self.extra_args

    def start(self):
        # A short directory name: unix socket paths are limited to 107 bytes.
        self.dir = tempfile.mkdtemp(prefix="qos-")
        socket_path = os.path.join(self.dir, "qmp.sock")
        self.log_path = os.path.join(self.dir, "qemu.log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                self.command(socket_path),
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=subprocess.STDOUT,
                preexec_fn=_die_with_parent,
            )
        deadline = time.monotonic() + WAIT_TIMEOUT
        while not os.path.exists(socket_path):
            if self.proc.poll() is not None:
                raise GuestError(f"QEMU exited with status {self.proc.returncode}: {self.qemu_log()}")
            if time.monotonic() > deadline:
                raise GuestError("QEMU did not open its QMP socket")
            time.sleep(0.02)
        self.qmp = QMP(socket_path, timeout=WAIT_TIMEOUT)
        return self

    def quit(self, timeout=5):
        """Ends QEMU but keeps its directory, so that the recordings it
        finishes on the way out can be read; close() removes it."""
        if self.qmp is not None:
            with contextlib.suppress(Exception):
                self.qmp.execute("quit")
            self.qmp.close()
            self.qmp = None
        if self.proc is not None:
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc = None

    def close(self):
        self.quit()
        if self.dir is not None:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    def qemu_log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read()[-2000:].decode(errors="replace") or "(no output)"
        except OSError:
            return "(no log)"

    # ---- guest memory --------------------------------------------------

    def read(self, address, size):
        return self.qmp.read_memory(address, size, directory=self.dir)

    def read_var(self, name, unit=None):
        """A kernel variable's value now, decoded by its type (elf.py);
        `unit` names the source file where several define the name."""
        v = self.image.elf.variable(name, unit)
        return v.type.decode(self.read(v.address, v.type.size))

    def write_var(self, name, value, unit=None):
        """Sets an integer variable through the gdb stub (Guest(gdb=True));
        the guest stands still while it is written."""
        v = self.image.elf.variable(name, unit)
        if not isinstance(v.type, Int):
            raise TypeError(f"{name} is a {v.type}, not an integer")
        data = v.type.encode(value)
        stub = GdbStub(self.gdb_path, timeout=WAIT_TIMEOUT)
        try:
            stub.write(v.address, data)
            if stub.read(v.address, len(data)) != data:
                raise GuestError(f"{name} did not take the value {value}")
        finally:
            stub.detach()

    # ---- display and control -------------------------------------------

    def screendump(self):
        return self.qmp.screendump(directory=self.dir)

    def trace_speaker(self, on):
        """Starts or stops tracing the speaker, the ticks and the keys
        (Guest(speaker=True))."""
        for event in TRACE_EVENTS:
            self.qmp.execute("trace-event-set-state", name=event, enable=bool(on))

    def speaker_sounding(self):
        """Whether the PC speaker sounds now: both gates of port 0x61 (the
        timer's channel 2 and the speaker's data) open, as the machine holds
        them, read through the monitor; it answers with the guest stopped
        too."""
        reply = self.qmp.execute("human-monitor-command", **{"command-line": "i /b 0x61"})
        return int(reply.split("=")[1], 16) & 3 == 3

    @contextlib.contextmanager
    def paused(self):
        self.qmp.execute("stop")
        try:
            yield
        finally:
            self.qmp.execute("cont")

    def snapshot(self):
        """Console state and decoded display at one instant."""
        with self.paused():
            tick, shadow, cursor = self.tick(), self.screen_cells(), self.cursor()
            dump = self.screendump()
        return Snapshot(tick, shadow, cursor, Screen(*dump, self.image.font))

    def wait_for(self, probe, what, timeout=WAIT_TIMEOUT, interval=0.002):
        """Calls probe() until it returns something true and returns that;
        raises GuestError naming `what` on timeout or if QEMU has exited."""
        deadline = time.monotonic() + timeout
        while True:
            value = probe()
            if value:
                return value
            if self.proc.poll() is not None:
                raise GuestError(f"QEMU exited while waiting for {what}: {self.qemu_log()}")
            if time.monotonic() > deadline:
                raise GuestError(f"timed out after {timeout:.0f} s waiting for {what}")
            time.sleep(interval)

    def wait_for_rows(self, predicate, what, timeout=BOOT_TIMEOUT, gone=None):
        """Waits until predicate(rows of the cell buffer) holds, then until the
        display has been repainted since; returns the tick it was seen at.
        If gone(rows) holds first, the awaited screen has already passed and
        waiting longer is pointless."""
        last = []

        def dump():
            return "\n".join(f"{i:2} |{row.rstrip()}" for i, row in enumerate(last))

        def probe():
            last[:] = shadow_rows(self.screen_cells())
            if gone is not None and gone(last):
                raise GuestError(f"{what} had already passed; the cell buffer held:\n{dump()}")
            return predicate(last)

        try:
            self.wait_for(probe, what, timeout)
        except GuestError as e:
            if not last or "cell buffer" in str(e):
                raise
            raise GuestError(f"{e}; the cell buffer held:\n{dump()}") from None
        seen = self.tick()
        self.wait_for(lambda: self.tick() >= seen + REPAINT_TICKS, f"a repaint after tick {seen}")
        return seen

    def wait_for_prompt(self):
        return self.wait_for_rows(lambda rows: rows[0].rstrip() == "quorvelinOS", "the prompt screen")
