"""Hearing the PC speaker of a guest: QEMU's recording of it and a trace of
the port writes that drive it.

QEMU records the speaker into a WAV file (QEMU_ARGS below), but only while
the speaker is switched on: silences leave no samples, so the recording
gives pitches and not times. Times come from a trace of the guest's port
writes, counted in timer interrupts: the ticks the kernel itself counts.
"""

import array
import wave
from collections import namedtuple

PIT_HZ = 1193182  # the timer's input clock as QEMU runs it

# The timer's channel-2 command for a square wave, then two divisor bytes.
CHANNEL2_SQUARE_WAVE = 0xB6

# Trace events: port writes to the timer and the speaker gates, the
# interrupts the controller delivers, and keyboard bytes read by the kernel.
TRACE_EVENTS = ("memory_region_ops_write", "pic_interrupt", "pckbd_kbd_read_data")


def qemu_args(wav_path, trace_path):
    """Extra QEMU options: the speaker recorded to wav_path, the trace
    written to trace_path."""
    args = ["-audiodev", f"wav,id=spk,path={wav_path},timer-period=1000", "-machine", "pcspk-audiodev=spk"]
    for event in TRACE_EVENTS:
        args += ["-trace", event]
    return args + ["-D", str(trace_path)]


# One event of the trace, at `tick` timer interrupts since QEMU started:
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


def read_wav(path):
    """(sample rate, samples of the first channel)."""
    with wave.open(str(path)) as w:
        if w.getsampwidth() != 2:
            raise ValueError(f"{path}: {8 * w.getsampwidth()}-bit samples, expected 16")
        samples = array.array("h", w.readframes(w.getnframes()))
        return w.getframerate(), samples[:: w.getnchannels()]


def tones(rate, samples, min_periods=8):
    """The steady tones of a recording of square waves, in order, as
    (start second, length in seconds, frequency in Hz).

    A tone is a run of rising zero crossings (placed between samples by
    interpolation) whose periods stay close to the run's mean period. QEMU
    makes the wave at 32 kHz, so an edge may come up to one 32 kHz sample
    late and single periods wobble by up to 1.4 samples of the recording:
    a period belongs to the run while it is within 1.5 samples and 0.5% of
    the mean, and within 5% of it. That still parts pitches a semitone
    apart (6%) and keeps whole tones up to about 1.5 kHz; noise, whose
    crossings come every few samples, makes no runs. The frequency is the number of periods over the run's whole
    length, exact to far better than 0.1% over a few dozen periods. Runs
    of fewer than `min_periods` are dropped: a change of pitch leaves an odd
    period or two between two tones. Neighbouring tones of one pitch (within
    0.3%), which a dropped glitch or a silence in between split, are merged.
    """
    crossings = []
    for i in range(1, len(samples)):
        a, b = samples[i - 1], samples[i]
        if a < 0 <= b:
            crossings.append(i - 1 + (-a / (b - a)))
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
