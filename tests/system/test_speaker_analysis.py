"""The speaker's recording and trace readers themselves, on input made here
the way QEMU makes it: a reader that heard whatever it was told would let
every sound test pass."""

import random

import pytest

from speaker import Event, Recording, Tone, parse_trace, sounding, speaker_tones

RATE = 44100


def square_waves(parts, source_rate=32000):
    """Square waves of the given (frequency, seconds), one after the other
    with the phase starting afresh (as where a silence was cut out), made
    at 32 kHz and resampled linearly, like QEMU's speaker and mixer."""
    source = []
    for freq, seconds in parts:
        for k in range(int(seconds * source_rate)):
            source.append(24000 if (k * freq / source_rate) % 1.0 < 0.5 else -24000)
    out = []
    for n in range(int(len(source) * RATE / source_rate) - 1):
        x = n * source_rate / RATE
        i = int(x)
        out.append(round(source[i] + (source[i + 1] - source[i]) * (x - i)))
    return out


def test_tones_are_found_with_their_pitch():
    parts = [
        (1193182 / 2032, 0.25),  # D5 as the timer makes it
        (1193182 / 2415, 0.25),
        (1193182 / 1208, 0.2),  # B5 then C6: a semitone high up
        (1193182 / 1140, 0.2),
        (1193182 / 12175, 0.3),  # G2, a few dozen periods
        (440.0, 0.1),  # one pitch twice, parted by a cut-out silence
        (440.0, 0.1),
    ]
    found = Recording(RATE, square_waves(parts)).tones()
    want = [f for f, _ in parts[:-1]]
    assert len(found) == len(want), found
    for (start, length, got), freq in zip(found, want):
        assert got == pytest.approx(freq, rel=0.001)
    assert found[-1][1] == pytest.approx(0.2, abs=0.01)
    # A tone starts at its first rising edge, a period in.
    assert found[0][0] == pytest.approx(1 / parts[0][0], abs=0.0001)


def test_silence_and_noise_are_no_tones():
    assert Recording(RATE, [0] * RATE).tones() == []
    noise = random.Random(1)
    assert Recording(RATE, [noise.randint(-20000, 20000) for _ in range(RATE // 2)]).tones() == []


def test_frequency_in_windows_down_to_a_few_periods():
    # The casino's test looks for its pitch drop in 5 ms windows and
    # measures each sound in a window inside it.
    wav = Recording(RATE, square_waves([(900, 0.05), (1500, 0.05), (700, 0.1), (220, 0.1)]))
    for start, end, freq, rel in [
        (0.01, 0.04, 900, 0.001),
        (0.06, 0.065, 1500, 0.005),
        (0.11, 0.115, 700, 0.005),
        (0.21, 0.29, 220, 0.001),
        (0.045, 0.065, 1500, 0.001),  # the restart of the wave is left out
    ]:
        assert wav.frequency(start, end) == pytest.approx(freq, rel=rel), (start, end)
    assert wav.seconds == pytest.approx(0.3, abs=0.001)
    with pytest.raises(ValueError):
        Recording(RATE, [0] * RATE).frequency(0.1, 0.2)


TRACE = """\
memory_region_ops_write cpu 0 mr 0x5 addr 0x43 value 0x36 size 1 name 'pit'
memory_region_ops_write cpu 0 mr 0x5 addr 0x40 value 0x9b size 1 name 'pit'
memory_region_ops_write cpu 0 mr 0x5 addr 0x40 value 0x2e size 1 name 'pit'
pic_interrupt irq 0 intno 8
memory_region_ops_write cpu 0 mr 0x5 addr 0x20 value 0x20 size 1 name 'pic'
memory_region_ops_write cpu 0 mr 0x5 addr 0x43 value 0xb6 size 1 name 'pit'
memory_region_ops_write cpu 0 mr 0x5 addr 0x42 value 0xf0 size 1 name 'pit'
memory_region_ops_write cpu 0 mr 0x5 addr 0x42 value 0x7 size 1 name 'pit'
memory_region_ops_write cpu 0 mr 0x7 addr 0x61 value 0x23 size 1 name 'pcspk'
pic_interrupt irq 0 intno 8
pic_interrupt irq 1 intno 9
pckbd_kbd_read_data 0x2e
memory_region_ops_write cpu 0 mr 0x5 addr 0x43 value 0xb6 size 1 name 'pit'
memory_region_ops_write cpu 0 mr 0x5 addr 0x42 value 0xf0 size 1 name 'pit'
memory_region_ops_write cpu 0 mr 0x5 addr 0x42 value 0x7 size 1 name 'pit'
pic_interrupt irq 0 intno 8
memory_region_ops_write cpu 0 mr 0x7 addr 0x61 value 0x30 size 1 name 'pcspk'
"""


def test_trace_gives_the_speaker_and_keys_by_tick():
    events = parse_trace(TRACE.splitlines())
    # Channel 0's divisor (ports 0x40, 0x43 with 0x36) is not the speaker's.
    assert events == [
        Event(1, "divisor", 0x07F0),
        Event(1, "gates", 0x23),
        Event(2, "irq", 1),
        Event(2, "key", 0x2E),
        Event(2, "divisor", 0x07F0),
        Event(3, "gates", 0x30),
    ]
    # Sound starts when the gates open, not when the divisor is written;
    # the same divisor again does not start another tone.
    assert sounding(events) == [(1, 1, 0x07F0), (5, 3, 0)]
    assert speaker_tones(events) == [Tone(0x07F0, 1, 3)]


def test_a_new_pitch_starts_a_tone_and_one_left_sounding_is_dropped():
    events = [
        Event(0, "divisor", 100),
        Event(0, "gates", 3),
        Event(2, "divisor", 200),
        Event(5, "gates", 0),
        Event(6, "gates", 3),
    ]
    assert [(t.divisor, t.start, t.ticks) for t in speaker_tones(events)] == [(100, 0, 2), (200, 2, 3)]
