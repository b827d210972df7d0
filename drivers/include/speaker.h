#pragma once
// PC speaker: square-wave tones from timer channel 2, switched onto the
// speaker by the gate bits of the system control port. No state and no
// initialisation; timing a note is the caller's business.
#include "types.h"

// Starts a tone of about freq_hz hertz, or changes the pitch of the one
// sounding. Pitches below about 18.2 Hz give the lowest the timer can make;
// 0 silences the speaker instead.
void speaker_play_freq(u32 freq_hz);
void speaker_stop();
