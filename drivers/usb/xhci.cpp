#include "xhci.h"

#include "arch.h"
#include "pci.h"
#include "string.h"
#include "timer.h"

// ---- registers (xHCI 1.2, chapter 5) ---------------------------------------

// The register blocks, read and written a 32-bit word at a time through the
// arch seam: each word by its byte offset from the start of its block.

// Capability registers, at the start of the memory BAR (5.3).
static constexpr u32 CAP_LENGTH = 0x00;      // low byte: this block's length; the operational registers follow
static constexpr u32 CAP_HCSPARAMS1 = 0x04;  // device slots in bits 0-7, ports in 24-31
static constexpr u32 CAP_HCSPARAMS2 = 0x08;  // scratchpad pages: bits 21-25 above 27-31
static constexpr u32 CAP_HCCPARAMS1 = 0x10;  // 64-byte contexts in bit 2, extended capabilities (in words) in 16-31
static constexpr u32 CAP_DOORBELL_OFFSET = 0x14;  // from the BAR
static constexpr u32 CAP_RUNTIME_OFFSET = 0x18;   // from the BAR
static constexpr u32 HCCPARAMS1_CONTEXT_64 = 1u << 2;

// Operational registers, CAP_LENGTH bytes into the BAR (5.4).
static constexpr u32 OP_USBCMD = 0x00;
static constexpr u32 OP_USBSTS = 0x04;
static constexpr u32 OP_PAGESIZE = 0x08;
static constexpr u32 OP_CRCR = 0x18;    // command ring, 64 bits
static constexpr u32 OP_DCBAAP = 0x30;  // device context base address array, 64 bits
static constexpr u32 OP_CONFIG = 0x38;  // device slots enabled
// One block of PORT_BYTES per root port from OP_PORTS, its status and control first.
static constexpr u32 OP_PORTS = 0x400, PORT_BYTES = 0x10, PORT_SC = 0x00;
static constexpr u32 USBCMD_RUN = 1u << 0, USBCMD_RESET = 1u << 1, USBCMD_INTERRUPTS = 1u << 2;
static constexpr u32 USBSTS_HALTED = 1u << 0, USBSTS_EVENT_INTERRUPT = 1u << 3, USBSTS_NOT_READY = 1u << 11;
static constexpr u32 PAGESIZE_4K = 1u << 0;
static constexpr u32 CRCR_CYCLE = 1u << 0;

// Runtime registers: interrupter 0, after MFINDEX at 0x20 (5.5).
static constexpr u32 RT_INTERRUPTER0 = 0x20;
static constexpr u32 RT_IMAN = RT_INTERRUPTER0 + 0x00;
static constexpr u32 RT_ERSTSZ = RT_INTERRUPTER0 + 0x08;
static constexpr u32 RT_ERSTBA = RT_INTERRUPTER0 + 0x10;  // event ring segment table, 64 bits
static constexpr u32 RT_ERDP = RT_INTERRUPTER0 + 0x18;    // event ring dequeue pointer, 64 bits
static constexpr u32 IMAN_PENDING = 1u << 0, IMAN_ENABLE = 1u << 1;
static constexpr u32 ERDP_BUSY = 1u << 3;

// The USB legacy support capability, through which firmware that drives the
// controller (to offer a USB keyboard as a PS/2 one) hands it over (7.1).
static constexpr u32 CAPABILITY_LEGACY = 1;
static constexpr u32 LEGACY_BIOS_OWNED = 1u << 16, LEGACY_OS_OWNED = 1u << 24;
static constexpr u32 LEGACY_CONTROL = 4;  // USBLEGCTLSTS, after the capability's first word
// SMI on USB events, host system error, OS ownership change, PCI command
// and BAR writes; and the three write-one-to-clear notes of the last three.
static constexpr u32 LEGACY_SMI_ENABLES = 1u << 0 | 1u << 4 | 1u << 13 | 1u << 14 | 1u << 15;
static constexpr u32 LEGACY_SMI_EVENTS = 7u << 29;

// Port status and control: the bits that a write keeps as they are when
// written back (power, and the wake-up enables); everything else there is
// write-one-to-act (enabled, reset, the change bits) and is written as 0
// unless meant.
static constexpr u32 PORT_POWER = 1u << 9;
static constexpr u32 PORT_KEEP = PORT_POWER | 7u << 25;
static constexpr u32 PORT_CHANGES = 0x7Fu << 17;

