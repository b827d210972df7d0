// The hardware report of GRUB's second entry: the loader's command line and
// memory map read, what became of each xHCI controller, the report's screen,
// and the start-up it gives way to.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "arch.h"
#include "boot_info.h"
#include "console.h"
#include "fake_arch.h"
#include "fake_xhci.h"
#include "kernel/multiboot2.h"
#include "keys.h"
#include "timer.h"
#include "usb_keys.h"
#include "xhci.h"

extern "C" void kernel_main(u32 magic, u32 mbi_addr);

namespace {

constexpr u32 FB_PHYS = 0xFD000000;
std::vector<u8> framebuffer_memory(1024 * 768 * 4);
std::vector<u8> text_memory(80 * 25 * 2);

std::string trimmed(std::string s) { return s.erase(s.find_last_not_of(' ') + 1); }

std::vector<std::string> screen_rows() {
    std::vector<std::string> rows;
    for (int r = 0; r < VGA_HEIGHT; r++) rows.push_back(trimmed(console::row(r)));
    return rows;
}

struct seen_t {
    u32 tick;
    std::vector<std::string> rows;
    int cursor;
};

// Runs start-up for `halts` halts, one tick each, noting the screen at
// every halt; `on_tick` acts after each tick.
std::vector<seen_t> boot(u32 mbi, long halts, std::function<void(u32)> on_tick = nullptr) {
    std::vector<seen_t> seen;
    fake::machine().hlt_budget = halts;
    fake::machine().on_hlt = [&] {
        seen.push_back({get_tick(), screen_rows(), get_cursor_offset()});
        fake::timer_tick();
        if (on_tick) on_tick(get_tick());
    };
    EXPECT_THROW(kernel_main(MB2_BOOTLOADER_MAGIC, mbi), fake::hlt_budget_exhausted);
    return seen;
}

const std::vector<std::string> LOG = {"=== quorvelinOS Kernel Starting ===",
                                      "Keyboard init success",
                                      "Timer init (100 Hz)",
                                      "RAM filesystem init",
                                      "Interrupts enabled",
                                      "OS initialization successful!"};

// 639 KiB below the BIOS, 127 MiB from 1 MiB up, the rest reserved: as a
// PC with 128 MiB reports it.
constexpr mb2_memory_map_entry PC_128_MIB[] = {
    {0, 0x9FC00, MB2_MEMORY_AVAILABLE, 0},          {0x9FC00, 0x400, 2, 0},      {0xF0000, 0x10000, 2, 0},
    {0x100000, 0x7F00000, MB2_MEMORY_AVAILABLE, 0}, {0xFFFC0000, 0x40000, 2, 0},
};

}  // namespace

// A word counts only whole, and only within the tag: a loader may leave out
// the NUL, and what follows the tag is not the command line.
TEST(BootCommandLine, TheWordIsFoundWholeAndOnlyWithinTheTag) {
    const struct {
        const char* what;
        std::string line;
        bool terminated;
        const char* after_tag;  // written into the tag's padding
        bool found;
    } cases[] = {
        {"the word alone", "hwreport", true, "", true},
        {"among others", "quiet hwreport debug", true, "", true},
        {"last, without a NUL", "quiet hwreport", false, "", true},
        {"a longer word", "hwreports", true, "", false},
        {"inside a word", "xhwreport", true, "", false},
        {"a shorter word", "hwrep", true, "", false},
        {"nothing", "", true, "", false},
        {"after the NUL", std::string("quiet\0hwreport", 14), true, "", false},
        {"completed by the padding", "quiet hwrep", false, "ort", false},
    };
    for (const auto& c : cases) {
        boot_info_t info;
        info.command_line(c.line, c.terminated);
        std::memcpy(&info.bytes[8 + 8 + c.line.size() + c.terminated], c.after_tag, std::strlen(c.after_tag));
        info.tag(MB2_TAG_END, 8);
        EXPECT_EQ(mb2_command_line_has(MB2_BOOTLOADER_MAGIC, info.map(), "hwreport"), c.found) << c.what;
    }
    boot_info_t none;
    none.tag(MB2_TAG_END, 8);
    EXPECT_FALSE(mb2_command_line_has(MB2_BOOTLOADER_MAGIC, none.map(), "hwreport"));
    boot_info_t foreign;
    foreign.command_line("hwreport");
    EXPECT_FALSE(mb2_command_line_has(0x2BADB002, foreign.map(), "hwreport"));
}

