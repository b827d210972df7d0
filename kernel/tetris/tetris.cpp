#include "kernel/tetris.h"

#include "arch.h"
#include "kernel/gamble.h"
#include "keyboard.h"
#include "screen.h"
#include "string.h"
#include "timer.h"
#include "xorshift64.h"

// The falling-block game: a well of 10 columns by 20 rows, seven pieces
// dealt from a shuffled bag, a hold slot, line clears, levels and a gravity
// that quickens with them. The rules below keep all state in this file; the
// screen and the loop after them draw it into the cell buffer and feed it
// keys and ticks. The game runs inside the keyboard interrupt that started
// it, with interrupts enabled so that the tick and further keys nest into it.

// ---- Rules ------------------------------------------------------------------

static constexpr int WELL_COLS = 10;
static constexpr int WELL_ROWS = 20;
static constexpr int PIECE_TYPES = 7;
static constexpr int ROTATIONS = 4;
static constexpr int BAG_SIZE = 7;
static constexpr int SPAWN_X = 3;
static constexpr int LINES_PER_LEVEL = 10;

// x and y place the top-left corner of the piece's 4 x 4 box on the well;
// parts of the box may hang outside it, only occupied cells count.
struct piece_t {
    int type;
    int rot;
    int x;
    int y;
};

// One mask per type and rotation: the four hex digits are the box's rows from
// the top, and within a digit the high bit is the left column. Each rotation
// is a quarter turn clockwise from the one before; in rotation 0 every piece
// lies in the top two rows of its box, so it enters the well whole.
static constexpr u16 piece_rots[PIECE_TYPES][ROTATIONS] = {
    {0x0F00, 0x2222, 0x00F0, 0x4444},  // I
    {0x6600, 0x6600, 0x6600, 0x6600},  // O
    {0x4E00, 0x4640, 0x0E40, 0x4C40},  // T
    {0x6C00, 0x4620, 0x6C00, 0x4620},  // S
    {0xC600, 0x2640, 0xC600, 0x2640},  // Z
    {0x8E00, 0x6440, 0x0E20, 0x44C0},  // J
    {0x2E00, 0x4460, 0x0E80, 0xC440},  // L
};

// Attribute of each type, falling or locked: a bright colour on black.
static const u8 piece_color[PIECE_TYPES] = {
    VGA_COLOR_LIGHT_CYAN, VGA_COLOR_LIGHT_BROWN, VGA_COLOR_LIGHT_MAGENTA, VGA_COLOR_LIGHT_GREEN,
    VGA_COLOR_LIGHT_RED,  VGA_COLOR_LIGHT_BLUE,  VGA_COLOR_BROWN,
};

// Points for 0 to 4 lines cleared by one lock, before the level multiplies.
static const u32 base[5] = {0, 100, 300, 500, 800};

// 0 empty, otherwise the locked piece's type + 1. Row 0 is the top.
static u8 board[WELL_ROWS][WELL_COLS];
static piece_t cur;
static int next_type;
static int hold_type = -1;
static int hold_used;
static u32 score;
static int level = 1;
static int lines;
static int game_over;
static int bag[BAG_SIZE];
static int bag_pos = BAG_SIZE;  // the bag starts empty
// Unseeded until the first draw; never reset, so games differ.
static xorshift64_t prng_state;

// The screen side, called back whenever a piece moves or the well changes.
static void draw_piece(const piece_t* p, int erase);
static void draw_board();

// Seeded on first use from the fine clock and the tick, and stirred with a
// fresh reading of the clock after every draw.
static u64 prng_next() {
    if (prng_state.bits == 0)
        xorshift64_seed(&prng_state, xorshift64_mix(fine_clock(), get_tick()), 0xCAFEF00DDEADBEEFull);
    return xorshift64_next_stirred(&prng_state, fine_clock());
}

static u32 prng_range(u32 b) { return static_cast<u32>(prng_next() % b); }

// Deals every type once per bag, so no piece is ever far away.
static int next_piece_type() {
    if (bag_pos < BAG_SIZE) return bag[bag_pos++];
    for (int i = 0; i < BAG_SIZE; i++) bag[i] = i;
    for (int n = BAG_SIZE; n >= 2; n--) {
        int j = static_cast<int>(prng_range(static_cast<u32>(n)));
        int t = bag[n - 1];
        bag[n - 1] = bag[j];
        bag[j] = t;
    }
    bag_pos = 1;
    return bag[0];
}

static int piece_cell(int type, int rot, int r, int c) { return (piece_rots[type][rot] >> (15 - (4 * r + c))) & 1; }

// Every piece is four cells in every rotation, which cells_of relies on.
static consteval bool four_cells_each() {
    for (const auto& rotations : piece_rots)
        for (u16 mask : rotations)
            if (__builtin_popcount(mask) != 4) return false;
    return true;
}
static_assert(four_cells_each(), "a piece mask does not have four cells");

