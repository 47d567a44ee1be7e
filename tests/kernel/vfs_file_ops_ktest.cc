// What the descriptor calls ask of a file's own operations (close and
// flush, ioctl, the status flags and asynchronous notification, the final
// release), the status flags against the inode, and directory reading
// with the native getdents records.
#include "vorix/cred.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/generic_file_ops.h"
#include "vorix/hugetlb.h"
#include "vorix/ktest.h"
#include "vorix/module.h"
#include "vorix/mount.h"
#include "vorix/namei.h"
#include "vorix/sched.h"
#include "vorix/shmem_fs.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"
#include "vorix/uaccess_scope.h"
#include "fs/vfs/file_internal.h"

namespace {

bool vfs_ready()
{
	return current->files && current->fs;
}

// A ramfs mounted on dir, made here, for a test's own files; false when
// the test is skipped or has failed. The test unmounts and removes it.
bool ramfs_at(ktest_state *__t, char *dir)
{
	char none[] = "none", ramfs[] = "ramfs";
	if (sys_mkdir(dir, 0755) != 0) {
		__t->skipped = "no root file system";
		return false;
	}
	long mounted = do_mount(none, dir, ramfs, 0, nullptr);
	KEXPECT(mounted == 0);
	return mounted == 0;
}

// The probe file's operations record their calls in order: f flush,
// r release, A/a fasync on/off for a descriptor, x the release's fasync
// (-1, off).
struct probe_log {
	int flush_result;
	char calls[32];
	int ncalls;
	fasync_struct *fasync;
};
probe_log plog;

void note(char c)
{
	if (plog.ncalls < (int)sizeof(plog.calls) - 1)
		plog.calls[plog.ncalls++] = c;
}

bool calls_are(const char *want)
{
	plog.calls[plog.ncalls] = 0;
	return strcmp(plog.calls, want) == 0;
}

int probe_flush(file *, void *)
{
	note('f');
	return plog.flush_result;
}

int probe_release(inode *, file *)
{
	note('r');
	return 0;
}

int probe_fasync(int fd, file *f, int on)
{
	note(fd == -1 && !on ? 'x' : on ? 'A' : 'a');
	return fasync_helper(fd, f, on, &plog.fasync);
}

// Vetoes O_NOATIME with an error of its own.
int probe_check_flags(int flags)
{
	return (flags & O_NOATIME) ? -EACCES : 0;
}

constexpr unsigned PROBE_CMD = 0x1234;
long probe_ioctl(file *, unsigned int cmd, unsigned long)
{
	return cmd == PROBE_CMD ? 7 : -ENOIOCTLCMD;
}

const file_operations probe_fops = {
	.unlocked_ioctl = probe_ioctl,
	.flush = probe_flush,
	.release = probe_release,
	.fasync = probe_fasync,
	.check_flags = probe_check_flags,
};

int fasync_entries()
{
	int n = 0;
	for (fasync_struct *fa = plog.fasync; fa; fa = fa->fa_next)
		n++;
	return n;
}

constexpr unsigned FIOASYNC_CMD = 0x5452;

} // namespace

// close has already given the descriptor up when flush fails, so a restart
// code cannot restart it: it becomes EINTR; other errors pass as they are.
KTEST(vfs_close_reports_flush_and_never_restarts)
{
	if (!vfs_ready())
		KTEST_SKIP("no file-system context");
	plog = {};
	int fd = anon_inode_getfd("[ktest-probe]", &probe_fops, nullptr, O_RDWR);
	if (fd < 0)
		KTEST_SKIP("no anonymous inodes");
	static const struct {
		int flush;
		long want;
	} rows[] = {
		{-ERESTARTSYS, -EINTR}, {-ERESTARTNOINTR, -EINTR}, {-ERESTARTNOHAND, -EINTR},
		{-ERESTART_RESTARTBLOCK, -EINTR}, {-EIO, -EIO}, {0, 0},
	};
	for (const auto &row : rows) {
		long d = sys_dup((unsigned)fd);
		KEXPECT(d >= 0);
		plog.flush_result = row.flush;
		KEXPECT(sys_close((unsigned)d) == row.want);
		KEXPECT(sys_close((unsigned)d) == -EBADF);
	}
	KEXPECT(calls_are("ffffff"));
	plog.ncalls = 0;
	plog.flush_result = -ERESTARTSYS;
	KEXPECT(sys_close((unsigned)fd) == -EINTR);
	KEXPECT(calls_are("fr"));
}

