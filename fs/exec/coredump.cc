// Core dumps: the other threads of the address space are stopped, the
// name comes from core_pattern, and the format writes the core into a
// file (first under a temporary name, renamed when complete) or into the
// standard input of a helper program.
#include "fs/vfs/file_internal.h"
#include "vorix/atomic.h"
#include "vorix/binfmts.h"
#include "vorix/completion.h"
#include "vorix/coredump.h"
#include "vorix/cred.h"
#include "vorix/dcache.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/fs_struct.h"
#include "vorix/kmod.h"
#include "vorix/mm.h"
#include "vorix/mm_types.h"
#include "vorix/nsproxy.h"
#include "vorix/pid.h"
#include "vorix/pipe_fs_i.h"
#include "vorix/poll.h"
#include "vorix/printk.h"
#include "vorix/rcupdate.h"
#include "vorix/rwsem.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "vorix/smp_lock.h"
#include "vorix/string.h"
#include "vorix/string_helpers.h"
#include "vorix/syscalls.h"
#include "vorix/timekeeping.h"
#include "vorix/utsname.h"

extern "C" {
char core_pattern[CORENAME_MAX_SIZE] = "core";
int core_uses_pid;
int core_pipe_limit;
int core_dump_gzip = 1;
int core_dump_shm;
}

