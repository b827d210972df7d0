#include "usb_keyboard.h"

#include "arch.h"
#include "boot_report.h"
#include "isr.h"
#include "keyboard.h"
#include "pic.h"
#include "string.h"
#include "timer.h"
#include "xhci.h"

// ---- state -------------------------------------------------------------------

// What bringing up a device waits for. One device is brought up at a time;
// a port that changes meanwhile waits its turn.
enum step_t : u8 {
    STEP_NONE,
    // Waits timed by the tick, as USB 2.0 (7.1.7.3, 9.2.6.3, 11.11) asks: a
    // connect debounced for 100 ms before the reset, 10 ms of recovery after
    // it, after SET_ADDRESS before the first request to the new address, and
    // a hub's ports given their power-on-to-power-good time.
    STEP_DEBOUNCE,
    STEP_PORT_RESET,
    STEP_RESET_RECOVERY,
    STEP_ADDRESS_RECOVERY,
    STEP_POWER_GOOD,
    STEP_ENABLE_SLOT,         // command
    STEP_ADDRESS,             // command
    STEP_DEVICE_HEAD,         // control transfer: the first 8 bytes of the device descriptor
    STEP_PACKET_SIZE,         // command: endpoint 0's true packet size
    STEP_CONFIG_HEAD,         // control transfer: the configuration descriptor alone
    STEP_CONFIG,              // control transfer: it with its interfaces and endpoints
    STEP_CONFIGURE_ENDPOINT,  // command: the keyboard's or hub's interrupt endpoint
    STEP_SET_CONFIGURATION,   // control transfers to the end
    STEP_SET_PROTOCOL,
    STEP_SET_IDLE,
    STEP_HUB_DEPTH,       // a USB 3 hub: SET_HUB_DEPTH
    STEP_HUB_DESCRIPTOR,  // a hub: its ports and think time
    STEP_POWER_PORT,      // a hub: SET_FEATURE(PORT_POWER), port by port
    // A hub's port looked at, through requests to the hub: its status, each
    // change bit cleared, its reset.
    STEP_HUB_STATUS,
    STEP_HUB_CLEAR,
    STEP_HUB_RESET,
    STEP_DISABLE_SLOT,  // command: a device given up on, or one pulled out
    STEP_SET_LIGHTS,    // control transfer: a running keyboard's lights (SET_REPORT)
    // A running device's interrupt endpoint halted (a STALL, a transaction
    // error, babble) and brought back: the controller's side, then the device's.
    STEP_RESET_ENDPOINT,  // command
    STEP_SET_DEQUEUE,     // command: its ring from the start
    STEP_CLEAR_HALT,      // control transfer: CLEAR_FEATURE(ENDPOINT_HALT)
};

enum device_kind_t : u8 { DEVICE_NONE, DEVICE_KEYBOARD, DEVICE_HUB };

// Why a hub's port status is read: to see what changed, after the connect's
// debounce, or while its reset is under way.
enum hub_look_t : u8 { LOOK_CHANGED, LOOK_DEBOUNCED, LOOK_RESETTING };

struct bring_up_t {
    step_t step;
    usb_location_t where;
    u8 slot, speed;
    u8 target;          // the slot whose endpoint 0 the awaited transfer is on
    u32 since;          // a timed step's start
    u32 awaited;        // the TRB whose completion ends the step
    u32 timeout_since;  // the step fails STEP_TIMEOUT_TICKS after this tick
    device_kind_t kind;
    // From the configuration descriptor: the interface and its interrupt
    // endpoint in (a boot keyboard's, or a hub's status changes).
    u8 configuration, interface, endpoint_index, interval;
    u16 max_packet;
    // A hub's, from its hub descriptor; the port being powered.
    hub_context_t hub_context;
    u8 power_good_ticks, next_port;
    // A hub's port: why it is looked at, what it said, the changes not yet cleared.
    hub_look_t look;
    u16 port_status, port_change, changes_left;
};

// Hub ports with a device the route string can reach: 4 bits a tier.
static constexpr int HUB_PORTS_MAX = 15;

// A keyboard or hub the driver runs, by slot.
struct device_t {
    bool running;
    device_kind_t kind;
    usb_location_t location;
    u8 speed;
    u8 endpoint_index;    // of its interrupt endpoint in the device context
    int queued;           // transfers on it
    bool control_halted;  // its endpoint 0 refused a request: no more are sent
    bool halted;          // its interrupt endpoint halted, to be brought back
    u8 recoveries;        // how often it was
    // A keyboard.
    boot_keys_t keys;
    u8 interface;  // its boot keyboard interface, which takes the lights' report
    u8 lights;     // as last sent
    // A hub.
    u8 ports;
    u8 port_flags[HUB_PORTS_MAX + 1];
    u8 tries[HUB_PORTS_MAX + 1];
};

// Port flags, of root ports and hubs' ports.
static constexpr u8 PORT_PENDING = 1 << 0;      // changed; to be looked at when nothing is under way
static constexpr u8 PORT_IGNORED = 1 << 1;      // no keyboard there, or it failed: left alone until unplugged
static constexpr u8 PORT_RESET_FIRST = 1 << 2;  // to be brought up anew: reset even where it is enabled
// Bring-ups of one device that may fail before its port is left alone.
static constexpr u8 TRIES_MAX = 3;

// What the driver knows of one controller and the devices on it.
struct host_t {
    bool running;
    int line;  // its interrupt line, or -1 where it is only polled
    bring_up_t bring_up;
    device_t devices[MAX_SLOTS + 1];  // by slot
    u16 slots_to_disable;             // bit n: slot n, of a device gone
    u8 ports[256];                    // root ports' flags, by port number (1-255)
    u8 tries[256];                    // failed bring-ups of the device on each root port
};

static host_t hosts[XHCI_CONTROLLERS_MAX];
static int host_count;
// The controller being served; the xHCI layer is switched with it.
static host_t* host = &hosts[0];
// The keys of every keyboard on every controller, in the order they came.
static scan_fifo_t fifo;

static void select(int index) {
    host = &hosts[index];
    xhci_select(index);
}

