#pragma once
// Keys typed at a terminal on the serial line: its bytes become set-1 scan
// codes, a make and a release per key, which go to the line editor as a
// PS/2 keyboard's do. Printable ASCII, Enter (CR, LF, or CR LF as one),
// Backspace (DEL or BS), Ctrl+C, Esc and the arrows; Ctrl+L asks the
// terminal to be redrawn. Whatever else a terminal sends (other control
// bytes, bytes from 0x80, escape sequences of keys the system has no use
// for) is dropped whole, never typed as stray characters.
#include "types.h"

// What one byte or one tick turns into: the codes of at most two keys (an
// Esc that ends with the byte after it, and that byte's key with Shift or
// Ctrl around it), and whether the terminal asked for a redraw.
constexpr int SERIAL_CODES_MAX = 6;
struct serial_keys_t {
    u8 count;
    u8 codes[SERIAL_CODES_MAX];
    bool redraw;
};

// Where the decoder stands between bytes: a few bytes, whatever comes.
enum class serial_state_t : u8 {
    ground,    // between keys
    escape,    // after ESC: a sequence, or Esc alone once the pause ends
    sequence,  // after ESC [ or ESC O, up to the final byte
};
struct serial_decoder_t {
    serial_state_t state;
    bool parameters;  // the sequence carries parameters: no key of ours
    bool after_cr;    // an LF now ends the same line as the CR did
    bool caps_lock;   // the editor's Caps Lock: a capital letter then needs no Shift
    u32 last_tick;    // when the pending ESC or sequence last moved on
};

// A terminal sends a key's sequence at once; an ESC with nothing after it
// for this long was the Esc key.
constexpr u32 SERIAL_ESC_PAUSE_MS = 50;

// The decoding itself, free of the keyboard: the codes of `byte`, received
// at `tick`, or of the tick alone (the lone Esc whose pause has ended).
serial_keys_t serial_decode_byte(serial_decoder_t& decoder, u8 byte, u32 tick);
serial_keys_t serial_decode_tick(serial_decoder_t& decoder, u32 tick);

// The serial port's receive interrupt, for each byte (interrupts off, as in
// the PS/2 keyboard's: an Enter runs its command inside this call).
void serial_keys_byte(u8 byte, u32 tick);
// Every tick: ends a lone Esc once its pause is over.
void serial_keys_tick(u32 tick);

// The output side of the serial console: draws the whole screen afresh on
// the terminal. Provided by the serial port's driver.
void serial_redraw_all();
