"""The screen decoder itself, on images painted here the way the console
paints them: a decoder that accepted anything would let every screen test
pass, so it must reject what the console cannot have drawn."""

import pytest

from screen import COLS, DecodeError, Screen, make_shadow, text_origin

WIDTH, HEIGHT = 800, 600
ORIGIN = text_origin(WIDTH, HEIGHT)


@pytest.fixture(scope="module")
def font(image):
    return image.font


def every_glyph_and_colour():
    """All 256 codes, each in several colour pairs, across the whole screen."""
    shadow = bytearray()
    for i in range(COLS * 25):
        shadow += bytes([i % 256, (i * 37 + i // 256) % 256])
    return bytes(shadow)


@pytest.mark.parametrize("width, height, cells", [(800, 600, 2000), (640, 400, 2000), (320, 200, 480)])
def test_round_trip_of_every_glyph_and_colour(font, width, height, cells):
    shadow = every_glyph_and_colour()
    screen = Screen(width, height, font.render(shadow, width, height), font)
    assert sum(map(len, screen.cells)) == cells
    assert screen.cells == screen.visible(font.canonical_cells(shadow))


def test_text_and_colours_read_back(font):
    shadow = make_shadow(["quorvelinOS", "> ok"], 0x1E)  # yellow on blue
    screen = Screen(WIDTH, HEIGHT, font.render(shadow, WIDTH, HEIGHT), font)
    assert screen.text_rows()[:3] == ["quorvelinOS".ljust(COLS), "> ok".ljust(COLS), " " * COLS]
    assert screen.cell(0, 0) == (ord("q"), 14, 1)
    assert screen.cell(5, 5) == (ord(" "), None, 1)


@pytest.mark.parametrize(
    "a, b",
    [
        ((0xDB, 0x0F), (0x20, 0xF0)),  # full block = space on the block's colour
        ((0x00, 0x07), (0x20, 0x0F)),  # code 0 is drawn blank; a blank hides fg
        ((0x08, 0x1E), (0x07, 0xE1)),  # inverse bullet = bullet, colours swapped
        ((ord("A"), 0x77), (0x20, 0x70)),  # fg = bg shows no glyph
    ],
)
def test_cells_that_look_alike_compare_equal(font, a, b):
    assert font.canonical(*a) == font.canonical(*b)


def test_cells_that_look_different_do_not(font):
    assert font.canonical(ord("A"), 0x0F) != font.canonical(ord("A"), 0x0E)
    assert font.canonical(ord("A"), 0x0F) != font.canonical(ord("B"), 0x0F)
    assert font.canonical(ord(" "), 0x0F) != font.canonical(ord(" "), 0x1F)


def set_pixel(rgb, x, y, colour):
    at = (y * WIDTH + x) * 3
    rgb[at : at + 3] = colour.to_bytes(3, "big")


def lit_outside(rgb):
    set_pixel(rgb, ORIGIN[0] + 640, ORIGIN[1] + 5, 0xFFFFFF)
    return r"pixel \(720, 105\) outside"


def foreign_colour(rgb):
    set_pixel(rgb, ORIGIN[0] + 3 * 8 + 2, ORIGIN[1] + 16 + 7, 0x123456)
    return r"cell \(col 3, row 1\).*123456"


def no_such_glyph(rgb):
    # One more white pixel in the corner of the 'q' at (0, 0).
    set_pixel(rgb, ORIGIN[0], ORIGIN[1], 0xFFFFFF)
    return r"cell \(col 0, row 0\).*no glyph"


def shifted_one_pixel(rgb):
    # The whole picture one pixel to the right: the right origin is missed.
    rgb[:] = bytes(3) + rgb[:-3]
    return r"cell \(col 0, row 0\)"


def three_colours(rgb):
    set_pixel(rgb, ORIGIN[0] + 8 * 7, ORIGIN[1], 0xAA0000)
    return r"cell \(col 7, row 0\) .* has 3 colours"


@pytest.mark.parametrize(
    "attr, damage",
    [
        (0x0F, lit_outside),
        (0x0F, foreign_colour),
        (0x0F, no_such_glyph),
        (0x0F, shifted_one_pixel),
        (0x1F, three_colours),  # on blue, so that red is a third colour
    ],
    ids=lambda v: v.__name__ if callable(v) else f"{v:02x}",
)
def test_rejects_what_the_console_cannot_draw(font, attr, damage):
    rgb = bytearray(font.render(make_shadow(["quorvelinOS", "> "], attr), WIDTH, HEIGHT))
    pattern = damage(rgb)
    with pytest.raises(DecodeError, match=pattern):
        Screen(WIDTH, HEIGHT, bytes(rgb), font)