namespace {
atomic_t core_dump_count;

// Every other thread with an address space gets SIGKILL.
int zap_process(task_struct *start, int exit_code) __requires(start->sighand->siglock)
{
	int nr = 0;

	signal_siglock_held(start->signal, start);
	start->signal->flags = SIGNAL_GROUP_EXIT;
	start->signal->group_exit_code = exit_code;
	start->signal->group_stop_count = 0;
	task_struct *t = start;
	do {
		if (t != current && task_mm_hint(t)) {
			sigaddset(&t->pending.signal, SIGKILL);
			signal_wake_up(t, 1);
			nr++;
		}
		t = next_thread(t);
	} while (t != start);
	return nr;
}

// Processes that are not threads of the dumper's but share its address
// space (CLONE_VM without CLONE_THREAD) stop too: the image must not change
// under the dump. A process is judged by its first thread with a space.
int zap_other_sharers(task_struct *tsk, mm_struct *mm, int exit_code)
{
	task_struct *g, *p;
	int nr = 0;

	rcu_read_lock();
	for_each_process(g) {
		if (g == tsk->group_leader || (g->flags & PF_KTHREAD))
			continue;
		p = g;
		do {
			mm_struct *pm = task_mm_hint(p);
			if (!pm)
				continue;
			if (pm == mm) {
				unsigned long flags;
				if (lock_task_sighand(p, &flags)) {
					nr += zap_process(p, exit_code);
					unlock_task_sighand(p, &flags);
				}
			}
			break;
		} while_each_thread(g, p);
	}
	rcu_read_unlock();
	return nr;
}

// Publishes cs in current's mm and stops its other users. mmap_sem held
// for writing; released.
int coredump_wait(mm_struct *mm, int exit_code, core_state *cs) __releases(mm->mmap_sem)
{
	task_struct *tsk = current;
	int nr = -EAGAIN;

	init_completion(&cs->startup);
	cs->dumper.task = tsk;
	cs->dumper.next = nullptr;

	spin_lock_irq(&tsk->sighand->siglock);
	signal_siglock_held(tsk->signal, tsk);
	if (!signal_group_exit(tsk->signal)) {
		mm->core_state = cs;
		nr = zap_process(tsk, exit_code);
	}
	spin_unlock_irq(&tsk->sighand->siglock);
	if (nr >= 0 && atomic_read(&mm->mm_users) > nr + 1)
		nr += zap_other_sharers(tsk, mm, exit_code);
	if (nr >= 0)
		atomic_set(&cs->nr_threads, nr);
	up_write(&mm->mmap_sem);
	if (nr < 0)
		return nr;

	// A vfork parent would wait for an exit that is now a dump.
	if (tsk->vfork_done) {
		completion *vfork = tsk->vfork_done;
		tsk->vfork_done = nullptr;
		complete(vfork);
	}
	if (nr)
		wait_for_completion(&cs->startup);
	return nr;
}

void coredump_finish(mm_struct *mm)
{
	core_thread *next = mm_dump_core_state(mm)->dumper.next;

	while (core_thread *curr = next) {
		task_struct *task = curr->task;
		next = curr->next;
		smp_mb();
		WRITE_ONCE(curr->task, (task_struct *)nullptr);
		wake_up_process(task);
	}
	mm_dump_core_state(mm) = nullptr;
}

void fill_fields(core_name_fields *f, long signr, const cred *c, char *host)
{
	f->pid = task_tgid_nr_ns(current, task_active_pid_ns(current));
	f->uid = c->uid;
	f->gid = c->gid;
	f->signr = signr;
	f->time = get_seconds();
	down_read(&uts_sem);
	uts_namespace *uts = current->nsproxy ? current->nsproxy->uts_ns : &init_uts_ns;
	strlcpy(host, uts->name.nodename, __NEW_UTS_LEN + 1);
	up_read(&uts_sem);
	f->hostname = host;
	f->comm = current->comm;
	f->core_limit = current->signal->rlim[RLIMIT_CORE].rlim_cur;
}

// Kernel-space names for the path calls.
struct kernel_names {
	mm_segment_t old;
	kernel_names() : old(current_thread_info()->addr_limit) { current_thread_info()->addr_limit.seg = ~0UL; }
	~kernel_names() { current_thread_info()->addr_limit = old; }
};

// A root dump goes only into a directory no one but root can change
// entries of: owned by root, and writable by others only when sticky.
bool dir_root_only(file *f)
{
	dentry *parent = dget_parent(f->f_path.dentry);
	inode *dir = parent->d_inode;
	bool ok = dir && dir->i_uid == 0 && (!(dir->i_mode & (S_IWGRP | S_IWOTH)) || (dir->i_mode & S_ISVTX));
	dput(parent);
	return ok;
}

// A core goes only into a file this dump may own: one link, still named,
// regular, owned by the dumping user, writable; a root dump also only in
// a directory only root controls.
bool file_acceptable(file *f, bool is_pipe, bool suid_safe)
{
	inode *ino = f->f_path.dentry->d_inode;

	if (suid_safe && !dir_root_only(f))
		return false;
	if (ino->i_nlink > 1 && !is_pipe)
		return false;
	if (!is_pipe) {
		if (d_unhashed(f->f_path.dentry) || !S_ISREG(ino->i_mode) || ino->i_uid != current_fsuid())
			return false;
	}
	if (!f->f_op || !f->f_op->write)
		return false;
	if (!is_pipe && do_truncate(f->f_path.dentry, 0, 0, f))
		return false;
	return true;
}
// The core's name from the pattern, or for a pattern that starts with
// '|' the helper's command words (null when they could not be had) with
// its command line in corename. True for a helper.
bool format_core_name(const core_name_fields *fields, char *corename, char ***argv, int *argc)
{
	char **helper_argv = nullptr;
	int helper_argc = 0;
	lock_kernel();
	bool ispipe = core_pattern[0] == '|';
	if (ispipe) {
		// The template is split into words first: a field never
		// becomes a new argument of the helper.
		helper_argv = argv_split(GFP_KERNEL, core_pattern + 1, &helper_argc);
		for (int i = 0; helper_argv && i < helper_argc; i++) {
			char *w = (char *)kmalloc(CORENAME_MAX_SIZE, GFP_KERNEL);
			if (!w) {
				argv_free(helper_argv);
				helper_argv = nullptr;
				break;
			}
			(void)expand_core_pattern(helper_argv[i], fields, w, CORENAME_MAX_SIZE);
			if (core_dump_gzip && i > 0 && i == helper_argc - 1)
				core_name_append(w, CORENAME_MAX_SIZE, ".gz");
			kfree(helper_argv[i]);
			helper_argv[i] = w;
		}
		// The whole command line, as the pattern gave it, names the
		// helper in messages.
		strlcpy(corename, "|", CORENAME_MAX_SIZE);
		for (int i = 0; helper_argv && i < helper_argc; i++) {
			if (i)
				core_name_append(corename, CORENAME_MAX_SIZE, " ");
			core_name_append(corename, CORENAME_MAX_SIZE, helper_argv[i]);
		}
	} else {
		bool has_pid = expand_core_pattern(core_pattern, fields, corename, CORENAME_MAX_SIZE);
		if (!has_pid && core_uses_pid) {
			char num[16];
			snprintf(num, sizeof(num), ".%d", fields->pid);
			core_name_append(corename, CORENAME_MAX_SIZE, num);
		}
		if (core_dump_gzip)
			core_name_append(corename, CORENAME_MAX_SIZE, ".gz");
	}
	unlock_kernel();
	*argv = helper_argv;
	*argc = helper_argc;
	return ispipe;
}

// The helper may look at the dumped process until it has read
// everything.
void wait_for_core_reader(file *f)
{
	pipe_inode_info *pipe = f->f_path.dentry->d_inode->i_pipe;
	pipe_lock(pipe);
	pipe->readers++;
	pipe->writers--;
	while (pipe->readers > 1 && !signal_pending(current)) {
		wake_up_interruptible_sync(&pipe->wait);
		kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
		pipe_wait(pipe);
	}
	pipe->readers--;
	pipe->writers++;
	pipe_unlock(pipe);
}

// Only a complete core is published under the final name; the file
// under that name is otherwise left as it was.
void publish_core(const char *tmpname, const char *corename, bool written, bool suid_safe, bool ours)
{
	kernel_names kn;
	if (written && suid_safe) {
		// Root never replaces what is there: a link fails on an
		// existing name.
		if (sys_link(tmpname, corename))
			printk("Error while renaming file %s as %s\n", tmpname, corename);
		(void)sys_unlink(tmpname);
	} else if (written) {
		if (sys_rename(tmpname, corename)) {
			printk("Error while renaming file %s as %s\n", tmpname, corename);
			(void)sys_unlink(tmpname);
		}
	} else if (ours) {
		(void)sys_unlink(tmpname);
	}
}
} // namespace

