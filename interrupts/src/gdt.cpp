#include "gdt.h"

#include "kernel/arch.h"
#include "string.h"

static gdt_entry_t gdt[GDT_ENTRIES];
static gdt_register_t gdt_reg;
static tss_entry_t tss;

// Ring 3, so that the TSS would serve a switch up from user code; there is none.
static constexpr u8 TSS_ACCESS = DESCRIPTOR_PRESENT | DESCRIPTOR_RING3 | SYSTEM_TSS_AVAILABLE;

void set_gdt_entry(int num, u32 base, u32 limit, u8 access, u8 gran) {
    gdt_entry_t& e = gdt[num];
    e.limit_low = limit & 0xFFFF;
    e.granularity = ((limit >> 16) & 0x0F) | (gran & 0xF0);
    e.base_low = base & 0xFFFF;
    e.base_middle = (base >> 16) & 0xFF;
    e.base_high = (base >> 24) & 0xFF;
    e.access = access;
}

void write_tss(int num, u16 ss0, u32 esp0) {
    set_gdt_entry(num, arch_ptr_to_phys(&tss), sizeof(tss) - 1, TSS_ACCESS, 0x00);
    memset(&tss, 0, sizeof(tss));
    tss.ss0 = ss0;
    tss.esp0 = esp0;
    tss.cs = KERNEL_CODE_SELECTOR;
    tss.ss = tss.ds = tss.es = tss.fs = tss.gs = KERNEL_DATA_SELECTOR;
}

void set_kernel_stack(u32 stack) { tss.esp0 = stack; }

// Runs once: a second ltr would fault on the now busy TSS descriptor.
void set_gdt() {
    gdt_reg.limit = sizeof(gdt) - 1;
    gdt_reg.base = arch_ptr_to_phys(gdt);
    arch_load_gdt(&gdt_reg);
    arch_load_task_register(TSS_SELECTOR);
}

const gdt_entry_t* gdt_table() { return gdt; }
const tss_entry_t* tss_record() { return &tss; }
