// The graphics surface on RAM framebuffers: where it lies, its palette, its
// clipping, and entering and leaving it.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <vector>

#include "fake_arch.h"
#include "fb.h"
#include "ram_fb.h"
#include "screen.h"
#include "surface.h"
#include "vga.h"

namespace {

struct box_t {
    u32 x0, y0, x1, y1;  // x1, y1 exclusive; x0 == x1 when empty
    bool operator==(const box_t&) const = default;
};

std::ostream& operator<<(std::ostream& os, const box_t& b) {
    return os << "[" << b.x0 << ".." << b.x1 << ") x [" << b.y0 << ".." << b.y1 << ")";
}

// The smallest box around the framebuffer pixels of colour c.
box_t bounds_of(const ram_fb_t& fb, u32 c) {
    box_t b{UINT_MAX, UINT_MAX, 0, 0};
    for (u32 y = 0; y < fb.height; y++)
        for (u32 x = 0; x < fb.width; x++)
            if (fb.pixel(x, y) == c)
                b = {std::min(b.x0, x), std::min(b.y0, y), std::max(b.x1, x + 1), std::max(b.y1, y + 1)};
    return b.x1 ? b : box_t{0, 0, 0, 0};
}

bool all_black(const ram_fb_t& fb) {
    for (u32 y = 0; y < fb.height; y++)
        for (u32 x = 0; x < fb.width; x++)
            if (fb.pixel(x, y) != 0) return false;
    return true;
}

constexpr u32 WHITE = 0xFFFFFF, RED = 0xFF0000;

}  // namespace

// The size of the framebuffer alone decides the block side and where the
// enlarged image sits; read back from the pixels a full fill and a single
// logical pixel paint.
TEST(GraphicsSurface, LayoutFollowsTheFramebufferSize) {
    const struct {
        u32 width, height, scale, x, y;
    } sizes[] = {
        {1024, 768, 3, 32, 84},  {800, 600, 2, 80, 100},   {640, 480, 2, 0, 40},
        {1280, 1024, 4, 0, 112}, {1920, 1080, 5, 160, 40}, {3840, 2160, 6, 960, 480},  // 6, not 10
        {640, 400, 2, 0, 0},     {1023, 767, 3, 31, 83},                               // halves rounded down
        {300, 200, 1, 0, 0},                                                           // columns 300..319 are not shown
    };
    for (const auto& s : sizes) {
        SCOPED_TRACE(testing::Message() << s.width << "x" << s.height);
        fake::reset();
        ram_fb_t fb(s.width, s.height, 32);
        ASSERT_EQ(fb.init(), 1);
        vga_enter_graphics();
        vga_set_palette(1, 63, 63, 63);
        vga_set_palette(2, 63, 0, 0);
        vga_fill(1);
        vga_put_pixel(1, 2, 2);
        vga_put_pixel(319, 199, 2);  // the bottom-right block, where there is one
        const u32 w = std::min(GFX_WIDTH * s.scale, s.width), h = std::min(GFX_HEIGHT * s.scale, s.height);
        const u32 right = s.x + 319 * s.scale, bottom = s.y + 199 * s.scale;
        EXPECT_EQ(bounds_of(fb, WHITE), (box_t{s.x, s.y, s.x + w, s.y + h}));
        // Without the corner block only logical pixel (1, 2) is red.
        if (right >= s.width) {
            EXPECT_EQ(bounds_of(fb, RED),
                      (box_t{s.x + s.scale, s.y + 2 * s.scale, s.x + 2 * s.scale, s.y + 3 * s.scale}));
        } else {
            EXPECT_EQ(bounds_of(fb, RED), (box_t{s.x + s.scale, s.y + 2 * s.scale, right + s.scale, bottom + s.scale}));
            EXPECT_EQ(fb.pixel(right, bottom), RED);
            EXPECT_EQ(fb.pixel(right - 1, bottom), WHITE);
            EXPECT_EQ(fb.pixel(s.x + 2 * s.scale, s.y + 2 * s.scale), WHITE);
        }
        EXPECT_TRUE(fb.clean_outside_pixels());
    }
}

