#include "kernel/tty.h"

#include "screen.h"

// Light grey on black: the colour of the early terminal.
static constexpr u8 TERMINAL_ATTR = 0x07;

void terminal_initialize() {
    for (int offset = 0; offset < SCREEN_BYTES; offset += 2) {
        vga_shadow[offset] = ' ';
        vga_shadow[offset + 1] = TERMINAL_ATTR;
    }
}
