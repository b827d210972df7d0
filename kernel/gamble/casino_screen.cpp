// The balance line and the keys of every casino screen: waiting for a key
// press while the tick and the keyboard interrupt nest in.
#include "arch.h"
#include "gamble_internal.h"
#include "keyboard.h"
#include "screen.h"
#include "stdio.h"
#include "string.h"

// ---- Drawing ----------------------------------------------------------------

// Right-aligned so that it ends in column 78, whatever the number of digits.
void draw_balance() {
    char number[11];
    u32_to_ascii(coins, number);
    const int digits = static_cast<int>(strlen(number));
    write_str(64 - digits, 0, "Balance: ", VGA_COLOR_LIGHT_BROWN);
    write_str(73 - digits, 0, number, VGA_COLOR_LIGHT_BROWN);
    write_str(73, 0, " coins", VGA_COLOR_LIGHT_BROWN);
}

// ---- Keys -------------------------------------------------------------------

// Held down to change other keys, never pressed for themselves. Alt changes
// nothing here, so it counts as a key.
static bool is_modifier(u8 sc) {
    return sc == SC_CTRL || sc == SC_LEFT_SHIFT || sc == SC_RIGHT_SHIFT || sc == SC_CAPS_LOCK;
}

// The next key press, or 0 once Ctrl+C is pending.
u8 wait_press() {
    for (;;) {
        if (keyboard_cancel_requested()) return 0;
        u8 sc = keyboard_poll_scancode();
        if (sc_is_press(sc) && !is_modifier(sc)) return sc;
        arch_hlt();
    }
}

// A key struck while the reveal was still playing was struck blind: it does
// not count, only a fresh press does.
void wait_any_key() {
    keyboard_poll_scancode();
    wait_press();
}
