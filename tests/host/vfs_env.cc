// Host environment for the VFS core tests (see vfs_env.h). Locks that may
// be contended spin here, since host tests have no scheduler; freeing after
// a grace period waits for vfs_env_rcu_barrier.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "vfs_env.h"

#include "vorix/backing-dev.h"
#include "vorix/bitops.h"
#include "vorix/cred.h"
#include "vorix/kobject.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/fs_struct.h"
#include "vorix/idr.h"
#include "vorix/nsproxy.h"
#include "vorix/mm.h"
#include "vorix/pagemap.h"
#include "vorix/security.h"
#include "vorix/seq_file.h"
#include "vorix/fdtable.h"
#include "vorix/smp_lock.h"
#include "vorix/vmstat.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/swap.h"
#include "vorix/syscalls.h"

// Stands in for the kernel services that the VFS core calls, using the C library's heap and host
// threads, and supplies three small file systems to mount. Services the tests do not exercise
// answer with a fixed value or abort, while others read global switches or bump global counters
// through which a test steers and observes the core. vfs_env_init has to run before the path
// helpers at the end, since it starts the VFS and registers tfs, cachefs and nobdifs. Callbacks
// handed to call_rcu pile up in one shared list until vfs_env_rcu_barrier runs them.
static std::atomic<bool> env_capable{true};
static cred env_cred;

extern "C" {
// Boot-time hash tables: the requested size or 1024 buckets.
void *alloc_large_system_hash(const char *, unsigned long bucketsize, unsigned long numentries, int, int,
			      unsigned int *hash_shift, unsigned int *hash_mask, unsigned long)
{
	unsigned long n = numentries ? numentries : 1024;
	unsigned int shift = 0;
	// Rounds up to a power of two, because the mask picks a bucket by its low bits: 1000 entries
	// give shift 10, 1024 buckets and mask 1023.
	while ((1UL << shift) < n)
		shift++;
	*hash_shift = shift;
	*hash_mask = (1U << shift) - 1;
	return std::calloc(1UL << shift, bucketsize);
}
// The size is 4096 << order, so order 2 gives 16384 bytes. The memory is zeroed whatever the flags
// say.
unsigned long __get_free_pages(gfp_t, unsigned int order) { return (unsigned long)std::calloc(1, 4096UL << order); }
unsigned long get_zeroed_page(gfp_t) { return (unsigned long)std::calloc(1, 4096); }
// The order can be ignored since the heap knows the block's size; the address must come from one
// of the two allocators above.
void free_pages(unsigned long addr, unsigned int) { std::free((void *)addr); }

// Registration is dropped, so no memory pressure reaches the caches from here; tests call the
// shrinkers directly and decide when entries go.
void register_shrinker(shrinker *) {}
unsigned long shrink_slab(unsigned long, gfp_t, unsigned long) { return 0; }
backing_dev_info default_backing_dev_info;
backing_dev_info noop_backing_dev_info;
int bdi_init(backing_dev_info *) { return 0; }
void bdi_destroy(backing_dev_info *) {}

// Every capability gets the same answer, so a test cannot grant one and refuse another.
int capable(int) { return env_capable ? 1 : 0; }
int in_group_p(gid_t grp) { return grp == current_fsgid(); }

// User memory is host memory here: names are copied as kernel ones.
static thread_info env_ti = [] {
	thread_info ti{};
	ti.addr_limit.seg = ~0UL;
	return ti;
}();
// All threads share this one object, so what one thread changes through it the others see too.
thread_info *current_thread_info(void) { return &env_ti; }
long strncpy_from_user(char *dst, const char *src, long count)
{
	// Returns the length without the NUL, or count when no NUL was found, and then dst is not
	// terminated. "abc" with count 8 gives 3 and a terminated copy; with count 3 it also gives 3,
	// but without the NUL.
	long i = 0;
	for (; i < count; i++) {
		dst[i] = src[i];
		if (!src[i])
			return i;
	}
	return count;
}
char *strndup_user(const char *s, long n)
{
	size_t len = strnlen(s, n);
	// The limit n includes the NUL: "abc" passes with n = 4 and is refused with n = 3.
	if ((long)len >= n)
		return ERR_PTR(-EINVAL);
	char *p = (char *)kmalloc(len + 1, GFP_KERNEL);
	std::memcpy(p, s, len + 1);
	return p;
}

// Sleeping locks spin: tests run real threads without a scheduler.
void mutex_lock(mutex *lock)
{
	// A count of 1 means free and 0 held. The exchange returns the old value, so only the thread
	// that saw 1 has the lock. Locking again in the same thread spins forever.
	while (atomic_cmpxchg(&lock->count, 1, 0) != 1)
		std::this_thread::yield();
}
int mutex_lock_interruptible(mutex *lock)
{
	// No signal can interrupt the wait, so callers never see the interrupted result.
	mutex_lock(lock);
	return 0;
}
// Stores 1 without checking who holds the lock, so only the holder may call it.
void mutex_unlock(mutex *lock) { atomic_set(&lock->count, 1); }
// Returns after a mere yield, which turns a sleep loop into polling: the caller must test its
// condition again after each call.
void schedule(void) { std::this_thread::yield(); }
int out_of_line_wait_on_bit(void *word, int bit, int (*)(void *), unsigned)
{
	// Polls the bit itself, which is why wake_up_bit can be empty. The action callback and the
	// mode are ignored, and the wait ends only once another thread clears the bit.
	while (test_bit(bit, (volatile unsigned long *)word))
		std::this_thread::yield();
	return 0;
}
void wake_up_bit(void *, int) {}
wait_queue_head_t *bit_waitqueue(void *, int)
{
	// One queue serves every word and bit; sharing it is harmless because the wait and wake
	// functions below never touch it.
	static wait_queue_head_t q;
	return &q;
}
void prepare_to_wait(wait_queue_head_t *, wait_queue_t *, int) {}
void finish_wait(wait_queue_head_t *, wait_queue_t *) {}
int wake_bit_function(wait_queue_t *, unsigned, int, void *) { return 0; }
void __wake_up(wait_queue_head_t *, unsigned int, int, void *) {}
int _cond_resched(void) { return 0; }
int __cond_resched_lock(spinlock_t *) { return 0; }
void yield(void) { std::this_thread::yield(); }
void _lock_kernel(const char *, const char *, int) {}
void _unlock_kernel(const char *, const char *, int) {}
// Neither waits for readers nor runs queued callbacks; those stay queued until
// vfs_env_rcu_barrier.
void synchronize_rcu(void) {}

// Read-side sections need no marker: nothing is freed before the barrier.
void __rcu_read_lock(void) {}
void __rcu_read_unlock(void) {}
}

