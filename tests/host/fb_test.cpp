// The framebuffer console painting the cell buffer into a RAM framebuffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "fake_arch.h"
#include "fb.h"
#include "font.h"
#include "ram_fb.h"
#include "screen.h"

namespace {

// What the console must show, pixel by pixel, written the obvious way.
std::vector<u32> reference_image(const ram_fb_t& fb, u32 ox, u32 oy) {
    std::vector<u32> image(fb.width * fb.height, 0);
    for (u32 r = 0; r < 25; r++)
        for (u32 c = 0; c < 80; c++) {
            u8 ch = char_at(c, r), attr = attr_at(c, r);
            const u8* glyph = vga_font + (ch ? ch : ' ') * 16;
            for (u32 k = 0; k < 16; k++)
                for (u32 i = 0; i < 8; i++) {
                    u32 x = ox + c * 8 + i, y = oy + r * 16 + k;
                    if (x < fb.width && y < fb.height)
                        image[y * fb.width + x] = vga_palette[(glyph[k] & (0x80 >> i)) ? attr & 15 : attr >> 4];
                }
        }
    return image;
}

void fill_shadow_randomly(unsigned seed) {
    std::mt19937 rng(seed);
    u8 cells[SCREEN_BYTES];
    for (auto& b : cells) b = static_cast<u8>(rng());
    restore_screen(cells);
}

// Compares the whole visible framebuffer with the reference and checks
// that nothing outside width x bytes-per-pixel of each line was written.
void expect_shows_shadow(const ram_fb_t& fb, u32 ox, u32 oy) {
    auto expected = reference_image(fb, ox, oy);
    for (u32 y = 0; y < fb.height; y++) {
        for (u32 x = 0; x < fb.width; x++) {
            ASSERT_EQ(fb.pixel(x, y), expected[y * fb.width + x]) << "pixel " << x << "," << y;
            if (fb.bypp == 4) ASSERT_EQ(fb.fourth_byte(x, y), 0) << x << "," << y;
        }
        for (u32 b = fb.width * fb.bypp; b < fb.pitch; b++) ASSERT_EQ(fb.bytes[y * fb.pitch + b], UNTOUCHED);
    }
    for (size_t b = fb.pitch * fb.height; b < fb.bytes.size(); b++) ASSERT_EQ(fb.bytes[b], UNTOUCHED);
}

}  // namespace

TEST(FramebufferConsole, RefusesWhatItCannotDrive) {
    EXPECT_EQ(fb_init(0, 4096, 1024, 768, 32), 0);
    EXPECT_EQ(fb_init(FB_PHYS, 2048, 1024, 768, 16), 0);  // a text-mode framebuffer
    EXPECT_EQ(fb_available(), 0);
    EXPECT_EQ(fb_get_width(), 0u);
    fb_present();  // nothing is mapped: any pixel write would abort the test
    fb_put_pixel(0, 0, 0xFFFFFF);
    fb_clear(0xFFFFFF);
}

class FramebufferSizes : public ::testing::TestWithParam<std::tuple<u32, u32, u32, u32, u32>> {};

TEST_P(FramebufferSizes, CentresTheTextImageAndPaintsEveryCell) {
    auto [width, height, bpp, ox, oy] = GetParam();
    ram_fb_t fb(width, height, bpp);
    ASSERT_EQ(fb.init(), 1);
    EXPECT_EQ(fb_get_width(), width);
    EXPECT_EQ(fb_get_height(), height);
    fill_shadow_randomly(width + height + bpp);
    fb_present();
    expect_shows_shadow(fb, ox, oy);
}

INSTANTIATE_TEST_SUITE_P(Origins, FramebufferSizes,
                         ::testing::Values(std::make_tuple(1024, 768, 32, 192, 184),
                                           std::make_tuple(800, 600, 24, 80, 100), std::make_tuple(640, 480, 32, 0, 40),
                                           std::make_tuple(640, 400, 24, 0, 0),
                                           std::make_tuple(1280, 800, 32, 320, 200),
                                           std::make_tuple(641, 401, 24, 0, 0),
                                           // smaller than the text image: clipped
                                           std::make_tuple(320, 200, 32, 0, 0), std::make_tuple(600, 420, 24, 0, 10)));

