"""The web page's figures for `make bench` (tools/bench.py --only web):
build/web served locally and opened in headless Chromium, as in the page's
tests (tests/web), beside the same boot with nothing but the emulator.

1. The floor: the page's own emulator files, machine and ISO booted in node
   (tools/web_floor.js) with nothing around the emulator: no screen, no
   downloads, the ISO read from its file, the prompt found in the kernel's
   cell buffer. Three boots, timed from node's start like the page from its
   navigation: the emulator started, the kernel's screen mode, the prompt,
   and the guest instructions to the screen mode. Run before any browser,
   so that none shares the processors with it.
2. Load to prompt: from the page's navigation start to the first animation
   frame whose canvas shows the prompt screen ("quorvelinOS", then "> "),
   pixel for pixel as the kernel's font paints it. It includes downloading
   and checking the files from the local server and the whole boot:
   firmware, the boot loader, the kernel's start-up log and welcome pauses.
   Each load is a first visit, in a browser of its own with an empty cache;
   then one more load in the last browser, which has the files (and the
   emulator's compiled code) from the visit before. Beside the times: the
   bytes the page downloaded by the prompt, and the guest instructions the
   emulator ran from power-on to the kernel's screen mode (firmware and boot
   loader), a count the host's load does not change. Last, the page's
   median prompt over the floor's: what the page itself costs.
3. Tick fidelity in the page: the tick counter read from guest memory with
   the page's own clock, at the prompt and again while the falling-block
   game runs, each over a window of wall-clock time.
"""

import base64
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tests" / "web"), str(ROOT / "tests" / "system")]

from browser import Browser  # noqa: E402
from kernel import KernelImage  # noqa: E402
from screen import IMAGE_W, make_shadow, text_origin  # noqa: E402
from webpage import BOOT_TIMEOUT, WEB, PageGuest, Server  # noqa: E402

LOAD_RUNS = 3
PROMPT_TARGET_S = 7.0
DOWNLOAD_TARGET_MB = 8.0
FIDELITY_TARGET = 0.99
FLOOR_RATIO_TARGET = 1.1
FLOOR_SCRIPT = ROOT / "tools" / "web_floor.js"
TICK_HZ = 100
PROMPT_ROWS = ["quorvelinOS", ">"]
WHITE_ON_BLACK = 0x0F

# Watches the canvas on each animation frame: records the page's clock when
# it first has the kernel's size (the boot loader has set the mode and
# started the kernel) and when a band of it equals the expected pixels
# (RGB bytes, base64). The emulator's instruction count is taken when it
# sets a graphics mode.
WATCH_CANVAS = """((x, y, width, height, expected, modeWidth, modeHeight) => {
  const want = Uint8Array.from(atob(expected), (c) => c.charCodeAt(0));
  const canvas = document.querySelector('#screen canvas');
  let watched = null;
  const frame = () => {
    const emulator = window.quorvelin && quorvelin.emulator;
    if (emulator && emulator !== watched) {
      watched = emulator;
      emulator.add_listener('screen-set-size', ([w]) => {
        if (w === modeWidth && window.modeInstructions === null) {
          window.modeInstructions = emulator.get_instruction_counter();
        }
      });
    }
    if (canvas.width === modeWidth && canvas.height === modeHeight) {
      window.modeSetAt = window.modeSetAt || performance.now();
      const got = canvas.getContext('2d').getImageData(x, y, width, height).data;
      let same = true;
      for (let i = 0, j = 0; same && j < want.length; i += 4, j += 3) {
        same = got[i] === want[j] && got[i + 1] === want[j + 1] && got[i + 2] === want[j + 2];
      }
      if (same) return (window.shownAt = performance.now());
    }
    requestAnimationFrame(frame);
  };
  window.shownAt = window.modeSetAt = window.modeInstructions = null;
  requestAnimationFrame(frame);
})"""

TICK_AND_CLOCK = """((address) => {
  const b = quorvelin.emulator.read_memory(address, 4);
  return [(b[0] | (b[1] << 8) | (b[2] << 16) | (b[3] << 24)) >>> 0, performance.now()];
})"""


MODE = (640, 480)  # what the boot loader sets through the VGA BIOS here


