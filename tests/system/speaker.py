"""Hearing the PC speaker of a guest: QEMU's recording of it and a trace of
the port writes that drive it.

QEMU records the speaker into a WAV file (qemu_args below), but only while
the speaker is switched on: silences leave no samples, so the recording
gives pitches and not times. Times come from a trace of the guest's port
writes, counted in timer interrupts: the ticks the kernel itself counts.
"""

import array
import bisect
import wave
from collections import namedtuple

PIT_HZ = 1193182  # the timer's input clock as QEMU runs it
KERNEL_PIT_HZ = 1193180  # the rounder figure the kernel divides

# The timer's channel-2 command for a square wave, then two divisor bytes.
CHANNEL2_SQUARE_WAVE = 0xB6

# Trace events: port writes to the timer and the speaker gates, the
# interrupts the controller delivers, and keyboard bytes read by the kernel.
TRACE_EVENTS = ("memory_region_ops_write", "pic_interrupt", "pckbd_kbd_read_data")


def qemu_args(wav_path, trace_path):
    """QEMU options: the speaker recorded to wav_path, and trace_path ready
    for TRACE_EVENTS, none of which is traced until it is switched on."""
    # A timer period of 1 ms keeps the recording close to the guest's clock.
    return ["-audiodev", f"wav,id=speaker,path={wav_path},timer-period=1000",
            "-machine", "pcspk-audiodev=speaker", "-trace", f"file={trace_path}"]  # fmt: skip


