#include "fb.h"

#include "arch.h"
#include "context.h"
#include "font.h"
#include "ports.h"
#include "screen.h"
#include "shared.h"
#include "string.h"

const u32 vga_palette[16] = {
    0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA, 0xAA5500, 0xAAAAAA,
    0x555555, 0x5555FF, 0x55FF55, 0x55FFFF, 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF,
};

static u8* fb_base;
static u32 fb_pitch;
static u32 fb_width, fb_height;
static u32 fb_bypp;
static int fb_ok;
static volatile int fb_suspended;
static u32 fb_origin_x, fb_origin_y;

// A text screen instead of pixels (a loader that could only hand over its
// 80 x 25 text mode): the cells go into the display's text memory, two
// bytes each in the cell buffer's own layout, and the display draws them.
static u8* text_base;
static u32 text_pitch;
static int text_ok;
static int text_cursor = -1;  // where the display's cursor was last put

// What the last repaint put on the screen, in the cell buffer's layout: a
// repaint paints only the cells that differ from it. Whatever else writes
// pixels raises painted_stale, and the next repaint then trusts nothing and
// paints every cell.
static u8 painted[SCREEN_BYTES];
static volatile int painted_stale = 1;

// Raised only after the pixels it answers for are written: a repaint that
// interrupts the writing clears it, and the writing must set it again.
static void invalidate_painted() {
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    shared_store(painted_stale, 1);
}

// Unaligned-safe 32-bit accesses (a 24-bpp row can start at any byte).
static inline void store32(u8* p, u32 v) { __builtin_memcpy(p, &v, 4); }
static inline u32 load32(const u8* p) {
    u32 v;
    __builtin_memcpy(&v, p, 4);
    return v;
}

static void put_pixel(u32 x, u32 y, u32 color) {
    u8* p = fb_base + y * fb_pitch + x * fb_bypp;
    p[0] = static_cast<u8>(color);
    p[1] = static_cast<u8>(color >> 8);
    p[2] = static_cast<u8>(color >> 16);
    if (fb_bypp == 4) p[3] = 0;
}

// The colours of one cell. At 3 bytes per pixel a glyph row is seven
// overlapping 32-bit stores, pixel i at byte 3i (its fourth byte is pixel
// i + 1's first, rewritten by the next store), then one store of bytes
// 20-23, which must not spill into the next cell: tail[2 * bit(6) + bit(7)]
// is pixel 6's red byte followed by pixel 7.
struct cell_colours_t {
    u32 fg, bg;
    u32 tail[4];
};

static cell_colours_t colours_of(u32 fg, u32 bg, u32 bytes_per_pixel) {
    cell_colours_t colours{fg, bg, {}};
    if (bytes_per_pixel == 3)
        for (unsigned combo = 0; combo < 4; combo++)
            colours.tail[combo] = ((combo & 2) ? fg : bg) >> 16 | ((combo & 1) ? fg : bg) << 8;
    return colours;
}

// One glyph row of bit pattern `Bits` (bit 7 = leftmost pixel) as
// straight-line stores of colours already in registers.
template <unsigned Bits, u32 BYTES_PER_PIXEL>
static inline void paint_pattern(u8* dst, const cell_colours_t& c) {
    constexpr auto lit = [](unsigned i) { return (Bits & (0x80u >> i)) != 0; };
    if constexpr (BYTES_PER_PIXEL == 4) {
        for (unsigned i = 0; i < 8; i++) store32(dst + 4 * i, lit(i) ? c.fg : c.bg);
    } else {
        for (unsigned i = 0; i < 7; i++) store32(dst + 3 * i, lit(i) ? c.fg : c.bg);
        store32(dst + 20, c.tail[2 * lit(6) + lit(7)]);
    }
}

// Each glyph's pixel rows, then END_OF_GLYPH, which no row pattern can
// be; character 0 has the blank's rows. Built from the font by fb_init.
static constexpr u16 END_OF_GLYPH = 256;
static u16 glyph_rows[256][FONT_HEIGHT + 1];