def prompt_band(image, width=MODE[0], height=MODE[1]):
    """(x, y, width, height, RGB bytes) of the canvas's top two text rows
    on the prompt screen: the kernel's own font, white on black."""
    rgb = image.font.render(make_shadow(PROMPT_ROWS, WHITE_ON_BLACK), width, height)
    x, y = text_origin(width, height)
    band = b"".join(rgb[((y + k) * width + x) * 3 : ((y + k) * width + x + IMAGE_W) * 3] for k in range(32))
    return x, y, IMAGE_W, 32, band


# Every byte the page fetched over the network: the document and each
# resource, headers included (nothing for what came from the cache).
DOWNLOADED = """performance.getEntriesByType('navigation').concat(performance.getEntriesByType('resource'))
  .reduce((sum, e) => sum + e.transferSize, 0)"""


def load_to_prompt(browser, server, image):
    """Seconds from navigation start to the emulator's start (files
    downloaded and checked), the kernel's screen mode and the prompt on the
    canvas; then the bytes downloaded and the guest instructions to the
    screen mode."""
    tab = browser.new_tab()
    try:
        x, y, w, h, band = prompt_band(image)
        arguments = f"{x}, {y}, {w}, {h}, '{base64.b64encode(band).decode()}', {MODE[0]}, {MODE[1]}"
        # Armed before the page's own script runs, on every new document.
        tab.call("Page.addScriptToEvaluateOnNewDocument",
                 source=f"addEventListener('DOMContentLoaded', () => ({WATCH_CANVAS})({arguments}));")  # fmt: skip
        tab.goto(server.url)
        tab.wait_for("window.shownAt", "the prompt on the canvas", timeout=180)
        times = [ms / 1000 for ms in tab.evaluate("[quorvelin.started, window.modeSetAt, window.shownAt]")]
        return times + [tab.evaluate(DOWNLOADED), tab.evaluate("window.modeInstructions")]
    finally:
        tab.close()


def tick_rate(tab, image, seconds):
    """Ticks counted per 100 Hz of the page's clock over `seconds`."""
    address = image.elf.variable("tick").address
    tick0, t0 = tab.evaluate(f"{TICK_AND_CLOCK}({address})")
    time.sleep(seconds)
    tick1, t1 = tab.evaluate(f"{TICK_AND_CLOCK}({address})")
    wall = (t1 - t0) / 1000
    counted = (tick1 - tick0) & 0xFFFFFFFF
    return counted, wall, counted / (TICK_HZ * wall)


def report_loads(browser, server, image):
    """First visits, each in a new browser, and one visit again."""
    print(f"Web page: load to prompt, headless Chromium, {LOAD_RUNS} first visits from a local server,"
          f" each in a new browser with an empty cache, then one visit again")  # fmt: skip
    runs, loads = [], []
    for i in range(LOAD_RUNS):
        loads.append(os.getloadavg()[0])
        if i == LOAD_RUNS - 1:
            runs.append(load_to_prompt(browser, server, image))
        else:
            with Browser() as fresh:
                runs.append(load_to_prompt(fresh, server, image))
    loads.append(os.getloadavg()[0])
    again = load_to_prompt(browser, server, image)
    print(f"  host load average {', '.join(f'{load:.1f}' for load in loads)} before each visit,"
          f" {os.getloadavg()[0]:.1f} at the end, on {os.cpu_count()} processors")  # fmt: skip
    started, mode, prompt, downloaded, instructions = zip(*runs)
    print_times((("emulator started (files downloaded and checked)", started),
                 ("the kernel's screen mode set", mode), ("prompt on the canvas", prompt)))  # fmt: skip
    median = statistics.median(prompt)
    print(f"  prompt, median of the first visits {median:.1f} s  target <= {PROMPT_TARGET_S:.0f} s"
          f"  {'PASS' if median <= PROMPT_TARGET_S else 'MISS'}")  # fmt: skip
    megabytes = max(downloaded) / 1e6
    print(f"  downloaded by the prompt {megabytes:.2f} MB  target <= {DOWNLOAD_TARGET_MB:.0f} MB"
          f"  {'PASS' if megabytes <= DOWNLOAD_TARGET_MB else 'MISS'}")  # fmt: skip
    print_instructions(instructions)
    print(f"  visited again: emulator started {again[0]:.1f} s, screen mode {again[1]:.1f} s,"
          f" prompt {again[2]:.1f} s, {again[3] / 1e6:.2f} MB downloaded")  # fmt: skip
    return median


