// Start-up: the loader's boot information and the order of the first screens.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot_info.h"
#include "fake_arch.h"
#include "fb.h"
#include "kernel/multiboot2.h"
#include "keyboard.h"
#include "keys.h"
#include "screen.h"
#include "timer.h"

extern "C" void kernel_main(u32 magic, u32 mbi_addr);

namespace {

constexpr u32 FB_PHYS = 0xFD000000;

std::vector<u8> framebuffer_memory(1024 * 768 * 4);

class BootInfo : public ::testing::Test {
  protected:
    void SetUp() override {
        fake::reset();
        fake::map_phys(FB_PHYS, framebuffer_memory.data(), framebuffer_memory.size());
    }
};

}  // namespace

TEST_F(BootInfo, WalkReachesTheFirstFramebufferTagPastOddSizes) {
    boot_info_t info;
    const u8 junk[32] = {};
    info.tag(1, 17, junk);  // command line of odd length
    info.tag(2, 9, junk);
    info.framebuffer(FB_PHYS, 1024, 768, 32);
    info.framebuffer(FB_PHYS, 800, 600, 32);  // only the first counts
    info.tag(MB2_TAG_END, 8);
    init_framebuffer_from_mb2(MB2_BOOTLOADER_MAGIC, info.map());
    EXPECT_EQ(fb_available(), 1);
    EXPECT_EQ(fb_get_width(), 1024u);
    EXPECT_EQ(fb_get_height(), 768u);
}

// A loader that could only keep its text mode says so in the tag's type:
// the console then goes to the text screen, not to pixels.
TEST_F(BootInfo, AnEgaTextFramebufferGetsTheTextConsole) {
    std::vector<u8> text_memory(80 * 25 * 2);
    fake::map_phys(0xB8000, text_memory.data(), text_memory.size());
    boot_info_t info;
    info.framebuffer(0xB8000, 80, 25, 16, MB2_FB_TYPE_EGA_TEXT);
    info.tag(MB2_TAG_END, 8);
    init_framebuffer_from_mb2(MB2_BOOTLOADER_MAGIC, info.map());
    EXPECT_EQ(fb_text_screen(), 1);
    EXPECT_EQ(fb_available(), 0) << "no pixels to draw on";
}

TEST_F(BootInfo, MalformedOrForeignBlocksSetNothingUp) {
    const struct {
        const char* what;
        u32 magic;
        void (*build)(boot_info_t&);
    } cases[] = {
        {"wrong magic", 0x2BADB002, [](boot_info_t& i) { i.framebuffer(FB_PHYS, 1024, 768, 32); }},
        {"end tag first", MB2_BOOTLOADER_MAGIC,
         [](boot_info_t& i) {
             i.tag(MB2_TAG_END, 8);
             i.framebuffer(FB_PHYS, 1024, 768, 32);
         }},
        {"tag size below 8 (would never advance)", MB2_BOOTLOADER_MAGIC,
         [](boot_info_t& i) {
             i.tag(4, 8);
             std::memset(&i.bytes[12], 0, 4);  // its size becomes 0
             i.framebuffer(FB_PHYS, 1024, 768, 32);
         }},
        {"framebuffer above 4 GiB", MB2_BOOTLOADER_MAGIC,
         [](boot_info_t& i) { i.framebuffer(0x1'0000'0000ull | FB_PHYS, 1024, 768, 32); }},
        {"text-mode framebuffer", MB2_BOOTLOADER_MAGIC, [](boot_info_t& i) { i.framebuffer(FB_PHYS, 80, 25, 16); }},
        {"no framebuffer tag", MB2_BOOTLOADER_MAGIC, [](boot_info_t& i) { i.tag(MB2_TAG_END, 8); }},
    };
    for (const auto& c : cases) {
        boot_info_t info;
        c.build(info);
        init_framebuffer_from_mb2(c.magic, info.map());
        EXPECT_EQ(fb_available(), 0) << c.what;
    }
    init_framebuffer_from_mb2(MB2_BOOTLOADER_MAGIC, 0);
    EXPECT_EQ(fb_available(), 0);
}

