#!/usr/bin/python3
"""The system's benchmark (`make bench`): prints figures against targets.

0. Sizes: the ISO (target at most 6 MB) beside the kernel, with its debug
   information as built and without it as the ISO carries it.
1. Repaint cost: instructions of one fb_present() against the obvious
   per-pixel loop (tests/bench), counted by callgrind on a host build of the
   console compiled as for the PC (-O2, no SSE), at 32 and 24 bits per pixel:
   the first repaint (every cell), then with nothing changed, one character
   typed, one line scrolled and the whole screen changed. After each, the
   two pictures must be byte-identical, or this script exits 1.
   The host is x86-64: it has 64-bit registers the PC's kernel lacks, so code
   that copies memory in wide moves counts fewer instructions here than it
   executes on the PC.
2. Graphics surface: instructions of one vga_fill at scale 3 (a 1024 x 768
   screen) against the per-pixel fill, at 32 and 24 bits per pixel, counted
   the same way; the two pictures must be byte-identical. Also the
   fingerprint's instructions from the start of art_run to its first halt
   (everything it does with interrupts disabled) on a 1280 x 800 screen.
3. Tick fidelity: the kernel booted in QEMU in real time (no icount) should
   count 100 ticks per wall-clock second at the prompt and in every program
   (the game playing, the casino opening cases, the song player playing,
   `art` started again and again); the tick counter is read from guest
   memory over QMP at two moments some 20 s apart. Then again with two
   CPU-bound processes beside QEMU, as information.
4. Gravity during play: the falling-block game started in QEMU in real
   time; its first pieces fall untouched, one row every 80 ticks at level 1,
   which is 0.8 s of wall clock when the tick keeps its pace while the game
   runs and the console repaints.
5. Fingerprint latency: in QEMU in real time, the wall-clock time from the Enter
   that runs `art` until the last pixel of the picture is in video memory,
   beside the same measure for `echo`, which draws nothing: the difference
   is the fingerprint's own time. Then, exact whatever the host's load, the
   guest instructions it runs with interrupts disabled, from the shell's
   call to `arch_sti`: QEMU counts every instruction in its record mode
   (-icount shift=0), read at two hardware breakpoints.
6. Idle cost: QEMU's CPU time (all its threads, in the scheduler's
   nanoseconds) over 20 s at the idle prompt, against the same over 20 s in
   `art` after its picture is drawn, where the console does not paint: the
   floor. Two rounds in turns, summed.
7. Boot time: QEMU started paused with its gdb stub; hardware breakpoints
   on the kernel's entry and on the idle loop's first call, which comes
   right after the prompt is printed; the wall clock between the two, less
   the start-up's 3.5 s of pauses.
8. The serial terminal: bytes the kernel hands COM1's UART per second
   (its counter read over QMP, the line written to a file beside it), over
   the window at the idle prompt (target 0: an idle screen sends nothing)
   and during the falling-block game, against the line's 11,520 bytes a
   second at 115200 baud.
9. The web page, in tools/web_bench.py: load to prompt (target at most
   7 s) and bytes downloaded by then (at most 8 MB), with the host's load
   average beside them, and tick fidelity, in headless Chromium; and the
   same boot in node with nothing but the emulator, the floor the page's
   prompt is held to (at most 1.1 times its time).

A missed target is reported, not fatal; exit status 2 means the benchmark
itself could not run. Standard library only, and the system tests' gdb
client (tests/system/gdbstub.py).
"""
import argparse
import contextlib
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from web_bench import report_web

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build"
BENCH_BUILD = BUILD / "bench"
# The system tests' gdb client: QMP can neither write guest memory nor stop
# the guest at an address.
sys.path.insert(0, str(ROOT / "tests" / "system"))
from gdbstub import GdbStub  # noqa: E402
KERNEL = BUILD / "kernel.elf"
ISO = BUILD / "quorvelinos.iso"

ISO_TARGET_MB = 6.0
RATIO_TARGET = 8.0
# A full fill writes 576,000 pixels at scale 3; the per-pixel path spends
# some thirty instructions on each.
FILL_RATIO_TARGET = 4.0
# Enter to picture, above what a command that draws nothing takes: the
# picture is drawn with the clock stopped, so more than a tick or two of
# it is time the system does not count.
ART_TARGET_MS = 20.0
ART_RUNS = 5
ART_COUNT_RUNS = 3
FIDELITY_TARGET = 0.99
BUSY_CORES = 2          # CPU-bound processes beside QEMU for the loaded figures
# The prompt may cost the host at most this much more than idling in `art`,
# where the console does not paint.
IDLE_RATIO_TARGET = 1.25
SETTLE_S = 2.0          # after the prompt or the picture, before measuring
PAUSES_MS = 3500        # start-up log 500 ms, welcome screen 3000 ms
GRAVITY_S = 0.8         # level 1: 80 ticks of 10 ms
GRAVITY_TOLERANCE = 0.10
TICK_HZ = 100
PROMPT_TICKS = 400      # the prompt is up some 4 s after the kernel starts
BOOT_TIMEOUT_S = 60
SCREEN_ROWS, ROW_BYTES = 25, 80 * 2  # the cell buffer: character, attribute


