// The speaker driver's port traffic: timer channel 2's command and divisor,
// and the gate bits of the system control port, with every other bit kept.
#include <gtest/gtest.h>

#include <vector>

#include "fake_arch.h"
#include "speaker.h"

namespace {

using writes_t = std::vector<fake::port_access_t>;

constexpr u16 CONTROL = 0x61;

// The port writes of one call, on a fresh machine whose system control port
// reads `control` (other bits set in it show that they survive).
writes_t play(u32 freq, u8 control) {
    fake::reset();
    fake::machine().reads[CONTROL].push_back(control);
    speaker_play_freq(freq);
    return fake::machine().writes;
}

// Command, divisor low and high byte, then the gate write if any (-1: none).
writes_t tone(u8 low, u8 high, int gate_write) {
    writes_t w = {{0x43, 0xB6, 1}, {0x42, low, 1}, {0x42, high, 1}};
    if (gate_write >= 0) w.push_back({CONTROL, static_cast<u32>(gate_write), 1});
    return w;
}

}  // namespace

TEST(Speaker, PlayProgramsChannelTwoThenOpensTheGates) {
    const struct {
        u32 freq;
        u8 control;
        writes_t expected;
    } cases[] = {
        {1000, 0x4C, tone(0xA9, 0x04, 0x4F)},     // 1193180 / 1000 = 1193
        {440, 0x00, tone(0x97, 0x0A, 0x03)},      // 2711
        {19, 0xF0, tone(0x4E, 0xF5, 0xF3)},       // 62798, the lowest pitch that fits
        {18, 0x00, tone(0xFF, 0xFF, 0x03)},       // 66287 clamped to 0xFFFF
        {10, 0x00, tone(0xFF, 0xFF, 0x03)},       // 119318 clamped
        {1, 0x00, tone(0xFF, 0xFF, 0x03)},        // 1193180 clamped
        {596590, 0x00, tone(0x02, 0x00, 0x03)},   // 2
        {1193180, 0x00, tone(0x01, 0x00, 0x03)},  // 1
        {1193181, 0x00, tone(0x01, 0x00, 0x03)},  // 0 raised to 1
        {2000000, 0x00, tone(0x01, 0x00, 0x03)},  // 0 raised to 1
        {0xFFFFFFFF, 0x00, tone(0x01, 0x00, 0x03)},
        {1000, 0x01, tone(0xA9, 0x04, 0x03)},  // only the counter gate was on
        {1000, 0xFE, tone(0xA9, 0x04, 0xFF)},  // only the data enable was on
        {1000, 0x03, tone(0xA9, 0x04, -1)},    // both on already: no write
        {1000, 0xFF, tone(0xA9, 0x04, -1)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(play(c.freq, c.control), c.expected) << c.freq << " Hz, port 0x61 = " << int(c.control);
}

TEST(Speaker, SilenceClearsOnlyTheGateBitsAndLeavesTheTimerAlone) {
    const struct {
        u8 control, written;
    } cases[] = {{0xFF, 0xFC}, {0x4F, 0x4C}, {0x03, 0x00}, {0x00, 0x00}, {0xB1, 0xB0}};
    for (const auto& c : cases) {
        EXPECT_EQ(play(0, c.control), (writes_t{{CONTROL, c.written, 1}})) << "play(0), port 0x61 = " << int(c.control);
        fake::reset();
        fake::machine().reads[CONTROL].push_back(c.control);
        speaker_stop();
        EXPECT_EQ(fake::machine().writes, (writes_t{{CONTROL, c.written, 1}}))
            << "stop, port 0x61 = " << int(c.control);
    }
}

TEST(Speaker, ASecondToneOnlyReprogramsThePitch) {
    fake::reset();
    // The port reads back what was last written to it, as the hardware does.
    auto& control = fake::machine().reads[CONTROL];
    control.push_back(0x30);
    speaker_play_freq(1000);
    control.push_back(0x33);
    speaker_play_freq(2000);  // 596
    control.push_back(0x33);
    speaker_stop();
    const writes_t expected = {{0x43, 0xB6, 1}, {0x42, 0xA9, 1}, {0x42, 0x04, 1}, {CONTROL, 0x33, 1},
                               {0x43, 0xB6, 1}, {0x42, 0x54, 1}, {0x42, 0x02, 1}, {CONTROL, 0x30, 1}};
    EXPECT_EQ(fake::machine().writes, expected);
}
