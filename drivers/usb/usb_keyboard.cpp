#include "usb_keyboard.h"

#include "boot_report.h"
#include "isr.h"
#include "kernel/arch.h"
#include "keyboard.h"
#include "string.h"
#include "timer.h"
#include "xhci.h"

// ---- state -------------------------------------------------------------------

// What bringing up a device waits for. One device is brought up at a time;
// a port that changes meanwhile waits its turn.
enum step_t : u8 {
    STEP_NONE,
    // Waits timed by the tick, as USB 2.0 (7.1.7.3, 9.2.6.3) asks: a connect
    // debounced for 100 ms before the reset, 10 ms of recovery after it, and
    // after SET_ADDRESS before the first request to the new address.
    STEP_DEBOUNCE,
    STEP_PORT_RESET,
    STEP_RESET_RECOVERY,
    STEP_ADDRESS_RECOVERY,
    STEP_ENABLE_SLOT,         // command
    STEP_ADDRESS,             // command
    STEP_DEVICE_HEAD,         // control transfer: the first 8 bytes of the device descriptor
    STEP_PACKET_SIZE,         // command: endpoint 0's true packet size
    STEP_CONFIG_HEAD,         // control transfer: the configuration descriptor alone
    STEP_CONFIG,              // control transfer: it with its interfaces and endpoints
    STEP_CONFIGURE_ENDPOINT,  // command: the keyboard's interrupt endpoint
    STEP_SET_CONFIGURATION,   // control transfers to the end
    STEP_SET_PROTOCOL,
    STEP_SET_IDLE,
    STEP_DISABLE_SLOT,  // command: a device given up on, or a keyboard pulled out
    STEP_SET_LIGHTS,    // control transfer: a running keyboard's lights (SET_REPORT)
    // A running keyboard's interrupt endpoint halted (a STALL, a transaction
    // error, babble) and brought back: the controller's side, then the device's.
    STEP_RESET_ENDPOINT,  // command
    STEP_SET_DEQUEUE,     // command: its report ring from the start
    STEP_CLEAR_HALT,      // control transfer: CLEAR_FEATURE(ENDPOINT_HALT)
};

struct bring_up_t {
    step_t step;
    u8 port, slot, speed;
    u32 since;     // a timed step's start
    u32 awaited;   // the TRB whose completion ends the step
    u32 deadline;  // tick by which it must have
    // From the configuration descriptor: the boot keyboard interface.
    u8 configuration, interface, endpoint_index, interval;
    u16 max_packet;
};

struct keyboard_t {
    bool running;
    u8 port;
    u8 endpoint_index;  // of its interrupt endpoint in the device context
    int queued;         // report buffers on the controller
    boot_keys_t keys;
    u8 interface;         // its boot keyboard interface, which takes the lights' report
    u8 lights;            // as last sent
    bool control_halted;  // its endpoint 0 refused a request: no more are sent
    bool halted;          // its interrupt endpoint halted, to be brought back
    u8 recoveries;        // how often it was
};

// Port flags, by port number (1-255).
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
    keyboard_t keyboards[MAX_SLOTS + 1];  // by slot
    u8 slots_to_disable;                  // bit n: slot n, of a keyboard gone
    u8 ports[256];
    u8 tries[256];  // failed bring-ups of the device on each port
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

// Ticks that make at least the time the standard asks (a tick may come at
// once after the start: one more than the milliseconds round up to).
static constexpr u32 DEBOUNCE_TICKS = 11, RESET_RECOVERY_TICKS = 2, ADDRESS_RECOVERY_TICKS = 2;

// A timed step ends by itself; it has no deadline.
static void await_time(step_t step) {
    host->bring_up.step = step;
    host->bring_up.since = get_tick();
    host->bring_up.deadline = host->bring_up.since + STEP_TIMEOUT_TICKS;
}

static void await(step_t step, u32 trb) {
    host->bring_up.step = step;
    host->bring_up.awaited = trb;
    host->bring_up.deadline = get_tick() + STEP_TIMEOUT_TICKS;
}

