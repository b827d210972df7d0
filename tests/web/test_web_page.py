"""A person trying the system in the web page: one tab boots the real ISO,
is clicked into and typed at through the browser's own key events; every
screen is checked on the decoded canvas, against the kernel's cell buffer
read from guest memory."""

import time
from pathlib import Path

import pytest

from console import Terminal, expect_screen
from fingerprint import check_fingerprint, read_box

SCREENSHOT = Path(__file__).resolve().parents[2] / "docs" / "screenshots" / "web-page.png"

CLEARED = ["> ", "> "]
HELP_FIRST, HELP_LAST = "Commands:", "  help                show this list"
HELP_LINES = 18
BACK_AT_THE_PROMPT = ["quorvelinOS> ", "> "]


@pytest.fixture
def shell(booted):
    """The page at a cleared prompt, Caps Lock off, the screen focused."""
    booted.tab.click_element("#screen canvas")
    booted.press("Control", "c")
    if booted.read_var("caps_active"):
        booted.press("CapsLock")
    booted.type("clear\n")
    expect_screen(booted, Terminal(CLEARED))
    return booted


def save_screenshot(tab):
    """The page for the documentation, in a window where the screen is
    shown twice its size."""
    tab.call("Emulation.setDeviceMetricsOverride", width=1300, height=1100, deviceScaleFactor=1, mobile=False)
    try:
        tab.wait_for("document.querySelector('#screen canvas').getBoundingClientRect().width === 1280",
                     "the screen at twice its size")  # fmt: skip
        SCREENSHOT.write_bytes(tab.screenshot())
    finally:
        tab.call("Emulation.clearDeviceMetricsOverride")


def test_the_prompt_is_drawn_on_the_canvas(booted):
    snap = booted.snapshot()
    assert snap.screen.text_rows()[:2] == ["quorvelinOS".ljust(80), ">".ljust(80)]
    assert (snap.screen.width, snap.screen.height) == (640, 480)


def test_shell_commands_answer(shell):
    screen = Terminal(CLEARED)
    shell.type("help\n")
    shell.wait_for_rows(lambda rows: rows[HELP_LINES + 2].startswith("> "), "the help listing")
    rows = [row.rstrip() for row in shell.rows()]
    assert rows[1] == "> help" and rows[2] == HELP_FIRST and rows[HELP_LINES + 1] == HELP_LAST, rows
    screen.put("help\n" + "\n".join(rows[2 : HELP_LINES + 2]) + "\n> ")
    expect_screen(shell, screen)
    save_screenshot(shell.tab)

    for line, answer in [("write /a hello", "wrote 5 bytes to /a"), ("cat /a", "hello")]:
        shell.type(line + "\n")
        screen.put(f"{line}\n{answer}\n> ")
        expect_screen(shell, screen)


# ---- the keyboard ---------------------------------------------------------------

# Every keydown and keyup the window sees, after the emulator's own
# listener, and whether the browser's default action was cancelled.
RECORD_KEYS = """(() => {
  window.keyLog = [];
  for (const type of ['keydown', 'keyup']) {
    window.addEventListener(type, (e) => keyLog.push([e.type, e.code, e.defaultPrevented]));
  }
})()"""


def key_log(tab):
    return tab.evaluate("window.keyLog.splice(0)")


def line_buffer(guest):
    return guest.read_var("key_buffer").rstrip(b"\0").decode("latin-1")


