// The console: the stream at the cursor (cursor, scrolling, range marker)
// and the cells drawn at a position (clipping, boxes, colours, numbers).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screen.h"

namespace {

// Drives the text console through its public calls and checks the result by reading cells back
// with char_at and attr_at. The fixture clears the screen before its tests, so they start from
// blank cells with the cursor at offset 0. The first group prints as a stream: text moves the
// cursor, wraps and may scroll. The second group draws at given positions and compares copies of
// the whole buffer, so a stray write shows up wherever it lands. Both groups share the one screen
// and its cursor, so the order of calls inside a test matters.
std::string row_text(int row) {
    std::string s;
    // A cell holding 0 goes in as a NUL character, not a space. The string keeps its full width,
    // and a row that a scroll has just zeroed does not equal a row of spaces.
    for (int c = 0; c < VGA_WIDTH; c++) s += static_cast<char>(char_at(c, row));
    return s;
}

class Screen : public ::testing::Test {
  protected:
    void SetUp() override { clear_screen(); }
};

}  // namespace

TEST_F(Screen, LastCellScrollsAtOnce) {
    kprint_at("top", 0, 0);
    // Row 1 is the witness for the scroll: after one scroll this text is in row 0, after a second
    // it would be gone.
    kprint_at("below", 0, 1);
    int offset = print_char('Z', 79, 24, 0x1E);
    EXPECT_EQ(offset, get_offset(0, 24));
    EXPECT_EQ(get_cursor_offset(), get_offset(0, 24));
    EXPECT_EQ(char_at(79, 23), 'Z');
    EXPECT_EQ(attr_at(79, 23), 0x1E);
    EXPECT_EQ(row_text(0).substr(0, 5), "below");  // one row up, exactly one
    for (int c = 0; c < VGA_WIDTH; c++) {
        EXPECT_EQ(char_at(c, 24), 0) << c;  // the new row is zero: a black blank
        EXPECT_EQ(attr_at(c, 24), 0) << c;
    }
}

TEST_F(Screen, NewlineScrollsOnlyOnTheLastRow) {
    kprint_at("keep", 0, 5);
    // A newline ignores the column it is given: from column 10 of row 5 it goes to column 0 of row
    // 6, and no scroll happens.
    EXPECT_EQ(print_char('\n', 10, 5, 0), get_offset(0, 6));
    EXPECT_EQ(row_text(5).substr(0, 4), "keep");  // the rest of the row stays
    // From row 24 the next row would be 25, so the screen moves up by one. The returned offset
    // stays on row 24 and "keep" moves from row 5 to row 4.
    EXPECT_EQ(print_char('\n', 10, 24, 0), get_offset(0, 24));
    EXPECT_EQ(row_text(4).substr(0, 4), "keep");
}

TEST_F(Screen, TwentyFiveLinesWithoutFinalBreakDoNotScroll) {
    std::string text;
    for (int i = 0; i < 25; i++) text += "line " + std::to_string(i) + (i < 24 ? "\n" : "");
    kprint(text.c_str());
    EXPECT_EQ(row_text(0).substr(0, 6), "line 0");
    EXPECT_EQ(row_text(24).substr(0, 7), "line 24");
    EXPECT_EQ(get_cursor_offset(), get_offset(7, 24));
}

TEST_F(Screen, OutOfRangeWriteLeavesTheMarkerOnly) {
    set_cursor_offset(get_offset(5, 5));
    // Column 80 of row 0 is cell 80, and the result is its byte offset, 80 * 2 = 160, which is
    // also column 0 of row 1. The 'A' is not written, and the cursor stays put.
    EXPECT_EQ(print_char('A', 80, 0, 0), 160);
    EXPECT_EQ(get_cursor_offset(), get_offset(5, 5));
    EXPECT_EQ(char_at(79, 24), 'E');
    EXPECT_EQ(attr_at(79, 24), 0xF4);
    EXPECT_EQ(print_char('A', 0, 25, 0), get_offset(0, 25));
    EXPECT_EQ(row_text(0), std::string(80, ' '));
}

TEST_F(Screen, OutOfRangeStringContinuesOnTheNextRow) {
    // The 'X' is lost to the marker, but the offset still advances. Cell 2 * 80 + 85 = 245 is 3 *
    // 80 + 5, so 'a', 'b' and 'c' land in columns 5 to 7 and the cursor ends in column 8.
    kprint_at("Xabc", 85, 2);  // column 85 of row 2 is column 5 of row 3
    EXPECT_EQ(char_at(79, 24), 'E');
    EXPECT_EQ(row_text(3).substr(4, 5), " abc ");
    EXPECT_EQ(get_cursor_offset(), get_offset(8, 3));
}