static bool is_command(step_t step) {
    return step == STEP_ENABLE_SLOT || step == STEP_ADDRESS || step == STEP_PACKET_SIZE ||
           step == STEP_CONFIGURE_ENDPOINT || step == STEP_DISABLE_SLOT || step == STEP_RESET_ENDPOINT ||
           step == STEP_SET_DEQUEUE;
}

static bool is_control_transfer(step_t step) { return step >= STEP_DEVICE_HEAD && !is_command(step); }

// ---- keyboards in use --------------------------------------------------------

static void start_keyboard(bool control_halted = false) {
    keyboard_t& kb = host->keyboards[host->bring_up.slot];
    kb = keyboard_t{};
    kb.running = true;
    kb.port = host->bring_up.port;
    kb.endpoint_index = host->bring_up.endpoint_index;
    kb.interface = host->bring_up.interface;
    kb.control_halted = control_halted;
    host->tries[kb.port] = 0;
    for (; kb.queued < REPORTS_QUEUED; kb.queued++) xhci_queue_report(host->bring_up.slot, kb.endpoint_index);
    host->bring_up.step = STEP_NONE;
}

// Its keys go up at once; its slot is given back when the command ring is
// free.
static void forget_keyboard(u8 slot) {
    boot_report_release_all(host->keyboards[slot].keys, fifo);
    host->keyboards[slot].running = false;
    host->slots_to_disable |= static_cast<u8>(1u << slot);
}

static void forget_keyboard_on(int port) {
    for (u8 slot = 1; slot <= MAX_SLOTS; slot++)
        if (host->keyboards[slot].running && host->keyboards[slot].port == port) forget_keyboard(slot);
}

static void take_report(u8 slot, const trb_t& event) {
    keyboard_t& kb = host->keyboards[slot];
    const u8* data = xhci_report_of(slot, event.parameter_low);
    if (data == nullptr || event.parameter_high != 0 || kb.queued == 0) return;  // no transfer of ours
    kb.queued--;
    u8 code = event_code(event);
    if (code != COMPLETION_SUCCESS && code != COMPLETION_SHORT_PACKET) {
        // The endpoint halted: brought back when nothing else is under way
        // (a keyboard pulled out is forgotten first, by its port's change).
        kb.halted = true;
        return;
    }
    if (event_residue(event) == 0) {  // a whole report
        boot_report_t report;
        memcpy(&report, data, sizeof(report));
        boot_report_take(kb.keys, report, get_tick(), fifo);
    }
    xhci_queue_report(slot, kb.endpoint_index);
    kb.queued++;
}

// ---- the lights ----------------------------------------------------------------

// Caps Lock's light on every keyboard follows the line editor's state: an
// output report (SET_REPORT) to each keyboard whose light differs, one at a
// time, between bring-ups. A keyboard that refused a request on endpoint 0
// (which then stays halted) or did not answer is asked nothing more.
static void lights_done(bool refused) {
    if (refused) host->keyboards[host->bring_up.slot].control_halted = true;
    host->bring_up.step = STEP_NONE;
    host->bring_up.slot = 0;
}

static void update_lights() {
    if (host->bring_up.step != STEP_NONE) return;
    const u8 wanted = keyboard_caps_lock() ? HID_LIGHT_CAPS_LOCK : 0;
    for (u8 slot = 1; slot <= MAX_SLOTS; slot++) {
        keyboard_t& kb = host->keyboards[slot];
        if (!kb.running || kb.control_halted || kb.lights == wanted) continue;
        kb.lights = wanted;
        host->bring_up.slot = slot;
        host->bring_up.port = kb.port;
        const setup_packet_t set_report{REQUEST_OUT_CLASS_INTERFACE, HID_REQUEST_SET_REPORT, HID_OUTPUT_REPORT,
                                        kb.interface, sizeof(wanted)};
        return await(STEP_SET_LIGHTS, xhci_control(slot, set_report, &wanted));
    }
}

// ---- bringing a device up ----------------------------------------------------

