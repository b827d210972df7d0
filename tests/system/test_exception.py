"""A processor exception is fatal: the kernel names it on the console, shows
it once more itself (the timer, which normally repaints, is stopped with
interrupts) and halts for good."""

import time

from kernel import ROW_BYTES, shadow_rows
from screen import diff_cells, diff_shadow, make_shadow

MESSAGE = "CPU Exception received: Non Maskable Interrupt"


def test_nmi_halts_with_message_after_prompt(guest_factory, image):
    guest = guest_factory()
    guest.wait_for_prompt()

    # Control: over this much wall-clock time the running system ticks.
    t0 = guest.tick()
    time.sleep(0.5)
    assert guest.tick() > t0

    guest.qmp.execute("inject-nmi")
    guest.wait_for(lambda: any(MESSAGE in row for row in shadow_rows(guest.shadow())), "the exception message")
    halted_at = guest.tick()

    # The message goes where the cursor was, right after the prompt, and
    # its line break moves the cursor to the start of row 2.
    expected = make_shadow(["quorvelinOS", "> " + MESSAGE], 0x0F)
    want = image.font.canonical_cells(expected)
    time.sleep(0.5)
    first = guest.snapshot()
    assert first.shadow == expected, diff_shadow(first.shadow, expected)
    assert first.cursor == 2 * ROW_BYTES
    assert first.screen.cells == want, diff_cells(first.screen.cells, want)

    # Nothing runs any more: no tick, no repaint, no change.
    time.sleep(1.0)
    second = guest.snapshot()
    assert first.tick == second.tick == halted_at
    assert second.shadow == expected
    assert second.screen.rgb == first.screen.rgb
