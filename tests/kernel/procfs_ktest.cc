// The proc entry tree and debugfs from kernel code, read and written
// through the file calls with kernel buffers.
#include "asm/thread_info.h"
#include "fs/proc/internal.h"
#include "vorix/completion.h"
#include "vorix/dcache.h"
#include "vorix/debugfs.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/fs_struct.h"
#include "vorix/ktest.h"
#include "vorix/kthread.h"
#include "vorix/mount.h"
#include "vorix/pid.h"
#include "vorix/poll.h"
#include "vorix/proc_fs.h"
#include "vorix/sched.h"
#include "vorix/stat.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"
#include "vorix/sysctl.h"
#include "vorix/timer.h"
#include "ktest_files.h"

namespace {

bool root_ready() { return current->fs && current->fs->root.dentry; }

long read_at(const char *path, char *buf, long n, long pos = 0)
{
	long fd = sys_open(path, O_RDONLY, 0);
	if (fd < 0)
		return fd;
	if (pos)
		(void)sys_lseek((unsigned)fd, pos, 0);
	long r = sys_read((unsigned)fd, buf, (size_t)n);
	(void)sys_close((unsigned)fd);
	return r;
}

// Writes its whole text from offset 0, more than a page holds.
int big_read_proc(char *page, char **start, long off, int count, int *eof, void *data)
{
	memset(page, 'x', 4096);
	*eof = 1;
	return 5000;
}

// Hands out the text at the page's own start, more than a page of it.
int page_start_read_proc(char *page, char **start, long off, int count, int *eof, void *data)
{
	memset(page, 'y', 4096);
	*start = page;
	*eof = 1;
	return 5000;
}

} // namespace

KTEST(proc_entry_tree)
{
	if (!root_ready())
		KTEST_SKIP("no root file system");
	kernel_uaccess_scope ds;
	kstat s;
	// Start-up registers "exiting_bays" before "net"; new entries go to the
	// head, so the listing shows "net" first.
	int net_at = -1, bays_at = -1, at = 0;
	spin_lock(&proc_subdir_lock);
	for (proc_dir_entry *e = proc_root.subdir; e; e = e->next, at++) {
		if (!strcmp(e->name, "net"))
			net_at = at;
		else if (!strcmp(e->name, "exiting_bays"))
			bays_at = at;
	}
	spin_unlock(&proc_subdir_lock);
	KEXPECT(net_at >= 0 && bays_at > net_at);
	KEXPECT(create_proc_entry("kt_missing/x", 0, nullptr) == nullptr);
	unsigned long root_links = proc_root.nlink;
	proc_dir_entry *dir = create_proc_entry("kt_dir", S_IFDIR, nullptr);
	KEXPECT(dir && dir->mode == (S_IFDIR | 0555) && dir->nlink == 2);
	KEXPECT(proc_root.nlink == root_links + 1);
	proc_dir_entry *f = create_proc_entry("kt_dir/big", 0, nullptr);
	KEXPECT(f && f->mode == (S_IFREG | 0444) && f->parent == dir);
	KEXPECT(f && f->ino >= PROC_DYNAMIC_FIRST);
	if (f)
		f->read_proc = big_read_proc;
	proc_dir_entry *ps = create_proc_entry("kt_dir/pagestart", 0, nullptr);
	if (ps)
		ps->read_proc = page_start_read_proc;
	proc_dir_entry *g = create_proc_entry("kt_dir/mode", 0600, nullptr);
	KEXPECT(g && g->mode == (S_IFREG | 0600));

	KEXPECT(sys_mkdir("/ktp", 0755) == 0);
	KEXPECT(do_mount((char *)"proc", (char *)"/ktp", (char *)"proc", 0, nullptr) == 0);
	static char buf[8192];
	// A procedure that overflows its page is cut to the page, 3072 bytes
	// a call.
	long fd = sys_open("/ktp/kt_dir/big", O_RDONLY, 0);
	long first = sys_read((unsigned)fd, buf, sizeof(buf));
	long total = first, n;
	while ((n = sys_read((unsigned)fd, buf, sizeof(buf))) > 0)
		total += n;
	KEXPECT(first == 3072 && total == 4096);
	KEXPECT(sys_lseek((unsigned)fd, 0, 2) == -EINVAL);
	(void)sys_close((unsigned)fd);
	KEXPECT(read_at("/ktp/kt_dir/big", buf, 16, 0x7fffffff) == 0);
	// start set to the page itself: no more than asked for is copied.
	memset(buf, 0, sizeof(buf));
	KEXPECT(read_at("/ktp/kt_dir/pagestart", buf, 100) == 100);
	KEXPECT(buf[99] == 'y' && buf[100] == 0);
	KEXPECT(vfs_stat("/ktp/kt_dir", &s) == 0 && s.nlink == 2 && s.mode == (S_IFDIR | 0555));

	remove_proc_entry("kt_dir/big", nullptr);
	remove_proc_entry("kt_dir/mode", nullptr);
	remove_proc_entry("kt_dir/pagestart", nullptr);
	KEXPECT(vfs_stat("/ktp/kt_dir/big", &s) == -ENOENT);
	remove_proc_entry("kt_dir", nullptr);
	KEXPECT(proc_root.nlink == root_links);
	KEXPECT(sys_umount((char *)"/ktp", 0) == 0);
	KEXPECT(sys_rmdir("/ktp") == 0);
}

