"""Where the web page's time goes on a first visit: build/web served locally
and opened once in a new headless Chromium (as tools/web_bench.py does),
with the browser's JavaScript sampling profiler (DevTools protocol,
Profiler.start/stop) running on the page's main thread from before the
navigation to the prompt on the canvas.

Prints, for each phase of the visit (to the emulator's start, to the
kernel's screen mode, to the prompt), the main thread's time by what ran:
the emulator (the guest's code in its WebAssembly, and its JavaScript),
drawing the screen, the page's own script (downloads, checks, fitting the
screen), the browser's own work, garbage collection, and idle. Then the
page's downloads and checks, and each time the emulator waited for a part
of the ISO.

    /usr/bin/python3 tools/web_profile.py [--json PROFILE.cpuprofile]

The profile itself (Chromium's .cpuprofile format) can be saved with
--json and opened in Chromium's DevTools.
"""

import argparse
import base64
import collections
import json
import os
import sys
from pathlib import Path

sys.path[:0] = [str(Path(__file__).resolve().parent)]

from web_bench import MODE, WATCH_CANVAS, prompt_band  # noqa: E402

from browser import Browser  # noqa: E402
from kernel import KernelImage  # noqa: E402
from webpage import WEB, Server  # noqa: E402

# Fine enough to see a canvas update (a few ms) between the emulator's slices.
SAMPLING_US = 250

# Runs once the page's script has defined its functions: times each
# download and check, each read of the CD (from the emulator's request to
# the bytes handed back), and spins for a moment in a function of a known
# name, so that its samples tie the profile's clock to the page's.
INSTRUMENT = """(() => {
  const marks = (window.profileMarks = { downloads: [], checks: [], reads: [], clockMark: null });
  const timed = (name, list) => {
    const original = window[name];
    window[name] = async (...args) => {
      const t0 = performance.now();
      try { return await original(...args); } finally { list.push([String(args[0]), t0, performance.now()]); }
    };
  };
  timed('download', marks.downloads);
  timed('verify', marks.checks);
  const get = IsoParts.prototype.get;
  IsoParts.prototype.get = function (start, length, done) {
    const t0 = performance.now();
    get.call(this, start, length, (bytes) => {
      marks.reads.push([start, length, t0, performance.now()]);
      done(bytes);
    });
  };
  const profileClockMark = () => {
    marks.clockMark = performance.now();
    while (performance.now() - marks.clockMark < 5);
  };
  profileClockMark();
})()"""

CLOCK_MARK = "profileClockMark"


def profile_first_visit(server, image):
    """(CPU profile, the page's marks, [started, mode, prompt] in ms of the page's clock)."""
    with Browser() as browser:
        tab = browser.new_tab()
        # A document of the same site first, so that the page loads in the
        # process the profiler watches; it fetches none of the page's files.
        tab.goto(server.url + "LICENSES.txt")
        x, y, w, h, band = prompt_band(image)
        arguments = f"{x}, {y}, {w}, {h}, '{base64.b64encode(band).decode()}', {MODE[0]}, {MODE[1]}"
        tab.call("Page.addScriptToEvaluateOnNewDocument",
                 source=f"addEventListener('DOMContentLoaded', () => {{ ({WATCH_CANVAS})({arguments}); {INSTRUMENT}; }});")  # fmt: skip
        tab.call("Profiler.enable")
        tab.call("Profiler.setSamplingInterval", interval=SAMPLING_US)
        tab.call("Profiler.start")
        tab.goto(server.url)
        tab.wait_for("window.shownAt", "the prompt on the canvas", timeout=180)
        profile = tab.call("Profiler.stop")["profile"]
        marks = tab.evaluate("window.profileMarks")
        phases = tab.evaluate("[quorvelin.started, window.modeSetAt, window.shownAt]")
        return profile, marks, phases


def category(stack):
    """What a sample's stack (leaf first, names and script URLs) was doing."""
    leaf = stack[0][0]
    if leaf in ("(idle)", "(garbage collector)", "(program)"):
        return {"(idle)": "idle", "(garbage collector)": "garbage collection", "(program)": "browser"}[leaf]
    names = [name for name, _ in stack]
    urls = [url for _, url in stack]
    # The scripts injected here have no URL: the bench's canvas watcher
    # reads the canvas back on every frame, which the page alone does not.
    if any(url == "" and name in ("frame", CLOCK_MARK) for name, url in stack):
        return "measuring (watcher, clock mark)"
    if any("update_screen" in name for name in names):
        return "drawing the screen"
    if any(url.endswith(".wasm") or url.startswith("wasm://") for url in urls):
        return "emulator"
    if any(url.endswith("quorvelin.js") for url in urls):
        return "the page's script"
    if any(url.endswith("libv86.js") for url in urls):
        return "emulator (its JavaScript)"
    return "other"


