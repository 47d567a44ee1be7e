// Stand-ins until FPU and extended-state handling is built. With only the
// boot task, the FPU simply goes to whoever uses it; there is no state to
// save between tasks yet. XCR0 enables x87 and SSE state only.
#include "asm/cpuinfo.h"
#include "asm/i387.h"
#include "asm/processor.h"
#include "asm/thread_info.h"
#include "asm/traps.h"
#include "vorix/sched.h"
#include "vorix/signal.h"

extern "C" {
unsigned int xstate_size;
u64 pcntxt_mask;

void init_thread_xstate(void)
{
	xstate_size = 512;
	pcntxt_mask = boot_cpu_has(X86_FEATURE_XSAVE) ? 0x3 : 0;
}

void math_state_restore(void)
{
	clts();
	current_thread_info()->status |= THS_USED_FPU;
}

void math_error(void *ip) { force_sig(SIGFPE, current); }
void simd_math_error(void *ip) { force_sig(SIGFPE, current); }
}
