#pragma once
#include "vorix/types.h"

static inline void cpu_relax(void) { __asm__ __volatile__("pause" ::: "memory"); }
static inline void native_halt(void) { __asm__ __volatile__("hlt" ::: "memory"); }

static inline unsigned long read_cr2(void)
{
	unsigned long v;
	__asm__ __volatile__("mov %%cr2, %0" : "=r"(v));
	return v;
}
static inline unsigned long read_cr3(void)
{
	unsigned long v;
	__asm__ __volatile__("mov %%cr3, %0" : "=r"(v));
	return v;
}
static inline void write_cr3(unsigned long v) { __asm__ __volatile__("mov %0, %%cr3" ::"r"(v) : "memory"); }
static inline unsigned long read_cr4(void)
{
	unsigned long v;
	__asm__ __volatile__("mov %%cr4, %0" : "=r"(v));
	return v;
}

static inline void native_cpuid(u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	__asm__ __volatile__("cpuid" : "=a"(*eax), "=b"(*ebx), "=c"(*ecx), "=d"(*edx)
			     : "0"(*eax), "2"(*ecx));
}

static inline u64 rdtsc(void)
{
	u32 lo, hi;
	__asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
	return ((u64)hi << 32) | lo;
}

[[noreturn]] static inline void halt_forever(void)
{
	for (;;)
		__asm__ __volatile__("cli; hlt" ::: "memory");
}

// Control and debug registers, and the FPU control instructions used by
// the per-processor set-up.
#define X86_CR0_EM 0x00000004UL
#define X86_CR0_TS 0x00000008UL
#define X86_CR4_VME 0x0001UL
#define X86_CR4_PVI 0x0002UL
#define X86_CR4_TSD 0x0004UL
#define X86_CR4_DE 0x0008UL
#define X86_CR4_OSFXSR 0x0200UL
#define X86_CR4_OSXMMEXCPT 0x0400UL
#define X86_CR4_OSXSAVE 0x40000UL

static inline unsigned long read_cr0(void)
{
	unsigned long v;
	__asm__ __volatile__("mov %%cr0, %0" : "=r"(v));
	return v;
}
static inline void write_cr0(unsigned long v) { __asm__ __volatile__("mov %0, %%cr0" ::"r"(v) : "memory"); }
static inline void write_cr4(unsigned long v) { __asm__ __volatile__("mov %0, %%cr4" ::"r"(v) : "memory"); }
static inline void clts(void) { __asm__ __volatile__("clts" ::: "memory"); }
static inline void stts(void) { write_cr0(read_cr0() | X86_CR0_TS); }

#define get_debugreg(var, n) __asm__ __volatile__("mov %%db" #n ", %0" : "=r"(var))
#define set_debugreg(value, n) __asm__ __volatile__("mov %0, %%db" #n ::"r"((unsigned long)(value)))

static inline void xsetbv(u32 index, u64 value)
{
	__asm__ __volatile__(".byte 0x0f, 0x01, 0xd1" ::"c"(index), "a"((u32)value),
			     "d"((u32)(value >> 32)));
}
static inline void fxsave_to(void *area) { __asm__ __volatile__("fxsaveq %0" : "=m"(*(char(*)[512])area)); }

#define savesegment(seg, value) __asm__("mov %%" #seg ", %0" : "=r"(value) : : "memory")
#define loadsegment(seg, value) __asm__ __volatile__("mov %0, %%" #seg ::"r"((u16)(value)) : "memory")

static inline void native_wbinvd(void) { __asm__ __volatile__("wbinvd" ::: "memory"); }
