// SysRq 'o': power the machine off from the keyboard or /proc/sysrq-trigger.
#include "vorix/cpumask.h"
#include "vorix/init.h"
#include "vorix/reboot.h"
#include "vorix/sysrq.h"
#include "vorix/workqueue.h"

static void do_poweroff(work_item *)
{
	kernel_power_off();
}

static DECLARE_WORK(poweroff_work, do_poweroff);

// The key event's context cannot sleep; stopping devices does.
static void handle_poweroff(int, tty_struct *)
{
	(void)schedule_work_on((int)cpumask_first(cpu_online_mask), &poweroff_work);
}

static const sysrq_key_op sysrq_poweroff_op = {
	.handler = handle_poweroff,
	.help_msg = "powerOff",
	.action_msg = "Power Off",
	.enable_mask = SYSRQ_ENABLE_BOOT,
};

static int __init pm_sysrq_init(void)
{
	register_sysrq_key('o', &sysrq_poweroff_op);
	return 0;
}
subsys_initcall(pm_sysrq_init);