// ioctl reaches the file's own control after the generic commands, and a
// driver's "not mine" reaches the caller as EINVAL. F_SETFL asks
// check_flags, and changes FASYNC only through fasync, which runs only when
// the flag would change; the final release turns notification off before
// release.
KTEST(vfs_ioctl_and_status_flags_reach_the_file_operations)
{
	if (!vfs_ready())
		KTEST_SKIP("no file-system context");
	kernel_uaccess_scope ds;
	plog = {};
	int fd = anon_inode_getfd("[ktest-probe]", &probe_fops, nullptr, O_RDWR);
	if (fd < 0)
		KTEST_SKIP("no anonymous inodes");
	KEXPECT(sys_ioctl((unsigned)fd, PROBE_CMD, 0) == 7);
	KEXPECT(sys_ioctl((unsigned)fd, PROBE_CMD + 1, 0) == -EINVAL);

	long flags = sys_fcntl((unsigned)fd, F_GETFL, 0);
	KEXPECT(sys_fcntl((unsigned)fd, F_SETFL, (unsigned long)(flags | O_NOATIME)) == -EACCES);
	KEXPECT(sys_fcntl((unsigned)fd, F_GETFL, 0) == flags);

	int on = 1;
	KEXPECT(sys_ioctl((unsigned)fd, FIOASYNC_CMD, (unsigned long)&on) == 0);
	KEXPECT(sys_ioctl((unsigned)fd, FIOASYNC_CMD, (unsigned long)&on) == 0);
	KEXPECT(fasync_entries() == 1);
	KEXPECT(sys_fcntl((unsigned)fd, F_GETFL, 0) == (flags | FASYNC));
	// Without FASYNC in the new flags notification goes off; with it, on.
	KEXPECT(sys_fcntl((unsigned)fd, F_SETFL, (unsigned long)flags) == 0);
	KEXPECT(fasync_entries() == 0);
	KEXPECT(sys_fcntl((unsigned)fd, F_GETFL, 0) == flags);
	KEXPECT(sys_fcntl((unsigned)fd, F_SETFL, (unsigned long)(flags | FASYNC)) == 0);
	KEXPECT(fasync_entries() == 1);
	KEXPECT(calls_are("AaA"));

	plog.ncalls = 0;
	KEXPECT(sys_close((unsigned)fd) == 0);
	KEXPECT(calls_are("fxr"));
	KEXPECT(fasync_entries() == 0);
}

// An append-only inode keeps O_APPEND on its open files; a file opened
// without O_LARGEFILE refuses an inode past 2 GiB.
KTEST(vfs_status_flags_and_large_files_against_the_inode)
{
	if (!vfs_ready())
		KTEST_SKIP("no file-system context");
	const char *name = "/ktest-inode-flags";
	kernel_uaccess_scope ds;
	(void)sys_unlink(name);
	long fd = sys_open(name, O_RDWR | O_CREAT | O_APPEND, 0600);
	if (fd < 0)
		KTEST_SKIP("no root file system");
	file *f = fget((unsigned)fd);
	KEXPECT(f);
	if (!f)
		return;
	inode *ino = f->f_path.dentry->d_inode;
	ino->i_flags |= S_APPEND;
	KEXPECT(sys_fcntl((unsigned)fd, F_SETFL, 0) == -EPERM);
	KEXPECT(sys_fcntl((unsigned)fd, F_SETFL, O_APPEND | O_NONBLOCK) == 0);
	ino->i_flags &= ~S_APPEND;
	KEXPECT(sys_fcntl((unsigned)fd, F_GETFL, 0) == (O_RDWR | O_APPEND | O_NONBLOCK | O_LARGEFILE));

	loff_t size = i_size_read(ino);
	unsigned int open_flags = f->f_flags;
	static const struct {
		loff_t size;
		unsigned int flags;
		int want;
	} rows[] = {
		{3LL << 30, 0, -EOVERFLOW},
		{3LL << 30, O_LARGEFILE, 0},
		{0x7fffffffLL, 0, 0},
		{0x80000000LL, 0, -EOVERFLOW},
	};
	for (const auto &row : rows) {
		i_size_write(ino, row.size);
		file_flags_unshared(f) = O_RDONLY | row.flags;
		KEXPECT(generic_file_open(ino, f) == row.want);
	}
	file_flags_unshared(f) = open_flags;
	i_size_write(ino, size);
	fput(f);
	KEXPECT(sys_close((unsigned)fd) == 0);
	KEXPECT(sys_unlink(name) == 0);
}

