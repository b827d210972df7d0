#pragma once
// PS/2 keyboard, scan-code set 1.
#include "types.h"

// Length of the translation tables: make codes 0x00-0x39.
constexpr int SC_MAX = 58;

// Character of each make code without and with Shift; 0 = no character.
extern const char sc_ascii[SC_MAX];
extern const char sc_ascii_shift[SC_MAX];

// The cancel request: raised by Ctrl+C, watched by delays and full-screen
// programs, cleared only by keyboard_clear_cancel.
int keyboard_cancel_requested();
void keyboard_clear_cancel();
void keyboard_request_cancel();