namespace {

// Records of 10 bytes, the offset counting records: start carries the
// step, not the byte count.
int record_read_proc(char *page, char **start, long off, int count, int *eof, void *data)
{
	if (off >= 3)
		return 0;
	memset(page, 'a' + (int)off, 10);
	*start = (char *)1;
	*eof = off == 2;
	return 10;
}

int tagged_read_proc(char *page, char **start, long off, int count, int *eof, void *data)
{
	*eof = 1;
	page[0] = (char)(long)data;
	return off ? 0 : 1;
}

// A file with its own table: one read sleeps inside while a remover runs.
struct removal_state {
	task_struct *remover;
	completion removed;
	int in_read;
	int done;
	int done_seen_in_read;
	int opens;
	int releases;
};
removal_state rm;

int removal_open(inode *, file *)
{
	rm.opens++;
	return 0;
}

int removal_release(inode *, file *)
{
	rm.releases++;
	return 0;
}

ssize_t removal_read(file *, char *, size_t, loff_t *)
{
	__atomic_store_n(&rm.in_read, 1, __ATOMIC_RELEASE);
	for (int i = 0; i < 2000; i++) {
		task_struct *t = __atomic_load_n(&rm.remover, __ATOMIC_ACQUIRE);
		if (__atomic_load_n(&rm.done, __ATOMIC_ACQUIRE) || (t && t->state == TASK_UNINTERRUPTIBLE))
			break;
		msleep(1);
	}
	rm.done_seen_in_read = __atomic_load_n(&rm.done, __ATOMIC_ACQUIRE);
	return 7;
}

constinit const file_operations removal_fops = {
	.read = removal_read,
	.open = removal_open,
	.release = removal_release,
};

int removal_thread(void *)
{
	while (!__atomic_load_n(&rm.in_read, __ATOMIC_ACQUIRE))
		msleep(1);
	remove_proc_entry("kt_rm", nullptr);
	__atomic_store_n(&rm.done, 1, __ATOMIC_RELEASE);
	complete(&rm.removed);
	return 0;
}

} // namespace