TEST_F(Screen, BackspaceControlCodeAndDefaultAttribute) {
    kprint_at("abcdefghijk", 0, 3);
    // The backspace blanks the very cell it is given and returns that same position, not the one
    // after it. Attribute 0 selects the default, 0x0F.
    EXPECT_EQ(print_char('\b', 10, 3, 0), get_offset(10, 3));
    EXPECT_EQ(char_at(10, 3), ' ');
    EXPECT_EQ(attr_at(10, 3), 0x0F);
    print_char('\t', 0, 4, 0);  // control codes other than \n and \b are glyphs
    EXPECT_EQ(char_at(0, 4), '\t');
    EXPECT_EQ(attr_at(0, 4), 0x0F);
}

TEST_F(Screen, KprintBackspaceKeepsThePromptColumns) {
    // On row 0 the first two cells are protected: from column 2 nothing happens, from column 3
    // column 2 is erased. Column 0 of a later row steps back to the end of the row above, so {0,
    // 5} erases column 79 of row 4.
    const struct {
        int col, row;
        int erased_col, erased_row;  // -1: nothing changes
    } cases[] = {
        {0, 0, -1, -1}, {1, 0, -1, -1}, {2, 0, -1, -1}, {3, 0, 2, 0}, {40, 7, 39, 7}, {0, 5, 79, 4},
    };
    for (const auto& c : cases) {
        // A screen full of '#' makes an erased cell stand out, which a cleared screen would not.
        fill_rect(0, 0, VGA_WIDTH, VGA_HEIGHT, '#', ATTR_DEFAULT);
        set_cursor_offset(get_offset(c.col, c.row));
        kprint_backspace();
        if (c.erased_col < 0) {
            EXPECT_EQ(get_cursor_offset(), get_offset(c.col, c.row)) << c.col;
            for (int r = 0; r < VGA_HEIGHT; r++)
                for (int col = 0; col < VGA_WIDTH; col++) ASSERT_EQ(char_at(col, r), '#');
        } else {
            EXPECT_EQ(get_cursor_offset(), get_offset(c.erased_col, c.erased_row));
            EXPECT_EQ(char_at(c.erased_col, c.erased_row), ' ');
            EXPECT_EQ(attr_at(c.erased_col, c.erased_row), 0x0F);
        }
    }
}

TEST_F(Screen, ClearThenPrintStartsAtTheTopLeft) {
    // Moves the cursor away from the start, so that the zero offset below comes from the clearing.
    kprint_at("junk", 20, 20);
    clear_screen();
    EXPECT_EQ(get_cursor_offset(), 0);
    kprint("x");
    EXPECT_EQ(char_at(0, 0), 'x');
    EXPECT_EQ(get_cursor_offset(), 2);
    // On row 0 the scan starts at column 1, since (r == 0) is 1 there, and skips the printed cell.
    for (int r = 0; r < VGA_HEIGHT; r++)
        for (int c = (r == 0); c < VGA_WIDTH; c++) ASSERT_EQ(attr_at(c, r), 0x0F);
}

TEST(ScreenOffsets, ConvertBothWays) {
    EXPECT_EQ(get_offset(79, 24), 3998);
    EXPECT_EQ(get_offset_row(3998), 24);
    EXPECT_EQ(get_offset_col(3998), 79);
    // Offset -2 is cell -1: -1 / 80 is 0 and the remainder is -1. The row alone therefore does not
    // reveal a negative offset; the column does.
    EXPECT_EQ(get_offset_row(-2), 0);  // truncation towards zero
    EXPECT_EQ(get_offset_col(-2), -1);
}

// ---- Cells at a position ------------------------------------------------------

namespace {

// Returns a copy, so drawing afterwards does not alter an earlier snapshot.
std::vector<u8> snapshot() { return {screen_cells(), screen_cells() + SCREEN_BYTES}; }

// The cells that differ from `before`, as "col,row=char/attr" in screen order.
std::vector<std::string> changes(const std::vector<u8>& before) {
    std::vector<std::string> out;
    const std::vector<u8> now = snapshot();
    // A cell is two bytes, character then attribute. Byte 326 is cell 163, which is column 3 of
    // row 2.
    for (int i = 0; i < SCREEN_BYTES; i += 2)
        if (now[i] != before[i] || now[i + 1] != before[i + 1])
            out.push_back(std::to_string(i / 2 % VGA_WIDTH) + "," + std::to_string(i / 2 / VGA_WIDTH) + "=" +
                          static_cast<char>(now[i]) + "/" + std::to_string(now[i + 1]));
    return out;
}

}  // namespace