// Long enough for any device to answer a request (USB 2.0, 9.2.6.4 allows
// 500 ms for a data stage) and for a port reset (tens of milliseconds).
static constexpr u32 STEP_TIMEOUT_TICKS = 200;

static bool slot_valid(u8 slot) { return slot >= 1 && slot <= MAX_SLOTS; }
static bool port_valid(int port) { return port >= 1 && port <= xhci_port_count(); }
static bool is_hub(u8 slot) { return host->devices[slot].running && host->devices[slot].kind == DEVICE_HUB; }

// The flags and failed tries of a port: a root port, or one of a hub's.
static u8& port_flags(u8 hub, u8 port) { return hub ? host->devices[hub].port_flags[port] : host->ports[port]; }
static u8& port_tries(u8 hub, u8 port) { return hub ? host->devices[hub].tries[port] : host->tries[port]; }

static usb_location_t root_location(int port) {
    usb_location_t at{};
    at.port = at.root_port = static_cast<u8>(port);
    return at;
}

// A hub's port: one tier deeper, its number in the route string. A
// low- or full-speed device is reached through the transaction translator
// of the nearest high-speed hub above it.
static usb_location_t location_below(u8 hub_slot, u8 port) {
    const device_t& hub = host->devices[hub_slot];
    usb_location_t at = hub.location;
    at.hub = hub_slot;
    at.port = port;
    at.depth = static_cast<u8>(hub.location.depth + 1);
    at.route = hub.location.route | static_cast<u32>(port) << (4 * hub.location.depth);
    if (hub.speed == SPEED_HIGH) {
        at.tt_slot = hub_slot;
        at.tt_port = port;
    }
    return at;
}

// Ticks that make at least the time the standard asks (a tick may come at
// once after the start: one more than the milliseconds round up to).
static constexpr u32 DEBOUNCE_TICKS = 11, RESET_RECOVERY_TICKS = 2, ADDRESS_RECOVERY_TICKS = 2;

// A timed step ends by itself; it has no deadline.
static void await_time(step_t step) {
    host->bring_up.step = step;
    host->bring_up.since = get_tick();
    host->bring_up.timeout_since = host->bring_up.since;
}

static void await(step_t step, u32 trb) {
    host->bring_up.step = step;
    host->bring_up.awaited = trb;
    host->bring_up.timeout_since = get_tick();
}

static bool is_command(step_t step) {
    return step == STEP_ENABLE_SLOT || step == STEP_ADDRESS || step == STEP_PACKET_SIZE ||
           step == STEP_CONFIGURE_ENDPOINT || step == STEP_DISABLE_SLOT || step == STEP_RESET_ENDPOINT ||
           step == STEP_SET_DEQUEUE;
}

static bool is_control_transfer(step_t step) { return step >= STEP_DEVICE_HEAD && !is_command(step); }
// Requests to the hub about one of its ports, before its device has a slot.
static bool is_hub_port_step(step_t step) {
    return step == STEP_HUB_STATUS || step == STEP_HUB_CLEAR || step == STEP_HUB_RESET;
}

// A control request on `slot`'s endpoint 0, sending `out` where it has data.
static void request_to(u8 slot, step_t step, const setup_packet_t& setup, const u8* out = nullptr) {
    host->bring_up.target = slot;
    await(step, xhci_control(slot, setup, out));
}

static void request(step_t step, u8 request_type, u8 request, u16 value, u16 index, u16 length) {
    request_to(host->bring_up.slot, step, {request_type, request, value, index, length});
}

// ---- devices in use ----------------------------------------------------------

static bool device_on(u8 hub, u8 port) {
    for (const device_t& d : host->devices)
        if (d.running && d.location.hub == hub && d.location.port == port) return true;
    return false;
}

static void start_device() {
    const bring_up_t& b = host->bring_up;
    device_t& d = host->devices[b.slot];
    d = device_t{};
    d.running = true;
    d.kind = b.kind;
    d.location = b.where;
    d.speed = b.speed;
    d.endpoint_index = b.endpoint_index;
    d.interface = b.interface;
    port_tries(b.where.hub, b.where.port) = 0;
    for (; d.queued < REPORTS_QUEUED; d.queued++) xhci_queue_report(b.slot, d.endpoint_index);
    host->bring_up.step = STEP_NONE;
}

static void start_keyboard(bool control_halted = false) {
    start_device();
    host->devices[host->bring_up.slot].control_halted = control_halted;
}

// Every port is looked at once its power is good; its changes come through
// the status change endpoint from then on.
static void start_hub() {
    start_device();
    device_t& hub = host->devices[host->bring_up.slot];
    hub.ports = host->bring_up.hub_context.ports;
    for (int port = 1; port <= hub.ports; port++) hub.port_flags[port] = PORT_PENDING;
}

// Its keys go up at once; its slot is given back when the command ring is
// free. A bring-up on one of a hub's ports ends, unless a command of it is
// under way: the command's completion is then where it ends (a step that
// fails on a hub gone).
static void forget_one(u8 slot) {
    device_t& d = host->devices[slot];
    if (d.kind == DEVICE_KEYBOARD) boot_report_release_all(d.keys, fifo);
    d.running = false;
    host->slots_to_disable |= static_cast<u16>(1u << slot);
    bring_up_t& b = host->bring_up;
    if (d.kind == DEVICE_HUB && b.step != STEP_NONE && b.where.hub == slot && !is_command(b.step)) {
        if (b.slot != 0) host->slots_to_disable |= static_cast<u16>(1u << b.slot);
        b = {};
    }
}

// A device and whatever hangs below it, tier by tier: each pass forgets the
// devices whose hub is gone (a loop, not a recursion, for the stack's sake).
static void forget_device(u8 slot) {
    forget_one(slot);
    for (bool orphans = true; orphans;) {
        orphans = false;
        for (u8 s = 1; s <= MAX_SLOTS; s++) {
            const device_t& d = host->devices[s];
            if (!d.running || d.location.hub == 0 || host->devices[d.location.hub].running) continue;
            forget_one(s);
            orphans = true;
        }
    }
}

