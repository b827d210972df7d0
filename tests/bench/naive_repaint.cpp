/*
 * Paints the text screen pixel by pixel: each cell gives a character and two palette colours, and
 * the character's font rows choose between them. Nothing is kept between calls, so each one
 * repaints every cell.
 */
#include "naive_repaint.h"

#include "fb.h"
#include "font.h"
#include "screen.h"

// Out of line, so that one call is one repaint in the instruction counts.
__attribute__((noinline)) void naive_present(u8* base, u32 pitch, u32 width, u32 height, u32 bytes_per_pixel) {
    // A screen no wider than the image starts at 0, as the unsigned subtraction could wrap; 1280
    // against 640 gives 320.
    const u32 origin_x = width > TEXT_IMAGE_WIDTH ? width / 2 - TEXT_IMAGE_WIDTH / 2 : 0;
    const u32 origin_y = height > TEXT_IMAGE_HEIGHT ? height / 2 - TEXT_IMAGE_HEIGHT / 2 : 0;
    const u8* cells = screen_cells();
    for (u32 row = 0; row < VGA_HEIGHT; row++) {
        for (u32 col = 0; col < VGA_WIDTH; col++) {
            const u8* cell = cells + 2 * (row * VGA_WIDTH + col);
            // A never-written cell holds character 0, shown as a blank.
            const u32 ch = cell[0] == 0 ? ' ' : cell[0];
            // The attribute's low four bits pick the foreground, the high four the background:
            // 0x1F is entry 15 on entry 1.
            const u32 fg = vga_palette[cell[1] & 0x0F];
            const u32 bg = vga_palette[cell[1] >> 4];
            for (u32 k = 0; k < FONT_HEIGHT; k++) {
                const u8 bits = vga_font[ch * FONT_HEIGHT + k];
                for (u32 i = 0; i < FONT_WIDTH; i++) {
                    const u32 x = origin_x + col * FONT_WIDTH + i;
                    const u32 y = origin_y + row * FONT_HEIGHT + k;
                    if (x < width && y < height) {
                        const u32 color = (bits & (0x80 >> i)) ? fg : bg;
                        u8* p = base + y * pitch + x * bytes_per_pixel;
                        p[0] = static_cast<u8>(color);
                        p[1] = static_cast<u8>(color >> 8);
                        p[2] = static_cast<u8>(color >> 16);
                        // At 3 bytes per pixel a fourth byte would land in the next pixel.
                        if (bytes_per_pixel == 4) p[3] = 0;
                    }
                }
            }
        }
    }
}
