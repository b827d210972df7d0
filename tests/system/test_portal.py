"""The song player on a booted system: what `portal` shows, what the PC
speaker plays, and Ctrl+C.

One guest plays the song once, in real time (no -icount): the song opens
with the melody alone for a few seconds, and the test must watch the screen
and press Ctrl+C within that time. QEMU records the speaker into a WAV file
and traces the port writes (speaker.py); the expected song is read from the
tables in the kernel image, so the test holds for any song in their format.
"""

import time
from collections import namedtuple

import pytest

from console import Terminal, expect_screen, press, type_text
from kernel import WAIT_TIMEOUT, Guest, GuestError, shadow_rows
from screen import COLS, ROWS
from speaker import PIT_HZ, Recording, divisor, read_trace, sounding

TITLE = "  == APERTURE SCIENCE ==  "
FOOTER = "  [ Ctrl+C to exit ]  "
BROWN = 0x06
WHITE = 0x0F

# Ctrl+C this long after the song starts, but well before the melody's solo
# ends, so that the key arrives while the loop halts between ticks.
CTRL_C_AFTER_TICKS = 500
SOLO_MARGIN_TICKS = 200

Lyric = namedtuple("Lyric", "beat text char_ms")
Frame = namedtuple("Frame", "beat art")


def until_end(elf, name, field):
    """The records of a table up to its terminator, the first whose `field`
    is 0 (a duration, or a null text or picture)."""
    table = elf.read_var(name)
    for i, record in enumerate(table):
        if getattr(record, field) == 0:
            return table[:i]
    raise ValueError(f"{name} has no terminator")


