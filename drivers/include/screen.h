#pragma once
// The 80 x 25 cell buffer and the printing primitives at the software cursor.
// Nothing here touches the display: the framebuffer console paints the
// buffer from the timer interrupt.
#include "types.h"

constexpr int VGA_WIDTH = 80;
constexpr int VGA_HEIGHT = 25;
constexpr int SCREEN_BYTES = VGA_WIDTH * VGA_HEIGHT * 2;

constexpr char ATTR_DEFAULT = 0x0F;                          // white on black
constexpr char ATTR_OUT_OF_RANGE = static_cast<char>(0xF4);  // red on white 'E'

// Cell (col, row) is at byte row * 160 + col * 2: character, then attribute.
// Defined beside the framebuffer console, which is its only reader.
extern u8 vga_shadow[SCREEN_BYTES];

int print_char(char c, int col, int row, char attr);
void kprint_at(const char* message, int col, int row);
void kprint(const char* message);
void kprint_backspace();
void clear_screen();

int get_cursor_offset();
void set_cursor_offset(int offset);
int get_offset(int col, int row);
int get_offset_row(int offset);
int get_offset_col(int offset);