def fail(message):
    print(f"bench: {message}", file=sys.stderr)
    sys.exit(2)


def run(cmd, **kwargs):
    return subprocess.run(cmd, cwd=ROOT, text=True, capture_output=True, **kwargs)


def verdict(ok):
    return "PASS" if ok else "MISS"


# ---- 0. Sizes -----------------------------------------------------------------

def report_sizes():
    print("Sizes (MB of 10^6 bytes)")
    on_iso = BUILD / "isodir" / "boot" / "kernel.elf"
    print(f"  kernel.elf as built, with its debug information  {KERNEL.stat().st_size / 1e6:6.2f} MB")
    print(f"  the kernel on the ISO, without it                {on_iso.stat().st_size / 1e6:6.2f} MB")
    iso = ISO.stat().st_size / 1e6
    print(f"  quorvelinos.iso                                  {iso:6.2f} MB"
          f"  target <= {ISO_TARGET_MB:.0f} MB  {verdict(iso <= ISO_TARGET_MB)}")


# ---- 1. Repaint cost ---------------------------------------------------------

def build_bench(target):
    """Builds a program of tests/bench in its own optimised build directory."""
    steps = [
        ["cmake", "-S", ".", "-B", str(BENCH_BUILD), "-DCMAKE_CXX_COMPILER=clang++",
         "-DCMAKE_BUILD_TYPE=", "-DQOS_BENCH=ON"],
        ["cmake", "--build", str(BENCH_BUILD), "-j2", "--target", target],
    ]
    for cmd in steps:
        r = run(cmd)
        if r.returncode != 0:
            fail(f"{' '.join(cmd)} failed:\n{r.stdout}{r.stderr}")
    return BENCH_BUILD / target


def count_instructions(program):
    """Runs the program under callgrind. Returns ({label: instructions},
    identical?, the program's own output)."""
    out_dir = BENCH_BUILD / "callgrind"
    out_dir.mkdir(exist_ok=True)
    for old in out_dir.glob("callgrind.out*"):
        old.unlink()
    # Nothing is collected but the calls the program brackets itself; each
    # is dumped to callgrind.out.N under its label.
    r = run(["valgrind", "--tool=callgrind", "--collect-atstart=no",
             f"--callgrind-out-file={out_dir / 'callgrind.out'}", str(program)])
    if r.returncode not in (0, 1):
        fail(f"callgrind run failed ({r.returncode}):\n{r.stdout}{r.stderr}")
    counts = {}
    for dump in out_dir.glob("callgrind.out.*"):
        text = dump.read_text()
        label = re.search(r"^desc: Trigger: Client Request: (\S+)$", text, re.M)
        totals = re.search(r"^totals: (\d+)$", text, re.M)
        if label and totals:
            counts[label.group(1)] = int(totals.group(1))
    return counts, r.returncode == 0, r.stdout


def print_ratios(counts, rows, naive_heading):
    """The one table of instruction counts. Each row is (case, bpp, our label,
    the reference's label, target ratio or None): our count beside the
    reference's, their ratio and, where there is a target, the verdict."""
    print(f"  {'case':<22} {'bpp':>3}  {'ours':>11}  {naive_heading:>11}  {'ratio':>8}  target")
    for case, bpp, ours_label, naive_label, target in rows:
        ours, naive = counts.get(ours_label), counts.get(naive_label)
        if not ours or not naive:
            fail(f"no instruction counts for {case} at {bpp} bpp ({ours_label}) in {BENCH_BUILD / 'callgrind'}")
        ratio = naive / ours
        judged = f">= {target:.0f}x  {verdict(ratio >= target)}" if target else "-"
        print(f"  {case:<22} {bpp:>3}  {ours:>11,}  {naive:>11,}  {ratio:>7.2f}x  {judged}")


def print_identity(output):
    for line in output.splitlines():
        print(f"  pixel identity {line}")


# What happened to the cell buffer before the repaint (tests/bench/repaint_bench.cpp)
# and the ratio against the per-pixel painter it must reach.
REPAINT_CASES = [
    ("full", "every cell (first)", RATIO_TARGET),
    ("idle", "nothing changed", 200.0),
    ("typed", "one character typed", 100.0),
    ("scrolled", "one line scrolled", None),
    ("changed", "whole screen changed", RATIO_TARGET),
]


def report_repaints():
    print("Repaint, 1280x800 screen: instructions per fb_present() beside the per-pixel painter "
          "(callgrind, host build at -O2)")
    counts, identical, output = count_instructions(build_bench("repaint_bench"))
    rows = [(what, bpp, f"ours-{case}-{bpp}", f"naive-{case}-{bpp}", target)
            for case, what, target in REPAINT_CASES for bpp in (32, 24)]
    print_ratios(counts, rows, "per-pixel")
    print_identity(output)
    return identical


