"""The page when things go wrong, or are done twice: a file of the bundle
missing or damaged, before the machine starts or while it runs, a browser
without WebAssembly, the page opened as a file, a reload during the boot,
two tabs at once, and Restart; and the ISO fetched in parts, as the
machine reads them."""

import json
import time

import pytest

from webpage import WEB, PageGuest, page_error

# The page must say what went wrong, in words, well before a person gives
# up on it; a hang would leave the loading bar.
ERROR_TIMEOUT = 60.0
NOT_THE_BUILT_ONE = "is damaged or is not the one this page was built with"
FIRST_PART = "iso/0 (part of quorvelinos.iso)"


def remove(path):
    path.unlink()


def flip_a_byte(path):
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0xFF
    path.unlink()  # a link to the real file: replace it
    path.write_bytes(bytes(data))


def truncate(path):
    data = path.read_bytes()
    path.unlink()
    path.write_bytes(data[: len(data) // 2])


def wait_for_error(tab):
    return tab.wait_for(
        "document.getElementById('error').hidden ? null : document.getElementById('error-text').textContent",
        "the page's error message", timeout=ERROR_TIMEOUT)  # fmt: skip


@pytest.mark.parametrize(
    "name, damage, message",
    [
        ("iso/0", remove, f"{FIRST_PART} could not be downloaded (HTTP 404"),
        ("iso/0", flip_a_byte, f"{FIRST_PART} {NOT_THE_BUILT_ONE}: its checksum"),
        ("iso/0", truncate, f"{FIRST_PART} {NOT_THE_BUILT_ONE}: it has"),
        ("v86.wasm", remove, "v86.wasm could not be downloaded (HTTP 404"),
        ("libv86.js", remove, "libv86.js could not be downloaded"),
        ("bundle.json", remove, "bundle.json could not be downloaded (HTTP 404"),
    ],
    ids=["iso-missing", "iso-damaged", "iso-truncated", "wasm-missing", "emulator-missing", "list-missing"],
)
def test_a_bad_bundle_is_named_not_hung_on(browser, bundle_copy, name, damage, message):
    folder, server = bundle_copy
    damage(folder / name)
    tab = browser.new_tab(server.url)
    try:
        assert message in wait_for_error(tab)
        assert tab.evaluate("document.getElementById('loading').hidden && document.getElementById('screen').hidden")
        assert tab.evaluate("quorvelin.emulator") is None, "an emulator was started all the same"
    finally:
        tab.close()


def fetch_only_the_first_part(folder):
    """Rewrites the copy's bundle.json so that the page fetches no part of
    the ISO ahead but the first; returns the parts make web listed as the boot's."""
    bundle = json.loads((folder / "bundle.json").read_text())
    boot = bundle["iso"]["boot"]
    bundle["iso"]["boot"] = [0]
    (folder / "bundle.json").unlink()  # a link to the real file: replace it
    (folder / "bundle.json").write_text(json.dumps(bundle))
    return boot


def fetched_parts(tab):
    return tab.evaluate("Array.from(quorvelin.files.cd.fetched.keys()).sort((a, b) => a - b)")


def test_the_boot_reads_just_the_parts_fetched_ahead(browser, server, bundle_copy, image):
    # As built, the page fetches the boot's parts before the machine starts
    # and no other; with only the first fetched ahead, the machine reads
    # exactly those same parts as it boots, each fetched when first read.
    tab = browser.new_tab(server.url)
    try:
        PageGuest(tab, image).wait_for_prompt()
        boot = json.loads((WEB / "bundle.json").read_text())["iso"]["boot"]
        assert fetched_parts(tab) == boot
    finally:
        tab.close()
    folder, lazy_server = bundle_copy
    assert fetch_only_the_first_part(folder) == boot
    tab = browser.new_tab(lazy_server.url)
    try:
        tab.wait_for("window.quorvelin && quorvelin.started", "the machine to start")
        assert fetched_parts(tab) == [0]
        PageGuest(tab, image).wait_for_prompt()
        assert fetched_parts(tab) == boot
    finally:
        tab.close()


def test_a_damaged_part_read_while_the_machine_runs_stops_it(browser, bundle_copy):
    folder, server = bundle_copy
    kernel_part = fetch_only_the_first_part(folder)[-1]
    flip_a_byte(folder / "iso" / str(kernel_part))
    tab = browser.new_tab(server.url)
    try:
        message = wait_for_error(tab)
        assert f"iso/{kernel_part} (part of quorvelinos.iso) {NOT_THE_BUILT_ONE}: its checksum" in message
        assert tab.evaluate("quorvelin.emulator") is None, "the machine goes on running"
        assert tab.evaluate("document.getElementById('screen').hidden")
    finally:
        tab.close()


@pytest.mark.parametrize(
    "script, message",
    [
        ("delete window.WebAssembly;", "This browser has no WebAssembly"),
        ("WebAssembly.instantiate = () => Promise.reject(new Error('out of memory'));",
         "The emulator stopped with an error: out of memory"),
    ],
    ids=["no-webassembly", "emulator-fails"],
)
def test_a_browser_that_cannot_run_the_emulator_is_told_so(browser, server, script, message):
    tab = browser.new_tab()
    try:
        tab.call("Page.addScriptToEvaluateOnNewDocument", source=script)
        tab.goto(server.url)
        assert message in wait_for_error(tab)
    finally:
        tab.close()


def test_opened_as_a_file_the_page_asks_for_a_server(browser):
    tab = browser.new_tab((WEB / "index.html").as_uri())
    try:
        assert "must come from a web server" in wait_for_error(tab)
    finally:
        tab.close()


def test_reload_during_the_boot_boots_again(browser, server, image):
    tab = browser.new_tab(server.url)
    guest = PageGuest(tab, image)
    try:
        tab.wait_for("window.quorvelin && quorvelin.started", "the machine to start")
        time.sleep(2)  # the firmware and the boot loader are running
        tab.reload()
        guest.wait_for_prompt()
        assert page_error(tab) is None
    finally:
        tab.close()


def test_two_tabs_run_two_machines_and_restart_is_a_power_cycle(browser, server, image):
    first, second = (PageGuest(browser.new_tab(server.url), image) for _ in range(2))
    try:
        for guest in (first, second):
            guest.wait_for_prompt()
        for guest, word in ((first, "left"), (second, "right")):
            guest.tab.click_element("#screen canvas")
            guest.type(f"write /{word} {word}\n")
            guest.wait_for_rows(lambda rows: any(r.startswith(f"wrote {len(word)} bytes") for r in rows), word)
        assert not any("right" in row for row in first.rows())
        assert not any("left" in row for row in second.rows())

        # Restart: the first machine boots afresh, with an empty filesystem;
        # the second goes on as it was.
        second_tick = second.tick()
        started = first.tab.evaluate("quorvelin.started")
        first.tab.click_element("#restart")
        first.tab.wait_for(f"quorvelin.started > {started}", "a new machine")
        first.wait_for_prompt()
        first.type("ls\n")
        first.wait_for_rows(lambda rows: rows[2].rstrip() == "(empty)", "an empty filesystem")
        assert second.tick() > second_tick
        assert any(row.startswith("wrote 5 bytes to /right") for row in second.rows())
    finally:
        first.tab.close()
        second.tab.close()


def test_a_read_of_parts_already_in_is_answered_before_it_returns(booted):
    # The firmware and the boot loader poll while a read is pending, so
    # bytes the page already holds must not wait for the emulator's next
    # slice. The read spans two parts.
    iso = json.loads((WEB / "bundle.json").read_text())["iso"]
    first = next(index for index in iso["boot"] if index + 1 in iso["boot"])
    start = (first + 1) * iso["part_size"] - 8
    answered = booted.tab.evaluate(f"""(() => {{
        let bytes = null;
        quorvelin.files.cd.get({start}, 16, (read) => {{ bytes = Array.from(read); }});
        return bytes;
    }})()""")
    assert answered == list((WEB / "quorvelinos.iso").read_bytes()[start : start + 16])
