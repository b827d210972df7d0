#pragma once
// What the USB fuzzers share: a fresh machine with one controller for each
// input, and the check after every operation.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "../host/devices.h"
#include "fake_arch.h"
#include "fake_xhci.h"
#include "keyboard.h"
#include "keyboard_test_hooks.h"
#include "screen.h"

namespace usb_fuzz {

// Devices reset, a halt ticks the clock and asks for a cancel (so a program
// started by a typed command ends), and a controller attached as the
// input's first byte says: its interrupt line or none, 32- or 64-byte
// contexts.
inline fake::xhci_t& start_machine(uint8_t options) {
    start_devices();
    auto& m = fake::machine();
    m.hlt_budget = 1'000'000'000;
    m.on_hlt = [] {
        fake::timer_tick();
        keyboard_request_cancel();
    };
    m.on_spin = m.on_hlt;
    auto& hc = fake::xhci();
    hc.attach({.irq_line = static_cast<u8>(options & 1 ? 11 : 0xFF), .context_64 = (options & 2) != 0});
    return hc;
}

// However the controller or its devices lie, the driver's own writes stay
// sane (no fault of the fake whose text holds one of `drivers_own`), and
// the line editor behind it holds only its typed text with the cursor on
// the screen.
inline void check(const char* fuzzer, int op, std::initializer_list<const char*> drivers_own) {
    for (const std::string& fault : fake::xhci().faults) {
        for (const char* what : drivers_own) {
            if (fault.find(what) == std::string::npos) continue;
            std::fprintf(stderr, "%s: after operation %d: %s\n", fuzzer, op, fault.c_str());
            std::abort();
        }
    }
    fake::xhci().faults.clear();
    static const char zeros[256] = {};
    const char* line = keyboard_test_line();
    size_t typed = strnlen(line, 256);
    int off = get_cursor_offset();
    if (std::memcmp(line + typed, zeros, 256 - typed) != 0 || off < 0 || off > 3998 || off % 2) {
        std::fprintf(stderr, "%s: line buffer or cursor (%d) broken after operation %d\n", fuzzer, off, op);
        std::abort();
    }
}

}  // namespace usb_fuzz
