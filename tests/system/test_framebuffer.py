"""The text image is centred on whatever framebuffer the loader hands over.

The loader picks the mode from the display's preferred size; these sizes are
ones it is known to grant as asked (others are rounded down to a listed
mode: 1000x700 becomes 800x600, anything under 640x400 becomes 320x200).
None is QEMU's default display, 1280x800.
"""

import pytest

from screen import diff_cells, make_shadow

SIZES = [
    # requested size, size granted, text image origin, whole cells shown
    (None, (1280, 800), (320, 200), (80, 25)),
    ((640, 400), (640, 400), (0, 0), (80, 25)),  # exactly the text image
    ((640, 480), (640, 480), (0, 40), (80, 25)),  # centred vertically only
    ((800, 600), (800, 600), (80, 100), (80, 25)),
    ((1024, 768), (1024, 768), (192, 184), (80, 25)),
    ((1920, 1080), (1920, 1080), (640, 340), (80, 25)),
    # Too small: only the top-left part is drawn, clipped at the edges.
    ((320, 200), (320, 200), (0, 0), (40, 12)),
]


@pytest.mark.parametrize(
    "requested, size, origin, cells", SIZES, ids=["x".join(map(str, r)) if r else "default" for r, *_ in SIZES]
)
def test_prompt_centred_on_framebuffer(guest_factory, image, requested, size, origin, cells):
    guest = guest_factory(framebuffer=requested)
    guest.wait_for_prompt()
    snap = guest.snapshot()
    screen = snap.screen

    assert (screen.width, screen.height) == size
    assert (guest.read_var("fb_width"), guest.read_var("fb_height")) == size
    assert (guest.read_var("fb_origin_x"), guest.read_var("fb_origin_y")) == origin
    # The decoder reads the cells at this origin and has already required
    # every pixel around the text image to be black.
    assert screen.origin == origin
    assert (screen.cols, screen.rows) == cells
    want = screen.visible(image.font.canonical_cells(make_shadow(["quorvelinOS", "> "], 0x0F)))
    assert screen.cells == want, diff_cells(screen.cells, want)
