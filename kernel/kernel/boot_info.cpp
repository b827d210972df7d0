#include "fb.h"
#include "kernel/arch.h"
#include "kernel/multiboot2.h"
#include "string.h"

static u32 align_up(u32 value, u32 align) { return (value + align - 1) & ~(align - 1); }

// Boot information: u32 total size, u32 reserved, then 8-byte aligned tags
// up to an end tag. A malformed block must neither hang nor mislead us, so
// the walk stops at a tag smaller than its own header or larger than what
// remains of the block: a size near 2^32 would otherwise round up to 0 and
// never advance, or carry the walk past the top of memory into low memory.
// Offsets are kept within the block, so nothing here can wrap.
void init_framebuffer_from_mb2(u32 magic, u32 mbi_addr) {
    if (magic != MB2_BOOTLOADER_MAGIC || mbi_addr == 0) return;
    u32 total_size;
    memcpy(&total_size, arch_phys_to_ptr(mbi_addr), sizeof(total_size));
    // Too short for its own header, or reaching past the top of the 32-bit
    // address space: not a block.
    if (total_size < 8 || total_size > 0xFFFFFFFFu - mbi_addr) return;
    for (u32 offset = 8; total_size - offset >= sizeof(mb2_tag);) {
        const u32 remaining = total_size - offset;
        mb2_tag tag;
        memcpy(&tag, arch_phys_to_ptr(mbi_addr + offset), sizeof(tag));
        if (tag.type == MB2_TAG_END || tag.size < sizeof(mb2_tag) || tag.size > remaining) return;
        if (tag.type == MB2_TAG_FRAMEBUFFER) {
            if (tag.size < sizeof(mb2_fb_tag)) return;
            mb2_fb_tag fb;
            memcpy(&fb, arch_phys_to_ptr(mbi_addr + offset), sizeof(fb));
            // Without paging only the low 4 GiB are reachable; the low half
            // of a higher address would be somebody else's memory.
            if (fb.addr >> 32 != 0) return;
            if (fb.fb_type == MB2_FB_TYPE_EGA_TEXT)
                fb_init_text(static_cast<u32>(fb.addr), fb.pitch, fb.width, fb.height);
            else
                fb_init(static_cast<u32>(fb.addr), fb.pitch, fb.width, fb.height, fb.bpp);
            return;
        }
        // No wrap: the size is at most what remains, below 2^32 - 8. The
        // padding may take the walk to the block's end or past it (a last
        // tag without padding): then there is no next tag.
        const u32 padded = align_up(tag.size, MB2_TAG_ALIGN);
        if (padded >= remaining) return;
        offset += padded;
    }
}
