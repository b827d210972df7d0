// libFuzzer harness for the xHCI driver's event handling, against the fake
// controller of the host tests with a keyboard on port 1. Each input starts
// a fresh controller and driver, then runs 8-byte operations: an event
// posted with whatever it says (a completion of a command never given, a
// transfer on a slot that does not exist, a port out of range, a pointer
// into the driver's memory or a real TRB's, any completion code), a stale
// event left with the old cycle bit, a tick, a device plugged in or pulled
// out, a report, the controller's interrupt, the idle loop.
//
// A controller that lies may lead the driver astray, but never out of its
// rings and memory: after every operation the driver's writes to the
// controller must be sane (the fake's faults about alignment, the event
// ring's dequeue pointer, the ports' write-one-to-act bits), and the line
// editor behind it must hold only its typed text with the cursor on the
// screen. ASan and UBSan watch everything else.
#include <cstdint>

#include "arch.h"
#include "kernel/ramfs.h"
#include "usb_fuzz.h"
#include "usb_keyboard.h"

namespace {

// Faults that no event can excuse: the driver's own writes gone wrong.
void check(int op) {
    usb_fuzz::check("xhci_events_fuzz", op,
                    {"misaligned", "above 4 GiB", "outside the ring", "port disabled by a write", "power switched off",
                     "takes none", "while running", "while the controller resets", "more slots enabled"});
}

fake::usb_device_t device(uint8_t kind) {
    switch (kind % 5) {
        case 0: return fake::boot_keyboard();
        case 1: return fake::boot_keyboard(1, 2, 10, true);
        case 2: return fake::boot_mouse();
        case 3: return fake::usb_hub();
        default: {
            auto silent = fake::boot_keyboard(2);
            silent.answers = false;
            return silent;
        }
    }
}

constexpr uint32_t EVENT_TYPES[] = {32, 33, 34};  // transfer, command completion, port status change

void post(const uint8_t* b, bool stale) {
    auto& hc = fake::xhci();
    uint32_t type = (b[1] & 3) < 3 ? EVENT_TYPES[b[1] & 3] : b[1] >> 2;
    uint32_t control = type << 10 | static_cast<uint32_t>(b[3] & 31) << 16 | static_cast<uint32_t>(b[2] & 7) << 24;
    uint32_t status = static_cast<uint32_t>(b[4]) << 24 | (b[7] & 0x0F);
    uint32_t pointer = 0;
    switch (b[5] & 3) {
        case 0: pointer = fake::XHCI_DMA_PHYS + ((b[6] | b[7] << 8) & 0x3FFF) * 16u; break;
        case 1: pointer = static_cast<uint32_t>(b[6]) << 24; break;  // a port number
        case 2: pointer = static_cast<uint32_t>(b[5] & 0xFC) << 24 | b[6] << 8 | b[7]; break;
        default: pointer = static_cast<uint32_t>(b[6] & 1 ? hc.last_command : hc.last_transfer); break;
    }
    uint32_t high = (b[5] & 0x80) && (b[5] & 3) != 3 ? 1u : 0u;
    if (stale) {
        hc.post_stale(pointer, high, status, control);
    } else {
        hc.post(pointer, high, status, control);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool booted = false;
    if (!booted) {
        booted = true;
        ramfs_init();
    }
    if (size < 1) return 0;
    auto& hc = usb_fuzz::start_machine(data[0]);
    hc.plug(1, fake::boot_keyboard());
    usb_keyboard_init();
    fake::timer_tick();
    check(-1);
    for (size_t at = 1; at + 8 <= size; at += 8) {
        const uint8_t* b = data + at;
        switch (b[0] % 8) {
            case 0: post(b, false); break;
            case 1: fake::timer_tick(1 + b[1] % 4); break;
            case 2: hc.plug(b[2] % 4 + 1, device(b[1])); break;
            case 3: hc.unplug(b[1] % 4 + 1); break;
            case 4: hc.report(b[1] % 4 + 1, {b[2], 0, b[3], b[4], b[5], b[6], b[7], 0}); break;
            case 5: hc.interrupt_if_asserted(); break;
            case 6:
                usb_keyboard_idle();
                arch_cli();
                break;
            default: post(b, true); break;
        }
        keyboard_clear_cancel();
        check(b[0] % 8);
        // A lying controller still does not overrun its own event ring: the
        // driver reads at most a ring's worth at a time, so a tick comes
        // before the ring fills.
        if (hc.events_unread() >= 48) fake::timer_tick();
    }
    keyboard_set_raw_mode(0);
    return 0;
}
