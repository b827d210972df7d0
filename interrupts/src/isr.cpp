#include "isr.h"

#include "fb.h"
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

struct port_write_t {
    u16 port;
    u8 value;
};

// The two 8259s: initialise in cascade mode, vector bases 32 and 40, slave on
// IRQ 2, 8086 mode, then unmask only the timer (IRQ 0) and keyboard (IRQ 1).
static constexpr port_write_t pic_setup[] = {
    {0x20, 0x11}, {0xA0, 0x11}, {0x21, 0x20}, {0xA1, 0x28}, {0x21, 0x04},
    {0xA1, 0x02}, {0x21, 0x01}, {0xA1, 0x01}, {0x21, 0xFC}, {0xA1, 0xFF},
};

static constexpr u16 PIC_MASTER_COMMAND = 0x20;
static constexpr u16 PIC_SLAVE_COMMAND = 0xA0;
static constexpr u8 PIC_EOI = 0x20;
static constexpr u16 KEYBOARD_DATA_PORT = 0x60;

// Flat 4 GiB segments: base 0, limit 0xFFFFF pages of 4 KiB, 32-bit.
static constexpr u32 FLAT_LIMIT = 0xFFFFFFFF;
static constexpr u8 FLAT_GRANULARITY = GRANULARITY_4K | GRANULARITY_32BIT;
static constexpr u8 CODE_ACCESS =
    DESCRIPTOR_PRESENT | DESCRIPTOR_CODE_OR_DATA | SEGMENT_EXECUTABLE | SEGMENT_READ_WRITE;
static constexpr u8 DATA_ACCESS = DESCRIPTOR_PRESENT | DESCRIPTOR_CODE_OR_DATA | SEGMENT_READ_WRITE;
static constexpr u32 TSS_STACK = 0x10FF0;

static u32 stub_address(stub_t stub) { return arch_ptr_to_phys(reinterpret_cast<const void*>(stub)); }

static void print_hex_byte(u8 value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    const char text[3] = {digits[value >> 4], digits[value & 0x0F], 0};
    kprint(text);
}

// Slot 33 until the keyboard driver replaces it: shows each scan code as
// "[XX] " and, for a make code with a character, that character.
static void keyboard_interrupt_handler(registers_t) {
    u8 sc = port_byte_in(KEYBOARD_DATA_PORT);
    kprint("[");
    print_hex_byte(sc);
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
    for (int line = 0; line < IRQ_LINES; line++)
        set_idt_gate(IRQ_BASE_VECTOR + line, stub_address(interrupt_stubs.irq[line]));
    set_idt();
}

// Every exception is fatal: name it, show it, stop.
void isr_handler(registers_t r) {
    if (r.int_no >= EXCEPTION_VECTORS) return;
    kprint("CPU Exception received: ");
    kprint(exception_messages[r.int_no]);
    kprint("\n");
    fb_present();  // the timer can no longer repaint from here on
    // With interrupts off only an NMI could end the halt: halt again.
    for (;;) {
        arch_cli();
        arch_hlt();
    }
}

// End-of-interrupt goes out before the handler runs, so a handler that
// re-enables interrupts (the shell's programs) can itself be interrupted.
void irq_handler(registers_t r) {
    if (r.int_no >= 40) port_byte_out(PIC_SLAVE_COMMAND, PIC_EOI);
    port_byte_out(PIC_MASTER_COMMAND, PIC_EOI);
    if (isr_t handler = interrupt_handlers[r.int_no]) handler(r);
}
