// The usermode helper on the running machine: what a request yields when
// there is nothing to run or the program cannot be executed, the module
// requests' name and concurrency limits, and the orderly power-off with
// no command.
#include "ktest_log.h"
#include "vorix/errno.h"
#include "vorix/kmod.h"
#include "vorix/ktest.h"
#include "vorix/reboot.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"

namespace {
char no_path[] = "", missing[] = "/ktest-no-such-helper";
char *helper_argv[] = {missing, nullptr};
char home[] = "HOME=/";
char *helper_envp[] = {home, nullptr};

int run_helper(char *path, int wait)
{
	subprocess_info *info = call_usermodehelper_setup(path, helper_argv, helper_envp, GFP_KERNEL);
	if (!info)
		return -ENOMEM;
	return call_usermodehelper_exec(info, wait);
}
}  // namespace

KTEST_THREADED(usermode_helper_results)
{
	KEXPECT(run_helper(no_path, UMH_WAIT_PROC) == 0);	// nothing run
	KEXPECT(run_helper(missing, UMH_WAIT_PROC) == -ENOENT);	// the exec error
	KEXPECT(run_helper(missing, UMH_WAIT_EXEC) == -ENOENT);
	KEXPECT(run_helper(missing, UMH_NO_WAIT) == 0);
}

KTEST_THREADED(usermode_helper_module_request_limits)
{
	char name[64];
	memset(name, 'm', sizeof(name));
	name[56] = 0;
	KEXPECT(request_module("%s", name) == -ENAMETOOLONG);

	// No room for even one loader program: each request is refused, and
	// the message is given at most five times in the system's life. The
	// refusals never sleep, so no fork elsewhere sees the lowered limit
	// on this processor.
	int saved = max_threads;
	unsigned from = log_end;
	max_threads = 1;
	int refused = 0;
	for (int i = 0; i < 6; i++)
		refused += request_module("ktest-runaway") == -ENOMEM;
	max_threads = saved;
	KEXPECT(refused == 6);
	KEXPECT(times_logged_since(from, "request_module: runaway loop modprobe ktest-runaway\n") == 5);
}

// An empty power-off command starts nothing, like an empty path; it must
// not take the helper down with a missing program name.
KTEST_THREADED(usermode_helper_orderly_poweroff_without_command)
{
	char saved[POWEROFF_CMD_PATH_LEN];
	strlcpy(saved, poweroff_cmd, sizeof(saved));
	static const char *const cmds[] = {"", "   "};
	for (const char *cmd : cmds) {
		strlcpy(poweroff_cmd, cmd, sizeof(poweroff_cmd));
		KEXPECT(orderly_poweroff(false) == 0);
	}
	strlcpy(poweroff_cmd, saved, sizeof(poweroff_cmd));
}