// The native getdents record: inode, the next entry's position, length
// (name, terminator and type rounded to 8), the type in the last byte. A
// record's position resumes the walk at the entry after it; the last one
// holds the directory's position. A removed directory lists nothing.
KTEST(vfs_getdents_records_and_removed_directory)
{
	if (!vfs_ready())
		KTEST_SKIP("no file-system context");
	kernel_uaccess_scope ds;
	const char *dir = "/ktest-dents";
	static const char *const names[] = {"/ktest-dents/a", "/ktest-dents/bbbbb", "/ktest-dents/twelve-chars"};
	if (sys_mkdir(dir, 0755) != 0)
		KTEST_SKIP("no root file system");
	for (const char *n : names)
		(void)sys_close((unsigned)sys_open(n, O_WRONLY | O_CREAT, 0600));
	long fd = sys_open(dir, O_RDONLY | O_DIRECTORY, 0);
	KEXPECT(fd >= 0);

	static char buf[1024];
	long n = sys_getdents((unsigned)fd, buf, sizeof(buf));
	int entries = 0, bad = 0;
	unsigned long first_off = 0;
	const char *second = nullptr;
	unsigned long last_off = 0;
	for (long off = 0; off < n; entries++) {
		char *rec = buf + off;
		unsigned long ino, d_off;
		unsigned short reclen;
		memcpy(&ino, rec, 8);
		memcpy(&d_off, rec + 8, 8);
		memcpy(&reclen, rec + 16, 2);
		const char *nm = rec + 18;
		int len = (int)strlen(nm);
		bool dot = strcmp(nm, ".") == 0 || strcmp(nm, "..") == 0;
		unsigned char type = (unsigned char)rec[reclen - 1];
		if (!ino || reclen != ((18 + len + 2 + 7) & ~7) || type != (dot ? DT_DIR : DT_REG))
			bad++;
		if (entries == 0)
			first_off = d_off;
		if (entries == 1)
			second = nm;
		last_off = d_off;
		off += reclen;
	}
	KEXPECT(entries == 5 && !bad);
	KEXPECT(last_off == (unsigned long)sys_lseek((unsigned)fd, 0, SEEK_CUR));
	KEXPECT(sys_getdents((unsigned)fd, buf + 512, 512) == 0);
	// Resuming at the first record's position lists the second entry next.
	KEXPECT(sys_lseek((unsigned)fd, (long)first_off, SEEK_SET) == (long)first_off);
	KEXPECT(sys_getdents((unsigned)fd, buf + 512, 512) > 0);
	KEXPECT(second && strcmp(buf + 512 + 18, second) == 0);

	for (const char *nm : names)
		KEXPECT(sys_unlink(nm) == 0);
	KEXPECT(sys_rmdir(dir) == 0);
	KEXPECT(sys_lseek((unsigned)fd, 0, SEEK_SET) == 0);
	KEXPECT(sys_getdents((unsigned)fd, buf, sizeof(buf)) == -ENOENT);
	KEXPECT(sys_getdents64((unsigned)fd, buf, sizeof(buf)) == -ENOENT);
	KEXPECT(sys_close((unsigned)fd) == 0);
}

