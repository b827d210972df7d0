#include "boot_report.h"

#include "scancodes.h"
#include "timer.h"

// Usage IDs of the keyboard page (HID Usage Tables, chapter 10) with a
// meaning of their own.
static constexpr u8 USAGE_ERROR_ROLL_OVER = 0x01;  // .. 0x03: not a state of the keys
static constexpr u8 USAGE_ERROR_UNDEFINED = 0x03;
static constexpr u8 USAGE_PRINT_SCREEN = 0x46;
static constexpr u8 USAGE_PAUSE = 0x48;
static constexpr int MODIFIERS = 8;  // bits of the modifier byte, usages 0xE0-0xE7

// Set-1 make code of each usage below 0x66; EXT marks the keys a PS/2
// keyboard sends behind the 0xE0 prefix. 0: no key of the PC keyboard.
static constexpr u16 EXT = 0x100;
// clang-format off
static constexpr u16 set1_codes[0x66] = {
    0, 0, 0, 0,
    0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,  // a-m
    0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C,  // n-z
    0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,                    // 1-9, 0
    0x1C, 0x01, 0x0E, 0x0F, 0x39,        // Enter, Esc, Backspace, Tab, Space
    0x0C, 0x0D, 0x1A, 0x1B, 0x2B, 0x2B,  // - = [ ] \ and the non-US # beside Enter
    0x27, 0x28, 0x29, 0x33, 0x34, 0x35,  // ; ' ` , . /
    0x3A,                                // Caps Lock
    0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41, 0x42, 0x43, 0x44, 0x57, 0x58,  // F1-F12
    0, 0x46, 0,                          // Print Screen, Scroll Lock, Pause (sequences below)
    EXT | 0x52, EXT | 0x47, EXT | 0x49,  // Insert, Home, Page Up
    EXT | 0x53, EXT | 0x4F, EXT | 0x51,  // Delete, End, Page Down
    EXT | 0x4D, EXT | 0x4B, EXT | 0x50, EXT | 0x48,  // Right, Left, Down, Up
    0x45, EXT | 0x35, 0x37, 0x4A, 0x4E, EXT | 0x1C,  // Num Lock, keypad / * - + Enter
    0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49, 0x52, 0x53,  // keypad 1-9, 0, .
    0x56, EXT | 0x5D,                    // the non-US \ beside left Shift, Application
};
// Left Ctrl, Shift, Alt, GUI, right Ctrl, Shift, Alt, GUI.
static constexpr u16 modifier_codes[MODIFIERS] = {
    0x1D, 0x2A, 0x38, EXT | 0x5B, EXT | 0x1D, 0x36, EXT | 0x38, EXT | 0x5C,
};
// clang-format on
static_assert(set1_codes[0x04] == 0x1E && set1_codes[0x1D] == 0x2C && set1_codes[0x27] == 0x0B);
static_assert(set1_codes[0x28] == 0x1C && set1_codes[0x39] == 0x3A && set1_codes[0x45] == 0x58);
static_assert(set1_codes[0x46] == 0 && set1_codes[0x47] == 0x46 && set1_codes[0x48] == 0);
static_assert(set1_codes[0x52] == (EXT | 0x48) && set1_codes[0x65] == (EXT | 0x5D));

// What a key sends when it goes down or up.
struct sequence_t {
    u8 length;
    u8 codes[6];
};

// The two keys a PS/2 keyboard sends more for: Print Screen as a fake left
// Shift around its code, Pause as a Ctrl+Num Lock that goes down and up at
// once and sends nothing when let go.
static constexpr sequence_t PRINT_SCREEN_MAKE = {4, {SC_PREFIX_E0, 0x2A, SC_PREFIX_E0, 0x37}};
static constexpr sequence_t PRINT_SCREEN_BREAK = {4, {SC_PREFIX_E0, 0xB7, SC_PREFIX_E0, 0xAA}};
static constexpr sequence_t PAUSE_MAKE = {6, {SC_PREFIX_E1, 0x1D, 0x45, SC_PREFIX_E1, 0x9D, 0xC5}};
static constexpr sequence_t NOTHING = {0, {}};

// A key as the PS/2 side knows it: its make code, with EXT for the ones
// behind 0xE0; Print Screen and Pause have identities of their own. Two
// usages with one code (backslash and the non-US # beside Enter) are one
// key. 0: no key of the PC keyboard.
static constexpr u16 KEY_PRINT_SCREEN = 0x200, KEY_PAUSE = 0x201;

static u16 key_of(u8 usage) {  // a usage of the report's key array
    if (usage == USAGE_PRINT_SCREEN) return KEY_PRINT_SCREEN;
    if (usage == USAGE_PAUSE) return KEY_PAUSE;
    return usage < sizeof(set1_codes) / sizeof(set1_codes[0]) ? set1_codes[usage] : 0;
}

static u16 modifier_key(int bit) { return modifier_codes[bit]; }

