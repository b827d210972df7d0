#pragma once
// Host stand-in for the processor seam (arch/include: arch.h, ports.h).
//
// Port writes are recorded (those to the two interrupt controllers also
// drive a model of them), port reads are served from per-port scripts,
// interrupts are delivered through the real dispatcher (irq_handler) with
// the interrupt flag cleared as an interrupt gate would, PCI configuration
// space (ports 0xCF8/0xCFC) and memory-mapped registers are answered by
// whatever device models a test attached, and `hlt` hands
// control to the test: by default each halt lets one timer tick happen, so
// code that waits on the tick runs to completion on the host. A busy wait
// (`arch_spin`) runs no loop: with interrupts on it calls the test's
// on_spin, if any.
//
// Between those, an interrupt can also come at every interrupt point: each
// arch_* or port_* call (before its effect; after it, for `sti`) and each
// access of a word the handlers share with the code they interrupt (shared.h).
// There the fake calls the test's on_point, which may deliver one; that is
// how a test reaches every place between two steps where the processor
// could take an interrupt (tests/host/window_test.cpp walks them).
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "types.h"

namespace fake {

struct port_access_t {
    u16 port;
    u32 value;
    int width;  // 1, 2 or 4 bytes
    bool operator==(const port_access_t&) const = default;
};

// Thrown by `hlt` with interrupts disabled: on a real processor nothing
// but an NMI would ever wake it again.
struct halted_forever {};
// Thrown when a test lets the kernel halt more often than it allowed.
struct hlt_budget_exhausted {};

// One 8259 interrupt controller as its port writes leave it: initialisation
// word 1 on the command port starts a sequence that takes words 2-4 on the
// data port; after it, data-port writes set the mask. Other commands (such
// as end-of-interrupt) do not change this state.
struct pic_t {
    bool initialised = false;
    bool single = false;           // word 1: no cascade, so no word 3
    bool level_triggered = false;  // word 1
    bool wants_icw4 = false;       // word 1
    u8 vector_base = 0;            // word 2: the vector of line 0
    u8 cascade = 0;                // word 3: master: lines with a slave; slave: its identity
    bool mode_8086 = false;        // word 4
    u8 mask = 0;                   // a set bit masks the line
    int next_word = 0;             // 2-4 while a sequence is under way
};

// A device's registers in the physical address space: reads and writes of
// the 32-bit word at `offset` from `base` go to the model.
struct mmio_region_t {
    u32 base, size;
    std::function<u32(u32 offset)> read;
    std::function<void(u32 offset, u32 value)> write;
};

// Where configuration mechanism #1 finds a PCI function: the address written
// to port 0xCF8 without its enable bit and register number.
constexpr u32 pci_key(u8 bus, u8 device, u8 function) {
    return static_cast<u32>(bus) << 16 | static_cast<u32>(device) << 11 | static_cast<u32>(function) << 8;
}

// A 16550 UART at COM1 (ports 0x3F8-0x3FF), there once attach_uart() has
// put it there; otherwise those ports answer as nothing does. Bytes written
// go into its 16-byte transmit FIFO and from there onto `line` at
// `bytes_per_tick` a tick; the FIFO running empty raises the
// transmit-empty interrupt (IRQ 4) when enabled. In loopback mode a byte
// written comes back as received.
struct uart_t {
    bool present = false;
    u32 bytes_per_tick = 115;  // 115200 baud, 10 bits a byte, 100 ticks a second
    u8 interrupt_enable = 0, line_control = 0, modem_control = 0, scratch = 0;
    u8 divisor_low = 0, divisor_high = 0, fifo_control = 0;
    std::deque<u8> transmit_fifo;
    std::deque<u8> received;
    bool transmit_interrupt = false;  // pending until the identification is read or a byte written
    std::vector<u8> line;             // every byte sent, in order
    // Bytes the line carries while the processor reads the status once: the
    // time a polling loop lets pass, where no tick comes.
    u32 bytes_per_status_read = 0;
    long overruns = 0;  // bytes written into a full FIFO, lost
};

struct machine_t {
    uart_t uart;
    std::vector<port_access_t> writes;
    // Next values returned by `in`. Port 0x64 without a script of its own
    // answers as the keyboard controller's status: bit 0 set while port 0x60
    // has bytes waiting.
    std::map<u16, std::deque<u8>> reads;
    // False: a PC without a keyboard controller, whose ports 0x60 and 0x64
    // read 0xFF, as a bus nothing drives floats high, whatever is scripted.
    bool ps2_controller = true;
    bool interrupts_enabled = false;
    // The interval timer's channel 0, where no script gives its reads: at
    // each latch of its count it runs on by `pit_clocks_per_latch` timer
    // clocks, so a wait timed by it ends after a known number of looks.
    u64 pit_clocks = 0;
    // Ticks given (timer_tick): the fake devices' clock. They never read the
    // kernel's own, whose reads the sharing detector would take for the
    // kernel's.
    u32 ticks = 0;
    u32 pit_clocks_per_latch = 1193;  // a millisecond
    std::deque<u8> pit_latched;
    u64 tsc = 0;
    u64 tsc_step = 1;            // added to `tsc` after every rdtsc
    u32 cpu_features = 1u << 4;  // CPUID leaf 1's EDX: a time-stamp counter
    long halts = 0;
    long hlt_budget = 1'000'000;
    // What one halt does while interrupts are on; the default delivers one
    // timer interrupt.
    std::function<void()> on_hlt;
    // What one busy wait (arch_spin) with interrupts on does: nothing by
    // default. No loop runs on the host; a test that needs the interrupts of
    // that time to arrive says so here.
    std::function<void()> on_spin;
    long spins = 0;
    // What may happen at an interrupt point, with the shared word about to
    // be accessed (null at an arch_* call); called whatever the interrupt
    // flag says (a processor exception ignores it), but never again while a
    // call is under way, so that the interrupt it delivers runs undisturbed.
    std::function<void(const volatile void* word)> on_point;
    long points = 0;                             // interrupt points passed with interrupts enabled
    std::vector<u8> gdt_register, idt_register;  // the 6-byte operands loaded
    // The interrupt flag as each handler returned to the entry stub, whose
    // iret then restores the interrupted code's flags: on means it was on
    // for whatever the handler did last, so another interrupt could nest.
    struct irq_return_t {
        int line;
        bool interrupts_enabled;
    };
    std::vector<irq_return_t> irq_returns;
    u16 task_register = 0;
    pic_t pic[2];  // master (ports 0x20, 0x21), slave (0xA0, 0xA1)
    // PCI configuration space of the functions present, by pci_key; a
    // function that is not here reads as all ones, as an empty slot does.
    // Writes land in the bytes as they are, so a test reads back what the
    // kernel set (command register, say).
    std::map<u32, std::array<u8, 256>> pci;
    // The size a function's BAR 0 decodes, by pci_key: writing all ones
    // there reads back the size's mask, as on a PCI device.
    std::map<u32, u32> bar0_size;
    u32 pci_address = 0;  // the last word written to port 0xCF8
    std::vector<mmio_region_t> mmio;
    long mmio_reads = 0, mmio_writes = 0;
    // Registers above 4 GiB, reached once arch_map_device has mapped them
    // (into `mmio`, at a linear address of the fake's choosing).
    struct high_region_t {
        u64 phys;
        mmio_region_t registers;  // its base unused until mapped
    };
    std::vector<high_region_t> mmio_above_4g;
    u32 physical_address_bits = 40;    // what CPUID would say, with PAE in cpu_features
    std::vector<u64> mapped_uncached;  // the physical addresses arch_map_device mapped
    // Device models that keep time with the tick (a hub whose ports come up
    // or finish a reset some time after they were told to), each called
    // after every timer_tick's interrupt, by the model that set it.
    std::map<const void*, std::function<void()>> after_tick;
};

// The machine of the running test; reset() gives a fresh one.
machine_t& machine();
void reset();

// Puts every variable of the kernel back to its value at load time, as a
// reboot would; each host test starts so (tests/host/fresh_kernel.cpp).
void reload_kernel();

// Delivers hardware interrupt `line` through irq_handler, as the processor
// would through the gate: interrupts off inside, restored after.
void raise_irq(int line);
// How many interrupt handlers are under way, one inside another: 0 outside
// any, 1 in a handler, 2 in one that interrupted a handler, and so on.
int handler_depth();
void timer_tick(int count = 1);
// Puts `scancode` on the keyboard data port and raises IRQ 1.
void key(u8 scancode);

// What the controllers make of IRQ `line` (0-15): the vector they deliver it
// on, and whether its controller masks it.
int irq_vector(int line);
bool irq_masked(int line);

// Makes `size` bytes at `ptr` reachable at physical address `phys`, as a
// framebuffer or boot-information block would be; a later mapping at the
// same address replaces the earlier one. Unmapped physical accesses abort
// the test.
void map_phys(u32 phys, void* ptr, size_t size);

std::vector<port_access_t> writes_to(u16 port);

// Puts a 16550 at COM1 whose line carries `bytes_per_tick` bytes a tick.
void attach_uart(u32 bytes_per_tick);
// Bytes arriving on the UART's line: received, and IRQ 4 raised if the
// UART is told to interrupt on them and the line is unmasked.
void uart_receive(const std::vector<u8>& bytes);

}  // namespace fake
