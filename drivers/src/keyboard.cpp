#include "keyboard.h"

#include "context.h"
#include "isr.h"
#include "kernel/shell.h"
#include "ports.h"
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

static constexpr u16 KEYBOARD_DATA_PORT = 0x60;
static constexpr u16 KEYBOARD_COMMAND_PORT = 0x64;
static constexpr u8 CONTROLLER_ENABLE_FIRST_PORT = 0xAE;
// Status bit: a byte waits in the controller's output buffer.
static constexpr u8 CONTROLLER_OUTPUT_FULL = 0x01;
// The buffer holds one byte; a few more may follow from the keyboard. A
// controller that never reports it empty must not keep start-up waiting.
static constexpr int STALE_BYTES_MAX = 16;
// Status bit: the controller has not yet taken the last byte written to it.
static constexpr u8 CONTROLLER_INPUT_FULL = 0x02;
static constexpr int INPUT_WAIT_MAX = 1000;  // reads of the status, about a millisecond
// The keyboard's lights: a command, then their byte, each acknowledged.
static constexpr u8 KEYBOARD_SET_LIGHTS = 0xED, KEYBOARD_ACK = 0xFA, KEYBOARD_RESEND = 0xFE;
static constexpr u8 LIGHT_CAPS_LOCK = 1 << 2;
static constexpr int RESENDS_MAX = 3;
static constexpr int LINE_SIZE = 256;
// The prompt "> " takes columns 0 and 1 of the input row.
static constexpr int PROMPT_COLUMNS = 2;

static char key_buffer[LINE_SIZE];
static int shift_pressed;
static int caps_active;
// The PS/2 keyboard's lights: whether one has sent a byte (a USB-only PC
// has none to tell), and where the exchange that sets them stands.
enum lights_step_t : u8 { LIGHTS_SET, LIGHTS_COMMAND_SENT, LIGHTS_BYTE_SENT };
static bool ps2_keyboard_seen;
static lights_step_t lights_step;
static u8 lights_last_sent;
static int lights_resends;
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

// ---- the PS/2 keyboard's lights --------------------------------------------

static void send_to_keyboard(u8 byte) {
    for (int i = 0; i < INPUT_WAIT_MAX && (port_byte_in(KEYBOARD_COMMAND_PORT) & CONTROLLER_INPUT_FULL); i++) {
    }
    port_byte_out(KEYBOARD_DATA_PORT, byte);
    lights_last_sent = byte;
}

static u8 lights() { return caps_active ? LIGHT_CAPS_LOCK : 0; }

// A change starts the exchange anew, whatever became of the one before.
static void update_lights() {
    if (!ps2_keyboard_seen) return;
    lights_resends = 0;
    lights_step = LIGHTS_COMMAND_SENT;
    send_to_keyboard(KEYBOARD_SET_LIGHTS);
}

// The keyboard's answers to the exchange, which are not keys: true when
// `byte` was one. The lights' byte follows the command's acknowledgement;
// a byte the keyboard asks for again is sent again, a few times.
static bool take_answer(u8 byte) {
    if (byte == KEYBOARD_ACK) {
        if (lights_step == LIGHTS_COMMAND_SENT) {
            lights_step = LIGHTS_BYTE_SENT;
            send_to_keyboard(lights());
        } else {
            lights_step = LIGHTS_SET;
        }
        return true;
    }
    if (byte == KEYBOARD_RESEND && lights_step != LIGHTS_SET) {
        if (++lights_resends <= RESENDS_MAX)
            send_to_keyboard(lights_last_sent);
        else
            lights_step = LIGHTS_SET;
        return true;
    }
    return false;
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
        kprint("\n> ");
    } else if (get_offset_col(get_cursor_offset()) >= PROMPT_COLUMNS) {
        // The line ends where its row ends: once the echo has reached the
        // last column the cursor stands in column 0 of the next row, and a
        // further character would be stored over the start of the line.
        const char text[2] = {c, 0};
        kprint(text);
        if (in_line(col - 1)) key_buffer[col - 1] = c;
    }
}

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
            memset(key_buffer, 0, sizeof(key_buffer));
            kprint("^C\n> ");
        }
    } else if (raw) {
        shared_store(raw_last_scancode, sc | serial << SERIAL_SHIFT);
    } else if (sc == SC_CAPS_LOCK) {
        caps_active = !caps_active;
        update_lights();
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

int keyboard_starts_command(u8 sc) { return sc == SC_ENTER && !shared_load(raw_mode); }

static void keyboard_callback(const registers_t*) {
    const u8 byte = port_byte_in(KEYBOARD_DATA_PORT);
    ps2_keyboard_seen = true;
    if (!take_answer(byte)) keyboard_handle_scancode(byte);
}

// A key pressed or released while the kernel starts (most often the release
// of Enter after the boot menu) leaves its code in the controller's output
// buffer. Its interrupt was lost when the interrupt controllers were set up,
// and while the buffer is full the controller raises no other: the keyboard
// would stay dead. So the buffer is emptied before the port is enabled.
void keyboard_init() {
    register_interrupt_handler(IRQ1, keyboard_callback);
    for (int i = 0; i < STALE_BYTES_MAX && (port_byte_in(KEYBOARD_COMMAND_PORT) & CONTROLLER_OUTPUT_FULL); i++)
        port_byte_in(KEYBOARD_DATA_PORT);
    port_byte_out(KEYBOARD_COMMAND_PORT, CONTROLLER_ENABLE_FIRST_PORT);
}
