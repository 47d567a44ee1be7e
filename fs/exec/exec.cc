// Program execution: the binary-format registry and execve, which builds
// a program record, fills a fresh address space with the strings and lets
// the formats in turn load the program.
#include "vorix/export.h"
#include "vorix/utrace.h"
#include "vorix/cn_proc.h"
#include "vorix/binfmts.h"

#include "asm/ptrace.h"
#include "vorix/kmod.h"
#include "vorix/ptrace.h"
#include "asm/thread_info.h"
#include "fs/vfs/read_write.h"
#include "fs/vfs/file_internal.h"
#include "vorix/cred.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/fdtable.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/fs_struct.h"
#include "vorix/fsnotify.h"
#include "vorix/mm.h"
#include "vorix/module.h"
#include "vorix/mount.h"
#include "vorix/mutex.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/bug.h"
#include "vorix/pid.h"
#include "vorix/rcupdate.h"
#include "vorix/posix-timers.h"
#include "vorix/sighand_cache.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/security.h"
#include "vorix/perf_event.h"

namespace {
LIST_HEAD(formats);
DEFINE_RWLOCK(binfmt_lock);

// The user address limit a new program runs with.
constexpr unsigned long USER_LIMIT = 0x7ffffffff000UL;
} // namespace

// The "suid_dumpable" setting (fs sysctl directory).
int suid_dumpable;

extern "C" int __register_binfmt(binfmt *fmt, int insert)
{
	if (!fmt)
		return -EINVAL;
	write_guard g(&binfmt_lock);
	if (insert)
		list_add(&fmt->lh, &formats);
	else
		list_add_tail(&fmt->lh, &formats);
	return 0;
}

extern "C" void unregister_binfmt(binfmt *fmt)
{
	write_lock(&binfmt_lock);
	list_del(&fmt->lh);
	write_unlock(&binfmt_lock);
}

extern "C" file *open_exec(const char *name)
{
	file *f = do_filp_open(AT_FDCWD, name, O_LARGEFILE | O_RDONLY | FMODE_EXEC,
			       0, MAY_EXEC | MAY_OPEN);
	if (IS_ERR(f))
		return f;
	int err = -EACCES;
	if (!S_ISREG(f->f_path.dentry->d_inode->i_mode))
		goto exit;
	if (f->f_path.mnt->mnt_flags & MNT_NOEXEC)
		goto exit;
	fsnotify_open(f);
	err = deny_write_access(f);
	if (err)
		goto exit;
	return f;
exit:
	fput(f);
	return ERR_PTR(err);
}

// The old shared-library call of 32-bit programs: the first format with a
// library loader that takes the file maps it.
extern "C" long sys_uselib(const char *library)
{
	char *tmp = getname(library);
	if (IS_ERR(tmp))
		return PTR_ERR(tmp);
	file *f = do_filp_open(AT_FDCWD, tmp, O_LARGEFILE | O_RDONLY | FMODE_EXEC, 0, MAY_READ | MAY_EXEC | MAY_OPEN);
	putname(tmp);
	if (IS_ERR(f))
		return PTR_ERR(f);
	long error = -EINVAL;
	if (!S_ISREG(f->f_path.dentry->d_inode->i_mode))
		goto out;
	error = -EACCES;
	if (f->f_path.mnt->mnt_flags & MNT_NOEXEC)
		goto out;
	fsnotify_open(f);
	error = -ENOEXEC;
	read_lock(&binfmt_lock);
	binfmt *fmt;
	list_for_each_entry(fmt, &formats, lh) {
		if (!fmt->load_shlib || !try_module_get(fmt->module))
			continue;
		read_unlock(&binfmt_lock);
		error = fmt->load_shlib(f);
		read_lock(&binfmt_lock);
		module_put(fmt->module);
		if (error != -ENOEXEC)
			break;
	}
	read_unlock(&binfmt_lock);
out:
	fput(f);
	return error;
}

extern "C" int kernel_read(file *f, loff_t offset, char *addr, unsigned long count)
{
	mm_segment_t old = current_thread_info()->addr_limit;
	loff_t pos = offset;
	current_thread_info()->addr_limit.seg = ~0UL;
	ssize_t result = vfs_read(f, addr, count, &pos);
	current_thread_info()->addr_limit = old;
	return (int)result;
}

