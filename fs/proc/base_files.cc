// The information and control files of process directories: environ,
// cmdline, limits, mem, the mount listings, oom_adj, times and friends.
#include "fs/proc/internal.h"
#include "fs/proc/proc_text.h"
#include "vorix/capability.h"
#include "vorix/errno.h"
#include "vorix/fs_struct.h"
#include "vorix/gfp.h"
#include "vorix/kallsyms.h"
#include "vorix/mm.h"
#include "vorix/mount.h"
#include "vorix/nsproxy.h"
#include "vorix/oom.h"
#include "vorix/poll.h"
#include "vorix/ptrace.h"
#include "vorix/resource.h"
#include "vorix/security.h"
#include "vorix/seq_file.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/timekeeping.h"
#include "vorix/uaccess.h"
#include "vorix/wait.h"
#include "asm/ptrace.h"

// Serves text and raw memory of a task to readers of its process directory, and changes some task
// settings on writes. The read and write handlers here resolve the file to a task through
// get_proc_task, hold that reference for the length of the call and return -ESRCH when the task is
// gone. Functions that take a task and a char buffer fit op.proc_read, which proc_info_read calls;
// those that take a seq_file fit op.proc_show, called by proc_single_show. Code that reads the
// address space also pins it with get_task_mm until mmput. Mount listings differ: open collects a
// namespace and a root that stay held until release.
#define PROC_BLOCK_SIZE (3 * 1024)

// The text is built anew on each call and *ppos picks the slice to copy, so a file read in pieces
// can mix two states of the task. With 3500 bytes of text and a large count, the first read
// returns 3072 bytes and the second rebuilds the text and returns the last 428.
static ssize_t proc_info_read(file *file, char *buf, size_t count, loff_t *ppos)
{
	inode *inode = file->f_path.dentry->d_inode;
	task_struct *task = get_proc_task(inode);
	if (!task)
		return -ESRCH;
	ssize_t length = -ENOMEM;
	// This caps what one read returns, not what op.proc_read may write. The callback gets one page
	// and no length, so it has to stay within PAGE_SIZE by itself.
	if (count > PROC_BLOCK_SIZE)
		count = PROC_BLOCK_SIZE;
	char *page = (char *)__get_free_page(GFP_TEMPORARY);
	if (page) {
		length = PROC_I(inode)->op.proc_read(task, page);
		if (length >= 0)
			length = simple_read_from_buffer(buf, count, ppos, page, (size_t)length);
		free_page((unsigned long)page);
	}
	put_task_struct(task);
	return length;
}

// The task is looked up from the pid at show time, not at open, so an open file holds no task
// reference and a read after the task is gone gives -ESRCH.
static int proc_single_show(seq_file *m, void *)
{
	inode *inode = (struct inode *)m->private_;
	pid_namespace *ns = proc_sb_ns(inode->i_sb);
	struct pid *pid = proc_pid(inode);
	task_struct *task = get_pid_task(pid, PIDTYPE_PID);
	if (!task)
		return -ESRCH;
	int ret = PROC_I(inode)->op.proc_show(m, ns, pid, task);
	put_task_struct(task);
	return ret;
}

// single_open keeps the inode as the private pointer of the seq_file, which is where
// proc_single_show finds it.
static int proc_single_open(inode *inode, file *filp) { return single_open(filp, proc_single_show, inode); }

extern "C" {
// An inode with this table must have op.proc_read set, because proc_info_read calls it without a
// test.
constinit const file_operations proc_info_file_operations = {
	.llseek = generic_file_llseek,
	.read = proc_info_read,
};
// The counterpart for inodes that set op.proc_show. The release must stay single_release, which
// frees what single_open allocated.
constinit const file_operations proc_single_file_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_single_open,
	.release = single_release,
};
}

