#include "pic.h"

#include "ports.h"
#include "vectors.h"

// The two 8259 interrupt controllers, a command and a data port each.
static constexpr u16 PIC_MASTER_COMMAND = 0x20, PIC_MASTER_DATA = 0x21;
static constexpr u16 PIC_SLAVE_COMMAND = 0xA0, PIC_SLAVE_DATA = 0xA1;
static constexpr int LINES_PER_PIC = 8;
static constexpr u32 SLAVE_BASE_VECTOR = IRQ_BASE_VECTOR + LINES_PER_PIC;
// Initialisation word 1 starts the sequence; with bits 1 and 3 clear it
// means cascade mode and edge-triggered lines.
static constexpr u8 ICW1_INIT = 0x10, ICW1_WANTS_ICW4 = 0x01;
static constexpr u8 CASCADE_LINE = 2;  // the master's line the slave hangs on
static constexpr u8 ICW4_8086 = 0x01;
// Only the timer (IRQ 0) and the keyboard (IRQ 1) are unmasked at start-up;
// irq_unmask opens another line for a driver that takes its interrupts.
static constexpr u8 MASTER_MASK = static_cast<u8>(~(1u << 0 | 1u << 1));
static constexpr u8 SLAVE_MASK = 0xFF;
static u8 master_mask, slave_mask;   // as last written
static constexpr u8 PIC_EOI = 0x20;  // non-specific end of interrupt

struct port_write_t {
    u16 port;
    u8 value;
};

// Initialisation words 1-4 to both controllers in turn (word 2: vector of
// line 0; word 3: master's slave lines, slave's identity), then the masks.
static constexpr port_write_t pic_setup[] = {
    {PIC_MASTER_COMMAND, ICW1_INIT | ICW1_WANTS_ICW4},
    {PIC_SLAVE_COMMAND, ICW1_INIT | ICW1_WANTS_ICW4},
    {PIC_MASTER_DATA, IRQ_BASE_VECTOR},
    {PIC_SLAVE_DATA, SLAVE_BASE_VECTOR},
    {PIC_MASTER_DATA, 1 << CASCADE_LINE},
    {PIC_SLAVE_DATA, CASCADE_LINE},
    {PIC_MASTER_DATA, ICW4_8086},
    {PIC_SLAVE_DATA, ICW4_8086},
    {PIC_MASTER_DATA, MASTER_MASK},
    {PIC_SLAVE_DATA, SLAVE_MASK},
};

void pic_remap() {
    for (const auto& w : pic_setup) port_byte_out(w.port, w.value);
    master_mask = MASTER_MASK;
    slave_mask = SLAVE_MASK;
}

// A slave line also needs the master's cascade line open.
void irq_unmask(u8 line) {
    if (line >= LINES_PER_PIC) {
        slave_mask &= static_cast<u8>(~(1u << (line - LINES_PER_PIC)));
        port_byte_out(PIC_SLAVE_DATA, slave_mask);
        line = CASCADE_LINE;
    }
    master_mask &= static_cast<u8>(~(1u << line));
    port_byte_out(PIC_MASTER_DATA, master_mask);
}

// The line alone; the cascade stays open for the slave's other lines.
void irq_mask(u8 line) {
    if (line >= LINES_PER_PIC) {
        slave_mask |= static_cast<u8>(1u << (line - LINES_PER_PIC));
        port_byte_out(PIC_SLAVE_DATA, slave_mask);
    } else {
        master_mask |= static_cast<u8>(1u << line);
        port_byte_out(PIC_MASTER_DATA, master_mask);
    }
}

void pic_end_of_interrupt(u8 line) {
    if (line >= LINES_PER_PIC) port_byte_out(PIC_SLAVE_COMMAND, PIC_EOI);
    port_byte_out(PIC_MASTER_COMMAND, PIC_EOI);
}