def test_keys_reach_the_system_only_while_the_screen_has_focus(shell):
    tab = shell.tab
    tab.evaluate(RECORD_KEYS)
    screen = Terminal(CLEARED)

    # Caps Lock inverts Shift for letters, Backspace erases; the arrows and
    # Esc do nothing at the prompt.
    shell.type("ab")
    shell.press("CapsLock")
    shell.type("c")
    shell.press("Backspace")
    shell.type("d")
    shell.press("CapsLock")
    shell.type("eF1/.")
    for key in ["ArrowLeft", "ArrowUp", "ArrowRight", "ArrowDown", "Escape"]:
        shell.press(key)
    screen.put("abDeF1/.")
    expect_screen(shell, screen)
    assert line_buffer(shell) == "abDeF1/."
    shell.press("Control", "c")
    screen.put("^C\n> ")
    expect_screen(shell, screen)

    events = key_log(tab)
    codes = {code for _, code, _ in events}
    assert {"CapsLock", "Backspace", "Escape", "ControlLeft", "KeyC", "ShiftLeft", "ArrowLeft"} <= codes
    assert [e for e in events if not e[2]] == [], "keys that kept their browser meaning"

    # Focus elsewhere on the page: the keys are the browser's again.
    tab.click_element("h1")
    assert "tap the screen to type" in tab.evaluate("document.getElementById('hint').textContent")
    shell.type("zz ")
    assert [prevented for *_, prevented in key_log(tab)] == [False] * 6

    # A click on the screen gives it the keys back; the line holds nothing
    # typed before.
    tab.click_element("#screen canvas")
    shell.type("echo back\n")
    screen.put("echo back\nback\n> ")
    expect_screen(shell, screen)


def test_a_tap_brings_up_the_touch_keyboard_and_its_text_is_typed(shell):
    tab = shell.tab
    x, y = tab.evaluate("(() => { const r = document.querySelector('#screen canvas').getBoundingClientRect();"
                        " return [r.x + r.width / 2, r.y + r.height / 2]; })()")  # fmt: skip
    tab.call("Emulation.setTouchEmulationEnabled", enabled=True, maxTouchPoints=1)
    try:
        tab.call("Input.dispatchTouchEvent", type="touchStart", touchPoints=[{"x": x, "y": y}])
        tab.call("Input.dispatchTouchEvent", type="touchEnd", touchPoints=[])
        assert tab.evaluate("document.activeElement.id") == "typing", "no text field for the touch keyboard"
        tab.call("Input.insertText", text="echo tapped")
        # Touch keyboards send these two as keys without a physical key code.
        for key, keycode in (("Backspace", 8), ("Enter", 13)):
            for kind in ("rawKeyDown", "keyUp"):
                tab.call("Input.dispatchKeyEvent", type=kind, key=key, code="", windowsVirtualKeyCode=keycode)
        screen = Terminal(CLEARED)
        screen.put("echo tappe\ntappe\n> ")
        expect_screen(shell, screen)
    finally:
        tab.call("Emulation.setTouchEmulationEnabled", enabled=False)


# ---- the programs -----------------------------------------------------------------


def piece(guest):
    """The falling piece: type, rotation, column, row."""
    cur = guest.read_var("cur")
    return cur.type, cur.rot, cur.x, cur.y


def start_tetris(guest):
    guest.type("tetris\n")
    guest.wait_for_rows(lambda rows: rows[0][36:42] == "TETRIS", "the game")


def back_at_the_prompt(guest):
    guest.wait_for_rows(lambda rows: [r.rstrip() for r in rows[:2]] == ["quorvelinOS>", ">"], "the prompt")
    expect_screen(guest, Terminal(BACK_AT_THE_PROMPT))


def test_tetris_moves_with_the_arrows_and_ctrl_c_leaves(shell):
    start_tetris(shell)
    kind, rot, x, _ = piece(shell)
    for key, want in [("ArrowLeft", (rot, x - 1)), ("ArrowRight", (rot, x)), ("ArrowRight", (rot, x + 1)),
                      ("ArrowUp", ((rot + 1) % 4, x + 1))]:  # fmt: skip
        shell.press(key)
        shell.wait_for(lambda: piece(shell)[:3] == (kind, *want), f"the piece to follow {key}", timeout=10)
    shell.snapshot()  # the canvas shows the game as the cell buffer holds it
    shell.press("Control", "c")
    back_at_the_prompt(shell)


def test_onscreen_keys_play_and_leave_the_game(shell):
    tab = shell.tab
    start_tetris(shell)
    kind, rot, x, _ = piece(shell)
    tab.click_element('#keys [data-key="ArrowLeft"]')
    shell.wait_for(lambda: piece(shell)[:3] == (kind, rot, x - 1), "the piece to follow the on-screen left key")
    assert tab.evaluate("document.activeElement.id") == "screen", "the on-screen key took the focus"
    tab.click_element('#keys [data-key="CtrlC"]')
    back_at_the_prompt(shell)