// Control bits of TRBs.
static constexpr u32 TRB_CYCLE = 1u << 0;
static constexpr u32 TRB_TOGGLE_CYCLE = 1u << 1;  // Link: the ring's cycle flips after it
static constexpr u32 TRB_SHORT_INTERRUPT = 1u << 2;
static constexpr u32 TRB_INTERRUPT = 1u << 5;      // an event when done
static constexpr u32 TRB_IMMEDIATE = 1u << 6;      // the parameter is the data
static constexpr u32 TRB_DIRECTION_IN = 1u << 16;  // data and status stages
static constexpr u32 SETUP_IN_DATA = 3u << 16, SETUP_OUT_DATA = 2u << 16, SETUP_NO_DATA = 0;
constexpr u32 trb_type_bits(u32 type) { return type << 10; }
constexpr u32 slot_bits(u8 slot) { return static_cast<u32>(slot) << 24; }

// Endpoint context values.
static constexpr u32 ENDPOINT_CONTROL = 4, ENDPOINT_INTERRUPT_IN = 7;
static constexpr u32 ERROR_RETRIES = 3;  // CErr: three tries before an error
static constexpr u32 DEQUEUE_CYCLE = 1;

// ---- memory the controller reads and writes -------------------------------

static constexpr u32 PAGE = 4096;
static constexpr int COMMAND_TRBS = 16, TRANSFER_TRBS = 16;  // each with a Link TRB last
static constexpr int SCRATCHPADS_MAX = 64;
static constexpr int CONTEXT_BYTES_MAX = 64, DEVICE_CONTEXTS = 32, INPUT_CONTEXTS = 33;

// Every structure sits at the start of a 64-byte line within a page of its
// own or shared, so none crosses a page, let alone the 64 KiB boundary that
// rings and contexts must not cross (section 6, table 6-1).
struct alignas(PAGE) common_page_t {
    u64 device_contexts[MAX_SLOTS + 1];  // DCBAA: [0] the scratchpad array, [slot] its device context
    alignas(64) erst_entry_t event_segment;
    alignas(64) trb_t commands[COMMAND_TRBS];
    alignas(64) trb_t events[EVENT_TRBS];
    alignas(64) u64 scratchpad_array[SCRATCHPADS_MAX];
};
static_assert(sizeof(common_page_t) == PAGE);

struct alignas(PAGE) slot_page_t {
    u8 device_context[DEVICE_CONTEXTS * CONTEXT_BYTES_MAX];
    trb_t control_ring[TRANSFER_TRBS];
    trb_t report_ring[TRANSFER_TRBS];
    u8 reports[TRANSFER_TRBS][REPORT_SIZE];  // one per TRB of the report ring
};
static_assert(sizeof(slot_page_t) == PAGE);

struct alignas(PAGE) xhci_memory_t {
    common_page_t common;
    // A control transfer's data: a page, so that a configuration of any
    // length up to it (a big composite device's) is read whole.
    alignas(PAGE) u8 control_data[CONTROL_DATA_SIZE];
    alignas(PAGE) u8 input_context[INPUT_CONTEXTS * CONTEXT_BYTES_MAX];
    slot_page_t slots[MAX_SLOTS];  // slot n at [n - 1]
    u8 scratchpads[SCRATCHPADS_MAX][PAGE];
};

// A ring the kernel produces into: commands, or one endpoint's transfers.
struct ring_t {
    trb_t* trbs;
    int size;
    int enqueue;
    u32 cycle;
};

struct controller_t {
    u32 base;  // of the registers; 0 until a controller runs
    u32 operational, runtime, doorbells;
    u32 context_bytes;
    int ports;
    int slots;  // enabled: MAX_SLOTS or fewer
    int irq_line;
    ring_t commands;
    ring_t control_rings[MAX_SLOTS], report_rings[MAX_SLOTS];
    int event_dequeue;
    u32 event_cycle;
    int events_taken;  // since the controller was last told where the kernel has read to
};

// Each controller the kernel drives has its state and its memory; the
// functions below act on the one selected (xhci_select).
static controller_t controllers[XHCI_CONTROLLERS_MAX];
static xhci_memory_t memories[XHCI_CONTROLLERS_MAX];
static controller_t* hc = &controllers[0];
static xhci_memory_t* memory = &memories[0];

void xhci_select(int index) {
    hc = &controllers[index];
    memory = &memories[index];
}

