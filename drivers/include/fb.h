#pragma once
// The framebuffer console: paints the cell buffer as a centred 640 x 400
// text image in 16 colours, and offers raw pixels to the graphics surface.
#include "types.h"

constexpr u32 TEXT_IMAGE_WIDTH = 640;
constexpr u32 TEXT_IMAGE_HEIGHT = 400;

// 0x00RRGGBB for each attribute colour index (the colours are named in
// screen.h).
extern const u32 vga_palette[16];

int fb_init(u32 fb_addr_lo, u32 pitch, u32 width, u32 height, u8 bpp);
// A text screen of at least 80 x 25 cells at `addr` (the loader's EGA text
// framebuffer): the console writes its cells and moves the display's cursor
// there instead of painting pixels. 1 accepted, 0 rejected.
int fb_init_text(u32 addr, u32 pitch, u32 columns, u32 rows);
// Whether the console is on a text screen, where there are no pixels.
int fb_text_screen();
// Repaints the cells that changed since the last repaint, or every cell
// when anything else has drawn on the framebuffer since.
void fb_present();
// Repaints every cell, whatever the last repaint left.
void fb_present_all();
// The last repaint before a halt, which trusts nothing: the console takes
// the screen back from the graphics surface if it had it (cleared to black,
// so that no picture is left around the text) and paints every cell.
void fb_present_final();
void fb_put_pixel(u32 x, u32 y, u32 color);
// Pixels x .. x + w - 1 of row y, clipped to the framebuffer once for the
// whole run rather than pixel by pixel.
void fb_fill_span(u32 x, u32 y, u32 w, u32 color);
// Rows y .. y + h - 1 of such spans, clipped once for the whole block: the
// graphics surface paints each logical pixel, and each rectangle of them,
// as one block.
void fb_fill_rect(u32 x, u32 y, u32 w, u32 h, u32 color);
void fb_clear(u32 color);
void fb_set_suspended(int s);
// Whether the graphics surface has the screen, the console's text set aside.
int fb_console_suspended();
int fb_available();
u32 fb_get_width();
u32 fb_get_height();
