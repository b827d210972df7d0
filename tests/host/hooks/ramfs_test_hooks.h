#pragma once
// Host-only windows into the RAM filesystem, for tests and fuzzers: a
// read-only copy of its tables, a way to damage one chain link, and a return
// to the all-zero state the kernel image is loaded with. Defined in
// ramfs_test_hooks.cpp; none of this exists in the kernel.
#include "kernel/ramfs.h"

// The filesystem's fixed geometry, repeated here for code that inspects the
// copy; ramfs_test_hooks.cpp checks at compile time that it agrees.
inline constexpr u32 RAMFS_VIEW_BLOCK_SIZE = 512;
inline constexpr u32 RAMFS_VIEW_NUM_BLOCKS = 512;
inline constexpr u32 RAMFS_VIEW_MAX_INODES = 64;
inline constexpr u32 RAMFS_VIEW_MAX_FDS = 16;
inline constexpr u32 RAMFS_VIEW_FAT_END = 0xFFFFFFFF;
inline constexpr u32 RAMFS_VIEW_NO_INODE = 0xFFFFFFFF;
inline constexpr u32 RAMFS_VIEW_DIRENT_SIZE = 32;
inline constexpr u32 RAMFS_VIEW_MAGIC = 0x51554F52;

struct ramfs_view_inode_t {
    u8 type;  // 0 free, RAMFS_TYPE_FILE, RAMFS_TYPE_DIR
    u32 size;
    u32 first_block;
};

struct ramfs_view_fd_t {
    int in_use;
    u32 inode;
    u32 offset;
    int flags;
};

struct ramfs_view_t {
    u32 magic;
    u32 fat[RAMFS_VIEW_NUM_BLOCKS];
    u8 block_bitmap[RAMFS_VIEW_NUM_BLOCKS / 8];
    u8 inode_bitmap[RAMFS_VIEW_MAX_INODES / 8];
    ramfs_view_inode_t inodes[RAMFS_VIEW_MAX_INODES];
    ramfs_view_fd_t fds[RAMFS_VIEW_MAX_FDS];
    // The live block store (not a copy): block b is the 512 bytes at
    // blocks + b * 512. Valid until the next filesystem call changes it.
    const u8* blocks;
};

// Copies the tables into *out.
void ramfs_test_view(ramfs_view_t* out);
// Overwrites the link of block (below 512) with value, as damage would.
void ramfs_test_set_link(u32 block, u32 value);
// Zeroes every table, the store included: the state before ramfs_init.
void ramfs_test_unload();
