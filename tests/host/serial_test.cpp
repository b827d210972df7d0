// The console mirrored to a terminal on COM1: the fake 16550 carries the
// bytes, and a small VT100 model decodes them into the cells a terminal
// would show, which must be the screen's.
#include <gtest/gtest.h>

#include <iconv.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "console.h"
#include "fake_arch.h"
#include "fatal.h"
#include "fb.h"
#include "isr.h"
#include "kernel/kernel.h"
#include "keyboard.h"
#include "screen.h"
#include "serial.h"
#include "timer.h"

// The key decoder's end of the line, as the kernel links it when the
// decoder is built in: here it records what it is handed.

namespace {

// The screen's character as the terminal should show it: the PC code
// page's glyph in UTF-8, by the C library's own table of that code page
// for the upper half; the glyphs below the space and at 0x7F, which that
// table takes for control codes, as the font draws them.
std::string utf8_of(u8 ch) {
    if (ch == 0) return " ";
    if (ch >= 0x20 && ch < 0x7F) return std::string(1, static_cast<char>(ch));
    static const char* const low[] = {
        " ", "☺", "☻", "♥", "♦", "♣", "♠", "•", "◘", "○", "◙", "♂", "♀", "♪", "♫", "☼",
        "►", "◄", "↕", "‼", "¶", "§", "▬", "↨", "↑", "↓", "→", "←", "∟", "↔", "▲", "▼",
    };
    if (ch == 0x7F) return "⌂";
    if (ch < 0x20) return low[ch];
    static iconv_t code_page = iconv_open("UTF-8", "IBM437");
    char in[1] = {static_cast<char>(ch)}, out[8] = {};
    char *from = in, *to = out;
    size_t in_left = 1, out_left = sizeof(out);
    iconv(code_page, &from, &in_left, &to, &out_left);
    return std::string(out, to);
}

// A VT100 as far as the mirror may drive it: printable characters, cursor
// position (CSI H), colours (CSI m) and clearing (CSI 2J), with the
// deferred wrap at the right edge and scrolling at the bottom. Anything
// else is a fault. A character is kept as the UTF-8 it came as. Colours are kept as the VGA attribute they stand for;
// NO_ATTR is the terminal's own default, which no screen cell has.
struct vt100_t {
    static constexpr int NO_ATTR = -1;
    struct cell_t {
        std::string ch = " ";
        int attr = NO_ATTR;
    };
    cell_t cells[VGA_HEIGHT][VGA_WIDTH];
    int row = 0, col = 0;
    bool wrap_pending = false;
    int fg = -1, bg = -1;
    std::string faults;
    std::vector<u8> unfinished;  // a sequence cut where one batch of bytes ended

    void feed(const std::vector<u8>& batch) {
        std::vector<u8> bytes;
        bytes.swap(unfinished);
        bytes.insert(bytes.end(), batch.begin(), batch.end());
        for (size_t i = 0; i < bytes.size(); i++) {
            const u8 b = bytes[i];
            if (b == 0x1B) {
                size_t end = i + 2;
                while (end < bytes.size() && (bytes[end] == ';' || (bytes[end] >= '0' && bytes[end] <= '9'))) end++;
                if (end >= bytes.size()) {
                    unfinished.assign(bytes.begin() + static_cast<long>(i), bytes.end());
                    return;
                }
                if (bytes[i + 1] != '[') {
                    faults += "ESC without '['; ";
                    continue;
                }
                csi(std::string(bytes.begin() + static_cast<long>(i) + 2, bytes.begin() + static_cast<long>(end)),
                    bytes[end]);
                i = end;
            } else if (b >= 0x20 && b < 0x7F) {
                print(std::string(1, static_cast<char>(b)));
            } else if (b >= 0xC0) {
                const size_t length = b >= 0xE0 ? 3 : 2;
                if (i + length > bytes.size()) {
                    unfinished.assign(bytes.begin() + static_cast<long>(i), bytes.end());
                    return;
                }
                print(std::string(bytes.begin() + static_cast<long>(i), bytes.begin() + static_cast<long>(i + length)));
                i += length - 1;
            } else {
                faults += "control byte " + std::to_string(b) + "; ";
            }
        }
    }

