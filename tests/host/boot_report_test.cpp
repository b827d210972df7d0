// A boot keyboard's reports turned into PS/2 scan codes (set 1): what each
// change of the keys sends, in which order, and the typematic repeat.
#include <gtest/gtest.h>

#include <vector>

#include "boot_report.h"

namespace {

using codes = std::vector<u8>;

constexpr u8 LCTRL = 0x01, LSHIFT = 0x02, RCTRL = 0x10, RSHIFT = 0x20, RALT = 0x40;
constexpr u8 A = 0x04, B = 0x05, C = 0x06, D = 0x07, E = 0x08, F = 0x09, ENTER = 0x28, UP = 0x52;

boot_report_t report(u8 modifiers, std::initializer_list<u8> keys = {}) {
    boot_report_t r{};
    r.modifiers = modifiers;
    int i = 0;
    for (u8 k : keys) r.keys[i++] = k;
    return r;
}

struct keyboard_t {
    boot_keys_t keys{};
    scan_fifo_t fifo{};

    bool take(const boot_report_t& r, u32 now = 0) { return boot_report_take(keys, r, now, fifo); }
    codes drain() {
        codes out;
        while (!scan_fifo_empty(fifo)) out.push_back(scan_fifo_take(fifo));
        return out;
    }
    codes sent(const boot_report_t& r, u32 now = 0) {
        EXPECT_TRUE(take(r, now));
        return drain();
    }
    codes repeat(u32 now) {
        boot_report_repeat(keys, now, fifo);
        return drain();
    }
};

}  // namespace

// Each step is one report after the one before, from all keys up.
TEST(BootReport, EachChangeSendsWhatAPs2KeyboardSends) {
    const struct {
        const char* what;
        std::vector<std::pair<boot_report_t, codes>> steps;
    } cases[] = {
        {"a letter", {{report(0, {A}), {0x1E}}, {report(0), {0x9E}}}},
        {"digits, Enter, Esc, Backspace, Space",
         {{report(0, {0x1E, 0x27, ENTER, 0x29, 0x2A, 0x2C}), {0x02, 0x0B, 0x1C, 0x01, 0x0E, 0x39}}}},
        {"F1, F10, F11, F12, Caps Lock", {{report(0, {0x3A, 0x43, 0x44, 0x45, 0x39}), {0x3B, 0x44, 0x57, 0x58, 0x3A}}}},
        {"Shift and a letter in one report: the modifier goes down first and up last",
         {{report(LSHIFT, {A}), {0x2A, 0x1E}}, {report(0), {0x9E, 0xAA}}}},
        {"the Ctrl+C chord",
         {{report(LCTRL), {0x1D}}, {report(LCTRL, {C}), {0x2E}}, {report(LCTRL), {0xAE}}, {report(0), {0x9D}}}},
        {"right Ctrl, Alt and Shift: the first two behind 0xE0",
         {{report(RCTRL | RALT | RSHIFT), {0xE0, 0x1D, 0x36, 0xE0, 0x38}},
          {report(0), {0xE0, 0x9D, 0xB6, 0xE0, 0xB8}}}},
        {"arrows, keypad Enter and Delete behind 0xE0",
         {{report(0, {UP, 0x50, 0x58, 0x4C}), {0xE0, 0x48, 0xE0, 0x4B, 0xE0, 0x1C, 0xE0, 0x53}},
          {report(0, {0x50}), {0xE0, 0xC8, 0xE0, 0x9C, 0xE0, 0xD3}}}},
        {"six keys at once, then let go one by one as the keyboard packs its array",
         {{report(0, {A, B, C, D, E, F}), {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21}},
          {report(0, {B, C, D, E, F}), {0x9E}},
          {report(0, {B, D, F}), {0xAE, 0x92}},
          {report(0, {F, D, B, A}), {0x1E}},  // the order within the report means nothing
          {report(0), {0xA1, 0xA0, 0xB0, 0x9E}}}},
        {"a usage twice in one report is one key", {{report(0, {A, A}), {0x1E}}, {report(0, {A}), {}}}},
        {"backslash and the non-US # beside Enter send one code: one key",
         {{report(0, {0x31}), {0x2B}}, {report(0, {0x31, 0x32}), {}}, {report(0, {0x32}), {}}, {report(0), {0xAB}}}},
        {"a modifier's usage in the key array is no key", {{report(0, {0xE1, A}), {0x1E}}, {report(0), {0x9E}}}},
        {"keys the PC keyboard lacks send nothing", {{report(0, {0x68, A}), {0x1E}}, {report(0), {0x9E}}}},
        {"Print Screen as a PS/2 keyboard sends it",
         {{report(0, {0x46}), {0xE0, 0x2A, 0xE0, 0x37}}, {report(0), {0xE0, 0xB7, 0xE0, 0xAA}}}},
        {"Pause: all at once when pressed, nothing when let go",
         {{report(0, {0x48}), {0xE1, 0x1D, 0x45, 0xE1, 0x9D, 0xC5}}, {report(0), {}}}},
    };
    for (const auto& c : cases) {
        keyboard_t kb;
        for (size_t i = 0; i < c.steps.size(); i++)
            EXPECT_EQ(kb.sent(c.steps[i].first), c.steps[i].second) << c.what << ", step " << i;
    }
}

