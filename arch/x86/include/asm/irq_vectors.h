#pragma once
// The interrupt vector map: 0x00-0x1f exceptions, 0x20 the vector-move
// clean-up, 0x30-0x3f the ISA lines at boot, 0x80 the 32-bit system call,
// device vectors from 0x41 up, system vectors at the top.
#define IRQ_MOVE_CLEANUP_VECTOR 0x20
#define IRQ0_VECTOR 0x30
#define IRQ15_VECTOR (IRQ0_VECTOR + 15)
#define NR_IRQS_LEGACY 16

#define MCE_SELF_VECTOR 0xeb
#define LOCAL_PENDING_VECTOR 0xec
#define GENERIC_INTERRUPT_VECTOR 0xed
#define LOCAL_TIMER_VECTOR 0xef
#define INVALIDATE_TLB_VECTOR_START 0xf0
#define INVALIDATE_TLB_VECTOR_END 0xf7
#define REBOOT_VECTOR 0xf8
#define THRESHOLD_APIC_VECTOR 0xf9
#define THERMAL_APIC_VECTOR 0xfa
#define CALL_FUNCTION_SINGLE_VECTOR 0xfb
#define CALL_FUNCTION_VECTOR 0xfc
#define RESCHEDULE_VECTOR 0xfd
#define ERROR_APIC_VECTOR 0xfe
#define SPURIOUS_APIC_VECTOR 0xff

#define NUM_INVALIDATE_TLB_VECTORS 8
#define NR_EXTERNAL_VECTORS (256 - 0x20)