// Available regions add up wherever they lie, entries are stepped over by
// the map's own entry size, and one cut short by the tag's end is not read.
TEST(BootMemoryMap, AvailableRegionsAddUp) {
    constexpr u64 PC_AVAILABLE = 0x9FC00 + 0x7F00000;
    const struct {
        const char* what;
        std::function<void(boot_info_t&)> build;
        bool has_map;
        u64 bytes;
    } cases[] = {
        {"a PC's map",
         [](boot_info_t& i) {
             i.memory_map({PC_128_MIB[0], PC_128_MIB[1], PC_128_MIB[2], PC_128_MIB[3], PC_128_MIB[4]});
         },
         true, PC_AVAILABLE},
        {"longer entries",
         [](boot_info_t& i) {
             i.memory_map({PC_128_MIB[0], PC_128_MIB[1], PC_128_MIB[2], PC_128_MIB[3], PC_128_MIB[4]}, 32);
         },
         true, PC_AVAILABLE},
        {"above 4 GiB",
         [](boot_info_t& i) {
             i.memory_map({PC_128_MIB[3], {0x100000000, 0x40000000, MB2_MEMORY_AVAILABLE, 0}});
         },
         true, 0x7F00000 + 0x40000000ull},
        {"the last entry cut short",
         [](boot_info_t& i) {
             i.memory_map({PC_128_MIB[0], PC_128_MIB[3]});
             const u32 short_size = 16 + 24 + 23;
             std::memcpy(&i.bytes[12], &short_size, 4);
         },
         true, 0x9FC00},
        {"entries shorter than a record", [](boot_info_t& i) { i.memory_map({PC_128_MIB[0]}, 16); }, false, 0},
        {"no map", [](boot_info_t&) {}, false, 0},
    };
    for (const auto& c : cases) {
        boot_info_t info;
        c.build(info);
        info.tag(MB2_TAG_END, 8);
        u64 bytes = 0;
        ASSERT_EQ(mb2_available_memory(MB2_BOOTLOADER_MAGIC, info.map(), &bytes), c.has_map) << c.what;
        if (c.has_map) EXPECT_EQ(bytes, c.bytes) << c.what;
    }
}

// Every controller found is recorded, taken or not, with its function, IDs
// and registers as its BAR gives them, and the reason it was left alone.
TEST(XhciCandidates, EachControllerIsRecordedWithWhatBecameOfIt) {
    auto set_bar = [](u32 low, u32 high) {
        auto& config = fake::machine().pci[fake::pci_key(0, 3, 0)];
        std::memcpy(&config[0x10], &low, 4);
        std::memcpy(&config[0x14], &high, 4);
    };
    const struct {
        const char* what;
        fake::xhci_options_t options;
        std::function<void()> then;
        xhci_outcome_t outcome;
        u64 registers;
    } cases[] = {
        {"taken", {}, nullptr, XHCI_TAKEN, fake::XHCI_BASE},
        {"registers in I/O space", {}, [&] { set_bar(0xE001, 0); }, XHCI_IO_SPACE, 0xE000},
        {"no address assigned", {}, [&] { set_bar(0, 0); }, XHCI_NO_ADDRESS, 0},
        {"above 4 GiB without PAE",
         {.bar_high = 0x60},
         [] { fake::machine().cpu_features = CPU_HAS_TSC; },
         XHCI_ABOVE_4G,
         0x60'0000'0000ull | fake::XHCI_BASE},
        {"too many scratchpads", {.scratchpads = 65}, nullptr, XHCI_NOT_DRIVABLE, fake::XHCI_BASE},
        {"a reset that never ends", {.busy_reads = 2'000'000}, nullptr, XHCI_RESET_TIMEOUT, fake::XHCI_BASE},
        {"halted when told to run", {.runs = false}, nullptr, XHCI_DOES_NOT_RUN, fake::XHCI_BASE},
    };
    for (const auto& c : cases) {
        fake::reload_kernel();
        fake::reset();
        fake::xhci().attach(c.options);
        if (c.then) c.then();
        EXPECT_EQ(xhci_start(), c.outcome == XHCI_TAKEN ? 1 : 0) << c.what;
        const xhci_candidate_t* list;
        ASSERT_EQ(xhci_candidates(&list), 1) << c.what;
        EXPECT_EQ(list[0].function.device, 3) << c.what;
        EXPECT_EQ(list[0].vendor, 0x1B36) << c.what;
        EXPECT_EQ(list[0].device, 0x000D) << c.what;
        EXPECT_EQ(list[0].registers, c.registers) << c.what;
        EXPECT_EQ(list[0].outcome, c.outcome) << c.what;
    }
    // A second start records what it sees, not what the first saw.
    fake::reset();
    EXPECT_EQ(xhci_start(), 0);
    const xhci_candidate_t* list;
    EXPECT_EQ(xhci_candidates(&list), 0);
}

