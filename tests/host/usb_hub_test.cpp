// USB keyboards behind hubs on a fake xHCI controller (tests/host/fakes/
// fake_xhci): hubs of every speed brought up and their ports looked at,
// keyboards on them addressed by route string with the transaction
// translator a low- or full-speed one needs, up to the five tiers USB
// allows; hubs and keyboards plugged in and pulled out while it runs.
// Devices are named by path as QEMU names them: "1.2" is port 2 of the hub
// on root port 1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console.h"
#include "devices.h"
#include "fake_arch.h"
#include "fake_xhci.h"
#include "kernel/ramfs.h"
#include "usb_keyboard.h"
#include "usb_keys.h"

namespace {

using usb_keys::LSHIFT, usb_keys::report, usb_keys::usage_of;

// Ticks enough for a hub to come up and a device on one of its ports to
// follow (the hub's own bring-up, its ports' power-good time, the device's
// debounce, reset and address), with room to spare; a tier more per hub.
constexpr int HUB_TICKS = 100;

class UsbHub : public ::testing::Test {
  protected:
    fake::xhci_t& hc = fake::xhci();

    void SetUp() override { restart(); }

    void restart() {
        fake::reload_kernel();
        start_devices();
        ramfs_init();
        kprint("> ");
    }

    // The driver started on what the controller has, and given `ticks`.
    void boot(int ticks = HUB_TICKS) {
        usb_keyboard_init();
        fake::timer_tick(ticks);
    }

    void type(const std::string& path, const std::string& text, u8 modifiers = 0) {
        for (char c : text) {
            hc.report(path, report(modifiers, {usage_of(c)}));
            hc.report(path, report(modifiers));
        }
    }

    std::string input_row(int row = 0) {
        std::string r = console::row(row);
        return r.substr(0, r.find_last_not_of(' ') + 1);
    }

    const fake::slot_state_t& slot(const std::string& path) { return hc.slots[hc.slot_of(path)]; }

    // PS/2 'b': whether Shift is still down on the USB side shows in its case.
    void ps2_b() {
        fake::key(0x30);
        fake::key(0xB0);
    }
};

// `hubs` hubs one below the other on their port 1, `last` on the last one's
// `port`.
fake::usb_device_t chain(int hubs, fake::usb_device_t last, int port = 1, const fake::hub_options_t& options = {}) {
    if (hubs == 0) return last;
    fake::usb_device_t hub = fake::usb_hub(options);
    hub.plug(hubs == 1 ? port : 1, chain(hubs - 1, std::move(last), port, options));
    return hub;
}

}  // namespace

