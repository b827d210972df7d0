#include "fb.h"
#include "kernel/arch.h"
#include "kernel/multiboot2.h"
#include "string.h"

static u32 align_up(u32 value, u32 align) { return (value + align - 1) & ~(align - 1); }

// Boot information: u32 total size, u32 reserved, then 8-byte aligned tags
// up to an end tag. A malformed block must neither hang nor mislead us, so
// the walk also stops at a tag too small to advance past or to hold what
// its type promises.
void init_framebuffer_from_mb2(u32 magic, u32 mbi_addr) {
    if (magic != MB2_BOOTLOADER_MAGIC || mbi_addr == 0) return;
    u32 total_size;
    memcpy(&total_size, arch_phys_to_ptr(mbi_addr), sizeof(total_size));
    const u32 end = mbi_addr + total_size;
    for (u32 at = mbi_addr + 8; at < end;) {
        mb2_tag tag;
        memcpy(&tag, arch_phys_to_ptr(at), sizeof(tag));
        if (tag.type == MB2_TAG_END || tag.size < sizeof(mb2_tag)) return;
        if (tag.type == MB2_TAG_FRAMEBUFFER) {
            if (tag.size < sizeof(mb2_fb_tag)) return;
            mb2_fb_tag fb;
            memcpy(&fb, arch_phys_to_ptr(at), sizeof(fb));
            // Without paging only the low 4 GiB are reachable; the low half
            // of a higher address would be somebody else's memory.
            if (fb.addr >> 32 == 0) fb_init(static_cast<u32>(fb.addr), fb.pitch, fb.width, fb.height, fb.bpp);
            return;
        }
        at += align_up(tag.size, MB2_TAG_ALIGN);
    }
}