// *ppos is an offset from env_start, not an address. The data goes through a kernel page in steps
// of at most PAGE_SIZE, and reading ends at env_end.
static ssize_t environ_read(file *file, char *buf, size_t count, loff_t *ppos)
{
	task_struct *task = get_proc_task(file->f_path.dentry->d_inode);
	if (!task)
		return -ESRCH;
	ssize_t ret = -ESRCH;
	if (!ptrace_may_access(task, PTRACE_MODE_READ))
		goto out;
	{
		ret = -ENOMEM;
		char *page = (char *)__get_free_page(GFP_TEMPORARY);
		if (!page)
			goto out;
		// A task without an address space, such as a kernel thread, reads as an empty file rather
		// than an error.
		ret = 0;
		mm_struct *mm = get_task_mm(task);
		if (!mm)
			goto out_free;
		{
		unsigned long src = *ppos;
		mm_layout l = mm_layout_snapshot(mm);
		while (count > 0) {
			// The subtraction can wrap when src is at or past the end, but the next test leaves
			// the loop before the result is used. With a 100-byte environment, src 0 gives 100 and
			// src 100 ends the read.
			unsigned long this_len = l.env_end - (l.env_start + src);
			if (l.env_end <= l.env_start + src)
				break;
			int max_len = count > PAGE_SIZE ? (int)PAGE_SIZE : (int)count;
			if (this_len > (unsigned long)max_len)
				this_len = (unsigned long)max_len;
			int retval = access_process_vm(task, l.env_start + src, page, (int)this_len, 0);
			if (retval <= 0) {
				ret = retval;
				break;
			}
			if (copy_to_user(buf, page, (unsigned long)retval)) {
				ret = -EFAULT;
				break;
			}
			ret += retval;
			src += (unsigned long)retval;
			buf += retval;
			count -= (size_t)retval;
		}
		*ppos = (loff_t)src;
		}
		mmput(mm);
	out_free:
		free_page((unsigned long)page);
	}
out:
	put_task_struct(task);
	return ret;
}

extern "C" constinit const file_operations proc_environ_operations = {
	.read = environ_read,
};

// The vector is a list of id and value pairs closed by a pair with id 0. The loop counts whole
// pairs and tests the id of the pair just counted, so the closing pair is copied too: ids 6, 0
// give nwords 4, or 32 bytes with 8-byte words. AT_VECTOR_SIZE stops the scan if no closing pair
// turns up.
extern "C" int proc_pid_auxv(task_struct *task, char *buffer)
{
	int res = 0;
	mm_struct *mm = get_task_mm(task);
	if (mm) {
		unsigned int nwords = 0;
		do {
			nwords += 2;
		} while (mm->saved_auxv[nwords - 2] != 0 && nwords < AT_VECTOR_SIZE);
		res = (int)(nwords * sizeof(mm->saved_auxv[0]));
		if (res > (int)PAGE_SIZE)
			res = PAGE_SIZE;
		memcpy(buffer, mm->saved_auxv, (size_t)res);
		mmput(mm);
	}
	return res;
}

// lock_trace both checks access and holds it until unlock_trace; its error goes back to the reader
// and nothing is printed.
extern "C" int proc_pid_personality(seq_file *m, pid_namespace *, struct pid *, task_struct *task)
{
	int err = lock_trace(task);
	if (!err) {
		seq_printf(m, "%08x\n", task->personality);
		unlock_trace(task);
	}
	return err;
}

// The limits are copied under the sighand lock and formatted after it is dropped, which keeps the
// lock time short and the soft and hard values consistent. A task whose sighand is already gone
// gives an empty file.
extern "C" int proc_pid_limits(task_struct *task, char *buffer)
{
	unsigned long soft[RLIM_NLIMITS], hard[RLIM_NLIMITS];
	unsigned long flags;
	if (!lock_task_sighand(task, &flags))
		return 0;
	for (int i = 0; i < RLIM_NLIMITS; i++) {
		soft[i] = task->signal->rlim[i].rlim_cur;
		hard[i] = task->signal->rlim[i].rlim_max;
	}
	unlock_task_sighand(task, &flags);
	return proc_limits_text(buffer, PAGE_SIZE, soft, hard);
}

