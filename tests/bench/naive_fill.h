#pragma once
// The obvious way to fill the graphics surface: every logical pixel as a
// block of single bounds-checked framebuffer pixels, 320 x 200 x scale^2
// calls of fb_put_pixel. The yardstick for vga_fill, and the picture it
// must reproduce byte for byte.
#include "types.h"

void naive_fill(u32 color, u32 scale, u32 origin_x, u32 origin_y);