def test_art_draws_a_mirrored_picture_and_esc_leaves(shell):
    shell.type("art\n")
    shell.wait_for(lambda: shell.read_var("fb_suspended") == 1, "the graphics surface")
    # 640 x 480: the 320 x 200 surface at scale 2, 40 rows from the top.
    failure = []

    def drawn():
        try:
            check_fingerprint(read_box(*shell.canvas(), 2, (0, 40)))
            return True
        except AssertionError as e:
            failure[:] = [e]
            return False

    try:
        shell.wait_for(drawn, "the fingerprint on the canvas", timeout=15, interval=0.2)
    except AssertionError:
        raise AssertionError(f"no fingerprint on the canvas: {failure[0] if failure else ''}") from None
    shell.press("Escape")
    back_at_the_prompt(shell)


# ---- sound --------------------------------------------------------------------------

PIT_HZ = 1193182
BUZZ_HZ = 220
NOT_ENOUGH = "** not enough coins **"

# The emulator's speaker as the page hears it: the gate and pitch events
# the emulated timer sends (with the guest's tick at that moment: the
# events come synchronously from the guest's port writes), and every 10 ms the level (RMS) and the pitch
# (from the rising zero crossings) of the last 2048 samples of the page's
# analyser, which sits after the page's volume and mute.
RECORD_SPEAKER = """((tickAddress) => {
  const log = (window.speakerLog = []);
  const emulator = quorvelin.emulator, speaker = quorvelin.speaker;
  const tick = () => {
    const b = emulator.read_memory(tickAddress, 4);
    return (b[0] | (b[1] << 8) | (b[2] << 16) | (b[3] << 24)) >>> 0;
  };
  emulator.add_listener('pcspeaker-enable', () => log.push(['on', performance.now(), tick()]));
  emulator.add_listener('pcspeaker-disable', () => log.push(['off', performance.now(), tick()]));
  emulator.add_listener('pcspeaker-update', ([mode, reload]) => log.push(['pitch', performance.now(), mode, reload]));
  const samples = new Float32Array(speaker.analyser.fftSize);
  const rate = speaker.context.sampleRate;
  setInterval(() => {
    speaker.analyser.getFloatTimeDomainData(samples);
    let power = 0;
    const rises = [];
    for (let i = 0; i < samples.length; i++) {
      power += samples[i] * samples[i];
      if (i && samples[i - 1] <= 0 && samples[i] > 0) rises.push(i);
    }
    const pitch = rises.length > 2 ? ((rises.length - 1) * rate) / (rises[rises.length - 1] - rises[0]) : 0;
    log.push(['level', performance.now(), Math.sqrt(power / samples.length), pitch]);
  }, 10);
})"""

BUZZ_TICKS = 12  # 120 ms
AUDIBLE_RMS = 0.05  # -26 dBFS
SILENT_RMS = 1e-4


def buzz(guest):
    """Presses 1 with no coins and returns the speaker log from the key to
    some 300 ms after the speaker went off."""
    guest.tab.evaluate("speakerLog.splice(0)")
    guest.press("1")
    guest.tab.wait_for("speakerLog.some((e) => e[0] === 'off')", "the end of the buzz")
    time.sleep(0.3)
    return guest.tab.evaluate("speakerLog.splice(0)")


