#!/usr/bin/python3
"""Soaks a booted system: random key storms in every program, then the
filesystem filled to its last inode through the shell and emptied again.

Every key storm is seeded (the seed is printed; SOAK_SEED repeats a run)
and ends with Ctrl+C back at the prompt; inside a program a Ctrl+C now and
then leaves it mid-storm, and the storm goes on in it started anew. All along, the cell buffer must
never show a CPU exception and the tick must keep advancing; afterwards a
typed command must still give its answer.

    SOAK_SECONDS  seconds of key storms in all (default 150), shared by
                  the phases; the filesystem part runs to its end anyway
    SOAK_SEED     the seed (default: a fresh one); it fixes the sequence of
                  keys, the time how far into it each phase gets
"""

import os
import random
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "system"))

from console import Terminal, expect_screen, press, type_text  # noqa: E402
from kernel import ISO, KERNEL_ELF, WAIT_TIMEOUT, Guest, GuestError, KernelImage, shadow_rows  # noqa: E402

EXCEPTION = "CPU Exception"

# QEMU key codes. The extended ones reach the guest behind an 0xE0 prefix.
PLAIN = [*"abcdefghijklmnopqrstuvwxyz0123456789"] + [
    "spc", "ret", "backspace", "tab", "minus", "equal", "bracket_left", "bracket_right",
    "semicolon", "apostrophe", "grave_accent", "backslash", "comma", "dot", "slash", "esc",
    "caps_lock", "scroll_lock", "kp_1", "kp_5", "kp_multiply", "kp_subtract", "kp_add",
    *(f"f{n}" for n in range(1, 13)),
]  # fmt: skip
EXTENDED = ["up", "down", "left", "right", "home", "end", "insert", "delete", "pgup", "pgdn",
            "kp_enter", "kp_divide", "ctrl_r", "alt_r", "meta_l", "menu"]  # fmt: skip
MODIFIERS = ["shift", "shift_r", "ctrl", "ctrl_r", "alt", "alt_r"]

# At most this many events per delivery: with 0xE0 prefixes they stay well
# inside the 16 bytes QEMU's PS/2 keyboard queues before it drops any.
BATCH = 4
# The cell buffer is searched for an exception every this many batches.
CHECK_EVERY = 16


class Soak:
    def __init__(self, guest, rng):
        self.guest, self.rng = guest, rng
        self.last_tick = guest.tick()
        self.sent = {}
        self.ctrl_c = {}
        # Either Ctrl as the generated events leave it down.
        self.ctrl_held = set()

    def check(self, where):
        """No exception on the screen, and the clock has moved on."""
        rows = shadow_rows(self.guest.screen_cells())
        if any(EXCEPTION in row for row in rows):
            raise GuestError(f"{where}: the screen shows a CPU exception:\n" + "\n".join(r.rstrip() for r in rows))
        tick = self.guest.wait_for(lambda: (t := self.guest.tick()) > self.last_tick and t, f"the tick to advance ({where})")
        self.last_tick = tick

    def send(self, events):
        self.guest.qmp.execute(
            "input-send-event",
            events=[{"type": "key", "data": {"down": down, "key": {"type": "qcode", "data": key}}} for key, down in events],
        )

    def events(self, pool, ctrl_c):
        """One random action as key events, where Ctrl+C is not wanted never
        a C made while either Ctrl is down."""
        while True:
            events = self.action(pool, ctrl_c)
            held = set(self.ctrl_held)
            for key, down in events:
                if key.startswith("ctrl"):
                    (held.add if down else held.discard)(key)
                elif key == "c" and down and held and not ctrl_c:
                    break
            else:
                self.ctrl_held = held
                return events

    def action(self, pool, ctrl_c):
        """A stroke of a key from the pool, maybe with held modifiers; a
        lone make or release (also of keys never pressed); a modifier left
        down or let go; a Ctrl+C."""
        rng = self.rng
        roll = rng.random()
        if ctrl_c and roll < 0.01:
            return [("ctrl", True), ("c", True), ("c", False), ("ctrl", False)]
        if roll < 0.10:
            return [(rng.choice(MODIFIERS), rng.random() < 0.5)]
        if roll < 0.20:
            return [(rng.choice(pool + EXTENDED), rng.random() < 0.5)]
        key = rng.choice(pool + EXTENDED) if roll < 0.35 else rng.choice(pool)
        if roll < 0.40:
            mod = rng.choice([m for m in MODIFIERS if not (m.startswith("ctrl") and key == "c")])
            return [(mod, True), (key, True), (key, False), (mod, False)]
        return [(key, True), (key, False)]

    def storm(self, name, pool, seconds, ctrl_c=False, enter=None):
        """Random keys for `seconds`. In a program (`enter` starts it from
        the prompt) a Ctrl+C now and then must bring back the shell, and the
        storm goes on in the program started anew."""
        pending, batches, count = [], 0, 0
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if enter and self.rng.random() < 0.002:
                self.send(pending + [(m, False) for m in MODIFIERS])
                self.send([("ctrl", True), ("c", True), ("c", False), ("ctrl", False)])
                count += len(pending) + len(MODIFIERS) + 4
                pending, self.ctrl_held = [], set()
                self.guest.wait_for_rows(lambda rows: rows[0].rstrip() == "quorvelinOS>", f"the shell after Ctrl+C in {name}")
                self.ctrl_c[name] = self.ctrl_c.get(name, 0) + 1
                enter()
            while len(pending) < BATCH:
                pending += self.events(pool, ctrl_c)
            batch, pending = pending[:BATCH], pending[BATCH:]
            self.send(batch)
            count += len(batch)
            batches += 1
            # One tick later the interrupt has long taken the bytes.
            start = self.guest.tick()
            self.guest.wait_for(lambda: self.guest.tick() > start, f"the tick to advance ({name})")
            if batches % CHECK_EVERY == 0:
                self.check(name)
        self.send([(m, False) for m in MODIFIERS])
        self.ctrl_held = set()
        count += len(MODIFIERS)
        self.check(name)
        self.sent[name] = count
        return count