# ---- 2. Graphics surface ------------------------------------------------------

def report_surface():
    print("Graphics surface, 1024x768 screen (scale 3): instructions per vga_fill() (callgrind, host build at -O2)")
    counts, identical, output = count_instructions(build_bench("surface_bench"))
    rows = [("vga_fill", bpp, f"fill-ours-{bpp}", f"fill-naive-{bpp}", FILL_RATIO_TARGET) for bpp in (32, 24)]
    print_ratios(counts, rows, "per-pixel")
    print_identity(output)
    art = counts.get("art-32")
    if not art:
        fail(f"no instruction count for the fingerprint in {BENCH_BUILD / 'callgrind'}")
    print(f"  art_run to its first halt, 1280x800x32 (scale 4): {art:,} instructions")
    return identical


# ---- 3. Tick fidelity --------------------------------------------------------

class Qmp:
    """Just enough of the QEMU machine protocol: one command at a time,
    asynchronous events skipped."""

    def __init__(self, path, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(str(path))
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.sock.settimeout(timeout)
        self.reader = self.sock.makefile("r", encoding="utf-8")
        self._reply()  # the greeting
        self.execute("qmp_capabilities")

    def _reply(self):
        while True:
            line = self.reader.readline()
            if not line:
                raise ConnectionError("QMP connection closed")
            message = json.loads(line)
            if "event" not in message:
                return message

    def execute(self, command, **arguments):
        request = {"execute": command}
        if arguments:
            request["arguments"] = arguments
        self.sock.sendall(json.dumps(request).encode() + b"\n")
        reply = self._reply()
        if "error" in reply:
            raise RuntimeError(f"QMP {command}: {reply['error']}")
        return reply.get("return")

    def close(self):
        self.reader.close()
        self.sock.close()


def kernel_symbols(*names, kinds="bBdD"):
    """Addresses of data symbols of the kernel (of functions with kinds="tT").
    It runs unpaged, so a link address is the physical address. Each name
    must be unique."""
    r = run(["llvm-nm", "-C", str(KERNEL)])
    if r.returncode != 0:
        fail(f"llvm-nm failed: {r.stderr}")
    table = [line.split() for line in r.stdout.splitlines()]
    addresses = []
    for name in names:
        found = [int(f[0], 16) for f in table if len(f) == 3 and f[1] in kinds and f[2] == name]
        if len(found) != 1:
            fail(f"expected one symbol '{name}' of kind {kinds} in {KERNEL}, found {len(found)}")
        addresses.append(found[0])
    return addresses


def read_guest(qmp, address, size, scratch):
    """Returns (bytes at a physical address, wall-clock moment of the read)."""
    before = time.monotonic()
    qmp.execute("pmemsave", val=address, size=size, filename=str(scratch))
    after = time.monotonic()
    return scratch.read_bytes(), (before + after) / 2


def read_tick(qmp, address, scratch):
    data, moment = read_guest(qmp, address, 4, scratch)
    return int.from_bytes(data, "little"), moment


def prompt_shown(qmp, shadow_address, scratch):
    """True once a row of the cell buffer starts with the prompt "> ".
    Until the kernel is loaded these addresses hold the loader's leftovers,
    so a plausible tick alone proves nothing."""
    cells = read_guest(qmp, shadow_address, SCREEN_ROWS * ROW_BYTES, scratch)[0]
    rows = (cells[r * ROW_BYTES:(r + 1) * ROW_BYTES] for r in range(SCREEN_ROWS))
    return any(row[0:1] == b">" and row[2:3] == b" " for row in rows)


class BootedQemu:
    """The kernel in QEMU in real time (no icount) on its default 1280 x 800
    screen, up to the prompt; `quit` on leaving. Its attributes: qmp, scratch
    (a file for memory reads), pid (QEMU's), started and prompt_at (monotonic
    moments). With gdb=True QEMU also serves a gdb stub at gdb_path; with
    paused=True it waits for that stub's debugger before running anything,
    and entering does not wait for the prompt. With record=True QEMU runs
    in its record mode instead, where the guest's clock is its count of
    instructions and `executed` reads that count; the gdb stub comes with
    it."""

    def __init__(self, gdb=False, paused=False, record=False, serial=False):
        self.gdb, self.paused, self.record = gdb or paused or record, paused, record
        self.serial = serial

    def __enter__(self):
        tick_address, shadow_address = kernel_symbols("tick", "vga_shadow")
        self._tmp = tempfile.TemporaryDirectory(prefix="qos-bench-")
        tmp = Path(self._tmp.name)
        sock, self.scratch, self.gdb_path = tmp / "qmp.sock", tmp / "read.bin", tmp / "gdb.sock"
        self.serial_path = tmp / "com1.out"
        self._log = open(tmp / "qemu.log", "w+")
        cmd = ["qemu-system-i386", "-m", "64", "-cdrom", str(ISO), "-boot", "d", "-no-reboot",
               "-display", "none", "-monitor", "none", "-qmp", f"unix:{sock},server=on,wait=off"]
        if self.gdb:
            cmd += ["-gdb", f"unix:{self.gdb_path},server=on,wait=off"]
        if self.paused:
            cmd += ["-S"]
        if self.serial:
            cmd += ["-serial", f"file:{self.serial_path}"]
        if self.record:
            cmd += ["-icount", f"shift=0,rr=record,rrfile={tmp / 'record.bin'}"]
        self.started = time.monotonic()
        self._qemu = subprocess.Popen(cmd, cwd=ROOT, stdout=self._log, stderr=subprocess.STDOUT)
        self.pid = self._qemu.pid
        self.qmp = None
        try:
            try:
                self.qmp = Qmp(sock)
            except OSError as e:
                self.failed(f"no QMP connection to QEMU: {e}")
            if self.paused:
                return self
            deadline = time.monotonic() + BOOT_TIMEOUT_S
            while not (prompt_shown(self.qmp, shadow_address, self.scratch)
                       and read_tick(self.qmp, tick_address, self.scratch)[0] >= PROMPT_TICKS):
                if self._qemu.poll() is not None or time.monotonic() > deadline:
                    self.failed(f"no prompt within {BOOT_TIMEOUT_S} s")
                time.sleep(0.2)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        self.prompt_at = time.monotonic()
        return self

    def executed(self):
        """Guest instructions executed so far (record=True)."""
        reply = self.qmp.execute("human-monitor-command", **{"command-line": "info replay"})
        found = re.search(r"instruction count = (\d+)", reply)
        if not found:
            self.failed(f"no instruction count in {reply!r}")
        return int(found.group(1))

    def failed(self, why):
        """Ends the benchmark with QEMU's output."""
        self._log.seek(0)
        fail(f"{why}\n{self._log.read()}")

    def check_running(self, what):
        if self._qemu.poll() is not None:
            self.failed(f"QEMU exited while {what}")

    def __exit__(self, *exc):
        quit_sent = False
        if self.qmp:
            try:
                self.qmp.execute("quit")
                quit_sent = True
            except (OSError, RuntimeError, ConnectionError):
                pass
            self.qmp.close()
        try:
            self._qemu.wait(timeout=5 if quit_sent else 0)
        except subprocess.TimeoutExpired:
            self._qemu.kill()
            self._qemu.wait()
        self._log.close()
        self._tmp.cleanup()


def guest_u32(vm, address):
    return int.from_bytes(read_guest(vm.qmp, address, 4, vm.scratch)[0], "little")


def guest_row(vm, shadow, row):
    """The characters of one row of the cell buffer."""
    cells = read_guest(vm.qmp, shadow + row * ROW_BYTES, ROW_BYTES, vm.scratch)[0]
    return cells[0::2].decode("latin-1")


@contextlib.contextmanager
def busy_cores(count):
    """`count` CPU-bound processes beside QEMU while the block runs."""
    spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]
    try:
        yield
    finally:
        for p in spinners:
            p.kill()
            p.wait()


