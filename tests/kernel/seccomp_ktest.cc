// Strict secure computing from a thread of its own: the prctl side, which a
// confined user task can no longer reach (prctl is not among its calls).
#include "asm/thread_info.h"
#include "vorix/completion.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/kthread.h"
#include "vorix/ktest.h"
#include "vorix/sched.h"
#include "vorix/seccomp.h"

namespace {

struct {
	long before, on, after, again, other_mode;
	bool flags;
	completion done;
} strict;

int switch_on(void *)
{
	strict.before = prctl_get_seccomp();
	strict.on = prctl_set_seccomp(SECCOMP_MODE_STRICT);
	strict.after = prctl_get_seccomp();
	strict.again = prctl_set_seccomp(SECCOMP_MODE_STRICT);
	strict.other_mode = prctl_set_seccomp(2);
	strict.flags = test_thread_flag(THR_SECCOMP) && test_thread_flag(THR_NO_TSC);
	complete(&strict.done);
	return 0;
}

} // namespace

// Once on, the mode reads 1 and cannot be set again, whatever is asked.
KTEST_THREADED(seccomp_strict_mode_is_one_way)
{
	init_completion(&strict.done);
	KEXPECT(!IS_ERR(kthread_run(switch_on, nullptr, "kt-seccomp")));
	wait_for_completion(&strict.done);
	KEXPECT(strict.before == 0);
	KEXPECT(strict.on == 0);
	KEXPECT(strict.after == 1);
	KEXPECT(strict.again == -EPERM);
	KEXPECT(strict.other_mode == -EPERM);
	KEXPECT(strict.flags);
}
