// USB boot keyboards on a fake xHCI controller (tests/host/fakes/fake_xhci):
// the controller brought up, devices found and configured, reports turned
// into the keys the line editor, the shell and the programs see, with the
// controller's interrupt or with the tick alone.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "arch.h"
#include "console.h"
#include "devices.h"
#include "fake_arch.h"
#include "fake_xhci.h"
#include "kernel/ramfs.h"
#include "timer_test_hooks.h"
#include "usb_keyboard.h"
#include "usb_keys.h"

namespace {

using usb_keys::BACKSPACE, usb_keys::BRING_UP_TICKS, usb_keys::ENTER, usb_keys::ESC, usb_keys::KEY_C,
    usb_keys::KEYBOARD_PORT, usb_keys::LCTRL, usb_keys::LSHIFT, usb_keys::SPACE, usb_keys::report, usb_keys::usage_of;

class UsbKeyboard : public ::testing::Test {
  protected:
    fake::xhci_t& hc = fake::xhci();

    void SetUp() override { restart(); }

    // The kernel as loaded, its devices started as start-up leaves them.
    void restart() {
        fake::reload_kernel();
        start_devices();
        ramfs_init();
        kprint("> ");
    }

    // The controller with a keyboard on port 1 (unless `keyboard` is
    // false), the driver started, and ticks enough for it to come up.
    void start(const fake::xhci_options_t& options = {}, bool keyboard = true) { usb_keys::start(options, keyboard); }

    // A report, then what follows it in the kernel: with the controller's
    // interrupt that has happened already; polled, it takes a tick.
    void send(const fake::report_t& r, int port = KEYBOARD_PORT) {
        hc.report(port, r);
        if (hc.options.irq_line == 0xFF) fake::timer_tick();
    }

    void press(u8 usage, u8 modifiers = 0) {
        send(report(modifiers, {usage}));
        send(report(modifiers));
    }

    void type(const std::string& text) {
        for (char c : text) press(usage_of(c));
    }

    std::string input_row(int row = 1) {
        std::string r = console::row(row);
        return r.substr(0, r.find_last_not_of(' ') + 1);
    }

    int slot_on(int port) {
        for (int slot = 1; slot < 256; slot++)
            if (hc.slots[slot].enabled && hc.slots[slot].port == port) return slot;
        return 0;
    }
};

}  // namespace

// What a keyboard is brought up with depends on its speed and descriptors:
// the endpoint's index in the device context, its interval as an exponent of
// 125 us microframes, and endpoint 0's packet size (a full-speed device's
// is only known from its descriptor).
TEST_F(UsbKeyboard, KeyboardIsConfiguredAsItsDescriptorsSay) {
    const struct {
        const char* what;
        fake::usb_device_t device;
        fake::xhci_options_t options;
        int endpoint_index;
        u32 interval;
        u16 control_packet;
        u16 interface;
    } cases[] = {
        {"high speed, 10 (2^9 microframes)", fake::boot_keyboard(3, 1, 10), {}, 3, 9, 64, 0},
        {"full speed, 10 ms (8 ms)", fake::boot_keyboard(1, 2, 10), {}, 5, 6, 64, 0},
        {"low speed, 24 ms (16 ms)", fake::boot_keyboard(2, 1, 24), {}, 3, 7, 8, 0},
        {"super speed, 4", fake::boot_keyboard(4, 3, 4), {}, 7, 3, 512, 0},
        {"a mouse interface before the keyboard's", fake::boot_keyboard(3, 2, 10, true), {}, 5, 9, 64, 1},
        {"64-byte contexts", fake::boot_keyboard(), {.context_64 = true}, 3, 9, 64, 0},
        {"its boot interface past byte 256 of a big composite device", fake::composite_keyboard(20), {}, 3, 9, 64, 20},
        // clang-format off
        {"scratchpads and ports to power", fake::boot_keyboard(), {.scratchpads = 37, .ports_powered = false},
         3, 9, 64, 0},
        {"no event at the end of a port reset, as on Bochs", fake::boot_keyboard(2, 1, 10), {.reset_event = false},
         3, 6, 8, 0},
        // clang-format on
    };
    for (const auto& c : cases) {
        restart();
        hc.attach(c.options);
        hc.plug(2, c.device);
        usb_keyboard_init();
        fake::timer_tick(BRING_UP_TICKS);
        EXPECT_EQ(hc.faults, std::vector<std::string>{}) << c.what;
        int slot = slot_on(2);
        ASSERT_NE(slot, 0) << c.what;
        EXPECT_EQ(hc.slots[slot].endpoint_index, c.endpoint_index) << c.what;
        EXPECT_EQ(hc.slots[slot].interval, c.interval) << c.what;
        EXPECT_EQ(hc.slots[slot].control_packet, c.control_packet) << c.what;
        const auto& d = hc.devices[2];
        EXPECT_EQ(d.configuration_value, 1) << c.what;
        EXPECT_EQ(d.protocol, 0) << c.what;  // boot
        EXPECT_EQ(d.idle, 0) << c.what;      // a report only when a key changes
        ASSERT_GE(d.requests.size(), 2u);
        EXPECT_EQ(d.requests.back()[4], c.interface) << c.what;  // SET_IDLE to the keyboard's interface
        EXPECT_EQ(hc.reports_waiting(2), 8) << c.what;
    }
}

