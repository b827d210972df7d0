// The test hooks of the RAM filesystem: its source compiled whole into this
// file, so that the functions of ramfs_test_hooks.h can reach its file-local
// state. The host build links this file in place of kernel/fs/ramfs.cpp, which
// stays free of anything the tests need.
#include "ramfs_test_hooks.h"

#include "../../../kernel/fs/ramfs.cpp"

static_assert(RAMFS_VIEW_BLOCK_SIZE == RAMFS_BLOCK_SIZE);
static_assert(RAMFS_VIEW_NUM_BLOCKS == RAMFS_NUM_BLOCKS);
static_assert(RAMFS_VIEW_MAX_INODES == RAMFS_MAX_INODES);
static_assert(RAMFS_VIEW_MAX_FDS == RAMFS_MAX_FDS);
static_assert(RAMFS_VIEW_FAT_END == RAMFS_FAT_END);
static_assert(RAMFS_VIEW_NO_INODE == RAMFS_NO_INODE);
static_assert(RAMFS_VIEW_DIRENT_SIZE == DIRENT_SIZE);
static_assert(RAMFS_VIEW_MAGIC == RAMFS_MAGIC);

void ramfs_test_view(ramfs_view_t* out) {
    out->magic = magic;
    memcpy(out->fat, fat, sizeof(fat));
    memcpy(out->block_bitmap, block_bitmap, sizeof(block_bitmap));
    memcpy(out->inode_bitmap, inode_bitmap, sizeof(inode_bitmap));
    for (u32 i = 0; i < RAMFS_MAX_INODES; i++) out->inodes[i] = {inodes[i].type, inodes[i].size, inodes[i].first_block};
    for (u32 i = 0; i < RAMFS_MAX_FDS; i++) out->fds[i] = {fds[i].in_use, fds[i].inode, fds[i].offset, fds[i].flags};
    out->blocks = &data_blocks[0][0];
}

void ramfs_test_set_link(u32 block, u32 value) {
    if (block < RAMFS_NUM_BLOCKS) fat[block] = value;
}

void ramfs_test_unload() {
    memset(data_blocks, 0, sizeof(data_blocks));
    memset(fat, 0, sizeof(fat));
    memset(block_bitmap, 0, sizeof(block_bitmap));
    memset(inodes, 0, sizeof(inodes));
    memset(inode_bitmap, 0, sizeof(inode_bitmap));
    memset(fds, 0, sizeof(fds));
    magic = 0;
}
