/* The kernel's variables (tests/host/fakes/kernel_sections.h) in one block
   between two symbols, beside the test program's own data. */
SECTIONS
{
    .qos_state :
    {
        qos_kernel_state_begin = .;
        *(.qos.data)
        *(.qos.bss)
        qos_kernel_state_end = .;
    }
}
INSERT AFTER .data;
