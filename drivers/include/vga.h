#pragma once
// The indexed-colour graphics surface: 320 x 200 logical pixels in 256
// palette colours, each painted as a square block of framebuffer pixels and
// centred on the framebuffer. While it is in use the console repaint is
// suspended, so the text image does not overwrite the picture.
#include "types.h"

constexpr int GFX_WIDTH = 320;
constexpr int GFX_HEIGHT = 200;
// The largest block side: beyond it the picture would only grow, not sharpen.
constexpr u32 GFX_MAX_SCALE = 6;

// Suspends the console repaint, clears the framebuffer to black and fits the
// surface to the framebuffer.
void vga_enter_graphics();
// Clears the framebuffer to black and lets the console repaint again.
void vga_exit_graphics();

// Drawing takes palette indices and clips to the surface; the colour is
// looked up when drawing, so a later palette change leaves drawn pixels be.
void vga_put_pixel(int x, int y, u8 color);
void vga_fill(u8 color);
void vga_fill_rect(int x, int y, int w, int h, u8 color);
// Components are 6-bit (only the low six bits count), widened to 8 bits.
void vga_set_palette(u8 index, u8 r, u8 g, u8 b);