// Prints one of three forms: "running" when task_current_syscall can't sample the task, number,
// stack and program counter when nr is negative (blocked outside a system call), or the full line
// with six arguments.
extern "C" int proc_pid_syscall(task_struct *task, char *buffer)
{
	int res = lock_trace(task);
	if (res)
		return res;
	long nr;
	unsigned long args[6], sp, pc;
	// The sizes cover the longest lines with 64-bit values: 20 characters for nr and 19 for each
	// hex field give 59 with the newline for the short form and 173 for the long one.
	if (task_current_syscall(task, &nr, args, 6, &sp, &pc))
		res = snprintf(buffer, 64, "running\n");
	else if (nr < 0)
		res = snprintf(buffer, 64, "%ld 0x%lx 0x%lx\n", nr, sp, pc);
	else
		res = snprintf(buffer, 256, "%ld 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx\n", nr, args[0], args[1],
			       args[2], args[3], args[4], args[5], sp, pc);
	unlock_trace(task);
	return res;
}

// Returns the raw argument area, at most one page, with the NULs between arguments left in. The
// extra work below is for a program that has overwritten the area, which shows as a last byte
// other than NUL.
extern "C" int proc_pid_cmdline(task_struct *task, char *buffer)
{
	int res = 0;
	mm_struct *mm = get_task_mm(task);
	if (!mm)
		return 0;
	{
		mm_layout l = mm_layout_snapshot(mm);
		if (!l.arg_end)
			goto out_mm;
		unsigned int len = (unsigned)(l.arg_end - l.arg_start);
		if (len > PAGE_SIZE)
			len = PAGE_SIZE;
		res = access_process_vm(task, l.arg_start, buffer, (int)len, 0);
		if (res <= 0)
			goto out_mm;
		// A program that rewrote its arguments may run into its environment.
		if (buffer[res - 1] != '\0' && len < PAGE_SIZE) {
			// A NUL inside the area ends the new title there: 20 bytes read with the first NUL at
			// offset 12 give a result of 12. With no NUL at all the title goes on into the
			// environment, so that is appended up to the end of the page and the whole is cut at
			// its first NUL.
			len = (unsigned)strnlen(buffer, (size_t)res);
			if (len < (unsigned)res) {
				res = (int)len;
			} else {
				len = (unsigned)(l.env_end - l.env_start);
				if (len > PAGE_SIZE - (unsigned)res)
					len = PAGE_SIZE - (unsigned)res;
				res += access_process_vm(task, l.env_start, buffer + res, (int)len, 0);
				res = (int)strnlen(buffer, (size_t)res);
			}
		}
	}
out_mm:
	mmput(mm);
	return res;
}

// Only the task itself, or its tracer while it is stopped, may read it.
static bool check_mem_permission(task_struct *task)
{
	if (task == current)
		return true;
	// The tracer has to be the current parent and the task stopped; ptrace_may_access then has the
	// last word.
	if (task_ptrace_hint(task) && (task->state == TASK_STOPPED || task->state == TASK_TRACED) &&
	    task_parent_rcu(task) == current) {
		return ptrace_may_access(task, PTRACE_MODE_ATTACH);
	}
	return false;
}

// *ppos is an address in the target. Each step copies up to a page from the target into a kernel
// page and then to the reader.
static ssize_t mem_read(file *file, char *buf, size_t count, loff_t *ppos)
{
	task_struct *task = get_proc_task(file->f_path.dentry->d_inode);
	ssize_t ret = -ESRCH;
	if (!task)
		return ret;
	if (!check_mem_permission(task))
		goto out_no_task;
	{
		ret = -ENOMEM;
		char *page = (char *)__get_free_page(GFP_TEMPORARY);
		if (!page)
			goto out_no_task;
		ret = 0;
		mm_struct *mm = get_task_mm(task);
		if (!mm)
			goto out_free;
		ret = -EIO;
		// mem_open stored the opener's self_exec_id. A mismatch means that the reading task has a
		// different id from the one at open, for example after an exec, and the read is refused.
		if (file->private_data != (void *)(unsigned long)current->self_exec_id)
			goto out_put;
		ret = 0;
		{
		unsigned long src = (unsigned long)*ppos;
		while (count > 0) {
			int this_len = count > PAGE_SIZE ? (int)PAGE_SIZE : (int)count;
			int retval = access_process_vm(task, src, page, this_len, 0);
			// Permission is tested again after the copy from the target, because the task may have
			// been resumed or detached meanwhile; the page is then dropped before it reaches the
			// reader. A stop on the first step gives -EIO, a later one returns the bytes already
			// copied.
			if (!retval || !check_mem_permission(task)) {
				if (!ret)
					ret = -EIO;
				break;
			}
			if (copy_to_user(buf, page, (unsigned long)retval)) {
				ret = -EFAULT;
				break;
			}
			ret += retval;
			src += (unsigned long)retval;
			buf += retval;
			count -= (size_t)retval;
		}
		*ppos = (loff_t)src;
		}
	out_put:
		mmput(mm);
	out_free:
		free_page((unsigned long)page);
	}
out_no_task:
	put_task_struct(task);
	return ret;
}

