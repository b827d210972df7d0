#pragma once
// What the falling-block tests share: the pieces as pictures, the well as
// text (from the game's state and from the screen), and cell access.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "screen.h"
#include "tetris_test_hooks.h"

namespace tetris {

constexpr const char* NAMES = "IOTSZJL";
constexpr u8 COLOURS[7] = {11, 14, 13, 10, 12, 9, 6};

// Each piece's four rotations in its 4 x 4 box, each a quarter turn clockwise
// from the one before.
// clang-format off
const std::vector<std::string> SHAPES[7][4] = {
    {{"....", "####", "....", "...."}, {"..#.", "..#.", "..#.", "..#."},
     {"....", "....", "####", "...."}, {".#..", ".#..", ".#..", ".#.."}},
    {{".##.", ".##.", "....", "...."}, {".##.", ".##.", "....", "...."},
     {".##.", ".##.", "....", "...."}, {".##.", ".##.", "....", "...."}},
    {{".#..", "###.", "....", "...."}, {".#..", ".##.", ".#..", "...."},
     {"....", "###.", ".#..", "...."}, {".#..", "##..", ".#..", "...."}},
    {{".##.", "##..", "....", "...."}, {".#..", ".##.", "..#.", "...."},
     {".##.", "##..", "....", "...."}, {".#..", ".##.", "..#.", "...."}},
    {{"##..", ".##.", "....", "...."}, {"..#.", ".##.", ".#..", "...."},
     {"##..", ".##.", "....", "...."}, {"..#.", ".##.", ".#..", "...."}},
    {{"#...", "###.", "....", "...."}, {".##.", ".#..", ".#..", "...."},
     {"....", "###.", "..#.", "...."}, {".#..", ".#..", "##..", "...."}},
    {{"..#.", "###.", "....", "...."}, {".#..", ".#..", ".##.", "...."},
     {"....", "###.", "#...", "...."}, {"##..", ".#..", ".#..", "...."}},
};
// clang-format on

inline tetris_view_t view() {
    tetris_view_t v;
    tetris_test_view(&v);
    return v;
}

inline char letter(int type) { return NAMES[type]; }

// A cell's character and attribute together.
inline std::pair<u8, u8> cell(int col, int row) { return {char_at(col, row), attr_at(col, row)}; }

// Well rows as text: '.' empty, a piece's letter for a cell of its type.
using well_t = std::vector<std::string>;

inline well_t empty_well() { return well_t(20, std::string(10, '.')); }

// The locked cells, with the falling piece over them unless left out.
inline well_t well_of(const tetris_view_t& v, bool with_piece = true) {
    well_t well = empty_well();
    for (int r = 0; r < 20; r++)
        for (int c = 0; c < 10; c++)
            if (v.board[r][c] != 0)
                well[r][c] = v.board[r][c] >= 1 && v.board[r][c] <= 7 ? letter(v.board[r][c] - 1) : '?';
    if (with_piece) {
        const auto& shape = SHAPES[v.cur.type][v.cur.rot];
        for (int r = 0; r < 4; r++)
            for (int c = 0; c < 4; c++) {
                int row = v.cur.y + r, col = v.cur.x + c;
                if (shape[r][c] == '#' && row >= 0 && row < 20 && col >= 0 && col < 10)
                    well[row][col] = letter(v.cur.type);
            }
    }
    return well;
}

// What the screen shows in the well: each board cell is two screen cells,
// both blank in 0x0F or both full blocks in one piece colour; '?' otherwise.
inline well_t well_on_screen() {
    well_t well = empty_well();
    for (int r = 0; r < 20; r++)
        for (int c = 0; c < 10; c++) {
            auto left = cell(23 + 2 * c, 3 + r), right = cell(24 + 2 * c, 3 + r);
            char shown = '?';
            if (left == right && left == std::pair<u8, u8>{' ', 0x0F}) shown = '.';
            for (int t = 0; t < 7; t++)
                if (left == right && left == std::pair<u8, u8>{0xDB, COLOURS[t]}) shown = letter(t);
            well[r][c] = shown;
        }
    return well;
}

// A well from rows given bottom-aligned: the last string is row 19.
inline well_t well_from(const std::vector<std::string>& bottom_rows) {
    well_t well = empty_well();
    for (size_t i = 0; i < bottom_rows.size(); i++) well[20 - bottom_rows.size() + i] = bottom_rows[i];
    return well;
}

// Loads a well into the game: '.' empty, a letter as a locked cell of that type.
inline void load_well(const well_t& well) {
    for (int r = 0; r < 20; r++)
        for (int c = 0; c < 10; c++) {
            std::string names = NAMES;
            size_t t = names.find(well[r][c]);
            tetris_test_set_cell(r, c, t == std::string::npos ? 0 : static_cast<u8>(t + 1));
        }
}

inline std::string show(const well_t& well) {
    std::string s;
    for (const auto& row : well) s += "\n|" + row + "|";
    return s;
}

}  // namespace tetris
