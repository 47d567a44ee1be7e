// Descriptor tables: allocation, growth, the copy at fork, deferred
// freeing of replaced tables, and the dup family.
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/fdtable.h"
#include "vorix/file.h"
#include "asm/page.h"
#include "vorix/bitops.h"
#include "vorix/bug.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/vmalloc.h"
#include "vorix/workqueue.h"
#include "fs/vfs/file_internal.h"

extern "C" {
// Maps each task's descriptor numbers to open files. A files_struct starts on a small embedded
// table, and fdt points at the one in use; expand_files swaps in a larger copy when a number does
// not fit. Changes are made under file_lock while readers may go by RCU, so a replaced table is
// freed only after a grace period. A new descriptor takes two steps: alloc_fd reserves the bit in
// open_fds, then fd_install fills the slot or put_unused_fd gives the number back.
// files_defer_init has to run first, as it creates the cache and the deferred lists.
int sysctl_nr_open = 1024 * 1024;
int sysctl_nr_open_min = NR_OPEN_DEFAULT;
int sysctl_nr_open_max = 1024 * 1024;
kmem_cache *files_cachep;

files_struct init_files = {
	.count = ATOMIC_INIT(1),
	.fdt = &init_files.fdtab,
	.fdtab = {
		.max_fds = NR_OPEN_DEFAULT,
		.fd = &init_files.fd_array[0],
		.close_on_exec = &init_files.close_on_exec_init[0],
		.open_fds = &init_files.open_fds_init[0],
		.rcu = {},
		.next = nullptr,
	},
	.file_lock = __SPIN_LOCK_UNLOCKED(init_files.file_lock),
	.next_fd = 0,
	.close_on_exec_init = {0},
	.open_fds_init = {0},
	.fd_array = {},
};
}