static void forget_on(u8 hub, u8 port) {
    for (u8 slot = 1; slot <= MAX_SLOTS; slot++) {
        const device_t& d = host->devices[slot];
        if (d.running && d.location.hub == hub && d.location.port == port) forget_device(slot);
    }
}

static void take_keyboard_report(device_t& kb, const u8* data, u32 residue) {
    if (residue != 0) return;  // not a whole report
    boot_report_t report;
    memcpy(&report, data, sizeof(report));
    boot_report_take(kb.keys, report, get_tick(), fifo);
}

// A hub's status change bitmap: bit n for its port n (bit 0, the hub's own
// status, asks nothing of a driver that switches no power).
static void take_hub_changes(device_t& hub, const u8* data, u32 residue) {
    const int bytes = REPORT_SIZE - static_cast<int>(residue);
    for (int port = 1; port <= hub.ports && port / 8 < bytes; port++)
        if (data[port / 8] >> (port % 8) & 1) hub.port_flags[port] |= PORT_PENDING;
}

static void take_report(u8 slot, const trb_t& event) {
    device_t& d = host->devices[slot];
    const u8* data = xhci_report_of(slot, event.parameter_low);
    if (data == nullptr || event.parameter_high != 0 || d.queued == 0) return;  // no transfer of ours
    d.queued--;
    u8 code = event_code(event);
    if (code != COMPLETION_SUCCESS && code != COMPLETION_SHORT_PACKET) {
        // The endpoint halted: brought back when nothing else is under way
        // (a device pulled out is forgotten first, by its port's change).
        d.halted = true;
        return;
    }
    const u32 residue = event_residue(event) < REPORT_SIZE ? event_residue(event) : REPORT_SIZE;
    if (d.kind == DEVICE_HUB) {
        take_hub_changes(d, data, residue);
    } else {
        take_keyboard_report(d, data, residue);
    }
    xhci_queue_report(slot, d.endpoint_index);
    d.queued++;
}

// ---- the lights ----------------------------------------------------------------

// Caps Lock's light on every keyboard follows the line editor's state: an
// output report (SET_REPORT) to each keyboard whose light differs, one at a
// time, between bring-ups. A keyboard that refused a request on endpoint 0
// (which then stays halted) or did not answer is asked nothing more.
static void lights_done(bool refused) {
    if (refused) host->devices[host->bring_up.slot].control_halted = true;
    host->bring_up.step = STEP_NONE;
    host->bring_up.slot = 0;
}

static void update_lights() {
    if (host->bring_up.step != STEP_NONE) return;
    const u8 wanted = keyboard_caps_lock() ? HID_LIGHT_CAPS_LOCK : 0;
    for (u8 slot = 1; slot <= MAX_SLOTS; slot++) {
        device_t& kb = host->devices[slot];
        if (!kb.running || kb.kind != DEVICE_KEYBOARD || kb.control_halted || kb.lights == wanted) continue;
        kb.lights = wanted;
        host->bring_up = {};
        host->bring_up.slot = slot;
        host->bring_up.where = kb.location;
        const setup_packet_t set_report{REQUEST_OUT_CLASS_INTERFACE, HID_REQUEST_SET_REPORT, HID_OUTPUT_REPORT,
                                        kb.interface, sizeof(wanted)};
        return request_to(slot, STEP_SET_LIGHTS, set_report, &wanted);
    }
}

// ---- bringing a device up ----------------------------------------------------

// The device's slot, if it had one, given back; that ends the bring-up.
static void release_slot() {
    if (host->bring_up.slot != 0) {
        await(STEP_DISABLE_SLOT, xhci_disable_slot(host->bring_up.slot));
        host->bring_up.slot = 0;
    } else {
        host->bring_up.step = STEP_NONE;
    }
}

// Whether the port being brought up is still there: a root port, or a port
// of a hub that still runs.
static bool port_still_there() { return host->bring_up.where.hub == 0 || is_hub(host->bring_up.where.hub); }

// Not a keyboard (or nothing the driver can use): left alone until unplugged.
static void give_up() {
    if (port_still_there()) port_flags(host->bring_up.where.hub, host->bring_up.where.port) |= PORT_IGNORED;
    release_slot();
}

// A bring-up that failed (a request refused, a device that did not answer
// in time) is tried again from a port reset, a few times, before the port
// is left alone: a real keyboard may not be ready the moment it is reset,
// or miss a request once. On a hub gone meanwhile, there is nothing to try.
static void failed() {
    const usb_location_t& at = host->bring_up.where;
    if (!port_still_there()) return release_slot();
    if (++port_tries(at.hub, at.port) >= TRIES_MAX) return give_up();
    port_flags(at.hub, at.port) |= PORT_PENDING | PORT_RESET_FIRST;
    release_slot();
}

// A hub that refused or did not answer a request about its port: its
// endpoint 0 may be halted, so the hub is brought up anew from its own
// port's reset, everything below it with it, a few times at most.
static void hub_failed() {
    const u8 hub = host->bring_up.where.hub;
    host->bring_up.step = STEP_NONE;
    if (!is_hub(hub)) return;
    const usb_location_t at = host->devices[hub].location;
    forget_device(hub);
    if (++port_tries(at.hub, at.port) >= TRIES_MAX) {
        port_flags(at.hub, at.port) |= PORT_IGNORED;
    } else {
        port_flags(at.hub, at.port) |= PORT_PENDING | PORT_RESET_FIRST;
    }
}

// ---- a halted endpoint -------------------------------------------------------

// A halted interrupt endpoint is brought back as the xHCI and USB standards
// say: Reset Endpoint, its ring started afresh (Set TR Dequeue Pointer),
// CLEAR_FEATURE(ENDPOINT_HALT) to the device, which resets its side, then
// the transfers queued again: the keyboard types on without being plugged
// in anew. One that keeps halting, or whose recovery fails, is brought up
// anew from a port reset.
static constexpr u8 RECOVERIES_MAX = 4;
static constexpr u16 FEATURE_ENDPOINT_HALT = 0;

static void start_again(u8 slot) {
    const usb_location_t at = host->devices[slot].location;
    forget_device(slot);
    port_flags(at.hub, at.port) |= PORT_PENDING | PORT_RESET_FIRST;
}

