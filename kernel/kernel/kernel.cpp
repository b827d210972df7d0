#include "kernel/kernel.h"
#include "arch.h"
#include "fb.h"
#include "isr.h"
#include "kernel/hardware_report.h"
#include "kernel/multiboot2.h"
#include "kernel/ramfs.h"
#include "kernel/tty.h"
#include "keyboard.h"
#include "ps2_keyboard.h"
#include "screen.h"
#include "serial.h"
#include "serial_keys.h"
#include "timer.h"
#include "usb_keyboard.h"

// 25 lines that fill the screen exactly: no line break after the last one,
// which would scroll the title away.
static constexpr char welcome_screen[] = R"(                            Welcome to quorvelinOS!

                              ##################
                          #########################
                        #######======   ======#######
                      #####====               ====#####
                     ####===                     ===####
                    ####==       ooooooooooo       ==####
                   ####==     ooooooooooooooooo     ==####
                  ####=     ooooo           ooooo     =####
                  ###==    oooo               oooo    ==###
                 ###==     ooo                 ooo     ==###
                 ###==    oooo                 oooo    ==###
                 ###==    ooo                   ooo    ==###
                 ###==    oooo                 oooo    ==###
                 ###==     ooo                 ooo     ==###
                  ###==    oooo         \     oooo    ==###
                  ####=     ooooo        \\ ooooo     =####
                   ####==     ooooooooooooo\\oo     ==####
                    ####==       ooooooooooo \\    ==####
                     ####===                     ===####
                      #####====               ====#####
                        #######======   ======#######
                          #########################
                              ##################)";

static consteval int count_lines(const char* text) {
    int lines = 1;
    for (; *text; text++) lines += *text == '\n';
    return lines;
}
static_assert(count_lines(welcome_screen) == VGA_HEIGHT);
static_assert(welcome_screen[sizeof(welcome_screen) - 2] != '\n');

static constexpr u32 LOG_PAUSE_MS = 500;
static constexpr u32 WELCOME_PAUSE_MS = 3000;
static constexpr u32 REPAINT_EVERY_TICKS = 3;  // about 33 repaints a second

// The keyboards' rounds come first (the USB keyboards', then the serial
// console's releases and lone Esc), so that whatever a key they hand on
// writes into the cell buffer is there for this tick's repaint. The serial
// terminal follows the screen at the same pace, and its line is fed every
// tick, between its own transmit-empty interrupts.
void kernel_tick(u32 tick) {
    usb_keyboard_tick();
    serial_keys_tick(tick);
    if (tick % REPAINT_EVERY_TICKS == 0) {
        fb_present();
        serial_present_changes();
    }
    serial_tick();
}

extern "C" [[noreturn]] void kernel_main(u32 magic, u32 mbi_addr) {
    init_framebuffer_from_mb2(magic, mbi_addr);
    terminal_initialize();
    isr_install();
    kprint("=== quorvelinOS Kernel Starting ===\n");
    keyboard_init();
    serial_init();
    // The USB controllers' start times its waits by the interval timer,
    // which ticks only once interrupts are on, but counts from here.
    init_timer(TICK_HZ, kernel_tick);
    usb_keyboard_init();
    kprint("Keyboard init success\n");
    kprint("Timer init (100 Hz)\n");
    ramfs_init();
    kprint("RAM filesystem init\n");
    // Start-up holds the keyboard as a full-screen program does: keys typed
    // during the log and the welcome screen wait in raw mode instead of
    // echoing over them, Ctrl+C skips the pauses, and the rest is typed at
    // the prompt once it is there.
    keyboard_set_raw_mode(1);
    // The report entry's word shows what was found before the log is seen,
    // and keeps it up until a key is pressed.
    if (mb2_command_line_has(magic, mbi_addr, HARDWARE_REPORT_WORD)) hardware_report_show(magic, mbi_addr);
    arch_sti();
    kprint("Interrupts enabled\n");
    kprint("OS initialization successful!\n");
    delay_ms(LOG_PAUSE_MS);

    clear_screen();
    kprint(welcome_screen);
    delay_ms(WELCOME_PAUSE_MS);

    arch_cli();
    keyboard_set_raw_mode(0);
    keyboard_clear_cancel();
    clear_screen();
    kprint("quorvelinOS\n");
    keyboard_print_prompt();
    keyboard_replay_leftover();
    arch_sti();

    // From here on all work happens in the timer and keyboard interrupts.
    for (;;) {
        check_keyboard_interrupt();
        usb_keyboard_idle();
        arch_hlt();
    }
}
