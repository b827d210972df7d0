// Instructions of console repaints against the obvious per-pixel painter,
// at 32 and 24 bits per pixel on a 1280 x 800 screen, in five cases taken
// one after the other on the same screen:
//
//   full      the first repaint after fb_init: every cell is painted
//   idle      nothing changed since the last repaint
//   typed     one character typed on the bottom line
//   scrolled  the screen scrolled up by one line
//   changed   every cell differs from the last repaint
//
// Run under callgrind (tools/bench.py does) with --collect-atstart=no: each
// measured call is collected on its own and dumped under its label, e.g.
// "ours-typed-32" and "naive-typed-32". After every case the console's
// framebuffer must hold exactly the bytes the per-pixel painter paints from
// the same cell buffer into a blank one. Run directly it only checks that.
// Exit status 1 means they differed.
#include <valgrind/callgrind.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fake_arch.h"
#include "fb.h"
#include "naive_repaint.h"
#include "screen.h"

namespace {

constexpr u32 WIDTH = 1280;
constexpr u32 HEIGHT = 800;
constexpr u32 FB_PHYS = 0xE0000000;

// Prose in the top half, every character code (0 included) in the bottom
// half, and all 256 attribute combinations spread over the screen: the
// repaint's cost must not hinge on a friendly screen.
void fill_shadow() {
    static const char prose[] =
        "quorvelinOS paints this console from the timer interrupt; "
        "> ls -l /bin  0123456789 !@#$%^&*() [brackets] {braces} ";
    const size_t prose_len = sizeof(prose) - 1;
    u8 cells[SCREEN_BYTES];
    for (u32 i = 0; i < VGA_WIDTH * VGA_HEIGHT; i++) {
        const u32 row = i / VGA_WIDTH;
        const u8 ch = row < VGA_HEIGHT / 2 ? static_cast<u8>(prose[i % prose_len]) : static_cast<u8>(i * 37);
        cells[2 * i] = ch;
        cells[2 * i + 1] = static_cast<u8>(i * 29 + row);
    }
    restore_screen(cells);
}

struct case_t {
    const char* name;
    void (*change)();  // what happens to the cell buffer before the repaint
};

const case_t cases[] = {
    {"full", fill_shadow},
    {"idle", [] {}},
    {"typed",
     [] {
         // A character the cell does not hold yet, at the software cursor.
         set_cursor_offset(get_offset(2, VGA_HEIGHT - 1));
         print_char(static_cast<char>(char_at(2, VGA_HEIGHT - 1) + 1), -1, -1, 0x0F);
     }},
    {"scrolled", [] { print_char('\n', 0, VGA_HEIGHT - 1, 0x0F); }},
    {"changed",
     [] {
         u8 cells[SCREEN_BYTES];
         std::memcpy(cells, screen_cells(), SCREEN_BYTES);
         for (int i = 0; i < SCREEN_BYTES; i += 2) cells[i]++;
         restore_screen(cells);
     }},
};

template <typename F>
void measure(const char* label, F repaint) {
    CALLGRIND_ZERO_STATS;
    CALLGRIND_TOGGLE_COLLECT;
    repaint();
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT(label);
}

// Where the two pictures first part, as a pixel position; true if nowhere.
bool same_picture(const std::vector<u8>& ours, const std::vector<u8>& ref, u32 pitch, u32 bpp) {
    // Two untouched buffers would agree too, and prove nothing.
    if (std::all_of(ref.begin(), ref.end(), [](u8 b) { return b == 0; })) {
        std::printf("MISMATCH %u bpp: the reference painted nothing\n", bpp);
        return false;
    }
    for (size_t at = 0; at < ours.size(); at++) {
        if (ours[at] == ref[at]) continue;
        std::printf("MISMATCH %u bpp: first differing byte at offset %zu (x=%zu, y=%zu): ours 0x%02x, naive 0x%02x\n",
                    bpp, at, (at % pitch) / (bpp / 8), at / pitch, ours[at], ref[at]);
        return false;
    }
    return true;
}

int cells_differing(const u8* a, const u8* b) {
    int n = 0;
    for (int i = 0; i < SCREEN_BYTES; i += 2) n += a[i] != b[i] || a[i + 1] != b[i + 1];
    return n;
}

}  // namespace

int main() {
    bool all_same = true;
    for (u32 bpp : {32u, 24u}) {
        const u32 pitch = WIDTH * (bpp / 8);
        std::vector<u8> ours(size_t{pitch} * HEIGHT), ref(ours.size());
        fake::reset();
        const u8 blank[SCREEN_BYTES] = {};
        restore_screen(blank);
        fake::map_phys(FB_PHYS, ours.data(), ours.size());
        if (!fb_init(FB_PHYS, pitch, WIDTH, HEIGHT, static_cast<u8>(bpp))) {
            std::printf("fb_init refused %ux%ux%u\n", WIDTH, HEIGHT, bpp);
            return 1;
        }
        for (const case_t& c : cases) {
            u8 before[SCREEN_BYTES];
            std::memcpy(before, screen_cells(), sizeof(before));
            c.change();
            const int changed = cells_differing(before, screen_cells());

            char label[32];
            std::snprintf(label, sizeof(label), "ours-%s-%u", c.name, bpp);
            measure(label, [] { fb_present(); });
            std::fill(ref.begin(), ref.end(), 0);
            std::snprintf(label, sizeof(label), "naive-%s-%u", c.name, bpp);
            measure(label, [&] { naive_present(ref.data(), pitch, WIDTH, HEIGHT, bpp / 8); });

            const bool same = same_picture(ours, ref, pitch, bpp);
            std::printf("%ux%ux%u %-8s %4d of 2000 cells changed, %s\n", WIDTH, HEIGHT, bpp, c.name, changed,
                        same ? "identical" : "DIFFERENT");
            all_same = all_same && same;
        }
    }
    return all_same ? 0 : 1;
}
