// Descriptor tables, interrupt controller set-up and dispatch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "arch.h"
#include "context.h"
#include "fake_arch.h"
#include "fb.h"
#include "gdt.h"
#include "idt.h"
#include "isr.h"
#include "kernel/ramfs.h"
#include "kernel/shell.h"
#include "keyboard.h"
#include "pic.h"
#include "ps2_keyboard.h"
#include "ram_fb.h"
#include "screen.h"
#include "speaker.h"
#include "timer.h"
#include "vga.h"

namespace {

class Interrupts : public ::testing::Test {
  protected:
    void SetUp() override {
        fake::reset();
        clear_screen();
        isr_install();
    }
};

std::vector<u8> bytes_of(const void* p, size_t n) {
    auto* b = static_cast<const u8*>(p);
    return {b, b + n};
}

u32 le32(const std::vector<u8>& b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24; }

std::string text_at(int col, int row, size_t len) {
    std::string s;
    for (size_t i = 0; i < len; i++) s += static_cast<char>(screen_cells()[get_offset(col, row) + 2 * i]);
    return s;
}

registers_t last_frame;
int handler_calls;
void recording_handler(const registers_t* r) {
    last_frame = *r;
    handler_calls++;
}

}  // namespace

TEST_F(Interrupts, GdtHoldsFlatSegmentsTssAndANullTail) {
    const gdt_entry_t* gdt = gdt_table();
    const u8 access[] = {0x00, 0x9A, 0x92, 0xFA, 0xF2};
    for (int i = 1; i <= 4; i++) {
        EXPECT_EQ(gdt[i].limit_low, 0xFFFF) << i;
        EXPECT_EQ(gdt[i].granularity, 0xCF) << i;
        EXPECT_EQ(gdt[i].access, access[i]) << i;
        EXPECT_EQ(gdt[i].base_low | gdt[i].base_middle | gdt[i].base_high, 0) << i;
    }
    EXPECT_EQ(bytes_of(&gdt[0], 8), std::vector<u8>(8, 0));
    EXPECT_EQ(bytes_of(&gdt[6], 8), std::vector<u8>(8, 0));

    u32 tss_addr = arch_ptr_to_phys(tss_record());
    EXPECT_EQ(gdt[5].limit_low, 103);
    EXPECT_EQ(gdt[5].granularity, 0x00);
    EXPECT_EQ(gdt[5].access, 0xE9);
    EXPECT_EQ(gdt[5].base_low | gdt[5].base_middle << 16 | static_cast<u32>(gdt[5].base_high) << 24, tss_addr);

    auto& m = fake::machine();
    ASSERT_EQ(m.gdt_register.size(), 6u);
    EXPECT_EQ(m.gdt_register[0] | m.gdt_register[1] << 8, 0x37);  // covers entry 6 too
    EXPECT_EQ(le32(m.gdt_register, 2), arch_ptr_to_phys(gdt));
    EXPECT_EQ(m.task_register, 0x28);
    EXPECT_EQ(m.idt_register[0] | m.idt_register[1] << 8, 0x7FF);
    EXPECT_EQ(le32(m.idt_register, 2), arch_ptr_to_phys(idt_table()));
}

TEST_F(Interrupts, TssIsZeroButForTheKernelSelectorsAndStack) {
    auto b = bytes_of(tss_record(), sizeof(tss_entry_t));
    const struct {
        size_t offset;
        u32 value;
    } set[] = {{4, 0x10FF0}, {8, 0x10}, {72, 0x10}, {76, 0x08}, {80, 0x10}, {84, 0x10}, {88, 0x10}, {92, 0x10}};
    std::vector<u8> expected(104, 0);
    for (const auto& s : set) std::memcpy(&expected[s.offset], &s.value, 4);
    EXPECT_EQ(b, expected);
}

