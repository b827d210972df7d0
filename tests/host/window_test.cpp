// Keys and ticks at every place where an interrupt can land in the narrow
// windows: a full-screen program's way back to the prompt, and the polls of
// the keyboard's slots. The fake processor offers an interrupt point before
// every access of a word shared with the handlers and at every arch_* call.
// Each scenario runs once untouched, counting the points of its window
// with interrupts enabled, then once more for each point (or pair of
// points) with an interrupt of each kind the machine has delivered there:
// the tick, a PS/2 key, a USB report through the controller's interrupt or
// through the tick's poll.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "console.h"
#include "devices.h"
#include "fake_arch.h"
#include "fake_xhci.h"
#include "gamble_test_hooks.h"
#include "kernel/gamble.h"
#include "keyboard.h"
#include "keyboard_test_hooks.h"
#include "keys.h"
#include "portal_test_hooks.h"
#include "tetris_test_hooks.h"
#include "usb_keys.h"

namespace {

constexpr u8 KEY_1 = 0x02, KEY_I = 0x17, KEY_Q = 0x10, KEY_X = 0x2D, KEY_LEFT = 0x4B;

bool speaker_sounding() {
    auto gate = fake::writes_to(0x61);
    return !gate.empty() && (gate.back().value & 3) == 3;
}

bool row_has(int row, const std::string& text) { return console::row(row).find(text) != std::string::npos; }

// ---- Interrupts ---------------------------------------------------------------

// What an interrupt at a point does: the tick; a key going down or up on
// the PS/2 keyboard; or on the USB keyboard, whose report the controller's
// interrupt hands over at once, or, that interrupt lost on its way, the
// poll of the tick delivered at the same point.
enum kind_t { TICK, PS2_MAKE, PS2_RELEASE, USB_DOWN, USB_UP, USB_DOWN_POLLED, USB_UP_POLLED, KINDS };
const char* const KIND_NAMES[KINDS] = {"a tick",
                                       "a PS/2 make",
                                       "a PS/2 release",
                                       "a USB key down",
                                       "a USB key up",
                                       "a USB key down, polled",
                                       "a USB key up, polled"};

struct strike_t {
    int at;  // the point of the window
    kind_t kind;
    u8 key;  // its PS/2 make code
};

std::string describe(const std::vector<strike_t>& strikes) {
    std::string out;
    for (const auto& s : strikes) {
        const std::string key = s.key == SC_ENTER  ? "Enter"
                                : s.key == SC_CTRL ? "Ctrl"
                                                   : std::string(1, sc_ascii[s.key]);
        out += std::string(out.empty() ? "" : ", ") + KIND_NAMES[s.kind] + (s.kind == TICK ? "" : " of " + key) +
               " at point " + std::to_string(s.at);
    }
    return out;
}

// The USB keyboard's keys held down, as its next report gives them.
struct usb_held_t {
    u8 modifiers = 0;
    std::vector<u8> usages;

    // Key `sc` goes down or up, and the report goes out. Returns the code
    // the kernel receives for it, 0 when the key was there (or not) already.
    u8 set(u8 sc, bool down, bool polled = false) {
        bool held;
        if (sc == SC_CTRL) {
            held = modifiers != 0;
            modifiers = down ? usb_keys::LCTRL : 0;
        } else {
            const u8 usage = usb_keys::usage_of_code(sc);
            auto it = std::find(usages.begin(), usages.end(), usage);
            held = it != usages.end();
            if (down && !held) usages.push_back(usage);
            if (!down && held) usages.erase(it);
        }
        fake::report_t r = usb_keys::report(modifiers);
        std::copy(usages.begin(), usages.end(), r.begin() + 2);
        if (polled) {
            fake::xhci().report_unannounced(usb_keys::KEYBOARD_PORT, r);
            fake::timer_tick();
        } else {
            fake::xhci().report(usb_keys::KEYBOARD_PORT, r);
        }
        return held == down ? 0 : down ? sc : static_cast<u8>(sc | SC_RELEASE);
    }
    bool holds(u8 sc) const { return std::ranges::count(usages, usb_keys::usage_of_code(sc)) != 0; }
    void release_all() {
        *this = {};
        fake::xhci().report(usb_keys::KEYBOARD_PORT, usb_keys::report(0));
    }
};

// Counts the points of a window with interrupts enabled, and delivers the
// strikes at theirs. With `ends_at_cli` the window ends at the first point
// with interrupts disabled: the hand-back to the shell has begun.
struct window_t {
    std::vector<strike_t> strikes;  // in the order of their points
    bool opening = false, open = false;
    bool ends_at_cli = false, ended = false;
    int points = 0;
    size_t struck = 0;
    usb_held_t usb;
    std::vector<u8> typed;  // the codes the strikes sent the kernel, in order