// A keyboard on a hub types, whatever the hub and the keyboard: the slot
// context says where it is (root port, route string, speed) and, for a low-
// or full-speed keyboard behind a high-speed hub, which hub's transaction
// translator and which of its ports it goes through; the hub's own slot
// says it is a hub, with its ports and its TT think time.
TEST_F(UsbHub, AKeyboardBehindAHubTypes) {
    const struct {
        const char* what;
        fake::hub_options_t hub;
        u8 keyboard_speed;
        int port;
        bool translated;  // through the hub's TT
    } cases[] = {
        {"full-speed hub, full-speed keyboard (QEMU's)", {.speed = 1, .ports = 8}, 1, 2, false},
        {"full-speed hub, low-speed keyboard", {.speed = 1}, 2, 1, false},
        {"high-speed hub, low-speed keyboard", {.speed = 3}, 2, 3, true},
        {"high-speed hub, full-speed keyboard", {.speed = 3, .think_time = 2}, 1, 4, true},
        {"high-speed hub, high-speed keyboard", {.speed = 3, .think_time = 3}, 3, 1, false},
        {"high-speed hub with a TT per port, full-speed keyboard", {.speed = 3, .multi_tt = true}, 1, 2, true},
        {"high-speed hub of 7 ports, keyboard on the last", {.speed = 3, .ports = 7}, 3, 7, false},
        {"high-speed hub of 15 ports, keyboard on the last", {.speed = 3, .ports = 15}, 2, 15, true},
        {"SuperSpeed hub, SuperSpeed keyboard", {.speed = 4}, 4, 2, false},
    };
    for (const auto& c : cases) {
        restart();
        hc.attach();
        hc.plug(3, fake::usb_hub(c.hub));
        const std::string at = "3." + std::to_string(c.port);
        hc.plug(at, fake::boot_keyboard(c.keyboard_speed));
        boot();
        type(at, "ok");
        EXPECT_EQ(input_row(), "> ok") << c.what;
        EXPECT_EQ(hc.faults, std::vector<std::string>{}) << c.what;
        ASSERT_NE(hc.slot_of("3"), 0) << c.what;
        ASSERT_NE(hc.slot_of(at), 0) << c.what;
        const auto& hub = slot("3");
        EXPECT_TRUE(hub.hub) << c.what;
        EXPECT_EQ(hub.hub_ports, c.hub.ports) << c.what;
        if (c.hub.speed == 3) EXPECT_EQ(hub.think_time, c.hub.think_time) << c.what;
        const auto& keyboard = slot(at);
        EXPECT_EQ(keyboard.port, 3) << c.what;
        EXPECT_EQ(keyboard.route, static_cast<u32>(c.port)) << c.what;
        EXPECT_EQ(keyboard.speed, c.keyboard_speed) << c.what;
        EXPECT_FALSE(keyboard.hub) << c.what;
        EXPECT_EQ(keyboard.tt_hub_slot, c.translated ? hc.slot_of("3") : 0) << c.what;
        EXPECT_EQ(keyboard.tt_port, c.translated ? c.port : 0) << c.what;
        EXPECT_EQ(hc.device(at)->protocol, 0) << c.what;  // boot protocol
        EXPECT_TRUE(hc.hub_port(at)->powered) << c.what;
    }
}

// Two tiers: a full-speed hub on a high-speed one, a low-speed keyboard on
// it going through the high-speed hub's TT at the port towards the
// full-speed hub; a high-speed keyboard beside it on the high-speed hub;
// and a SuperSpeed hub on a SuperSpeed hub, told its depth.
TEST_F(UsbHub, KeyboardsBehindTwoHubsType) {
    hc.attach();
    hc.plug(2, fake::usb_hub({.speed = 3}));
    hc.plug("2.3", fake::usb_hub({.speed = 1}));
    hc.plug("2.3.2", fake::boot_keyboard(2));
    hc.plug("2.1", fake::boot_keyboard(3));
    hc.plug(4, fake::usb_hub({.speed = 4}));
    hc.plug("4.1", fake::usb_hub({.speed = 4, .ports = 2}));
    hc.plug("4.1.2", fake::boot_keyboard(4));
    boot(2 * HUB_TICKS);
    type("2.3.2", "ab");
    type("2.1", "c");
    type("4.1.2", "d");
    EXPECT_EQ(input_row(), "> abcd");
    EXPECT_EQ(hc.faults, std::vector<std::string>{});
    const auto& low = slot("2.3.2");
    EXPECT_EQ(low.route, 0x23u);
    EXPECT_EQ(low.tt_hub_slot, hc.slot_of("2"));
    EXPECT_EQ(low.tt_port, 3);
    EXPECT_EQ(slot("2.3").tt_hub_slot, hc.slot_of("2"));  // the full-speed hub too
    EXPECT_EQ(slot("2.1").tt_hub_slot, 0);
    EXPECT_EQ(slot("4.1.2").route, 0x21u);
    EXPECT_EQ(hc.device("4")->hub_depth, 0);
    EXPECT_EQ(hc.device("4.1")->hub_depth, 1);
}

