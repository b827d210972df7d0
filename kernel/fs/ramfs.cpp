// The RAM filesystem, in three layers kept in this one file:
//   - a store of 512 blocks of 512 bytes strung into one chain per inode by a
//     link table, with allocation bitmaps for blocks and inodes;
//   - directories, whose contents are arrays of 32-byte entries, and the
//     resolution of absolute path names;
//   - the public operations of kernel/ramfs.h and the descriptor table.
// Everything is a fixed static table; nothing is allocated and nothing prints.
#include "kernel/ramfs.h"

#include "context.h"

#include "string.h"

// ---- Block store and inode table --------------------------------------------

static constexpr u32 RAMFS_BLOCK_SIZE = 512;
static constexpr u32 RAMFS_NUM_BLOCKS = 512;
static constexpr u32 RAMFS_MAX_INODES = 64;
static constexpr u32 RAMFS_FAT_END = 0xFFFFFFFF;
static constexpr u8 RAMFS_TYPE_FREE = 0;
static constexpr u32 ROOT_INODE = 0;

struct inode_t {
    u8 type;
    u8 _pad[3];
    u32 size;
    u32 first_block;  // RAMFS_FAT_END while the inode owns no block
};
static_assert(sizeof(inode_t) == 12);
static_assert(offsetof(inode_t, type) == 0);
static_assert(offsetof(inode_t, size) == 4);
static_assert(offsetof(inode_t, first_block) == 8);

static u8 data_blocks[RAMFS_NUM_BLOCKS][RAMFS_BLOCK_SIZE];
// fat[b] is the block after b in its chain; a free block's entry is RAMFS_FAT_END.
static u32 fat[RAMFS_NUM_BLOCKS];
static u8 block_bitmap[RAMFS_NUM_BLOCKS / 8];
static inode_t inodes[RAMFS_MAX_INODES];
static u8 inode_bitmap[RAMFS_MAX_INODES / 8];

// Bit i is bit (i mod 8) of byte i / 8, least significant first.
static int bit_get(const u8* bm, u32 i) { return (bm[i / 8] >> (i % 8)) & 1; }
static void bit_set(u8* bm, u32 i) { bm[i / 8] = static_cast<u8>(bm[i / 8] | (1u << (i % 8))); }
static void bit_clear(u8* bm, u32 i) { bm[i / 8] = static_cast<u8>(bm[i / 8] & ~(1u << (i % 8))); }

static u32 min_u32(u32 a, u32 b) { return a < b ? a : b; }

// First fit from the bottom. The block comes zeroed, which is what keeps
// every byte beyond a file's size zero.
static int block_alloc(u32* out) {
    for (u32 b = 0; b < RAMFS_NUM_BLOCKS; b++) {
        if (bit_get(block_bitmap, b)) continue;
        fat[b] = RAMFS_FAT_END;
        bit_set(block_bitmap, b);
        memset(data_blocks[b], 0, RAMFS_BLOCK_SIZE);
        *out = b;
        return 0;
    }
    return RAMFS_ENOSPC;
}

// Stops at the first link outside the store. Each link is reset before it is
// followed, so even a damaged chain that loops back on itself ends.
static void chain_free(u32 head) {
    u32 cur = head;
    while (cur < RAMFS_NUM_BLOCKS) {
        u32 next = fat[cur];
        fat[cur] = RAMFS_FAT_END;
        bit_clear(block_bitmap, cur);
        cur = next;
    }
}

static int inode_alloc(u8 type, u32* out) {
    for (u32 i = 0; i < RAMFS_MAX_INODES; i++) {
        if (bit_get(inode_bitmap, i)) continue;
        bit_set(inode_bitmap, i);
        inodes[i].type = type;
        inodes[i].size = 0;
        inodes[i].first_block = RAMFS_FAT_END;
        *out = i;
        return 0;
    }
    return RAMFS_ENOINODE;
}

static void inode_free(u32 idx) {
    if (idx >= RAMFS_MAX_INODES) return;
    chain_free(inodes[idx].first_block);
    inodes[idx].type = RAMFS_TYPE_FREE;
    inodes[idx].size = 0;
    inodes[idx].first_block = RAMFS_FAT_END;
    bit_clear(inode_bitmap, idx);
}

static int inode_valid(u32 idx) { return idx < RAMFS_MAX_INODES && bit_get(inode_bitmap, idx); }