    bool pressed() const { return struck == strikes.size() && !strikes.empty(); }

    void strike(const strike_t& s) {
        u8 code = 0;
        switch (s.kind) {
            case TICK: fake::timer_tick(); break;
            case PS2_MAKE: fake::key(code = s.key); break;
            case PS2_RELEASE: fake::key(code = s.key | SC_RELEASE); break;
            case USB_DOWN: code = usb.set(s.key, true); break;
            case USB_UP: code = usb.set(s.key, false); break;
            case USB_DOWN_POLLED: code = usb.set(s.key, true, true); break;
            case USB_UP_POLLED: code = usb.set(s.key, false, true); break;
            case KINDS: break;
        }
        if (code != 0) typed.push_back(code);
    }

    void at_point() {
        if (opening && !ended) open = true;
        if (!open) return;
        if (!fake::machine().interrupts_enabled) {
            if (ends_at_cli) open = false, ended = true;
            return;
        }
        for (; struck < strikes.size() && strikes[struck].at == points; struck++) strike(strikes[struck]);
        points++;
    }
};

// ---- A program's way out ------------------------------------------------------

// A short song for the player's natural end: one note, then nothing.
constexpr note_t SHORT_MELODY[] = {{440, 50}, {0, 0}};
constexpr note_t NO_NOTES[] = {{0, 0}};
constexpr lyric_t NO_LYRICS[] = {{0, nullptr, 0}};
constexpr art_frame_t NO_FRAMES[] = {{0, nullptr}};

// A program started by typing its name at the prompt and left one way. At
// each of its halts, until ready() holds, step() (if any) names a key to
// press, playing towards the moment; then the way-out keys are pressed. The
// window opens as the program takes the last of them: the poll that returns
// it, or, for Ctrl+C, the first look at the cancel request once it is set.
// A way without keys is the program's own end: its window opens after its
// last look at the keyboard.
struct way_out_t {
    const char* name;
    const char* command;
    u32 coins;
    std::function<bool()> ready;
    std::function<u8()> step;
    std::vector<u8> keys;
    bool short_song = false;
};

bool tetris_lost() {
    tetris_view_t v;
    tetris_test_view(&v);
    return v.game_over != 0 && console::text().find("YOU LOSE") != std::string::npos;
}

const std::vector<way_out_t>& ways_out() {
    static const std::vector<way_out_t> all = {
        {"tetris, Ctrl+C in play", "tetris", 0, [] { return row_has(0, "TETRIS"); }, nullptr, {SC_CTRL, SC_C}},
        {"tetris, Q once the game is lost", "tetris", 0, tetris_lost, [] { return SC_SPACE; }, {KEY_Q}},
        {"tetris, Ctrl+C once the game is lost", "tetris", 0, tetris_lost, [] { return SC_SPACE; }, {SC_CTRL, SC_C}},
        {"casino, Q in the menu", "gamble", 0, [] { return row_has(0, "QUORVELIN CASINO"); }, nullptr, {KEY_Q}},
        {"casino, Esc in the menu", "gamble", 0, [] { return row_has(0, "QUORVELIN CASINO"); }, nullptr, {SC_ESC}},
        {"casino, Ctrl+C in the menu",
         "gamble",
         0,
         [] { return row_has(0, "QUORVELIN CASINO"); },
         nullptr,
         {SC_CTRL, SC_C}},
        {"casino, Ctrl+C in the inventory",
         "gamble",
         0,
         [] { return row_has(0, "== INVENTORY =="); },
         [] { return row_has(0, "QUORVELIN CASINO") ? KEY_I : u8{0}; },
         {SC_CTRL, SC_C}},
        {"casino, Ctrl+C while a case opens and sounds",
         "gamble",
         1000,
         [] { return row_has(0, "OPENING ") && speaker_sounding(); },
         [] { return row_has(0, "QUORVELIN CASINO") ? KEY_1 : u8{0}; },
         {SC_CTRL, SC_C}},
        {"art, Esc", "art", 0, [] { return true; }, nullptr, {SC_ESC}},
        {"art, Ctrl+C", "art", 0, [] { return true; }, nullptr, {SC_CTRL, SC_C}},
        {"portal, Ctrl+C while it plays", "portal", 0, [] { return speaker_sounding(); }, nullptr, {SC_CTRL, SC_C}},
        // x held down through the song, which it drops.
        {"portal, the song's end", "portal", 0, [] { return false; }, [] { return KEY_X; }, {}, true},
    };
    return all;
}

// How a way out is driven, and what happens in it.
struct plan_t {
    bool usb = false;  // the way's keys typed on the USB keyboard, else on the PS/2 one
    std::vector<strike_t> strikes;
    // A way without keys: its window opens after the program's look number
    // `opens_after_looks` (a look: a poll of the slot or a look at the
    // cancel request, interrupts enabled).
    int opens_after_looks = -1;
    // Pressed at the first halt after the way out: the way out of a program
    // that the keys struck in it started.
    std::vector<u8> then;
};

struct exit_run_t {
    bool left = true;  // the program returned, once
    int halts = 0, halts_after = 0;
    int looks = 0;
    window_t window;
};

// Boots a fresh kernel to the prompt, with a USB keyboard beside the PS/2
// one, types the command and leaves the program its way, with the plan's
// strikes in the window.
exit_run_t leave(const way_out_t& way, const plan_t& plan = {}) {
    fake::reload_kernel();
    start_devices();
    usb_keys::start();
    if (way.short_song) portal_test_shell_song(SHORT_MELODY, NO_NOTES, NO_LYRICS, NO_FRAMES);
    gamble_add_coins(way.coins);
    kprint("quorvelinOS\n> ");
    exit_run_t run;
    run.window.strikes = plan.strikes;
    run.window.ends_at_cli = true;
    auto& m = fake::machine();
    m.interrupts_enabled = true;  // the idle loop's, under every key
    m.hlt_budget = 20'000;
    auto down = [&](u8 sc) { plan.usb ? (void)run.window.usb.set(sc, true) : fake::key(sc); };
    auto up = [&](u8 sc) { plan.usb ? (void)run.window.usb.set(sc, false) : fake::key(sc | SC_RELEASE); };
    bool keys_sent = false;
    const u8 last_key = way.keys.empty() ? 0 : way.keys.back();
    auto halt = [&] {
        if (run.halts++ == 0) up(SC_ENTER);  // the Enter that started the program
        fake::timer_tick();
        // A key goes down at one halt and up at the next: the program looks
        // once per wake-up, and sees the latest code.
        if (run.window.ended) {
            const int after = run.halts_after++;
            for (u8 sc : plan.then) after == 0 ? down(sc) : after == 1 ? up(sc) : void();
            return;
        }
        if (keys_sent) return;
        if (!way.ready()) {
            // A PS/2 key held down repeats its make code; a USB key is
            // pressed afresh, the keyboard's own repeat being slow.
            if (u8 sc = way.step ? way.step() : 0) {
                if (plan.usb && run.window.usb.holds(sc))
                    up(sc);
                else
                    down(sc);
            }
            return;
        }
        for (u8 sc : way.keys) down(sc);
        keys_sent = true;
    };
    m.on_hlt = halt;
    m.on_spin = halt;
    m.on_point = [&](const volatile void* word) {
        run.window.at_point();
        if (run.window.opening) return;
        const bool look = word == keyboard_test_slot_address() || word == keyboard_test_cancel_address();
        if (look && m.interrupts_enabled && ++run.looks == plan.opens_after_looks) run.window.opening = true;
        if (!keys_sent) return;
        if (last_key == SC_C ? word == keyboard_test_cancel_address() && keyboard_test_cancel() != 0
                             : word == keyboard_test_slot_address() && keyboard_test_slot() == last_key)
            run.window.opening = true;
    };
    for (char c : std::string(way.command)) down(keys::make_code(c)), up(keys::make_code(c));
    try {
        down(SC_ENTER);
    } catch (const fake::hlt_budget_exhausted&) {
        run.left = false;
    }
    m.on_point = nullptr;
    m.on_hlt = nullptr;
    m.on_spin = nullptr;
    if (plan.usb) {
        run.window.usb.release_all();
    } else {
        for (u8 sc : way.keys) fake::key(sc | SC_RELEASE);
    }
    return run;
}

// The way's window: the looks before it opens (for a way without keys) and
// its points.
struct way_window_t {
    int opens_after_looks;
    int points;
};

way_window_t measure(const way_out_t& way, bool usb) {
    const int looks = way.keys.empty() ? leave(way, {.usb = usb}).looks : -1;
    return {looks, leave(way, {.usb = usb, .opens_after_looks = looks}).window.points};
}

// The prompt takes a command after the program: the line editor has the
// keyboard back, with nothing left over on the line.
void expect_prompt_answers(const std::string& context) {
    keys::type("echo ok");
    keys::press(SC_ENTER);
    const std::string text = console::text();
    EXPECT_EQ(text.substr(text.rfind("> echo")), "> echo ok\nok\n>") << context;
}

// Each way out, with its keys typed on the PS/2 keyboard, then on the USB one.
struct keyboard_way_t {
    const way_out_t& way;
    bool usb;
    std::string name() const { return std::string(way.name) + (usb ? " (USB)" : " (PS/2)"); }
};

std::vector<keyboard_way_t> keyboard_ways() {
    std::vector<keyboard_way_t> all;
    for (const auto& way : ways_out())
        for (bool usb : {false, true}) all.push_back({way, usb});
    return all;
}

TEST(Windows, EveryWayOutOfEveryProgramIsClean) {
    for (const auto& [way, usb] : keyboard_ways()) {
        const std::string context = keyboard_way_t{way, usb}.name();
        const way_window_t w = measure(way, usb);
        exit_run_t run = leave(way, {.usb = usb, .opens_after_looks = w.opens_after_looks});
        ASSERT_TRUE(run.left) << context;
        EXPECT_TRUE(run.window.ended) << context << ": the program never took its way-out key";
        EXPECT_GT(run.window.points, 0) << context;
        EXPECT_EQ(console::text(), "quorvelinOS>\n>") << context;
        EXPECT_FALSE(speaker_sounding()) << context;
        EXPECT_EQ(keyboard_cancel_requested(), 0) << context;
        EXPECT_EQ(fake::xhci().faults, std::vector<std::string>{}) << context;
        expect_prompt_answers(context);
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
        const way_window_t w = measure(way, false);
        EXPECT_GT(w.points, 0) << way.name;
        for (const auto& k : keys_pressed) {
            for (int at = 0; at < w.points; at++) {
                const std::string context = std::string(way.name) + ", " + k.name + " at point " + std::to_string(at);
                plan_t plan{.opens_after_looks = w.opens_after_looks};
                plan.strikes.push_back({at, PS2_MAKE, k.key});
                if (k.stroke) plan.strikes.push_back({at, PS2_RELEASE, k.key});
                exit_run_t run = leave(way, plan);
                ASSERT_TRUE(run.left) << context << ": the program ran again or never left";
                ASSERT_TRUE(run.window.pressed()) << context;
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

// ---- Every kind of interrupt, alone and in pairs --------------------------------

// Interrupts struck in a way out (`plan`): the program returns once, and
// the prompt then shows exactly what the keys they carried show when typed
// at a fresh prompt, in the order they came; so with the cancel request.
// None of the keys pressed before the window (the program's) shows. The
// speaker is silent, and the prompt answers a command.
void expect_typed_at_the_prompt(const way_out_t& way, const plan_t& plan, const std::string& context) {
    exit_run_t run = leave(way, plan);
    ASSERT_TRUE(run.left) << context << ": the program ran again or never left";
    ASSERT_EQ(run.window.struck, plan.strikes.size()) << context << ": the window ended before its strikes";
    const std::string screen = console::text();
    const bool cancel = keyboard_test_cancel() != 0;
    EXPECT_FALSE(speaker_sounding()) << context;
    EXPECT_EQ(fake::xhci().faults, std::vector<std::string>{}) << context;
    fake::key(SC_CTRL | SC_RELEASE);
    keys::press(SC_ENTER);  // whatever the keys left on the line
    expect_prompt_answers(context);

    // The same codes typed at the prompt, Ctrl held as the way's keys left it.
    fake::reload_kernel();
    start_devices();
    if (std::ranges::count(way.keys, SC_CTRL)) fake::key(SC_CTRL);
    kprint("quorvelinOS> \n> ");
    for (u8 code : run.window.typed) fake::key(code);
    EXPECT_EQ(screen, console::text()) << context;
    EXPECT_EQ(cancel, keyboard_test_cancel() != 0) << context;
}

class WayOut : public ::testing::TestWithParam<int> {
  protected:
    const keyboard_way_t way = keyboard_ways()[static_cast<size_t>(GetParam())];
    const way_window_t window = measure(way.way, way.usb);

    plan_t plan(std::vector<strike_t> strikes) const {
        return {.usb = way.usb, .strikes = std::move(strikes), .opens_after_looks = window.opens_after_looks};
    }
    std::string context(const std::vector<strike_t>& strikes) const { return way.name() + ": " + describe(strikes); }
};

// The keys struck: a letter, Enter, and C (Ctrl+C where the way's keys hold
// Ctrl down).
constexpr u8 STRUCK_KEYS[] = {KEY_X, SC_ENTER, SC_C};

// Every kind at every point, alone: each point meets each of the keys too
// (the key turns with the kind), and each kind each key.
TEST_P(WayOut, EveryKindOfInterruptAtEveryPoint) {
    ASSERT_GT(window.points, 0);
    for (int at = 0; at < window.points; at++) {
        for (int kind = 0; kind < KINDS; kind++) {
            const std::vector<strike_t> strikes = {{at, kind_t(kind), STRUCK_KEYS[(at + kind) % 3]}};
            expect_typed_at_the_prompt(way.way, plan(strikes), context(strikes));
        }
    }
}

// ---- The polls ----------------------------------------------------------------

// A program waiting for keys, with `key` pressed at one point of the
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
            window.strikes = {{at, PS2_MAKE, c.key}};
            int halts = 0;
            bool taken = false;
            m.hlt_budget = 200;
            m.on_hlt = [&] {
                halts++;
                if (halts == 1) window.opening = true;
                if (halts == 1 + WAIT_HALTS) window.open = window.opening = false;
                if (window.pressed() && !taken && c.taken()) {
                    taken = true;
                    keys::chord(SC_CTRL, SC_C);  // done: leave
                }
                fake::timer_tick();
            };
            m.on_point = [&](const volatile void*) {
                const bool before = window.pressed();
                window.at_point();
                if (!before && window.pressed() && c.key == KEY_LEFT) piece_x_at_key = piece_x();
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
            if (!window.pressed()) {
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
        window.strikes = {{at, PS2_MAKE, KEY_X}};
        window.open = true;
        fake::machine().on_point = [&](const volatile void*) { window.at_point(); };
        std::vector<char> got;
        for (int i = 0; i < 3; i++) got.push_back(keyboard_getchar());
        fake::machine().on_point = nullptr;
        if (!window.pressed()) break;
        got.push_back(keyboard_getchar());
        EXPECT_EQ(std::count(got.begin(), got.end(), static_cast<char>(KEY_X)), 1) << "key at point " << at;
    }
}

// Two interrupts at every pair of points i <= j (the same point twice
// included), in patterns that carry what one interrupt alone cannot: a key
// that goes down and up inside the window, two keys whose order must hold,
// Ctrl and C as two strikes, a key with a tick before or after it. Each
// key goes down or up on one of the three ways a key arrives (PS/2, USB
// through the controller's interrupt, USB through the tick's poll), turning
// with the points, so that every point meets every way in each pattern and
// every pair of ways meets in it.
TEST_P(WayOut, TwoInterruptsAtEveryPairOfPoints) {
    constexpr kind_t MAKE[] = {PS2_MAKE, USB_DOWN, USB_DOWN_POLLED}, RELEASE[] = {PS2_RELEASE, USB_UP, USB_UP_POLLED};
    ASSERT_GT(window.points, 0);
    for (int i = 0; i < window.points; i++) {
        for (int j = i; j < window.points; j++) {
            for (int p = 0; p < 5; p++) {
                const int a = (i + p) % 3, b = (j + p) % 3;
                const std::vector<std::vector<strike_t>> patterns = {
                    {{i, MAKE[a], KEY_X}, {j, RELEASE[a], KEY_X}}, {{i, MAKE[a], KEY_X}, {j, MAKE[b], SC_ENTER}},
                    {{i, MAKE[a], SC_CTRL}, {j, MAKE[b], SC_C}},   {{i, MAKE[a], SC_ENTER}, {j, TICK, 0}},
                    {{i, TICK, 0}, {j, MAKE[b], KEY_X}},
                };
                const auto& strikes = patterns[static_cast<size_t>(p)];
                expect_typed_at_the_prompt(way.way, plan(strikes), context(strikes));
            }
        }
    }
}

// Every pair of kinds, the first at point i and the second at j, taking the
// pairs of points in turn (all of them where they outnumber the pairs of
// kinds); the keys turn too, a release going with the key of the first.
TEST_P(WayOut, EveryPairOfKinds) {
    std::vector<std::pair<int, int>> point_pairs;
    for (int i = 0; i < window.points; i++)
        for (int j = i; j < window.points; j++) point_pairs.emplace_back(i, j);
    ASSERT_FALSE(point_pairs.empty());
    const size_t kind_pairs = KINDS * KINDS;
    for (size_t n = 0; n < std::max(kind_pairs, point_pairs.size()); n++) {
        const auto [i, j] = point_pairs[n % point_pairs.size()];
        const kind_t first = kind_t(n % kind_pairs / KINDS), second = kind_t(n % KINDS);
        const u8 key = STRUCK_KEYS[n % 3];
        const bool release = second == PS2_RELEASE || second == USB_UP || second == USB_UP_POLLED;
        const std::vector<strike_t> strikes = {{i, first, key}, {j, second, release ? key : STRUCK_KEYS[(n + 1) % 3]}};
        expect_typed_at_the_prompt(way.way, plan(strikes), context(strikes));
    }
}

// A way out's keys start another program: "art" and Enter typed in the
// window, all at one point, on each of the three ways a key arrives. Back at
// the prompt, the replayed Enter runs art inside the keyboard interrupt
// that ran tetris; Esc at art's first halt leaves it, and art's own way
// out hands back as cleanly: the prompt after art, nothing run twice.
TEST(Windows, KeysOfAWayOutStartAnotherProgramThatIsLeftCleanly) {
    const way_out_t& tetris = ways_out()[0];
    ASSERT_STREQ(tetris.name, "tetris, Ctrl+C in play");
    const struct {
        const char* name;
        kind_t make, release;
    } arrivals[] = {
        {"PS/2", PS2_MAKE, PS2_RELEASE}, {"USB", USB_DOWN, USB_UP}, {"USB, polled", USB_DOWN_POLLED, USB_UP_POLLED}};
    for (const auto& arrival : arrivals) {
        const bool usb = arrival.make != PS2_MAKE;
        const way_window_t w = measure(tetris, usb);
        for (int at = 0; at < w.points; at++) {
            plan_t plan{.usb = usb, .then = {SC_ESC}};
            for (char c : std::string("art\n")) {
                const u8 sc = c == '\n' ? SC_ENTER : keys::make_code(c);
                plan.strikes.push_back({at, arrival.make, sc});
                plan.strikes.push_back({at, arrival.release, sc});
            }
            const std::string context = std::string(arrival.name) + ", art typed at point " + std::to_string(at);
            exit_run_t run = leave(tetris, plan);
            ASSERT_TRUE(run.left) << context << ": a program ran again or never left";
            EXPECT_GE(run.halts_after, 1) << context << ": art never ran";
            EXPECT_EQ(console::text(), "quorvelinOS>\n>") << context;
            EXPECT_FALSE(speaker_sounding()) << context;
            EXPECT_EQ(keyboard_cancel_requested(), 0) << context;
            EXPECT_EQ(fake::xhci().faults, std::vector<std::string>{}) << context;
            expect_prompt_answers(context);
        }
    }
}

std::string way_test_name(const ::testing::TestParamInfo<int>& info) {
    std::string name;
    for (char c : keyboard_ways()[static_cast<size_t>(info.param)].name())
        if (std::isalnum(static_cast<unsigned char>(c))) name += c;
    return name;
}

INSTANTIATE_TEST_SUITE_P(EveryWay, WayOut, ::testing::Range(0, static_cast<int>(keyboard_ways().size())),
                         way_test_name);

}  // namespace
