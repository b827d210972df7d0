#pragma once
// Host-only windows into the song player, for tests: the player run over
// tables of the test's own, its two drawing helpers and the lyric box's
// position. Defined in portal_test_hooks.cpp; none of this exists in the
// kernel. (Its busy wait is the fake processor's: fake::machine().on_spin.)
#include "../../../kernel/portal/still_alive.h"

// What portal_run does, over the given tables instead of the song, run as
// the shell runs it (shell_run_program).
void portal_test_play(const note_t* melody, const note_t* bass, const lyric_t* lyrics, const art_frame_t* frames);
// The shell's "portal" plays the given tables instead of the song, until
// the kernel is reloaded.
void portal_test_shell_song(const note_t* melody, const note_t* bass, const lyric_t* lyrics, const art_frame_t* frames);
void portal_test_putc(char c);
void portal_test_art_draw(const char* art);
void portal_test_set_box_position(u32 col, u32 row);
u32 portal_test_box_col();
u32 portal_test_box_row();
