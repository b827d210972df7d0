#include "isr.h"

#include "fb.h"
#include "idt.h"
#include "kernel/arch.h"
#include "keyboard.h"
#include "ports.h"
#include "screen.h"

static isr_t interrupt_handlers[256];

static const char* const exception_messages[32] = {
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

using stub_t = void (*)();

static constexpr stub_t exception_stubs[32] = {
    isr0,  isr1,  isr2,  isr3,  isr4,  isr5,  isr6,  isr7,  isr8,  isr9,  isr10, isr11, isr12, isr13, isr14, isr15,
    isr16, isr17, isr18, isr19, isr20, isr21, isr22, isr23, isr24, isr25, isr26, isr27, isr28, isr29, isr30, isr31,
};

static constexpr stub_t irq_stubs[16] = {
    irq0, irq1, irq2, irq3, irq4, irq5, irq6, irq7, irq8, irq9, irq10, irq11, irq12, irq13, irq14, irq15,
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

static constexpr u8 GDT_CODE_ACCESS = 0x9A, GDT_DATA_ACCESS = 0x92;
static constexpr u8 GDT_USER_CODE_ACCESS = 0xFA, GDT_USER_DATA_ACCESS = 0xF2;
static constexpr u8 GDT_FLAT_GRANULARITY = 0xCF;  // 4 KiB pages, 32-bit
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

    set_gdt_entry(0, 0, 0, 0, 0);
    set_gdt_entry(1, 0, 0xFFFFFFFF, GDT_CODE_ACCESS, GDT_FLAT_GRANULARITY);
    set_gdt_entry(2, 0, 0xFFFFFFFF, GDT_DATA_ACCESS, GDT_FLAT_GRANULARITY);
    set_gdt_entry(3, 0, 0xFFFFFFFF, GDT_USER_CODE_ACCESS, GDT_FLAT_GRANULARITY);
    set_gdt_entry(4, 0, 0xFFFFFFFF, GDT_USER_DATA_ACCESS, GDT_FLAT_GRANULARITY);
    write_tss(5, KERNEL_DATA_SELECTOR, TSS_STACK);
    set_gdt();

    register_interrupt_handler(IRQ1, keyboard_interrupt_handler);

    for (int n = 0; n < 32; n++) set_idt_gate(n, stub_address(exception_stubs[n]));
    for (const auto& w : pic_setup) port_byte_out(w.port, w.value);
    for (int n = 0; n < 16; n++) set_idt_gate(32 + n, stub_address(irq_stubs[n]));
    set_idt();
}

// Every exception is fatal: name it, show it, stop.
void isr_handler(registers_t r) {
    if (r.int_no > 31) return;
    kprint("CPU Exception received: ");
    kprint(exception_messages[r.int_no]);
    kprint("\n");
    fb_present_all();  // the timer can no longer repaint from here on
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
