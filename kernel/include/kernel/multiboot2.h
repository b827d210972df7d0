#pragma once
// The parts of the multiboot2 boot information the kernel reads.
#include <stddef.h>

#include "types.h"

constexpr u32 MB2_BOOTLOADER_MAGIC = 0x36D76289;  // in EAX at entry
constexpr u32 MB2_TAG_END = 0;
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

// Finds the first framebuffer tag in the loader's boot information and hands
// it to the framebuffer console. Does nothing for a wrong magic value.
void init_framebuffer_from_mb2(u32 magic, u32 mbi_addr);
