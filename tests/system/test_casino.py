"""The casino on a booted system: seen on the decoded display, heard in
QEMU's recording of the PC speaker, and timed by a trace of the ports.

Each test boots its own guest with the speaker recorded and the ports
traced while the casino sounds; the trace gives every tone's pitch as
programmed and its start and length in timer ticks, the recording the
pitch actually heard. Coins come from the gdb stub: the falling-block game
that pays them is not needed for this.
"""

from collections import namedtuple

import pytest

from console import press, type_text
from kernel import BOOT_TIMEOUT
from speaker import Recording, divisor, read_trace, speaker_tones

MENU_TITLE = "== QUORVELIN CASINO =="
REVEAL_HINT = "added to inventory  -  press any key to continue"
NOT_ENOUGH = "** not enough coins **"

# Palette indices of the casino's colours.
LIGHT_RED, YELLOW, LIGHT_GREY, BLACK = 12, 14, 7, 0
RARITY_COLOUR = {"Common": 7, "Uncommon": 11, "Rare": 13, "Epic": 12, "Legendary": 14}
RARITIES = list(RARITY_COLOUR)

JINGLES = {
    "Rare": ([523, 784], 12),
    "Epic": ([523, 659, 784, 1047], 11),
    "Legendary": ([523, 659, 784, 1047, 1319, 1568], 12),
}

# A whole opening can take a while on a loaded machine, though guest time
# runs ahead while the kernel waits.
OPENING_TIMEOUT = 2 * BOOT_TIMEOUT

Skin = namedtuple("Skin", "name full rarity art")


def catalogue(image):
    """The skins table of the booted kernel, 41 records, with the texts its
    pointers lead to."""
    elf = image.elf
    skins = [
        Skin(elf.string(s.name), elf.string(s.full), s.rarity, [elf.string(a) for a in s.art])
        for s in elf.read_var("skins")
    ]
    assert len(skins) == 41
    return skins


def casino_guest(guest_factory, **options):
    guest = guest_factory(speaker=True, **options)
    guest.wait_for_prompt()
    return guest


def open_casino(guest):
    type_text(guest, "gamble\n")
    guest.wait_for_rows(lambda rows: MENU_TITLE in rows[0], "the casino menu")


def leave_casino(guest):
    press(guest, "q")
    # The shell clears the screen and shows its line, then the prompt.
    guest.wait_for_rows(lambda rows: rows[0].rstrip() == "quorvelinOS>" and rows[1].rstrip() == ">", "the shell")


def cells(snap, col, row, length):
    return [snap.screen.cell(col + i, row) for i in range(length)]


def shows(snap, col, row, text, fg, bg=BLACK):
    """The display shows `text` from (col, row) in fg on bg; spaces show
    no foreground."""
    got = cells(snap, col, row, len(text))
    want = [(ord(ch), None if ch == " " else fg, bg) for ch in text]
    return [tuple(c) for c in got] == want


def centred(text):
    return (80 - len(text)) // 2


def test_too_few_coins_buzz_at_220_hz_for_120_ms(guest_factory):
    guest = casino_guest(guest_factory)
    open_casino(guest)
    guest.trace_speaker(True)
    press(guest, "1")
    guest.wait_for_rows(lambda rows: NOT_ENOUGH in rows[22], "the refusal")
    snap = guest.snapshot()
    assert shows(snap, 29, 22, NOT_ENOUGH, LIGHT_RED)
    assert shows(snap, 63, 0, "Balance: 0 coins", YELLOW)
    leave_casino(guest)
    guest.trace_speaker(False)
    assert guest.read_var("coins") == 0
    assert guest.read_var("inv_count") == 0
    guest.quit(timeout=30)

    tones = speaker_tones(read_trace(guest.trace_path))
    assert [(t.divisor, t.ticks) for t in tones] == [(divisor(220), 12)]
    # The gate opened somewhere within a tick and closed 12 ticks on.
    wav = Recording.read(guest.wav_path)
    assert 0.105 <= wav.seconds <= 0.122
    assert wav.frequency(0.005, wav.seconds - 0.005) == pytest.approx(220, rel=0.002)