// An open for writing holds the mount's write access for a regular file
// until its final release, and never for a device node, which stays
// writable on a read-only mount. The super block turns read-only only
// while no regular file is open for writing and no open file lost its
// last name.
KTEST(vfs_write_access_follows_the_kind_of_file)
{
	if (!vfs_ready())
		KTEST_SKIP("no file-system context");
	kernel_uaccess_scope ds;
	char dir[] = "/ktest-wr", none[] = "none";
	const char *dev = "/ktest-wr/null", *reg = "/ktest-wr/reg";
	if (!ramfs_at(__t, dir))
		return;
	KEXPECT(sys_mknod(dev, S_IFCHR | 0666, (1 << 8) | 3) == 0);
	(void)sys_close((unsigned)sys_open(reg, O_WRONLY | O_CREAT, 0600));
	auto remount = [&](unsigned long flags) { return do_mount(none, dir, nullptr, MS_REMOUNT | flags, nullptr); };

	long c = sys_open(dev, O_WRONLY, 0);
	KEXPECT(c >= 0 && sys_close((unsigned)c) == 0);
	long r = sys_open(reg, O_WRONLY, 0);
	KEXPECT(remount(MS_BIND | MS_RDONLY) == -EBUSY);
	KEXPECT(sys_close((unsigned)r) == 0);
	KEXPECT(remount(MS_BIND | MS_RDONLY) == 0);
	c = sys_open(dev, O_WRONLY, 0);
	KEXPECT(c >= 0 && sys_write((unsigned)c, "x", 1) == 1);
	KEXPECT(c >= 0 && sys_close((unsigned)c) == 0);
	KEXPECT(sys_open(reg, O_WRONLY, 0) == -EROFS);
	KEXPECT(remount(MS_BIND) == 0);

	r = sys_open(reg, O_RDWR, 0);
	KEXPECT(remount(MS_RDONLY) == -EBUSY);
	KEXPECT(sys_close((unsigned)r) == 0);
	r = sys_open(reg, O_RDONLY, 0);
	KEXPECT(sys_unlink(reg) == 0);
	KEXPECT(remount(MS_RDONLY) == -EBUSY);
	KEXPECT(sys_close((unsigned)r) == 0);
	c = sys_open(dev, O_WRONLY, 0);
	KEXPECT(remount(MS_RDONLY) == 0);
	KEXPECT(sys_close((unsigned)c) == 0);
	KEXPECT(remount(0) == 0);

	KEXPECT(sys_unlink(dev) == 0);
	KEXPECT(sys_umount(dir, 0) == 0);
	KEXPECT(sys_rmdir(dir) == 0);
}

// A file set up on an internal mount holds one reference on the mount,
// which its final release gives back.
KTEST(vfs_internal_mount_files_hold_one_mount_reference)
{
	using setup_fn = file *(*)();
	static const setup_fn setups[] = {
		[]() { return shmem_file_setup("ktest-shmem", PAGE_SIZE, 0); },
		[]() {
			user_struct *user;
			return hugetlb_file_setup("ktest-huge", 0, 0, &user, HUGETLB_ANONHUGE_INODE);
		},
	};
	int tried = 0;
	for (setup_fn setup : setups) {
		file *first = setup();
		if (IS_ERR(first))
			continue;
		tried++;
		vfsmount *mnt = first->f_path.mnt;
		int held = atomic_read(&mnt->mnt_count);
		file *f = setup();
		KEXPECT(!IS_ERR(f) && atomic_read(&mnt->mnt_count) == held + 1);
		if (!IS_ERR(f))
			fput(f);
		KEXPECT(atomic_read(&mnt->mnt_count) == held);
		fput(first);
	}
	if (!tried)
		KTEST_SKIP("no internal file system");
}

namespace {

// An open hook that records 'o' and answers what the row asks; release
// records 'r'.
int hook_result;
char hook_calls[8];
int hook_ncalls;

void hook_note(char c)
{
	if (hook_ncalls < (int)sizeof(hook_calls) - 1)
		hook_calls[hook_ncalls++] = c;
	hook_calls[hook_ncalls] = 0;
}

int hook_open(inode *, file *)
{
	hook_note('o');
	return hook_result;
}

int hook_release(inode *, file *)
{
	hook_note('r');
	return 0;
}

module going_owner;

const file_operations hook_fops = {.open = hook_open, .release = hook_release};
const file_operations going_fops = {.owner = &going_owner, .open = hook_open, .release = hook_release};

// What an open holds on the inode, the mount and the super block.
struct open_holds {
	int writecount, writers, dcount, mcount, sfiles;
	bool operator==(const open_holds &) const = default;
};

open_holds holds_of(const path &p)
{
	open_holds h{};
	inode *ino = p.dentry->d_inode;
	h.writecount = atomic_read(&ino->i_writecount);
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		h.writers += p.mnt->mnt_writers[cpu];
	h.dcount = atomic_read(&p.dentry->d_count);
	h.mcount = atomic_read(&p.mnt->mnt_count);
	spin_lock(&files_lock);
	list_head *pos;
	list_for_each(pos, &ino->i_sb->s_files)
		h.sfiles++;
	spin_unlock(&files_lock);
	return h;
}

} // namespace

