"""A person at the keyboard: the line editor and the shell on a booted system.

One guest serves the whole module. Before each test the screen is cleared
(after a Ctrl+C that drops anything a failed test left half typed, and with
Caps Lock switched off), so every test starts from the same two prompt rows
and checks every screen it causes, cell for cell, on the decoded display.
The filesystem is shared: the first file test expects it fresh and leaves it
empty again, the others use names of their own.
"""

import string

import pytest

from console import Terminal, expect_screen, press, type_text
from kernel import Guest

HELP = [
    "Commands:",
    "  clear               clear the screen",
    "  echo <text>         print text",
    "  art                 run the generative fingerprint (Ctrl+C / ESC to exit)",
    '  portal              play "Still Alive" from Portal (Ctrl+C to exit)',
    "  gamble              open the casino - spend coins on error-skin cases",
    "  inventory [recent]  list collected error skins (default: sort by rarity)",
    "  tetris              play tetris (get coins!, Ctrl+C to exit)",
    "  ls [path]           list directory (default /)",
    "  mkdir <path>        create a directory",
    "  rmdir <path>        remove an empty directory",
    "  touch <path>        create an empty file",
    "  rm <path>           delete a file",
    "  cat <path>          print a file's contents",
    "  write <path> <txt>  overwrite file with text",
    "  stat <path>         show file/directory info",
    "  df                  show filesystem usage",
    "  help                show this list",
]

CLEARED = ["> ", "> "]


def padded(rows):
    return [row.ljust(80) for row in rows]


class Shell:
    """The guest and the screen the session so far should have left."""

    def __init__(self, guest):
        self.guest = guest
        self.screen = Terminal(CLEARED)

    def expect(self):
        return expect_screen(self.guest, self.screen)

    def line_buffer(self):
        """The line the editor holds: 256 bytes, zero after the text."""
        return self.guest.read_var("key_buffer")

    def run(self, line, *output, typed=None):
        """Types a line (or the keys `typed`, which edit into it) and Enter;
        the command prints the `output` rows and the prompt follows."""
        type_text(self.guest, (line if typed is None else typed) + "\n")
        self.screen.put(line + "".join("\n" + row for row in output) + "\n> ")
        snap = self.expect()
        # Every new line starts from an empty buffer.
        assert self.line_buffer() == bytes(256)
        return snap


@pytest.fixture(scope="module")
def booted(image):
    guest = Guest(image)
    try:
        guest.start()
        guest.wait_for_prompt()
        yield guest
    finally:
        guest.close()


@pytest.fixture
def shell(booted):
    press(booted, "ctrl", "c")
    if booted.read_var("caps_active"):
        press(booted, "caps_lock")
    type_text(booted, "clear\n")
    expect_screen(booted, Terminal(CLEARED))
    return Shell(booted)


def test_help_lists_every_command(shell):
    snap = shell.run("help", *HELP)
    assert snap.rows()[:22] == padded(["> ", "> help", *HELP, "> ", ""])
    # Again: the screen scrolls and the list ends right above the prompt.
    snap = shell.run("help", *HELP)
    assert snap.rows()[-19:] == padded([*HELP, "> "])


def test_files_made_listed_and_removed(shell):
    # The first test to touch the filesystem, which is still as booted.
    shell.run("ls", "(empty)")
    shell.run("df", "blocks: 0/512  inodes: 1/64")
    shell.run("mkdir /docs", "created /docs")
    # Inner spaces of the text are kept, trailing ones are not.
    shell.run("write /notes hello  world  ", "wrote 12 bytes to /notes")
    shell.run("cat /notes", "hello  world")
    shell.run("write /docs/readme hi", "wrote 2 bytes to /docs/readme")
    shell.run("ls", "d docs/", "- notes  (12b)")
    shell.run("ls /docs", "- readme  (2b)")
    shell.run("stat /notes", "name: notes", "type: file", "size: 12 bytes")
    shell.run("stat /docs", "name: docs", "type: directory", "size: 32 bytes")
    shell.run("stat /", "name: /", "type: directory", "size: 64 bytes")
    # One block each for the root's and /docs' entries and the two texts;
    # four inodes with the root.
    shell.run("df", "blocks: 4/512  inodes: 4/64")
    shell.run("write /notes", "wrote 0 bytes to /notes")
    shell.run("ls", "d docs/", "- notes  (0b)")
    shell.run("df", "blocks: 3/512  inodes: 4/64")
    shell.run("rm /docs/readme", "removed /docs/readme")
    shell.run("rmdir /docs", "removed /docs")
    shell.run("rm /notes", "removed /notes")
    shell.run("ls", "(empty)")
    # The root keeps its first block: a directory never shrinks.
    shell.run("df", "blocks: 1/512  inodes: 1/64")


