#include "fb.h"

#include "font.h"
#include "kernel/arch.h"
#include "screen.h"
#include "string.h"

u8 vga_shadow[SCREEN_BYTES];

const u32 vga_palette[16] = {
    0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA, 0xAA5500, 0xAAAAAA,
    0x555555, 0x5555FF, 0x55FF55, 0x55FFFF, 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF,
};

static u8* fb_base;
static u32 fb_pitch;
static u32 fb_width, fb_height;
static u32 fb_bypp;
static int fb_ok;
static int fb_suspended;
static u32 fb_origin_x, fb_origin_y;

// Unaligned-safe 32-bit store (a 24-bpp row can start at any byte).
static inline void store32(u8* p, u32 v) { __builtin_memcpy(p, &v, 4); }

static void put_pixel(u32 x, u32 y, u32 color) {
    u8* p = fb_base + y * fb_pitch + x * fb_bypp;
    p[0] = static_cast<u8>(color);
    p[1] = static_cast<u8>(color >> 8);
    p[2] = static_cast<u8>(color >> 16);
    if (fb_bypp == 4) p[3] = 0;
}

// At 3 bytes per pixel, four pixels fill three 32-bit words, and word j
// holds parts of pixels j and j + 1 only. So each word is one of four values
// per cell, picked by two neighbouring bits: word[j][2 * bit(j) + bit(j + 1)].
struct pixel_pairs_24_t {
    u32 word[3][4];
};

static pixel_pairs_24_t make_pairs_24(u32 fg, u32 bg) {
    pixel_pairs_24_t pairs;
    for (unsigned combo = 0; combo < 4; combo++) {
        u32 left = (combo & 2) ? fg : bg, right = (combo & 1) ? fg : bg;
        pairs.word[0][combo] = left | right << 24;
        pairs.word[1][combo] = left >> 8 | right << 16;
        pairs.word[2][combo] = left >> 16 | right << 8;
    }
    return pairs;
}

// The repaint writes 256,000 pixels from inside the timer interrupt, so a
// glyph row is painted by straight-line code specialised for its bit
// pattern `Bits` (bit 7 = leftmost pixel): eight 32-bit stores of colours
// already in registers, or at 3 bytes per pixel six stores of the cell's
// precomputed words.
template <unsigned Bits, u32 BYTES_PER_PIXEL>
static inline void paint_pattern(u8* dst, u32 fg, u32 bg, const pixel_pairs_24_t& pairs) {
    if constexpr (BYTES_PER_PIXEL == 4) {
        for (unsigned i = 0; i < 8; i++) store32(dst + 4 * i, (Bits & (0x80u >> i)) ? fg : bg);
    } else {
        for (unsigned half = 0; half < 2; half++) {
            unsigned nibble = (Bits >> (4 - 4 * half)) & 0xF;  // pixels 4h .. 4h+3
            u8* d = dst + 12 * half;
            store32(d, pairs.word[0][nibble >> 2]);
            store32(d + 4, pairs.word[1][(nibble >> 1) & 3]);
            store32(d + 8, pairs.word[2][nibble & 3]);
        }
    }
}

// A switch over all 256 row patterns, which the compiler makes one indexed
// jump. The empty asm ends every case with something the optimiser may not
// merge, so it cannot fold the 256 store sequences back into one shared
// sequence fed by per-pixel selects, which is the slow loop again.
#define ROW_CASE(n)                                              \
    case (n):                                                    \
        paint_pattern<(n), BYTES_PER_PIXEL>(dst, fg, bg, pairs); \
        asm volatile("");                                        \
        break;
#define ROW_CASES_4(n) ROW_CASE(n) ROW_CASE((n) + 1) ROW_CASE((n) + 2) ROW_CASE((n) + 3)
#define ROW_CASES_16(n) ROW_CASES_4(n) ROW_CASES_4((n) + 4) ROW_CASES_4((n) + 8) ROW_CASES_4((n) + 12)
#define ROW_CASES_64(n) ROW_CASES_16(n) ROW_CASES_16((n) + 16) ROW_CASES_16((n) + 32) ROW_CASES_16((n) + 48)

// A cell wholly inside the framebuffer. The pitch is read once into a
// local: the pixel stores may alias any global, so the compiler would
// otherwise reload it after every row.
template <u32 BYTES_PER_PIXEL>
static void draw_glyph(u32 x0, u32 y0, const u8* glyph, u32 fg, u32 bg) {
    pixel_pairs_24_t pairs{};
    if constexpr (BYTES_PER_PIXEL == 3) pairs = make_pairs_24(fg, bg);
    const u32 pitch = fb_pitch;
    u8* dst = fb_base + y0 * pitch + x0 * BYTES_PER_PIXEL;
    for (int k = 0; k < FONT_HEIGHT; k++, dst += pitch) {
        switch (static_cast<unsigned>(glyph[k])) {
            ROW_CASES_64(0)
            ROW_CASES_64(64)
            ROW_CASES_64(128)
            ROW_CASES_64(192)
            default: __builtin_unreachable();
        }
    }
}

