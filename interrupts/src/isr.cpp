#include "isr.h"

#include "arch.h"
#include "gdt.h"
#include "idt.h"
#include "keyboard.h"
#include "pic.h"
#include "ports.h"
#include "screen.h"

static isr_t interrupt_handlers[IDT_ENTRIES];

static u32 stub_address(stub_t stub) { return arch_ptr_to_phys(reinterpret_cast<const void*>(stub)); }

static constexpr u16 KEYBOARD_DATA_PORT = 0x60;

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

void isr_install() {
    for (auto& handler : interrupt_handlers) handler = nullptr;

    gdt_install();

    register_interrupt_handler(IRQ1, keyboard_interrupt_handler);

    for (int n = 0; n < EXCEPTION_VECTORS; n++) set_idt_gate(n, stub_address(interrupt_stubs.exception[n]));
    pic_remap();
    for (int line = 0; line < IRQ_LINES; line++)
        set_idt_gate(IRQ_BASE_VECTOR + line, stub_address(interrupt_stubs.irq[line]));
    set_idt();
}

// End-of-interrupt goes out before the handler runs, so a handler that
// re-enables interrupts (the shell's programs) can itself be interrupted.
void irq_handler(const registers_t* r) {
    pic_end_of_interrupt(static_cast<u8>(r->int_no - IRQ_BASE_VECTOR));
    if (isr_t handler = interrupt_handlers[r->int_no]) handler(r);
}
