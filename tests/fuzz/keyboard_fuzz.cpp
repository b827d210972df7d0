// libFuzzer harness for the keyboard driver with the shell behind it: each
// input byte is a scan code delivered through IRQ 1, except 0xFF, which
// toggles raw mode (as full-screen programs do). After every key the line
// buffer holds nothing past the typed text (no byte after its first zero)
// and the cursor is an even offset on the 80 x 25 screen.
// The picture program is art_without_picture.cpp's.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../host/devices.h"
#include "arch.h"
#include "fake_arch.h"
#include "isr.h"
#include "kernel/art.h"
#include "kernel/ramfs.h"
#include "keyboard.h"
#include "keyboard_test_hooks.h"
#include "screen.h"

namespace {
void check(uint8_t sc) {
    // Runs after every key, so it uses the C library's word-wise scans
    // rather than a byte loop: the same check, a fraction of the time.
    static const char zeros[256] = {};
    const char* line = keyboard_test_line();
    size_t typed = strnlen(line, 256);
    if (memcmp(line + typed, zeros, 256 - typed) != 0) {
        size_t i = typed;
        while (line[i] == 0) i++;
        fprintf(stderr, "keyboard_fuzz: byte %zu past the typed text after 0x%02x\n", i, sc);
        abort();
    }
    int off = get_cursor_offset();
    if (off < 0 || off > 3998 || off % 2) {
        fprintf(stderr, "keyboard_fuzz: cursor offset %d after 0x%02x\n", off, sc);
        abort();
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
    int raw = 0;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0xFF) {
            raw = !raw;
            keyboard_set_raw_mode(raw);
            continue;
        }
        fake::key(data[i]);
        keyboard_clear_cancel();
        check(data[i]);
    }
    if (raw) keyboard_set_raw_mode(0);
    return 0;
}
