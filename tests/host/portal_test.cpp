// The song player: its lyric box and picture panel, the playback loop over
// small songs of the tests' own (timed by the fake tick, heard through the
// speaker's port writes), Ctrl+C, the shell's "portal", and the real song's
// data against every rule the player relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "console.h"
#include "devices.h"
#include "fake_arch.h"
#include "isr.h"
#include "kernel/portal.h"
#include "kernel/shell.h"
#include "keyboard.h"
#include "portal_test_hooks.h"
#include "screen.h"
#include "timer.h"
#include "timer_test_hooks.h"

namespace {

constexpr u32 PIT_HZ = 1193180;

// The divisor the speaker driver programs for a pitch; 0 stands for silence.
u32 divisor(u32 freq) {
    if (freq == 0) return 0;
    u32 d = PIT_HZ / freq;
    return d > 0xFFFF ? 0xFFFF : (d == 0 ? 1 : d);
}

// One speaker call: at which tick, and the divisor it left sounding (0: the
// gates were closed).
struct sound_t {
    u32 tick;
    u32 divisor;
    bool operator==(const sound_t&) const = default;
};

std::ostream& operator<<(std::ostream& os, const sound_t& s) {
    return os << "{tick " << s.tick << ", " << (s.divisor ? PIT_HZ / s.divisor : 0) << " Hz}";
}

sound_t tone(u32 tick, u32 freq) { return {tick, divisor(freq)}; }

// Reads the speaker back from the port writes: a command 0xB6 and two bytes
// to port 0x42 set the divisor, and each write to port 0x61 ends one call of
// the driver (the fake port reads 0, so even a tone already sounding writes
// the gates again). sync() takes the writes made since the last call, all
// at the current tick; the hooks call it before the tick moves on.
class SpeakerRecorder {
  public:
    // Ticks are counted from here.
    void start() {
        seen_ = fake::machine().writes.size();
        base_ = get_tick();
    }
    void sync() {
        const auto& writes = fake::machine().writes;
        for (; seen_ < writes.size(); seen_++) {
            const auto& w = writes[seen_];
            if (w.port == 0x43 && w.value == 0xB6) {
                low_next_ = true;
            } else if (w.port == 0x42) {
                div_ = low_next_ ? w.value : (div_ | w.value << 8);
                low_next_ = false;
            } else if (w.port == 0x61) {
                calls.push_back({get_tick() - base_, (w.value & 3) == 3 ? div_ : 0});
            }
        }
    }
    std::vector<sound_t> calls;

  private:
    size_t seen_ = 0;
    u32 base_ = 0;
    u32 div_ = 0;
    bool low_next_ = false;
};

// The box and panel as text: rows of 36 and 40 characters.
std::string box_row(int r) { return console::row(3 + r).substr(2, 36); }
std::string panel_row(int r) { return console::row(3 + r).substr(39, 40); }
std::string trimmed(std::string s) { return s.erase(s.find_last_not_of(' ') + 1); }
std::string box_text() {
    std::string all;
    for (int r = 0; r < 20; r++) all += trimmed(box_row(r)) + "|";
    return all.erase(all.find_last_not_of('|') + 1);
}

constexpr note_t NO_NOTES[] = {{0, 0}};
constexpr lyric_t NO_LYRICS[] = {{0, nullptr, 0}};
constexpr art_frame_t NO_FRAMES[] = {{0, nullptr}};

class Portal : public ::testing::Test {
  protected:
    void SetUp() override {
        start_devices();
        recorder.start();
        // Each halt and each busy wait lets one tick pass unless a test says
        // otherwise; every_pass runs first, at the tick that is ending.
        fake::machine().on_hlt = [this] { end_of_pass(); };
        fake::machine().on_spin = [this] { end_of_pass(); };
    }
    // For the next case of a table: a new recording, halts counted from 0.
    void next_case() {
        recorder = SpeakerRecorder{};
        recorder.start();
        fake::machine().halts = 0;
    }
    void end_of_pass() {
        recorder.sync();
        if (every_pass) every_pass();
        fake::timer_tick();
    }
    // Plays the tables and returns the tick at which the player returned,
    // counted from its start.
    u32 play(const note_t* melody, const note_t* bass = NO_NOTES, const lyric_t* lyrics = NO_LYRICS,
             const art_frame_t* frames = NO_FRAMES) {
        u32 start = get_tick();
        portal_test_play(melody, bass, lyrics, frames);
        recorder.sync();
        return get_tick() - start;
    }
    // After the player: sound off, raw mode off (a key is no longer kept
    // for polling), no cancel request left.
    void expect_clean_exit() {
        ASSERT_FALSE(recorder.calls.empty());
        EXPECT_EQ(recorder.calls.back().divisor, 0u) << "the speaker was left sounding";
        EXPECT_EQ(keyboard_cancel_requested(), 0);
        fake::key(0x1E | SC_RELEASE);
        EXPECT_EQ(keyboard_poll_scancode(), 0) << "raw mode is still on";
    }
    SpeakerRecorder recorder;
    std::function<void()> every_pass;
};

// Cell (col, row) of the screen holds c.
void expect_cell(int col, int row, char c, const std::string& what) {
    EXPECT_EQ(char_at(col, row), static_cast<u8>(c)) << what << " at (" << col << ", " << row << ")";
}

// Fills the screen with the marker '#': a stray write or an oversized clear
// outside the box or panel then shows.
void fill_with_markers() { fill_rect(0, 0, VGA_WIDTH, VGA_HEIGHT, '#', 0x0F); }
bool in_box(int c, int r) { return c >= 2 && c <= 37 && r >= 3 && r <= 22; }
bool in_panel(int c, int r) { return c >= 39 && c <= 78 && r >= 3 && r <= 22; }
void expect_markers_outside(bool (*inside)(int, int), const std::string& what) {
    for (int r = 0; r < VGA_HEIGHT; r++)
        for (int c = 0; c < VGA_WIDTH; c++)
            if (!inside(c, r)) expect_cell(c, r, '#', what);
}

}  // namespace

