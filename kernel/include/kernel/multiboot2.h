#pragma once
// The parts of the multiboot2 boot information the kernel reads.
#include <stddef.h>

#include "types.h"

constexpr u32 MB2_BOOTLOADER_MAGIC = 0x36D76289;  // in EAX at entry
constexpr u32 MB2_TAG_END = 0;
constexpr u32 MB2_TAG_COMMAND_LINE = 1;
constexpr u32 MB2_TAG_MEMORY_MAP = 6;
constexpr u32 MB2_TAG_FRAMEBUFFER = 8;
constexpr u32 MB2_TAG_ALIGN = 8;
// The framebuffer tag's fb_type: pixels of direct colour, or EGA text (its
// width and height then count characters, two bytes each).
constexpr u8 MB2_FB_TYPE_RGB = 1;
constexpr u8 MB2_FB_TYPE_EGA_TEXT = 2;

struct [[gnu::packed]] mb2_tag {
    u32 type;
    u32 size;  // without the padding to the next 8-byte boundary
};
static_assert(sizeof(mb2_tag) == 8 && offsetof(mb2_tag, size) == 4);

struct [[gnu::packed]] mb2_fb_tag {
    u32 type;
    u32 size;
    u64 addr;
    u32 pitch;
    u32 width;
    u32 height;
    u8 bpp;
    u8 fb_type;
    u8 reserved[2];
};
static_assert(sizeof(mb2_fb_tag) == 32);
static_assert(offsetof(mb2_fb_tag, addr) == 8 && offsetof(mb2_fb_tag, pitch) == 16);
static_assert(offsetof(mb2_fb_tag, width) == 20 && offsetof(mb2_fb_tag, height) == 24);
static_assert(offsetof(mb2_fb_tag, bpp) == 28 && offsetof(mb2_fb_tag, fb_type) == 29);

// The command line: the header, then what the menu entry wrote after the
// kernel's path, a NUL-terminated string to the tag's end.
struct [[gnu::packed]] mb2_command_line_tag {
    u32 type;
    u32 size;
    char string[];
};
static_assert(sizeof(mb2_command_line_tag) == 8 && offsetof(mb2_command_line_tag, string) == 8);

// The memory map: the header, then entries of entry_size bytes each (24
// today; a later version may make them longer, never shorter).
struct [[gnu::packed]] mb2_memory_map_tag {
    u32 type;
    u32 size;
    u32 entry_size;
    u32 entry_version;
};
static_assert(sizeof(mb2_memory_map_tag) == 16 && offsetof(mb2_memory_map_tag, entry_size) == 8);

struct [[gnu::packed]] mb2_memory_map_entry {
    u64 base;
    u64 length;
    u32 type;  // MB2_MEMORY_AVAILABLE is RAM the system may use
    u32 reserved;
};
static_assert(sizeof(mb2_memory_map_entry) == 24);
static_assert(offsetof(mb2_memory_map_entry, length) == 8 && offsetof(mb2_memory_map_entry, type) == 16);
constexpr u32 MB2_MEMORY_AVAILABLE = 1;

// The physical address of the first tag of `type` in the loader's boot
// information, whose size goes into *size; 0 where there is none, the
// magic value is wrong or the block is malformed before it.
u32 mb2_find_tag(u32 magic, u32 mbi_addr, u32 type, u32* size);

// Finds the first framebuffer tag in the loader's boot information and hands
// it to the framebuffer console. Does nothing for a wrong magic value.
void init_framebuffer_from_mb2(u32 magic, u32 mbi_addr);
// The first framebuffer tag whole, where there is one.
bool mb2_framebuffer(u32 magic, u32 mbi_addr, mb2_fb_tag* fb);

// Whether `word` is one of the space-separated words on the command line.
bool mb2_command_line_has(u32 magic, u32 mbi_addr, const char* word);

// The RAM the memory map calls available, in bytes, where there is a map.
bool mb2_available_memory(u32 magic, u32 mbi_addr, u64* bytes);
