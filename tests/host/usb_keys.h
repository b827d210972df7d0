#pragma once
// Typing on the fake USB keyboard (tests/host/fakes/fake_xhci.h): boot
// reports of the keys the tests press, and a keyboard brought up on port 1
// of a fake controller.
#include <gtest/gtest.h>

#include <initializer_list>

#include "fake_arch.h"
#include "fake_xhci.h"
#include "keyboard.h"
#include "usb_keyboard.h"

namespace usb_keys {

constexpr u8 LCTRL = 0x01, LSHIFT = 0x02;
constexpr u8 ENTER = 0x28, ESC = 0x29, BACKSPACE = 0x2A, SPACE = 0x2C, KEY_C = 0x06;
constexpr int KEYBOARD_PORT = 1;

inline u8 usage_of(char c) {
    if (c >= 'a' && c <= 'z') return static_cast<u8>(0x04 + c - 'a');
    if (c >= '1' && c <= '9') return static_cast<u8>(0x1E + c - '1');
    if (c == '0') return 0x27;
    if (c == ' ') return SPACE;
    if (c == '\n') return ENTER;
    ADD_FAILURE() << "no key for " << c;
    return 0;
}

// The usage of the key whose PS/2 make code is `sc` (Ctrl is a modifier).
inline u8 usage_of_code(u8 sc) { return sc == SC_ESC ? ESC : usage_of(sc_ascii[sc]); }

inline fake::report_t report(u8 modifiers, std::initializer_list<u8> usages = {}) {
    fake::report_t r{modifiers, 0, 0, 0, 0, 0, 0, 0};
    size_t i = 2;
    for (u8 u : usages) r[i++] = u;
    return r;
}

// Ticks enough for a device plugged in to come up: the connect's 100 ms
// debounce, the reset and its recovery, the recovery after its address.
constexpr int BRING_UP_TICKS = 20;

// The controller with a keyboard on port 1 (unless `keyboard` is false),
// the driver started, and ticks enough for it to come up.
inline void start(const fake::xhci_options_t& options = {}, bool keyboard = true) {
    fake::xhci().attach(options);
    if (keyboard) fake::xhci().plug(KEYBOARD_PORT, fake::boot_keyboard());
    usb_keyboard_init();
    fake::timer_tick(BRING_UP_TICKS);
}

}  // namespace usb_keys