// The controller's own start: memory decoding and bus mastering on, reset,
// run; its interrupt line (routed to IRQ 11 here) let through the interrupt
// controllers and nothing else.
TEST_F(UsbKeyboard, ControllerIsResetAndRunWithItsLineUnmasked) {
    fake::xhci_options_t many_slots;
    many_slots.max_slots = 32;
    start(many_slots, false);
    EXPECT_EQ(hc.faults, std::vector<std::string>{});
    EXPECT_EQ(hc.pci_command() & 0x406, 0x006u);  // memory, bus master, INTx allowed
    EXPECT_EQ(hc.usbcmd & 0x5, 0x5u);             // running, interrupts on
    EXPECT_EQ(hc.config, 8u);                     // the driver's slots, though the controller has 32
    for (int line = 0; line < 16; line++) EXPECT_EQ(fake::irq_masked(line), line > 2 && line != 11) << line;
}

// Firmware that offers a USB keyboard as a PS/2 one drives the controller
// until it is asked to let go; its SMIs are switched off either way.
TEST_F(UsbKeyboard, ControllerIsTakenFromTheFirmware) {
    for (bool lets_go : {true, false}) {
        restart();
        start({.firmware_owned = true, .firmware_lets_go = lets_go});
        EXPECT_EQ(hc.legacy & (1u << 16 | 1u << 24), 1u << 24) << lets_go;  // the system's now
        EXPECT_EQ(hc.legacy_control, 0u) << lets_go;
        type("ok");
        EXPECT_EQ(input_row(0), "> ok") << lets_go;
    }
}

// Firmware may take most of a second to let go (the wait is up to 1 s by
// the timer): one that lets go after 800 ms is waited for; one that would
// take longer is overruled, and the controller is taken all the same.
TEST_F(UsbKeyboard, TheFirmwareIsGivenASecondToLetGo) {
    for (u32 ms : {800u, 1500u}) {
        restart();
        const u64 clocks_before = fake::machine().pit_clocks;
        start({.firmware_owned = true, .firmware_lets_go_ms = ms});
        const u64 waited_ms = (fake::machine().pit_clocks - clocks_before) / 1193;
        EXPECT_EQ(hc.firmware_let_go, ms < 1000) << ms;
        EXPECT_GE(waited_ms, ms < 1000 ? ms : 1000u) << ms;
        EXPECT_EQ(hc.legacy & (1u << 16 | 1u << 24), 1u << 24) << ms;
        type("ok");
        EXPECT_EQ(input_row(0), "> ok") << ms;
    }
}

// A controller the kernel cannot use leaves everything as it was: the PS/2
// keyboard types, the interrupt masks are the start-up's, and nothing more
// than reading its registers (if that) was done to it.
TEST_F(UsbKeyboard, UnusableControllerLeavesThePs2KeyboardAsItWas) {
    const struct {
        const char* what;
        fake::xhci_options_t options;
        bool attached;
    } cases[] = {
        {"no controller", {}, false},
        {"registers above 4 GiB", {.bar_high = 0x000000E0}, true},
        {"more scratchpad pages than the kernel has", {.scratchpads = 65, .firmware_owned = true}, true},
        {"a controller that does not run", {.runs = false}, true},
    };
    for (const auto& c : cases) {
        restart();
        if (c.attached) {
            hc.attach(c.options);
            hc.plug(KEYBOARD_PORT, fake::boot_keyboard());
        }
        usb_keyboard_init();
        fake::timer_tick(5);
        if (c.attached) EXPECT_TRUE(!(hc.usbcmd & 1) || (hc.usbsts & 1)) << c.what << ": running";
        // A firmware offering the keyboard as a PS/2 one keeps it: the
        // kernel would not drive the controller in its place.
        if (c.options.firmware_owned) EXPECT_EQ(hc.legacy & (1u << 16 | 1u << 24), 1u << 16) << c.what;
        for (int line = 0; line < 16; line++) EXPECT_EQ(fake::irq_masked(line), line >= 2) << c.what << line;
        fake::key(0x12);  // e, on the PS/2 keyboard
        fake::key(0x92);
        EXPECT_EQ(input_row(0), "> e") << c.what;
    }
}

