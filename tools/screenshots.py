#!/usr/bin/python3
"""Screenshots for the documentation (`make screenshots`): boots the built
image in QEMU, drives each program as a person would and writes what the
display shows to docs/screenshots/*.png, overwriting the previous set.

The guests are the system tests' (tests/system): keys go in through QMP,
and every wait polls the kernel's cell buffer, its variables or its tick,
never a fixed sleep. A text screen is saved only once the decoded display
agrees with the cell buffer cell for cell, so no picture shows a repaint
half done. The framebuffer is 640 x 400, exactly the console's text image
and twice the graphics surface, so nothing is cropped and every picture has
the same size.

SHOTS is the list: each row names its file, the guest session it runs in and
the scene that brings the screen up and returns its pixels (or None when the
program has nothing to show in this build). Scenes of a session run in table
order on one guest. Standard library only: the PNG encoder is below.
"""

import struct
import sys
import time
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "system"))

from console import press, type_text  # noqa: E402
from kernel import ISO, KERNEL_ELF, WAIT_TIMEOUT, Guest, KernelImage, shadow_rows  # noqa: E402
from screen import DecodeError  # noqa: E402

OUT = ROOT / "docs" / "screenshots"
FRAMEBUFFER = (640, 400)

MENU_TITLE = "== QUORVELIN CASINO =="
REVEAL_HINT = "added to inventory  -  press any key to continue"
# An opening runs some 12 s of guest time; guest time runs ahead while the
# kernel waits, but a loaded machine may still be slow.
OPENING_TIMEOUT = 4 * WAIT_TIMEOUT
# The longest jingle lasts 72 ticks; a key struck during it does not count.
JINGLE_TICKS = 80
# Keys 1 to 4 open the cases from the cheapest (Bronze) to the dearest
# (Diamond). The first reveal, a Diamond case's, is the picture; all six fill
# the inventory page with a mix of rarities.
CASES = "432341"
COINS = 2000 * 2 + 750 * 2 + 300 + 100

FILE_COMMANDS = [
    "mkdir /docs",
    "write /docs/hello.txt Hello from quorvelinOS!",
    "cat /docs/hello.txt",
    "touch /todo",
    "ls",
    "ls /docs",
    "stat /docs/hello.txt",
    "df",
]

# Keys for the first pieces of the game (each ends in a hard drop), so that
# the well is not empty; the next piece is then held and its successor
# pushed a few rows down.
DROPS = [
    ("left", "left", "left", "left", "spc"),
    ("right", "right", "right", "right", "spc"),
    ("up", "spc"),
    ("left", "left", "up", "spc"),
    ("right", "right", "spc"),
]
SOFT_DROP_ROWS = 5


# ---- PNG -------------------------------------------------------------------


