#include "vga.h"

#include "fb.h"

// 0x00RRGGBB of each index, the form fb_fill_rect takes.
static u32 software_palette[256];
// Side of the block of framebuffer pixels one logical pixel covers, and the
// framebuffer position of logical pixel (0, 0).
static u32 scale = 1;
static u32 grid_origin_x, grid_origin_y;
// True from the clear on entering graphics until the first drawing: the
// whole framebuffer is black, and the console repaint, which could change
// that, is suspended.
static bool all_black;

static void compute_layout() {
    const u32 fbw = fb_get_width(), fbh = fb_get_height();
    const u32 sx = fbw / GFX_WIDTH, sy = fbh / GFX_HEIGHT;
    u32 s = sx < sy ? sx : sy;
    if (s > GFX_MAX_SCALE) s = GFX_MAX_SCALE;
    // Smaller than the surface, or no framebuffer: draw unscaled and let the
    // framebuffer clip what does not fit.
    if (s == 0) s = 1;
    scale = s;
    const u32 w = GFX_WIDTH * s, h = GFX_HEIGHT * s;
    grid_origin_x = w < fbw ? (fbw - w) / 2 : 0;
    grid_origin_y = h < fbh ? (fbh - h) / 2 : 0;
}

// Logical columns x0 .. x1 - 1 of rows y0 .. y1 - 1, already inside the
// surface, as one block of framebuffer pixels: the same pixels as painting
// logical pixel after logical pixel, clipped once rather than per pixel (a
// full surface at scale 3 would otherwise be 576,000 checked pixel writes).
static void fill_blocks(u32 x0, u32 y0, u32 x1, u32 y1, u32 color) {
    all_black = false;
    fb_fill_rect(grid_origin_x + x0 * scale, grid_origin_y + y0 * scale, (x1 - x0) * scale, (y1 - y0) * scale, color);
}

// One logical pixel in an already looked-up colour; the caller checks that
// it lies on the surface.
static void scaled_block(u32 px, u32 py, u32 color) { fill_blocks(px, py, px + 1, py + 1, color); }

void vga_enter_graphics() {
    fb_set_suspended(1);
    fb_clear(0);
    all_black = true;
    compute_layout();
}

void vga_exit_graphics() {
    // Cleared first, so that the next repaint starts from black.
    all_black = false;
    fb_clear(0);
    fb_set_suspended(0);
}

void vga_put_pixel(int x, int y, u8 color) {
    if (x < 0 || x >= GFX_WIDTH || y < 0 || y >= GFX_HEIGHT) return;
    scaled_block(static_cast<u32>(x), static_cast<u32>(y), software_palette[color]);
}

// A black fill straight after entering graphics, as a picture starts,
// would store a megabyte of black over black with interrupts disabled.
void vga_fill(u8 color) {
    const u32 c = software_palette[color];
    if (c == 0 && all_black) return;
    fill_blocks(0, 0, GFX_WIDTH, GFX_HEIGHT, c);
}

// [start, start + len) cut to [0, limit); the sum is taken in 64 bits, where
// it cannot overflow. Returns false when nothing is left.
static bool clip(int start, int len, int limit, u32* from, u32* to) {
    const int64_t lo = start < 0 ? 0 : start;
    int64_t hi = static_cast<int64_t>(start) + len;
    if (hi > limit) hi = limit;
    if (lo >= hi) return false;
    *from = static_cast<u32>(lo);
    *to = static_cast<u32>(hi);
    return true;
}

void vga_fill_rect(int x, int y, int w, int h, u8 color) {
    u32 x0, x1, y0, y1;
    if (w <= 0 || h <= 0) return;
    if (!clip(x, w, GFX_WIDTH, &x0, &x1) || !clip(y, h, GFX_HEIGHT, &y0, &y1)) return;
    fill_blocks(x0, y0, x1, y1, software_palette[color]);
}

// A 6-bit component to 8 bits: the top two bits are repeated below, so 0
// stays 0 and 63 becomes a full 255.
static u32 widen(u8 c) {
    const u32 c6 = c & 63u;
    return (c6 << 2) | (c6 >> 4);
}

void vga_set_palette(u8 index, u8 r, u8 g, u8 b) {
    software_palette[index] = widen(r) << 16 | widen(g) << 8 | widen(b);
}
