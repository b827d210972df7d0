#include "serial.h"

#include "context.h"
#include "fb.h"
#include "isr.h"
#include "ports.h"
#include "screen.h"
#include "serial_keys.h"
#include "timer.h"

// The UART's registers, as offsets from its base port.
static constexpr u16 DATA = 0;              // transmit / receive; divisor low with DLAB
static constexpr u16 INTERRUPT_ENABLE = 1;  // divisor high with DLAB
static constexpr u16 FIFO_CONTROL = 2;      // written; read, the interrupt identification
static constexpr u16 INTERRUPT_ID = 2;
static constexpr u16 LINE_CONTROL = 3;
static constexpr u16 MODEM_CONTROL = 4;
static constexpr u16 LINE_STATUS = 5;
static constexpr u16 SCRATCH = 7;

static constexpr u8 LCR_8N1 = 0x03;
static constexpr u8 LCR_DLAB = 0x80;
static constexpr u8 FCR_ENABLE_CLEAR_14 = 0xC7;  // FIFOs on and emptied, receive interrupt at 14 bytes
static constexpr u8 MCR_DTR_RTS_OUT2 = 0x0B;     // OUT2 lets the UART's interrupt reach the PIC
static constexpr u8 MCR_LOOPBACK = 0x10;
static constexpr u8 IER_RECEIVED = 0x01, IER_TRANSMIT_EMPTY = 0x02;
static constexpr u8 IIR_NONE_PENDING = 0x01;
static constexpr u8 LSR_DATA_READY = 0x01, LSR_TRANSMIT_EMPTY = 0x20;
static constexpr u32 UART_CLOCK = 115200;  // the divisor's base
static constexpr u32 FIFO_DEPTH = 16;

static_assert(UART_CLOCK % SERIAL_BAUD == 0);

static int present;
static u32 bytes_sent;

static u8 reg_in(u16 reg) { return port_byte_in(static_cast<u16>(COM1_BASE + reg)); }
static void reg_out(u16 reg, u8 value) { port_byte_out(static_cast<u16>(COM1_BASE + reg), value); }

// ---- The transmit ring ----------------------------------------------------------
// Filled by the mirror, emptied into the FIFO; both run in interrupt
// handlers (the tick, IRQ 4) or on the fatal path, all with interrupts off.

static constexpr u32 RING_SIZE = 1024;
static_assert((RING_SIZE & (RING_SIZE - 1)) == 0, "indices wrap by masking");
static u8 ring[RING_SIZE];
static u32 ring_head, ring_tail;  // free-running: head - tail bytes wait

static u32 ring_room() { return RING_SIZE - (ring_head - ring_tail); }
static void put(u8 byte) { ring[ring_head++ % RING_SIZE] = byte; }
static void put_str(const char* s) {
    while (*s) put(static_cast<u8>(*s++));
}
static void put_number(u32 n) {
    if (n >= 10) put_number(n / 10);
    put(static_cast<u8>('0' + n % 10));
}

// Up to a FIFO's worth, and only into an empty FIFO: the UART tells that it
// is empty, not how full.
static void feed_fifo() {
    if (ring_head == ring_tail || !(reg_in(LINE_STATUS) & LSR_TRANSMIT_EMPTY)) return;
    for (u32 i = 0; i < FIFO_DEPTH && ring_head != ring_tail; i++) {
        reg_out(DATA, ring[ring_tail++ % RING_SIZE]);
        bytes_sent++;
    }
}

// ---- The terminal as the mirror left it -------------------------------------------
// What each cell of the terminal shows, in the cell buffer's layout (char
// low, attribute high), or UNKNOWN after a clear: a cell is recorded only
// once its bytes are in the ring, which goes out in order, so the terminal
// ends up showing what was recorded.

static constexpr u32 UNKNOWN = 0xFFFFFFFF;
static constexpr u32 CELLS = VGA_WIDTH * VGA_HEIGHT;
static u32 shown[CELLS];
static int term_cell = -1;       // where the terminal's cursor is; -1 unknown
static u32 term_attr = UNKNOWN;  // the colours the terminal draws in
static int clear_pending;        // clear the terminal before the next cells
static int showing_art;          // the terminal holds the picture's one line