extern "C" int prepare_binprm(binprm *bprm)
{
	inode *inode = bprm->file->f_path.dentry->d_inode;
	unsigned mode = inode->i_mode;

	if (!bprm->file->f_op)
		return -EACCES;
	bprm->cred->euid = current_euid();
	bprm->cred->egid = current_egid();
	if (!(bprm->file->f_path.mnt->mnt_flags & MNT_NOSUID)) {
		// Read-implies-exec, no-randomise, compat layout, map page zero.
		constexpr unsigned PER_CLEAR_ON_SETID = 0x740000;
		if (mode & S_ISUID) {
			bprm->per_clear |= PER_CLEAR_ON_SETID;
			bprm->cred->euid = inode->i_uid;
		}
		if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
			bprm->per_clear |= PER_CLEAR_ON_SETID;
			bprm->cred->egid = inode->i_gid;
		}
	}
	int retval = security_bprm_set_creds(bprm);
	if (retval)
		return retval;
	bprm->cred_prepared = 1;
	memset(bprm->buf, 0, BINPRM_BUF_SIZE);
	return kernel_read(bprm->file, 0, bprm->buf, BINPRM_BUF_SIZE);
}

extern "C" int bprm_change_interp(const char *interp, binprm *bprm)
{
	size_t n = strlen(interp) + 1;
	char *copy = (char *)kmalloc(n, GFP_KERNEL);
	if (!copy)
		return -ENOMEM;
	memcpy(copy, interp, n);
	if (bprm->interp != bprm->filename)
		kfree(bprm->interp);
	bprm->interp = copy;
	return 0;
}

static bool printable(unsigned char c) { return (c >= 0x20 && c <= 0x7e) || c == '\t' || c == '\n'; }

extern "C" int search_binary_handler(binprm *bprm, regs_frame *regs)
{
	unsigned int depth = bprm->recursion_depth;
	TRY(security_bprm_check(bprm));

	int retval = -ENOENT;
	for (int pass = 0; pass < 2; pass++) {
		read_lock(&binfmt_lock);
		binfmt *fmt;
		list_for_each_entry(fmt, &formats, lh) {
			if (!fmt->load_binary || !try_module_get(fmt->module))
				continue;
			read_unlock(&binfmt_lock);
			retval = fmt->load_binary(bprm, regs);
			bprm->recursion_depth = depth;
			if (retval >= 0) {
				// A script's interpreter is loaded one level down: one event.
				if (depth == 0) {
					if (unlikely(current->utrace_flags & UTRACE_EVENT(EXEC)))
						utrace_report_exec(fmt, bprm, regs);
					if (unlikely(task_ptrace_hint(current) & PT_TRACE_EXEC)) {
						current->ptrace_message = 0;
						ptrace_notify((PTRACE_EVENT_EXEC << 8) | SIGTRAP);
					} else if (unlikely(task_ptrace_hint(current) & PT_PTRACED)) {
						(void)send_sig(SIGTRAP, current, 0);
					}
				}
				module_put(fmt->module);
				if (bprm->file) {
					allow_write_access(bprm->file);
					fput(bprm->file);
				}
				bprm->file = nullptr;
				current->did_exec = 1;
				if (depth == 0)
					proc_exec_connector(current);
				return retval;
			}
			read_lock(&binfmt_lock);
			module_put(fmt->module);
			if (retval != -ENOEXEC || !bprm->mm)
				break;
			if (!bprm->file) {
				read_unlock(&binfmt_lock);
				return retval;
			}
		}
		read_unlock(&binfmt_lock);
		if (retval != -ENOEXEC || !bprm->mm)
			break;
		// Text is never a binary format's: no module is asked for it.
		if (printable(bprm->buf[0]) && printable(bprm->buf[1]) && printable(bprm->buf[2]) &&
		    printable(bprm->buf[3]))
			break;
		(void)__request_module(true, "binfmt-%04x", (unsigned char)bprm->buf[2] | ((unsigned char)bprm->buf[3] << 8));
	}
	return retval;
}

