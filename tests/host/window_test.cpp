// Keys at every place where an interrupt can land in the narrow windows:
// a full-screen program's way back to the prompt, and the polls of the
// keyboard's slots. The fake processor offers an interrupt point before
// every access of a word shared with the handlers and at every arch_* call.
// Each scenario runs once untouched, counting the points of its window
// with interrupts enabled, then once more for each of them with a key
// pressed exactly there.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "console.h"
#include "devices.h"
#include "fake_arch.h"
#include "gamble_test_hooks.h"
#include "kernel/gamble.h"
#include "keyboard.h"
#include "keyboard_test_hooks.h"
#include "keys.h"
#include "tetris_test_hooks.h"

namespace {

constexpr u8 KEY_1 = 0x02, KEY_Q = 0x10, KEY_X = 0x2D, KEY_LEFT = 0x4B;

bool speaker_sounding() {
    auto gate = fake::writes_to(0x61);
    return !gate.empty() && (gate.back().value & 3) == 3;
}

bool row_has(int row, const std::string& text) { return console::row(row).find(text) != std::string::npos; }

// Counts the points of a window with interrupts enabled, and presses `key`
// at point number `press_at`: its make code only, or with `stroke` its make
// and its release there together.
struct window_t {
    int press_at = -1;  // none
    u8 key = 0;
    bool stroke = false;
    bool opening = false, open = false;
    int points = 0;
    bool pressed = false;

