"""Using the console as a person does: keys in through QMP, the screen out.

Keys go through QEMU's own input queue, which delivers every press and
release in the order it was sent, so a test may send a whole line at once;
what it then waits for is the screen that line must produce. Each check
waits until the kernel's cell buffer and cursor show the expected screen,
lets the console repaint, and then compares the decoded display with it
cell for cell, so the text really reached the framebuffer.
"""

import string

from kernel import REPAINT_TICKS, WAIT_TIMEOUT, GuestError, shadow_rows
from screen import COLS, ROWS, diff_cells, make_shadow

# Long enough for the press and the release to be separate events, short
# enough that a line goes in quickly; the guest's clock jumps ahead while
# it waits for them.
HOLD_MS = 10

WHITE_ON_BLACK = 0x0F

# Keys wait in QEMU's queue on the guest's clock, and a command runs with
# the clock stopped; so once the guest's time has gone on this long (10 s)
# with the screen unchanged, everything sent has arrived and been handled,
# and a screen that still differs is wrong. An idle guest gets there in
# about half a second.
SETTLE_TICKS = 1000

# Characters of the US layout and the key (QEMU key code) that types them.
_PLAIN = {" ": "spc", "-": "minus", "=": "equal", "[": "bracket_left", "]": "bracket_right",
          ";": "semicolon", "'": "apostrophe", "`": "grave_accent", "\\": "backslash",
          ",": "comma", ".": "dot", "/": "slash", "\t": "tab", "\n": "ret", "\b": "backspace"}  # fmt: skip
_PLAIN.update({c: c for c in string.ascii_lowercase + string.digits})
_SHIFTED = dict(zip('!@#$%^&*()_+{}:"~|<>?', "1234567890-=[];'`\\,./"))
_SHIFTED.update({c.upper(): c for c in string.ascii_lowercase})


def keys_for(ch):
    """The keys to hold together to type one character ('\\n' is Enter, '\\b'
    Backspace), with Caps Lock off."""
    if ch in _PLAIN:
        return (_PLAIN[ch],)
    if ch in _SHIFTED:
        return ("shift", _PLAIN[_SHIFTED[ch]])
    raise ValueError(f"no key types {ch!r}")


def press(guest, *keys):
    """Presses keys together (QEMU key codes: "a", "ret", "ctrl", "caps_lock")
    and releases them."""
    guest.qmp.send_keys(*keys, hold_time_ms=HOLD_MS)


def type_text(guest, text):
    for ch in text:
        press(guest, *keys_for(ch))


class Terminal:
    """The screen a session should leave: 25 rows of 80 characters and a
    cursor, written like the console writes (a full row or a line break
    moves to the next row, the bottom row scrolls the screen up)."""

    def __init__(self, rows=()):
        self.rows = [" " * COLS for _ in range(ROWS)]
        self.col = self.row = 0
        for i, text in enumerate(rows):
            if i:
                self.put("\n")
            self.put(text)

    def put(self, text):
        for ch in text:
            if ch == "\n":
                self.col, self.row = 0, self.row + 1
            else:
                line = self.rows[self.row]
                self.rows[self.row] = line[: self.col] + ch + line[self.col + 1 :]
                self.col += 1
                if self.col == COLS:
                    self.col, self.row = 0, self.row + 1
            if self.row == ROWS:
                self.rows = self.rows[1:] + [" " * COLS]
                self.row -= 1

    def backspace(self):
        """Steps back one cell (from column 0 to the end of the row above)
        and blanks it."""
        self.col -= 1
        if self.col < 0:
            self.col, self.row = COLS - 1, self.row - 1
        line = self.rows[self.row]
        self.rows[self.row] = line[: self.col] + " " + line[self.col + 1 :]

    @property
    def cursor(self):
        return self.col, self.row


def _show(rows):
    return "\n".join(f"{i:2} |{row.rstrip()}" for i, row in enumerate(rows))


def expect_screen(guest, terminal, timeout=WAIT_TIMEOUT):
    """Waits until the console shows what `terminal` holds, with the cursor
    where it has it, and checks the display; returns the snapshot."""
    want_rows, want_cursor = list(terminal.rows), terminal.cursor
    want_offset = 2 * (want_cursor[1] * COLS + want_cursor[0])
    seen = {"state": None}

    def probe():
        state = (shadow_rows(guest.screen_cells()), guest.cursor())
        if state == (want_rows, want_offset):
            return True
        tick = guest.tick()
        if state != seen["state"]:
            seen.update(state=state, since=tick)
        elif tick >= seen["since"] + SETTLE_TICKS:
            raise GuestError(f"the screen stayed as it is for {SETTLE_TICKS} ticks")
        return False

    try:
        guest.wait_for(probe, "the expected screen", timeout)
    except GuestError as e:
        rows, offset = seen["state"] or ([""] * ROWS, 0)
        row, byte = divmod(offset, 2 * COLS)
        diff = [f"row {i}: got {got.rstrip()!r}, want {want.rstrip()!r}"
                for i, (got, want) in enumerate(zip(rows, want_rows)) if got != want]  # fmt: skip
        if (byte // 2, row) != want_cursor:
            diff.append(f"cursor: got {(byte // 2, row)}, want {want_cursor}")
        raise AssertionError(f"{e}:\n" + "\n".join(diff) + f"\nthe cell buffer held:\n{_show(rows)}") from None
    # Seen in the buffer; one repaint later the display must show it too.
    tick = guest.tick()
    guest.wait_for(lambda: guest.tick() >= tick + REPAINT_TICKS, "a repaint")
    snap = guest.snapshot()
    assert snap.rows() == want_rows and snap.cursor == want_offset, "the screen changed after it was seen"
    want_cells = guest.image.font.canonical_cells(make_shadow([r.rstrip() for r in want_rows], WHITE_ON_BLACK))
    assert snap.screen.cells == want_cells, "display differs:\n" + diff_cells(snap.screen.cells, want_cells)
    return snap