TEST(FramebufferConsole, InitClearsTheVisibleBytesOfEachLineOnly) {
    ram_fb_t fb(700, 450, 24);
    ASSERT_EQ(fb.init(), 1);
    for (u32 y = 0; y < fb.height; y++) {
        for (u32 b = 0; b < fb.width * 3; b++) ASSERT_EQ(fb.bytes[y * fb.pitch + b], 0);
        for (u32 b = fb.width * 3; b < fb.pitch; b++) ASSERT_EQ(fb.bytes[y * fb.pitch + b], UNTOUCHED);
    }
}

TEST(FramebufferConsole, CellColoursAndBlankGlyph) {
    ram_fb_t fb(640, 400, 32);
    ASSERT_EQ(fb.init(), 1);
    const struct {
        u8 ch, attr;
        u32 fg, bg;
    } cells[] = {
        {0, 0x00, 0x000000, 0x000000},     // a black block
        {0, 0x1F, 0xFFFFFF, 0x0000AA},     // a blue block
        {'A', 0xF4, 0xAA0000, 0xFFFFFF},   // red on white
        {0xDB, 0x0E, 0xFFFF55, 0x000000},  // full block in the foreground
    };
    for (size_t i = 0; i < std::size(cells); i++) {
        put_at(static_cast<int>(i), 0, static_cast<char>(cells[i].ch), cells[i].attr);
    }
    fb_present();
    for (size_t i = 0; i < std::size(cells); i++) {
        const u8* glyph = vga_font + (cells[i].ch ? cells[i].ch : ' ') * 16;
        for (u32 k = 0; k < 16; k++)
            for (u32 b = 0; b < 8; b++)
                ASSERT_EQ(fb.pixel(i * 8 + b, k), (glyph[k] & (0x80 >> b)) ? cells[i].fg : cells[i].bg)
                    << "cell " << i << " row " << k << " bit " << b;
    }
    // The 0xF4 'A' really has both colours.
    EXPECT_EQ(fb.pixel(16 + 3, 3), 0xAA0000u);
    EXPECT_EQ(fb.pixel(16 + 0, 3), 0xFFFFFFu);
}

