#pragma once
// The xHCI USB host controller (eXtensible Host Controller Interface 1.2):
// the records it shares with the kernel in memory, and the operations the
// keyboard driver (usb_keyboard.cpp) builds on. Each controller is driven
// through rings and contexts in fixed static memory of its own, with every
// register access going through the arch seam's device-register reads and
// writes.
#include <stddef.h>

#include "pci.h"
#include "types.h"
#include "usb.h"

// ---- records in memory ---------------------------------------------------------

// Transfer request block: the unit of every ring (section 4.11).
struct trb_t {
    u32 parameter_low, parameter_high;  // a pointer or immediate data
    u32 status;
    u32 control;  // cycle bit 0, type in bits 10-15, per-type fields
};
static_assert(sizeof(trb_t) == 16);
static_assert(offsetof(trb_t, status) == 8 && offsetof(trb_t, control) == 12);

// TRB types (table 6-91).
constexpr u32 TRB_NORMAL = 1, TRB_SETUP = 2, TRB_DATA = 3, TRB_STATUS = 4, TRB_LINK = 6;
constexpr u32 TRB_ENABLE_SLOT = 9, TRB_DISABLE_SLOT = 10, TRB_ADDRESS_DEVICE = 11, TRB_CONFIGURE_ENDPOINT = 12;
constexpr u32 TRB_EVALUATE_CONTEXT = 13, TRB_RESET_ENDPOINT = 14, TRB_SET_TR_DEQUEUE = 16;
constexpr u32 TRB_TRANSFER_EVENT = 32, TRB_COMMAND_COMPLETION = 33, TRB_PORT_STATUS_CHANGE = 34;

// Completion codes (table 6-90) a transfer or command ends with.
constexpr u8 COMPLETION_SUCCESS = 1, COMPLETION_SHORT_PACKET = 13;

constexpr u32 trb_type(const trb_t& t) { return t.control >> 10 & 0x3F; }
constexpr u8 event_code(const trb_t& t) { return static_cast<u8>(t.status >> 24); }
constexpr u32 event_residue(const trb_t& t) { return t.status & 0xFFFFFF; }  // bytes not transferred
constexpr u8 event_slot(const trb_t& t) { return static_cast<u8>(t.control >> 24); }
constexpr u8 event_endpoint(const trb_t& t) { return t.control >> 16 & 0x1F; }  // device context index
constexpr u8 event_port(const trb_t& t) { return static_cast<u8>(t.parameter_low >> 24); }

// One segment of the event ring, as the controller finds it in the Event
// Ring Segment Table (section 6.5).
struct erst_entry_t {
    u32 base_low, base_high;
    u32 size;  // in TRBs
    u32 reserved;
};
static_assert(sizeof(erst_entry_t) == 16);

// Contexts are 32 bytes, or 64 with the second half reserved where the
// controller says so (HCCPARAMS1.CSZ); the records are the first 32 bytes.
struct slot_context_t {       // section 6.2.2
    u32 route_speed_entries;  // route string 0-19, speed 20-23, context entries 27-31
    u32 latency_port;         // root hub port number 16-23
    u32 tt_interrupter;
    u32 address_state;
    u32 reserved[4];
};
static_assert(sizeof(slot_context_t) == 32);

struct endpoint_context_t {  // section 6.2.3
    u32 state_interval;      // interval 16-23
    u32 type_packet;         // error count 1-2, type 3-5, max packet size 16-31
    u32 dequeue_low;         // transfer ring, with the dequeue cycle state in bit 0
    u32 dequeue_high;
    u32 average_esit;  // average TRB length 0-15, max payload per service interval 16-31
    u32 reserved[3];
};
static_assert(sizeof(endpoint_context_t) == 32);
static_assert(offsetof(endpoint_context_t, dequeue_low) == 8 && offsetof(endpoint_context_t, average_esit) == 16);

struct input_control_context_t {  // section 6.2.5.1
    u32 drop_flags;
    u32 add_flags;  // bit n: context n of the device context is given
    u32 reserved[5];
    u32 configuration;
};
static_assert(sizeof(input_control_context_t) == 32);

// ---- operations ----------------------------------------------------------------

// Speeds as a root port reports them (PORTSC bits 10-13, default IDs).
constexpr u8 SPEED_FULL = 1, SPEED_LOW = 2, SPEED_HIGH = 3, SPEED_SUPER = 4;

// Where a device hangs: the port it is plugged into (a root port, or a
// hub's), and the path the controller reaches it by (the slot context,
// section 6.2.2): its root port and the hub port at each tier below it.
constexpr int HUB_TIERS_MAX = 5;  // hubs between a root port and a device, as USB allows
struct usb_location_t {
    u8 hub;   // the slot of the hub it is on; 0 for a root port
    u8 port;  // on that hub, or the root port's number
    u8 root_port;
    u8 depth;   // hubs between the root port and the device
    u32 route;  // route string: the port on the hub of tier n in bits 4(n-1) to 4n-1
    // The transaction translator a low- or full-speed device behind a
    // high-speed hub is reached through: that hub's slot and port; 0 if none.
    u8 tt_slot, tt_port;
};