// Takes absolute (0) and relative (1) seeks. An address space has no end to seek from, so other
// modes give -EINVAL.
loff_t mem_lseek(file *file, loff_t offset, int orig)
{
	switch (orig) {
	case 0:
		file->f_pos = offset;
		break;
	case 1:
		file->f_pos += offset;
		break;
	default:
		return -EINVAL;
	}
	return file->f_pos;
}

static int mem_open(inode *, file *file)
{
	file->private_data = (void *)(unsigned long)current->self_exec_id;
	return 0;
}

extern "C" constinit const file_operations proc_mem_operations = {
	.llseek = mem_lseek,
	.read = mem_read,
	.open = mem_open,
};

// Mount listings.
static int mounts_open_common(inode *inode, file *file, const seq_operations *op)
{
	task_struct *task = get_proc_task(inode);
	if (!task)
		return -EINVAL;
	mnt_namespace *ns = nullptr;
	struct path root;
	bool have_root = false;
	// task->nsproxy can be replaced or cleared while the task exits, so the namespace reference
	// must be taken before the RCU section ends.
	rcu_read_lock();
	nsproxy *nsp = task->nsproxy;
	if (nsp) {
		ns = nsp->mnt_ns;
		if (ns)
			get_mnt_ns(ns);
	}
	rcu_read_unlock();
	if (ns) {
		// task_lock keeps task->fs from being detached while get_fs_root takes its reference on
		// the root.
		task_lock(task);
		if (task->fs) {
			get_fs_root(task->fs, &root);
			have_root = true;
		}
		task_unlock(task);
	}
	put_task_struct(task);
	if (!ns)
		return -EINVAL;
	if (!have_root) {
		put_mnt_ns(ns);
		return -EINVAL;
	}
	auto *p = (proc_mounts *)kmalloc(sizeof(proc_mounts), GFP_KERNEL);
	int ret = -ENOMEM;
	if (!p)
		goto err_put_path;
	memset(p, 0, sizeof(*p));
	// With private_data already set, seq_open uses this embedded seq_file instead of allocating
	// one. It also clears it, so private_ has to be filled in after the call.
	file->private_data = &p->m;
	ret = seq_open(file, op);
	if (ret)
		goto err_free;
	p->m.private_ = p;
	p->ns = ns;
	p->root = root;
	// Remembers the event count at open, the starting point for the change reports of mounts_poll.
	p->event = ns->event;
	return 0;
err_free:
	kfree(p);
err_put_path:
	path_put(&root);
	put_mnt_ns(ns);
	return ret;
}

// Drops the two references taken at open. This comes before seq_release because p is reached
// through the seq_file.
static int mounts_release(inode *inode, file *file)
{
	auto *p = (proc_mounts *)((seq_file *)file->private_data)->private_;
	path_put(&p->root);
	put_mnt_ns(p->ns);
	return seq_release(inode, file);
}

// The file always counts as readable; a change in the mounts shows as POLLERR and POLLPRI on top,
// so a watcher should wait for those.
static unsigned mounts_poll(file *file, poll_table_struct *wait)
{
	auto *p = (proc_mounts *)((seq_file *)file->private_data)->private_;
	poll_wait(file, &p->ns->poll, wait);
	unsigned res = POLLIN | POLLRDNORM;
	if (mnt_had_events(p))
		res |= POLLERR | POLLPRI;
	return res;
}

static int mounts_open(inode *inode, file *file) { return mounts_open_common(inode, file, &mounts_op); }
static int mountinfo_open(inode *inode, file *file) { return mounts_open_common(inode, file, &mountinfo_op); }
static int mountstats_open(inode *inode, file *file) { return mounts_open_common(inode, file, &mountstats_op); }