// The step protocol of read_proc, duplicate names, and removal of a file
// that is open and being read.
KTEST_THREADED(proc_entry_removal)
{
	if (!root_ready())
		KTEST_SKIP("no root file system");
	kernel_uaccess_scope ds;
	kstat s;
	static char buf[256];
	proc_dir_entry *rec = create_proc_entry("kt_rec", 0, nullptr);
	KEXPECT(rec != nullptr);
	if (rec)
		rec->read_proc = record_read_proc;
	proc_dir_entry *d1 = create_proc_entry("kt_dup", 0, nullptr);
	proc_dir_entry *d2 = create_proc_entry("kt_dup", 0, nullptr);
	KEXPECT(d1 && d2 && d1 != d2 && d1->ino != d2->ino);
	if (d1 && d2) {
		d1->read_proc = d2->read_proc = tagged_read_proc;
		d1->data = (void *)'1';
		d2->data = (void *)'2';
	}
	init_completion(&rm.removed);
	rm.remover = nullptr;
	rm.in_read = rm.done = rm.done_seen_in_read = rm.opens = rm.releases = 0;
	KEXPECT(proc_create("kt_rm", 0, nullptr, &removal_fops) != nullptr);

	KEXPECT(sys_mkdir("/ktq", 0755) == 0);
	KEXPECT(do_mount((char *)"proc", (char *)"/ktq", (char *)"proc", 0, nullptr) == 0);

	memset(buf, 0, sizeof(buf));
	long fd = sys_open("/ktq/kt_rec", O_RDONLY, 0);
	KEXPECT(sys_read((unsigned)fd, buf, sizeof(buf)) == 30);
	KEXPECT(!memcmp(buf, "aaaaaaaaaabbbbbbbbbbcccccccccc", 31));
	KEXPECT(sys_lseek((unsigned)fd, 0, 1) == 3);
	KEXPECT(sys_read((unsigned)fd, buf, sizeof(buf)) == 0);
	(void)sys_close((unsigned)fd);
	remove_proc_entry("kt_rec", nullptr);

	// The newer of two equal names is found first, by lookup and removal.
	KEXPECT(read_at("/ktq/kt_dup", buf, 8) == 1 && buf[0] == '2');
	remove_proc_entry("kt_dup", nullptr);
	KEXPECT(read_at("/ktq/kt_dup", buf, 8) == 1 && buf[0] == '1');
	remove_proc_entry("kt_dup", nullptr);
	KEXPECT(vfs_stat("/ktq/kt_dup", &s) == -ENOENT);

	long idle = sys_open("/ktq/kt_rm", O_RDONLY, 0);
	long busy = sys_open("/ktq/kt_rm", O_RDONLY, 0);
	KEXPECT(idle >= 0 && busy >= 0 && rm.opens == 2);
	task_struct *t = kthread_run(removal_thread, nullptr, "ktest_procrm");
	KEXPECT(!IS_ERR(t));
	if (!IS_ERR(t)) {
		__atomic_store_n(&rm.remover, t, __ATOMIC_RELEASE);
		// The remover waits for this read to return.
		KEXPECT(sys_read((unsigned)busy, buf, sizeof(buf)) == 7);
		KEXPECT(!rm.done_seen_in_read);
		wait_for_completion(&rm.removed);
		// Both openers were released by the remover, once each.
		KEXPECT(rm.releases == 2);
		KEXPECT(sys_read((unsigned)idle, buf, sizeof(buf)) == -EIO);
		KEXPECT(sys_lseek((unsigned)idle, 0, 0) == -EINVAL);
		file *f = fget((unsigned)idle);
		KEXPECT(f && f->f_op->poll(f, nullptr) == DEFAULT_POLLMASK);
		if (f)
			fput(f);
	} else {
		remove_proc_entry("kt_rm", nullptr);
	}
	KEXPECT(sys_close((unsigned)idle) == 0 && sys_close((unsigned)busy) == 0);
	KEXPECT(rm.releases == 2);
	KEXPECT(vfs_stat("/ktq/kt_rm", &s) == -ENOENT);
	KEXPECT(sys_umount((char *)"/ktq", 0) == 0);
	KEXPECT(sys_rmdir("/ktq") == 0);
}