def test_file_command_errors(shell):
    shell.run("mkdir /e", "created /e")
    shell.run("touch /e/f", "created /e/f")
    for line, message in [
        ("rm /e", "rm: is a directory"),
        ("rmdir /e/f", "rmdir: not a directory"),
        ("rmdir /e", "rmdir: directory not empty"),
        ("cat /e/missing", "cat: not found"),
        ("ls /e/f", "ls: not a directory"),
        ("stat /e/g", "stat: not found"),
        ("mkdir e2", "mkdir: bad path (must start with /)"),
        ("mkdir /e", "mkdir: already exists"),
        ("mkdir ", "mkdir: path required"),
        ("cat  ", "cat: path required"),
        ("write ", "write: path required"),
        ("mkdir", "Unknown command: mkdir"),
        ("lsx", "Unknown command: lsx"),
        ("frobnicate /e", "Unknown command: frobnicate /e"),
    ]:
        shell.run(line, message)
    # None of it changed anything.
    shell.run("ls /e", "- f  (0b)")


def test_backspace_edits_the_line(shell):
    for typed, line in [
        ("echo ab\bc", "echo ac"),
        # Right after the prompt Backspace changes nothing.
        ("\b\becho x", "echo x"),
        # Erasing the whole line and more leaves it empty.
        ("lsx\b\b\b\b\becho ok", "echo ok"),
    ]:
        shell.run(line, line[5:], typed=typed)


def test_caps_lock_and_shift(shell):
    guest = shell.guest
    keys = [("a",), ("shift", "a"), ("1",), ("shift", "1"), ("slash",), ("shift", "slash")]
    # Shift inverts Caps Lock for letters; Caps Lock leaves the rest alone.
    for caps, word, shown in [(True, "ECHO", "Aa1!/?"), (False, "echo", "aA1!/?")]:
        press(guest, "caps_lock")
        type_text(guest, "echo ")
        for combination in keys:
            press(guest, *combination)
        press(guest, "ret")
        # The shell matches command words in any case.
        shell.screen.put(f"{word} {shown}\n{shown}\n> ")
        shell.expect()


def test_ctrl_c_drops_the_line(shell):
    guest = shell.guest
    type_text(guest, "echo gone")
    press(guest, "ctrl", "c")
    shell.screen.put("echo gone^C\n> ")
    shell.expect()
    assert shell.line_buffer() == bytes(256)
    # At an empty prompt too.
    press(guest, "ctrl", "c")
    shell.screen.put("^C\n> ")
    shell.expect()
    # The next line starts empty, and C without Ctrl is a letter again.
    shell.run("echo c", "c")


LINE_ROOM = 78  # columns 2-79 of the input row


@pytest.mark.parametrize("prompt_row", [1, 24], ids=["top", "bottom"])
def test_long_line_ends_at_the_end_of_its_row(shell, prompt_row):
    guest, screen = shell.guest, shell.screen
    if prompt_row > 1:
        type_text(guest, "\n" * (prompt_row - 1))
        screen.put("\n> " * (prompt_row - 1))
        shell.expect()
    line = "echo " + (string.ascii_lowercase * 4)[:100]
    kept = line[:LINE_ROOM]

    def stored(text):
        return shell.line_buffer() == text.encode().ljust(256, b"\0")

    # The row is full and the cursor waits in column 0 below it (on the
    # bottom row that scrolls the screen).
    type_text(guest, kept)
    screen.put(kept)
    shell.expect()
    assert stored(kept)

    # The rest is neither shown nor stored; Backspace then reaches back
    # into the full row.
    type_text(guest, line[LINE_ROOM:] + "\b")
    screen.backspace()
    shell.expect()
    assert stored(kept[:-1])

    edited = kept[:-1] + "9"
    type_text(guest, "9")
    screen.put("9")
    shell.expect()
    # Enter runs exactly what the row holds.
    type_text(guest, "\n")
    screen.put("\n" + edited[5:] + "\n> ")
    shell.expect()


def test_clear_leaves_two_prompts(shell):
    shell.run("help", *HELP)
    shell.run("help", *HELP)
    type_text(shell.guest, "clear\n")
    snap = expect_screen(shell.guest, Terminal(CLEARED))
    assert snap.rows() == padded(CLEARED + [""] * 23)
