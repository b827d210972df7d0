#include "fake_arch.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "arch.h"
#include "isr.h"
#include "ports.h"
#include "sharing.h"

namespace fake {

namespace {

machine_t current;

struct region_t {
    u32 phys;
    u8* ptr;
    size_t size;
};
std::vector<region_t> regions;

// Feeds a write to the master's ports 0x20/0x21 or the slave's 0xA0/0xA1 to
// that controller's model (the even port takes commands, the odd one data).
void pic_write(u16 port, u8 value) {
    const u16 command_port = port & ~1;
    if (command_port != 0x20 && command_port != 0xA0) return;
    pic_t& pic = current.pic[command_port == 0xA0 ? 1 : 0];
    if (port == command_port) {
        if (value & 0x10) {  // word 1; the controller forgets its mask
            pic = pic_t{.single = (value & 0x02) != 0,
                        .level_triggered = (value & 0x08) != 0,
                        .wants_icw4 = (value & 0x01) != 0,
                        .next_word = 2};
        }
        return;
    }
    switch (pic.next_word) {
        case 0: pic.mask = value; return;
        case 2:
            pic.vector_base = value & 0xF8;
            pic.next_word = !pic.single ? 3 : pic.wants_icw4 ? 4 : 0;
            break;
        case 3:
            pic.cascade = value;
            pic.next_word = pic.wants_icw4 ? 4 : 0;
            break;
        case 4:
            pic.mode_8086 = (value & 0x01) != 0;
            pic.next_word = 0;
            break;
    }
    pic.initialised = pic.next_word == 0;
}

}  // namespace

machine_t& machine() { return current; }

// The block the link gathers the kernel's variables into, and its image as
// loaded, taken before main. The copies go byte by byte outside
// AddressSanitizer's view: the block holds the guard zones between the
// variables, which the sanitizer would report as touched.
// Weak: the fuzzers and benchmarks link the fake without that block (and
// never reload), and the two symbols are then null, the block empty.
extern "C" [[gnu::weak]] u8 qos_kernel_state_begin[], qos_kernel_state_end[];

namespace {

std::vector<u8> kernel_as_loaded;

[[clang::no_sanitize("address")]] void copy_unguarded(volatile u8* to, const volatile u8* from, size_t size) {
    for (size_t i = 0; i < size; i++) to[i] = from[i];
}

[[gnu::constructor]] void remember_kernel_as_loaded() {
    kernel_as_loaded.resize(static_cast<size_t>(qos_kernel_state_end - qos_kernel_state_begin));
    copy_unguarded(kernel_as_loaded.data(), qos_kernel_state_begin, kernel_as_loaded.size());
}

}  // namespace

void reload_kernel() { copy_unguarded(qos_kernel_state_begin, kernel_as_loaded.data(), kernel_as_loaded.size()); }

void reset() {
    current = machine_t{};
    regions.clear();
}

namespace {
int depth = 0;
}

int handler_depth() { return depth; }

void raise_irq(int line) {
    depth++;
    struct leave_t {
        ~leave_t() { depth--; }
    } leave;
    registers_t frame{};
    frame.int_no = IRQ_BASE_VECTOR + line;
    frame.err_code = line;
    bool was_enabled = current.interrupts_enabled;
    current.interrupts_enabled = false;
    irq_handler(&frame);
    current.irq_returns.push_back({line, current.interrupts_enabled});
    current.interrupts_enabled = was_enabled;
}

void timer_tick(int count) {
    for (int i = 0; i < count; i++) {
        current.ticks++;
        raise_irq(0);
        for (auto& [model, tick] : current.after_tick) tick();
    }
}

void key(u8 scancode) {
    current.reads[0x60].push_back(scancode);
    raise_irq(1);
}

void map_phys(u32 phys, void* ptr, size_t size) {
    std::erase_if(regions, [phys](const region_t& r) { return r.phys == phys; });
    regions.push_back({phys, static_cast<u8*>(ptr), size});
}

int irq_vector(int line) { return current.pic[line / 8].vector_base + line % 8; }
bool irq_masked(int line) { return (current.pic[line / 8].mask >> (line % 8) & 1) != 0; }

std::vector<port_access_t> writes_to(u16 port) {
    std::vector<port_access_t> out;
    for (const auto& w : current.writes)
        if (w.port == port) out.push_back(w);
    return out;
}

// ---- The 16550 at COM1 ---------------------------------------------------------------

namespace {

constexpr u16 COM1 = 0x3F8;
constexpr size_t UART_FIFO_DEPTH = 16;
constexpr int UART_IRQ = 4;
constexpr u8 LCR_DLAB = 0x80, MCR_LOOPBACK = 0x10, IER_RECEIVED = 0x01, IER_TRANSMIT_EMPTY = 0x02;

bool in_com1(u16 port) { return port >= COM1 && port < COM1 + 8; }
bool is_uart_port(u16 port) { return current.uart.present && in_com1(port); }

void raise_uart_irq() {
    if (!irq_masked(UART_IRQ)) raise_irq(UART_IRQ);
}

u8 uart_read(u16 port) {
    uart_t& u = current.uart;
    const bool dlab = (u.line_control & LCR_DLAB) != 0;
    switch (port - COM1) {
        case 0: {
            if (dlab) return u.divisor_low;
            if (u.received.empty()) return 0;
            const u8 byte = u.received.front();
            u.received.pop_front();
            return byte;
        }
        case 1: return dlab ? u.divisor_high : u.interrupt_enable;
        case 2:
            if ((u.interrupt_enable & IER_RECEIVED) && !u.received.empty()) return 0xC4;
            if (u.transmit_interrupt) {
                u.transmit_interrupt = false;
                return 0xC2;
            }
            return 0xC1;
        case 3: return u.line_control;
        case 4: return u.modem_control;
        case 5:
            for (u32 i = 0; i < u.bytes_per_status_read && !u.transmit_fifo.empty(); i++) {
                u.line.push_back(u.transmit_fifo.front());
                u.transmit_fifo.pop_front();
            }
            return static_cast<u8>((u.received.empty() ? 0 : 0x01) | (u.transmit_fifo.empty() ? 0x60 : 0));
        case 6: return 0;
        default: return u.scratch;
    }
}

void uart_write(u16 port, u8 value) {
    uart_t& u = current.uart;
    const bool dlab = (u.line_control & LCR_DLAB) != 0;
    switch (port - COM1) {
        case 0:
            if (dlab) {
                u.divisor_low = value;
            } else if (u.modem_control & MCR_LOOPBACK) {
                u.received.push_back(value);
            } else if (u.transmit_fifo.size() < UART_FIFO_DEPTH) {
                u.transmit_fifo.push_back(value);
                u.transmit_interrupt = false;
            } else {
                u.overruns++;
            }
            return;
        case 1:
            if (dlab) {
                u.divisor_high = value;
            } else {
                u.interrupt_enable = value;
                u.transmit_interrupt = (value & IER_TRANSMIT_EMPTY) && u.transmit_fifo.empty();
            }
            return;
        case 2:
            u.fifo_control = value;
            if (value & 0x02) u.received.clear();
            if (value & 0x04) u.transmit_fifo.clear();
            return;
        case 3: u.line_control = value; return;
        case 4: u.modem_control = value; return;
        case 7: u.scratch = value; return;
        default: return;
    }
}

// One tick of the line: bytes leave the FIFO at its speed, and the FIFO
// running empty interrupts, so that the driver refills it within the tick.
void run_uart_line() {
    uart_t& u = current.uart;
    for (u32 i = 0; i < u.bytes_per_tick && !u.transmit_fifo.empty(); i++) {
        u.line.push_back(u.transmit_fifo.front());
        u.transmit_fifo.pop_front();
        if (u.transmit_fifo.empty() && (u.interrupt_enable & IER_TRANSMIT_EMPTY)) {
            u.transmit_interrupt = true;
            raise_uart_irq();
        }
    }
}

}  // namespace

void attach_uart(u32 bytes_per_tick) {
    current.uart.present = true;
    current.uart.bytes_per_tick = bytes_per_tick;
    current.after_tick[&current.uart] = run_uart_line;
}

void uart_receive(const std::vector<u8>& bytes) {
    current.uart.received.insert(current.uart.received.end(), bytes.begin(), bytes.end());
    if (current.uart.interrupt_enable & IER_RECEIVED) raise_uart_irq();
}

}  // namespace fake