// Keys reach the line editor and the shell as the PS/2 keyboard's do, with
// the controller's interrupt and, where the firmware routed no line, with
// the tick; the controller lets go of its line each time.
TEST_F(UsbKeyboard, TypedLineRunsInTheShell) {
    for (u8 line : {11, 0xFF}) {
        restart();
        start({.irq_line = line});
        type("echo ab");
        press(BACKSPACE);
        press(usage_of('c'), LSHIFT);
        press(ENTER);
        if (line == 0xFF) usb_keyboard_idle();  // the idle loop takes the Enter
        EXPECT_EQ(console::text(), "> echo aC\naC\n>") << int{line};
        EXPECT_FALSE(hc.interrupt_asserted()) << int{line};
        EXPECT_EQ(hc.interrupts_raised > 0, line == 11) << int{line};
        EXPECT_EQ(hc.pci_command() >> 10 & 1, line == 0xFF ? 1u : 0u) << "INTx disabled where unused";
    }
}

// Polled, the tick hands keys on but never starts a command: the Enter and
// everything after it wait for the idle loop.
TEST_F(UsbKeyboard, TickLeavesTheEnterOfACommandToTheIdleLoop) {
    start({.irq_line = 0xFF});
    type("echo x\nab");
    EXPECT_EQ(console::text(), "> echo x");
    usb_keyboard_idle();
    EXPECT_EQ(console::text(), "> echo x\nx\n>");
    fake::timer_tick(3);
    EXPECT_EQ(console::text(), "> echo x\nx\n> ab");
}

// A chord in one report (Ctrl and C pressed within the same few
// milliseconds) is still Ctrl, then C.
TEST_F(UsbKeyboard, CtrlCDropsTheLine) {
    start();
    type("rm");
    send(report(LCTRL, {KEY_C}));
    send(report(0));
    fake::timer_tick(2);
    EXPECT_EQ(console::text(), "> rm^C\n>");
    EXPECT_EQ(keyboard_cancel_requested(), 1);
    EXPECT_EQ(keyboard_ctrl_down(), 0);
}

TEST_F(UsbKeyboard, HeldKeyRepeatsAsOnAPs2Keyboard) {
    start();
    send(report(0, {usage_of('z')}));
    fake::timer_tick(49);
    EXPECT_EQ(input_row(0), "> z");
    fake::timer_tick(1);
    EXPECT_EQ(input_row(0), "> zz");
    fake::timer_tick(30);
    EXPECT_EQ(input_row(0), "> zzzzz");
    send(report(0));
    fake::timer_tick(100);
    EXPECT_EQ(input_row(0), "> zzzzz");
}

// All six keys and Shift in one report, then let go in any order.
TEST_F(UsbKeyboard, SixKeysAtOnceWithShift) {
    start();
    send(report(LSHIFT, {0x04, 0x05, 0x06, 0x07, 0x08, 0x09}));
    send(report(LSHIFT, {0x09, 0x07}));
    send(report(0, {0x07}));
    send(report(0, {0x07, 0x04}));
    send(report(0));
    fake::timer_tick(10);  // a key a tick: a report with seven of them takes a while
    EXPECT_EQ(input_row(0), "> ABCDEFa");
}

// Plugged in later it is found; pulled out with Shift held, Shift goes up
// with it, its slot is given back, and plugged in again it works anew.
TEST_F(UsbKeyboard, KeyboardPluggedInLaterAndPulledOut) {
    start({}, false);
    for (int round = 0; round < 3; round++) {
        hc.plug(3, fake::boot_keyboard());
        fake::timer_tick(BRING_UP_TICKS);
        int slot = slot_on(3);
        ASSERT_NE(slot, 0) << round;
        send(report(LSHIFT, {0x04}), 3);
        send(report(LSHIFT), 3);
        hc.unplug(3);
        fake::timer_tick();
        EXPECT_EQ(slot_on(3), 0) << round;
        fake::key(0x30);  // b, on the PS/2 keyboard: Shift is up
        fake::key(0xB0);
    }
    EXPECT_EQ(input_row(0), "> AbAbAb");
    EXPECT_EQ(hc.faults, std::vector<std::string>{});
}