static u32 phys(const void* p) { return arch_ptr_to_phys(p); }
static u32 read(u32 reg) { return arch_mmio_read32(reg); }
static void write(u32 reg, u32 value) { arch_mmio_write32(reg, value); }
// 64-bit registers as two words, the low one first (section 5.1).
static void write64(u32 reg, u32 low) {
    write(reg, low);
    write(reg + 4, 0);
}

// Polls a register until (value & mask) == want, for up to `ms` by the
// interval timer's clock (start-up runs with interrupts off, before any
// tick). A register read takes about a microsecond, so the reads are
// bounded too: a timer that stood still must not hold start-up for ever.
static constexpr u32 POLL_READS_MAX = 4'000'000;
static bool poll(u32 reg, u32 mask, u32 want, u32 ms) {
    stopwatch_t watch;
    stopwatch_start(watch);
    for (u32 reads = 0; reads < POLL_READS_MAX; reads++) {
        if ((read(reg) & mask) == want) return true;
        if (stopwatch_ms(watch) >= ms) return false;
    }
    return false;
}

static void wait_ms(u32 ms) {
    stopwatch_t watch;
    stopwatch_start(watch);
    for (u32 looks = 0; looks < POLL_READS_MAX && stopwatch_ms(watch) < ms; looks++) {
    }
}

// How long a controller may take (xHCI 1.2, 4.22.1, 5.4.2): firmware
// letting go, a halt, a reset and the ready flag after it, the run.
static constexpr u32 HANDOFF_MS = 1000, HALT_MS = 20, RESET_MS = 1000, RUN_MS = 20;
// Some controllers must not be read at once after a reset is asked for.
static constexpr u32 AFTER_RESET_MS = 1;

// ---- rings -------------------------------------------------------------------

// The controller reads TRBs behind the kernel's back, so they are written as
// volatile, the cycle bit that hands a TRB over last of all.
static void put_trb(trb_t* at, const trb_t& t, u32 cycle) {
    volatile trb_t* v = at;
    v->parameter_low = t.parameter_low;
    v->parameter_high = t.parameter_high;
    v->status = t.status;
    v->control = (t.control & ~TRB_CYCLE) | cycle;
}

// A fresh ring whose last TRB links back to its first, flipping the cycle.
static void ring_reset(ring_t& ring, trb_t* trbs, int size) {
    memset(trbs, 0, static_cast<size_t>(size) * sizeof(trb_t));
    ring = {trbs, size, 0, 1};
    put_trb(&trbs[size - 1], {phys(trbs), 0, 0, trb_type_bits(TRB_LINK) | TRB_TOGGLE_CYCLE}, 0);
}

// Returns the address of the TRB written. The producer never catches up
// with the controller: one command and one control transfer are in flight
// at a time, and REPORTS_QUEUED leave a report ring room to spare.
static u32 ring_push(ring_t& ring, const trb_t& t) {
    trb_t* at = &ring.trbs[ring.enqueue];
    put_trb(at, t, ring.cycle);
    if (++ring.enqueue == ring.size - 1) {
        trb_t* link = &ring.trbs[ring.size - 1];
        put_trb(link, *link, ring.cycle);
        ring.cycle ^= 1;
        ring.enqueue = 0;
    }
    return phys(at);
}

static void ring_doorbell(int slot, u32 target) { write(hc->doorbells + 4 * static_cast<u32>(slot), target); }

static u32 command(const trb_t& t) {
    u32 at = ring_push(hc->commands, t);
    ring_doorbell(0, 0);
    return at;
}

// ---- contexts ----------------------------------------------------------------

static slot_page_t& slot_page(u8 slot) { return memory->slots[slot - 1]; }
static u8* input(int index) { return memory->input_context + index * hc->context_bytes; }
static input_control_context_t* input_control() { return reinterpret_cast<input_control_context_t*>(input(0)); }
static slot_context_t* input_slot() { return reinterpret_cast<slot_context_t*>(input(1)); }
static endpoint_context_t* input_endpoint(int index) { return reinterpret_cast<endpoint_context_t*>(input(1 + index)); }

static u16 default_control_packet(u8 speed) {
    switch (speed) {
        case SPEED_HIGH: return 64;
        case SPEED_SUPER: return 512;
        default: return 8;  // low speed, and full speed until its descriptor says
    }
}