namespace {

// Replaced tables whose pointer array came from vmalloc, one list per processor. free_fdtable_rcu
// pushes onto it and a work item empties it, because vfree does not belong in the softirq context
// of an RCU callback.
struct fdtable_defer {
	spinlock_t lock;
	work_item wq;
	fdtable *next __guarded_by(lock);
};
fdtable_defer fdtable_defer_list[NR_CPUS];

// Both bitmaps share one block, one bit per slot each, with a floor of 64 bytes: 1024 slots take
// 256 bytes, 128 slots need 32 and get 64.
constexpr unsigned long bitmap_bytes(unsigned int nr) { return 2UL * nr / 8 > 64 ? 2UL * nr / 8 : 64; }

void free_fdarr(fdtable *fdt)
{
	// The allocator is not recorded but worked out again from max_fds, with the same limit as
	// alloc_by_size: 512 pointers for 4 KiB pages. So max_fds must not change after allocation.
	if (fdt->max_fds <= PAGE_SIZE / sizeof(file *))
		kfree(fdt->fd);
	else
		vfree(fdt->fd);
}

void free_fdset(fdtable *fdt)
{
	// Two bits per slot, so 16384 slots just fill a 4 KiB page. close_on_exec points into the same
	// block and goes with it.
	if (fdt->max_fds <= PAGE_SIZE * 8 / 2)
		kfree(fdt->open_fds);
	else
		vfree(fdt->open_fds);
}

void *alloc_by_size(unsigned long size)
{
	if (size <= PAGE_SIZE)
		return kmalloc(size, GFP_KERNEL);
	return vmalloc(size);
}

void free_fdtable_work(work_item *work)
{
	fdtable_defer *f = container_of(work, fdtable_defer, wq);
	// The RCU callback takes this lock with a plain spin_lock; the _bh form keeps it from running
	// on this processor and deadlocking. The list is detached whole, so the freeing below needs no
	// lock.
	spin_lock_bh(&f->lock);
	fdtable *fdt = f->next;
	f->next = nullptr;
	spin_unlock_bh(&f->lock);
	while (fdt) {
		fdtable *next = fdt->next;
		// Tables reach this list only with more than a page of pointers, so the array is vmalloc
		// memory. The bitmaps may still be from kmalloc and need the size test.
		vfree(fdt->fd);
		free_fdset(fdt);
		kfree(fdt);
		fdt = next;
	}
}

// At boot, before any table is freed.
void fdtable_defer_set_up(fdtable_defer *fddef) __no_lock_analysis
{
	spin_lock_init(&fddef->lock);
	INIT_WORK(&fddef->wq, free_fdtable_work);
	fddef->next = nullptr;
}

// Size rule: the smallest power-of-two multiple of 128 slots above nr,
// cut to nr_open rounded up to a multiple of 64.
fdtable *alloc_fdtable(unsigned int nr)
{
	// For slot 300, n is 3 and p becomes 4, giving 512 slots; slot 128 gives n = 2 and 256 slots.
	unsigned long n = nr / 128 + 1;
	unsigned long p = 1;
	while (p < n)
		p <<= 1;
	unsigned long size = p * 128;
	// With nr_open at 600, slot 520 asks for 1024 slots and is cut to 640. A low nr_open can leave
	// the table too small for nr, so both callers compare max_fds afterwards.
	if (size > (unsigned long)sysctl_nr_open)
		size = (((unsigned long)sysctl_nr_open - 1) | 63) + 1;

	fdtable *fdt = (fdtable *)kzalloc(sizeof(*fdt), GFP_KERNEL);
	if (!fdt)
		return nullptr;
	fdt->max_fds = (unsigned int)size;
	// Neither the array nor the bitmaps are cleared here; copy_fdtable or dup_fd must fill them
	// before the table is published.
	fdt->fd = (file **)alloc_by_size(size * sizeof(file *));
	if (!fdt->fd)
		goto out_table;
	{
		unsigned long bytes = bitmap_bytes(fdt->max_fds);
		void *bits = bytes <= PAGE_SIZE ? kmalloc(bytes, GFP_KERNEL) : vmalloc(bytes);
		if (!bits)
			goto out_arr;
		fdt->open_fds = (unsigned long *)bits;
		fdt->close_on_exec = (unsigned long *)((char *)bits + size / 8);
	}
	return fdt;
out_arr:
	free_fdarr(fdt);
out_table:
	kfree(fdt);
	return nullptr;
}

void free_fdtable_now(fdtable *fdt)
{
	free_fdarr(fdt);
	free_fdset(fdt);
	kfree(fdt);
}

// Copy the live part of nfdt's predecessor; the rest starts empty.
void copy_fdtable(fdtable *nfdt, const fdtable *ofdt)
{
	// With a smaller new table the unsigned differences below would wrap and the copies overrun.
	BUG_ON(nfdt->max_fds < ofdt->max_fds);
	unsigned long cpy = ofdt->max_fds * sizeof(file *);
	unsigned long set = (nfdt->max_fds - ofdt->max_fds) * sizeof(file *);
	memcpy(nfdt->fd, ofdt->fd, cpy);
	memset((char *)nfdt->fd + cpy, 0, set);
	// One bit per slot: growth from 128 to 256 slots copies 16 bytes and clears 16 in each bitmap.
	cpy = ofdt->max_fds / 8;
	set = (nfdt->max_fds - ofdt->max_fds) / 8;
	memcpy(nfdt->open_fds, ofdt->open_fds, cpy);
	memset((char *)nfdt->open_fds + cpy, 0, set);
	memcpy(nfdt->close_on_exec, ofdt->close_on_exec, cpy);
	memset((char *)nfdt->close_on_exec + cpy, 0, set);
}

// Dropped and retaken around the allocation.
int expand_fdtable(files_struct *files, int nr) __requires(files->file_lock)
{
	// The allocation can sleep, which a spinlock forbids. Another thread may replace files->fdt
	// meanwhile, so a table pointer read earlier is stale afterwards.
	spin_unlock(&files->file_lock);
	fdtable *new_fdt = alloc_fdtable(nr);
	spin_lock(&files->file_lock);
	if (!new_fdt)
		return -ENOMEM;
	if (new_fdt->max_fds <= (unsigned int)nr) {
		free_fdtable_now(new_fdt);
		return -EMFILE;
	}
	fdtable *cur_fdt = files->fdt;
	// If another thread has already made room, the new table is dropped, yet 1 is returned because
	// the lock was released.
	if ((unsigned int)nr >= cur_fdt->max_fds) {
		copy_fdtable(new_fdt, cur_fdt);
		// Published only once filled, so that a lockless reader never sees a half-copied table.
		rcu_assign_pointer(files->fdt, new_fdt);
		// The embedded table must not be queued here: free_fdtable_rcu would free the whole
		// files_struct, which is still in use.
		if (cur_fdt->max_fds > NR_OPEN_DEFAULT)
			call_rcu(&cur_fdt->rcu, free_fdtable_rcu);
	} else {
		free_fdtable_now(new_fdt);
	}
	return 1;
}

unsigned long nofile_limit() { return current_nofile_limit(); }

// Gives the slots up to the last bitmap word in use, not the number of open files: with only
// descriptor 70 open the result is 128. An empty table gives 64.
unsigned int count_open_files(const fdtable *fdt)
{
	unsigned int size = fdt->max_fds;
	int i;
	for (i = size / 64; i > 0;)
		if (fdt->open_fds[--i])
			break;
	return (i + 1) * 64;
}

void init_files_struct(files_struct *f)
{
	atomic_set(&f->count, 1);
	spin_lock_init(&f->file_lock);
	f->next_fd = 0;
	f->close_on_exec_init[0] = 0;
	f->open_fds_init[0] = 0;
	memset(f->fd_array, 0, sizeof(f->fd_array));
	fdtable *fdt = &f->fdtab;
	fdt->max_fds = NR_OPEN_DEFAULT;
	fdt->close_on_exec = f->close_on_exec_init;
	fdt->open_fds = f->open_fds_init;
	fdt->fd = f->fd_array;
	fdt->next = nullptr;
	f->fdt = fdt;
}

// Close every installed file in ascending order (the last user is gone).
void close_files(files_struct *files)
{
	fdtable *fdt = files->fdt;
	for (unsigned int j = 0; j < fdt->max_fds; j += 64) {
		unsigned long set = fdt->open_fds[j / 64];
		for (unsigned int i = j; set; i++, set >>= 1) {
			if (!(set & 1))
				continue;
			// The slot is emptied before the file is closed. A number that was reserved but never
			// installed has its bit set and no file, hence the null test.
			file *f = xchg(&fdt->fd[i], (file *)nullptr);
			if (f) {
				filp_close(f, files);
				// A huge table must not hold the processor.
				cond_resched();
			}
		}
	}
}

} // namespace

