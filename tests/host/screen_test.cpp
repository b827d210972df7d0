// The cell buffer's printing primitives: cursor, scrolling, range marker.
#include <gtest/gtest.h>

#include <string>

#include "screen.h"

namespace {

struct cell_t {
    u8 ch, attr;
};

cell_t cell(int col, int row) { return {vga_shadow[get_offset(col, row)], vga_shadow[get_offset(col, row) + 1]}; }

std::string row_text(int row) {
    std::string s;
    for (int c = 0; c < VGA_WIDTH; c++) s += static_cast<char>(cell(c, row).ch);
    return s;
}

class Screen : public ::testing::Test {
  protected:
    void SetUp() override { clear_screen(); }
};

}  // namespace

TEST_F(Screen, LastCellScrollsAtOnce) {
    kprint_at("top", 0, 0);
    kprint_at("below", 0, 1);
    int offset = print_char('Z', 79, 24, 0x1E);
    EXPECT_EQ(offset, get_offset(0, 24));
    EXPECT_EQ(get_cursor_offset(), get_offset(0, 24));
    EXPECT_EQ(cell(79, 23).ch, 'Z');
    EXPECT_EQ(cell(79, 23).attr, 0x1E);
    EXPECT_EQ(row_text(0).substr(0, 5), "below");  // one row up, exactly one
    for (int c = 0; c < VGA_WIDTH; c++) {
        EXPECT_EQ(cell(c, 24).ch, 0) << c;  // the new row is zero: a black blank
        EXPECT_EQ(cell(c, 24).attr, 0) << c;
    }
}

TEST_F(Screen, NewlineScrollsOnlyOnTheLastRow) {
    kprint_at("keep", 0, 5);
    EXPECT_EQ(print_char('\n', 10, 5, 0), get_offset(0, 6));
    EXPECT_EQ(row_text(5).substr(0, 4), "keep");  // the rest of the row stays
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
    EXPECT_EQ(print_char('A', 80, 0, 0), 160);
    EXPECT_EQ(get_cursor_offset(), get_offset(5, 5));
    EXPECT_EQ(cell(79, 24).ch, 'E');
    EXPECT_EQ(cell(79, 24).attr, 0xF4);
    EXPECT_EQ(print_char('A', 0, 25, 0), get_offset(0, 25));
    EXPECT_EQ(row_text(0), std::string(80, ' '));
}

TEST_F(Screen, OutOfRangeStringContinuesOnTheNextRow) {
    kprint_at("Xabc", 85, 2);  // column 85 of row 2 is column 5 of row 3
    EXPECT_EQ(cell(79, 24).ch, 'E');
    EXPECT_EQ(row_text(3).substr(4, 5), " abc ");
    EXPECT_EQ(get_cursor_offset(), get_offset(8, 3));
}

TEST_F(Screen, BackspaceControlCodeAndDefaultAttribute) {
    kprint_at("abcdefghijk", 0, 3);
    EXPECT_EQ(print_char('\b', 10, 3, 0), get_offset(10, 3));
    EXPECT_EQ(cell(10, 3).ch, ' ');
    EXPECT_EQ(cell(10, 3).attr, 0x0F);
    print_char('\t', 0, 4, 0);  // control codes other than \n and \b are glyphs
    EXPECT_EQ(cell(0, 4).ch, '\t');
    EXPECT_EQ(cell(0, 4).attr, 0x0F);
}

TEST_F(Screen, KprintBackspaceKeepsThePromptColumns) {
    const struct {
        int col, row;
        int erased_col, erased_row;  // -1: nothing changes
    } cases[] = {
        {0, 0, -1, -1}, {1, 0, -1, -1}, {2, 0, -1, -1}, {3, 0, 2, 0}, {40, 7, 39, 7}, {0, 5, 79, 4},
    };
    for (const auto& c : cases) {
        for (int offset = 0; offset < SCREEN_BYTES; offset += 2) vga_shadow[offset] = '#';
        set_cursor_offset(get_offset(c.col, c.row));
        kprint_backspace();
        if (c.erased_col < 0) {
            EXPECT_EQ(get_cursor_offset(), get_offset(c.col, c.row)) << c.col;
            for (int offset = 0; offset < SCREEN_BYTES; offset += 2) ASSERT_EQ(vga_shadow[offset], '#');
        } else {
            EXPECT_EQ(get_cursor_offset(), get_offset(c.erased_col, c.erased_row));
            EXPECT_EQ(cell(c.erased_col, c.erased_row).ch, ' ');
            EXPECT_EQ(cell(c.erased_col, c.erased_row).attr, 0x0F);
        }
    }
}

TEST_F(Screen, ClearThenPrintStartsAtTheTopLeft) {
    kprint_at("junk", 20, 20);
    clear_screen();
    EXPECT_EQ(get_cursor_offset(), 0);
    kprint("x");
    EXPECT_EQ(cell(0, 0).ch, 'x');
    EXPECT_EQ(get_cursor_offset(), 2);
    for (int r = 0; r < VGA_HEIGHT; r++)
        for (int c = (r == 0); c < VGA_WIDTH; c++) ASSERT_EQ(cell(c, r).attr, 0x0F);
}

TEST(ScreenOffsets, ConvertBothWays) {
    EXPECT_EQ(get_offset(79, 24), 3998);
    EXPECT_EQ(get_offset_row(3998), 24);
    EXPECT_EQ(get_offset_col(3998), 79);
    EXPECT_EQ(get_offset_row(-2), 0);  // truncation towards zero
    EXPECT_EQ(get_offset_col(-2), -1);
}