// The inode keeps its type; only its contents go.
static void chain_truncate(inode_t* inode) {
    chain_free(inode->first_block);
    inode->first_block = RAMFS_FAT_END;
    inode->size = 0;
}

// Copies at most count bytes from offset, never past size. Any link of 512
// or more met while a block is still needed is damage: RAMFS_EIO, even when
// part of the range was already copied.
static int chain_read(u32 first_block, u32 offset, u32 size, void* buf, u32 count) {
    if (offset >= size) return 0;
    if (count > size - offset) count = size - offset;  // offset + count could wrap
    u32 cur = first_block;
    for (u32 skip = offset / RAMFS_BLOCK_SIZE; skip > 0; skip--) {
        if (cur >= RAMFS_NUM_BLOCKS) return RAMFS_EIO;
        cur = fat[cur];
    }
    if (count == 0) return 0;
    u8* out = static_cast<u8*>(buf);
    u32 block_off = offset % RAMFS_BLOCK_SIZE;
    u32 total = 0;
    while (count > 0) {
        if (cur >= RAMFS_NUM_BLOCKS) return RAMFS_EIO;
        u32 chunk = min_u32(RAMFS_BLOCK_SIZE - block_off, count);
        memcpy(out + total, &data_blocks[cur][block_off], chunk);
        total += chunk;
        count -= chunk;
        block_off = 0;
        cur = fat[cur];
    }
    return static_cast<int>(total);
}

// Writes count bytes at offset, first linking zeroed blocks for every whole
// block of a gap before offset. A full store in the gap is RAMFS_ENOSPC;
// in the data itself it is a short count, and the size then covers exactly
// the bytes stored. Blocks linked before such a failure stay in the chain,
// beyond the size, until the chain is freed.
static int chain_write(inode_t* inode, u32 offset, const void* buf, u32 count) {
    // A zero-byte write changes nothing, not even past the end: moving the
    // size there could leave it beyond the blocks the chain holds.
    if (count == 0) return 0;
    u32* link = &inode->first_block;
    u32 cur = inode->first_block;
    u32 block_off = offset % RAMFS_BLOCK_SIZE;
    for (u32 gap = offset / RAMFS_BLOCK_SIZE; gap > 0; gap--) {
        if (cur == RAMFS_FAT_END) {
            if (block_alloc(&cur) != 0) return RAMFS_ENOSPC;
            *link = cur;
        }
        if (cur >= RAMFS_NUM_BLOCKS) return RAMFS_EIO;
        link = &fat[cur];
        cur = fat[cur];
    }
    const u8* in = static_cast<const u8*>(buf);
    u32 total = 0;
    while (count > 0) {
        if (cur == RAMFS_FAT_END) {
            if (block_alloc(&cur) != 0) break;
            *link = cur;
        }
        if (cur >= RAMFS_NUM_BLOCKS) return RAMFS_EIO;
        u32 chunk = min_u32(RAMFS_BLOCK_SIZE - block_off, count);
        memcpy(&data_blocks[cur][block_off], in + total, chunk);
        total += chunk;
        count -= chunk;
        block_off = 0;
        link = &fat[cur];
        cur = fat[cur];
    }
    // With nothing stored the size stays: offset itself may lie in a block
    // the store had no room for, and a size reaching into it would make every
    // later read of the file fail.
    if (total > 0 && offset + total > inode->size) inode->size = offset + total;
    return static_cast<int>(total);
}

// ---- Directories and path resolution ----------------------------------------

static constexpr u32 RAMFS_NO_INODE = 0xFFFFFFFF;  // inode of a free slot

struct dirent_t {
    char name[RAMFS_NAME_MAX];  // NUL-terminated, zero-filled after the NUL
    u32 inode;
};
static_assert(sizeof(dirent_t) == 32);
static_assert(offsetof(dirent_t, name) == 0);
static_assert(offsetof(dirent_t, inode) == 28);
static_assert(RAMFS_BLOCK_SIZE % sizeof(dirent_t) == 0, "an entry never spans two blocks");

static constexpr u32 DIRENT_SIZE = sizeof(dirent_t);
static constexpr u32 PARENT_PATH_MAX = 256;

// Copies at most cap - 1 bytes and zero-fills the rest of dst.
static void name_copy(char* dst, const char* src, u32 cap) {
    u32 i = 0;
    for (; i + 1 < cap && src[i] != '\0'; i++) dst[i] = src[i];
    for (; i < cap; i++) dst[i] = '\0';
}