class Programs:
    """Starts, drives and leaves each program in a booted kernel, for the
    measurements that run in all of them."""

    BRONZE_PRICE = 100
    CASE_KEY_EVERY_S = 0.4

    def __init__(self, vm):
        self.vm = vm
        (self.shadow, self.key_buffer, self.coins, fb_base, fb_pitch, fb_bypp,
         self.fb_suspended) = kernel_symbols(
            "vga_shadow", "key_buffer", "coins", "fb_base", "fb_pitch", "fb_bypp", "fb_suspended")
        x, y = LAST_BLOCK_PIXEL
        self.art_probe = guest_u32(vm, fb_base) + y * guest_u32(vm, fb_pitch) + x * guest_u32(vm, fb_bypp)

    def row(self, n):
        return guest_row(self.vm, self.shadow, n)

    def start(self, command, shown):
        enter_to(self.vm, command, shown, self.key_buffer)

    def leave(self):
        """Ctrl+C, then wait for the shell's screen."""
        send_keys(self.vm.qmp, "ctrl", "c")
        wait_until(self.vm, lambda: self.row(0).startswith("quorvelinOS> "), "the shell after Ctrl+C")

    def picture_drawn(self):
        return read_guest(self.vm.qmp, self.art_probe, 3, self.vm.scratch)[0] != b"\0\0\0"

    def start_art(self):
        self.start("art", self.picture_drawn)

    def leave_art(self):
        """Esc until the console is back: the program polls the latest scan
        code, so when a press and its release both arrive before it looks
        (QEMU short of host time), it sees only the release."""
        def back():
            return (guest_u32(self.vm, self.fb_suspended) == 0 and self.row(0).startswith("quorvelinOS> ")
                    and not self.picture_drawn())

        deadline = time.monotonic() + POLL_TIMEOUT_S
        while True:
            send_keys(self.vm.qmp, "esc")
            retry_at = time.monotonic() + ESC_RETRY_S
            while time.monotonic() < retry_at:
                if back():
                    return
            self.vm.check_running("waiting for the console after Esc")
            if time.monotonic() > deadline:
                self.vm.failed(f"no console after Esc within {POLL_TIMEOUT_S} s")

    def give_coins(self, amount):
        """Through the gdb stub, which QMP lacks a memory write for."""
        stub = GdbStub(str(self.vm.gdb_path))
        try:
            stub.write(self.coins, amount.to_bytes(4, "little"))
        finally:
            stub.detach()