extern "C" {

// max_fds selects the way out: the embedded table takes its files_struct with it, a table of up to
// a page of pointers is all kmalloc memory and is freed on the spot, and a larger one goes to the
// work item.
void free_fdtable_rcu(rcu_head *rcu)
{
	fdtable *fdt = container_of(rcu, fdtable, rcu);
	if (fdt->max_fds <= NR_OPEN_DEFAULT) {
		// The embedded table of a released files_struct.
		kmem_cache_free(files_cachep, container_of(fdt, files_struct, fdtab));
		return;
	}
	if (fdt->max_fds <= PAGE_SIZE / sizeof(file *)) {
		free_fdtable_now(fdt);
		return;
	}
	fdtable_defer *fddef = &fdtable_defer_list[smp_processor_id()];
	spin_lock(&fddef->lock);
	fdt->next = fddef->next;
	fddef->next = fdt;
	schedule_work(&fddef->wq);
	spin_unlock(&fddef->lock);
}

// Returns 0 if the slot exists, 1 if the lock was dropped to grow the table, or a negative error.
// After 1 the caller must reload files->fdt. The resource limit is tested first, so it also
// refuses numbers the table has room for.
int expand_files(files_struct *files, int nr) __requires(files->file_lock)
{
	fdtable *fdt = files->fdt;
	if ((unsigned long)nr >= nofile_limit())
		return -EMFILE;
	if ((unsigned int)nr < fdt->max_fds)
		return 0;
	if (nr >= sysctl_nr_open)
		return -EMFILE;
	return expand_fdtable(files, nr);
}

int alloc_fd(unsigned int start, unsigned int flags)
{
	files_struct *files = current_files();
	unsigned int fd;

	spin_guard g(&files->file_lock);
repeat:
	fdtable *fdt = files->fdt;
	// next_fd is a lower bound: no number below it is free, so the search can begin there.
	fd = start < files->next_fd ? files->next_fd : start;
	if (fd < fdt->max_fds)
		fd = (unsigned int)find_next_zero_bit(fdt->open_fds, fdt->max_fds, fd);
	// Called even when fd fits, to enforce the limit. In a full table the search returns max_fds,
	// which makes the table grow.
	int error = expand_files(files, (int)fd);
	if (error < 0)
		return error;
	// The table grew with the lock dropped: look again.
	if (error)
		goto repeat;
	fdt = files->fdt;
	// The hint moves only if the search covered it. With next_fd 3 and start 10, numbers 3 to 9
	// were not examined and must stay findable.
	if (start <= files->next_fd)
		files->next_fd = fd + 1;
	__set_bit(fd, fdt->open_fds);
	// Written either way, since put_unused_fd leaves this bit as it was.
	if (flags & O_CLOEXEC)
		__set_bit(fd, fdt->close_on_exec);
	else
		__clear_bit(fd, fdt->close_on_exec);
	if (fdt->fd[fd]) {
		printk(KERN_WARNING "alloc_fd: slot %d not NULL!\n", fd);
		rcu_assign_pointer(fdt->fd[fd], (file *)nullptr);
	}
	return (int)fd;
}

int get_unused_fd(void) { return alloc_fd(0, 0); }
int get_unused_fd_flags(unsigned int flags) { return alloc_fd(0, flags); }

void put_unused_fd(unsigned int fd)
{
	files_struct *files = current_files();
	spin_lock(&files->file_lock);
	__clear_bit(fd, files->fdt->open_fds);
	// Keeps next_fd at or below the lowest free number; otherwise alloc_fd would pass this one
	// over.
	if (fd < files->next_fd)
		files->next_fd = fd;
	spin_unlock(&files->file_lock);
}

// The table takes over the caller's reference on f. The number must have been reserved and its
// slot still be empty.
void fd_install(unsigned int fd, file *f)
{
	files_struct *files = current_files();
	spin_lock(&files->file_lock);
	fdtable *fdt = files->fdt;
	BUG_ON(fdt->fd[fd] != nullptr);
	rcu_assign_pointer(fdt->fd[fd], f);
	spin_unlock(&files->file_lock);
}

void set_close_on_exec(unsigned int fd, int flag)
{
	files_struct *files = current_files();
	spin_lock(&files->file_lock);
	fdtable *fdt = files->fdt;
	if (fd < fdt->max_fds) {
		if (flag)
			__set_bit(fd, fdt->close_on_exec);
		else
			__clear_bit(fd, fdt->close_on_exec);
	}
	spin_unlock(&files->file_lock);
}

int get_close_on_exec(unsigned int fd)
{
	// The read section keeps the table from being freed while its bit is read; the answer may be
	// out of date on return.
	rcu_read_lock();
	fdtable *fdt = files_fdtable(current_files());
	int res = fd < fdt->max_fds && fd_close_on_exec(fd, fdt);
	rcu_read_unlock();
	return res;
}

// Builds an unshared copy that holds its own reference on each installed file. *errorp has meaning
// only when null is returned.
files_struct *dup_fd(files_struct *oldf, int *errorp)
{
	*errorp = -ENOMEM;
	files_struct *newf = (files_struct *)kmem_cache_alloc(files_cachep, GFP_KERNEL);
	if (!newf)
		return nullptr;
	init_files_struct(newf);
	fdtable *new_fdt = &newf->fdtab;

	spin_lock(&oldf->file_lock);
	fdtable *old_fdt = oldf->fdt;
	unsigned int open_files = count_open_files(old_fdt);
	// The lock is dropped to allocate, and the old table may grow meanwhile, so the count is taken
	// again until the copy fits.
	while (open_files > new_fdt->max_fds) {
		spin_unlock(&oldf->file_lock);
		if (new_fdt != &newf->fdtab)
			free_fdtable_now(new_fdt);
		// The argument is the highest slot needed: 127 yields 128 slots, where 128 would yield
		// 256.
		new_fdt = alloc_fdtable(open_files - 1);
		if (!new_fdt) {
			*errorp = -ENOMEM;
			goto out_release;
		}
		if (new_fdt->max_fds < open_files) {
			free_fdtable_now(new_fdt);
			*errorp = -EMFILE;
			goto out_release;
		}
		spin_lock(&oldf->file_lock);
		old_fdt = oldf->fdt;
		open_files = count_open_files(old_fdt);
	}

	memcpy(new_fdt->open_fds, old_fdt->open_fds, open_files / 8);
	memcpy(new_fdt->close_on_exec, old_fdt->close_on_exec, open_files / 8);
	// Only slots marked open can hold a file, so only those are visited;
	// the embedded table's slots are clear already.
	if (new_fdt != &newf->fdtab)
		memset(new_fdt->fd, 0, open_files * sizeof(file *));
	for (unsigned int w = 0; w < open_files / 64; w++) {
		for (unsigned long set = new_fdt->open_fds[w]; set; set &= set - 1) {
			unsigned int i = w * 64 + (unsigned int)__builtin_ctzl(set);
			file *f = old_fdt->fd[i];
			if (f) {
				get_file(f);
				rcu_assign_pointer(new_fdt->fd[i], f);
			} else {
				// Reserved by an open in progress in the parent: not inherited.
				__clear_bit(i, new_fdt->open_fds);
			}
		}
	}
	spin_unlock(&oldf->file_lock);

	// The tail of an allocated table still holds stale memory. Nobody else can see the copy yet,
	// so it is cleared without the lock.
	memset(&new_fdt->fd[open_files], 0, (new_fdt->max_fds - open_files) * sizeof(file *));
	if (new_fdt->max_fds > open_files) {
		unsigned long left = (new_fdt->max_fds - open_files) / 8;
		memset((char *)new_fdt->open_fds + open_files / 8, 0, left);
		memset((char *)new_fdt->close_on_exec + open_files / 8, 0, left);
	}
	rcu_assign_pointer(newf->fdt, new_fdt);
	return newf;

out_release:
	kmem_cache_free(files_cachep, newf);
	return nullptr;
}

files_struct *get_files_struct(task_struct *tsk)
{
	// exit_files clears tsk->files under this lock, so the structure cannot lose the task's
	// reference between the read and the increment. The result is null for a task that has none.
	spin_guard g(&tsk->alloc_lock);
	files_struct *files = tsk->files;
	if (files)
		atomic_inc(&files->count);
	return files;
}

void put_files_struct(files_struct *files)
{
	if (!atomic_dec_and_test(&files->count))
		return;
	close_files(files);
	// The embedded table frees the whole structure after a grace period.
	fdtable *fdt = files->fdt;
	// A grown table and the structure need a callback each: the first frees the table, the second
	// the files_struct around fdtab.
	if (fdt != &files->fdtab)
		call_rcu(&fdt->rcu, free_fdtable_rcu);
	call_rcu(&files->fdtab.rcu, free_fdtable_rcu);
}

void reset_files_struct(files_struct *files)
{
	task_struct *tsk = current;
	spin_lock(&tsk->alloc_lock);
	files_struct *old = tsk->files;
	tsk->files = files;
	spin_unlock(&tsk->alloc_lock);
	// Put after the lock is dropped, because closing the last user's files can sleep.
	put_files_struct(old);
}

int copy_files(unsigned long clone_flags, task_struct *tsk)
{
	files_struct *oldf = current_files();
	if (!oldf)
		return 0;
	// Sharing costs one reference; otherwise the child gets its own copy from dup_fd.
	if (clone_flags & 0x00000400 /* CLONE_FILES */) {
		atomic_inc(&oldf->count);
		new_task_files(tsk) = oldf;
		return 0;
	}
	int error;
	files_struct *newf = dup_fd(oldf, &error);
	if (!newf)
		return error;
	new_task_files(tsk) = newf;
	return 0;
}

void exit_files(task_struct *tsk)
{
	spin_lock(&tsk->alloc_lock);
	files_struct *files = tsk->files;
	tsk->files = nullptr;
	spin_unlock(&tsk->alloc_lock);
	if (files)
		put_files_struct(files);
}

// The task's reference on the old set passes to the caller through displaced; on failure the task
// keeps its set and displaced is null.
int unshare_files(files_struct **displaced)
{
	task_struct *task = current;
	int error;
	files_struct *copy = dup_fd(current_files(), &error);
	if (!copy) {
		*displaced = nullptr;
		return error;
	}
	*displaced = current_files();
	spin_lock(&task->alloc_lock);
	task->files = copy;
	spin_unlock(&task->alloc_lock);
	return 0;
}

void flush_old_files(files_struct *files)
{
	spin_lock(&files->file_lock);
	for (unsigned long i = 0;; i++) {
		fdtable *fdt = files->fdt;
		unsigned long j = i * 64;
		if (j >= fdt->max_fds)
			break;
		unsigned long set = fdt->close_on_exec[i];
		if (!set)
			continue;
		// The word is cleared before the lock is dropped for closing. The table may be replaced in
		// that window, so each round reloads fdt.
		fdt->close_on_exec[i] = 0;
		spin_unlock(&files->file_lock);
		for (; set; j++, set >>= 1)
			if (set & 1)
				(void)sys_close((unsigned int)j);
		spin_lock(&files->file_lock);
	}
	spin_unlock(&files->file_lock);
}

void files_defer_init(void)
{
	for (int i = 0; i < NR_CPUS; i++)
		fdtable_defer_set_up(&fdtable_defer_list[i]);
	// Gives 2147483584, the largest int that is a multiple of 64.
	sysctl_nr_open_max = (int)(~0U >> 1) & -64;
	if (!files_cachep)
		files_cachep = kmem_cache_create("files_cache", sizeof(files_struct), 64, SLAB_PANIC, nullptr);
}

// The start is checked whole, before it narrows to a descriptor number.
long f_dupfd(unsigned long from, file *f, unsigned int flags)
{
	if (from >= nofile_limit())
		return -EINVAL;
	int err = alloc_fd((unsigned int)from, flags);
	if (err >= 0) {
		// The reference comes first: once installed, the descriptor can be closed by another
		// thread.
		get_file(f);
		fd_install((unsigned int)err, f);
	}
	return err;
}

long sys_dup3(unsigned int oldfd, unsigned int newfd, int flags)
{
	files_struct *files = current_files();
	if ((flags & ~O_CLOEXEC) != 0)
		return -EINVAL;
	if (oldfd == newfd)
		return -EINVAL;

	file *tofree;
	{
		spin_guard g(&files->file_lock);
		// Growing may drop the lock, so oldfd is looked up only afterwards. Its error also takes
		// precedence over one for newfd.
		int err = expand_files(files, (int)newfd);
		file *f = fcheck_files(files, oldfd);
		if (!f)
			return -EBADF;
		if (err < 0)
			return err == -EMFILE ? -EBADF : err;
		fdtable *fdt = files->fdt;
		tofree = fdt->fd[newfd];
		// A set bit without a file means another thread has reserved newfd; filling the slot would
		// trip the BUG_ON in its fd_install.
		if (!tofree && fd_is_open(newfd, fdt))
			return -EBUSY;
		get_file(f);
		rcu_assign_pointer(fdt->fd[newfd], f);
		__set_bit(newfd, fdt->open_fds);
		if (flags & O_CLOEXEC)
			__set_bit(newfd, fdt->close_on_exec);
		else
			__clear_bit(newfd, fdt->close_on_exec);
	}
	// The table's reference on the replaced file is dropped outside the lock, as closing can
	// sleep.
	if (tofree)
		(void)filp_close(tofree, files);
	return newfd;
}

long sys_dup2(unsigned int oldfd, unsigned int newfd)
{
	// Equal numbers succeed here if the descriptor is open, and its close-on-exec bit stays;
	// sys_dup3 would return -EINVAL.
	if (oldfd == newfd) {
		files_struct *files = current_files();
		rcu_read_lock();
		long ret = fcheck_files(files, oldfd) ? (long)newfd : -EBADF;
		rcu_read_unlock();
		return ret;
	}
	return sys_dup3(oldfd, newfd, 0);
}

long sys_dup(unsigned int fildes)
{
	file *f = fget(fildes);
	if (!f)
		return -EBADF;
	int ret = get_unused_fd();
	if (ret < 0) {
		fput(f);
		return ret;
	}
	// The reference from fget moves into the table, so there is no fput on this path.
	fd_install((unsigned int)ret, f);
	return ret;
}

} // extern "C"