// Byte-for-byte equality with a stored name. Bounded by the record, so an
// entry whose name lost its terminator (damage) matches nothing.
static int name_equal(const char* stored, const char* name) {
    for (u32 i = 0; i < RAMFS_NAME_MAX; i++) {
        if (stored[i] != name[i]) return 0;
        if (stored[i] == '\0') return 1;
    }
    return 0;
}

static int dir_valid(u32 idx) { return inode_valid(idx) && inodes[idx].type == RAMFS_TYPE_DIR; }

static u32 slot_count(u32 dir_idx) { return inodes[dir_idx].size / DIRENT_SIZE; }

static int slot_read(u32 dir_idx, u32 k, dirent_t* out) {
    const inode_t& dir = inodes[dir_idx];
    int r = chain_read(dir.first_block, k * DIRENT_SIZE, dir.size, out, DIRENT_SIZE);
    return r == static_cast<int>(DIRENT_SIZE) ? 0 : RAMFS_EIO;
}

// Reads the slots in order up to the first that `wanted` takes: 0 with
// its number in *k and its record in *e, RAMFS_ENOENT when none does, or
// RAMFS_EIO at a slot that cannot be read.
template <typename Wanted>
static int slot_find(u32 dir_idx, Wanted wanted, u32* k, dirent_t* e) {
    const u32 slots = slot_count(dir_idx);
    for (*k = 0; *k < slots; (*k)++) {
        if (slot_read(dir_idx, *k, e) != 0) return RAMFS_EIO;
        if (wanted(*e)) return 0;
    }
    return RAMFS_ENOENT;
}

static bool is_free(const dirent_t& e) { return e.inode == RAMFS_NO_INODE; }

// The live entry called name.
static int slot_named(u32 dir_idx, const char* name, u32* k, dirent_t* e) {
    return slot_find(
        dir_idx, [name](const dirent_t& d) { return !is_free(d) && name_equal(d.name, name); }, k, e);
}

static int dir_find(u32 dir_idx, const char* name, u32* child_idx) {
    if (!dir_valid(dir_idx)) return RAMFS_ENOTDIR;
    u32 k;
    dirent_t e;
    int r = slot_named(dir_idx, name, &k, &e);
    if (r != 0) return r;
    // Entries are only ever written for live inodes; any other number is
    // damage and must not be used to index the inode table.
    if (!inode_valid(e.inode)) return RAMFS_EIO;
    *child_idx = e.inode;
    return 0;
}

// Takes the lowest free slot, or appends one.
static int dir_add(u32 dir_idx, const char* name, u32 child_idx) {
    if (strlen(name) > RAMFS_NAME_MAX - 1) return RAMFS_ENAMETOOLONG;
    if (!dir_valid(dir_idx)) return RAMFS_ENOTDIR;
    u32 existing;
    if (dir_find(dir_idx, name, &existing) == 0) return RAMFS_EEXIST;

    dirent_t rec;
    memset(&rec, 0, sizeof(rec));
    name_copy(rec.name, name, RAMFS_NAME_MAX);
    rec.inode = child_idx;

    // With no free slot, the walk ends with k on the slot past the last.
    u32 k;
    dirent_t e;
    if (slot_find(dir_idx, is_free, &k, &e) == RAMFS_EIO) return RAMFS_EIO;
    int r = chain_write(&inodes[dir_idx], k * DIRENT_SIZE, &rec, DIRENT_SIZE);
    return r == static_cast<int>(DIRENT_SIZE) ? 0 : RAMFS_ENOSPC;
}

// Frees the slot in place; the directory never shrinks. The child inode is
// the caller's to free.
static int dir_remove(u32 dir_idx, const char* name) {
    if (!dir_valid(dir_idx)) return RAMFS_ENOTDIR;
    u32 k;
    dirent_t e;
    int r = slot_named(dir_idx, name, &k, &e);
    if (r != 0) return r;
    dirent_t free_slot;
    memset(&free_slot, 0, sizeof(free_slot));
    free_slot.inode = RAMFS_NO_INODE;
    r = chain_write(&inodes[dir_idx], k * DIRENT_SIZE, &free_slot, DIRENT_SIZE);
    return r == static_cast<int>(DIRENT_SIZE) ? 0 : RAMFS_EIO;
}

// 1 when no slot holds a live entry, 0 when one does, or RAMFS_EIO.
static int dir_is_empty(u32 dir_idx) {
    u32 k;
    dirent_t e;
    const int r = slot_find(
        dir_idx, [](const dirent_t& d) { return !is_free(d); }, &k, &e);
    return r == RAMFS_ENOENT ? 1 : r;  // 0 at a live entry, or RAMFS_EIO
}

