/*
 * A feature is named by one integer that encodes both its capability word and its bit, so one
 * number is enough to test, set or clear it. The helpers in cpuinfo.h split it again with bit / 32
 * and bit % 32: X86_FEATURE_NX is 52, which selects word 1, bit 20. Words that mirror a CPUID
 * register keep the hardware's bit positions, so those numbers cannot be rearranged;
 * kernel-defined words have positions chosen in software.
 */
#pragma once
// Processor feature numbers: bit n of capability word w is feature
// 32*w + n.
#define NCAPINTS 9

// Word 0: CPUID leaf 1, EDX.
#define X86_FEATURE_FPU (0 * 32 + 0)
#define X86_FEATURE_VME (0 * 32 + 1)
#define X86_FEATURE_DE (0 * 32 + 2)
#define X86_FEATURE_PSE (0 * 32 + 3)
#define X86_FEATURE_TSC (0 * 32 + 4)
#define X86_FEATURE_MSR (0 * 32 + 5)
#define X86_FEATURE_PAE (0 * 32 + 6)
#define X86_FEATURE_MCE (0 * 32 + 7)
#define X86_FEATURE_CX8 (0 * 32 + 8)
#define X86_FEATURE_APIC (0 * 32 + 9)
#define X86_FEATURE_SEP (0 * 32 + 11)
#define X86_FEATURE_MTRR (0 * 32 + 12)
#define X86_FEATURE_PGE (0 * 32 + 13)
#define X86_FEATURE_MCA (0 * 32 + 14)
#define X86_FEATURE_CMOV (0 * 32 + 15)
#define X86_FEATURE_PAT (0 * 32 + 16)
#define X86_FEATURE_PSE36 (0 * 32 + 17)
#define X86_FEATURE_CLFLSH (0 * 32 + 19)
#define X86_FEATURE_DS (0 * 32 + 21)
#define X86_FEATURE_ACPI (0 * 32 + 22)
#define X86_FEATURE_MMX (0 * 32 + 23)
#define X86_FEATURE_FXSR (0 * 32 + 24)
#define X86_FEATURE_XMM (0 * 32 + 25)
#define X86_FEATURE_XMM2 (0 * 32 + 26)
#define X86_FEATURE_HT (0 * 32 + 28)
#define X86_FEATURE_PBE (0 * 32 + 31)

// Word 1: CPUID leaf 0x80000001, EDX.
#define X86_FEATURE_SYSCALL (1 * 32 + 11)
#define X86_FEATURE_NX (1 * 32 + 20)
#define X86_FEATURE_GBPAGES (1 * 32 + 26)
#define X86_FEATURE_RDTSCP (1 * 32 + 27)
#define X86_FEATURE_LM (1 * 32 + 29)

// Word 3: defined by the kernel.
#define X86_FEATURE_K8 (3 * 32 + 4)
// No CPUID register supplies this word as a whole, so kernel code has to set its bits itself, and
// a new entry needs a bit not already taken in the list.
#define X86_FEATURE_CONSTANT_TSC (3 * 32 + 8)
#define X86_FEATURE_FXSAVE_LEAK (3 * 32 + 10)
#define X86_FEATURE_ARCH_PERFMON (3 * 32 + 11)
#define X86_FEATURE_PEBS (3 * 32 + 12)
#define X86_FEATURE_BTS (3 * 32 + 13)
#define X86_FEATURE_SYSCALL32 (3 * 32 + 14)
#define X86_FEATURE_SYSENTER32 (3 * 32 + 15)
#define X86_FEATURE_REP_GOOD (3 * 32 + 16)
#define X86_FEATURE_MFENCE_RDTSC (3 * 32 + 17)
#define X86_FEATURE_LFENCE_RDTSC (3 * 32 + 18)
#define X86_FEATURE_NOPL (3 * 32 + 20)
#define X86_FEATURE_XTOPOLOGY (3 * 32 + 22)
// Listed after bit 22 but numbered 21; the order of the lines has no effect.
#define X86_FEATURE_AMDC1E (3 * 32 + 21)
#define X86_FEATURE_TSC_RELIABLE (3 * 32 + 23)
#define X86_FEATURE_NONSTOP_TSC (3 * 32 + 24)
#define X86_FEATURE_CLFLUSH_MONITOR (3 * 32 + 25)
#define X86_FEATURE_EXTD_APICID (3 * 32 + 26)
#define X86_FEATURE_AMD_DCM (3 * 32 + 27)
#define X86_FEATURE_APERFMPERF (3 * 32 + 28)

// Word 4: CPUID leaf 1, ECX.
#define X86_FEATURE_XMM3 (4 * 32 + 0)
#define X86_FEATURE_MWAIT (4 * 32 + 3)
#define X86_FEATURE_VMX (4 * 32 + 5)
#define X86_FEATURE_DCA (4 * 32 + 18)
#define X86_FEATURE_X2APIC (4 * 32 + 21)
#define X86_FEATURE_XSAVE (4 * 32 + 26)
// Processors leave this bit clear and hypervisors set it for their guests.
#define X86_FEATURE_HYPERVISOR (4 * 32 + 31)

// Word 6: CPUID leaf 0x80000001, ECX.
#define X86_FEATURE_LAHF_LM (6 * 32 + 0)
#define X86_FEATURE_CMP_LEGACY (6 * 32 + 1)
#define X86_FEATURE_OSVW (6 * 32 + 9)
#define X86_FEATURE_NODEID_MSR (6 * 32 + 19)

// Word 7: gathered from other leaves.
#define X86_FEATURE_IDA (7 * 32 + 0)
// Positions in this word differ from the hardware's: CPUID leaf 6 reports this feature in EAX bit
// 2, but it is stored as bit 1.
#define X86_FEATURE_ARAT (7 * 32 + 1)

// Word 8: virtualisation capabilities.
#define X86_FEATURE_TPR_SHADOW (8 * 32 + 0)
#define X86_FEATURE_VNMI (8 * 32 + 1)
#define X86_FEATURE_FLEXPRIORITY (8 * 32 + 2)
#define X86_FEATURE_EPT (8 * 32 + 3)
#define X86_FEATURE_VPID (8 * 32 + 4)

// One past the last valid number, 9 * 32 = 288. A feature in a new word 9 needs NCAPINTS raised
// first, or the helpers would index beyond the capability array.
#define X86_FEATURE_MAX (NCAPINTS * 32)
