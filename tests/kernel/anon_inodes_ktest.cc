// Anonymous files: one shared inode, a dentry of the creator's name per
// file, read-write with only the non-blocking open flag kept, the
// operations' module pinned for the file's life; a file that cannot be
// made leaves no descriptor reserved.
#include "vorix/atomic.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/fdtable.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/ktest.h"
#include "vorix/module.h"
#include "vorix/percpu.h"
#include "vorix/sched.h"
#include "vorix/stat.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"

KTEST_THREADED(anon_inode_files_share_one_inode_and_unwind)
{
	static module mod;
	static file_operations owned = {.owner = &mod};
	static const file_operations plain = {};
	static int cookie;
	mod.refptr = alloc_percpu(unsigned long);
	KEXPECT(mod.refptr);
	if (!mod.refptr)
		return;
	mod.state = MODULE_STATE_LIVE;

	int fd = anon_inode_getfd("[ktanon]", &owned, &cookie, O_NONBLOCK | O_CLOEXEC | O_APPEND);
	KEXPECT(fd >= 0);
	if (fd < 0)
		goto out;
	{
		file *f = fget((unsigned)fd);
		KEXPECT(f);
		if (!f)
			goto out;
		inode *ino = f->f_path.dentry->d_inode;
		KEXPECT(f->f_op == &owned && f->private_data == &cookie && f->f_pos == 0);
		KEXPECT(file_flags_hint(f) == (O_RDWR | O_NONBLOCK));
		KEXPECT((file_mode_hint(f) & (FMODE_READ | FMODE_WRITE)) == (FMODE_READ | FMODE_WRITE));
		KEXPECT(strcmp((const char *)f->f_path.dentry->d_name.name, "[ktanon]") == 0);
		KEXPECT(ino && ino->i_mode == (S_IRUSR | S_IWUSR) && f->f_mapping == ino->i_mapping);
		{
			spin_guard g(&current_files()->file_lock);
			KEXPECT(fd_close_on_exec((unsigned)fd, files_fdtable(current_files())));
		}
		KEXPECT(module_refcount(&mod) == 1);

		// A second file shares the inode and takes one more reference
		// on it, given back at its final release.
		int before = atomic_read(&ino->i_count);
		file *g = anon_inode_getfile("[ktanon2]", &plain, nullptr, 0);
		KEXPECT(!IS_ERR(g));
		if (!IS_ERR(g)) {
			KEXPECT(g->f_path.dentry->d_inode == ino && g->f_path.dentry != f->f_path.dentry);
			KEXPECT(file_flags_hint(g) == O_RDWR && atomic_read(&ino->i_count) == before + 1);
			fput(g);
			KEXPECT(atomic_read(&ino->i_count) == before);
		}
		fput(f);
	}
	KEXPECT(sys_close((unsigned)fd) == 0);
	KEXPECT(module_refcount(&mod) == 0);

	// The operations' module going: refused, and the descriptor the call
	// reserved is free again for the next one.
	mod.state = MODULE_STATE_GOING;
	KEXPECT(anon_inode_getfd("[ktanon]", &owned, nullptr, 0) == -ENOENT);
	KEXPECT(IS_ERR(anon_inode_getfile("[ktanon]", &owned, nullptr, 0)));
	KEXPECT(module_refcount(&mod) == 0);
	{
		int again = anon_inode_getfd("[ktanon]", &plain, nullptr, 0);
		KEXPECT(again == fd);
		if (again >= 0)
			KEXPECT(sys_close((unsigned)again) == 0);
	}
out:
	free_percpu(mod.refptr);
}
