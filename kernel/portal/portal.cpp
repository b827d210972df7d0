// The song player (command "portal"): a melody and a bass line shared on the
// one PC speaker, the lyrics typed into a box on the left and pictures
// switched in on the right, all in brown. The song itself is data
// (still_alive.cpp); this file only walks the tables it is given.
#include "kernel/portal.h"

#include "kernel/arch.h"
#include "keyboard.h"
#include "screen.h"
#include "speaker.h"
#include "still_alive.h"
#include "timer.h"

#ifdef QOS_HOST
#include "portal_test_hooks.h"
#endif

static constexpr char ATTR_TEXT = 0x0F;
// Colour 6 (brown) on black: the whole screen, whatever wrote it.
static constexpr u8 ATTR_TINT = 0x06;

// The lyric box (columns 2-37) and the picture panel (columns 39-78), both
// on rows 3-22 between the dividers.
static constexpr int BOX_COL = 2, BOX_ROW = 3, BOX_W = 36, BOX_H = 20;
static constexpr int ART_COL = 39, ART_ROW = 3, ART_W = 40, ART_H = 20;

static constexpr u32 DEFAULT_CHAR_MS = 60;

// While both voices sound the speaker switches between their pitches once
// per pass, and the passes are paced by counting instead of by the tick.
// The count, not a time, sets how fast the two pitches alternate, so it
// depends on the processor: under QEMU's emulation a wait takes 30-40 ms,
// more on a busy host. Notes that end during a wait are seen late.
static constexpr u32 SPIN_COUNT = 10'000'000;

#ifdef QOS_HOST
// The host tests shorten the count and get control after each wait, as the
// timer interrupt would take it on the PC.
static u32 spin_count = SPIN_COUNT;
static void (*spin_hook)() = nullptr;
#else
static constexpr u32 spin_count = SPIN_COUNT;
#endif

// Next character position in the lyric box; ly_col 36 means the row is full.
static u32 ly_col = 0;
static u32 ly_row = 0;

static void clear_rect(int col, int row, int w, int h) {
    for (int r = row; r < row + h; r++)
        for (int c = col; c < col + w; c++) print_char(' ', c, r, ATTR_TEXT);
}

static void draw_line_h(int col, int row, int w, char ch) {
    for (int c = col; c < col + w; c++) print_char(ch, c, row, ATTR_TEXT);
}

static void tint_screen(u8 attr) {
    for (int offset = 1; offset < SCREEN_BYTES; offset += 2) vga_shadow[offset] = attr;
}

static void draw_chrome() {
    clear_screen();
    kprint_at("  == APERTURE SCIENCE ==  ", 25, 0);
    draw_line_h(0, 1, VGA_WIDTH, '-');
    kprint_at("Test Assessment Report", 2, 2);
    kprint_at(" GLaDOS", 39, 2);
    draw_line_h(0, 23, VGA_WIDTH, '-');
    kprint_at("  [ Ctrl+C to exit ]  ", 27, 24);
    for (int row = 2; row <= 22; row++) {
        print_char('|', 0, row, ATTR_TEXT);
        print_char('|', 38, row, ATTR_TEXT);
        print_char('|', 79, row, ATTR_TEXT);
    }
}

// The box never scrolls: once full it is wiped and typing starts over at
// its top-left corner.
static void lyric_box_overflow() {
    clear_rect(BOX_COL, BOX_ROW, BOX_W, BOX_H);
    ly_col = 0;
    ly_row = 0;
}

static void portal_putc(char c) {
    if (c == '\n') {
        ly_col = 0;
        ly_row++;
    } else {
        if (ly_col >= BOX_W) {
            ly_col = 0;
            ly_row++;
        }
        if (ly_row >= BOX_H) lyric_box_overflow();
        print_char(c, BOX_COL + static_cast<int>(ly_col), BOX_ROW + static_cast<int>(ly_row), ATTR_TEXT);
        ly_col++;
    }
    if (ly_row >= BOX_H) lyric_box_overflow();
}

// Lines longer than the panel are cut; lines below it are not drawn.
static void art_draw(const char* art) {
    clear_rect(ART_COL, ART_ROW, ART_W, ART_H);
    int row = 0, col = 0;
    for (const char* p = art; *p != 0; p++) {
        if (*p == '\n') {
            row++;
            col = 0;
            continue;
        }
        if (row >= ART_H) break;
        if (col < ART_W) print_char(*p, ART_COL + col, ART_ROW + row, ATTR_TEXT);
        col++;
    }
}

static void spin() {
    for (volatile u32 n = 0; n < spin_count; n = n + 1) {
    }
#ifdef QOS_HOST
    if (spin_hook) spin_hook();
#endif
}

