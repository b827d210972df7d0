#include "sharing.h"

#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "fake_arch.h"
#include "sharing_allow_list.h"

// The kernel's variables (kernel_state.ld); absent where nothing put them
// in a block of their own, and then nothing is traced.
extern "C" [[gnu::weak]] u8 qos_kernel_state_begin[], qos_kernel_state_end[];

namespace fake::sharing {

std::function<void(const finding_t&)> on_finding;

namespace {

constexpr int MAX_DEPTH = 16;
constexpr int8_t NONE_IN_HANDLER = -1, NONE_INTERRUPTIBLE = MAX_DEPTH;

// What one byte of the kernel's variables has seen: the deepest handler
// that read it and that wrote it, the shallowest interruptible code that
// read it and that wrote it (unannotated), with a place for each.
struct byte_t {
    int8_t handler_read = NONE_IN_HANDLER, handler_write = NONE_IN_HANDLER;
    int8_t open_read = NONE_INTERRUPTIBLE, open_write = NONE_INTERRUPTIBLE;
    bool reported = false;
    const void *handler_read_at = nullptr, *handler_write_at = nullptr;
    const void *open_read_at = nullptr, *open_write_at = nullptr;
};

struct state_t {
    std::vector<byte_t> bytes;
    // The word announced at each depth, until the next access there.
    uintptr_t announced[MAX_DEPTH] = {};
    std::vector<std::string> allowed_seen;
    std::vector<uintptr_t> variables_reported;
    long traced = 0;
};

// Built on first use: the kernel's constructors, if any, may trace
// accesses before this file's globals are constructed.
state_t& state() {
    static state_t s;
    return s;
}

// ---- Names, from the program's own symbol table -------------------------------

struct symbol_t {
    uintptr_t address;
    size_t size;
    std::string name;
};

// Where the program was loaded: symbol values are relative to it.
uintptr_t load_base() {
    uintptr_t base = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            *static_cast<uintptr_t*>(out) = info->dlpi_addr;
            return 1;  // the first object is the program
        },
        &base);
    return base;
}

// Every defined symbol with a size, demangled, sorted by address. nm sees
// file-local variables too, which dladdr would not.
const std::vector<symbol_t>& symbols() {
    static const std::vector<symbol_t> table = [] {
        std::vector<symbol_t> out;
        char exe[4096] = {};
        if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return out;
        const std::string command = std::string("nm -C -S --defined-only '") + exe + "' 2>/dev/null";
        FILE* nm = popen(command.c_str(), "r");
        if (!nm) return out;
        const uintptr_t base = load_base();
        char line[4096];
        while (fgets(line, sizeof line, nm)) {
            uintptr_t address, size;
            char type;
            int name_at = 0;
            if (sscanf(line, "%" SCNxPTR " %" SCNxPTR " %c %n", &address, &size, &type, &name_at) != 3 || !name_at)
                continue;
            std::string name = line + name_at;
            name.erase(name.find_last_not_of('\n') + 1);
            out.push_back({base + address, size, name});
        }
        pclose(nm);
        std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.address < b.address; });
        return out;
    }();
    return table;
}

const symbol_t* symbol_at(uintptr_t address) {
    const auto& table = symbols();
    auto after = std::upper_bound(table.begin(), table.end(), address,
                                  [](uintptr_t a, const symbol_t& s) { return a < s.address; });
    if (after == table.begin()) return nullptr;
    const symbol_t& s = *std::prev(after);
    return address < s.address + s.size ? &s : nullptr;
}

std::string function_at(const void* pc) {
    const symbol_t* s = symbol_at(reinterpret_cast<uintptr_t>(pc));
    return s ? s->name : "?";
}

// ---- Findings -----------------------------------------------------------------

bool allowed(const std::string& variable) {
    return std::any_of(std::begin(allow_list), std::end(allow_list),
                       [&](const allowed_t& a) { return variable == a.variable; });
}

// The pair that makes the byte shared: a handler deeper than interruptible
// code, one of them writing. Returns false if there is none.
bool shared_pair(const byte_t& b, side_t& handler, side_t& interrupted) {
    auto pair = [&](int8_t h, const void* h_at, bool h_write, int8_t o, const void* o_at, bool o_write) {
        if (h <= o) return false;
        handler = {h_write, h, function_at(h_at)};
        interrupted = {o_write, o, function_at(o_at)};
        return true;
    };
    return pair(b.handler_write, b.handler_write_at, true, b.open_read, b.open_read_at, false) ||
           pair(b.handler_write, b.handler_write_at, true, b.open_write, b.open_write_at, true) ||
           pair(b.handler_read, b.handler_read_at, false, b.open_write, b.open_write_at, true);
}

