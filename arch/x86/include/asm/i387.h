#pragma once
// FPU and extended-state layout (arch/x86/kernel/i387.cc, xsave.cc).
#include "vorix/compiler.h"
#include "vorix/types.h"

__BEGIN_C
// Bytes of a task's FPU save area.
extern unsigned int xstate_size;
// The extended-state components the kernel enables in XCR0.
extern u64 pcntxt_mask;
// Sets up the save-area layout (512 bytes without XSAVE); boot processor.
void init_thread_xstate(void);
__END_C
