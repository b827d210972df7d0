// libFuzzer harness for the keys of the serial console: each input byte
// from 0xF8 lets 1 to 8 ticks pass (0xF8 one, 0xFF eight), every other
// byte comes from the terminal, at the current tick, into the line editor
// with the shell behind it (a program it starts ends at its first wait).
//
// A decoder of its own, fed the same bytes and ticks, checks the codes:
// they parse as set 1 (0xE0 before a key's code, a release only of a key
// that is down, no make of one that is), and each byte or tick leaves every
// key released, Shift and Ctrl included. A printable byte types exactly its
// character where the line has room. The codes held back for the next call
// stay a key's releases, two at most.
// The picture program is art_without_picture.cpp's.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "../host/devices.h"
#include "fake_arch.h"
#include "kernel/ramfs.h"
#include "keyboard.h"
#include "screen.h"
#include "serial_keys.h"
#include "serial_keys_test_hooks.h"

namespace {

constexpr uint8_t FIRST_GAP = 0xF8;
constexpr int HELD_MAX = 2;

[[noreturn]] void fail(const char* what, uint8_t byte) {
    fprintf(stderr, "serial_keys_fuzz: %s (byte 0x%02x)\n", what, byte);
    abort();
}

// Which keys are down, the extended ones apart.
struct set1_reader {
    bool down[2][128] = {};
    void read(const serial_keys_t& keys, uint8_t byte) {
        for (int i = 0; i < keys.count; i++) {
            const bool extended = keys.codes[i] == 0xE0;
            if (extended && ++i == keys.count) fail("0xE0 with no code after it", byte);
            const uint8_t code = keys.codes[i];
            if (code == 0 || code == 0xE0 || code == 0xE1) fail("not a key's code", byte);
            bool& key = down[extended][code & 0x7F];
            if (sc_is_press(code) == key) fail(key ? "make of a key already down" : "release of a key not down", byte);
            key = !key;
        }
        for (const auto& half : down)
            for (bool key : half)
                if (key) fail("a key left down", byte);
    }
};

serial_decoder_t shadow;
set1_reader reader;

// The codes of a printable byte between keys: its key, with Shift where
// the editor's tables put the character.
void check_character(const serial_keys_t& keys, uint8_t byte) {
    const bool shift = keys.count == 4 && keys.codes[0] == SC_LEFT_SHIFT;
    const uint8_t sc = keys.codes[shift ? 1 : 0];
    if ((keys.count != 2 && !shift) || sc >= SC_MAX) fail("printable byte is no key", byte);
    if ((shift ? sc_ascii_shift : sc_ascii)[sc] != static_cast<char>(byte)) fail("key of another character", byte);
}

void check_held(uint8_t byte) {
    u8 held[2 * SERIAL_CODES_MAX];
    const int count = serial_keys_test_held(held);
    if (count > HELD_MAX) fail("too many codes held", byte);
    for (int i = 0; i < count; i++)
        if (sc_is_press(held[i])) fail("a make held back", byte);
}

void pass_ticks(int count) {
    for (int i = 0; i < count; i++) {
        fake::timer_tick();
        reader.read(serial_decode_tick(shadow, get_tick()), 0);
        check_held(0);
    }
}

void receive(uint8_t byte) {
    const bool printable = byte >= 0x20 && byte < 0x7F;
    const bool between_keys = shadow.state == serial_state_t::ground;
    const serial_keys_t keys = serial_decode_byte(shadow, byte, get_tick());
    reader.read(keys, byte);
    if (printable && between_keys) check_character(keys, byte);

    const int row = get_offset_row(get_cursor_offset()), col = get_offset_col(get_cursor_offset());
    serial_keys_byte(byte, get_tick());
    check_held(byte);
    // The editor types from the column after the prompt, up to the last
    // but one of the row (the last one's character moves the cursor down).
    if (printable && between_keys && col >= 2 && col < VGA_WIDTH - 1) {
        if (char_at(col, row) != byte) fail("the line shows another character", byte);
        if (get_cursor_offset() != get_offset(col + 1, row)) fail("the cursor did not move on by one", byte);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool booted = false;
    if (!booted) {
        booted = true;
        start_devices();
        ramfs_init();
    }
    start_fuzz_input(1'000'000'000);
    for (size_t i = 0; i < size; i++) {
        if (data[i] >= FIRST_GAP)
            pass_ticks(data[i] - FIRST_GAP + 1);
        else
            receive(data[i]);
        keyboard_clear_cancel();
    }
    return 0;
}