extern "C" {
constinit const file_operations proc_mounts_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.poll = mounts_poll,
	.open = mounts_open,
	.release = mounts_release,
};
constinit const file_operations proc_mountinfo_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.poll = mounts_poll,
	.open = mountinfo_open,
	.release = mounts_release,
};
// Unlike the two tables above, this one has no poll, so changes are not announced here.
constinit const file_operations proc_mountstats_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = mountstats_open,
	.release = mounts_release,
};
}

// Copies at most 12 bytes of user text into a zeroed 13-byte buffer.
static int copy_small(char (&buffer)[13], const char *buf, size_t *count)
{
	memset(buffer, 0, sizeof(buffer));
	if (*count > sizeof(buffer) - 1)
		*count = sizeof(buffer) - 1;
	return copy_from_user(buffer, buf, *count) ? -EFAULT : 0;
}

static ssize_t fault_notify_read(file *file, char *buf, size_t count, loff_t *ppos)
{
	task_struct *task = get_proc_task(file->f_path.dentry->d_inode);
	if (!task)
		return -ESRCH;
	char buffer[21];
	int len = snprintf(buffer, sizeof(buffer), "%u\n", task->fault_notify);
	put_task_struct(task);
	return simple_read_from_buffer(buf, count, ppos, buffer, (size_t)len);
}

static ssize_t fault_notify_write(file *file, const char *buf, size_t count, loff_t *ppos)
{
	char buffer[13];
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (copy_small(buffer, buf, &count))
		return -EFAULT;
	char *end;
	long v = simple_strtol(buffer, &end, 0);
	if (*end == '\n')
		end++;
	task_struct *task = get_proc_task(file->f_path.dentry->d_inode);
	if (!task)
		return -ESRCH;
	task->fault_notify = end == buffer ? 0 : (u8)v;
	put_task_struct(task);
	if (end == buffer)
		return -EIO;
	return end - buffer;
}

extern "C" constinit const file_operations proc_fault_notify_operations = {
	.read = fault_notify_read,
	.write = fault_notify_write,
};

static ssize_t times_read(file *file, char *buf, size_t count, loff_t *ppos)
{
	task_struct *task = get_proc_task(file->f_path.dentry->d_inode);
	if (!task)
		return -ESRCH;
	char buffer[50];
	// Two 64-bit numbers of up to 20 digits, a space and the NUL need 42 bytes. The values are raw
	// utime and stime units, without a newline.
	int len = snprintf(buffer, sizeof(buffer), "%llu %llu", (unsigned long long)task->utime,
			   (unsigned long long)task->stime);
	put_task_struct(task);
	// Every read shows the values from the start.
	*ppos = 0;
	return simple_read_from_buffer(buf, count, ppos, buffer, (size_t)len);
}

// Both numbers must fit in the 12 bytes that copy_small takes. "100 200" sets utime and stime,
// "100" sets utime and leaves stime alone, and text without a number gives -EIO.
static ssize_t times_write(file *file, const char *buf, size_t count, loff_t *ppos)
{
	char buffer[13];
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (copy_small(buffer, buf, &count))
		return -EFAULT;
	long long utime, stime;
	int n = sscanf(buffer, "%lli %lli", &utime, &stime);
	if (n < 1)
		return -EIO;
	task_struct *task = get_proc_task(file->f_path.dentry->d_inode);
	if (!task)
		return -ESRCH;
	task->utime = (cputime_t)utime;
	if (n > 1)
		task->stime = (cputime_t)stime;
	put_task_struct(task);
	return (ssize_t)count;
}

extern "C" constinit const file_operations proc_times_operations = {
	.read = times_read,
	.write = times_write,
};

// The file name picks the attribute. The security hook allocates the value and returns its length;
// kfree takes the null pointer left when it allocated nothing.
static ssize_t proc_pid_attr_read(file *file, char *buf, size_t count, loff_t *ppos)
{
	inode *inode = file->f_path.dentry->d_inode;
	task_struct *task = get_proc_task(inode);
	if (!task)
		return -ESRCH;
	char *p = nullptr;
	ssize_t length = security_getprocattr(task, (char *)file->f_path.dentry->d_name.name, &p);
	put_task_struct(task);
	if (length > 0)
		length = simple_read_from_buffer(buf, count, ppos, p, (size_t)length);
	kfree(p);
	return length;
}