static void build_glyph_rows() {
    for (u32 ch = 0; ch < 256; ch++) {
        const u8* glyph = vga_font + (ch == 0 ? ' ' : ch) * FONT_HEIGHT;
        for (u32 k = 0; k < FONT_HEIGHT; k++) glyph_rows[ch][k] = glyph[k];
        glyph_rows[ch][FONT_HEIGHT] = END_OF_GLYPH;
    }
}

// The 256 row patterns, by their two hexadecimal digits, so that each can
// have a label of its own.
// clang-format off
#define PATTERNS_16(M, h) \
    M(h, 0) M(h, 1) M(h, 2) M(h, 3) M(h, 4) M(h, 5) M(h, 6) M(h, 7) \
    M(h, 8) M(h, 9) M(h, A) M(h, B) M(h, C) M(h, D) M(h, E) M(h, F)
#define PATTERNS_256(M) \
    PATTERNS_16(M, 0) PATTERNS_16(M, 1) PATTERNS_16(M, 2) PATTERNS_16(M, 3) \
    PATTERNS_16(M, 4) PATTERNS_16(M, 5) PATTERNS_16(M, 6) PATTERNS_16(M, 7) \
    PATTERNS_16(M, 8) PATTERNS_16(M, 9) PATTERNS_16(M, A) PATTERNS_16(M, B) \
    PATTERNS_16(M, C) PATTERNS_16(M, D) PATTERNS_16(M, E) PATTERNS_16(M, F)
// clang-format on
#define ROW_ADDRESS(h, l) &&row_##h##l,
// Each row's code ends by jumping straight to the code of the next row's
// pattern, or out after the last row. The empty asm keeps the optimiser
// from merging the common tails of different patterns, each merge being one
// more jump per row.
#define ROW_CODE(h, l)                                                   \
    row_##h##l : paint_pattern<0x##h##l, BYTES_PER_PIXEL>(dst, colours); \
    asm volatile("");                                                    \
    dst += pitch;                                                        \
    goto* next[*++row];

// The repaint writes 256,000 pixels from inside the timer interrupt, so a
// cell wholly inside the framebuffer is painted by code specialised for
// each row's bit pattern: a row costs its stores and four instructions
// more (next row, next line, load its pattern, jump), where a loop around a
// switch cost nine. The pitch is read once into a local: the pixel stores
// may alias any global, so the compiler would otherwise reload it after
// every row.
template <u32 BYTES_PER_PIXEL>
static void draw_glyph(u32 x0, u32 y0, const u16* row, u32 fg, u32 bg) {
    // clang-format off
    static const void* const next[END_OF_GLYPH + 1] = {PATTERNS_256(ROW_ADDRESS) &&done};
    // clang-format on
    const cell_colours_t colours = colours_of(fg, bg, BYTES_PER_PIXEL);
    const u32 pitch = fb_pitch;
    u8* dst = fb_base + y0 * pitch + x0 * BYTES_PER_PIXEL;
    goto* next[*row];
    PATTERNS_256(ROW_CODE)
done:;
}

#undef PATTERNS_16
#undef PATTERNS_256
#undef ROW_ADDRESS
#undef ROW_CODE

// A framebuffer smaller than the text image: each pixel is checked and the
// part outside is dropped.
static void draw_glyph_clipped(u32 x0, u32 y0, const u16* row, u32 fg, u32 bg) {
    for (u32 k = 0; k < FONT_HEIGHT; k++)
        for (u32 i = 0; i < FONT_WIDTH; i++)
            if (x0 + i < fb_width && y0 + k < fb_height) put_pixel(x0 + i, y0 + k, (row[k] & (0x80 >> i)) ? fg : bg);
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
    build_glyph_rows();
    invalidate_painted();
    fb_ok = 1;
    return 1;
}

