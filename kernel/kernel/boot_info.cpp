#include "arch.h"
#include "fb.h"
#include "kernel/multiboot2.h"
#include "string.h"

static u32 align_up(u32 value, u32 align) { return (value + align - 1) & ~(align - 1); }

// Boot information: u32 total size, u32 reserved, then 8-byte aligned tags
// up to an end tag. A malformed block must neither hang nor mislead us, so
// the walk stops at a tag smaller than its own header or larger than what
// remains of the block: a size near 2^32 would otherwise round up to 0 and
// never advance, or carry the walk past the top of memory into low memory.
// Offsets are kept within the block, so nothing here can wrap.
u32 mb2_find_tag(u32 magic, u32 mbi_addr, u32 type, u32* size) {
    if (magic != MB2_BOOTLOADER_MAGIC || mbi_addr == 0) return 0;
    u32 total_size;
    memcpy(&total_size, arch_phys_to_ptr(mbi_addr), sizeof(total_size));
    // Too short for its own header, or reaching past the top of the 32-bit
    // address space: not a block.
    if (total_size < 8 || total_size > 0xFFFFFFFFu - mbi_addr) return 0;
    for (u32 offset = 8; total_size - offset >= sizeof(mb2_tag);) {
        const u32 remaining = total_size - offset;
        mb2_tag tag;
        memcpy(&tag, arch_phys_to_ptr(mbi_addr + offset), sizeof(tag));
        if (tag.type == MB2_TAG_END || tag.size < sizeof(mb2_tag) || tag.size > remaining) return 0;
        if (tag.type == type) {
            *size = tag.size;
            return mbi_addr + offset;
        }
        // No wrap: the size is at most what remains, below 2^32 - 8. The
        // padding may take the walk to the block's end or past it (a last
        // tag without padding): then there is no next tag.
        const u32 padded = align_up(tag.size, MB2_TAG_ALIGN);
        if (padded >= remaining) return 0;
        offset += padded;
    }
    return 0;
}

bool mb2_framebuffer(u32 magic, u32 mbi_addr, mb2_fb_tag* fb) {
    u32 size;
    const u32 at = mb2_find_tag(magic, mbi_addr, MB2_TAG_FRAMEBUFFER, &size);
    if (at == 0 || size < sizeof(mb2_fb_tag)) return false;
    memcpy(fb, arch_phys_to_ptr(at), sizeof(*fb));
    return true;
}

void init_framebuffer_from_mb2(u32 magic, u32 mbi_addr) {
    mb2_fb_tag fb;
    if (!mb2_framebuffer(magic, mbi_addr, &fb)) return;
    // Without paging only the low 4 GiB are reachable; the low half of a
    // higher address would be somebody else's memory.
    if (fb.addr >> 32 != 0) return;
    if (fb.fb_type == MB2_FB_TYPE_EGA_TEXT)
        fb_init_text(static_cast<u32>(fb.addr), fb.pitch, fb.width, fb.height);
    else
        fb_init(static_cast<u32>(fb.addr), fb.pitch, fb.width, fb.height, fb.bpp);
}

// The string is read only within its tag: a loader that left out the NUL
// must not carry the search into the next tag.
bool mb2_command_line_has(u32 magic, u32 mbi_addr, const char* word) {
    u32 size;
    const u32 at = mb2_find_tag(magic, mbi_addr, MB2_TAG_COMMAND_LINE, &size);
    if (at == 0) return false;
    const char* line = reinterpret_cast<const char*>(arch_phys_to_ptr(at + offsetof(mb2_command_line_tag, string)));
    const u32 length = size - sizeof(mb2_command_line_tag);
    const u32 word_length = static_cast<u32>(strlen(word));
    u32 start = 0;
    for (u32 i = 0; i <= length; i++) {
        const char c = i < length ? line[i] : '\0';
        if (c != ' ' && c != '\0') continue;
        if (i - start == word_length) {
            u32 same = 0;
            while (same < word_length && line[start + same] == word[same]) same++;
            if (same == word_length) return true;
        }
        if (c == '\0') return false;
        start = i + 1;
    }
    return false;
}

// Entries are stepped over by the map's own entry size, and only whole
// ones within the tag are read.
bool mb2_available_memory(u32 magic, u32 mbi_addr, u64* bytes) {
    u32 size;
    const u32 at = mb2_find_tag(magic, mbi_addr, MB2_TAG_MEMORY_MAP, &size);
    if (at == 0 || size < sizeof(mb2_memory_map_tag)) return false;
    mb2_memory_map_tag map;
    memcpy(&map, arch_phys_to_ptr(at), sizeof(map));
    if (map.entry_size < sizeof(mb2_memory_map_entry)) return false;
    *bytes = 0;
    for (u32 offset = sizeof(map); size - offset >= sizeof(mb2_memory_map_entry);) {
        mb2_memory_map_entry entry;
        memcpy(&entry, arch_phys_to_ptr(at + offset), sizeof(entry));
        if (entry.type == MB2_MEMORY_AVAILABLE) *bytes += entry.length;
        if (size - offset < map.entry_size) break;
        offset += map.entry_size;
    }
    return true;
}