def tick_fidelity(vm, tick_address, seconds, work):
    """Ticks counted while work(deadline) runs for `seconds` of wall clock,
    against 100 a second. Returns (fidelity, ticks, wall seconds, what work
    returned)."""
    tick0, t0 = read_tick(vm.qmp, tick_address, vm.scratch)
    note = work(t0 + seconds)
    tick1, t1 = read_tick(vm.qmp, tick_address, vm.scratch)
    counted = (tick1 - tick0) & 0xFFFFFFFF
    return counted / (TICK_HZ * (t1 - t0)), counted, t1 - t0, note


def fidelity_in_every_program(seconds):
    """One boot; the tick's fidelity at the prompt and in each program.
    Yields (what, fidelity, ticks, wall seconds, a note on the work done)."""
    (tick_address,) = kernel_symbols("tick")
    with BootedQemu(gdb=True) as vm:
        p = Programs(vm)

        def idle(deadline):
            time.sleep(max(0.0, deadline - time.monotonic()))
            return ""

        def open_cases(deadline):
            # A key press every 0.4 s: "1" buys a bronze case in the menu,
            # ends the reveal, and is ignored while the strip spins.
            coins_before = guest_u32(vm, p.coins)
            while time.monotonic() < deadline:
                send_keys(vm.qmp, "1")
                time.sleep(min(p.CASE_KEY_EVERY_S, max(0.0, deadline - time.monotonic())))
            return f", {(coins_before - guest_u32(vm, p.coins)) // p.BRONZE_PRICE} cases opened"

        def art_again_and_again(deadline):
            pictures = 0
            while time.monotonic() < deadline:
                p.start_art()
                pictures += 1
                p.leave_art()
            return f", {pictures} pictures"

        yield ("at the prompt",) + tick_fidelity(vm, tick_address, seconds, idle)

        p.start("tetris", lambda: p.row(0)[36:42] == "TETRIS")
        yield ("tetris, pieces falling",) + tick_fidelity(vm, tick_address, seconds, idle)
        p.leave()

        p.give_coins(1_000_000)
        p.start("gamble", lambda: "QUORVELIN CASINO" in p.row(0))
        yield ("gamble, opening cases",) + tick_fidelity(vm, tick_address, seconds, open_cases)
        p.leave()

        p.start("portal", lambda: "APERTURE SCIENCE" in p.row(0))
        yield ("portal, song playing",) + tick_fidelity(vm, tick_address, seconds, idle)
        p.leave()

        yield ("art, drawn again and again",) + tick_fidelity(vm, tick_address, seconds, art_again_and_again)


def report_tick_fidelity(seconds):
    print(f"Tick fidelity: ticks counted / (100 x wall clock), QEMU in real time (no icount), "
          f"{seconds:.0f} s in each program")
    for loaded in (False, True):
        load = os.getloadavg()[0]
        if loaded:
            print(f"  with {BUSY_CORES} CPU-bound processes beside QEMU (information), "
                  f"host load average {load:.1f} before they start:")
        else:
            print(f"  host otherwise idle (load average {load:.1f} at the start):")
        with busy_cores(BUSY_CORES if loaded else 0):
            for what, fidelity, counted, wall, note in fidelity_in_every_program(seconds):
                judged = "" if loaded else \
                    f"  target >= {FIDELITY_TARGET}  {verdict(fidelity >= FIDELITY_TARGET)}"
                print(f"    {what:<28} {counted:5d} ticks in {wall:6.3f} s  fidelity {fidelity:.4f}{judged}{note}")


# ---- 4. Gravity during play --------------------------------------------------