// Five hubs one below the other, the deepest USB allows: a keyboard on the
// fifth types. A sixth hub on the fifth is as far as a route string
// reaches: the keyboard on it is never addressed (though the driver has a
// slot left for it), nothing faults, and the keyboard on the fifth types on.
TEST_F(UsbHub, FiveTiersOfHubsAndNoSixth) {
    const struct {
        const char* what;
        fake::hub_options_t hubs;
        u8 keyboard_speed;
    } cases[] = {
        {"high-speed hubs, full-speed keyboard", {.speed = 3, .ports = 2}, 1},
        {"full-speed hubs, full-speed keyboard", {.speed = 1, .ports = 2}, 1},
        {"SuperSpeed hubs, SuperSpeed keyboard", {.speed = 4, .ports = 2}, 4},
    };
    for (const auto& c : cases) {
        restart();
        hc.attach({.max_slots = 16});
        hc.plug(1, chain(5, fake::boot_keyboard(c.keyboard_speed), 1, c.hubs));
        hc.plug("1.1.1.1.1.2", chain(1, fake::boot_keyboard(c.keyboard_speed), 1, c.hubs));  // a sixth hub
        boot(6 * HUB_TICKS);
        type("1.1.1.1.1.1", "ab");
        type("1.1.1.1.1.2.1", "x");
        fake::timer_tick(HUB_TICKS);
        EXPECT_EQ(input_row(), "> ab") << c.what;
        EXPECT_EQ(hc.faults, std::vector<std::string>{}) << c.what;
        EXPECT_EQ(slot("1.1.1.1.1.1").route, 0x11111u) << c.what;
        if (c.hubs.speed == 3) {
            EXPECT_EQ(slot("1.1.1.1.1.1").tt_hub_slot, hc.slot_of("1.1.1.1.1")) << c.what;
            EXPECT_EQ(slot("1.1.1.1.1.1").tt_port, 1) << c.what;
        }
        EXPECT_EQ(hc.slot_of("1.1.1.1.1.2.1"), 0) << c.what;
        EXPECT_TRUE(hc.device("1.1.1.1.1.2.1")->requests.empty()) << c.what;
    }
}

// A hub plugged in once the driver runs, with a keyboard already on it; a
// keyboard plugged into a port of a running hub (one past port 7, whose
// change comes in the status bitmap's second byte); a keyboard pulled out
// of a hub, its slot given back, the hub's other keyboard still typing; a
// keyboard swapped for another on a hub's port at once.
TEST_F(UsbHub, HubsAndKeyboardsPluggedInLater) {
    for (u8 speed : {1, 3, 4}) {
        const u8 keyboard_speed = speed == 4 ? 4 : 1;
        restart();
        hc.attach();
        boot(20);
        fake::usb_device_t hub = fake::usb_hub({.speed = speed, .ports = 12});
        hub.plug(2, fake::boot_keyboard(keyboard_speed));
        hc.plug(3, hub);
        fake::timer_tick(HUB_TICKS);
        type("3.2", "a");
        hc.plug("3.10", fake::boot_keyboard(keyboard_speed));
        fake::timer_tick(HUB_TICKS);
        type("3.10", "b");
        const int slots = hc.enabled_slots();
        hc.unplug("3.2");
        fake::timer_tick(HUB_TICKS);
        EXPECT_EQ(hc.enabled_slots(), slots - 1) << int{speed};
        type("3.10", "c");
        hc.plug("3.1", fake::boot_keyboard(keyboard_speed));
        fake::timer_tick(HUB_TICKS);
        type("3.1", "d");
        hc.unplug("3.1");  // swapped for another before the driver looks
        hc.plug("3.1", fake::boot_keyboard(speed == 4 ? 4 : 2));
        fake::timer_tick(HUB_TICKS);
        EXPECT_EQ(hc.enabled_slots(), slots) << int{speed};
        type("3.1", "e");
        EXPECT_EQ(input_row(), "> abcde") << int{speed};
        EXPECT_EQ(hc.faults, std::vector<std::string>{}) << int{speed};
    }
}

