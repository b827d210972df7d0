"""The console on the serial line: a terminal on COM1 must show what the
screen shows, cell for cell, with the cursor in the same place, and the
bytes it sends must work the system as the keyboard does.

COM1 is a unix socket; a thread reads everything the guest sends from the
moment QEMU opens it and feeds it to an 80 x 25 VT100 screen (pyte). Keys go
in on the PS/2 keyboard or as the terminal's bytes.
"""

import contextlib
import os
import shutil
import socket
import tempfile
import threading
import time

import pyte
import pytest

from console import type_text
from fingerprint import wait_for_picture
from kernel import WAIT_TIMEOUT, Guest
from test_casino import MENU_TITLE, NOT_ENOUGH
from test_exception import MESSAGE as NMI_MESSAGE
from test_portal import TITLE as SONG_TITLE
from test_tetris import State, wait_for_state

ESC, CTRL_C, CTRL_L = b"\x1b", b"\x03", b"\x0c"
ART_LINE = "The picture is on the screen: Esc or Ctrl+C leaves."


class SerialTerminal:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        deadline = time.monotonic() + WAIT_TIMEOUT
        while not os.path.exists(path):
            if time.monotonic() > deadline:
                raise AssertionError("QEMU did not open the serial socket")
            time.sleep(0.01)
        self.sock = None
        self.connect()

    def connect(self):
        """A terminal afresh: a blank screen, and all it is sent from now."""
        with self.lock:
            self.screen = pyte.Screen(80, 25)
            self.stream = pyte.ByteStream(self.screen)
            self.received = 0
            self.raw = bytearray()
            self.sock = socket.socket(socket.AF_UNIX)
            self.sock.connect(self.path)
        threading.Thread(target=self._read, args=(self.sock,), daemon=True).start()

    def reconnect(self):
        self.close()
        self.connect()

    def _read(self, sock):
        while True:
            try:
                data = sock.recv(4096)
            except OSError:
                return
            if not data:
                return
            with self.lock:
                if sock is not self.sock:
                    return
                self.received += len(data)
                self.raw += data
                self.stream.feed(data)

    def send(self, data):
        self.sock.sendall(data)

    def state(self):
        with self.lock:
            return [row.rstrip() for row in self.screen.display], (self.screen.cursor.x, self.screen.cursor.y)

    def close(self):
        # Shut down first: a close alone leaves the connection open while
        # the reading thread still waits in recv on it.
        with contextlib.suppress(OSError):
            self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()

    def colours(self):
        """Each cell's (foreground, background) as pyte names them; pyte
        folds the bright colours into the plain ones."""
        with self.lock:
            buffer = self.screen.buffer
            return [[(buffer[r][c].fg, buffer[r][c].bg) for c in range(80)] for r in range(25)]


# The terminal's name of each VGA colour, brightness aside: the VGA numbers
# blue, green, red where ANSI numbers red, green, blue.
ANSI_NAME_OF_VGA = ["black", "blue", "green", "cyan", "red", "magenta", "brown", "white"]


# What a terminal shows for the screen's characters: the PC code page's
# glyphs, below the space and at 0x7F as pictures (a zero cell is blank).
LOW_GLYPHS = " ☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼"


def glyph(code):
    if code < 0x20:
        return LOW_GLYPHS[code]
    return "⌂" if code == 0x7F else bytes([code]).decode("cp437")


def screen_rows(cells):
    return ["".join(glyph(cells[2 * (r * 80 + c)]) for c in range(80)).rstrip() for r in range(25)]


def screen_colours(cells):
    return [[(ANSI_NAME_OF_VGA[cells[2 * (r * 80 + c) + 1] & 7], ANSI_NAME_OF_VGA[cells[2 * (r * 80 + c) + 1] >> 4 & 7])
             for c in range(80)] for r in range(25)]  # fmt: skip

@contextlib.contextmanager
def wired_guest(image, **options):
    """A guest with COM1 on a unix socket and a terminal on it, at the
    prompt. The socket's directory is short: unix socket paths are limited
    to 107 bytes."""
    directory = tempfile.mkdtemp(prefix="com1-")
    path = os.path.join(directory, "com1.sock")
    guest = Guest(image, serial=path, **options)
    terminal = None
    try:
        guest.start()
        terminal = SerialTerminal(path)
        guest.wait_for_prompt()
        yield guest, terminal
    finally:
        if terminal:
            terminal.close()
        guest.close()
        shutil.rmtree(directory, ignore_errors=True)


