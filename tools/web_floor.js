// The web page's floor: the ISO booted by the page's own emulator files
// (build/web: libv86.js, v86.wasm, the firmware) in node, with the page's
// machine (memory, VGA memory, firmware, CD) and nothing else: no screen,
// no downloads, the whole ISO read from its file. What the page adds on top
// of this (fetching, checking, drawing) is what the page could save.
//
//   node tools/web_floor.js '{"web": "build/web", "shadowAddress": ..., ...}'
//
// The argument (JSON): web, the page's folder; shadowAddress, the kernel's
// cell buffer in guest memory; rows, the text the prompt screen starts with
// (one string a row); modeWidth, the width of the kernel's screen mode;
// timeoutSeconds, how long to wait for the prompt.
// Prints one line of JSON: seconds from this process's start to the
// emulator's start, the kernel's screen mode and the prompt in the cell
// buffer, and the guest instructions run to the screen mode.
"use strict";

const fs = require("fs");
const path = require("path");

const { web, shadowAddress, rows, modeWidth, timeoutSeconds } = JSON.parse(process.argv[2]);
const { V86 } = require(path.resolve(web, "libv86.js"));

const COLS = 80;
// Often enough to be finer than the page's animation frames (16 ms), rarely
// enough to cost the emulator nothing it would notice.
const POLL_MS = 4;

const seconds = () => performance.now() / 1000;
// A Buffer may be a view into a larger pool: the emulator wants the file's
// bytes alone.
function file(name) {
  const bytes = fs.readFileSync(path.join(web, name));
  return { buffer: bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length) };
}

// The machine as web/quorvelin.js builds it; only the host's side differs.
const emulator = new V86({
  wasm_path: path.resolve(web, "v86.wasm"),
  memory_size: 64 << 20,
  vga_memory_size: 8 << 20,
  screen: { use_graphical_text: true },
  bios: file("bios.bin"),
  vga_bios: file("vgabios-stdvga.bin"),
  cdrom: file("quorvelinos.iso"),
  disable_mouse: true,
  disable_keyboard: true,
  disable_speaker: true,
  autostart: true,
});

const result = { started: null, mode: null, prompt: null, instructions: null };

emulator.add_listener("emulator-started", () => {
  result.started = seconds();
});
emulator.add_listener("screen-set-size", ([width]) => {
  if (width === modeWidth && result.mode === null) {
    result.mode = seconds();
    result.instructions = emulator.get_instruction_counter();
  }
});

// Row r of the cell buffer as text, as tests/system/kernel.py's shadow_rows
// reads it: one character and one attribute byte a cell, code 0 a space.
function rowText(cells, r) {
  const codes = Array.from({ length: COLS }, (_, c) => cells[(r * COLS + c) * 2] || 0x20);
  return String.fromCharCode(...codes).trimEnd();
}

function showsPrompt() {
  const cells = emulator.read_memory(shadowAddress, rows.length * COLS * 2);
  return rows.every((want, r) => rowText(cells, r) === want);
}

const poll = setInterval(() => {
  if (result.mode !== null && showsPrompt()) finish();
  else if (seconds() > timeoutSeconds) finish(`no prompt after ${timeoutSeconds} s`);
}, POLL_MS);

function finish(error) {
  clearInterval(poll);
  result.prompt = error ? null : seconds();
  console.log(JSON.stringify(error ? { error, ...result } : result));
  emulator.destroy().then(() => process.exit(error ? 1 : 0));
}
