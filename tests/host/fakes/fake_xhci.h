#pragma once
// A fake xHCI controller with fake USB devices on its root ports, for the
// host tests and fuzzers of the USB keyboard driver.
//
// It sits on the fake machine's PCI bus and answers its registers through
// the fake's device-register reads and writes; it reads and writes the
// driver's rings and contexts at the physical addresses the driver gives it,
// as a controller does by DMA, and it completes commands and transfers the
// moment a doorbell rings, as QEMU's does. What the driver asks of it that
// the xHCI or USB specifications do not allow (a misaligned ring, a TRB of
// the wrong shape, a port written the wrong way) goes into `faults`, which
// tests expect empty.
//
// It raises its interrupt line through the real dispatcher only where a
// test lets something happen from outside (a device plugged in, a key) and
// only while its line is unmasked and its interrupter enabled.
#include <array>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "types.h"

namespace fake {

constexpr u32 XHCI_BASE = 0xFEBF0000;  // the first controller's registers; the next follow
constexpr int XHCI_FAKES = 2;
// Where the driver's memory for the controller appears.
constexpr u32 XHCI_DMA_PHYS = 0x00400000;

using report_t = std::array<u8, 8>;

// A hub as usb_hub() builds it (USB 2.0 chapter 11, USB 3.2 chapter 10).
struct hub_options_t {
    u8 speed = 3;              // 1 full, 3 high (a transaction translator per hub or per port), 4 super
    int ports = 4;             // downstream ports, 1-15
    u8 think_time = 0;         // TT think time, wHubCharacteristics bits 5-6: 8 << n full-speed bit times
    bool multi_tt = false;     // a high-speed hub with a TT per port (interface alternate setting 1)
    u8 power_on_to_good = 50;  // bPwrOn2PwrGood, in 2 ms: 100 ms
};

// One downstream port of a hub, as its GET_STATUS reports it, and what the
// driver did to it.
struct hub_port_t {
    u16 status = 0, change = 0;  // wPortStatus, wPortChange
    bool occupied = false;       // a device is plugged in (the hub's children[port - 1])
    bool powered = false;        // SET_FEATURE(PORT_POWER) given (the status shows it)
    bool power_good = false;     // bPwrOn2PwrGood has passed since: a device there is seen
    bool resetting = false;      // a reset under way, over at the next tick
    int resets = 0;              // SET_FEATURE(PORT_RESET)s and BH_PORT_RESETs
    // When (in ticks) it was powered, its device connected, its last reset began.
    u32 powered_at = 0, connected_at = 0, reset_at = 0;
};

struct usb_device_t {
    u8 speed = 3;  // as the port reports it: 1 full, 2 low, 3 high, 4 super
    std::vector<u8> device_descriptor;
    std::vector<u8> configuration;  // the configuration descriptor and all that follows it
    bool stall_set_idle = false;
    bool stall_set_protocol = false;
    bool stall_set_report = false;
    int refuse_descriptors = 0;  // GET_DESCRIPTOR requests stalled before it answers them
    u32 ready_ticks = 0;         // ticks after its reset, and after its address, before it answers
    u32 reset_at = 0, addressed_at = 0;
    bool answers = true;  // false: its control transfers never finish
    // Resets of its hub port that end without enabling the port (a device
    // that fails its reset), before one works.
    int failed_resets = 0;
    // What the driver did to it.
    std::vector<std::array<u8, 8>> requests;  // setup packets, in order
    u8 configuration_value = 0;
    int protocol = -1;             // SET_PROTOCOL's value, -1 before any
    int idle = -1;                 // SET_IDLE's duration, -1 before any
    int lights = -1;               // the last output report (SET_REPORT), -1 before any
    bool endpoint_halted = false;  // its interrupt endpoint stalled, until CLEAR_FEATURE(ENDPOINT_HALT)
    std::deque<report_t> reports;  // waiting for the driver to ask
    // The Default state (USB 2.0 9.1.1): reset since it was connected or last
    // addressed; only there does it take an address. A SuperSpeed device
    // enters it when its link comes up.
    bool default_state = false;
    u32 id = 0;  // given by the controller where it is plugged in: a slot's device is this one

