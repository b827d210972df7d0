#!/usr/bin/python3
"""The system's benchmark (`make bench`): prints figures against targets.

1. Repaint cost: instructions of one fb_present() against the obvious
   per-pixel loop (tests/bench), counted by callgrind on a host build of the
   console compiled as for the PC (-O2, no SSE), at 32 and 24 bits per pixel.
   The two pictures must be byte-identical, or this script exits 1.
   The host is x86-64: it has 64-bit registers the PC's kernel lacks, so code
   that copies memory in wide moves counts fewer instructions here than it
   executes on the PC.
2. Graphics surface: instructions of one vga_fill at scale 3 (a 1024 x 768
   screen) against the per-pixel fill, at 32 and 24 bits per pixel, counted
   the same way; the two pictures must be byte-identical. Also the
   fingerprint's instructions from the start of art_run to its first halt
   (everything it does with interrupts disabled) on a 1280 x 800 screen.
3. Tick fidelity: the kernel booted in QEMU in real time (no icount) should
   count 100 ticks per wall-clock second; the tick counter is read from guest
   memory over QMP at two moments some 20 s apart.
4. Gravity during play: the falling-block game started in QEMU in real
   time; its first pieces fall untouched, one row every 80 ticks at level 1,
   which is 0.8 s of wall clock when the tick keeps its pace while the game
   runs and the console repaints.
5. Fingerprint latency: in QEMU in real time, the wall-clock time from the Enter
   that runs `art` until the last pixel of the picture is in video memory,
   beside the same measure for `echo`, which draws nothing: the difference
   is the fingerprint's own time.
6. The web page, in tools/web_bench.py: load to prompt and tick fidelity
   in headless Chromium.

A missed target is reported, not fatal; exit status 2 means the benchmark
itself could not run. Standard library only.
"""
import argparse
import json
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
KERNEL = BUILD / "kernel.elf"
ISO = BUILD / "quorvelinos.iso"

RATIO_TARGET = 8.0
# A full fill writes 576,000 pixels at scale 3; the per-pixel path spends
# some thirty instructions on each.
FILL_RATIO_TARGET = 4.0
# Enter to picture, above what a command that draws nothing takes: the
# picture is drawn with the clock stopped, so more than a tick or two of
# it is time the system does not count.
ART_TARGET_MS = 20.0
ART_RUNS = 5
FIDELITY_TARGET = 0.99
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


def print_ratios(counts, identity_lines, ours_label, naive_label, naive_heading, target):
    """One row per pixel depth: our count, the reference's, their ratio
    against the target; then the bench program's pixel-identity lines."""
    print(f"  {'bpp':>3}  {'ours':>11}  {naive_heading:>11}  {'ratio':>7}  target")
    for bpp in (32, 24):
        ours, naive = counts.get(ours_label.format(bpp)), counts.get(naive_label.format(bpp))
        if not ours or not naive:
            fail(f"no instruction counts for {bpp} bpp ({ours_label.format(bpp)}) in {BENCH_BUILD / 'callgrind'}")
        ratio = naive / ours
        print(f"  {bpp:>3}  {ours:>11,}  {naive:>11,}  {ratio:>6.2f}x  >= {target:.0f}x  {verdict(ratio >= target)}")
    for line in identity_lines.splitlines():
        print(f"  pixel identity {line}")


def report_repaints():
    print("Repaint, 1280x800 screen: instructions per fb_present() (callgrind, host build at -O2)")
    counts, identical, output = count_instructions(build_bench("repaint_bench"))
    print_ratios(counts, output, "ours-{}", "naive-{}", "naive", RATIO_TARGET)
    return identical


# ---- 2. Graphics surface ------------------------------------------------------

def report_surface():
    print("Graphics surface, 1024x768 screen (scale 3): instructions per vga_fill() (callgrind, host build at -O2)")
    counts, identical, output = count_instructions(build_bench("surface_bench"))
    print_ratios(counts, output, "fill-ours-{}", "fill-naive-{}", "per-pixel", FILL_RATIO_TARGET)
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