// Calls draw(x, y, rows, fg, bg) for every cell when `all`, otherwise for
// the cells that differ from `painted`, and records what it painted. `all`
// is fixed at compile time so that the loop does not test it at every pair:
// the register it would hold is the one the cell buffer's address needs. Cells
// go in pairs, the first in the low half of a 32-bit word (the processor is
// little-endian): the one read of the cell buffer is what is compared,
// painted and recorded, so a cell that changes in between is never recorded
// as something it was not painted as.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "a pair's first cell is the low half of its word");
template <auto draw, bool all>
static void paint_cells() {
    const u8* cells = screen_cells();
    for (u32 r = 0; r < VGA_HEIGHT; r++) {
        const u32 y = fb_origin_y + r * FONT_HEIGHT;
        for (u32 c = 0; c < VGA_WIDTH; c += 2) {
            const u32 at = (r * VGA_WIDTH + c) * 2;
            const u32 now = load32(cells + at);
            const u32 changed = all ? ~0u : now ^ load32(painted + at);
            if (changed == 0) continue;
            const u32 x = fb_origin_x + c * FONT_WIDTH;
            for (u32 half = 0; half < 2; half++) {
                if (((changed >> (16 * half)) & 0xFFFF) == 0) continue;
                const u32 cell = now >> (16 * half);
                const u8 ch = static_cast<u8>(cell), attr = static_cast<u8>(cell >> 8);
                draw(x + half * FONT_WIDTH, y, glyph_rows[ch], vga_palette[attr & 0x0F], vga_palette[attr >> 4]);
            }
            store32(painted + at, now);
        }
    }
}

// The VGA's CRT controller (its cursor) and attribute controller (blink).
static constexpr u16 CRTC_INDEX = 0x3D4, CRTC_DATA = 0x3D5;
static constexpr u8 CRTC_CURSOR_HIGH = 0x0E, CRTC_CURSOR_LOW = 0x0F;
static constexpr u16 INPUT_STATUS_1 = 0x3DA;  // reading it puts port 0x3C0 at the index
static constexpr u16 ATTRIBUTE_WRITE = 0x3C0, ATTRIBUTE_READ = 0x3C1;
// Mode control register, with the palette address source bit that keeps
// the display on while the index is written.
static constexpr u8 ATTRIBUTE_MODE_CONTROL = 0x10 | 0x20;
static constexpr u8 ATTRIBUTE_BLINK = 0x08;

int fb_init_text(u32 addr, u32 pitch, u32 columns, u32 rows) {
    if (addr == 0 || columns < VGA_WIDTH || rows < VGA_HEIGHT || pitch < 2 * VGA_WIDTH) return 0;
    text_base = arch_phys_to_ptr(addr);
    text_pitch = pitch;
    // An attribute's bit 7 is the bright background here, as on the pixel
    // console, not blinking.
    port_byte_in(INPUT_STATUS_1);
    port_byte_out(ATTRIBUTE_WRITE, ATTRIBUTE_MODE_CONTROL);
    const u8 mode = port_byte_in(ATTRIBUTE_READ);
    port_byte_out(ATTRIBUTE_WRITE, static_cast<u8>(mode & ~ATTRIBUTE_BLINK));
    invalidate_painted();
    text_ok = 1;
    return 1;
}

int fb_text_screen() { return text_ok; }

static void place_text_cursor() {
    const int cell = get_cursor_offset() / 2;
    if (cell == text_cursor) return;
    text_cursor = cell;
    port_byte_out(CRTC_INDEX, CRTC_CURSOR_HIGH);
    port_byte_out(CRTC_DATA, static_cast<u8>(cell >> 8));
    port_byte_out(CRTC_INDEX, CRTC_CURSOR_LOW);
    port_byte_out(CRTC_DATA, static_cast<u8>(cell));
}

// The changed cells, a pair at a time, straight into text memory.
static void paint_text(bool all) {
    const u8* cells = screen_cells();
    for (u32 r = 0; r < VGA_HEIGHT; r++) {
        for (u32 c = 0; c < VGA_WIDTH; c += 2) {
            const u32 at = (r * VGA_WIDTH + c) * 2;
            const u32 now = load32(cells + at);
            if (!all && now == load32(painted + at)) continue;
            store32(text_base + r * text_pitch + c * 2, now);
            store32(painted + at, now);
        }
    }
    place_text_cursor();
}

void fb_present() {
    require_interrupts_off();
    if (shared_load(fb_suspended)) return;
    if (text_ok) {
        paint_text(shared_take(painted_stale));
        return;
    }
    if (!fb_ok) return;
    const bool all = shared_take(painted_stale);
    if (fb_width < TEXT_IMAGE_WIDTH || fb_height < TEXT_IMAGE_HEIGHT)
        all ? paint_cells<draw_glyph_clipped, true>() : paint_cells<draw_glyph_clipped, false>();
    else if (fb_bypp == 4)
        all ? paint_cells<draw_glyph<4>, true>() : paint_cells<draw_glyph<4>, false>();
    else
        all ? paint_cells<draw_glyph<3>, true>() : paint_cells<draw_glyph<3>, false>();
}