static void fill_endpoint(endpoint_context_t* ep, u32 type, u16 max_packet, const ring_t& ring) {
    ep->type_packet = ERROR_RETRIES << 1 | type << 3 | static_cast<u32>(max_packet) << 16;
    ep->dequeue_low = phys(ring.trbs) | DEQUEUE_CYCLE;
    ep->dequeue_high = 0;
}

u32 xhci_enable_slot() { return command({0, 0, 0, trb_type_bits(TRB_ENABLE_SLOT)}); }

u32 xhci_address_device(u8 slot, const usb_location_t& where, u8 speed) {
    ring_reset(hc->control_rings[slot - 1], slot_page(slot).control_ring, TRANSFER_TRBS);
    memset(memory->input_context, 0, sizeof(memory->input_context));
    memset(slot_page(slot).device_context, 0, sizeof(slot_page(slot).device_context));
    input_control()->add_flags = 1u << 0 | 1u << 1;  // the slot and endpoint 0
    input_slot()->route_speed_entries = (where.route & 0xFFFFF) | static_cast<u32>(speed) << 20 | 1u << 27;
    input_slot()->latency_port = static_cast<u32>(where.root_port) << 16;
    // Only a low- or full-speed device's transactions are translated.
    if ((speed == SPEED_LOW || speed == SPEED_FULL) && where.tt_slot != 0)
        input_slot()->tt_interrupter = where.tt_slot | static_cast<u32>(where.tt_port) << 8;
    endpoint_context_t* ep0 = input_endpoint(1);
    fill_endpoint(ep0, ENDPOINT_CONTROL, default_control_packet(speed), hc->control_rings[slot - 1]);
    ep0->average_esit = sizeof(setup_packet_t);
    memory->common.device_contexts[slot] = phys(slot_page(slot).device_context);
    return command({phys(memory->input_context), 0, 0, trb_type_bits(TRB_ADDRESS_DEVICE) | slot_bits(slot)});
}

// Only endpoint 0's packet size is evaluated (section 4.6.7).
u32 xhci_set_control_packet_size(u8 slot, u16 max_packet) {
    memset(memory->input_context, 0, sizeof(memory->input_context));
    input_control()->add_flags = 1u << 1;
    input_endpoint(1)->type_packet = static_cast<u32>(max_packet) << 16;
    return command({phys(memory->input_context), 0, 0, trb_type_bits(TRB_EVALUATE_CONTEXT) | slot_bits(slot)});
}

static constexpr u32 SLOT_HUB = 1u << 26;

u32 xhci_configure_interrupt_in(u8 slot, u8 endpoint_index, u16 max_packet, u8 interval, const hub_context_t* hub) {
    ring_t& ring = hc->report_rings[slot - 1];
    ring_reset(ring, slot_page(slot).report_ring, TRANSFER_TRBS);
    memset(memory->input_context, 0, sizeof(memory->input_context));
    input_control()->add_flags = 1u << 0 | 1u << endpoint_index;
    // The slot as the controller keeps it, with room for the new endpoint.
    memcpy(input_slot(), slot_page(slot).device_context, sizeof(slot_context_t));
    input_slot()->route_speed_entries =
        (input_slot()->route_speed_entries & 0x07FFFFFF) | static_cast<u32>(endpoint_index) << 27;
    // A hub runs its transaction translator as one for all its ports: the
    // default interface of a hub with several, so MTT stays 0.
    if (hub != nullptr) {
        input_slot()->route_speed_entries |= SLOT_HUB;
        input_slot()->latency_port = (input_slot()->latency_port & 0x00FFFFFF) | static_cast<u32>(hub->ports) << 24;
        input_slot()->tt_interrupter =
            (input_slot()->tt_interrupter & ~(3u << 16)) | static_cast<u32>(hub->think_time & 3) << 16;
    }
    endpoint_context_t* ep = input_endpoint(endpoint_index);
    ep->state_interval = static_cast<u32>(interval) << 16;
    fill_endpoint(ep, ENDPOINT_INTERRUPT_IN, max_packet, ring);
    ep->average_esit = REPORT_SIZE | static_cast<u32>(max_packet) << 16;
    return command({phys(memory->input_context), 0, 0, trb_type_bits(TRB_CONFIGURE_ENDPOINT) | slot_bits(slot)});
}

static u32 endpoint_bits(u8 endpoint_index) { return static_cast<u32>(endpoint_index) << 16; }