// ---- Lyric box and picture panel --------------------------------------------

TEST_F(Portal, LyricBoxWrapsFullRowsAndStartsOverWhenFull) {
    const struct {
        u32 col, row;
        char c;
        u32 col_after, row_after;
        int written_col, written_row;  // -1: nothing written
        bool cleared;
    } cases[] = {
        {0, 0, 'a', 1, 0, 2, 3, false},
        {35, 0, 'b', 36, 0, 37, 3, false},  // the 36th column: the row is now full
        {36, 0, 'c', 1, 1, 2, 4, false},    // a full row wraps before writing
        {36, 0, '\n', 0, 1, -1, -1, false},
        {12, 18, '\n', 0, 19, -1, -1, false},
        {35, 19, 'd', 36, 19, 37, 22, false},  // the last cell of the box
        {12, 19, '\n', 0, 0, -1, -1, true},    // a newline off the bottom clears
        {36, 19, 'e', 1, 0, 2, 3, true},       // so does a wrap off the bottom, then writes
    };
    for (const auto& c : cases) {
        std::string what = "'" + std::string(1, c.c == '\n' ? '/' : c.c) + "' at (" + std::to_string(c.col) + ", " +
                           std::to_string(c.row) + ")";
        fill_with_markers();
        portal_test_set_box_position(c.col, c.row);
        portal_test_putc(c.c);
        EXPECT_EQ(portal_test_box_col(), c.col_after) << what;
        EXPECT_EQ(portal_test_box_row(), c.row_after) << what;
        for (int r = 3; r <= 22; r++)
            for (int col = 2; col <= 37; col++) {
                bool written = col == c.written_col && r == c.written_row;
                char want = written ? c.c : (c.cleared ? ' ' : '#');
                expect_cell(col, r, want, what);
                if (written || c.cleared) EXPECT_EQ(attr_at(col, r), 0x0F) << what << " attribute";
            }
        expect_markers_outside(in_box, what);
    }
}

TEST_F(Portal, TypedTextFillsTheBoxRowByRow) {
    // 36 characters fill a row; the 37th starts the next.
    portal_test_set_box_position(0, 0);
    std::string text = std::string(36, 'x') + "y";
    for (char c : text) portal_test_putc(c);
    EXPECT_EQ(box_text(), std::string(36, 'x') + "|y");
    // Pieces without a newline between them continue the row.
    portal_test_putc('\n');
    for (char c : std::string("ab")) portal_test_putc(c);
    for (char c : std::string("cd\n")) portal_test_putc(c);
    EXPECT_EQ(box_text(), std::string(36, 'x') + "|y|abcd");
    // Down to row 20: the box is wiped and typing starts at its top.
    for (int i = 0; i < 17; i++) portal_test_putc('\n');
    EXPECT_EQ(portal_test_box_row(), 0u);
    EXPECT_EQ(box_text(), "");
    for (char c : std::string("zz")) portal_test_putc(c);
    EXPECT_EQ(box_text(), "zz");
}