def test_bronze_case_ticks_upwards_stops_on_the_winner_and_stores_it(guest_factory, image):
    skins = catalogue(image)
    guest = casino_guest(guest_factory, gdb=True)
    guest.write_var("coins", 250)
    open_casino(guest)
    assert guest.snapshot().rows()[0][61:] == "Balance: 250 coins "
    guest.trace_speaker(True)
    press(guest, "1")
    seen = guest.wait_for_rows(lambda rows: rows[24].startswith(" " * 16 + REVEAL_HINT), "the reveal", OPENING_TIMEOUT)
    snap = guest.snapshot()

    # The skin is stored, and it is the one framed in the middle of the strip.
    assert guest.read_var("inv_count") == 1
    skin = skins[guest.read_var("inventory")[0].skin_idx]
    rarity = RARITIES[skin.rarity]
    colour = RARITY_COLOUR[rarity]
    assert shows(snap, 34, 8, "+----------+", YELLOW) and shows(snap, 34, 14, "+----------+", YELLOW)
    for row in range(9, 14):
        assert shows(snap, 34, row, "|", YELLOW) and shows(snap, 45, row, "|", YELLOW)
    for line, art in enumerate(skin.art):
        assert shows(snap, 35, 9 + line, art, colour)
    assert shows(snap, 35, 13, skin.name.ljust(10), colour)
    assert shows(snap, 39, 7, "vv", YELLOW) and shows(snap, 39, 15, "^^", YELLOW)
    # Named below it in its rarity's colour, and paid for.
    assert shows(snap, 35, 17, "You got...", LIGHT_GREY)
    assert shows(snap, centred(rarity), 19, rarity, colour)
    assert shows(snap, centred(skin.full), 20, skin.full, colour)
    assert shows(snap, 61, 0, "Balance: 150 coins", YELLOW)
    assert guest.read_var("coins") == 150

    # A key struck during the jingle would not count: wait until the
    # longest (72 ticks) is over.
    guest.wait_for(lambda: guest.tick() >= seen + 80, "the end of any jingle")
    press(guest, "spc")
    guest.wait_for_rows(lambda rows: MENU_TITLE in rows[0], "the menu again")
    leave_casino(guest)
    guest.trace_speaker(False)

    # The shell's listing.
    type_text(guest, "inventory\n")
    entry = f"  [{rarity.ljust(9)}] {skin.full}"
    guest.wait_for_rows(lambda rows: rows[4].rstrip() == entry and rows[5].rstrip() == ">", "the listing")
    snap = guest.snapshot()
    assert [r.rstrip() for r in snap.rows()[1:4]] == [
        "> inventory",
        "INVENTORY (1 items, by rarity)",
        "(sort by most recent with: inventory recent)",
    ]
    assert shows(snap, 3, 4, rarity.ljust(9), colour) and shows(snap, 14, 4, skin.full, colour)
    guest.quit(timeout=30)

    # The trace: 54 tick sounds on the schedule, then three flashes and
    # the jingle of the rarity.
    tones = speaker_tones(read_trace(guest.trace_path))
    notes, note_ticks = JINGLES.get(rarity, ([], 0))
    assert len(tones) == 54 + 3 + len(notes)
    ticks, flashes, jingle = tones[:54], tones[54:57], tones[57:]
    for k, hz, on, off in [(0, 900, 2, 3), (10, 1008, 2, 4), (21, 1134, 4, 8), (40, 1350, 4, 28), (53, 1500, 4, 49)]:
        following = tones[k + 1]
        assert (ticks[k].divisor, ticks[k].ticks, following.start - ticks[k].end) == (divisor(hz), on, off), k
    assert all(b.divisor < a.divisor for a, b in zip(ticks, ticks[1:])), "the pitch rises every frame"
    assert flashes[0].start - ticks[0].start == 1114
    assert [(f.divisor, f.ticks) for f in flashes] == [(divisor(hz), 11) for hz in (700, 860, 1020)]
    assert [(n.divisor, n.ticks) for n in jingle] == [(divisor(hz), note_ticks) for hz in notes]

    # The recording: the sounds back to back, without the pauses.
    wav = Recording.read(guest.wav_path)
    sounding = sum(t.ticks for t in tones) / 100
    assert wav.seconds == pytest.approx(sounding, rel=0.05)
    # The first flash is where the pitch falls from about 1500 Hz to 700 Hz.
    tick_sounds = sum(t.ticks for t in ticks) / 100
    flash = next(
        t / 1000
        for t in range(int(tick_sounds * 900), int(tick_sounds * 1050))
        if wav.frequency(t / 1000, t / 1000 + 0.005) < 800
    )
    assert wav.frequency(0.002, 0.015) == pytest.approx(900, rel=0.005)
    assert wav.frequency(flash - 0.028, flash - 0.004) == pytest.approx(1500, rel=0.005)
    track = [wav.frequency(t / 1000, t / 1000 + 0.02) for t in range(0, int(flash * 1000) - 24, 20)]
    assert all(b > a * 0.995 for a, b in zip(track, track[1:])), f"the ticking falls somewhere: {track}"
    for n, hz in enumerate((700, 860, 1020)):
        start = flash + 0.11 * n
        assert wav.frequency(start + 0.01, start + 0.09) == pytest.approx(hz, rel=0.002)
    for n, hz in enumerate(notes):
        start = flash + 0.33 + note_ticks / 100 * n
        assert wav.frequency(start + 0.02, start + note_ticks / 100 - 0.02) == pytest.approx(hz, rel=0.003)