def samples_with_stacks(profile):
    """(timestamp in µs of the profile's clock, stack leaf first, µs the
    sample stands for) per sample."""
    nodes = {node["id"]: node for node in profile["nodes"]}
    parent = {child: node["id"] for node in profile["nodes"] for child in node.get("children", [])}
    stacks = {}

    def stack(leaf):
        if leaf not in stacks:
            frames, ident = [], leaf
            while ident in nodes:
                frame = nodes[ident]["callFrame"]
                frames.append((frame["functionName"], frame["url"]))
                ident = parent.get(ident)
            stacks[leaf] = frames
        return stacks[leaf]

    t = profile["startTime"]
    for ident, delta in zip(profile["samples"], profile["timeDeltas"]):
        t += delta
        yield t, stack(ident), delta


def page_clock_offset(samples, marks):
    """µs to add to the page's clock (in µs) to get the profile's: the
    samples of the clock mark sit in its 5 ms spin."""
    times = [t for t, stack, _ in samples if any(name == CLOCK_MARK for name, _ in stack)]
    if not times:
        raise SystemExit("the profile has no sample of the clock mark")
    return (times[0] + times[-1]) / 2 - (marks["clockMark"] + 2.5) * 1000


def report_phases(samples, offset, phases):
    bounds = [0.0, *phases]
    names = ["to the emulator's start (downloading and checking)",
             "to the kernel's screen mode (firmware, boot loader)", "to the prompt (the kernel's start-up)"]  # fmt: skip
    print("Main thread, by phase of the visit (from the profile's samples)")
    for name, begin, end in zip(names, bounds, bounds[1:]):
        spent = collections.Counter()
        for t, stack, delta in samples:
            if begin * 1000 <= t - offset < end * 1000:
                spent[category(stack)] += delta
        total = sum(spent.values())
        print(f"  {name}: {begin / 1000:.2f} to {end / 1000:.2f} s")
        for what, us in spent.most_common():
            print(f"    {what:<34} {us / 1000:8.0f} ms  {100 * us / total:5.1f} %")


def report_files(marks, started):
    print("Downloads and checks (the page's clock: start to end, ms)")
    for kind in ("downloads", "checks"):
        spans = marks[kind]
        busy = sum(end - start for _, start, end in spans)
        first = min((start for _, start, _ in spans), default=0)
        last = max((end for _, _, end in spans), default=0)
        print(f"  {kind}: {len(spans)}, side by side from {first:.0f} to {last:.0f} ms ({busy:.0f} ms summed)")
        for name, start, end in sorted(spans, key=lambda span: span[2] - span[1], reverse=True)[:5]:
            print(f"    {name:<44} {start:7.0f} to {end:7.0f}  {end - start:6.1f} ms")
    later = [(start, end) for _, start, end in marks["downloads"] if start > started]
    print(f"  downloaded after the emulator started: {len(later)} parts,"
          f" {sum(end - start for start, end in later):.0f} ms summed")  # fmt: skip
    reads = marks["reads"]
    waits = sorted(((end - start, offset, length, start) for offset, length, start, end in reads), reverse=True)
    # A read of parts already in is answered before the emulator's call
    # returns; one of a part not yet in gets its bytes between the
    # emulator's slices, once the part is downloaded and checked.
    slow = [w for w in waits if w[0] >= 1.0]
    print(f"Reads of the CD by the emulator: {len(reads)}, waiting {sum(w[0] for w in waits):.0f} ms in all;"
          f" {len(slow)} waited 1 ms or more, {sum(w[0] for w in slow):.0f} ms of it")  # fmt: skip
    for wait, offset, length, start in waits[:5]:
        print(f"    at {start:7.0f} ms: {length} bytes at {offset:#x}, {wait:.1f} ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", type=Path, help="save the profile here (.cpuprofile)")
    args = parser.parse_args()
    if not (WEB / "bundle.json").exists():
        print("build/web is missing: run `make web` first", file=sys.stderr)
        return 2
    print(f"host load average {os.getloadavg()[0]:.1f} before the visit, on {os.cpu_count()} processors")
    server = Server()
    try:
        profile, marks, phases = profile_first_visit(server, KernelImage())
    finally:
        server.close()
    print(f"host load average {os.getloadavg()[0]:.1f} after it")
    if args.json:
        args.json.write_text(json.dumps(profile))
    samples = list(samples_with_stacks(profile))
    print(f"emulator started {phases[0] / 1000:.2f} s, screen mode {phases[1] / 1000:.2f} s,"
          f" prompt on the canvas {phases[2] / 1000:.2f} s; {len(samples)} samples")  # fmt: skip
    report_phases(samples, page_clock_offset(samples, marks), phases)
    report_files(marks, phases[0])
    return 0


if __name__ == "__main__":
    sys.exit(main())