// Replaces the task's address space with the new one. mmap_sem is taken
// only when there is an old address space, which the analysis cannot follow.
static int exec_mmap(mm_struct *mm) __no_lock_analysis
{
	task_struct *tsk = current;
	mm_struct *old_mm = tsk->mm;

	mm_release(tsk, old_mm);
	if (old_mm) {
		down_read(&old_mm->mmap_sem);
		if (old_mm->core_state) {
			up_read(&old_mm->mmap_sem);
			return -EINTR;
		}
	}
	task_lock(tsk);
	mm_struct *active_mm = tsk->active_mm;
	unsigned long flags;
	local_irq_save(flags);
	tsk->mm = mm;
	tsk->active_mm = mm;
	switch_mm(active_mm, mm, tsk);
	local_irq_restore(flags);
	task_unlock(tsk);
	arch_pick_mmap_layout(mm);
	if (old_mm) {
		up_read(&old_mm->mmap_sem);
		mmput(old_mm);
		return 0;
	}
	// A kernel thread drops the address space it borrowed.
	mmdrop(active_mm);
	return 0;
}

// The leader's list position, given to the thread that takes its place;
// readers under RCU see one of the two.
static void replace_task_link(list_head *old, list_head *n)
{
	n->next = old->next;
	n->prev = old->prev;
	smp_wmb();
	WRITE_ONCE(n->prev->next, n);
	n->next->prev = n;
}

// Makes the caller the only thread of its process: the others are killed
// and reaped; a non-leader takes the leader's pid and place. Then the
// process's interval timers go and a shared signal-handler table is
// copied.
static int de_thread(task_struct *tsk)
{
	signal_struct *sig = tsk->signal;
	sighand_struct *oldsighand = tsk->sighand;
	spinlock_t *lock = &oldsighand->siglock;

	if (list_empty(&tsk->thread_group))
		goto no_thread_group;

	spin_lock_irq(lock);
	sighand_lock_held(tsk);
	signal_siglock_held(sig, tsk);
	if (signal_group_exit(sig)) {
		spin_unlock_irq(lock);
		return -EAGAIN;
	}
	sig->group_exit_task = tsk;
	zap_other_threads(tsk);
	{
		// The old leader lingers as a zombie until it is released below.
		int count = thread_group_leader(tsk) ? 1 : 2;
		sig->notify_count = count;
		while (atomic_read(&sig->count) > count) {
			__set_current_state(TASK_UNINTERRUPTIBLE);
			spin_unlock_irq(lock);
			schedule();
			spin_lock_irq(lock);
		}
	}
	// The leader's exit wakes us; set before we test its exit state
	// under tasklist_lock, which its exit takes to look at this.
	if (!thread_group_leader(tsk))
		sig->notify_count = -1;
	spin_unlock_irq(lock);

	if (!thread_group_leader(tsk)) {
		task_struct *leader = tsk->group_leader;
		for (;;) {
			write_lock_irq(&tasklist_lock);
			if (leader->exit_state)
				break;
			__set_current_state(TASK_UNINTERRUPTIBLE);
			write_unlock_irq(&tasklist_lock);
			schedule();
		}
		tsk->start_time = leader->start_time;
		BUG_ON(leader->tgid != tsk->tgid);
		BUG_ON(tsk->pid == tsk->tgid);
		detach_pid(tsk, PIDTYPE_PID);
		tsk->pid = leader->pid;
		attach_pid(tsk, PIDTYPE_PID, task_pid(leader));
		transfer_pid(leader, tsk, PIDTYPE_PGID);
		transfer_pid(leader, tsk, PIDTYPE_SID);
		replace_task_link(&leader->tasks, &tsk->tasks);
		// Threads sit on the parent's child list too: this one leaves its
		// own place and takes the leader's.
		list_del_init(&tsk->sibling);
		list_replace(&leader->sibling, &tsk->sibling);
		INIT_LIST_HEAD(&leader->sibling);
		tsk->group_leader = tsk;
		leader->group_leader = tsk;
		tsk->exit_signal = SIGCHLD;
		BUG_ON(leader->exit_state != EXIT_ZOMBIE);
		leader->exit_state = EXIT_DEAD;
		write_unlock_irq(&tasklist_lock);
		release_task(leader);
	}
	spin_lock_irq(lock);
	sig->group_exit_task = nullptr;
	sig->notify_count = 0;
	spin_unlock_irq(lock);

no_thread_group:
	if (current_mm() && sig->maxrss < get_mm_hiwater_rss(current_mm()))
		sig->maxrss = get_mm_hiwater_rss(current_mm());
	exit_itimers(sig);
	flush_itimer_signals();

	if (atomic_read(&oldsighand->count) != 1) {
		sighand_struct *newsighand = (sighand_struct *)kmem_cache_alloc(sighand_cachep, GFP_KERNEL);
		if (!newsighand)
			return -ENOMEM;
		atomic_set(&newsighand->count, 1);
		memcpy(newsighand->action, oldsighand->action, sizeof(newsighand->action));
		write_lock_irq(&tasklist_lock);
		spin_lock(&oldsighand->siglock);
		smp_wmb();
		WRITE_ONCE(tsk->sighand, newsighand);
		spin_unlock(&oldsighand->siglock);
		write_unlock_irq(&tasklist_lock);
		__cleanup_sighand(oldsighand);
	}
	BUG_ON(!thread_group_leader(tsk));
	return 0;
}

