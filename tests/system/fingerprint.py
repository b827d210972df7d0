"""Reading the fingerprint (`art`) back from a picture of the screen.

The picture is a 320 x 200 surface of logical pixels, each a block of
scale x scale screen pixels, the surface centred on the screen. Everything
drawn lies in the frame's box, logical x 78..241 by y 48..151: a one-pixel
frame, a black gap inside it, and a tile of dots and rectangles mirrored
left to right.
"""


BOX_X, BOX_Y = (78, 241), (48, 151)  # logical, inclusive
BOX_W, BOX_H = BOX_X[1] - BOX_X[0] + 1, BOX_Y[1] - BOX_Y[0] + 1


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


def wait_for_picture(guest):
    """The picture is drawn with interrupts disabled, so the clock stands
    still until it is complete: once graphics are on and the tick has moved
    on, the picture is all there."""
    guest.wait_for(lambda: guest.read_var("fb_suspended") == 1, "the graphics surface")
    seen = guest.tick()
    guest.wait_for(lambda: guest.tick() >= seen + 2, "the clock after the picture")