// Whatever lies off the screen is dropped: nothing wraps to the next row,
// nothing scrolls, and the cursor stays where it was.
TEST_F(Screen, PositionedCellsAreCutAtTheEdges) {
    using strings = std::vector<std::string>;
    // Clipped shapes keep their unclipped geometry: a 4 by 4 rectangle from (-2, -2) leaves the 2
    // by 2 cells at the corner. Centring "abc" leaves 77 free columns, and 77 / 2 puts it at
    // column 38 with the odd column on the right.
    const struct {
        const char* what;
        void (*draw)();
        strings changed;
    } cases[] = {
        {"put_at left of the screen", [] { put_at(-1, 0, 'x', 1); }, {}},
        {"put_at right of the screen", [] { put_at(80, 0, 'x', 1); }, {}},
        {"put_at below the screen", [] { put_at(0, 25, 'x', 1); }, {}},
        {"put_at above the screen", [] { put_at(0, -1, 'x', 1); }, {}},
        {"write_str past the last column", [] { write_str(78, 0, "abcd", 2); }, {"78,0=a/2", "79,0=b/2"}},
        {"write_str from a negative column", [] { write_str(-2, 3, "abcd", 2); }, {"0,3=c/2", "1,3=d/2"}},
        {"fill_rect over the top-left corner",
         [] { fill_rect(-2, -2, 4, 4, 'f', 3); },
         {"0,0=f/3", "1,0=f/3", "0,1=f/3", "1,1=f/3"}},
        {"fill_rect over the bottom-right corner",
         [] { fill_rect(78, 23, 5, 5, 'f', 3); },
         {"78,23=f/3", "79,23=f/3", "78,24=f/3", "79,24=f/3"}},
        {"fill_rect of no width", [] { fill_rect(5, 5, 0, 3, 'f', 3); }, {}},
        {"write_padded cuts", [] { write_padded(10, 2, "abcdef", 3, 4); }, {"10,2=a/4", "11,2=b/4", "12,2=c/4"}},
        {"write_padded pads", [] { write_padded(10, 2, "ab", 3, 4); }, {"10,2=a/4", "11,2=b/4", "12,2= /4"}},
        {"write_centred, odd room", [] { write_centred(4, "abc", 5); }, {"38,4=a/5", "39,4=b/5", "40,4=c/5"}},
        {"draw_hr", [] { draw_hr(-1, '=', 6); }, {}},
    };
    for (const auto& c : cases) {
        clear_screen();
        set_cursor_offset(get_offset(7, 7));
        // Must follow the clearing, or the cells wiped from the previous case would count as
        // changes. Padding spaces are still seen, because their attribute differs from the cleared
        // one.
        const std::vector<u8> before = snapshot();
        c.draw();
        EXPECT_EQ(changes(before), c.changed) << c.what;
        EXPECT_EQ(get_cursor_offset(), get_offset(7, 7)) << c.what;
    }
}

TEST_F(Screen, CentredTextTooWideStartsAtTheLeftEdge) {
    const std::string wide(90, 'w');
    write_centred(6, wide.c_str(), ATTR_DEFAULT);
    EXPECT_EQ(row_text(6), std::string(80, 'w'));
    // The ten characters beyond column 79 are dropped, not carried into the next row.
    EXPECT_EQ(row_text(7), std::string(80, ' '));
    write_centred(8, "ab", ATTR_DEFAULT);
    EXPECT_EQ(row_text(8).find("ab"), 39u);
    draw_hr(9, '-', 0x08);
    EXPECT_EQ(row_text(9), std::string(80, '-'));
    EXPECT_EQ(attr_at(0, 9), 0x08);
    EXPECT_EQ(attr_at(79, 9), 0x08);
}

