#pragma once
// Reading the graphics surface back from a RAM framebuffer.
#include <gtest/gtest.h>

#include <vector>

#include "ram_fb.h"
#include "vga.h"

// Where the surface lies: block side and framebuffer position of logical
// pixel (0, 0).
struct layout_t {
    u32 scale, x, y;
};

inline u32 widen6(u32 c) { return (c & 63) << 2 | (c & 63) >> 4; }

// The colour of each logical pixel (x + 320 y) as the framebuffer shows it
// at layout `l`. Fails the test unless every block of scale x scale pixels
// is one colour and everything around the image is black; a logical pixel
// outside the framebuffer reads as 0.
inline std::vector<u32> read_surface(const ram_fb_t& fb, const layout_t& l) {
    std::vector<u32> out(GFX_WIDTH * GFX_HEIGHT, 0);
    for (u32 fy = 0; fy < fb.height; fy++)
        for (u32 fx = 0; fx < fb.width; fx++) {
            const u32 c = fb.pixel(fx, fy);
            const bool inside =
                fx >= l.x && fx - l.x < GFX_WIDTH * l.scale && fy >= l.y && fy - l.y < GFX_HEIGHT * l.scale;
            if (!inside) {
                if (c != 0) {
                    ADD_FAILURE() << "pixel " << fx << "," << fy << " outside the image is " << std::hex << c;
                    return out;
                }
                continue;
            }
            const u32 dx = (fx - l.x) % l.scale, dy = (fy - l.y) % l.scale;
            u32& block = out[(fy - l.y) / l.scale * GFX_WIDTH + (fx - l.x) / l.scale];
            if (dx == 0 && dy == 0) {
                block = c;  // the block's top-left pixel comes first
            } else if (c != block) {
                ADD_FAILURE() << "block of logical pixel " << (fx - l.x) / l.scale << "," << (fy - l.y) / l.scale
                              << " is not one colour at framebuffer pixel " << fx << "," << fy;
                return out;
            }
        }
    return out;
}