def report_gravity(seconds):
    print(f"Gravity at level 1: the falling-block game in QEMU in real time, {seconds:.0f} s window")
    tick_address, cur_address, shadow_address = kernel_symbols("tick", "cur", "vga_shadow")
    with BootedQemu() as vm:
        qmp, scratch = vm.qmp, vm.scratch
        for key in ["t", "e", "t", "r", "i", "s", "ret"]:
            qmp.execute("send-key", keys=[{"type": "qcode", "data": key}])
        deadline = time.monotonic() + 10
        while read_guest(qmp, shadow_address + 36 * 2, 12, scratch)[0][::2] != b"TETRIS":
            if time.monotonic() > deadline:
                fail("the game's title did not appear within 10 s of typing tetris")
            time.sleep(0.01)
        # The piece's row is the fourth int of `cur`; a new piece entering
        # after a lock changes it too, and also comes on a gravity step.
        steps, last = [], None
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            data, moment = read_guest(qmp, cur_address, 16, scratch)
            row = int.from_bytes(data[12:16], "little", signed=True)
            if last is not None and row != last:
                steps.append((moment, read_tick(qmp, tick_address, scratch)[0]))
            last = row
            time.sleep(0.002)
    if len(steps) < 3:
        fail(f"only {len(steps)} gravity steps seen in {seconds:.0f} s")
    (m0, k0), (m1, k1) = steps[0], steps[-1]
    n = len(steps) - 1
    per_row = (m1 - m0) / n
    gaps = [b[0] - a[0] for a, b in zip(steps, steps[1:])]
    ok = abs(per_row - GRAVITY_S) <= GRAVITY_TOLERANCE * GRAVITY_S
    print(f"  {n} rows in {m1 - m0:.3f} s of wall clock, {k1 - k0} ticks "
          f"({(k1 - k0) / n:.2f} ticks per row, {(k1 - k0) / (m1 - m0):.2f} ticks per second)")
    print(f"  shortest and longest step {min(gaps):.3f} s, {max(gaps):.3f} s")
    print(f"  {per_row:.4f} s per row  target {GRAVITY_S} s +- {GRAVITY_TOLERANCE:.0%}  {verdict(ok)}")


# ---- 5. Fingerprint latency ---------------------------------------------------

KEY_HOLD_MS = 10
POLL_TIMEOUT_S = 30
ESC_RETRY_S = 2.0
# QEMU's default screen: scale 4, the image at (0, 0). The last thing the
# fingerprint draws is the frame's right line, top to bottom, so the last
# block of logical pixel (241, 151) completes the picture. It lies outside
# the text image, so it is black while the console shows.
ART_SCALE = 4
LAST_BLOCK_PIXEL = (241 * ART_SCALE + ART_SCALE - 1, 151 * ART_SCALE + ART_SCALE - 1)


def send_keys(qmp, *names):
    qmp.execute("send-key", keys=[{"type": "qcode", "data": n} for n in names], **{"hold-time": KEY_HOLD_MS})


def wait_until(vm, probe, what):
    deadline = time.monotonic() + POLL_TIMEOUT_S
    while True:
        value = probe()
        if value:
            return value
        vm.check_running(f"waiting for {what}")
        if time.monotonic() > deadline:
            vm.failed(f"no {what} within {POLL_TIMEOUT_S} s")


def type_line(vm, line, key_buffer):
    """Types `line` and waits until the line editor holds it."""
    for ch in line:
        send_keys(vm.qmp, "spc" if ch == " " else ch)
    typed = line.encode() + b"\0"
    wait_until(vm, lambda: read_guest(vm.qmp, key_buffer, len(typed), vm.scratch)[0] == typed, f"'{line}' typed")


def enter_to(vm, line, done, key_buffer):
    """Types `line`, waits until the line editor holds it, then presses Enter
    and returns the seconds until done() holds, polled over QMP."""
    type_line(vm, line, key_buffer)
    start = time.monotonic()
    send_keys(vm.qmp, "ret")
    wait_until(vm, done, f"the result of '{line}'")
    return time.monotonic() - start


def report_art_latency():
    print(f"Fingerprint latency: QEMU in real time (no icount), 1280x800 (scale {ART_SCALE}), "
          f"Enter to the picture's last pixel, {ART_RUNS} runs")
    shadow, key_buffer = kernel_symbols("vga_shadow", "key_buffer")

    with BootedQemu() as vm:
        p = Programs(vm)
        last_pixel = p.picture_drawn

        art, echo = [], []
        for i in range(ART_RUNS):
            # The shell's answer to `echo` lands in the cell buffer at once,
            # as a row of its own (the typed line starts with the prompt).
            word = f"run{i}".encode()

            def echoed():
                cells = read_guest(vm.qmp, shadow, SCREEN_ROWS * ROW_BYTES, vm.scratch)[0]
                return any(cells[r * ROW_BYTES:(r + 1) * ROW_BYTES][0::2].startswith(word)
                           for r in range(SCREEN_ROWS))

            echo.append(enter_to(vm, f"echo {word.decode()}", echoed, key_buffer))
            if last_pixel():
                vm.failed("the probe pixel is lit before `art`")
            art.append(enter_to(vm, "art", last_pixel, key_buffer))
            p.leave_art()
    art_ms, echo_ms = statistics.median(art) * 1000, statistics.median(echo) * 1000
    own = art_ms - echo_ms
    print(f"  art   median {art_ms:6.1f} ms  (min {min(art) * 1000:.1f}, max {max(art) * 1000:.1f})")
    print(f"  echo  median {echo_ms:6.1f} ms  (min {min(echo) * 1000:.1f}, max {max(echo) * 1000:.1f})"
          "  the measurement's own delay")
    print(f"  art minus echo {own:6.1f} ms  target <= {ART_TARGET_MS:.0f} ms  {verdict(own <= ART_TARGET_MS)}")


