// The page around the emulator: it downloads the emulator and the PC's
// firmware with a progress bar, checks them against bundle.json (written by
// `make web`), boots the ISO unchanged in an emulated PC, fetching and
// checking each part of it when the machine first reads there, fits
// its screen to the window by whole multiples, passes the keyboard to it
// while the screen has focus and plays its PC speaker. Anything that stops
// the system from starting is said in words on the page, never left blank.
"use strict";

const BUNDLE = "bundle.json";
const ISO = "quorvelinos.iso";
const EMULATOR_SCRIPT = "libv86.js";
const EMULATOR_WASM = "v86.wasm";
// For browsers whose WebAssembly lacks a feature the main build uses.
const EMULATOR_WASM_FALLBACK = "v86-fallback.wasm";
const BIOS = "bios.bin";
const VGA_BIOS = "vgabios-stdvga.bin";
// What the machine needs before it starts; the ISO's parts come as it reads them.
const DOWNLOADS = [EMULATOR_WASM, BIOS, VGA_BIOS];

const MACHINE_MEMORY = 64 << 20;
const VGA_MEMORY = 8 << 20;

// The full-screen programs poll one scan-code slot a tick at a time, so an
// on-screen key is held this long between its make and its break codes.
const KEY_HOLD_MS = 80;

// Scan codes (set 1) the on-screen keys send: made in order, broken in reverse.
const ONSCREEN_KEYS = {
  Escape: [[0x01]],
  CtrlC: [[0x1d], [0x2e]],
  ArrowLeft: [[0xe0, 0x4b]],
  ArrowUp: [[0xe0, 0x48]],
  ArrowDown: [[0xe0, 0x50]],
  ArrowRight: [[0xe0, 0x4d]],
  Space: [[0x39]],
  Enter: [[0x1c]],
  Backspace: [[0x0e]],
};
const BREAK = 0x80;

// The emulator's mixer plays the speaker some 33 dB below full scale; this
// gain brings its square wave to about -13 dBFS, clearly heard without the
// full-scale blare of a real PC speaker.
const SPEAKER_GAIN = 10;

const MUTE_SETTING = "quorvelinos.muted";

const $ = (id) => document.getElementById(id);
const screen = $("screen");
const canvas = screen.querySelector("canvas");
const typing = $("typing");

// For the browser's console and the page's tests: the downloaded files, the
// running emulator (its read_memory reads the guest's memory), the speaker's
// nodes and when the machine started (the page's clock, in ms).
const quorvelin = (window.quorvelin = { files: null, emulator: null, speaker: null, started: null });

class BundleError extends Error {}

// ---- messages ---------------------------------------------------------------

function setHint(text) {
  $("hint").textContent = text;
}

function showError(text) {
  $("loading").hidden = true;
  screen.hidden = true;
  $("error-text").textContent = text;
  $("error").hidden = false;
  setHint("The system could not start.");
  for (const id of ["mute", "fullscreen"]) $(id).disabled = true;
  $("restart").disabled = !quorvelin.files;
}

function showProgress(text, fraction) {
  $("loading-text").textContent = text;
  const bar = $("loading-bar");
  if (fraction === null) bar.removeAttribute("value");
  else bar.value = fraction;
}

function megabytes(bytes) {
  return (bytes / 1e6).toFixed(1);
}

// ---- downloads ----------------------------------------------------------------

// `label` names the file in messages, when its name alone would not say what it is.
async function fetchOk(name, label = name) {
  let response;
  try {
    response = await fetch(name, { cache: "no-cache" });
  } catch {
    throw new BundleError(`${label} could not be downloaded: the server did not answer.`);
  }
  if (!response.ok) {
    throw new BundleError(`${label} could not be downloaded (HTTP ${response.status} ${response.statusText}).`);
  }
  return response;
}

// The whole file in one request (no ranges: simple static servers cannot
// answer them), counting its bytes as they arrive.
async function download(name, onBytes, label = name) {
  return readAll(await fetchOk(name, label), onBytes);
}

async function readAll(response, onBytes) {
  const reader = response.body.getReader();
  const chunks = [];
  let length = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    chunks.push(value);
    length += value.length;
    onBytes(value.length);
  }
  const bytes = new Uint8Array(length);
  let at = 0;
  for (const chunk of chunks) {
    bytes.set(chunk, at);
    at += chunk.length;
  }
  return bytes.buffer;
}

