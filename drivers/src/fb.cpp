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

// For every glyph-row byte, eight pixel masks (all ones where the font bit is
// set), leftmost pixel first. A pixel is then bg ^ ((fg ^ bg) & mask): no
// branch and no per-pixel address arithmetic in the repaint.
struct glyph_row_masks_t {
    u32 pixel[8];
};

static constexpr auto make_glyph_row_masks() {
    struct {
        glyph_row_masks_t byte[256];
    } table{};
    for (int b = 0; b < 256; b++)
        for (int i = 0; i < 8; i++) table.byte[b].pixel[i] = (b & (0x80 >> i)) ? 0xFFFFFFFFu : 0u;
    return table;
}

static constexpr auto glyph_row_masks = make_glyph_row_masks();

// Unaligned-safe 32-bit store (a 24-bpp row can start at any byte).
static inline void store32(u8* p, u32 v) { __builtin_memcpy(p, &v, 4); }

static void put_pixel(u32 x, u32 y, u32 color) {
    u8* p = fb_base + y * fb_pitch + x * fb_bypp;
    p[0] = static_cast<u8>(color);
    p[1] = static_cast<u8>(color >> 8);
    p[2] = static_cast<u8>(color >> 16);
    if (fb_bypp == 4) p[3] = 0;
}

static void paint_row_32(u8* dst, const glyph_row_masks_t& m, u32 fg, u32 bg) {
    u32 diff = fg ^ bg;
    for (int i = 0; i < 8; i++) store32(dst + 4 * i, bg ^ (diff & m.pixel[i]));
}

// Eight 3-byte pixels packed into six 32-bit stores.
static void paint_row_24(u8* dst, const glyph_row_masks_t& m, u32 fg, u32 bg) {
    u32 diff = fg ^ bg;
    u32 p[8];
    for (int i = 0; i < 8; i++) p[i] = bg ^ (diff & m.pixel[i]);
    for (int half = 0; half < 2; half++) {
        const u32* q = p + 4 * half;
        u8* d = dst + 12 * half;
        store32(d, q[0] | q[1] << 24);
        store32(d + 4, q[1] >> 8 | q[2] << 16);
        store32(d + 8, q[2] >> 16 | q[3] << 8);
    }
}

static const u8* glyph_for(u8 ch) { return vga_font + (ch == 0 ? ' ' : ch) * FONT_HEIGHT; }

using paint_row_fn = void (*)(u8*, const glyph_row_masks_t&, u32, u32);

// Whole cell inside the framebuffer: one glyph row at a time.
template <paint_row_fn paint_row>
static void draw_glyph(u32 x0, u32 y0, const u8* glyph, u32 fg, u32 bg) {
    u8* dst = fb_base + y0 * fb_pitch + x0 * fb_bypp;
    for (int k = 0; k < FONT_HEIGHT; k++, dst += fb_pitch) paint_row(dst, glyph_row_masks.byte[glyph[k]], fg, bg);
}

// A framebuffer smaller than the text image: each pixel is checked and the
// part outside is dropped.
static void draw_glyph_clipped(u32 x0, u32 y0, const u8* glyph, u32 fg, u32 bg) {
    for (u32 k = 0; k < FONT_HEIGHT; k++)
        for (u32 i = 0; i < FONT_WIDTH; i++)
            if (x0 + i < fb_width && y0 + k < fb_height)
                put_pixel(x0 + i, y0 + k, (glyph[k] & (0x80 >> i)) ? fg : bg);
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
        for_each_cell(draw_glyph<paint_row_32>);
    else
        for_each_cell(draw_glyph<paint_row_24>);
}

void fb_put_pixel(u32 x, u32 y, u32 color) {
    if (fb_ok && x < fb_width && y < fb_height) put_pixel(x, y, color);
}

void fb_clear(u32 color) {
    if (!fb_ok) return;
    for (u32 y = 0; y < fb_height; y++)
        for (u32 x = 0; x < fb_width; x++) put_pixel(x, y, color);
}

void fb_set_suspended(int s) { fb_suspended = s; }
int fb_available() { return fb_ok; }
u32 fb_get_width() { return fb_width; }
u32 fb_get_height() { return fb_height; }