// The whole screen, on a PC with all there is to find and on a bare one.
// The controller refused comes first on PCI, so the devices listed must
// still be those of the one taken; a mouse on it is a device and no
// keyboard, a hub a hub.
TEST(HardwareReport, ShowsWhatWasFound) {
    const struct {
        const char* what;
        std::function<u32()> set_up;  // returns the boot information's address
        std::vector<std::string> rows;
    } cases[] = {
        {"a PC with everything",
         [] {
             fake::machine().cpu_features = CPU_HAS_TSC | CPU_HAS_PAE;
             fake::machine().physical_address_bits = 40;
             fake::map_phys(FB_PHYS, framebuffer_memory.data(), framebuffer_memory.size());
             fake::xhci(0).attach({.device = 3});
             fake::xhci(0).plug(1, fake::boot_keyboard());
             fake::xhci(0).plug(2, fake::boot_keyboard(2));
             fake::usb_device_t mouse = fake::boot_mouse(), hub = fake::usb_hub({.speed = 4});
             mouse.speed = 1;
             fake::xhci(0).plug(3, mouse);
             fake::xhci(0).plug(4, hub);
             fake::xhci(1).attach({.device = 2, .bar_high = 0x100});
             static boot_info_t info;
             info = {};
             info.command_line("quiet hwreport");
             info.memory_map({PC_128_MIB[0], PC_128_MIB[1], PC_128_MIB[2], PC_128_MIB[3], PC_128_MIB[4]});
             info.framebuffer(FB_PHYS, 1024, 768, 32);
             info.tag(MB2_TAG_END, 8);
             return info.map();
         },
         {"quorvelinOS hardware report", "", "Processor: TSC yes, PAE yes, physical address bits 40",
          "Memory:    127 MiB usable RAM", "Display:   1024 x 768 x 32 bits per pixel", "PS/2:      controller present",
          "",
          "xHCI controllers on PCI:", "  00:02.0 1B36:000D at 0x00000100FEBF4000: above 4 GiB, too few address bits",
          "  00:03.0 1B36:000D at 0xFEBF0000: taken", "      root port 1: high speed device, keyboard",
          "      root port 2: low speed device, keyboard", "      root port 3: full speed device",
          "      root port 4: super speed device, hub"}},
        {"a bare PC",
         [] {
             fake::machine().cpu_features = 0;
             fake::machine().ps2_controller = false;
             fake::map_phys(0xB8000, text_memory.data(), text_memory.size());
             static boot_info_t info;
             info = {};
             info.command_line("hwreport");
             info.framebuffer(0xB8000, 80, 25, 16, MB2_FB_TYPE_EGA_TEXT);
             info.tag(MB2_TAG_END, 8);
             return info.map();
         },
         {"quorvelinOS hardware report", "", "Processor: no CPUID", "Memory:    no memory map from the loader",
          "Display:   80 x 25 text mode", "PS/2:      no controller", "", "xHCI controllers on PCI: none"}},
    };
    for (const auto& c : cases) {
        fake::reload_kernel();
        fake::reset();
        const u32 mbi = c.set_up();
        auto seen = boot(mbi, 150);  // long enough for every device to be brought up, one after the other
        std::vector<std::string> want = c.rows;
        want.resize(VGA_HEIGHT);
        want.back() = "Press any key to continue";
        EXPECT_EQ(seen.back().rows, want) << c.what;
        EXPECT_EQ(seen.back().cursor, get_offset(25, 24)) << c.what;
        EXPECT_EQ(fake::xhci(0).faults, std::vector<std::string>{}) << c.what;
    }
}

