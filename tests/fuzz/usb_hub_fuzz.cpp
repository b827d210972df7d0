// libFuzzer harness for the USB driver's hubs, against the fake controller
// of the host tests. Each input starts a fresh controller with a hub on
// root port 1 built as its first bytes say (speed, ports, think time,
// power-on-to-good time), the driver started, then 8-byte operations:
// devices plugged in and pulled out anywhere below it (keyboards of each
// speed, hubs of each kind, a mouse, a keyboard that never answers), a
// hub's port status and change bits overwritten with whatever the input
// says and announced through its status change endpoint (a hub that lies),
// a byte of a device's descriptors changed before it is looked at, reports,
// halted endpoints, ticks, the controller's interrupt, the idle loop.
//
// However the hubs lie, the driver's own writes must stay sane (the fake's
// faults about rings, ports, contexts; routes no deeper than five hubs;
// hub requests only to configured hubs and their ports in range, after
// their power is good), and the line editor behind it must hold only its
// typed text with the cursor on the screen. ASan and UBSan watch the rest.
#include <cstdint>
#include <string>

#include "arch.h"
#include "kernel/ramfs.h"
#include "usb_fuzz.h"
#include "usb_keyboard.h"

namespace {

// Faults that no device or hub can excuse: the driver's own writes gone
// wrong. (A hub that lies about a port may well lead the driver to address
// a device in the wrong state or at the wrong speed; that is the hub's.)
void check(int op) {
    usb_fuzz::check(
        "usb_hub_fuzz", op,
        {"misaligned", "above 4 GiB", "outside the ring", "port disabled by a write", "power switched off",
         "takes none", "while running", "while the controller resets", "more slots enabled", "deeper than 5",
         "SET_HUB_DEPTH beyond", "out of range", "before the hub is configured", "before its power was good",
         "goes on after its end", "ring of links", "without a setup stage", "not 8 immediate bytes"});
}

constexpr uint8_t HUB_SPEEDS[] = {1, 3, 4};

fake::hub_options_t hub_options(const uint8_t* b) {
    fake::hub_options_t o;
    o.speed = HUB_SPEEDS[b[0] % 3];
    o.ports = 1 + b[1] % 15;
    o.think_time = b[0] >> 2 & 3;
    o.power_on_to_good = b[2];
    return o;
}

fake::usb_device_t device(const uint8_t* b) {
    switch (b[0] % 6) {
        case 0: return fake::boot_keyboard(static_cast<u8>(1 + b[1] % 3));  // full, low or high speed
        case 1: return fake::usb_hub(hub_options(b + 1));
        case 2: return fake::boot_mouse();
        case 3: return fake::composite_keyboard(b[1] % 4);
        case 4: {
            auto silent = fake::boot_keyboard(1);
            silent.answers = false;
            return silent;
        }
        default: return fake::boot_keyboard(3, 1 + b[1] % 3, b[2]);
    }
}

// A place below the hub on root port 1: its port, then up to three more
// tiers, each port 1-4.
std::string path(uint8_t b) {
    std::string p = "1";
    for (int tier = 0, depth = 1 + b % 4; tier < depth; tier++, b /= 4) p += "." + std::to_string(1 + b % 4);
    return p;
}

// A hub that says whatever the input says about one of its ports, and
// says that something changed.
void lie(const uint8_t* b) {
    auto& hc = fake::xhci();
    const std::string at = path(b[0]);
    fake::hub_port_t* port = hc.hub_port(at);
    if (port == nullptr) return;
    port->status = static_cast<u16>(b[1] | b[2] << 8);
    port->change = static_cast<u16>(b[3] | b[4] << 8);
    const std::string hub = at.substr(0, at.rfind('.'));
    if (fake::usb_device_t* h = hc.device(hub)) h->status_fresh = true;
}

// A byte of a device's descriptors changed: the device descriptor's or the
// configuration's, as a device not yet looked at would give them.
void mangle(const uint8_t* b) {
    fake::usb_device_t* d = fake::xhci().device(path(b[0]));
    if (d == nullptr) return;
    std::vector<u8>& bytes = b[1] & 1 ? d->configuration : d->device_descriptor;
    if (!bytes.empty()) bytes[b[2] % bytes.size()] = b[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool booted = false;
    if (!booted) {
        booted = true;
        ramfs_init();
    }
    if (size < 4) return 0;
    auto& hc = usb_fuzz::start_machine(data[0]);
    hc.plug(1, fake::usb_hub(hub_options(data + 1)));
    usb_keyboard_init();
    fake::timer_tick();
    check(-1);
    for (size_t at = 4; at + 8 <= size; at += 8) {
        const uint8_t* b = data + at;
        switch (b[0] % 9) {
            case 0: fake::timer_tick(1 + b[1] % 16); break;
            case 1: hc.plug(path(b[1]), device(b + 2)); break;
            case 2: hc.unplug(path(b[1])); break;
            case 3: hc.report(path(b[1]), {b[2], 0, b[3], b[4], b[5], b[6], b[7], 0}); break;
            case 4: lie(b + 1); break;
            case 5: mangle(b + 1); break;
            case 6: hc.halt_reports(path(b[1]), b[2] & 1 ? 6 : 4); break;
            case 7: hc.interrupt_if_asserted(); break;
            default:
                usb_keyboard_idle();
                arch_cli();
                break;
        }
        keyboard_clear_cancel();
        check(b[0] % 9);
        if (hc.events_unread() >= 48) fake::timer_tick();
    }
    keyboard_set_raw_mode(0);
    return 0;
}