TEST_F(Interrupts, GateBytesAndStubsAreInPlace) {
    set_idt_gate(33, 0x12345678);
    EXPECT_EQ(bytes_of(&idt_table()[33], 8), (std::vector<u8>{0x78, 0x56, 0x08, 0x00, 0x00, 0x8E, 0x34, 0x12}));
    isr_install();
    const idt_gate_t* idt = idt_table();
    auto target = [](const idt_gate_t& g) { return static_cast<u32>(g.low_offset | g.high_offset << 16); };
    auto address = [](stub_t stub) { return arch_ptr_to_phys(reinterpret_cast<const void*>(stub)); };
    for (int n = 0; n < 32; n++) EXPECT_EQ(target(idt[n]), address(interrupt_stubs.exception[n])) << n;
    for (int line = 0; line < 16; line++) EXPECT_EQ(target(idt[32 + line]), address(interrupt_stubs.irq[line])) << line;
    for (int n = 0; n < 48; n++) EXPECT_EQ(idt[n].flags, 0x8E) << n;
    for (int n = 48; n < 256; n++) ASSERT_EQ(bytes_of(&idt[n], 8), std::vector<u8>(8, 0)) << n;
}

// What the controllers make of the set-up writes, read from a model of the
// two 8259s rather than from the writes themselves.
TEST_F(Interrupts, ControllersAreRemappedAboveTheExceptionsWithOnlyTimerAndKeyboardOpen) {
    const auto& [master, slave] = fake::machine().pic;
    for (const fake::pic_t* pic : {&master, &slave}) {
        EXPECT_TRUE(pic->initialised);
        EXPECT_FALSE(pic->single);  // cascaded
        EXPECT_FALSE(pic->level_triggered);
        EXPECT_TRUE(pic->mode_8086);
    }
    EXPECT_EQ(master.cascade, 0x04);  // the slave hangs on line 2
    EXPECT_EQ(slave.cascade, 2);
    for (int line = 0; line < 16; line++) {
        EXPECT_EQ(fake::irq_vector(line), 32 + line) << line;
        EXPECT_EQ(fake::irq_masked(line), line >= 2) << line;
    }
    EXPECT_FALSE(fake::machine().interrupts_enabled);
}

// A driver opens its own line; everything else stays as it was, and a slave
// line needs the master's cascade line open as well.
TEST_F(Interrupts, UnmaskingOpensOnlyTheLineAskedForAndTheCascade) {
    irq_unmask(11);
    for (int line = 0; line < 16; line++) EXPECT_EQ(fake::irq_masked(line), line >= 3 && line != 11) << line;
    irq_unmask(5);
    for (int line = 0; line < 16; line++)
        EXPECT_EQ(fake::irq_masked(line), line >= 3 && line != 5 && line != 11) << line;
    isr_install();  // a new start masks them again
    for (int line = 0; line < 16; line++) EXPECT_EQ(fake::irq_masked(line), line >= 2) << line;
}

TEST_F(Interrupts, AcknowledgeFirstThenCallTheHandlerWithTheFrame) {
    const struct {
        int line;
        std::vector<fake::port_access_t> eoi;
    } cases[] = {
        {0, {{0x20, 0x20, 1}}},
        {1, {{0x20, 0x20, 1}}},
        {8, {{0xA0, 0x20, 1}, {0x20, 0x20, 1}}},
        {15, {{0xA0, 0x20, 1}, {0x20, 0x20, 1}}},
    };
    for (const auto& c : cases) {
        register_interrupt_handler(32 + c.line, [](const registers_t* r) {
            // By now the controller must have its end-of-interrupt.
            EXPECT_FALSE(fake::machine().writes.empty());
            recording_handler(r);
        });
        fake::machine().writes.clear();
        handler_calls = 0;
        fake::raise_irq(c.line);
        EXPECT_EQ(fake::machine().writes, c.eoi) << c.line;
        EXPECT_EQ(handler_calls, 1);
        EXPECT_EQ(last_frame.int_no, 32u + c.line);
        EXPECT_EQ(last_frame.err_code, static_cast<u32>(c.line));
    }
}

TEST_F(Interrupts, UnhandledLineIsOnlyAcknowledged) {
    fake::machine().writes.clear();
    fake::raise_irq(5);
    EXPECT_EQ(fake::machine().writes, (std::vector<fake::port_access_t>{{0x20, 0x20, 1}}));
    EXPECT_EQ(char_at(0, 0), ' ');
}