KTEST(debugfs_typed_files)
{
	if (!root_ready())
		KTEST_SKIP("no root file system");
	kernel_uaccess_scope ds;
	static u8 v8;
	static u16 v16 = 0x2a;
	static u8 ro8 = 7;
	static u32 flag;
	static char blob_data[10] = "123456789";
	static debugfs_blob_wrapper blob = {blob_data, 10};
	dentry *dir = debugfs_create_dir("kt", nullptr);
	KEXPECT(dir != nullptr);
	KEXPECT(debugfs_create_u8("v8", 0644, dir, &v8) != nullptr);
	KEXPECT(debugfs_create_u8("v8", 0644, dir, &v8) == nullptr);	/* the name exists */
	KEXPECT(debugfs_create_x16("v16", 0644, dir, &v16) != nullptr);
	KEXPECT(debugfs_create_u8("ro8", 0444, dir, &ro8) != nullptr);
	KEXPECT(debugfs_create_bool("flag", 0644, dir, &flag) != nullptr);
	dentry *blob_d = debugfs_create_blob("blob", 0444, dir, &blob);
	KEXPECT(blob_d != nullptr);
	dentry *sub = debugfs_create_dir("sub", dir);
	KEXPECT(sub && debugfs_create_file("leaf", 0644, sub, nullptr, nullptr) != nullptr);

	KEXPECT(sys_mkdir("/ktd", 0755) == 0);
	KEXPECT(do_mount((char *)"debugfs", (char *)"/ktd", (char *)"debugfs", 0, nullptr) == 0);
	char buf[128] = {};
	KEXPECT(write_text("/ktd/kt/v8", "0x1ff") == 5 && v8 == 0xff);
	KEXPECT(write_text("/ktd/kt/v8", "010") == 3 && v8 == 8);
	KEXPECT(read_at("/ktd/kt/v16", buf, sizeof(buf)) == 7 && !memcmp(buf, "0x002a\n", 7));
	KEXPECT(write_text("/ktd/kt/ro8", "1") == -EACCES && ro8 == 7);
	KEXPECT(write_text("/ktd/kt/flag", "yes") == 3 && flag == 1);
	KEXPECT(write_text("/ktd/kt/flag", "maybe") == 5 && flag == 1);
	KEXPECT(read_at("/ktd/kt/flag", buf, sizeof(buf)) == 2 && !memcmp(buf, "Y\n", 2));
	long fd = sys_open("/ktd/kt/blob", O_RDONLY, 0);
	KEXPECT(sys_read((unsigned)fd, buf, 100) == 10 && sys_read((unsigned)fd, buf, 100) == 0);
	(void)sys_close((unsigned)fd);

	// A directory with children stays; the recursive form removes them all.
	// A file removed while open stays listed (unhashed) till its close; at
	// the head of the children, the walk passes over it to the others.
	debugfs_remove(dir);
	kstat s;
	KEXPECT(vfs_stat("/ktd/kt/sub/leaf", &s) == 0);
	long held = sys_open("/ktd/kt/blob", O_RDONLY, 0);
	KEXPECT(held >= 0);
	debugfs_remove(blob_d);
	debugfs_remove_recursive(dir);
	KEXPECT(vfs_stat("/ktd/kt", &s) == -ENOENT);
	(void)sys_close((unsigned)held);
	KEXPECT(sys_umount((char *)"/ktd", 0) == 0);
	KEXPECT(sys_rmdir("/ktd") == 0);
}

// A table goes away only once no handler of it still runs: the unregister
// sleeps while a use (what the /proc/sys file calls hold) is taken.
namespace {
struct sysctl_unreg_state {
	sysctl_table_header *header;
	completion finished;
	int done;
};

int unregister_sysctl_thread(void *arg)
{
	auto *s = (sysctl_unreg_state *)arg;
	unregister_sysctl_table(s->header);
	__atomic_store_n(&s->done, 1, __ATOMIC_RELEASE);
	complete(&s->finished);
	return 0;
}
} // namespace

KTEST_THREADED(sysctl_unregister_waits_for_a_running_handler)
{
	static int value;
	static sysctl_table table[] = {
		{.name = "ktest_unregister", .data = &value, .maxlen = sizeof(int), .mode = 0644,
		 .handler = proc_dointvec},
		{},
	};
	static sysctl_unreg_state s;
	s.done = 0;
	init_completion(&s.finished);
	s.header = register_sysctl_table(table);
	KEXPECT(s.header != nullptr);
	if (!s.header)
		return;
	sysctl_table_header *use = sysctl_head_grab(s.header);
	KEXPECT(use == s.header);
	task_struct *t = kthread_run(unregister_sysctl_thread, &s, "ktest_sysunreg");
	KEXPECT(!IS_ERR(t));
	if (IS_ERR(t)) {
		sysctl_head_finish(use);
		unregister_sysctl_table(s.header);
		return;
	}
	// Until it sleeps in the unregister, or (wrongly) finishes it.
	for (int i = 0; i < 2000 && !__atomic_load_n(&s.done, __ATOMIC_ACQUIRE) && t->state != TASK_UNINTERRUPTIBLE; i++)
		msleep(1);
	KEXPECT(!__atomic_load_n(&s.done, __ATOMIC_ACQUIRE));
	// A new use is refused once the unregister has begun.
	KEXPECT(sysctl_head_grab(s.header) == ERR_PTR(-ENOENT));
	if (!__atomic_load_n(&s.done, __ATOMIC_ACQUIRE))
		sysctl_head_finish(use);
	wait_for_completion(&s.finished);
	KEXPECT(__atomic_load_n(&s.done, __ATOMIC_ACQUIRE));
}

