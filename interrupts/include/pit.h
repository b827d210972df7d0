#pragma once
// The 8253/8254 programmable interval timer: channel 0 makes the tick
// (timer), channel 2 the speaker's tones. Each channel divides the input
// clock by a 16-bit divisor, written low byte first after a command byte.
#include "types.h"

constexpr u32 PIT_INPUT_HZ = 1193180;

constexpr u16 PIT_CHANNEL0 = 0x40;
constexpr u16 PIT_CHANNEL2 = 0x42;
constexpr u16 PIT_COMMAND = 0x43;

// Command byte: the channel (bits 6-7), how the divisor is written (bits
// 4-5), the counting mode (bits 1-3); bit 0 clear counts in binary.
constexpr u8 PIT_SELECT_CHANNEL0 = 0x00;
constexpr u8 PIT_SELECT_CHANNEL2 = 0x80;
constexpr u8 PIT_LOW_THEN_HIGH_BYTE = 0x30;
constexpr u8 PIT_MODE_SQUARE_WAVE = 0x06;  // mode 3
// Access bits 0 instead: the channel's count is latched, to be read back
// low byte first.
constexpr u8 PIT_LATCH_COUNT = 0x00;