static void recover(u8 slot) {
    device_t& d = host->devices[slot];
    if (++d.recoveries > RECOVERIES_MAX) return start_again(slot);
    host->bring_up = {};
    host->bring_up.slot = slot;
    host->bring_up.where = d.location;
    await(STEP_RESET_ENDPOINT, xhci_reset_endpoint(slot, d.endpoint_index));
}

// The recovery's next step, or its end; a device gone meanwhile ends it.
static void recovery_step_done() {
    const u8 slot = host->bring_up.slot;
    device_t& d = host->devices[slot];
    if (!d.running) {
        host->bring_up.step = STEP_NONE;
        return;
    }
    switch (host->bring_up.step) {
        case STEP_RESET_ENDPOINT: return await(STEP_SET_DEQUEUE, xhci_restart_reports(slot, d.endpoint_index));
        case STEP_SET_DEQUEUE: {
            // The endpoint's address from its context index: 2 * number + 1 for IN.
            const u16 address = ENDPOINT_IN | (d.endpoint_index - 1) / 2;
            return request(STEP_CLEAR_HALT, REQUEST_OUT_STANDARD_ENDPOINT, REQUEST_CLEAR_FEATURE, FEATURE_ENDPOINT_HALT,
                           address, 0);
        }
        default:
            d.halted = false;
            for (d.queued = 0; d.queued < REPORTS_QUEUED; d.queued++) xhci_queue_report(slot, d.endpoint_index);
            host->bring_up.step = STEP_NONE;
            host->bring_up.slot = 0;
    }
}

static void recovery_failed() {
    const u8 slot = host->bring_up.slot;
    host->bring_up.step = STEP_NONE;
    host->bring_up.slot = 0;
    if (host->devices[slot].running) start_again(slot);
}

static void get_descriptor(step_t step, u8 type, u16 length) {
    request(step, REQUEST_IN_STANDARD_DEVICE, REQUEST_GET_DESCRIPTOR, static_cast<u16>(type << 8), 0, length);
}

// The device on the port being brought up gets a slot; the port is reset
// and enabled, and `speed` is the device's.
static void begin(u8 speed) {
    host->bring_up.speed = speed;
    await(STEP_ENABLE_SLOT, xhci_enable_slot());
}

// Endpoint 0's packet size is known for sure only from the device itself;
// a full-speed device may have 8, 16, 32 or 64. A hub is taken where a
// device below it can still be reached.
static void device_head_read() {
    device_descriptor_head_t head;
    memcpy(&head, xhci_control_data(), sizeof(head));
    host->bring_up.kind = head.device_class == CLASS_HUB ? DEVICE_HUB : DEVICE_KEYBOARD;
    if (host->bring_up.kind == DEVICE_HUB && host->bring_up.where.depth >= HUB_TIERS_MAX) return give_up();
    u16 size = head.max_packet_size0;
    bool valid = size == 8 || size == 16 || size == 32 || size == 64;
    if (host->bring_up.speed == SPEED_FULL && valid && size != 8)
        return await(STEP_PACKET_SIZE, xhci_set_control_packet_size(host->bring_up.slot, size));
    get_descriptor(STEP_CONFIG_HEAD, DESCRIPTOR_CONFIGURATION, sizeof(configuration_descriptor_t));
}

static void config_head_read() {
    configuration_descriptor_t config;
    memcpy(&config, xhci_control_data(), sizeof(config));
    u16 length = config.total_length < CONTROL_DATA_SIZE ? config.total_length : CONTROL_DATA_SIZE;
    if (length < sizeof(config)) return failed();
    get_descriptor(STEP_CONFIG, DESCRIPTOR_CONFIGURATION, length);
}

// The endpoint context's interval is a power of two of 125 us microframes:
// a high-speed device gives that exponent plus one, a full- or low-speed
// one milliseconds (8 microframes each), rounded down to a power of two.
static u8 interval_exponent(u8 speed, u8 interval) {
    if (interval == 0) interval = 1;
    if (speed == SPEED_HIGH || speed == SPEED_SUPER) return static_cast<u8>((interval > 16 ? 16 : interval) - 1);
    u8 exponent = 3;
    while (exponent < 10 && (1u << (exponent + 1)) <= interval * 8u) exponent++;
    return exponent;
}

static bool wanted_interface(const interface_descriptor_t& i) {
    if (i.alternate_setting != 0) return false;
    if (host->bring_up.kind == DEVICE_HUB) return i.interface_class == CLASS_HUB;
    return i.interface_class == CLASS_HID && i.interface_subclass == HID_SUBCLASS_BOOT &&
           i.interface_protocol == HID_PROTOCOL_KEYBOARD;
}

// The first interface of the kind looked for (a boot keyboard's, a hub's)
// and its first interrupt endpoint in; false when the device has none.
static bool find_interface(const u8* data, int length) {
    bool in_wanted = false;
    for (int at = 0; at + 2 <= length;) {
        int size = data[at];
        if (size < 2 || at + size > length) return false;
        if (data[at + 1] == DESCRIPTOR_INTERFACE && size >= static_cast<int>(sizeof(interface_descriptor_t))) {
            interface_descriptor_t i;
            memcpy(&i, data + at, sizeof(i));
            in_wanted = wanted_interface(i);
            host->bring_up.interface = i.interface_number;
        } else if (data[at + 1] == DESCRIPTOR_ENDPOINT && in_wanted &&
                   size >= static_cast<int>(sizeof(endpoint_descriptor_t))) {
            endpoint_descriptor_t e;
            memcpy(&e, data + at, sizeof(e));
            u8 number = e.endpoint_address & ENDPOINT_NUMBER;
            if ((e.endpoint_address & ENDPOINT_IN) && (e.attributes & ENDPOINT_TRANSFER_TYPE) == ENDPOINT_INTERRUPT &&
                number != 0 && (e.max_packet_size & ENDPOINT_PACKET_SIZE) != 0) {
                host->bring_up.endpoint_index = static_cast<u8>(number * 2 + 1);
                host->bring_up.max_packet = e.max_packet_size & ENDPOINT_PACKET_SIZE;
                host->bring_up.interval = interval_exponent(host->bring_up.speed, e.interval);
                return true;
            }
        }
        at += size;
    }
    return false;
}

