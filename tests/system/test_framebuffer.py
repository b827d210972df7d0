"""The text image is centred on whatever framebuffer the loader hands over.

The loader picks the mode from the display's preferred size; these sizes are
ones it is known to grant as asked (others are rounded to a listed mode, e.g.
1000x700 becomes 800x600). None is QEMU's default display, 1280x800.
"""

import pytest

from screen import diff_cells, make_shadow

SIZES = [
    # requested size, size granted, text image origin
    (None, (1280, 800), (320, 200)),
    ((640, 400), (640, 400), (0, 0)),  # exactly the text image: no margin
    ((640, 480), (640, 480), (0, 40)),  # centred vertically only
    ((800, 600), (800, 600), (80, 100)),
    ((1024, 768), (1024, 768), (192, 184)),
    ((1920, 1080), (1920, 1080), (640, 340)),
]


@pytest.mark.parametrize(
    "requested, size, origin", SIZES, ids=["x".join(map(str, r)) if r else "default" for r, _, _ in SIZES]
)
def test_prompt_centred_on_framebuffer(guest_factory, image, requested, size, origin):
    guest = guest_factory(framebuffer=requested)
    guest.wait_for_prompt()
    snap = guest.snapshot()
    screen = snap.screen

    assert (screen.width, screen.height) == size
    assert (guest.read_u32("fb_width"), guest.read_u32("fb_height")) == size
    assert (guest.read_u32("fb_origin_x"), guest.read_u32("fb_origin_y")) == origin
    # The decoder reads the cells at this origin and has already required
    # every pixel around the text image to be black.
    assert screen.origin == origin
    want = image.font.canonical_cells(make_shadow(["quorvelinOS", "> "], 0x0F))
    assert screen.cells == want, diff_cells(screen.cells, want)