function hex(buffer) {
  return Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, "0")).join("");
}

// A file must have the size and the SHA-256 that `make web` wrote down.
// Pages served over plain HTTP from another machine have no crypto.subtle;
// there the size and the ISO's own signature are all that is checked.
async function verify(name, buffer, entry) {
  const damaged = `${name} is damaged or is not the one this page was built with:`;
  if (!entry) throw new BundleError(`${BUNDLE} does not list ${name}. Rebuild the page with make web.`);
  if (buffer.byteLength !== entry.size) {
    throw new BundleError(
      `${damaged} it has ${buffer.byteLength} bytes, not ${entry.size}. Rebuild the page with make web.`,
    );
  }
  if (window.crypto && crypto.subtle) {
    const digest = hex(await crypto.subtle.digest("SHA-256", buffer));
    if (digest !== entry.sha256) {
      throw new BundleError(`${damaged} its checksum differs. Rebuild the page with make web.`);
    }
  }
}

// An ISO 9660 image names its standard at byte 0x8001 of its first volume descriptor.
function checkIso(buffer) {
  const id = buffer.byteLength > 0x8006 ? new TextDecoder().decode(new Uint8Array(buffer, 0x8001, 5)) : "";
  if (id !== "CD001") throw new BundleError(`${ISO} is not a CD image. Rebuild the page with make web.`);
}

// The ISO as the emulated machine's CD, in the parts `make web` cut it into:
// a part is downloaded and checked against bundle.json once, and kept (a
// restart reads it again from here). The parts a BIOS boot reads, a small
// share of the image, are fetched before the machine starts; any other the
// first time the machine reads from it. The emulator takes any object with
// load, get and set as a disk. A read whose parts are all in is answered at
// once: through a promise the bytes would come only after the emulator's
// slice that asked, which the firmware and the boot loader spend polling.
class IsoParts {
  constructor(iso) {
    this.iso = iso;
    this.byteLength = iso.parts.reduce((sum, part) => sum + part.size, 0);
    this.fetched = new Map(); // part index -> promise of its bytes
    this.arrived = new Map(); // part index -> its bytes, once checked
    this.onload = undefined; // set by the emulator before it calls load
  }

  part(index) {
    if (!this.fetched.has(index)) {
      const name = `${this.iso.folder}/${index}`;
      const label = `${name} (part of ${ISO})`;
      const bytes = download(name, () => {}, label).then(async (buffer) => {
        await verify(label, buffer, this.iso.parts[index]);
        const part = new Uint8Array(buffer);
        this.arrived.set(index, part);
        return part;
      });
      this.fetched.set(index, bytes);
      bytes.catch(() => this.fetched.delete(index)); // asked again, it is fetched again
    }
    return this.fetched.get(index);
  }

  load() {
    if (this.onload) this.onload(Object.create(null));
  }

  get(start, length, done) {
    const size = this.iso.part_size;
    const first = Math.floor(start / size);
    const last = Math.floor((start + length - 1) / size);
    const indices = Array.from({ length: last - first + 1 }, (_, i) => first + i);
    const join = (parts) => {
      const bytes = new Uint8Array(length);
      parts.forEach((part, i) => {
        const partStart = (first + i) * size;
        const from = Math.max(start, partStart);
        const to = Math.min(start + length, partStart + part.length);
        bytes.set(part.subarray(from - partStart, to - partStart), from - start);
      });
      return bytes;
    };
    if (indices.every((index) => this.arrived.has(index))) {
      done(join(indices.map((index) => this.arrived.get(index))));
      return;
    }
    Promise.all(indices.map((index) => this.part(index))).then((parts) => done(join(parts)), failed);
  }

  // A CD is never written.
  set(start, data, done) {
    done();
  }
}

function loadScript(name) {
  return new Promise((resolve, reject) => {
    const script = document.createElement("script");
    script.src = name;
    script.onload = resolve;
    script.onerror = () => reject(new BundleError(`${name} could not be downloaded.`));
    document.head.appendChild(script);
  });
}

async function compileEmulator(bytes) {
  try {
    return await WebAssembly.compile(bytes);
  } catch {
    return WebAssembly.compile(await download(EMULATOR_WASM_FALLBACK, () => {}));
  }
}