TEST_F(Interrupts, ExceptionNamesItselfAtTheCursorAndHaltsForGood) {
    const struct {
        u32 vector;
        const char* name;
    } cases[] = {{0, "Division By Zero"},
                 {2, "Non Maskable Interrupt"},
                 {13, "General Protection Fault"},
                 {18, "Machine Check"},
                 {19, "Reserved"},
                 {31, "Reserved"}};
    for (const auto& c : cases) {
        fake::reload_kernel();  // each exception on a system that has not halted yet
        clear_screen();
        kprint("> ");
        fake::machine().interrupts_enabled = true;
        registers_t frame{};
        frame.int_no = c.vector;
        EXPECT_THROW(isr_handler(&frame), fake::halted_forever) << c.vector;
        EXPECT_FALSE(fake::machine().interrupts_enabled);
        std::string expected = std::string("CPU Exception received: ") + c.name;
        EXPECT_EQ(text_at(2, 0, expected.size()), expected);
        EXPECT_EQ(get_cursor_offset(), get_offset(0, 1));  // the line break follows
    }
}

// The last repaint before the halt trusts nothing about the screen: every
// pixel of the text image is painted again, not only the changed cells.
TEST_F(Interrupts, ExceptionRepaintsTheWholeConsole) {
    ram_fb_t fb(640, 400, 32);
    ASSERT_EQ(fb.init(), 1);
    kprint("> ");
    fb_present();
    std::fill(fb.bytes.begin(), fb.bytes.end(), UNTOUCHED);  // a picture the console knows nothing of
    registers_t frame{};
    frame.int_no = 6;
    EXPECT_THROW(isr_handler(&frame), fake::halted_forever);
    for (u32 y = 0; y < fb.height; y++)
        for (u32 x = 0; x < fb.width; x++)
            ASSERT_TRUE(fb.pixel(x, y) == 0 || fb.pixel(x, y) == 0xFFFFFF) << "pixel " << x << "," << y;
    EXPECT_EQ(fb.pixel(2 * 8 + 1, 7), 0xFFFFFFu);  // the C of "CPU", white on black
}

// An exception while the graphics surface has the screen (a fault in the
// picture program, an NMI) takes the screen back for the console: the
// picture is cleared away and the message painted.
TEST_F(Interrupts, ExceptionDuringTheGraphicsSurfaceShowsItsMessage) {
    ram_fb_t fb(1024, 768, 32);
    ASSERT_EQ(fb.init(), 1);
    vga_enter_graphics();
    vga_set_palette(1, 63, 0, 0);
    vga_fill(1);
    registers_t frame{};
    frame.int_no = 2;
    EXPECT_THROW(isr_handler(&frame), fake::halted_forever);
    for (u32 y = 0; y < fb.height; y++)
        for (u32 x = 0; x < fb.width; x++)
            ASSERT_TRUE(fb.pixel(x, y) == 0 || fb.pixel(x, y) == 0xFFFFFF) << "pixel " << x << "," << y;
    const u32 left = (1024 - 640) / 2, top = (768 - 400) / 2;
    EXPECT_EQ(fb.pixel(left + 1, top + 7), 0xFFFFFFu);  // the C of "CPU", white on black
}

// A fault inside the fatal path (an instruction the processor lacks, a
// damaged stack) stops at once: the first message stays, alone, instead of
// the path starting again over it until the stack runs out.
TEST_F(Interrupts, AFaultInsideTheFatalPathHaltsAtOnce) {
    ram_fb_t fb(640, 400, 32);
    ASSERT_EQ(fb.init(), 1);
    registers_t nmi{}, invalid_opcode{};
    nmi.int_no = 2;
    invalid_opcode.int_no = 6;
    int faults = 0;
    // The fault comes as the message is being painted, again and again
    // were it let.
    fake::machine().on_point = [&](const volatile void*) {
        if (text_at(0, 0, 3) == "CPU" && faults++ < 3) isr_handler(&invalid_opcode);
    };
    EXPECT_THROW(isr_handler(&nmi), fake::halted_forever);
    EXPECT_EQ(faults, 1) << "the second fault re-entered the fatal path";
    EXPECT_EQ(text_at(0, 0, 47), "CPU Exception received: Non Maskable Interrupt ");
    EXPECT_EQ(text_at(0, 1, 10), "          ");
}

TEST_F(Interrupts, FrameAboveTheExceptionRangeIsIgnored) {
    registers_t frame{};
    frame.int_no = 32;
    fake::machine().interrupts_enabled = true;
    isr_handler(&frame);
    EXPECT_TRUE(fake::machine().interrupts_enabled);
    EXPECT_EQ(char_at(0, 0), ' ');
}