    // A hub (usb_hub()): what it was built as, its downstream ports, and
    // what is plugged into each (children[port - 1], where the port is
    // occupied). Its status change endpoint answers with a bit per port
    // with a change (bit 0 the hub's own).
    bool is_hub = false;
    hub_options_t hub;
    std::vector<hub_port_t> hub_ports;
    std::vector<usb_device_t> children;
    int hub_depth = -1;              // SET_HUB_DEPTH's value (USB 3 hubs), -1 before any
    bool multi_tt_selected = false;  // SET_INTERFACE to its multi-TT alternate setting
    bool status_fresh = false;       // a change came since the status endpoint last answered
    u32 status_answered_at = 0;
    // Puts `device` on downstream port `port` of this hub before the hub is
    // plugged in anywhere (to build a chain); returns it.
    usb_device_t& plug(int port, usb_device_t device);
};

// A boot-class keyboard at `speed` whose reports come through interrupt
// endpoint `endpoint` every `interval` (milliseconds at full and low speed,
// 2^(interval-1) microframes above); with a mouse interface before the
// keyboard's when `composite`. A boot mouse; a hub.
usb_device_t boot_keyboard(u8 speed = 3, u8 endpoint = 1, u8 interval = 10, bool composite = false);
// A composite device whose boot keyboard interface comes after
// `interfaces_before` vendor-specific ones (16 bytes each).
usb_device_t composite_keyboard(int interfaces_before);
usb_device_t boot_mouse();
// A hub with its descriptors for `options` (by default a high-speed hub
// with 4 ports and one TT), its ports unpowered, nothing plugged in.
usb_device_t usb_hub(const hub_options_t& options = {});

struct xhci_options_t {
    u8 bus = 0, device = 3, function = 0;
    u8 irq_line = 11;  // 0xFF: the firmware routed none
    u32 bar_high = 0;  // not 0: the registers lie above 4 GiB
    int ports = 4;
    int max_slots = 8;
    bool context_64 = false;
    int scratchpads = 0;
    bool firmware_owned = false;    // the legacy support capability says the BIOS drives it
    bool firmware_lets_go = true;   // and gives it up when asked
    u32 firmware_lets_go_ms = 0;    // not 0: it lets go that long after being asked, by the machine's timer
    int busy_reads = 3;             // reads for which a reset or hand-over is still under way
    bool ports_powered = true;      // false: the driver must power its ports
    bool reset_event = true;        // false: the end of a port reset posts no event (as on Bochs)
    bool runs = true;               // false: it stays halted when told to run
    bool answers_commands = true;   // false: commands are never completed (may change while it runs)
    bool msi_enabled = false;       // MSI and MSI-X capabilities, both left enabled by the firmware
    bool bridge_closed = false;     // on bus 1 behind a bridge whose memory decoding and bus mastering are off
    bool intel_switchable = false;  // an Intel 8-series xHCI whose ports the EHCI beside it still has
};

// Configuration-space registers of the bridge and the port routing.
constexpr u8 BRIDGE_DEVICE = 1;
constexpr u8 XUSB2PR = 0xD0, XUSB2PRM = 0xD4, USB3_PSSEN = 0xD8, USB3PRM = 0xDC;
constexpr u32 INTEL_USB2_PORTS = 0x3FFF, INTEL_USB3_PORTS = 0x3F;

struct slot_state_t {
    bool enabled = false;
    int port = 0;  // the root hub port number of its slot context
    // Where its device is, as Address Device's slot context said: the
    // route string and the path that is ("1.2.3": root port 1, hub port 2,
    // hub port 3), its speed, and the device found there.
    u32 route = 0;
    std::string path;
    std::vector<int> path_ports;  // the same, parsed once: looked up at every tick
    u8 speed = 0;
    u32 device_id = 0;
    int tt_hub_slot = 0, tt_port = 0;  // dword 2 bits 0-7 and 8-15
    // As the slot context last said (Address Device, Configure Endpoint or
    // Evaluate Context with the slot's flag): a hub, with its port count,
    // its TT think time and its multi-TT flag.
    bool hub = false;
    bool mtt = false;
    int hub_ports = 0;
    int think_time = 0;
    u32 device_context = 0;
    u16 control_packet = 0;
    bool addressed = false;
    // The interrupt endpoint, once configured.
    int endpoint_index = 0;
    u32 interval = 0;
    u16 max_packet = 0;
};

struct xhci_t {
    xhci_options_t options;
    std::vector<std::string> faults;
    std::map<int, usb_device_t> devices;  // by root port; what is behind a hub is the hub's (device())
    slot_state_t slots[256];
    int events_posted = 0, interrupts_raised = 0;