// The emulator's code is compiled while it downloads (the browser may keep
// the compiled code for the next visit), and used only once its bytes have
// passed the check. Where streaming fails (a server that does not call it
// WebAssembly, a browser that lacks a feature) it is compiled from the bytes.
async function loadEmulator(entry, progress) {
  const response = await fetchOk(EMULATOR_WASM);
  const streamed = WebAssembly.compileStreaming
    ? WebAssembly.compileStreaming(response.clone()).catch(() => null)
    : null;
  const bytes = await readAll(response, progress);
  await verify(EMULATOR_WASM, bytes, entry);
  return (await streamed) || compileEmulator(bytes);
}

async function loadFiles() {
  const bundle = await (await fetchOk(BUNDLE)).json().catch(() => {
    throw new BundleError(`${BUNDLE} is damaged. Rebuild the page with make web.`);
  });
  const files = bundle.files || {};
  const iso = bundle.iso;
  if (!iso || !iso.parts || !iso.boot || !iso.boot.includes(0) || !iso.boot.every((index) => iso.parts[index])) {
    throw new BundleError(`${BUNDLE} does not list the parts of ${ISO}. Rebuild the page with make web.`);
  }
  const cd = new IsoParts(iso);
  // Everything the machine needs to start: the emulator, the firmware and
  // the ISO's parts that the boot reads; the first says whether it is a CD.
  const sizes = [...DOWNLOADS.map((name) => files[name]), ...iso.boot.map((index) => iso.parts[index])];
  const total = sizes.reduce((sum, entry) => sum + ((entry && entry.size) || 0), 0);
  let received = 0;
  const progress = (bytes) => {
    received += bytes;
    showProgress(
      `Downloading the emulator and the system: ${megabytes(received)} of ${megabytes(total)} MB`,
      Math.min(received / total, 1),
    );
  };
  progress(0);
  const checked = async (name) => {
    const buffer = await download(name, progress);
    await verify(name, buffer, files[name]);
    return buffer;
  };
  const bootPart = async (index) => {
    const bytes = await cd.part(index);
    progress(bytes.length);
    if (index === 0) checkIso(bytes.buffer);
  };
  const [emulator, bios, vgaBios] = await Promise.all([
    loadEmulator(files[EMULATOR_WASM], progress),
    checked(BIOS),
    checked(VGA_BIOS),
    ...iso.boot.map(bootPart),
    loadScript(EMULATOR_SCRIPT),
  ]);
  if (typeof V86 !== "function") throw new BundleError(`${EMULATOR_SCRIPT} did not define the emulator.`);
  return { cd, bios, vgaBios, emulator };
}

// ---- the machine --------------------------------------------------------------

function startMachine(files) {
  const emulator = new V86({
    wasm_fn: async (imports) => (await WebAssembly.instantiate(files.emulator, imports)).exports,
    memory_size: MACHINE_MEMORY,
    vga_memory_size: VGA_MEMORY,
    // Text modes (firmware, boot menu) are drawn on the canvas as well, so
    // the screen stays one picture from power-on.
    screen: { container: screen, use_graphical_text: true },
    bios: { buffer: files.bios },
    vga_bios: { buffer: files.vgaBios },
    cdrom: files.cd,
    disable_mouse: true,
    autostart: true,
  });
  quorvelin.emulator = emulator;
  emulator.keyboard_set_enabled(keysGoToTheSystem());
  emulator.add_listener("emulator-loaded", () => routeSpeaker(emulator));
  emulator.add_listener("emulator-started", () => {
    if (quorvelin.emulator !== emulator) return;
    quorvelin.started = performance.now();
    $("loading").hidden = true;
    screen.hidden = false;
    for (const id of ["mute", "fullscreen", "restart"]) $(id).disabled = false;
    fitScreen();
    if (!keysGoToTheSystem()) screen.focus();
    applyMute();
  });
}

async function stopMachine() {
  const old = quorvelin.emulator;
  quorvelin.emulator = null;
  quorvelin.speaker = null;
  quorvelin.started = null;
  if (old) await old.destroy();
}

// Restart is a power cycle: a new machine from the files already downloaded.
// The button comes back once the new machine runs.
async function restartMachine() {
  $("restart").disabled = true;
  await stopMachine();
  $("error").hidden = true;
  screen.hidden = true;
  $("loading").hidden = false;
  showProgress("Restarting…", null);
  startMachine(quorvelin.files);
}