// A hub pulled out while Shift is held on a keyboard behind it: the keys go
// up, every slot below it is given back, and the hub plugged in again works
// anew. The same for a hub behind another, whose own hub's keyboard types on.
TEST_F(UsbHub, AHubPulledOutTakesItsKeyboardsWithIt) {
    hc.attach();
    hc.plug(1, fake::boot_keyboard());
    boot(20);
    for (int round = 0; round < 2; round++) {
        fake::usb_device_t hub = fake::usb_hub();
        hub.plug(1, fake::boot_keyboard(1));
        hub.plug(2, fake::usb_hub({.speed = 1}));
        hub.children[1].plug(3, fake::boot_keyboard(2));
        hc.plug(2, hub);
        fake::timer_tick(2 * HUB_TICKS);
        ASSERT_NE(hc.slot_of("2.2.3"), 0) << round;
        EXPECT_EQ(hc.enabled_slots(), 5) << round;  // the root port's keyboard, two hubs, two keyboards
        hc.report("2.2.3", report(LSHIFT, {usage_of('a')}));
        hc.report("2.2.3", report(LSHIFT));
        const int endpoint_resets = hc.commands_run[14];
        hc.unplug(2);
        fake::timer_tick(10);
        EXPECT_EQ(hc.enabled_slots(), 1) << round;
        // Gone with their hub: their failed transfers are no halted endpoints to bring back.
        EXPECT_EQ(hc.commands_run[14], endpoint_resets) << round;
        ps2_b();  // Shift went up with the hub
        // A keyboard plugged in after it types lower case too.
        hc.plug(3, fake::boot_keyboard());
        fake::timer_tick(20);
        type("3", "c");
        hc.unplug(3);
        fake::timer_tick();
    }
    EXPECT_EQ(input_row(), "> AbcAbc");
    // A hub behind a hub pulled out: the outer hub's keyboard types on.
    hc.plug(2, fake::usb_hub());
    hc.plug("2.1", fake::boot_keyboard());
    hc.plug("2.4", fake::usb_hub({.speed = 1}));
    hc.plug("2.4.1", fake::boot_keyboard(1));
    fake::timer_tick(2 * HUB_TICKS);
    hc.report("2.4.1", report(LSHIFT, {usage_of('d')}));
    hc.unplug("2.4");
    fake::timer_tick(HUB_TICKS);
    EXPECT_EQ(hc.slot_of("2.4"), 0);
    EXPECT_EQ(hc.enabled_slots(), 3);  // the root port's keyboard, the hub, its keyboard
    type("2.1", "e");
    EXPECT_EQ(input_row(), "> AbcAbcDe");
    EXPECT_EQ(hc.faults, std::vector<std::string>{});
}

// What the driver tells a hub and the controller about it: its slot marked
// as a hub with its ports and TT think time (whatever the hub's
// descriptor says), its ports powered, and a USB 3 hub its depth below the
// root port before anything behind it is addressed.
TEST_F(UsbHub, HubContextAndDepth) {
    const struct {
        const char* what;
        fake::hub_options_t hub;
    } cases[] = {
        {"high speed, think time 8", {.speed = 3, .ports = 4, .think_time = 0}},
        {"high speed, think time 16", {.speed = 3, .ports = 2, .think_time = 1}},
        {"high speed, think time 32, a TT per port", {.speed = 3, .ports = 10, .think_time = 3, .multi_tt = true}},
        {"full speed", {.speed = 1, .ports = 3}},
        {"SuperSpeed", {.speed = 4, .ports = 4}},
        {"SuperSpeed, 15 ports", {.speed = 4, .ports = 15}},
    };
    for (const auto& c : cases) {
        restart();
        hc.attach();
        hc.plug(1, chain(2, fake::boot_keyboard(c.hub.speed == 4 ? 4 : 3), c.hub.ports, c.hub));
        boot(2 * HUB_TICKS);
        EXPECT_EQ(hc.faults, std::vector<std::string>{}) << c.what;
        for (const char* hub : {"1", "1.1"}) {
            ASSERT_NE(hc.slot_of(hub), 0) << c.what << hub;
            EXPECT_TRUE(slot(hub).hub) << c.what << hub;
            EXPECT_EQ(slot(hub).hub_ports, c.hub.ports) << c.what << hub;
            if (c.hub.speed == 3) EXPECT_EQ(slot(hub).think_time, c.hub.think_time) << c.what << hub;
            for (int port = 1; port <= c.hub.ports; port++)
                EXPECT_TRUE(hc.hub_port(std::string(hub) + "." + std::to_string(port))->powered) << c.what << hub;
        }
        EXPECT_EQ(hc.device("1")->hub_depth, c.hub.speed == 4 ? 0 : -1) << c.what;
        EXPECT_EQ(hc.device("1.1")->hub_depth, c.hub.speed == 4 ? 1 : -1) << c.what;
        const std::string keyboard = "1.1." + std::to_string(c.hub.ports);
        ASSERT_NE(hc.slot_of(keyboard), 0) << c.what;
        EXPECT_FALSE(slot(keyboard).hub) << c.what;
        type(keyboard, "ok");
        EXPECT_EQ(input_row(), "> ok") << c.what;
    }
}