extern "C" int flush_old_exec(binprm *bprm)
{
	TRY(de_thread(current));

	if (bprm->file) {
		get_file(bprm->file);
		mm_unshared(bprm->mm);
		bprm->mm->exe_file = bprm->file;
	}
	acct_arg_size(bprm, 0);
	int retval = exec_mmap(bprm->mm);
	if (retval)
		return retval;
	bprm->mm = nullptr;
	current_thread_info()->addr_limit.seg = USER_LIMIT;
	current->flags &= ~PF_RANDOMIZE;
	flush_thread();
	current->personality &= ~bprm->per_clear;
	return 0;
}

extern "C" void setup_new_exec(binprm *bprm)
{
	arch_pick_mmap_layout(current_mm());
	current->sas_ss_sp = current->sas_ss_size = 0;
	if (current_euid() == current_uid() && current_egid() == current_gid())
		set_dumpable(current_mm(), 1);
	else
		set_dumpable(current_mm(), suid_dumpable);

	char tcomm[TASK_COMM_LEN];
	const char *name = bprm->filename;
	int i = 0;
	for (char ch; (ch = *name++) != '\0';) {
		if (ch == '/')
			i = 0;
		else if (i < (int)sizeof(tcomm) - 1)
			tcomm[i++] = ch;
	}
	tcomm[i] = '\0';
	set_task_comm(current, tcomm);

	current_mm()->task_size = test_thread_flag(THR_IA32) ? TASK_SIZE_32_OF(current->personality) : USER_LIMIT;
	if (bprm->cred->uid != current_euid() || bprm->cred->gid != current_egid())
		current->pdeath_signal = 0;
	else if (file_permission(bprm->file, MAY_READ) ||
		 (bprm->interp_flags & BINPRM_FLAGS_ENFORCE_NONDUMP))
		set_dumpable(current_mm(), suid_dumpable);

	// Counters opened before a change of identity must not watch the new
	// program.
	if (!get_dumpable(current_mm()))
		perf_event_exit_task(current);

	current->self_exec_id++;
	flush_signal_handlers(current, 0);
	flush_old_files(current_files());
}

// Drops the cred_guard_mutex prepare_bprm_creds took, after the loader ran.
extern "C" void install_exec_creds(binprm *bprm) __no_lock_analysis
{
	security_bprm_committing_creds(bprm);
	(void)commit_creds(bprm->cred);
	bprm->cred = nullptr;
	security_bprm_committed_creds(bprm);
	mutex_unlock(&current->cred_guard_mutex);
}

extern "C" void set_binfmt(binfmt *new_fmt)
{
	// The format's module stays while an address space may dump through it.
	mm_struct *mm = current_mm();
	if (mm->binfmt)
		module_put(mm->binfmt->module);
	mm->binfmt = new_fmt;
	if (new_fmt)
		__module_get(new_fmt->module);
}

