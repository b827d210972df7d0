#include "kernel/art.h"

#include "arch.h"
#include "keyboard.h"
#include "timer.h"
#include "vga.h"
#include "xorshift64.h"

// The generative fingerprint: a random palette, then a picture mirrored
// left to right in the middle of the graphics surface, shown until Esc or
// Ctrl+C. Every step of the generator is taken in a fixed order, so one seed
// always gives one picture.

// The generated tile: its left half is random, its right half the mirror
// image of the left under x -> 319 - x.
static constexpr int tile_w = 160, tile_h = 100;
static constexpr int ox = 80, oy = 50;
static constexpr int RECTANGLES = 6;

static xorshift64_t prng_state;
static u8 frame;

// Unstirred: the picture is a function of the seed alone.
static u64 xorshift() { return xorshift64_next(&prng_state); }

static void seed_from_entropy() {
    u64 s = xorshift64_mix(fine_clock(), get_tick());
    for (int i = 0; i < 8; i++) {
        // Let the clock run on between readings.
        arch_spin(1000);
        s ^= fine_clock() << (7 * i);
    }
    xorshift64_seed(&prng_state, s, 0xDEADBEEFCAFEBABEull);
}

// Entry 0 is the black background; every other entry is a colour whose
// components are at least 16 of 63, so nothing drawn is near black.
static void install_palette() {
    vga_set_palette(0, 0, 0, 0);
    for (int i = 1; i < 256; i++) {
        const u64 x = xorshift();
        u8 r = x & 63, g = (x >> 8) & 63, b = (x >> 16) & 63;
        if (r < 16) r += 16;
        if (g < 16) g += 16;
        if (b < 16) b += 16;
        vga_set_palette(static_cast<u8>(i), r, g, b);
    }
}

// Drawn colours are odd indices only.
static u8 odd_colour(u64 bits) { return static_cast<u8>((bits | 1) & 255); }

static void render_fingerprint() {
    vga_fill(0);

    // Dots: one generator step per position of the left half, drawn or not;
    // five positions in eight get a dot, mirrored onto the right half.
    for (int y = 0; y < tile_h; y++) {
        for (int x = 0; x < tile_w / 2; x++) {
            const u64 r = xorshift();
            if ((r & 7) < 3) continue;
            const u8 c = odd_colour(r >> 8);
            vga_put_pixel(ox + x, oy + y, c);
            vga_put_pixel(ox + tile_w - 1 - x, oy + y, c);
        }
    }

    // Rectangles of 4..11 by 4..11 inside the left half, and their mirrors.
    for (int i = 0; i < RECTANGLES; i++) {
        const u64 r = xorshift();
        const int w = 4 + static_cast<int>(r & 7), h = 4 + static_cast<int>((r >> 3) & 7);
        const int rx = static_cast<int>((r >> 8) % static_cast<u64>(tile_w / 2 - w));
        const int ry = static_cast<int>((r >> 16) % static_cast<u64>(tile_h - h));
        const u8 c = odd_colour(r >> 24);
        vga_fill_rect(ox + rx, oy + ry, w, h, c);
        vga_fill_rect(GFX_WIDTH - (ox + rx) - w, oy + ry, w, h, c);
    }

    // A one-pixel frame two pixels outside the tile, leaving a black gap.
    frame = odd_colour(xorshift());
    vga_fill_rect(ox - 2, oy - 2, tile_w + 4, 1, frame);
    vga_fill_rect(ox - 2, oy + tile_h + 1, tile_w + 4, 1, frame);
    vga_fill_rect(ox - 2, oy - 2, 1, tile_h + 4, frame);
    vga_fill_rect(ox + tile_w + 1, oy - 2, 1, tile_h + 4, frame);
}

void art_run() {
    seed_from_entropy();

    // Still inside the keyboard interrupt with interrupts off (the shell
    // runs art with INTERRUPTS_AFTER_DRAWING): the whole picture is drawn
    // before any tick or key can come in between.
    vga_enter_graphics();
    install_palette();
    render_fingerprint();

    arch_sti();
    for (;;) {
        if (keyboard_cancel_requested()) break;
        if (keyboard_poll_scancode() == SC_ESC) break;
        arch_hlt();
    }

    vga_exit_graphics();
}
