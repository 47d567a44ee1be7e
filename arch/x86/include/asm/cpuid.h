#pragma once
// The CPUID instruction. Host tests answer it from captured tables.
#include "vorix/types.h"

#ifdef VORIX_HOST
extern "C" void host_cpuid(u32 *eax, u32 *ebx, u32 *ecx, u32 *edx);
#define __cpuid host_cpuid
#else
#include "asm/processor.h"
#define __cpuid native_cpuid
#endif

// EAX and ECX are inputs as well as outputs; zeroing ECX makes leaves that have subleaves answer
// for subleaf 0.
static inline void cpuid(u32 op, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	*eax = op;
	*ecx = 0;
	__cpuid(eax, ebx, ecx, edx);
}
static inline void cpuid_count(u32 op, u32 count, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	*eax = op;
	*ecx = count;
	__cpuid(eax, ebx, ecx, edx);
}
static inline u32 cpuid_eax(u32 op)
{
	u32 eax, ebx, ecx, edx;
	cpuid(op, &eax, &ebx, &ecx, &edx);
	return eax;
}
static inline u32 cpuid_ebx(u32 op)
{
	u32 eax, ebx, ecx, edx;
	cpuid(op, &eax, &ebx, &ecx, &edx);
	return ebx;
}
static inline u32 cpuid_ecx(u32 op)
{
	u32 eax, ebx, ecx, edx;
	cpuid(op, &eax, &ebx, &ecx, &edx);
	return ecx;
}
static inline u32 cpuid_edx(u32 op)
{
	u32 eax, ebx, ecx, edx;
	cpuid(op, &eax, &ebx, &ecx, &edx);
	return edx;
}