static void configure_endpoint(const hub_context_t* hub) {
    const bring_up_t& b = host->bring_up;
    await(STEP_CONFIGURE_ENDPOINT,
          xhci_configure_interrupt_in(b.slot, b.endpoint_index, b.max_packet, b.interval, hub));
}

static void set_configuration() {
    request(STEP_SET_CONFIGURATION, REQUEST_OUT_STANDARD_DEVICE, REQUEST_SET_CONFIGURATION,
            host->bring_up.configuration, 0, 0);
}

// A keyboard's endpoint is configured before the device; a hub's needs its
// hub descriptor, which is read once it is configured.
static void config_read() {
    const u8* data = xhci_control_data();
    configuration_descriptor_t config;
    memcpy(&config, data, sizeof(config));
    int length = config.total_length < CONTROL_DATA_SIZE ? config.total_length : CONTROL_DATA_SIZE;
    // SET_CONFIGURATION(0) would leave the device unconfigured: a
    // configuration numbered 0 is no configuration at all.
    if (config.configuration_value == 0 || !find_interface(data, length)) return give_up();
    host->bring_up.configuration = config.configuration_value;
    if (host->bring_up.kind == DEVICE_HUB) return set_configuration();
    configure_endpoint(nullptr);
}

// ---- bringing a hub up -------------------------------------------------------

static bool superspeed_hub() { return host->bring_up.speed == SPEED_SUPER; }

static void read_hub_descriptor() {
    const u8 type = superspeed_hub() ? DESCRIPTOR_SUPERSPEED_HUB : DESCRIPTOR_HUB;
    request(STEP_HUB_DESCRIPTOR, REQUEST_IN_CLASS_DEVICE, REQUEST_GET_DESCRIPTOR, static_cast<u16>(type << 8), 0,
            sizeof(hub_descriptor_head_t));
}

// A USB 3 hub finds its own nibble of the route string from its depth.
static void hub_configured() {
    if (!superspeed_hub()) return read_hub_descriptor();
    request(STEP_HUB_DEPTH, REQUEST_OUT_CLASS_DEVICE, HUB_REQUEST_SET_DEPTH, host->bring_up.where.depth, 0, 0);
}

static void hub_descriptor_read() {
    hub_descriptor_head_t head;
    memcpy(&head, xhci_control_data(), sizeof(head));
    if (head.ports == 0) return give_up();
    bring_up_t& b = host->bring_up;
    b.hub_context.ports = head.ports < HUB_PORTS_MAX ? head.ports : HUB_PORTS_MAX;
    b.hub_context.think_time = superspeed_hub() ? 0 : static_cast<u8>(head.characteristics >> 5 & 3);
    b.power_good_ticks = static_cast<u8>(ms_to_ticks(head.power_on_to_good * 2u) + 1);
    configure_endpoint(&b.hub_context);
}

// Each port powered in turn, then their power given time to be good.
static void power_next_port() {
    bring_up_t& b = host->bring_up;
    if (b.next_port > b.hub_context.ports) return await_time(STEP_POWER_GOOD);
    const u8 port = b.next_port++;
    request(STEP_POWER_PORT, REQUEST_OUT_CLASS_OTHER, REQUEST_SET_FEATURE, HUB_PORT_POWER, port, 0);
}

// ---- a hub's ports -----------------------------------------------------------

static void hub_port_request(step_t step, u8 request_type, u8 request, u16 value, u16 length) {
    const setup_packet_t setup{request_type, request, value, host->bring_up.where.port, length};
    request_to(host->bring_up.where.hub, step, setup);
}

static void read_hub_port(hub_look_t why) {
    host->bring_up.look = why;
    hub_port_request(STEP_HUB_STATUS, REQUEST_IN_CLASS_OTHER, REQUEST_GET_STATUS, 0, 4);
}

// While its reset is under way, the port is read once a tick, until the
// step's time runs out, counted from the reset's start.
static void poll_hub_port_reset() {
    const u32 reset_since = host->bring_up.timeout_since;
    read_hub_port(LOOK_RESETTING);
    host->bring_up.timeout_since = reset_since;
}

static void reset_hub_port() {
    port_flags(host->bring_up.where.hub, host->bring_up.where.port) &= static_cast<u8>(~PORT_RESET_FIRST);
    hub_port_request(STEP_HUB_RESET, REQUEST_OUT_CLASS_OTHER, REQUEST_SET_FEATURE, HUB_PORT_RESET, 0);
}

static u8 hub_port_speed(u16 status) {
    const device_t& hub = host->devices[host->bring_up.where.hub];
    if (hub.speed == SPEED_SUPER) return SPEED_SUPER;
    return status & HUB_STATUS_LOW_SPEED ? SPEED_LOW : status & HUB_STATUS_HIGH_SPEED ? SPEED_HIGH : SPEED_FULL;
}

// What a port said, once its changes are cleared, decides what follows:
// a device newly there is debounced; one seen again after the debounce is
// reset; one whose reset is over has its recovery time.
static void look_decided(bool connected, bool connect_changed);

static void hub_port_seen() {
    const bring_up_t& b = host->bring_up;
    const bool connected = b.port_status & HUB_STATUS_CONNECTED;
    const bool connect_changed = b.port_change & HUB_CHANGE_CONNECTED;
    switch (b.look) {
        case LOOK_CHANGED: return look_decided(connected, connect_changed);
        case LOOK_DEBOUNCED:
            if (!connected) return release_slot();
            if (connect_changed) return await_time(STEP_DEBOUNCE);
            return reset_hub_port();
        case LOOK_RESETTING:
            if (!connected) return release_slot();
            if (!(b.port_status & HUB_STATUS_RESET)) {
                // A reset that ended with the port disabled failed.
                if (!(b.port_status & HUB_STATUS_ENABLED)) return failed();
                host->bring_up.speed = hub_port_speed(b.port_status);
                return await_time(STEP_RESET_RECOVERY);
            }
            host->bring_up.step = STEP_PORT_RESET;  // read again at the next tick
            host->bring_up.timeout_since = b.since;
    }
}