def back_at_prompt(guest, from_program):
    """Ctrl+C, then a cleared screen with Caps Lock off."""
    press(guest, "ctrl", "c")
    if from_program:
        guest.wait_for_rows(lambda rows: rows[0].rstrip() == "quorvelinOS>", "the shell after Ctrl+C", WAIT_TIMEOUT)
    if guest.read_var("caps_active"):
        press(guest, "caps_lock")
    type_text(guest, "clear\n")
    expect_screen(guest, Terminal(["> ", "> "]))


class Shell:
    """Commands typed at a cleared prompt; each screen is checked whole."""

    def __init__(self, guest):
        self.guest = guest
        self.screen = Terminal(["> ", "> "])

    def run(self, line, *output):
        type_text(self.guest, line + "\n")
        self.screen.put(line + "".join("\n" + row for row in output) + "\n> ")
        rows, cursor = list(self.screen.rows), self.screen.cursor
        offset = 2 * (cursor[1] * 80 + cursor[0])
        try:
            self.guest.wait_for(
                lambda: shadow_rows(self.guest.screen_cells()) == rows and self.guest.cursor() == offset, f"`{line}`"
            )
        except GuestError:
            got = "\n".join(r.rstrip() for r in shadow_rows(self.guest.screen_cells()))
            want = "\n".join(r.rstrip() for r in rows)
            raise GuestError(f"`{line}` left the screen\n{got}\ninstead of\n{want}") from None