def report_art_instructions():
    print(f"Fingerprint with interrupts disabled: guest instructions from shell_execute_command to arch_sti, "
          f"1280x800 (scale {ART_SCALE}), counted by QEMU's record mode (-icount shift=0), {ART_COUNT_RUNS} runs")
    start, sti = kernel_symbols("shell_execute_command(char*)", "arch_sti", kinds="tT")
    (key_buffer,) = kernel_symbols("key_buffer")
    counts = []
    with BootedQemu(record=True) as vm:
        p = Programs(vm)
        for _ in range(ART_COUNT_RUNS):
            type_line(vm, "art", key_buffer)
            stub = GdbStub(str(vm.gdb_path))
            try:
                stub.run_to(start, then=lambda: send_keys(vm.qmp, "ret"))
                first = vm.executed()
                # Its first call after the shell's is the fingerprint's.
                stub.run_to(sti)
                counts.append(vm.executed() - first)
            finally:
                stub.detach()
            wait_until(vm, p.picture_drawn, "the picture")
            p.leave_art()
    print(f"  median {statistics.median(counts):,}  (min {min(counts):,}, max {max(counts):,}); "
          "the picture's dots are random, so the count varies a little")


def report_guest_repaints():
    """The repaint as the kernel's own build runs it (the processor it is
    built for, its code generation), where the host build above cannot say."""
    print("Repaint in the guest, 1280x800x32: guest instructions of fb_present, counted by QEMU's record mode "
          "(-icount shift=0), median of 5")
    present, stale = kernel_symbols("fb_present()", kinds="tT")[0], kernel_symbols("painted_stale")[0]
    counts = {"every cell": [], "nothing changed": []}
    with BootedQemu(record=True) as vm:
        for _ in range(5):
            for case in counts:
                stub = GdbStub(str(vm.gdb_path))
                try:
                    if case == "every cell":
                        stub.write(stale, (1).to_bytes(4, "little"))
                    stub.run_to(present)
                    back = int.from_bytes(stub.read(stub.registers()[4], 4), "little")
                    first = vm.executed()
                    stub.run_to(back)
                    counts[case].append(vm.executed() - first)
                finally:
                    stub.detach()
    for case, found in counts.items():
        print(f"  {case:16} {statistics.median(found):>10,}  (min {min(found):,}, max {max(found):,})")


# ---- 8. The serial terminal ------------------------------------------------------

SERIAL_LINE_BYTES_PER_S = 115200 // 10  # a start bit, 8 data bits, a stop bit


def report_serial(seconds):
    print(f"Serial terminal: bytes sent to COM1 per second, QEMU in real time, {seconds:.0f} s windows")
    sent_address, tick_address = kernel_symbols("bytes_sent", "tick")
    with BootedQemu(serial=True) as vm:
        def window():
            # Until the prompt's screen has gone out, the line is still busy.
            time.sleep(1.0)
            sent0, tick0 = guest_u32(vm, sent_address), guest_u32(vm, tick_address)
            line0, start = vm.serial_path.stat().st_size, time.monotonic()
            time.sleep(seconds)
            sent1, tick1 = guest_u32(vm, sent_address), guest_u32(vm, tick_address)
            wall = time.monotonic() - start
            return (sent1 - sent0) / wall, (vm.serial_path.stat().st_size - line0) / wall, tick1 - tick0

        per_s, on_line, ticks = window()
        print(f"  idle prompt   {per_s:9.1f} bytes/s sent ({on_line:.1f} on the line, {ticks} ticks)  "
              f"target 0  {verdict(per_s == 0 and on_line == 0)}")
        for key in ["t", "e", "t", "r", "i", "s", "ret"]:
            send_keys(vm.qmp, key)
        per_s, on_line, ticks = window()
        print(f"  tetris        {per_s:9.1f} bytes/s sent ({on_line:.1f} on the line, {ticks} ticks), "
              f"{per_s / SERIAL_LINE_BYTES_PER_S:.1%} of the line")


# ---- 6. Idle cost ------------------------------------------------------------

def cpu_seconds(pid):
    """Processor time all of a process's threads have used so far, from the
    scheduler's own count in nanoseconds (/proc/PID/task/*/schedstat): the
    10 ms ticks of utime and stime are too coarse for an idle process."""
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        with contextlib.suppress(FileNotFoundError):  # a thread that just ended
            total += int((task / "schedstat").read_text().split()[0])
    return total / 1e9


