// Keys typed at a terminal on the serial line: the decoder's bytes-to-codes
// table, split at every point across calls and ticks, the lone Esc's
// pause, and the codes reaching the line editor and raw mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console.h"
#include "devices.h"
#include "fake_arch.h"
#include "keyboard.h"
#include "keys.h"
#include "ps2_keyboard.h"
#include "serial_keys.h"
#include "timer.h"

namespace {

using codes = std::vector<u8>;

constexpr u32 PAUSE = SERIAL_ESC_PAUSE_MS / MS_PER_TICK;  // 5 ticks

// The codes a key makes, written out as a PS/2 keyboard sends them.
codes key(u8 sc) { return {sc, static_cast<u8>(sc | 0x80)}; }
codes shifted(u8 sc) { return {0x2A, sc, static_cast<u8>(sc | 0x80), 0xAA}; }
codes extended(u8 sc) { return {0xE0, sc, 0xE0, static_cast<u8>(sc | 0x80)}; }
codes operator+(codes a, const codes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const codes ENTER = key(0x1C), BACKSPACE = key(0x0E), ESC = key(0x01);
const codes CTRL_C = {0x1D, 0x2E, 0xAE, 0x9D};
const codes UP = extended(0x48), DOWN = extended(0x50), RIGHT = extended(0x4D), LEFT = extended(0x4B);

void append(codes& out, const serial_keys_t& keys) { out.insert(out.end(), keys.codes, keys.codes + keys.count); }

// Every byte at tick `at`, then the ticks up to the end of the pause, which
// finish a trailing ESC.
codes decode(const std::string& bytes, u32 at = 100) {
    serial_decoder_t decoder{};
    codes out;
    for (char c : bytes) append(out, serial_decode_byte(decoder, static_cast<u8>(c), at));
    for (u32 t = at + 1; t <= at + PAUSE; t++) append(out, serial_decode_tick(decoder, t));
    return out;
}

struct decode_case {
    const char* name;
    std::string bytes;
    codes expected;
};

const std::string LONG_CSI = "\x1b[" + std::string(200, '1') + "C";

const decode_case CASES[] = {
    {"letter", "a", key(0x1E)},
    {"capital takes shift", "A", shifted(0x1E)},
    {"digit", "1", key(0x02)},
    {"shifted digit", "!", shifted(0x02)},
    {"space", " ", key(0x39)},
    {"punctuation", "/", key(0x35)},
    {"shifted punctuation", "~", shifted(0x29)},
    {"word", "hi", key(0x23) + key(0x17)},
    {"cr", "\r", ENTER},
    {"lf", "\n", ENTER},
    {"cr lf is one enter", "\r\n", ENTER},
    {"lf cr is two", "\n\r", ENTER + ENTER},
    {"two cr", "\r\r", ENTER + ENTER},
    {"cr lf lf", "\r\n\n", ENTER + ENTER},
    {"del", "\x7f", BACKSPACE},
    {"bs", "\b", BACKSPACE},
    {"ctrl c", "\x03", CTRL_C},
    {"csi up", "\x1b[A", UP},
    {"csi down", "\x1b[B", DOWN},
    {"csi right", "\x1b[C", RIGHT},
    {"csi left", "\x1b[D", LEFT},
    {"ss3 up", "\x1bOA", UP},
    {"ss3 down", "\x1bOB", DOWN},
    {"ss3 right", "\x1bOC", RIGHT},
    {"ss3 left", "\x1bOD", LEFT},
    {"lone esc", "\x1b", ESC},
    {"esc then letter", "\x1bx", ESC + key(0x2D)},
    {"esc then enter", "\x1b\r", ESC + ENTER},
    {"two esc", "\x1b\x1b", ESC + ESC},
    {"arrow then letter", "\x1b[Ax", UP + key(0x2D)},
    {"modified arrow dropped", "\x1b[1;5C", {}},
    {"insert key dropped", "\x1b[2~", {}},
    {"private mode dropped", "\x1b[?25h", {}},
    {"ss3 function key dropped", "\x1bOP", {}},
    {"over-long csi dropped whole", LONG_CSI + "z", key(0x2C)},
    {"csi broken off by cr", "\x1b[12\rx", ENTER + key(0x2D)},
    {"tab dropped", "\t", {}},
    {"other controls dropped", std::string("\x01\x02\x04\x07\x0c\x0e\x1f", 7), {}},
    {"high bytes dropped", "\x80\xa0\xe9\xff", {}},
    {"nul dropped", std::string(1, '\0'), {}},
};

class SerialDecode : public ::testing::TestWithParam<decode_case> {};

TEST_P(SerialDecode, BytesBecomeTheirKeys) { EXPECT_EQ(decode(GetParam().bytes), GetParam().expected); }

// The second part comes at the last tick within the pause, the ticks
// before it counted one by one: a sequence split across reads and ticks
// decodes as it does whole.
TEST_P(SerialDecode, SplitAcrossTicksAtEveryPoint) {
    const std::string& bytes = GetParam().bytes;
    for (size_t cut = 1; cut < bytes.size(); cut++) {
        serial_decoder_t decoder{};
        codes out;
        const u32 start = 100, late = start + PAUSE - 1;
        for (size_t i = 0; i < cut; i++) append(out, serial_decode_byte(decoder, static_cast<u8>(bytes[i]), start));
        for (u32 t = start + 1; t <= late; t++) append(out, serial_decode_tick(decoder, t));
        for (size_t i = cut; i < bytes.size(); i++)
            append(out, serial_decode_byte(decoder, static_cast<u8>(bytes[i]), late));
        for (u32 t = late + 1; t <= late + PAUSE; t++) append(out, serial_decode_tick(decoder, t));
        EXPECT_EQ(out, GetParam().expected) << "cut at " << cut;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SerialDecode, ::testing::ValuesIn(CASES), [](const auto& info) {
    std::string name = info.param.name;
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
});

TEST(SerialDecoder, LoneEscWaitsForItsPause) {
    serial_decoder_t decoder{};
    EXPECT_EQ(serial_decode_byte(decoder, 0x1B, 10).count, 0);
    for (u32 t = 11; t < 10 + PAUSE; t++) EXPECT_EQ(serial_decode_tick(decoder, t).count, 0) << "tick " << t;
    codes out;
    append(out, serial_decode_tick(decoder, 10 + PAUSE));
    EXPECT_EQ(out, ESC);
    EXPECT_EQ(serial_decode_tick(decoder, 11 + PAUSE).count, 0);
}

TEST(SerialDecoder, PauseCountsAcrossTheTickCountersWrap) {
    serial_decoder_t decoder{};
    const u32 start = 0xFFFFFFFEu;
    serial_decode_byte(decoder, 0x1B, start);
    EXPECT_EQ(serial_decode_tick(decoder, start + PAUSE - 1).count, 0);
    EXPECT_EQ(serial_decode_tick(decoder, start + PAUSE).count, 2);
}

// The byte after an ESC starts a sequence only within the pause; after it
// (no tick having come to say so) the ESC was Esc and the byte is typed.
TEST(SerialDecoder, ByteAfterThePauseIsAKeyOfItsOwn) {
    struct {
        u32 gap;
        codes expected;
    } cases[] = {
        {PAUSE - 1, UP},
        {PAUSE, ESC + shifted(0x18) + shifted(0x1E)},
    };  // after the pause: Esc, 'O', 'A'
    for (const auto& c : cases) {
        serial_decoder_t decoder{};
        codes out;
        append(out, serial_decode_byte(decoder, 0x1B, 50));
        append(out, serial_decode_byte(decoder, 'O', 50 + c.gap));
        append(out, serial_decode_byte(decoder, 'A', 50 + c.gap));
        EXPECT_EQ(out, c.expected) << "gap " << c.gap;
    }
}

// A sequence cut short is dropped once its pause is over: what comes next
// is typed, not taken as the rest of it.
TEST(SerialDecoder, SequenceCutShortIsDroppedAfterThePause) {
    serial_decoder_t decoder{};
    codes out;
    append(out, serial_decode_byte(decoder, 0x1B, 10));
    append(out, serial_decode_byte(decoder, '[', 11));
    for (u32 t = 12; t <= 11 + PAUSE; t++) append(out, serial_decode_tick(decoder, t));
    append(out, serial_decode_byte(decoder, 'a', 20));
    EXPECT_EQ(out, key(0x1E));
}

TEST(SerialDecoder, CtrlLAsksForARedraw) {
    serial_decoder_t decoder{};
    EXPECT_TRUE(serial_decode_byte(decoder, 0x0C, 0).redraw);
    EXPECT_FALSE(serial_decode_byte(decoder, 'l', 0).redraw);
}

// ---- through the line editor ----------------------------------------------

class SerialKeys : public ::testing::Test {
  protected:
    void SetUp() override { start_prompt(); }
    // As the serial port's interrupt hands them on (interrupts are off
    // here, as in a handler), all at one tick.
    void type(const std::string& bytes, u32 tick = 100) {
        for (char c : bytes) serial_keys_byte(static_cast<u8>(c), tick);
    }
    void tick(u32 t) { serial_keys_tick(t); }
    char before_cursor() { return static_cast<char>(char_at(console::cursor_col() - 1, console::cursor_row())); }
};

TEST_F(SerialKeys, CommandShowsWhatPs2KeysShow) {
    keys::type("help");
    keys::press(SC_ENTER);
    const std::string from_ps2 = console::text();

    SetUp();
    type("help\r\n");
    tick(100 + PAUSE);
    EXPECT_EQ(console::text(), from_ps2);
    EXPECT_NE(from_ps2.find("clear"), std::string::npos);  // the help listing ran
}

// With Caps Lock off and on (set at the keyboard, in the editor): a
// terminal sends the character itself, whatever the lock.
TEST_F(SerialKeys, EveryPrintableByteTypesItself) {
    for (bool caps : {false, true}) {
        if (caps) keys::press(SC_CAPS_LOCK);
        ASSERT_EQ(keyboard_caps_lock() != 0, caps);
        for (int c = 0x20; c < 0x7F; c++) {
            type(std::string(1, static_cast<char>(c)));
            EXPECT_EQ(before_cursor(), c) << "byte " << c << (caps ? " under Caps Lock" : "");
            type("\x7f");
        }
        EXPECT_EQ(console::row(1).substr(0, 3), ">  ");
    }
}

TEST_F(SerialKeys, EditingAndCtrlC) {
    type("Ab\bx");
    EXPECT_EQ(console::row(1).substr(0, 5), "> Ax ");
    type("\x03");
    EXPECT_EQ(console::row(1).substr(0, 6), "> Ax^C");
    EXPECT_EQ(console::row(2).substr(0, 3), ">  ");
    EXPECT_TRUE(keyboard_cancel_requested());
    tick(101);  // brings the releases
    EXPECT_FALSE(keyboard_ctrl_down());
}

// A program polls the latest code once per wake-up: a key's make stays
// there until the next tick or byte, when its release follows.
TEST_F(SerialKeys, RawModeSeesEachKeyDown) {
    keyboard_set_raw_mode(1);
    struct {
        std::string bytes;
        u8 seen_down, seen_after_tick;
    } cases[] = {
        {"q", 0x10, 0x90},
        {"Q", 0x10, 0xAA},
        {"\x1b[A", 0x48, 0xC8},
    };
    u32 t = 100;
    for (const auto& c : cases) {
        type(c.bytes, t);
        EXPECT_EQ(keyboard_poll_scancode(), c.seen_down) << c.bytes;
        tick(++t);
        EXPECT_EQ(keyboard_poll_scancode(), c.seen_after_tick) << c.bytes;
        t += PAUSE;
    }
}

// The lone Esc comes from the tick, and a program sees it go down.
TEST_F(SerialKeys, LoneEscFromTheTickReachesAProgram) {
    keyboard_set_raw_mode(1);
    type("\x1b", 100);
    for (u32 t = 101; t < 100 + PAUSE; t++) tick(t);
    EXPECT_EQ(keyboard_poll_scancode(), 0);
    tick(100 + PAUSE);
    EXPECT_EQ(keyboard_poll_scancode(), SC_ESC);
    tick(101 + PAUSE);
    EXPECT_EQ(keyboard_poll_scancode(), SC_ESC | SC_RELEASE);
}

}  // namespace
