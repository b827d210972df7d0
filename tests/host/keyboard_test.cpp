// The keyboard driver fed scan codes through the fake data port: the line
// editor in front of the real shell, raw mode and the cancel request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console.h"
#include "devices.h"
#include "fake_arch.h"
#include "isr.h"
#include "keyboard.h"
#include "keys.h"
#include "ps2_keyboard.h"

namespace {

using keys::chord;
using keys::make_code;
using keys::press;
using keys::type;

class Keyboard : public ::testing::Test {
  protected:
    void SetUp() override { start_prompt(); }
    std::string input_row() { return console::row(1).substr(0, console::row(1).find_last_not_of(' ') + 1); }
};

}  // namespace

TEST_F(Keyboard, InitEnablesTheFirstControllerPort) {
    EXPECT_EQ(fake::writes_to(0x64), (std::vector<fake::port_access_t>{{0x64, 0xAE, 1}}));
}

// The release of Enter after the boot menu waits in the controller when the
// kernel starts; on a real controller its interrupt is lost and no other
// comes while it waits. The driver empties the buffer first, and typing
// works from the first key.
TEST_F(Keyboard, KeyLeftInTheControllerAtStartDoesNotDisturbTyping) {
    fake::reset();
    isr_install();
    fake::machine().reads[0x60] = {SC_ENTER | SC_RELEASE, SC_LEFT_SHIFT};
    keyboard_init();
    EXPECT_TRUE(fake::machine().reads[0x60].empty());
    EXPECT_EQ(fake::writes_to(0x64), (std::vector<fake::port_access_t>{{0x64, 0xAE, 1}}));
    clear_screen();
    kprint("quorvelinOS\n> ");
    type("echo hi");
    press(SC_ENTER);
    EXPECT_EQ(console::row(2).substr(0, 2), "hi");
}

// A controller that never reports its buffer empty cannot hold start-up.
TEST_F(Keyboard, InitReadsABoundedNumberOfStaleBytes) {
    fake::reset();
    isr_install();
    fake::machine().reads[0x64] = std::deque<u8>(1000, 0x01);
    fake::machine().reads[0x60] = std::deque<u8>(1000, 0x1E);
    keyboard_init();
    size_t read = 1000 - fake::machine().reads[0x60].size();
    EXPECT_GT(read, 0u);
    EXPECT_LE(read, 16u);
    EXPECT_EQ(fake::writes_to(0x64), (std::vector<fake::port_access_t>{{0x64, 0xAE, 1}}));
}

TEST_F(Keyboard, ShiftInvertsCapsLockForLettersOnly) {
    type("a");
    chord(SC_LEFT_SHIFT, make_code('a'));
    chord(SC_RIGHT_SHIFT, make_code('1'));
    press(SC_CAPS_LOCK);
    type("a");
    chord(SC_LEFT_SHIFT, make_code('a'));
    chord(SC_LEFT_SHIFT, make_code('1'));
    type("1;");
    chord(SC_LEFT_SHIFT, make_code('\''));
    press(SC_CAPS_LOCK);
    type("b");
    EXPECT_EQ(input_row(), "> aA!Aa!1;\"b");
}

TEST_F(Keyboard, LineReachesTheShellAsEdited) {
    type("echo ab");
    press(SC_BACKSPACE);
    type("c");
    press(SC_ENTER);
    EXPECT_EQ(console::text(), "quorvelinOS\n> echo ac\nac\n>");
    EXPECT_EQ(get_cursor_offset(), get_offset(2, 3));
}

TEST_F(Keyboard, BackspaceStopsAtThePrompt) {
    press(SC_BACKSPACE);
    EXPECT_EQ(input_row(), ">");
    EXPECT_EQ(console::cursor_col(), 2);
    type("x");
    press(SC_BACKSPACE);
    press(SC_BACKSPACE);
    type("ls");
    press(SC_ENTER);
    EXPECT_EQ(console::row(2).substr(0, 7), "(empty)");  // the line was exactly "ls"
}

TEST_F(Keyboard, ReleasesAndUnmappedKeysPrintNothing) {
    fake::key(make_code('a') | SC_RELEASE);
    fake::key(0xE0);  // extended prefix
    press(0x3B);      // F1
    press(SC_ESC);
    press(SC_CTRL);
    EXPECT_EQ(input_row(), ">");
    EXPECT_EQ(keyboard_getchar(), static_cast<char>(SC_CTRL | SC_RELEASE));
    EXPECT_EQ(keyboard_getchar(), 0);
    EXPECT_EQ(check_keyboard_interrupt(), 1);
    EXPECT_EQ(check_keyboard_interrupt(), 0);
}

TEST_F(Keyboard, CtrlCInLineModeDropsTheLine) {
    type("rm");
    chord(SC_CTRL, SC_C);
    EXPECT_EQ(console::text(), "quorvelinOS\n> rm^C\n>");
    EXPECT_EQ(keyboard_cancel_requested(), 1);
    type("ls");
    press(SC_ENTER);
    EXPECT_EQ(console::row(3).substr(0, 7), "(empty)");  // "rm" is gone from the line
    press(SC_C);
    EXPECT_EQ(console::row(4).substr(0, 3), "> c");  // C alone is a letter
}