// More devices than rows: the list stops a row early with a note, and
// nothing scrolls the title or the last line away.
TEST(HardwareReport, ALongListEndsWithANote) {
    for (int i = 0; i < 2; i++) {
        fake::xhci(i).attach({.device = static_cast<u8>(3 + i), .ports = 10});
        for (int port = 1; port <= 10; port++) fake::xhci(i).plug(port, fake::boot_mouse());
    }
    boot_info_t info;
    info.command_line("hwreport");
    info.tag(MB2_TAG_END, 8);
    auto rows = boot(info.map(), 10).back().rows;
    EXPECT_EQ(rows[0], "quorvelinOS hardware report");
    EXPECT_EQ(rows[8], "  00:03.0 1B36:000D at 0xFEBF0000: taken");
    EXPECT_EQ(rows[19], "  00:04.0 1B36:000D at 0xFEBF4000: taken");
    EXPECT_EQ(rows[21], "      root port 2: high speed device");
    EXPECT_EQ(rows[22], "  ... more than fits on the screen");
    EXPECT_EQ(rows[23], "");
    EXPECT_EQ(rows[24], "Press any key to continue");
}

// A key press on either keyboard ends the report; start-up then goes on as
// it always does, the log first, from the moment of the key. The key is the
// report's: nothing is typed at the prompt. Releases and a keyboard that
// only comes up later do not end it.
TEST(HardwareReport, AKeyGoesOnToTheUsualStartUp) {
    const struct {
        const char* what;
        void (*key)(bool down);
    } cases[] = {
        {"PS/2", [](bool down) { fake::key(down ? SC_SPACE : SC_SPACE | SC_RELEASE); }},
        {"USB",
         [](bool down) {
             fake::xhci().report(
                 usb_keys::KEYBOARD_PORT,
                 usb_keys::report(0, down ? std::initializer_list<u8>{usb_keys::SPACE} : std::initializer_list<u8>{}));
         }},
    };
    constexpr u32 KEY_TICK = 100;
    for (const auto& c : cases) {
        fake::reload_kernel();
        fake::reset();
        fake::xhci().attach();
        fake::xhci().plug(usb_keys::KEYBOARD_PORT, fake::boot_keyboard());
        boot_info_t info;
        info.command_line("hwreport");
        info.tag(MB2_TAG_END, 8);
        auto key = c.key;
        auto seen = boot(info.map(), KEY_TICK + 400, [key](u32 tick) {
            if (tick == 20) fake::key(SC_SPACE | SC_RELEASE);
            if (tick == KEY_TICK || tick == KEY_TICK + 1) key(tick == KEY_TICK);
        });
        ASSERT_EQ(seen[KEY_TICK - 1].rows[0], "quorvelinOS hardware report") << c.what;
        EXPECT_EQ(seen[KEY_TICK - 1].rows[9], "      root port 1: high speed device, keyboard") << c.what;
        const seen_t& log = seen[KEY_TICK];
        EXPECT_EQ(std::vector<std::string>(log.rows.begin(), log.rows.begin() + 7), [] {
            auto rows = LOG;
            rows.push_back("");
            return rows;
        }()) << c.what;
        EXPECT_EQ(log.cursor, get_offset(0, 6)) << c.what;
        EXPECT_EQ(seen[KEY_TICK + 49].rows[0], LOG[0]) << c.what;
        EXPECT_EQ(seen[KEY_TICK + 50].rows[0], std::string(28, ' ') + "Welcome to quorvelinOS!") << c.what;
        EXPECT_EQ(seen[KEY_TICK + 350].rows[0], "quorvelinOS") << c.what;
        EXPECT_EQ(console::text(), "quorvelinOS\n>") << c.what;
        EXPECT_EQ(fake::xhci().faults, std::vector<std::string>{}) << c.what;
    }
}

// Without the word on its command line, a loader's boot information starts
// the system exactly as no command line does: the log at the first halt.
TEST(HardwareReport, OtherWordsStartAsAlways) {
    boot_info_t info;
    info.command_line("hwreports quiet");
    info.tag(MB2_TAG_END, 8);
    auto seen = boot(info.map(), 60);
    EXPECT_EQ(seen[0].tick, 0u);
    EXPECT_EQ(std::vector<std::string>(seen[0].rows.begin(), seen[0].rows.begin() + 6), LOG);
    EXPECT_EQ(seen[0].cursor, get_offset(0, 6));
    EXPECT_EQ(seen[50].rows[0], std::string(28, ' ') + "Welcome to quorvelinOS!");
}
