#include "kernel/hardware_report.h"

#include "arch.h"
#include "kernel/multiboot2.h"
#include "keyboard.h"
#include "ports.h"
#include "screen.h"
#include "string.h"
#include "usb_keyboard.h"
#include "xhci.h"

// The screen: a title, the machine in four rows, then the xHCI controllers
// and their devices, one a row, down to the last row but two; the last
// row asks for a key.
static constexpr int FACTS_ROW = 2;
static constexpr int LIST_ROW = 7;
static constexpr int LIST_LAST_ROW = VGA_HEIGHT - 3;
static constexpr int PROMPT_ROW = VGA_HEIGHT - 1;

static constexpr u16 PS2_STATUS_PORT = 0x64;
static constexpr u8 PS2_ABSENT = 0xFF;  // nothing drives the bus: the read floats high

// Why each controller was left alone, by xhci_outcome_t; one above 4 GiB
// is told apart from the processor's facts.
static constexpr const char* OUTCOMES[] = {
    "taken",           "registers in I/O space", "no register address", nullptr, "not drivable (page size/scratchpads)",
    "reset timed out", "does not run",
};
static_assert(sizeof(OUTCOMES) / sizeof(*OUTCOMES) == XHCI_DOES_NOT_RUN + 1);

// By the port's speed ID (PORTSC bits 10-13, the default IDs).
static constexpr const char* SPEEDS[] = {nullptr, "full", "low", "high", "super", "super+"};

static void start_row(int row) { set_cursor_offset(get_offset(0, row)); }

static void print_processor() {
    kprint("Processor: ");
    const u32 features = arch_cpu_features();
    if (features == 0) return kprint("no CPUID");
    kprint(features & CPU_HAS_TSC ? "TSC yes" : "TSC no");
    kprint(features & CPU_HAS_PAE ? ", PAE yes" : ", PAE no");
    kprint(", physical address bits ");
    print_u32(arch_physical_address_bits());
}

static void print_memory(u32 magic, u32 mbi_addr) {
    kprint("Memory:    ");
    u64 bytes;
    if (!mb2_available_memory(magic, mbi_addr, &bytes)) return kprint("no memory map from the loader");
    print_u32(static_cast<u32>(bytes >> 20));
    kprint(" MiB usable RAM");
}

static void print_display(u32 magic, u32 mbi_addr) {
    kprint("Display:   ");
    mb2_fb_tag fb;
    if (!mb2_framebuffer(magic, mbi_addr, &fb)) return kprint("text mode");
    print_u32(fb.width);
    kprint(" x ");
    print_u32(fb.height);
    if (fb.fb_type == MB2_FB_TYPE_EGA_TEXT) return kprint(" text mode");
    kprint(" x ");
    print_u32(fb.bpp);
    kprint(" bits per pixel");
}

static void print_facts(u32 magic, u32 mbi_addr) {
    kprint_at("quorvelinOS hardware report", 0, 0);
    start_row(FACTS_ROW);
    print_processor();
    start_row(FACTS_ROW + 1);
    print_memory(magic, mbi_addr);
    start_row(FACTS_ROW + 2);
    print_display(magic, mbi_addr);
    start_row(FACTS_ROW + 3);
    kprint(port_byte_in(PS2_STATUS_PORT) == PS2_ABSENT ? "PS/2:      no controller" : "PS/2:      controller present");
}

// ---- the xHCI list, redrawn while the report waits --------------------------

static int list_row;

// The next row of the list, or false when the screen is full: its last
// row then says so.
static bool next_list_row() {
    if (list_row > LIST_LAST_ROW) return false;
    start_row(list_row++);
    if (list_row <= LIST_LAST_ROW) return true;
    kprint("  ... more than fits on the screen");
    return false;
}

static void print_outcome(const xhci_candidate_t& c) {
    if (c.outcome != XHCI_ABOVE_4G) return kprint(OUTCOMES[c.outcome]);
    if (!(arch_cpu_features() & CPU_HAS_PAE)) return kprint("above 4 GiB without PAE");
    const u32 bits = arch_physical_address_bits();
    kprint(bits < 64 && c.registers >> bits != 0 ? "above 4 GiB, too few address bits" : "above 4 GiB, not mapped");
}