TEST(FramebufferConsole, TwentyFourBitPixelsTakeThreeBytes) {
    ram_fb_t fb(640, 400, 24, 0);
    ASSERT_EQ(fb.init(), 1);
    put_at(0, 0, static_cast<char>(0xDB), 0x1F);  // full block, white on blue
    fb_present();
    const u8 white_then_white[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(0, memcmp(&fb.bytes[0], white_then_white, 6));
    // Pixel 8 is the next cell (char 0, attribute 0: black) at byte 24.
    EXPECT_EQ(fb.bytes[23], 0xFF);
    EXPECT_EQ(fb.bytes[24], 0x00);
}

TEST(FramebufferConsole, SuspendedConsoleIsNotRepainted) {
    ram_fb_t fb(640, 400, 32);
    ASSERT_EQ(fb.init(), 1);
    fb_set_suspended(1);
    put_at(0, 0, static_cast<char>(0xDB), 0x0F);
    fb_present();
    EXPECT_EQ(fb.pixel(0, 0), 0u);
    fb_set_suspended(0);
    fb_present();
    EXPECT_EQ(fb.pixel(0, 0), 0xFFFFFFu);
}

TEST(FramebufferConsole, PixelsAreClippedAndClearCoversEverything) {
    ram_fb_t fb(700, 450, 32);
    ASSERT_EQ(fb.init(), 1);
    fb_put_pixel(fb.width, 0, 0x123456);
    fb_put_pixel(0, fb.height, 0x123456);
    fb_put_pixel(fb.width - 1, fb.height - 1, 0x123456);
    EXPECT_EQ(fb.pixel(fb.width - 1, fb.height - 1), 0x123456u);
    for (size_t b = fb.pitch * fb.height; b < fb.bytes.size(); b++) ASSERT_EQ(fb.bytes[b], UNTOUCHED);
    fb_clear(0x00AA55);
    for (u32 y = 0; y < fb.height; y++)
        for (u32 x = 0; x < fb.width; x++) ASSERT_EQ(fb.pixel(x, y), 0x00AA55u);
}

TEST(Font, StandardShapes) {
    const u8 letter_a[16] = {0x00, 0x00, 0x10, 0x38, 0x6C, 0xC6, 0xC6, 0xFE,
                             0xC6, 0xC6, 0xC6, 0xC6, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(0, memcmp(vga_font + 'A' * 16, letter_a, 16));
    for (int k = 0; k < 16; k++) {
        EXPECT_EQ(vga_font[0xDB * 16 + k], 0xFF);
        EXPECT_EQ(vga_font[' ' * 16 + k], 0x00);
    }
}

// A span paints exactly the pixels that fb_put_pixel would paint one by one,
// at both depths, whatever part of it lies outside the framebuffer.
TEST(FramebufferConsole, SpanIsClippedLikeSinglePixels) {
    constexpr u32 W = 70, H = 45, COLOR = 0xFF123456;  // the top byte is no part of the colour
    const struct {
        u32 x, y, w;
    } spans[] = {
        {5, 3, 10},             // inside
        {0, 0, W},              // a whole line
        {W - 4, H - 1, 10},     // runs past the right edge of the last line
        {W - 1, 7, 1},          // the last pixel of a line
        {W, 7, 5},              // starts right of the framebuffer
        {3, H, 5},              // below it
        {9, 9, 0},              // empty
        {W - 3, 2, 0xFFFFFFFF}  // x + w wraps around in 32 bits
    };
    for (u32 bpp : {32u, 24u}) {
        for (const auto& s : spans) {
            ram_fb_t fb(W, H, bpp);
            ASSERT_EQ(fb.init(), 1);
            fb_fill_span(s.x, s.y, s.w, COLOR);
            for (u32 y = 0; y < H; y++)
                for (u32 x = 0; x < W; x++) {
                    const bool in = y == s.y && x >= s.x && x - s.x < s.w;
                    ASSERT_EQ(fb.pixel(x, y), in ? (COLOR & 0xFFFFFF) : 0u)
                        << bpp << " bpp, span " << s.x << "," << s.y << "+" << s.w << ", pixel " << x << "," << y;
                }
            ASSERT_TRUE(fb.clean_outside_pixels()) << bpp << " bpp, span " << s.x << "," << s.y << "+" << s.w;
        }
    }
}

// A block paints exactly the pixels of its rows that single pixels would:
// every width up to past the groups the stores go in (eight pixels at 32
// bits, four at 24), starting on any byte of a group, clipped at the right
// and bottom edges, and with a height that runs past the last line.
TEST(FramebufferConsole, BlockIsClippedLikeSinglePixels) {
    constexpr u32 W = 70, H = 45, COLOR = 0xFF654321;  // the top byte is no part of the colour
    const struct { u32 y, h; } rows[] = {{4, 3}, {H - 2, 5}, {9, 0}, {H - 1, 0xFFFFFFFF}};
    for (u32 bpp : {32u, 24u})
        for (u32 w = 0; w <= 19; w++)
            for (u32 x : {0u, 1u, 2u, 3u, W - 9})
                for (const auto& r : rows) {
                    ram_fb_t fb(W, H, bpp);
                    ASSERT_EQ(fb.init(), 1);
                    fb_fill_rect(x, r.y, w, r.h, COLOR);
                    for (u32 py = 0; py < H; py++)
                        for (u32 px = 0; px < W; px++) {
                            const bool in = px >= x && px - x < w && py >= r.y && py - r.y < r.h;
                            ASSERT_EQ(fb.pixel(px, py), in ? (COLOR & 0xFFFFFF) : 0u)
                                << bpp << " bpp, block " << x << "," << r.y << " " << w << "x" << r.h << ", pixel "
                                << px << "," << py;
                        }
                    ASSERT_TRUE(fb.clean_outside_pixels())
                        << bpp << " bpp, block " << x << "," << r.y << " " << w << "x" << r.h;
                }
}

// ---- Painting only what changed ---------------------------------------------

namespace {

// Where two framebuffer images first differ, as text; empty if nowhere.
std::string first_difference(const ram_fb_t& fb, const std::vector<u8>& a, const std::vector<u8>& b) {
    if (a == b) return "";
    for (size_t at = 0; at < a.size(); at++)
        if (a[at] != b[at])
            return "byte " + std::to_string(at) + " (line " + std::to_string(at / fb.pitch) + ", byte " +
                   std::to_string(at % fb.pitch) + " of it): " + std::to_string(a[at]) + " against " +
                   std::to_string(b[at]);
    return "";
}

// One random thing a program, the shell or the graphics surface does between
// two repaints; returns what it did, for the failure message.
std::string random_step(std::mt19937& rng, const ram_fb_t& fb, bool& suspended) {
    auto below = [&rng](u32 n) { return static_cast<u32>(rng() % n); };
    auto scribble = [&]() {  // pixels anywhere, the text image included
        for (u32 n = below(4); n > 0; n--) fb_put_pixel(below(fb.width + 2), below(fb.height + 2), rng());
        for (u32 n = below(3); n > 0; n--) fb_fill_span(below(fb.width), below(fb.height), below(fb.width), rng());
    };
    switch (below(12)) {
        case 0:
        case 1:
        case 2: {  // cells written directly: sometimes only the attribute, sometimes the same value again
            const u32 n = 1 + below(below(2) ? 3 : 200);
            for (u32 i = 0; i < n; i++) {
                const int cell = static_cast<int>(below(VGA_WIDTH * VGA_HEIGHT));
                const int col = cell % VGA_WIDTH, row = cell / VGA_WIDTH;
                switch (below(3)) {
                    case 0: put_at(col, row, static_cast<char>(rng()), attr_at(col, row)); break;
                    case 1: recolour_rect(col, row, 1, 1, static_cast<u8>(rng())); break;
                    default: break;
                }
            }
            return std::to_string(n) + " cells written";
        }
        case 3:
        case 4: kprint(below(2) ? "typed" : "a line\nand a scroll or two\n\n"); return "printed";
        case 5: clear_screen(); return "clear_screen";
        case 6:
            fb_set_suspended(1);
            suspended = true;
            scribble();
            return "suspended and drew";
        case 7:
            if (below(2)) fb_clear(0);
            fb_set_suspended(0);
            suspended = false;
            return "resumed";
        case 8: fb_clear(rng()); return "fb_clear";
        case 9: scribble(); return "pixels drawn";
        default: return "nothing";
    }
}

}  // namespace

class ChangedCellRepaint : public ::testing::TestWithParam<std::tuple<u32, u32, u32>> {};

// After every step of a random sequence, a repaint of the changed cells
// leaves exactly the bytes that a repaint of every cell leaves.
TEST_P(ChangedCellRepaint, LeavesWhatAFullRepaintLeaves) {
    auto [width, height, bpp] = GetParam();
    ram_fb_t fb(width, height, bpp);
    ASSERT_EQ(fb.init(), 1);
    std::mt19937 rng(width * 7 + height * 3 + bpp);
    fill_shadow_randomly(width + height);
    bool suspended = false;
    for (int step = 0; step < 200; step++) {
        const std::string what = random_step(rng, fb, suspended);
        const std::vector<u8> before = fb.bytes;
        fb_present();
        const std::vector<u8> changed_cells = fb.bytes;
        std::copy(before.begin(), before.end(), fb.bytes.begin());
        fb_present_all();
        const std::string difference = first_difference(fb, changed_cells, fb.bytes);
        ASSERT_EQ(difference, "") << "step " << step << " (" << what << (suspended ? ", suspended" : "") << ")";
    }
    // And a full repaint is the cell buffer.
    fb_clear(0);
    fb_set_suspended(0);
    fb_present();
    expect_shows_shadow(fb, width > 640 ? width / 2 - 320 : 0, height > 400 ? height / 2 - 200 : 0);
}

INSTANTIATE_TEST_SUITE_P(OddSizes, ChangedCellRepaint,
                         ::testing::Values(std::make_tuple(641, 403, 24), std::make_tuple(657, 417, 32),
                                           // smaller than the text image: clipped
                                           std::make_tuple(603, 397, 32), std::make_tuple(331, 203, 24)));

// A repaint with nothing changed writes nothing, and one after a cell
// changed writes only that cell's 8 x 16 pixels.
TEST(ChangedCellRepaint, PaintsOnlyTheCellsThatChanged) {
    for (u32 bpp : {32u, 24u}) {
        ram_fb_t fb(800, 600, bpp);
        ASSERT_EQ(fb.init(), 1);
        fill_shadow_randomly(bpp);
        fb_present();
        // Pixels the console did not write (a test can write behind its back)
        // stay, unless the cell they belong to is repainted.
        std::fill(fb.bytes.begin(), fb.bytes.end(), UNTOUCHED);
        fb_present();
        EXPECT_TRUE(std::all_of(fb.bytes.begin(), fb.bytes.end(), [](u8 b) { return b == UNTOUCHED; })) << bpp;

        const u32 col = 41, row = 7;  // the second cell of a pair
        recolour_rect(col, row, 1, 1, attr_at(col, row) ^ 0x11);
        fb_present();
        const u32 x0 = 80 + col * 8, y0 = 100 + row * 16;
        for (u32 y = 0; y < fb.height; y++)
            for (u32 x = 0; x < fb.width; x++) {
                const bool in_cell = x >= x0 && x < x0 + 8 && y >= y0 && y < y0 + 16;
                const u8* p = &fb.bytes[y * fb.pitch + x * fb.bypp];
                const bool untouched = std::all_of(p, p + fb.bypp, [](u8 b) { return b == UNTOUCHED; });
                ASSERT_NE(in_cell, untouched) << bpp << " bpp, pixel " << x << "," << y;
            }
    }
}

// Whatever else writes pixels makes the next repaint paint every cell, so
// the text image comes back whole.
TEST(ChangedCellRepaint, AnyOtherPixelWriteMakesTheNextRepaintPaintEverything) {
    const struct {
        const char* what;
        void (*draw)();
    } writers[] = {
        {"fb_put_pixel", [] { fb_put_pixel(100, 200, 0x123456); }},
        {"fb_fill_span", [] { fb_fill_span(90, 150, 300, 0x123456); }},
        {"fb_fill_rect", [] { fb_fill_rect(90, 150, 300, 20, 0x123456); }},
        {"fb_clear", [] { fb_clear(0x123456); }},
        {"suspension",
         [] {
             fb_set_suspended(1);
             fb_set_suspended(0);
         }},
        {"fb_present_all", [] { fb_present_all(); }},
    };
    for (const auto& w : writers) {
        ram_fb_t fb(800, 600, 32);
        ASSERT_EQ(fb.init(), 1);
        fill_shadow_randomly(3);
        fb_present();
        // Behind the console's back, like an earlier picture would be.
        std::fill(fb.bytes.begin(), fb.bytes.end(), 0);
        w.draw();
        fb_present();
        SCOPED_TRACE(w.what);
        std::vector<u32> expected = reference_image(fb, 80, 100);
        for (u32 y = 100; y < 500; y++)
            for (u32 x = 80; x < 720; x++) ASSERT_EQ(fb.pixel(x, y), expected[y * fb.width + x]) << x << "," << y;
    }
}

// A cell buffer that changes while the console is suspended shows in full
// on the first repaint after the resume, but not before.
TEST(ChangedCellRepaint, ResumeShowsTheWholeTextImage) {
    ram_fb_t fb(640, 480, 24);
    ASSERT_EQ(fb.init(), 1);
    fill_shadow_randomly(5);
    fb_present();
    fb_set_suspended(1);
    fb_clear(0xFF00FF);
    fill_shadow_randomly(6);
    fb_present();
    EXPECT_EQ(fb.pixel(0, 40), 0xFF00FFu);
    fb_clear(0);
    fb_set_suspended(0);
    fb_present();
    expect_shows_shadow(fb, 0, 40);
}

// ---- A text screen --------------------------------------------------------------

namespace {

constexpr u32 TEXT_PHYS = 0xB8000;

struct text_screen_t {
    std::vector<u8> memory;
    explicit text_screen_t(u32 columns = 80, u32 rows = 25) : memory(columns * rows * 2, UNTOUCHED) {
        fake::map_phys(TEXT_PHYS, memory.data(), memory.size());
    }
    std::vector<u8> row(u32 r, u32 pitch = 160) const {
        return {memory.begin() + r * pitch, memory.begin() + r * pitch + 160};
    }
};

// The cursor position the CRT controller was last given, from the writes
// to its index and data ports.
int crtc_cursor() {
    int cursor = -1, index = -1;
    for (const auto& w : fake::machine().writes) {
        if (w.port == 0x3D4) index = static_cast<int>(w.value);
        if (w.port == 0x3D5 && index == 0x0E)
            cursor = (cursor < 0 ? 0 : cursor & 0xFF) | static_cast<int>(w.value) << 8;
        if (w.port == 0x3D5 && index == 0x0F) cursor = (cursor < 0 ? 0 : cursor & 0xFF00) | static_cast<int>(w.value);
    }
    return cursor;
}

}  // namespace

// On a text screen the cells go into text memory as they are (character,
// attribute), changed cells only, and the display's cursor follows the
// console's; blinking is switched off so that attribute bit 7 is the
// bright background it is on the pixel console.
TEST(TextConsole, WritesChangedCellsAndMovesTheCursor) {
    fake::reset();
    text_screen_t screen;
    fake::machine().reads[0x3C1] = {0x0C};  // the attribute controller's mode: blinking, line graphics
    ASSERT_EQ(fb_init_text(TEXT_PHYS, 160, 80, 25), 1);
    EXPECT_EQ(fb_text_screen(), 1);
    EXPECT_EQ(fb_available(), 0);
    EXPECT_EQ(fake::writes_to(0x3C0), (std::vector<fake::port_access_t>{{0x3C0, 0x30, 1}, {0x3C0, 0x04, 1}}));

    clear_screen();
    kprint("quorvelinOS\n> ");
    put_at(VGA_WIDTH - 1, VGA_HEIGHT - 1, 'E', 0xF4);  // red on white: bit 7 is the background's
    fb_present();
    EXPECT_EQ(std::vector<u8>(screen.memory.begin(), screen.memory.end()),
              std::vector<u8>(screen_cells(), screen_cells() + SCREEN_BYTES));
    EXPECT_EQ(crtc_cursor(), get_cursor_offset() / 2);

    // Only what changed is written again: a cell spoilt behind the
    // console's back stays spoilt until its own cell changes.
    screen.memory[0] = '#';
    kprint("ls");
    fake::machine().writes.clear();
    fb_present();
    EXPECT_EQ(screen.memory[0], '#');
    EXPECT_EQ(screen.row(1)[4], 'l');
    EXPECT_EQ(crtc_cursor(), 80 + 4);
    fake::machine().writes.clear();
    fb_present();
    EXPECT_TRUE(fake::machine().writes.empty()) << "the cursor did not move: nothing to tell the controller";
    fb_present_final();
    EXPECT_EQ(screen.memory[0], 'q') << "the last repaint before a halt trusts nothing";
}

TEST(TextConsole, WiderScreensKeepTheirPitchAndSmallerOnesAreRefused) {
    fake::reset();
    text_screen_t screen(132, 43);
    ASSERT_EQ(fb_init_text(TEXT_PHYS, 264, 132, 43), 1);
    clear_screen();
    kprint("\nhi");
    fb_present();
    EXPECT_EQ(screen.memory[264], 'h');
    EXPECT_EQ(screen.memory[160], UNTOUCHED) << "beyond the 80 columns of row 0";
    fake::reload_kernel();
    EXPECT_EQ(fb_init_text(TEXT_PHYS, 80, 40, 25), 0);
    EXPECT_EQ(fb_init_text(TEXT_PHYS, 160, 80, 24), 0);
    EXPECT_EQ(fb_init_text(0, 160, 80, 25), 0);
    EXPECT_EQ(fb_text_screen(), 0);
}
