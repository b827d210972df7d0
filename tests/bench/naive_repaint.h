#pragma once
// The obvious way to paint the cell buffer: one bounds-checked pixel at a
// time. It is the yardstick the console's repaint is measured against, and
// the picture the console's repaint must reproduce byte for byte.
#include "types.h"

// Paints vga_shadow into the framebuffer at `base` exactly where and how the
// console would: a 640 x 400 image centred when the screen is larger.
void naive_present(u8* base, u32 pitch, u32 width, u32 height, u32 bytes_per_pixel);
