"""What the PC speaker did, from two recordings QEMU makes of a guest.

QEMU's wav audio back end records the speaker only while its gate is open,
so the file holds the tones back to back and none of the silences between
them. The trace of port accesses fills that in: every write to timer
channel 2 and to the speaker gate, in order, and between them the
interrupt controller's end-of-interrupt writes, which count the guest's
timer ticks. A tone's start and length are taken in ticks from the trace;
its pitch is measured in the recording.
"""

import re
import struct
import wave
from collections import namedtuple

PIT_HZ = 1193180

PIC_COMMAND = 0x20
KEYBOARD_DATA = 0x60
PIT_CHANNEL2 = 0x42
PIT_COMMAND = 0x43
SPEAKER_GATE = 0x61

# pid@seconds:memory_region_ops_write cpu 0 mr 0x... addr 0x61 value 0x3 size 1 name 'pcspk'
_LINE = re.compile(r"memory_region_ops_(read|write) .*?addr (0x[0-9a-f]+) value (0x[0-9a-f]+) size (\d+)")

Access = namedtuple("Access", "op port value")


def read_trace(path):
    """The port accesses of a trace log, in order."""
    out = []
    with open(path, errors="replace") as f:
        for line in f:
            m = _LINE.search(line)
            if m:
                out.append(Access(m.group(1), int(m.group(2), 16), int(m.group(3), 16)))
    return out


class Tone(namedtuple("Tone", "divisor start end")):
    """One stretch with the speaker gate open: channel 2's divisor and the
    ticks (counted from the start of the trace) at which it began and ended."""

    __slots__ = ()

    @property
    def hz(self):
        return PIT_HZ / self.divisor

    @property
    def ticks(self):
        return self.end - self.start


def speaker_tones(accesses):
    """The tones of a trace, with the ticks between them.

    Each interrupt is acknowledged with one write to the master controller
    before its handler runs; a keyboard interrupt's handler then reads the
    data port, so an acknowledgement followed by that read was not a tick.
    A new divisor while the gate is open starts a new tone."""
    tones = []
    tick = 0
    pending_ack = False
    divisor_bytes = []
    divisor = None
    gate_open_since = None
    for a in accesses:
        if a.op == "read":
            if a.port == KEYBOARD_DATA and pending_ack:
                tick -= 1
            pending_ack = False
            continue
        if a.port == PIC_COMMAND and a.value == 0x20:
            tick += 1
            pending_ack = True
            continue
        pending_ack = False
        if a.port == PIT_COMMAND:
            divisor_bytes = []
        elif a.port == PIT_CHANNEL2:
            divisor_bytes.append(a.value)
            if len(divisor_bytes) == 2:
                new = divisor_bytes[0] | divisor_bytes[1] << 8
                if gate_open_since is not None and new != divisor:
                    tones.append(Tone(divisor, gate_open_since, tick))
                    gate_open_since = tick
                divisor = new
        elif a.port == SPEAKER_GATE:
            is_open = (a.value & 3) == 3
            if is_open and gate_open_since is None:
                gate_open_since = tick
            elif not is_open and gate_open_since is not None:
                tones.append(Tone(divisor, gate_open_since, tick))
                gate_open_since = None
    return tones


class Recording:
    """A wav file of the speaker: its first channel as numbers."""

    def __init__(self, path):
        with wave.open(str(path)) as w:
            self.rate = w.getframerate()
            channels, width, frames = w.getnchannels(), w.getsampwidth(), w.getnframes()
            raw = w.readframes(frames)
        if width != 2:
            raise ValueError(f"{path}: {8 * width}-bit samples, expected 16")
        self.samples = struct.unpack(f"<{channels * frames}h", raw)[::channels]
        self._crossings = None

    @property
    def seconds(self):
        return len(self.samples) / self.rate

    def crossings(self):
        """Sample positions (fractional, by linear interpolation) where the
        square wave passes its middle level."""
        if self._crossings is None:
            s = self.samples
            mid = (max(s) + min(s)) / 2 if s else 0
            out = []
            for i in range(1, len(s)):
                a, b = s[i - 1] - mid, s[i] - mid
                if (a < 0) != (b < 0):
                    out.append(i - 1 + a / (a - b))
            self._crossings = out
        return self._crossings

    def frequency(self, start_s, end_s):
        """The pitch in hertz between two times of the recording, from the
        mean half-period. The speaker's own sample rate differs from the
        file's, so single half-periods jitter by a sample; half-periods far
        from the median (where a new tone restarts the wave) are left out."""
        lo, hi = start_s * self.rate, end_s * self.rate
        xs = [x for x in self.crossings() if lo <= x <= hi]
        halves = sorted(b - a for a, b in zip(xs, xs[1:]))
        if len(halves) < 4:
            raise ValueError(f"no tone between {start_s:.3f} s and {end_s:.3f} s")
        median = halves[len(halves) // 2]
        kept = [h for h in halves if abs(h - median) < 0.25 * median]
        return self.rate / (2 * sum(kept) / len(kept))
