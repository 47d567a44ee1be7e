// The reboot system call and the kernel's restart, halt and power-off
// sequences: reboot notifiers, device shutdown, then the machine's own
// final operation. Also the Ctrl-Alt-Del policy and the orderly power-off
// through a user program.
#include "vorix/capability.h"
#include "vorix/device.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/kmod.h"
#include "vorix/notifier.h"
#include "vorix/pid.h"
#include "vorix/printk.h"
#include "vorix/reboot.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "vorix/smp_lock.h"
#include "vorix/string_helpers.h"
#include "vorix/syscalls.h"
#include "vorix/uaccess.h"
#include "vorix/workqueue.h"

extern "C" {
// The device core, system devices and the block layer's emergency sync.
void device_shutdown(void);
void sysdev_shutdown(void);
void emergency_sync(void);

int C_A_D = 1;
pid *cad_pid;
char poweroff_cmd[POWEROFF_CMD_PATH_LEN] = "/sbin/poweroff";
void (*pm_power_off)(void);
void (*pm_power_off_prepare)(void);
void kernel_restart_prepare(char *cmd)
{
	blocking_notifier_call_chain(&reboot_notifier_list, SYS_RESTART, cmd);
	system_state = SYSTEM_RESTART;
	device_shutdown();
	sysdev_shutdown();
}

void kernel_restart(char *cmd)
{
	kernel_restart_prepare(cmd);
	if (!cmd)
		printk(KERN_EMERG "Restarting system.\n");
	else
		printk(KERN_EMERG "Restarting system with command '%s'.\n", cmd);
	machine_restart(cmd);
}

void kernel_shutdown_prepare(int state)
{
	blocking_notifier_call_chain(&reboot_notifier_list,
				     state == SYSTEM_HALT ? SYS_HALT : SYS_POWER_OFF, nullptr);
	system_state = state;
	device_shutdown();
}

void kernel_halt(void)
{
	kernel_shutdown_prepare(SYSTEM_HALT);
	sysdev_shutdown();
	printk(KERN_EMERG "System halted.\n");
	machine_halt();
}

void kernel_power_off(void)
{
	kernel_shutdown_prepare(SYSTEM_POWER_OFF);
	if (pm_power_off_prepare)
		pm_power_off_prepare();
	sysdev_shutdown();
	printk(KERN_EMERG "Power down.\n");
	machine_power_off();
}

// Reboot commands need CAP_SYS_BOOT. The magic pair guards against a
// stray call with the right number.
long sys_reboot(int magic1, int magic2, unsigned int cmd, void *arg)
{
	char buffer[256];
	long ret = 0;

	if (!capable(CAP_SYS_BOOT))
		return -EPERM;
	if (!reboot_magic_valid((unsigned int)magic1, (unsigned int)magic2))
		return -EINVAL;
	if (cmd == REBOOT_CMD_POWER_OFF && !pm_power_off)
		cmd = REBOOT_CMD_HALT;

	lock_kernel();
	switch (cmd) {
	case REBOOT_CMD_RESTART:
		kernel_restart(nullptr);
		break;
	case REBOOT_CMD_CAD_ON:
		C_A_D = 1;
		break;
	case REBOOT_CMD_CAD_OFF:
		C_A_D = 0;
		break;
	case REBOOT_CMD_HALT:
		kernel_halt();
		unlock_kernel();
		do_exit(0);
	case REBOOT_CMD_POWER_OFF:
		kernel_power_off();
		unlock_kernel();
		do_exit(0);
	case REBOOT_CMD_RESTART2: {
		long n = strncpy_from_user(buffer, (const char *)arg, sizeof(buffer) - 1);
		if (n < 0) {
			unlock_kernel();
			return -EFAULT;
		}
		buffer[sizeof(buffer) - 1] = '\0';
		kernel_restart(buffer);
		break;
	}
	case REBOOT_CMD_KEXEC:
		ret = kernel_kexec();
		break;
	default:
		ret = -EINVAL;
		break;
	}
	unlock_kernel();
	return ret;
}

// The first program receives SIGINT on Ctrl-Alt-Del.
void cad_pid_set_current(void)
{
	cad_pid = get_pid(task_pid(current));
}

static void deferred_cad(work_item *)
{
	kernel_restart(nullptr);
}

static DECLARE_WORK(cad_work, deferred_cad);

// Interrupt context (the keyboard driver): the restart itself sleeps, so
// it runs from a work item.
void ctrl_alt_del(void)
{
	if (C_A_D)
		schedule_work(&cad_work);
	else
		kill_pid(cad_pid, SIGINT, 1);
}

static void argv_cleanup(char **argv, char **envp)
{
	argv_free(argv);
}

int orderly_poweroff(bool force)
{
	int argc;
	char **argv = argv_split(GFP_ATOMIC, poweroff_cmd, &argc);
	static const char *envp[] = {"HOME=/", "PATH=/sbin:/bin:/usr/sbin:/usr/bin", nullptr};
	int ret = -ENOMEM;
	subprocess_info *info;

	if (!argv) {
		printk(KERN_WARNING "%s failed to allocate memory for \"%s\"\n", "orderly_poweroff",
		       poweroff_cmd);
		goto out;
	}
	// An empty command names no program: the helper then starts nothing,
	// as for an empty path.
	static char no_program[] = "";
	info = call_usermodehelper_setup(argc ? argv[0] : no_program, argv, (char **)envp, GFP_ATOMIC);
	if (!info) {
		argv_free(argv);
		goto out;
	}
	call_usermodehelper_setcleanup(info, argv_cleanup);
	ret = call_usermodehelper_exec(info, UMH_NO_WAIT);
out:
	if (ret && force) {
		printk(KERN_WARNING "Failed to start orderly shutdown: forcing the issue\n");
		emergency_sync();
		kernel_power_off();
	}
	return ret;
}
}