    void print(const std::string& c) {
        if (wrap_pending) {
            wrap_pending = false;
            col = 0;
            if (++row == VGA_HEIGHT) {
                for (int r = 1; r < VGA_HEIGHT; r++)
                    for (int k = 0; k < VGA_WIDTH; k++) cells[r - 1][k] = cells[r][k];
                for (auto& cell : cells[VGA_HEIGHT - 1]) cell = {};
                row = VGA_HEIGHT - 1;
            }
        }
        cells[row][col] = {c, fg < 0 || bg < 0 ? NO_ATTR : fg | bg << 4};
        if (col == VGA_WIDTH - 1)
            wrap_pending = true;
        else
            col++;
    }

    static std::vector<int> params(const std::string& s) {
        std::vector<int> out{0};
        for (char c : s)
            if (c == ';')
                out.push_back(0);
            else
                out.back() = out.back() * 10 + (c - '0');
        return out;
    }

    void csi(const std::string& args, u8 final) {
        static constexpr int VGA_OF_ANSI[8] = {0, 4, 2, 6, 1, 5, 3, 7};
        const auto p = params(args);
        wrap_pending = false;
        if (final == 'H') {
            row = std::clamp(p[0], 1, VGA_HEIGHT) - 1;
            col = std::clamp(p.size() > 1 ? p[1] : 1, 1, VGA_WIDTH) - 1;
        } else if (final == 'J' && p[0] == 2) {
            for (auto& line : cells)
                for (auto& cell : line) cell = {};
        } else if (final == 'm') {
            for (int n : p) {
                if (n == 0)
                    fg = bg = -1;
                else if (n >= 30 && n <= 37)
                    fg = VGA_OF_ANSI[n - 30];
                else if (n >= 90 && n <= 97)
                    fg = VGA_OF_ANSI[n - 90] | 8;
                else if (n >= 40 && n <= 47)
                    bg = VGA_OF_ANSI[n - 40];
                else if (n >= 100 && n <= 107)
                    bg = VGA_OF_ANSI[n - 100] | 8;
                else
                    faults += "SGR " + std::to_string(n) + "; ";
            }
        } else {
            faults += std::string("CSI ") + args + static_cast<char>(final) + "; ";
        }
    }

    // The first cell that differs from the screen, or "" when none does and
    // the cursor is where the screen's is.
    std::string difference_from_screen() const {
        if (!faults.empty()) return faults;
        if (!unfinished.empty()) return "unfinished sequence";
        for (int r = 0; r < VGA_HEIGHT; r++)
            for (int c = 0; c < VGA_WIDTH; c++) {
                const std::string want = utf8_of(char_at(c, r));
                const cell_t& got = cells[r][c];
                if (got.ch != want || got.attr != attr_at(c, r))
                    return "cell " + std::to_string(c) + "," + std::to_string(r) + ": '" + got.ch + "' attr " +
                           std::to_string(got.attr) + ", screen '" + want + "' attr " + std::to_string(attr_at(c, r));
            }
        const int cursor = get_cursor_offset() / 2;
        if (row * VGA_WIDTH + col != cursor) return "cursor at " + std::to_string(row * VGA_WIDTH + col);
        return "";
    }
};

std::string text(const std::vector<u8>& bytes) { return {bytes.begin(), bytes.end()}; }

class Serial : public ::testing::Test {
  protected:
    void SetUp() override {
        isr_install();
        init_timer(TICK_HZ, kernel_tick);
    }

    // Boots the mirror on a UART whose line carries bytes_per_tick.
    void attach(u32 bytes_per_tick = 115) {
        fake::attach_uart(bytes_per_tick);
        ASSERT_EQ(serial_init(), 1);
    }

    // Ticks until the line has been quiet for a few repaints, and feeds
    // what it carried to the terminal.
    void settle(int max_ticks = 10000) {
        auto& line = fake::machine().uart.line;
        size_t quiet = 0, seen = line.size();
        for (int i = 0; i < max_ticks && quiet < 10; i++) {
            fake::timer_tick();
            quiet = line.size() == seen ? quiet + 1 : 0;
            seen = line.size();
        }
        terminal.feed(take_line());
    }

