// XSAVE context set-up: the enabled components, the save-area and signal
// frame sizes, and the all-initial image used to reset components.
#include "asm/cpuid.h"
#include "asm/i387.h"
#include "asm/processor.h"
#include "asm/xsave.h"
#include "asm/pgtable_types.h"
#include "vorix/bootmem.h"
#include "vorix/bug.h"
#include "vorix/init.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/string.h"

extern "C" {
// Enables XSAVE and derives the component mask and the area sizes from CPUID leaf 0xd.
// xsave_cntxt_init obtains the mask, has xsave_init load it into the running processor, then
// computes the sizes, the signal-frame descriptors and the initial image from the result.
u64 pcntxt_mask;
unsigned int sig_xstate_size = FXSAVE_SIZE;
unsigned int sig_xstate_ia32_size = FXSAVE_SIZE + 112;
sw_reserved_bytes fx_sw_reserved, fx_sw_reserved_ia32;
void *init_xstate_buf;

void xsave_init(void)
{
	mmu_cr4_features |= X86_CR4_OSXSAVE;
	write_cr4(read_cr4() | X86_CR4_OSXSAVE);
	// CR4.OSXSAVE must already be set, since XSETBV raises an invalid-opcode fault without it.
	xsetbv(0, pcntxt_mask);
}

void __init xsave_cntxt_init(void)
{
	u32 eax, ebx, ecx, edx;

	cpuid_count(0xd, 0, &eax, &ebx, &ecx, &edx);
	if (xstate_features(eax, edx, &pcntxt_mask)) {
		printk(KERN_ERR "FP/SSE not shown under xsave features 0x%llx\n",
		       (unsigned long long)pcntxt_mask);
		BUG();
	}

	// Must come before the second CPUID query: EBX there reports the size for the components
	// currently enabled in XCR0.
	xsave_init();

	// The context size now covers just the enabled components.
	cpuid_count(0xd, 0, &eax, &ebx, &ecx, &edx);
	xstate_sizes s = xstate_sizes_for(ebx);
	xstate_size = s.xstate_size;
	sig_xstate_size = s.sig_xstate_size;
	sig_xstate_ia32_size = s.sig_xstate_ia32_size;

	fill_sw_reserved(&fx_sw_reserved, sig_xstate_size, pcntxt_mask, xstate_size);
	fx_sw_reserved_ia32 = fx_sw_reserved;
	fx_sw_reserved_ia32.extended_size = sig_xstate_ia32_size;

	init_xstate_buf = __alloc_bootmem(xstate_size, 64, BOOTMEM_LOW_LIMIT);
	// A zero xstate_bv in the header marks every component as initial; MXCSR still needs a real
	// value.
	memset(init_xstate_buf, 0, xstate_size);
	((i387_fxsave_struct *)init_xstate_buf)->mxcsr = MXCSR_DEFAULT;

	printk(KERN_INFO "xsave/xrstor: enabled xstate_bv 0x%llx, cntxt size 0x%x\n",
	       (unsigned long long)pcntxt_mask, xstate_size);
}
}