// Done with the device on this port: its slot goes back to the controller,
// and the port is left alone until something is plugged into it anew.
// The device's slot, if it had one, given back; that ends the bring-up.
static void release_slot() {
    if (host->bring_up.slot != 0) {
        await(STEP_DISABLE_SLOT, xhci_disable_slot(host->bring_up.slot));
        host->bring_up.slot = 0;
    } else {
        host->bring_up.step = STEP_NONE;
    }
}

// Not a keyboard (or nothing the driver can use): left alone until unplugged.
static void give_up() {
    host->ports[host->bring_up.port] |= PORT_IGNORED;
    release_slot();
}

// A bring-up that failed (a request refused, a device that did not answer
// in time) is tried again from a port reset, a few times, before the port
// is left alone: a real keyboard may not be ready the moment it is reset,
// or miss a request once.
static void failed() {
    const u8 port = host->bring_up.port;
    if (++host->tries[port] >= TRIES_MAX) return give_up();
    host->ports[port] |= PORT_PENDING | PORT_RESET_FIRST;
    release_slot();
}

static void request(step_t step, u8 request_type, u8 request, u16 value, u16 index, u16 length) {
    await(step, xhci_control(host->bring_up.slot, {request_type, request, value, index, length}));
}

// ---- a halted endpoint -------------------------------------------------------

// A halted interrupt endpoint is brought back as the xHCI and USB standards
// say: Reset Endpoint, its ring started afresh (Set TR Dequeue Pointer),
// CLEAR_FEATURE(ENDPOINT_HALT) to the device, which resets its side, then
// the report buffers queued again: the keyboard types on without being
// plugged in anew. One that keeps halting, or whose recovery fails, is
// brought up anew from a port reset.
static constexpr u8 RECOVERIES_MAX = 4;
static constexpr u8 REQUEST_CLEAR_FEATURE = 1;
static constexpr u16 FEATURE_ENDPOINT_HALT = 0;

static void start_again(u8 slot) {
    const u8 port = host->keyboards[slot].port;
    forget_keyboard(slot);
    host->ports[port] |= PORT_PENDING | PORT_RESET_FIRST;
}

static void recover(u8 slot) {
    keyboard_t& kb = host->keyboards[slot];
    if (++kb.recoveries > RECOVERIES_MAX) return start_again(slot);
    host->bring_up = {};
    host->bring_up.slot = slot;
    host->bring_up.port = kb.port;
    await(STEP_RESET_ENDPOINT, xhci_reset_endpoint(slot, kb.endpoint_index));
}

// The recovery's next step, or its end; a keyboard gone meanwhile ends it.
static void recovery_step_done() {
    const u8 slot = host->bring_up.slot;
    keyboard_t& kb = host->keyboards[slot];
    if (!kb.running) {
        host->bring_up.step = STEP_NONE;
        return;
    }
    switch (host->bring_up.step) {
        case STEP_RESET_ENDPOINT: return await(STEP_SET_DEQUEUE, xhci_restart_reports(slot, kb.endpoint_index));
        case STEP_SET_DEQUEUE: {
            // The endpoint's address from its context index: 2 * number + 1 for IN.
            const u16 address = ENDPOINT_IN | (kb.endpoint_index - 1) / 2;
            return request(STEP_CLEAR_HALT, REQUEST_OUT_STANDARD_ENDPOINT, REQUEST_CLEAR_FEATURE, FEATURE_ENDPOINT_HALT,
                           address, 0);
        }
        default:
            kb.halted = false;
            for (kb.queued = 0; kb.queued < REPORTS_QUEUED; kb.queued++) xhci_queue_report(slot, kb.endpoint_index);
            host->bring_up.step = STEP_NONE;
            host->bring_up.slot = 0;
    }
}

static void recovery_failed() {
    const u8 slot = host->bring_up.slot;
    host->bring_up.step = STEP_NONE;
    host->bring_up.slot = 0;
    if (host->keyboards[slot].running) start_again(slot);
}

static void get_descriptor(step_t step, u8 type, u16 length) {
    request(step, REQUEST_IN_STANDARD_DEVICE, REQUEST_GET_DESCRIPTOR, static_cast<u16>(type << 8), 0, length);
}

