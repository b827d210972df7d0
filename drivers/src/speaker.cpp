#include "speaker.h"

#include "pit.h"
#include "ports.h"

static constexpr u8 TONE_COMMAND = PIT_SELECT_CHANNEL2 | PIT_LOW_THEN_HIGH_BYTE | PIT_MODE_SQUARE_WAVE;

// Bit 0 lets channel 2 count, bit 1 connects its output to the speaker. The
// port's other bits belong to other hardware and are written back unchanged.
static constexpr u16 SYSTEM_CONTROL = 0x61;
static constexpr u8 SPEAKER_GATES = 0x03;

void speaker_stop() {
    u8 control = port_byte_in(SYSTEM_CONTROL);
    port_byte_out(SYSTEM_CONTROL, static_cast<u8>(control & ~SPEAKER_GATES));
}

void speaker_play_freq(u32 freq_hz) {
    if (freq_hz == 0) {
        speaker_stop();
        return;
    }
    // The counter is 16 bits wide: clamp rather than let the pitch wrap.
    u32 divisor = PIT_INPUT_HZ / freq_hz;
    if (divisor > 0xFFFF) divisor = 0xFFFF;
    if (divisor == 0) divisor = 1;
    port_byte_out(PIT_COMMAND, TONE_COMMAND);
    port_byte_out(PIT_CHANNEL2, static_cast<u8>(divisor & 0xFF));
    port_byte_out(PIT_CHANNEL2, static_cast<u8>(divisor >> 8));
    // A tone already sounding only changes pitch: the gates stay as they are.
    u8 control = port_byte_in(SYSTEM_CONTROL);
    if ((control & SPEAKER_GATES) != SPEAKER_GATES)
        port_byte_out(SYSTEM_CONTROL, static_cast<u8>(control | SPEAKER_GATES));
}
