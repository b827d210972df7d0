#include "naive_fill.h"

#include "fb.h"

// Out of line, so that one call is one fill in the instruction counts.
__attribute__((noinline)) void naive_fill(u32 color, u32 scale, u32 origin_x, u32 origin_y) {
    for (u32 y = 0; y < 200; y++)
        for (u32 x = 0; x < 320; x++) {
            const u32 fx = origin_x + x * scale, fy = origin_y + y * scale;
            for (u32 dy = 0; dy < scale; dy++)
                for (u32 dx = 0; dx < scale; dx++) fb_put_pixel(fx + dx, fy + dy, color);
        }
}
