// The song player (command "portal"): a melody and a bass line shared on the
// one PC speaker, the lyrics typed into a box on the left and pictures
// switched in on the right, all in brown. The song itself is data
// (still_alive.cpp); this file only walks the tables it is given.
#include "kernel/portal.h"

#include "arch.h"
#include "keyboard.h"
#include "screen.h"
#include "speaker.h"
#include "still_alive.h"
#include "timer.h"

static constexpr u8 ATTR_TEXT = VGA_COLOR_WHITE;
// Brown on black: the whole screen, whatever wrote it.
static constexpr u8 ATTR_TINT = VGA_COLOR_BROWN;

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

// Next character position in the lyric box; ly_col 36 means the row is full.
static u32 ly_col = 0;
static u32 ly_row = 0;

// Whether text has been written in white since the screen was last tinted:
// most passes only wait, and the tint need not run over 2000 cells again.
static bool drawn_since_tint = false;

// The player draws as it types, at the cursor, and leaves the cursor after
// the last cell it wrote, blanks included.
static void fill_then_move_cursor(int col, int row, int w, int h, char ch) {
    fill_rect(col, row, w, h, ch, ATTR_TEXT);
    set_cursor_offset(get_offset(col + w, row + h - 1));
}

static void clear_rect(int col, int row, int w, int h) { fill_then_move_cursor(col, row, w, h, ' '); }

static void draw_line_h(int col, int row, int w, char ch) { fill_then_move_cursor(col, row, w, 1, ch); }

static void tint_screen(u8 attr) {
    recolour_rect(0, 0, VGA_WIDTH, VGA_HEIGHT, attr);
    drawn_since_tint = false;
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
    drawn_since_tint = true;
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
    drawn_since_tint = true;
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

// One voice of the song: its table, the index of its next note, the tick
// its current note started at and its length in ticks, the pitch now due
// (0: a rest) and whether its table has ended.
struct voice_t {
    const note_t* notes;
    u32 i;
    u32 started, length;
    u32 freq;
    int done;
};

// Everything the player keeps while the song runs: the two voices, the
// next lyric and picture records, the text being typed (null: none) with
// its next character, when that is due (char_ticks after char_started) and
// how fast it types, and which voice the speaker gives its next pass to
// while both sound.
struct playback_t {
    voice_t mel, bass;
    const lyric_t* lyrics;
    u32 lyric_i;
    const art_frame_t* frames;
    u32 frame_i;
    const char* line;
    u32 line_pos, char_started, char_ticks, line_char_ms;
    int toggle;
};

// Each voice times its next note from the pass that started the current
// one, so a late pass delays the rest of that voice; voices that change
// notes in the same pass are delayed alike and stay together.
static bool note_due(const voice_t& v, u32 now) { return !v.done && ticks_passed(now, v.started, v.length); }

static bool table_ended(const voice_t& v) { return v.notes[v.i].duration_ms == 0; }

static void take_note(voice_t& v, u32 now) {
    if (table_ended(v)) {
        v.done = 1;
        v.freq = 0;
        return;
    }
    v.freq = v.notes[v.i].freq_hz;
    v.started = now;
    v.length = ms_to_ticks(v.notes[v.i].duration_ms);
    v.i++;
}

// A lyric starting on melody note `beat`: the text still being typed is
// finished at once, so that the new one starts on its note.
static void start_lyric(playback_t& p, u32 beat, u32 now) {
    const lyric_t& lyric = p.lyrics[p.lyric_i];
    if (!lyric.text || lyric.beat_index != beat) return;
    if (p.line)
        for (; p.line[p.line_pos] != 0; p.line_pos++) portal_putc(p.line[p.line_pos]);
    p.line = lyric.text;
    p.line_pos = 0;
    p.char_started = now;
    p.char_ticks = 0;
    p.line_char_ms = lyric.char_ms ? lyric.char_ms : DEFAULT_CHAR_MS;
    p.lyric_i++;
}

static void show_picture(playback_t& p, u32 beat) {
    const art_frame_t& frame = p.frames[p.frame_i];
    if (!frame.art || frame.beat_index != beat) return;
    art_draw(frame.art);
    p.frame_i++;
}

// Lyrics and pictures follow the melody's notes.
static void melody_step(playback_t& p, u32 now) {
    if (!note_due(p.mel, now)) return;
    if (!table_ended(p.mel)) {
        start_lyric(p, p.mel.i, now);
        show_picture(p, p.mel.i);
    }
    take_note(p.mel, now);
}

// One speaker, two pitches: while both voices sound they take turns, pass
// by pass, melody first. Returns whether they do.
static bool sound(playback_t& p) {
    const bool interleaving = p.mel.freq != 0 && p.bass.freq != 0;
    if (interleaving) {
        speaker_play_freq(p.toggle ? p.bass.freq : p.mel.freq);
        p.toggle ^= 1;
    } else if (p.mel.freq != 0) {
        speaker_play_freq(p.mel.freq);
    } else if (p.bass.freq != 0) {
        speaker_play_freq(p.bass.freq);
    } else {
        speaker_stop();
    }
    return interleaving;
}

static void type_step(playback_t& p, u32 now) {
    if (!p.line || !ticks_passed(now, p.char_started, p.char_ticks)) return;
    if (p.line[p.line_pos] == 0) {
        p.line = nullptr;
        return;
    }
    portal_putc(p.line[p.line_pos]);
    p.line_pos++;
    p.char_started = now;
    p.char_ticks = ms_to_ticks(p.line_char_ms);
}

static void draw_start_screen(const art_frame_t* frames) {
    ly_col = 0;
    ly_row = 0;
    draw_chrome();
    if (frames[0].art) art_draw(frames[0].art);
    tint_screen(ATTR_TINT);
}

static void play(const note_t* melody, const note_t* bass, const lyric_t* lyrics, const art_frame_t* frames) {
    // Called from the keyboard interrupt, which the shell has opened to the
    // tick and Ctrl+C.
    draw_start_screen(frames);

    const u32 t0 = get_tick();
    playback_t p{};
    p.mel = {melody, 0, t0, 0, 0, 0};
    p.bass = {bass, 0, t0, 0, 0, 0};
    p.lyrics = lyrics;
    p.frames = frames;
    p.line_char_ms = DEFAULT_CHAR_MS;
    // A first picture at beat 0 is already on the screen.
    p.frame_i = (frames[0].art && frames[0].beat_index == 0) ? 1 : 0;

    for (;;) {
        // Characters typed since the last pass were written in white.
        if (drawn_since_tint) tint_screen(ATTR_TINT);
        if (keyboard_cancel_requested()) break;
        // The player answers Ctrl+C alone: other keys are taken and
        // dropped, so that only those pressed after its last look are
        // left for the prompt, not the song's worth.
        keyboard_poll_scancode();
        const u32 now = get_tick();
        melody_step(p, now);
        if (note_due(p.bass, now)) take_note(p.bass, now);
        const bool interleaving = sound(p);
        type_step(p, now);
        if (p.mel.done && p.bass.done && !p.line) break;

        if (interleaving)
            arch_spin(SPIN_COUNT);
        else
            arch_hlt();  // the next tick is at most 10 ms away
    }
    // The shell silences the speaker and takes the keyboard back.
}

void portal_run() { play(still_alive_notes, still_alive_bass, still_alive_lyrics, still_alive_frames); }
