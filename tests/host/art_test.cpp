// The generative fingerprint drawn into a RAM framebuffer, with the
// time-stamp counter forced so that the picture is known in advance.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "console.h"
#include "fake_arch.h"
#include "isr.h"
#include "kernel/art.h"
#include "kernel/kernel.h"
#include "kernel/shell.h"
#include "keyboard.h"
#include "ps2_keyboard.h"
#include "ram_fb.h"
#include "screen.h"
#include "surface.h"
#include "timer.h"
#include "vga.h"

namespace {

// 1024 x 768: blocks of 3 pixels, the image at (32, 84).
constexpr layout_t LAYOUT{3, 32, 84};
// The frame's lines, and so everything drawn, lie in x 78..241, y 48..151.
constexpr int LEFT = 78, RIGHT = 241, TOP = 48, BOTTOM = 151;

using picture_t = std::vector<u32>;  // colour of each logical pixel

u32 at(const picture_t& p, int x, int y) { return p[y * GFX_WIDTH + x]; }

// The seed the program must take from the forced counter: nine readings,
// `tsc` first, each `step` after the one before.
u64 expected_seed(u64 tsc, u64 step, u32 tick) {
    u64 s = tsc ^ (static_cast<u64>(tick) * 0x9E3779B97F4A7C15ull);
    for (int i = 0; i < 8; i++) s ^= (tsc + (i + 1) * step) << (7 * i);
    return s ? s : 0xDEADBEEFCAFEBABEull;
}

// The documented generator and drawing, step by step, as colours.
picture_t documented_picture(u64 state) {
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    u32 palette[256] = {0};
    for (int i = 1; i < 256; i++) {
        const u64 x = next();
        u32 rgb = 0;
        for (int shift : {0, 8, 16}) {
            u32 c = (x >> shift) & 63;
            rgb = rgb << 8 | widen6(c < 16 ? c + 16 : c);
        }
        palette[i] = rgb;
    }
    std::vector<u8> index(GFX_WIDTH * GFX_HEIGHT, 0);
    auto rect = [&](int x, int y, int w, int h, u8 c) {
        for (int yy = y; yy < y + h; yy++)
            for (int xx = x; xx < x + w; xx++) index[yy * GFX_WIDTH + xx] = c;
    };
    for (int y = 0; y < 100; y++)
        for (int x = 0; x < 80; x++) {
            const u64 r = next();
            if ((r & 7) < 3) continue;
            rect(80 + x, 50 + y, 1, 1, ((r >> 8) | 1) & 255);
            rect(239 - x, 50 + y, 1, 1, ((r >> 8) | 1) & 255);
        }
    for (int i = 0; i < 6; i++) {
        const u64 r = next();
        const int w = 4 + (r & 7), h = 4 + ((r >> 3) & 7);
        const int rx = (r >> 8) % (80 - w), ry = (r >> 16) % (100 - h);
        rect(80 + rx, 50 + ry, w, h, ((r >> 24) | 1) & 255);
        rect(240 - rx - w, 50 + ry, w, h, ((r >> 24) | 1) & 255);
    }
    const u8 frame = (next() | 1) & 255;
    rect(LEFT, TOP, 164, 1, frame);
    rect(LEFT, BOTTOM, 164, 1, frame);
    rect(LEFT, TOP, 1, 104, frame);
    rect(RIGHT, TOP, 1, 104, frame);
    picture_t out(index.size());
    for (size_t i = 0; i < index.size(); i++) out[i] = palette[index[i]];
    return out;
}

class Art : public ::testing::Test {
  protected:
    std::unique_ptr<ram_fb_t> fb;

    void SetUp() override {
        fake::reset();
        isr_install();
        keyboard_init();
        init_timer(100, kernel_tick);
        fb = std::make_unique<ram_fb_t>(1024, 768, 32);
        ASSERT_EQ(fb->init(), 1);
    }

    // Runs the program with the counter forced; the picture is taken at the
    // first halt, which must then be the program's wait for a key, and Esc
    // ends it. No tick passes, so the same counter gives the same seed again.
    picture_t run(u64 tsc, u64 step) {
        fake::machine().tsc = tsc;
        fake::machine().tsc_step = step;
        picture_t picture;
        long halts = 0;
        fake::machine().on_hlt = [&] {
            if (halts++ == 0) {
                picture = read_surface(*fb, LAYOUT);
                fake::key(SC_ESC);
            }
        };
        shell_run_program(art_run, INTERRUPTS_AFTER_DRAWING);
        EXPECT_EQ(halts, 1) << "Esc ends the program at once";
        return picture;
    }