// A table of one file under "kernel", named like the directory
// "kernel/random" of another table: the attachment walk follows
// directories only, so it stops at the file instead of stepping into its
// missing child.
KTEST(sysctl_lone_file_named_like_a_directory)
{
	static int value;
	static sysctl_table table[] = {
		{.name = "random", .data = &value, .maxlen = sizeof(int), .mode = 0644, .handler = proc_dointvec},
		{},
	};
	static const sysctl_path path[] = {{.name = "kernel", .number = 1}, {}};
	sysctl_table_header *h = register_sysctl_paths(path, table);
	KEXPECT(h != nullptr);
	if (!h)
		return;
	KEXPECT(h->attached_by == table);
	unregister_sysctl_table(h);
}

// A namespace's internal proc mount holds a reference; when that mount is
// the last holder, dropping it must free the namespace, which in turn lets
// go of its parent.
KTEST(proc_mount_is_a_pid_namespace_holder)
{
	pid_namespace *outer = copy_pid_ns(CLONE_NEWPID, &init_pid_ns, &init_pid_ns);
	KEXPECT(!IS_ERR(outer));
	if (IS_ERR(outer))
		return;
	pid_namespace *inner = copy_pid_ns(CLONE_NEWPID, outer, outer);
	KEXPECT(!IS_ERR(inner));
	if (IS_ERR(inner)) {
		put_pid_ns(outer);
		pid_ns_release_proc(outer);
		return;
	}
	int held = atomic_read(&outer->kref);
	put_pid_ns(inner);
	KEXPECT(atomic_read(&outer->kref) == held);	// its proc mount still holds it
	pid_ns_release_proc(inner);
	KEXPECT(atomic_read(&outer->kref) == held - 1);
	put_pid_ns(outer);
	pid_ns_release_proc(outer);
}

namespace {

struct fill_row {
	unsigned long ino;	// the made inode's number
	u64 listed;		// the number the listing must give
};

dentry *held_child;

dentry *instantiate_with_number(inode *dir, dentry *dentry, task_struct *, const void *ptr)
{
	inode *inode = new_inode(dir->i_sb);
	if (!inode)
		return ERR_PTR(-ENOMEM);
	inode->i_ino = ((const fill_row *)ptr)->ino;
	inode->i_mode = S_IFREG | 0444;
	d_add(dentry, inode);
	held_child = dget(dentry);
	return nullptr;
}

struct listed_entry {
	u64 ino;
	unsigned type;
};

int note_entry(void *cookie, const char *, int, loff_t, u64 ino, unsigned type)
{
	*(listed_entry *)cookie = {ino, type};
	return 0;
}

} // namespace

// Listing a generated entry gives back exactly the reference it made, also
// for an inode numbered 0 after the inode counter wrapped; the number
// listed is never 0.
KTEST(proc_fill_cache_releases_the_entry_once)
{
	if (!root_ready())
		KTEST_SKIP("no root file system");
	static const fill_row rows[] = {{0, 1}, {4242, 4242}};
	file filp = {};
	filp.f_path.dentry = current->fs->root.dentry;
	for (const fill_row &row : rows) {
		held_child = nullptr;
		listed_entry seen = {};
		KEXPECT(proc_fill_cache(&filp, &seen, note_entry, "ktest-fill", 10, instantiate_with_number, current,
					&row) == 0);
		KEXPECT(held_child);
		if (!held_child)
			continue;
		KEXPECT(seen.ino == row.listed);
		KEXPECT(seen.type == DT_REG);
		int count = atomic_read(&held_child->d_count);
		KEXPECT(count == 1);	// only the test's own reference is left
		if (count != 1)
			continue;	// the entry is already broken; leave it alone
		d_drop(held_child);
		dput(held_child);
	}
}