// What is no keyboard (nor hub) gives its slot back and is left alone until it is
// unplugged; a keyboard beside it works; a device that never answers is
// given up after two seconds; keyboards that refuse SET_IDLE or even
// SET_PROTOCOL are used all the same.
TEST_F(UsbKeyboard, OtherDevicesAreLeftAlone) {
    auto silent = fake::boot_keyboard();
    silent.answers = false;
    auto no_idle = fake::boot_keyboard();
    no_idle.stall_set_idle = true;
    auto no_protocol = fake::boot_keyboard();
    no_protocol.stall_set_protocol = true;
    start({.ports = 5}, false);
    hc.plug(1, fake::boot_mouse());
    hc.plug(2, fake::usb_hub());
    hc.plug(3, silent);
    hc.plug(4, no_idle);
    hc.plug(5, no_protocol);
    fake::timer_tick(199);
    EXPECT_EQ(slot_on(1), 0);
    EXPECT_NE(slot_on(2), 0);         // a hub (with nothing on it) is used: tests/host/usb_hub_test.cpp
    EXPECT_NE(slot_on(3), 0);         // still waiting for it
    fake::timer_tick(2 * 200 + 250);  // two tries more, each from a port reset, then left alone
    EXPECT_EQ(slot_on(3), 0);
    EXPECT_EQ(hc.port_resets[3], 3);
    ASSERT_NE(slot_on(4), 0);
    ASSERT_NE(slot_on(5), 0);
    EXPECT_EQ(hc.devices[5].idle, -1);  // after a refused SET_PROTOCOL, no more requests
    send(report(0, {0x05}), 4);
    send(report(0), 4);
    send(report(0, {0x06}), 5);
    send(report(0), 5);
    EXPECT_EQ(input_row(0), "> bc");
    EXPECT_EQ(hc.devices[1].requests.size(), 3u);  // descriptors only, never configured
    fake::timer_tick(1000);
    EXPECT_EQ(hc.devices[1].requests.size(), 3u);
    EXPECT_EQ(hc.faults, std::vector<std::string>{});
}

// A configuration numbered 0 is no configuration: SET_CONFIGURATION(0)
// would leave the device unconfigured, and a hub's requests then go to a
// hub that takes none. Such a keyboard or hub is left alone.
TEST_F(UsbKeyboard, AConfigurationNumberedZeroIsLeftAlone) {
    for (auto device : {fake::boot_keyboard(), fake::usb_hub()}) {
        restart();
        device.configuration[5] = 0;  // bConfigurationValue
        start({}, false);
        hc.plug(KEYBOARD_PORT, device);
        fake::timer_tick(200);
        EXPECT_EQ(slot_on(KEYBOARD_PORT), 0) << device.is_hub;
        EXPECT_EQ(hc.devices[KEYBOARD_PORT].configuration_value, 0) << device.is_hub;
        EXPECT_EQ(hc.faults, std::vector<std::string>{}) << device.is_hub;
    }
}

// Every ring goes round several times: reports (15 TRBs a lap), events (64),
// commands (15) and control transfers (15) with repeated plugging; the cycle
// bits must follow each lap or the controller or the driver stops reading.
TEST_F(UsbKeyboard, RingsGoRoundWithTheirCycleBits) {
    start();
    for (int i = 0; i < 100; i++) {
        press(usage_of(static_cast<char>('a' + i % 26)));
        press(BACKSPACE);
    }
    for (int round = 0; round < 8; round++) {
        hc.unplug(KEYBOARD_PORT);
        fake::timer_tick();
        hc.plug(KEYBOARD_PORT, fake::boot_keyboard());
        fake::timer_tick(BRING_UP_TICKS);
    }
    type("echo ok\n");
    EXPECT_EQ(console::text(), "> echo ok\nok\n>");
    EXPECT_GT(hc.events_posted, 8 * 64);
    EXPECT_EQ(hc.faults, std::vector<std::string>{});
}