u32 xhci_reset_endpoint(u8 slot, u8 endpoint_index) {
    return command({0, 0, 0, trb_type_bits(TRB_RESET_ENDPOINT) | endpoint_bits(endpoint_index) | slot_bits(slot)});
}

u32 xhci_restart_reports(u8 slot, u8 endpoint_index) {
    ring_t& ring = hc->report_rings[slot - 1];
    ring_reset(ring, slot_page(slot).report_ring, TRANSFER_TRBS);
    return command({phys(ring.trbs) | ring.cycle, 0, 0,
                    trb_type_bits(TRB_SET_TR_DEQUEUE) | endpoint_bits(endpoint_index) | slot_bits(slot)});
}

u32 xhci_disable_slot(u8 slot) {
    memory->common.device_contexts[slot] = 0;
    return command({0, 0, 0, trb_type_bits(TRB_DISABLE_SLOT) | slot_bits(slot)});
}

// ---- transfers ---------------------------------------------------------------

static constexpr u32 CONTROL_ENDPOINT = 1;  // device context index of endpoint 0

u32 xhci_control(u8 slot, const setup_packet_t& setup, const u8* out) {
    ring_t& ring = hc->control_rings[slot - 1];
    u16 length = setup.length < CONTROL_DATA_SIZE ? setup.length : CONTROL_DATA_SIZE;
    const bool in = (setup.request_type & REQUEST_DEVICE_TO_HOST) != 0;
    if (length && !in) memcpy(memory->control_data, out, length);
    trb_t stage{};
    memcpy(&stage.parameter_low, &setup, sizeof(setup));
    stage.status = sizeof(setup);
    stage.control = trb_type_bits(TRB_SETUP) | TRB_IMMEDIATE |
                    (!length ? SETUP_NO_DATA
                     : in    ? SETUP_IN_DATA
                             : SETUP_OUT_DATA);
    ring_push(ring, stage);
    if (length) {
        ring_push(ring, {phys(memory->control_data), 0, length, trb_type_bits(TRB_DATA) | (in ? TRB_DIRECTION_IN : 0)});
    }
    // The status stage goes the other way from the data, or in without data.
    u32 status_direction = length && in ? 0 : TRB_DIRECTION_IN;
    u32 last = ring_push(ring, {0, 0, 0, trb_type_bits(TRB_STATUS) | TRB_INTERRUPT | status_direction});
    ring_doorbell(slot, CONTROL_ENDPOINT);
    return last;
}

const u8* xhci_control_data() { return memory->control_data; }

void xhci_queue_report(u8 slot, u8 endpoint_index) {
    ring_t& ring = hc->report_rings[slot - 1];
    u8* buffer = slot_page(slot).reports[ring.enqueue];
    ring_push(ring, {phys(buffer), 0, REPORT_SIZE, trb_type_bits(TRB_NORMAL) | TRB_INTERRUPT | TRB_SHORT_INTERRUPT});
    ring_doorbell(slot, endpoint_index);
}

const u8* xhci_report_of(u8 slot, u32 trb_address) {
    u32 first = phys(slot_page(slot).report_ring);
    u32 offset = trb_address - first;
    if (trb_address < first || offset % sizeof(trb_t) != 0 || offset / sizeof(trb_t) >= TRANSFER_TRBS - 1) {
        return nullptr;
    }
    return slot_page(slot).reports[offset / sizeof(trb_t)];
}

// ---- events ------------------------------------------------------------------

bool xhci_next_event(trb_t* event) {
    if (hc->events_taken == EVENT_TRBS) return false;
    volatile trb_t* e = &memory->common.events[hc->event_dequeue];
    if ((e->control & TRB_CYCLE) != hc->event_cycle) return false;
    *event = {e->parameter_low, e->parameter_high, e->status, e->control};
    if (++hc->event_dequeue == EVENT_TRBS) {
        hc->event_dequeue = 0;
        hc->event_cycle ^= 1;
    }
    hc->events_taken++;
    return true;
}

// Tells the controller the ring is read up to here, which frees the TRBs
// before it for new events, and clears the handler-busy flag.
void xhci_events_done() {
    if (hc->events_taken == 0) return;
    hc->events_taken = 0;
    write64(hc->runtime + RT_ERDP, phys(&memory->common.events[hc->event_dequeue]) | ERDP_BUSY);
}