// Copies the next segment into out and leaves the cursor on the '/' or NUL
// after it: 1, or 0 when only slashes remain, or RAMFS_ENAMETOOLONG when the
// segment does not fit in cap bytes with its terminator.
static int path_next(const char** cursor, char* out, u32 cap) {
    const char* p = *cursor;
    while (*p == '/') p++;
    if (*p == '\0') {
        *cursor = p;
        return 0;
    }
    u32 len = 0;
    for (; p[len] != '\0' && p[len] != '/'; len++) {
        if (len + 1 >= cap) return RAMFS_ENAMETOOLONG;
        out[len] = p[len];
    }
    out[len] = '\0';
    *cursor = p + len;
    return 1;
}

static int path_resolve(const char* path, u32* out) {
    if (path == nullptr || path[0] != '/') return RAMFS_EINVAL;
    u32 cur = ROOT_INODE;
    const char* cursor = path;
    char segment[RAMFS_NAME_MAX];
    for (;;) {
        int r = path_next(&cursor, segment, RAMFS_NAME_MAX);
        if (r < 0) return r;
        if (r == 0) {
            *out = cur;
            return 0;
        }
        if (!dir_valid(cur)) return RAMFS_ENOTDIR;
        u32 child;
        r = dir_find(cur, segment, &child);
        if (r != 0) return r;
        cur = child;
    }
}

// Splits off the last name (into leaf_out, RAMFS_NAME_MAX bytes) and resolves
// the rest. The parent may turn out to be a regular file; the caller's next
// directory operation reports that.
static int path_resolve_parent(const char* path, u32* parent_out, char* leaf_out) {
    if (path == nullptr || path[0] != '/') return RAMFS_EINVAL;
    u32 len = static_cast<u32>(strlen(path));
    while (len > 1 && path[len - 1] == '/') len--;
    if (len <= 1) return RAMFS_EINVAL;  // the root has no last name

    u32 last = len - 1;
    u32 s = last;
    while (path[s] != '/') s--;  // stops at 0 at the latest
    u32 leaf_len = last - s;
    if (leaf_len > RAMFS_NAME_MAX - 1) return RAMFS_ENAMETOOLONG;
    memcpy(leaf_out, path + s + 1, leaf_len);
    leaf_out[leaf_len] = '\0';

    if (s == 0) {
        *parent_out = ROOT_INODE;
        return 0;
    }
    if (s > PARENT_PATH_MAX - 1) return RAMFS_EINVAL;
    char parent[PARENT_PATH_MAX];
    memcpy(parent, path, s);
    parent[s] = '\0';
    return path_resolve(parent, parent_out);
}

// ---- Public interface and descriptors ---------------------------------------

static constexpr u32 RAMFS_MAX_FDS = 16;
static constexpr u32 RAMFS_MAGIC = 0x51554F52;  // "QUOR"

struct fd_entry_t {
    int in_use;
    u32 inode;
    u32 offset;  // next byte to read or write
    int flags;
};
static_assert(sizeof(fd_entry_t) == 16);
static_assert(offsetof(fd_entry_t, in_use) == 0);
static_assert(offsetof(fd_entry_t, inode) == 4);
static_assert(offsetof(fd_entry_t, offset) == 8);
static_assert(offsetof(fd_entry_t, flags) == 12);

static fd_entry_t fds[RAMFS_MAX_FDS];
static u32 magic;

static bool check_init() { return magic == RAMFS_MAGIC; }

static int fd_alloc() {
    for (u32 i = 0; i < RAMFS_MAX_FDS; i++)
        if (!fds[i].in_use) return static_cast<int>(i);
    return RAMFS_EMFILE;
}

// A negative fd becomes a huge unsigned number and fails too.
static bool fd_check(ramfs_fd fd) { return static_cast<u32>(fd) < RAMFS_MAX_FDS && fds[fd].in_use; }

