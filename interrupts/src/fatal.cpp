// The fatal path: a processor exception or a broken context rule ends here.
// Whoever had the machine, the message must be seen and nothing may go on:
// interrupts off before anything else (a tick would repaint half a message,
// a key would echo over it, and the repaint itself requires them off), the
// speaker silenced (its tone would sound for ever, as nothing stops it
// again), the message written into the cell buffer, painted on whatever
// screen is showing and sent to the serial terminal, if there is one, then
// the processor halted for good.
#include "fatal.h"

#include "arch.h"
#include "fb.h"
#include "isr.h"
#include "screen.h"
#include "serial.h"
#include "speaker.h"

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

// Raised on the way into the fatal path. A fault while that path runs (an
// instruction the processor lacks, a damaged stack) comes back here; it
// must stop at once, not start the path again over the message being shown,
// and again inside that, until the stack runs out.
static volatile int fatal_entered;

// With interrupts off only an NMI could end the halt: halt again.
[[noreturn]] static void halt_forever() {
    for (;;) {
        arch_cli();
        arch_hlt();
    }
}

void fatal(const char* what, const char* detail) {
    if (fatal_entered) halt_forever();
    fatal_entered = 1;
    arch_cli();
    speaker_stop();
    kprint(what);
    kprint(detail);
    kprint("\n");
    fb_present_final();  // the timer can no longer repaint from here on
    serial_present_final();
    halt_forever();
}

// Every exception is fatal: name it, show it, stop.
void isr_handler(const registers_t* r) {
    if (r->int_no >= EXCEPTION_VECTORS) return;
    fatal("CPU Exception received: ", exception_messages[r->int_no]);
}