// ---- the screen ---------------------------------------------------------------

// Whole multiples of the guest's pixels in device pixels keep them square
// and sharp. A window narrower or lower than the guest's screen (a phone)
// gets it shrunk to fit instead, smoothed once a guest pixel is smaller
// than a device pixel.
function fitScreen() {
  const width = canvas.width;
  const height = canvas.height;
  if (!width || !height || screen.hidden) return;
  const ratio = window.devicePixelRatio || 1;
  const full = document.fullscreenElement === screen;
  const area = full ? { width: innerWidth, height: innerHeight } : $("stage").getBoundingClientRect();
  const fit = Math.min(area.width / width, area.height / height);
  const devicePixels = fit >= 1 ? Math.floor(fit * ratio) : fit * ratio;
  screen.style.setProperty("--screen-width", `${(width * devicePixels) / ratio}px`);
  screen.style.setProperty("--screen-height", `${(height * devicePixels) / ratio}px`);
  screen.classList.toggle("smooth", devicePixels < 1);
}

new MutationObserver(fitScreen).observe(canvas, { attributes: true, attributeFilter: ["width", "height"] });
window.addEventListener("resize", fitScreen);
document.addEventListener("fullscreenchange", () => {
  fitScreen();
  // In full screen Esc would leave it instead of reaching the system;
  // where the browser can lock the key, a long press still leaves.
  if (document.fullscreenElement && navigator.keyboard && navigator.keyboard.lock) {
    navigator.keyboard.lock(["Escape"]).catch(() => {});
  }
});

$("fullscreen").addEventListener("click", () => {
  screen.requestFullscreen().then(() => keysGoToTheSystem() || screen.focus(), () => {});
});

// ---- the keyboard ---------------------------------------------------------------

// The emulator listens on the whole window; it only gets the keys, and they
// only lose their browser meaning, while the screen (or its text field for
// touch screens) has the focus.
function keysGoToTheSystem() {
  return screen.contains(document.activeElement);
}

function keyboardHint() {
  if (!quorvelin.emulator) return;
  setHint(keysGoToTheSystem()
    ? "Keys go to the system. Click outside the screen to give them back to the browser."
    : "Click or tap the screen to type.");
}

screen.addEventListener("pointerdown", (event) => {
  if (event.pointerType === "touch") {
    // Not the screen itself: a text field brings up the on-screen keyboard.
    event.preventDefault();
    typing.focus({ preventScroll: true });
  } else {
    screen.focus();
  }
});
screen.addEventListener("focusin", () => {
  if (quorvelin.emulator) quorvelin.emulator.keyboard_set_enabled(true);
  keyboardHint();
});
screen.addEventListener("focusout", (event) => {
  if (screen.contains(event.relatedTarget)) return;
  // The emulator releases every key it holds down when the window loses the
  // focus; losing it to the rest of the page must do the same, or a key
  // held now would stay down in the system.
  window.dispatchEvent(new Event("blur"));
  if (quorvelin.emulator) quorvelin.emulator.keyboard_set_enabled(false);
  keyboardHint();
});

// Touch keyboards send text as input events, which the emulator types; the
// field is emptied after each. Enter and Backspace often come as keys
// without a physical key code, which the emulator ignores.
typing.addEventListener("input", () => {
  typing.value = "";
});
typing.addEventListener("keydown", (event) => {
  if (event.code === "" && (event.key === "Enter" || event.key === "Backspace")) {
    event.preventDefault();
    pressOnscreenKey(event.key);
  }
});

function pressOnscreenKey(name) {
  const emulator = quorvelin.emulator;
  const codes = ONSCREEN_KEYS[name];
  if (!emulator || !codes) return;
  emulator.keyboard_send_scancodes(codes.flat());
  setTimeout(() => {
    const breaks = codes
      .slice()
      .reverse()
      .flatMap((make) => make.map((byte, i) => (i === make.length - 1 ? byte | BREAK : byte)));
    emulator.keyboard_send_scancodes(breaks);
  }, KEY_HOLD_MS);
}

// A click on any button of the page leaves the focus, and with it the
// keyboard, where it was: on the screen, most of the time.
for (const button of document.querySelectorAll("button")) {
  button.addEventListener("mousedown", (event) => event.preventDefault());
}