static sequence_t make_of(u16 key) {
    if (key == KEY_PRINT_SCREEN) return PRINT_SCREEN_MAKE;
    if (key == KEY_PAUSE) return PAUSE_MAKE;
    if (key & EXT) return {2, {SC_PREFIX_E0, static_cast<u8>(key)}};
    return {1, {static_cast<u8>(key)}};
}

static sequence_t break_of(u16 key) {
    if (key == KEY_PRINT_SCREEN) return PRINT_SCREEN_BREAK;
    if (key == KEY_PAUSE) return NOTHING;
    if (key & EXT) return {2, {SC_PREFIX_E0, static_cast<u8>(key | SC_RELEASE)}};
    return {1, {static_cast<u8>(key | SC_RELEASE)}};
}

// ---- the queue -------------------------------------------------------------

int scan_fifo_room(const scan_fifo_t& fifo) { return 255 - static_cast<u8>(fifo.tail - fifo.head); }
bool scan_fifo_empty(const scan_fifo_t& fifo) { return fifo.head == fifo.tail; }
u8 scan_fifo_peek(const scan_fifo_t& fifo) { return fifo.codes[fifo.head]; }
u8 scan_fifo_take(scan_fifo_t& fifo) { return fifo.codes[fifo.head++]; }

static void put(scan_fifo_t& fifo, const sequence_t& s) {
    for (int i = 0; i < s.length; i++) fifo.codes[fifo.tail++] = s.codes[i];
}

// ---- one report ------------------------------------------------------------

// Whether the report holds `key` in its array (modifiers aside); `before`
// limits the search to the places before it, to skip a key met twice.
static bool holds(const boot_report_t& r, u16 key, int before = 6) {
    for (int i = 0; i < before; i++)
        if (key_of(r.keys[i]) == key) return true;
    return false;
}

static bool still_down(const boot_report_t& r, u16 key) {
    for (int bit = 0; bit < MODIFIERS; bit++)
        if ((r.modifiers >> bit & 1) && modifier_key(bit) == key) return true;
    return holds(r, key);
}

static bool is_state(const boot_report_t& r) {
    for (u8 key : r.keys)
        if (key >= USAGE_ERROR_ROLL_OVER && key <= USAGE_ERROR_UNDEFINED) return false;
    return true;
}

// The codes of a report gather here first, so that they go into the queue
// all together or not at all.
struct pending_t {
    u8 codes[REPORT_CODES_MAX];
    int length;
    void add(const sequence_t& s) {
        for (int i = 0; i < s.length; i++) codes[length++] = s.codes[i];
    }
};

static void releases(const boot_report_t& was, const boot_report_t& now, pending_t& out) {
    for (int i = 0; i < 6; i++) {
        u16 key = key_of(was.keys[i]);
        if (key != 0 && !holds(was, key, i) && !holds(now, key)) out.add(break_of(key));
    }
    for (int bit = 0; bit < MODIFIERS; bit++)
        if ((was.modifiers & ~now.modifiers) >> bit & 1) out.add(break_of(modifier_key(bit)));
}

// Returns the last key pressed that repeats (all but Pause), 0 if none.
static u16 presses(const boot_report_t& was, const boot_report_t& now, pending_t& out) {
    u16 newest = 0;
    auto press = [&](u16 key) {
        out.add(make_of(key));
        if (key != KEY_PAUSE) newest = key;
    };
    for (int bit = 0; bit < MODIFIERS; bit++)
        if ((now.modifiers & ~was.modifiers) >> bit & 1) press(modifier_key(bit));
    for (int i = 0; i < 6; i++) {
        u16 key = key_of(now.keys[i]);
        if (key != 0 && !holds(now, key, i) && !holds(was, key)) press(key);
    }
    return newest;
}

bool boot_report_take(boot_keys_t& keys, const boot_report_t& report, u32 now, scan_fifo_t& fifo) {
    if (!is_state(report)) return false;
    pending_t out{};
    releases(keys.down, report, out);
    u16 newest = presses(keys.down, report, out);
    if (out.length > scan_fifo_room(fifo)) return false;
    for (int i = 0; i < out.length; i++) fifo.codes[fifo.tail++] = out.codes[i];
    keys.down = report;
    if (newest != 0) {
        keys.repeat_key = newest;
        keys.repeat_since = now;
        keys.repeat_wait = REPEAT_DELAY_TICKS;
    } else if (keys.repeat_key != 0 && !still_down(report, keys.repeat_key)) {
        keys.repeat_key = 0;
    }
    return true;
}

void boot_report_repeat(boot_keys_t& keys, u32 now, scan_fifo_t& fifo) {
    if (keys.repeat_key == 0 || !ticks_passed(now, keys.repeat_since, keys.repeat_wait)) return;
    sequence_t make = make_of(keys.repeat_key);
    if (make.length <= scan_fifo_room(fifo)) put(fifo, make);
    keys.repeat_since = now;
    keys.repeat_wait = REPEAT_INTERVAL_TICKS;
}

void boot_report_release_all(boot_keys_t& keys, scan_fifo_t& fifo) {
    const boot_report_t nothing{};
    if (!boot_report_take(keys, nothing, 0, fifo)) keys = boot_keys_t{};
}