void xhci_acknowledge_interrupt() {
    write(hc->operational + OP_USBSTS, USBSTS_EVENT_INTERRUPT);
    write(hc->runtime + RT_IMAN, IMAN_PENDING | IMAN_ENABLE);
}

// Whether the interrupter has raised an interrupt not yet acknowledged: on
// a line shared with other devices, whether this one is ours.
bool xhci_interrupt_pending() { return (read(hc->runtime + RT_IMAN) & IMAN_PENDING) != 0; }

// The interrupter and the controller's interrupts off, a pending one cleared:
// its line, level-triggered, is let go of for good.
void xhci_stop_interrupts() {
    write(hc->runtime + RT_IMAN, IMAN_PENDING);
    write(hc->operational + OP_USBCMD, read(hc->operational + OP_USBCMD) & ~USBCMD_INTERRUPTS);
    write(hc->operational + OP_USBSTS, USBSTS_EVENT_INTERRUPT);
}

int xhci_irq_line() { return hc->irq_line; }

// ---- ports -------------------------------------------------------------------

int xhci_port_count() { return hc->ports; }

static u32 port_register(u8 port) { return hc->operational + OP_PORTS + PORT_BYTES * (port - 1u) + PORT_SC; }

u32 xhci_port_status(u8 port) { return read(port_register(port)); }

void xhci_port_clear_changes(u8 port, u32 status) {
    write(port_register(port), (status & PORT_KEEP) | (status & PORT_CHANGES));
}

void xhci_port_reset(u8 port) { write(port_register(port), (read(port_register(port)) & PORT_KEEP) | PORT_RESET); }

// ---- bringing a controller up ------------------------------------------------

static constexpr u32 CLASS_XHCI = 0x0C0330;
static constexpr u32 BAR_IO = 1u << 0, BAR_TYPE = 3u << 1, BAR_64 = 2u << 1;

// The address the kernel reaches the registers by, or 0 where it cannot:
// I/O space, unassigned, or above 4 GiB where the processor cannot map them
// (paging.cpp: no PAE, or fewer address bits than the address has).
static u32 register_base(pci_function_t f) {
    u32 bar = pci_read(f, PCI_BAR0);
    if (bar & BAR_IO) return 0;
    u64 phys = bar & ~0xFu;
    if ((bar & BAR_TYPE) == BAR_64) phys |= static_cast<u64>(pci_read(f, PCI_BAR0 + 4)) << 32;
    if (phys >> 32 == 0) return static_cast<u32>(phys);
    return arch_map_device(phys, pci_bar_size(f, PCI_BAR0));
}

// Asks firmware that drives the controller to let go, and waits for it;
// firmware that does not answer is overruled, as it would be by any other
// system. Its SMIs go off either way.
static void take_from_firmware(u32 capability) {
    if (read(capability) & LEGACY_BIOS_OWNED) {
        write(capability, read(capability) | LEGACY_OS_OWNED);
        if (!poll(capability, LEGACY_BIOS_OWNED, 0, HANDOFF_MS))
            write(capability, read(capability) & ~LEGACY_BIOS_OWNED);
    }
    u32 control = capability + LEGACY_CONTROL;
    write(control, (read(control) & ~LEGACY_SMI_ENABLES) | LEGACY_SMI_EVENTS);
}

// The extended capabilities are a list of words in the register space, each
// with its ID in bits 0-7 and the distance to the next in words in 8-15.
static void find_legacy_support() {
    u32 offset = (read(hc->base + CAP_HCCPARAMS1) >> 16) * 4;
    for (int guard = 0; offset != 0 && guard < 256; guard++) {
        u32 word = read(hc->base + offset);
        if ((word & 0xFF) == CAPABILITY_LEGACY) return take_from_firmware(hc->base + offset);
        u32 next = (word >> 8 & 0xFF) * 4;
        offset = next ? offset + next : 0;
    }
}

// Nothing but USBSTS may be written until the controller is ready, before
// and after its reset.
static bool reset() {
    const u32 usbsts = hc->operational + OP_USBSTS, usbcmd = hc->operational + OP_USBCMD;
    if (!poll(usbsts, USBSTS_NOT_READY, 0, RESET_MS)) return false;
    write(usbcmd, 0);
    if (!poll(usbsts, USBSTS_HALTED, USBSTS_HALTED, HALT_MS)) return false;
    write(usbcmd, USBCMD_RESET);
    wait_ms(AFTER_RESET_MS);
    return poll(usbcmd, USBCMD_RESET, 0, RESET_MS) && poll(usbsts, USBSTS_NOT_READY, 0, RESET_MS);
}