    // Registers.
    u32 usbcmd = 0, usbsts = 1, config = 0, iman = 0, erstsz = 0;
    u64 crcr = 0, dcbaap = 0, erstba = 0, erdp = 0;
    u32 legacy = 0, legacy_control = 0;
    std::vector<u32> portsc;
    std::map<int, int> port_resets;  // by port
    u32 pci_command() const;

    // Puts the controller on the fake machine's PCI bus, gives it the
    // driver's memory, and fills the ports with `devices` already there.
    void attach(const xhci_options_t& o = {});
    // A device plugged into a root port, or where `path` says: "2" root
    // port 2, "2.3" port 3 of the hub on root port 2, "2.3.1" and so on,
    // as QEMU names them. Behind a hub it connects once its port is powered
    // and its power good, and the hub's status change endpoint says so.
    // Unplugged, everything behind it goes with it.
    void plug(int port, usb_device_t device);
    void plug(const std::string& path, usb_device_t device);
    void unplug(int port);
    void unplug(const std::string& path);
    // The device at `path`, or nullptr; the port of a hub a device at
    // `path` is plugged into (nullptr for a root port).
    usb_device_t* device(const std::string& path);
    hub_port_t* hub_port(const std::string& path);
    // The enabled slot of the device now at `path` (0 if none), and how
    // many slots are enabled.
    int slot_of(const std::string& path) const;
    int enabled_slots() const;
    // The keyboard on `port` sends a report (as soon as the driver has a
    // transfer waiting for it).
    void report(int port, const report_t& r);
    void report(const std::string& path, const report_t& r);
    // The same, with the interrupt it raises lost on the way (an edge the
    // interrupt controller missed): only the tick's poll finds the report.
    void report_unannounced(int port, const report_t& r);
    void report_unannounced(const std::string& path, const report_t& r);
    // An event as the controller would post it, whatever it says; or one
    // left where the next will go with the old cycle bit, which the driver
    // must not take for new: for the event-ring fuzzer.
    void post(u32 parameter_low, u32 parameter_high, u32 status, u32 control);
    void post_stale(u32 parameter_low, u32 parameter_high, u32 status, u32 control);
    // Events posted that the driver has not yet said it read.
    int events_unread() const;
    // The commands it ran, by TRB type (9 Enable Slot ... 14 Reset Endpoint).
    std::map<u32, int> commands_run;
    // The last command and transfer TRBs it fetched.
    u64 last_command = 0, last_transfer = 0;
    // The controller holds its interrupt line asserted.
    bool interrupt_asserted() const;
    // Raises the line through the dispatcher while it is asserted and
    // unmasked, as a level-triggered line does (a fault past a bound).
    void interrupt_if_asserted();
    // The keyboard's interrupt endpoint halts with a transfer's completion
    // code: 6 a STALL (the device halts too), 4 a transaction error, 3 babble.
    void halt_reports(int port, u32 code);
    void halt_reports(const std::string& path, u32 code);
    // The interrupt transfers the driver has waiting on a device.
    int reports_waiting(int port) const;
    int reports_waiting(const std::string& path) const;

    // Internals, public for the implementation's helpers.
    struct ring_state_t {
        u64 dequeue = 0;
        bool cycle = true;
        bool halted = false;
        bool stopped = false;  // reset from halted, its dequeue pointer not yet moved on by a doorbell
    };
    ring_state_t command_ring;
    std::map<int, ring_state_t> endpoint_rings;     // by slot * 32 + endpoint index
    std::map<int, std::deque<u32>> pending_normal;  // Normal TRBs fetched, by slot * 32 + endpoint index
    u64 event_segment = 0;
    u32 event_segment_size = 0, event_enqueue = 0;
    bool event_cycle = true;
    int busy = 0;  // reads left of a reset or hand-over
    bool resetting = false, releasing = false;
    u64 release_at_clocks = 0;     // the timer's clock at which a timed hand-over ends
    bool firmware_let_go = false;  // the firmware gave the controller up itself (not overruled)
    u32 next_id = 0;               // the last device id given
};

// The first controller, or another one (up to XHCI_FAKES).
xhci_t& xhci(int index = 0);

}  // namespace fake
