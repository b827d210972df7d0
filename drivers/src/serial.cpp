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
// (ESC [ 9x ; 10x m) and the character.
static constexpr u32 MAX_CELL_BYTES = 8 + 10 + 1;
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

// What the terminal can show of a character: printable ASCII as it is,
// anything else as a blank or a '?'.
static u8 printable(u8 ch) {
    if (ch == 0) return ' ';
    return ch >= 0x20 && ch < 0x7F ? ch : '?';
}

static void put_cell(int cell, u8 ch, u8 attr) {
    if (cell != term_cell) put_move(cell);
    if (attr != term_attr) put_colours(attr);
    put(printable(ch));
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