static void begin(int port, u32 status) {
    host->bring_up = {};
    host->bring_up.port = static_cast<u8>(port);
    host->bring_up.speed = port_speed(status);
    await(STEP_ENABLE_SLOT, xhci_enable_slot());
}

// Endpoint 0's packet size is known for sure only from the device itself;
// a full-speed device may have 8, 16, 32 or 64.
static void device_head_read() {
    device_descriptor_head_t head;
    memcpy(&head, xhci_control_data(), sizeof(head));
    if (head.device_class == CLASS_HUB) return give_up();  // keyboards behind hubs are not looked for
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

// The first interface of the boot keyboard class and its first interrupt
// endpoint in; false when the device has none.
static bool find_boot_keyboard(const u8* data, int length) {
    bool in_keyboard = false;
    for (int at = 0; at + 2 <= length;) {
        int size = data[at];
        if (size < 2 || at + size > length) return false;
        if (data[at + 1] == DESCRIPTOR_INTERFACE && size >= static_cast<int>(sizeof(interface_descriptor_t))) {
            interface_descriptor_t i;
            memcpy(&i, data + at, sizeof(i));
            in_keyboard = i.interface_class == CLASS_HID && i.interface_subclass == HID_SUBCLASS_BOOT &&
                          i.interface_protocol == HID_PROTOCOL_KEYBOARD && i.alternate_setting == 0;
            host->bring_up.interface = i.interface_number;
        } else if (data[at + 1] == DESCRIPTOR_ENDPOINT && in_keyboard &&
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

static void config_read() {
    const u8* data = xhci_control_data();
    configuration_descriptor_t config;
    memcpy(&config, data, sizeof(config));
    int length = config.total_length < CONTROL_DATA_SIZE ? config.total_length : CONTROL_DATA_SIZE;
    if (!find_boot_keyboard(data, length)) return give_up();
    host->bring_up.configuration = config.configuration_value;
    await(STEP_CONFIGURE_ENDPOINT, xhci_configure_interrupt_in(host->bring_up.slot, host->bring_up.endpoint_index,
                                                               host->bring_up.max_packet, host->bring_up.interval));
}

// The step just finished well (`slot`: what an Enable Slot command gave).
static void step_done(u8 slot) {
    switch (host->bring_up.step) {
        case STEP_ENABLE_SLOT:
            if (!slot_valid(slot) || host->keyboards[slot].running) return give_up();
            host->bring_up.slot = slot;
            return await(STEP_ADDRESS, xhci_address_device(slot, host->bring_up.port, host->bring_up.speed));
        case STEP_ADDRESS: return await_time(STEP_ADDRESS_RECOVERY);
        case STEP_DEVICE_HEAD: return device_head_read();
        case STEP_PACKET_SIZE:
            return get_descriptor(STEP_CONFIG_HEAD, DESCRIPTOR_CONFIGURATION, sizeof(configuration_descriptor_t));
        case STEP_CONFIG_HEAD: return config_head_read();
        case STEP_CONFIG: return config_read();
        case STEP_CONFIGURE_ENDPOINT:
            return request(STEP_SET_CONFIGURATION, REQUEST_OUT_STANDARD_DEVICE, REQUEST_SET_CONFIGURATION,
                           host->bring_up.configuration, 0, 0);
        case STEP_SET_CONFIGURATION:
            return request(STEP_SET_PROTOCOL, REQUEST_OUT_CLASS_INTERFACE, HID_REQUEST_SET_PROTOCOL, HID_PROTOCOL_BOOT,
                           host->bring_up.interface, 0);
        // Reports only when a key changes: the repeat is the kernel's.
        case STEP_SET_PROTOCOL:
            return request(STEP_SET_IDLE, REQUEST_OUT_CLASS_INTERFACE, HID_REQUEST_SET_IDLE, 0,
                           host->bring_up.interface, 0);
        case STEP_SET_IDLE: return start_keyboard();
        case STEP_SET_LIGHTS: return lights_done(false);
        case STEP_RESET_ENDPOINT:
        case STEP_SET_DEQUEUE:
        case STEP_CLEAR_HALT: return recovery_step_done();
        default: host->bring_up.step = STEP_NONE; return;
    }
}

// Some keyboards refuse SET_IDLE, or even SET_PROTOCOL while already in the
// boot protocol: their reports come all the same, so the keyboard is used.
// Its endpoint 0 stays halted, which matters no more.
static void step_failed() {
    switch (host->bring_up.step) {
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
    if (host->keyboards[slot].running && event_endpoint(event) == host->keyboards[slot].endpoint_index) {
        return take_report(slot, event);
    }
    if (slot != host->bring_up.slot || !is_control_transfer(host->bring_up.step) || event_endpoint(event) != 1) return;
    u8 code = event_code(event);
    if (code != COMPLETION_SUCCESS && code != COMPLETION_SHORT_PACKET) return step_failed();
    if (event.parameter_low == host->bring_up.awaited && event.parameter_high == 0) step_done(slot);
}

// ---- ports -------------------------------------------------------------------

// A port reset is over when the port is enabled and no longer resetting.
// Its end posts a port status change event, but not on every controller
// (Bochs's posts none), so the tick looks as well.
static void port_reset_progress() {
    u32 status = xhci_port_status(host->bring_up.port);
    xhci_port_clear_changes(host->bring_up.port, status);
    if (!(status & PORT_CONNECTED)) {
        host->bring_up.step = STEP_NONE;
    } else if ((status & PORT_ENABLED) && !(status & PORT_RESET)) {
        await_time(STEP_RESET_RECOVERY);
    }
}

// A device newly seen on a port: a reset, unless the port is enabled already
// (a USB 3 port enables itself) and was not marked to be reset.
static void reset_or_begin(int port, u32 status) {
    if ((status & PORT_ENABLED) && !(host->ports[port] & PORT_RESET_FIRST)) return begin(port, status);
    host->ports[port] &= static_cast<u8>(~PORT_RESET_FIRST);
    host->bring_up = {};
    host->bring_up.port = static_cast<u8>(port);
    if (!(status & PORT_RESET)) xhci_port_reset(static_cast<u8>(port));
    await(STEP_PORT_RESET, 0);
}

// After the debounce, the device must still be there, and have stayed: a
// connection that bounced meanwhile is debounced again.
static void debounced() {
    const u8 port = host->bring_up.port;
    u32 status = xhci_port_status(port);
    xhci_port_clear_changes(port, status);
    if (!(status & PORT_CONNECTED)) {
        host->bring_up.step = STEP_NONE;
    } else if (status & PORT_CONNECT_CHANGE) {
        await_time(STEP_DEBOUNCE);
    } else {
        reset_or_begin(port, status);
    }
}

// The end of a timed step, once its time is over.
static void timed_step_progress(u32 now) {
    const step_t step = host->bring_up.step;
    const u32 wait = step == STEP_DEBOUNCE           ? DEBOUNCE_TICKS
                     : step == STEP_RESET_RECOVERY   ? RESET_RECOVERY_TICKS
                     : step == STEP_ADDRESS_RECOVERY ? ADDRESS_RECOVERY_TICKS
                                                     : 0;
    if (wait == 0 || !ticks_passed(now, host->bring_up.since, wait)) return;
    if (step == STEP_DEBOUNCE) return debounced();
    if (step == STEP_RESET_RECOVERY) return begin(host->bring_up.port, xhci_port_status(host->bring_up.port));
    get_descriptor(STEP_DEVICE_HEAD, DESCRIPTOR_DEVICE, sizeof(device_descriptor_head_t));
}

// Any other port's change waits for its turn, but a keyboard pulled out is
// forgotten at once.
static void port_changed(int port) {
    if (!port_valid(port)) return;
    if (host->bring_up.step == STEP_PORT_RESET && port == host->bring_up.port) return port_reset_progress();
    u32 status = xhci_port_status(static_cast<u8>(port));
    if (!(status & PORT_CONNECTED) || (status & PORT_CONNECT_CHANGE)) forget_keyboard_on(port);
    host->ports[port] |= PORT_PENDING;
}

// A device newly there starts with a port reset, which enables the port;
// a USB 3 port enables itself.
static void look_at_port(int port) {
    u32 status = xhci_port_status(static_cast<u8>(port));
    xhci_port_clear_changes(static_cast<u8>(port), status);
    if (status & PORT_CONNECT_CHANGE) {
        forget_keyboard_on(port);
        host->ports[port] &= static_cast<u8>(~PORT_IGNORED);
        host->tries[port] = 0;
    }
    if (!(status & PORT_CONNECTED)) {
        host->ports[port] &= static_cast<u8>(~PORT_IGNORED);
        return;
    }
    if (host->ports[port] & PORT_IGNORED) return;
    for (const keyboard_t& kb : host->keyboards)
        if (kb.running && kb.port == port) return;
    host->bring_up = {};
    host->bring_up.port = static_cast<u8>(port);
    await_time(STEP_DEBOUNCE);
}

// Starts the next piece of work if nothing is under way: a slot to give
// back, then the ports that changed, lowest first.
static void advance() {
    while (host->bring_up.step == STEP_NONE) {
        if (host->slots_to_disable) {
            u8 slot = static_cast<u8>(__builtin_ctz(host->slots_to_disable));
            host->slots_to_disable &= static_cast<u8>(~(1u << slot));
            host->bring_up = {};
            await(STEP_DISABLE_SLOT, xhci_disable_slot(slot));
            return;
        }
        for (u8 slot = 1; slot <= MAX_SLOTS; slot++)
            if (host->keyboards[slot].running && host->keyboards[slot].halted) return recover(slot);
        int port = 1;
        while (port_valid(port) && !(host->ports[port] & PORT_PENDING)) port++;
        if (!port_valid(port)) return;
        host->ports[port] &= static_cast<u8>(~PORT_PENDING);
        look_at_port(port);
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
    if (host->bring_up.step == STEP_NONE || static_cast<int>(now - host->bring_up.deadline) < 0) return;
    if (host->bring_up.step == STEP_SET_LIGHTS) return lights_done(true);
    if (host->bring_up.step == STEP_CLEAR_HALT) return recovery_failed();
    if (!is_command(host->bring_up.step)) return failed();
    for (u8 slot = 1; slot <= MAX_SLOTS; slot++)
        if (host->keyboards[slot].running) forget_keyboard(slot);
    host->running = false;
    xhci_stop_interrupts();
    close_line();
}

// ---- handing keys on ---------------------------------------------------------

static constexpr u8 SC_BREAK = 0x80;  // and the prefixes 0xE0, 0xE1

// One key per round, as a PS/2 keyboard's interrupts bring them: the codes
// up to and including the next make code. A program keeps only the latest
// code and polls it once per wake-up, so a key that went down and up within
// one round would otherwise never be seen down; the next round is the next
// tick or controller interrupt at the latest.
//
// Each code is taken with interrupts off. Handling it may run a program
// that lets them in; the rounds nested in it (the controller's interrupt,
// the tick) then take the codes after it, in order. Outside a keyboard
// context (the tick) a code that would start a command stays first in line.
static void deliver(bool keyboard_context) {
    for (;;) {
        arch_cli();
        if (scan_fifo_empty(fifo)) return;
        u8 sc = scan_fifo_peek(fifo);
        if (!keyboard_context && keyboard_starts_command(sc)) return;
        scan_fifo_take(fifo);
        keyboard_handle_scancode(sc);
        if (sc < SC_BREAK) return;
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
        for (keyboard_t& kb : host->keyboards)
            if (kb.running) boot_report_repeat(kb.keys, now, fifo);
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

bool usb_keyboard_running_on(int controller, int port) {
    if (controller < 0 || controller >= host_count || !hosts[controller].running) return false;
    for (const keyboard_t& kb : hosts[controller].keyboards)
        if (kb.running && kb.port == port) return true;
    return false;
}