@pytest.fixture(scope="module")
def wired(image):
    with wired_guest(image) as pair:
        yield pair


def expect_terminal_shows_screen(guest, terminal, timeout=WAIT_TIMEOUT):
    """Waits until the terminal and the cell buffer agree, characters,
    cursor and colours; the line runs behind the screen (a program may
    write a text and colour it a repaint later), so the two are compared
    until they do."""
    deadline = time.monotonic() + timeout
    while True:
        screen = screen_rows(guest.screen_cells())
        offset = guest.cursor() // 2
        cursor = (offset % 80, offset // 80)
        shown, at = terminal.state()
        colours_differ = False
        if shown == screen and at == cursor:
            # The colours from a buffer that still holds what was compared.
            with guest.paused():
                cells = guest.screen_cells()
                if screen_rows(cells) == terminal.state()[0]:
                    if terminal.colours() == screen_colours(cells):
                        return
                    colours_differ = True
        if time.monotonic() > deadline:
            if colours_differ:
                raise AssertionError("the terminal's colours differ from the screen's")
            diff = [f"{r:2}: screen {screen[r]!r}\n    terminal {shown[r]!r}" for r in range(25) if screen[r] != shown[r]]
            raise AssertionError(f"terminal differs (cursor {at} vs {cursor}):\n" + "\n".join(diff))
        time.sleep(0.05)


def test_the_prompt_reaches_the_terminal(wired):
    guest, terminal = wired
    expect_terminal_shows_screen(guest, terminal)
    assert terminal.state()[0][0] == "quorvelinOS"


@pytest.mark.parametrize("line", ["echo hello over the wire", "help", "ls /", "clear"])
def test_commands_typed_on_the_keyboard_show_on_the_terminal(wired, line):
    guest, terminal = wired
    type_text(guest, line + "\n")
    expect_terminal_shows_screen(guest, terminal)


def test_an_idle_system_sends_nothing(wired):
    guest, terminal = wired
    expect_terminal_shows_screen(guest, terminal)
    before = terminal.state()
    with terminal.lock:
        received = terminal.received
    start = guest.tick()
    guest.wait_for(lambda: guest.tick() - start >= 50, "half a second of ticks")
    with terminal.lock:
        assert terminal.received == received
    assert terminal.state() == before


def clear(guest):
    """The shell's clear, typed at the keyboard: its prompt, then the
    Enter's."""
    type_text(guest, "clear\n")
    guest.wait_for_rows(lambda rows: rows[0].rstrip() == rows[1].rstrip() == ">" and rows[2] == " " * 80, "a clear screen")


def prompt_again(guest):
    guest.wait_for_rows(lambda rows: rows[0].rstrip() == "quorvelinOS>" and rows[1].rstrip() == ">", "the shell")


@pytest.mark.parametrize(
    "sent, line, output",
    [
        (b"echo Typed On The Wire\r", "> echo Typed On The Wire", "Typed On The Wire"),
        (b"echo ab\x7fc\x08d\n", "> echo ad", "ad"),  # DEL and BS both rub out
        (b"echo \x1b[1;5Cx\x1b[Zy\x01z\r\n", "> echo xyz", "xyz"),  # unknown keys dropped whole
    ],
    ids=["capitals", "backspaces", "unknown-keys"],
)
def test_commands_typed_on_the_terminal_run_as_from_the_keyboard(wired, sent, line, output):
    guest, terminal = wired
    clear(guest)
    terminal.send(sent)
    guest.wait_for_rows(lambda rows: rows[1].rstrip() == line and rows[2].rstrip() == output, f"{output} echoed")
    expect_terminal_shows_screen(guest, terminal)
    assert guest.rows()[3].rstrip() == ">" and guest.rows()[4].strip() == "", "CR LF is one Enter"


def test_ctrl_c_on_the_terminal_abandons_the_line(wired):
    guest, terminal = wired
    clear(guest)
    terminal.send(b"echo never")
    guest.wait_for_rows(lambda rows: rows[1].rstrip() == "> echo never", "the typed line")
    terminal.send(CTRL_C)
    guest.wait_for_rows(lambda rows: rows[1].rstrip() == "> echo never^C" and rows[2].rstrip() == ">", "^C")
    expect_terminal_shows_screen(guest, terminal)


def test_a_terminal_that_connects_late_gets_the_screen_on_ctrl_l(wired):
    guest, terminal = wired
    type_text(guest, "echo before the terminal came\n")
    expect_terminal_shows_screen(guest, terminal)
    terminal.reconnect()
    terminal.send(CTRL_L)
    expect_terminal_shows_screen(guest, terminal)
    assert "before the terminal came" in terminal.state()[0]


def test_the_casino_from_the_terminal(wired):
    guest, terminal = wired
    terminal.send(b"gamble\r")
    guest.wait_for_rows(lambda rows: MENU_TITLE in rows[0], "the casino menu")
    expect_terminal_shows_screen(guest, terminal)
    terminal.send(b"1")  # a case, with no coins to pay for it
    guest.wait_for_rows(lambda rows: any(NOT_ENOUGH in row for row in rows), "the casino's refusal")
    expect_terminal_shows_screen(guest, terminal)
    terminal.send(b"q")
    prompt_again(guest)
    expect_terminal_shows_screen(guest, terminal)


def test_the_song_player_from_the_terminal(wired):
    guest, terminal = wired
    terminal.send(b"portal\r")
    try:
        guest.wait_for_rows(lambda rows: rows[0][25:51] == SONG_TITLE, "the song player's title")
        expect_terminal_shows_screen(guest, terminal)
    finally:
        terminal.send(CTRL_C)  # the song would go on under the next test
    prompt_again(guest)
    expect_terminal_shows_screen(guest, terminal)


@pytest.mark.parametrize("way_out", [ESC, CTRL_C], ids=["esc", "ctrl-c"])
def test_the_picture_says_where_it_is_and_the_terminal_leaves_it(wired, way_out):
    guest, terminal = wired
    terminal.send(b"art\r")
    try:
        wait_for_picture(guest)
        guest.wait_for(lambda: ART_LINE in terminal.state()[0], "the terminal's line about the picture")
    finally:
        terminal.send(way_out)
    prompt_again(guest)
    expect_terminal_shows_screen(guest, terminal)


def test_the_game_played_with_the_terminals_arrows(image):
    """In real time, as the game's own tests run: with the guest's clock
    ahead of the host's, pieces would fall faster than keys come."""
    with wired_guest(image, icount=False) as (guest, terminal):
        terminal.send(b"tetris\r")
        guest.wait_for_rows(lambda rows: rows[0][36:42] == "TETRIS", "the game")
        expect_terminal_shows_screen(guest, terminal)
        for sent, dx, drot in [(b"\x1b[D", -1, 0), (b"\x1b[C", 1, 0), (b"\x1bOD", -1, 0), (b"\x1b[A", 0, 1)]:
            p = State(guest).cur
            terminal.send(sent)
            want = (p.type, (p.rot + drot) % 4, p.x + dx)
            wait_for_state(guest, lambda s: (s.cur.type, s.cur.rot, s.cur.x) == want, f"the piece to take {sent!r}")
        terminal.send(b"\x1b[B")  # a soft drop scores a point
        wait_for_state(guest, lambda s: s.number(15) == 1, "SCORE 1 after a soft drop")
        expect_terminal_shows_screen(guest, terminal)
        terminal.send(CTRL_C)
        prompt_again(guest)
        expect_terminal_shows_screen(guest, terminal)


def test_without_a_display_the_log_a_command_and_a_crash_reach_the_terminal(image):
    """No display adapter at all: the start-up log, the prompt, a command
    typed on the terminal and a fatal event's message all come over COM1."""
    with wired_guest(image, extra_args=["-vga", "none"]) as (guest, terminal):
        expect_terminal_shows_screen(guest, terminal)
        with terminal.lock:
            sent = terminal.raw.decode(errors="replace")
        for line in ["=== quorvelinOS Kernel Starting ===", "Keyboard init success", "OS initialization successful!"]:
            assert line in sent, f"the start-up log's {line!r} never reached the terminal"
        terminal.send(b"echo no screen here\r")
        guest.wait_for_rows(lambda rows: rows[2].rstrip() == "no screen here", "the command's output")
        expect_terminal_shows_screen(guest, terminal)
        guest.qmp.execute("inject-nmi")
        guest.wait_for(lambda: any(NMI_MESSAGE in row for row in terminal.state()[0]), "the fatal message on the terminal")
        expect_terminal_shows_screen(guest, terminal)
