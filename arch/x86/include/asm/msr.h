#pragma once
#include "vorix/compiler.h"
#include "vorix/types.h"

#define MSR_EFER 0xc0000080
#define MSR_VM_HSAVE_PA 0xc0010117
#define MSR_STAR 0xc0000081
#define MSR_LSTAR 0xc0000082
#define MSR_CSTAR 0xc0000083
#define MSR_SYSCALL_MASK 0xc0000084
#define MSR_IA32_SYSENTER_CS 0x00000174
#define MSR_IA32_SYSENTER_ESP 0x00000175
#define MSR_IA32_SYSENTER_EIP 0x00000176
#define MSR_FS_BASE 0xc0000100
#define MSR_GS_BASE 0xc0000101
#define MSR_KERNEL_GS_BASE 0xc0000102
#define EFER_SCE (1UL << 0)
#define EFER_LME (1UL << 8)
#define EFER_LMA (1UL << 10)
#define EFER_NX (1UL << 11)

#ifdef VORIX_HOST
// Host tests answer MSR accesses from their own tables; safe is false
// where the kernel would take an unfixed fault, edi is the access code.
extern "C" int host_rdmsr(u32 msr, u64 *val, bool safe, u32 edi);
extern "C" int host_wrmsr(u32 msr, u64 val, bool safe, u32 edi);
static inline u64 native_read_msr(u32 msr)
{
	u64 v = 0;
	(void)host_rdmsr(msr, &v, false, 0);
	return v;
}
static inline void native_write_msr(u32 msr, u64 v) { (void)host_wrmsr(msr, v, false, 0); }
#else
static inline u64 native_read_msr(u32 msr)
{
	u32 lo, hi;
	__asm__ __volatile__("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
	return ((u64)hi << 32) | lo;
}
static inline void native_write_msr(u32 msr, u64 v)
{
	__asm__ __volatile__("wrmsr" ::"c"(msr), "a"((u32)v), "d"((u32)(v >> 32)) : "memory");
}
#endif
#define rdmsrl(msr, val) ((val) = native_read_msr(msr))
#define wrmsrl(msr, val) native_write_msr(msr, val)

// Fault-tolerant MSR access: a register the processor lacks gives -EIO
// through an exception-table fix-up instead of an oops.
#include "asm/asm.h"
#include "vorix/errno.h"

#define MSR_IA32_DEBUGCTLMSR 0x000001d9
#define MSR_IA32_MISC_ENABLE 0x000001a0
#define MSR_IA32_UCODE_REV 0x0000008b
#define MSR_IA32_VMX_PROCBASED_CTLS 0x00000482
#define MSR_IA32_VMX_PROCBASED_CTLS2 0x0000048b
#define MSR_IA32_APERF 0x000000e8
#define MSR_IA32_MPERF 0x000000e7
#define MSR_K8_SYSCFG 0xc0010010
#define MSR_K7_HWCR 0xc0010015
#define MSR_K8_TOP_MEM1 0xc001001a
#define MSR_K8_TOP_MEM2 0xc001001d
#define MSR_AMD64_NB_CFG 0xc001001f
#define MSR_FAM10H_MMIO_CONF_BASE 0xc0010058
#define MSR_K8_TSEG_ADDR 0xc0010112
#define MSR_AMD64_OSVW_ID_LENGTH 0xc0010140
#define MSR_AMD64_OSVW_STATUS 0xc0010141
#define MSR_AMD64_NB_CFG_NODES 0xc001100c
#define MSR_AMD64_LAHF_CTL 0xc001100d
#define MSR_AMD64_MC4_MASK 0xc0010048
// The access code the vendor documents for its protected registers.
#define AMD_MSR_ACCESS_CODE 0x9c5a203aU

#ifdef VORIX_HOST
static inline int native_read_msr_safe(u32 msr, u64 *val) { return host_rdmsr(msr, val, true, 0); }
static inline int native_write_msr_safe(u32 msr, u64 v) { return host_wrmsr(msr, v, true, 0); }
static inline int rdmsrl_amd_safe(u32 msr, u64 *val) { return host_rdmsr(msr, val, true, AMD_MSR_ACCESS_CODE); }
static inline int wrmsrl_amd_safe(u32 msr, u64 v) { return host_wrmsr(msr, v, true, AMD_MSR_ACCESS_CODE); }
#else
// One MSR instruction whose fault is fixed up to return operand %4
// (-EIO) in %0 instead; 0 in %0 when it succeeds.
#define MSR_ACCESS_SAFE(insn)               \
	"1: " insn "\n"                    \
	" xorl %0, %0\n"                   \
	"2:\n"                             \
	" .pushsection .fixup, \"ax\"\n" \
	"3: movl %4, %0\n"                 \
	" jmp 2b\n"                        \
	" .popsection\n" _ASM_EXTABLE(1b, 3b)

static inline int native_read_msr_safe(u32 msr, u64 *val)
{
	u32 lo = 0, hi = 0;
	int err;
	__asm__ __volatile__(MSR_ACCESS_SAFE("rdmsr")
			     : "=r"(err), "+a"(lo), "+d"(hi)
			     : "c"(msr), "i"(-EIO));
	*val = ((u64)hi << 32) | lo;
	return err;
}
static inline int native_write_msr_safe(u32 msr, u64 v)
{
	int err;
	__asm__ __volatile__(MSR_ACCESS_SAFE("wrmsr")
			     : "=r"(err)
			     : "c"(msr), "a"((u32)v), "d"((u32)(v >> 32)), "i"(-EIO)
			     : "memory");
	return err;
}
// The same for registers that answer only with the vendor's access code
// in EDI.
static inline int rdmsrl_amd_safe(u32 msr, u64 *val)
{
	u32 lo = 0, hi = 0;
	int err;
	__asm__ __volatile__(MSR_ACCESS_SAFE("rdmsr")
			     : "=r"(err), "+a"(lo), "+d"(hi)
			     : "c"(msr), "i"(-EIO), "D"(AMD_MSR_ACCESS_CODE));
	*val = ((u64)hi << 32) | lo;
	return err;
}
static inline int wrmsrl_amd_safe(u32 msr, u64 v)
{
	int err;
	__asm__ __volatile__(MSR_ACCESS_SAFE("wrmsr")
			     : "=r"(err)
			     : "c"(msr), "a"((u32)v), "d"((u32)(v >> 32)), "i"(-EIO),
			       "D"(AMD_MSR_ACCESS_CODE)
			     : "memory");
	return err;
}
#endif
#define rdmsrl_safe(msr, p) native_read_msr_safe((msr), (p))
#define wrmsrl_safe(msr, v) native_write_msr_safe((msr), (v))
#define rdmsr(msr, lo, hi)                              \
	do {                                            \
		u64 __v = native_read_msr(msr);         \
		(lo) = (u32)__v;                        \
		(hi) = (u32)(__v >> 32);                \
	} while (0)
#define wrmsr(msr, lo, hi) native_write_msr((msr), ((u64)(hi) << 32) | (u32)(lo))

// One MSR value as two halves, and the cross-processor accessors
// (arch/x86/lib/msr_smp.cc).
struct msr {
	union {
		struct {
			u32 l;
			u32 h;
		};
		u64 q;
	};
};
static_assert(sizeof(msr) == 8);

struct cpumask;

__BEGIN_C
[[nodiscard]] int rdmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h);
[[nodiscard]] int wrmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h);
[[nodiscard]] int rdmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h);
[[nodiscard]] int wrmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h);
// The register image: eax, ecx, edx, ebx, esp (ignored), ebp, esi, edi.
[[nodiscard]] int rdmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8]);
[[nodiscard]] int wrmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8]);
int native_rdmsr_safe_regs(u32 regs[8]);
int native_wrmsr_safe_regs(u32 regs[8]);
void rdmsr_on_cpus(const cpumask *mask, u32 msr_no, msr *msrs);
void wrmsr_on_cpus(const cpumask *mask, u32 msr_no, msr *msrs);
msr *msrs_alloc(void);
void msrs_free(msr *msrs);
void wbinvd_on_cpu(int cpu);
int wbinvd_on_all_cpus(void);
__END_C
