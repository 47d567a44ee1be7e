#pragma once
// XSAVE context sizing and set-up (arch/x86/kernel/xsave.cc).
#include "vorix/compiler.h"
#include "vorix/types.h"

#define XSTATE_FP 0x1
#define XSTATE_SSE 0x2
#define XSTATE_YMM 0x4
#define XSTATE_FPSSE (XSTATE_FP | XSTATE_SSE)
#define XCNTXT_MASK (XSTATE_FP | XSTATE_SSE | XSTATE_YMM)

#define FXSAVE_SIZE 512
#define FP_XSTATE_MAGIC1 0x46505853U
#define FP_XSTATE_MAGIC2 0x46505845U
#define XSTATE_MAGIC2_BYTES 4
#define SIG_XSTATE_IA32_EXTRA 116	/* legacy environment, status, magic, magic2 */

// Bytes 464-511 of the FXSAVE image inside a signal frame.
struct sw_reserved_bytes {
	u32 magic1;
	u32 extended_size;
	u64 xstate_bv;
	u32 xstate_size;
	u32 padding[7];
};
static_assert(sizeof(sw_reserved_bytes) == 48);

struct xstate_sizes {
	unsigned int xstate_size;
	unsigned int sig_xstate_size;
	unsigned int sig_xstate_ia32_size;
};

__BEGIN_C
extern unsigned int sig_xstate_size;
extern unsigned int sig_xstate_ia32_size;
extern sw_reserved_bytes fx_sw_reserved, fx_sw_reserved_ia32;
extern void *init_xstate_buf;

void xsave_cntxt_init(void);
// Enables OSXSAVE and XCR0 on a processor after the boot one.
void xsave_init(void);

// Portable: the components to enable from CPUID 0xD.0 EDX:EAX; 0, or
// -EINVAL when x87 or SSE state is missing.
[[nodiscard]] int xstate_features(u32 eax, u32 edx, u64 *mask);
// The save-area and signal-frame sizes for the context size CPUID 0xD.0 EBX.
xstate_sizes xstate_sizes_for(u32 ebx);
void fill_sw_reserved(sw_reserved_bytes *sw, unsigned int extended_size, u64 mask,
		      unsigned int size);
__END_C
