#pragma once
// The RAM filesystem: directories and files held in a fixed region of kernel
// memory, reached only through absolute path names and open descriptors.
// Failures are the negative RAMFS_E* codes below; nothing here prints.
// Not re-entrant: every caller runs with interrupts disabled.
#include "types.h"

// Error codes. 0 or a positive count means success.
inline constexpr int RAMFS_ENOENT = -1;
inline constexpr int RAMFS_EEXIST = -2;
inline constexpr int RAMFS_ENOSPC = -3;
inline constexpr int RAMFS_ENOINODE = -4;
inline constexpr int RAMFS_EMFILE = -5;
inline constexpr int RAMFS_EBADF = -6;
inline constexpr int RAMFS_EINVAL = -7;  // any malformed argument
inline constexpr int RAMFS_ENOTDIR = -8;
inline constexpr int RAMFS_EISDIR = -9;
inline constexpr int RAMFS_ENOTEMPTY = -10;
inline constexpr int RAMFS_ENAMETOOLONG = -11;
inline constexpr int RAMFS_EIO = -12;  // damaged chain, not initialised, or removing an open file

// Open flags, combined by bitwise or. Other bits are kept and ignored.
inline constexpr int RAMFS_O_READ = 1;
inline constexpr int RAMFS_O_WRITE = 2;
inline constexpr int RAMFS_O_CREATE = 4;
inline constexpr int RAMFS_O_TRUNC = 8;
inline constexpr int RAMFS_O_APPEND = 16;  // every write goes to the current end

// Values of ramfs_stat_t::type.
inline constexpr u8 RAMFS_TYPE_FILE = 1;
inline constexpr u8 RAMFS_TYPE_DIR = 2;

// Width of every name buffer, terminator included: names hold 1 to 27 bytes.
inline constexpr u32 RAMFS_NAME_MAX = 28;

struct ramfs_stat_t {
    char name[RAMFS_NAME_MAX];  // NUL-terminated
    u8 type;                    // RAMFS_TYPE_FILE or RAMFS_TYPE_DIR
    u32 size;                   // bytes; for a directory 32 per slot ever used
};
static_assert(sizeof(ramfs_stat_t) == 36);
static_assert(offsetof(ramfs_stat_t, type) == 28);
static_assert(offsetof(ramfs_stat_t, size) == 32);

// Index into the table of 16 open files.
using ramfs_fd = int;

// Discards everything and leaves only an empty root "/".
void ramfs_init();

int ramfs_mkdir(const char* path);
int ramfs_rmdir(const char* path);  // only an empty directory
int ramfs_create(const char* path);
int ramfs_unlink(const char* path);  // not a directory, and not while open
int ramfs_stat(const char* path, ramfs_stat_t* out);
int ramfs_exists(const char* path);  // 1 or 0

// Returns the lowest free descriptor or an error.
ramfs_fd ramfs_open(const char* path, int flags);
// Counts below the one asked for mean end of file (read) or a full store (write).
int ramfs_read(ramfs_fd fd, void* buf, u32 count);
int ramfs_write(ramfs_fd fd, const void* buf, u32 count);
int ramfs_seek(ramfs_fd fd, u32 offset);  // beyond the end is allowed
u32 ramfs_tell(ramfs_fd fd);              // 0 for a bad descriptor
int ramfs_close(ramfs_fd fd);

// Fills at most max records, in slot order; returns how many.
int ramfs_list(const char* path, ramfs_stat_t* out, u32 max);
// Blocks used and total, inodes used (root included) and total; null pointers are skipped.
void ramfs_usage(u32* blocks_used, u32* blocks_total, u32* inodes_used, u32* inodes_total);
