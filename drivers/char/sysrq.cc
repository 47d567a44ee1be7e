// SysRq: one key, from a serial break or /proc/sysrq-trigger, runs an
// emergency action; /proc/sysrq-crash records a reason and crashes.
#include "asm/hw_irq.h"
#include "asm/irqflags.h"
#include "asm/kdebug.h"
#include "asm/nmi.h"
#include "vorix/export.h"
#include "vorix/gfp.h"
#include "vorix/init.h"
#include "vorix/mm.h"
#include "vorix/oom.h"
#include "vorix/panic.h"
#include "vorix/perf_event.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/reboot.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/sysrq.h"
#include "vorix/uaccess.h"
#include "vorix/workqueue.h"

extern "C" {
void emergency_sync(void);
int __sysrq_enabled = 1;
}
static int sysrq_always_enabled;
static DEFINE_SPINLOCK(sysrq_key_table_lock);
static char sysrq_crash_buf[1024];

static bool sysrq_on(void) { return __sysrq_enabled || sysrq_always_enabled; }

static bool sysrq_on_mask(int mask)
{
	return sysrq_always_enabled || __sysrq_enabled == 1 || (__sysrq_enabled & mask);
}

static int __init sysrq_always_enabled_setup(char *str)
{
	sysrq_always_enabled = 1;
	printk("<6>debug: sysrq always enabled.\n");
	return 1;
}
__setup("sysrq_always_enabled", sysrq_always_enabled_setup);

static void sysrq_handle_loglevel(int key, tty_struct *tty)
{
	int i = key - '0';
	console_loglevel = 7;
	printk("Loglevel set to %d\n", i);
	console_loglevel = i;
}
static const sysrq_key_op sysrq_loglevel_op = {sysrq_handle_loglevel, "loglevel(0-9)", "Changing Loglevel",
					       SYSRQ_ENABLE_LOG};

static void sysrq_handle_reboot(int key, tty_struct *tty)
{
	local_irq_enable();
	emergency_restart();
}
static const sysrq_key_op sysrq_reboot_op = {sysrq_handle_reboot, "reBoot", "Resetting", SYSRQ_ENABLE_BOOT};

[[noreturn]] static void crash_now(void)
{
	panic_on_oops = 1;
	__asm__ __volatile__("" ::: "memory");
	*(volatile char *)nullptr = 1;
	__builtin_unreachable();
}

static void sysrq_handle_crash(int key, tty_struct *tty) { crash_now(); }
static const sysrq_key_op sysrq_crash_op = {sysrq_handle_crash, "Crash", "Trigger a crash", SYSRQ_ENABLE_DUMP};

// Every process with a user address space but the first one. The task
// list is read-locked so that no exiting task is freed under the walk.
static void send_sig_all(int sig)
{
	task_struct *p;
	read_lock(&tasklist_lock);
	for_each_process(p) {
		if (task_mm_hint(p) && task_pid_nr(p) != 1)
			force_sig(sig, p);
	}
	read_unlock(&tasklist_lock);
}

static void sysrq_handle_term(int key, tty_struct *tty)
{
	send_sig_all(SIGTERM);
	console_loglevel = 8;
}
static const sysrq_key_op sysrq_term_op = {sysrq_handle_term, "terminate-all-tasks(E)", "Terminate All Tasks",
					   SYSRQ_ENABLE_SIGNAL};

static void moom_callback(work_item *ignored) { out_of_memory(node_zonelist(0, GFP_KERNEL), GFP_KERNEL, 0); }
static DECLARE_WORK(moom_work, moom_callback);

static void sysrq_handle_moom(int key, tty_struct *tty) { schedule_work(&moom_work); }
static const sysrq_key_op sysrq_moom_op = {sysrq_handle_moom, "memory-full-oom-kill(F)", "Manual OOM execution",
					   SYSRQ_ENABLE_SIGNAL};

static void sysrq_handle_kill(int key, tty_struct *tty)
{
	send_sig_all(SIGKILL);
	console_loglevel = 8;
}
static const sysrq_key_op sysrq_kill_op = {sysrq_handle_kill, "kill-all-tasks(I)", "Kill All Tasks",
					   SYSRQ_ENABLE_SIGNAL};

static void sysrq_handle_thaw(int key, tty_struct *tty) { emergency_thaw_all(); }
static const sysrq_key_op sysrq_thaw_op = {sysrq_handle_thaw, "thaw-filesystems(J)",
					   "Emergency Thaw of all frozen filesystems", SYSRQ_ENABLE_SIGNAL};