using fake::current;

// The keyboard controller's status port, unless a test scripts it, reports
// its output buffer full (bit 0) while bytes wait on the data port.
static constexpr u16 CONTROLLER_DATA = 0x60, CONTROLLER_STATUS = 0x64;

// Configuration mechanism #1: an address with its enable bit (31) on port
// 0xCF8 selects a function and a 32-bit register, which port 0xCFC then reads
// or writes.
static constexpr u16 PCI_ADDRESS = 0xCF8, PCI_DATA = 0xCFC;
static constexpr u32 PCI_ENABLE = 0x80000000u;

static u8* pci_register() {
    if (!(current.pci_address & PCI_ENABLE) || current.pci.empty()) return nullptr;
    // A walk over every bus asks mostly past the last function there is:
    // answered without a search.
    const u32 key = current.pci_address & 0x00FFFF00u;
    if (key > current.pci.rbegin()->first) return nullptr;
    auto function = current.pci.find(key);
    if (function == current.pci.end()) return nullptr;
    return function->second.data() + (current.pci_address & 0xFC);
}

static fake::mmio_region_t& mmio_region(u32 phys) {
    for (auto& r : current.mmio)
        if (phys >= r.base && phys - r.base < r.size) return r;
    std::fprintf(stderr, "fake arch: register access at unmapped physical address 0x%08x\n", phys);
    std::abort();
}

