#pragma once
// The song the player performs: four constant tables and eleven pictures,
// defined in still_alive.cpp. The player knows the song only through these
// records, so another song needs nothing but new data in the same formats.
#include "types.h"

// One note of a voice. freq_hz 0 is a rest (that voice is silent);
// duration_ms 0 ends the table.
struct note_t {
    u32 freq_hz;
    u32 duration_ms;
};

// Text that starts typing when melody note number beat_index starts, at
// char_ms milliseconds per character (0: the default of 60 ms). A text of
// 1 to 35 characters fits one row of the lyric box; it may end with a
// newline, otherwise the next piece continues the same row. A null text
// ends the table.
struct lyric_t {
    u32 beat_index;
    const char* text;
    u32 char_ms;
};

// A picture shown from the start of melody note number beat_index; a null
// art ends the table.
struct art_frame_t {
    u32 beat_index;
    const char* art;
};

// Walked until their terminators. In the lyric and frame tables beat_index
// rises strictly and stays below the number of melody notes: a record whose
// note passes without an exact match is never taken, and holds back every
// record after it.
extern const note_t still_alive_notes[];  // the melody
extern const note_t still_alive_bass[];   // the bass line
extern const lyric_t still_alive_lyrics[];
extern const art_frame_t still_alive_frames[];  // the first is art_empty at beat 0

// Up to 20 lines of at most 40 characters, each line ended by a newline.
// art_empty is 20 newlines: a blank panel.
extern const char art_empty[];
extern const char art_aperture[];
extern const char art_radiation[];
extern const char art_atom[];
extern const char art_heart[];
extern const char art_fire[];
extern const char art_checkmark[];
extern const char art_explosion[];
extern const char art_black_mesa[];
extern const char art_cake[];
extern const char art_glados[];