TEST(GraphicsSurface, PaletteWidensSixBitComponents) {
    ram_fb_t fb(640, 400, 32);
    ASSERT_EQ(fb.init(), 1);
    vga_enter_graphics();
    const struct {
        u8 component;
        u32 widened;
    } cases[] = {{0, 0},    {1, 4},  {15, 60},  {16, 65},   {32, 130}, {48, 195},
                 {63, 255}, {64, 0}, {96, 130}, {127, 255}, {255, 255}};  // only the low six bits count
    int index = 1;
    for (const auto& c : cases) {
        // The component in each channel in turn, the others at distinct values.
        vga_set_palette(static_cast<u8>(index), c.component, 0, 0);
        vga_set_palette(static_cast<u8>(index + 1), 0, c.component, 63);
        vga_set_palette(static_cast<u8>(index + 2), 32, 0, c.component);
        for (int k = 0; k < 3; k++) vga_put_pixel(index + k, 0, static_cast<u8>(index + k));
        EXPECT_EQ(fb.pixel(2 * index, 0), c.widened << 16) << "red " << int(c.component);
        EXPECT_EQ(fb.pixel(2 * (index + 1), 0), c.widened << 8 | 0xFF) << "green " << int(c.component);
        EXPECT_EQ(fb.pixel(2 * (index + 2), 0), 130u << 16 | c.widened) << "blue " << int(c.component);
        index += 3;
    }
    // An entry that was never set is black.
    vga_set_palette(1, 63, 63, 63);
    vga_fill(1);
    vga_put_pixel(5, 5, 200);
    EXPECT_EQ(fb.pixel(10, 10), 0u);
    EXPECT_EQ(fb.pixel(12, 10), WHITE);
}

TEST(GraphicsSurface, PaletteChangeLeavesDrawnPixelsAlone) {
    ram_fb_t fb(1024, 768, 32);
    ASSERT_EQ(fb.init(), 1);
    vga_enter_graphics();
    vga_set_palette(7, 63, 0, 0);
    vga_fill_rect(0, 0, 10, 10, 7);
    vga_put_pixel(12, 0, 7);
    vga_set_palette(7, 0, 0, 63);
    vga_put_pixel(14, 0, 7);
    const auto surface = read_surface(fb, {3, 32, 84});
    EXPECT_EQ(surface[9 * GFX_WIDTH + 9], RED);
    EXPECT_EQ(surface[12], RED);
    EXPECT_EQ(surface[14], 0x0000FFu);
}

// Each drawing call alone on a cleared surface against the logical pixels it
// must paint, at both depths: clipping happens per logical pixel, and
// nothing lands outside the image or the framebuffer.
TEST(GraphicsSurface, DrawingIsClippedToTheSurface) {
    const struct {
        const char* what;
        std::function<void()> draw;
        box_t painted;  // logical pixels
    } cases[] = {
        {"pixel at x 320", [] { vga_put_pixel(320, 0, 1); }, {}},
        {"pixel at x -1", [] { vga_put_pixel(-1, 5, 1); }, {}},
        {"pixel at y 200", [] { vga_put_pixel(0, 200, 1); }, {}},
        {"pixel at y -1", [] { vga_put_pixel(5, -1, 1); }, {}},
        {"pixel at INT_MIN", [] { vga_put_pixel(INT_MIN, INT_MIN, 1); }, {}},
        {"top-left pixel", [] { vga_put_pixel(0, 0, 1); }, {0, 0, 1, 1}},
        {"bottom-right pixel", [] { vga_put_pixel(319, 199, 1); }, {319, 199, 320, 200}},
        {"rectangle over the top-left corner", [] { vga_fill_rect(-5, -5, 10, 10, 1); }, {0, 0, 5, 5}},
        {"rectangle over the bottom-right corner", [] { vga_fill_rect(315, 195, 10, 10, 1); }, {315, 195, 320, 200}},
        {"rectangle wider than the surface", [] { vga_fill_rect(-10, 7, 345, 1, 1); }, {0, 7, 320, 8}},
        {"rectangle inside", [] { vga_fill_rect(100, 50, 7, 3, 1); }, {100, 50, 107, 53}},
        {"zero width", [] { vga_fill_rect(10, 20, 0, 5, 1); }, {}},
        {"zero height", [] { vga_fill_rect(10, 20, 5, 0, 1); }, {}},
        {"negative width", [] { vga_fill_rect(10, 20, -3, 5, 1); }, {}},
        {"negative height", [] { vga_fill_rect(10, 20, 5, -3, 1); }, {}},
        {"rectangle left of the surface", [] { vga_fill_rect(-100, 10, 50, 5, 1); }, {}},
        {"rectangle right of the surface", [] { vga_fill_rect(320, 0, 5, 5, 1); }, {}},
        {"rectangle below the surface", [] { vga_fill_rect(0, 200, 5, 5, 1); }, {}},
        {"ends past INT_MAX", [] { vga_fill_rect(310, 198, INT_MAX, INT_MAX, 1); }, {310, 198, 320, 200}},
        {"starts at INT_MIN", [] { vga_fill_rect(INT_MIN, 3, INT_MAX, 2, 1); }, {}},
        {"whole surface", [] { vga_fill(1); }, {0, 0, 320, 200}},
    };
    for (u32 bpp : {32u, 24u}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << bpp << " bpp: " << c.what);
            fake::reset();
            ram_fb_t fb(1024, 768, bpp);
            ASSERT_EQ(fb.init(), 1);
            vga_enter_graphics();
            vga_set_palette(1, 63, 63, 63);
            c.draw();
            const auto surface = read_surface(fb, {3, 32, 84});
            ASSERT_FALSE(testing::Test::HasFailure());
            for (u32 y = 0; y < GFX_HEIGHT; y++)
                for (u32 x = 0; x < GFX_WIDTH; x++) {
                    const bool in = x >= c.painted.x0 && x < c.painted.x1 && y >= c.painted.y0 && y < c.painted.y1;
                    ASSERT_EQ(surface[y * GFX_WIDTH + x], in ? WHITE : 0u) << "logical pixel " << x << "," << y;
                }
            ASSERT_TRUE(fb.clean_outside_pixels());
        }
    }
}