static ssize_t proc_pid_attr_write(file *file, const char *buf, size_t count, loff_t *ppos)
{
	inode *inode = file->f_path.dentry->d_inode;
	task_struct *task = get_proc_task(inode);
	ssize_t length = -ESRCH;
	if (!task)
		return length;
	if (count > PAGE_SIZE)
		count = PAGE_SIZE;
	length = -EINVAL;
	// The value must come in a single write at offset 0, since the hook gets it as a whole and
	// nothing is kept between writes.
	if (*ppos != 0)
		goto out;
	{
		length = -ENOMEM;
		char *page = (char *)__get_free_page(GFP_TEMPORARY);
		if (!page)
			goto out;
		length = -EFAULT;
		if (copy_from_user(page, buf, count))
			goto out_free;
		// Keeps the change from overlapping an exec or a ptrace attach, which take the same mutex
		// while they work out credentials. A signal ends the wait with an error.
		length = mutex_lock_interruptible(&task->cred_guard_mutex);
		if (length)
			goto out_free;
		length = security_setprocattr(task, (char *)file->f_path.dentry->d_name.name, page, count);
		mutex_unlock(&task->cred_guard_mutex);
	out_free:
		free_page((unsigned long)page);
	}
out:
	put_task_struct(task);
	return length;
}

extern "C" constinit const file_operations proc_pid_attr_operations = {
	.llseek = generic_file_llseek,
	.read = proc_pid_attr_read,
	.write = proc_pid_attr_write,
};

// Prints the symbol in which the task sleeps. If the address has no symbol, the bare number goes
// to readers who pass the ptrace check and others get an empty file.
extern "C" int proc_pid_wchan(task_struct *task, char *buffer)
{
	char symname[KSYM_NAME_LEN];
	unsigned long wchan = get_wchan(task);
	if (kallsyms_lookup(wchan, nullptr, nullptr, nullptr, symname))
		return sprintf(buffer, "%s", symname);
	if (!ptrace_may_access(task, PTRACE_MODE_READ))
		return 0;
	return sprintf(buffer, "%lu", wchan);
}

extern "C" int proc_pid_schedstat(task_struct *task, char *buffer)
{
	return sprintf(buffer, "%llu %llu %lu\n", (unsigned long long)task->se.sum_exec_runtime,
		       (unsigned long long)task->sched_info.run_delay, task->sched_info.pcount);
}

extern "C" int proc_oom_score(task_struct *task, char *buffer)
{
	unsigned long points = 0;
	timespec uptime;
	ktime_get_ts(&uptime);
	read_lock(&tasklist_lock);
	// A null pid means that the task has already been unhashed; it scores 0. Holding tasklist_lock
	// keeps that from changing while badness looks at the task and its relatives.
	if (task->pids[PIDTYPE_PID].pid)
		points = badness(task, (unsigned long)uptime.tv_sec);
	read_unlock(&tasklist_lock);
	return sprintf(buffer, "%lu\n", points);
}

static ssize_t oom_adjust_read(file *file, char *buf, size_t count, loff_t *ppos)
{
	task_struct *task = get_proc_task(file->f_path.dentry->d_inode);
	if (!task)
		return -ESRCH;
	char buffer[PROC_NUMBUF];
	// This is the value shown when the sighand is already gone and the real setting can't be read.
	int oom_adjust = OOM_DISABLE;
	unsigned long flags;
	if (lock_task_sighand(task, &flags)) {
		oom_adjust = task->signal->oom_adj;
		unlock_task_sighand(task, &flags);
	}
	put_task_struct(task);
	int len = snprintf(buffer, sizeof(buffer), "%i\n", oom_adjust);
	return simple_read_from_buffer(buf, count, ppos, buffer, (size_t)len);
}