static void sysrq_handle_sak(int key, tty_struct *tty) { sysrq_sak_console(); }
static const sysrq_key_op sysrq_sak_op = {sysrq_handle_sak, "saK", "SAK", SYSRQ_ENABLE_KEYBOARD};

static void sysrq_handle_showallcpus(int key, tty_struct *tty) { trigger_all_cpu_backtrace(); }
static const sysrq_key_op sysrq_showallcpus_op = {sysrq_handle_showallcpus, "show-backtrace-all-active-cpus(L)",
						  "Show backtrace of all active CPUs", SYSRQ_ENABLE_DUMP};

static void sysrq_handle_showmem(int key, tty_struct *tty) { show_mem(); }
static const sysrq_key_op sysrq_showmem_op = {sysrq_handle_showmem, "show-memory-usage(M)", "Show Memory",
					      SYSRQ_ENABLE_DUMP};

static void sysrq_handle_unrt(int key, tty_struct *tty) { normalize_rt_tasks(); }
static const sysrq_key_op sysrq_unrt_op = {sysrq_handle_unrt, "nice-all-RT-tasks(N)", "Nice All RT Tasks",
					   SYSRQ_ENABLE_RTNICE};

static void sysrq_handle_showregs(int key, tty_struct *tty)
{
	regs_frame *regs = get_irq_regs();
	if (regs)
		show_regs(regs);
	perf_event_print_debug();
}
static const sysrq_key_op sysrq_showregs_op = {sysrq_handle_showregs, "show-registers(P)", "Show Regs",
					       SYSRQ_ENABLE_DUMP};

static void sysrq_handle_show_timers(int key, tty_struct *tty) { sysrq_timer_list_show(); }
static const sysrq_key_op sysrq_show_timers_op = {sysrq_handle_show_timers, "show-all-timers(Q)",
						  "Show clockevent devices & pending hrtimers (no others)", 0};

static void sysrq_handle_unraw(int key, tty_struct *tty) { sysrq_unraw_console(); }
static const sysrq_key_op sysrq_unraw_op = {sysrq_handle_unraw, "unRaw", "Keyboard mode set to system default",
					    SYSRQ_ENABLE_KEYBOARD};

static void sysrq_handle_sync(int key, tty_struct *tty) { emergency_sync(); }
static const sysrq_key_op sysrq_sync_op = {sysrq_handle_sync, "Sync", "Emergency Sync", SYSRQ_ENABLE_SYNC};

static void sysrq_handle_showstate(int key, tty_struct *tty) { show_state_filter(0); }
static const sysrq_key_op sysrq_showstate_op = {sysrq_handle_showstate, "show-task-states(T)", "Show State",
						SYSRQ_ENABLE_DUMP};

static void sysrq_handle_mountro(int key, tty_struct *tty) { emergency_remount(); }
static const sysrq_key_op sysrq_mountro_op = {sysrq_handle_mountro, "Unmount", "Emergency Remount R/O",
					      SYSRQ_ENABLE_REMOUNT};

static void sysrq_handle_showstate_blocked(int key, tty_struct *tty) { show_state_filter(TASK_UNINTERRUPTIBLE); }
static const sysrq_key_op sysrq_showstate_blocked_op = {sysrq_handle_showstate_blocked, "show-blocked-tasks(W)",
							"Show Blocked State", SYSRQ_ENABLE_DUMP};

#define L &sysrq_loglevel_op
static const sysrq_key_op *sysrq_key_table[36] = {
	L, L, L, L, L, L, L, L, L, L,
	nullptr,		     /* a */
	&sysrq_reboot_op,	     /* b */
	&sysrq_crash_op,	     /* c */
	nullptr,		     /* d */
	&sysrq_term_op,		     /* e */
	&sysrq_moom_op,		     /* f */
	nullptr,		     /* g */
	nullptr,		     /* h */
	&sysrq_kill_op,		     /* i */
	&sysrq_thaw_op,		     /* j */
	&sysrq_sak_op,		     /* k */
	&sysrq_showallcpus_op,	     /* l */
	&sysrq_showmem_op,	     /* m */
	&sysrq_unrt_op,		     /* n */
	nullptr,		     /* o: the power-off key, registered at run time */
	&sysrq_showregs_op,	     /* p */
	&sysrq_show_timers_op,	     /* q */
	&sysrq_unraw_op,	     /* r */
	&sysrq_sync_op,		     /* s */
	&sysrq_showstate_op,	     /* t */
	&sysrq_mountro_op,	     /* u */
	nullptr,		     /* v */
	&sysrq_showstate_blocked_op, /* w */
	nullptr,		     /* x */
	nullptr,		     /* y */
	nullptr,		     /* z */
};
#undef L

