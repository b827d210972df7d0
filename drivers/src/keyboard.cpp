#include "keyboard.h"

#include "context.h"
#include "kernel/shell.h"
#include "ps2_keyboard.h"
#include "screen.h"
#include "shared.h"
#include "string.h"

// clang-format off
const char sc_ascii[SC_MAX] = {
    0, 0, '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '-', '=', '\b',
    '\t', 'q', 'w', 'e', 'r', 't', 'y', 'u', 'i', 'o', 'p', '[', ']', '\n',
    0, 'a', 's', 'd', 'f', 'g', 'h', 'j', 'k', 'l', ';', '\'', '`',
    0, '\\', 'z', 'x', 'c', 'v', 'b', 'n', 'm', ',', '.', '/', 0,
    '*', 0, ' ',
};

const char sc_ascii_shift[SC_MAX] = {
    0, 0, '!', '@', '#', '$', '%', '^', '&', '*', '(', ')', '_', '+', '\b',
    '\t', 'Q', 'W', 'E', 'R', 'T', 'Y', 'U', 'I', 'O', 'P', '{', '}', '\n',
    0, 'A', 'S', 'D', 'F', 'G', 'H', 'J', 'K', 'L', ':', '"', '~',
    0, '|', 'Z', 'X', 'C', 'V', 'B', 'N', 'M', '<', '>', '?', 0,
    '*', 0, ' ',
};
// clang-format on

static constexpr int LINE_SIZE = 256;
// The prompt takes the first columns of the input row; the line starts after it.
static constexpr char PROMPT[] = "> ";
static constexpr int PROMPT_COLUMNS = sizeof(PROMPT) - 1;

static char key_buffer[LINE_SIZE];
static int shift_pressed;
static int caps_active;
static volatile int ctrl_pressed;
// Shared with the code the handler interrupts (shared.h).
static volatile int raw_mode;
static volatile char key_queue;
volatile int keyboard_interrupt_received;

// Raw mode numbers every code it receives (its serial, from 1) and logs the
// latest in a ring. The slot holds the latest code with its serial, the
// cancel request the serial of the C that raised it: a program's look at
// either tells which codes it has seen. Codes logged after the last one it
// saw came while it was on its way out, or after its last look (typed ahead
// during start-up); leaving raw mode hands them, in order, to the line
// editor. The ring holds 32 keys' make and release; more than that unseen
// are dropped whole, as a line's end without its start could run a command
// nobody typed.
static constexpr u32 SERIAL_SHIFT = 8;  // in the slot, above the code
static constexpr u32 RAW_LOG_SIZE = 64;
static volatile u32 raw_last_scancode;  // code | serial << SERIAL_SHIFT
static volatile u32 cancel_requested;   // 1 | serial << 1 (serial 0 in line mode)
static u8 raw_log[RAW_LOG_SIZE];        // code of serial s at s % RAW_LOG_SIZE
static u32 raw_logged;                  // the handler's, like the ring
static u32 raw_seen;                    // the program's: the newest serial it saw
// The codes to replay once the prompt is back, taken with interrupts off.
static u8 leftover[RAW_LOG_SIZE];
static u32 leftover_count, leftover_next;

static void note_seen(u32 serial) {
    if (serial > raw_seen) raw_seen = serial;
}

int keyboard_cancel_requested() {
    const u32 cancel = shared_load(cancel_requested);
    note_seen(cancel >> 1);
    return cancel != 0;
}
void keyboard_clear_cancel() { shared_store(cancel_requested, 0u); }
void keyboard_request_cancel() { shared_store(cancel_requested, 1u); }
int keyboard_ctrl_down() { return shared_load(ctrl_pressed); }

int check_keyboard_interrupt() { return shared_take(keyboard_interrupt_received); }

// The codes the program never saw, oldest first, if the ring still has them all.
static void keep_unseen_codes() {
    leftover_count = leftover_next = 0;
    if (raw_logged - raw_seen > RAW_LOG_SIZE) return;
    for (u32 serial = raw_seen + 1; serial <= raw_logged; serial++)
        leftover[leftover_count++] = raw_log[serial % RAW_LOG_SIZE];
}

// Entering raw mode drops codes left from before: the program starts with
// an empty slot and log. Leaving it keeps the codes the program did not
// see for the prompt. Both with interrupts off, so that no code comes
// between the mode and the log.
void keyboard_set_raw_mode(int on) {
    require_interrupts_off();
    shared_store(raw_mode, on);
    shared_store(raw_last_scancode, 0u);
    if (on) {
        raw_logged = raw_seen = 0;
        leftover_count = leftover_next = 0;
    } else {
        keep_unseen_codes();
    }
}

u8 keyboard_poll_scancode() {
    const u32 slot = shared_take(raw_last_scancode);
    note_seen(slot >> SERIAL_SHIFT);
    return static_cast<u8>(slot);
}

char keyboard_getchar() { return shared_take(key_queue); }