// A tag's size near 2^32 must end the walk: rounded up to 8 it becomes 0
// (the walk would never advance) or carries the walk past the top of memory
// to low addresses, where a stray framebuffer tag must not be taken.
TEST_F(BootInfo, TagLargerThanTheRestOfTheBlockEndsTheWalk) {
    constexpr u32 STRAY_PHYS = 0x1000;
    boot_info_t stray;
    stray.framebuffer(FB_PHYS, 1024, 768, 32);
    fake::map_phys(STRAY_PHYS, stray.bytes.data() + 8, stray.bytes.size() - 8);
    const u32 first_tag = MBI_PHYS + 8;
    const struct {
        const char* what;
        u32 size;
    } cases[] = {
        {"rounds up to 0", 0xFFFFFFF9},
        {"rounds up to 0 from the top", 0xFFFFFFFF},
        {"wraps to the stray tag", static_cast<u32>((1ull << 32) + STRAY_PHYS - first_tag)},
        {"one byte past the block", 8 + 32 + 8 + 1},
    };
    for (const auto& c : cases) {
        boot_info_t info;
        info.tag(4, 8);
        info.framebuffer(FB_PHYS, 1024, 768, 32);
        info.tag(MB2_TAG_END, 8);
        std::memcpy(&info.bytes[12], &c.size, 4);
        init_framebuffer_from_mb2(MB2_BOOTLOADER_MAGIC, info.map());
        EXPECT_EQ(fb_available(), 0) << c.what;
    }
    // The same block with the tag's true size does reach the framebuffer.
    boot_info_t info;
    info.tag(4, 8);
    info.framebuffer(FB_PHYS, 1024, 768, 32);
    info.tag(MB2_TAG_END, 8);
    init_framebuffer_from_mb2(MB2_BOOTLOADER_MAGIC, info.map());
    EXPECT_EQ(fb_available(), 1);
}