TEST_F(Interrupts, DefaultKeyboardHandlerShowsScanCodes) {
    fake::key(0x1E);  // 'a' pressed
    fake::key(0x9E);  // and released: no character
    fake::key(0x01);  // Esc: no character
    EXPECT_EQ(text_at(0, 0, 18), "[1E] a[9E] [01]   ");
}

// The context rules are checked where they matter, and a broken one stops
// the system naming the function that found it.
TEST_F(Interrupts, ABrokenContextRuleHaltsNamingTheFunction) {
    char line[256] = "echo hi";
    const struct {
        const char* message;
        bool interrupts_enabled;
        std::function<void()> call;
    } cases[] = {
        {"Context rule broken: interrupts enabled in ramfs_open", true, [] { ramfs_open("/a", RAMFS_O_READ); }},
        {"Context rule broken: interrupts enabled in shell_execute_command", true,
         [&] { shell_execute_command(line); }},
        {"Context rule broken: interrupts enabled in fb_present", true, [] { fb_present(); }},
        {"Context rule broken: interrupts enabled in keyboard_handle_scancode", true,
         [] { keyboard_handle_scancode(0x1E); }},
        {"Context rule broken: interrupts disabled in delay_ms", false, [] { delay_ms(10); }},
    };
    for (const auto& c : cases) {
        fake::reload_kernel();
        fake::reset();
        ramfs_init();
        clear_screen();
        fake::machine().interrupts_enabled = c.interrupts_enabled;
        EXPECT_THROW(c.call(), fake::halted_forever) << c.message;
        EXPECT_EQ(text_at(0, 0, strlen(c.message)), c.message);
        EXPECT_EQ(fake::machine().halts, 0) << c.message;
    }
}

// However the fatal path is entered (an exception, which comes with
// interrupts off; a context rule broken where they are on; with the graphics
// surface showing), and with a tone sounding: the speaker falls silent and
// the message is painted, and a tick or key offered at every point of the
// path changes none of it.
TEST_F(Interrupts, TheFatalPathSilencesTheSpeakerAndPaintsItsMessageFromAnyContext) {
    const struct {
        const char* name;
        bool interrupts_on, graphics;
        std::function<void()> enter;
        const char* message;
    } ways_in[] = {
        {"an NMI", false, false,
         [] {
             registers_t frame{};
             frame.int_no = 2;
             isr_handler(&frame);
         },
         "CPU Exception received: Non Maskable Interrupt"},
        {"a rule broken with interrupts on", true, false, [] { require_interrupts_off("tetris_run"); },
         "Context rule broken: interrupts enabled in tetris_run"},
        {"a rule broken on the graphics surface", true, true, [] { require_interrupts_off("art_run"); },
         "Context rule broken: interrupts enabled in art_run"},
    };
    for (const auto& way : ways_in) {
        fake::reload_kernel();
        SetUp();
        ram_fb_t fb(640, 400, 32);
        ASSERT_EQ(fb.init(), 1);
        keyboard_init();
        kprint("> ");
        if (way.graphics) vga_enter_graphics();
        speaker_play_freq(494);
        auto& m = fake::machine();
        m.interrupts_enabled = way.interrupts_on;
        // The first point is the instant before the path's own cli: an
        // interrupt there comes before the fatal event, as good as.
        bool first = true;
        m.on_point = [&](const volatile void*) {
            if (std::exchange(first, false) || !m.interrupts_enabled) return;
            fake::timer_tick();
            fake::key(0x2D);  // x
        };
        EXPECT_THROW(way.enter(), fake::halted_forever) << way.name;
        m.on_point = nullptr;
        EXPECT_FALSE(m.interrupts_enabled) << way.name;
        const auto gate = fake::writes_to(0x61);
        ASSERT_FALSE(gate.empty()) << way.name;
        EXPECT_EQ(gate.back().value & 3, 0u) << way.name << ": the speaker still sounds";
        const std::string message = way.message;
        EXPECT_EQ(text_at(2, 0, message.size() + 1), message + " ") << way.name;
        EXPECT_EQ(text_at(0, 1, 10), "          ") << way.name;
        EXPECT_EQ(fb.pixel(2 * 8 + 1, 7), 0xFFFFFFu) << way.name << ": the message is not on the screen";
    }
}
