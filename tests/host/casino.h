#pragma once
// Playing the casino on the fake machine: draws forced through the
// generator, a recorder of the speaker's tones, a script of keys run at the
// program's halts, and screens of expected cells to compare the cell buffer
// with.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "fake_arch.h"
#include "gamble_test_hooks.h"
#include "kernel/shell.h"
#include "keyboard.h"
#include "pit.h"
#include "screen.h"
#include "timer.h"

namespace casino {

// ---- The generator --------------------------------------------------------------

inline u64 xorshift(u64 x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

// Undoes y = x ^ (x << k) or y = x ^ (x >> k): each pass fixes k more bits.
inline u64 undo_left(u64 y, int k) {
    u64 x = y;
    for (int i = 0; i <= 64 / k; i++) x = y ^ (x << k);
    return x;
}
inline u64 undo_right(u64 y, int k) {
    u64 x = y;
    for (int i = 0; i <= 64 / k; i++) x = y ^ (x >> k);
    return x;
}

// The state from which one xorshift step (13, 7, 17) returns `output`.
inline u64 state_for_output(u64 output) { return undo_left(undo_right(undo_left(output, 17), 7), 13); }

// Makes the next two draws return `first` and `second` (neither 0, which no
// seeded generator returns): the first through the state, the second
// through the counter reading that is stirred in after the first.
inline void force_draws(u64 first, u64 second) {
    gamble_test_set_prng_state(state_for_output(first));
    fake::machine().tsc = first ^ state_for_output(second);
    fake::machine().tsc_step = 1;
}

// The first roll from case `case_id` gives `skin`: a rarity roll at the
// start of the skin's rarity range, then its place in the rarity's pool.
inline void force_winner(int case_id, int skin) {
    gamble_view_t v;
    gamble_test_view(&v);
    int rarity = v.skins[skin].rarity, first = skin;
    while (first > 0 && v.skins[first - 1].rarity == rarity) first--;
    u32 start = 0;
    for (int r = 0; r < rarity; r++) start += v.cases[case_id].drop_bp[r];
    ASSERT_GT(v.cases[case_id].drop_bp[rarity], 0) << "case " << case_id << " never gives rarity " << rarity;
    force_draws(start + 10000, static_cast<u64>(skin - first) + 27720);  // every pool size divides 27720
}

// ---- The speaker ------------------------------------------------------------------

// A stretch of sound: the divisor of timer channel 2 and the ticks at which
// it started and stopped (a new pitch while sounding starts a new tone).
struct tone_t {
    u32 divisor;
    u32 start, end;
    u32 ticks() const { return end - start; }
};

inline u32 divisor_for(u32 hz) { return PIT_INPUT_HZ / hz; }

// Follows the speaker's port writes as the program makes them: catch_up(),
// called at every halt, stamps the writes since the last call with the
// current tick.
class speaker_log {
  public:
    std::vector<tone_t> tones;

    // Only what the speaker does from now on.
    speaker_log() : seen_(fake::machine().writes.size()) {}

    void catch_up() {
        const auto& writes = fake::machine().writes;
        u32 now = get_tick();
        for (; seen_ < writes.size(); seen_++) {
            const auto& w = writes[seen_];
            if (w.port == 0x43) {
                bytes_ = 0;
            } else if (w.port == 0x42) {
                pending_ = bytes_ == 0 ? w.value : pending_ | w.value << 8;
                if (++bytes_ == 2) {
                    if (sounding_ && pending_ != divisor_) {
                        tones.back().end = now;
                        tones.push_back({pending_, now, now});
                    }
                    divisor_ = pending_;
                }
            } else if (w.port == 0x61) {
                bool on = (w.value & 3) == 3;
                if (on && !sounding_) tones.push_back({divisor_, now, now});
                if (!on && sounding_) tones.back().end = now;
                sounding_ = on;
            }
        }
    }
    bool sounding() const { return sounding_; }
    // Only the gate write turns the speaker on; its last write says whether it is.
    static bool left_silent() {
        auto gate = fake::writes_to(0x61);
        return gate.empty() || (gate.back().value & 3) == 0;
    }

  private:
    size_t seen_;
    int bytes_ = 0;
    u32 pending_ = 0, divisor_ = 0;
    bool sounding_ = false;
};

// ---- Keys -----------------------------------------------------------------------

constexpr u8 KEY_1 = 0x02, KEY_2 = 0x03, KEY_3 = 0x04, KEY_4 = 0x05, KEY_Q = 0x10, KEY_R = 0x13, KEY_I = 0x17,
             KEY_A = 0x1E, KEY_ALT = 0x38, KEY_F1 = 0x3B;

inline void ctrl_c() {
    fake::key(SC_CTRL);
    fake::key(SC_C);
    fake::key(SC_C | SC_RELEASE);
    fake::key(SC_CTRL | SC_RELEASE);
}

// Whether the keyboard is back in line mode: a key there is not kept for
// polling (it goes to the line editor instead).
inline bool line_mode() {
    keyboard_poll_scancode();
    fake::key(KEY_A);
    bool raw = keyboard_poll_scancode() != 0;
    fake::key(KEY_A | SC_RELEASE);
    return !raw;
}

// ---- The screen -----------------------------------------------------------------

inline std::string text_at(int col, int row, int len) {
    std::string s;
    for (int i = 0; i < len; i++) s += static_cast<char>(char_at(col + i, row));
    return s;
}

inline bool row_has(int row, const std::string& text) {
    std::string r;
    for (int c = 0; c < VGA_WIDTH; c++) r += static_cast<char>(char_at(c, row));
    return r.find(text) != std::string::npos;
}

// A whole screen of cells, to build the one expected and compare.
struct cells_t {
    u8 ch[VGA_HEIGHT][VGA_WIDTH];
    u8 attr[VGA_HEIGHT][VGA_WIDTH];

    static cells_t blank() {
        cells_t c;
        c.fill(0, 0, VGA_WIDTH, VGA_HEIGHT, ' ', 0x0F);
        return c;
    }
    static cells_t screen() {
        cells_t c;
        for (int r = 0; r < VGA_HEIGHT; r++)
            for (int col = 0; col < VGA_WIDTH; col++) {
                c.ch[r][col] = char_at(col, r);
                c.attr[r][col] = attr_at(col, r);
            }
        return c;
    }
    cells_t& text(int col, int row, const std::string& s, u8 a) {
        for (size_t i = 0; i < s.size() && col + static_cast<int>(i) < VGA_WIDTH; i++) {
            ch[row][col + i] = static_cast<u8>(s[i]);
            attr[row][col + i] = a;
        }
        return *this;
    }
    cells_t& fill(int col, int row, int w, int h, char c, u8 a) {
        for (int r = row; r < row + h; r++)
            for (int x = col; x < col + w; x++) {
                ch[r][x] = static_cast<u8>(c);
                attr[r][x] = a;
            }
        return *this;
    }
};

// The differing cells, at most a dozen, as "(col,row) 'c'/0xAA want 'd'/0xBB";
// empty when the screens agree.
inline std::string diff(const cells_t& got, const cells_t& want) {
    std::ostringstream out;
    int shown = 0, total = 0;
    for (int r = 0; r < VGA_HEIGHT; r++)
        for (int c = 0; c < VGA_WIDTH; c++)
            if (got.ch[r][c] != want.ch[r][c] || got.attr[r][c] != want.attr[r][c]) {
                if (shown++ < 12)
                    out << "(" << c << "," << r << ") '" << got.ch[r][c] << "'/0x" << std::hex << int(got.attr[r][c])
                        << " want '" << want.ch[r][c] << "'/0x" << int(want.attr[r][c]) << std::dec << "\n";
                total++;
            }
    if (total > shown) out << "... " << total << " cells differ\n";
    return out.str();
}

// ---- A session at the casino ---------------------------------------------------------

// What happens at the program's halts: each halt lets one timer tick pass,
// then performs the next step of the script if its moment has come (one
// step per halt, so that two keys never share one poll).
struct step_t {
    std::string what;
    std::function<bool()> when;
    std::function<void()> act;
};

class session {
  public:
    speaker_log speaker;
    std::vector<step_t> steps;
    // Called at every halt before the tick, with the speaker caught up: for
    // looking at the screen while the program waits.
    std::function<void()> observe;

    session& then(std::string what, std::function<bool()> when, std::function<void()> act) {
        steps.push_back({std::move(what), std::move(when), std::move(act)});
        return *this;
    }
    session& press(std::string what, std::function<bool()> when, u8 sc) {
        return then(std::move(what), std::move(when), [sc] { fake::key(sc); });
    }

    // Runs the casino until it returns; every step must have happened.
    void run() {
        fake::machine().on_hlt = [this] {
            speaker.catch_up();
            if (observe) observe();
            fake::timer_tick();
            if (next_ < steps.size() && steps[next_].when()) steps[next_++].act();
        };
        shell_run_program(gamble_run);
        speaker.catch_up();
        fake::machine().on_hlt = nullptr;
        for (size_t i = next_; i < steps.size(); i++) ADD_FAILURE() << "step never came: " << steps[i].what;
    }

  private:
    size_t next_ = 0;
};

// Moments of the casino, told by its screens and the speaker.
inline bool menu() { return row_has(0, "== QUORVELIN CASINO =="); }
inline bool page() { return row_has(0, "== INVENTORY =="); }
inline bool opening() { return row_has(0, "OPENING "); }
inline bool reveal_texts() { return row_has(24, "added to inventory  -  press any key to continue"); }
// The reveal is over and the casino waits for a key.
inline std::function<bool()> waiting(const session& s) {
    return [&s] { return reveal_texts() && !s.speaker.sounding(); };
}
inline std::function<bool()> always() {
    return [] { return true; };
}
// The n-th halt from the one after the previous step.
inline std::function<bool()> after_halts(int n) {
    return [n]() mutable { return --n <= 0; };
}

// Everything that must hold once the casino has returned: silence, the line
// editor back and no Ctrl+C left over.
inline void expect_left_cleanly() {
    EXPECT_TRUE(speaker_log::left_silent());
    EXPECT_EQ(keyboard_cancel_requested(), 0);
    EXPECT_TRUE(line_mode());
}

inline gamble_view_t view() {
    gamble_view_t v;
    gamble_test_view(&v);
    return v;
}

}  // namespace casino