// Channel 0 in the square-wave mode at 100 Hz, as the kernel sets it: its
// count runs down by two each clock from the period to 0, twice a period.
static constexpr u16 PIT_CHANNEL0_PORT = 0x40, PIT_COMMAND_PORT = 0x43;
static constexpr u64 PIT_PERIOD = 1193180 / 100;

static void latch_pit() {
    current.pit_clocks += current.pit_clocks_per_latch;
    const u64 count = PIT_PERIOD - 2 * current.pit_clocks % PIT_PERIOD;
    current.pit_latched = {static_cast<u8>(count), static_cast<u8>(count >> 8)};
}

static u8 read_port(u16 port) {
    if (!current.ps2_controller && (port == CONTROLLER_DATA || port == CONTROLLER_STATUS)) return 0xFF;
    auto& queue = current.reads[port];
    if (queue.empty() && fake::in_com1(port)) return 0xFF;  // no UART there: the bus floats high
    if (queue.empty() && port == PIT_CHANNEL0_PORT && !current.pit_latched.empty()) {
        const u8 value = current.pit_latched.front();
        current.pit_latched.pop_front();
        return value;
    }
    if (queue.empty() && port == CONTROLLER_STATUS) return current.reads[CONTROLLER_DATA].empty() ? 0 : 1;
    if (queue.empty()) return 0;
    u8 value = queue.front();
    queue.pop_front();
    return value;
}

// An interrupt point: the test's on_point, unless one is already running.
static void point(const volatile void* word = nullptr) {
    static bool busy = false;
    if (current.interrupts_enabled) current.points++;
    if (busy || !current.on_point) return;
    busy = true;
    struct done_t {
        ~done_t() { busy = false; }
    } done;
    current.on_point(word);
}

extern "C" {

u8 port_byte_in(u16 port) {
    point();
    return fake::is_uart_port(port) ? fake::uart_read(port) : read_port(port);
}
void port_byte_out(u16 port, u8 value) {
    point();
    current.writes.push_back({port, value, 1});
    if (fake::is_uart_port(port)) fake::uart_write(port, value);
    if (port == PIT_COMMAND_PORT && (value & 0xF0) == 0) latch_pit();
    fake::pic_write(port, value);
}
u16 port_word_in(u16 port) {
    point();
    u8 low = read_port(port);
    return static_cast<u16>(low | read_port(port) << 8);
}
void port_word_out(u16 port, u16 value) {
    point();
    current.writes.push_back({port, value, 2});
}
u32 port_dword_in(u16 port) {
    point();
    if (port == PCI_DATA) {
        const u8* r = pci_register();
        return r ? static_cast<u32>(r[0] | r[1] << 8 | r[2] << 16 | static_cast<u32>(r[3]) << 24) : 0xFFFFFFFFu;
    }
    if (port == PCI_ADDRESS) return current.pci_address;
    u32 value = 0;
    for (int i = 0; i < 4; i++) value |= static_cast<u32>(read_port(port)) << 8 * i;
    return value;
}
void port_dword_out(u16 port, u32 value) {
    point();
    // A walk over the PCI buses selects thousands of addresses: the log
    // keeps what is written, not where.
    if (port == PCI_ADDRESS) {
        current.pci_address = value;
        return;
    }
    current.writes.push_back({port, value, 4});
    auto sized = current.bar0_size.find(current.pci_address & 0x00FFFF00u);
    if (port == PCI_DATA && (current.pci_address & 0xFC) == 0x10 && sized != current.bar0_size.end()) {
        const u8* r = pci_register();
        value = (value & ~(sized->second - 1) & ~0xFu) | (r ? r[0] & 0xFu : 0);  // address bits only, type kept
    }
    if (u8* r = port == PCI_DATA ? pci_register() : nullptr)
        for (int i = 0; i < 4; i++) r[i] = static_cast<u8>(value >> 8 * i);
}

void arch_cli() {
    point();
    current.interrupts_enabled = false;
}
void arch_sti() {
    current.interrupts_enabled = true;
    point();
}
int arch_interrupts_enabled() { return current.interrupts_enabled; }
void arch_interrupt_point(const volatile void* word) {
    fake::sharing::announce(word);
    point(word);
}

void arch_hlt() {
    point();
    if (!current.interrupts_enabled) throw fake::halted_forever{};
    if (++current.halts > current.hlt_budget) throw fake::hlt_budget_exhausted{};
    if (current.on_hlt)
        current.on_hlt();
    else
        fake::timer_tick();
}

// Only interrupts could make anything happen during a busy wait.
void arch_spin(u32) {
    point();
    current.spins++;
    if (current.interrupts_enabled && current.on_spin) current.on_spin();
}

void arch_load_gdt(const void* reg) {
    point();
    auto* bytes = static_cast<const u8*>(reg);
    current.gdt_register.assign(bytes, bytes + 6);
}
void arch_load_task_register(u16 selector) {
    point();
    current.task_register = selector;
}
void arch_load_idt(const void* reg) {
    point();
    auto* bytes = static_cast<const u8*>(reg);
    current.idt_register.assign(bytes, bytes + 6);
}

u32 arch_cpu_features() {
    point();
    return current.cpu_features;
}

u32 arch_physical_address_bits() {
    point();
    return current.cpu_features & CPU_HAS_PAE ? current.physical_address_bits : 32;
}

u64 arch_rdtsc() {
    point();
    u64 value = current.tsc;
    current.tsc += current.tsc_step;
    return value;
}

}  // extern "C"