namespace {

struct snapshot_t {
    u32 tick;
    std::string row0, row1;
    int cursor;
};

std::string row(int r) {
    std::string s;
    for (int c = 0; c < VGA_WIDTH; c++) s += static_cast<char>(char_at(c, r));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Runs the start-up routine until it has idled `idle_halts` times, noting
// the screen at every halt. `on_tick` may act on the way (a Ctrl+C, say).
std::vector<snapshot_t> boot(long halts, void (*on_tick)(u32) = nullptr) {
    fake::reset();
    static std::vector<snapshot_t> seen;
    static void (*hook)(u32);
    seen.clear();
    hook = on_tick;
    fake::machine().hlt_budget = halts;
    fake::machine().on_hlt = [] {
        seen.push_back({get_tick(), row(0), row(1), get_cursor_offset()});
        fake::timer_tick();
        if (hook) hook(get_tick());
    };
    EXPECT_THROW(kernel_main(0, 0), fake::hlt_budget_exhausted);
    return seen;
}

}  // namespace

TEST(Startup, LogThenWelcomeThenPrompt) {
    auto seen = boot(400);
    ASSERT_EQ(seen.size(), 400u);
    // The log is there from the first tick until the 500 ms pause ends.
    const char* log[] = {"=== quorvelinOS Kernel Starting ===",
                         "Keyboard init success",
                         "Timer init (100 Hz)",
                         "RAM filesystem init",
                         "Interrupts enabled",
                         "OS initialization successful!"};
    EXPECT_EQ(seen[0].tick, 0u);
    EXPECT_EQ(seen[0].row0, log[0]);
    EXPECT_EQ(seen[0].row1, log[1]);
    EXPECT_EQ(seen[0].cursor, get_offset(0, 6));
    EXPECT_EQ(seen[49].row0, log[0]);
    // Then the welcome screen for 300 ticks, with the cursor after the emblem.
    EXPECT_EQ(seen[50].tick, 50u);
    EXPECT_EQ(seen[50].row0, std::string(28, ' ') + "Welcome to quorvelinOS!");
    EXPECT_EQ(seen[50].row1, "");
    EXPECT_EQ(seen[50].cursor, get_offset(48, 24));
    EXPECT_EQ(seen[349].row0, seen[50].row0);
    // Then the prompt, and the idle loop halts from then on.
    EXPECT_EQ(seen[350].row0, "quorvelinOS");
    EXPECT_EQ(seen[350].row1, ">");
    EXPECT_EQ(seen[350].cursor, get_offset(2, 1));
    EXPECT_EQ(seen[399].tick, 399u);
    // Only the two prompt lines are left on the screen.
    for (int r = 0; r < 6; r++) EXPECT_EQ(row(r), r == 0 ? "quorvelinOS" : r == 1 ? ">" : "");
}

TEST(Startup, WelcomeEmblemStaysWithinItsColumns) {
    auto seen = boot(100);
    // At the last halt the welcome screen is showing.
    ASSERT_EQ(seen.back().row0, std::string(28, ' ') + "Welcome to quorvelinOS!");
    for (int r = 2; r < VGA_HEIGHT; r++) {
        std::string line = row(r);
        size_t first = line.find_first_not_of(' ');
        ASSERT_NE(first, std::string::npos) << "emblem row " << r << " is empty";
        EXPECT_GE(first, 17u) << r;
        EXPECT_LE(line.size(), 60u) << r;
    }
    EXPECT_EQ(row(2).find_first_not_of(' '), 30u);
    EXPECT_EQ(row(2).size(), 48u);
    EXPECT_EQ(row(24).find_first_not_of(' '), 30u);
}

TEST(Startup, CtrlCDuringTheFirstPauseSkipsBothPauses) {
    auto seen = boot(30, [](u32 tick) {
        if (tick == 10) keyboard_request_cancel();
    });
    EXPECT_EQ(seen[9].row0, "=== quorvelinOS Kernel Starting ===");
    EXPECT_EQ(seen[10].tick, 10u);
    EXPECT_EQ(seen[10].row0, "quorvelinOS");
    EXPECT_EQ(seen[10].row1, ">");
}

// Keys typed while the log and the welcome screen show change neither (no
// echo over them): they are typed at the prompt once it is there, in order,
// and a command among them runs. Real keys' Ctrl+C skips the pauses and
// shows nothing. More keys than the driver keeps are dropped whole rather
// than ending in a line whose start is missing.
TEST(Startup, KeysTypedDuringStartUpWaitForThePrompt) {
    static const struct {
        const char* name;
        u32 tick;  // when the keys come
        const char* text;
        bool ctrl_c_first;
        const char* prompt_rows[3];
    } cases[] = {
        {"a command in the log's pause", 10, "echo hi\n", false, {"> echo hi", "hi", ">"}},
        {"a command on the welcome screen", 200, "echo hi\n", false, {"> echo hi", "hi", ">"}},
        {"Ctrl+C, then a word", 10, "ls", true, {"> ls", "", ""}},
        {"more than the driver keeps", 10, "echo aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n", false, {">", "", ""}},
    };
    for (const auto& c : cases) {
        static const char* text;
        static u32 at;
        static bool ctrl_c;
        text = c.text, at = c.tick, ctrl_c = c.ctrl_c_first;
        fake::reload_kernel();
        auto seen = boot(400, [](u32 tick) {
            if (tick != at) return;
            if (ctrl_c) keys::chord(SC_CTRL, SC_C);
            for (const char* p = text; *p; p++) keys::press(*p == '\n' ? SC_ENTER : keys::make_code(*p));
        });
        // The screens stay as they are without the keys.
        EXPECT_EQ(seen[5].row1, "Keyboard init success") << c.name;
        if (!c.ctrl_c_first) {
            EXPECT_EQ(seen[49].row1, "Keyboard init success") << c.name;
            EXPECT_EQ(seen[49].cursor, get_offset(0, 6)) << c.name;
            EXPECT_EQ(seen[349].row0, std::string(28, ' ') + "Welcome to quorvelinOS!") << c.name;
            EXPECT_EQ(seen[349].cursor, get_offset(48, 24)) << c.name;
        } else {
            EXPECT_EQ(seen[11].row0, "quorvelinOS") << c.name << ": the pauses were not skipped";
        }
        EXPECT_EQ(row(0), "quorvelinOS") << c.name;
        for (int r = 0; r < 3; r++) EXPECT_EQ(row(1 + r), c.prompt_rows[r]) << c.name << ", row " << 1 + r;
    }
}
