"""The fingerprint (`art`) on a booted system, read back from screen dumps.

The picture is a 320 x 200 surface of logical pixels, each a block of
scale x scale screen pixels, the surface centred on the screen. Everything
drawn lies in the frame's box, logical x 78..241 by y 48..151: a one-pixel
frame, a black gap inside it, and a tile of dots and rectangles mirrored
left to right. The test reads the box back block by block, requiring each
block to be one colour and the whole screen around the box to be black.
"""

import pytest

from console import Terminal, expect_screen, press, type_text
from fingerprint import check_fingerprint, read_box, wait_for_picture

SIZES = [
    # requested framebuffer, size granted, scale, screen position of logical pixel (0, 0)
    (None, (1280, 800), 4, (0, 0)),  # QEMU's default: the surface fills it
    ((1024, 768), (1024, 768), 3, (32, 84)),
    ((800, 600), (800, 600), 2, (80, 100)),
    ((1920, 1080), (1920, 1080), 5, (160, 40)),
    ((320, 200), (320, 200), 1, (0, 0)),
]

BACK_AT_THE_PROMPT = Terminal(["quorvelinOS> ", "> "])


def picture(guest, scale=4, origin=(0, 0)):
    """Waits for the picture, then returns (the raw screen, the box's colours)."""
    wait_for_picture(guest)
    width, height, rgb = guest.screendump()
    rows = read_box(width, height, rgb, scale, origin)
    check_fingerprint(rows)
    return rgb, rows


@pytest.mark.parametrize(
    "requested, size, scale, origin", SIZES, ids=["x".join(map(str, r)) if r else "default" for r, *_ in SIZES]
)
def test_picture_is_scaled_and_centred(guest_factory, requested, size, scale, origin):
    guest = guest_factory(framebuffer=requested)
    guest.wait_for_prompt()
    type_text(guest, "art\n")
    wait_for_picture(guest)
    width, height, rgb = guest.screendump()
    assert (width, height) == size
    check_fingerprint(read_box(width, height, rgb, scale, origin))


# Keys that are not Esc, with the code the keyboard driver last records for
# them (the release; the arrow key's make and release come after a prefix).
OTHER_KEYS = [("spc",), ("ret",), ("a",), ("up",), ("f1",), ("shift", "1"), ("ctrl",)]
LAST_RELEASE = 0x9D  # Ctrl released


def test_only_esc_or_ctrl_c_leave_and_each_run_differs(guest_factory):
    guest = guest_factory()
    guest.wait_for_prompt()
    type_text(guest, "art\n")
    shown, first = picture(guest)

    for keys in OTHER_KEYS:
        press(guest, *keys)
    guest.wait_for(lambda: (guest.read_var("key_queue") & 0xFF) == LAST_RELEASE, "the keys to arrive")
    seen = guest.tick()
    guest.wait_for(lambda: guest.tick() >= seen + 4, "a few repaint ticks")
    assert guest.read_var("fb_suspended") == 1
    assert guest.screendump()[2] == shown, "the picture changed"

    press(guest, "esc")
    expect_screen(guest, BACK_AT_THE_PROMPT)

    # A second run seeds anew; Ctrl+C leaves it as Esc does.
    type_text(guest, "art\n")
    second = picture(guest)[1]
    assert second != first, "the second run drew the same picture"
    press(guest, "ctrl", "c")
    expect_screen(guest, BACK_AT_THE_PROMPT)


def test_exit_key_and_a_command_line_in_one_burst(guest_factory):
    """Esc and a whole command line sent back to back, without waiting for
    the prompt: the keys that come while the program returns wait for the
    shell, none is lost and none runs inside the program's return."""
    guest = guest_factory()
    guest.wait_for_prompt()
    type_text(guest, "art\n")
    wait_for_picture(guest)
    press(guest, "esc")
    type_text(guest, "echo burst\n")
    terminal = Terminal(["quorvelinOS> ", "> echo burst", "burst", "> "])
    expect_screen(guest, terminal)
