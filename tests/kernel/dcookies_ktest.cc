// Directory cookies: one per dentry while a user is registered, turned
// back into its path text (terminator counted) by lookup_dcookie; the
// last user's leaving forgets every cookie and gives the paths back.
#include "vorix/atomic.h"
#include "vorix/dcache.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/fs.h"
#include "vorix/fs_struct.h"
#include "vorix/ktest.h"
#include "vorix/namei.h"
#include "vorix/path.h"
#include "vorix/sched.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"
#include "vorix/uaccess_scope.h"

KTEST_THREADED(dcookies_name_paths_while_a_user_is_registered)
{
	if (!current->fs || !current->fs->root.dentry)
		KTEST_SKIP("no root file system");
	kernel_uaccess_scope ds;
	const char *name = "/ktest-dcookie-file";
	long fd = sys_open(name, O_CREAT | O_WRONLY, 0600);
	KEXPECT(fd >= 0);
	if (fd >= 0)
		KEXPECT(sys_close((unsigned)fd) == 0);
	path p;
	KEXPECT(kern_path(name, 0, &p) == 0);
	if (!p.dentry)
		return;
	int held = atomic_read(&p.dentry->d_count);
	unsigned long cookie = 0, again = 1;
	char buf[64];

	KEXPECT(get_dcookie(&p, &cookie) == -EINVAL);
	KEXPECT(sys_lookup_dcookie((unsigned long)p.dentry, buf, sizeof(buf)) == -EINVAL);
	void *a = dcookie_register();
	void *b = dcookie_register();
	KEXPECT(a && b);
	KEXPECT(get_dcookie(&p, &cookie) == 0 && get_dcookie(&p, &again) == 0 && cookie == again);
	KEXPECT(cookie == (unsigned long)p.dentry && (d_flags_snapshot(p.dentry) & DCACHE_COOKIE));
	KEXPECT(atomic_read(&p.dentry->d_count) == held + 1);

	// The text with its terminator: exactly that much room is enough.
	const long want = (long)strlen(name) + 1;
	KEXPECT(sys_lookup_dcookie(cookie, buf, sizeof(buf)) == want && strcmp(buf, name) == 0);
	KEXPECT(sys_lookup_dcookie(cookie, buf, (size_t)want) == want);
	KEXPECT(sys_lookup_dcookie(cookie, buf, (size_t)want - 1) == -ERANGE);
	KEXPECT(sys_lookup_dcookie(cookie + 64, buf, sizeof(buf)) == -EINVAL);

	// One user leaving keeps the cookies; the last forgets them.
	if (b)
		dcookie_unregister(b);
	KEXPECT(sys_lookup_dcookie(cookie, buf, sizeof(buf)) == want);
	if (a)
		dcookie_unregister(a);
	KEXPECT(!(d_flags_snapshot(p.dentry) & DCACHE_COOKIE));
	KEXPECT(atomic_read(&p.dentry->d_count) == held);
	KEXPECT(sys_lookup_dcookie(cookie, buf, sizeof(buf)) == -EINVAL);

	// On again, the same dentry gets a record of its own again.
	a = dcookie_register();
	KEXPECT(a && get_dcookie(&p, &again) == 0 && again == cookie);
	KEXPECT(sys_lookup_dcookie(cookie, buf, sizeof(buf)) == want);
	if (a)
		dcookie_unregister(a);
	KEXPECT(atomic_read(&p.dentry->d_count) == held);

	path_put(&p);
	KEXPECT(sys_unlink(name) == 0);
}