// The most one cell can cost: a cursor move (ESC [ rr ; cc H), colours
// (ESC [ 9x ; 10x m) and the character (up to 3 bytes of UTF-8).
static constexpr u32 MAX_CELL_BYTES = 8 + 10 + 3;
static constexpr const char CLEAR[] = "\x1b[0m\x1b[2J";

// The VGA numbers its colours blue, green, red; ANSI red, green, blue.
static constexpr u8 ANSI_OF_VGA[8] = {0, 4, 2, 6, 1, 5, 3, 7};

static void put_colours(u8 attr) {
    const u8 fg = attr & 0x0F, bg = attr >> 4;
    put_str("\x1b[");
    put_number((fg & 8 ? 90 : 30) + ANSI_OF_VGA[fg & 7]);
    put(';');
    put_number((bg & 8 ? 100 : 40) + ANSI_OF_VGA[bg & 7]);
    put('m');
    term_attr = attr;
}

static void put_move(int cell) {
    put_str("\x1b[");
    put_number(static_cast<u32>(cell / VGA_WIDTH + 1));
    put(';');
    put_number(static_cast<u32>(cell % VGA_WIDTH + 1));
    put('H');
    term_cell = cell;
}

// The screen's font is the PC's code page: its glyphs below the space, at
// 0x7F and in the upper half are these Unicode characters, which the
// terminal is sent in UTF-8 (a zero cell is blank, as on the screen).
// clang-format off
static constexpr u16 LOW_GLYPHS[0x20] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
};
static constexpr u16 HIGH_GLYPHS[0x81] = {
    0x2302,
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};
// clang-format on

static void put_glyph(u8 ch) {
    if (ch >= 0x20 && ch < 0x7F) return put(ch);
    const u16 code = ch < 0x20 ? LOW_GLYPHS[ch] : HIGH_GLYPHS[ch - 0x7F];
    if (code < 0x80) return put(static_cast<u8>(code));
    if (code < 0x800) {
        put(static_cast<u8>(0xC0 | code >> 6));
    } else {
        put(static_cast<u8>(0xE0 | code >> 12));
        put(static_cast<u8>(0x80 | (code >> 6 & 0x3F)));
    }
    put(static_cast<u8>(0x80 | (code & 0x3F)));
}

static void put_cell(int cell, u8 ch, u8 attr) {
    if (cell != term_cell) put_move(cell);
    if (attr != term_attr) put_colours(attr);
    put_glyph(ch);
    // After the last column a terminal's cursor waits to wrap: where it
    // then is differs between terminals, so the next cell moves it.
    term_cell = (cell + 1) % VGA_WIDTH == 0 ? -1 : cell + 1;
}

static int clear_terminal() {
    if (ring_room() < sizeof(CLEAR)) return 0;
    put_str(CLEAR);
    for (u32& cell : shown) cell = UNKNOWN;
    term_cell = -1;
    term_attr = UNKNOWN;
    clear_pending = 0;
    return 1;
}

static const char ART_LINE[] = "The picture is on the screen: Esc or Ctrl+C leaves.";

// While the graphics surface has the screen, one line says so.
static void present_art_line() {
    if (showing_art) return;
    if (ring_room() < sizeof(CLEAR) + 8 + sizeof(ART_LINE)) return;
    clear_terminal();
    put_move(0);
    put_str(ART_LINE);
    term_cell = -1;
    showing_art = 1;
}

void serial_present_changes() {
    if (!present) return;
    require_interrupts_off();
    if (fb_console_suspended()) {
        present_art_line();
        return;
    }
    if (showing_art) {
        showing_art = 0;
        clear_pending = 1;
    }
    if (clear_pending && !clear_terminal()) return;
    const u8* cells = screen_cells();
    for (u32 cell = 0; cell < CELLS; cell++) {
        const u32 now = cells[2 * cell] | static_cast<u32>(cells[2 * cell + 1]) << 8;
        if (now == shown[cell]) continue;
        if (ring_room() < MAX_CELL_BYTES) return;
        put_cell(static_cast<int>(cell), static_cast<u8>(now), static_cast<u8>(now >> 8));
        shown[cell] = now;
    }
    int cursor = get_cursor_offset() / 2;
    if (cursor < 0 || cursor >= static_cast<int>(CELLS)) cursor = CELLS - 1;
    if (cursor != term_cell && ring_room() >= MAX_CELL_BYTES) put_move(cursor);
}