def fill_filesystem(guest, rng):
    """63 objects (the root is the 64th inode) made through the shell, the
    next refused, everything read back and removed again."""
    shell = Shell(guest)
    shell.run("df", "blocks: 0/512  inodes: 1/64")
    dirs = [f"/d{n}" for n in range(5)]
    # Root: the five directories and 24 files, 29 entries of 32 bytes, two
    # blocks; the other 34 files spread over the directories.
    files = [f"/f{n:02}" for n in range(24)] + [f"{dirs[n % 5]}/g{n:02}" for n in range(34)]
    words = ["soak", "inode", "block", "quorvelin", "x", "a  b", "!?#", "0123456789"]
    # A command line holds 78 characters (one screen row after the prompt).
    text = {}
    for path in files:
        words_ = " ".join(rng.choice(words) for _ in range(rng.randint(1, 12)))
        text[path] = words_[: 78 - len(f"write {path} ")].rstrip()
    for d in dirs:
        shell.run(f"mkdir {d}", f"created {d}")
    for path in files:
        shell.run(f"write {path} {text[path]}", f"wrote {len(text[path])} bytes to {path}")
    shell.run("touch /one-too-many", "touch: inode table full")
    shell.run("mkdir /one-too-many", "mkdir: inode table full")
    shell.run("ls /one-too-many", "ls: not found")

    def blocks_of_dir(entries):
        return -(-entries * 32 // 512)

    per_dir = {d: [p for p in files if p.startswith(d + "/")] for d in dirs}
    blocks = blocks_of_dir(len(dirs) + 24) + sum(blocks_of_dir(len(v)) for v in per_dir.values()) + len(files)
    shell.run("df", f"blocks: {blocks}/512  inodes: 64/64")
    root = [f"d {d[1:]}/" for d in dirs] + [f"- {p[1:]}  ({len(text[p])}b)" for p in files[:24]]
    shell.run("ls", *root)
    for d in dirs:
        shell.run(f"ls {d}", *[f"- {p.rsplit('/', 1)[1]}  ({len(text[p])}b)" for p in per_dir[d]])
    for path in files:
        shell.run(f"cat {path}", text[path])

    root_blocks = blocks_of_dir(len(dirs) + 24)
    order = files[:]
    rng.shuffle(order)
    for path in order:
        shell.run(f"rm {path}", f"removed {path}")
    for d in dirs:
        shell.run(f"rmdir {d}", f"removed {d}")
    shell.run("ls", "(empty)")
    # A directory never shrinks: the root keeps the blocks it grew to.
    shell.run("df", f"blocks: {root_blocks}/512  inodes: 1/64")
    return len(dirs) + len(files)


def main():
    for path in (ISO, KERNEL_ELF):
        if not path.exists():
            sys.exit(f"{path} not found: run `make iso` first")
    seconds = float(os.environ.get("SOAK_SECONDS", "150"))
    seed = int(os.environ.get("SOAK_SEED", str(random.SystemRandom().randrange(1 << 32))))
    print(f"soak: seed {seed} (SOAK_SEED={seed} repeats it), {seconds:.0f} s of key storms", flush=True)
    rng = random.Random(seed)
    began = time.monotonic()
    guest = Guest(KernelImage(), gdb=True)
    try:
        guest.start()
        guest.wait_for_prompt()
        guest.write_var("coins", 1_000_000)
        soak = Soak(guest, rng)
        share = seconds / 6
        programs = [k for k in PLAIN if k not in ("q", "esc")]
        cases = programs + ["1", "2", "3", "4"] * 8 + ["i"] * 2
        inventory = programs + ["r"] * 30 + ["i"] * 10
        phases = [
            ("prompt", None, PLAIN, True),
            ("tetris", "tetris", programs, False),
            ("gamble", "gamble", cases, False),
            ("inventory", "gamble", inventory, False),
            ("art", "art", programs, False),
            ("portal", "portal", programs, False),
        ]
        back_at_prompt(guest, False)
        for name, command, pool, ctrl_c in phases:
            t0 = time.monotonic()

            def enter(name=name, command=command):
                if guest.read_var("caps_active"):
                    press(guest, "caps_lock")
                type_text(guest, command + "\n")
                if name == "inventory":
                    guest.wait_for_rows(lambda rows: "QUORVELIN CASINO" in rows[0], "the casino menu")
                    press(guest, "i")

            if command:
                enter()
            n = soak.storm(name, pool, share, ctrl_c, enter if command else None)
            back_at_prompt(guest, command is not None)
            out = f", {soak.ctrl_c.get(name, 0)} times out by Ctrl+C and back in" if command else ""
            print(f"soak: {name:9} {n:6} key events{out} in {time.monotonic() - t0:5.1f} s", flush=True)

        shell = Shell(guest)
        shell.run("echo soak ok", "soak ok")
        soak.check("after the storms")

        t0 = time.monotonic()
        back_at_prompt(guest, False)
        # Its own generator: the storms, bounded by time, use up a varying
        # share of theirs.
        made = fill_filesystem(guest, random.Random(seed + 1))
        soak.check("after the filesystem")
        print(f"soak: filesystem {made} objects made, read back and removed in {time.monotonic() - t0:5.1f} s")
    except Exception:
        print(f"soak: FAILED with seed {seed}", flush=True)
        raise
    finally:
        guest.close()
    total = sum(soak.sent.values())
    print(f"soak: passed, {total} key events, {time.monotonic() - began:.0f} s in all, seed {seed}")


if __name__ == "__main__":
    main()
