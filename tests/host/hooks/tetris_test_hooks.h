#pragma once
// Host-only windows into the falling-block game, for tests: a copy of the
// rules' state, a few setters for positions that play would take long to
// reach, and the rules' operations themselves, which are private to the game
// in the kernel. Defined in tetris_test_hooks.cpp; none of this exists in
// the kernel.
#include "types.h"

// The well's size, repeated for code that inspects the copy;
// tetris_test_hooks.cpp checks at compile time that it agrees.
inline constexpr int TETRIS_VIEW_ROWS = 20;
inline constexpr int TETRIS_VIEW_COLS = 10;

struct tetris_view_piece_t {
    int type;  // 0..6: I, O, T, S, Z, J, L
    int rot;   // 0..3, each a quarter turn clockwise
    int x;     // well column of the left column of the piece's 4 x 4 box
    int y;     // well row of the top row of the box
};

struct tetris_view_t {
    u8 board[TETRIS_VIEW_ROWS][TETRIS_VIEW_COLS];  // 0 empty, else type + 1
    tetris_view_piece_t cur;                       // the falling piece
    int next_type;
    int hold_type;  // -1 when the slot is empty
    int hold_used;
    u32 score;
    int level;
    int lines;
    int game_over;
};

void tetris_test_view(tetris_view_t* out);

// Writes one cell of the well, as if a piece had locked there; nothing is drawn.
void tetris_test_set_cell(int row, int col, u8 value);
// Puts the falling piece anywhere, as a spawn would put it at (3, 0); nothing is drawn.
void tetris_test_set_piece(int type, int rot, int x, int y);
// Sets the line count and the level, as if that many lines had been cleared.
void tetris_test_set_progress(int lines, int level);
// Whether cell (r, c) of the 4 x 4 box of type in rotation rot is occupied,
// and the attribute the game draws that type in.
int tetris_test_piece_cell(int type, int rot, int r, int c);
u8 tetris_test_piece_color(int type);
// Returns the piece generator to its state at start-up: not yet seeded.
void tetris_test_unseed();

// The rules' operations, as the game loop calls them. They draw into the
// cell buffer as they do in the game.
void tetris_test_init_game();
void tetris_test_spawn_next();
int tetris_test_try_move(int dx, int dy);
int tetris_test_try_rotate(int dir);
int tetris_test_hard_drop();  // rows fallen; the caller scores them and locks
void tetris_test_try_hold();
void tetris_test_process_lock();
u32 tetris_test_drop_ms();