def cpu_share(vm, seconds):
    """QEMU's CPU time over `seconds` of wall clock, left alone meanwhile:
    (CPU seconds, wall seconds)."""
    c0, t0 = cpu_seconds(vm.pid), time.monotonic()
    time.sleep(seconds)
    c1, t1 = cpu_seconds(vm.pid), time.monotonic()
    return c1 - c0, t1 - t0


def report_idle_cost(seconds, rounds=2):
    """The prompt and the floor in turns, `rounds` times, so that a change
    of the host's own load weighs on both alike."""
    print(f"Idle cost: QEMU's CPU time (all threads, scheduler's count) over {seconds:.0f} s of wall clock "
          f"each, in real time, {rounds} rounds (host load average {os.getloadavg()[0]:.1f} at the start)")
    prompt, art = [0.0, 0.0], [0.0, 0.0]  # CPU seconds, wall seconds
    with BootedQemu() as vm:
        p = Programs(vm)
        for _ in range(rounds):
            time.sleep(SETTLE_S)
            prompt = [a + b for a, b in zip(prompt, cpu_share(vm, seconds))]
            p.start_art()
            time.sleep(SETTLE_S)
            art = [a + b for a, b in zip(art, cpu_share(vm, seconds))]
            p.leave_art()
    for what, (cpu, wall) in (("at the prompt", prompt), ("in art, picture drawn (floor)", art)):
        print(f"  {what:<30} {cpu:6.3f} s in {wall:6.3f} s  {100 * cpu / wall:5.2f} % of a core")
    ratio = (prompt[0] / prompt[1]) / (art[0] / art[1]) if art[0] else float("inf")
    print(f"  prompt / floor {ratio:.2f}  target <= {IDLE_RATIO_TARGET}  {verdict(ratio <= IDLE_RATIO_TARGET)}")


# ---- 7. Boot time -------------------------------------------------------------

def report_boot():
    print("Boot: from the kernel's first instruction to the prompt in the cell buffer, QEMU in real time")
    entry, prompt = kernel_symbols("_start", "check_keyboard_interrupt()", kinds="tT")
    (tick_address,) = kernel_symbols("tick")
    with BootedQemu(paused=True) as vm:
        stub = GdbStub(str(vm.gdb_path), timeout=BOOT_TIMEOUT_S)
        try:
            # The loader runs first; the guest stops at the kernel's entry.
            stub.run_to(entry)
            # The idle loop's first call comes right after the prompt is printed.
            let_go, stopped = stub.run_to(prompt)
            ticks = int.from_bytes(stub.read(tick_address, 4), "little")
        finally:
            stub.detach()
    wall_ms = (stopped - let_go) * 1000
    print(f"  {wall_ms:.1f} ms of wall clock, {ticks} ticks counted "
          f"(the pauses are {PAUSES_MS // 10} ticks)")
    print(f"  without the {PAUSES_MS / 1000:.1f} s of pauses: {wall_ms - PAUSES_MS:.1f} ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=20.0,
                        help="wall-clock window of each measurement in QEMU (at least 20)")
    parser.add_argument("--only", choices=["size", "repaint", "surface", "tick", "gravity", "art", "idle", "boot",
                                           "serial", "web"],
                        help="run one of the measurements instead of all")
    args = parser.parse_args()
    if args.seconds < 20:
        parser.error("--seconds must be at least 20: one tick is then 0.05% of the figure")
    for needed in (KERNEL, ISO):
        if not needed.exists():
            fail(f"{needed.relative_to(ROOT)} is missing: run `make iso` first")

    def wanted(name):
        return args.only in (None, name)

    if wanted("size"):
        report_sizes()
        if args.only is None:
            print()
    identical = report_repaints() if wanted("repaint") else True
    if wanted("repaint"):
        print()
        report_guest_repaints()
    fill_identical = report_surface() if wanted("surface") else True
    if wanted("tick"):
        print()
        report_tick_fidelity(args.seconds)
    if wanted("gravity"):
        print()
        report_gravity(args.seconds)
    if wanted("art"):
        print()
        report_art_latency()
        report_art_instructions()
    if wanted("idle"):
        print()
        report_idle_cost(args.seconds)
    if wanted("boot"):
        print()
        report_boot()
    if wanted("serial"):
        print()
        report_serial(args.seconds)
    if wanted("web"):
        print()
        report_web(args.seconds)
    if not identical:
        print("\nbench: the repaint and the naive reference painted different pixels", file=sys.stderr)
    if not fill_identical:
        print("\nbench: vga_fill and the per-pixel fill painted different pixels", file=sys.stderr)
    return 0 if identical and fill_identical else 1


if __name__ == "__main__":
    sys.exit(main())