static void print_candidate(const xhci_candidate_t& c) {
    kprint("  ");
    print_hex(c.function.bus, 2);
    kprint(":");
    print_hex(c.function.device, 2);
    kprint(".");
    print_u32(c.function.function);
    kprint(" ");
    print_hex(c.vendor, 4);
    kprint(":");
    print_hex(c.device, 4);
    kprint(" at 0x");
    print_hex(c.registers, c.registers >> 32 ? 16 : 8);
    kprint(": ");
    print_outcome(c);
}

static void print_speed(u8 speed) {
    kprint(speed >= 1 && speed <= 5 ? SPEEDS[speed] : "unknown");
    kprint(" speed device");
}

// The keyboards and hubs behind a root port's hubs, by their path: the
// root port, then the hub port at each tier. A device on a root port is in
// tier 2 of USB's count (the controller's root hub is tier 1).
static void print_behind_hubs(const usb_device_seen_t* seen, int count, int port) {
    for (int i = 0; i < count; i++) {
        const usb_device_seen_t& d = seen[i];
        if (d.root_port != port || d.depth == 0) continue;
        if (!next_list_row()) return;
        kprint("        ");
        print_u32(d.root_port);
        for (int tier = 0; tier < d.depth; tier++) {
            kprint(".");
            print_u32(d.route >> (4 * tier) & 0xF);
        }
        kprint(": ");
        print_speed(d.speed);
        kprint(d.hub ? ", hub, tier " : ", keyboard, tier ");
        print_u32(d.depth + 2u);
    }
}

static void print_devices(int controller) {
    usb_device_seen_t seen[MAX_SLOTS];
    const int count = usb_keyboard_devices(controller, seen, MAX_SLOTS);
    xhci_select(controller);
    for (int port = 1; port <= xhci_port_count(); port++) {
        const u32 status = xhci_port_status(static_cast<u8>(port));
        if (!(status & PORT_CONNECTED)) continue;
        if (!next_list_row()) return;
        kprint("      root port ");
        print_u32(static_cast<u32>(port));
        kprint(": ");
        print_speed(port_speed(status));
        for (int i = 0; i < count; i++)
            if (seen[i].root_port == port && seen[i].depth == 0) kprint(seen[i].hub ? ", hub" : ", keyboard");
        print_behind_hubs(seen, count, port);
    }
}

static void clear_rows(int first, int last) { fill_rect(0, first, VGA_WIDTH, last - first + 1, ' ', ATTR_DEFAULT); }

// Interrupts off: the tick brings keyboards up and selects controllers.
static void print_controllers() {
    clear_rows(LIST_ROW, LIST_LAST_ROW);
    const xhci_candidate_t* candidates;
    const int count = xhci_candidates(&candidates);
    kprint_at(count ? "xHCI controllers on PCI:" : "xHCI controllers on PCI: none", 0, LIST_ROW);
    list_row = LIST_ROW + 1;
    for (int i = 0, taken = 0; i < count && next_list_row(); i++) {
        print_candidate(candidates[i]);
        if (candidates[i].outcome == XHCI_TAKEN) print_devices(taken++);
    }
    kprint_at("Press any key to continue", 0, PROMPT_ROW);
}

void hardware_report_show(u32 magic, u32 mbi_addr) {
    static u8 log_screen[SCREEN_BYTES];
    memcpy(log_screen, screen_cells(), SCREEN_BYTES);
    const int log_cursor = get_cursor_offset();
    clear_screen();
    print_facts(magic, mbi_addr);
    // Keyboards come up in the ticks, and may be plugged in meanwhile: the
    // list is drawn anew at every wake-up.
    for (;;) {
        print_controllers();
        arch_sti();
        const u8 sc = keyboard_poll_scancode();
        if (sc_is_press(sc)) break;
        arch_hlt();
        arch_cli();
    }
    arch_cli();
    restore_screen(log_screen);
    set_cursor_offset(log_cursor);
}