#undef ROW_CASE
#undef ROW_CASES_4
#undef ROW_CASES_16
#undef ROW_CASES_64

static const u8* glyph_for(u8 ch) { return vga_font + (ch == 0 ? ' ' : ch) * FONT_HEIGHT; }

// A framebuffer smaller than the text image: each pixel is checked and the
// part outside is dropped.
static void draw_glyph_clipped(u32 x0, u32 y0, const u8* glyph, u32 fg, u32 bg) {
    for (u32 k = 0; k < FONT_HEIGHT; k++)
        for (u32 i = 0; i < FONT_WIDTH; i++)
            if (x0 + i < fb_width && y0 + k < fb_height) put_pixel(x0 + i, y0 + k, (glyph[k] & (0x80 >> i)) ? fg : bg);
}

int fb_init(u32 fb_addr_lo, u32 pitch, u32 width, u32 height, u8 bpp) {
    if (fb_addr_lo == 0 || (bpp != 24 && bpp != 32)) return 0;
    fb_base = arch_phys_to_ptr(fb_addr_lo);
    fb_pitch = pitch;
    fb_width = width;
    fb_height = height;
    fb_bypp = bpp / 8;
    fb_origin_x = width > TEXT_IMAGE_WIDTH ? width / 2 - TEXT_IMAGE_WIDTH / 2 : 0;
    fb_origin_y = height > TEXT_IMAGE_HEIGHT ? height / 2 - TEXT_IMAGE_HEIGHT / 2 : 0;
    for (u32 y = 0; y < height; y++) memset(fb_base + y * pitch, 0, width * fb_bypp);
    fb_ok = 1;
    return 1;
}

// Calls draw(x, y, glyph, fg, bg) for each of the 2000 cells.
template <typename Draw>
static void for_each_cell(Draw draw) {
    const u8* cell = vga_shadow;
    for (u32 r = 0; r < VGA_HEIGHT; r++) {
        u32 y = fb_origin_y + r * FONT_HEIGHT;
        for (u32 c = 0; c < VGA_WIDTH; c++, cell += 2) {
            u32 x = fb_origin_x + c * FONT_WIDTH;
            draw(x, y, glyph_for(cell[0]), vga_palette[cell[1] & 0x0F], vga_palette[cell[1] >> 4]);
        }
    }
}

void fb_present() {
    if (!fb_ok || fb_suspended) return;
    if (fb_width < TEXT_IMAGE_WIDTH || fb_height < TEXT_IMAGE_HEIGHT)
        for_each_cell(draw_glyph_clipped);
    else if (fb_bypp == 4)
        for_each_cell(draw_glyph<4>);
    else
        for_each_cell(draw_glyph<3>);
}

void fb_put_pixel(u32 x, u32 y, u32 color) {
    if (fb_ok && x < fb_width && y < fb_height) put_pixel(x, y, color);
}

void fb_fill_span(u32 x, u32 y, u32 w, u32 color) {
    if (!fb_ok || y >= fb_height || x >= fb_width) return;
    if (w > fb_width - x) w = fb_width - x;
    u8* p = fb_base + y * fb_pitch + x * fb_bypp;
    if (fb_bypp == 4) {
        // The fourth byte of a pixel is always 0, as put_pixel writes it.
        const u32 value = color & 0x00FFFFFF;
        for (u32 i = 0; i < w; i++, p += 4) store32(p, value);
    } else {
        const u8 b = static_cast<u8>(color), g = static_cast<u8>(color >> 8), r = static_cast<u8>(color >> 16);
        for (u32 i = 0; i < w; i++, p += 3) {
            p[0] = b;
            p[1] = g;
            p[2] = r;
        }
    }
}

// Line by line: the graphics surface clears the whole screen, a megabyte
// or more, with interrupts disabled.
void fb_clear(u32 color) {
    if (!fb_ok) return;
    for (u32 y = 0; y < fb_height; y++) fb_fill_span(0, y, fb_width, color);
}

void fb_set_suspended(int s) { fb_suspended = s; }
int fb_available() { return fb_ok; }
u32 fb_get_width() { return fb_width; }
u32 fb_get_height() { return fb_height; }