// "Too many keys": the keyboard cannot tell which, so the report is no state
// of the keys and the state before it stands.
TEST(BootReport, RollOverErrorReportIsNotAState) {
    keyboard_t kb;
    kb.sent(report(LSHIFT, {A, B}));
    for (u8 error : {0x01, 0x02, 0x03}) {
        EXPECT_FALSE(kb.take(report(0, {error, error, error, error, error, error})));
        EXPECT_FALSE(kb.take(report(LSHIFT, {A, error})));
        EXPECT_EQ(kb.drain(), codes{});
    }
    EXPECT_EQ(kb.sent(report(LSHIFT, {B})), codes{0x9E});
}

// A report's codes go into the queue whole or not at all; a refused report
// changes nothing, and the next one carries its change.
TEST(BootReport, ReportThatDoesNotFitWaitsForTheNextOne) {
    keyboard_t kb;
    for (int i = 0; i < 250; i++) kb.fifo.codes[kb.fifo.tail++] = 0x39;
    ASSERT_EQ(scan_fifo_room(kb.fifo), 5);
    EXPECT_FALSE(kb.take(report(RCTRL, {UP, 0x4C})));  // six codes, all behind 0xE0
    EXPECT_EQ(scan_fifo_room(kb.fifo), 5);
    EXPECT_TRUE(kb.take(report(0, {A})));
    codes expected(250, 0x39);
    expected.push_back(0x1E);
    EXPECT_EQ(kb.drain(), expected);
}

TEST(BootReport, HeldKeyRepeatsAfterHalfASecondTenTimesASecond) {
    keyboard_t kb;
    kb.sent(report(0, {A}), 1000);
    EXPECT_EQ(kb.repeat(1049), codes{});
    EXPECT_EQ(kb.repeat(1050), codes{0x1E});
    EXPECT_EQ(kb.repeat(1059), codes{});
    EXPECT_EQ(kb.repeat(1060), codes{0x1E});
    EXPECT_EQ(kb.repeat(1070), codes{0x1E});
    EXPECT_EQ(kb.sent(report(0), 1075), codes{0x9E});
    EXPECT_EQ(kb.repeat(1080), codes{});
    EXPECT_EQ(kb.repeat(5000), codes{});
}

// As on a PS/2 keyboard, the newest key repeats; letting it go ends the
// repeat even while an older key is still down, and letting go of another
// key does not disturb it.
TEST(BootReport, NewestKeyRepeatsWithItsWholeMakeSequence) {
    keyboard_t kb;
    kb.sent(report(0, {A}), 0);
    kb.sent(report(0, {A, UP}), 30);
    EXPECT_EQ(kb.repeat(60), codes{});
    EXPECT_EQ(kb.repeat(80), (codes{0xE0, 0x48}));
    kb.sent(report(LSHIFT, {A, UP}), 85);  // Shift is now the newest
    EXPECT_EQ(kb.repeat(134), codes{});
    EXPECT_EQ(kb.repeat(135), codes{0x2A});
    EXPECT_EQ(kb.sent(report(LSHIFT, {UP}), 140), codes{0x9E});
    EXPECT_EQ(kb.repeat(145), codes{0x2A});
    kb.sent(report(0, {UP}), 150);
    EXPECT_EQ(kb.repeat(500), codes{});   // Up is older than Shift: it does not start again
    kb.sent(report(0, {UP, 0x48}), 600);  // Pause never repeats
    EXPECT_EQ(kb.repeat(700), codes{});
}

TEST(BootReport, RepeatIsOnTimeWhenTheTickWraps) {
    keyboard_t kb;
    kb.sent(report(0, {B}), 0xFFFFFFF0u);
    EXPECT_EQ(kb.repeat(0xFFFFFFFFu), codes{});
    EXPECT_EQ(kb.repeat(0x21), codes{});
    EXPECT_EQ(kb.repeat(0x22), codes{0x30});
}

TEST(BootReport, ReleaseAllLetsGoOfEveryKeyAndStopsTheRepeat) {
    keyboard_t kb;
    kb.sent(report(LCTRL | RSHIFT, {A, UP}), 0);
    boot_report_release_all(kb.keys, kb.fifo);
    EXPECT_EQ(kb.drain(), (codes{0x9E, 0xE0, 0xC8, 0x9D, 0xB6}));
    EXPECT_EQ(kb.repeat(1000), codes{});
    EXPECT_EQ(kb.sent(report(0, {A})), codes{0x1E});
}
