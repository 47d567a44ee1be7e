// Stand-ins for the architecture's set-up steps of subsystems that are not
// built yet. Each later subsystem deletes its entries here when it
// provides the real step.
#include "arch/x86/kernel/setup_percpu.h"
#include "arch/x86/kernel/setup_steps.h"
#include "asm/e820.h"
#include "asm/msr.h"
#include "asm/page.h"
#include "asm/percpu.h"
#include "asm/x86_init.h"
#include "vorix/errno.h"
#include "vorix/init.h"

#define PASSED_OVER(name) \
	extern "C" void name(void) {}

PASSED_OVER(select_vga_console)
PASSED_OVER(setup_cpu_local_masks)

extern "C" {

void init_mm_set_layout(unsigned long, unsigned long, unsigned long, unsigned long) {}

void e820_mark_nosave_regions(unsigned long) {}
void reserve_trampoline_memory(void) { reserve_early(0x6000, 0x8000, "TRAMPOLINE"); }


}
