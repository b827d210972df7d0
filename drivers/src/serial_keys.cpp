#include "serial_keys.h"

#include "keyboard.h"
#include "timer.h"

// The bytes a terminal sends for the keys that are no characters: Ctrl+C
// is ETX, Ctrl+L form feed.
static constexpr u8 CTRL_C = 0x03, BS = 0x08, LF = 0x0A, CTRL_L = 0x0C, CR = 0x0D, ESC = 0x1B, DEL = 0x7F;
static constexpr u8 CSI_INTRODUCER = '[', SS3_INTRODUCER = 'O';

// The arrows' make codes, behind the 0xE0 prefix as an extended key's.
static constexpr u8 SC_UP = 0x48, SC_LEFT = 0x4B, SC_RIGHT = 0x4D, SC_DOWN = 0x50;

static constexpr u32 PAUSE_TICKS = ms_to_ticks(SERIAL_ESC_PAUSE_MS);

// ---- the codes of a key ----------------------------------------------------

static void add(serial_keys_t& keys, u8 code) {
    if (keys.count < SERIAL_CODES_MAX) keys.codes[keys.count++] = code;
}

static void press(serial_keys_t& keys, u8 make) {
    add(keys, make);
    add(keys, make | SC_RELEASE);
}

static void press_extended(serial_keys_t& keys, u8 make) {
    add(keys, SC_PREFIX_E0);
    add(keys, make);
    add(keys, SC_PREFIX_E0);
    add(keys, make | SC_RELEASE);
}

static void press_with(serial_keys_t& keys, u8 modifier, u8 make) {
    add(keys, modifier);
    press(keys, make);
    add(keys, modifier | SC_RELEASE);
}

// The key of a printable character, with Shift where the line editor's
// shifted table has it: the same tables the editor turns keys back into
// characters with, so the two cannot disagree. Under Caps Lock a letter
// takes Shift the other way round, as the editor reads it.
static void press_character(serial_keys_t& keys, char c, bool caps_lock) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter && caps_lock) c = static_cast<char>(c ^ 0x20);
    for (u8 sc = 0; sc < SC_MAX; sc++) {
        if (sc_ascii[sc] == c) {
            press(keys, sc);
            return;
        }
    }
    for (u8 sc = 0; sc < SC_MAX; sc++) {
        if (sc_ascii_shift[sc] == c) {
            press_with(keys, SC_LEFT_SHIFT, sc);
            return;
        }
    }
}

// ---- sequences -------------------------------------------------------------

static bool is_printable(u8 byte) { return byte >= 0x20 && byte < DEL; }
// Inside a sequence: parameters (0x30-0x3F) and intermediates (0x20-0x2F)
// come before the final byte (0x40-0x7E), which ends it.
static bool is_final(u8 byte) { return byte >= 0x40 && byte < DEL; }

static u8 arrow(u8 final_byte) {
    switch (final_byte) {
        case 'A': return SC_UP;
        case 'B': return SC_DOWN;
        case 'C': return SC_RIGHT;
        case 'D': return SC_LEFT;
        default: return 0;
    }
}

// The sequence ends with its final byte: an arrow when it is one and
// carries no parameters (a modified arrow, ESC [ 1 ; 5 C, is not ours).
static void end_sequence(serial_decoder_t& decoder, serial_keys_t& keys, u8 final_byte) {
    const u8 sc = decoder.parameters ? 0 : arrow(final_byte);
    if (sc != 0) press_extended(keys, sc);
    decoder.state = serial_state_t::ground;
}

// A pending ESC or sequence whose pause has run out: the ESC was the Esc
// key, a sequence cut short is dropped.
static void end_pause(serial_decoder_t& decoder, serial_keys_t& keys, u32 tick) {
    if (decoder.state == serial_state_t::ground || !ticks_passed(tick, decoder.last_tick, PAUSE_TICKS)) return;
    if (decoder.state == serial_state_t::escape) press(keys, SC_ESC);
    decoder.state = serial_state_t::ground;
}

// ---- bytes -----------------------------------------------------------------

static void start_escape(serial_decoder_t& decoder, u32 tick) {
    decoder.state = serial_state_t::escape;
    decoder.last_tick = tick;
}

