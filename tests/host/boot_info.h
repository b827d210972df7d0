#pragma once
// A multiboot2 boot-information block built tag by tag, as a loader lays
// it out, and mapped where the kernel is told to find it.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "fake_arch.h"
#include "kernel/multiboot2.h"

constexpr u32 MBI_PHYS = 0x00010000;

struct boot_info_t {
    std::vector<u8> bytes = std::vector<u8>(8, 0);

    // Padded to 8 bytes as a loader does.
    void tag(u32 type, u32 size, const void* body = nullptr) {
        size_t at = bytes.size();
        bytes.resize(at + ((size + 7) & ~7u), 0);
        std::memcpy(&bytes[at], &type, 4);
        std::memcpy(&bytes[at + 4], &size, 4);
        if (body) std::memcpy(&bytes[at + 8], body, size - 8);
    }
    void framebuffer(u64 addr, u32 width, u32 height, u8 bpp, u8 type = MB2_FB_TYPE_RGB) {
        const u32 pitch = type == MB2_FB_TYPE_EGA_TEXT ? width * 2 : width * 4;
        mb2_fb_tag t{MB2_TAG_FRAMEBUFFER, sizeof(mb2_fb_tag), addr, pitch, width, height, bpp, type, {0, 0}};
        tag(t.type, t.size, reinterpret_cast<const u8*>(&t) + 8);
    }
    // The string with its NUL, unless `terminated` is false.
    void command_line(const std::string& line, bool terminated = true) {
        tag(MB2_TAG_COMMAND_LINE, static_cast<u32>(8 + line.size() + terminated), line.c_str());
    }
    // Entries of `entry_size` bytes: 24, more as a later loader may give,
    // or fewer, cut short, as a broken one might.
    void memory_map(std::initializer_list<mb2_memory_map_entry> entries, u32 entry_size = 24) {
        std::vector<u8> body(8 + entries.size() * entry_size, 0);
        const u32 version = 0;
        std::memcpy(&body[0], &entry_size, 4);
        std::memcpy(&body[4], &version, 4);
        size_t at = 8;
        for (const auto& e : entries) {
            std::memcpy(&body[at], &e, std::min<size_t>(sizeof(e), entry_size));
            at += entry_size;
        }
        tag(MB2_TAG_MEMORY_MAP, static_cast<u32>(8 + body.size()), body.data());
    }
    u32 map() {
        u32 total = static_cast<u32>(bytes.size());
        std::memcpy(&bytes[0], &total, 4);
        fake::map_phys(MBI_PHYS, bytes.data(), bytes.size());
        return MBI_PHYS;
    }
};
