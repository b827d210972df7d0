// The test hooks of the falling-block game: its source compiled whole into
// this file, so that the functions of tetris_test_hooks.h can reach its
// file-local state. The host build links this file in place of
// kernel/tetris/tetris.cpp, which stays free of anything the tests need.
#include "tetris_test_hooks.h"

#include "../../../kernel/tetris/tetris.cpp"

static_assert(TETRIS_VIEW_ROWS == WELL_ROWS && TETRIS_VIEW_COLS == WELL_COLS);

void tetris_test_view(tetris_view_t* out) {
    memcpy(out->board, board, sizeof(board));
    out->cur = {cur.type, cur.rot, cur.x, cur.y};
    out->next_type = next_type;
    out->hold_type = hold_type;
    out->hold_used = hold_used;
    out->score = score;
    out->level = level;
    out->lines = lines;
    out->game_over = game_over;
}

void tetris_test_set_cell(int row, int col, u8 value) {
    if (row >= 0 && row < WELL_ROWS && col >= 0 && col < WELL_COLS) board[row][col] = value;
}

void tetris_test_set_piece(int type, int rot, int x, int y) { cur = {type, rot, x, y}; }

void tetris_test_set_progress(int new_lines, int new_level) {
    lines = new_lines;
    level = new_level;
}

int tetris_test_piece_cell(int type, int rot, int r, int c) { return piece_cell(type, rot, r, c); }
u8 tetris_test_piece_color(int type) { return piece_color[type]; }

void tetris_test_unseed() { prng_state.bits = 0; }

void tetris_test_init_game() { init_game(); }
void tetris_test_spawn_next() { spawn_next(); }
int tetris_test_try_move(int dx, int dy) { return try_move(dx, dy); }
int tetris_test_try_rotate(int dir) { return try_rotate(dir); }
int tetris_test_hard_drop() { return hard_drop(); }
void tetris_test_try_hold() { try_hold(); }
void tetris_test_process_lock() { process_lock(); }
u32 tetris_test_drop_ms() { return drop_ms(); }