class Song:
    """The song's tables, as the kernel image holds them."""

    def __init__(self, elf):
        self.melody = until_end(elf, "still_alive_notes", "duration_ms")
        self.bass = until_end(elf, "still_alive_bass", "duration_ms")
        self.lyrics = [
            Lyric(r.beat_index, elf.string(r.text), r.char_ms) for r in until_end(elf, "still_alive_lyrics", "text")
        ]
        self.frames = [Frame(r.beat_index, elf.string(r.art)) for r in until_end(elf, "still_alive_frames", "art")]

    def starts(self, voice):
        """Tick (from the song's start) at which each note of a voice starts
        while every pass of the loop comes on its tick."""
        at, t = [], 0
        for note in voice:
            at.append(t)
            t += max(1, (note.duration_ms + 9) // 10)
        return at

    def solo_ticks(self):
        """How long the melody plays before the bass first sounds."""
        for start, note in zip(self.starts(self.bass), self.bass):
            if note.freq_hz:
                return start
        return sum(max(1, (n.duration_ms + 9) // 10) for n in self.melody)


def panel(rows):
    return [row[39:79] for row in rows[3:23]]


def box(rows):
    return [row[2:38].rstrip() for row in rows[3:23]]


def picture(art):
    """The panel a picture within 20 x 40 leaves."""
    lines = art.split("\n")[:-1]
    return [line.ljust(40) for line in lines] + [" " * 40] * (20 - len(lines))


def chrome_cells():
    """The cells (col, row) that the chrome owns, with their characters."""
    cells = {}

    def put(col, row, text):
        for i, ch in enumerate(text):
            cells[(col + i, row)] = ch

    for col in range(COLS):
        for row in range(ROWS):
            cells[(col, row)] = " "
    for col in range(COLS):
        for row in range(3, 23):
            if 2 <= col <= 37 or 39 <= col <= 78:
                del cells[(col, row)]
    put(25, 0, TITLE)
    put(0, 1, "-" * COLS)
    put(2, 2, "Test Assessment Report")
    put(39, 2, " GLaDOS")
    put(0, 23, "-" * COLS)
    put(27, 24, FOOTER)
    for row in range(2, 23):
        for col in (0, 38, 79):
            cells[(col, row)] = "|"
    return cells


class Session:
    """What one run of `portal` showed and played."""

    def __init__(self, song):
        self.song = song
        self.snapshots = []  # paused views of cell buffer and display
        self.boxes = []  # every distinct lyric box seen, in order
        self.panels = []  # every distinct picture panel seen, in order
        self.prompt_error = None
        self.events = self.recording = None

    def watch(self, rows):
        for seen, now in ((self.boxes, box(rows)), (self.panels, panel(rows))):
            if not seen or seen[-1] != now:
                seen.append(now)


@pytest.fixture(scope="module")
def session(image):
    song = Song(image.elf)
    s = Session(song)
    ctrl_c_at = min(CTRL_C_AFTER_TICKS, song.solo_ticks() - SOLO_MARGIN_TICKS)
    assert ctrl_c_at > 100, "the song opens with too short a solo for this test"
    guest = Guest(image, icount=False, speaker=True)
    try:
        guest.start()
        guest.wait_for_prompt()
        guest.trace_speaker(True)
        type_text(guest, "portal\n")
        guest.wait_for_rows(lambda rows: rows[0][25:51] == TITLE, "the song player's title")
        start = guest.tick()
        next_snapshot = 0.0
        deadline = time.monotonic() + WAIT_TIMEOUT + ctrl_c_at / 100
        while guest.tick() < start + ctrl_c_at:
            if time.monotonic() > deadline:
                raise GuestError(f"the guest's clock did not reach tick {start + ctrl_c_at}")
            s.watch(shadow_rows(guest.screen_cells()))
            if len(s.snapshots) < 8 and time.monotonic() >= next_snapshot:
                s.snapshots.append(guest.snapshot())
                next_snapshot = time.monotonic() + 0.3
            time.sleep(0.01)
        press(guest, "ctrl", "c")
        try:
            expect_screen(guest, Terminal(["quorvelinOS> ", "> "]))
        except AssertionError as e:
            s.prompt_error = str(e)
        guest.quit()  # completes the WAV file
        s.events = read_trace(guest.trace_path)
        s.recording = Recording.read(guest.wav_path)
    finally:
        guest.close()
    return s


def song_start(s):
    """Index of the first speaker write after "portal" was entered (the Enter
    key's scan code), and the tick the first note began to sound. A timer
    interrupt may fall between programming the pitch and opening the gates,
    so the sound, not the first write, marks the song's tick. The player's
    tick 0 is the tick it read before that pass's writes, so it is that tick
    or, when an interrupt fell between the read and the sound, the one
    before."""
    enter = max(i for i, e in enumerate(s.events[: ctrl_c_index(s)]) if e.kind == "key" and e.value == 0x1C)
    first = next(i for i in range(enter, len(s.events)) if s.events[i].kind in ("divisor", "gates"))
    _, tick, _ = sounding(s.events[first:])[0]
    return first, tick


def ctrl_c_index(s):
    """Index of the C key's scan code read while Ctrl was down."""
    for i, e in enumerate(s.events):
        if e.kind == "key" and e.value == 0x2E and any(p.kind == "key" and p.value == 0x1D for p in s.events[:i]):
            return i
    raise AssertionError("the trace holds no Ctrl+C")


def test_chrome_is_drawn_and_everything_shows_in_brown(session, image):
    chrome = chrome_cells()
    assert session.snapshots, "no snapshot was taken"
    all_brown = 0
    for n, snap in enumerate(session.snapshots):
        shadow = snap.shadow
        for (col, row), ch in chrome.items():
            at = 2 * (row * COLS + col)
            assert chr(shadow[at]) == ch and shadow[at + 1] == BROWN, (
                f"snapshot {n}: cell ({col}, {row}) holds {chr(shadow[at])!r}/{shadow[at + 1]:#04x}, want {ch!r}/0x06"
            )
            # On the display too, in brown on black.
            assert snap.screen.cell(col, row) == image.font.canonical(ord(ch), BROWN), f"display cell ({col}, {row})"
        # A cell written since the last pass may still be white, until the
        # next pass tints it: only lyrics and pictures are written then.
        for i in range(COLS * ROWS):
            col, row = i % COLS, i // COLS
            if shadow[2 * i + 1] != BROWN:
                assert shadow[2 * i + 1] == WHITE and (col, row) not in chrome, (
                    f"snapshot {n}: cell ({col}, {row}) has attribute {shadow[2 * i + 1]:#04x}"
                )
        all_brown += all(shadow[2 * i + 1] == BROWN for i in range(COLS * ROWS))
    assert all_brown, "no snapshot had every cell in attribute 0x06"


def test_lyrics_are_typed_into_the_box(session):
    first = session.song.lyrics[0].text.rstrip("\n")
    rows = [b[0] for b in session.boxes]
    assert first in rows, f"the first lyric never showed whole; the box's first row went {rows}"
    # Character by character, in order: every row-0 text seen grows the last.
    typed = rows[: rows.index(first) + 1]
    assert all(first.startswith(t) for t in typed)
    assert len(typed) > len(first) // 2, f"the first line appeared in {len(typed)} steps, not typed out"


def test_pictures_change_on_the_panel(session):
    frames = session.song.frames
    assert len(frames) > 1
    shown = session.panels
    assert shown[0] == picture(frames[0].art)
    assert len(shown) > 1, "the panel never changed"
    assert shown[1] == picture(frames[1].art)


def test_first_melody_notes_sound_with_the_data_pitches_and_timing(session):
    first, start_tick = song_start(session)
    key = ctrl_c_index(session)
    key_tick = session.events[key].tick - start_tick
    assert key_tick < session.song.solo_ticks(), "Ctrl+C came after the melody's solo"
    sounded = sounding(session.events[first:key])
    # The melody alone, every pass on its tick: each note starts on the tick
    # the lengths before it add up to. A note due at the key's tick may or
    # may not have started.
    song = session.song
    expected = []
    for start, note in zip(song.starts(song.melody), song.melody):
        div = divisor(note.freq_hz) if note.freq_hz else 0
        if start < key_tick - 1 and (not expected or expected[-1][1] != div):
            expected.append((start, div))
    assert len(expected) >= 6, "too few notes before the key to judge"
    # Every note on time from the player's tick 0: the first sound's tick, or
    # the one before it (see song_start), and then the first note sounded on
    # tick 1 and every later one on time.
    played = [(tick - start_tick, div) for _, tick, div in sounded]
    from_tick_before = [(tick - start_tick + 1, div) for _, tick, div in sounded]
    if from_tick_before[1 : len(expected)] == expected[1:] and from_tick_before[0] == (1, expected[0][1]):
        played = [expected[0]] + from_tick_before[1:]
    assert played[: len(expected)] == expected
    assert all(t >= key_tick - 1 for t, _ in played[len(expected) :]), played

    # The recording: the same pitches, in order; the last note before the
    # key may be cut short and is left out. Silences leave nothing in the
    # recording, so one pitch on both sides of a rest sounds as one tone.
    heard = [freq for _, _, freq in session.recording.tones()]
    wanted = [PIT_HZ / div for _, div in expected[:-1] if div]
    wanted = [f for i, f in enumerate(wanted) if i == 0 or f != wanted[i - 1]]
    assert len(heard) >= len(wanted), f"heard {heard}"
    for i, (got, want) in enumerate(zip(heard, wanted)):
        assert abs(got - want) <= 0.002 * want, f"note {i}: heard {got:.2f} Hz, the data says {want:.2f} Hz"


def test_ctrl_c_stops_the_sound_at_once_and_returns_to_the_prompt(session):
    key = ctrl_c_index(session)
    events = session.events
    after = [e for e in events[key + 1 :] if e.kind in ("divisor", "gates")]
    assert after, "the speaker was never touched after Ctrl+C"
    stop = after[0]
    # The next pass stops the speaker without playing anything first.
    assert stop.kind == "gates" and stop.value & 3 == 0, f"after Ctrl+C the speaker got {stop}"
    assert stop.tick - events[key].tick <= 2, f"the sound stopped {stop.tick - events[key].tick} ticks after Ctrl+C"
    assert not any(e.kind == "gates" and e.value & 3 == 3 for e in after), "the speaker was switched on again"
    assert session.prompt_error is None, session.prompt_error