    std::vector<u8> take_line() {
        std::vector<u8> bytes;
        bytes.swap(fake::machine().uart.line);
        return bytes;
    }

    vt100_t terminal;
};

void fill_randomly(unsigned seed) {
    std::mt19937 rng(seed);
    u8 cells[SCREEN_BYTES];
    for (auto& b : cells) b = static_cast<u8>(rng());
    restore_screen(cells);
    set_cursor_offset(static_cast<int>(rng() % (VGA_WIDTH * VGA_HEIGHT)) * 2);
}

}  // namespace

TEST_F(Serial, APortNothingAnswersIsProbedOnceAndLeftAlone) {
    EXPECT_EQ(serial_init(), 0);
    EXPECT_EQ(serial_present(), 0);
    kprint("text that would be sent\n");
    serial_redraw_all();
    fake::timer_tick(30);
    std::vector<fake::port_access_t> com1;
    for (const auto& w : fake::machine().writes)
        if (w.port >= COM1_BASE && w.port < COM1_BASE + 8) com1.push_back(w);
    ASSERT_EQ(com1.size(), 1u) << "only the scratch register's probe";
    EXPECT_EQ(com1[0].port, COM1_BASE + 7);
    EXPECT_TRUE(fake::irq_masked(COM1_IRQ));
}

TEST_F(Serial, SetsTheLineUpAndDrawsTheWholeScreen) {
    fill_randomly(1);
    attach();
    const auto& uart = fake::machine().uart;
    EXPECT_EQ(uart.divisor_low, 1);  // 115200 baud
    EXPECT_EQ(uart.divisor_high, 0);
    EXPECT_EQ(uart.line_control, 0x03);  // 8N1, divisor latch closed
    EXPECT_EQ(uart.fifo_control & 0x01, 0x01);
    EXPECT_EQ(uart.modem_control & 0x10, 0) << "left in loopback";
    EXPECT_FALSE(fake::irq_masked(COM1_IRQ));
    settle();
    EXPECT_EQ(terminal.difference_from_screen(), "");
    EXPECT_EQ(uart.overruns, 0);
}

TEST_F(Serial, SendsAChangedCellAndNothingWhenIdle) {
    clear_screen();
    attach();
    settle();
    ASSERT_EQ(terminal.difference_from_screen(), "");

    fake::timer_tick(30);
    EXPECT_TRUE(fake::machine().uart.line.empty()) << "an idle screen sends nothing";

    const int cursor = get_cursor_offset();
    put_at(10, 5, 'X', vga_attr(VGA_COLOR_RED, VGA_COLOR_BLUE));
    fake::timer_tick(3);
    const auto bytes = take_line();
    EXPECT_EQ(text(bytes), "\x1b[6;11H\x1b[31;44mX\x1b[" + std::to_string(get_offset_row(cursor) + 1) + ";" +
                               std::to_string(get_offset_col(cursor) + 1) + "H");
    terminal.feed(bytes);
    EXPECT_EQ(terminal.difference_from_screen(), "");
}

TEST_F(Serial, ASlowLineEndsOnTheNewestScreen) {
    attach(3);
    // The screen keeps changing while the line is still sending the first
    // ones: what the terminal ends on must be the last, cell for cell.
    for (unsigned frame = 0; frame < 20; frame++) {
        fill_randomly(100 + frame);
        fake::timer_tick(7);
    }
    kprint("last words");
    settle(100000);
    EXPECT_EQ(terminal.difference_from_screen(), "");
    EXPECT_EQ(fake::machine().uart.overruns, 0);
}