// Port status and control bits the keyboard driver looks at.
constexpr u32 PORT_CONNECTED = 1u << 0;
constexpr u32 PORT_ENABLED = 1u << 1;
constexpr u32 PORT_RESET = 1u << 4;
constexpr u32 PORT_CONNECT_CHANGE = 1u << 17;
constexpr u32 PORT_RESET_CHANGE = 1u << 21;
constexpr u8 port_speed(u32 status) { return status >> 10 & 0xF; }

// The endpoint a boot keyboard's reports come through (device context index).
constexpr int REPORT_SIZE = 8;
// Report buffers queued on a keyboard's interrupt endpoint at any time.
constexpr int REPORTS_QUEUED = 8;

// Finds the xHCI controllers on PCI whose registers lie below 4 GiB (up to
// XHCI_CONTROLLERS_MAX: a PC has one to four), takes each from the
// firmware, resets and starts it, and returns how many run, numbered from
// 0 in PCI order. 0, with nothing changed that the PS/2 keyboard relies
// on, when there is none it can use.
constexpr int XHCI_CONTROLLERS_MAX = 4;
int xhci_start();
// The controller every other function here acts on, from 0 up to what
// xhci_start returned.
void xhci_select(int index);
// The interrupt line (IRQ 3-15) the controller signals events on, or -1
// where the firmware routed none and the controller is only polled.
int xhci_irq_line();
// Clears the interrupter's pending flag, so that the controller lets go of
// its interrupt line until the next event.
void xhci_acknowledge_interrupt();
// Whether the interrupter has an interrupt pending (on a shared line: ours).
bool xhci_interrupt_pending();
// The controller's interrupts off for good: it no longer drives its line.
void xhci_stop_interrupts();
int xhci_port_count();

u32 xhci_port_status(u8 port);
void xhci_port_clear_changes(u8 port, u32 status);
void xhci_port_reset(u8 port);

// Commands (section 4.6). Each returns the address of its TRB, which the
// command completion event carries back.
u32 xhci_enable_slot();
u32 xhci_address_device(u8 slot, const usb_location_t& where, u8 speed);
u32 xhci_set_control_packet_size(u8 slot, u16 max_packet);
// A hub's own slot context says so, with its ports and its transaction
// translator's think time (in units of 8 full-speed bit times, less one).
struct hub_context_t {
    u8 ports;
    u8 think_time;
};
u32 xhci_configure_interrupt_in(u8 slot, u8 endpoint_index, u16 max_packet, u8 interval,
                                const hub_context_t* hub = nullptr);
u32 xhci_disable_slot(u8 slot);
// A halted endpoint back to stopped, and its report ring started afresh from
// its first TRB (the buffers it held are dropped).
u32 xhci_reset_endpoint(u8 slot, u8 endpoint_index);
u32 xhci_restart_reports(u8 slot, u8 endpoint_index);

// A control transfer on the slot's endpoint 0 with `setup.length` bytes of
// data in (or none), into xhci_control_data(). Returns the address of its
// last TRB, whose event says the transfer is done.
// A request that sends data (host to device) takes its `setup.length` bytes
// from `out`.
u32 xhci_control(u8 slot, const setup_packet_t& setup, const u8* out = nullptr);
const u8* xhci_control_data();
constexpr int CONTROL_DATA_SIZE = 4096;

// Queues one report buffer on the slot's interrupt endpoint.
void xhci_queue_report(u8 slot, u8 endpoint_index);
// The report of the transfer whose TRB was at `trb_address` on the slot's
// interrupt ring, or nullptr if that is no TRB of it.
const u8* xhci_report_of(u8 slot, u32 trb_address);

// The next event the controller posted, if any. At most one ring's worth
// (EVENT_TRBS) is taken between two xhci_events_done calls, which tell the
// controller where the kernel has read to.
bool xhci_next_event(trb_t* event);
void xhci_events_done();
constexpr int EVENT_TRBS = 64;

// The slots the controller gives out: the keyboards and hubs that may be
// plugged in at once, and a device being looked at.
constexpr int MAX_SLOTS = 8;

// ---- what xhci_start found -------------------------------------------------------

// Each xHCI controller on PCI that xhci_start looked at, in PCI order, and
// what became of it: for the hardware report, so that a user whose USB
// keyboard does nothing can see why.
enum xhci_outcome_t : u8 {
    XHCI_TAKEN,          // driven: the n-th taken is controller n of xhci_select
    XHCI_IO_SPACE,       // its registers are in I/O space
    XHCI_NO_ADDRESS,     // the firmware gave its registers no address
    XHCI_ABOVE_4G,       // above 4 GiB, and the processor cannot map them
    XHCI_NOT_DRIVABLE,   // pages other than 4 KiB, or more scratchpads than the kernel has
    XHCI_RESET_TIMEOUT,  // it did not halt or finish its reset in time
    XHCI_DOES_NOT_RUN,   // it stayed halted when told to run
};

struct xhci_candidate_t {
    pci_function_t function;
    u16 vendor, device;
    u64 registers;  // BAR 0 as the firmware set it: a memory address, or an I/O port
    xhci_outcome_t outcome;
};

// Every controller the driver takes, and room for as many it refuses.
constexpr int XHCI_CANDIDATES_MAX = 2 * XHCI_CONTROLLERS_MAX;
// The controllers the last xhci_start looked at: how many, and where.
int xhci_candidates(const xhci_candidate_t** list);