TEST_F(Portal, PicturesAreCutToThePanel) {
    std::string line41 = std::string(40, 'L') + "!";
    std::string lines21;
    for (int i = 0; i < 21; i++) lines21 += std::string(1, static_cast<char>('a' + i)) + "\n";
    const struct {
        std::string art;
        std::vector<std::string> panel;  // the top rows; the rest blank
    } cases[] = {
        {line41 + "\nnext\n", {std::string(40, 'L'), "next"}},  // the 41st character is skipped
        {lines21, {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p", "q", "r", "s", "t"}},
        {"\n\n  x\nno newline at the end", {"", "", "  x", "no newline at the end"}},
        {"", {}},
        {std::string(20, '\n') + "below", {}},  // a 21st line after twenty blank ones
    };
    for (const auto& c : cases) {
        fill_with_markers();
        portal_test_art_draw(c.art.c_str());
        for (int r = 0; r < 20; r++) {
            std::string want = r < static_cast<int>(c.panel.size()) ? c.panel[r] : "";
            EXPECT_EQ(panel_row(r), want + std::string(40 - want.size(), ' ')) << "row " << r << " of " << c.art;
        }
        expect_markers_outside(in_panel, c.art);  // column 79 and row 23 among them
    }
}

// ---- Playback ---------------------------------------------------------------

TEST_F(Portal, DrawsTheChromeAndTintsTheWholeScreenOnEveryPass) {
    constexpr note_t melody[] = {{440, 50}, {0, 0}};
    constexpr lyric_t lyrics[] = {{0, "abc", 10}, {0, nullptr, 0}};
    constexpr art_frame_t frames[] = {{0, "P\n Q\n"}, {0, nullptr}};
    kprint("left over from the shell");
    // At the end of each pass only what that pass typed may still be white.
    std::vector<int> untinted;
    every_pass = [&] {
        int n = 0;
        for (int i = 1; i < SCREEN_BYTES; i += 2) n += screen_cells()[i] != 0x06;
        untinted.push_back(n);
    };
    play(melody, NO_NOTES, lyrics, frames);
    EXPECT_EQ(untinted, (std::vector<int>{1, 1, 1, 0, 0}));  // a, b, c typed in white

    const std::string bar = "|" + std::string(37, ' ') + "|" + std::string(40, ' ') + "|";
    std::vector<std::string> want(25, bar);
    want[0] = std::string(25, ' ') + "  == APERTURE SCIENCE ==  " + std::string(29, ' ');
    want[1] = want[23] = std::string(80, '-');
    want[2] = "| Test Assessment Report" + std::string(14, ' ') + "| GLaDOS" + std::string(33, ' ') + "|";
    want[3] = "| abc" + std::string(33, ' ') + "|P" + std::string(39, ' ') + "|";
    want[4] = "|" + std::string(37, ' ') + "| Q" + std::string(38, ' ') + "|";
    want[24] = std::string(27, ' ') + "  [ Ctrl+C to exit ]  " + std::string(31, ' ');
    for (int r = 0; r < 25; r++) EXPECT_EQ(console::row(r), want[r]) << "row " << r;
    // The last pass tinted everything: the chrome shows in brown.
    for (int i = 1; i < SCREEN_BYTES; i += 2) ASSERT_EQ(screen_cells()[i], 0x06) << "cell " << i / 2;
}

TEST_F(Portal, ARestInOneVoiceLetsTheOtherSoundAndRestsInBothSilence) {
    // Ticks: melody A 0-2, rest 3-7, A' 8-9; bass rest 0-2, B 3-6, rest 7,
    // then ended. Neither overlaps, so every pass halts for one tick.
    constexpr note_t melody[] = {{440, 30}, {0, 30}, {0, 20}, {880, 20}, {0, 0}};
    constexpr note_t bass[] = {{0, 30}, {220, 40}, {0, 10}, {0, 0}};
    EXPECT_EQ(play(melody, bass), 10u);
    const std::vector<sound_t> expected = {
        tone(0, 440), tone(1, 440), tone(2, 440),                // melody alone, set again each pass
        tone(3, 220), tone(4, 220), tone(5, 220), tone(6, 220),  // bass alone
        tone(7, 0),                                              // both rest
        tone(8, 880), tone(9, 880),                              // the bass has ended
        tone(10, 0),  tone(10, 0),                               // both ended; the exit stops it again
    };
    EXPECT_EQ(recorder.calls, expected);
    EXPECT_EQ(fake::machine().halts, 10);
    expect_clean_exit();
}

// Notes and typed characters are timed by the ticks since they started: a
// song during which the counter wraps sounds and types as any other.
TEST_F(Portal, TimingAcrossTheWrapOfTheTick) {
    constexpr note_t melody[] = {{440, 30}, {0, 30}, {0, 20}, {880, 20}, {0, 0}};
    constexpr note_t bass[] = {{0, 30}, {220, 40}, {0, 10}, {0, 0}};
    constexpr lyric_t lyrics[] = {{0, "abc", 20}, {0, nullptr, 0}};
    std::vector<sound_t> from_zero;
    std::vector<std::string> box, box_from_zero;
    every_pass = [&] { box.push_back(box_text()); };
    for (u32 start : {0u, 0xFFFFFFFBu, 0xFFFFFFFFu}) {
        timer_test_set_tick(start);
        next_case();
        box.clear();
        EXPECT_EQ(play(melody, bass, lyrics), 10u) << "from tick " << start;
        if (start == 0) {
            from_zero = recorder.calls;
            box_from_zero = box;
        }
        EXPECT_EQ(recorder.calls, from_zero) << "from tick " << start;
        EXPECT_EQ(box, box_from_zero) << "from tick " << start;
    }
}

TEST_F(Portal, BothVoicesShareTheSpeakerPassByPassMelodyFirst) {
    // Three busy waits to a tick. The loop must not halt while both sound.
    int spins = 0;
    fake::machine().on_spin = [&] {
        recorder.sync();
        if (++spins % 3 == 0) fake::timer_tick();
    };
    constexpr u32 M = 440, B = 110;
    const struct {
        const char* name;
        std::vector<note_t> melody, bass;
        u32 before;                 // who sounds alone before both do (0: nobody)
        u32 both_from, both_until;  // the ticks in which both sound
        u32 after, end;             // who sounds alone after, until the end
    } cases[] = {
        {"together from the start", {{M, 100}, {0, 0}}, {{B, 60}, {0, 0}}, 0, 0, 6, M, 10},
        {"the melody joins the bass", {{0, 30}, {M, 50}, {0, 0}}, {{B, 100}, {0, 0}}, B, 3, 8, B, 10},
    };
    for (const auto& c : cases) {
        next_case();
        EXPECT_EQ(play(c.melody.data(), c.bass.data()), c.end) << c.name;
        std::vector<sound_t> expected;
        for (u32 t = 0; t < c.both_from; t++) expected.push_back(tone(t, c.before));
        int turn = 0;
        for (u32 t = c.both_from; t < c.both_until; t++)
            for (int k = 0; k < 3; k++) expected.push_back(tone(t, turn++ % 2 ? B : M));
        for (u32 t = c.both_until; t < c.end; t++) expected.push_back(tone(t, c.after));
        expected.push_back(tone(c.end, 0));
        expected.push_back(tone(c.end, 0));
        EXPECT_EQ(recorder.calls, expected) << c.name;
        EXPECT_EQ(fake::machine().halts, static_cast<long>(c.both_from + c.end - c.both_until)) << c.name;
    }
}

TEST_F(Portal, ALatePassDelaysTheRestOfThatVoice) {
    // Busy waits of two ticks: a note ending on an odd tick is only seen
    // one tick late, and the next note is timed from then, not from when
    // the last one should have ended.
    fake::machine().on_spin = [&] {
        recorder.sync();
        fake::timer_tick(2);
    };
    constexpr note_t melody[] = {{440, 30}, {660, 30}, {0, 0}};
    constexpr note_t bass[] = {{110, 100}, {0, 0}};
    EXPECT_EQ(play(melody, bass), 10u);
    const std::vector<sound_t> expected = {
        tone(0, 440), tone(2, 110),  // A due to end at tick 3
        tone(4, 660), tone(6, 110),  // E from tick 4, due to end at 7
        tone(8, 110),                // the bass alone from tick 8, halting
        tone(9, 110), tone(10, 0),  tone(10, 0),
    };
    EXPECT_EQ(recorder.calls, expected);
}

TEST_F(Portal, LyricsTypeOnTheirBeatsAndALateOneFinishesTheLastAtOnce) {
    // Melody notes start at ticks 0, 15 and 25; the song ends at 30.
    constexpr note_t melody[] = {{440, 150}, {440, 100}, {440, 50}, {0, 0}};
    constexpr lyric_t lyrics[] = {
        {0, "abcdef", 0},  // the default 60 ms: a character every 6 ticks
        {1, "XY\n", 10},   // starts before "def" is out
        {2, "z", 20},
        {0, nullptr, 0},
    };
    std::vector<std::string> box;  // what the box shows at the end of each tick
    every_pass = [&] { box.push_back(box_text()); };
    EXPECT_EQ(play(melody, NO_NOTES, lyrics), 30u);
    ASSERT_EQ(box.size(), 30u);
    const struct {
        u32 from, to;
        std::string text;
    } expected[] = {
        {0, 5, "a"},          {6, 11, "ab"},        {12, 14, "abc"},
        {15, 15, "abcdefX"},  // the rest of the first text, then the new one's first
        {16, 16, "abcdefXY"}, {17, 24, "abcdefXY"}, {25, 29, "abcdefXY|z"},
    };
    for (const auto& e : expected)
        for (u32 t = e.from; t <= e.to; t++) EXPECT_EQ(box[t], e.text) << "tick " << t;
    EXPECT_EQ(portal_test_box_row(), 1u);  // the newline came after Y
}

TEST_F(Portal, LyricsAndPicturesAreTakenOnlyOnTheirExactBeat) {
    // Melody notes of 2 ticks: beat n starts at tick 2n.
    constexpr note_t melody[] = {{440, 20}, {440, 20}, {440, 20}, {440, 20}, {440, 20}, {0, 0}};
    // A record whose beat has passed is never taken and holds back the rest.
    constexpr lyric_t lyrics[] = {{1, "L", 10}, {1, "never", 10}, {3, "held back", 10}, {0, nullptr, 0}};
    constexpr art_frame_t frames[] = {
        {0, "first\n"}, {2, "second\n"}, {1, "never\n"}, {4, "held back\n"}, {0, nullptr}};
    std::vector<std::string> panel, box;
    every_pass = [&] {
        panel.push_back(trimmed(panel_row(0)));
        box.push_back(box_text());
    };
    EXPECT_EQ(play(melody, NO_NOTES, lyrics, frames), 10u);
    EXPECT_EQ(panel, (std::vector<std::string>{"first", "first", "first", "first", "second", "second", "second",
                                               "second", "second", "second"}));
    EXPECT_EQ(box, (std::vector<std::string>{"", "", "L", "L", "L", "L", "L", "L", "L", "L"}));
}

TEST_F(Portal, EndsByItselfOnceBothVoicesHaveEndedAndTheTextIsOut) {
    constexpr note_t short_melody[] = {{440, 50}, {0, 0}};
    constexpr note_t long_melody[] = {{440, 50}, {0, 40}, {660, 30}, {0, 0}};
    constexpr note_t short_bass[] = {{110, 20}, {0, 0}};
    constexpr note_t long_bass[] = {{0, 40}, {110, 80}, {0, 0}};
    constexpr lyric_t long_text[] = {{0, "twelve chars", 10}, {0, nullptr, 0}};
    const struct {
        const char* name;
        const note_t *melody, *bass;
        const lyric_t* lyrics;
        u32 end;
    } cases[] = {
        {"the melody lasts longer", long_melody, short_bass, NO_LYRICS, 12},
        {"the bass lasts longer", short_melody, long_bass, NO_LYRICS, 12},
        {"the text outlasts both", short_melody, short_bass, long_text, 12},  // 12 characters, then its end
        {"nothing to play", NO_NOTES, NO_NOTES, NO_LYRICS, 0},
    };
    for (const auto& c : cases) {
        next_case();
        EXPECT_EQ(play(c.melody, c.bass, c.lyrics), c.end) << c.name;
        expect_clean_exit();
    }
}

TEST_F(Portal, CtrlCSilencesTheSpeakerInTheNextPassAndOtherKeysDoNothing) {
    constexpr note_t melody[] = {{440, 10000}, {0, 0}};
    constexpr note_t bass_resting[] = {{0, 10000}, {0, 0}};
    constexpr note_t bass_sounding[] = {{110, 10000}, {0, 0}};
    const struct {
        const char* name;
        const note_t* bass;
    } cases[] = {{"melody alone, halting", bass_resting}, {"both voices, busy waiting", bass_sounding}};
    for (const auto& c : cases) {
        next_case();
        size_t calls_at_key = 0;
        u32 key_tick = 0;
        every_pass = [&] {
            if (recorder.calls.size() == 4) {
                // Keys the player never reads: the song goes on and nothing
                // reaches the shell.
                for (u8 sc : {u8{0x10}, SC_ESC, SC_ENTER, SC_SPACE}) {
                    fake::key(sc);
                    fake::key(sc | SC_RELEASE);
                }
            }
            if (recorder.calls.size() == 8 && calls_at_key == 0) {
                fake::key(SC_CTRL);
                fake::key(SC_C);
                calls_at_key = recorder.calls.size();
                key_tick = recorder.calls.back().tick;
            }
        };
        play(melody, c.bass);
        ASSERT_EQ(calls_at_key, 8u) << c.name;
        // The next pass leaves at once; the exit stops the speaker, in the
        // tick after the key.
        ASSERT_EQ(recorder.calls.size(), 9u) << c.name;
        EXPECT_EQ(recorder.calls[8], (sound_t{key_tick + 1, 0})) << c.name;
        for (size_t i = 0; i < 8; i++) EXPECT_NE(recorder.calls[i].divisor, 0u) << c.name << ", call " << i;
        fake::key(SC_CTRL | SC_RELEASE);
        expect_clean_exit();
        every_pass = nullptr;
    }
}

TEST_F(Portal, TheShellCommandPlaysTheSongUntilCtrlC) {
    kprint("> ");
    for (u8 sc : {u8{0x19}, u8{0x18}, u8{0x13}, u8{0x14}, u8{0x1E}, u8{0x26}}) {  // p o r t a l
        fake::key(sc);
        fake::key(sc | SC_RELEASE);
    }
    std::string title, first_row;
    u32 start = get_tick();
    every_pass = [&] {
        if (get_tick() - start != 300) return;
        title = console::row(0);
        first_row = trimmed(box_row(0));
        fake::key(SC_CTRL);
        fake::key(SC_C);
    };
    fake::key(SC_ENTER);  // runs the song inside the keyboard interrupt
    recorder.sync();
    fake::key(SC_ENTER | SC_RELEASE);
    fake::key(SC_CTRL | SC_RELEASE);
    EXPECT_EQ(trimmed(title), std::string(25, ' ') + "  == APERTURE SCIENCE ==");
    std::string first_text = still_alive_lyrics[0].text;
    EXPECT_EQ(first_row + "\n", first_text.substr(0, first_row.size()) + "\n") << "the first lyric is being typed";
    EXPECT_FALSE(first_row.empty());
    ASSERT_FALSE(recorder.calls.empty());
    EXPECT_EQ(recorder.calls.front(), tone(0, still_alive_notes[0].freq_hz));
    EXPECT_EQ(recorder.calls.back(), tone(301, 0));
    EXPECT_EQ(console::text(), "quorvelinOS>\n>");
    EXPECT_EQ(keyboard_cancel_requested(), 0);
}

// ---- The song ---------------------------------------------------------------

namespace {

template <class T, class End>
size_t records_before(const T* table, End is_end) {
    size_t n = 0;
    while (!is_end(table[n])) {
        if (++n > 100000) {
            ADD_FAILURE() << "no terminator in the first 100000 records";
            break;
        }
    }
    return n;
}

bool note_end(const note_t& n) { return n.duration_ms == 0; }

// ms_to_ticks as the player counts: at least one tick.
u32 ticks(u32 ms) { return ms == 0 ? 1 : (ms + 9) / 10; }

// The tick (from the start) at which each melody note starts when every
// pass comes on its tick; one more entry: the end of the melody.
std::vector<u32> beat_ticks() {
    std::vector<u32> at = {0};
    for (const note_t* n = still_alive_notes; n->duration_ms; n++) at.push_back(at.back() + ticks(n->duration_ms));
    return at;
}

u32 voice_ticks(const note_t* voice) {
    u32 t = 0;
    for (; voice->duration_ms; voice++) t += ticks(voice->duration_ms);
    return t;
}

const char* const pictures[] = {art_empty,     art_aperture,  art_radiation,  art_atom, art_heart, art_fire,
                                art_checkmark, art_explosion, art_black_mesa, art_cake, art_glados};

// The panel a picture that fits leaves: its lines, padded to 20 x 40.
std::vector<std::string> panel_of(const char* art) {
    std::vector<std::string> rows;
    std::string line;
    for (const char* p = art; *p; p++) {
        if (*p == '\n') {
            rows.push_back(line + std::string(40 - std::min<size_t>(40, line.size()), ' '));
            line.clear();
        } else {
            line += *p;
        }
    }
    rows.resize(20, std::string(40, ' '));
    return rows;
}

}  // namespace

TEST(PortalSong, KeepsEveryRuleOfItsFormat) {
    size_t melody_n = records_before(still_alive_notes, note_end);
    size_t bass_n = records_before(still_alive_bass, note_end);
    size_t lyric_n = records_before(still_alive_lyrics, [](const lyric_t& l) { return l.text == nullptr; });
    size_t frame_n = records_before(still_alive_frames, [](const art_frame_t& f) { return f.art == nullptr; });
    ASSERT_GT(melody_n, 0u);
    ASSERT_GT(bass_n, 0u);
    ASSERT_GT(lyric_n, 0u);
    ASSERT_GT(frame_n, 0u);

    // Pitches the speaker can make (0 is a rest): below 19 Hz the divisor
    // would not fit the timer's 16 bits.
    for (const note_t* voice : {still_alive_notes, still_alive_bass})
        for (const note_t* n = voice; n->duration_ms; n++)
            EXPECT_TRUE(n->freq_hz == 0 || (n->freq_hz >= 19 && n->freq_hz <= 20000))
                << n->freq_hz << " Hz at record " << n - voice;

    // Lyrics: beats rising strictly, each a melody note; 1 to 35 printable
    // characters, a newline only at the end; pieces sharing a row fit it.
    std::vector<u32> at = beat_ticks();
    size_t row_len = 0;
    for (size_t i = 0; i < lyric_n; i++) {
        const lyric_t& l = still_alive_lyrics[i];
        std::string text = l.text;
        SCOPED_TRACE("lyric " + std::to_string(i) + " \"" + text + "\"");
        if (i > 0) EXPECT_GT(l.beat_index, still_alive_lyrics[i - 1].beat_index);
        EXPECT_LT(l.beat_index, melody_n);
        EXPECT_GE(text.size(), 1u);
        EXPECT_LE(text.size(), 35u);
        for (size_t k = 0; k < text.size(); k++)
            EXPECT_TRUE(text[k] == '\n' ? k == text.size() - 1 : (text[k] >= 0x20 && text[k] <= 0x7E))
                << "character " << k;
        row_len = text.back() == '\n' ? 0 : row_len + text.size();
        EXPECT_LE(row_len, 36u) << "the row would wrap";
        // Typed out (and ended) before the next piece starts: nothing is
        // rushed out at once.
        if (i + 1 < lyric_n && still_alive_lyrics[i + 1].beat_index < melody_n && l.beat_index < melody_n) {
            u32 per_char = ticks(l.char_ms ? l.char_ms : 60);
            EXPECT_LE(at[l.beat_index] + text.size() * per_char, at[still_alive_lyrics[i + 1].beat_index]);
        }
    }

    // Frames: art_empty first at beat 0, beats rising strictly, each a
    // melody note, every picture one of the eleven.
    EXPECT_EQ(still_alive_frames[0].art, art_empty);
    EXPECT_EQ(still_alive_frames[0].beat_index, 0u);
    for (size_t i = 0; i < frame_n; i++) {
        const art_frame_t& f = still_alive_frames[i];
        if (i > 0) EXPECT_GT(f.beat_index, still_alive_frames[i - 1].beat_index) << "frame " << i;
        EXPECT_LT(f.beat_index, melody_n) << "frame " << i;
        EXPECT_NE(std::find(std::begin(pictures), std::end(pictures), f.art), std::end(pictures)) << "frame " << i;
    }

    // Pictures: up to 20 lines of at most 40 characters, each ended by a
    // newline; the empty one is 20 newlines.
    EXPECT_EQ(std::string(art_empty), std::string(20, '\n'));
    for (const char* art : pictures) {
        std::string s = art;
        SCOPED_TRACE(s);
        ASSERT_FALSE(s.empty());
        EXPECT_EQ(s.back(), '\n');
        size_t lines = 0, start = 0;
        for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1) {
            lines++;
            EXPECT_LE(nl - start, 40u) << "line " << lines;
        }
        EXPECT_LE(lines, 20u);
    }

    // Two to three minutes, both voices ending together.
    u32 melody_ticks = voice_ticks(still_alive_notes), bass_ticks = voice_ticks(still_alive_bass);
    EXPECT_GE(melody_ticks, 120u * 100);
    EXPECT_LE(melody_ticks, 180u * 100);
    EXPECT_EQ(melody_ticks, bass_ticks);
}

TEST(PortalSong, VoicesThatBothSoundChangeNotesTogether) {
    // While both voices sound the loop busy-waits, and a note ending
    // during a wait is only seen at the next pass; the voice is timed on
    // from there. If the other voice changes in that same pass, both are
    // late alike and stay together; otherwise one falls behind for good.
    // The song is written so that this never happens.
    struct span_t {
        u32 start, end, freq;
    };
    auto spans = [](const note_t* voice) {
        std::vector<span_t> out;
        u32 t = 0;
        for (; voice->duration_ms; voice++, t = out.back().end)
            out.push_back({t, t + ticks(voice->duration_ms), voice->freq_hz});
        return out;
    };
    auto melody = spans(still_alive_notes), bass = spans(still_alive_bass);
    auto sounding_before = [](const std::vector<span_t>& v, u32 t) {
        for (const auto& s : v)
            if (s.start < t && t <= s.end) return s.freq != 0;
        return false;
    };
    auto ends_at = [](const std::vector<span_t>& v, u32 t) {
        return std::any_of(v.begin(), v.end(), [t](const span_t& s) { return s.end == t; });
    };
    for (const auto* voice : {&melody, &bass})
        for (const auto& s : *voice)
            if (sounding_before(melody, s.end) && sounding_before(bass, s.end))
                EXPECT_TRUE(ends_at(melody, s.end) && ends_at(bass, s.end))
                    << "at tick " << s.end << " only the " << (voice == &melody ? "melody" : "bass") << " changes";
}

TEST_F(Portal, TheSongPlaysToItsEndByItself) {
    // Every pass on its own tick: the song then keeps the time its data
    // adds up to, and each picture comes on its beat.
    u32 start = get_tick();
    std::vector<std::pair<u32, std::vector<std::string>>> pictures_shown;
    std::string last_seen;  // the panel's characters, to notice a change cheaply
    every_pass = [&] {
        std::string seen;
        for (int r = 3; r <= 22; r++)
            for (int c = 39; c <= 78; c++) seen += static_cast<char>(char_at(c, r));
        if (seen == last_seen) return;
        last_seen = seen;
        std::vector<std::string> panel;
        for (int r = 0; r < 20; r++) panel.push_back(seen.substr(40 * r, 40));
        pictures_shown.push_back({get_tick() - start, panel});
    };
    shell_run_program(portal_run);
    recorder.sync();
    u32 end = get_tick() - start;

    std::vector<u32> at = beat_ticks();
    u32 expected_end = std::max(voice_ticks(still_alive_notes), voice_ticks(still_alive_bass));
    for (const lyric_t* l = still_alive_lyrics; l->text; l++) {
        u32 typed =
            at[l->beat_index] + static_cast<u32>(std::string(l->text).size()) * ticks(l->char_ms ? l->char_ms : 60);
        expected_end = std::max(expected_end, typed);
    }
    EXPECT_EQ(end, expected_end);

    std::vector<std::pair<u32, std::vector<std::string>>> expected = {{0, panel_of(still_alive_frames[0].art)}};
    for (const art_frame_t* f = still_alive_frames + 1; f->art; f++)
        if (panel_of(f->art) != expected.back().second) expected.push_back({at[f->beat_index], panel_of(f->art)});
    ASSERT_EQ(pictures_shown.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(pictures_shown[i].first, expected[i].first) << "picture " << i;
        EXPECT_EQ(pictures_shown[i].second, expected[i].second) << "picture " << i;
    }

    const lyric_t* last = still_alive_lyrics;
    while (last[1].text) last++;
    std::string last_text = last->text;
    if (last_text.back() == '\n') last_text.pop_back();
    std::string box = box_text();
    EXPECT_EQ(box.substr(box.size() - std::min(box.size(), last_text.size())), last_text);
    EXPECT_EQ(recorder.calls.front(), tone(0, still_alive_notes[0].freq_hz));
    expect_clean_exit();
}

// The player answers Ctrl+C alone: keys typed while it plays are its own
// and dropped, not typed at the prompt once the song is over. Only a key
// pressed after its last look (on its way out) is left for the prompt.
TEST_F(Portal, KeysTypedDuringTheSongAreNotLeftForThePrompt) {
    constexpr note_t melody[] = {{440, 100}, {0, 0}};
    every_pass = [] {
        if (fake::machine().halts == 3) {
            fake::key(SC_ENTER);
            fake::key(SC_ENTER | SC_RELEASE);
            fake::key(0x2D);  // x, held
        }
    };
    play(melody);
    every_pass = nullptr;
    clear_screen();
    kprint("> ");
    fake::key(0x2D | SC_RELEASE);  // at the prompt, after anything left over
    EXPECT_EQ(console::text(), ">") << "a key typed during the song reached the prompt";
    expect_clean_exit();
}