TEST_F(Serial, ColoursAsSgrCodes) {
    struct case_t {
        u8 fg, bg;
        const char* sgr;
    };
    constexpr case_t cases[] = {
        {VGA_COLOR_LIGHT_GREY, VGA_COLOR_BLACK, "\x1b[37;40m"},
        {VGA_COLOR_BLUE, VGA_COLOR_BROWN, "\x1b[34;43m"},
        {VGA_COLOR_LIGHT_BROWN, VGA_COLOR_CYAN, "\x1b[93;46m"},
        {VGA_COLOR_WHITE, VGA_COLOR_LIGHT_RED, "\x1b[97;101m"},
        {VGA_COLOR_DARK_GREY, VGA_COLOR_MAGENTA, "\x1b[90;45m"},
        {VGA_COLOR_GREEN, VGA_COLOR_LIGHT_BLUE, "\x1b[32;104m"},
    };
    clear_screen();
    attach();
    settle();
    for (const auto& c : cases) {
        put_at(0, 0, 'c', vga_attr(c.fg, c.bg));
        fake::timer_tick(3);
        const auto bytes = take_line();
        EXPECT_NE(text(bytes).find(c.sgr), std::string::npos) << text(bytes);
        terminal.feed(bytes);
        EXPECT_EQ(terminal.difference_from_screen(), "");
    }
    // And every pair of the 256 through the decoder.
    for (int a = 0; a < 256; a++) put_at(a % VGA_WIDTH, 1 + a / VGA_WIDTH, 'a', static_cast<u8>(a));
    settle();
    EXPECT_EQ(terminal.difference_from_screen(), "");
}

TEST_F(Serial, RedrawAllServesATerminalThatConnectsLate) {
    fill_randomly(7);
    attach();
    settle();
    vt100_t late;  // saw nothing of the start
    late.feed(std::vector<u8>{'z', 'z'});
    serial_redraw_all();
    fake::timer_tick(3);
    auto bytes = take_line();
    ASSERT_EQ(text(bytes).rfind("\x1b[0m\x1b[2J", 0), 0u) << "cleared first";
    terminal = late;
    terminal.feed(bytes);
    settle();
    EXPECT_EQ(terminal.difference_from_screen(), "");
}

// What the terminal sends is typed at the prompt, and its Ctrl+L brings
// the whole screen again, cleared first.
TEST_F(Serial, ReceivedBytesAreTypedAndCtrlLRedraws) {
    kprint("> ");
    attach();
    settle();
    fake::uart_receive({'l', 's'});
    settle();
    EXPECT_EQ(console::row(0).substr(0, 4), "> ls");
    EXPECT_EQ(terminal.difference_from_screen(), "");
    fake::uart_receive({0x0C});
    fake::timer_tick(3);
    EXPECT_EQ(text(take_line()).rfind("\x1b[0m\x1b[2J", 0), 0u) << "cleared first";
}

TEST_F(Serial, WhileThePictureHasTheScreenTheTerminalSaysSo) {
    kprint("> art\n");
    attach();
    settle();
    fb_set_suspended(1);
    settle();
    std::string shown;
    for (const auto& cell : terminal.cells[0]) shown += cell.ch;
    EXPECT_EQ(shown.rfind("The picture is on the screen: Esc or Ctrl+C leaves.", 0), 0u) << shown;
    for (int r = 1; r < VGA_HEIGHT; r++)
        for (const auto& cell : terminal.cells[r]) EXPECT_EQ(cell.ch, " ");
    put_at(0, 3, '#', 0x1F);  // drawn meanwhile, not sent until the picture ends
    fake::timer_tick(30);
    EXPECT_TRUE(fake::machine().uart.line.empty());
    fb_set_suspended(0);
    settle();
    EXPECT_EQ(terminal.difference_from_screen(), "");
}

TEST_F(Serial, TheFatalPathSendsTheMessageByPolling) {
    fill_randomly(3);
    attach();
    settle();
    fake::machine().uart.bytes_per_status_read = 1;  // no tick comes: time passes as it polls
    EXPECT_THROW(fatal("CPU Exception received: ", "Division By Zero"), fake::halted_forever);
    terminal.feed(take_line());
    EXPECT_EQ(terminal.difference_from_screen(), "");
    std::string all;
    for (const auto& line : terminal.cells)
        for (const auto& cell : line) all += cell.ch;
    EXPECT_NE(all.find("CPU Exception received: Division By Zero"), std::string::npos);
}

TEST_F(Serial, TheFatalPathGivesUpOnALineThatStopped) {
    attach(0);
    fake::timer_tick(3);  // bytes waiting that never leave
    EXPECT_THROW(fatal("stopped ", "line"), fake::halted_forever);
}