def kernel_symbols(*names):
    """Addresses of data symbols of the kernel. It runs unpaged, so a link
    address is the physical address. Each name must be unique."""
    r = run(["llvm-nm-14", "-C", str(KERNEL)])
    if r.returncode != 0:
        fail(f"llvm-nm-14 failed: {r.stderr}")
    table = [line.split() for line in r.stdout.splitlines()]
    addresses = []
    for name in names:
        found = [int(f[0], 16) for f in table if len(f) == 3 and f[1] in "bBdD" and f[2] == name]
        if len(found) != 1:
            fail(f"expected one data symbol '{name}' in {KERNEL}, found {len(found)}")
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
    (a file for memory reads), started and prompt_at (monotonic moments)."""

    def __enter__(self):
        tick_address, shadow_address = kernel_symbols("tick", "vga_shadow")
        self._tmp = tempfile.TemporaryDirectory(prefix="qos-bench-")
        tmp = Path(self._tmp.name)
        sock, self.scratch = tmp / "qmp.sock", tmp / "read.bin"
        self._log = open(tmp / "qemu.log", "w+")
        self.started = time.monotonic()
        self._qemu = subprocess.Popen(
            ["qemu-system-i386", "-m", "64", "-cdrom", str(ISO), "-boot", "d", "-no-reboot",
             "-display", "none", "-monitor", "none", "-qmp", f"unix:{sock},server=on,wait=off"],
            cwd=ROOT, stdout=self._log, stderr=subprocess.STDOUT)
        self.qmp = None
        try:
            try:
                self.qmp = Qmp(sock)
            except OSError as e:
                self.failed(f"no QMP connection to QEMU: {e}")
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


def report_tick_fidelity(seconds):
    print(f"Tick fidelity: QEMU in real time (no icount), {seconds:.0f} s window")
    (tick_address,) = kernel_symbols("tick")
    with BootedQemu() as vm:
        tick0, t0 = read_tick(vm.qmp, tick_address, vm.scratch)
        time.sleep(seconds)
        tick1, t1 = read_tick(vm.qmp, tick_address, vm.scratch)
        started = vm.started
    wall = t1 - t0
    counted = (tick1 - tick0) & 0xFFFFFFFF
    fidelity = counted / (TICK_HZ * wall)
    print(f"  prompt up {t0 - started:.1f} s after QEMU started")
    print(f"  tick {tick0} -> {tick1}: {counted} ticks in {wall:.3f} s of wall clock "
          f"(expected {TICK_HZ * wall:.1f})")
    print(f"  fidelity {fidelity:.4f}  target >= {FIDELITY_TARGET}  {verdict(fidelity >= FIDELITY_TARGET)}")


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


def enter_to(vm, line, done, key_buffer):
    """Types `line`, waits until the line editor holds it, then presses Enter
    and returns the seconds until done() holds, polled over QMP."""
    for ch in line:
        send_keys(vm.qmp, "spc" if ch == " " else ch)
    typed = line.encode() + b"\0"
    wait_until(vm, lambda: read_guest(vm.qmp, key_buffer, len(typed), vm.scratch)[0] == typed, f"'{line}' typed")
    start = time.monotonic()
    send_keys(vm.qmp, "ret")
    wait_until(vm, done, f"the result of '{line}'")
    return time.monotonic() - start


def report_art_latency():
    print(f"Fingerprint latency: QEMU in real time (no icount), 1280x800 (scale {ART_SCALE}), "
          f"Enter to the picture's last pixel, {ART_RUNS} runs")
    shadow, key_buffer, fb_base, fb_pitch, fb_bypp, fb_suspended = kernel_symbols(
        "vga_shadow", "key_buffer", "fb_base", "fb_pitch", "fb_bypp", "fb_suspended")

    def u32_at(vm, address):
        return int.from_bytes(read_guest(vm.qmp, address, 4, vm.scratch)[0], "little")

    def row0(vm):
        return read_guest(vm.qmp, shadow, ROW_BYTES, vm.scratch)[0][0::2].decode("latin-1")

    with BootedQemu() as vm:
        base, pitch, bypp = u32_at(vm, fb_base), u32_at(vm, fb_pitch), u32_at(vm, fb_bypp)
        x, y = LAST_BLOCK_PIXEL
        probe = base + y * pitch + x * bypp

        def last_pixel():
            return read_guest(vm.qmp, probe, 3, vm.scratch)[0] != b"\0\0\0"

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
            send_keys(vm.qmp, "esc")
            wait_until(vm, lambda: u32_at(vm, fb_suspended) == 0 and row0(vm).startswith("quorvelinOS> ")
                       and not last_pixel(), "the console after Esc")
    art_ms, echo_ms = statistics.median(art) * 1000, statistics.median(echo) * 1000
    own = art_ms - echo_ms
    print(f"  art   median {art_ms:6.1f} ms  (min {min(art) * 1000:.1f}, max {max(art) * 1000:.1f})")
    print(f"  echo  median {echo_ms:6.1f} ms  (min {min(echo) * 1000:.1f}, max {max(echo) * 1000:.1f})"
          "  the measurement's own delay")
    print(f"  art minus echo {own:6.1f} ms  target <= {ART_TARGET_MS:.0f} ms  {verdict(own <= ART_TARGET_MS)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=20.0,
                        help="wall-clock window of each measurement in QEMU (at least 20)")
    parser.add_argument("--only", choices=["repaint", "surface", "tick", "gravity", "art", "web"],
                        help="run one of the measurements instead of all")
    args = parser.parse_args()
    if args.seconds < 20:
        parser.error("--seconds must be at least 20: one tick is then 0.05% of the figure")
    for needed in (KERNEL, ISO):
        if not needed.exists():
            fail(f"{needed.relative_to(ROOT)} is missing: run `make iso` first")

    def wanted(name):
        return args.only in (None, name)

    identical = report_repaints() if wanted("repaint") else True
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
