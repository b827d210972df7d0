#!/usr/bin/python3
"""The deepest use of the kernel's one 16 KiB stack, from clang's -fstack-usage.

The kernel's build leaves a .su file beside each object (build/kernel), with
every function's frame size. The deepest path is a keyboard interrupt that
runs a command which starts a full-screen program, inside which a timer
interrupt repaints the screen and a keyboard interrupt arrives on top of that
(interrupts are enabled inside handlers). The USB keyboard's keys come in the
same places: from its controller's interrupt (whichever of that and the PS/2
handler is deeper counts), and from the tick's work (kernel_tick, which
start-up hands the timer), whose USB round comes before its repaint
(whichever is deeper counts). Each stage counts its own frame, the return
address of the call into it, and, for the functions it calls and that
-fstack-usage cannot follow across files, an allowance: the sum of the four
largest frames anywhere in the kernel, whatever they are. That bounds from
above any chain of up to four callees below each stage.

    tools/stack_depth.py build/kernel"""
import os
import subprocess
import sys

STACK = 16 * 1024
MIN_MARGIN = 4 * 1024
# The interrupt stub's frame: registers_t (64 bytes, counting useresp and ss
# though the processor pushes them only on a privilege change, so an
# overestimate by 8), the frame's address passed to the handler, and the
# stub's call.
STUB = 64 + 4 + 4
PROGRAMS = ["tetris_run", "gamble_run", "art_run", "portal_run", "gamble_inventory"]


def frames(objects):
    """Function name -> largest frame, from every .su file below `objects`."""
    sizes = {}
    for folder, _, files in os.walk(objects):
        for su in (os.path.join(folder, f) for f in files if f.endswith(".su")):
            for line in open(su):
                where, size, _kind = line.rstrip("\n").split("\t")
                name = subprocess.run(["c++filt", "-p", where.split(":")[-1]], capture_output=True,
                                      text=True).stdout.strip()
                sizes[name] = max(sizes.get(name, 0), int(size))
    if not sizes:
        sys.exit(f"no .su files below {objects}: build the kernel first (make iso)")
    return sizes


def main():
    sizes = frames(sys.argv[1] if len(sys.argv) > 1 else "build/kernel")
    allowance = sum(sorted(sizes.values(), reverse=True)[:4])
    program = max(PROGRAMS, key=lambda p: sizes[p])
    keyboard = max(["keyboard_callback", "controller_interrupt"], key=lambda k: sizes[k])
    timer_work = max([("fb_present", sizes["fb_present"] + 4),
                      ("usb_keyboard_tick, service", sizes["usb_keyboard_tick"] + 4 + sizes["service"] + 4)],
                     key=lambda w: w[1])  # fmt: skip
    chain = [
        ("keyboard interrupt stub", STUB),
        ("irq_handler", sizes["irq_handler"] + 4),
        (keyboard, sizes[keyboard] + 4),
        ("keyboard_handle_scancode", sizes["keyboard_handle_scancode"] + 4),
        ("shell_execute_command", sizes["shell_execute_command"] + 4),
        (program + " (deepest program)", sizes[program] + 4),
        ("  callees of the program (allowance)", allowance),
        ("nested timer interrupt stub", STUB),
        ("irq_handler", sizes["irq_handler"] + 4),
        ("timer_callback", sizes["timer_callback"] + 4),
        ("kernel_tick", sizes["kernel_tick"] + 4),
        timer_work,
        (f"  callees of {timer_work[0]} (allowance)", allowance),
        ("nested keyboard interrupt stub", STUB),
        ("irq_handler", sizes["irq_handler"] + 4),
        (keyboard, sizes[keyboard] + 4),
        ("keyboard_handle_scancode", sizes["keyboard_handle_scancode"] + 4),
        ("  callees of keyboard_handle_scancode (allowance)", allowance),
    ]
    total = 0
    for name, size in chain:
        total += size
        print(f"{size:6d} {total:6d}  {name}")
    margin = STACK - total
    print(f"deepest use {total} bytes of {STACK}; margin {margin} bytes")
    if margin < MIN_MARGIN:
        print(f"margin below {MIN_MARGIN} bytes", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
