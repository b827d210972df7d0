// libFuzzer harness for the shell: each input is split at newlines into
// command lines of up to 255 bytes, run one after another over one
// filesystem that lives for the whole fuzzing process, so state built by one
// input (files, directories, open chains) is attacked by the next.
//
// After every line the filesystem's invariants must hold and the 256-byte
// line buffer must have come back all zero, as the keyboard driver relies on.
//
// Full-screen programs wait for keys with `hlt`; every halt here delivers a
// timer tick and then Ctrl+C, so each program gets to draw and then ends the
// way a user would end it. A program that ignores the cancel runs out of the
// halt budget, which the harness reports as a hang.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../host/devices.h"
#include "../host/ramfs_invariants.h"
#include "fake_arch.h"
#include "isr.h"
#include "kernel/ramfs.h"
#include "kernel/shell.h"
#include "keyboard.h"

namespace {

void fail(const char* what, const char* line) {
    fprintf(stderr, "shell_fuzz: %s after line: \"%s\"\n", what, line);
    abort();
}

void boot_once() {
    static bool booted = false;
    if (booted) return;
    booted = true;
    start_devices();
    ramfs_init();
}

// The filesystem as it was at the last full check of its invariants. Most
// lines (listings, reads, errors, programs) change nothing, and the checks
// over an unchanged state would only repeat themselves: comparing the state
// is a fraction of their cost and misses no change the checks could see.
// That is every table, and the blocks in use: a free block's contents are
// part of no invariant (a block is zeroed when it is taken).
struct snapshot_t {
    ramfs_view_t tables;
    u8 blocks[RAMFS_VIEW_NUM_BLOCKS][RAMFS_VIEW_BLOCK_SIZE];
};
snapshot_t last_checked;
bool checked_once = false;

bool blocks_in_use_equal(const ramfs_view_t& now) {
    for (u32 b = 0; b < RAMFS_VIEW_NUM_BLOCKS; b++)
        if (ramfs_check::bit(now.block_bitmap, b) &&
            memcmp(ramfs_check::block(now, b), last_checked.blocks[b], RAMFS_VIEW_BLOCK_SIZE) != 0)
            return false;
    return true;
}

bool filesystem_changed() {
    static ramfs_view_t now;
    ramfs_test_view(&now);
    size_t tables = offsetof(ramfs_view_t, blocks);
    if (checked_once && memcmp(&now, &last_checked.tables, tables) == 0 && blocks_in_use_equal(now)) return false;
    memcpy(&last_checked.tables, &now, tables);
    memcpy(last_checked.blocks, now.blocks, sizeof(last_checked.blocks));
    checked_once = true;
    return true;
}

void run_line(const char* data, size_t len) {
    char buffer[256];
    memset(buffer, '#', sizeof(buffer));
    if (len > 255) len = 255;
    memcpy(buffer, data, len);
    buffer[len] = 0;
    char copy[256];
    memcpy(copy, buffer, sizeof(copy));

    start_fuzz_input(10'000);
    try {
        shell_execute_command(buffer);
    } catch (const fake::hlt_budget_exhausted&) {
        fail("no end after 10000 halts with Ctrl+C pending", copy);
    } catch (const fake::halted_forever&) {
        fail("halted with interrupts off", copy);
    }
    keyboard_clear_cancel();
    for (int i = 0; i < 256; i++)
        if (buffer[i] != 0) fail("line buffer not zeroed", copy);
    if (!filesystem_changed()) return;
    std::string fault = ramfs_check::invariants(ramfs_check::view());
    if (!fault.empty()) fail(fault.c_str(), copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    boot_once();
    const char* p = reinterpret_cast<const char*>(data);
    const char* end = p + size;
    while (p < end) {
        const char* nl = static_cast<const char*>(memchr(p, '\n', end - p));
        const char* stop = nl ? nl : end;
        run_line(p, stop - p);
        p = nl ? nl + 1 : end;
    }
    return 0;
}
