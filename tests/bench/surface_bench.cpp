// Instructions of the graphics surface and the fingerprint.
//
// 1. One vga_fill at scale 3 (a 1024 x 768 screen) against the obvious
//    per-pixel fill, at 32 and 24 bits per pixel: labels "fill-ours-32",
//    "fill-naive-32", ...; the two must paint the same bytes.
// 2. The fingerprint from the start of art_run to its first halt, that is
//    everything it does with interrupts disabled, on QEMU's default
//    1280 x 800 screen (scale 4): label "art-32".
//
// Run under callgrind (tools/bench.py does) with --collect-atstart=no; run
// directly it only checks the pixels. Exit status 1 means they differ.
#include <valgrind/callgrind.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "fake_arch.h"
#include "fb.h"
#include "kernel/art.h"
#include "keyboard.h"
#include "naive_fill.h"
#include "vga.h"

namespace {

constexpr u32 FB_PHYS = 0xE0000000;

template <typename F>
void measure(const char* label, F work) {
    CALLGRIND_ZERO_STATS;
    CALLGRIND_TOGGLE_COLLECT;
    work();
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT(label);
}

bool init(std::vector<u8>& bytes, u32 width, u32 height, u32 bpp) {
    fake::map_phys(FB_PHYS, bytes.data(), bytes.size());
    if (fb_init(FB_PHYS, width * (bpp / 8), width, height, static_cast<u8>(bpp))) return true;
    std::printf("fb_init refused %ux%ux%u\n", width, height, bpp);
    return false;
}

bool compare_fills() {
    constexpr u32 WIDTH = 1024, HEIGHT = 768, SCALE = 3, ORIGIN_X = 32, ORIGIN_Y = 84;
    constexpr u32 COLOR = 0xFF55AA;  // palette entry 1 below, widened
    bool all_same = true;
    for (u32 bpp : {32u, 24u}) {
        std::vector<u8> ours(WIDTH * HEIGHT * (bpp / 8)), ref(ours.size());
        fake::reset();
        if (!init(ours, WIDTH, HEIGHT, bpp)) return false;
        vga_enter_graphics();
        vga_set_palette(1, 63, 21, 42);
        char label[32];
        std::snprintf(label, sizeof(label), "fill-ours-%u", bpp);
        measure(label, [] { vga_fill(1); });

        if (!init(ref, WIDTH, HEIGHT, bpp)) return false;
        std::snprintf(label, sizeof(label), "fill-naive-%u", bpp);
        measure(label, [&] { naive_fill(COLOR, SCALE, ORIGIN_X, ORIGIN_Y); });

        // Two untouched buffers would agree too, and prove nothing.
        const bool painted = std::any_of(ref.begin(), ref.end(), [](u8 b) { return b != 0; });
        const bool same = painted && ours == ref;
        std::printf("%ux%ux%u fill: %s\n", WIDTH, HEIGHT, bpp, same ? "identical" : "DIFFERENT");
        all_same = all_same && same;
    }
    return all_same;
}

void count_art() {
    constexpr u32 WIDTH = 1280, HEIGHT = 800;
    std::vector<u8> bytes(WIDTH * HEIGHT * 4);
    fake::reset();
    if (!init(bytes, WIDTH, HEIGHT, 32)) return;
    // Collected from the call to the first halt, where the picture is
    // complete and the program starts waiting; Esc then ends it.
    fake::machine().on_hlt = [] {
        CALLGRIND_TOGGLE_COLLECT;
        CALLGRIND_DUMP_STATS_AT("art-32");
        keyboard_request_cancel();
    };
    CALLGRIND_ZERO_STATS;
    CALLGRIND_TOGGLE_COLLECT;
    art_run();
}

}  // namespace

int main() {
    const bool same = compare_fills();
    count_art();
    return same ? 0 : 1;
}