// Each voice times its next note from the pass that started the current
// one, so a late pass delays the rest of that voice; voices that change
// notes in the same pass are delayed alike and stay together. Lyrics and
// pictures follow the melody's notes.
static void play(const note_t* melody, const note_t* bass, const lyric_t* lyrics, const art_frame_t* frames) {
    keyboard_clear_cancel();
    keyboard_set_raw_mode(1);
    // Called from the keyboard interrupt: the tick and Ctrl+C need
    // interrupts to nest inside it.
    arch_sti();

    ly_col = 0;
    ly_row = 0;
    draw_chrome();
    if (frames[0].art) art_draw(frames[0].art);
    tint_screen(ATTR_TINT);

    u32 t0 = get_tick();
    u32 mel_i = 0, mel_expires_at = t0, mel_freq = 0;
    int mel_done = 0;
    u32 bass_i = 0, bass_expires_at = t0, bass_freq = 0;
    int bass_done = 0;
    u32 lyric_i = 0;
    const char* line = nullptr;
    u32 line_pos = 0, next_char_at = 0, line_char_ms = DEFAULT_CHAR_MS;
    // A first picture at beat 0 is already on the screen.
    u32 frame_i = (frames[0].art && frames[0].beat_index == 0) ? 1 : 0;
    int toggle = 0;

    for (;;) {
        // Characters typed since the last pass were written in white.
        tint_screen(ATTR_TINT);
        if (keyboard_cancel_requested()) break;
        u32 now = get_tick();

        if (!mel_done && now >= mel_expires_at) {
            const note_t& note = melody[mel_i];
            if (note.duration_ms == 0) {
                mel_done = 1;
                mel_freq = 0;
            } else {
                const lyric_t& lyric = lyrics[lyric_i];
                if (lyric.text && lyric.beat_index == mel_i) {
                    // The previous text is finished at once, so that the
                    // new one starts on its note.
                    if (line)
                        for (; line[line_pos] != 0; line_pos++) portal_putc(line[line_pos]);
                    line = lyric.text;
                    line_pos = 0;
                    next_char_at = now;
                    line_char_ms = lyric.char_ms ? lyric.char_ms : DEFAULT_CHAR_MS;
                    lyric_i++;
                }
                const art_frame_t& frame = frames[frame_i];
                if (frame.art && frame.beat_index == mel_i) {
                    art_draw(frame.art);
                    frame_i++;
                }
                mel_freq = note.freq_hz;
                mel_expires_at = now + ms_to_ticks(note.duration_ms);
                mel_i++;
            }
        }

        if (!bass_done && now >= bass_expires_at) {
            const note_t& note = bass[bass_i];
            if (note.duration_ms == 0) {
                bass_done = 1;
                bass_freq = 0;
            } else {
                bass_freq = note.freq_hz;
                bass_expires_at = now + ms_to_ticks(note.duration_ms);
                bass_i++;
            }
        }

        // One speaker, two pitches: while both sound they take turns, pass
        // by pass, melody first.
        int interleaving = mel_freq != 0 && bass_freq != 0;
        if (interleaving) {
            speaker_play_freq(toggle ? bass_freq : mel_freq);
            toggle ^= 1;
        } else if (mel_freq != 0) {
            speaker_play_freq(mel_freq);
        } else if (bass_freq != 0) {
            speaker_play_freq(bass_freq);
        } else {
            speaker_stop();
        }

        if (line && now >= next_char_at) {
            if (line[line_pos] == 0) {
                line = nullptr;
            } else {
                portal_putc(line[line_pos]);
                line_pos++;
                next_char_at = now + ms_to_ticks(line_char_ms);
            }
        }

        if (mel_done && bass_done && !line) break;

        if (interleaving)
            spin();
        else
            arch_hlt();  // the next tick is at most 10 ms away
    }

    speaker_stop();
    keyboard_set_raw_mode(0);
    keyboard_clear_cancel();
}

void portal_run() { play(still_alive_notes, still_alive_bass, still_alive_lyrics, still_alive_frames); }

// ---- Test hooks (host build only) -------------------------------------------

#ifdef QOS_HOST
void portal_test_play(const note_t* melody, const note_t* bass, const lyric_t* lyrics, const art_frame_t* frames) {
    play(melody, bass, lyrics, frames);
}
void portal_test_putc(char c) { portal_putc(c); }
void portal_test_art_draw(const char* art) { art_draw(art); }
void portal_test_set_box_position(u32 col, u32 row) {
    ly_col = col;
    ly_row = row;
}
u32 portal_test_box_col() { return ly_col; }
u32 portal_test_box_row() { return ly_row; }
void portal_test_set_spin(u32 count, void (*after)()) {
    spin_count = count;
    spin_hook = after;
}
#endif
