// The NMI-timer sample source: the watchdog's periodic NMI, when it comes
// through the IO-APIC, taken as a sample of counter 0.
#include "asm/kdebug.h"
#include "asm/nmi.h"
#include "vorix/errno.h"
#include "vorix/notifier.h"
#include "vorix/oprofile.h"
#include "vorix/printk.h"
#include "vorix/rcupdate.h"

namespace {

int profile_timer_exceptions_notify(notifier_block *, unsigned long val, void *data)
{
	if (val != DIE_NMI)
		return NOTIFY_DONE;
	oprofile_add_sample(((die_args *)data)->regs, 0);
	return NOTIFY_STOP;
}

notifier_block profile_timer_exceptions_nb = {
	.notifier_call = profile_timer_exceptions_notify,
	.next = nullptr,
	.priority = 0,
};

int timer_start(void) { return register_die_notifier(&profile_timer_exceptions_nb) ? -EBUSY : 0; }

void timer_stop(void)
{
	(void)unregister_die_notifier(&profile_timer_exceptions_nb);
	// No handler is still running once every CPU has scheduled.
	synchronize_sched();
}

}  // namespace

extern "C" int op_nmi_timer_init(oprofile_operations *ops)
{
	if (nmi_watchdog != 1 || atomic_read(&nmi_active) <= 0)
		return -ENODEV;
	ops->start = timer_start;
	ops->stop = timer_stop;
	ops->cpu_type = "timer";
	printk(KERN_INFO "oprofile: using NMI timer interrupt.\n");
	return 0;
}
