#include "isr.h"

#include "gdt.h"
#include "idt.h"
#include "kernel/arch.h"
#include "keyboard.h"
#include "ports.h"
#include "screen.h"

static isr_t interrupt_handlers[IDT_ENTRIES];

static constexpr const char* exception_messages[EXCEPTION_VECTORS] = {
    "Division By Zero",
    "Debug",
    "Non Maskable Interrupt",
    "Breakpoint",
    "Into Detected Overflow",
    "Out of Bounds",
    "Invalid Opcode",
    "No Coprocessor",
    "Double Fault",
    "Coprocessor Segment Overrun",
    "Bad TSS",
    "Segment Not Present",
    "Stack Fault",
    "General Protection Fault",
    "Page Fault",
    "Unknown Interrupt",
    "Coprocessor Fault",
    "Alignment Check",
    "Machine Check",
    "Reserved",
    "Reserved",
    "Reserved",
    "Reserved",
    "Reserved",
    "Reserved",
    "Reserved",
    "Reserved",
    "Reserved",
    "Reserved",
    "Reserved",
    "Reserved",
    "Reserved",
};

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

static constexpr u16 KEYBOARD_DATA_PORT = 0x60;

// Flat 4 GiB segments: base 0, limit 0xFFFFF pages of 4 KiB, 32-bit.
static constexpr u32 FLAT_LIMIT = 0xFFFFFFFF;
static constexpr u8 FLAT_GRANULARITY = GRANULARITY_4K | GRANULARITY_32BIT;
static constexpr u8 CODE_ACCESS =
    DESCRIPTOR_PRESENT | DESCRIPTOR_CODE_OR_DATA | SEGMENT_EXECUTABLE | SEGMENT_READ_WRITE;
static constexpr u8 DATA_ACCESS = DESCRIPTOR_PRESENT | DESCRIPTOR_CODE_OR_DATA | SEGMENT_READ_WRITE;
static constexpr u32 TSS_STACK = 0x10FF0;

static u32 stub_address(stub_t stub) { return arch_ptr_to_phys(reinterpret_cast<const void*>(stub)); }

// Slot 33 until the keyboard driver replaces it: shows each scan code as
// "[XX] " and, for a make code with a character, that character.
static void keyboard_interrupt_handler(const registers_t*) {
    u8 sc = port_byte_in(KEYBOARD_DATA_PORT);
    kprint("[");
    print_hex(sc, 2);
    kprint("] ");
    if (sc < SC_MAX) {
        char c = sc_ascii[sc];
        if (c != 0 && c != '?') {
            const char text[2] = {c, 0};
            kprint(text);
        }
    }
}

void register_interrupt_handler(u8 n, isr_t handler) { interrupt_handlers[n] = handler; }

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

void isr_install() {
    for (auto& handler : interrupt_handlers) handler = nullptr;

    set_gdt_entry(GDT_NULL, 0, 0, 0, 0);
    set_gdt_entry(GDT_KERNEL_CODE, 0, FLAT_LIMIT, CODE_ACCESS, FLAT_GRANULARITY);
    set_gdt_entry(GDT_KERNEL_DATA, 0, FLAT_LIMIT, DATA_ACCESS, FLAT_GRANULARITY);
    set_gdt_entry(GDT_USER_CODE, 0, FLAT_LIMIT, CODE_ACCESS | DESCRIPTOR_RING3, FLAT_GRANULARITY);
    set_gdt_entry(GDT_USER_DATA, 0, FLAT_LIMIT, DATA_ACCESS | DESCRIPTOR_RING3, FLAT_GRANULARITY);
    write_tss(GDT_TSS, KERNEL_DATA_SELECTOR, TSS_STACK);
    set_gdt();

    register_interrupt_handler(IRQ1, keyboard_interrupt_handler);

    for (int n = 0; n < EXCEPTION_VECTORS; n++) set_idt_gate(n, stub_address(interrupt_stubs.exception[n]));
    for (const auto& w : pic_setup) port_byte_out(w.port, w.value);
    master_mask = MASTER_MASK;
    slave_mask = SLAVE_MASK;
    for (int line = 0; line < IRQ_LINES; line++)
        set_idt_gate(IRQ_BASE_VECTOR + line, stub_address(interrupt_stubs.irq[line]));
    set_idt();
}

// Every exception is fatal: name it, show it, stop.
void isr_handler(const registers_t* r) {
    if (r->int_no >= EXCEPTION_VECTORS) return;
    fatal("CPU Exception received: ", exception_messages[r->int_no]);
}

// End-of-interrupt goes out before the handler runs, so a handler that
// re-enables interrupts (the shell's programs) can itself be interrupted.
void irq_handler(const registers_t* r) {
    if (r->int_no >= SLAVE_BASE_VECTOR) port_byte_out(PIC_SLAVE_COMMAND, PIC_EOI);
    port_byte_out(PIC_MASTER_COMMAND, PIC_EOI);
    if (isr_t handler = interrupt_handlers[r->int_no]) handler(r);
}
