#pragma once
// The key codes every keyboard speaks here: scan-code set 1, as a PS/2
// keyboard sends it through the controller's translation, and as the USB
// driver turns a boot keyboard's reports into.
#include "types.h"

// Keys with a meaning of their own, by their make code.
constexpr u8 SC_ESC = 0x01;
constexpr u8 SC_BACKSPACE = 0x0E;
constexpr u8 SC_ENTER = 0x1C;
constexpr u8 SC_CTRL = 0x1D;
constexpr u8 SC_LEFT_SHIFT = 0x2A;
constexpr u8 SC_C = 0x2E;
constexpr u8 SC_RIGHT_SHIFT = 0x36;
constexpr u8 SC_SPACE = 0x39;
constexpr u8 SC_CAPS_LOCK = 0x3A;

// A release is its key's make code with this bit set.
constexpr u8 SC_RELEASE = 0x80;
// The bytes that come before the codes of the extended keys (the arrows,
// the right-hand Ctrl and Alt, ...) and before Pause's. Both have the
// release bit set, so they count as no press.
constexpr u8 SC_PREFIX_E0 = 0xE0;
constexpr u8 SC_PREFIX_E1 = 0xE1;

// Whether `sc` is a key going down: 0 (an empty slot), releases and
// prefixes are not.
constexpr bool sc_is_press(u8 sc) { return sc != 0 && sc < SC_RELEASE; }