struct cell_t {
    int row;  // 0 is the top of the well
    int col;
};

struct piece_cells_t {
    cell_t cells[4];
    const cell_t* begin() const { return cells; }
    const cell_t* end() const { return cells + 4; }
};

// The well cells a piece covers, top row first and left to right within a
// row; they may lie outside the well.
static piece_cells_t cells_of(const piece_t& p) {
    piece_cells_t out{};
    int n = 0;
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++)
            if (piece_cell(p.type, p.rot, r, c)) out.cells[n++] = {p.y + r, p.x + c};
    return out;
}

static bool in_well(cell_t cell) {
    return cell.row >= 0 && cell.row < WELL_ROWS && cell.col >= 0 && cell.col < WELL_COLS;
}

// Cells above the well are free, so a piece may turn while it still sticks
// out of the top; the floor, the walls and locked cells are not.
static int collides(const piece_t* p) {
    for (cell_t cell : cells_of(*p)) {
        if (cell.row > WELL_ROWS - 1 || cell.col < 0 || cell.col > WELL_COLS - 1) return 1;
        if (cell.row >= 0 && board[cell.row][cell.col] != 0) return 1;
    }
    return 0;
}

static void spawn(int type) { cur = {type, 0, SPAWN_X, 0}; }

// The previewed piece spawns, and the bag deals the next preview.
static void spawn_previewed() {
    spawn(next_type);
    next_type = next_piece_type();
}

// A piece that has no room to enter ends the game; it is not drawn.
static void enter_or_end() {
    if (collides(&cur))
        game_over = 1;
    else
        draw_piece(&cur, 0);
}

static void spawn_next() {
    spawn_previewed();
    hold_used = 0;
    enter_or_end();
}

static int move_to(const piece_t* candidate) {
    if (collides(candidate)) return 0;
    draw_piece(&cur, 1);
    cur = *candidate;
    draw_piece(&cur, 0);
    return 1;
}

static int try_move(int dx, int dy) {
    piece_t candidate = cur;
    candidate.x += dx;
    candidate.y += dy;
    return move_to(&candidate);
}

// dir 1 turns clockwise, anything else counter-clockwise. A turn that does
// not fit is refused outright: no other position is tried.
static int try_rotate(int dir) {
    piece_t candidate = cur;
    candidate.rot = (cur.rot + (dir == 1 ? 1 : 3)) % ROTATIONS;
    return move_to(&candidate);
}

// Returns the rows fallen; the caller scores them and locks the piece.
static int hard_drop() {
    draw_piece(&cur, 1);
    int cells = 0;
    for (;;) {
        piece_t below = cur;
        below.y++;
        if (collides(&below)) break;
        cur = below;
        cells++;
    }
    draw_piece(&cur, 0);
    return cells;
}

// Once per piece: the held piece comes back at the spawn position, and the
// piece that replaces it cannot be held again until the next one spawns.
static void try_hold() {
    if (hold_used) return;
    int t = cur.type;
    draw_piece(&cur, 1);
    if (hold_type < 0)
        spawn_previewed();
    else
        spawn(hold_type);
    hold_type = t;
    hold_used = 1;
    enter_or_end();
}

// Returns 1 if part of the piece was above the well and could not be kept.
static int lock_piece() {
    int above = 0;
    for (cell_t cell : cells_of(cur)) {
        if (cell.row < 0)
            above = 1;
        else if (in_well(cell))
            board[cell.row][cell.col] = static_cast<u8>(cur.type + 1);
    }
    return above;
}

static int row_full(int r) {
    for (int c = 0; c < WELL_COLS; c++)
        if (board[r][c] == 0) return 0;
    return 1;
}

// Bottom up; after a removal the same row is looked at again, since it now
// holds the row from above. Full rows need not be adjacent.
static int clear_lines() {
    int cleared = 0;
    for (int r = WELL_ROWS - 1; r >= 0;) {
        if (!row_full(r)) {
            r--;
            continue;
        }
        for (int k = r; k >= 1; k--) memcpy(board[k], board[k - 1], WELL_COLS);
        memset(board[0], 0, WELL_COLS);
        cleared++;
    }
    return cleared;
}

static u32 score_for_lines(int n) { return n >= 0 && n <= 4 ? base[n] * static_cast<u32>(level) : 0; }

static void update_level() {
    int nl = lines / LINES_PER_LEVEL + 1;
    if (nl > level) level = nl;
}