// Each change bit set is cleared with its own request (a hub reports a
// port's change until it is); bits no feature clears are left alone.
static void clear_next_change() {
    u16& left = host->bring_up.changes_left;
    if (left == 0) return hub_port_seen();
    const int bit = __builtin_ctz(left);
    left &= static_cast<u16>(~(1u << bit));
    hub_port_request(STEP_HUB_CLEAR, REQUEST_OUT_CLASS_OTHER, REQUEST_CLEAR_FEATURE, HUB_CHANGE_FEATURES[bit], 0);
}

static void hub_port_status_read() {
    const u8* data = xhci_control_data();
    bring_up_t& b = host->bring_up;
    b.port_status = static_cast<u16>(data[0] | data[1] << 8);
    b.port_change = static_cast<u16>(data[2] | data[3] << 8);
    b.changes_left = b.port_change & ((1u << (sizeof(HUB_CHANGE_FEATURES) / sizeof(HUB_CHANGE_FEATURES[0]))) - 1);
    clear_next_change();
}

// ---- steps ---------------------------------------------------------------------

// The step just finished well (`slot`: what an Enable Slot command gave).
static void step_done(u8 slot) {
    bring_up_t& b = host->bring_up;
    const bool hub = b.kind == DEVICE_HUB;
    switch (b.step) {
        case STEP_ENABLE_SLOT:
            if (!slot_valid(slot) || host->devices[slot].running) return give_up();
            b.slot = slot;
            return await(STEP_ADDRESS, xhci_address_device(slot, b.where, b.speed));
        case STEP_ADDRESS: return await_time(STEP_ADDRESS_RECOVERY);
        case STEP_DEVICE_HEAD: return device_head_read();
        case STEP_PACKET_SIZE:
            return get_descriptor(STEP_CONFIG_HEAD, DESCRIPTOR_CONFIGURATION, sizeof(configuration_descriptor_t));
        case STEP_CONFIG_HEAD: return config_head_read();
        case STEP_CONFIG: return config_read();
        case STEP_CONFIGURE_ENDPOINT:
            if (hub) {
                b.next_port = 1;
                return power_next_port();
            }
            return set_configuration();
        case STEP_SET_CONFIGURATION:
            if (hub) return hub_configured();
            return request(STEP_SET_PROTOCOL, REQUEST_OUT_CLASS_INTERFACE, HID_REQUEST_SET_PROTOCOL, HID_PROTOCOL_BOOT,
                           b.interface, 0);
        // Reports only when a key changes: the repeat is the kernel's.
        case STEP_SET_PROTOCOL:
            return request(STEP_SET_IDLE, REQUEST_OUT_CLASS_INTERFACE, HID_REQUEST_SET_IDLE, 0, b.interface, 0);
        case STEP_SET_IDLE: return start_keyboard();
        case STEP_HUB_DEPTH: return read_hub_descriptor();
        case STEP_HUB_DESCRIPTOR: return hub_descriptor_read();
        case STEP_POWER_PORT: return power_next_port();
        case STEP_HUB_STATUS: return hub_port_status_read();
        case STEP_HUB_CLEAR: return clear_next_change();
        case STEP_HUB_RESET: b.since = get_tick(); return await(STEP_PORT_RESET, 0);
        case STEP_SET_LIGHTS: return lights_done(false);
        case STEP_RESET_ENDPOINT:
        case STEP_SET_DEQUEUE:
        case STEP_CLEAR_HALT: return recovery_step_done();
        default: b.step = STEP_NONE; return;
    }
}

// Some keyboards refuse SET_IDLE, or even SET_PROTOCOL while already in the
// boot protocol: their reports come all the same, so the keyboard is used.
// Its endpoint 0 stays halted, which matters no more.
static void step_failed() {
    const step_t step = host->bring_up.step;
    if (is_hub_port_step(step)) return hub_failed();
    switch (step) {
        case STEP_SET_PROTOCOL:
        case STEP_SET_IDLE: return start_keyboard(true);
        case STEP_SET_LIGHTS: return lights_done(true);
        case STEP_RESET_ENDPOINT:
        case STEP_SET_DEQUEUE:
        case STEP_CLEAR_HALT: return recovery_failed();
        case STEP_DISABLE_SLOT: host->bring_up.step = STEP_NONE; return;
        default: return failed();
    }
}

static void command_completed(const trb_t& event) {
    if (!is_command(host->bring_up.step) || event.parameter_low != host->bring_up.awaited || event.parameter_high != 0)
        return;
    if (event_code(event) == COMPLETION_SUCCESS) {
        step_done(event_slot(event));
    } else {
        step_failed();
    }
}

static void transfer_completed(const trb_t& event) {
    u8 slot = event_slot(event);
    if (!slot_valid(slot)) return;
    const device_t& d = host->devices[slot];
    if (d.running && event_endpoint(event) == d.endpoint_index) return take_report(slot, event);
    if (slot != host->bring_up.target || !is_control_transfer(host->bring_up.step) || event_endpoint(event) != 1)
        return;
    u8 code = event_code(event);
    if (code != COMPLETION_SUCCESS && code != COMPLETION_SHORT_PACKET) return step_failed();
    if (event.parameter_low == host->bring_up.awaited && event.parameter_high == 0) step_done(slot);
}

// ---- ports -------------------------------------------------------------------

// A root port's status, its change bits cleared as it is read, so that the
// controller reports the next change afresh.
static u32 take_root_port_status(u8 port) {
    const u32 status = xhci_port_status(port);
    xhci_port_clear_changes(port, status);
    return status;
}

// A root port's reset is over when the port is enabled and no longer
// resetting. Its end posts a port status change event, but not on every
// controller (Bochs's posts none), so the tick looks as well.
static void port_reset_progress() {
    if (host->bring_up.where.hub != 0) return poll_hub_port_reset();
    const u32 status = take_root_port_status(host->bring_up.where.port);
    if (!(status & PORT_CONNECTED)) {
        host->bring_up.step = STEP_NONE;
    } else if ((status & PORT_ENABLED) && !(status & PORT_RESET)) {
        host->bring_up.speed = port_speed(status);
        await_time(STEP_RESET_RECOVERY);
    }
}