void fb_present_all() {
    invalidate_painted();
    fb_present();
}

void fb_present_final() {
    if (shared_load(fb_suspended)) {
        fb_clear(0);
        shared_store(fb_suspended, 0);
    }
    fb_present_all();
}

void fb_put_pixel(u32 x, u32 y, u32 color) {
    if (!fb_ok || x >= fb_width || y >= fb_height) return;
    put_pixel(x, y, color);
    invalidate_painted();
}

// N copies of a 32-bit value from p on, as straight-line stores.
template <u32 N>
static inline void store_copies(u8* p, u32 value) {
    for (u32 i = 0; i < N; i++) store32(p + 4 * i, value);
}

// w pixels of colour rgb (0x00RRGGBB) from p on. The graphics surface
// fills a megabyte or more with interrupts disabled, and under an emulator
// each turn of a loop costs about as much as a store, so the stores go in
// groups: eight pixels a turn at 4 bytes per pixel (then 4, 2 and 1 for the
// rest), four pixels as three 32-bit words at 3 bytes per pixel.
template <u32 BYTES_PER_PIXEL>
static inline void fill_pixels(u8* p, u32 w, u32 rgb) {
    if constexpr (BYTES_PER_PIXEL == 4) {
        // rgb's top byte is 0: the fourth byte of a pixel is always 0, as
        // put_pixel writes it.
        for (; w >= 8; w -= 8, p += 32) store_copies<8>(p, rgb);
        if (w & 4) {
            store_copies<4>(p, rgb);
            p += 16;
        }
        if (w & 2) {
            store_copies<2>(p, rgb);
            p += 8;
        }
        if (w & 1) store32(p, rgb);
    } else {
        // Four pixels B G R B | G R B G | R B G R.
        const u32 word0 = rgb | rgb << 24, word1 = rgb >> 8 | rgb << 16, word2 = rgb >> 16 | rgb << 8;
        for (; w >= 4; w -= 4, p += 12) {
            store32(p, word0);
            store32(p + 4, word1);
            store32(p + 8, word2);
        }
        for (; w > 0; w--, p += 3) {
            p[0] = static_cast<u8>(rgb);
            p[1] = static_cast<u8>(rgb >> 8);
            p[2] = static_cast<u8>(rgb >> 16);
        }
    }
}

// The pitch comes as an argument: the pixel stores may alias any global,
// so the compiler would reload fb_pitch after every row.
template <u32 BYTES_PER_PIXEL>
static void fill_rows(u8* row, u32 pitch, u32 w, u32 h, u32 rgb) {
    for (; h > 0; h--, row += pitch) fill_pixels<BYTES_PER_PIXEL>(row, w, rgb);
}

void fb_fill_rect(u32 x, u32 y, u32 w, u32 h, u32 color) {
    if (!fb_ok || y >= fb_height || x >= fb_width) return;
    if (w > fb_width - x) w = fb_width - x;
    if (h > fb_height - y) h = fb_height - y;
    u8* row = fb_base + y * fb_pitch + x * fb_bypp;
    const u32 rgb = color & 0x00FFFFFF;
    if (fb_bypp == 4)
        fill_rows<4>(row, fb_pitch, w, h, rgb);
    else
        fill_rows<3>(row, fb_pitch, w, h, rgb);
    invalidate_painted();
}

void fb_fill_span(u32 x, u32 y, u32 w, u32 color) { fb_fill_rect(x, y, w, 1, color); }

void fb_clear(u32 color) { fb_fill_rect(0, 0, fb_width, fb_height, color); }

// Whoever drew while the console was suspended left the screen unknown; the
// flag goes up before the repaint may run again.
void fb_set_suspended(int s) {
    invalidate_painted();
    shared_store(fb_suspended, s);
}
int fb_console_suspended() { return shared_load(fb_suspended); }
int fb_available() { return fb_ok; }
u32 fb_get_width() { return fb_width; }
u32 fb_get_height() { return fb_height; }