// The common open step gives back exactly what it took on every failure:
// a refused open hook, a busy or read-only write access, direct I/O on a
// mapping without it (after the file's own open and release ran). A file
// whose operations belong to a module on its way out opens without
// operations; a successful open keeps none of the one-time flags.
KTEST(vfs_dentry_open_gives_back_what_it_took)
{
	if (!vfs_ready())
		KTEST_SKIP("no file-system context");
	kernel_uaccess_scope ds;
	char dir[] = "/ktest-do", none[] = "none";
	const char *reg = "/ktest-do/reg";
	if (!ramfs_at(__t, dir))
		return;
	(void)sys_close((unsigned)sys_open(reg, O_WRONLY | O_CREAT, 0600));
	path p;
	KEXPECT(kern_path(reg, 0, &p) == 0);
	inode *ino = p.dentry->d_inode;
	const file_operations *saved = ino->i_fop;
	going_owner.state = MODULE_STATE_GOING;
	const open_holds before = holds_of(p);

	enum { PLAIN, BUSY, READ_ONLY };
	static const struct {
		int flags, hook, state;
		const file_operations *fops;
		long want;
		const char *calls;
	} rows[] = {
		{O_RDWR, -EACCES, PLAIN, &hook_fops, -EACCES, "o"},
		{O_WRONLY, 0, BUSY, &hook_fops, -ETXTBSY, ""},
		{O_WRONLY, 0, READ_ONLY, &hook_fops, -EROFS, ""},
		{O_RDWR | O_DIRECT, 0, PLAIN, &hook_fops, -EINVAL, "or"},
		{O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC | O_APPEND, 0, PLAIN, &hook_fops, 0, "or"},
		{O_RDWR, 0, PLAIN, &going_fops, 0, ""},
	};
	for (const auto &row : rows) {
		hook_result = row.hook;
		hook_ncalls = 0;
		hook_calls[0] = 0;
		ino->i_fop = row.fops;
		if (row.state == BUSY)
			atomic_set(&ino->i_writecount, -1);
		if (row.state == READ_ONLY)
			KEXPECT(do_mount(none, dir, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0);
		file *f = dentry_open(dget(p.dentry), mntget(p.mnt), row.flags, current_cred());
		if (row.state == BUSY)
			atomic_set(&ino->i_writecount, before.writecount);
		if (row.state == READ_ONLY)
			KEXPECT(do_mount(none, dir, nullptr, MS_REMOUNT | MS_BIND, nullptr) == 0);
		KEXPECT(IS_ERR(f) ? PTR_ERR(f) == row.want : row.want == 0);
		if (!IS_ERR(f)) {
			KEXPECT(f->f_op == (row.fops == &going_fops ? nullptr : row.fops));
			KEXPECT(file_flags_hint(f) == (unsigned)(row.flags & ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC)));
			KEXPECT(file_mode_hint(f) == (FMODE_READ | FMODE_WRITE | FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE));
			fput(f);
		}
		KEXPECT(strcmp(hook_calls, row.calls) == 0);
		KEXPECT(holds_of(p) == before);
	}
	ino->i_fop = saved;

	KEXPECT(PTR_ERR(dentry_open(p.dentry, nullptr, O_RDONLY, current_cred())) == -EINVAL);
	KEXPECT(holds_of(p) == before);
	path_put(&p);
	KEXPECT(sys_unlink(reg) == 0);
	KEXPECT(sys_umount(dir, 0) == 0);
	KEXPECT(sys_rmdir(dir) == 0);
}
