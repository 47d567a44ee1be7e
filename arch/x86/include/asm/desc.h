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