// The piece comes to rest: into the well, full rows out (scored at the level
// they were reached at), then the next piece, unless the game is over.
static void process_lock() {
    int top_out = lock_piece();
    int cleared = clear_lines();
    if (cleared != 0) {
        lines += cleared;
        score += score_for_lines(cleared);
        update_level();
        draw_board();
    }
    if (top_out)
        game_over = 1;
    else
        spawn_next();
}

// 800 ms at level 1, 50 ms shorter per level, never below 50 ms.
static u32 drop_ms() {
    int ms = 850 - 50 * level;
    return static_cast<u32>(ms < 50 ? 50 : ms);
}

// A fresh bag every game; the generator carries on where it was.
static void init_game() {
    memset(board, 0, sizeof(board));
    score = 0;
    level = 1;
    lines = 0;
    game_over = 0;
    hold_type = -1;
    hold_used = 0;
    bag_pos = BAG_SIZE;
    next_type = next_piece_type();
}

// ---- Screen -------------------------------------------------------------------

static constexpr char FULL_BLOCK = static_cast<char>(0xDB);

// The well's frame; each board cell is two screen columns wide, so that the
// blocks come out roughly square.
static constexpr int FRAME_LEFT = 22;
static constexpr int FRAME_TOP = 2;
static constexpr int FRAME_RIGHT = FRAME_LEFT + 1 + 2 * WELL_COLS;
static constexpr int FRAME_BOTTOM = FRAME_TOP + 1 + WELL_ROWS;
static constexpr int PANEL_COL = 47;  // labels, previews and counters

// Attribute 0 blanks the cell.
static void draw_block(int board_col, int board_row, u8 attr) {
    int sc = FRAME_LEFT + 1 + 2 * board_col;
    int sr = FRAME_TOP + 1 + board_row;
    char c = attr != 0 ? FULL_BLOCK : ' ';
    u8 a = attr != 0 ? attr : VGA_COLOR_WHITE;
    put_at(sc, sr, c, a);
    put_at(sc + 1, sr, c, a);
}

static void draw_board() {
    for (int r = 0; r < WELL_ROWS; r++)
        for (int c = 0; c < WELL_COLS; c++) draw_block(c, r, board[r][c] != 0 ? piece_color[board[r][c] - 1] : 0);
}

// Cells outside the well (a piece still partly above it) are not drawn.
static void draw_piece(const piece_t* p, int erase) {
    for (cell_t cell : cells_of(*p))
        if (in_well(cell)) draw_block(cell.col, cell.row, erase ? 0 : piece_color[p->type]);
}

static void draw_chrome() {
    fill_rect(0, 0, VGA_WIDTH, VGA_HEIGHT, ' ', VGA_COLOR_WHITE);
    write_str(36, 0, "TETRIS", VGA_COLOR_LIGHT_BROWN);
    draw_box(FRAME_LEFT, FRAME_TOP, FRAME_RIGHT - FRAME_LEFT + 1, FRAME_BOTTOM - FRAME_TOP + 1, VGA_COLOR_LIGHT_GREY);
    write_str(PANEL_COL, 3, "NEXT:", VGA_COLOR_LIGHT_GREY);
    write_str(PANEL_COL, 9, "HOLD:", VGA_COLOR_LIGHT_GREY);
    write_str(PANEL_COL, 14, "SCORE:", VGA_COLOR_LIGHT_GREY);
    write_str(PANEL_COL, 16, "LEVEL:", VGA_COLOR_LIGHT_GREY);
    write_str(PANEL_COL, 18, "LINES:", VGA_COLOR_LIGHT_GREY);
    write_str(PANEL_COL, 20, "COINS:", VGA_COLOR_LIGHT_BROWN);
    write_str(2, 24, " <-/-> move | v soft | SPACE drop | ^/X rot | Z ccw | C hold | Ctrl+C exit", VGA_COLOR_DARK_GREY);
}

// The piece in rotation 0, which fits the 8 x 3 box in its top two rows.
static void draw_preview(int col, int row, int type) {
    fill_rect(col, row, 8, 3, ' ', VGA_COLOR_WHITE);
    if (type < 0) return;
    for (cell_t cell : cells_of({type, 0, 0, 0})) {
        put_at(col + 2 * cell.col, row + cell.row, FULL_BLOCK, piece_color[type]);
        put_at(col + 2 * cell.col + 1, row + cell.row, FULL_BLOCK, piece_color[type]);
    }
}

// Blanks the field first, so that a shorter number leaves no digits behind.
static void draw_number(int col, int row, u32 v, u8 attr) {
    fill_rect(col, row, 12, 1, ' ', VGA_COLOR_WHITE);
    write_u32(col, row, v, attr);
}