def test_refused_purchase_buzzes_at_220_hz_through_the_page(shell):
    tab = shell.tab
    assert tab.evaluate("quorvelin.speaker.context.state") == "running", "the click did not start the sound"
    tab.evaluate(f"{RECORD_SPEAKER}({shell.image.elf.variable('tick').address})")
    shell.type("gamble\n")
    shell.wait_for_rows(lambda rows: "QUORVELIN CASINO" in rows[0], "the casino")
    assert shell.read_var("coins") == 0

    log = buzz(shell)
    pitches = [e[3] for e in log if e[0] == "pitch" and e[2] == 3]
    gates = [e for e in log if e[0] in ("on", "off")]
    assert pitches and PIT_HZ / pitches[-1] == pytest.approx(BUZZ_HZ, rel=0.005), pitches
    assert [e[0] for e in gates] == ["on", "off"], gates
    (_, start, on_tick), (_, stop, off_tick) = gates
    # Timed by the guest's clock; in wall-clock time the emulator, which
    # runs the guest in bursts, makes it anything from 100 ms up.
    assert off_tick - on_tick in (BUZZ_TICKS, BUZZ_TICKS + 1), gates
    # The analyser's window is 46 ms: from then on it holds the tone alone,
    # unless a loaded machine made the audio stutter.
    during = [e for e in log if e[0] == "level" and start + 45 <= e[1] <= stop]
    heard = [e for e in during if e[2] > AUDIBLE_RMS and e[3] == pytest.approx(BUZZ_HZ, rel=0.02)]
    assert heard, f"no 220 Hz tone in the page's audio while the speaker sounded: {during}"
    after = [e for e in log if e[0] == "level" and e[1] > stop + 100]
    assert after and all(rms < SILENT_RMS for _, _, rms, _ in after), "the page still sounds after the buzz"
    shell.wait_for_rows(lambda rows: NOT_ENOUGH in rows[22], "the refusal's message")

    # Muted, the speaker still buzzes in the machine but the page is silent.
    tab.click_element("#mute")
    assert tab.evaluate("document.getElementById('mute').getAttribute('aria-pressed')") == "true"
    assert tab.evaluate("document.activeElement.id") == "screen", "the button took the keyboard"
    log = buzz(shell)
    assert [e[0] for e in log if e[0] in ("on", "off")] == ["on", "off"]
    assert all(rms < SILENT_RMS for kind, _, rms, *_ in log if kind == "level"), "sound while muted"
    tab.click_element("#mute")
    assert tab.evaluate("quorvelin.speaker.output.gain.value") > 1

    shell.press("q")
    back_at_the_prompt(shell)


# ---- the screen's size ---------------------------------------------------------------

CANVAS_BOX = """(() => {
  const canvas = document.querySelector('#screen canvas');
  const box = canvas.getBoundingClientRect();
  return [box.width, box.height, getComputedStyle(canvas).imageRendering];
})()"""


@pytest.mark.parametrize(
    "window, pixel_ratio, size, rendering",
    [
        ((1280, 900), 1, (640, 480), "pixelated"),  # twice would not fit the height
        ((1600, 1300), 1, (1280, 960), "pixelated"),
        ((1280, 900), 2, (960, 720), "pixelated"),  # three device pixels a guest pixel
        ((1280, 900), 1.5, (853.33, 640), "pixelated"),  # two: 1280 x 960 device pixels
        ((480, 600), 1, (480, 360), "auto"),  # narrower than the guest's screen: shrunk
        ((390, 844), 3, (390, 292.5), "pixelated"),  # a phone: still 1.8 device pixels a guest pixel
    ],
)
def test_screen_is_scaled_by_whole_pixels_to_fit(booted, window, pixel_ratio, size, rendering):
    tab = booted.tab
    tab.call("Emulation.setDeviceMetricsOverride", width=window[0], height=window[1],
             deviceScaleFactor=pixel_ratio, mobile=False)  # fmt: skip
    try:
        width, height, shown = tab.wait_for(
            f"(() => {{ const b = {CANVAS_BOX}; return Math.abs(b[0] - {size[0]}) < 1 ? b : null; }})()",
            f"the canvas at {size}", timeout=10)  # fmt: skip
        assert (width, height) == pytest.approx(size, abs=1)
        assert shown == rendering
    finally:
        tab.call("Emulation.clearDeviceMetricsOverride")


def test_fullscreen_gives_the_screen_the_whole_display(booted):
    tab = booted.tab
    # Twice the guest's screen fits this display, but not the page's stage.
    tab.call("Emulation.setDeviceMetricsOverride", width=1280, height=1000, deviceScaleFactor=1, mobile=False)
    try:
        tab.wait_for(f"{CANVAS_BOX}[0] === 640", "the canvas at its own size")
        tab.click_element("#fullscreen")
        tab.wait_for("document.fullscreenElement && document.fullscreenElement.id === 'screen'", "full screen")
        tab.wait_for(f"{CANVAS_BOX}[0] === 1280", "the canvas at twice its size")
        assert tab.evaluate("document.activeElement.id") == "screen"
        tab.evaluate("document.exitFullscreen()")
        tab.wait_for(f"{CANVAS_BOX}[0] === 640", "the canvas back at its own size")
    finally:
        tab.call("Emulation.clearDeviceMetricsOverride")