    void at_point() {
        if (opening) open = true;
        if (!open || !fake::machine().interrupts_enabled) return;
        if (points++ == press_at) {
            pressed = true;
            fake::key(key);
            if (stroke) fake::key(key | SC_RELEASE);
        }
    }
};

// ---- A program's way out ------------------------------------------------------

// A program started by typing its name at the prompt and left one way. At
// each of its halts, until ready() holds, step() (if any) plays towards the
// moment; then the way-out keys are pressed. The window opens as the program
// takes the last of them: the poll that returns it, or, for Ctrl+C, the
// first look at the cancel request once it is set.
struct way_out_t {
    const char* name;
    const char* command;
    u32 coins;
    std::function<bool()> ready;
    std::function<void()> step;
    std::vector<u8> keys;
};

const std::vector<way_out_t>& ways_out() {
    static const std::vector<way_out_t> all = {
        {"tetris, Ctrl+C in play", "tetris", 0, [] { return row_has(0, "TETRIS"); }, nullptr, {SC_CTRL, SC_C}},
        {"tetris, Q once the game is lost",
         "tetris",
         0,
         [] {
             tetris_view_t v;
             tetris_test_view(&v);
             return v.game_over != 0 && console::text().find("YOU LOSE") != std::string::npos;
         },
         [] { fake::key(SC_SPACE); },
         {KEY_Q}},
        {"casino, Q in the menu", "gamble", 0, [] { return row_has(0, "QUORVELIN CASINO"); }, nullptr, {KEY_Q}},
        {"casino, Esc in the menu", "gamble", 0, [] { return row_has(0, "QUORVELIN CASINO"); }, nullptr, {SC_ESC}},
        {"casino, Ctrl+C while a case opens and sounds",
         "gamble",
         1000,
         [] { return row_has(0, "OPENING ") && speaker_sounding(); },
         [] {
             if (row_has(0, "QUORVELIN CASINO")) fake::key(KEY_1);
         },
         {SC_CTRL, SC_C}},
        {"art, Esc", "art", 0, [] { return true; }, nullptr, {SC_ESC}},
        {"art, Ctrl+C", "art", 0, [] { return true; }, nullptr, {SC_CTRL, SC_C}},
        {"portal, Ctrl+C while it plays", "portal", 0, [] { return speaker_sounding(); }, nullptr, {SC_CTRL, SC_C}},
    };
    return all;
}

struct exit_run_t {
    bool left = true;  // the program returned, once
    int halts = 0;
    window_t window;
};

// Boots a fresh kernel to the prompt, types the command and leaves the
// program its way, with `key` pressed at window point `press_at`.
exit_run_t leave(const way_out_t& way, int press_at, u8 key, bool stroke = false) {
    fake::reload_kernel();
    start_devices();
    gamble_add_coins(way.coins);
    kprint("quorvelinOS\n> ");
    exit_run_t run;
    run.window.press_at = press_at;
    run.window.key = key;
    run.window.stroke = stroke;
    auto& m = fake::machine();
    m.interrupts_enabled = true;  // the idle loop's, under every key
    m.hlt_budget = 20'000;
    bool keys_sent = false;
    const u8 last_key = way.keys.back();
    auto halt = [&] {
        run.halts++;
        fake::timer_tick();
        if (keys_sent) return;
        if (!way.ready()) {
            if (way.step) way.step();
            return;
        }
        for (u8 sc : way.keys) fake::key(sc);
        keys_sent = true;
    };
    m.on_hlt = halt;
    m.on_spin = halt;
    m.on_point = [&](const volatile void* word) {
        run.window.at_point();
        if (!keys_sent || run.window.opening) return;
        if (last_key == SC_C ? word == keyboard_test_cancel_address() && keyboard_cancel_requested()
                             : word == keyboard_test_slot_address() && keyboard_test_slot() == last_key)
            run.window.opening = true;
    };
    keys::type(way.command);
    try {
        fake::key(SC_ENTER);
    } catch (const fake::hlt_budget_exhausted&) {
        run.left = false;
    }
    m.on_point = nullptr;
    m.on_hlt = nullptr;
    m.on_spin = nullptr;
    fake::key(SC_ENTER | SC_RELEASE);
    for (u8 sc : way.keys) fake::key(sc | SC_RELEASE);
    return run;
}

// The prompt takes a command after the program: the line editor has the
// keyboard back, with nothing left over on the line.
void expect_prompt_answers(const std::string& context) {
    keys::type("echo ok");
    keys::press(SC_ENTER);
    const std::string text = console::text();
    EXPECT_EQ(text.substr(text.rfind("> echo")), "> echo ok\nok\n>") << context;
}

TEST(Windows, EveryWayOutOfEveryProgramIsClean) {
    for (const auto& way : ways_out()) {
        exit_run_t run = leave(way, -1, 0);
        ASSERT_TRUE(run.left) << way.name;
        EXPECT_TRUE(run.window.open) << way.name << ": the program never took its way-out key";
        EXPECT_EQ(console::text(), "quorvelinOS>\n>") << way.name;
        EXPECT_FALSE(speaker_sounding()) << way.name;
        EXPECT_EQ(keyboard_cancel_requested(), 0) << way.name;
        expect_prompt_answers(way.name);
    }
}

// A key pressed anywhere between the program's decision to leave and the
// shell's prompt is taken at the prompt, once the shell's screen is back:
// Enter runs the (empty) line once more, a letter is typed, also when it
// was released there too. Neither runs the program again, is lost, or
// leaves the line editor confused.
TEST(Windows, AKeyAtAnyPointOfTheWayOutIsTakenAtThePrompt) {
    const struct {
        const char* name;
        u8 key;
        bool stroke;
        const char* screen;
    } keys_pressed[] = {{"Enter", SC_ENTER, false, "quorvelinOS>\n>\n>"},
                        {"x", KEY_X, false, "quorvelinOS>\n> x"},
                        {"x pressed and released", KEY_X, true, "quorvelinOS>\n> x"}};
    for (const auto& way : ways_out()) {
        const int points = leave(way, -1, 0).window.points;
        EXPECT_GT(points, 0) << way.name;
        for (const auto& k : keys_pressed) {
            for (int at = 0; at < points; at++) {
                const std::string context = std::string(way.name) + ", " + k.name + " at point " + std::to_string(at);
                exit_run_t run = leave(way, at, k.key, k.stroke);
                ASSERT_TRUE(run.left) << context << ": the program ran again or never left";
                ASSERT_TRUE(run.window.pressed) << context;
                EXPECT_EQ(console::text(), k.screen) << context;
                EXPECT_FALSE(speaker_sounding()) << context;
                EXPECT_EQ(keyboard_cancel_requested(), 0) << context;
                if (k.key == KEY_X) keys::press(SC_BACKSPACE);
                expect_prompt_answers(context);
                if (!k.stroke) fake::key(k.key | SC_RELEASE);
            }
        }
    }
}

// ---- The polls ----------------------------------------------------------------

// A program waiting for keys, with `key` pressed at point `press_at` of the
// first `passes` halts after its screen is up; it must have its way with it.
struct poll_case_t {
    const char* name;
    const char* command;
    u8 key;
    // Whether the key has been taken, checked at every halt after it.
    std::function<bool()> taken;
};

TEST(Windows, AKeyAtAnyPointOfAPollIsTaken) {
    static int piece_x_at_key;
    auto piece_x = [] {
        tetris_view_t v;
        tetris_test_view(&v);
        return v.cur.x;
    };
    const poll_case_t cases[] = {
        {"art leaves on Esc", "art", SC_ESC, [] { return false; }},
        {"tetris moves the piece left", "tetris", KEY_LEFT, [&] { return piece_x() == piece_x_at_key - 1; }},
    };
    constexpr int WAIT_HALTS = 3;  // a few passes of the program's loop, the window
    for (const auto& c : cases) {
        for (int at = 0;; at++) {
            const std::string context = std::string(c.name) + ", key at point " + std::to_string(at);
            fake::reload_kernel();
            start_devices();
            kprint("quorvelinOS\n> ");
            auto& m = fake::machine();
            m.interrupts_enabled = true;
            window_t window;
            window.press_at = at;
            window.key = c.key;
            int halts = 0;
            bool taken = false;
            m.hlt_budget = 200;
            m.on_hlt = [&] {
                halts++;
                if (halts == 1) window.opening = true;
                if (halts == 1 + WAIT_HALTS) window.open = window.opening = false;
                if (window.pressed && !taken && c.taken()) {
                    taken = true;
                    keys::chord(SC_CTRL, SC_C);  // done: leave
                }
                fake::timer_tick();
            };
            m.on_point = [&](const volatile void*) {
                const bool before = window.pressed;
                window.at_point();
                if (!before && window.pressed && c.key == KEY_LEFT) piece_x_at_key = piece_x();
            };
            keys::type(c.command);
            bool left = true;
            try {
                fake::key(SC_ENTER);
            } catch (const fake::hlt_budget_exhausted&) {
                left = false;
            }
            m.on_point = nullptr;
            m.on_hlt = nullptr;
            if (!window.pressed) {
                EXPECT_GT(at, 0) << c.name << ": no interrupt point in the program's waiting loop";
                break;  // every point of the window has had its key
            }
            EXPECT_TRUE(left && (taken || c.key == SC_ESC)) << context << ": the key was lost";
            fake::key(SC_ENTER | SC_RELEASE);
        }
    }
}

// keyboard_getchar takes the scan code of the latest interrupt the same way.
TEST(Windows, AKeyAtAnyPointOfGetcharIsReturned) {
    for (int at = 0; at < 3; at++) {
        fake::reload_kernel();
        start_devices();
        fake::machine().interrupts_enabled = true;
        window_t window;
        window.press_at = at;
        window.key = KEY_X;
        window.open = true;
        fake::machine().on_point = [&](const volatile void*) { window.at_point(); };
        std::vector<char> got;
        for (int i = 0; i < 3; i++) got.push_back(keyboard_getchar());
        fake::machine().on_point = nullptr;
        if (!window.pressed) break;
        got.push_back(keyboard_getchar());
        EXPECT_EQ(std::count(got.begin(), got.end(), static_cast<char>(KEY_X)), 1) << "key at point " << at;
    }
}

}  // namespace
