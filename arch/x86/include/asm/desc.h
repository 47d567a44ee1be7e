/*
 * Packs interrupt gates and 64-bit system-segment descriptors, and wraps the instructions that
 * load or store the processor's table registers. A set_*_gate helper picks privilege and stack,
 * and set_gate_at adds the kernel code segment and has pack_gate fill one slot of the shared
 * idt_table. gate_offset undoes the address split. Packing and loading are separate steps, so a
 * TSS or LDT descriptor must be in place before ltr or lldt selects it.
 */
#pragma once
// Interrupt descriptor table gates.
#include "vorix/types.h"
#include "vorix/compiler.h"

struct gate_desc {
	u16 offset_low;
	u16 segment;
	u8 ist;
	u8 type;	/* 0x8e interrupt gate, 0x8f trap gate, +0x60 for DPL 3 */
	u16 offset_middle;
	u32 offset_high;
	u32 zero;
} __packed;
static_assert(sizeof(gate_desc) == 16);

// The 10-byte memory operand of lgdt, lidt and sidt. Unpacked, address would move to offset 8 and
// the processor would read padding. size is the table's last valid byte offset: 256 gates give
// 4095.
struct desc_ptr {
	u16 size;
	unsigned long address;
} __packed;

#define GATE_INTERRUPT 0x8e
#define GATE_TRAP 0x8f
#define NR_VECTORS 256

__BEGIN_C
extern gate_desc idt_table[NR_VECTORS];
extern desc_ptr idt_descr;
__END_C

static inline void pack_gate(gate_desc *g, u8 type, unsigned long func, u8 dpl, u8 ist, u16 seg)
{
	// 0xffffffff81234567 splits into low 0x4567, middle 0x8123 and high 0xffffffff.
	g->offset_low = (u16)func;
	g->segment = seg;
	g->ist = ist;
	g->type = (u8)(type | (dpl << 5));
	g->offset_middle = (u16)(func >> 16);
	g->offset_high = (u32)(func >> 32);
	g->zero = 0;
}

static inline void native_load_idt(const desc_ptr *dtr)
{
	__asm__ __volatile__("lidt %0" ::"m"(*dtr));
}

// Segment descriptors of the per-CPU GDT. The TSS and LDT descriptors take
// two slots each (16 bytes) in 64-bit mode.
#include "asm/percpu.h"
#include "asm/segment.h"

struct desc_struct {
	u64 raw;
};
static_assert(sizeof(desc_struct) == 8);

struct ldttss_desc64 {
	u16 limit0;
	u16 base0;
	u8 base1;
	u8 type;	/* 0x89 available TSS, 0x82 LDT */
	u8 limit1;	/* limit bits 16-19 and flags */
	u8 base2;
	u32 base3;
	u32 zero1;
} __packed;
static_assert(sizeof(ldttss_desc64) == 16);

#define DESC_TSS 0x89
#define DESC_LDT 0x82

struct gdt_page {
	desc_struct gdt[GDT_ENTRIES];
} __aligned(4096);
static_assert(GDT_ENTRIES * 8 - 1 == 127);

__BEGIN_C
DECLARE_PER_CPU(gdt_page, gdt_page);
__END_C

static inline void pack_descriptor64(ldttss_desc64 *d, unsigned long base, u32 limit, u8 type)
{
	d->limit0 = (u16)limit;
	d->base0 = (u16)base;
	d->base1 = (u8)(base >> 16);
	d->type = type;
	// Keeps limit bits 16-19 and leaves the flag bits zero, so the limit counts bytes, not pages.
	d->limit1 = (u8)((limit >> 16) & 0xf);
	d->base2 = (u8)(base >> 24);
	d->base3 = (u32)(base >> 32);
	d->zero1 = 0;
}

static inline void set_gate_at(int n, u8 type, const void *addr, u8 dpl, u8 ist)
{
	pack_gate(&idt_table[n], type, (unsigned long)addr, dpl, ist, __KERNEL_CS);
}
// Interrupt gates: privilege 0 (0x8e) or callable from user mode (0xee).
static inline void set_intr_gate(int n, const void *addr) { set_gate_at(n, GATE_INTERRUPT, addr, 0, 0); }
static inline void set_intr_gate_ist(int n, const void *addr, u8 ist) { set_gate_at(n, GATE_INTERRUPT, addr, 0, ist); }
static inline void set_system_intr_gate(int n, const void *addr) { set_gate_at(n, GATE_INTERRUPT, addr, 3, 0); }
static inline void set_system_intr_gate_ist(int n, const void *addr, u8 ist) { set_gate_at(n, GATE_INTERRUPT, addr, 3, ist); }

static inline unsigned long gate_offset(const gate_desc *g)
{
	// Widening must precede the shift: a u16 promotes to int, and 0x8123 << 16 would set the sign
	// bit and smear ones over the upper half.
	return g->offset_low | ((unsigned long)g->offset_middle << 16) |
	       ((unsigned long)g->offset_high << 32);
}

static inline void native_load_gdt(const desc_ptr *dtr) { __asm__ __volatile__("lgdt %0" ::"m"(*dtr)); }
static inline void native_store_idt(desc_ptr *dtr) { __asm__ __volatile__("sidt %0" : "=m"(*dtr)); }
// The processor marks the TSS busy here, and loading a busy one faults; a reload needs the type
// set back to DESC_TSS.
static inline void native_load_tr(u16 sel) { __asm__ __volatile__("ltr %w0" ::"q"(sel)); }
static inline void native_load_ldt(u16 sel) { __asm__ __volatile__("lldt %w0" ::"q"(sel)); }
