#!/usr/bin/python3
"""The system's benchmark (`make bench`): prints figures against targets.

1. Repaint cost: instructions of one fb_present() against the obvious
   per-pixel loop (tests/bench), counted by callgrind on a host build of the
   console compiled as for the PC (-O2, no SSE), at 32 and 24 bits per pixel.
   The two pictures must be byte-identical, or this script exits 1.
   The host is x86-64: it has 64-bit registers the PC's kernel lacks, so code
   that copies memory in wide moves counts fewer instructions here than it
   executes on the PC.
2. Tick fidelity: the kernel booted in QEMU in real time (no icount) should
   count 100 ticks per wall-clock second; the tick counter is read from guest
   memory over QMP at two moments some 20 s apart.
3. Gravity during play: the falling-block game started by typing `tetris`,
   its first pieces left alone. At level 1 a piece falls one row per 80
   ticks, 0.8 s of wall clock if the tick keeps its pace while the game runs
   and the console repaints; the falling piece is read from guest memory
   every few milliseconds, and each change of its row is one gravity step.

A missed target is reported, not fatal; exit status 2 means the benchmark
itself could not run. Standard library only.
"""
import argparse
import contextlib
import json
import re
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build"
BENCH_BUILD = BUILD / "bench"
KERNEL = BUILD / "kernel.elf"
ISO = BUILD / "quorvelinos.iso"

RATIO_TARGET = 8.0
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

def build_repaint_bench():
    """Builds tests/bench in its own optimised build directory."""
    steps = [
        ["cmake", "-S", ".", "-B", str(BENCH_BUILD), "-DCMAKE_CXX_COMPILER=clang++",
         "-DCMAKE_BUILD_TYPE=", "-DQOS_BENCH=ON"],
        ["cmake", "--build", str(BENCH_BUILD), "-j2", "--target", "repaint_bench"],
    ]
    for cmd in steps:
        r = run(cmd)
        if r.returncode != 0:
            fail(f"{' '.join(cmd)} failed:\n{r.stdout}{r.stderr}")
    return BENCH_BUILD / "repaint_bench"


def count_repaints(program):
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


def report_repaints():
    print("Repaint, 1280x800 screen: instructions per fb_present() (callgrind, host build at -O2)")
    counts, identical, output = count_repaints(build_repaint_bench())
    print(f"  {'bpp':>3}  {'ours':>11}  {'naive':>11}  {'ratio':>7}  target")
    for bpp in (32, 24):
        ours, naive = counts.get(f"ours-{bpp}"), counts.get(f"naive-{bpp}")
        if not ours or not naive:
            fail(f"no instruction counts for {bpp} bpp in {BENCH_BUILD / 'callgrind'}")
        ratio = naive / ours
        print(f"  {bpp:>3}  {ours:>11,}  {naive:>11,}  {ratio:>6.2f}x  >= {RATIO_TARGET:.0f}x  "
              f"{verdict(ratio >= RATIO_TARGET)}")
    for line in output.splitlines():
        print(f"  pixel identity {line}")
    return identical


# ---- 2. Tick fidelity --------------------------------------------------------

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


@contextlib.contextmanager
def kernel_at_prompt(scratch_name):
    """QEMU in real time with the kernel at its prompt. Yields (qmp, scratch
    file for memory reads, the moment QEMU was started); quits QEMU after."""
    tick_address, shadow_address = kernel_symbols("tick", "vga_shadow")
    with tempfile.TemporaryDirectory(prefix="qos-bench-") as tmp:
        tmp = Path(tmp)
        sock, scratch = tmp / "qmp.sock", tmp / scratch_name
        log = open(tmp / "qemu.log", "w+")
        started = time.monotonic()
        qemu = subprocess.Popen(
            ["qemu-system-i386", "-m", "64", "-cdrom", str(ISO), "-boot", "d", "-no-reboot",
             "-display", "none", "-monitor", "none", "-qmp", f"unix:{sock},server=on,wait=off"],
            cwd=ROOT, stdout=log, stderr=subprocess.STDOUT)
        qmp, quit_sent = None, False

        def qemu_failed(why):
            log.seek(0)
            fail(f"{why}\n{log.read()}")

        try:
            try:
                qmp = Qmp(sock)
            except OSError as e:
                qemu_failed(f"no QMP connection to QEMU: {e}")
            deadline = time.monotonic() + BOOT_TIMEOUT_S
            while not (prompt_shown(qmp, shadow_address, scratch)
                       and read_tick(qmp, tick_address, scratch)[0] >= PROMPT_TICKS):
                if qemu.poll() is not None or time.monotonic() > deadline:
                    qemu_failed(f"no prompt within {BOOT_TIMEOUT_S} s")
                time.sleep(0.2)
            yield qmp, scratch, started
            qmp.execute("quit")
            quit_sent = True
        finally:
            if qmp:
                qmp.close()
            try:
                qemu.wait(timeout=5 if quit_sent else 0)
            except subprocess.TimeoutExpired:
                qemu.kill()
                qemu.wait()
            log.close()


def report_tick_fidelity(seconds):
    print(f"Tick fidelity: QEMU in real time (no icount), {seconds:.0f} s window")
    (tick_address,) = kernel_symbols("tick")
    with kernel_at_prompt("tick.bin") as (qmp, scratch, started):
        tick0, t0 = read_tick(qmp, tick_address, scratch)
        time.sleep(seconds)
        tick1, t1 = read_tick(qmp, tick_address, scratch)
    wall = t1 - t0
    counted = (tick1 - tick0) & 0xFFFFFFFF
    fidelity = counted / (TICK_HZ * wall)
    print(f"  prompt up {t0 - started:.1f} s after QEMU started")
    print(f"  tick {tick0} -> {tick1}: {counted} ticks in {wall:.3f} s of wall clock "
          f"(expected {TICK_HZ * wall:.1f})")
    print(f"  fidelity {fidelity:.4f}  target >= {FIDELITY_TARGET}  {verdict(fidelity >= FIDELITY_TARGET)}")


# ---- 3. Gravity during play --------------------------------------------------

def report_gravity(seconds):
    print(f"Gravity at level 1: the falling-block game in QEMU in real time, {seconds:.0f} s window")
    tick_address, cur_address, shadow_address = kernel_symbols("tick", "cur", "vga_shadow")
    with kernel_at_prompt("game.bin") as (qmp, scratch, _):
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=20.0,
                        help="wall-clock window of each measurement in QEMU (at least 20)")
    parser.add_argument("--only", choices=["repaint", "tick", "gravity"],
                        help="run one of the measurements instead of all three")
    args = parser.parse_args()
    if args.seconds < 20:
        parser.error("--seconds must be at least 20: one tick is then 0.05% of the figure")
    for needed in (KERNEL, ISO):
        if not needed.exists():
            fail(f"{needed.relative_to(ROOT)} is missing: run `make iso` first")

    identical = True
    if args.only in (None, "repaint"):
        identical = report_repaints()
        print()
    if args.only in (None, "tick"):
        report_tick_fidelity(args.seconds)
        print()
    if args.only in (None, "gravity"):
        report_gravity(args.seconds)
    if not identical:
        print("\nbench: the repaint and the naive reference painted different pixels", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
