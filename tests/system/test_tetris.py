"""The falling-block game on the booted kernel: the layout it draws, keys
sent through QEMU's keyboard, the coins it pays, and the pace of its gravity.

These guests run in real time (no icount): with icount, guest time runs
ahead whenever the kernel halts, and the game halts between every two ticks,
so pieces would fall many times faster than keys can be sent. The game's
state is read from guest memory by name: the falling piece `cur` (type,
rot, x for the column, y for the row), `next_type`, `hold_type` and the
well `board`.
"""

import time

from kernel import ROW_BYTES, WAIT_TIMEOUT, GuestError, shadow_rows
from screen import COLS, ROWS, SPACE, diff_cells, diff_shadow, make_shadow

# Each piece's rotations as 16-bit masks: hex digits are the rows of its
# 4 x 4 box from the top, the high bit of a digit its left column.
SHAPES = [
    (0x0F00, 0x2222, 0x00F0, 0x4444),  # I
    (0x6600, 0x6600, 0x6600, 0x6600),  # O
    (0x4E00, 0x4640, 0x0E40, 0x4C40),  # T
    (0x6C00, 0x4620, 0x6C00, 0x4620),  # S
    (0xC600, 0x2640, 0xC600, 0x2640),  # Z
    (0x8E00, 0x6440, 0x0E20, 0x44C0),  # J
    (0x2E00, 0x4460, 0x0E80, 0xC440),  # L
]
COLOURS = [11, 14, 13, 10, 12, 9, 6]
FULL_BLOCK = 0xDB
HELP = " <-/-> move | v soft | SPACE drop | ^/X rot | Z ccw | C hold | Ctrl+C exit"


def cells_of(piece_type, rot, x, y):
    """Well cells (row, col) of a piece."""
    mask = SHAPES[piece_type][rot]
    return {(y + r, x + c) for r in range(4) for c in range(4) if mask >> (15 - (4 * r + c)) & 1}


def type_text(guest, text):
    for ch in text:
        guest.qmp.send_keys({" ": "spc", "\n": "ret"}.get(ch, ch))


class State:
    """The game's state and the cell buffer, read with the guest stopped."""

    def __init__(self, guest):
        with guest.paused():
            self.cur = guest.read_var("cur")
            self.next_type = guest.read_var("next_type")
            self.hold_type = guest.read_var("hold_type")
            self.board = guest.read_var("board")  # 20 rows of 10 cells
            self.shadow = guest.screen_cells()
            self.cursor = guest.cursor()

    def rows(self):
        return shadow_rows(self.shadow)

    def number(self, row):
        """The counter in the panel at column 47 of a row."""
        return int(self.rows()[row][47:59].strip())

    def locked(self):
        """{(row, col): type + 1} of the locked cells of the board."""
        return {(r, c): v for r, row in enumerate(self.board) for c, v in enumerate(row) if v}

    def well(self):
        """{(row, col): attribute} of the well cells that show a block."""
        shown = {}
        for r in range(20):
            for c in range(10):
                at = 2 * ((3 + r) * COLS + 23 + 2 * c)
                pair = self.shadow[at : at + 4]
                if pair != bytes([SPACE, 0x0F, SPACE, 0x0F]):
                    assert pair[0] == pair[2] == FULL_BLOCK and pair[1] == pair[3], (
                        f"well cell ({r}, {c}) is half drawn: {pair.hex(' ')}"
                    )
                    shown[(r, c)] = pair[1]
        return shown

    def expected_well(self):
        """Locked cells and the falling piece, in their colours."""
        want = {cell: COLOURS[v - 1] for cell, v in self.locked().items()}
        p = self.cur
        for cell in cells_of(p.type, p.rot, p.x, p.y):
            want[cell] = COLOURS[p.type]
        return want


