#pragma once
// A framebuffer in host memory for the tests of everything that draws on it.
#include <gtest/gtest.h>

#include <vector>

#include "fake_arch.h"
#include "fb.h"
#include "types.h"

constexpr u32 FB_PHYS = 0xFD000000;
constexpr u8 UNTOUCHED = 0xAB;

// A RAM framebuffer with padding at the end of each line and a guard zone
// after the last one, filled with a sentinel so stray writes show.
struct ram_fb_t {
    u32 width, height, bypp, pitch;
    std::vector<u8> bytes;

    ram_fb_t(u32 w, u32 h, u32 bpp, u32 padding = 16)
        : width(w), height(h), bypp(bpp / 8), pitch(w * (bpp / 8) + padding), bytes(size_t{pitch} * h + 64, UNTOUCHED) {
        fake::map_phys(FB_PHYS, bytes.data(), bytes.size());
    }
    int init() { return fb_init(FB_PHYS, pitch, width, height, static_cast<u8>(bypp * 8)); }
    u32 pixel(u32 x, u32 y) const {
        const u8* p = &bytes[size_t{y} * pitch + x * bypp];
        return p[0] | p[1] << 8 | p[2] << 16;
    }
    u8 fourth_byte(u32 x, u32 y) const { return bytes[size_t{y} * pitch + x * bypp + 3]; }

    // Nothing was written past the visible bytes of a line nor after the
    // last line, and at 32 bits every pixel's fourth byte is 0.
    ::testing::AssertionResult clean_outside_pixels() const {
        for (u32 y = 0; y < height; y++) {
            if (bypp == 4)
                for (u32 x = 0; x < width; x++)
                    if (fourth_byte(x, y) != 0)
                        return ::testing::AssertionFailure() << "fourth byte of " << x << "," << y;
            for (u32 b = width * bypp; b < pitch; b++)
                if (bytes[size_t{y} * pitch + b] != UNTOUCHED)
                    return ::testing::AssertionFailure() << "padding byte " << b << " of line " << y;
        }
        for (size_t b = size_t{pitch} * height; b < bytes.size(); b++)
            if (bytes[b] != UNTOUCHED) return ::testing::AssertionFailure() << "guard byte " << b;
        return ::testing::AssertionSuccess();
    }
};
