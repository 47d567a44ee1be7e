// The devices controller through its files: without CAP_SYS_ADMIN a list
// cannot be edited nor another task moved, while a task may still move
// itself; in a group the list decides which nodes its tasks create and
// open.
#include "ktest_files.h"
#include "vorix/capability.h"
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/ktest.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/stat.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"
#include "vorix/uaccess_scope.h"

extern "C" long sys_umount(char *name, int flags);

namespace {

// The user form of a device number with a major and minor below 256.
constexpr unsigned user_dev(unsigned major, unsigned minor) { return major << 8 | minor; }

bool list_is(const char *path, const char *want)
{
	char buf[128];
	return read_text(path, buf, sizeof(buf)) >= 0 && !strcmp(buf, want);
}

} // namespace

KTEST(devcgroup_needs_sys_admin_and_checks_nodes)
{
	if (!current->files || !current->fs)
		KTEST_SKIP("no file-system context");
	kernel_uaccess_scope ds;
	(void)sys_mkdir("/ktest-dev", 0755);
	long mounted = sys_mount((char *)"none", (char *)"/ktest-dev", (char *)"cgroup", 0, (void *)"devices");
	KEXPECT(mounted == 0);
	if (mounted) {
		(void)sys_rmdir("/ktest-dev");
		return;
	}
	KEXPECT(sys_mkdir("/ktest-dev/g", 0755) == 0);
	KEXPECT(write_text("/ktest-dev/g/devices.deny", "a") == 1);
	KEXPECT(write_text("/ktest-dev/g/devices.allow", "c 1:5 rw") == 8);
	KEXPECT(list_is("/ktest-dev/g/devices.list", "c 1:5 rw\n"));
	// Made in the top group, which allows everything.
	KEXPECT(sys_mknod("/ktest-dev-null", S_IFCHR | 0666, user_dev(1, 3)) == 0);
	KEXPECT(sys_mknod("/ktest-dev-zero", S_IFCHR | 0666, user_dev(1, 5)) == 0);

	char mine[16], other[16];
	long self = sys_getpid();
	snprintf(mine, sizeof(mine), "%ld", self);
	snprintf(other, sizeof(other), "%d", self == 1 ? 2 : 1);

	cred *user = prepare_creds();
	KEXPECT(user != nullptr);
	if (user) {
		cap_lower(user->cap_effective, CAP_SYS_ADMIN);
		const cred *old = override_creds(user);
		KEXPECT(write_text("/ktest-dev/g/devices.allow", "c 1:3 rw") == -EPERM);
		KEXPECT(write_text("/ktest-dev/g/devices.deny", "c 1:5 w") == -EPERM);
		KEXPECT(list_is("/ktest-dev/g/devices.list", "c 1:5 rw\n"));
		KEXPECT(write_text("/ktest-dev/g/tasks", other) == -EPERM);
		KEXPECT(write_text("/ktest-dev/g/tasks", mine) == (long)strlen(mine));

		// In the group: only 1:5 may be opened, no device node made.
		KEXPECT(sys_open("/ktest-dev-null", O_RDONLY, 0) == -EPERM);
		long fd = sys_open("/ktest-dev-zero", O_RDWR, 0);
		KEXPECT(fd >= 0);
		if (fd >= 0)
			(void)sys_close((unsigned)fd);
		KEXPECT(sys_mknod("/ktest-dev-made", S_IFCHR | 0666, user_dev(1, 5)) == -EPERM);
		KEXPECT(sys_mknod("/ktest-dev-fifo", S_IFIFO | 0666, 0) == 0);
		(void)sys_unlink("/ktest-dev-fifo");

		KEXPECT(write_text("/ktest-dev/tasks", mine) == (long)strlen(mine));
		revert_creds(old);
		abort_creds(user);
	}
	// Whatever a refused move did, every task leaves the group.
	(void)write_text("/ktest-dev/tasks", mine);
	(void)write_text("/ktest-dev/tasks", other);
	(void)sys_unlink("/ktest-dev-made");
	(void)sys_unlink("/ktest-dev-null");
	(void)sys_unlink("/ktest-dev-zero");
	KEXPECT(sys_rmdir("/ktest-dev/g") == 0);
	(void)sys_umount((char *)"/ktest-dev", 0);
	(void)sys_rmdir("/ktest-dev");
}