static int sysrq_key_table_key2index(int key)
{
	if (key >= '0' && key <= '9')
		return key - '0';
	if (key >= 'a' && key <= 'z')
		return key + 10 - 'a';
	return -1;
}

extern "C" {

const sysrq_key_op *__sysrq_get_key_op(int key)
{
	int i = sysrq_key_table_key2index(key);
	return i != -1 ? sysrq_key_table[i] : nullptr;
}

void __handle_sysrq(int key, tty_struct *tty, int check_mask)
{
	unsigned long flags;

	spin_lock_irqsave(&sysrq_key_table_lock, flags);
	int orig_log_level = console_loglevel;
	console_loglevel = 7;
	printk("<6>SysRq : ");

	const sysrq_key_op *op_p = __sysrq_get_key_op(key);
	if (op_p) {
		if (!check_mask || sysrq_on_mask(op_p->enable_mask)) {
			printk("%s\n", op_p->action_msg);
			console_loglevel = orig_log_level;
			op_p->handler(key, tty);
		} else {
			printk("This sysrq operation is disabled.\n");
			console_loglevel = orig_log_level;
		}
	} else {
		printk("HELP : ");
		for (int i = 0; i < 36; i++) {
			if (!sysrq_key_table[i])
				continue;
			int j;
			for (j = 0; sysrq_key_table[i] != sysrq_key_table[j]; j++)
				;
			if (j != i)
				continue;
			printk("%s ", sysrq_key_table[i]->help_msg);
		}
		printk("\n");
		console_loglevel = orig_log_level;
	}
	spin_unlock_irqrestore(&sysrq_key_table_lock, flags);
}

void handle_sysrq(int key, tty_struct *tty)
{
	if (sysrq_on())
		__handle_sysrq(key, tty, 1);
}
EXPORT_SYMBOL(handle_sysrq);
}

static int __sysrq_swap_key_ops(int key, const sysrq_key_op *insert_op_p, const sysrq_key_op *remove_op_p)
{
	unsigned long flags;
	int retval;

	spin_lock_irqsave(&sysrq_key_table_lock, flags);
	if (__sysrq_get_key_op(key) == remove_op_p) {
		int i = sysrq_key_table_key2index(key);
		if (i != -1)
			sysrq_key_table[i] = insert_op_p;
		retval = 0;
	} else {
		retval = -1;
	}
	spin_unlock_irqrestore(&sysrq_key_table_lock, flags);
	return retval;
}

extern "C" {
int register_sysrq_key(int key, const sysrq_key_op *op_p) { return __sysrq_swap_key_ops(key, op_p, nullptr); }
EXPORT_SYMBOL(register_sysrq_key);

int unregister_sysrq_key(int key, const sysrq_key_op *op_p) { return __sysrq_swap_key_ops(key, nullptr, op_p); }
EXPORT_SYMBOL(unregister_sysrq_key);
}

static ssize_t write_sysrq_trigger(file *file, const char *buf, size_t count, loff_t *ppos)
{
	if (count) {
		char c;
		if (copy_from_user(&c, buf, 1))
			return -EFAULT;
		__handle_sysrq(c, nullptr, 0);
	}
	return (ssize_t)count;
}

static const file_operations proc_sysrq_trigger_operations = {
	.write = write_sysrq_trigger,
};

static ssize_t write_sysrq_crash(file *file, const char *buf, size_t count, loff_t *ppos)
{
	size_t n = count < sizeof(sysrq_crash_buf) ? count : sizeof(sysrq_crash_buf);
	if (!n)
		strcpy(sysrq_crash_buf, "Unknown Crash Request");
	else if (copy_from_user(sysrq_crash_buf, buf, n))
		strcpy(sysrq_crash_buf, "Unable to copy data from user");
	sysrq_crash_buf[sizeof(sysrq_crash_buf) - 1] = 0;
	crash_now();
}

static const file_operations proc_sysrq_crash_operations = {
	.write = write_sysrq_crash,
};

static int __init sysrq_init(void)
{
	proc_create("sysrq-trigger", S_IWUSR, nullptr, &proc_sysrq_trigger_operations);
	proc_create("sysrq-crash", S_IWUSR, nullptr, &proc_sysrq_crash_operations);
	return 0;
}
device_initcall(sysrq_init);
