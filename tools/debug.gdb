# Attach to `make debug`: QEMU waits, paused, with its gdb stub on 127.0.0.1:1234.
file build/kernel.elf
set architecture i386
target remote 127.0.0.1:1234
# A hardware breakpoint: the loader writes the image after gdb attaches.
hbreak kernel_main
continue