// Guards rcu_waiting, since several test threads may queue callbacks at once.
static std::mutex rcu_mutex;
static std::vector<rcu_head *> rcu_waiting;

extern "C" void call_rcu(rcu_head *head, void (*func)(rcu_head *head))
{
	// The head is linked by address and not copied, so the object around it must stay alive until
	// its callback has run.
	head->func = func;
	std::lock_guard<std::mutex> g(rcu_mutex);
	rcu_waiting.push_back(head);
}

void vfs_env_rcu_barrier()
{
	std::vector<rcu_head *> todo;
	{
		std::lock_guard<std::mutex> g(rcu_mutex);
		// Takes the whole list under the lock but runs the callbacks after releasing it: a
		// callback that calls call_rcu would otherwise block on the mutex its own thread holds.
		// Anything queued that way waits for the next barrier.
		todo.swap(rcu_waiting);
	}
	for (rcu_head *h : todo)
		h->func(h);
}

extern "C" {
// Pages and the page cache: nothing here caches file data.
void truncate_inode_pages(address_space *mapping, loff_t)
{
	// A non-zero page count means something cached a page although no page is ever handed out
	// here.
	if (mapping->nrpages)
		std::abort();
}
unsigned long invalidate_mapping_pages(address_space *, unsigned long, unsigned long) { return 0; }
int vmtruncate(inode *inode, loff_t offset)
{
	// With no cached pages to cut off, changing the size is the whole truncation.
	i_size_write(inode, offset);
	return 0;
}
// Leaves i_state alone, so an inode becomes dirty only when a test sets the bit itself.
void __mark_inode_dirty(inode *, int) {}
int vfs_env_inode_writes;
int write_inode_now(inode *, int)
{
	vfs_env_inode_writes++;
	return 0;
}

// Open files: none exist in these tests.
file *fget_light(unsigned int, int *fput_needed)
{
	*fput_needed = 0;
	// Together with the cleared fput_needed this tells the caller that there is nothing to
	// release.
	return nullptr;
}
file *fget(unsigned int) { return nullptr; }
// The lookups above never hand out a file, so a release here has no matching get.
void fput(file *) { std::abort(); }
void put_filp(file *) { std::abort(); }
void files_init(unsigned long) {}
void chrdev_init(void) {}
int vfs_env_open_for_write, vfs_env_marked_ro, vfs_env_bdev_ro;
int fs_may_remount_ro(super_block *) { return !vfs_env_open_for_write; }
void mark_files_ro(super_block *) { vfs_env_marked_ro++; }
// Memory-only trees: nothing to write out, no device to be read-only.
int sync_filesystem(super_block *) { return 0; }
// The device pointer is never followed, so a test may pass any non-null address as a device.
int bdev_read_only(bdev *) { return vfs_env_bdev_ro; }
void cd_forget(inode *) {}
void bd_forget(inode *) {}
// A const object has internal linkage in C++ unless declared extern. The tests compare the
// addresses of these four tables, so each must be a separate object visible to them.
extern const file_operations def_chr_fops = {};
extern const file_operations def_blk_fops = {};
extern const file_operations def_fifo_fops = {};
extern const file_operations bad_sock_fops = {};
int devcgroup_inode_permission(inode *, int) { return 0; }
int devcgroup_inode_mknod(int, dev_t) { return 0; }
// No module can be loaded, so a file system type that is not registered stays unknown.
int __request_module(bool, const char *, ...) { return -ENOSYS; }

// Reader/writer semaphores spin too: -1 while written, else the readers.
void __init_anon_rwsem(rw_semaphore *sem, const char *, void *)
{
	sem->count = 0;
	INIT_LIST_HEAD(&sem->wait_list);
}
int anon_down_read_trylock(rw_semaphore *sem)
{
	long c = __atomic_load_n(&sem->count, __ATOMIC_SEQ_CST);
	// Adds one reader unless a writer holds the semaphore: 2 becomes 3, while -1 fails before the
	// exchange. It can also fail when another reader changes the count in between, so a caller
	// that needs the lock has to retry.
	return c >= 0 && __atomic_compare_exchange_n(&sem->count, &c, c + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
int anon_down_write_trylock(rw_semaphore *sem)
{
	long c = 0;
	// Succeeds only from 0, so a single reader keeps a writer out. A waiting writer does not hold
	// back new readers.
	return __atomic_compare_exchange_n(&sem->count, &c, -1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
void anon_down_read(rw_semaphore *sem)
{
	while (!anon_down_read_trylock(sem))
		std::this_thread::yield();
}
void anon_up_read(rw_semaphore *sem) { __atomic_sub_fetch(&sem->count, 1, __ATOMIC_SEQ_CST); }
void anon_down_write(rw_semaphore *sem)
{
	while (!anon_down_write_trylock(sem))
		std::this_thread::yield();
}
// A plain store is enough: while the count is -1, neither trylock can change it.
void anon_up_write(rw_semaphore *sem) { __atomic_store_n(&sem->count, 0, __ATOMIC_SEQ_CST); }

timespec current_kernel_time(void)
{
	// A made-up clock that moves one second per reading: 1000, then 1001. A test can thus predict
	// the next time stamp as its own reading plus one; an extra reading in between shifts it.
	static std::atomic<long> ticks{1000};
	timespec t = {ticks++, 0};
	return t;
}
int nonseekable_open(inode *, file *) { return 0; }
int overflowuid = 65534, overflowgid = 65534;
void task_lock(task_struct *) {}
void task_unlock(task_struct *) {}
rwlock_t tasklist_lock = __RW_LOCK_UNLOCKED(tasklist_lock);
void lock_kernel(void) {}
void unlock_kernel(void) {}
int vfs_statfs(dentry *dentry, kstatfs *buf)
{
	// Cleared first, so fields that the file system does not fill in read as zero.
	std::memset(buf, 0, sizeof(*buf));
	return dentry->d_sb->s_op->statfs ? dentry->d_sb->s_op->statfs(dentry, buf) : -ENOSYS;
}
vm_event_state vm_event_states[NR_CPUS];
atomic_long_t vm_stat[NR_VM_ZONE_STAT_ITEMS];

// No page cache: these must not be reached.
void *page_address(const page *) { std::abort(); }
// Requests for a page fail with an error the caller can pass on, while functions that need a page
// already in hand abort.
page *grab_cache_page_write_begin(address_space *, unsigned long, unsigned) { return nullptr; }
int pagecache_write_begin(file *, address_space *, loff_t, unsigned, unsigned, page **, void **) { return -ENOMEM; }
int pagecache_write_end(file *, address_space *, loff_t, unsigned, unsigned, page *, void *) { return -ENOMEM; }
void put_page(page *) { std::abort(); }
page *read_cache_page(address_space *, unsigned long, int (*)(void *, page *), void *) { return ERR_PTR(-EIO); }
int set_page_dirty(page *) { std::abort(); }
void unlock_page(page *) { std::abort(); }
int __set_page_dirty_no_writeback(page *) { std::abort(); }

// The security hooks allow everything; the inode state hooks count their
// calls so that a test sees every inode's state made and released once.
int vfs_env_inode_security_fail;
int vfs_env_inode_security_live;
int vfs_env_inode_security_deleted;
int security_inode_alloc(inode *inode)
{
	inode->i_security = nullptr;
	// Fails before the count goes up, so a failed allocation must not be followed by
	// security_inode_free, or the live count would end one too low.
	if (vfs_env_inode_security_fail)
		return -ENOMEM;
	vfs_env_inode_security_live++;
	return 0;
}
void security_inode_free(inode *) { vfs_env_inode_security_live--; }
// A buffer association is any entry on the inode's private list; while
// busy, the buffer layer refuses to drop them.
int vfs_env_buffers_busy;
int inode_has_buffers(inode *ino) { return !list_empty(&ino->i_data.private_list); }
int remove_inode_buffers(inode *ino)
{
	if (vfs_env_buffers_busy)
		return 0;
	// Resets only the list head. Entries that were linked keep their old pointers and must not be
	// unlinked afterwards.
	INIT_LIST_HEAD(&ino->i_data.private_list);
	return 1;
}
void security_inode_delete(inode *) { vfs_env_inode_security_deleted++; }
int vfs_env_d_instantiate_calls;
// Adds 1 for an inode and 0 for null, which leaves negative entries out of the count.
void security_d_instantiate(dentry *, inode *inode) { vfs_env_d_instantiate_calls += inode != nullptr; }
int security_inode_create(inode *, dentry *, int) { return 0; }
int security_inode_follow_link(dentry *, nameidata *) { return 0; }
int security_inode_getattr(vfsmount *, dentry *) { return 0; }
int security_inode_link(dentry *, inode *, dentry *) { return 0; }
int security_inode_mkdir(inode *, dentry *, int) { return 0; }
int security_inode_mknod(inode *, dentry *, int, dev_t) { return 0; }
int security_inode_permission(inode *, int) { return 0; }
int security_inode_readlink(dentry *) { return 0; }
int security_inode_rename(inode *, dentry *, inode *, dentry *) { return 0; }
int security_inode_rmdir(inode *, dentry *) { return 0; }
int security_inode_symlink(inode *, dentry *, const char *) { return 0; }
int security_inode_unlink(inode *, dentry *) { return 0; }
int security_inode_setattr(dentry *, iattr *) { return 0; }
int security_inode_need_killpriv(dentry *) { return 0; }
int security_inode_killpriv(dentry *) { return 0; }
int security_sb_alloc(super_block *) { return 0; }
void security_sb_free(super_block *) {}
int security_sb_copy_data(char *, char *) { return 0; }
int security_sb_check_sb(vfsmount *, path *) { return 0; }
void security_sb_post_addmount(vfsmount *, path *) {}
int security_sb_kern_mount(super_block *, int, void *) { return 0; }
int security_sb_mount(const char *, path *, const char *, unsigned long, void *) { return 0; }
int security_sb_pivotroot(path *, path *) { return 0; }
void security_sb_post_pivotroot(path *, path *) {}
void security_sb_post_remount(vfsmount *, unsigned long, void *) {}
int security_sb_umount(vfsmount *, int) { return 0; }
void security_sb_umount_busy(vfsmount *) {}
void security_sb_umount_close(vfsmount *) {}
int security_sb_show_options(seq_file *, super_block *) { return 0; }
int security_sb_statfs(dentry *) { return 0; }
int send_sig(int, task_struct *, int) { return 0; }
files_struct init_files;
nsproxy init_nsproxy;
// Ramfs file I/O goes through the page cache, which is not linked here.
ssize_t do_sync_read(file *, char *, size_t, loff_t *) { return -EIO; }
ssize_t do_sync_write(file *, const char *, size_t, loff_t *) { return -EIO; }
ssize_t generic_file_aio_read(kiocb *, const iovec *, unsigned long, loff_t) { return -EIO; }
ssize_t generic_file_aio_write(kiocb *, const iovec *, unsigned long, loff_t) { return -EIO; }
loff_t generic_file_llseek(file *, loff_t, int) { return -EIO; }
int generic_file_mmap(file *, vm_area_struct *) { return -ENODEV; }
ssize_t generic_file_splice_read(file *, loff_t *, pipe_inode_info *, size_t, unsigned int) { return -EIO; }
ssize_t generic_file_splice_write(pipe_inode_info *, file *, loff_t *, size_t, unsigned int) { return -EIO; }
}

// tfs: names pinned by their dentries (the simple library's directories),
// link text kept in the inode's private data.
static void *tfs_follow_link(dentry *dentry, nameidata *nd)
{
	// Lends out the inode's own text without a copy, so the null returned below means there is
	// nothing to free after the walk.
	nd_set_link(nd, (char *)dentry->d_inode->i_private);
	return nullptr;
}
static const inode_operations tfs_symlink_iops = {
	.readlink = generic_readlink,
	.follow_link = tfs_follow_link,
};

// Declared ahead because tfs_get_inode needs the table's address, while the table names functions
// that call tfs_get_inode.
extern const inode_operations tfs_dir_iops;

static inode *tfs_get_inode(super_block *sb, int mode)
{
	inode *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	inode->i_mode = mode;
	inode->i_uid = current_fsuid();
	inode->i_gid = current_fsgid();
	if (S_ISDIR(mode)) {
		inode->i_op = &tfs_dir_iops;
		inode->i_fop = &simple_dir_operations;
		// A directory's own "." counts as a link besides its name in the parent.
		inc_nlink(inode);
	} else if (S_ISLNK(mode)) {
		inode->i_op = &tfs_symlink_iops;
	}
	return inode;
}

static int tfs_mknod(inode *dir, dentry *dentry, int mode, dev_t)
{
	inode *inode = tfs_get_inode(dir->i_sb, mode);
	if (!inode)
		return -ENOSPC;
	// The dentry takes over the inode reference. The extra dget then pins the name: it exists
	// nowhere but in memory, so pruning an unpinned dentry would lose the file.
	d_instantiate(dentry, inode);
	dget(dentry);
	return 0;
}
static int tfs_mkdir(inode *dir, dentry *dentry, int mode)
{
	int err = tfs_mknod(dir, dentry, mode | S_IFDIR, 0);
	// The new directory's ".." is a link to the parent, counted only once the creation has
	// succeeded.
	if (!err)
		inc_nlink(dir);
	return err;
}
static int tfs_create(inode *dir, dentry *dentry, int mode, nameidata *) { return tfs_mknod(dir, dentry, mode, 0); }
static int tfs_symlink(inode *dir, dentry *dentry, const char *symname)
{
	inode *inode = tfs_get_inode(dir->i_sb, S_IFLNK | 0777);
	if (!inode)
		return -ENOSPC;
	// The text is copied because the caller's string need not outlive the call; tfs_clear_inode
	// frees the copy. The size leaves out the NUL, so "a/b" has size 3.
	inode->i_private = strdup(symname);
	inode->i_size = (loff_t)std::strlen(symname);
	d_instantiate(dentry, inode);
	dget(dentry);
	return 0;
}
static void tfs_clear_inode(inode *inode)
{
	// Only links own heap text in i_private, so other inodes are left alone.
	if (S_ISLNK(inode->i_mode))
		std::free(inode->i_private);
}

const inode_operations tfs_dir_iops = {
	.create = tfs_create,
	.lookup = simple_lookup,
	.link = simple_link,
	.unlink = simple_unlink,
	.symlink = tfs_symlink,
	.mkdir = tfs_mkdir,
	.rmdir = simple_rmdir,
	.mknod = tfs_mknod,
	.rename = simple_rename,
};
// What the unmount's put_super saw of the task's exclusive work.
int vfs_env_put_super_excl = -1;
// The value stays -1 until a tfs instance is shut down, which lets a test tell "not called" from
// "called without exclusive work".
static void tfs_put_super(super_block *) { vfs_env_put_super_excl = has_fs_excl(); }
// generic_delete_inode frees an inode at its last reference instead of caching it, as there is no
// store to read it back from.
static const super_operations tfs_sops = {
	.drop_inode = generic_delete_inode,
	.put_super = tfs_put_super,
	.statfs = simple_statfs,
	.clear_inode = tfs_clear_inode,
};

static int tfs_fill_super(super_block *sb, void *, int)
{
	// Set before the root inode is made, so that the inode is released through these operations
	// even when the set-up fails.
	sb->s_op = &tfs_sops;
	sb->s_magic = 0x7f5;
	inode *root = tfs_get_inode(sb, S_IFDIR | 0755);
	if (!root)
		return -ENOMEM;
	sb->s_root = d_alloc_root(root);
	if (!sb->s_root) {
		// Without a root dentry nothing has taken over the inode, so its reference is dropped
		// here.
		iput(root);
		return -ENOMEM;
	}
	return 0;
}
static int tfs_get_sb(fs_type *t, int flags, const char *, void *data, vfsmount *mnt)
{
	return get_sb_nodev(t, flags, data, tfs_fill_super, mnt);
}
// kill_litter_super drops the pins that tfs_mknod and tfs_symlink left on the dentries; a plain
// kill_anon_super would find them still in use.
static fs_type tfs_type = {
	.name = "tfs",
	.get_sb = tfs_get_sb,
	.kill_sb = kill_litter_super,
};

// cachefs: every name n<i> below any directory is a file with inode number
// 1000 + i, every d<i> a directory with 2000 + i, found through the inode
// cache.
static dentry *cachefs_lookup(inode *dir, dentry *dentry, nameidata *);
static const inode_operations cachefs_dir_iops = {
	.lookup = cachefs_lookup,
};
static dentry *cachefs_lookup(inode *dir, dentry *dentry, nameidata *)
{
	const char *name = (const char *)dentry->d_name.name;
	if (name[0] != 'n' && name[0] != 'd') {
		// A null inode makes a negative entry, so the next lookup of that name is answered from
		// the cache.
		d_add(dentry, nullptr);
		return nullptr;
	}
	const bool is_dir = name[0] == 'd';
	int i = std::atoi(name + 1);
	// With 64 names, n63 is the last that exists and n64 becomes a negative entry.
	if (i < 0 || i >= cachefs_names) {
		d_add(dentry, nullptr);
		return nullptr;
	}
	// n3 gives 1003 and d3 gives 2003; indexes stay below 64, so the two ranges never meet. The
	// directory plays no part, so n3 in two directories is one inode with two names.
	inode *inode = iget_locked(dir->i_sb, (is_dir ? 2000 : 1000) + i);
	if (!inode)
		return ERR_PTR(-ENOMEM);
	// Only the caller that created the inode sees I_NEW and fills it in; a cached inode is used as
	// it is. Unlocking has to come last, because it lets waiting lookups see the inode.
	if (inode->i_state & I_NEW) {
		inode->i_mode = is_dir ? S_IFDIR | 0755 : S_IFREG | 0644;
		if (is_dir)
			inode->i_op = &cachefs_dir_iops;
		unlock_new_inode(inode);
	}
	// Hands the inode reference to the dentry. Unlike tfs there is no dget, so the entry becomes
	// unused, and can be pruned, once the walk lets go.
	d_add(dentry, inode);
	return nullptr;
}
// With no drop_inode of its own, an inode that still has links stays cached after its last
// reference.
static const super_operations cachefs_sops = {};

static int cachefs_fill_super(super_block *sb, void *, int)
{
	sb->s_op = &cachefs_sops;
	inode *root = new_inode(sb);
	if (!root)
		return -ENOMEM;
	root->i_mode = S_IFDIR | 0755;
	root->i_op = &cachefs_dir_iops;
	sb->s_root = d_alloc_root(root);
	return sb->s_root ? 0 : -ENOMEM;
}
static int cachefs_get_sb(fs_type *t, int flags, const char *, void *data, vfsmount *mnt)
{
	return get_sb_nodev(t, flags, data, cachefs_fill_super, mnt);
}
fs_type cachefs_type = {
	.name = "cachefs",
	.get_sb = cachefs_get_sb,
	.kill_sb = kill_anon_super,
};

// nobdifs: cachefs whose super block keeps the default backing device.
static int nobdifs_fill_super(super_block *sb, void *data, int silent)
{
	// Replaces the device chosen when the super block was set up, which makes mounting this type
	// log a warning.
	sb->s_bdi = &default_backing_dev_info;
	return cachefs_fill_super(sb, data, silent);
}
static int nobdifs_get_sb(fs_type *t, int flags, const char *, void *data, vfsmount *mnt)
{
	return get_sb_nodev(t, flags, data, nobdifs_fill_super, mnt);
}
fs_type nobdifs_type = {
	.name = "nobdifs",
	.get_sb = nobdifs_get_sb,
	.kill_sb = kill_anon_super,
};

void vfs_env_set_capable(bool yes) { env_capable = yes; }

void vfs_env_init()
{
	static bool done;
	// A second pass would register the same types again, which is refused and would end in the
	// abort below.
	if (done)
		return;
	done = true;
	atomic_set(&env_cred.usage, 1);
	// env_cred is zero-filled static storage, so the task starts with user and group id 0.
	init_task.cred = init_task.real_cred = &env_cred;
	// No other tasks: a walk over them (a root being moved) finds none.
	INIT_LIST_HEAD(&init_task.tasks);
	INIT_LIST_HEAD(&init_task.thread_group);
	// The order counts: mounts and anonymous devices draw their numbers from the idr code, so its
	// cache comes first, and the VFS caches must be up before the file systems are registered.
	idr_init_cache();
	vfs_caches_init_early();
	vfs_caches_init(65536);
	if (register_filesystem(&tfs_type) || register_filesystem(&cachefs_type) ||
	    register_filesystem(&nobdifs_type))
		std::abort();
}

std::string walk(const char *name, unsigned flags)
{
	nameidata nd;
	int err = path_lookup(name, flags, &nd);
	// A failed lookup leaves no path to release, so returning here drops nothing.
	if (err)
		return "E" + std::to_string(err);
	char buf[256];
	// d_path returns a pointer into buf, or an error pointer when the text and its NUL exceed 256
	// bytes. The text is copied into res before buf goes away, and the path stays referenced until
	// then.
	char *p = d_path(&nd.path, buf, sizeof(buf));
	std::string res = IS_ERR(p) ? "E" + std::to_string(PTR_ERR(p)) : std::string(p);
	path_put(&nd.path);
	return res;
}

int k_mkdir(const char *name, int mode) { return (int)sys_mkdir(name, mode); }
int k_create(const char *name) { return (int)sys_mknod(name, S_IFREG | 0644, 0); }
int k_symlink(const char *target, const char *name) { return (int)sys_symlink(target, name); }
int k_mount(const char *dev, const char *dir, const char *type, unsigned long flags)
{
	// The casts only fit the kernel's parameter types. The flags choose the operation: MS_BIND,
	// MS_MOVE, MS_REMOUNT or a propagation type, and a new mount without any of these.
	return (int)do_mount((char *)dev, (char *)dir, (char *)type, flags, nullptr);
}
int k_umount(const char *dir, int flags) { return (int)sys_umount((char *)dir, flags); }
int k_rename(const char *from, const char *to) { return (int)sys_rename(from, to); }

// Mounting the VFS tree here brings no sysfs up: its start-up and the
// /sys/fs directory are left out of these tests.
extern "C" {
// Weak, so a program that links the real function uses that one instead.
__attribute__((weak)) int sysfs_init(void) { return 0; }
__attribute__((weak)) kobject *kobject_create_and_add(const char *, kobject *) { return nullptr; }
}