void serial_tick() {
    if (present) feed_fifo();
}

void serial_redraw_all() { clear_pending = 1; }

// ---- Receiving, and the interrupt --------------------------------------------------

static void drain_received() {
    while (reg_in(LINE_STATUS) & LSR_DATA_READY) {
        const u8 byte = reg_in(DATA);
        serial_keys_byte(byte, get_tick());  // the terminal's keys
    }
}

// Reading the identification acknowledges a transmit-empty interrupt; one
// left pending would hold the line up, and the edge-triggered PIC would see
// no other. The bound keeps a UART that never says "none" from holding the
// processor.
static void serial_interrupt(const registers_t*) {
    for (int round = 0; round < 8 && !(reg_in(INTERRUPT_ID) & IIR_NONE_PENDING); round++) {
        drain_received();
        feed_fifo();
    }
}

// ---- Start-up and the end ------------------------------------------------------------

// A UART keeps what is written to its scratch register, and in loopback
// mode a byte sent comes back as received. A port nothing answers reads
// 0xFF whatever was written, so the first check is the only write there.
static bool uart_answers() {
    reg_out(SCRATCH, 0x5A);
    if (reg_in(SCRATCH) != 0x5A) return false;
    reg_out(SCRATCH, 0xA5);
    if (reg_in(SCRATCH) != 0xA5) return false;
    reg_out(MODEM_CONTROL, MCR_LOOPBACK | MCR_DTR_RTS_OUT2);
    reg_out(DATA, 0xAE);
    const bool echoed = (reg_in(LINE_STATUS) & LSR_DATA_READY) && reg_in(DATA) == 0xAE;
    reg_out(MODEM_CONTROL, MCR_DTR_RTS_OUT2);
    return echoed;
}

int serial_init() {
    if (!uart_answers()) return 0;
    reg_out(INTERRUPT_ENABLE, 0);
    constexpr u32 divisor = UART_CLOCK / SERIAL_BAUD;
    reg_out(LINE_CONTROL, LCR_DLAB);
    reg_out(DATA, static_cast<u8>(divisor));
    reg_out(INTERRUPT_ENABLE, static_cast<u8>(divisor >> 8));
    reg_out(LINE_CONTROL, LCR_8N1);
    reg_out(FIFO_CONTROL, FCR_ENABLE_CLEAR_14);
    drain_received();
    register_interrupt_handler(static_cast<u8>(IRQ_BASE_VECTOR + COM1_IRQ), serial_interrupt);
    reg_out(INTERRUPT_ENABLE, IER_RECEIVED | IER_TRANSMIT_EMPTY);
    irq_unmask(COM1_IRQ);
    present = 1;
    clear_pending = 1;
    return 1;
}

int serial_present() { return present; }
u32 serial_bytes_sent() { return bytes_sent; }

// 16 bytes at 115200 baud take 1.4 ms; a look at the status costs about a
// microsecond on real hardware, so this is many times that, and still ends
// soon on a UART that stopped sending.
static constexpr u32 POLLS_PER_FIFO = 200000;

static bool wait_transmit_empty() {
    for (u32 i = 0; i < POLLS_PER_FIFO; i++)
        if (reg_in(LINE_STATUS) & LSR_TRANSMIT_EMPTY) return true;
    return false;
}

void serial_present_final() {
    if (!present) return;
    showing_art = 0;
    clear_pending = 1;
    // The ring empties before each round, so every round makes progress and
    // at most a screen's worth of rounds is needed.
    for (u32 round = 0; round <= CELLS; round++) {
        serial_present_changes();
        while (ring_head != ring_tail) {
            if (!wait_transmit_empty()) return;
            feed_fifo();
        }
        bool done = !clear_pending;
        const u8* cells = screen_cells();
        for (u32 cell = 0; cell < CELLS && done; cell++)
            done = shown[cell] == (cells[2 * cell] | static_cast<u32>(cells[2 * cell + 1]) << 8);
        if (done) break;
    }
    wait_transmit_empty();  // the last FIFO's worth on the line too
}
