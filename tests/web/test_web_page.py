"""A person trying the system in the web page: one tab boots the real ISO,
is clicked into and typed at through the browser's own key events; every
screen is checked on the decoded canvas, against the kernel's cell buffer
read from guest memory."""

from pathlib import Path

import pytest

from console import Terminal, expect_screen
from fingerprint import check_fingerprint, read_box

SCREENSHOT = Path(__file__).resolve().parents[2] / "docs" / "screenshots" / "web-page.png"

CLEARED = ["> ", "> "]
HELP_FIRST, HELP_LAST = "Commands:", "  help                show this list"
HELP_LINES = 18
BACK_AT_THE_PROMPT = ["quorvelinOS> ", "> "]


@pytest.fixture
def shell(booted):
    """The page at a cleared prompt, Caps Lock off, the screen focused."""
    booted.tab.click_element("#screen canvas")
    booted.press("Control", "c")
    if booted.read_u32("caps_active"):
        booted.press("CapsLock")
    booted.type("clear\n")
    expect_screen(booted, Terminal(CLEARED))
    return booted


def test_the_prompt_is_drawn_on_the_canvas(booted):
    snap = booted.snapshot()
    assert snap.screen.text_rows()[:2] == ["quorvelinOS".ljust(80), ">".ljust(80)]
    assert (snap.screen.width, snap.screen.height) == (640, 480)


def test_shell_commands_answer(shell):
    screen = Terminal(CLEARED)
    shell.type("help\n")
    shell.wait_for_rows(lambda rows: rows[HELP_LINES + 2].startswith("> "), "the help listing")
    rows = [row.rstrip() for row in shell.rows()]
    assert rows[1] == "> help" and rows[2] == HELP_FIRST and rows[HELP_LINES + 1] == HELP_LAST, rows
    screen.put("help\n" + "\n".join(rows[2 : HELP_LINES + 2]) + "\n> ")
    expect_screen(shell, screen)
    SCREENSHOT.write_bytes(shell.tab.screenshot())

    for line, answer in [("write /a hello", "wrote 5 bytes to /a"), ("cat /a", "hello")]:
        shell.type(line + "\n")
        screen.put(f"{line}\n{answer}\n> ")
        expect_screen(shell, screen)
