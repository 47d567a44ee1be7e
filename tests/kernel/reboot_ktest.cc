// Power-off through the platform's soft-off: asked for by name, it ends
// the run (QEMU exits with status 0); in the suite it checks that a
// power-off driver was found (reboot(POWER_OFF) would halt without one)
// and reports itself skipped. Ctrl-Alt-Del as init sets it up.
#include "vorix/ktest.h"
#include "vorix/reboot.h"
#include "vorix/string.h"
#include "vorix/init.h"
#include "asm/irqflags.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/spinlock.h"

KTEST(power_off_ends_the_run)
{
	KEXPECT(pm_power_off != nullptr);
	if (!strstr(saved_command_line, "ktest=power_off_ends_the_run"))
		KTEST_SKIP("ends the run: runs only when named");
	kernel_power_off();
	KEXPECT(!"kernel_power_off returned");
}

// With the immediate restart turned off (as init does at start),
// Ctrl-Alt-Del from interrupt context is SIGINT to cad_pid and nothing else.
KTEST(ctrl_alt_del_signals_cad_pid)
{
	task_struct *t = current;
	int old_cad = C_A_D;
	pid *old_pid = cad_pid;
	spin_lock_irq(&t->sighand->siglock);
	sigset_t blocked = t->blocked;
	sigfillset(&t->blocked);
	recalc_sigpending();
	spin_unlock_irq(&t->sighand->siglock);
	flush_signals(t);

	C_A_D = 0;
	cad_pid = task_pid(t);
	local_irq_disable();
	ctrl_alt_del();
	local_irq_enable();
	bool got = sigismember(&t->signal->shared_pending.signal, SIGINT) ||
		   sigismember(&t->pending.signal, SIGINT);
	sigdelset(&t->signal->shared_pending.signal, SIGINT);
	sigdelset(&t->pending.signal, SIGINT);
	bool only = sigisemptyset(&t->signal->shared_pending.signal) && sigisemptyset(&t->pending.signal);

	C_A_D = old_cad;
	cad_pid = old_pid;
	flush_signals(t);
	spin_lock_irq(&t->sighand->siglock);
	t->blocked = blocked;
	recalc_sigpending();
	spin_unlock_irq(&t->sighand->siglock);
	KEXPECT(got);
	KEXPECT(only);
}