def png(width, height, rgb):
    """An 8-bit RGB PNG of the pixels, rows unfiltered."""

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    stride = width * 3
    raw = b"".join(b"\0" + rgb[y * stride : (y + 1) * stride] for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


# ---- Waiting and capturing ----------------------------------------------------


def text_screen(guest):
    """The display once it shows exactly what the cell buffer holds, taken
    with the guest stopped; retried while a repaint is still under way."""

    def agreed():
        try:
            snap = guest.snapshot()
        except DecodeError:  # a glyph caught half painted
            return None
        if snap.screen.cells != guest.image.font.canonical_cells(snap.shadow):
            return None
        return snap.screen.width, snap.screen.height, snap.screen.rgb

    return guest.wait_for(agreed, "the display to agree with the cell buffer", interval=0.05)


def ticks_pass(guest, count, what):
    start = guest.tick()
    guest.wait_for(lambda: guest.tick() >= start + count, what)


def run_commands(guest, lines):
    """Types the lines at once and waits for the last one's output to end in
    a fresh prompt; the last line must not occur earlier on the screen."""
    type_text(guest, "".join(line + "\n" for line in lines))
    last = "> " + lines[-1]

    def done(rows):
        rows = [row.rstrip() for row in rows]
        filled = [i for i, row in enumerate(rows) if row]
        return last in rows and filled[-1] > rows.index(last) and rows[filled[-1]] == ">"

    guest.wait_for_rows(done, f"the output of {lines[-1]!r}")


def clear(guest):
    type_text(guest, "clear\n")
    guest.wait_for_rows(lambda rows: [row.rstrip() for row in rows[:3]] == [">", ">", ""], "a cleared screen")


def at_shell_after_program(rows):
    return rows[0].rstrip() == "quorvelinOS>"


# ---- Scenes -------------------------------------------------------------------
# Each takes the session's guest and returns (width, height, rgb) or None.


def welcome(guest):
    # Up for 3 s of a real-time guest; the start-up log comes before it.
    guest.wait_for_rows(
        lambda rows: "Welcome to quorvelinOS!" in rows[0],
        "the welcome screen",
        gone=lambda rows: rows[0].rstrip() == "quorvelinOS",
    )
    return text_screen(guest)


def shell_help(guest):
    guest.wait_for_prompt()
    run_commands(guest, ["help"])
    return text_screen(guest)


def shell_files(guest):
    clear(guest)
    run_commands(guest, FILE_COMMANDS)
    return text_screen(guest)


def board_cells(guest):
    return sum(1 for row in guest.read_var("board") for cell in row if cell)


def falling_row(guest):
    return guest.read_var("cur").y


def game(guest):
    type_text(guest, "tetris\n")
    guest.wait_for_rows(lambda rows: rows[0][36:42] == "TETRIS", "the game")
    for keys in DROPS:
        before = board_cells(guest)
        for key in keys:
            press(guest, key)
        # A locked piece adds four cells (a cleared row would take ten).
        guest.wait_for(lambda: board_cells(guest) != before, "the piece to lock")
    press(guest, "c")
    guest.wait_for(lambda: guest.read_var("hold_type") >= 0, "the held piece")
    for _ in range(SOFT_DROP_ROWS):
        press(guest, "down")
    guest.wait_for(lambda: falling_row(guest) >= SOFT_DROP_ROWS - 1, "the soft drop")
    shot = text_screen(guest)
    press(guest, "ctrl", "c")
    guest.wait_for_rows(at_shell_after_program, "the shell after the game")
    return shot


def fingerprint(guest):
    type_text(guest, "art\n")
    # The picture is drawn with interrupts off: once graphics are on and the
    # clock has moved again, it is complete.
    guest.wait_for(lambda: guest.read_var("fb_suspended") == 1, "the graphics surface")
    ticks_pass(guest, 2, "the clock after the picture")
    shot = guest.screendump()
    press(guest, "esc")
    guest.wait_for_rows(at_shell_after_program, "the shell after the fingerprint")
    return shot


def case_reveal(guest):
    guest.wait_for_prompt()
    guest.write_var("coins", COINS)
    type_text(guest, "gamble\n")
    guest.wait_for_rows(lambda rows: MENU_TITLE in rows[0], "the casino menu")
    shot = None
    for case in CASES:
        press(guest, case)
        seen = guest.wait_for_rows(lambda rows: rows[24].strip() == REVEAL_HINT, "the reveal", OPENING_TIMEOUT)
        shot = shot or text_screen(guest)
        guest.wait_for(lambda: guest.tick() >= seen + JINGLE_TICKS, "the end of the jingle")
        press(guest, "spc")
        guest.wait_for_rows(lambda rows: MENU_TITLE in rows[0], "the menu again")
    return shot


def inventory_page(guest):
    press(guest, "i")
    guest.wait_for_rows(lambda rows: "== INVENTORY ==" in rows[0] and "items)" in rows[3], "the inventory page")
    shot = text_screen(guest)
    press(guest, "spc")
    guest.wait_for_rows(lambda rows: MENU_TITLE in rows[0], "the menu after the inventory")
    press(guest, "q")
    guest.wait_for_rows(at_shell_after_program, "the shell after the casino")
    return shot


# Ten seconds into the song: a few lyric lines and a picture are up.
SONG_TICKS = 1000


def song_player(guest):
    # From a cleared screen, a player that returns at once leaves the shell's
    # screen after a program; a player that plays shows anything else (a
    # top row still blank, or half written, is neither yet).
    clear(guest)
    type_text(guest, "portal\n")
    rows = []

    def decided():
        rows[:] = [row.rstrip() for row in shadow_rows(guest.screen_cells())]
        shell = "quorvelinOS>"
        return rows[0] == shell or (rows[0] and not shell.startswith(rows[0]) and not rows[0].startswith(">"))

    guest.wait_for(decided, "the song player or the shell")
    if rows[0] == "quorvelinOS>":
        return None
    ticks_pass(guest, SONG_TICKS, "the song to play on")
    shot = text_screen(guest)
    press(guest, "ctrl", "c")
    guest.wait_for_rows(at_shell_after_program, "the shell after the song player")
    return shot


# ---- The list -------------------------------------------------------------------

# Real time for the welcome screen, which is up only 3 s, and for the game,
# whose pieces fall by the tick; guest time runs ahead for the casino's long
# openings, and the gdb stub pays for them.
SESSIONS = {
    "real-time": dict(icount=False),
    "casino": dict(icount=True, gdb=True),
}

SHOTS = [
    # file, session, scene
    ("welcome.png", "real-time", welcome),
    ("shell-help.png", "real-time", shell_help),
    ("shell-files.png", "real-time", shell_files),
    ("tetris.png", "real-time", game),
    ("fingerprint.png", "real-time", fingerprint),
    ("song-player.png", "real-time", song_player),
    ("case-reveal.png", "casino", case_reveal),
    ("inventory.png", "casino", inventory_page),
]


def main():
    missing = [str(p) for p in (ISO, KERNEL_ELF) if not p.exists()]
    if missing:
        sys.exit(f"screenshots: {', '.join(missing)} not found: run `make iso` first")
    image = KernelImage()
    OUT.mkdir(parents=True, exist_ok=True)
    began = time.monotonic()
    for session, options in SESSIONS.items():
        with Guest(image, framebuffer=FRAMEBUFFER, **options) as guest:
            for name, in_session, scene in SHOTS:
                if in_session != session:
                    continue
                shot = scene(guest)
                if shot is None:
                    print(f"  SKIP    {name}: nothing to show in this build")
                    continue
                (OUT / name).write_bytes(png(*shot))
                print(f"  PNG     docs/screenshots/{name}  ({time.monotonic() - began:.0f} s)")


if __name__ == "__main__":
    main()
