// The boot processor's full identification, run late in start-up, and
// the processor-dependent fix-ups that need it.
#include "arch/x86/kernel/cpu/cpu.h"
#include "arch/x86/kernel/setup_steps.h"
#include "asm/page.h"
#include "vorix/init.h"

extern "C" void __init check_bugs(void)
{
	identify_boot_cpu();
	alternative_instructions();
	// Page 0 gets its own small mapping, so that it can be protected
	// separately from the rest of the first large page.
	if (!direct_gbpages)
		(void)set_memory_4k((unsigned long)__va(0), 1);
}