def divisor(hz):
    """The channel-2 divisor the kernel programs for a pitch."""
    return min(0xFFFF, max(1, KERNEL_PIT_HZ // hz))


# ---- the trace ------------------------------------------------------------

# One event of the trace, at `tick` timer interrupts since tracing began:
# kind "divisor" (value: the 16-bit divisor programmed), "gates" (value:
# the byte written to port 0x61), "key" (value: the scan code read) or
# "irq" (value: a line other than the timer's).
Event = namedtuple("Event", "tick kind value")


def parse_trace(lines):
    """Events of a trace of TRACE_EVENTS, in order."""
    events = []
    tick = 0
    low = None  # the divisor's low byte, once written
    for line in lines:
        fields = line.split()
        if not fields:
            continue
        if fields[0] == "pic_interrupt":
            irq = int(fields[fields.index("irq") + 1])
            if irq == 0:
                tick += 1
            else:
                events.append(Event(tick, "irq", irq))
        elif fields[0] == "pckbd_kbd_read_data":
            events.append(Event(tick, "key", int(fields[1], 16)))
        elif fields[0] == "memory_region_ops_write":
            name = fields[-1].strip("'")
            port = int(fields[fields.index("addr") + 1], 16)
            value = int(fields[fields.index("value") + 1], 16)
            if name == "pit" and port & 3 == 3 and value == CHANNEL2_SQUARE_WAVE:
                low = None
            elif name == "pit" and port & 3 == 2:
                if low is None:
                    low = value
                else:
                    events.append(Event(tick, "divisor", low | value << 8))
                    low = None
            elif name == "pcspk":
                events.append(Event(tick, "gates", value))
    return events


def read_trace(path):
    with open(path, errors="replace") as f:
        return parse_trace(f)


def sounding(events):
    """What the speaker plays after each speaker event: (index of the event,
    tick, divisor or 0 for silence), one entry per event that changed it."""
    divisor, gates_open, playing = 0, False, 0
    changes = []
    for i, e in enumerate(events):
        if e.kind == "divisor":
            divisor = e.value
        elif e.kind == "gates":
            gates_open = e.value & 3 == 3
        else:
            continue
        now = divisor if gates_open else 0
        if now != playing:
            changes.append((i, e.tick, now))
            playing = now
    return changes


class Tone(namedtuple("Tone", "divisor start end")):
    """One steady sound: the divisor and the ticks at which it began and
    ended (a new pitch or a silence)."""

    __slots__ = ()

    @property
    def ticks(self):
        return self.end - self.start


def speaker_tones(events):
    """The tones of a trace, in order; one still sounding at its end is
    left out, its length unknown."""
    changes = sounding(events)
    return [Tone(div, tick, end) for (_, tick, div), (_, end, _) in zip(changes, changes[1:]) if div]


# ---- the recording --------------------------------------------------------


class Recording:
    """The speaker's samples (the first channel of QEMU's WAV file) and the
    places where its square wave passes zero, the silent level: `crossings`
    both ways, `rising` upwards, as sample positions placed between samples
    by linear interpolation."""

    def __init__(self, rate, samples):
        self.rate, self.samples = rate, samples
        self.crossings, self.rising = [], []
        for i in range(1, len(samples)):
            a, b = samples[i - 1], samples[i]
            if (a < 0) != (b < 0):
                self.crossings.append(i - 1 + a / (a - b))
                if a < 0:
                    self.rising.append(self.crossings[-1])

    @classmethod
    def read(cls, path):
        with wave.open(str(path)) as w:
            if w.getsampwidth() != 2:
                raise ValueError(f"{path}: {8 * w.getsampwidth()}-bit samples, expected 16")
            samples = array.array("h", w.readframes(w.getnframes()))
            return cls(w.getframerate(), samples[:: w.getnchannels()])

    @property
    def seconds(self):
        return len(self.samples) / self.rate

    def tones(self, min_periods=8):
        """The steady tones, in order, as (start second, length in seconds,
        frequency in Hz).

        A tone is a run of rising crossings whose periods stay close to the
        run's mean period. QEMU makes the wave at 32 kHz, so an edge may come
        up to one 32 kHz sample late and single periods wobble by up to 1.4
        samples of the recording: a period belongs to the run while it is
        within 1.5 samples and 0.5% of the mean, and within 5% of it. That
        still parts pitches a semitone apart (6%) and keeps whole tones up to
        about 1.5 kHz; noise, whose crossings come every few samples, makes
        no runs. The frequency is the number of periods over the run's whole
        length, exact to far better than 0.1% over a few dozen periods. Runs
        of fewer than `min_periods` are dropped: a change of pitch leaves an
        odd period or two between two tones. Neighbouring tones of one pitch
        (within 0.3%), which a dropped glitch or a silence in between split,
        are merged.
        """
        crossings, rate = self.rising, self.rate
        runs = []
        start = 0
        for j in range(1, len(crossings) + 1):
            if j < len(crossings):
                period = crossings[j] - crossings[j - 1]
                if j == start + 1:
                    continue
                mean = (crossings[j - 1] - crossings[start]) / (j - 1 - start)
                if abs(period - mean) <= min(1.5 + 0.005 * mean, 0.05 * mean):
                    continue
            periods = j - 1 - start
            if periods >= min_periods:
                length = crossings[j - 1] - crossings[start]
                runs.append([crossings[start] / rate, length / rate, periods * rate / length])
            start = j - 1 if j < len(crossings) else j
        merged = []
        for run in runs:
            if merged and abs(run[2] - merged[-1][2]) <= 0.003 * run[2]:
                prev = merged[-1]
                periods = prev[1] * prev[2] + run[1] * run[2]
                prev[1] += run[1]
                prev[2] = periods / prev[1]
            else:
                merged.append(run)
        return [tuple(r) for r in merged]

    def frequency(self, start_s, end_s):
        """The pitch in hertz between two times of the recording, from the
        mean half-period, for windows too short to hold a tone. The speaker's
        own sample rate differs from the file's, so single half-periods
        jitter by a sample; half-periods further from the median than that
        jitter (where a new tone restarts the wave, part of a half-period
        long) are left out: one of them, a few samples longer, would move a
        window's pitch by more than the step from one tone to the next."""
        lo, hi = start_s * self.rate, end_s * self.rate
        xs = self.crossings[bisect.bisect_left(self.crossings, lo) : bisect.bisect_right(self.crossings, hi)]
        halves = sorted(b - a for a, b in zip(xs, xs[1:]))
        if len(halves) < 4:
            raise ValueError(f"no tone between {start_s:.3f} s and {end_s:.3f} s")
        median = halves[len(halves) // 2]
        kept = [h for h in halves if abs(h - median) <= max(1.5, 0.05 * median)]
        return self.rate / (2 * sum(kept) / len(kept))