extern "C" void set_task_comm(task_struct *tsk, const char *buf)
{
	task_lock(tsk);
	strlcpy(tsk->comm, buf, sizeof(tsk->comm));
	task_unlock(tsk);
	perf_event_comm(tsk);
}

extern "C" char *get_task_comm(char *buf, task_struct *tsk)
{
	task_lock(tsk);
	memcpy(buf, tsk->comm, sizeof(tsk->comm));
	task_unlock(tsk);
	return buf;
}

// The two low bits of mm->flags, changed in an order that never shows a
// reader a value the writer did not mean.
extern "C" void set_dumpable(mm_struct *mm, int value)
{
	switch (value) {
	case 0:
		clear_bit(0, &mm->flags);
		smp_wmb();
		clear_bit(1, &mm->flags);
		break;
	case 1:
		set_bit(0, &mm->flags);
		smp_wmb();
		clear_bit(1, &mm->flags);
		break;
	case 2:
		set_bit(1, &mm->flags);
		smp_wmb();
		set_bit(0, &mm->flags);
		break;
	}
}

extern "C" int get_dumpable(mm_struct *mm)
{
	int ret = mm->flags & 3;
	return ret >= 2 ? 2 : ret;
}

// On success cred_guard_mutex stays held until the new credentials are
// installed or freed with the binprm: a hand-off through the loaders the
// analysis cannot follow.
static int prepare_bprm_creds(binprm *bprm) __no_lock_analysis
{
	if (mutex_lock_interruptible(&current->cred_guard_mutex))
		return -ERESTARTNOINTR;
	bprm->cred = prepare_exec_creds();
	if (bprm->cred)
		return 0;
	mutex_unlock(&current->cred_guard_mutex);
	return -ENOMEM;
}

// Drops cred_guard_mutex only while the credentials were not installed.
static void free_bprm(binprm *bprm) __no_lock_analysis
{
	if (bprm->cred) {
		mutex_unlock(&current->cred_guard_mutex);
		abort_creds(bprm->cred);
	}
	if (bprm->interp != bprm->filename)
		kfree(bprm->interp);
	kfree(bprm);
}

// Another thread's fs pointer, only compared: just the thread itself
// swaps it.
static fs_struct *task_fs_seen(const task_struct *t) __no_lock_analysis { return READ_ONCE(t->fs); }

// 1 when this exec marked the shared file-system context, 0 when it is
// shared with another process, -EAGAIN when another exec holds it.
static int check_unsafe_exec(binprm *bprm)
{
	fs_struct *fs = current_fs();
	// A tracer could steer a program that gains privilege: unless it holds
	// the ptrace capability itself, the exec runs with the caller's ids.
	// cred_guard_mutex keeps an attach from coming after this test.
	bprm->unsafe = 0;
	if (task_ptrace_hint(current))
		bprm->unsafe = (task_ptrace_hint(current) & PT_PTRACE_CAP) ? LSM_UNSAFE_PTRACE_CAP : LSM_UNSAFE_PTRACE;
	if (!fs)
		return 0;
	write_guard g(&fs->lock);
	// Threads of this process that share the context die in de_thread;
	// only another process holding it makes the exec unsafe.
	int n_fs = 1;
	rcu_read_lock();
	for (task_struct *t = next_thread(current); t != current; t = next_thread(t))
		if (task_fs_seen(t) == fs)
			n_fs++;
	rcu_read_unlock();
	if (fs->users > n_fs) {
		bprm->unsafe |= LSM_UNSAFE_SHARE;
		return 0;
	}
	if (fs->in_exec)
		return -EAGAIN;
	fs->in_exec = 1;
	return 1;
}

// Lets the file-system context be shared again once exec is over.
static void end_fs_exec(void)
{
	fs_struct *fs = current_fs();
	if (fs) {
		write_lock(&fs->lock);
		fs->in_exec = 0;
		write_unlock(&fs->lock);
	}
}