static ssize_t oom_adjust_write(file *file, const char *buf, size_t count, loff_t *ppos)
{
	char buffer[13];
	if (copy_small(buffer, buf, &count))
		return -EFAULT;
	long oom_adjust;
	if (strict_strtol(strstrip(buffer), 0, &oom_adjust))
		return -EINVAL;
	// OOM_DISABLE lies outside the normal range and is accepted as a special value.
	if ((oom_adjust < OOM_ADJUST_MIN || oom_adjust > OOM_ADJUST_MAX) && oom_adjust != OOM_DISABLE)
		return -EINVAL;
	task_struct *task = get_proc_task(file->f_path.dentry->d_inode);
	if (!task)
		return -ESRCH;
	unsigned long flags;
	if (!lock_task_sighand(task, &flags)) {
		put_task_struct(task);
		return -ESRCH;
	}
	// Raising the value is free, lowering it needs CAP_SYS_RESOURCE: from 5 to 8 passes, from 5 to
	// 3 needs the capability. Test and store share one lock hold, so the value compared is the one
	// replaced.
	if (oom_adjust < task->signal->oom_adj && !capable(CAP_SYS_RESOURCE)) {
		unlock_task_sighand(task, &flags);
		put_task_struct(task);
		return -EACCES;
	}
	task->signal->oom_adj = (int)oom_adjust;
	unlock_task_sighand(task, &flags);
	put_task_struct(task);
	return (ssize_t)count;
}

extern "C" constinit const file_operations proc_oom_adjust_operations = {
	.read = oom_adjust_read,
	.write = oom_adjust_write,
};

// The filter takes bits 2 to 8 of mm->flags. A filter of 0x23 is stored there as 0x8c, and the
// read shifts it back and prints 00000023.
#define MMF_DUMP_FILTER_SHIFT 2
#define MMF_DUMP_FILTER_BITS 7

static ssize_t proc_coredump_filter_read(file *file, char *buf, size_t count, loff_t *ppos)
{
	task_struct *task = get_proc_task(file->f_path.dentry->d_inode);
	if (!task)
		return -ESRCH;
	ssize_t ret = 0;
	mm_struct *mm = get_task_mm(task);
	if (mm) {
		char buffer[PROC_NUMBUF];
		int len = snprintf(buffer, sizeof(buffer), "%08lx\n",
				   (mm->flags >> MMF_DUMP_FILTER_SHIFT) & ((1UL << MMF_DUMP_FILTER_BITS) - 1));
		mmput(mm);
		ret = simple_read_from_buffer(buf, count, ppos, buffer, (size_t)len);
	}
	put_task_struct(task);
	return ret;
}

// Returns the characters parsed, plus a newline if one follows: "0x23\n" gives 5. Bits above the
// filter width are ignored, and a task without an address space accepts the write unchanged.
static ssize_t proc_coredump_filter_write(file *file, const char *buf, size_t count, loff_t *ppos)
{
	char buffer[13];
	if (copy_small(buffer, buf, &count))
		return -EFAULT;
	char *end;
	unsigned long val = simple_strtoul(buffer, &end, 0);
	if (*end == '\n')
		end++;
	if (end == buffer)
		return -EINVAL;
	task_struct *task = get_proc_task(file->f_path.dentry->d_inode);
	if (!task)
		return -ESRCH;
	ssize_t ret = end - buffer;
	mm_struct *mm = get_task_mm(task);
	if (mm) {
		for (int i = 0; i < MMF_DUMP_FILTER_BITS; i++) {
			// Each bit is set or cleared atomically so that other users of mm->flags lose no
			// update; a reader in between can see a half-changed filter.
			if (val & (1UL << i))
				__atomic_or_fetch(&mm->flags, 1UL << (i + MMF_DUMP_FILTER_SHIFT), __ATOMIC_SEQ_CST);
			else
				__atomic_and_fetch(&mm->flags, ~(1UL << (i + MMF_DUMP_FILTER_SHIFT)),
						   __ATOMIC_SEQ_CST);
		}
		mmput(mm);
	}
	put_task_struct(task);
	return ret;
}

extern "C" constinit const file_operations proc_coredump_filter_operations = {
	.read = proc_coredump_filter_read,
	.write = proc_coredump_filter_write,
};
