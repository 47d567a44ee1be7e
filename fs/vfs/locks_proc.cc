// The procfs file "locks": every active lock, newest first, each followed
// by the requests blocked on it.
#include "vorix/fcntl.h"
#include "vorix/file_lock.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/pid.h"
#include "vorix/proc_fs.h"
#include "vorix/seq_file.h"
#include "vorix/smp_lock.h"

namespace {

// Repeats the test of mandatory_lock in locks.cc; the two must agree, or the listing would
// misreport what is enforced.
bool under_mandatory_locking(const inode *ino)
{
	return IS_MANDLOCK(ino) && (ino->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID;
}

void lock_get_status(seq_file *f, file_lock *fl, long id, const char *pfx)
{
	// Some records have no file, such as the request of an opener waiting for a lease break.
	inode *ino = fl->fl_file ? fl->fl_file->f_path.dentry->d_inode : nullptr;
	seq_printf(f, "%ld:%s ", id, pfx);
	if (IS_POSIX(fl)) {
		seq_printf(f, "%6s %s ", (fl->fl_flags & FL_ACCESS) ? "ACCESS" : "POSIX ",
			   !ino ? "*NOINODE*" : under_mandatory_locking(ino) ? "MANDATORY" : "ADVISORY ");
	} else if (IS_FLOCK(fl)) {
		seq_printf(f, (fl->fl_type & LOCK_MAND) ? "FLOCK  MSNFS     " : "FLOCK  ADVISORY  ");
	} else if (IS_LEASE(fl)) {
		seq_printf(f, "LEASE  %s", (fl->fl_type & F_INPROGRESS) ? "BREAKING  "
					    : fl->fl_file ? "ACTIVE    " : "BREAKER   ");
	} else {
		seq_printf(f, "UNKNOWN UNKNOWN  ");
	}
	// Mandatory flock types are bit masks, so they are sorted out before the comparison with
	// F_WRLCK below.
	if (fl->fl_type & LOCK_MAND)
		seq_printf(f, "%s ", (fl->fl_type & LOCK_READ) ? ((fl->fl_type & LOCK_WRITE) ? "RW   " : "READ ")
						: (fl->fl_type & LOCK_WRITE) ? "WRITE" : "NONE ");
	else if (fl->fl_type & F_INPROGRESS)
		seq_printf(f, "%s ", (fl->fl_type & F_UNLCK) ? "UNLCK" : "READ ");
	else
		seq_printf(f, "%s ", fl->fl_type == F_WRLCK ? "WRITE" : "READ ");
	// Filed locks have a pid reference, shown in the reader's namespace. Blocked requests were
	// never filed and show their plain number.
	int pid = fl->fl_nspid ? pid_vnr(fl->fl_nspid) : (int)fl->fl_pid;
	// The device number splits into the bits above the low 20 and those 20 bits: 0x800001 prints
	// as 08:01.
	if (ino)
		seq_printf(f, "%d %02x:%02x:%ld ", pid, (unsigned)(ino->i_sb->s_dev >> 20),
			   (unsigned)(ino->i_sb->s_dev & 0xfffff), (long)ino->i_ino);
	else
		seq_printf(f, "%d <none>:0 ", pid);
	// Only POSIX locks have a range of their own; the others cover the whole file.
	if (IS_POSIX(fl)) {
		if (fl->fl_end == OFFSET_MAX)
			seq_printf(f, "%lld EOF\n", (long long)fl->fl_start);
		else
			seq_printf(f, "%lld %lld\n", (long long)fl->fl_start, (long long)fl->fl_end);
	} else {
		seq_printf(f, "0 EOF\n");
	}
}

// The line counter lives in the sequential file's private word.
int locks_show(seq_file *f, void *v)
{
	file_lock *fl = list_entry((list_head *)v, file_lock, fl_link);
	long id = (long)f->private_;
	lock_get_status(f, fl, id, "");
	file_lock *bfl;
	// Waiters share the number of the lock that blocks them and are set apart by the arrow.
	list_for_each_entry(bfl, &fl->fl_block, fl_block)
		lock_get_status(f, bfl, id, " ->");
	f->private_ = (void *)(id + 1);
	return 0;
}

// Takes the kernel lock for locks_stop to release, so the list cannot change within one batch of
// output.
void *locks_start(seq_file *f, loff_t *pos)
{
	lock_kernel();
	f->private_ = (void *)(long)(*pos + 1);
	return seq_list_start(&file_lock_list, *pos);
}

void *locks_next(seq_file *, void *v, loff_t *pos) { return seq_list_next(v, &file_lock_list, pos); }

// The sequential file calls this even if locks_start found no entry, so the lock is released then
// too.
void locks_stop(seq_file *, void *) { unlock_kernel(); }

const seq_operations locks_seq_operations = {
	.start = locks_start,
	.stop = locks_stop,
	.next = locks_next,
	.show = locks_show,
};

int locks_open(inode *, file *filp) { return seq_open(filp, &locks_seq_operations); }

constinit const file_operations proc_locks_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = locks_open,
	.release = seq_release,
};

int proc_locks_init(void)
{
	proc_create("locks", 0, nullptr, &proc_locks_operations);
	return 0;
}

} // namespace

module_init(proc_locks_init);