static void draw_status() {
    draw_preview(PANEL_COL, 5, next_type);
    draw_preview(PANEL_COL, 11, hold_type);
    draw_number(PANEL_COL, 15, score, VGA_COLOR_WHITE);
    draw_number(PANEL_COL, 17, static_cast<u32>(level), VGA_COLOR_WHITE);
    draw_number(PANEL_COL, 19, static_cast<u32>(lines), VGA_COLOR_WHITE);
    draw_number(PANEL_COL, 21, score / 10, VGA_COLOR_LIGHT_BROWN);
}

// ---- Loop ---------------------------------------------------------------------

// Scan codes (set 1) of the game's keys; Space, C and Esc come from the driver.
static constexpr u8 KEY_Q = 0x10;
static constexpr u8 KEY_W = 0x11;
static constexpr u8 KEY_R = 0x13;
static constexpr u8 KEY_A = 0x1E;
static constexpr u8 KEY_S = 0x1F;
static constexpr u8 KEY_D = 0x20;
static constexpr u8 KEY_Z = 0x2C;
static constexpr u8 KEY_X = 0x2D;
static constexpr u8 KEY_UP = 0x48;
static constexpr u8 KEY_LEFT = 0x4B;
static constexpr u8 KEY_RIGHT = 0x4D;
static constexpr u8 KEY_DOWN = 0x50;

// Gravity next pulls the piece down drop_ticks after drop_start.
static u32 drop_start, drop_ticks;

static void restart_gravity() {
    drop_start = get_tick();
    drop_ticks = ms_to_ticks(drop_ms());
}

static void handle_key(u8 sc) {
    switch (sc) {
        case KEY_LEFT:
        case KEY_A: try_move(-1, 0); break;
        case KEY_RIGHT:
        case KEY_D: try_move(1, 0); break;
        case KEY_DOWN:
        case KEY_S:
            // Only a row actually moved scores; a blocked soft drop neither
            // scores nor locks, gravity does that.
            if (try_move(0, 1)) score += 1;
            break;
        case KEY_UP:
        case KEY_W:
        case KEY_X: try_rotate(1); break;
        case KEY_Z: try_rotate(-1); break;
        case SC_SPACE: {
            int cells = hard_drop();
            score += 2 * static_cast<u32>(cells);
            process_lock();
            restart_gravity();
            break;
        }
        case SC_C:
            try_hold();
            restart_gravity();
            break;
        default: break;
    }
}

// One game, until it is lost or Ctrl+C cuts it short (game_over stays 0).
// At most one key per pass; between passes the processor sleeps until the
// next tick or key.
static void play_round() {
    init_game();
    draw_chrome();
    draw_board();
    spawn_next();
    draw_status();
    restart_gravity();
    while (!game_over) {
        if (keyboard_cancel_requested()) return;
        u8 sc = keyboard_poll_scancode();
        if (sc_is_press(sc)) {
            handle_key(sc);
            draw_status();
        }
        if (!game_over && ticks_passed(get_tick(), drop_start, drop_ticks)) {
            if (!try_move(0, 1)) {
                process_lock();
                draw_status();
            }
            restart_gravity();
        }
        park_cursor();
        arch_hlt();
    }
}

// Returns 1 for another game, 0 to leave.
static int game_over_screen() {
    const int cx = 40, cy = 12, boxw = 36, boxh = 9;
    const int bx = cx - boxw / 2, by = cy - boxh / 2;
    fill_rect(bx, by, boxw, boxh, ' ', VGA_COLOR_WHITE);
    draw_box(bx, by, boxw, boxh, VGA_COLOR_LIGHT_RED);
    write_centred(by + 1, "YOU LOSE", VGA_COLOR_LIGHT_RED);

    write_str(bx + 4, by + 3, "Score:", VGA_COLOR_LIGHT_GREY);
    write_u32(bx + 12, by + 3, score, VGA_COLOR_WHITE);
    write_str(bx + 4, by + 4, "Coins earned:", VGA_COLOR_LIGHT_GREY);
    write_u32(bx + 18, by + 4, score / 10, VGA_COLOR_LIGHT_BROWN);
    write_str(bx + 4, by + 6, "[R] new game   [Q/Ctrl+C] exit", VGA_COLOR_LIGHT_GREY);
    park_cursor();

    while (!keyboard_cancel_requested()) {
        u8 sc = keyboard_poll_scancode();
        if (!sc_is_press(sc)) {
            arch_hlt();
            continue;
        }
        if (sc == KEY_R) return 1;
        if (sc == KEY_Q || sc == SC_ESC) return 0;
    }
    return 0;
}

// Games until the player leaves. Each game's coins are paid into the casino's
// balance as it ends, however it ended; Ctrl+C during play skips the box.
// The shell hands it the keyboard with interrupts on, and takes it back.
void tetris_run() {
    for (;;) {
        play_round();
        gamble_add_coins(score / 10);
        if (keyboard_cancel_requested()) break;
        if (!game_over_screen()) break;
    }
}