extern "C" int do_coredump(long signr, int exit_code, regs_frame *regs)
{
	core_state cs;
	mm_struct *mm = current_mm();
	binfmt *fmt = mm ? mm->binfmt : nullptr;
	char *corename = nullptr, *tmpname = nullptr, host[__NEW_UTS_LEN + 1];
	char **helper_argv = nullptr;
	int helper_argc = 0;
	file *f = nullptr;
	bool ispipe, counted = false, suid_safe = false;
	int retval = 0, flag = 0;
	coredump_params cprm = {.signr = signr, .regs = regs, .file = nullptr,
				.limit = current->signal->rlim[RLIMIT_CORE].rlim_cur};

	if (!fmt || !fmt->core_dump)
		return 0;
	cred *c = prepare_creds();
	if (!c)
		return -ENOMEM;

	down_write(&mm->mmap_sem);
	if (mm->core_state || !get_dumpable(mm)) {
		up_write(&mm->mmap_sem);
		abort_creds(c);
		return 0;
	}
	// A program that changed identity dumps as root, into a new file only.
	if (get_dumpable(mm) == 2) {
		flag = O_EXCL;
		c->fsuid = 0;
		suid_safe = true;
	}
	retval = coredump_wait(mm, exit_code, &cs);
	if (retval < 0) {
		abort_creds(c);
		return retval;
	}
	retval = 0;

	const cred *old_cred = override_creds(c);
	clear_tsk_thread_flag(current, THR_SIGPENDING);

	corename = (char *)kmalloc(CORENAME_MAX_SIZE, GFP_KERNEL);
	if (!corename)
		goto fail_unlock;
	{
		core_name_fields fields;
		fill_fields(&fields, signr, c, host);
		ispipe = format_core_name(&fields, corename, &helper_argv, &helper_argc);
	}

	if (ispipe) {
		if (cprm.limit == 0) {
			printk(KERN_WARNING "Process %d(%s) has RLIMIT_CORE set to 0\n", task_tgid_nr_ns(current, task_active_pid_ns(current)),
			       current->comm);
			printk(KERN_WARNING "Aborting core\n");
			goto fail_unlock;
		}
		counted = true;
		if (atomic_inc_return(&core_dump_count) > core_pipe_limit && core_pipe_limit) {
			printk(KERN_WARNING "Pid %d(%s) over core_pipe_limit\n", task_tgid_nr_ns(current, task_active_pid_ns(current)), current->comm);
			printk(KERN_WARNING "Skipping core dump\n");
			goto fail_dropcount;
		}
		if (!helper_argv || !helper_argc) {
			printk(KERN_WARNING "%s failed to allocate memory\n", "do_coredump");
			goto fail_dropcount;
		}
		cprm.limit = RLIM_INFINITY;
		if (call_usermodehelper_pipe(helper_argv[0], helper_argv, nullptr, &f) || !f) {
			printk(KERN_INFO "Core dump to %s pipe failed\n", corename);
			f = nullptr;
			goto fail_dropcount;
		}
	} else {
		if (cprm.limit < fmt->min_coredump)
			goto fail_unlock;
		// A relative name would put root's file in whatever directory
		// the user made current.
		if (suid_safe && corename[0] != '/') {
			printk(KERN_WARNING "Pid %d(%s) not dumped: suid_dumpable 2 needs an absolute core_pattern or a helper\n",
			       task_tgid_nr_ns(current, task_active_pid_ns(current)), current->comm);
			goto fail_unlock;
		}
		tmpname = (char *)kmalloc(CORENAME_MAX_SIZE + 20, GFP_KERNEL);
		if (!tmpname)
			goto fail_unlock;
		snprintf(tmpname, CORENAME_MAX_SIZE + 20, "%s.TEMP_IN_PROGRESS", corename);
		int old_umask = current_fs()->umask;
		current_fs()->umask = 0;
		f = filp_open(tmpname, O_CREAT | O_RDWR | O_NOFOLLOW | O_LARGEFILE | flag, 0600);
		current_fs()->umask = old_umask;
		if (IS_ERR(f)) {
			printk(KERN_DEBUG "Failed to create core file %s\n", tmpname);
			f = nullptr;
			goto fail_unlock;
		}
	}

	{
		bool written = false, ours = true;
		if (!ispipe) {
			inode *ino = f->f_path.dentry->d_inode;
			ours = S_ISREG(ino->i_mode) && ino->i_uid == current_fsuid() && ino->i_nlink <= 1;
		}
		if (file_acceptable(f, ispipe, suid_safe)) {
			cprm.file = f;
			retval = fmt->core_dump(&cprm);
			if (retval > 0) {
				// Under the siglock, as every write of the group's code.
				task_struct *tsk = current;
				spin_lock_irq(&tsk->sighand->siglock);
				signal_siglock_held(tsk->signal, tsk);
				tsk->signal->group_exit_code |= 0x80;
				spin_unlock_irq(&tsk->sighand->siglock);
				written = true;
			}
		}
		if (ispipe && core_pipe_limit)
			wait_for_core_reader(f);
		(void)filp_close(f, nullptr);
		if (!ispipe)
			publish_core(tmpname, corename, written, suid_safe, ours);
	}
fail_dropcount:
	if (counted)
		atomic_dec(&core_dump_count);
fail_unlock:
	if (helper_argv)
		argv_free(helper_argv);
	kfree(tmpname);
	kfree(corename);
	revert_creds(old_cred);
	put_cred(c);
	coredump_finish(mm);
	return retval;
}