def print_times(named_times):
    """One line per (what, seconds of each run): median, min and max."""
    for what, times in named_times:
        print(f"  {what:<48}  median {statistics.median(times):5.1f} s"
              f"  (min {min(times):.1f}, max {max(times):.1f})")  # fmt: skip


def print_instructions(instructions):
    print(f"  guest instructions from power-on to the kernel's screen mode: median {statistics.median(instructions):,}"
          f" (min {min(instructions):,}, max {max(instructions):,})")  # fmt: skip


def floor_boot(image):
    """One boot in node with nothing but the emulator: seconds from node's
    start to the emulator's start, the kernel's screen mode and the prompt
    in the cell buffer, and the guest instructions to the screen mode."""
    settings = {
        "web": str(WEB),
        "shadowAddress": image.elf.variable("vga_shadow").address,
        "rows": PROMPT_ROWS,
        "modeWidth": MODE[0],
        "timeoutSeconds": BOOT_TIMEOUT,
    }
    done = subprocess.run(["node", str(FLOOR_SCRIPT), json.dumps(settings)],
                          capture_output=True, text=True, timeout=BOOT_TIMEOUT + 30)  # fmt: skip
    lines = done.stdout.splitlines()
    result = json.loads(lines[-1]) if lines else {}
    if done.returncode != 0 or "error" in result:
        print(f"  the floor's boot in node failed: {result.get('error') or done.stderr.strip()}", file=sys.stderr)
        sys.exit(2)
    return result["started"], result["mode"], result["prompt"], result["instructions"]


def report_floor(image):
    """The same boots with nothing but the emulator, in node; returns
    their median seconds to the prompt."""
    version = subprocess.run(["node", "--version"], capture_output=True, text=True, check=True).stdout.strip()
    print(f"Web page's floor: the same emulator, machine and ISO in node {version}, {LOAD_RUNS} boots,"
          f" no screen, the ISO read from its file, the prompt read from the cell buffer")  # fmt: skip
    runs, loads = [], []
    for _ in range(LOAD_RUNS):
        loads.append(os.getloadavg()[0])
        runs.append(floor_boot(image))
    print(f"  host load average {', '.join(f'{load:.1f}' for load in loads)} before each boot,"
          f" {os.getloadavg()[0]:.1f} at the end, on {os.cpu_count()} processors")  # fmt: skip
    started, mode, prompt, instructions = zip(*runs)
    print_times((("emulator started (files read)", started),
                 ("the kernel's screen mode set", mode), ("prompt in the cell buffer", prompt)))  # fmt: skip
    print_instructions(instructions)
    return statistics.median(prompt)


def report_floor_ratio(page_prompt, floor_prompt):
    ratio = page_prompt / floor_prompt
    print(f"  prompt, the page's median over the floor's ({floor_prompt:.1f} s in node) {ratio:.2f}"
          f"  target <= {FLOOR_RATIO_TARGET}  {'PASS' if ratio <= FLOOR_RATIO_TARGET else 'MISS'}")  # fmt: skip


def report_web(seconds):
    """Prints the page's figures."""
    if not (WEB / "bundle.json").exists():
        print("  build/web is missing: run `make web` first", file=sys.stderr)
        sys.exit(2)
    image = KernelImage()
    server = Server()
    try:
        # First, while no browser runs beside it.
        floor_prompt = report_floor(image)
        print()
        with Browser() as browser:
            # The emulator shares the processors with everything else running:
            # its figures mean most on an idle machine.
            report_floor_ratio(report_loads(browser, server, image), floor_prompt)

            print(f"Web page: tick fidelity, {seconds:.0f} s windows of the page's clock")
            guest = PageGuest(browser.new_tab(server.url), image)
            guest.wait_for_prompt()
            guest.tab.click_element("#screen canvas")
            for where in ("prompt", "game"):
                if where == "game":
                    guest.type("tetris\n")
                    guest.wait_for_rows(lambda rows: rows[0][36:42] == "TETRIS", "the game")
                counted, wall, fidelity = tick_rate(guest.tab, image, seconds)
                verdict = "PASS" if fidelity >= FIDELITY_TARGET else "MISS"
                print(f"  at the {where:<6}  {counted} ticks in {wall:.3f} s  fidelity {fidelity:.4f}"
                      f"  target >= {FIDELITY_TARGET}  {verdict}")  # fmt: skip
            guest.press("Control", "c")
    finally:
        server.close()


if __name__ == "__main__":
    report_web(20.0)