void report(uintptr_t address, const byte_t& b) {
    finding_t f;
    if (!shared_pair(b, f.handler, f.interrupted)) return;
    const symbol_t* variable = symbol_at(address);
    const uintptr_t start = variable ? variable->address : address;
    auto& reported = state().variables_reported;
    if (std::find(reported.begin(), reported.end(), start) != reported.end()) return;
    reported.push_back(start);
    char unnamed[64];
    snprintf(unnamed, sizeof unnamed, "kernel state +0x%zx",
             static_cast<size_t>(address - reinterpret_cast<uintptr_t>(qos_kernel_state_begin)));
    f.variable = variable ? variable->name : unnamed;
    f.offset = address - start;
    if (allowed(f.variable)) {
        state().allowed_seen.push_back(f.variable);
        return;
    }
    if (on_finding) return on_finding(f);
    fprintf(stderr, "sharing: %s\n", describe(f).c_str());
    abort();
}

void record(const void* pointer, size_t width, bool write, const void* pc) {
    const auto address = reinterpret_cast<uintptr_t>(pointer);
    const auto begin = reinterpret_cast<uintptr_t>(qos_kernel_state_begin);
    const auto end = reinterpret_cast<uintptr_t>(qos_kernel_state_end);
    if (address < begin || address >= end) return;  // the stack, the tests' memory
    state_t& s = state();
    s.traced++;
    const int depth = std::min(handler_depth(), MAX_DEPTH - 1);
    const bool annotated = s.announced[depth] == address;
    s.announced[depth] = 0;
    // A handler's own work is what runs with interrupts off inside it; what
    // it starts with interrupts back on (a program) is interruptible code,
    // at that depth.
    const bool in_handler = depth > 0 && !machine().interrupts_enabled;
    const bool interruptible = machine().interrupts_enabled && !annotated;
    if (!in_handler && !interruptible) return;
    if (s.bytes.empty()) s.bytes.resize(end - begin);
    for (uintptr_t a = address; a < std::min(address + width, end); a++) {
        byte_t& b = s.bytes[a - begin];
        int8_t& handler = write ? b.handler_write : b.handler_read;
        int8_t& open = write ? b.open_write : b.open_read;
        if (in_handler && depth > handler) {
            handler = static_cast<int8_t>(depth);
            (write ? b.handler_write_at : b.handler_read_at) = pc;
        }
        if (interruptible && depth < open) {
            open = static_cast<int8_t>(depth);
            (write ? b.open_write_at : b.open_read_at) = pc;
        }
        side_t unused;
        if (!b.reported && shared_pair(b, unused, unused)) {
            b.reported = true;
            report(a, b);
        }
    }
}

}  // namespace

std::string describe(const finding_t& f) {
    auto side = [](const side_t& s) {
        return std::string(s.write ? "written" : "read") + " by " + s.function + " at depth " + std::to_string(s.depth);
    };
    return f.variable + " (byte " + std::to_string(f.offset) + ") " + side(f.handler) + " in a handler, " +
           side(f.interrupted) + " with interrupts on, unannotated";
}

const std::vector<std::string>& allowed_seen() { return state().allowed_seen; }

long traced_accesses() { return state().traced; }

void forget() {
    state_t& s = state();
    s.bytes.assign(s.bytes.size(), byte_t{});
    std::fill(std::begin(s.announced), std::end(s.announced), 0);
    s.allowed_seen.clear();
    s.variables_reported.clear();
    s.traced = 0;
}

void announce(const volatile void* word) {
    state().announced[std::min(handler_depth(), MAX_DEPTH - 1)] = reinterpret_cast<uintptr_t>(word);
}

}  // namespace fake::sharing

// clang's -fsanitize-coverage=trace-loads,trace-stores calls these before
// each load and store of the code it instruments, with the address.
#define TRACE(width, type)                                                   \
    extern "C" void __sanitizer_cov_load##width(type* p) {                   \
        fake::sharing::record(p, width, false, __builtin_return_address(0)); \
    }                                                                        \
    extern "C" void __sanitizer_cov_store##width(type* p) {                  \
        fake::sharing::record(p, width, true, __builtin_return_address(0));  \
    }
TRACE(1, uint8_t)
TRACE(2, uint16_t)
TRACE(4, uint32_t)
TRACE(8, uint64_t)
TRACE(16, __int128)
#undef TRACE

// The tracing comes with clang's 8-bit edge counters (it cannot be asked for
// alone), whose table the program is told of; libFuzzer, where linked,
// has its own use for them.
extern "C" [[gnu::weak]] void __sanitizer_cov_8bit_counters_init(uint8_t*, uint8_t*) {}
