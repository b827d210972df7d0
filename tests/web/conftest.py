"""Fixtures of the page's tests: the built page (build/web), a local web
server for it, one headless Chromium for the session, and a tab booted to
the prompt and clicked into, as a person would."""

import os
import shutil
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "system"))

from browser import Browser, chromium_path  # noqa: E402
from kernel import ISO, KERNEL_ELF, KernelImage  # noqa: E402
from webpage import WEB, PageGuest, Server  # noqa: E402


@pytest.fixture(scope="session")
def image():
    bundle = WEB / "bundle.json"
    if not bundle.exists():
        pytest.fail(f"{bundle} not found: run `make web` first", pytrace=False)
    # Symbols come from kernel.elf, the booted kernel from the page's ISO.
    if (WEB / "quorvelinos.iso").read_bytes() != ISO.read_bytes() or ISO.stat().st_mtime < KERNEL_ELF.stat().st_mtime:
        pytest.fail(f"{WEB} holds another build of the ISO: run `make web`", pytrace=False)
    if chromium_path() is None:
        pytest.fail("chromium is not installed (Debian package chromium)", pytrace=False)
    return KernelImage()


@pytest.fixture(scope="session")
def server(image):
    server = Server(WEB)
    yield server
    server.close()


@pytest.fixture(scope="session")
def browser(image):
    browser = Browser()
    yield browser
    browser.close()


@pytest.fixture
def bundle_copy(tmp_path):
    """A copy of the page's folder (links to its files, and to those of its
    folder of the ISO's parts) that a test may damage; returns (folder,
    server of it)."""
    folder = tmp_path / "web"
    folder.mkdir()
    for entry in os.scandir(WEB):
        if entry.is_dir():
            (folder / entry.name).mkdir()
            for inner in os.scandir(entry.path):
                os.symlink(inner.path, folder / entry.name / inner.name)
        else:
            os.symlink(entry.path, folder / entry.name)
    server = Server(folder)
    yield folder, server
    server.close()
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(scope="module")
def booted(browser, server, image):
    """One tab at the prompt, its screen clicked (focus and sound)."""
    tab = browser.new_tab(server.url)
    guest = PageGuest(tab, image)
    guest.wait_for_prompt()
    tab.click_element("#screen canvas")
    yield guest
    tab.close()