// A program started by a USB Enter runs in a keyboard context (the
// controller's interrupt, or polled, the idle loop's hand-over), as one
// started from IRQ 1 does; the keys it gets come nested in it, and Ctrl+C
// ends each one. Back from it, interrupts are shut again.
TEST_F(UsbKeyboard, EveryProgramStartsAndEndsFromTheUsbKeyboard) {
    for (u8 line : {11, 0xFF}) {
        for (const char* program : {"tetris", "gamble", "art", "portal"}) {
            restart();
            start({.irq_line = line});
            static int halts;
            halts = 0;
            auto ctrl_c_once = [] {
                if (++halts == 3) {
                    fake::xhci().report(KEYBOARD_PORT, report(LCTRL, {KEY_C}));
                    fake::xhci().report(KEYBOARD_PORT, report(0));
                }
                fake::timer_tick();
            };
            fake::machine().on_hlt = ctrl_c_once;
            fake::machine().on_spin = ctrl_c_once;
            type(program);
            fake::machine().irq_returns.clear();
            press(ENTER);
            if (line == 0xFF) usb_keyboard_idle();
            EXPECT_GE(halts, 3) << program << " did not run";
            EXPECT_EQ(input_row(0), "quorvelinOS>") << program << " " << int{line};
            EXPECT_EQ(input_row(1), ">") << program << " " << int{line};
            if (line == 11) {
                const auto& enter = fake::machine().irq_returns.back();  // the outermost returns last
                EXPECT_EQ(enter.line, 11) << program;
                EXPECT_FALSE(enter.interrupts_enabled) << program;
            }
        }
    }
}

// Keys that come in the same report as the Enter that starts a program
// (Esc here, pressed with it) wait their turn and reach that program.
TEST_F(UsbKeyboard, KeyInTheSameReportAsTheEnterReachesTheProgram) {
    for (u8 line : {11, 0xFF}) {
        restart();
        start({.irq_line = line});
        fake::machine().hlt_budget = 100;
        type("art");
        send(report(0, {ENTER, ESC}));
        if (line == 0xFF) usb_keyboard_idle();
        EXPECT_EQ(input_row(0), "quorvelinOS>") << int{line};
        EXPECT_LT(fake::machine().halts, 5) << int{line};
    }
}

// A program keeps only the latest scan code and polls it once per wake-up:
// a key pressed and let go between two ticks must still be seen down, so a
// key goes on per tick (or per interrupt), not a whole burst.
TEST_F(UsbKeyboard, KeyTappedBetweenTwoTicksIsSeenDownByAProgram) {
    start({.irq_line = 0xFF});
    keyboard_set_raw_mode(1);
    hc.report(KEYBOARD_PORT, report(0, {SPACE}));
    hc.report(KEYBOARD_PORT, report(0));
    hc.report(KEYBOARD_PORT, report(0, {0x52}));  // Up
    hc.report(KEYBOARD_PORT, report(0));
    std::vector<u8> polled;
    for (int i = 0; i < 4; i++) {
        fake::timer_tick();
        polled.push_back(keyboard_poll_scancode());
    }
    EXPECT_EQ(polled, (std::vector<u8>{0x39, 0x48, 0xC8, 0}));  // the release of Space and the 0xE0s are overwritten
    keyboard_set_raw_mode(0);
}

extern "C" void kernel_main(u32 magic, u32 mbi_addr);

// With a USB keyboard and no PS/2 one, start-up looks as it always does:
// the same six log lines, the welcome screen, the prompt; then the keyboard
// types. Polled too, where the Enter goes through the idle loop.
TEST(UsbKeyboardBoot, StartUpIsUnchangedAndTheKeyboardTypesAtThePrompt) {
    for (u8 line : {11, 0xFF}) {
        fake::reload_kernel();
        fake::reset();
        fake::xhci().attach({.irq_line = line});
        fake::xhci().plug(2, fake::boot_keyboard());
        static std::vector<std::string> log;
        log.clear();
        fake::machine().hlt_budget = 400;
        fake::machine().on_hlt = [] {
            if (log.empty()) {
                for (int r = 0; r < 7; r++)
                    log.push_back(console::row(r).substr(0, console::row(r).find_last_not_of(' ') + 1));
            }
            fake::timer_tick();
            if (get_tick() == 360) {
                for (char c : std::string("echo hi\n")) {
                    fake::xhci().report(2, report(0, {usage_of(c)}));
                    fake::xhci().report(2, report(0));
                }
            }
        };
        EXPECT_THROW(kernel_main(0, 0), fake::hlt_budget_exhausted);
        EXPECT_EQ(log, (std::vector<std::string>{"=== quorvelinOS Kernel Starting ===", "Keyboard init success",
                                                 "Timer init (100 Hz)", "RAM filesystem init", "Interrupts enabled",
                                                 "OS initialization successful!", ""}))
            << int{line};
        EXPECT_EQ(console::text(), "quorvelinOS\n> echo hi\nhi\n>") << int{line};
        EXPECT_EQ(fake::xhci().faults, std::vector<std::string>{});
    }
}

