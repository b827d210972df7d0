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

BOX_X, BOX_Y = (78, 241), (48, 151)  # logical, inclusive
BOX_W, BOX_H = BOX_X[1] - BOX_X[0] + 1, BOX_Y[1] - BOX_Y[0] + 1

SIZES = [
    # requested framebuffer, size granted, scale, screen position of logical pixel (0, 0)
    (None, (1280, 800), 4, (0, 0)),  # QEMU's default: the surface fills it
    ((1024, 768), (1024, 768), 3, (32, 84)),
    ((800, 600), (800, 600), 2, (80, 100)),
    ((1920, 1080), (1920, 1080), 5, (160, 40)),
    ((320, 200), (320, 200), 1, (0, 0)),
]

BACK_AT_THE_PROMPT = Terminal(["quorvelinOS> ", "> "])


def wait_for_picture(guest):
    """The picture is drawn with interrupts disabled, so the clock stands
    still until it is complete: once graphics are on and the tick has moved
    on, the picture is all there."""
    guest.wait_for(lambda: guest.read_u32("fb_suspended") == 1, "the graphics surface")
    seen = guest.tick()
    guest.wait_for(lambda: guest.tick() >= seen + 2, "the clock after the picture")


def read_box(width, height, rgb, scale, origin):
    """The colours (0xRRGGBB) of the logical pixels of the frame's box, as
    BOX_H rows of BOX_W, checking that each block of scale x scale screen
    pixels is one colour and that everything outside the box is black."""
    ox, oy = origin
    left, right = ox + BOX_X[0] * scale, ox + (BOX_X[1] + 1) * scale  # screen columns, right exclusive
    top, bottom = oy + BOX_Y[0] * scale, oy + (BOX_Y[1] + 1) * scale
    assert right <= width and bottom <= height, "the box does not fit on the screen"
    stride = width * 3
    rows, first_line = [], None
    for y in range(height):
        line = rgb[y * stride : (y + 1) * stride]
        if not top <= y < bottom:
            assert not any(line), f"screen row {y}, outside the frame's box, is not black"
            continue
        assert not any(line[: left * 3]) and not any(line[right * 3 :]), f"screen row {y} is lit beside the box"
        box = line[left * 3 : right * 3]
        if (y - oy) % scale:
            assert box == first_line, f"screen row {y} differs from the first row of its blocks"
            continue
        first_line, colours = box, []
        for i in range(BOX_W):
            block = box[i * scale * 3 : (i + 1) * scale * 3]
            assert block == block[:3] * scale, f"block of logical pixel {BOX_X[0] + i},{(y - oy) // scale} is not one colour"
            colours.append(int.from_bytes(block[:3], "big"))
        rows.append(colours)
    return rows


def check_fingerprint(rows):
    """What every fingerprint looks like."""
    for j, row in enumerate(rows):
        assert row == row[::-1], f"logical row {BOX_Y[0] + j} is not mirror-symmetric"
    frame = rows[0][0]
    assert frame != 0, "the frame is black"
    assert rows[0] == [frame] * BOX_W and rows[-1] == [frame] * BOX_W, "top or bottom line of the frame"
    assert all(row[0] == row[-1] == frame for row in rows), "left or right line of the frame"
    # A black gap of one logical pixel inside the frame.
    assert not any(rows[1][1:-1]) and not any(rows[-2][1:-1]), "no gap above or below the tile"
    assert all(row[1] == row[-2] == 0 for row in rows[1:-1]), "no gap beside the tile"
    colours = {c for row in rows for c in row} - {0}
    assert len(colours) > 20, "a field of dots in many colours"
    # No drawn colour is near black: each component is at least 16 of 63.
    dark = [c for c in colours if min(c >> 16, (c >> 8) & 0xFF, c & 0xFF) < 64]
    assert not dark, f"dark colours drawn: {[f'{c:06x}' for c in dark]}"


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
    guest.wait_for(lambda: guest.read_symbol("key_queue")[0] == LAST_RELEASE, "the keys to arrive")
    seen = guest.tick()
    guest.wait_for(lambda: guest.tick() >= seen + 4, "a few repaint ticks")
    assert guest.read_u32("fb_suspended") == 1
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
