// The test hooks of the song player: its source compiled whole into this file,
// so that the functions of portal_test_hooks.h can reach its file-local state.
// The host build links this file in place of kernel/portal/portal.cpp, which
// stays free of anything the tests need.
#include "portal_test_hooks.h"

// The shell's "portal" (portal_run, below) plays the song a test chose, if
// any; the player's own portal_run is renamed out of its way.
#define portal_run portal_run_song
#include "../../../kernel/portal/portal.cpp"
#undef portal_run
#include "kernel/shell.h"

namespace {
struct tables_t {
    const note_t *melody, *bass;
    const lyric_t* lyrics;
    const art_frame_t* frames;
} tables, shell_song;
}  // namespace

void portal_run() {
    if (shell_song.melody)
        play(shell_song.melody, shell_song.bass, shell_song.lyrics, shell_song.frames);
    else
        portal_run_song();
}

void portal_test_shell_song(const note_t* melody, const note_t* bass, const lyric_t* lyrics,
                            const art_frame_t* frames) {
    shell_song = {melody, bass, lyrics, frames};
}

void portal_test_play(const note_t* melody, const note_t* bass, const lyric_t* lyrics, const art_frame_t* frames) {
    tables = {melody, bass, lyrics, frames};
    shell_run_program([] { play(tables.melody, tables.bass, tables.lyrics, tables.frames); });
}
void portal_test_putc(char c) { portal_putc(c); }
void portal_test_art_draw(const char* art) { art_draw(art); }
void portal_test_set_box_position(u32 col, u32 row) {
    ly_col = col;
    ly_row = row;
}
u32 portal_test_box_col() { return ly_col; }
u32 portal_test_box_row() { return ly_row; }