// argv and envp are vectors of 64-bit pointers, or of 32-bit ones when
// compat is set.
static int do_execve_common(const char *filename, const char *const *argv, const char *const *envp,
			    regs_frame *regs, bool compat)
{
	files_struct *displaced = nullptr;
	int clear_in_exec = 0;
	file *f;

	TRY(unshare_files(&displaced));

	int retval = -ENOMEM;
	binprm *bprm = (binprm *)kzalloc(sizeof(*bprm), GFP_KERNEL);
	if (!bprm)
		goto out_files;

	retval = prepare_bprm_creds(bprm);
	if (retval)
		goto out_free;

	retval = check_unsafe_exec(bprm);
	if (retval < 0)
		goto out_free;
	clear_in_exec = retval;

	f = open_exec(filename);
	retval = PTR_ERR(f);
	if (IS_ERR(f))
		goto out_unmark;

	sched_exec();
	bprm->file = f;
	bprm->filename = filename;
	bprm->interp = filename;

	retval = bprm_mm_init(bprm);
	if (retval)
		goto out_file;

	bprm->argc = compat ? compat_count_arg_vector((const u32 *)argv, MAX_ARG_STRINGS)
			    : count_arg_vector(argv, MAX_ARG_STRINGS);
	if ((retval = bprm->argc) < 0)
		goto out;
	bprm->envc = compat ? compat_count_arg_vector((const u32 *)envp, MAX_ARG_STRINGS)
			    : count_arg_vector(envp, MAX_ARG_STRINGS);
	if ((retval = bprm->envc) < 0)
		goto out;

	retval = prepare_binprm(bprm);
	if (retval < 0)
		goto out;

	retval = copy_strings_kernel(1, &bprm->filename, bprm);
	if (retval < 0)
		goto out;
	bprm->exec = bprm->p;
	retval = compat ? compat_copy_strings(bprm->envc, (const u32 *)envp, bprm)
			: copy_strings(bprm->envc, envp, bprm);
	if (retval < 0)
		goto out;
	retval = compat ? compat_copy_strings(bprm->argc, (const u32 *)argv, bprm)
			: copy_strings(bprm->argc, argv, bprm);
	if (retval < 0)
		goto out;

	current->flags &= ~PF_KTHREAD;
	retval = search_binary_handler(bprm, regs);
	if (retval < 0)
		goto out;
	ptrace_report_exec();

	end_fs_exec();
	free_bprm(bprm);
	if (displaced)
		put_files_struct(displaced);
	return retval;

out:
	if (bprm->mm) {
		acct_arg_size(bprm, 0);
		mmput(bprm->mm);
	}
out_file:
	if (bprm->file) {
		allow_write_access(bprm->file);
		fput(bprm->file);
	}
out_unmark:
	if (clear_in_exec)
		end_fs_exec();
out_free:
	free_bprm(bprm);
out_files:
	if (displaced)
		reset_files_struct(displaced);
	return retval;
}

extern "C" int do_execve(const char *filename, const char *const *argv, const char *const *envp,
			 regs_frame *regs)
{
	return do_execve_common(filename, argv, envp, regs, false);
}

extern "C" int compat_do_execve(const char *filename, const u32 *argv, const u32 *envp, regs_frame *regs)
{
	return do_execve_common(filename, (const char *const *)argv, (const char *const *)envp, regs, true);
}

extern "C" long sys_execve(const char *name, const char *const *argv, const char *const *envp,
			   regs_frame *regs)
{
	char *filename = getname(name);
	long error = PTR_ERR(filename);
	if (IS_ERR(filename))
		return error;
	error = do_execve(filename, argv, envp, regs);
	putname(filename);
	return error;
}

// A binary format may live in a module: the registry and the helpers formats call.
EXPORT_SYMBOL(__register_binfmt);
EXPORT_SYMBOL(unregister_binfmt);
EXPORT_SYMBOL(open_exec);
EXPORT_SYMBOL(kernel_read);
EXPORT_SYMBOL(prepare_binprm);
EXPORT_SYMBOL(bprm_change_interp);
EXPORT_SYMBOL(search_binary_handler);
EXPORT_SYMBOL(flush_old_exec);
EXPORT_SYMBOL(setup_new_exec);
EXPORT_SYMBOL(install_exec_creds);
EXPORT_SYMBOL(set_binfmt);