// A device behind a hub that fails on its way up (a request refused or not
// answered, a port reset that leaves its port disabled) is brought up again
// from a reset of its hub port, a few times, then left alone; the hub's
// other ports work all the while.
TEST_F(UsbHub, AFailingDeviceBehindAHubIsRetriedThenLeftAlone) {
    const struct {
        const char* what;
        int refusals;
        bool answers;
        int failed_resets;
        bool types;
    } cases[] = {
        {"refuses its first descriptor request", 1, true, 0, true},
        {"refuses for ever", 1000, true, 0, false},
        {"never answers", 0, false, 0, false},
        {"its first port reset ends with the port disabled", 0, true, 1, true},
        {"every port reset ends with the port disabled", 0, true, 1000, false},
    };
    for (const auto& c : cases) {
        restart();
        hc.attach();
        auto failing = fake::boot_keyboard(1);
        failing.refuse_descriptors = c.refusals;
        failing.answers = c.answers;
        failing.failed_resets = c.failed_resets;
        hc.plug(1, fake::usb_hub());
        hc.plug("1.1", failing);
        hc.plug("1.2", fake::boot_keyboard(2));
        boot(HUB_TICKS);
        type("1.2", "a");
        fake::timer_tick(1000);  // every try over, one after the other
        const int resets = hc.hub_port("1.1")->resets;
        if (c.types) {
            EXPECT_EQ(resets, 2) << c.what;
        } else {
            EXPECT_GE(resets, 2) << c.what << ": tried again";
            EXPECT_LE(resets, 5) << c.what << ": tried for ever";
        }
        EXPECT_EQ(hc.slot_of("1.1") != 0, c.types) << c.what;
        fake::timer_tick(1000);
        EXPECT_EQ(hc.hub_port("1.1")->resets, resets) << c.what << ": not left alone";
        type("1.2", "b");
        if (c.types) type("1.1", "c");
        EXPECT_EQ(input_row(), c.types ? "> abc" : "> ab") << c.what;
        hc.plug("1.3", fake::boot_keyboard(3));  // the hub's status change endpoint still heard
        fake::timer_tick(HUB_TICKS);
        type("1.3", "d");
        EXPECT_EQ(input_row(), c.types ? "> abcd" : "> abd") << c.what;
        EXPECT_EQ(hc.faults, std::vector<std::string>{}) << c.what;
    }
}

// The times USB gives a device: a hub's port is not looked at before its
// power is good (bPwrOn2PwrGood, 300 ms here), a connect is debounced for
// 100 ms before the port is reset (the fake faults otherwise), a connection
// that bounces is debounced again, and a slow keyboard is given its reset
// recovery.
TEST_F(UsbHub, PowerGoodAndDebounceTimesAreKept) {
    hc.attach();
    auto slow = fake::boot_keyboard(1);
    slow.ready_ticks = 2;
    hc.plug(1, fake::usb_hub({.speed = 3, .power_on_to_good = 150}));
    hc.plug("1.1", slow);
    boot(2 * HUB_TICKS);
    type("1.1", "a");
    const fake::hub_port_t& port = *hc.hub_port("1.1");
    EXPECT_GE(port.connected_at - port.powered_at, 30u);
    EXPECT_GE(port.reset_at - port.connected_at, 10u);
    EXPECT_EQ(port.resets, 1);
    hc.plug("1.2", slow);
    fake::timer_tick(5);
    hc.unplug("1.2");  // a bounce within the debounce
    fake::timer_tick();
    hc.plug("1.2", slow);
    fake::timer_tick(HUB_TICKS);
    EXPECT_EQ(hc.hub_port("1.2")->resets, 1);
    type("1.2", "b");
    EXPECT_EQ(input_row(), "> ab");
    EXPECT_EQ(hc.faults, std::vector<std::string>{});
}