TEST_F(Screen, BoxDrawsItsBorderAndLeavesTheInside) {
    fill_rect(0, 0, VGA_WIDTH, VGA_HEIGHT, '.', 0x01);
    draw_box(10, 4, 5, 4, 0x0C);
    const char* const expected[] = {
        ".+---+.",
        ".|...|.",
        ".|...|.",
        ".+---+.",
    };
    // The box covers columns 10 to 14; the seven columns from 9 include one untouched cell on
    // either side.
    for (int r = 0; r < 4; r++) EXPECT_EQ(row_text(4 + r).substr(9, 7), expected[r]) << "row " << 4 + r;
    EXPECT_EQ(row_text(3).substr(9, 7), ".......");
    EXPECT_EQ(row_text(8).substr(9, 7), ".......");
    EXPECT_EQ(attr_at(10, 5), 0x0C);
    EXPECT_EQ(attr_at(11, 5), 0x01);  // inside
    draw_box(0, 0, 2, 2, 0x0C);       // only corners
    EXPECT_EQ(row_text(0).substr(0, 3), "++.");
    EXPECT_EQ(row_text(1).substr(0, 3), "++.");
}

TEST_F(Screen, RecolourKeepsTheCharactersAndStaysInItsRectangle) {
    kprint_at("abcdef", 0, 0);
    kprint_at("ghijkl", 0, 1);
    // Columns -1 to 1 are asked for, so only 0 and 1 change, and column 2 keeps its attribute.
    recolour_rect(-1, 0, 3, 1, 0x71);
    EXPECT_EQ(row_text(0).substr(0, 6), "abcdef");
    EXPECT_EQ(attr_at(0, 0), 0x71);
    EXPECT_EQ(attr_at(1, 0), 0x71);
    EXPECT_EQ(attr_at(2, 0), 0x0F);
    EXPECT_EQ(attr_at(0, 1), 0x0F);
    recolour_rect(0, 0, VGA_WIDTH, VGA_HEIGHT, 0x06);
    for (int r = 0; r < VGA_HEIGHT; r++)
        for (int c = 0; c < VGA_WIDTH; c++) ASSERT_EQ(attr_at(c, r), 0x06) << c << "," << r;
    EXPECT_EQ(row_text(1).substr(0, 6), "ghijkl");
}

TEST_F(Screen, NumbersAtAPositionAndAtTheCursor) {
    // The result is the number of digits written. They fill columns 3 to 12, and the eleventh
    // character compared below shows that nothing follows them.
    EXPECT_EQ(write_u32(3, 2, 4294967295u, 0x0E), 10);
    EXPECT_EQ(row_text(2).substr(3, 11), "4294967295 ");
    EXPECT_EQ(attr_at(12, 2), 0x0E);
    EXPECT_EQ(write_u32(3, 3, 0, 0x0E), 1);
    EXPECT_EQ(get_cursor_offset(), 0);

    set_cursor_offset(get_offset(0, 5));
    print_u32(3000000000u);  // above the largest int
    kprint(" ");
    // The second argument is the number of hex digits printed, in capitals and with no prefix.
    print_hex(0x3A, 2);
    kprint(" ");
    print_hex(0xFEDC0123456789ABull, 16);
    EXPECT_EQ(row_text(5).substr(0, 31), "3000000000 3A FEDC0123456789AB ");
    // 10 + 1 + 2 + 1 + 16 = 30 columns.
    EXPECT_EQ(get_cursor_offset(), get_offset(30, 5));
}

TEST_F(Screen, ColouredPrintFollowsTheCursorLikeKprint) {
    // Two columns are left on the row, so 'z' wraps to row 4 and '!' follows it there in its own
    // colour.
    set_cursor_offset(get_offset(78, 3));
    kprint_attr("xyz", 0x0C);
    kputc_attr('!', 0x0A);
    EXPECT_EQ(row_text(3).substr(78, 2), "xy");
    EXPECT_EQ(row_text(4).substr(0, 3), "z! ");
    EXPECT_EQ(attr_at(79, 3), 0x0C);
    EXPECT_EQ(attr_at(0, 4), 0x0C);
    EXPECT_EQ(attr_at(1, 4), 0x0A);
    EXPECT_EQ(get_cursor_offset(), get_offset(2, 4));
}

TEST_F(Screen, RestoreScreenPutsASavedBufferBackWhole) {
    std::vector<u8> saved(SCREEN_BYTES);
    // The pattern gives away shifted data: neighbouring bytes differ by 7, and bytes one row (160)
    // apart by 1120 mod 256 = 96.
    for (int i = 0; i < SCREEN_BYTES; i++) saved[i] = static_cast<u8>(i * 7 + 3);
    restore_screen(saved.data());
    EXPECT_EQ(snapshot(), saved);
    EXPECT_EQ(char_at(79, 24), saved[SCREEN_BYTES - 2]);
    EXPECT_EQ(attr_at(79, 24), saved[SCREEN_BYTES - 1]);
}
