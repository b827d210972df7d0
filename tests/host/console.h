#pragma once
// Reading the cell buffer back as text, for tests of what the user sees.
#include <string>

#include "screen.h"

namespace console {

inline std::string row(int r) {
    std::string s;
    for (int c = 0; c < VGA_WIDTH; c++) s += static_cast<char>(char_at(c, r));
    return s;
}

// The screen as lines without their trailing blanks, joined by '\n', with
// the empty rows at the bottom left out.
inline std::string text() {
    std::string all;
    for (int r = 0; r < VGA_HEIGHT; r++) {
        std::string line = row(r);
        line.erase(line.find_last_not_of(' ') + 1);
        all += line + '\n';
    }
    all.erase(all.find_last_not_of('\n') + 1);
    return all;
}

inline int cursor_col() { return get_offset_col(get_cursor_offset()); }
inline int cursor_row() { return get_offset_row(get_cursor_offset()); }

}  // namespace console