def expected_screen(state, score=0, level=1, lines=0):
    """The cell buffer of a game in progress, built from the layout."""
    shadow = bytearray(bytes([SPACE, 0x0F]) * (COLS * ROWS))

    def put(col, row, ch, attr):
        shadow[2 * (row * COLS + col)] = ch if isinstance(ch, int) else ord(ch)
        shadow[2 * (row * COLS + col) + 1] = attr

    def text(col, row, s, attr):
        for i, ch in enumerate(s):
            put(col + i, row, ch, attr)

    def preview(col, row, piece_type):
        if piece_type >= 0:
            for r, c in cells_of(piece_type, 0, 0, 0):
                put(col + 2 * c, row + r, FULL_BLOCK, COLOURS[piece_type])
                put(col + 2 * c + 1, row + r, FULL_BLOCK, COLOURS[piece_type])

    text(36, 0, "TETRIS", 0x0E)
    text(22, 2, "+" + "-" * 20 + "+", 0x07)
    text(22, 23, "+" + "-" * 20 + "+", 0x07)
    for row in range(3, 23):
        put(22, row, "|", 0x07)
        put(43, row, "|", 0x07)
    for row, label, attr in [(3, "NEXT:", 7), (9, "HOLD:", 7), (14, "SCORE:", 7), (16, "LEVEL:", 7),
                             (18, "LINES:", 7), (20, "COINS:", 0x0E)]:  # fmt: skip
        text(47, row, label, attr)
    text(2, 24, HELP, 0x08)
    preview(47, 5, state.next_type)
    preview(47, 11, state.hold_type)
    for row, value, attr in [(15, score, 0x0F), (17, level, 0x0F), (19, lines, 0x0F), (21, score // 10, 0x0E)]:
        text(47, row, str(value), attr)
    for (r, c), attr in state.expected_well().items():
        put(23 + 2 * c, 3 + r, FULL_BLOCK, attr)
        put(24 + 2 * c, 3 + r, FULL_BLOCK, attr)
    return bytes(shadow)


def start_game(guest_factory, then_keys=()):
    """A real-time guest at the prompt; types tetris and Enter, then at once
    any further keys, and waits for the game's screen."""
    guest = guest_factory(icount=False)
    guest.wait_for_prompt()
    type_text(guest, "tetris")
    guest.qmp.send_keys("ret")
    for key in then_keys:
        guest.qmp.send_keys(key)
    guest.wait_for_rows(lambda rows: rows[0][36:42] == "TETRIS" and rows[24].startswith("   <-/->"), "the game")
    return guest


def wait_for_state(guest, check, what, timeout=10.0):
    """Reads the state until check(state) holds and returns that state."""
    found = []

    def probe():
        state = State(guest)
        if check(state):
            found.append(state)
            return True
        return False

    guest.wait_for(probe, what, timeout=timeout)
    return found[0]


def expect_display_shows_buffer(guest, image, what):
    """The display catches up with the cell buffer: compared with the guest
    stopped, retried while a move made in the last ticks is not yet painted."""
    last = []

    def probe():
        snap = guest.snapshot()
        want = image.font.canonical_cells(snap.shadow)
        last[:] = [diff_cells(snap.screen.cells, want)]
        return snap.screen.cells == want

    try:
        guest.wait_for(probe, what, timeout=5.0, interval=0.05)
    except GuestError:
        raise AssertionError(f"{what}: the display differs from the cell buffer:\n{last[0]}") from None


def test_tetris_draws_the_layout(guest_factory, image):
    guest = start_game(guest_factory)
    state = State(guest)
    assert (state.cur.rot, state.cur.x) == (0, 3), "the piece enters upright at column 3"
    want = expected_screen(state)
    assert state.shadow == want, "cell buffer differs:\n" + diff_shadow(state.shadow, want)
    assert state.cursor == 24 * ROW_BYTES + 2 * 79, "the cursor is parked in the bottom-right cell"
    expect_display_shows_buffer(guest, image, "the layout")


def test_space_hard_drops_the_first_piece(guest_factory, image):
    # Space right behind the Enter: the game takes it in its first pass, with
    # the first piece still where it entered.
    guest = start_game(guest_factory, then_keys=["spc"])
    state = wait_for_state(guest, lambda s: s.rows()[15][47:59].strip() == "36", "SCORE 36", timeout=5.0)
    # The first piece lies on the floor in columns 3-6, the second has entered.
    locked = {cell: v - 1 for cell, v in state.locked().items()}
    first = set(locked.values())
    assert len(first) == 1, f"one piece locked, found {locked}"
    first = first.pop()
    assert set(locked) == cells_of(first, 0, 3, 18)
    assert (state.cur.rot, state.cur.x) == (0, 3)
    assert state.number(21) == 3, "COINS shows score / 10"
    assert state.well() == state.expected_well()
    expect_display_shows_buffer(guest, image, "the dropped piece")


def test_keys_move_and_turn_the_piece(guest_factory, image):
    guest = start_game(guest_factory)
    for key, dx, drot in [("left", -1, 0), ("right", 1, 0), ("a", -1, 0), ("d", 1, 0),
                          ("up", 0, 1), ("x", 0, 1), ("z", 0, 3)]:  # fmt: skip
        p = State(guest).cur
        guest.qmp.send_keys(key)
        # Gravity may pull the piece down meanwhile; its column and turn are the key's.
        want = (p.type, (p.rot + drot) % 4, p.x + dx)
        after = wait_for_state(guest, lambda s: (s.cur.type, s.cur.rot, s.cur.x) == want, f"the piece to take {key}")
        assert after.well() == after.expected_well(), f"after {key}, the screen shows the piece where the game has it"
        expect_display_shows_buffer(guest, image, f"the piece after {key}")

    # Down is a soft drop: a row further, and a point for it.
    row = State(guest).cur.y
    guest.qmp.send_keys("down")
    after = wait_for_state(guest, lambda s: s.number(15) == 1, "SCORE 1 after a soft drop")
    assert after.cur.y >= row + 1
    assert after.well() == after.expected_well()


def test_ctrl_c_returns_to_the_prompt_and_pays_coins(guest_factory, image):
    guest = start_game(guest_factory)
    coins_before = guest.read_var("coins")
    for _ in range(3):
        guest.qmp.send_keys("spc")
        time.sleep(0.1)
    state = wait_for_state(guest, lambda s: len(s.locked()) == 12, "three pieces locked")
    score = state.number(15)
    assert score >= 10, "enough for a coin"

    guest.qmp.send_keys("ctrl", "c")
    guest.wait_for_rows(lambda rows: rows[0].rstrip() == "quorvelinOS>", "the shell's screen")
    snap = guest.snapshot()
    expected = make_shadow(["quorvelinOS> ", "> "], 0x0F)
    assert snap.shadow == expected, diff_shadow(snap.shadow, expected)
    assert snap.cursor == ROW_BYTES + 4
    assert snap.screen.cells == image.font.canonical_cells(expected)
    assert guest.read_var("coins") == coins_before + score // 10

    # The keyboard is back in line mode: a command runs as before.
    type_text(guest, "echo back\n")
    guest.wait_for_rows(lambda rows: rows[2].rstrip() == "back", "echo's output")


def test_gravity_keeps_the_ticks_pace(guest_factory):
    """A piece left alone falls a row per 80 ticks, whatever the console's
    repaint costs: each step restarts the gravity at the tick it falls
    (drop_start), read here as the piece moves. How the tick keeps to the
    wall clock is `make bench`'s figure, not a test's."""
    guest = start_game(guest_factory)
    changes = []  # the tick of each step of the piece
    last = None
    deadline = time.monotonic() + WAIT_TIMEOUT
    while time.monotonic() < deadline and len(changes) < 6:
        with guest.paused():
            row, start = guest.read_var("cur").y, guest.read_var("drop_start")
        if last is not None and row != last:
            changes.append(start)
        last = row
        time.sleep(0.005)
    assert len(changes) >= 5, f"only {len(changes)} gravity steps seen"
    k0, k1 = changes[0], changes[-1]
    steps = len(changes) - 1
    assert [b - a for a, b in zip(changes, changes[1:])] == [80] * steps, changes