// A controller that stops completing commands is given up after two
// seconds: its keys go up, its interrupts go off and its line is closed (an
// event it posts later must not hold the line for ever), it is left alone
// (not a register read more), and the PS/2 keyboard types.
TEST_F(UsbKeyboard, ControllerThatStopsAnsweringIsGivenUp) {
    start();
    send(report(LSHIFT, {usage_of('a')}));
    hc.options.answers_commands = false;
    hc.plug(2, fake::boot_keyboard());  // its bring-up waits on a command that never ends
    fake::timer_tick(230);
    EXPECT_TRUE(fake::irq_masked(hc.options.irq_line));
    EXPECT_FALSE(hc.interrupt_asserted());
    long reads = fake::machine().mmio_reads;
    hc.plug(3, fake::boot_keyboard());  // a port change the driver no longer looks at
    fake::timer_tick(100);
    EXPECT_EQ(fake::machine().mmio_reads, reads);
    EXPECT_EQ(hc.faults, std::vector<std::string>{});
    fake::key(0x30);  // b, on the PS/2 keyboard: Shift went up with the controller
    fake::key(0xB0);
    EXPECT_EQ(input_row(0).substr(0, 3), "> A");
    EXPECT_EQ(input_row(0).back(), 'b');
}

// A step's time limit is counted from its start, also where the tick
// counter wraps under it: a keyboard brought up across the wrap is not
// given up at once, and a controller that stops answering there still is.
TEST_F(UsbKeyboard, StepTimeLimitsHoldAcrossTheTickWrap) {
    start({}, false);
    timer_test_set_tick(0xFFFFFFFFu - 3);
    hc.plug(KEYBOARD_PORT, fake::boot_keyboard());
    fake::timer_tick(2 * BRING_UP_TICKS);
    type("ok");
    EXPECT_EQ(input_row(0), "> ok");

    timer_test_set_tick(0xFFFFFFFFu - 100);
    hc.options.answers_commands = false;
    hc.plug(3, fake::boot_keyboard());
    fake::timer_tick(150);
    EXPECT_FALSE(fake::irq_masked(hc.options.irq_line)) << "given up before its time";
    fake::timer_tick(80);
    EXPECT_TRUE(fake::irq_masked(hc.options.irq_line));
    EXPECT_EQ(hc.faults, std::vector<std::string>{});
}

// A line the controller shares with a device nobody serves, held asserted:
// its interrupts, none of them the controller's, are cut off by closing the
// line within a tick, and the keyboard types through the tick's poll.
TEST_F(UsbKeyboard, ASharedLineHeldByAnotherDeviceIsClosed) {
    start();
    const u8 line = hc.options.irq_line;
    int interrupts = 0;
    for (; interrupts < 1000 && !fake::irq_masked(line); interrupts++) fake::raise_irq(line);
    EXPECT_LT(interrupts, 100);  // within one tick
    EXPECT_TRUE(fake::irq_masked(line));
    send(report(0, {usage_of('a')}));
    send(report(0));
    fake::timer_tick(5);
    EXPECT_EQ(input_row(0).substr(0, 3), "> a");
}

// What a firmware may leave that the driver sets right before it runs the
// controller: message-signalled interrupts on (the kernel takes its pin's),
// a bridge above it closed (its registers and its memory accesses would go
// nowhere), an Intel chipset's ports still with the EHCI beside it.
TEST_F(UsbKeyboard, WhatTheFirmwareLeftIsSetRight) {
    const struct {
        const char* what;
        fake::xhci_options_t options;
        std::function<void(const std::array<u8, 256>& config)> expect;
    } cases[] = {
        {"MSI and MSI-X on",
         {.msi_enabled = true},
         [](const auto& config) {
             EXPECT_EQ(config[0x52] & 1, 0) << "MSI";
             EXPECT_EQ(config[0x73] & 0x80, 0) << "MSI-X";
         }},
        {"a closed bridge",
         {.bus = 1, .bridge_closed = true},
         [](const auto&) {
             const auto& bridge = fake::machine().pci[fake::pci_key(0, fake::BRIDGE_DEVICE, 0)];
             EXPECT_EQ(bridge[4] & 6, 6) << "memory decoding and bus mastering";
         }},
        {"Intel's switchable ports",
         {.intel_switchable = true},
         [](const auto& config) {
             u32 usb2, usb3;
             std::memcpy(&usb2, &config[fake::XUSB2PR], 4);
             std::memcpy(&usb3, &config[fake::USB3_PSSEN], 4);
             EXPECT_EQ(usb2, fake::INTEL_USB2_PORTS);
             EXPECT_EQ(usb3, fake::INTEL_USB3_PORTS);
         }},
    };
    for (const auto& c : cases) {
        restart();
        start(c.options);
        c.expect(fake::machine().pci[fake::pci_key(c.options.bus, c.options.device, c.options.function)]);
        type("ok");
        EXPECT_EQ(input_row(0), "> ok") << c.what;
        EXPECT_EQ(hc.faults, std::vector<std::string>{}) << c.what;
    }
}

