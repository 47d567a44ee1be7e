// Stand-ins for the start-up steps of subsystems that are not built yet.
// Each later subsystem deletes its entries here when it provides the real
// step. Steps that can be passed over this early do nothing.
#include "asm/apic.h"
#include "asm/processor.h"
#include "init/start_steps.h"
#include "vorix/console.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/kallsyms.h"
#include "vorix/ktest.h"
#include "vorix/printk.h"
#include "vorix/sched.h"

#define PASSED_OVER(name) \
	extern "C" void name(void) {}

// Nothing to do this early on one processor with no other subsystem up.
PASSED_OVER(smp_setup_processor_id)
PASSED_OVER(early_init_irq_lock_class)
PASSED_OVER(mm_init_owner)

