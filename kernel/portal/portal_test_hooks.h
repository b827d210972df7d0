#pragma once
// Host-only windows into the song player, for tests: the player run over
// tables of the test's own, its two drawing helpers, the lyric box's
// position, and the busy wait shortened and handed back to the test. None
// of this exists in the kernel itself.
#ifndef QOS_HOST
#error "the song player's test hooks exist only in the host build"
#endif

#include "still_alive.h"

// What portal_run does, over the given tables instead of the song.
void portal_test_play(const note_t* melody, const note_t* bass, const lyric_t* lyrics, const art_frame_t* frames);
void portal_test_putc(char c);
void portal_test_art_draw(const char* art);
void portal_test_set_box_position(u32 col, u32 row);
u32 portal_test_box_col();
u32 portal_test_box_row();
// The busy wait between two passes counts to `count` instead, then calls
// `after` (if not null), which stands in for the interrupts of that time.
void portal_test_set_spin(u32 count, void (*after)());