// A PC with two controllers (the first often the one with no keyboard on
// it): a keyboard on either types, at start-up or plugged in later, whether
// the controllers signal on lines of their own, share one, or one of them
// is only polled.
TEST_F(UsbKeyboard, AKeyboardOnEitherOfTwoControllersTypes) {
    const struct {
        const char* what;
        u8 first_line, second_line;
    } cases[] = {
        {"lines of their own", 11, 10},
        {"one line shared", 11, 11},
        {"the first polled", 0xFF, 10},
        {"the second polled", 11, 0xFF},
    };
    auto type_on = [](fake::xhci_t& on, int port, const char* text) {
        for (const char* c = text; *c; c++) {
            on.report(port, report(0, {usage_of(*c)}));
            on.report(port, report(0));
            fake::timer_tick();  // a polled controller's keys come with the tick
        }
    };
    for (const auto& c : cases) {
        restart();
        fake::xhci_t &first = fake::xhci(0), &second = fake::xhci(1);
        first.attach({.device = 3, .irq_line = c.first_line});
        second.attach({.device = 4, .irq_line = c.second_line});
        second.plug(2, fake::boot_keyboard());
        usb_keyboard_init();
        fake::timer_tick(BRING_UP_TICKS);
        type_on(second, 2, "ab");
        first.plug(1, fake::boot_keyboard(1));  // a full-speed one, plugged in later
        fake::timer_tick(BRING_UP_TICKS);
        type_on(first, 1, "cd");
        type_on(second, 2, "e");
        EXPECT_EQ(input_row(0), "> abcde") << c.what;
        EXPECT_EQ(first.faults, std::vector<std::string>{}) << c.what;
        EXPECT_EQ(second.faults, std::vector<std::string>{}) << c.what;
    }
}

// Registers above 4 GiB (a 64-bit BAR at 0x60_FEBF_0000, as firmware with
// 'above 4G decoding' places them) are reached through paging where the
// processor has PAE and enough address bits; elsewhere the controller is
// left alone and the PS/2 keyboard types.
TEST_F(UsbKeyboard, RegistersAbove4GiBAreMappedWherePagingCanReachThem) {
    const struct {
        const char* what;
        u32 cpu_features, address_bits;
        bool typed_on_usb;
    } cases[] = {
        {"PAE with 40 address bits", 1u << 4 | CPU_HAS_PAE, 40, true},
        {"PAE with 36 address bits", 1u << 4 | CPU_HAS_PAE, 36, false},
        {"no PAE", 1u << 4, 40, false},
    };
    for (const auto& c : cases) {
        restart();
        fake::machine().cpu_features = c.cpu_features;
        fake::machine().physical_address_bits = c.address_bits;
        start({.bar_high = 0x60});
        EXPECT_EQ(fake::machine().mapped_uncached.size(), c.typed_on_usb ? 1u : 0u) << c.what;
        if (c.typed_on_usb) {
            type("ok");
            EXPECT_EQ(input_row(0), "> ok") << c.what;
        } else {
            EXPECT_TRUE(hc.usbcmd == 0) << c.what << ": the controller was touched";
            fake::key(0x12);  // e, on the PS/2 keyboard
            fake::key(0x92);
            EXPECT_EQ(input_row(0), "> e") << c.what;
        }
        EXPECT_EQ(hc.faults, std::vector<std::string>{}) << c.what;
    }
}