// Scratchpad pages are the controller's own memory, given by the system.
static int scratchpads_wanted() {
    u32 p = read(hc->base + CAP_HCSPARAMS2);
    return static_cast<int>((p >> 21 & 0x1F) << 5 | (p >> 27 & 0x1F));
}

static void set_up_memory() {
    memset(&memory->common, 0, sizeof(memory->common));
    int scratchpads = scratchpads_wanted();
    for (int i = 0; i < scratchpads; i++) memory->common.scratchpad_array[i] = phys(memory->scratchpads[i]);
    if (scratchpads) memory->common.device_contexts[0] = phys(memory->common.scratchpad_array);
    ring_reset(hc->commands, memory->common.commands, COMMAND_TRBS);
    memory->common.event_segment = {phys(memory->common.events), 0, EVENT_TRBS, 0};
    hc->event_dequeue = 0;
    hc->event_cycle = 1;
    hc->events_taken = 0;
}

// Rings and event ring in place, interrupts on where there is a line for
// them, then run (section 4.2).
static bool run(bool interrupts) {
    write(hc->operational + OP_CONFIG, static_cast<u32>(hc->slots));
    write64(hc->operational + OP_DCBAAP, phys(memory->common.device_contexts));
    write64(hc->operational + OP_CRCR, phys(memory->common.commands) | CRCR_CYCLE);
    write(hc->runtime + RT_ERSTSZ, 1);
    write64(hc->runtime + RT_ERDP, phys(memory->common.events));
    write64(hc->runtime + RT_ERSTBA, phys(&memory->common.event_segment));
    write(hc->runtime + RT_IMAN, IMAN_PENDING | (interrupts ? IMAN_ENABLE : 0));
    write(hc->operational + OP_USBCMD, USBCMD_RUN | (interrupts ? USBCMD_INTERRUPTS : 0));
    return poll(hc->operational + OP_USBSTS, USBSTS_HALTED, 0, RUN_MS);
}

// Ports that the controller leaves unpowered after its reset (where it
// switches their power) are powered; devices on them then connect.
static void power_ports() {
    for (int port = 1; port <= hc->ports; port++) {
        u32 status = xhci_port_status(static_cast<u8>(port));
        if (!(status & PORT_POWER)) write(port_register(static_cast<u8>(port)), PORT_POWER);
    }
}

// A line the firmware routed to the interrupt controllers: IRQ 3-15 but the
// cascade; 0xFF (or anything else) means none.
static int routed_line(pci_function_t f) {
    u32 r = pci_read(f, PCI_INTERRUPT);
    u32 line = r & 0xFF, pin = r >> 8 & 0xFF;
    return pin != 0 && line >= 3 && line <= 15 ? static_cast<int>(line) : -1;
}

// Intel chipsets of the 7, 8 and 9 series put an EHCI controller beside the
// xHCI and give it every port at reset; the firmware switches them over
// only for a system it knows. Each port that may be switched (the mask
// registers) is given to the xHCI: its USB 3 lines, then its USB 2 ones.
static constexpr u32 VENDOR_INTEL = 0x8086;
static constexpr u16 INTEL_SWITCHABLE[] = {0x1E31, 0x8C31, 0x8CB1, 0x9C31, 0x9CB1};
static constexpr u8 XUSB2PR = 0xD0, XUSB2PRM = 0xD4, USB3_PSSEN = 0xD8, USB3PRM = 0xDC;

static void route_ports_here(pci_function_t f) {
    const u32 id = pci_read(f, PCI_ID);
    if ((id & 0xFFFF) != VENDOR_INTEL) return;
    for (u16 device : INTEL_SWITCHABLE) {
        if (id >> 16 != device) continue;
        pci_write(f, USB3_PSSEN, pci_read(f, USB3PRM));
        pci_write(f, XUSB2PR, pci_read(f, XUSB2PRM));
    }
}

// A controller the kernel can drive: 4 KiB pages, and no more scratchpad
// pages than it has. Asked before the firmware is asked to let go, which
// would end its own keyboard for nothing.
static bool drivable() {
    return (read(hc->operational + OP_PAGESIZE) & PAGESIZE_4K) && scratchpads_wanted() <= SCRATCHPADS_MAX;
}