// Shift inverts Caps Lock for letters; Caps Lock leaves everything else
// alone. 0 when the key (or its shifted form) gives no character.
static char resolve_char(u8 sc) {
    char base = sc_ascii[sc];
    if (base >= 'a' && base <= 'z') return (shift_pressed != caps_active) ? static_cast<char>(base - 'a' + 'A') : base;
    if (base != 0 && shift_pressed) return sc_ascii_shift[sc];
    return base;
}

int keyboard_caps_lock() { return caps_active; }

// ---- keys ------------------------------------------------------------------

static bool update_modifiers(u8 sc) {
    switch (sc) {
        case SC_LEFT_SHIFT:
        case SC_RIGHT_SHIFT: shift_pressed = 1; return true;
        case SC_LEFT_SHIFT | SC_RELEASE:
        case SC_RIGHT_SHIFT | SC_RELEASE: shift_pressed = 0; return true;
        case SC_CTRL: ctrl_pressed = 1; return true;
        case SC_CTRL | SC_RELEASE: ctrl_pressed = 0; return true;
        default: return false;
    }
}

// ---- the line --------------------------------------------------------------

void keyboard_print_prompt() { kprint(PROMPT); }

static void prompt_on_next_row() {
    kprint("\n");
    keyboard_print_prompt();
}

void keyboard_clear_line(char* line) { memset(line, 0, LINE_SIZE); }

static bool in_line(int index) { return index >= 0 && index < LINE_SIZE - 1; }

// The buffer index of a character is its screen column minus the prompt,
// so Backspace and Enter find their place from the cursor alone.
static void edit_line(u8 sc) {
    char c = resolve_char(sc);
    if (c == 0) return;
    int col = get_offset_col(get_cursor_offset() - 2);  // the cell before the cursor
    if (sc == SC_BACKSPACE) {
        kprint_backspace();
        if (in_line(col - PROMPT_COLUMNS)) key_buffer[col - PROMPT_COLUMNS] = 0;
    } else if (sc == SC_ENTER) {
        if (in_line(col - 1)) key_buffer[col - 1] = 0;
        shell_execute_command(key_buffer);
        prompt_on_next_row();
    } else if (get_offset_col(get_cursor_offset()) >= PROMPT_COLUMNS) {
        // The line ends where its row ends: once the echo has reached the
        // last column the cursor stands in column 0 of the next row, and a
        // further character would be stored over the start of the line.
        const char text[2] = {c, 0};
        kprint(text);
        if (in_line(col - 1)) key_buffer[col - 1] = c;
    }
}

// ---- every code ------------------------------------------------------------

// The code's serial in raw mode, 0 in line mode.
static u32 log_raw(u8 sc) {
    if (!shared_load(raw_mode)) return 0;
    raw_log[++raw_logged % RAW_LOG_SIZE] = sc;
    return raw_logged;
}

static void take_scancode(u8 sc) {
    const u32 serial = log_raw(sc);
    const bool raw = serial != 0;
    if (update_modifiers(sc)) {
        if (raw) shared_store(raw_last_scancode, sc | serial << SERIAL_SHIFT);
    } else if (sc == SC_C && ctrl_pressed) {
        // In raw mode a request stays the C that raised it: a program that
        // saw it is leaving, and may look again on its way out; a later C
        // is a key like any other, for the prompt, not swallowed by that look.
        if (!raw || !shared_load(cancel_requested)) shared_store(cancel_requested, 1 | serial << 1);
        if (!raw) {
            keyboard_clear_line(key_buffer);
            kprint("^C");
            prompt_on_next_row();
        }
    } else if (raw) {
        shared_store(raw_last_scancode, sc | serial << SERIAL_SHIFT);
    } else if (sc == SC_CAPS_LOCK) {
        caps_active = !caps_active;
        ps2_keyboard_update_lights();
    } else if (sc < SC_MAX) {
        edit_line(sc);
    }
    shared_store(key_queue, static_cast<char>(sc));
    shared_store(keyboard_interrupt_received, 1);
}

// A code left by raw mode may itself run a program, whose way out leaves
// codes of its own: they follow on from the start of the queue.
void keyboard_replay_leftover() {
    require_interrupts_off();
    while (leftover_next < leftover_count) take_scancode(leftover[leftover_next++]);
}

// A key that ran a program returns here once the shell has its prompt back;
// the keys that came as the program left follow it, as if typed now.
void keyboard_handle_scancode(u8 sc) {
    require_interrupts_off();
    take_scancode(sc);
    keyboard_replay_leftover();
}

// Enter in line mode hands the line to the shell, which may start a program.
static bool starts_command(u8 sc) { return sc == SC_ENTER && !shared_load(raw_mode); }

bool keyboard_handle_scancode_unless_command(u8 sc) {
    if (starts_command(sc)) return false;
    keyboard_handle_scancode(sc);
    return true;
}