void ramfs_init() {
    require_interrupts_off();
    memset(block_bitmap, 0, sizeof(block_bitmap));
    memset(inode_bitmap, 0, sizeof(inode_bitmap));
    for (u32 b = 0; b < RAMFS_NUM_BLOCKS; b++) fat[b] = RAMFS_FAT_END;
    for (u32 i = 0; i < RAMFS_MAX_INODES; i++) {
        inodes[i].type = RAMFS_TYPE_FREE;
        inodes[i].size = 0;
        inodes[i].first_block = RAMFS_FAT_END;
    }
    for (u32 i = 0; i < RAMFS_MAX_FDS; i++) fds[i].in_use = 0;
    bit_set(inode_bitmap, ROOT_INODE);
    inodes[ROOT_INODE].type = RAMFS_TYPE_DIR;
    inodes[ROOT_INODE].size = 0;
    inodes[ROOT_INODE].first_block = RAMFS_FAT_END;
    magic = RAMFS_MAGIC;
}

// mkdir and create differ only in the type of the new inode.
static int make_node(const char* path, u8 type) {
    if (!check_init()) return RAMFS_EIO;
    u32 parent;
    char leaf[RAMFS_NAME_MAX];
    int r = path_resolve_parent(path, &parent, leaf);
    if (r != 0) return r;
    u32 existing;
    if (dir_find(parent, leaf, &existing) == 0) return RAMFS_EEXIST;
    u32 idx;
    if (inode_alloc(type, &idx) != 0) return RAMFS_ENOINODE;
    r = dir_add(parent, leaf, idx);
    if (r != 0) inode_free(idx);
    return r;
}

int ramfs_mkdir(const char* path) {
    require_interrupts_off();
    return make_node(path, RAMFS_TYPE_DIR);
}

int ramfs_create(const char* path) {
    require_interrupts_off();
    return make_node(path, RAMFS_TYPE_FILE);
}

// The directory holding the path's last name, that name, and what it names.
static int find_entry(const char* path, u32* parent, char* leaf, u32* target) {
    if (!check_init()) return RAMFS_EIO;
    int r = path_resolve_parent(path, parent, leaf);
    if (r != 0) return r;
    return dir_find(*parent, leaf, target);
}

int ramfs_rmdir(const char* path) {
    require_interrupts_off();
    u32 parent, target;
    char leaf[RAMFS_NAME_MAX];
    int r = find_entry(path, &parent, leaf, &target);
    if (r != 0) return r;
    if (!dir_valid(target)) return RAMFS_ENOTDIR;
    r = dir_is_empty(target);
    if (r < 0) return r;
    if (r == 0) return RAMFS_ENOTEMPTY;
    r = dir_remove(parent, leaf);
    if (r != 0) return r;
    inode_free(target);
    return 0;
}

int ramfs_unlink(const char* path) {
    require_interrupts_off();
    u32 parent, target;
    char leaf[RAMFS_NAME_MAX];
    int r = find_entry(path, &parent, leaf, &target);
    if (r != 0) return r;
    if (inodes[target].type == RAMFS_TYPE_DIR) return RAMFS_EISDIR;
    // An open file cannot go, so no descriptor ever names a freed inode.
    for (u32 i = 0; i < RAMFS_MAX_FDS; i++)
        if (fds[i].in_use && fds[i].inode == target) return RAMFS_EIO;
    r = dir_remove(parent, leaf);
    if (r != 0) return r;
    inode_free(target);
    return 0;
}

int ramfs_stat(const char* path, ramfs_stat_t* out) {
    require_interrupts_off();
    if (!check_init()) return RAMFS_EIO;
    if (out == nullptr) return RAMFS_EINVAL;
    u32 idx;
    int r = path_resolve(path, &idx);
    if (r != 0) return r;

    // The name comes from the path text: the root has no entry to take it from.
    memset(out, 0, sizeof(*out));
    u32 len = static_cast<u32>(strlen(path));
    while (len > 1 && path[len - 1] == '/') len--;
    if (len == 1) {
        out->name[0] = '/';
    } else {
        u32 s = len - 1;
        while (path[s] != '/') s--;
        u32 n = min_u32(len - 1 - s, RAMFS_NAME_MAX - 1);
        memcpy(out->name, path + s + 1, n);
    }
    out->type = inodes[idx].type;
    out->size = inodes[idx].size;
    return 0;
}

int ramfs_exists(const char* path) {
    require_interrupts_off();
    u32 idx;
    return check_init() && path_resolve(path, &idx) == 0 ? 1 : 0;
}