// What became of each controller xhci_start looks at (the functions are at
// the end of this file): take() says why where it refuses one.
static xhci_candidate_t candidates[XHCI_CANDIDATES_MAX];
static int candidate_count;
static xhci_outcome_t refusal;
static bool refuse(xhci_outcome_t why);
static xhci_outcome_t address_refusal(pci_function_t f);
static void record_candidate(pci_function_t f, xhci_outcome_t outcome);

static bool take(pci_function_t f) {
    u32 base = register_base(f);
    if (base == 0) return refuse(address_refusal(f));
    int line = routed_line(f);
    pci_open_bridges_above(f);
    pci_interrupts_by_pin(f);
    u32 command_bits = PCI_COMMAND_MEMORY | PCI_COMMAND_BUS_MASTER | (line < 0 ? PCI_COMMAND_INTX_DISABLE : 0);
    pci_write(f, PCI_COMMAND, (pci_read(f, PCI_COMMAND) & 0xFFFF & ~PCI_COMMAND_INTX_DISABLE) | command_bits);
    *hc = controller_t{};
    hc->base = base;
    hc->operational = base + (read(base + CAP_LENGTH) & 0xFF);
    hc->runtime = base + (read(base + CAP_RUNTIME_OFFSET) & ~0x1Fu);
    hc->doorbells = base + (read(base + CAP_DOORBELL_OFFSET) & ~0x3u);
    hc->context_bytes = read(base + CAP_HCCPARAMS1) & HCCPARAMS1_CONTEXT_64 ? 64 : 32;
    u32 params = read(base + CAP_HCSPARAMS1);
    hc->ports = static_cast<int>(params >> 24);
    hc->slots = static_cast<int>(params & 0xFF) < MAX_SLOTS ? static_cast<int>(params & 0xFF) : MAX_SLOTS;
    hc->irq_line = line;
    if (!drivable()) {
        hc->base = 0;
        return refuse(XHCI_NOT_DRIVABLE);
    }
    route_ports_here(f);
    find_legacy_support();
    if (!reset()) {
        hc->base = 0;
        return refuse(XHCI_RESET_TIMEOUT);
    }
    set_up_memory();
    if (!run(line >= 0)) {
        hc->base = 0;
        return refuse(XHCI_DOES_NOT_RUN);
    }
    power_ports();
    return true;
}

int xhci_start() {
    int started = 0;
    candidate_count = 0;
    pci_function_t f{};
    for (bool first = true; started < XHCI_CONTROLLERS_MAX && pci_find_next(CLASS_XHCI, &f, first); first = false) {
        xhci_select(started);
        refusal = XHCI_TAKEN;
        if (take(f)) started++;
        record_candidate(f, refusal);
    }
    for (int index = started; index < XHCI_CONTROLLERS_MAX; index++) controllers[index] = controller_t{};
    xhci_select(0);
    return started;
}

// ---- what became of each controller ----------------------------------------

static bool refuse(xhci_outcome_t why) {
    refusal = why;
    return false;
}

// Why register_base found no address the kernel can reach.
static xhci_outcome_t address_refusal(pci_function_t f) {
    const u32 bar = pci_read(f, PCI_BAR0);
    if (bar & BAR_IO) return XHCI_IO_SPACE;
    const bool above_4g = (bar & BAR_TYPE) == BAR_64 && pci_read(f, PCI_BAR0 + 4) != 0;
    return above_4g ? XHCI_ABOVE_4G : XHCI_NO_ADDRESS;
}

// Beyond the table's room a controller goes unrecorded, never elsewhere.
static void record_candidate(pci_function_t f, xhci_outcome_t outcome) {
    if (candidate_count == XHCI_CANDIDATES_MAX) return;
    const u32 id = pci_read(f, PCI_ID);
    const u32 bar = pci_read(f, PCI_BAR0);
    u64 registers = bar & (bar & BAR_IO ? ~0x3u : ~0xFu);
    if (!(bar & BAR_IO) && (bar & BAR_TYPE) == BAR_64) registers |= static_cast<u64>(pci_read(f, PCI_BAR0 + 4)) << 32;
    candidates[candidate_count++] = {f, static_cast<u16>(id), static_cast<u16>(id >> 16), registers, outcome};
}

int xhci_candidates(const xhci_candidate_t** list) {
    *list = candidates;
    return candidate_count;
}