for (const button of document.querySelectorAll("#keys button")) {
  button.addEventListener("pointerdown", (event) => {
    event.preventDefault();
    wakeSound();
    pressOnscreenKey(button.dataset.key);
  });
}

// ---- sound ----------------------------------------------------------------------

// The emulator plays the PC speaker as a square-wave oscillator into its
// mixer, left ear only. Its mixer's output goes instead through a gain of
// ours (volume and mute) and an analyser, and the oscillator to both ears.
function routeSpeaker(emulator) {
  const adapter = emulator.speaker_adapter;
  if (!adapter || !adapter.mixer || !adapter.pcspeaker) return;
  const context = adapter.audio_context;
  const output = context.createGain();
  output.gain.value = SPEAKER_GAIN;
  const analyser = context.createAnalyser();
  analyser.fftSize = 2048;
  adapter.mixer.node_merger.disconnect();
  adapter.mixer.node_merger.connect(output);
  output.connect(context.destination);
  output.connect(analyser);

  const stereo = context.createGain();
  stereo.channelCount = 2;
  stereo.channelCountMode = "explicit";
  stereo.channelInterpretation = "speakers";
  const oscillator = adapter.pcspeaker.node_oscillator;
  oscillator.disconnect();
  oscillator.connect(stereo);
  stereo.connect(adapter.pcspeaker.mixer_connection.node_splitter);

  quorvelin.speaker = { context, output, analyser };
  applyMute();
}

function readMuted() {
  try {
    return localStorage.getItem(MUTE_SETTING) === "1";
  } catch {
    return false;
  }
}

let muted = readMuted();

function applyMute() {
  const button = $("mute");
  button.textContent = muted ? "Sound: off" : "Sound: on";
  button.setAttribute("aria-pressed", String(muted));
  if (quorvelin.speaker) quorvelin.speaker.output.gain.value = muted ? 0 : SPEAKER_GAIN;
}

// Browsers start audio only from a click or a key: the emulator's audio
// context is created suspended and woken by the first one.
function wakeSound() {
  const adapter = quorvelin.emulator && quorvelin.emulator.speaker_adapter;
  const context = adapter && adapter.audio_context;
  if (context && context.state === "suspended") context.resume().catch(() => {});
}

// A finger's pointerdown does not count as a gesture yet; its pointerup does.
for (const type of ["pointerdown", "pointerup", "keydown"]) window.addEventListener(type, wakeSound, true);

$("mute").addEventListener("click", () => {
  muted = !muted;
  try {
    localStorage.setItem(MUTE_SETTING, muted ? "1" : "0");
  } catch {
    // Not remembered across visits where storage is off; still muted now.
  }
  applyMute();
});

$("restart").addEventListener("click", () => restartMachine().catch(failed));

// ---- start ------------------------------------------------------------------------

// Also when a part of the ISO that the running machine asked for turns out
// missing or damaged: the machine is stopped rather than fed garbage. The
// first error shown is the cause; what stopping the machine sets off after
// it (its sound closing, say) does not replace it.
function failed(error) {
  console.error(error);
  if (!$("error").hidden) return;
  const detail = (error && error.message) || error;
  stopMachine().catch(() => {});
  showError(error instanceof BundleError ? error.message : `The emulator stopped with an error: ${detail}`);
}

async function main() {
  applyMute();
  if (location.protocol === "file:") {
    throw new BundleError(
      "This page must come from a web server, not straight from a file: serve its folder " +
        "(make web-serve, or python3 -m http.server inside it) and open the address.",
    );
  }
  if (typeof WebAssembly !== "object" || typeof WebAssembly.compile !== "function") {
    throw new BundleError(
      "This browser has no WebAssembly, which the emulator is built on. A current web browser has it; " +
        "or download the ISO below.",
    );
  }
  setHint("Downloading…");
  quorvelin.files = await loadFiles();
  showProgress("Starting the emulator…", null);
  setHint("Booting…");
  startMachine(quorvelin.files);
}

// An error inside the emulator before the machine runs would otherwise
// leave the page at "Starting the emulator" for ever.
window.addEventListener("unhandledrejection", (event) => {
  if (!quorvelin.started) failed(event.reason);
});
window.addEventListener("error", (event) => {
  if (!quorvelin.started) failed(event.error || event.message);
});

main().catch(failed);
