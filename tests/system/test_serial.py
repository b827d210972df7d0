"""The console on the serial line: a terminal on COM1 must show what the
screen shows, cell for cell, with the cursor in the same place.

COM1 is a unix socket; a thread reads everything the guest sends from the
moment QEMU opens it and feeds it to an 80 x 25 VT100 screen (pyte). Keys go
in on the PS/2 keyboard, as at the screen.
"""

import os
import socket
import threading
import time

import pyte
import pytest

from console import type_text
from kernel import WAIT_TIMEOUT, Guest


class SerialTerminal:
    def __init__(self, path):
        self.screen = pyte.Screen(80, 25)
        self.stream = pyte.ByteStream(self.screen)
        self.lock = threading.Lock()
        self.received = 0
        deadline = time.monotonic() + WAIT_TIMEOUT
        while not os.path.exists(path):
            if time.monotonic() > deadline:
                raise AssertionError("QEMU did not open the serial socket")
            time.sleep(0.01)
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(path)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                data = self.sock.recv(4096)
            except OSError:
                return
            if not data:
                return
            with self.lock:
                self.received += len(data)
                self.stream.feed(data)

    def state(self):
        with self.lock:
            return [row.rstrip() for row in self.screen.display], (self.screen.cursor.x, self.screen.cursor.y)

    def close(self):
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


def screen_colours(cells):
    return [[(ANSI_NAME_OF_VGA[cells[2 * (r * 80 + c) + 1] & 7], ANSI_NAME_OF_VGA[cells[2 * (r * 80 + c) + 1] >> 4 & 7])
             for c in range(80)] for r in range(25)]  # fmt: skip

@pytest.fixture(scope="module")
def wired(image, tmp_path_factory):
    path = os.path.join(tmp_path_factory.mktemp("com1"), "com1.sock")
    guest = Guest(image, serial=path)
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


def expect_terminal_shows_screen(guest, terminal, timeout=WAIT_TIMEOUT):
    """Waits until the terminal and the cell buffer agree; the line runs
    behind the screen, so the two are compared until they do."""
    deadline = time.monotonic() + timeout
    while True:
        screen = [row.rstrip() for row in guest.rows()]
        offset = guest.cursor() // 2
        cursor = (offset % 80, offset // 80)
        shown, at = terminal.state()
        if shown == screen and at == cursor:
            # The colours from a buffer that still holds what was compared.
            with guest.paused():
                cells = guest.screen_cells()
                if [row.rstrip() for row in guest.rows()] == terminal.state()[0]:
                    assert terminal.colours() == screen_colours(cells), "the terminal's colours differ"
                    return
        if time.monotonic() > deadline:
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
