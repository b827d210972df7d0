#pragma once
// Whole-filesystem checks over the read-only view of the RAM filesystem's
// tables, for the model test and for fuzzers. invariants() returns an empty
// string when everything holds, or a description of the first fault; chains,
// slots and first_difference let a test compare the contents with a model.
//
// They run after every operation of long random sequences, so they avoid
// allocating wherever that is easy: text is built only for a fault.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kernel/ramfs.h"
#include "ramfs_test_hooks.h"

namespace ramfs_check {

inline ramfs_view_t view() {
    ramfs_view_t v;
    ramfs_test_view(&v);
    return v;
}

inline bool bit(const u8* bm, u32 i) { return (bm[i / 8] >> (i % 8)) & 1; }

inline const u8* block(const ramfs_view_t& v, u32 b) { return v.blocks + b * RAMFS_VIEW_BLOCK_SIZE; }

// The blocks of a chain in order. The walk stops at the first link outside
// the store, or when it meets a block a second time (looped).
struct chain_t {
    u32 blocks[RAMFS_VIEW_NUM_BLOCKS];
    u32 count = 0;
    u32 end = RAMFS_VIEW_FAT_END;  // the link that ended the walk
    bool looped = false;

    chain_t(const ramfs_view_t& v, u32 first) {
        bool seen[RAMFS_VIEW_NUM_BLOCKS] = {};
        u32 cur = first;
        while (cur < RAMFS_VIEW_NUM_BLOCKS) {
            if (seen[cur]) {
                looped = true;
                return;
            }
            seen[cur] = true;
            blocks[count++] = cur;
            cur = v.fat[cur];
        }
        end = cur;
    }
    bool sound() const { return !looped && end == RAMFS_VIEW_FAT_END; }
};

struct slot_t {
    const char* name;  // the stored name field: 28 bytes, not necessarily terminated
    size_t name_len;   // bytes before the first NUL (28 when there is none)
    u32 inode;
    const u8* raw;  // the 32 stored bytes
};

// A directory's slots, as far as its chain reaches.
inline std::vector<slot_t> slots(const ramfs_view_t& v, const ramfs_view_inode_t& dir) {
    chain_t c(v, dir.first_block);
    std::vector<slot_t> out;
    for (u32 off = 0; off + RAMFS_VIEW_DIRENT_SIZE <= dir.size; off += RAMFS_VIEW_DIRENT_SIZE) {
        if (off / RAMFS_VIEW_BLOCK_SIZE >= c.count) break;
        const u8* raw = block(v, c.blocks[off / RAMFS_VIEW_BLOCK_SIZE]) + off % RAMFS_VIEW_BLOCK_SIZE;
        u32 inode = raw[28] | raw[29] << 8 | raw[30] << 16 | static_cast<u32>(raw[31]) << 24;
        const char* name = reinterpret_cast<const char*>(raw);
        out.push_back({name, strnlen(name, 28), inode, raw});
    }
    return out;
}

inline std::string num(u64 n) { return std::to_string(n); }

// The invariants of the block store, the inode table, the directory tree
// and the descriptor table, plus ramfs_usage against the bitmaps.
inline std::string invariants(const ramfs_view_t& v) {
    if (v.magic != RAMFS_VIEW_MAGIC) return "not initialised";

    // Inodes: the bit is set exactly when in use; a free one holds nothing.
    for (u32 i = 0; i < RAMFS_VIEW_MAX_INODES; i++) {
        const auto& in = v.inodes[i];
        if (in.type > RAMFS_TYPE_DIR) return "inode " + num(i) + " has type " + num(in.type);
        if (bit(v.inode_bitmap, i) != (in.type != 0)) return "inode " + num(i) + ": bit disagrees with type";
        if (in.type == 0 && (in.size != 0 || in.first_block != RAMFS_VIEW_FAT_END))
            return "free inode " + num(i) + " holds a size or blocks";
    }
    if (v.inodes[0].type != RAMFS_TYPE_DIR) return "the root is not a directory";

    // Chains: sound, no block in two of them, long enough for the size, and
    // zero beyond the size.
    int owner[RAMFS_VIEW_NUM_BLOCKS];
    std::fill(owner, owner + RAMFS_VIEW_NUM_BLOCKS, -1);
    for (u32 i = 0; i < RAMFS_VIEW_MAX_INODES; i++) {
        const auto& in = v.inodes[i];
        if (in.type == 0) continue;
        chain_t c(v, in.first_block);
        if (c.looped) return "inode " + num(i) + ": chain loops";
        if (!c.sound()) return "inode " + num(i) + ": chain ends on link " + num(c.end);
        for (u32 k = 0; k < c.count; k++) {
            u32 b = c.blocks[k];
            if (owner[b] != -1)
                return "block " + num(b) + " is in the chains of inodes " + num(owner[b]) + " and " + num(i);
            owner[b] = static_cast<int>(i);
            u64 start = static_cast<u64>(k) * RAMFS_VIEW_BLOCK_SIZE;
            for (u64 o = in.size > start ? in.size - start : 0; o < RAMFS_VIEW_BLOCK_SIZE; o++)
                if (block(v, b)[o] != 0)
                    return "inode " + num(i) + " has a non-zero byte at " + num(start + o) + ", beyond its size " +
                           num(in.size);
        }
        if (static_cast<u64>(c.count) * RAMFS_VIEW_BLOCK_SIZE < in.size)
            return "inode " + num(i) + " of size " + num(in.size) + " has only " + num(c.count) + " blocks";
    }
    for (u32 b = 0; b < RAMFS_VIEW_NUM_BLOCKS; b++) {
        if (bit(v.block_bitmap, b) != (owner[b] != -1))
            return "block " + num(b) +
                   (owner[b] == -1 ? " is marked used but in no chain" : " is chained but marked free");
        if (owner[b] == -1 && v.fat[b] != RAMFS_VIEW_FAT_END) return "free block " + num(b) + " has a link";
    }

    // Directories: well-formed slots, every live inode but the root named
    // exactly once, and everything reachable from the root.
    int named[RAMFS_VIEW_MAX_INODES] = {};
    std::vector<slot_t> dir_slots[RAMFS_VIEW_MAX_INODES];
    for (u32 i = 0; i < RAMFS_VIEW_MAX_INODES; i++) {
        const auto& in = v.inodes[i];
        if (in.type != RAMFS_TYPE_DIR) continue;
        if (in.size % RAMFS_VIEW_DIRENT_SIZE != 0) return "directory " + num(i) + ": size not a multiple of 32";
        dir_slots[i] = slots(v, in);
        const auto& ss = dir_slots[i];
        for (size_t k = 0; k < ss.size(); k++) {
            const slot_t& s = ss[k];
            if (s.inode == RAMFS_VIEW_NO_INODE) {
                for (int o = 0; o < 28; o++)
                    if (s.raw[o] != 0) return "directory " + num(i) + ": free slot " + num(k) + " is not zeroed";
                continue;
            }
            if (s.inode >= RAMFS_VIEW_MAX_INODES || v.inodes[s.inode].type == 0)
                return "directory " + num(i) + " names dead inode " + num(s.inode);
            if (s.name_len == 0 || s.name_len > 27 || memchr(s.name, '/', s.name_len))
                return "directory " + num(i) + ": slot " + num(k) + " holds a malformed name";
            for (size_t o = s.name_len; o < 28; o++)
                if (s.raw[o] != 0) return "directory " + num(i) + ": name in slot " + num(k) + " is not zero-filled";
            for (size_t j = 0; j < k; j++)
                if (ss[j].inode != RAMFS_VIEW_NO_INODE && ss[j].name_len == s.name_len &&
                    !memcmp(ss[j].name, s.name, s.name_len))
                    return "directory " + num(i) + " holds " + std::string(s.name, s.name_len) + " twice";
            named[s.inode]++;
        }
    }
    if (named[0] != 0) return "the root has an entry";
    for (u32 i = 1; i < RAMFS_VIEW_MAX_INODES; i++)
        if (v.inodes[i].type != 0 && named[i] != 1) return "inode " + num(i) + " is named " + num(named[i]) + " times";
    bool reached[RAMFS_VIEW_MAX_INODES] = {true};
    u32 todo[RAMFS_VIEW_MAX_INODES] = {0};
    u32 pending = 1;
    while (pending > 0) {
        u32 d = todo[--pending];
        for (const slot_t& s : dir_slots[d])
            if (s.inode < RAMFS_VIEW_MAX_INODES && !reached[s.inode]) {
                reached[s.inode] = true;
                todo[pending++] = s.inode;
            }
    }
    for (u32 i = 0; i < RAMFS_VIEW_MAX_INODES; i++)
        if (v.inodes[i].type != 0 && !reached[i]) return "inode " + num(i) + " is unreachable from the root";

    // Descriptors name live regular files.
    for (u32 f = 0; f < RAMFS_VIEW_MAX_FDS; f++) {
        const auto& d = v.fds[f];
        if (d.in_use != 0 && d.in_use != 1) return "descriptor " + num(f) + ": in_use is " + std::to_string(d.in_use);
        if (d.in_use && (d.inode >= RAMFS_VIEW_MAX_INODES || v.inodes[d.inode].type != RAMFS_TYPE_FILE))
            return "descriptor " + num(f) + " refers to inode " + num(d.inode) + ", not a file";
    }

    // The counts ramfs_usage reports are the bitmaps' set bits.
    u32 bu = 0, bt = 0, iu = 0, it = 0, blocks_set = 0, inodes_set = 0;
    ramfs_usage(&bu, &bt, &iu, &it);
    for (u32 b = 0; b < RAMFS_VIEW_NUM_BLOCKS; b++) blocks_set += bit(v.block_bitmap, b);
    for (u32 i = 0; i < RAMFS_VIEW_MAX_INODES; i++) inodes_set += bit(v.inode_bitmap, i);
    if (bu != blocks_set || bt != RAMFS_VIEW_NUM_BLOCKS || iu != inodes_set || it != RAMFS_VIEW_MAX_INODES)
        return "usage " + num(bu) + "/" + num(bt) + " " + num(iu) + "/" + num(it) + " but the bitmaps hold " +
               num(blocks_set) + " blocks and " + num(inodes_set) + " inodes";
    return "";
}

// Where a chain's first bytes.size() bytes first differ from bytes, or -1.
inline long first_difference(const ramfs_view_t& v, u32 first_block, const std::string& bytes) {
    chain_t c(v, first_block);
    size_t done = 0;
    for (u32 k = 0; k < c.count && done < bytes.size(); k++) {
        size_t n = std::min<size_t>(RAMFS_VIEW_BLOCK_SIZE, bytes.size() - done);
        const u8* b = block(v, c.blocks[k]);
        if (memcmp(b, bytes.data() + done, n) != 0)
            for (size_t i = 0; i < n; i++)
                if (b[i] != static_cast<u8>(bytes[done + i])) return static_cast<long>(done + i);
        done += n;
    }
    return done < bytes.size() ? static_cast<long>(done) : -1;
}

}  // namespace ramfs_check
