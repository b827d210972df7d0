// Kernel variables that the interrupt handlers share with the code they
// interrupt without shared.h, found by the sharing detector
// (tests/host/fakes/sharing.h) while the system boots and is used: typed at
// on both keyboards, every full-screen program entered and left, with ticks
// also delivered at interrupt points inside the code. Built and run only by
// `make host-test-sharing`, whose kernel is traced.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "console.h"
#include "fake_arch.h"
#include "fake_xhci.h"
#include "isr.h"
#include "kernel/gamble.h"
#include "keyboard.h"
#include "keys.h"
#include "ram_fb.h"
#include "sharing.h"
#include "sharing_allow_list.h"
#include "sharing_probe.h"

extern "C" void kernel_main(u32 magic, u32 mbi_addr);

namespace {

namespace sharing = fake::sharing;

// Every finding of the run, the allow-list's aside.
class Sharing : public ::testing::Test {
  protected:
    std::vector<sharing::finding_t> findings;

    void SetUp() override {
        sharing::forget();
        sharing::on_finding = [this](const sharing::finding_t& f) { findings.push_back(f); };
    }
    void TearDown() override { sharing::on_finding = nullptr; }

    std::string listed() const {
        std::string all;
        for (const auto& f : findings) all += "\n  " + sharing::describe(f);
        return all;
    }
};

// ---- The system in use -----------------------------------------------------------

// One thing done at a halt once `ready` holds: the steps of a session run in
// order, each at the first halt where it may, wherever that halt is (the
// idle loop, a program's loop, a pause).
struct step_t {
    std::function<bool()> ready;
    std::function<void()> act;
};

bool always() { return true; }

bool row_has(int row, const std::string& text) { return console::row(row).find(text) != std::string::npos; }

bool at_prompt() {
    const std::string text = console::text();
    return text.size() >= 2 && text.substr(text.size() - 2) == "\n>";
}

bool speaker_sounding() {
    auto gate = fake::writes_to(0x61);
    return !gate.empty() && (gate.back().value & 3) == 3;
}

// A halt's worth of waiting, for programs that need a few ticks on screen.
std::function<bool()> after_halts(int halts) {
    return [halts, left = halts]() mutable {
        if (left-- > 0) return false;
        left = halts;
        return true;
    };
}

void add(std::vector<step_t>& steps, std::function<bool()> ready, std::function<void()> act) {
    steps.push_back({std::move(ready), std::move(act)});
}

// A key on the PS/2 keyboard: its make code at one halt, its release at the
// next, so that a program polling its one slot sees the make.
void ps2_key(std::vector<step_t>& steps, u8 sc) {
    add(steps, always, [sc] { fake::key(sc); });
    add(steps, always, [sc] { fake::key(sc | SC_RELEASE); });
}

// A command typed at the prompt.
void ps2_command(std::vector<step_t>& steps, const std::string& command) {
    add(steps, at_prompt, [] {});
    for (char c : command) ps2_key(steps, keys::make_code(c));
    ps2_key(steps, SC_ENTER);
}

void ps2_keys(std::vector<step_t>& steps, std::function<bool()> ready, std::vector<u8> scancodes) {
    add(steps, std::move(ready), [] {});
    for (u8 sc : scancodes) ps2_key(steps, sc);
}

void ps2_ctrl_c(std::vector<step_t>& steps, std::function<bool()> ready) {
    add(steps, std::move(ready), [] { keys::chord(SC_CTRL, SC_C); });
}

// The same on a USB keyboard: a report a halt, the key's, then none.
constexpr int USB_PORT = 1;
constexpr u8 USB_LCTRL = 0x01, USB_ENTER = 0x28, USB_SPACE = 0x2C, USB_LEFT = 0x50, USB_C = 0x06;

void usb_key(std::vector<step_t>& steps, u8 usage, u8 modifiers = 0) {
    add(steps, always, [=] { fake::xhci().report(USB_PORT, {modifiers, 0, usage, 0, 0, 0, 0, 0}); });
    add(steps, always, [] { fake::xhci().report(USB_PORT, {}); });
}

void usb_command(std::vector<step_t>& steps, const std::string& command) {
    add(steps, at_prompt, [] {});
    for (char c : command) usb_key(steps, c == ' ' ? USB_SPACE : static_cast<u8>(0x04 + c - 'a'));
    usb_key(steps, USB_ENTER);
}

struct session_t {
    const char* name;
    bool usb;
    u8 usb_irq_line;  // 0xFF: the driver polls on the tick
    std::function<std::vector<step_t>()> steps;
};

std::vector<step_t> ps2_session() {
    std::vector<step_t> s;
    ps2_command(s, "echo hi");
    ps2_command(s, "tetris");
    ps2_keys(s, [] { return row_has(0, "TETRIS"); }, {0x4B, 0x4D, 0x48, 0x2D, SC_SPACE});
    ps2_ctrl_c(s, after_halts(5));
    ps2_command(s, "gamble");
    ps2_keys(s, [] { return row_has(0, "QUORVELIN CASINO"); }, {0x02});  // open case 1
    ps2_ctrl_c(s, [] { return row_has(0, "OPENING ") && speaker_sounding(); });
    ps2_command(s, "gamble");
    ps2_keys(s, [] { return row_has(0, "QUORVELIN CASINO"); }, {0x10});  // Q
    ps2_command(s, "art");
    ps2_keys(s, after_halts(5), {SC_ESC});
    ps2_command(s, "portal");
    ps2_ctrl_c(s, speaker_sounding);
    ps2_command(s, "echo bye");
    add(s, at_prompt, [] {});
    return s;
}

std::vector<step_t> usb_session() {
    std::vector<step_t> s;
    usb_command(s, "echo hi");
    usb_command(s, "tetris");
    add(
        s, [] { return row_has(0, "TETRIS"); }, [] {});
    usb_key(s, USB_LEFT);
    usb_key(s, USB_SPACE);
    add(s, after_halts(5), [] {});
    usb_key(s, USB_C, USB_LCTRL);
    usb_command(s, "echo bye");
    add(s, at_prompt, [] {});
    return s;
}

const session_t sessions[] = {
    {"PS/2 keyboard, every program", false, 0, ps2_session},
    {"USB keyboard with its interrupt", true, 11, usb_session},
    {"USB keyboard polled on the tick", true, 0xFF, usb_session},
};

// Boots a fresh kernel on a pixel framebuffer, through start-up's pauses,
// and plays the session's steps at its halts; every fifth interrupt point
// with interrupts on also takes a tick, so that handlers run in the middle
// of the code as well as at its halts. Returns the steps left undone.
size_t play(const session_t& session) {
    fake::reset();
    fake::reload_kernel();
    ram_fb_t fb(640, 400, 32);
    EXPECT_EQ(fb.init(), 1);
    auto& hc = fake::xhci();
    if (session.usb) {
        hc.attach({.irq_line = session.usb_irq_line});
        hc.plug(USB_PORT, fake::boot_keyboard());
    }
    gamble_add_coins(1000);
    const std::vector<step_t> steps = session.steps();
    size_t next = 0;
    auto& m = fake::machine();
    m.hlt_budget = 20'000;
    m.on_hlt = [&] {
        fake::timer_tick();
        // Taken before acting: the act may start a program whose own halts
        // go on with the steps after it.
        if (next < steps.size() && steps[next].ready()) steps[next++].act();
        if (next == steps.size()) throw fake::hlt_budget_exhausted{};
    };
    long points = 0;
    m.on_point = [&](const volatile void*) {
        if (m.interrupts_enabled && ++points % 5 == 0) fake::timer_tick();
    };
    EXPECT_THROW(kernel_main(0, 0), fake::hlt_budget_exhausted);
    m.on_hlt = nullptr;
    m.on_point = nullptr;
    EXPECT_EQ(fb_available(), 1) << session.name << ": the repaint had no framebuffer to paint";
    if (session.usb) EXPECT_EQ(hc.faults, std::vector<std::string>{}) << session.name;
    return steps.size() - next;
}

// Every variable a handler shares with the code it interrupts goes through
// shared.h, or the allow-list says why it need not.
TEST_F(Sharing, NoVariableIsSharedWithTheHandlersUnannotated) {
    for (const auto& session : sessions) {
        EXPECT_EQ(play(session), 0u) << session.name << ": steps left undone";
        EXPECT_TRUE(at_prompt()) << session.name << "\n" << console::text();
    }
    ASSERT_GT(sharing::traced_accesses(), 0) << "the kernel was built without load and store tracing";
    EXPECT_TRUE(findings.empty()) << "shared with the interrupt handlers, unannotated:" << listed();
    // An entry the sessions never needed is no longer known to be safe: it
    // names a variable that is gone, or no longer shared.
    for (const auto& allowed : sharing::allow_list)
        EXPECT_NE(std::count(sharing::allowed_seen().begin(), sharing::allowed_seen().end(), allowed.variable), 0)
            << allowed.variable << " is on the allow-list but was not found shared";
}

// ---- The detector itself ---------------------------------------------------------

// A counter its handler increments, read by interruptible code plainly (a
// finding, named) or through shared_load (none); the handler's side alone,
// or a read with interrupts off, shares nothing.
TEST_F(Sharing, APlainReadOfAWordAHandlerWritesIsFound) {
    constexpr int PROBE_LINE = 5;
    const struct {
        const char* what;
        bool interrupts_on;
        u32 (*read)();
        bool found;
    } cases[] = {
        {"plain read, interrupts on", true, sharing_probe_read_plainly, true},
        {"shared_load, interrupts on", true, sharing_probe_read_shared, false},
        {"plain read, interrupts off", false, sharing_probe_read_plainly, false},
    };
    for (const auto& c : cases) {
        sharing::forget();
        findings.clear();
        fake::reset();
        fake::reload_kernel();
        sharing_probe_install(PROBE_LINE);
        fake::raise_irq(PROBE_LINE);
        fake::machine().interrupts_enabled = c.interrupts_on;
        EXPECT_EQ(c.read(), 1u) << c.what;
        ASSERT_EQ(findings.size(), c.found ? 1u : 0u) << c.what << listed();
        if (!c.found) continue;
        const sharing::finding_t& f = findings[0];
        EXPECT_EQ(f.variable, "probe_count") << c.what;
        EXPECT_TRUE(f.handler.write) << c.what;
        EXPECT_EQ(f.handler.depth, 1) << c.what;
        EXPECT_EQ(f.handler.function, "count(registers_t const*)") << c.what;
        EXPECT_FALSE(f.interrupted.write) << c.what;
        EXPECT_EQ(f.interrupted.depth, 0) << c.what;
        EXPECT_EQ(f.interrupted.function, "sharing_probe_read_plainly()") << c.what;
    }
}

// Depth decides: a program that a handler started, with interrupts back on,
// shares a word with a handler nested in it, not with one at its own depth,
// which can never run in its middle.
TEST_F(Sharing, CodeSharesOnlyWithHandlersDeeperThanItself) {
    constexpr int PROBE_LINE = 5, PROGRAM_LINE = 6;
    fake::reset();
    sharing_probe_install(PROBE_LINE);
    static std::function<void()> program;
    register_interrupt_handler(IRQ0 + PROGRAM_LINE, [](const registers_t*) {
        fake::machine().interrupts_enabled = true;
        program();
    });
    fake::raise_irq(PROBE_LINE);  // the increment at depth 1
    program = [] { sharing_probe_read_plainly(); };
    fake::raise_irq(PROGRAM_LINE);  // the read at depth 1
    EXPECT_TRUE(findings.empty()) << listed();
    program = [] { fake::raise_irq(PROBE_LINE); };
    fake::raise_irq(PROGRAM_LINE);  // the increment at depth 2
    ASSERT_EQ(findings.size(), 1u) << listed();
    EXPECT_EQ(findings[0].variable, "probe_count");
    EXPECT_EQ(findings[0].handler.depth, 2);
    EXPECT_EQ(findings[0].interrupted.depth, 1);
}

}  // namespace