static void take_ground(serial_decoder_t& decoder, serial_keys_t& keys, u8 byte, u32 tick) {
    const bool lf_of_cr_lf = byte == LF && decoder.after_cr;
    decoder.after_cr = byte == CR;
    if (is_printable(byte)) {
        press_character(keys, static_cast<char>(byte), decoder.caps_lock);
    } else if (byte == CR || (byte == LF && !lf_of_cr_lf)) {
        press(keys, SC_ENTER);
    } else if (byte == DEL || byte == BS) {
        press(keys, SC_BACKSPACE);
    } else if (byte == CTRL_C) {
        press_with(keys, SC_CTRL, SC_C);
    } else if (byte == CTRL_L) {
        keys.redraw = true;
    } else if (byte == ESC) {
        start_escape(decoder, tick);
    }
}

// After ESC: [ or O opens a sequence; anything else means the ESC was the
// Esc key, and the byte is a key of its own.
static void take_after_escape(serial_decoder_t& decoder, serial_keys_t& keys, u8 byte, u32 tick) {
    if (byte == CSI_INTRODUCER || byte == SS3_INTRODUCER) {
        decoder.state = serial_state_t::sequence;
        decoder.parameters = false;
        decoder.last_tick = tick;
        return;
    }
    press(keys, SC_ESC);
    decoder.state = serial_state_t::ground;
    take_ground(decoder, keys, byte, tick);
}

// A byte that has no place in a sequence (a control byte, or one from
// 0x7F) drops the sequence so far and counts as itself: a terminal that
// broke off a sequence must not swallow the line typed after it.
static void take_in_sequence(serial_decoder_t& decoder, serial_keys_t& keys, u8 byte, u32 tick) {
    if (is_final(byte)) {
        end_sequence(decoder, keys, byte);
    } else if (is_printable(byte)) {
        decoder.parameters = true;
        decoder.last_tick = tick;
    } else {
        decoder.state = serial_state_t::ground;
        take_ground(decoder, keys, byte, tick);
    }
}

serial_keys_t serial_decode_byte(serial_decoder_t& decoder, u8 byte, u32 tick) {
    serial_keys_t keys{};
    end_pause(decoder, keys, tick);
    switch (decoder.state) {
        case serial_state_t::ground: take_ground(decoder, keys, byte, tick); break;
        case serial_state_t::escape: take_after_escape(decoder, keys, byte, tick); break;
        case serial_state_t::sequence: take_in_sequence(decoder, keys, byte, tick); break;
    }
    return keys;
}

serial_keys_t serial_decode_tick(serial_decoder_t& decoder, u32 tick) {
    serial_keys_t keys{};
    end_pause(decoder, keys, tick);
    return keys;
}

// ---- the kernel's entry points ---------------------------------------------

// A full-screen program sees only the latest code, once per wake-up: a key
// whose make and release came in one call would never be seen down. So
// each call hands on its codes up to the last make and keeps the releases
// after it (at most a key's release, its modifier's and Esc's) for the
// next call, the next tick at the latest; a call with no make of its own
// hands them all on.
struct serial_codes_t {
    int count;
    u8 codes[2 * SERIAL_CODES_MAX];
};
static serial_codes_t held;  // the releases kept from the last call

// The codes to hand on now: the held ones, then this call's up to its last
// make; the rest are held. Taken whole before any is handed on: an Enter
// may run a program that lets the next bytes in, nested, and they must
// find the decoder and the held codes past this call.
static serial_codes_t take_due(const serial_keys_t& keys) {
    serial_codes_t due = held;
    held.count = 0;
    int due_count = due.count + keys.count;
    for (int i = 0; i < keys.count; i++) due.codes[due.count++] = keys.codes[i];
    for (int i = due.count - 1; i >= 0; i--) {
        if (sc_is_press(due.codes[i])) {
            due_count = i + 1;
            break;
        }
    }
    for (int i = due_count; i < due.count; i++) held.codes[held.count++] = due.codes[i];
    due.count = due_count;
    return due;
}

// One decoder for the one serial console.
static serial_decoder_t decoder;

void serial_keys_byte(u8 byte, u32 tick) {
    decoder.caps_lock = keyboard_caps_lock() != 0;
    const serial_keys_t keys = serial_decode_byte(decoder, byte, tick);
    const serial_codes_t due = take_due(keys);
    for (int i = 0; i < due.count; i++) keyboard_handle_scancode(due.codes[i]);
    if (keys.redraw) serial_redraw_all();
}

// The tick hands on releases and the lone Esc, none of which starts a
// command, so the editor takes every code it is given.
void serial_keys_tick(u32 tick) {
    const serial_codes_t due = take_due(serial_decode_tick(decoder, tick));
    for (int i = 0; i < due.count; i++) keyboard_handle_scancode_unless_command(due.codes[i]);
}