// A device newly seen on a root port: a reset, unless the port is enabled
// already (a USB 3 port enables itself) and was not marked to be reset.
static void reset_or_begin(u32 status) {
    const u8 port = host->bring_up.where.port;
    if ((status & PORT_ENABLED) && !(host->ports[port] & PORT_RESET_FIRST)) return begin(port_speed(status));
    host->ports[port] &= static_cast<u8>(~PORT_RESET_FIRST);
    if (!(status & PORT_RESET)) xhci_port_reset(port);
    await(STEP_PORT_RESET, 0);
}

// After the debounce, the device must still be there, and have stayed: a
// connection that bounced meanwhile is debounced again.
static void debounced() {
    if (host->bring_up.where.hub != 0) return read_hub_port(LOOK_DEBOUNCED);
    const u32 status = take_root_port_status(host->bring_up.where.port);
    if (!(status & PORT_CONNECTED)) {
        host->bring_up.step = STEP_NONE;
    } else if (status & PORT_CONNECT_CHANGE) {
        await_time(STEP_DEBOUNCE);
    } else {
        reset_or_begin(status);
    }
}

// The end of a timed step, once its time is over.
static void timed_step_progress(u32 now) {
    const step_t step = host->bring_up.step;
    const u32 wait = step == STEP_DEBOUNCE           ? DEBOUNCE_TICKS
                     : step == STEP_RESET_RECOVERY   ? RESET_RECOVERY_TICKS
                     : step == STEP_ADDRESS_RECOVERY ? ADDRESS_RECOVERY_TICKS
                     : step == STEP_POWER_GOOD       ? host->bring_up.power_good_ticks
                                                     : 0;
    if (wait == 0 || !ticks_passed(now, host->bring_up.since, wait)) return;
    if (step == STEP_DEBOUNCE) return debounced();
    if (step == STEP_RESET_RECOVERY) return begin(host->bring_up.speed);
    if (step == STEP_POWER_GOOD) return start_hub();
    get_descriptor(STEP_DEVICE_HEAD, DESCRIPTOR_DEVICE, sizeof(device_descriptor_head_t));
}

// Any other root port's change waits for its turn, but a device pulled out
// is forgotten at once, with everything below it.
static void port_changed(int port) {
    if (!port_valid(port)) return;
    const usb_location_t& at = host->bring_up.where;
    if (host->bring_up.step == STEP_PORT_RESET && at.hub == 0 && port == at.port) return port_reset_progress();
    u32 status = xhci_port_status(static_cast<u8>(port));
    if (!(status & PORT_CONNECTED) || (status & PORT_CONNECT_CHANGE)) forget_on(0, static_cast<u8>(port));
    host->ports[port] |= PORT_PENDING;
}

static void look_decided(bool connected, bool connect_changed) {
    const u8 hub = host->bring_up.where.hub, port = host->bring_up.where.port;
    u8& flags = port_flags(hub, port);
    if (connect_changed) {
        forget_on(hub, port);
        flags &= static_cast<u8>(~PORT_IGNORED);
        port_tries(hub, port) = 0;
    }
    if (!connected) flags &= static_cast<u8>(~PORT_IGNORED);
    if (!connected || (flags & PORT_IGNORED) || device_on(hub, port)) {
        host->bring_up.step = STEP_NONE;
        return;
    }
    await_time(STEP_DEBOUNCE);
}

// A device newly there starts with a debounce, then a port reset, which
// enables the port; a USB 3 root port enables itself. A root port's status
// is at hand; a hub's port's is asked for.
static void look_at_port(u8 hub, u8 port) {
    host->bring_up = {};
    host->bring_up.where = hub ? location_below(hub, port) : root_location(port);
    if (hub) return read_hub_port(LOOK_CHANGED);
    const u32 status = take_root_port_status(port);
    look_decided(status & PORT_CONNECTED, status & PORT_CONNECT_CHANGE);
}

// The next port marked as changed, root ports first; false if none.
static bool next_pending_port(u8* hub, u8* port) {
    for (int p = 1; port_valid(p); p++) {
        if (!(host->ports[p] & PORT_PENDING)) continue;
        host->ports[p] &= static_cast<u8>(~PORT_PENDING);
        *hub = 0;
        *port = static_cast<u8>(p);
        return true;
    }
    for (u8 slot = 1; slot <= MAX_SLOTS; slot++) {
        if (!is_hub(slot)) continue;
        device_t& d = host->devices[slot];
        for (u8 p = 1; p <= d.ports; p++) {
            if (!(d.port_flags[p] & PORT_PENDING)) continue;
            d.port_flags[p] &= static_cast<u8>(~PORT_PENDING);
            *hub = slot;
            *port = p;
            return true;
        }
    }
    return false;
}

// Starts the next piece of work if nothing is under way: a slot to give
// back, a halted endpoint, then the ports that changed.
static void advance() {
    while (host->bring_up.step == STEP_NONE) {
        if (host->slots_to_disable) {
            u8 slot = static_cast<u8>(__builtin_ctz(host->slots_to_disable));
            host->slots_to_disable &= static_cast<u16>(~(1u << slot));
            host->devices[slot] = device_t{};
            host->bring_up = {};
            await(STEP_DISABLE_SLOT, xhci_disable_slot(slot));
            return;
        }
        for (u8 slot = 1; slot <= MAX_SLOTS; slot++)
            if (host->devices[slot].running && host->devices[slot].halted) return recover(slot);
        u8 hub, port;
        if (!next_pending_port(&hub, &port)) return;
        look_at_port(hub, port);
    }
}

// ---- events ------------------------------------------------------------------

static void handle(const trb_t& event) {
    switch (trb_type(event)) {
        case TRB_COMMAND_COMPLETION: return command_completed(event);
        case TRB_TRANSFER_EVENT: return transfer_completed(event);
        case TRB_PORT_STATUS_CHANGE: return port_changed(event_port(event));
        default: return;  // nothing the keyboards need
    }
}