    // Every palette entry as the framebuffer shows it, drawn after the run
    // with the layout and palette the program left behind.
    std::vector<u32> shown_palette() {
        for (int i = 0; i < 256; i++) vga_put_pixel(i % GFX_WIDTH, i / GFX_WIDTH, static_cast<u8>(i));
        const picture_t probe = read_surface(*fb, LAYOUT);
        return std::vector<u32>(probe.begin(), probe.begin() + 256);
    }
};

struct forced_t {
    u64 tsc, step;
    u32 ticks;  // timer ticks let pass before the run
};

// Counter settings with their own pictures. The tick only grows within a
// test, so the first one, which makes the mixed seed 0 and so brings in the
// program's fixed seed, must come first.
const forced_t FORCED[] = {
    {0, 0, 0},
    {0x0000123456789ABCull, 37, 0},
    {0xFFFFFFFFFFFF0000ull, 1000, 7},
    {0x00000004E20A1F00ull, 2500, 123},
};

}  // namespace

TEST_F(Art, ForcedSeedGivesTheDocumentedPicture) {
    for (const auto& f : FORCED) {
        SCOPED_TRACE(testing::Message() << "tsc " << f.tsc << " step " << f.step << " ticks " << f.ticks);
        SetUp();
        fake::timer_tick(static_cast<int>(f.ticks));
        const u32 tick = get_tick();
        const picture_t shown = run(f.tsc, f.step);
        ASSERT_FALSE(HasFailure());
        const picture_t want = documented_picture(expected_seed(f.tsc, f.step, tick));
        for (int y = 0; y < GFX_HEIGHT; y++)
            for (int x = 0; x < GFX_WIDTH; x++)
                ASSERT_EQ(at(shown, x, y), at(want, x, y)) << "logical pixel " << x << "," << y;
    }
}

// What every picture must be, whatever the seed: mirror-symmetric, inside
// the frame's box, framed with a black gap, in odd palette entries only, and
// the same again for the same seed.
TEST_F(Art, PictureIsSymmetricFramedAndInOddColours) {
    for (const auto& f : FORCED) {
        SCOPED_TRACE(testing::Message() << "tsc " << f.tsc << " step " << f.step);
        SetUp();
        const picture_t p = run(f.tsc, f.step);
        ASSERT_FALSE(HasFailure());
        const std::vector<u32> palette = shown_palette();

        for (int y = 0; y < GFX_HEIGHT; y++)
            for (int x = 0; x < GFX_WIDTH; x++) {
                ASSERT_EQ(at(p, x, y), at(p, GFX_WIDTH - 1 - x, y)) << "mirror of " << x << "," << y;
                const bool boxed = x >= LEFT && x <= RIGHT && y >= TOP && y <= BOTTOM;
                if (!boxed) ASSERT_EQ(at(p, x, y), 0u) << "outside the frame at " << x << "," << y;
            }

        const u32 frame = at(p, LEFT, TOP);
        EXPECT_NE(frame, 0u);
        for (int x = LEFT; x <= RIGHT; x++) {
            ASSERT_EQ(at(p, x, TOP), frame);
            ASSERT_EQ(at(p, x, BOTTOM), frame);
            if (x > LEFT && x < RIGHT) {
                ASSERT_EQ(at(p, x, TOP + 1), 0u) << "gap at " << x;
                ASSERT_EQ(at(p, x, BOTTOM - 1), 0u) << "gap at " << x;
            }
        }
        for (int y = TOP; y <= BOTTOM; y++) {
            ASSERT_EQ(at(p, LEFT, y), frame);
            ASSERT_EQ(at(p, RIGHT, y), frame);
            if (y > TOP && y < BOTTOM) {
                ASSERT_EQ(at(p, LEFT + 1, y), 0u) << "gap at " << y;
                ASSERT_EQ(at(p, RIGHT - 1, y), 0u) << "gap at " << y;
            }
        }

        // Entry 0 is the only dark colour: every other component is at
        // least 16 of 63, that is 64 of 255.
        EXPECT_EQ(palette[0], 0u);
        for (int i = 1; i < 256; i++)
            for (int shift : {0, 8, 16}) ASSERT_GE((palette[i] >> shift) & 0xFF, 64u) << "entry " << i;
        // Each colour drawn belongs to an odd entry and to no even one. (Two
        // random entries could share a colour; with these seeds no drawn
        // colour is shared by an odd and an even one.)
        std::map<u32, std::set<int>> entries;
        for (int i = 0; i < 256; i++) entries[palette[i]].insert(i);
        std::set<u32> drawn(p.begin(), p.end());
        EXPECT_GT(drawn.size(), 20u) << "dots in many colours";
        for (u32 c : drawn) {
            if (c == 0) continue;
            ASSERT_TRUE(entries.count(c)) << std::hex << c << " is no palette colour";
            bool odd = false, even = false;
            for (int i : entries[c]) (i % 2 ? odd : even) = true;
            ASSERT_TRUE(odd && !even) << "colour " << std::hex << c << " drawn from an even entry";
        }

        SetUp();
        EXPECT_EQ(run(f.tsc, f.step), p) << "the same seed draws the same picture";
    }
    // And another counter, another picture.
    SetUp();
    const picture_t a = run(FORCED[0].tsc, FORCED[0].step);
    SetUp();
    EXPECT_NE(run(FORCED[0].tsc + 1, FORCED[0].step), a);
}

