// The fatal path: a processor exception or a broken context rule ends here.
// Whoever had the machine, the message must be seen and nothing may go on:
// interrupts off before anything else (a tick would repaint half a message,
// a key would echo over it, and the repaint itself requires them off), the
// speaker silenced (its tone would sound for ever, as nothing stops it
// again), the message written into the cell buffer and painted on whatever
// screen is showing, then the processor halted for good.
#include "fb.h"
#include "isr.h"
#include "kernel/arch.h"
#include "screen.h"
#include "speaker.h"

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
    halt_forever();
}