ramfs_fd ramfs_open(const char* path, int flags) {
    require_interrupts_off();
    if (!check_init()) return RAMFS_EIO;
    u32 idx;
    int r = path_resolve(path, &idx);
    if (r == RAMFS_ENOENT && (flags & RAMFS_O_CREATE)) {
        r = ramfs_create(path);
        if (r != 0) return r;
        r = path_resolve(path, &idx);
    }
    if (r != 0) return r;
    if (inodes[idx].type == RAMFS_TYPE_DIR) return RAMFS_EISDIR;
    // The descriptor is taken before truncating, so a refused open leaves
    // the contents alone.
    int fd = fd_alloc();
    if (fd < 0) return fd;
    if (flags & RAMFS_O_TRUNC) chain_truncate(&inodes[idx]);
    fds[fd].in_use = 1;
    fds[fd].inode = idx;
    fds[fd].offset = (flags & RAMFS_O_APPEND) ? inodes[idx].size : 0;
    fds[fd].flags = flags;
    return fd;
}

// A null buffer with a non-zero count is refused rather than followed.
int ramfs_read(ramfs_fd fd, void* buf, u32 count) {
    require_interrupts_off();
    if (!fd_check(fd) || !(fds[fd].flags & RAMFS_O_READ)) return RAMFS_EBADF;
    if (buf == nullptr && count > 0) return RAMFS_EINVAL;
    fd_entry_t& f = fds[fd];
    const inode_t& inode = inodes[f.inode];
    if (f.offset >= inode.size) return 0;
    int r = chain_read(inode.first_block, f.offset, inode.size, buf, count);
    if (r >= 0) f.offset += static_cast<u32>(r);
    return r;
}

int ramfs_write(ramfs_fd fd, const void* buf, u32 count) {
    require_interrupts_off();
    if (!fd_check(fd) || !(fds[fd].flags & RAMFS_O_WRITE)) return RAMFS_EBADF;
    if (buf == nullptr && count > 0) return RAMFS_EINVAL;
    fd_entry_t& f = fds[fd];
    inode_t& inode = inodes[f.inode];
    if (f.flags & RAMFS_O_APPEND) f.offset = inode.size;
    int r = chain_write(&inode, f.offset, buf, count);
    if (r >= 0) f.offset += static_cast<u32>(r);
    return r;
}

int ramfs_seek(ramfs_fd fd, u32 offset) {
    require_interrupts_off();
    if (!fd_check(fd)) return RAMFS_EBADF;
    fds[fd].offset = offset;
    return 0;
}

u32 ramfs_tell(ramfs_fd fd) {
    require_interrupts_off();
    return fd_check(fd) ? fds[fd].offset : 0;
}

int ramfs_close(ramfs_fd fd) {
    require_interrupts_off();
    if (!fd_check(fd)) return RAMFS_EBADF;
    fds[fd].in_use = 0;
    fds[fd].inode = 0;
    fds[fd].offset = 0;
    fds[fd].flags = 0;
    return 0;
}

// The caller supplies room for max records; a null out with room asked for
// is refused.
int ramfs_list(const char* path, ramfs_stat_t* out, u32 max) {
    require_interrupts_off();
    if (!check_init()) return RAMFS_EIO;
    if (out == nullptr && max > 0) return RAMFS_EINVAL;
    u32 idx;
    int r = path_resolve(path, &idx);
    if (r != 0) return r;
    if (!dir_valid(idx)) return RAMFS_ENOTDIR;
    u32 slots = slot_count(idx);
    u32 written = 0;
    for (u32 k = 0; k < slots && written < max; k++) {
        dirent_t e;
        if (slot_read(idx, k, &e) != 0) return RAMFS_EIO;
        if (!inode_valid(e.inode) || inodes[e.inode].type == RAMFS_TYPE_FREE) continue;
        ramfs_stat_t& rec = out[written++];
        memset(&rec, 0, sizeof(rec));
        name_copy(rec.name, e.name, RAMFS_NAME_MAX);
        rec.type = inodes[e.inode].type;
        rec.size = inodes[e.inode].size;
    }
    return static_cast<int>(written);
}

static u32 count_bits(const u8* bm, u32 bits) {
    u32 n = 0;
    for (u32 i = 0; i < bits; i++) n += static_cast<u32>(bit_get(bm, i));
    return n;
}

void ramfs_usage(u32* blocks_used, u32* blocks_total, u32* inodes_used, u32* inodes_total) {
    require_interrupts_off();
    if (blocks_used) *blocks_used = count_bits(block_bitmap, RAMFS_NUM_BLOCKS);
    if (blocks_total) *blocks_total = RAMFS_NUM_BLOCKS;
    if (inodes_used) *inodes_used = count_bits(inode_bitmap, RAMFS_MAX_INODES);
    if (inodes_total) *inodes_total = RAMFS_MAX_INODES;
}