// Takes what the controller posted and starts what follows from it. Runs
// with interrupts off and hands no key on, so it never runs nested in
// itself: nesting happens only inside keyboard_handle_scancode.
static void service() {
    trb_t event;
    while (xhci_next_event(&event)) handle(event);
    xhci_events_done();
    advance();
}

// The given-up controller's line closed at the interrupt controllers,
// unless another controller still running signals on it.
static void close_line() {
    if (host->line < 0) return;
    for (const host_t& other : hosts)
        if (other.running && other.line == host->line) return;
    irq_mask(static_cast<u8>(host->line));
}

// A step that does not finish in time: a device that does not answer is
// given up; a controller that does not finish a command is given up
// altogether, and its keys go up. A controller given up must not hold its
// level-triggered line: nothing would acknowledge it again, and its
// interrupt would come back at every instruction.
static void check_deadline(u32 now) {
    const step_t step = host->bring_up.step;
    if (step == STEP_NONE || !ticks_passed(now, host->bring_up.timeout_since, STEP_TIMEOUT_TICKS)) return;
    if (step == STEP_SET_LIGHTS) return lights_done(true);
    if (step == STEP_CLEAR_HALT) return recovery_failed();
    // A reset that never ends is the port's failure, not the hub's.
    if (is_hub_port_step(step) && host->bring_up.look != LOOK_RESETTING) return hub_failed();
    if (!is_command(step)) return failed();
    for (u8 slot = 1; slot <= MAX_SLOTS; slot++)
        if (host->devices[slot].running) forget_device(slot);
    host->running = false;
    xhci_stop_interrupts();
    close_line();
}

// ---- handing keys on ---------------------------------------------------------

// One key per round, as a PS/2 keyboard's interrupts bring them: the codes
// up to and including the next make code. A program keeps only the latest
// code and polls it once per wake-up, so a key that went down and up within
// one round would otherwise never be seen down; the next round is the next
// tick or controller interrupt at the latest.
//
// Each code is taken with interrupts off. Handling it may run a program
// that lets them in; the rounds nested in it (the controller's interrupt,
// the tick) then take the codes after it, in order. Outside a keyboard
// context (the tick) a code that would start a command is refused and stays
// first in line; nothing the tick hands on lets interrupts in, so there a
// code leaves the queue once it has been taken.
static void deliver(bool keyboard_context) {
    for (;;) {
        arch_cli();
        if (scan_fifo_empty(fifo)) return;
        const u8 sc = scan_fifo_peek(fifo);
        if (keyboard_context) {
            scan_fifo_take(fifo);
            keyboard_handle_scancode(sc);
        } else {
            if (!keyboard_handle_scancode_unless_command(sc)) return;
            scan_fifo_take(fifo);
        }
        if (sc_is_press(sc)) return;
    }
}

// ---- entry points ------------------------------------------------------------

// Interrupts on the controller's line that were not its own, since the last
// tick. A line other devices share may carry theirs now and then; one that
// comes back this often within a tick is held by a device nobody serves,
// and would leave no time for anything else.
static u32 foreign_interrupts;
static constexpr u32 FOREIGN_INTERRUPTS_MAX = 64;

// The interrupt of every controller on the line: as IRQ 1 is for the PS/2
// keyboard. Each controller with an interrupt pending lets go of its line
// first, so that a level-triggered line is quiet before anything can let
// interrupts in again; then the keys of all of them are handed on.
static void controller_interrupt(const registers_t* r) {
    const int line = static_cast<int>(r->int_no - IRQ_BASE_VECTOR);
    bool ours = false;
    for (int index = 0; index < host_count; index++) {
        select(index);
        if (!host->running || host->line != line || !xhci_interrupt_pending()) continue;
        ours = true;
        xhci_acknowledge_interrupt();
        service();
    }
    if (!ours && ++foreign_interrupts >= FOREIGN_INTERRUPTS_MAX) irq_mask(static_cast<u8>(line));
    deliver(true);
}

static void start_host(int index) {
    select(index);
    host->running = true;
    host->line = xhci_irq_line();
    for (int port = 1; port <= xhci_port_count(); port++) host->ports[port] = PORT_PENDING;
    if (host->line >= 0) {
        register_interrupt_handler(static_cast<u8>(IRQ_BASE_VECTOR + host->line), controller_interrupt);
        irq_unmask(static_cast<u8>(host->line));
    }
    service();
}

// Starts from nothing, whatever an earlier start left.
void usb_keyboard_init() {
    for (host_t& h : hosts) h = {};
    foreign_interrupts = 0;
    fifo = {};
    host_count = xhci_start();
    for (int index = 0; index < host_count; index++) start_host(index);
}

void usb_keyboard_tick() {
    if (host_count == 0) return;  // a PC without a controller the driver runs
    foreign_interrupts = 0;
    u32 now = get_tick();
    for (int index = 0; index < host_count; index++) {
        select(index);
        if (!host->running) continue;
        service();
        if (host->bring_up.step == STEP_PORT_RESET) port_reset_progress();
        timed_step_progress(now);
        check_deadline(now);
        if (host->running) update_lights();
        for (device_t& d : host->devices)
            if (d.running && d.kind == DEVICE_KEYBOARD) boot_report_repeat(d.keys, now, fifo);
    }
    deliver(false);
}

void usb_keyboard_idle() {
    // The tick writes the fifo: even whether it is empty is only asked with
    // interrupts off, which deliver turns off first.
    deliver(true);
    arch_sti();
}

// ---- for the hardware report ---------------------------------------------------

int usb_keyboard_devices(int controller, usb_device_seen_t* list, int room) {
    if (controller < 0 || controller >= host_count || !hosts[controller].running) return 0;
    int count = 0;
    for (const device_t& d : hosts[controller].devices) {
        if (!d.running || count == room) continue;
        const usb_location_t& at = d.location;
        list[count++] = {d.kind == DEVICE_HUB, at.root_port, at.depth, at.route, d.speed};
    }
    return count;
}
