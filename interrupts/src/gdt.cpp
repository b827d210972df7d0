/*
 * Builds the descriptor table and the task state segment in static storage, then hands both to the
 * processor. gdt_install drives the sequence: set_gdt_entry encodes each descriptor, write_tss
 * fills the TSS along with its descriptor, and set_gdt loads the registers last, because loading
 * the task register reads the finished table.
 */
#include "gdt.h"

#include "arch.h"
#include "string.h"

static gdt_entry_t gdt[GDT_ENTRIES];
static gdt_register_t gdt_reg;
static tss_entry_t tss;

// Ring 3, so that the TSS would serve a switch up from user code; there is none.
static constexpr u8 TSS_ACCESS = DESCRIPTOR_PRESENT | DESCRIPTOR_RING3 | SYSTEM_TSS_AVAILABLE;

// Flat 4 GiB segments: base 0, limit 0xFFFFF pages of 4 KiB, 32-bit.
static constexpr u32 FLAT_LIMIT = 0xFFFFFFFF;
static constexpr u8 FLAT_GRANULARITY = GRANULARITY_4K | GRANULARITY_32BIT;
static constexpr u8 CODE_ACCESS =
    DESCRIPTOR_PRESENT | DESCRIPTOR_CODE_OR_DATA | SEGMENT_EXECUTABLE | SEGMENT_READ_WRITE;
static constexpr u8 DATA_ACCESS = DESCRIPTOR_PRESENT | DESCRIPTOR_CODE_OR_DATA | SEGMENT_READ_WRITE;
static constexpr u32 TSS_STACK = 0x10FF0;

// num is not range-checked. Limit bits 20-31 are dropped: 0xFFFFFFFF with flags 0xC0 stores
// limit_low 0xFFFF and granularity 0xCF.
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
    // Zero granularity flags make this limit count bytes: 104 - 1 = 103.
    set_gdt_entry(num, arch_ptr_to_phys(&tss), sizeof(tss) - 1, TSS_ACCESS, 0x00);
    memset(&tss, 0, sizeof(tss));
    tss.ss0 = ss0;
    tss.esp0 = esp0;
    tss.cs = KERNEL_CODE_SELECTOR;
    tss.ss = tss.ds = tss.es = tss.fs = tss.gs = KERNEL_DATA_SELECTOR;
}

// Needs no reload: the processor reads esp0 from memory at a switch to ring 0.
void set_kernel_stack(u32 stack) { tss.esp0 = stack; }

// Runs once: a second ltr would fault on the now busy TSS descriptor.
void set_gdt() {
    // The limit is the last valid byte offset: 7 * 8 - 1 = 55.
    gdt_reg.limit = sizeof(gdt) - 1;
    gdt_reg.base = arch_ptr_to_phys(gdt);
    arch_load_gdt(&gdt_reg);
    arch_load_task_register(TSS_SELECTOR);
}

void gdt_install() {
    set_gdt_entry(GDT_NULL, 0, 0, 0, 0);
    set_gdt_entry(GDT_KERNEL_CODE, 0, FLAT_LIMIT, CODE_ACCESS, FLAT_GRANULARITY);
    set_gdt_entry(GDT_KERNEL_DATA, 0, FLAT_LIMIT, DATA_ACCESS, FLAT_GRANULARITY);
    set_gdt_entry(GDT_USER_CODE, 0, FLAT_LIMIT, CODE_ACCESS | DESCRIPTOR_RING3, FLAT_GRANULARITY);
    set_gdt_entry(GDT_USER_DATA, 0, FLAT_LIMIT, DATA_ACCESS | DESCRIPTOR_RING3, FLAT_GRANULARITY);
    write_tss(GDT_TSS, KERNEL_DATA_SELECTOR, TSS_STACK);
    set_gdt();
}

const gdt_entry_t* gdt_table() { return gdt; }
const tss_entry_t* tss_record() { return &tss; }
