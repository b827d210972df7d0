// libFuzzer harness for the USB boot keyboard's report decoder: the input is
// a run of steps of 9 bytes, ticks gone by (0-255) and a report. Between
// reports the decoder gets a repeat call every tick, as the timer gives it.
// The scan codes that come out are read back as a PS/2 keyboard's stream,
// and must tell exactly the keys the reports hold:
//
// - the stream parses: every 0xE0 has its code, Print Screen and Pause come
//   whole, and nothing is left half-sent at the end of a step;
// - no key goes up that is not down; within a report, every release comes
//   before every press;
// - after a report is taken, the keys down in the stream are the report's;
//   each key sends what it sends alone (learnt from a fresh decoder at
//   start), whatever else is in the report;
// - a report with a roll-over error in it is refused and sends nothing;
// - between reports only the newest key repeats, while it is down, not
//   before 50 ticks after its press, nor within 10 ticks of its last repeat.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "boot_report.h"

namespace {

// A key as the stream names it: its last code without the break bit, plus
// 0x100 behind 0xE0; Print Screen and Pause have names of their own.
constexpr int PRINT_SCREEN = 0x1000, PAUSE = 0x1001;

struct event_t {
    int key;
    bool make;
};

[[noreturn]] void fail(const char* what, int detail = 0) {
    std::fprintf(stderr, "boot_report_fuzz: %s (%d)\n", what, detail);
    std::abort();
}

std::vector<event_t> parse(const std::vector<uint8_t>& codes) {
    static const uint8_t pause[] = {0xE1, 0x1D, 0x45, 0xE1, 0x9D, 0xC5};
    std::vector<event_t> out;
    for (size_t i = 0; i < codes.size();) {
        uint8_t c = codes[i];
        if (c == 0xE1) {
            if (i + 6 > codes.size() || std::memcmp(&codes[i], pause, 6) != 0) fail("broken Pause sequence");
            out.push_back({PAUSE, true});
            i += 6;
        } else if (c == 0xE0) {
            if (i + 1 >= codes.size()) fail("0xE0 without its code");
            uint8_t k = codes[i + 1];
            if (k == 0x2A || k == 0xB7) {
                uint8_t want = k == 0x2A ? 0x37 : 0xAA;
                if (i + 3 >= codes.size() || codes[i + 2] != 0xE0 || codes[i + 3] != want) fail("broken Print Screen");
                out.push_back({PRINT_SCREEN, k == 0x2A});
                i += 4;
            } else {
                out.push_back({0x100 | (k & 0x7F), (k & 0x80) == 0});
                i += 2;
            }
        } else {
            out.push_back({c & 0x7F, (c & 0x80) == 0});
            i += 1;
        }
    }
    return out;
}

std::vector<uint8_t> drain(scan_fifo_t& fifo) {
    std::vector<uint8_t> out;
    while (!scan_fifo_empty(fifo)) out.push_back(scan_fifo_take(fifo));
    return out;
}

// What each usage (and each modifier, as 0xE0 + bit) sends alone, and which
// usages are roll-over errors: learnt from fresh decoders once.
struct keymap_t {
    int key[256];  // -1: sends nothing
    bool error[256];
};

keymap_t learn() {
    keymap_t map{};
    for (int u = 0; u < 256; u++) {
        boot_keys_t keys{};
        scan_fifo_t fifo{};
        boot_report_t r{};
        if (u >= 0xE0) {
            r.modifiers = static_cast<uint8_t>(1u << (u - 0xE0));
        } else {
            r.keys[0] = static_cast<uint8_t>(u);
        }
        map.error[u] = !boot_report_take(keys, r, 0, fifo);
        std::vector<event_t> e = parse(drain(fifo));
        if (e.size() > 1 || (e.size() == 1 && !e[0].make)) fail("a key alone sends more than its make", u);
        map.key[u] = e.empty() ? -1 : e[0].key;
    }
    return map;
}

std::set<int> keys_of(const keymap_t& map, const boot_report_t& r) {
    std::set<int> down;
    for (int bit = 0; bit < 8; bit++)
        if (r.modifiers >> bit & 1) down.insert(map.key[0xE0 + bit]);
    for (uint8_t u : r.keys)  // modifiers count only in their byte
        if (u != 0 && u < 0xE0 && map.key[u] >= 0 && map.key[u] != PAUSE) down.insert(map.key[u]);
    return down;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const keymap_t map = learn();
    boot_keys_t keys{};
    scan_fifo_t fifo{};
    std::set<int> down;
    int newest = -1;  // the key pressed last, while it is down
    uint32_t now = 0, pressed_at = 0, repeated_at = 0;
    for (size_t at = 0; at + 9 <= size; at += 9) {
        for (int t = 0; t < data[at]; t++) {
            boot_report_repeat(keys, ++now, fifo);
            if (scan_fifo_empty(fifo)) continue;  // most ticks: nothing to read back
            for (const event_t& e : parse(drain(fifo))) {
                if (!e.make || e.key != newest) fail("a repeat that is not the newest key's make", e.key);
                if (now - pressed_at < REPEAT_DELAY_TICKS)
                    fail("a repeat before the delay", static_cast<int>(now - pressed_at));
                if (repeated_at && now - repeated_at < REPEAT_INTERVAL_TICKS) fail("repeats too close");
                repeated_at = now;
            }
        }
        boot_report_t r;
        std::memcpy(&r, data + at + 1, sizeof(r));
        bool error = false;
        for (uint8_t u : r.keys) error |= map.error[u] && u != 0 && u < 0xE0;
        bool taken = boot_report_take(keys, r, now, fifo);
        std::vector<event_t> events = parse(drain(fifo));
        if (taken == error) fail("a report taken or refused wrongly", error);
        if (!taken && !events.empty()) fail("a refused report sent codes");
        bool pressing = false;
        for (const event_t& e : events) {
            if (e.make) {
                pressing = true;
                if (e.key != PAUSE && !down.insert(e.key).second) fail("a press of a key already down", e.key);
                if (e.key != PAUSE) newest = e.key, pressed_at = now, repeated_at = 0;
            } else {
                if (pressing) fail("a release after a press in one report", e.key);
                if (!down.erase(e.key)) fail("a release of a key not down", e.key);
            }
        }
        if (taken && down != keys_of(map, r)) fail("the keys down differ from the report's");
        if (!down.count(newest)) newest = -1;
    }
    return 0;
}