// The entry stubs are assembly on the PC; on the host a gate only needs an
// address of its own per vector, so each vector gets an empty function.
template <size_t vector>
static void host_stub() {}

template <size_t... exception, size_t... line>
static constexpr interrupt_stubs_t host_stubs(std::index_sequence<exception...>, std::index_sequence<line...>) {
    return {{&host_stub<exception>...}, {&host_stub<IRQ_BASE_VECTOR + line>...}};
}

extern "C" const interrupt_stubs_t interrupt_stubs =
    host_stubs(std::make_index_sequence<EXCEPTION_VECTORS>(), std::make_index_sequence<IRQ_LINES>());

u8* arch_phys_to_ptr(u32 phys) {
    for (const auto& r : fake::regions)
        if (phys >= r.phys && phys - r.phys < r.size) return r.ptr + (phys - r.phys);
    std::fprintf(stderr, "fake arch: access to unmapped physical address 0x%08x\n", phys);
    std::abort();
}

u32 arch_ptr_to_phys(const void* ptr) {
    auto* p = static_cast<const u8*>(ptr);
    for (const auto& r : fake::regions)
        if (p >= r.ptr && p < r.ptr + r.size) return r.phys + static_cast<u32>(p - r.ptr);
    return static_cast<u32>(reinterpret_cast<uintptr_t>(ptr));
}

u32 arch_mmio_read32(u32 phys) {
    point();
    auto& r = mmio_region(phys);
    current.mmio_reads++;
    return r.read(phys - r.base);
}
void arch_mmio_write32(u32 phys, u32 value) {
    point();
    auto& r = mmio_region(phys);
    current.mmio_writes++;
    r.write(phys - r.base, value);
}

// Paging as the PC's arch_map_device sets it up, minus the tables: the
// registers appear at linear addresses from the same window on.
u32 arch_map_device(u64 phys, u32 size) {
    point();
    static constexpr u32 WINDOW_BASE = 0xFF000000u, WINDOW_SIZE = 8u << 20;
    if (!(current.cpu_features & CPU_HAS_PAE)) return 0;
    if (current.physical_address_bits < 64 && phys + size > 1ull << current.physical_address_bits) return 0;
    u32 used = 0;
    for (const auto& r : current.mmio)
        if (r.base >= WINDOW_BASE) used = std::max(used, r.base + r.size - WINDOW_BASE);
    for (auto& high : current.mmio_above_4g) {
        if (phys < high.phys || phys - high.phys >= high.registers.size) continue;
        if (used + high.registers.size > WINDOW_SIZE) return 0;
        fake::mmio_region_t mapped = high.registers;
        mapped.base = WINDOW_BASE + used;
        current.mmio.push_back(mapped);
        current.mapped_uncached.push_back(phys);
        return mapped.base + static_cast<u32>(phys - high.phys);
    }
    std::fprintf(stderr, "fake arch: mapping of unknown physical address 0x%llx\n",
                 static_cast<unsigned long long>(phys));
    std::abort();
}
