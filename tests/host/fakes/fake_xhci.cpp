/*
 * Models xHCI USB controllers in software, together with the devices and hubs plugged into them,
 * so that a driver can run against them in host tests. Register accesses arrive through the
 * callbacks that attach() registers; a doorbell write makes the model walk the driver's own rings
 * in memory, run the commands or transfers it finds there and post events before the write
 * returns. Rules the driver breaks are collected in `faults` and do not stop the test. The helpers
 * share the pointer `active`, so each way in has to select its controller first. Time passes for
 * hubs in the after-tick callback, and the interrupt line is raised from there and from the calls
 * by which tests change something, not from register writes.
 */
#include "fake_xhci.h"

#include <cstring>
#include <functional>

#include "arch.h"
#include "fake_arch.h"
#include "xhci_test_hooks.h"

namespace fake {

namespace {

// Up to two controllers; the helpers below act on the one whose register
// was accessed, or whose method a test called.
xhci_t fleet[XHCI_FAKES];
// Starts on the first controller, so it is never null. on() puts the former value back after a
// register access or a tick, and slot_of does so too; the other test-facing methods that set it
// leave it on their own controller.
xhci_t* active = &fleet[0];

// Register layout: capability registers at 0, operational at 0x40 (ports
// at 0x440), extended capabilities at 0x800, runtime at 0x1000, doorbells
// at 0x2000.
constexpr u32 OP = 0x40, EXT = 0x800, RT = 0x1000, DB = 0x2000, SIZE = 0x4000;
// Each root port has four registers, 16 bytes in all, with its status and control register first:
// port 1 at 0x440, port 3 at 0x440 + 2 * 16 = 0x460.
constexpr u32 PORTS = OP + 0x400;

// TRB and event fields.
constexpr u32 CYCLE = 1, TOGGLE = 2, ISP = 1u << 2, IOC = 1u << 5, IDT = 1u << 6;
// The type sits in bits 10-15 of the control word, above the flags: a link TRB with its cycle bit
// set has 0x1801, and 0x1801 >> 10 gives 6.
u32 type_of(u32 control) { return control >> 10 & 0x3F; }
// The types a transfer ring may hold here. LINK can turn up on the command ring as well; fetch()
// follows links, so its callers do not meet one.
constexpr u32 NORMAL = 1, SETUP = 2, DATA = 3, STATUS = 4, LINK = 6;
constexpr u32 ENABLE_SLOT = 9, DISABLE_SLOT = 10, ADDRESS_DEVICE = 11, CONFIGURE_ENDPOINT = 12, EVALUATE = 13,
              RESET_ENDPOINT = 14, SET_TR_DEQUEUE = 16;
constexpr u32 TRANSFER_EVENT = 32, COMMAND_COMPLETION = 33, PORT_STATUS_CHANGE = 34;
// Completion codes go into the top byte of an event's status word; the bits below hold the residue
// of a transfer.
constexpr u32 SUCCESS = 1, TRANSACTION_ERROR = 4, TRB_ERROR = 5, STALL = 6, NO_SLOTS = 9, SLOT_NOT_ENABLED = 11,
              SHORT_PACKET = 13, CONTEXT_STATE_ERROR = 19;

// Port bits.
constexpr u32 CCS = 1u << 0, PED = 1u << 1, PR = 1u << 4, PP = 1u << 9, CSC = 1u << 17, PRC = 1u << 21,
              CHANGES = 0x7Fu << 17;

// Recording a fault does not end the operation. Where going on makes sense the caller carries on,
// so one mistake can leave several entries; where it does not, the caller writes `return
// fault(...)`, with a comma and a value if it has to return one.
void fault(const std::string& what) { active->faults.push_back(what); }

// Hubs (below): what a device's hub does when asked, and when time passes.
bool answer_hub(usb_device_t& d, const std::array<u8, 8>& setup, std::vector<u8>& data);
void answer_status(int slot);
void fail_lost_transfers();
void reset_device(usb_device_t& d);

// ---- the driver's memory -----------------------------------------------------

u32 read32(u64 phys) {
    // Goes through memcpy so that neither alignment nor the type of the driver's memory matters.
    // The address is cut to 32 bits here, which is why check_aligned records a fault for any
    // pointer above 4 GiB.
    u32 v;
    std::memcpy(&v, arch_phys_to_ptr(static_cast<u32>(phys)), 4);
    return v;
}
void write32(u64 phys, u32 v) { std::memcpy(arch_phys_to_ptr(static_cast<u32>(phys)), &v, 4); }

// The four words of a ring entry as they lie in memory. p0 and p1 are the low and high half of a
// 64-bit parameter: a buffer, a link's target, an input context, or the eight bytes of a setup
// packet carried in the entry itself.
struct trb_t {
    u32 p0, p1, status, control;
};
trb_t read_trb(u64 at) { return {read32(at), read32(at + 4), read32(at + 8), read32(at + 12)}; }

// Rings and contexts must not cross a 64 KiB boundary; this fake's memory is
// the driver's, so crossing a page is checked as well, which is stricter.
void check_aligned(u64 at, u32 alignment, const char* what) {
    // Address 0 passes both tests, so callers for which a null pointer matters have to look for it
    // themselves, as address_device does for the device context.
    if (at % alignment != 0) fault(std::string(what) + " misaligned");
    if (at >> 32) fault(std::string(what) + " above 4 GiB");
}

// Must agree with the context size bit that capability register 0x10 reports, as the driver lays
// out its contexts by that bit. Context addresses are computed with this size, while the fields
// inside a context keep their offsets in either layout.
u32 context_bytes() { return active->options.context_64 ? 64 : 32; }

// ---- events and the interrupt ------------------------------------------------

void post_event(u32 p0, u32 p1, u32 status, u32 control) {
    // One entry stays free so that a full ring can be told from an empty one. With 16 entries and
    // the next event due at 15, the one after is 0: if the driver's dequeue pointer still stands
    // at entry 0, the ring counts as full and the event is dropped with a fault.
    auto& c = *active;
    if (c.event_segment_size == 0) return fault("event posted before the event ring was set up");
    u64 at = c.event_segment + 16ull * c.event_enqueue;
    u32 next = (c.event_enqueue + 1) % c.event_segment_size;
    if (c.event_segment + 16ull * next == (c.erdp & ~0xFull)) return fault("event ring full");
    write32(at, p0);
    write32(at + 4, p1);
    write32(at + 8, status);
    // The caller's cycle bit is replaced by the ring's own. The driver recognises a new entry by
    // this bit, so the word that carries it is written after the rest of the event.
    write32(at + 12, (control & ~CYCLE) | (c.event_cycle ? CYCLE : 0));
    c.event_enqueue = next;
    // The cycle flips each time the ring wraps, so entries left from the pass before carry the
    // opposite bit and read as not yet written.
    if (next == 0) c.event_cycle = !c.event_cycle;
    c.events_posted++;
    // This marks the interrupt as pending but raises nothing. interrupt_if_asserted turns it into
    // an IRQ later, once the caller has finished its changes.
    c.iman |= 1;    // pending
    c.usbsts |= 8;  // event interrupt
    c.erdp |= 8;    // handler busy
}

// The event carries the address of the command it completes, by which the driver can match the
// two, and the slot in the top byte. For slot 2 the control word is 33 << 10 | 2 << 24 =
// 0x02008400 before the cycle bit goes in.
void command_done(u64 trb, u32 code, int slot) {
    post_event(static_cast<u32>(trb), static_cast<u32>(trb >> 32), code << 24,
               COMMAND_COMPLETION << 10 | static_cast<u32>(slot) << 24);
}

// `residue` is the number of bytes that were not moved, so 0 means the whole buffer was used.
// `endpoint` is the context index, not the USB endpoint number: 1 stands for endpoint 0, and 3 for
// endpoint 1 IN.
void transfer_event(u64 trb, u32 code, u32 residue, int slot, int endpoint) {
    post_event(static_cast<u32>(trb), static_cast<u32>(trb >> 32), code << 24 | residue,
               TRANSFER_EVENT << 10 | static_cast<u32>(endpoint) << 16 | static_cast<u32>(slot) << 24);
}

// The port number travels in the top byte of the first word: port 3 gives 0x03000000. The event
// does not say what changed, so the driver has to read the port's register.
void port_event(int port) { post_event(static_cast<u32>(port) << 24, 0, SUCCESS << 24, PORT_STATUS_CHANGE << 10); }

// Both bits count because they can disagree: with options.runs off, the run bit is stored but the
// controller stays halted, and then doorbells are faults and ports post no events.
bool running() { return (active->usbcmd & 1) && !(active->usbsts & 1); }

// A change bit going from 0 to 1 posts a port status change event.
void set_port(int port, u32 value) {
    // Compares with the old value before storing the new one, because a change bit that is still
    // set must not announce itself twice. A change made while the controller is halted stays
    // visible in the register but gets no event afterwards, so a driver has to look at the ports
    // itself after starting.
    u32& sc = active->portsc[port - 1];
    bool new_change = (value & CHANGES & ~sc) != 0;
    sc = value;
    if (new_change && running()) port_event(port);
}

// ---- devices -----------------------------------------------------------------

// ---- paths -------------------------------------------------------------------

// "1.2.3" as {1, 2, 3}; empty where it is no path.
std::vector<int> parse_path(const std::string& path) {
    std::vector<int> ports;
    size_t at = 0;
    // The condition lets `at` equal the length once more, so that an empty last part is seen: "1."
    // comes round with at = 2 and dot = 2 and is refused. The empty string and "1..2" fail by the
    // same test.
    while (at <= path.size()) {
        size_t dot = path.find('.', at);
        if (dot == std::string::npos) dot = path.size();
        if (dot == at) return {};
        int port = 0;
        for (size_t i = at; i < dot; i++) {
            if (path[i] < '0' || path[i] > '9') return {};
            port = port * 10 + (path[i] - '0');
        }
        ports.push_back(port);
        at = dot + 1;
    }
    return ports;
}

// The device where `ports` lead, or nullptr; with `reachable`, only if every
// hub port on the way is enabled.
usb_device_t* find_device(const std::vector<int>& ports, bool reachable = false) {
    // The first number is a root port, the others are hub ports: {1, 2, 3} is the device in port 3
    // of the hub in port 2 of the hub on root port 1. A hub keeps an object for empty ports too,
    // so `occupied` decides whether a device is there. `reachable` looks at the enable bit of hub
    // ports and not at the root port's.
    if (ports.empty()) return nullptr;
    auto root = active->devices.find(ports[0]);
    if (root == active->devices.end()) return nullptr;
    usb_device_t* d = &root->second;
    for (size_t i = 1; i < ports.size(); i++) {
        const int p = ports[i];
        if (!d->is_hub || p < 1 || p > d->hub.ports || !d->hub_ports[p - 1].occupied) return nullptr;
        if (reachable && !(d->hub_ports[p - 1].status & 2)) return nullptr;
        d = &d->children[p - 1];
    }
    return d;
}

// The device a slot was addressed for, while it is there and reachable.
usb_device_t* device_in(int slot) {
    // The path alone is not enough: after a swap another device sits at the same place. It has a
    // new id, so the old slot finds nothing and its transfers fail until the driver addresses the
    // newcomer.
    const auto& s = active->slots[slot];
    if (s.path.empty()) return nullptr;
    usb_device_t* d = find_device(s.path_ports, true);
    return d && d->id == s.device_id ? d : nullptr;
}

// The enabled, addressed slot of a device, 0 if none.
int slot_of_device(const usb_device_t& d) {
    // Slot numbers start at 1, which leaves 0 free to mean none. A slot that is enabled but not
    // yet addressed does not count as the device's.
    for (int slot = 1; slot < 256; slot++) {
        const auto& s = active->slots[slot];
        if (s.enabled && s.addressed && s.device_id == d.id) return slot;
    }
    return 0;
}

// A device (and everything plugged into it) gets new identities: plugged
// in, or powered anew, it is a device the driver has not seen.
void give_ids(usb_device_t& d) {
    // The recursion matters for hubs: slots addressed for devices further down hold ids of their
    // own, and those would stay valid if the hub alone got a new one.
    d.id = ++active->next_id;
    for (size_t i = 0; i < d.children.size(); i++)
        if (d.hub_ports[i].occupied) give_ids(d.children[i]);
}

// Speeds are numbered as in the port register: 1 full, 2 low, 3 high, 4 super. Low and full speed
// both start at 8 bytes; a full-speed device may turn out to take more, which the driver then sets
// with Evaluate Context.
u16 default_packet(u8 speed) { return speed == 3 ? 64 : speed == 4 ? 512 : 8; }

// Answers a setup packet; false for a stall. IN data goes into `data`.
// `data`: what the request sent (host to device), or what the answer returns.
bool answer(usb_device_t& d, const std::array<u8, 8>& setup, std::vector<u8>& data) {
    // Logged before it is judged, so a test sees the requests that end in a stall as well.
    d.requests.push_back(setup);
    u8 type = setup[0], request = setup[1];
    u16 value = static_cast<u16>(setup[2] | setup[3] << 8), length = static_cast<u16>(setup[6] | setup[7] << 8);
    if (d.is_hub && (type & 0x60) == 0x20) return answer_hub(d, setup, data);  // class requests
    // Counts down by one for each descriptor request it refuses: with 2, the first two requests
    // stall and the third is answered.
    if (type == 0x80 && request == 6 && d.refuse_descriptors > 0) return d.refuse_descriptors--, false;
    if (type == 0x80 && request == 6) {
        const std::vector<u8>* src = (value >> 8) == 1   ? &d.device_descriptor
                                     : (value >> 8) == 2 ? &d.configuration
                                                         : nullptr;
        if (!src) return false;
        // The answer stops at the length asked for, so a driver can read the first 9 bytes of a
        // configuration, take the total length from them and ask again for all of it.
        data.assign(src->begin(), src->begin() + std::min<size_t>(length, src->size()));
        return true;
    }
    if (type == 0x00 && request == 9) return d.configuration_value = static_cast<u8>(value), true;
    if (type == 0x80 && request == 0) return data.assign({1, 0}), true;  // GET_STATUS: self-powered
    if (type == 0x01 && request == 11 && d.is_hub) {                     // SET_INTERFACE
        if (value > (d.hub.multi_tt ? 1 : 0) || setup[4] != 0) return false;
        return d.multi_tt_selected = value == 1, true;
    }
    // The assignment stands behind the && on purpose: a device told to stall keeps its old
    // protocol. The idle and light requests work the same way.
    if (type == 0x21 && request == 0x0B) return !d.stall_set_protocol && (d.protocol = value, true);
    if (type == 0x21 && request == 0x0A) return !d.stall_set_idle && (d.idle = value >> 8, true);
    // Clears the halt on the device's side, which halt_reports sets for a stall. The controller's
    // side of the endpoint is a separate state that Reset Endpoint clears, and reports flow again
    // when both are gone.
    if (type == 0x02 && request == 1 && value == 0 && setup[4] == 0x81)  // CLEAR_FEATURE(ENDPOINT_HALT)
        return d.endpoint_halted = false, true;
    if (type == 0x21 && request == 0x09 && value == 0x0200 && data.size() == 1)  // SET_REPORT, output
        return !d.stall_set_report && (d.lights = data[0], true);
    return false;
}

// ---- transfer rings ----------------------------------------------------------

int ring_key(int slot, int endpoint) { return slot * 32 + endpoint; }

// The next TRB the controller owns on a ring, following links; false if none.
bool fetch(xhci_t::ring_state_t& r, u64* at, trb_t* t) {
    // Follows a few links in one call, as a ring's last entry is normally a link back to its
    // start. Four links in a row without a real entry between them mean that the ring leads
    // nowhere.
    for (int links = 0; links < 4; links++) {
        *t = read_trb(r.dequeue);
        // A cycle bit that differs from the ring's state marks an entry the driver has not handed
        // over. Nothing moves on in that case, so the next doorbell looks at the same place again.
        if (((t->control & CYCLE) != 0) != r.cycle) return false;
        if (type_of(t->control) != LINK) {
            *at = r.dequeue;
            // The position moves past the entry before it has been carried out. When the transfer
            // then fails, the ring already points beyond it, and the driver chooses where to
            // resume with Set TR Dequeue Pointer.
            r.dequeue += 16;
            (&r == &active->command_ring ? active->last_command : active->last_transfer) = *at;
            return true;
        }
        if (t->control & IOC) fault("link TRB asks for an event");
        r.dequeue = (static_cast<u64>(t->p1) << 32 | t->p0) & ~0xFull;
        // A link with the toggle flag closes the ring: from here on the other cycle value marks
        // entries the controller owns, which keeps it from running the last round's entries again.
        if (t->control & TOGGLE) r.cycle = !r.cycle;
    }
    fault("ring of links");
    return false;
}

// A device that takes time to be ready after its reset or its address does
// not answer before: its transactions fail.
bool ready(const usb_device_t& d) {
    // Counts from the reset and from the address separately, each for the same time. With
    // ready_ticks 2 and a reset at tick 10, transactions fail at tick 11 and succeed from tick 12,
    // and addressing the device starts a second wait. The unsigned differences stay right when the
    // tick counter wraps.
    const u32 now = machine().ticks;
    return now - d.reset_at >= d.ready_ticks && now - d.addressed_at >= d.ready_ticks;
}

// Runs whole control transfers, setup, optional data and status, until the ring is empty or the
// endpoint halts. It is also called for a slot whose device has gone: `d` is then null, and the
// first transfer waiting ends in a transaction error instead of staying open for good.
void control_transfers(int slot) {
    auto& r = active->endpoint_rings[ring_key(slot, 1)];
    usb_device_t* d = device_in(slot);
    for (int guard = 0; guard < 64 && !r.halted; guard++) {
        // Tested before anything is fetched, so a silent device leaves the ring untouched and the
        // driver has to notice by its own timeout.
        if (d && !d->answers) return;  // the TRBs stay where they are
        u64 at;
        trb_t setup;
        if (!fetch(r, &at, &setup)) return;
        if (type_of(setup.control) != SETUP) return fault("control transfer without a setup stage");
        // The eight bytes of the request lie in the entry's parameter words themselves, not behind
        // a pointer; the immediate-data flag says so, and the length must be exactly 8.
        if (!(setup.control & IDT) || (setup.status & 0x1FFFF) != 8) fault("setup stage not 8 immediate bytes");
        std::array<u8, 8> packet;
        std::memcpy(packet.data(), &setup.p0, 4);
        std::memcpy(packet.data() + 4, &setup.p1, 4);
        u16 length = static_cast<u16>(packet[6] | packet[7] << 8);
        const bool in = (packet[0] & 0x80) != 0;
        u32 trt = setup.control >> 16 & 3;
        // The transfer type announces the data stage to come: 0 for none, 2 for data to the
        // device, 3 for data from it. Reading an 18-byte descriptor therefore needs 3, and setting
        // a configuration needs 0.
        if (trt != (!length ? 0u : in ? 3u : 2u)) fault("setup stage transfer type does not match its data");
        u64 data_at = 0, status_at;
        trb_t data{}, status;
        std::vector<u8> bytes;
        if (length) {
            if (!fetch(r, &data_at, &data) || type_of(data.control) != DATA) return fault("no data stage");
            if (((data.control & 1u << 16) != 0) != in) fault("data stage against the request's direction");
            if ((data.status & 0x1FFFF) != length) fault("data stage length differs from the setup's");
            const u64 buffer = static_cast<u64>(data.p1) << 32 | data.p0;
            // Data for the device is collected before answer() runs, as the request handler takes
            // its input from `bytes`. For the other direction `bytes` starts empty and comes back
            // filled.
            if (!in)
                for (u16 i = 0; i < length; i++) bytes.push_back(*arch_phys_to_ptr(static_cast<u32>(buffer + i)));
        }
        if (!fetch(r, &status_at, &status) || type_of(status.control) != STATUS) return fault("no status stage");
        // The status stage runs against the data: towards the device after an IN data stage, and
        // from the device after OUT data or no data at all.
        if (((status.control >> 16 & 1) != 0) == (length != 0 && in)) fault("status stage in the data's direction");
        if (!(status.control & IOC)) fault("status stage asks for no event");
        // A device still busy with its reset fails at the setup stage, so the event names the
        // setup entry. The request is not recorded among the device's requests, because it never
        // got that far.
        if (d && !ready(*d)) {
            r.halted = true;
            return transfer_event(at, TRANSACTION_ERROR, 0, slot, 1);
        }
        // A device that refuses gives a stall and one that is gone gives a transaction error.
        // Either way the endpoint halts, and the event names the data entry if the request has
        // one, otherwise the status entry.
        if (!d || !answer(*d, packet, bytes)) {
            r.halted = true;
            return transfer_event(length ? data_at : status_at, d ? STALL : TRANSACTION_ERROR, 0, slot, 1);
        }
        if (length && in) {
            u64 buffer = static_cast<u64>(data.p1) << 32 | data.p0;
            for (size_t i = 0; i < bytes.size(); i++) *arch_phys_to_ptr(static_cast<u32>(buffer + i)) = bytes[i];
        }
        transfer_event(status_at, SUCCESS, 0, slot, 1);
    }
}

// Normal TRBs wait until their device has a report for them.
void complete_reports(int slot) {
    // Pairs waiting transfers with queued reports, oldest first, until either runs out. It is
    // called from both sides, when a transfer is queued and when a test adds a report, so the
    // order in which they come does not matter.
    auto& s = active->slots[slot];
    usb_device_t* d = device_in(slot);
    if (d && d->is_hub) return answer_status(slot);
    auto& waiting = active->pending_normal[ring_key(slot, s.endpoint_index)];
    while (d && !d->endpoint_halted && !waiting.empty() && !d->reports.empty()) {
        u64 at = waiting.front();
        waiting.pop_front();
        trb_t t = read_trb(at);
        u32 length = t.status & 0x1FFFF;
        const report_t r = d->reports.front();
        d->reports.pop_front();
        // A report has 8 bytes. A transfer of 8 completes with success and residue 0; one of 64
        // gets the same 8 bytes, residue 56 and a short-packet code.
        u32 sent = std::min<u32>(length, 8);
        u64 buffer = static_cast<u64>(t.p1) << 32 | t.p0;
        for (u32 i = 0; i < sent; i++) *arch_phys_to_ptr(static_cast<u32>(buffer + i)) = r[i];
        u32 residue = length - sent;
        // A short transfer whose entry asks for no event, neither on completion nor on a short
        // packet, is used up silently: its report is gone and the driver hears nothing.
        if (residue && !(t.control & ISP) && !(t.control & IOC)) continue;
        transfer_event(at, residue ? SHORT_PACKET : SUCCESS, residue, slot, s.endpoint_index);
    }
}

// Takes entries off the ring at once and parks their addresses in pending_normal, because a report
// may come much later. The ring's position therefore tells what the controller has taken over, not
// what has completed.
void interrupt_transfers(int slot, int endpoint) {
    auto& s = active->slots[slot];
    if (endpoint != s.endpoint_index) return fault("doorbell for an endpoint that is not configured");
    auto& r = active->endpoint_rings[ring_key(slot, endpoint)];
    if (r.halted) return;  // a halted endpoint does not run until it is reset
    // A doorbell sets a stopped endpoint going again, and from then on Set TR Dequeue Pointer is
    // refused. A driver recovering from an error has to move the pointer before it rings.
    r.stopped = false;
    u64 at;
    trb_t t;
    for (int guard = 0; guard < 64 && fetch(r, &at, &t); guard++) {
        if (type_of(t.control) != NORMAL) fault("interrupt transfer that is not a Normal TRB");
        if (!(t.control & IOC)) fault("report transfer asks for no event");
        active->pending_normal[ring_key(slot, endpoint)].push_back(at);
    }
    // Ends the transfers just queued for a lost device straight away, where they would otherwise
    // wait for the next tick.
    if (!device_in(slot)) return fail_lost_transfers();
    complete_reports(slot);
}

// ---- commands ----------------------------------------------------------------

u64 context_at(u64 base, int index) { return base + static_cast<u64>(index) * context_bytes(); }

// 64-bit values lie low word first in the driver's memory.
u64 read64(u64 at) { return static_cast<u64>(read32(at + 4)) << 32 | read32(at); }
u64 pointer(const trb_t& t) { return static_cast<u64>(t.p1) << 32 | t.p0; }

// Hands out the lowest free slot, starting at 1 and going no further than the number the driver
// enabled in the configure register. `given` is left alone when none is free.
u32 enable_slot(int* given) {
    for (int slot = 1; slot <= static_cast<int>(active->config & 0xFF); slot++) {
        if (!active->slots[slot].enabled) {
            active->slots[slot] = {};
            active->slots[slot].enabled = true;
            *given = slot;
            return SUCCESS;
        }
    }
    return NO_SLOTS;
}

// Drops the state of all 32 possible endpoints. Without this, the next device to get the slot
// would inherit ring positions and parked transfers that belong to the old one.
void forget_rings(int slot) {
    for (int endpoint = 0; endpoint < 32; endpoint++) {
        active->endpoint_rings.erase(ring_key(slot, endpoint));
        active->pending_normal.erase(ring_key(slot, endpoint));
    }
}

// Clears what the controller knows of the slot. The device context in the driver's memory is not
// written, so its old contents stay there.
u32 disable_slot(int slot) {
    if (!active->slots[slot].enabled) return SLOT_NOT_ENABLED;
    forget_rings(slot);
    active->slots[slot] = {};
    return SUCCESS;
}

xhci_t::ring_state_t ring_from(u64 endpoint_context, const char* what) {
    // The dequeue pointer is at byte 8 of an endpoint context. It is 16-byte aligned, which frees
    // its low bits: bit 0 gives the cycle value the first entries carry, and a ring fresh from the
    // driver is expected to start with 1.
    u64 dequeue = read64(endpoint_context + 8);
    check_aligned(dequeue & ~0xFull, 16, what);
    if (!(dequeue & 1)) fault(std::string(what) + " with dequeue cycle state 0");
    return {dequeue & ~0xFull, (dequeue & 1) != 0, false};
}

// What a slot context says of a hub (dword 0 bits 25-26, dword 1 bits
// 24-31, dword 2 bits 16-17), recorded for the tests, and checked against
// the device.
void record_hub_fields(int slot, u32 slot0, u32 slot1, u32 slot2) {
    // The checks look the device up through the slot's path and id, so address_device calls this
    // after filling those in. The fields are recorded even if the device has gone meanwhile; the
    // comparison is then skipped.
    auto& s = active->slots[slot];
    s.mtt = (slot0 >> 25 & 1) != 0;
    s.hub = (slot0 >> 26 & 1) != 0;
    s.hub_ports = static_cast<int>(slot1 >> 24);
    s.think_time = static_cast<int>(slot2 >> 16 & 3);
    const usb_device_t* d = device_in(slot);
    if (!d) return;
    if (s.hub && !d->is_hub) fault("slot context marks a device that is no hub as a hub");
    if (s.hub && s.mtt && !d->multi_tt_selected)
        fault("slot context MTT set for a hub whose multi-TT interface is not selected");
}

// Address Device finds its device by the slot context's root hub port and
// route string (xHCI 4.3.3, 6.2.2): a hub port per tier, tier 1 in the
// lowest nibble, 0 the end.
u32 address_device(u64 input, int slot) {
    // Works in three parts: follow the route to the device, compare the contexts with what was
    // found on the way, then write the device context and the slot's record. The failing returns
    // all lie before the first write, so a failed command leaves slot and device context as they
    // were.
    auto& s = active->slots[slot];
    if (!s.enabled) return SLOT_NOT_ENABLED;
    check_aligned(input, 64, "input context");
    // An input context starts with a control context whose second word has a bit for each context
    // supplied. Bits 0 and 1, the slot and endpoint 0, make 3; the contexts themselves follow at
    // index 1 and 2.
    if (read32(input + 4) != 3u) fault("address device adds more than the slot and endpoint 0");
    u64 slot_context = context_at(input, 1), ep0 = context_at(input, 2);
    u32 slot0 = read32(slot_context), slot1 = read32(slot_context + 4), slot2 = read32(slot_context + 8);
    int port = static_cast<int>(slot1 >> 16 & 0xFF);
    auto root = active->devices.find(port);
    if (port < 1 || port > active->options.ports || root == active->devices.end() || !(active->portsc[port - 1] & PED))
        return TRANSACTION_ERROR;
    const u32 route = slot0 & 0xFFFFF;
    usb_device_t* dev = &root->second;
    std::string path = std::to_string(port);
    std::vector<usb_device_t*> hubs;  // on the way, from the root port's
    const usb_device_t* tt_hub = nullptr;
    int tt_port = 0;
    bool ended = false;
    for (int tier = 0; tier < 5; tier++) {
        // Takes one nibble per tier from the low end. Route 0x32 on root port 1 gives port 2 and
        // then port 3, path "1.2.3". Route 0x302 has an empty tier between two ports and is
        // refused.
        const int p = static_cast<int>(route >> (4 * tier) & 0xF);
        if (p == 0) {
            ended = true;
            continue;
        }
        if (ended) return fault("route string " + std::to_string(route) + " goes on after its end"), TRANSACTION_ERROR;
        if (!dev->is_hub || p > dev->hub.ports)
            return fault("no device at route " + path + "." + std::to_string(p)), TRANSACTION_ERROR;
        const hub_port_t& hp = dev->hub_ports[p - 1];
        if (!hp.occupied) {
            // Gone while the driver was on its way: it may not have heard yet.
            if (!(hp.change & 1)) fault("no device at route " + path + "." + std::to_string(p));
            return TRANSACTION_ERROR;
        }
        // Overwritten at each high-speed hub, so after the walk it names the deepest one, whose
        // transaction translator serves slower devices below it, and `tt_port` the port of that
        // hub the route goes through.
        if (dev->speed == 3) {
            tt_hub = dev;
            tt_port = p;
        }
        hubs.push_back(dev);
        // Not enabled (never reset, or its device swapped since): no packet
        // gets through, whatever state the device is in.
        if (!(hp.status & 2)) return TRANSACTION_ERROR;
        dev = &dev->children[p - 1];
        path += "." + std::to_string(p);
    }
    if ((slot0 >> 20 & 0xF) != dev->speed)
        fault(hubs.size() == 5 ? "route deeper than 5 hubs: its sixth tier in the slot context's speed"
                               : "slot context speed is not the port's");
    // A device takes an address just once after a reset: success clears default_state, and a port
    // reset, or the link coming up on SuperSpeed, sets it again.
    if (!dev->default_state) return fault("SET_ADDRESS only from the Default state (" + path + ")"), TRANSACTION_ERROR;
    if (!ready(*dev)) return TRANSACTION_ERROR;
    if ((slot0 >> 27) != 1) fault("slot context entries not 1 at address device");
    // Hubs have to be set up from the root downwards. Each one on the way needs an addressed slot
    // already marked as a hub with the right port count, and a SuperSpeed hub must have been told
    // its depth, which is 0 for the one on the root port.
    for (size_t depth = 0; depth < hubs.size(); depth++) {
        const usb_device_t& hub = *hubs[depth];
        const int hub_slot = slot_of_device(hub);
        const auto& hs = active->slots[hub_slot];
        if (!hub_slot || !hs.hub || hs.hub_ports != hub.hub.ports)
            fault("device addressed behind a hub whose slot is not marked as a hub with its ports (" + path + ")");
        if (hub.speed == 4 && hub.hub_depth != static_cast<int>(depth))
            fault("device addressed behind a USB 3 hub not given its depth " + std::to_string(depth) + " (" + path +
                  ")");
    }
    // Only low- and full-speed devices below a high-speed hub go through a translator; for others
    // both fields must be 0. A full-speed device at "1.2" whose high-speed hub has slot 1 needs
    // port 2 and slot 1, so the low 16 bits of the third word are 0x0201.
    const bool translated = tt_hub && (dev->speed == 1 || dev->speed == 2);
    const int want_tt_slot = translated ? slot_of_device(*tt_hub) : 0, want_tt_port = translated ? tt_port : 0;
    const int tt_slot = static_cast<int>(slot2 & 0xFF), tt_port_given = static_cast<int>(slot2 >> 8 & 0xFF);
    if (tt_slot != want_tt_slot || tt_port_given != want_tt_port)
        fault("TT hub slot and port " + std::to_string(tt_slot) + ", " + std::to_string(tt_port_given) + " (" + path +
              "): should be " + std::to_string(want_tt_slot) + ", " + std::to_string(want_tt_port));
    const bool want_mtt = translated && tt_hub->multi_tt_selected;
    // For a device behind a translator this bit describes the hub that translates, but for a hub
    // it describes the hub itself. A hub with its multi-TT interface selected may therefore have
    // it set whatever lies above.
    if ((slot0 >> 25 & 1) != (want_mtt ? 1u : 0u) && !(dev->is_hub && dev->multi_tt_selected))
        fault(std::string("slot context MTT ") + (want_mtt ? "clear" : "set") + " (" + path + ")");
    // The second word of an endpoint context holds the error retry count in bits 1-2, the endpoint
    // type in bits 3-5, where 4 is control, and the largest packet in the upper half.
    u32 type_packet = read32(ep0 + 4);
    if ((type_packet >> 3 & 7) != 4) fault("endpoint 0 not a control endpoint");
    if ((type_packet >> 1 & 3) == 0) fault("endpoint 0 with no error retries");
    if ((type_packet >> 16) != default_packet(dev->speed)) fault("endpoint 0 packet size not the speed's default");
    if ((read32(ep0 + 16) & 0xFFFF) != 8) fault("endpoint 0 average TRB length not 8");
    if (active->dcbaap == 0) return fault("no device context array"), CONTEXT_STATE_ERROR;
    // The device context array has an 8-byte pointer per slot, indexed by slot number. The driver
    // has to fill in the entry before it sends the command.
    u64 device_context = read64(active->dcbaap + 8ull * slot);
    if (device_context == 0) return fault("no device context for the slot"), CONTEXT_STATE_ERROR;
    check_aligned(device_context, 64, "device context");
    // Clears the slot context and the 31 endpoint contexts, 1024 bytes or 2048 with 64-byte
    // contexts, so the driver must have set aside that much.
    for (u32 i = 0; i < 32 * context_bytes(); i += 4) write32(device_context + i, 0);
    write32(device_context, slot0);
    write32(device_context + 4, slot1);
    write32(device_context + 8, slot2);
    // The model uses the slot number as the device's USB address, in the low byte, and puts the
    // slot state in bits 27-31.
    write32(device_context + 12, static_cast<u32>(slot) | 2u << 27);  // addressed
    for (u32 i = 0; i < 32; i += 4) write32(context_at(device_context, 1) + i, read32(ep0 + i));
    write32(context_at(device_context, 1), 1);  // running
    s.port = port;
    s.route = route;
    s.path = path;
    s.path_ports = parse_path(path);
    s.speed = dev->speed;
    s.device_id = dev->id;
    s.tt_hub_slot = tt_slot;
    s.tt_port = tt_port_given;
    s.device_context = static_cast<u32>(device_context);
    s.control_packet = static_cast<u16>(type_packet >> 16);
    s.addressed = true;
    record_hub_fields(slot, slot0, slot1, slot2);
    dev->default_state = false;
    dev->addressed_at = machine().ticks;
    active->endpoint_rings[ring_key(slot, 1)] = ring_from(ep0, "endpoint 0 ring");
    return SUCCESS;
}

// Endpoint 0's packet size, or the slot's hub fields (the way xHCI 0.95
// drivers give them), or both.
u32 evaluate_context(u64 input, int slot) {
    auto& s = active->slots[slot];
    if (!s.addressed) return CONTEXT_STATE_ERROR;
    const u32 add = read32(input + 4);
    if (add == 0 || (add & ~3u)) fault("evaluate context adds more than the slot and endpoint 0");
    // Copies over the packet size alone: the lower half of the word, with the endpoint's type and
    // retry count, stays as Address Device left it.
    if (add & 2) {
        u32 packet = read32(context_at(input, 2) + 4) >> 16;
        if (packet != 8 && packet != 16 && packet != 32 && packet != 64) fault("endpoint 0 packet size not 8-64");
        s.control_packet = static_cast<u16>(packet);
        write32(context_at(s.device_context, 1) + 4,
                (read32(context_at(s.device_context, 1) + 4) & 0xFFFF) | packet << 16);
    }
    if (add & 1) {
        u64 sc = context_at(input, 1);
        const u32 slot0 = read32(sc), slot1 = read32(sc + 4), slot2 = read32(sc + 8);
        record_hub_fields(slot, slot0, slot1, slot2);
        // Merges just the hub fields into the device context: the multi-TT and hub bits, the port
        // count and the think time. Route, speed, root port and slot state keep their values
        // whatever the input context says.
        write32(s.device_context, (read32(s.device_context) & ~(3u << 25)) | (slot0 & 3u << 25));
        write32(s.device_context + 4, (read32(s.device_context + 4) & 0x00FFFFFF) | (slot1 & 0xFF000000));
        write32(s.device_context + 8, (read32(s.device_context + 8) & ~(3u << 16)) | (slot2 & 3u << 16));
    }
    return SUCCESS;
}

// Adds the interrupt endpoint a device reports on and marks the slot as configured. The contexts
// are checked against what Address Device stored, and the ring the driver names becomes the one
// that later doorbells run.
u32 configure_endpoint(u64 input, int slot) {
    auto& s = active->slots[slot];
    if (!s.addressed) return CONTEXT_STATE_ERROR;
    check_aligned(input, 64, "input context");
    u32 add = read32(input + 4);
    if (!(add & 1)) fault("configure endpoint without the slot context");
    if (add & 2) fault("configure endpoint adds endpoint 0");
    u64 slot_context = context_at(input, 1);
    u32 entries = read32(slot_context) >> 27;
    const u32 slot0 = read32(slot_context), slot1 = read32(slot_context + 4), slot2 = read32(slot_context + 8);
    // The masks pick out the fields that place the device in the tree: route and speed, the root
    // port, and the translator's slot and port. The hub fields beside them are allowed to change,
    // since drivers give them with this command.
    if ((slot0 & 0x00FFFFFF) != (read32(s.device_context) & 0x00FFFFFF) ||
        (slot1 & 0x00FF0000) != (read32(s.device_context + 4) & 0x00FF0000) ||
        (slot2 & 0xFFFF) != (read32(s.device_context + 8) & 0xFFFF))
        fault("configure endpoint changes the slot's speed, route, port or TT");
    for (u32 index = 2; index < 32; index++) {
        if (!(add >> index & 1)) continue;
        if (index > entries) fault("context entries below an added endpoint");
        u64 ep = context_at(input, 1 + static_cast<int>(index));
        u32 type_packet = read32(ep + 4);
        // Context indices run in pairs, OUT and then IN: endpoint n IN is 2n + 1, so endpoint 1 IN
        // is index 3 and an even index cannot be IN. Type 7 is interrupt IN.
        if ((type_packet >> 3 & 7) != 7 || index % 2 == 0) fault("added endpoint is not interrupt IN");
        if ((type_packet >> 1 & 3) == 0) fault("interrupt endpoint with no error retries");
        if ((read32(ep + 16) & 0xFFFF) == 0) fault("average TRB length 0");
        // The slot remembers one endpoint; if a command adds several, the highest index remains.
        // Doorbells for another index are then faults.
        s.endpoint_index = static_cast<int>(index);
        s.interval = read32(ep) >> 16 & 0xFF;
        s.max_packet = static_cast<u16>(type_packet >> 16);
        // The interval is an exponent: the endpoint is polled every 125 microseconds times 2 to
        // this power, so 3 means a millisecond and 15 about four seconds.
        if (s.interval > 15) fault("interval exponent above 15");
        active->endpoint_rings[ring_key(slot, static_cast<int>(index))] = ring_from(ep, "interrupt ring");
        active->pending_normal[ring_key(slot, static_cast<int>(index))].clear();
    }
    if (add & 1) record_hub_fields(slot, slot0, slot1, slot2);
    write32(s.device_context, slot0);
    write32(s.device_context + 4, slot1);
    write32(s.device_context + 8, slot2);
    // Keeps the address in the low byte and sets the slot state to 3, so the slot reads as
    // configured.
    write32(s.device_context + 12, (read32(s.device_context + 12) & 0xFF) | 3u << 27);  // configured
    return SUCCESS;
}

// A halted endpoint goes to stopped; only then may its dequeue pointer be set.
u32 reset_endpoint(int slot, int endpoint) {
    auto& r = active->endpoint_rings[ring_key(slot, endpoint)];
    // Refused unless the endpoint is halted, so a driver that resets a working endpoint gets an
    // error instead of losing its place in the ring.
    if (!r.halted) return CONTEXT_STATE_ERROR;
    r.halted = false;
    r.stopped = true;
    return SUCCESS;
}

u32 set_dequeue(int slot, int endpoint, u64 pointer) {
    auto& r = active->endpoint_rings[ring_key(slot, endpoint)];
    // Transfers parked from the ring are forgotten along with the old position, so whatever the
    // driver still wants done it has to queue again from the new pointer on. Bit 0 of that pointer
    // supplies the cycle value to expect there.
    if (!r.stopped) return CONTEXT_STATE_ERROR;
    check_aligned(pointer & ~0xFull, 16, "dequeue pointer");
    r.dequeue = pointer & ~0xFull;
    r.cycle = (pointer & 1) != 0;
    active->pending_normal[ring_key(slot, endpoint)].clear();
    return SUCCESS;
}

// Commands run inside the doorbell write, so their events are in the ring when the write returns,
// ahead of any interrupt. The guard bounds one call to 64 commands; others wait for the next
// doorbell.
void run_commands() {
    auto& r = active->command_ring;
    u64 at;
    trb_t t;
    for (int guard = 0; guard < 64 && fetch(r, &at, &t); guard++) {
        int slot = static_cast<int>(t.control >> 24);
        active->commands_run[type_of(t.control)]++;
        u32 code;
        switch (type_of(t.control)) {
            // Enable Slot is the one command that brings no slot of its own: it passes `slot` by
            // address to receive the number, which then goes out in the completion event.
            case ENABLE_SLOT: code = enable_slot(&slot); break;
            case DISABLE_SLOT: code = disable_slot(slot); break;
            case ADDRESS_DEVICE:
                if (t.control & 1u << 9) fault("address device with BSR");
                code = address_device(pointer(t), slot);
                break;
            case EVALUATE: code = evaluate_context(pointer(t), slot); break;
            case CONFIGURE_ENDPOINT: code = configure_endpoint(pointer(t), slot); break;
            case RESET_ENDPOINT: code = reset_endpoint(slot, static_cast<int>(t.control >> 16 & 0x1F)); break;
            case SET_TR_DEQUEUE:
                code = set_dequeue(slot, static_cast<int>(t.control >> 16 & 0x1F), static_cast<u64>(t.p1) << 32 | t.p0);
                break;
            default: fault("unknown command"); code = TRB_ERROR;
        }
        // A failed Enable Slot reports slot 0, since nothing was given out; other commands name
        // the slot they were sent for even when they fail.
        command_done(at, code, code == SUCCESS || type_of(t.control) != ENABLE_SLOT ? slot : 0);
    }
}

// Doorbell 0 belongs to the command ring and doorbell n to slot n, where the value picks the
// endpoint by context index: 1 for control transfers, 3 for endpoint 1 IN. With
// options.answers_commands off, the commands stay on the ring and the driver has to time out.
void doorbell(u32 index, u32 value) {
    if (!running()) return fault("doorbell while halted");
    if (index == 0) {
        if (value != 0) fault("command doorbell with a target");
        if (active->options.answers_commands) run_commands();
        return;
    }
    auto& s = active->slots[index];
    if (!s.enabled || !s.addressed) return fault("doorbell for a slot without a device");
    if (value == 1) return control_transfers(static_cast<int>(index));
    interrupt_transfers(static_cast<int>(index), static_cast<int>(value));
}

// ---- hubs (USB 2.0 chapter 11, USB 3.2 chapter 10) ------------------------------

// wPortStatus and wPortChange bits; USB 3 hubs move power to bit 9 and
// keep a link state in bits 5-8, and have change bits of their own.
constexpr u16 P_CONNECTION = 1 << 0, P_ENABLE = 1 << 1, P_SUSPEND = 1 << 2, P_RESET = 1 << 4, P_POWER2 = 1 << 8,
              P_LOW_SPEED = 1 << 9, P_HIGH_SPEED = 1 << 10, P_POWER3 = 1 << 9, P_LINK = 0xF << 5;
constexpr u16 LINK_U0 = 0 << 5, LINK_DISABLED = 4 << 5, LINK_RX_DETECT = 5 << 5;
constexpr u16 C_CONNECTION = 1 << 0, C_ENABLE = 1 << 1, C_SUSPEND = 1 << 2, C_OVER_CURRENT = 1 << 3, C_RESET = 1 << 4,
              C_BH_RESET = 1 << 5, C_LINK_STATE = 1 << 6, C_CONFIG_ERROR = 1 << 7;
// Feature selectors.
constexpr u16 F_ENABLE = 1, F_SUSPEND = 2, F_RESET = 4, F_LINK_STATE = 5, F_POWER = 8, F_C_CONNECTION = 16,
              F_C_ENABLE = 17, F_C_SUSPEND = 18, F_C_OVER_CURRENT = 19, F_C_RESET = 20, F_TEST = 21, F_INDICATOR = 22,
              F_U1_TIMEOUT = 23, F_U2_TIMEOUT = 24, F_C_LINK_STATE = 25, F_C_CONFIG_ERROR = 26, F_REMOTE_WAKE_MASK = 27,
              F_BH_RESET = 28, F_C_BH_RESET = 29;
constexpr u32 DEBOUNCE_TICKS = 10;  // 100 ms (USB 2.0 7.1.7.3)

bool usb3(const usb_device_t& hub) { return hub.speed == 4; }
u16 power_bit(const usb_device_t& hub) { return usb3(hub) ? P_POWER3 : P_POWER2; }
// The descriptor counts in units of 2 ms and a tick is 10 ms, so this rounds up: 50 means 100 ms
// and gives 10 ticks, 1 means 2 ms and gives 1 tick, and 0 means at once.
u32 power_good_ticks(const usb_device_t& hub) { return (hub.hub.power_on_to_good * 2u + 9) / 10; }
// Bit 0 stands for the hub itself and each port has a bit after it. Four ports need 5 bits and fit
// one byte; eight ports need 9 and take two.
int bitmap_bytes(const usb_device_t& hub) { return (hub.hub.ports + 1 + 7) / 8; }

// A change came: the status change endpoint answers (its interrupt is
// raised by whoever made the change happen).
void hub_changed(usb_device_t& hub) {
    // Lets answer_status reply without waiting out the polling interval. If no transfer is waiting
    // now, the mark stays set and the next one queued is answered immediately.
    hub.status_fresh = true;
    if (int slot = slot_of_device(hub); slot && active->slots[slot].endpoint_index) answer_status(slot);
}

// What a device on a powered port whose power is good shows.
void hub_connect(usb_device_t& hub, int port) {
    hub_port_t& hp = hub.hub_ports[port - 1];
    usb_device_t& d = hub.children[port - 1];
    hp.status = power_bit(hub) | P_CONNECTION;
    // The two kinds differ in who enables the port. A SuperSpeed device can be addressed as soon
    // as it shows up, while a USB 2 device stays unreachable until the driver has reset the port.
    if (usb3(hub)) {
        hp.status |= P_ENABLE | LINK_U0;  // its link trained: enabled, the device in its Default state
        d.default_state = true;
        d.reset_at = machine().ticks;
    } else {
        hp.status |= d.speed == 2 ? P_LOW_SPEED : d.speed == 3 ? P_HIGH_SPEED : 0;
        d.default_state = false;
    }
    hp.change |= C_CONNECTION;
    // Starts the debounce time that set_port_feature checks before it accepts a reset as proper.
    hp.connected_at = machine().ticks;
    hub_changed(hub);
}

void hub_disconnect(usb_device_t& hub, int port) {
    hub_port_t& hp = hub.hub_ports[port - 1];
    // Dropping the enable bit is what cuts off the device and everything below it. The caller
    // still has to run fail_lost_transfers, as this reports the change but ends no transfers.
    hp.status = power_bit(hub) | (usb3(hub) ? LINK_RX_DETECT : 0);
    hp.resetting = false;
    hp.change |= C_CONNECTION;
    hub_changed(hub);
}

// A hub reset (its upstream port's) or a device powered off: everything on
// its downstream ports loses power and is a new device when it comes back.
void reset_device(usb_device_t& d) {
    if (!d.is_hub) return;
    d.configuration_value = 0;
    d.hub_depth = -1;
    d.multi_tt_selected = false;
    d.status_fresh = false;
    for (int port = 1; port <= d.hub.ports; port++) {
        hub_port_t& hp = d.hub_ports[port - 1];
        // These two outlive the reset: what is plugged in does not change by it, and the count of
        // resets is for the test to read. The rest of the port's state goes, so the driver has to
        // configure the hub and power its ports again.
        const bool occupied = hp.occupied;
        const int resets = hp.resets;
        hp = {};
        hp.occupied = occupied;
        hp.resets = resets;
        if (!occupied) continue;
        // New ids for the devices below cut off the slots they had, so the driver must address
        // them afresh. The hub itself keeps its id here; callers that want it to be new call
        // give_ids on it first.
        give_ids(d.children[port - 1]);
        d.children[port - 1].default_state = false;
        reset_device(d.children[port - 1]);
    }
}

// A USB 2 hub's descriptor (11.23.2.1) or a USB 3 hub's (10.15.2.1).
std::vector<u8> hub_descriptor(const usb_device_t& hub) {
    const u8 ports = static_cast<u8>(hub.hub.ports);
    // The think time lies in bits 5-6 and exists for USB 2 hubs alone: a value of 1 gives 0x0009 |
    // 0x20 = 0x0029.
    const u16 characteristics =
        0x0001 | 0x0008 | (usb3(hub) ? 0 : (hub.hub.think_time & 3) << 5);  // per-port power and over-current
    const u8 lo = static_cast<u8>(characteristics), hi = static_cast<u8>(characteristics >> 8);
    if (usb3(hub)) return {12, 0x2A, ports, lo, hi, hub.hub.power_on_to_good, 0, 0, 0, 0, 0, 0};
    std::vector<u8> d = {0, 0x29, ports, lo, hi, hub.hub.power_on_to_good, 100};
    const int n = bitmap_bytes(hub);
    d.insert(d.end(), static_cast<size_t>(n), 0x00);  // DeviceRemovable: all removable
    d.insert(d.end(), static_cast<size_t>(n), 0xFF);  // PortPwrCtrlMask
    // The length can be filled in only now because the two bitmaps grow with the ports: 7 + 1 + 1
    // = 9 bytes for four ports, 7 + 2 + 2 = 11 for eight.
    d[0] = static_cast<u8>(d.size());
    return d;
}

bool set_port_feature(usb_device_t& hub, int port, u16 feature) {
    hub_port_t& hp = hub.hub_ports[port - 1];
    const u32 now = machine().ticks;
    switch (feature) {
        case F_POWER:
            // Powering a port twice changes nothing, so the time until its power is good does not
            // start over. The device shows up once that time has passed, in hub_tick, or here if
            // the hub needs none.
            if (hp.powered) return true;
            hp.powered = true;
            hp.power_good = false;
            hp.powered_at = now;
            hp.status = power_bit(hub) | (usb3(hub) ? LINK_RX_DETECT : 0);
            if (power_good_ticks(hub) == 0) {
                hp.power_good = true;
                if (hp.occupied) hub_connect(hub, port);
            }
            return true;
        case F_BH_RESET:
            if (!usb3(hub)) return false;
            [[fallthrough]];
        case F_RESET:
            if (hp.powered && !hp.power_good) fault("hub port reset before its power was good");
            hp.resets++;
            if (!(hp.status & P_CONNECTION)) return true;  // nothing there to reset
            if (!usb3(hub) && now - hp.connected_at < DEBOUNCE_TICKS)
                fault("hub port reset within 100 ms of its connection: not debounced");
            // The reset is only started here: hub_tick ends it at a later tick and reports the
            // change. Until then the port is disabled and its device can be neither reached nor
            // addressed.
            hp.resetting = true;
            hp.reset_at = now;
            hp.status = (hp.status & ~(P_ENABLE | P_LINK)) | P_RESET;
            hub.children[port - 1].default_state = false;
            return true;
        case F_SUSPEND:
            if (usb3(hub)) return false;
            hp.status |= P_SUSPEND;
            return true;
        case F_TEST:
        case F_INDICATOR: return !usb3(hub) || feature == F_INDICATOR;
        case F_LINK_STATE:
        case F_U1_TIMEOUT:
        case F_U2_TIMEOUT:
        case F_REMOTE_WAKE_MASK: return usb3(hub);
        default: return false;
    }
}

bool clear_port_feature(usb_device_t& hub, int port, u16 feature) {
    hub_port_t& hp = hub.hub_ports[port - 1];
    const bool u3 = usb3(hub);
    switch (feature) {
        case F_ENABLE:
            if (u3) return false;
            hp.status &= static_cast<u16>(~P_ENABLE);
            return true;
        case F_SUSPEND:
            if (u3) return false;
            hp.status &= static_cast<u16>(~P_SUSPEND);
            return true;
        case F_POWER:
            // Switching power off makes the devices behind the port new ones, so their slots are
            // dead even if power returns. The pending change bits go too, and nothing is
            // announced, as the driver did this itself.
            if (hp.occupied) {
                give_ids(hub.children[port - 1]);
                hub.children[port - 1].default_state = false;
                reset_device(hub.children[port - 1]);
            }
            hp.powered = hp.power_good = hp.resetting = false;
            hp.status = u3 ? LINK_DISABLED : 0;
            hp.change = 0;
            return true;
        // Change bits go away when the driver clears them one by one. While any is left, the
        // status endpoint goes on reporting the port, so a driver that forgets one hears of it
        // again and again.
        case F_C_CONNECTION: hp.change &= static_cast<u16>(~C_CONNECTION); return true;
        case F_C_OVER_CURRENT: hp.change &= static_cast<u16>(~C_OVER_CURRENT); return true;
        case F_C_RESET: hp.change &= static_cast<u16>(~C_RESET); return true;
        case F_C_ENABLE:
            if (u3) return false;
            hp.change &= static_cast<u16>(~C_ENABLE);
            return true;
        case F_C_SUSPEND:
            if (u3) return false;
            hp.change &= static_cast<u16>(~C_SUSPEND);
            return true;
        case F_C_LINK_STATE:
        case F_C_CONFIG_ERROR:
        case F_C_BH_RESET:
            if (!u3) return false;
            hp.change &= static_cast<u16>(~(feature == F_C_LINK_STATE     ? C_LINK_STATE
                                            : feature == F_C_CONFIG_ERROR ? C_CONFIG_ERROR
                                                                          : C_BH_RESET));
            return true;
        case F_INDICATOR: return !u3;
        default: return false;
    }
}

// Hub class requests on endpoint 0 (USB 2.0 11.24.2, USB 3.2 10.16.2).
bool answer_hub(usb_device_t& d, const std::array<u8, 8>& setup, std::vector<u8>& data) {
    const u8 type = setup[0], request = setup[1];
    const u16 value = static_cast<u16>(setup[2] | setup[3] << 8), length = static_cast<u16>(setup[6] | setup[7] << 8);
    const int port = setup[4];
    auto give = [&](std::vector<u8> bytes) {
        // Cuts the answer to the length asked for, as a device sends no more than that; a driver
        // may read just the head of the hub descriptor first.
        if (bytes.size() > length) bytes.resize(length);
        data = std::move(bytes);
        return true;
    };
    // Stands before the configuration check because the hub's descriptor may be read at any time.
    // The class requests further down need a configured hub.
    if (type == 0xA0 && request == 6) {  // GET_DESCRIPTOR, the hub's
        if ((value >> 8) != (usb3(d) ? 0x2A : 0x29)) return false;
        return give(hub_descriptor(d));
    }
    if (d.configuration_value == 0) {
        fault("hub class request before the hub is configured");
        return false;
    }
    if (type == 0xA0 && request == 0) return give({0, 0, 0, 0});            // GET_STATUS, the hub's
    if (type == 0x20 && (request == 1 || request == 3)) return value <= 1;  // its local power and over-current
    if (type == 0x20 && request == 12) {                                    // SET_HUB_DEPTH
        if (!usb3(d)) return fault("SET_HUB_DEPTH to a USB 2 hub"), false;
        if (value > 4) fault("SET_HUB_DEPTH beyond 4");
        // Remembered so that address_device can compare it with the hub's real place in the tree
        // when the first device behind it is addressed.
        d.hub_depth = value;
        return true;
    }
    // Requests that concern neither a port's status nor its features end here. USB 2 hubs accept
    // the two translator requests, which have no effect in this model, and the others stall.
    if ((type != 0xA3 && type != 0x23) || (type == 0x23 && (request == 8 || request == 9 || request == 10)))
        return !usb3(d) && type == 0x23 && request != 10;  // CLEAR_TT_BUFFER, RESET_TT
    if (port < 1 || port > d.hub.ports) return fault("hub port " + std::to_string(port) + " out of range"), false;
    hub_port_t& hp = d.hub_ports[port - 1];
    if (type == 0xA3 && request == 0) {  // GET_STATUS, a port's
        if (hp.powered && !hp.power_good) fault("hub port status asked before its power was good");
        // Status first, then changes, each low byte first. A powered, connected and enabled USB 2
        // port with a new connection has 0x0103 and 0x0001 and gives 03 01 01 00.
        return give({static_cast<u8>(hp.status), static_cast<u8>(hp.status >> 8), static_cast<u8>(hp.change),
                     static_cast<u8>(hp.change >> 8)});
    }
    if (type == 0x23 && request == 3) return set_port_feature(d, port, value);
    if (type == 0x23 && request == 1) return clear_port_feature(d, port, value);
    return false;
}

// The status change endpoint: a transfer waiting there is answered with a
// bit per port with a change, as soon as a change comes, and after that
// while changes remain once per polling interval, as the controller polls.
void answer_status(int slot) {
    auto& s = active->slots[slot];
    usb_device_t* d = device_in(slot);
    if (!d || !d->is_hub || !s.endpoint_index || d->endpoint_halted) return;
    auto& waiting = active->pending_normal[ring_key(slot, s.endpoint_index)];
    u32 bitmap = 0;
    // Port n has bit n. Bit 0, for the hub itself, stays clear because this model has no changes
    // of the hub's own.
    for (int port = 1; port <= d->hub.ports; port++)
        if (d->hub_ports[port - 1].change) bitmap |= 1u << port;
    if (waiting.empty() || bitmap == 0) return;
    const u32 now = machine().ticks;
    // The polling interval in ticks, at least one. Exponent 12 is 125 << 12 = 512000 microseconds,
    // or 51 ticks; exponent 3 is a millisecond, which would round down to 0 and becomes 1.
    const u32 period = std::max<u32>(1, (125u << std::min<u32>(s.interval, 15)) / 10000);
    // Returns with the transfer still parked, so hubs_tick can try again on a later tick. Without
    // the wait, a change left uncleared would be reported as fast as the driver queues transfers.
    if (!d->status_fresh && now - d->status_answered_at < period) return;
    d->status_fresh = false;
    d->status_answered_at = now;
    u64 at = waiting.front();
    waiting.pop_front();
    trb_t t = read_trb(at);
    const u32 length = t.status & 0x1FFFF;
    const u32 sent = std::min<u32>(length, static_cast<u32>(bitmap_bytes(*d)));
    u64 buffer = static_cast<u64>(t.p1) << 32 | t.p0;
    for (u32 i = 0; i < sent; i++) *arch_phys_to_ptr(static_cast<u32>(buffer + i)) = static_cast<u8>(bitmap >> (8 * i));
    const u32 residue = length - sent;
    transfer_event(at, residue ? SHORT_PACKET : SUCCESS, residue, slot, s.endpoint_index);
}

// Transfers to a device no longer there (unplugged, behind a hub pulled
// out or reset, its port disabled) end with a transaction error, and its
// endpoint halts.
void fail_lost_transfers() {
    // May be called at any time and as often as wanted: after the first pass the rings are halted
    // and the queues empty, so a lost device does not produce the same event again.
    for (int slot = 1; slot < 256; slot++) {
        auto& s = active->slots[slot];
        if (!s.enabled || !s.addressed || device_in(slot)) continue;
        control_transfers(slot);
        if (!s.endpoint_index) continue;
        auto& waiting = active->pending_normal[ring_key(slot, s.endpoint_index)];
        // The endpoint halts at its first failed transfer, so that one alone gets an event. The
        // rest are dropped, and the driver must not wait for their completions.
        if (!waiting.empty()) transfer_event(waiting.front(), TRANSACTION_ERROR, 0, slot, s.endpoint_index);
        waiting.clear();
        active->endpoint_rings[ring_key(slot, s.endpoint_index)].halted = true;
    }
}

// What time does to a hub's ports: power comes good, a reset ends.
void hub_tick(usb_device_t& hub, u32 now) {
    for (int port = 1; port <= hub.hub.ports; port++) {
        hub_port_t& hp = hub.hub_ports[port - 1];
        // The moment a port's power comes good is also the moment its device becomes visible; a
        // device plugged in while the power was still rising connects here.
        if (hp.powered && !hp.power_good && now - hp.powered_at >= power_good_ticks(hub)) {
            hp.power_good = true;
            if (hp.occupied) hub_connect(hub, port);
        }
        if (hp.resetting && now - hp.reset_at >= 1) {
            hp.resetting = false;
            hp.change |= C_RESET;
            usb_device_t& d = hub.children[port - 1];
            // The driver is told that the reset is over and must look at the enable bit to see
            // that it failed. The count falls by one each time, so a driver that retries gets
            // through in the end.
            if (d.failed_resets > 0) {  // over, but the port stays disabled
                d.failed_resets--;
                hp.status &= static_cast<u16>(~P_RESET);
                hub_changed(hub);
                continue;
            }
            hp.status = (hp.status & ~(P_RESET | P_LINK)) | P_ENABLE | LINK_U0;
            d.default_state = true;
            d.reset_at = now;
            // If the device is itself a hub, its reset takes power and address from all that hangs
            // below it.
            reset_device(d);
            hub_changed(hub);
        }
        // Goes down the tree last, after this port's own changes, so a hub that was reset in this
        // tick is seen with its ports already without power.
        if (hp.occupied && hub.children[port - 1].is_hub) hub_tick(hub.children[port - 1], now);
    }
}

void hubs_tick() {
    // Ports move on first, then polls that have become due are answered, and transfers to devices
    // no longer reachable are ended at the close. The interrupt follows from the callback that
    // attach() installs.
    const u32 now = machine().ticks;
    for (auto& [port, d] : active->devices)
        if (d.is_hub) hub_tick(d, now);
    for (int slot = 1; slot < 256; slot++)
        if (active->slots[slot].enabled && active->slots[slot].endpoint_index) {
            usb_device_t* d = device_in(slot);
            if (d && d->is_hub) answer_status(slot);
        }
    fail_lost_transfers();
}

// ---- registers ---------------------------------------------------------------

// What a port shows with whatever is plugged into it, powered or not.
u32 port_status_for(int port, bool powered) {
    auto dev = active->devices.find(port);
    // An unpowered port hides its device. A high-speed device on a powered one gives power,
    // connect, connect change, speed 3 in bits 10-13 and link state 7, together 0x20EE1, and it
    // has to be reset before it is enabled.
    u32 sc = powered ? PP : 0;
    if (dev == active->devices.end() || !(sc & PP)) return sc | 5u << 5;  // RxDetect
    sc |= CCS | CSC | static_cast<u32>(dev->second.speed) << 10;
    return dev->second.speed == 4 ? sc | PED : sc | 7u << 5;  // USB 3 enables itself; USB 2 polls
}

void reset_controller() {
    // Forgets rings, slots and register values but not the devices plugged in: their ports show a
    // new connection. The ownership bits of the legacy capability also survive, as they do not
    // belong to the operational registers.
    auto& c = *active;
    c.usbcmd = 0;
    c.usbsts = 1 | 1u << 11;  // halted, not ready
    c.config = 0;
    c.iman = 0;
    c.erstsz = 0;
    c.crcr = c.dcbaap = c.erstba = c.erdp = 0;
    c.event_segment = 0;
    c.event_segment_size = 0;
    c.command_ring = {};
    c.endpoint_rings.clear();
    c.pending_normal.clear();
    for (auto& s : c.slots)
        if (s.enabled) s = {};  // a slot not enabled is already as new (Enable and Disable Slot clear it)
    for (int port = 1; port <= c.options.ports; port++)
        c.portsc[port - 1] = port_status_for(port, c.options.ports_powered);
    active->resetting = true;
    // The reset lasts for this many register reads, counted down in read_register, so a driver
    // that polls for its end comes through after a known number of looks.
    c.busy = c.options.busy_reads;
}

// Everything the controller needs from memory must be in place before it starts, as it would use
// these pointers at once. The checks run at the step from stopped to running, not on each write of
// the command register.
void check_before_running() {
    auto& c = *active;
    if ((c.config & 0xFF) == 0) fault("running with no slots enabled");
    if (c.command_ring.dequeue == 0) fault("running without a command ring");
    if (c.event_segment_size == 0) fault("running without an event ring");
    if (c.dcbaap == 0) fault("running without a device context array");
    if (c.options.scratchpads == 0) return;
    // Entry 0 of the device context array belongs to no slot. It points to a list of 8-byte page
    // addresses, one for each scratchpad page the capability registers ask for.
    u64 array = read64(c.dcbaap);
    check_aligned(array, 64, "scratchpad array");
    for (int i = 0; i < c.options.scratchpads && array; i++)
        check_aligned(read64(array + 8ull * i), 4096, "scratchpad");
}

void write_usbcmd(u32 value) {
    auto& c = *active;
    // Reset wins over whatever other bits the same write carries, the run bit included.
    if (value & 2) return reset_controller();
    if (c.busy && active->resetting) fault("command written while the controller resets");
    if ((value & 1) && !(c.usbcmd & 1)) check_before_running();
    c.usbcmd = value & 0xF;
    // With options.runs off the halted bit stays set, and a driver waiting for the controller to
    // start must give up by itself.
    if ((value & 1) && c.options.runs) {
        c.usbsts &= ~1u;
    } else {
        c.usbsts |= 1;
    }
}

void port_write(int port, u32 value) {
    auto& c = *active;
    u32 sc = c.portsc[port - 1];
    // Writing 1 to the enable bit disables a port, although it reads as 1 while enabled. A driver
    // that changes one bit of this register must therefore mask the enable bit, and the change
    // bits as well, since writing 1 clears those.
    if (value & PED) fault("port disabled by a write");
    sc &= ~(value & CHANGES);
    if (value & PP) {
        if (!(sc & PP)) {
            sc = port_status_for(port, true);  // powered: whatever is there connects
            // Stored without the change bits first, so that set_port sees the connection as new
            // and posts its event.
            c.portsc[port - 1] = sc & ~CHANGES;
            return set_port(port, sc);
        }
    } else if (sc & PP) {
        fault("port power switched off");
    }
    c.portsc[port - 1] = sc;
    if (!(value & PR) || !(sc & CCS)) return;
    c.port_resets[port]++;
    // Resetting a root port touches what is behind it: a hub there loses its configuration, and
    // the devices below it are lost to their slots. Their open transfers are ended before the
    // reset is announced.
    if (auto dev = c.devices.find(port); dev != c.devices.end()) {
        dev->second.reset_at = machine().ticks;
        dev->second.default_state = true;
        reset_device(dev->second);
        fail_lost_transfers();
    }
    // The port comes out enabled with its link state at 0 and the reset change set; the reset
    // completes within the write.
    u32 reset = (sc & ~(0xFu << 5)) | PED | PRC;
    // With reset_event off the bits are set but no event comes, so a driver gets on only if it
    // also polls the register.
    if (c.options.reset_event) return set_port(port, reset);
    c.portsc[port - 1] = reset;
}

void write_register(u32 offset, u32 value) {
    auto& c = *active;
    // Ranges come before the single registers because doorbells and ports are arrays. A doorbell
    // is 4 bytes, so an offset of 0x2008 is index 2.
    if (offset >= DB && offset < DB + 4 * 256) return doorbell((offset - DB) / 4, value);
    if (offset >= PORTS && offset < PORTS + 0x10u * static_cast<u32>(c.options.ports)) {
        if ((offset - PORTS) % 16 == 0) return port_write(static_cast<int>((offset - PORTS) / 16 + 1), value);
        return;
    }
    switch (offset) {
        case OP + 0x00: return write_usbcmd(value);
        // Writing 1 clears: the mask lets bits 2, 3, 4 and 10 be cleared this way, and the halted
        // and not-ready bits stay under the model's control.
        case OP + 0x04: c.usbsts &= ~(value & 0x41Cu); return;
        case OP + 0x18: c.crcr = (c.crcr & ~0xFFFFFFFFull) | value; return;
        // A 64-bit register arrives in two writes, and the model acts on the upper half. The lower
        // half has to be written first, or the ring starts at the old address; the other pointer
        // pairs work alike.
        case OP + 0x1C:
            if (running()) fault("command ring pointer written while running");
            c.crcr = static_cast<u64>(value) << 32 | (c.crcr & 0xFFFFFFFF);
            check_aligned(c.crcr & ~0x3Full, 64, "command ring");
            c.command_ring = {c.crcr & ~0x3Full, (c.crcr & 1) != 0, false};
            return;
        case OP + 0x30: c.dcbaap = (c.dcbaap & ~0xFFFFFFFFull) | value; return;
        case OP + 0x34:
            c.dcbaap = static_cast<u64>(value) << 32 | (c.dcbaap & 0xFFFFFFFF);
            return check_aligned(c.dcbaap, 64, "device context array");
        case OP + 0x38:
            if (running()) fault("slots enabled while running");
            if ((value & 0xFF) > static_cast<u32>(c.options.max_slots)) fault("more slots enabled than there are");
            c.config = value;
            return;
        case EXT + 0x10:
            // Bit 16 says that the firmware owns the controller and bit 24 that the system asks
            // for it. The driver sets the second and waits for the first to clear.
            c.legacy = (c.legacy & ~(1u << 16 | 1u << 24)) | (value & (1u << 16 | 1u << 24));
            if (!(c.legacy & 1u << 16)) active->releasing = false;  // overruled: nothing left to let go of
            if ((value & 1u << 24) && (c.legacy & 1u << 16) && c.options.firmware_lets_go) {
                active->releasing = true;
                // The firmware gives way either after a number of register reads or after a time
                // on the interval timer, whichever the options choose. At 1193 clocks a
                // millisecond, 5 ms come to 5965 clocks.
                c.busy = c.options.firmware_lets_go_ms ? 0 : c.options.busy_reads;
                c.release_at_clocks = machine().pit_clocks + c.options.firmware_lets_go_ms * 1193ull;
            }
            return;
        // The enable bits in the low half take the written value, while the top three are status
        // bits that a written 1 clears and a 0 leaves alone.
        case EXT + 0x14: c.legacy_control = (value & 0xE011u) | (c.legacy_control & 0xE0000000u & ~value); return;
        case RT + 0x20: c.iman = (c.iman & 1 & ~value) | (value & 2); return;  // pending: write 1 to clear
        case RT + 0x24: return;                                                // moderation
        case RT + 0x28: c.erstsz = value; return;
        case RT + 0x30: c.erstba = (c.erstba & ~0xFFFFFFFFull) | value; return;
        case RT + 0x34: {
            c.erstba = static_cast<u64>(value) << 32 | (c.erstba & 0xFFFFFFFF);
            check_aligned(c.erstba, 64, "event ring segment table");
            // The write of the table's address brings the event ring to life, so the table's size
            // and the dequeue pointer have to be set before it. The model reads the single table
            // entry now and takes later changes to it into account only if the address is written
            // again.
            if (c.erstsz != 1) fault("event ring segment table size not 1");
            if (c.erdp == 0) fault("event ring dequeue pointer not set before the table");
            c.event_segment = read64(c.erstba);
            c.event_segment_size = read32(c.erstba + 8) & 0xFFFF;
            check_aligned(c.event_segment, 64, "event ring");
            if (c.event_segment_size < 16 || c.event_segment_size > 4096) fault("event ring size out of range");
            c.event_enqueue = 0;
            c.event_cycle = true;
            return;
        }
        case RT + 0x38:  // handler busy (bit 3): write 1 to clear
            c.erdp = (c.erdp & ~0xFFFFFFFFull) | (value & ~8u) | (c.erdp & 8 & ~static_cast<u64>(value));
            return;
        case RT + 0x3C: {
            c.erdp = static_cast<u64>(value) << 32 | (c.erdp & 0xFFFFFFFF);
            // Checked at the upper half, when the address is complete. The low four bits are flags
            // and are left out of the comparison.
            u64 at = c.erdp & ~0xFull;
            if (c.event_segment_size && (at < c.event_segment || at >= c.event_segment + 16ull * c.event_segment_size))
                fault("event ring dequeue pointer outside the ring");
            return;
        }
        default: fault("write to a register that takes none");
    }
}

u32 read_register(u32 offset) {
    auto& c = *active;
    // Each register read is a step of waiting. With busy at 3, the third read brings it to 0 and
    // already returns the finished state.
    if (c.busy > 0 && --c.busy == 0) {
        if (active->resetting) c.usbsts &= ~(1u << 11);
        if (active->releasing) c.legacy &= ~(1u << 16), c.firmware_let_go = true;
        active->resetting = active->releasing = false;
    }
    // The timed variant looks at the interval timer's clocks, which move as the driver's wait
    // latches the timer. It needs a register read to take effect, and the driver's polling
    // supplies it.
    if (c.releasing && c.options.firmware_lets_go_ms && machine().pit_clocks >= c.release_at_clocks) {
        c.legacy &= ~(1u << 16);
        c.firmware_let_go = true;
        c.releasing = false;
    }
    if (offset >= PORTS && offset < PORTS + 0x10u * static_cast<u32>(c.options.ports))
        return (offset - PORTS) % 16 == 0 ? c.portsc[(offset - PORTS) / 16] : 0;
    switch (offset) {
        case 0x00: return OP | 0x0110u << 16;
        case 0x04: return static_cast<u32>(c.options.max_slots) | 1u << 8 | static_cast<u32>(c.options.ports) << 24;
        case 0x08: {
            // The count is split in two five-bit fields, the upper part at bit 21 and the lower at
            // bit 27: 33 pages give 1 in both, 0x08200000.
            u32 n = static_cast<u32>(c.options.scratchpads);
            return (n >> 5) << 21 | (n & 0x1F) << 27;
        }
        // The extended capabilities are located in units of 4 bytes, so 0x800 is given as 0x200,
        // next to the context size bit.
        case 0x10: return (c.options.context_64 ? 4u : 0u) | (EXT / 4) << 16;
        case 0x14: return DB;
        case 0x18: return RT;
        // The reset bit is not stored; it reads as set for as long as the reset lasts, which is
        // what a driver polls.
        case OP + 0x00: return c.usbcmd | (active->resetting ? 2u : 0u);
        case OP + 0x04: return c.usbsts;
        case OP + 0x08: return 1;                    // 4 KiB pages
        case OP + 0x18: return running() ? 8u : 0u;  // command ring running
        case OP + 0x38: return c.config;
        // A supported-protocol capability first, for the walk to step over.
        case EXT + 0x00: return 2u | 4u << 8 | 0x0200u << 16;
        case EXT + 0x04: return 0x20425355;  // "USB "
        case EXT + 0x08: return 1u | static_cast<u32>(c.options.ports) << 8;
        // Capability 1 is the legacy one. Its next field is 0, which ends the list.
        case EXT + 0x10: return 1u | c.legacy;
        case EXT + 0x14: return c.legacy_control;
        case RT + 0x20: return c.iman;
        case RT + 0x28: return c.erstsz;
        case RT + 0x38: return static_cast<u32>(c.erdp);
        case RT + 0x3C: return static_cast<u32>(c.erdp >> 32);
        default: return 0;
    }
}

std::vector<u8> cat(std::initializer_list<std::vector<u8>> parts) {
    std::vector<u8> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Describes a boot-interface HID with one endpoint. The protocol byte is what tells a keyboard, 1,
// from a mouse, 2.
std::vector<u8> interface(u8 number, u8 protocol) { return {9, 4, number, 0, 1, 3, 1, protocol, 0}; }
std::vector<u8> hid() { return {9, 0x21, 0x11, 0x01, 0, 1, 0x22, 63, 0}; }
std::vector<u8> endpoint(u8 number, u8 interval) { return {7, 5, static_cast<u8>(0x80 | number), 3, 8, 0, interval}; }

// The total length counts these 9 bytes too, so it has to be computed from the body: a single
// keyboard has 9 + 9 + 7 bytes after the header, 34 in all.
std::vector<u8> configuration(std::vector<u8> body, u8 interfaces) {
    u16 total = static_cast<u16>(9 + body.size());
    return cat({{9, 2, static_cast<u8>(total), static_cast<u8>(total >> 8), interfaces, 1, 0, 0xA0, 50}, body});
}

std::vector<u8> device_descriptor(u8 speed, u8 device_class) {
    u8 packet = speed == 2 ? 8 : speed == 4 ? 9 : 64;  // a super-speed device gives a power of two
    return {18, 1, 0x00, 0x02, device_class, 0, 0, packet, 0x27, 0x06, 0x01, 0x00, 0, 1, 0, 0, 0, 1};
}

}  // namespace

usb_device_t boot_keyboard(u8 speed, u8 endpoint_number, u8 interval, bool composite) {
    usb_device_t d;
    d.speed = speed;
    d.device_descriptor = device_descriptor(speed, 0);
    // In the composite form a mouse interface comes first and uses endpoint 1, so the keyboard
    // becomes interface 1 and needs an `endpoint_number` other than 1. A driver that looks only at
    // the first interface misses it.
    auto keyboard = cat({interface(composite ? 1 : 0, 1), hid(), endpoint(endpoint_number, interval)});
    d.configuration = composite ? configuration(cat({interface(0, 2), hid(), endpoint(1, interval), keyboard}), 2)
                                : configuration(keyboard, 1);
    return d;
}

// Puts the keyboard behind any number of other interfaces, 16 bytes each, to make the
// configuration long: with 20 of them it has 9 + 320 + 25 = 354 bytes, more than one byte of the
// length field can hold.
usb_device_t composite_keyboard(int interfaces_before) {
    usb_device_t d = boot_keyboard();
    std::vector<u8> body;
    for (int n = 0; n < interfaces_before; n++) {  // vendor-specific, a bulk endpoint each
        const std::vector<u8> other = {9, 4, static_cast<u8>(n), 0, 1, 0xFF, 0, 0, 0, 7, 5, 0x82, 2, 0, 2, 0};
        body.insert(body.end(), other.begin(), other.end());
    }
    const auto keyboard = cat({interface(static_cast<u8>(interfaces_before), 1), hid(), endpoint(1, 10)});
    body.insert(body.end(), keyboard.begin(), keyboard.end());
    d.configuration = configuration(body, static_cast<u8>(interfaces_before + 1));
    return d;
}

usb_device_t boot_mouse() {
    usb_device_t d;
    d.device_descriptor = device_descriptor(3, 0);
    d.configuration = configuration(cat({interface(0, 2), hid(), endpoint(1, 10)}), 1);
    return d;
}

usb_device_t usb_hub(const hub_options_t& o) {
    usb_device_t d;
    d.speed = o.speed;
    d.is_hub = true;
    d.hub = o;
    // Both arrays have one entry per port from the start and are indexed by port - 1. An empty
    // port has an entry as well, and its `occupied` flag stays false.
    d.hub_ports.assign(static_cast<size_t>(o.ports), hub_port_t{});
    d.children.resize(static_cast<size_t>(o.ports));
    const u8 status_bytes = static_cast<u8>((o.ports + 1 + 7) / 8);
    // Full speed (as QEMU's): 8-byte packets on endpoint 0, polled every
    // 255 ms; high speed with one TT or one per port (alternate setting 1),
    // every 256 ms; SuperSpeed, with the endpoint's companion.
    const u8 protocol = o.speed == 3 ? (o.multi_tt ? 2 : 1) : o.speed == 4 ? 3 : 0;
    const u8 packet = o.speed == 1 ? 8 : o.speed == 4 ? 9 : 64;
    const u8 usb_low = o.speed == 1 ? 0x10 : 0x00, usb_high = o.speed == 4 ? 3 : o.speed == 1 ? 1 : 2;
    d.device_descriptor = {18, 1, usb_low, usb_high, 9, 0, protocol, packet, 0x09, 0x04, 0xAA, 0x55, 1, 1, 0, 0, 0, 1};
    const u8 interval = o.speed == 1 ? 255 : 12;
    auto hub_interface = [&](u8 alternate, u8 iface_protocol) {
        return cat({{9, 4, 0, alternate, 1, 9, 0, iface_protocol, 0}, {7, 5, 0x81, 3, status_bytes, 0, interval}});
    };
    // A multi-TT hub offers the same interface twice, first with one translator and then, as
    // alternate setting 1, with one for each port. It still counts as a single interface, so the
    // driver has to select the second with SET_INTERFACE.
    std::vector<u8> body = hub_interface(0, o.speed == 3 && o.multi_tt ? 1 : 0);
    if (o.speed == 3 && o.multi_tt) body = cat({body, hub_interface(1, 2)});
    if (o.speed == 4) body = cat({body, {6, 0x30, 0, 0, status_bytes, 0}});
    d.configuration = configuration(body, 1);
    d.configuration[7] = 0xE0;  // self-powered, remote wake-up
    return d;
}

usb_device_t& usb_device_t::plug(int port, usb_device_t device) {
    // Builds a tree before it is attached to a controller: there are no ids and no events yet, as
    // xhci_t::plug hands out ids for the whole tree. The reference returned is the device in its
    // place, so another hub can be filled in turn.
    hub_ports[static_cast<size_t>(port - 1)].occupied = true;
    return children[static_cast<size_t>(port - 1)] = std::move(device);
}

u32 xhci_t::pci_command() const {
    // Read from the configuration space at each call, so interrupt_asserted notices at once when
    // the driver changes the interrupt-disable bit.
    auto f = machine().pci.find(pci_key(options.bus, options.device, options.function));
    return f == machine().pci.end() ? 0 : static_cast<u32>(f->second[4] | f->second[5] << 8);
}

// The registers' callbacks select the controller for the access, and give
// the one selected before back: an access may come from a test's call into
// the other one.
template <typename F>
auto on(xhci_t* hc, F f) {
    xhci_t* was = active;
    active = hc;
    // A destructor restores the pointer because f() may leave by its return value or by an
    // exception, such as those thrown when the machine halts.
    struct back_t {
        xhci_t* to;
        ~back_t() { active = to; }
    } back{was};
    return f();
}

void xhci_t::attach(const xhci_options_t& o) {
    active = this;
    *this = xhci_t{};
    active->options = o;
    active->portsc.assign(static_cast<size_t>(o.ports), 0);
    // Brings the registers and ports to their reset values. The lines after it end that reset at
    // once, so the controller starts out halted but ready, and a reset the driver asks for is the
    // first one that takes time.
    reset_controller();
    active->busy = 0;
    active->resetting = active->releasing = false;
    active->usbsts = 1;
    if (o.firmware_owned) {
        active->legacy = 1u << 16;
        active->legacy_control = 0xE011u;  // the firmware's SMIs on
    }
    std::array<u8, 256> config{};
    const u8 head[] = {0x36, 0x1B, 0x0D, 0x00, 0x06, 0x00, 0x10, 0x00, 0x01, 0x30, 0x03, 0x0C};
    std::memcpy(config.data(), head, sizeof(head));  // vendor, device, command, status, class
    // Each controller's registers follow the previous one's: the second lies 0x4000 above the
    // first.
    const u32 base = XHCI_BASE + static_cast<u32>(this - fleet) * SIZE;
    u32 bar = base | 4;  // 64-bit memory
    std::memcpy(&config[0x10], &bar, 4);
    std::memcpy(&config[0x14], &o.bar_high, 4);
    config[0x3C] = o.irq_line;
    config[0x3D] = 1;  // pin A
    if (o.msi_enabled) {
        config[0x06] |= 0x10;  // a capability list
        config[0x34] = 0x50;
        const u8 msi[] = {0x05, 0x70, 0x81, 0x00}, msix[] = {0x11, 0x00, 0x07, 0x80};  // ID, next, enabled
        std::memcpy(&config[0x50], msi, 4);
        std::memcpy(&config[0x70], msix, 4);
    }
    if (o.intel_switchable) {
        const u8 intel[] = {0x86, 0x80, 0x31, 0x8C};
        std::memcpy(config.data(), intel, 4);
        std::memcpy(&config[XUSB2PRM], &INTEL_USB2_PORTS, 4);
        std::memcpy(&config[USB3PRM], &INTEL_USB3_PORTS, 4);
    }
    machine().pci[pci_key(o.bus, o.device, o.function)] = config;
    if (o.bridge_closed) {
        std::array<u8, 256> bridge{};
        const u8 head[] = {0x86, 0x80, 0x10, 0x1C, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x04, 0x06, 0x00, 0x00, 0x01};
        std::memcpy(bridge.data(), head, sizeof(head));  // class 0x0604, header type 1, everything off
        bridge[0x19] = o.bus;                            // secondary
        bridge[0x1A] = o.bus;                            // subordinate
        machine().pci[pci_key(0, BRIDGE_DEVICE, 0)] = bridge;
    }
    const mmio_region_t registers{base, SIZE,
                                  [this](u32 offset) { return on(this, [&] { return read_register(offset); }); },
                                  [this](u32 offset, u32 value) { on(this, [&] { write_register(offset, value); }); }};
    // A BAR above 4 GiB cannot be reached through a 32-bit address, so its registers become
    // visible only once the driver has had them mapped.
    if (o.bar_high == 0)
        machine().mmio.push_back(registers);
    else
        machine().mmio_above_4g.push_back({static_cast<u64>(o.bar_high) << 32 | base, registers});
    machine().bar0_size[pci_key(o.bus, o.device, o.function)] = SIZE;
    void* memory;
    size_t size;
    xhci_test_memory(&memory, &size);
    map_phys(XHCI_DMA_PHYS, memory, size);
    // Keyed by the controller, so attaching it again replaces its callback. The interrupt comes
    // last, when all events of the tick are in the ring.
    machine().after_tick[this] = [this] {
        on(this, [&] {
            hubs_tick();
            interrupt_if_asserted();
        });
    };
}

xhci_t& xhci(int index) { return fleet[index]; }

void xhci_t::plug(int port, usb_device_t device) {
    active = this;
    give_ids(device);
    device.default_state = device.speed == 4;  // a SuperSpeed link comes up on its own
    devices[port] = std::move(device);
    // On an unpowered port the device waits unseen until the driver switches power on in
    // port_write. Change bits already set are kept, so a connect change the driver has not yet
    // cleared does not post a second event.
    if (portsc[port - 1] & PP) set_port(port, port_status_for(port, true) | (portsc[port - 1] & CHANGES));
    interrupt_if_asserted();
}

void xhci_t::plug(const std::string& path, usb_device_t device) {
    active = this;
    std::vector<int> ports = parse_path(path);
    if (ports.size() == 1) return plug(ports[0], std::move(device));
    const int port = ports.empty() ? 0 : ports.back();
    if (!ports.empty()) ports.pop_back();
    usb_device_t* hub = find_device(ports);
    if (!hub || !hub->is_hub || port < 1 || port > hub->hub.ports)
        return fault("test: no hub port at " + path + " to plug into");
    if (usb3(*hub) != (device.speed == 4) || (hub->speed == 1 && device.speed == 3))
        return fault("test: a device at " + path + " its hub cannot carry at its speed");
    give_ids(device);
    device.default_state = false;
    hub->hub_ports[port - 1].occupied = true;
    hub->children[port - 1] = std::move(device);
    // If the port has no good power yet, the device is in place but shows itself later, when the
    // power comes good.
    if (hub->hub_ports[port - 1].power_good) hub_connect(*hub, port);
    interrupt_if_asserted();
}

void xhci_t::unplug(int port) {
    active = this;
    // The device goes first, so that fail_lost_transfers no longer finds it. The port's event is
    // posted before the transfer errors, and the driver learns of the loss in that order.
    devices.erase(port);
    set_port(port, (portsc[port - 1] & (PP | CHANGES)) | CSC | 5u << 5);
    fail_lost_transfers();
    interrupt_if_asserted();
}

void xhci_t::unplug(const std::string& path) {
    active = this;
    std::vector<int> ports = parse_path(path);
    if (ports.size() == 1) return unplug(ports[0]);
    const int port = ports.empty() ? 0 : ports.back();
    if (!ports.empty()) ports.pop_back();
    usb_device_t* hub = find_device(ports);
    if (!hub || !hub->is_hub || port < 1 || port > hub->hub.ports || !hub->hub_ports[port - 1].occupied) return;
    hub->hub_ports[port - 1].occupied = false;
    // The entry becomes a blank device and stays in the array, which keeps the numbering of the
    // other ports.
    hub->children[port - 1] = usb_device_t{};
    if (hub->hub_ports[port - 1].power_good) hub_disconnect(*hub, port);
    fail_lost_transfers();
    interrupt_if_asserted();
}

usb_device_t* xhci_t::device(const std::string& path) {
    active = this;
    return find_device(parse_path(path));
}

hub_port_t* xhci_t::hub_port(const std::string& path) {
    active = this;
    std::vector<int> ports = parse_path(path);
    if (ports.size() < 2) return nullptr;
    const int port = ports.back();
    ports.pop_back();
    usb_device_t* hub = find_device(ports);
    if (!hub || !hub->is_hub || port < 1 || port > hub->hub.ports) return nullptr;
    return &hub->hub_ports[port - 1];
}

int xhci_t::slot_of(const std::string& path) const {
    // A const query, so it puts the selected controller back when done; the const_cast is needed
    // just to point `active` at this object.
    xhci_t* was = active;
    active = const_cast<xhci_t*>(this);
    const usb_device_t* d = find_device(parse_path(path));
    int slot = d ? slot_of_device(*d) : 0;
    active = was;
    return slot;
}

int xhci_t::enabled_slots() const {
    int n = 0;
    for (const auto& s : slots) n += s.enabled;
    return n;
}

void xhci_t::report(int port, const report_t& r) { report(std::to_string(port), r); }

void xhci_t::report(const std::string& path, const report_t& r) {
    active = this;
    if (!device(path)) return;
    report_unannounced(path, r);
    interrupt_if_asserted();
}

void xhci_t::report_unannounced(int port, const report_t& r) { report_unannounced(std::to_string(port), r); }

void xhci_t::report_unannounced(const std::string& path, const report_t& r) {
    active = this;
    usb_device_t* d = device(path);
    if (!d) return;
    d->reports.push_back(r);
    // The report is queued first and then offered to the device's slot. Without a transfer waiting
    // it stays queued for the driver's next one. The events are posted without an interrupt, which
    // then comes with the next tick or the next call that raises one.
    for (int slot = 1; slot < 256; slot++)
        if (slots[slot].enabled && slots[slot].device_id == d->id && slots[slot].endpoint_index) complete_reports(slot);
}

void xhci_t::post(u32 parameter_low, u32 parameter_high, u32 status, u32 control) {
    active = this;
    // Puts an event of the test's own making on the ring, such as one the driver does not expect.
    // The ring still supplies the cycle bit, so the driver takes it as genuine; no interrupt is
    // raised here.
    post_event(parameter_low, parameter_high, status, control);
}

void xhci_t::post_stale(u32 parameter_low, u32 parameter_high, u32 status, u32 control) {
    active = this;
    if (event_segment_size == 0) return;
    u64 at = event_segment + 16ull * event_enqueue;
    write32(at, parameter_low);
    write32(at + 4, parameter_high);
    write32(at + 8, status);
    // The opposite cycle bit marks the entry as left over from an earlier round, and the ring does
    // not move on. A driver that checks the bit stops in front of it, and the next real event
    // overwrites it.
    write32(at + 12, (control & ~CYCLE) | (event_cycle ? 0 : CYCLE));
}

bool xhci_t::interrupt_asserted() const {
    // Four conditions have to meet: pending and enabled in the interrupter, interrupts enabled in
    // the command register, and the interrupt-disable bit clear in PCI configuration space.
    return (iman & 1) && (iman & 2) && (usbcmd & 4) && !(pci_command() & 1u << 10);
}

// The line is level-triggered: while the controller holds it and it is
// open, the interrupt comes back the moment the handler returns. A driver
// that leaves it held never gets the processor back; past a bound, a fault.
void xhci_t::interrupt_if_asserted() {
    constexpr int STORM = 1000;
    // A masked line ends the loop with the interrupt still pending, and a later call delivers it
    // once the line is open. A line number above 15 reaches no controller and raises nothing.
    for (int again = 0; interrupt_asserted() && options.irq_line <= 15 && !irq_masked(options.irq_line); again++) {
        if (again == STORM) {
            faults.push_back("the line stays asserted after " + std::to_string(STORM) + " interrupts in a row");
            return;
        }
        interrupts_raised++;
        raise_irq(options.irq_line);
    }
}

int xhci_t::events_unread() const {
    if (event_segment_size == 0) return 0;
    u32 read = static_cast<u32>(((erdp & ~0xFull) - event_segment) / 16);
    // The size is added before subtracting so that a wrapped ring does not go negative: in 16
    // entries, with the next event at 2 and the driver at 14, it gives (2 + 16 - 14) % 16 = 4.
    // What counts is the dequeue pointer the driver wrote back, not what it has looked at.
    return static_cast<int>((event_enqueue + event_segment_size - read) % event_segment_size);
}

int xhci_t::reports_waiting(int port) const { return reports_waiting(std::to_string(port)); }

int xhci_t::reports_waiting(const std::string& path) const {
    // Counts transfers that wait for a report, not reports that wait for a transfer: it tells
    // whether the driver is listening. The slot is recovered from the ring's key by dividing by
    // 32.
    int n = 0;
    for (const auto& [key, waiting] : pending_normal)
        if (slots[key / 32].path == path) n += static_cast<int>(waiting.size());
    return n;
}

void xhci_t::halt_reports(int port, u32 code) { halt_reports(std::to_string(port), code); }

void xhci_t::halt_reports(const std::string& path, u32 code) {
    active = this;
    usb_device_t* d = device(path);
    if (!d) return;
    for (int slot = 1; slot < 256; slot++) {
        auto& s = slots[slot];
        if (!s.enabled || s.device_id != d->id || !s.endpoint_index) continue;
        auto& waiting = pending_normal[ring_key(slot, s.endpoint_index)];
        if (waiting.empty()) continue;
        // The ring halts for every code, but a stall also halts the device's own endpoint. After a
        // stall the driver needs CLEAR_FEATURE as well as Reset Endpoint; after another error the
        // latter and a new dequeue pointer are enough. With no transfer waiting there is nothing
        // to fail, and the slot is passed over.
        endpoint_rings[ring_key(slot, s.endpoint_index)].halted = true;
        if (code == STALL) d->endpoint_halted = true;
        transfer_event(waiting.front(), code, 0, slot, s.endpoint_index);
        waiting.clear();
    }
    interrupt_if_asserted();
}

}  // namespace fake
