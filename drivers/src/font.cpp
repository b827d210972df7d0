#include "font.h"

// The bytes are generated at build time from the console font of Debian's
// console-data package (tools/psf2inc.py).
const u8 vga_font[256 * FONT_HEIGHT] = {
#include "vga_font.inc"
};