// What a keyboard on a root port does, it does behind a hub: its Caps Lock
// light follows, an interrupt endpoint that halts is brought back, and with
// no interrupt line the tick finds the hub's changes and the keys.
TEST_F(UsbHub, AKeyboardBehindAHubIsLikeOneOnARootPort) {
    constexpr u8 CAPS_LOCK = 0x39;
    for (u8 line : {11, 0xFF}) {
        restart();
        hc.attach({.irq_line = line});
        hc.plug(1, fake::usb_hub());
        hc.plug("1.2", fake::boot_keyboard(1));
        hc.plug("1.3", fake::usb_hub({.speed = 1}));
        hc.plug("1.3.1", fake::boot_keyboard(2));
        boot(2 * HUB_TICKS);
        auto typed = [&](const std::string& path, char c) {
            hc.report(path, report(0, {usage_of(c)}));
            hc.report(path, report(0));
            fake::timer_tick(2);  // polled, a report a tick
        };
        typed("1.2", 'a');
        hc.report("1.3.1", report(0, {CAPS_LOCK}));
        hc.report("1.3.1", report(0));
        fake::timer_tick(5);
        EXPECT_EQ(hc.device("1.2")->lights, 0x02) << int{line};
        EXPECT_EQ(hc.device("1.3.1")->lights, 0x02) << int{line};
        const int slot = hc.slot_of("1.3.1");
        for (u32 code : {6u, 4u}) {  // a STALL, a transaction error
            hc.halt_reports("1.3.1", code);
            fake::timer_tick(5);
        }
        EXPECT_EQ(hc.slot_of("1.3.1"), slot) << int{line} << ": brought up anew";
        EXPECT_FALSE(hc.device("1.3.1")->endpoint_halted) << int{line};
        typed("1.3.1", 'b');
        for (u32 code : {6u, 4u}) {  // the hub's own status change endpoint
            hc.halt_reports("1", code);
            fake::timer_tick(5);
        }
        EXPECT_FALSE(hc.device("1")->endpoint_halted) << int{line};
        hc.plug("1.4", fake::boot_keyboard(3));
        fake::timer_tick(HUB_TICKS);
        typed("1.4", 'c');
        EXPECT_EQ(input_row(), "> aBC") << int{line};
        EXPECT_EQ(hc.faults, std::vector<std::string>{}) << int{line};
    }
}

// A keyboard pulled out of a hub's port and another put in its place, at
// every moment of the first one's bring-up (its debounce, its port's reset,
// its address): the new one comes up, whatever was under way.
TEST_F(UsbHub, AKeyboardSwappedOnAHubPortAtAnyMomentComesUp) {
    for (int when = 0; when < 40; when++) {
        restart();
        hc.attach();
        hc.plug(2, fake::usb_hub());
        boot(60);
        hc.plug("2.1", fake::boot_keyboard(1));
        fake::timer_tick(when);
        hc.unplug("2.1");
        fake::timer_tick(when % 3);
        hc.plug("2.1", fake::boot_keyboard(2));
        fake::timer_tick(3 * HUB_TICKS);
        type("2.1", "a");
        EXPECT_EQ(input_row(), "> a") << "swapped after " << when << " ticks";
        EXPECT_EQ(hc.enabled_slots(), 2) << "swapped after " << when << " ticks";
        EXPECT_EQ(hc.faults, std::vector<std::string>{}) << "swapped after " << when << " ticks";
    }
}
