/*
 * Register offsets count bytes from the start of the register page, and the masks and field values
 * describe the 32-bit words found there. An interrupt command or vector table entry is formed by
 * ORing a vector in bits 0-7 with a delivery mode and flag bits. The GET_ and SET_ macros only
 * compute values; they touch no hardware.
 */
#pragma once
// The local APIC's registers (xAPIC mode: 32-bit registers at 16-byte
// spacing in one 4 KiB page) and their bits.

#define APIC_DEFAULT_PHYS_BASE 0xfee00000UL

#define APIC_ID 0x20
#define APIC_LVR 0x30
#define APIC_LVR_MASK 0xFF00FF
#define GET_APIC_VERSION(x) ((x) & 0xFFu)
// The field holds the highest entry index, not a count: a version word of 0x00050014 gives 5, so
// six entries.
#define GET_APIC_MAXLVT(x) (((x) >> 16) & 0xFFu)
#define APIC_INTEGRATED(x) ((x) & 0xF0u)
#define APIC_TASKPRI 0x80
#define APIC_RRR 0xC0
#define APIC_TPRI_MASK 0xFFu
#define APIC_EOI 0xB0
#define APIC_EIO_ACK 0x0
#define APIC_LDR 0xD0
#define APIC_LDR_MASK (0xFFu << 24)
#define SET_APIC_LOGICAL_ID(x) (((x) << 24))
#define APIC_DFR 0xE0
#define APIC_DFR_FLAT 0xFFFFFFFFul
#define APIC_SPIV 0xF0
#define APIC_SPIV_FOCUS_DISABLED (1u << 9)
#define APIC_SPIV_APIC_ENABLED (1u << 8)
#define APIC_ISR 0x100
// The words sit 0x10 apart, so vector 49 is bit 17 of the word at APIC_ISR + 0x10; TMR and IRR
// share this layout.
#define APIC_ISR_NR 0x8	/* number of 32-bit words */
#define APIC_TMR 0x180
#define APIC_IRR 0x200
#define APIC_ESR 0x280
#define APIC_LVTCMCI 0x2F0
#define APIC_ICR 0x300
#define APIC_DEST_SELF 0x40000
#define APIC_DEST_ALLINC 0x80000
#define APIC_DEST_ALLBUT 0xC0000
#define APIC_ICR_RR_MASK 0x30000
#define APIC_ICR_RR_INVALID 0x00000
#define APIC_ICR_RR_INPROG 0x10000
#define APIC_ICR_RR_VALID 0x20000
#define APIC_INT_LEVELTRIG 0x08000
#define APIC_INT_ASSERT 0x04000
#define APIC_ICR_BUSY 0x01000
#define APIC_DEST_LOGICAL 0x00800
#define APIC_DEST_PHYSICAL 0x00000
#define APIC_DM_FIXED 0x00000
#define APIC_DM_LOWEST 0x00100
#define APIC_DM_SMI 0x00200
#define APIC_DM_REMRD 0x00300
#define APIC_DM_NMI 0x00400
#define APIC_DM_INIT 0x00500
#define APIC_DM_STARTUP 0x00600
#define APIC_DM_EXTINT 0x00700
// In xAPIC mode the destination goes in here first, because the write to APIC_ICR is what sends
// the interrupt.
#define APIC_ICR2 0x310
#define SET_APIC_DEST_FIELD(x) ((x) << 24)
#define APIC_LVTT 0x320
#define APIC_LVTTHMR 0x330
#define APIC_LVTPC 0x340
#define APIC_LVT0 0x350
#define APIC_LVT1 0x360
#define APIC_LVTERR 0x370
#define APIC_TMICT 0x380
#define APIC_TMCCT 0x390
#define APIC_TDCR 0x3E0
#define APIC_TDR_DIV_TMBASE (1u << 2)
#define APIC_TDR_DIV_16 0x3
#define APIC_EILVTn(n) (0x500 + 0x10 * (n))

// Bits of a local vector table entry.
#define APIC_VECTOR_MASK 0x000FFu
#define APIC_MODE_MASK 0x700u
#define APIC_DELIVERY_STATUS (1u << 12)
#define APIC_INPUT_POLARITY (1u << 13)
#define APIC_LVT_REMOTE_IRR (1u << 14)
#define APIC_LVT_LEVEL_TRIGGER (1u << 15)
#define APIC_LVT_MASKED (1u << 16)
#define APIC_LVT_TIMER_PERIODIC (1u << 17)
#define GET_APIC_DELIVERY_MODE(x) (((x) >> 8) & 0x7u)
// y is not masked and must be 0-7: x = 0x10700 with y = 4 gives 0x10400, the mask bit kept.
#define SET_APIC_DELIVERY_MODE(x, y) (((x) & ~0x700u) | ((y) << 8))
#define APIC_MODE_FIXED 0x0
#define APIC_MODE_NMI 0x4
#define APIC_MODE_EXTINT 0x7

// Extended LVT message types.
#define APIC_EILVT_MSG_FIX 0x0
#define APIC_EILVT_MSG_SMI 0x2
#define APIC_EILVT_MSG_NMI 0x4
#define APIC_EILVT_MSG_EXT 0x7
#define APIC_EILVT_LVTOFF_MCE 0
#define APIC_EILVT_LVTOFF_IBS 1

#define APIC_BASE_MSR 0x800
#define MSR_IA32_APICBASE 0x1b
#define MSR_IA32_APICBASE_ENABLE (1ul << 11)
#define MSR_IA32_APICBASE_BASE (0xfffffUL << 12)

#define BAD_APICID 0xffff
#define MAX_APICS 256