TEST_F(Keyboard, RawModeOnlyRecordsTheLatestScanCode) {
    keyboard_set_raw_mode(1);
    fake::key(SC_SPACE);
    EXPECT_EQ(keyboard_poll_scancode(), SC_SPACE);
    EXPECT_EQ(keyboard_poll_scancode(), 0);
    fake::key(SC_SPACE | SC_RELEASE);
    EXPECT_EQ(keyboard_poll_scancode(), SC_SPACE | SC_RELEASE);

    fake::key(make_code('a'));
    fake::key(make_code('b'));  // overwrites the unpolled 'a'
    EXPECT_EQ(keyboard_poll_scancode(), make_code('b'));
    press(SC_CAPS_LOCK);  // recorded, does not toggle
    press(SC_ENTER);      // does not reach the shell

    fake::key(SC_CTRL);
    fake::key(SC_C);
    EXPECT_EQ(keyboard_cancel_requested(), 1);
    EXPECT_EQ(keyboard_poll_scancode(), SC_CTRL);  // the C is never pollable
    EXPECT_EQ(keyboard_ctrl_down(), 1);
    fake::key(SC_CTRL | SC_RELEASE);
    EXPECT_EQ(keyboard_ctrl_down(), 0);

    fake::key(make_code('q'));
    keyboard_set_raw_mode(1);  // discards what was not polled
    EXPECT_EQ(keyboard_poll_scancode(), 0);
    keyboard_set_raw_mode(0);
    keyboard_clear_cancel();
    EXPECT_EQ(keyboard_cancel_requested(), 0);
    type("a");
    EXPECT_EQ(input_row(), "> a");  // nothing of raw mode was echoed, Caps Lock still off
}

TEST_F(Keyboard, LineEndsAtTheEndOfItsRow) {
    // 78 characters fill columns 2-79; more would be stored over the start
    // of the line, so they are refused.
    std::string line = "echo " + std::string(73, 'x');
    type(line);
    EXPECT_EQ(console::cursor_row(), 2);
    EXPECT_EQ(console::cursor_col(), 0);
    type("yyyy");
    EXPECT_EQ(console::cursor_col(), 0);
    EXPECT_EQ(console::row(2), std::string(80, ' '));
    press(SC_BACKSPACE);  // across the row boundary
    EXPECT_EQ(console::cursor_row(), 1);
    EXPECT_EQ(console::cursor_col(), 79);
    type("z");
    press(SC_ENTER);
    // The cursor stood at the start of row 2, so the output's line break
    // leaves that row empty.
    EXPECT_EQ(console::row(3), std::string(72, 'x') + "z" + std::string(7, ' '));
}

// A program runs inside the keyboard interrupt of the Enter that started it,
// with interrupts let in. When it returns, the rest of that interrupt (the
// shell clearing the screen and its line) must run with them shut again: a
// key in between would start a second command inside the first, on the
// stale line. The fake records the flag each handler returns with.
TEST_F(Keyboard, ProgramsReturnToTheKeyboardInterruptWithInterruptsShut) {
    auto ctrl_c = [] {
        fake::key(SC_CTRL);
        fake::key(SC_C);
        fake::key(SC_CTRL | SC_RELEASE);
    };
    fake::machine().on_hlt = ctrl_c;
    fake::machine().on_spin = ctrl_c;  // the song player's busy wait, too
    for (const char* program : {"tetris", "gamble", "art", "portal"}) {
        fake::machine().interrupts_enabled = false;  // as inside any interrupt
        fake::machine().irq_returns.clear();
        type(program);
        fake::key(SC_ENTER);
        ASSERT_FALSE(fake::machine().irq_returns.empty());
        const auto& enter = fake::machine().irq_returns.back();  // the outermost returns last
        EXPECT_EQ(enter.line, 1);
        EXPECT_FALSE(enter.interrupts_enabled) << program;
        EXPECT_GT(fake::machine().irq_returns.size(), 1u) << program << " did not run";
        fake::key(SC_ENTER | SC_RELEASE);
    }
}

// Caps Lock's light follows the line editor's state: command 0xED, the
// keyboard's acknowledgement, the lights' byte (Caps Lock is bit 2), its
// acknowledgement. The answers are no keys (nothing is typed); a byte the
// keyboard asks for again (0xFE) goes again.
TEST_F(Keyboard, CapsLockLightsThePs2KeyboardsLight) {
    const u8 ACK = 0xFA, RESEND = 0xFE;
    auto sent = [] {
        std::vector<u32> bytes;
        for (const auto& w : fake::writes_to(0x60)) bytes.push_back(w.value);
        fake::machine().writes.clear();
        return bytes;
    };
    press(SC_CAPS_LOCK);
    EXPECT_EQ(sent(), std::vector<u32>{0xED});
    fake::key(ACK);
    EXPECT_EQ(sent(), std::vector<u32>{0x04});
    fake::key(ACK);
    EXPECT_EQ(sent(), std::vector<u32>{});
    type("a");
    press(SC_CAPS_LOCK);
    EXPECT_EQ(sent(), std::vector<u32>{0xED});
    fake::key(RESEND);
    EXPECT_EQ(sent(), std::vector<u32>{0xED});
    fake::key(ACK);
    fake::key(RESEND);
    fake::key(ACK);
    EXPECT_EQ(sent(), (std::vector<u32>{0x00, 0x00}));
    type("a");
    EXPECT_EQ(input_row(), "> Aa");
}