// Entering hides the text console behind a black screen and keeps the
// repaint off it; leaving clears the picture and lets the unchanged cell
// buffer come back.
TEST(GraphicsSurface, EnteringAndLeavingSuspendAndResumeTheConsole) {
    ram_fb_t fb(800, 600, 32);
    ASSERT_EQ(fb.init(), 1);
    put_at(0, 0, static_cast<char>(0xDB), 0x0F);  // a white full block in the first cell, at pixel (80, 100)
    fb_present();
    ASSERT_EQ(fb.pixel(80, 100), WHITE);

    vga_enter_graphics();
    EXPECT_TRUE(all_black(fb));
    vga_set_palette(3, 63, 0, 0);
    vga_fill_rect(0, 0, 1, 1, 3);
    fb_present();
    EXPECT_EQ(fb.pixel(80, 100), RED);  // the picture, not the console

    vga_exit_graphics();
    EXPECT_TRUE(all_black(fb));
    fb_present();
    EXPECT_EQ(fb.pixel(80, 100), WHITE);
    EXPECT_EQ(char_at(0, 0), 0xDB);
}

// A black fill paints over whatever is on the framebuffer: what was drawn
// since entering graphics, and after leaving it the text image. Straight
// after entering, the fill's colour is what palette entry 0 says.
TEST(GraphicsSurface, FillPaintsOverWhatIsThere) {
    const struct {
        const char* what;
        std::function<void()> before;
    } cases[] = {
        {"a pixel drawn", [] { vga_put_pixel(5, 5, 1); }},
        {"a rectangle drawn", [] { vga_fill_rect(10, 10, 20, 20, 1); }},
        {"a black fill, then a pixel",
         [] {
             vga_fill(0);
             vga_put_pixel(319, 199, 1);
         }},
        {"graphics left, the console repainted",
         [] {
             vga_exit_graphics();
             fb_present();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake::reset();
        ram_fb_t fb(800, 600, 32);
        ASSERT_EQ(fb.init(), 1);
        put_at(0, 0, static_cast<char>(0xDB), 0x0F);  // a white full block in the first cell
        vga_enter_graphics();
        vga_set_palette(0, 0, 0, 0);
        vga_set_palette(1, 63, 63, 63);
        c.before();
        ASSERT_NE(bounds_of(fb, WHITE), box_t{}) << "nothing to paint over";
        vga_fill(0);
        EXPECT_TRUE(all_black(fb));
    }

    ram_fb_t fb(800, 600, 24);
    ASSERT_EQ(fb.init(), 1);
    vga_enter_graphics();
    vga_set_palette(0, 63, 0, 0);
    vga_fill(0);
    const auto surface = read_surface(fb, {2, 80, 100});
    EXPECT_TRUE(std::all_of(surface.begin(), surface.end(), [](u32 c) { return c == RED; }));
}