// Caps Lock pressed on any keyboard lights every USB keyboard's light (an
// output report, bit 1), and turns it off again; a keyboard that refuses the
// report is asked no more and keeps typing.
TEST_F(UsbKeyboard, CapsLockLightsEveryKeyboardsLight) {
    constexpr u8 CAPS_LOCK = 0x39;
    auto refusing = fake::boot_keyboard();
    refusing.stall_set_report = true;
    start();
    hc.plug(2, std::move(refusing));
    fake::timer_tick(BRING_UP_TICKS);
    auto& lit = hc.devices[KEYBOARD_PORT];
    send(report(0, {CAPS_LOCK}));
    send(report(0));
    fake::timer_tick(2);
    EXPECT_EQ(lit.lights, 0x02);
    fake::key(SC_CAPS_LOCK);  // on the PS/2 keyboard, off again
    fake::key(SC_CAPS_LOCK | SC_RELEASE);
    fake::timer_tick(2);
    EXPECT_EQ(lit.lights, 0x00);
    const size_t asked = hc.devices[2].requests.size();
    send(report(0, {CAPS_LOCK}));
    send(report(0));
    fake::timer_tick(2);
    EXPECT_EQ(hc.devices[2].requests.size(), asked) << "the refusing keyboard was asked again";
    send(report(0, {usage_of('a')}), 2);
    send(report(0), 2);
    EXPECT_EQ(input_row(0), "> A");
    EXPECT_EQ(hc.faults, std::vector<std::string>{});
}

// A keyboard's interrupt endpoint that halts (a STALL, a transaction error,
// babble) is brought back, controller and device: the keyboard types on
// without being plugged in anew. One that keeps halting is brought up anew
// from a port reset, and types then too.
TEST_F(UsbKeyboard, AHaltedKeyboardEndpointIsBroughtBack) {
    const struct {
        const char* what;
        u32 code;
        int halts;
    } cases[] = {
        {"a STALL", 6, 1},
        {"a transaction error", 4, 1},
        {"babble", 3, 1},
        {"STALLs again and again", 6, 8},
    };
    for (const auto& c : cases) {
        restart();
        start();
        const int slot = slot_on(KEYBOARD_PORT);
        for (int n = 0; n < c.halts; n++) {
            hc.halt_reports(KEYBOARD_PORT, c.code);
            fake::timer_tick(BRING_UP_TICKS);  // where it is brought up anew
        }
        type("ok");
        EXPECT_EQ(input_row(0), "> ok") << c.what;
        EXPECT_EQ(hc.devices[KEYBOARD_PORT].endpoint_halted, false) << c.what;
        if (c.halts == 1) EXPECT_EQ(slot_on(KEYBOARD_PORT), slot) << c.what << ": brought up anew";
        EXPECT_EQ(hc.faults, std::vector<std::string>{}) << c.what;
    }
}

// A device that fails on its way up (a request refused: not ready yet, a
// request missed) is brought up again from a port reset, a few times, before
// its port is left alone.
TEST_F(UsbKeyboard, AFailedBringUpIsTriedAgainFromAPortReset) {
    const struct {
        const char* what;
        int refusals;
        bool types;
    } cases[] = {{"refuses its first descriptor request", 1, true},
                 {"refuses twice", 2, true},
                 {"refuses for ever", 100, false}};
    for (const auto& c : cases) {
        restart();
        auto keyboard = fake::boot_keyboard();
        keyboard.refuse_descriptors = c.refusals;
        start({}, false);
        hc.plug(KEYBOARD_PORT, keyboard);
        fake::timer_tick(3 * BRING_UP_TICKS);
        EXPECT_EQ(slot_on(KEYBOARD_PORT) != 0, c.types) << c.what;
        EXPECT_EQ(hc.port_resets[KEYBOARD_PORT], std::min(c.refusals, 2) + 1) << c.what;
        fake::key(0x12);  // e, on the PS/2 keyboard: whatever the USB one did
        fake::key(0x92);
        if (c.types) type("ok");
        EXPECT_EQ(input_row(0), c.types ? "> eok" : "> e") << c.what;
        EXPECT_EQ(hc.faults, std::vector<std::string>{}) << c.what;
    }
}

// A real keyboard is not ready the instant it is reset or given its address:
// the driver waits as the standard asks (10 ms of reset recovery, a pause
// after SET_ADDRESS) and brings it up at the first try; and a connection
// that bounces is debounced (100 ms) before the reset.
TEST_F(UsbKeyboard, ASlowKeyboardIsGivenTheTimeTheStandardAllows) {
    start({}, false);
    auto slow = fake::boot_keyboard();
    slow.ready_ticks = 2;  // 10 to 20 ms
    hc.plug(KEYBOARD_PORT, slow);
    fake::timer_tick(5);
    hc.unplug(KEYBOARD_PORT);  // a bounce within the debounce
    fake::timer_tick();
    hc.plug(KEYBOARD_PORT, slow);
    fake::timer_tick(2 * BRING_UP_TICKS);  // debounced once more
    EXPECT_EQ(hc.port_resets[KEYBOARD_PORT], 1);
    type("ok");
    EXPECT_EQ(input_row(0), "> ok");
    EXPECT_EQ(hc.faults, std::vector<std::string>{});
}