// A 486 has no time-stamp counter: the interval timer's count stands in,
// and two runs a count apart still draw two pictures.
TEST_F(Art, WithoutATimeStampCounterRunsStillDrawDifferently) {
    auto run_with_count = [this](u8 count_low) {
        SetUp();
        fake::machine().cpu_features = 0;
        init_timer(100, kernel_tick);
        for (int reading = 0; reading < 9; reading++)
            fake::machine().reads[0x40].insert(fake::machine().reads[0x40].end(),
                                               {static_cast<u8>(count_low - reading), 0x20});
        return run(0, 0);
    };
    const picture_t a = run_with_count(0x80);
    EXPECT_EQ(fake::machine().reads[0x40].size(), 0u) << "the seed reads the count nine times";
    EXPECT_NE(run_with_count(0x81), a);
    EXPECT_EQ(run_with_count(0x80), a) << "the same counts, the same picture";
}

// Started from the line editor as the user does: the picture stays through
// other keys, releases and repaint ticks, Esc brings the shell back with the
// console, and the keyboard is in line mode again.
TEST_F(Art, OnlyEscOrCtrlCLeave) {
    clear_screen();
    kprint("> ");
    for (u8 sc : {0x1E /* a */, 0x13 /* r */, 0x14 /* t */}) {
        fake::key(sc);
        fake::key(sc | SC_RELEASE);
    }
    const u8 ignored[] = {SC_SPACE,
                          SC_SPACE | SC_RELEASE,
                          SC_ESC | SC_RELEASE,
                          SC_ENTER,
                          0x1E,
                          SC_LEFT_SHIFT,
                          SC_CAPS_LOCK,
                          SC_LEFT_SHIFT | SC_RELEASE,
                          0xE0,
                          SC_CTRL,
                          SC_CTRL | SC_RELEASE,
                          SC_C};
    picture_t first;
    size_t halts = 0;
    fake::machine().on_hlt = [&] {
        const size_t n = halts++;
        if (n == 0) first = read_surface(*fb, LAYOUT);
        fake::timer_tick(2);  // repaint ticks come and go
        if (n < std::size(ignored)) {
            fake::key(ignored[n]);
        } else if (n == std::size(ignored)) {
            EXPECT_EQ(read_surface(*fb, LAYOUT), first) << "the picture stayed";
            fake::key(SC_ESC);
        }
    };
    fake::key(SC_ENTER);
    EXPECT_EQ(halts, std::size(ignored) + 1);
    ASSERT_NE(std::set<u32>(first.begin(), first.end()).size(), 1u) << "a picture was drawn";

    // The screen was cleared to black; the next repaint brings the text back.
    EXPECT_EQ(read_surface(*fb, LAYOUT), picture_t(GFX_WIDTH * GFX_HEIGHT, 0));
    EXPECT_EQ(console::text(), "quorvelinOS>\n>");
    fake::timer_tick(3);
    size_t lit = 0;
    for (u32 y = 0; y < fb->height; y++)
        for (u32 x = 0; x < fb->width; x++)
            if (fb->pixel(x, y)) {
                lit++;
                ASSERT_TRUE(x >= 192 && x < 192 + 640 && y >= 184 && y < 184 + 400) << "lit outside the text image";
            }
    EXPECT_GT(lit, 0u) << "the console is painted again";
    // Line mode: a key is echoed, not kept for polling.
    fake::key(0x1E);
    EXPECT_EQ(keyboard_poll_scancode(), 0);
    EXPECT_EQ(console::text(), "quorvelinOS>\n> a");
}

TEST_F(Art, CtrlCLeavesAndAnEarlierCancelDoesNot) {
    keyboard_request_cancel();  // e.g. a Ctrl+C at the prompt before
    int halts = 0;
    fake::machine().on_hlt = [&] {
        if (++halts == 3) {
            fake::key(SC_CTRL);
            fake::key(SC_C);
        }
    };
    shell_run_program(art_run, INTERRUPTS_AFTER_DRAWING);
    EXPECT_EQ(halts, 3);
    EXPECT_EQ(keyboard_cancel_requested(), 0);
    EXPECT_EQ(read_surface(*fb, LAYOUT), picture_t(GFX_WIDTH * GFX_HEIGHT, 0));
}
