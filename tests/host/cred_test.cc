// Credentials and capabilities: the capability sets at exec and at id
// changes, direct capability changes, the prctl capability options, the
// set-id calls' permission rules, the 16-bit forms, group lists and the
// resource-limit checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <vector>
#include <cstring>

#include "host_support.h"
#include "vorix/binfmts.h"
#include "vorix/capability.h"
#include "vorix/cred.h"
#include "vorix/dcache.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/mount.h"
#include "vorix/prctl.h"
#include "vorix/resource.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/signal.h"
#include "vorix/syscalls.h"
#include "vorix/sysinfo.h"
#include "vorix/time.h"

// What the rules and calls reach outside the code under test.
// Identity changes reported to process-event listeners, by kind.
static int uid_events, gid_events;

extern "C" {
int __vm_enough_memory(mm_struct *, long, int) { return 0; }
// Event value 4 counts as a user-id change and any other value as a group-id change. The counters
// are never reset, so tests compare differences.
void proc_id_connector(task_struct *, int which) { (which == 0x4 ? uid_events : gid_events)++; }
kernel_cap_t *netlink_skb_eff_cap(sk_buff *) { return nullptr; }
task_struct *find_task_by_vpid(int) { return nullptr; }
int __task_pid_nr_ns(task_struct *t, enum pid_type, pid_namespace *) { return t->pid; }
int task_pid_nr(task_struct *t) { return t->pid; }
int suid_dumpable;
signal_struct init_signals;
int nr_threads;
rwlock_t tasklist_lock = __RAW_RW_LOCK_UNLOCKED;
void dput(dentry *) {}
// A user namespace's release, run at once.
int schedule_work(work_item *w)
{
	w->func(w);
	return 1;
}
// The block comes back zeroed, but with calloc's alignment rather than a page's. free_pages can
// ignore the order because free needs no size.
unsigned long __get_free_pages(gfp_t, unsigned int order) { return (unsigned long)std::calloc(1, 4096UL << order); }
void free_pages(unsigned long addr, unsigned int) { std::free((void *)addr); }
// User pointers are plain host pointers here, so a copy cannot fault and the answer is 0. The
// value is widened into the unsigned long the caller passes.
int __get_user_2(const void *p, unsigned long *v)
{
	u16 x;
	std::memcpy(&x, p, 2);
	*v = x;
	return 0;
}
// Returns the length without the terminator. A string that fills the buffer gets none: with count
// 4, "abcdef" stores four bytes and returns 4, while "ab" stores a zero as well and returns 2.
long strncpy_from_user(char *dst, const char *src, long count)
{
	long n = (long)strnlen(src, (size_t)count);
	std::memcpy(dst, src, (size_t)n);
	if (n < count)
		dst[n] = 0;
	return n;
}
void get_avenrun(unsigned long *loads, unsigned long, int) { loads[0] = loads[1] = loads[2] = 0; }
void ktime_get_ts(timespec *ts) { *ts = {}; }
void monotonic_to_bootbased(timespec *) {}
void si_meminfo(sysinfo *) {}
long start_export_task_ustime(void) { return -ENOSYS; }
long prctl_set_seccomp(unsigned long) { return -ENOSYS; }
int get_tsc_mode(unsigned long) { return -ENOSYS; }
int set_tsc_mode(unsigned int) { return -ENOSYS; }
pid_namespace *task_active_pid_ns(task_struct *) { return nullptr; }
int task_tgid_nr_ns(task_struct *t, pid_namespace *) { return t->tgid; }
void task_lock(task_struct *) {}
void task_unlock(task_struct *) {}
// Keeps the low 32 bits of the value and writes exactly four bytes, so a neighbouring field in the
// caller's buffer stays untouched.
int __put_user_4(unsigned long v, void *p)
{
	u32 x = (u32)v;
	std::memcpy(p, &x, 4);
	return 0;
}
int __put_user_2(unsigned long v, void *p)
{
	u16 x = (u16)v;
	std::memcpy(p, &x, 2);
	return 0;
}
int __get_user_4(const void *p, unsigned long *v)
{
	u32 x;
	std::memcpy(&x, p, 4);
	*v = x;
	return 0;
}
}

extern "C" long sys_getuid16(void);
extern "C" long sys_setuid16(u16 uid);

namespace {

// All bits set in uid_t, 4294967295. The setreuid and setresuid calls read it as "leave this id
// alone"; to setfsuid it is simply an id the caller may not take.
#define ID_UNCHANGED_FOR_TEST ((uid_t)-1)

// Builds a set from its two words: bit n of lo is capability n, and bit n of hi is capability 32 +
// n. For example caps(3) holds capabilities 0 and 1.
constexpr kernel_cap_t caps(u32 lo, u32 hi = 0) { return {{lo, hi}}; }
bool same(const kernel_cap_t &a, const kernel_cap_t &b) { return a.cap[0] == b.cap[0] && a.cap[1] == b.cap[1]; }

struct ids {
	uid_t uid, euid, suid, fsuid;
};

// All tests act on the one global init_task. SetUp gives it root credentials with full sets, a
// test replaces them through set_current or a system call, and TearDown puts init_cred back. Other
// globals a test alters, such as security_ops or file_caps_enabled, are not covered and must be
// restored by the test itself.
class Cred : public ::testing::Test {
protected:
	// Runs once, before the first SetUp, because set_current already allocates a credentials
	// record. The user lookups and the hook calls in the tests rely on the other two steps.
	static void SetUpTestSuite()
	{
		cred_init();
		uid_cache_init();
		security_init();
	}
	void SetUp() override
	{
		init_task.pid = init_task.tgid = 5;
		// The limits live in the fixture, so a test can change them without touching init_signals.
		// TearDown must point the task back, since sig_ goes away with the fixture object.
		init_task.signal = &sig_;
		// With no process limit, a change of user cannot fail on the process count unless a test
		// sets a limit of its own.
		sig_.rlim[RLIMIT_NPROC] = {RLIM_INFINITY, RLIM_INFINITY};
		set_current(0, 0, 0, 0, CAP_FULL_SET, 0);
	}
	void TearDown() override
	{
		drop_current();
		init_task.signal = &init_signals;
	}

	// Gives back the current task's credentials (held twice: cred and real_cred).
	static void drop_current()
	{
		const cred *old = init_task.cred;
		// The task is switched to init_cred before the puts, so it never points at a record that
		// may already be freed. init_cred itself is not put, which makes a second call harmless.
		init_task.cred = init_task.real_cred = &init_cred;
		if (old && old != &init_cred) {
			put_cred(old);
			put_cred(old);
		}
	}

	// Installs fresh credentials in the (single) current task.
	void set_current(uid_t uid, uid_t euid, uid_t suid, uid_t fsuid, kernel_cap_t permitted, unsigned securebits)
	{
		// The old record is dropped first, so the new one is a copy of init_cred and fields not
		// set below do not leak in from an earlier row.
		cred *c = prepare_creds_from_init();
		c->uid = uid;
		c->euid = euid;
		c->suid = suid;
		c->fsuid = fsuid;
		c->gid = c->egid = c->sgid = c->fsgid = 0;
		c->cap_permitted = permitted;
		// A caller with a nonzero effective uid starts with an empty effective set even when
		// permitted is not empty. Passing euid 1000 and caps(3) gives permitted {0,1} and
		// effective {}; a test that needs more writes it into the record afterwards.
		c->cap_effective = euid == 0 ? permitted : CAP_EMPTY_SET;
		c->cap_inheritable = CAP_EMPTY_SET;
		c->cap_bset = CAP_FULL_SET;
		c->securebits = securebits;
		init_task.cred = init_task.real_cred = c;
		// One reference stands for cred and one for real_cred, matching the two puts in
		// drop_current. The record is installed without commit_creds, so no id event is sent, no
		// process count moves, and c->user stays the one copied from init_cred.
		atomic_set(&c->usage, 2);
	}
	static cred *prepare_creds_from_init()
	{
		drop_current();
		return prepare_creds();
	}
	static ids now()
	{
		const cred *c = init_task.cred;
		return {c->uid, c->euid, c->suid, c->fsuid};
	}
	signal_struct sig_{};
};

// Exec: the set-uid and capability rules give the new program's sets.
TEST_F(Cred, ExecCapabilitySets)
{
	const kernel_cap_t full = CAP_FULL_SET;
	struct row {
		const char *what;
		uid_t old_uid, new_uid, new_euid;
		unsigned securebits;
		bool file_caps, file_effective;
		kernel_cap_t file_permitted;
		// As the rows use it: 1 is shared file-system state, 2 a tracer, 4 a tracer holding the
		// ptrace capability. With 1 or 2 the gain is withheld, and with 4 it is kept.
		unsigned unsafe;
		int result;
		kernel_cap_t permitted, effective;
		uid_t euid_after;
	} rows[] = {
		{"root runs a program", 0, 0, 0, 0, false, false, {}, 0, 0, full, full, 0},
		{"set-uid root run by 1000", 1000, 1000, 0, 0, false, false, {}, 0, 0, full, full, 0},
		{"set-uid root with no-root", 1000, 1000, 0, issecure_mask(SECURE_NOROOT), false, false, {}, 0, 0,
		 CAP_EMPTY_SET, CAP_EMPTY_SET, 0},
		{"plain user program", 1000, 1000, 1000, 0, false, false, {}, 0, 0, CAP_EMPTY_SET, CAP_EMPTY_SET, 1000},
		{"file caps, effective clear", 1000, 1000, 1000, 0, true, false, caps(1u << CAP_NET_RAW), 0, 0,
		 caps(1u << CAP_NET_RAW), CAP_EMPTY_SET, 1000},
		{"file caps, effective set", 1000, 1000, 1000, 0, true, true, caps(1u << CAP_NET_RAW), 0, 0,
		 caps(1u << CAP_NET_RAW), caps(1u << CAP_NET_RAW), 1000},
		{"traced set-uid root: no gain", 1000, 1000, 0, 0, false, false, {}, 2, 0, CAP_EMPTY_SET,
		 CAP_EMPTY_SET, 1000},
		{"traced file caps: no gain", 1000, 1000, 1000, 0, true, true, caps(1u << CAP_NET_RAW), 2, 0,
		 CAP_EMPTY_SET, CAP_EMPTY_SET, 1000},
		{"set-uid root, shared fs: no gain", 1000, 1000, 0, 0, false, false, {}, 1, 0, CAP_EMPTY_SET,
		 CAP_EMPTY_SET, 1000},
		{"set-uid root, tracer with the ptrace capability", 1000, 1000, 0, 0, false, false, {}, 4, 0, full,
		 full, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		// The caller's four user ids are equal, and it holds capabilities only when that id is 0.
		// Anything a user row ends up with must therefore come from the program.
		set_current(r.old_uid, r.old_uid, r.old_uid, r.old_uid, r.old_uid == 0 ? full : CAP_EMPTY_SET,
			    r.securebits);
		cred *n = prepare_creds();
		// These two assignments stand in for the set-uid step of exec. The saved and file-system
		// ids are left at the old value on purpose, since the call has to set them.
		n->uid = r.new_uid;
		n->euid = r.new_euid;
		cpu_vfs_cap_data fc{};
		fc.magic_etc = VFS_CAP_REVISION_2 | (r.file_effective ? VFS_CAP_FLAGS_EFFECTIVE : 0);
		fc.permitted = r.file_permitted;
		unsigned per_clear = 0;
		bool raised = false;
		int ret = cap_bprm_compute_creds(init_task.cred, n, r.file_caps ? &fc : nullptr, r.unsafe, false,
						 "prog", &per_clear, &raised);
		EXPECT_EQ(ret, r.result);
		EXPECT_TRUE(same(n->cap_permitted, r.permitted)) << std::hex << n->cap_permitted.cap[0];
		EXPECT_TRUE(same(n->cap_effective, r.effective)) << std::hex << n->cap_effective.cap[0];
		EXPECT_EQ(n->euid, r.euid_after);
		// Both ids must follow the final effective uid, also when the gain is refused: the traced
		// set-uid root row goes in with euid 0 and must leave with 1000 in all three.
		EXPECT_EQ(n->suid, n->euid);
		EXPECT_EQ(n->fsuid, n->euid);
		EXPECT_FALSE(n->securebits & issecure_mask(SECURE_KEEP_CAPS));
		// The new record was never committed, so it is released here, while the task keeps the old
		// one until the next set_current.
		abort_creds(n);
	}
}

// A program whose file capabilities cannot all be had: runs with fewer
// without the effective flag, refused with it.
TEST_F(Cred, ExecUnobtainableFileCapabilities)
{
	for (bool eff : {false, true}) {
		set_current(1000, 1000, 1000, 1000, CAP_EMPTY_SET, 0);
		cred *n = prepare_creds();
		// The bounding set decides what is obtainable. The file asks for capabilities 0 and 5
		// (0x21), the bounding set holds 0 (0x1), and 0x21 & 0x1 leaves 0x1, so CAP_KILL is lost.
		n->cap_bset = caps(1u << CAP_CHOWN);
		cpu_vfs_cap_data fc{};
		fc.magic_etc = VFS_CAP_REVISION_2 | (eff ? VFS_CAP_FLAGS_EFFECTIVE : 0);
		fc.permitted = caps((1u << CAP_CHOWN) | (1u << CAP_KILL));
		unsigned per_clear = 0;
		bool raised;
		int ret = cap_bprm_compute_creds(init_task.cred, n, &fc, 0, false, "prog", &per_clear, &raised);
		EXPECT_EQ(ret, eff ? -EPERM : 0);
		// The sets are compared only after success; on -EPERM the exec is refused and the record
		// is thrown away.
		if (!eff) {
			EXPECT_TRUE(same(n->cap_permitted, caps(1u << CAP_CHOWN)));
		}
		abort_creds(n);
	}
}

TEST_F(Cred, DiskCapabilityRecord)
{
	struct row {
		// The byte count getxattr returned, or its error. Revision 1 needs exactly 12 bytes and
		// revision 2 exactly 20. A negative value is an error: -EOPNOTSUPP is turned into
		// -ENODATA, meaning no capabilities, while -EIO passes through.
		long size;
		u32 magic;
		int result;
	} rows[] = {
		{12, VFS_CAP_REVISION_1, 0},  {20, VFS_CAP_REVISION_2, 0},      {16, VFS_CAP_REVISION_2, -EINVAL},
		{12, VFS_CAP_REVISION_2, -EINVAL}, {3, VFS_CAP_REVISION_1, -EINVAL}, {20, 0x03000000, -EINVAL},
		{-ENODATA, 0, -ENODATA},      {-EOPNOTSUPP, 0, -ENODATA},        {-EIO, 0, -EIO},
	};
	for (const row &r : rows) {
		u8 raw[20] = {};
		// Copying the word as it lies in memory gives the little-endian disk form on a
		// little-endian host.
		std::memcpy(raw, &r.magic, 4);
		raw[4] = 0x21;	/* permitted word 0 */
		// This byte is set for the revision 1 rows too. There it lies past the 12 valid bytes, so
		// the decoder must ignore it and answer 0 for word 1.
		raw[12] = 0x01;	/* permitted word 1 (revision 2) */
		cpu_vfs_cap_data out;
		EXPECT_EQ(cap_decode_disk_caps(raw, r.size, &out), r.result) << r.size << " " << std::hex << r.magic;
		if (r.result == 0) {
			EXPECT_EQ(out.permitted.cap[0], 0x21u);
			EXPECT_EQ(out.permitted.cap[1], r.magic == VFS_CAP_REVISION_2 ? 1u : 0u);
		}
	}
}

// The program file exec reads "security.capability" from: its value, or
// the error getxattr answers.
static std::vector<u8> prog_attr;
// File-level state, because the getxattr slot is a plain function pointer with no room for a
// context. A nonzero error takes precedence over the value in prog_attr.
static long prog_attr_error;

// Follows the getxattr contract: a null buffer asks for the size, a value larger than the buffer
// gives -ERANGE, otherwise the bytes are copied and counted. The 24-byte row depends on the
// -ERANGE branch.
static ssize_t prog_getxattr(dentry *, const char *name, void *buf, size_t size)
{
	if (strcmp(name, XATTR_NAME_CAPS))
		return -ENODATA;
	if (prog_attr_error)
		return prog_attr_error;
	if (buf && prog_attr.size() > size)
		return -ERANGE;
	if (buf)
		std::memcpy(buf, prog_attr.data(), prog_attr.size());
	return (ssize_t)prog_attr.size();
}

// Writes each word low byte first, as the attribute is stored: 0x2000 becomes 00 20 00 00. The
// words are the magic, then a permitted and an inheritable word for each 32 capabilities, so five
// words make the 20 bytes of revision 2.
static std::vector<u8> attr_bytes(std::initializer_list<u32> words)
{
	std::vector<u8> out;
	for (u32 w : words)
		for (int i = 0; i < 4; i++)
			out.push_back((u8)(w >> (8 * i)));
	return out;
}

// Exec of a program with file capabilities, from the attribute on its
// inode: which attributes count, which fail the exec (and are logged), and
// what turns them off.
TEST_F(Cred, ExecReadsTheProgramsAttribute)
{
	const u32 raw = 1u << CAP_NET_RAW;
	const u32 rev2_eff = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
	struct row {
		const char *what;
		std::vector<u8> attr;
		long error;
		bool nosuid;
		int result;
		kernel_cap_t permitted;
		// Whether the kernel log must name the program. A malformed attribute is reported; -ERANGE
		// and -EIO fail the exec without a message.
		bool notice;
	} rows[] = {
		{"revision 2, effective", attr_bytes({rev2_eff, raw, 0, 0, 0}), 0, false, 0, caps(raw), false},
		{"revision 1", attr_bytes({VFS_CAP_REVISION_1 | VFS_CAP_FLAGS_EFFECTIVE, raw, 0}), 0, false, 0, caps(raw),
		 false},
		{"revision 2, word 1", attr_bytes({rev2_eff, 0, 0, 1, 0}), 0, false, 0, caps(0, 1), false},
		{"no-set-id mount", attr_bytes({rev2_eff, raw, 0, 0, 0}), 0, true, 0, CAP_EMPTY_SET, false},
		{"no attribute", {}, -ENODATA, false, 0, CAP_EMPTY_SET, false},
		{"attributes unsupported", {}, -EOPNOTSUPP, false, 0, CAP_EMPTY_SET, false},
		{"16 bytes", attr_bytes({rev2_eff, raw, 0, 0}), 0, false, -EINVAL, CAP_EMPTY_SET, true},
		{"revision 2 in 12 bytes", attr_bytes({rev2_eff, raw, 0}), 0, false, -EINVAL, CAP_EMPTY_SET, true},
		{"unknown revision", attr_bytes({0x03000000, raw, 0, 0, 0}), 0, false, -EINVAL, CAP_EMPTY_SET, true},
		{"longer than 20 bytes", attr_bytes({rev2_eff, raw, 0, 0, 0, 0}), 0, false, -ERANGE, CAP_EMPTY_SET,
		 false},
		{"read error", {}, -EIO, false, -EIO, CAP_EMPTY_SET, false},
	};
	// The smallest object chain that leads from the program to its attribute: file, dentry, inode,
	// operations. It is shared by all the runs below, which vary the attribute, the mount flags
	// and the credentials.
	inode_operations iops{};
	iops.getxattr = prog_getxattr;
	inode ino{};
	ino.i_op = &iops;
	dentry d{};
	d.d_inode = &ino;
	vfsmount mnt{};
	file f{};
	f.f_path.dentry = &d;
	f.f_path.mnt = &mnt;
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		set_current(1000, 1000, 1000, 1000, CAP_EMPTY_SET, 0);
		prog_attr = r.attr;
		prog_attr_error = r.error;
		mnt.mnt_flags = r.nosuid ? MNT_NOSUID : 0;
		binprm bprm{};
		bprm.file = &f;
		bprm.filename = "/bin/prog";
		bprm.cred = prepare_creds();
		// Starts out set, so a row that ends with no capabilities shows that the call cleared it
		// and did not merely leave it alone.
		bprm.cap_effective = 1;
		// Discards whatever was logged before, so the comparison below sees the output of this one
		// call.
		host_log_take();
		EXPECT_EQ(cap_bprm_set_creds(&bprm), r.result);
		EXPECT_TRUE(same(bprm.cred->cap_permitted, r.permitted)) << std::hex << bprm.cred->cap_permitted.cap[0];
		// The flag is expected exactly when the call succeeds and grants something. This simple
		// form holds because the rows that grant capabilities all carry the effective flag.
		EXPECT_EQ(bprm.cap_effective, r.result == 0 && !cap_isclear(r.permitted));
		if (r.result == 0) {
			EXPECT_TRUE(same(bprm.cred->cap_effective, r.permitted));
		}
		// The -22 in the text is -EINVAL, which the three rows expecting a notice also return.
		EXPECT_EQ(host_log_take(),
			  r.notice ? "<5>get_file_caps: get_vfs_caps_from_disk returned -22 for /bin/prog\n" : "");
		abort_creds(bprm.cred);
	}

	// Set-uid root with effective file capabilities, run by a user: only the
	// file's capabilities, and one warning per boot.
	prog_attr = attr_bytes({rev2_eff, raw, 0, 0, 0});
	prog_attr_error = 0;
	mnt.mnt_flags = 0;
	host_log_take();
	// The same exec is done twice but the log is read once afterwards, so a repeated warning would
	// show up as a second line and fail the comparison.
	for (int run = 0; run < 2; run++) {
		set_current(1000, 1000, 1000, 1000, CAP_EMPTY_SET, 0);
		binprm b{};
		b.file = &f;
		b.filename = "/bin/suidprog";
		b.cred = prepare_creds();
		b.cred->euid = 0;
		EXPECT_EQ(cap_bprm_set_creds(&b), 0);
		// An effective uid of 0 would otherwise bring the full set. Here the file's own set must
		// win, while the saved uid still becomes 0.
		EXPECT_TRUE(same(b.cred->cap_permitted, caps(raw)));
		EXPECT_TRUE(same(b.cred->cap_effective, caps(raw)));
		EXPECT_EQ(b.cred->suid, 0u);
		abort_creds(b.cred);
	}
	EXPECT_EQ(host_log_take(), "<6>warning: `/bin/suidprog' has both setuid-root and effective capabilities. "
				   "Therefore not raising all capabilities.\n");

	// Booted with file capabilities off, the attribute is not even read.
	ASSERT_EQ(host_run_setup("no_file_caps", ""), 1);
	EXPECT_EQ(file_caps_enabled, 0);
	set_current(1000, 1000, 1000, 1000, CAP_EMPTY_SET, 0);
	// A revision 2 header in 12 bytes, which gave -EINVAL in the table above. Success here shows
	// the value is no longer looked at.
	prog_attr = attr_bytes({rev2_eff, raw, 0});
	prog_attr_error = 0;
	mnt.mnt_flags = 0;
	binprm bprm{};
	bprm.file = &f;
	bprm.filename = "/bin/prog";
	bprm.cred = prepare_creds();
	EXPECT_EQ(cap_bprm_set_creds(&bprm), 0);
	EXPECT_TRUE(cap_isclear(bprm.cred->cap_permitted));
	EXPECT_FALSE(bprm.cap_effective);
	abort_creds(bprm.cred);
	// The flag is global and TearDown does not touch it, so later tests would run without file
	// capabilities if it stayed 0.
	file_caps_enabled = 1;
}

// Changing user ids: what happens to the capability sets.
TEST_F(Cred, FixSetuid)
{
	struct row {
		const char *what;
		ids from, to;
		// Which call made the change. It selects the rule: the ID, RE and RES kinds look at the
		// real, effective and saved uids, whereas the FS kind looks at fsuid alone.
		int kind;
		unsigned securebits;
		kernel_cap_t permitted, effective;
	} rows[] = {
		{"root to 1000 drops everything", {0, 0, 0, 0}, {1000, 1000, 1000, 1000}, LSM_SETID_ID, 0, CAP_EMPTY_SET,
		 CAP_EMPTY_SET},
		{"keep-caps keeps permitted only", {0, 0, 0, 0}, {1000, 1000, 1000, 1000}, LSM_SETID_ID,
		 issecure_mask(SECURE_KEEP_CAPS), CAP_FULL_SET, CAP_EMPTY_SET},
		{"saved uid 0 kept: effective only", {0, 0, 0, 0}, {1000, 1000, 0, 1000}, LSM_SETID_RES, 0, CAP_FULL_SET,
		 CAP_EMPTY_SET},
		{"back to euid 0 regains effective", {1000, 1000, 0, 1000}, {1000, 0, 0, 0}, LSM_SETID_RE, 0, CAP_FULL_SET,
		 CAP_FULL_SET},
		{"no-fixup leaves the sets", {0, 0, 0, 0}, {1000, 1000, 1000, 1000}, LSM_SETID_ID,
		 issecure_mask(SECURE_NO_SETUID_FIXUP), CAP_FULL_SET, CAP_FULL_SET},
		{"fsuid 0 to 1000 drops the file-system set", {0, 0, 0, 0}, {0, 0, 0, 1000}, LSM_SETID_FS, 0, CAP_FULL_SET,
		 cap_drop(CAP_FULL_SET, __cap_fs_set)},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		// Permitted starts full even for a nonzero euid. The "back to euid 0" row needs this: its
		// effective set starts empty and must be refilled from permitted when euid goes from 1000
		// to 0.
		set_current(r.from.uid, r.from.euid, r.from.suid, r.from.fsuid, CAP_FULL_SET, r.securebits);
		cred *n = prepare_creds();
		n->uid = r.to.uid;
		n->euid = r.to.euid;
		n->suid = r.to.suid;
		n->fsuid = r.to.fsuid;
		if (r.from.euid != 0)
			n->cap_effective = CAP_EMPTY_SET;
		// Leaving uid 0 in all three ids clears permitted and effective, unless keep-caps saves
		// permitted. Leaving it in euid alone clears effective. Moving fsuid from 0 to 1000 takes
		// just the file-system capabilities out of effective.
		EXPECT_EQ(cap_task_fix_setuid(n, init_task.cred, r.kind), 0);
		EXPECT_TRUE(same(n->cap_permitted, r.permitted)) << std::hex << n->cap_permitted.cap[0];
		EXPECT_TRUE(same(n->cap_effective, r.effective)) << std::hex << n->cap_effective.cap[0];
		abort_creds(n);
	}
	cred *n = prepare_creds();
	// The value 3 equals none of the kinds used in the table and must be refused, not treated as a
	// mixture of them.
	EXPECT_EQ(cap_task_fix_setuid(n, init_task.cred, 3), -EINVAL);
	abort_creds(n);
}

TEST_F(Cred, CapsetRules)
{
	// Old: permitted {0,1}, inheritable {}, bounding {0,1,2}; no CAP_SETPCAP.
	struct row {
		// Effective, inheritable, permitted, in the order cap_capset takes them. In the second row
		// the request 7 against the old permitted 3 leaves 7 & ~3 = 4, a capability the caller
		// never had, so it fails although the bounding set contains it.
		kernel_cap_t e, i, p;
		int result;
	} rows[] = {
		{caps(1), caps(0), caps(3), 0},
		{caps(4), caps(0), caps(7), -EPERM},	/* permitted grows */
		{caps(2), caps(0), caps(1), -EPERM},	/* effective outside permitted */
		{caps(0), caps(3), caps(3), 0},		/* inheritable within old permitted */
		{caps(0), caps(4), caps(3), -EPERM},	/* inheritable beyond permitted, no SETPCAP */
	};
	for (const row &r : rows) {
		set_current(1000, 1000, 1000, 1000, caps(3), 0);
		// The installed record is edited in place because set_current gives a nonzero euid an
		// empty effective set and a full bounding set. The edits come before prepare_creds so that
		// the new record is copied from them.
		cred *old = const_cast<cred *>(init_task.cred);
		old->cap_bset = caps(7);
		old->cap_effective = caps(3);
		cred *n = prepare_creds();
		EXPECT_EQ(cap_capset(n, old, &r.e, &r.i, &r.p), r.result);
		abort_creds(n);
	}
}

TEST_F(Cred, PrctlCapabilityOptions)
{
	// From here on the calls build on each other: the dropped capability, keep-caps and then its
	// lock stay in the current credentials, so the order of the lines matters.
	set_current(0, 0, 0, 0, CAP_FULL_SET, 0);
	// 33 is the highest capability number accepted and 34 the first one refused, so the two lines
	// pin both sides of the bound.
	EXPECT_EQ(sys_prctl(PR_CAPBSET_READ, 34, 0, 0, 0), -EINVAL);
	EXPECT_EQ(sys_prctl(PR_CAPBSET_READ, 33, 0, 0, 0), 1);
	EXPECT_EQ(sys_prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0), 0);
	EXPECT_EQ(sys_prctl(PR_CAPBSET_READ, CAP_SYS_ADMIN, 0, 0, 0), 0);
	EXPECT_EQ(sys_prctl(PR_SET_SECUREBITS, 0x40, 0, 0, 0), -EPERM);
	EXPECT_EQ(sys_prctl(PR_SET_KEEPCAPS, 2, 0, 0, 0), -EINVAL);
	EXPECT_EQ(sys_prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0), 0);
	EXPECT_EQ(sys_prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0), 1);
	// Locking keep-caps: it may no longer change.
	unsigned locked = issecure_mask(SECURE_KEEP_CAPS) | issecure_mask(SECURE_KEEP_CAPS_LOCKED);
	EXPECT_EQ(sys_prctl(PR_SET_SECUREBITS, locked, 0, 0, 0), 0);
	EXPECT_EQ(sys_prctl(PR_GET_SECUREBITS, 0, 0, 0, 0), (long)locked);
	EXPECT_EQ(sys_prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0), -EPERM);
	// The request keeps the lock bit but would clear keep-caps. Rewriting the whole word must not
	// get round the lock that has just stopped PR_SET_KEEPCAPS.
	EXPECT_EQ(sys_prctl(PR_SET_SECUREBITS, issecure_mask(SECURE_KEEP_CAPS_LOCKED), 0, 0, 0), -EPERM);
	// 64 is the last signal number accepted and 65 the first refused.
	EXPECT_EQ(sys_prctl(PR_SET_PDEATHSIG, 64, 0, 0, 0), 0);
	EXPECT_EQ(sys_prctl(PR_SET_PDEATHSIG, 65, 0, 0, 0), -EINVAL);
	EXPECT_EQ(sys_prctl(5, 0, 0, 0, 0), -EINVAL);
}

// The set-id calls by an unprivileged and a privileged caller.
TEST_F(Cred, SetIdRules)
{
	const uid_t U = ID_UNCHANGED_FOR_TEST;
	struct row {
		const char *what;
		ids start;
		bool root_caps;
		int call;	/* 0 setuid(a), 1 setreuid(a, b), 2 setresuid(a, b, c), 3 setfsuid(a) */
		uid_t a, b, c;
		// setfsuid returns the previous fsuid whether or not it changed anything. Its three rows
		// therefore all expect 1001, and a refusal can be told from a success only by the ids
		// afterwards.
		long result;
		ids after;
	} rows[] = {
		{"setuid(getuid()) keeps suid", {1000, 1001, 1002, 1001}, false, 0, 1000, 0, 0, 0, {1000, 1000, 1002, 1000}},
		{"setuid to the saved uid", {1000, 1001, 1002, 1001}, false, 0, 1002, 0, 0, 0, {1000, 1002, 1002, 1002}},
		{"setuid to a stranger", {1000, 1001, 1002, 1001}, false, 0, 7, 0, 0, -EPERM, {1000, 1001, 1002, 1001}},
		{"root setuid sets all", {0, 0, 0, 0}, true, 0, 1000, 0, 0, 0, {1000, 1000, 1000, 1000}},
		{"setreuid(-1,-1) resets fsuid", {1000, 1001, 1002, 5}, false, 1, U, U, 0, 0, {1000, 1001, 1002, 1001}},
		{"setreuid swaps real and effective", {1000, 1001, 1001, 1001}, false, 1, 1001, 1000, 0, 0,
		 {1001, 1000, 1000, 1000}},
		{"setreuid euid to stranger", {1000, 1001, 1002, 1001}, false, 1, U, 9, 0, -EPERM, {1000, 1001, 1002, 1001}},
		{"setresuid among own ids", {1000, 1001, 1002, 1001}, false, 2, 1002, 1000, 1001, 0, {1002, 1000, 1001, 1000}},
		{"setresuid to a stranger", {1000, 1001, 1002, 1001}, false, 2, U, U, 3, -EPERM, {1000, 1001, 1002, 1001}},
		{"setfsuid(-1) only reports", {1000, 1001, 1002, 1001}, false, 3, U, 0, 0, 1001, {1000, 1001, 1002, 1001}},
		{"setfsuid to own uid", {1000, 1001, 1002, 1001}, false, 3, 1000, 0, 0, 1001, {1000, 1001, 1002, 1000}},
		{"setfsuid to a stranger", {1000, 1001, 1002, 1001}, false, 3, 4, 0, 0, 1001, {1000, 1001, 1002, 1001}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		// The ids are installed directly, so a row may start from a mix such as fsuid 5 beside
		// euid 1001, which setreuid(-1,-1) must bring back to 1001.
		set_current(r.start.uid, r.start.euid, r.start.suid, r.start.fsuid,
			    r.root_caps ? CAP_FULL_SET : CAP_EMPTY_SET, 0);
		long ret = 0;
		int uid_before = uid_events, gid_before = gid_events;
		switch (r.call) {
		case 0: ret = sys_setuid(r.a); break;
		case 1: ret = sys_setreuid(r.a, r.b); break;
		case 2: ret = sys_setresuid(r.a, r.b, r.c); break;
		case 3: ret = sys_setfsuid(r.a); break;
		}
		EXPECT_EQ(ret, r.result);
		ids got = now();
		EXPECT_EQ(got.uid, r.after.uid);
		EXPECT_EQ(got.euid, r.after.euid);
		EXPECT_EQ(got.suid, r.after.suid);
		EXPECT_EQ(got.fsuid, r.after.fsuid);
		// One user-id event exactly when an id changed; no group event.
		bool changed = r.start.uid != r.after.uid || r.start.euid != r.after.euid ||
			       r.start.suid != r.after.suid || r.start.fsuid != r.after.fsuid;
		// A refused call and one that leaves the ids as they were send nothing. The row that only
		// moves fsuid from 5 to 1001 still counts as one change.
		EXPECT_EQ(uid_events - uid_before, changed ? 1 : 0);
		EXPECT_EQ(gid_events, gid_before);
	}
}

// setresgid by an unprivileged and a privileged caller: the group ids
// follow the rules of setresuid over the group fields alone.
TEST_F(Cred, SetresgidRules)
{
	const gid_t U = ID_UNCHANGED_FOR_TEST;
	struct row {
		const char *what;
		bool root;
		// In the rows that succeed, fsgid ends equal to the new egid: 102, 100, unchanged gives an
		// fsgid of 100, and 7, 8, 9 gives 8.
		gid_t start[4]; /* gid, egid, sgid, fsgid */
		gid_t r, e, s;
		long result;
		gid_t after[4];
	} rows[] = {
		{"among own group ids", false, {100, 101, 102, 101}, 102, 100, U, 0, {102, 100, 102, 100}},
		{"saved to own effective", false, {100, 101, 102, 101}, U, U, 101, 0, {100, 101, 101, 101}},
		{"unchanged resets fsgid", false, {100, 101, 102, 5}, U, U, U, 0, {100, 101, 102, 101}},
		{"to a stranger", false, {100, 101, 102, 101}, U, U, 7, -EPERM, {100, 101, 102, 101}},
		{"to own uid, not a group id", false, {100, 101, 102, 101}, 1000, U, U, -EPERM, {100, 101, 102, 101}},
		{"privileged to anything", true, {100, 101, 102, 101}, 7, 8, 9, 0, {7, 8, 9, 8}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		uid_t u = r.root ? 0 : 1000;
		set_current(u, u, u, u, r.root ? CAP_FULL_SET : CAP_EMPTY_SET, 0);
		// set_current leaves the group ids at 0, so the row's starting values are written straight
		// into the installed record before the call.
		cred *c = const_cast<cred *>(init_task.cred);
		c->gid = r.start[0];
		c->egid = r.start[1];
		c->sgid = r.start[2];
		c->fsgid = r.start[3];
		int uid_before = uid_events;
		// In the "own uid" row the caller's uid is 1000 and it asks for gid 1000. Matching a user
		// id gives no right to a group id, so the answer is -EPERM.
		EXPECT_EQ(sys_setresgid(r.r, r.e, r.s), r.result);
		const cred *n = init_task.cred;
		EXPECT_EQ(n->gid, r.after[0]);
		EXPECT_EQ(n->egid, r.after[1]);
		EXPECT_EQ(n->sgid, r.after[2]);
		EXPECT_EQ(n->fsgid, r.after[3]);
		EXPECT_EQ(n->uid, u);
		EXPECT_EQ(n->euid, u);
		EXPECT_EQ(n->suid, u);
		EXPECT_EQ(n->fsuid, u);
		EXPECT_EQ(uid_events, uid_before);
	}
}

// A privileged switch to a user already at its process limit.
TEST_F(Cred, SetuidToUserAtProcessLimit)
{
	sig_.rlim[RLIMIT_NPROC] = {2, 2};
	// The lookup returns the shared record for that uid with a reference for the test. setresuid
	// finds the same record, so the count set here is the one it checks.
	user_struct *u = alloc_uid(&init_user_ns, 4242);
	atomic_set(&u->processes, 2);
	// The count has reached the limit, 2 against 2, so the switch is refused even for root. The
	// ids must be untouched, and the second attempt, at 1 against 2, again starts as root.
	EXPECT_EQ(sys_setresuid(4242, 4242, 4242), -EAGAIN);
	EXPECT_EQ(now().uid, 0u);
	atomic_set(&u->processes, 1);
	EXPECT_EQ(sys_setresuid(4242, 4242, 4242), 0);
	EXPECT_EQ(now().uid, 4242u);
	free_uid(u);
}

// A thread of a process without a thread keyring shares the record; a new
// process gets a copy with a process keyring record of its own. Either
// counts once more among the user's processes, and a change of user moves
// the count from the old user to the new.
TEST_F(Cred, ForkSharesOrCopiesAndCountsProcesses)
{
	const cred *parent = init_task.cred;
	user_struct *root = parent->user;
	// Earlier tests may have left other numbers behind, so the checks below are relative to these
	// starting values.
	const int procs = atomic_read(&root->processes), usage = atomic_read(&parent->usage);
	static task_struct child;

	// A raw copy, like the one a fork starts from: the child holds the parent's credential
	// pointers without owning references until copy_creds runs.
	std::memcpy((void *)&child, (const void *)&init_task, sizeof(child));
	ASSERT_EQ(copy_creds(&child, CLONE_THREAD), 0);
	EXPECT_EQ(child.cred, parent);
	EXPECT_EQ(child.real_cred, parent);
	// The thread takes two references on the shared record, one for cred and one for real_cred,
	// and exit_creds gives both back.
	EXPECT_EQ(atomic_read(&parent->usage), usage + 2);
	EXPECT_EQ(atomic_read(&root->processes), procs + 1);
	exit_creds(&child);
	atomic_dec(&root->processes);	/* as the task's release does */
	EXPECT_EQ(atomic_read(&parent->usage), usage);

	std::memcpy((void *)&child, (const void *)&init_task, sizeof(child));
	ASSERT_EQ(copy_creds(&child, 0), 0);
	EXPECT_NE(child.cred, parent);
	EXPECT_EQ(child.real_cred, child.cred);
	EXPECT_EQ(atomic_read(&child.cred->usage), 2);
	EXPECT_EQ(child.cred->uid, parent->uid);
	EXPECT_EQ(child.cred->user, root);
	EXPECT_NE(child.cred->tgcred, parent->tgcred);
	EXPECT_EQ(atomic_read(&parent->usage), usage);
	EXPECT_EQ(atomic_read(&root->processes), procs + 1);
	// This drops the child's own record but leaves the user's process count alone, which is why
	// the count is lowered by hand on the next line.
	exit_creds(&child);
	atomic_dec(&root->processes);

	user_struct *other = alloc_uid(&init_user_ns, 4343);
	ASSERT_NE(other, nullptr);
	const int other_procs = atomic_read(&other->processes);
	cred *n = prepare_creds();
	ASSERT_NE(n, nullptr);
	// The prepared copy holds a reference on the old user, which has to be given back before the
	// pointer is overwritten. The reference from alloc_uid then passes to the record, so the test
	// does not free other itself.
	free_uid(n->user);
	n->user = other;	/* the lookup's reference */
	n->uid = 4343;
	EXPECT_EQ(commit_creds(n), 0);
	EXPECT_EQ(init_task.real_cred, n);
	EXPECT_EQ(atomic_read(&other->processes), other_procs + 1);
	EXPECT_EQ(atomic_read(&root->processes), procs - 1);
	// Undoes the move by hand. TearDown swaps the credentials without commit_creds, so the counts
	// would otherwise stay shifted for later tests.
	atomic_inc(&root->processes);
	atomic_dec(&other->processes);
}

TEST_F(Cred, SixteenBitForms)
{
	set_current(100000, 100000, 100000, 100000, CAP_EMPTY_SET, 0);
	// 100000 does not fit in 16 bits, so the overflow id 65534 is reported. Plain truncation would
	// give 34464, which could be some other user's id.
	EXPECT_EQ(sys_getuid16(), 65534);
	set_current(0, 0, 0, 0, CAP_FULL_SET, 0);
	EXPECT_EQ(sys_setuid16(300), 0);
	EXPECT_EQ(sys_getuid16(), 300);
}

TEST_F(Cred, GroupLists)
{
	// One more than a 4096-byte block can hold at four bytes per id, 1024, so the list needs a
	// second block and the sort and search below must cross the boundary.
	group_info *gi = groups_alloc(1025);
	ASSERT_NE(gi, nullptr);
	EXPECT_EQ(gi->nblocks, 2);
	// Fills the list in falling order, from 5000 down to 5000 - 3 * 1024 = 1928, which the sort
	// has to reverse. The step of 3 keeps the ids distinct, so strict order can be checked, and
	// leaves gaps such as 4999 for the failed search.
	for (int i = 0; i < 1025; i++)
		GROUP_AT(gi, i) = (gid_t)(5000 - 3 * i);
	groups_sort(gi);
	for (int i = 1; i < 1025; i++)
		ASSERT_LT(GROUP_AT(gi, i - 1), GROUP_AT(gi, i));
	// The lowest and the highest id sit at the two ends of the sorted list, where a search with a
	// wrong bound would miss them. A null list contains nothing.
	EXPECT_TRUE(groups_search(gi, 5000 - 3 * 1024));
	EXPECT_TRUE(groups_search(gi, 5000));
	EXPECT_FALSE(groups_search(gi, 4999));
	EXPECT_FALSE(groups_search(nullptr, 5000));
	put_group_info(gi);

	// A size of 0 asks for the number of groups and writes nothing, so the null buffer is allowed.
	EXPECT_EQ(sys_getgroups(0, nullptr), 0);
	set_current(1000, 1000, 1000, 1000, CAP_EMPTY_SET, 0);
	gid_t one = 7;
	EXPECT_EQ(sys_setgroups(1, &one), -EPERM);
}

TEST_F(Cred, ResourceLimitChecks)
{
	struct row {
		unsigned resource;
		rlimit old, n;
		// Whether the caller may raise a hard limit. Even then the soft limit must not exceed the
		// hard one, and the file limit may reach the 2048 passed as nr_open but not pass it.
		// Lowering a soft limit, as in the first row, needs no privilege.
		bool can_raise;
		int result;
	} rows[] = {
		{RLIMIT_CPU, {10, 20}, {5, 20}, false, 0},
		{RLIMIT_CPU, {10, 20}, {30, 20}, true, -EINVAL},	/* soft above hard */
		{RLIMIT_CPU, {10, 20}, {10, 30}, false, -EPERM},	/* hard raised */
		{RLIMIT_CPU, {10, 20}, {10, 30}, true, 0},
		{RLIMIT_NOFILE, {1024, 1024}, {1024, 2048}, true, 0},
		{RLIMIT_NOFILE, {1024, 1024}, {1024, 4096}, true, -EPERM},	/* above nr_open */
		{RLIM_NLIMITS, {0, 0}, {0, 0}, true, -EINVAL},
	};
	for (const row &r : rows)
		EXPECT_EQ(rlimit_check(r.resource, &r.old, &r.n, r.can_raise, 2048), r.result) << r.resource;
}

TEST_F(Cred, CapableMarksPrivilegeUse)
{
	// The flag stays set on the global task once raised, so it is cleared first, and the refused
	// check has to come before the granted one.
	init_task.flags &= ~PF_SUPERPRIV;
	set_current(1000, 1000, 1000, 1000, CAP_EMPTY_SET, 0);
	EXPECT_EQ(capable(CAP_SYS_ADMIN), 0);
	EXPECT_FALSE(init_task.flags & PF_SUPERPRIV);
	set_current(0, 0, 0, 0, CAP_FULL_SET, 0);
	EXPECT_EQ(capable(CAP_SYS_ADMIN), 1);
	EXPECT_TRUE(init_task.flags & PF_SUPERPRIV);
}

// After start-up every slot of the active table holds a hook.
TEST_F(Cred, EverySlotFilled)
{
	// The table starts with the policy's name, padded to 16 bytes; what follows is read as an
	// array of pointers. The loop therefore depends on the structure holding nothing but hooks
	// after the name.
	void *const *slot = reinterpret_cast<void *const *>(reinterpret_cast<const char *>(security_ops) + 16);
	for (int i = 0; i < SECURITY_NR_SLOTS; i++)
		EXPECT_NE(slot[i], nullptr) << i;
	security_operations mine{};
	// Only one hook is supplied. Registration has to fill the rest, as the task_create check below
	// shows, or the next call through an empty slot would jump to null.
	mine.capable = [](task_struct *, const cred *, int, int) { return 0; };
	EXPECT_EQ(register_security(nullptr), -EINVAL);
	security_operations *keep = security_ops;
	EXPECT_EQ(register_security(&mine), 0);
	// A second registration is refused because the active table is no longer the default one.
	EXPECT_EQ(register_security(&mine), -EAGAIN);
	EXPECT_NE(mine.task_create, nullptr);
	// The registered table is a local variable, so the global pointer must be put back before the
	// function returns.
	security_ops = keep;
}

// "security=" keeps ten characters; without it the first policy to ask is
// the one enabled.
TEST_F(Cred, PolicyChoiceRules)
{
	const setup_option *opt = nullptr;
	// Finds the handler in the table of boot options, skipping early ones, so the test calls the
	// same function that start-up would.
	for (const setup_option *p = __start___setup; p < __stop___setup; p++)
		if (!p->early && !strcmp(p->str, "security="))
			opt = p;
	ASSERT_NE(opt, nullptr);
	struct row {
		const char *option; // null: not given
		const char *chosen; // what the option leaves
		// Names asked in order, with the expected answer. Ten characters are compared, so
		// "abcdefghijk" still matches the cut "abcdefghij", while "abcdefghix" differs in the
		// tenth and "abcdefghi" ends too soon. With no option, "alpha" asks first and takes the
		// choice, which then refuses "beta".
		std::vector<std::pair<const char *, int>> asks;
	} rows[] = {
		{"abcdefghijklmn", "abcdefghij", {{"abcdefghij", 1}, {"abcdefghijk", 1}, {"abcdefghix", 0}, {"abcdefghi", 0}}},
		{"short", "short", {{"other", 0}, {"short", 1}}},
		{nullptr, "", {{"alpha", 1}, {"beta", 0}, {"alpha", 1}}},
	};
	for (const row &r : rows) {
		// The choice outlasts a row, whether it came from the option or from the first name asked,
		// so it is cleared before each one.
		memset(chosen_lsm, 0, sizeof(chosen_lsm));
		if (r.option) {
			char buf[32];
			strcpy(buf, r.option);
			EXPECT_EQ(opt->setup_func(buf), 1);
		}
		EXPECT_STREQ(chosen_lsm, r.chosen);
		for (const auto &[name, answer] : r.asks) {
			// A name may fill the whole field, with no terminator.
			security_operations t{};
			memcpy(t.name, name, std::min(strlen(name), sizeof(t.name)));
			EXPECT_EQ(security_module_enable(&t), answer) << (r.option ? r.option : "none") << " " << name;
		}
	}
	memset(chosen_lsm, 0, sizeof(chosen_lsm));

	// Filling a table leaves the slots it already has.
	security_operations part{};
	// A hook of the policy's own must survive the filling, while the empty inode_mkdir slot beside
	// it receives the default.
	auto own_create = [](inode *, dentry *, int) { return -EACCES; };
	part.inode_create = own_create;
	security_fixup_ops(&part);
	EXPECT_EQ(part.inode_create, (decltype(part.inode_create))own_create);
	EXPECT_EQ(part.inode_mkdir, default_security_ops.inode_mkdir);
}

// Inodes the kernel keeps for itself bypass the policy: the dispatcher
// answers without asking the slot.
namespace {
// A global, because the hooks are plain function pointers and their lambdas can capture nothing.
int inode_calls;
} // namespace
TEST_F(Cred, PrivateInodesBypassThePolicy)
{
	security_operations *keep = security_ops;
	// A copy of the active table, so the hooks not replaced below stay valid.
	security_operations t = *keep;
	// The comma expression counts the call and then refuses, so a bypass shows both in the result
	// and in the count.
	t.inode_rename = [](inode *, dentry *, inode *, dentry *) { return inode_calls++, -EACCES; };
	t.inode_create = [](inode *, dentry *, int) { return inode_calls++, -EACCES; };
	t.inode_init_security = [](inode *, inode *, char **, void **, size_t *) { return inode_calls++, -EACCES; };
	t.d_instantiate = [](dentry *, inode *) { inode_calls++; };
	security_ops = &t;
	auto *plain = (inode *)calloc(1, sizeof(inode));
	auto *priv = (inode *)calloc(1, sizeof(inode));
	priv->i_flags = S_PRIVATE;
	auto *d_plain = (dentry *)calloc(1, sizeof(dentry));
	auto *d_priv = (dentry *)calloc(1, sizeof(dentry));
	// Its inode pointer stays null, as for a name that does not exist yet. The rename check must
	// look at the target's inode only when there is one.
	auto *d_neg = (dentry *)calloc(1, sizeof(dentry));
	d_plain->d_inode = plain;
	d_priv->d_inode = priv;
	struct {
		const char *what;
		std::function<int()> call;
		// Both values are needed. Instantiating returns nothing, so only the count shows whether
		// the hook ran, and a bypassed init_security answers -EOPNOTSUPP where the others answer
		// 0. A null inode is not private, so its hook is asked.
		int result, calls;
	} rows[] = {
		{"rename of a private inode", [&] { return security_inode_rename(plain, d_priv, plain, d_neg); }, 0, 0},
		{"rename over a private inode", [&] { return security_inode_rename(plain, d_plain, plain, d_priv); }, 0, 0},
		{"rename to a negative dentry", [&] { return security_inode_rename(plain, d_plain, plain, d_neg); }, -EACCES, 1},
		{"init_security of a private inode",
		 [&] { return security_inode_init_security(priv, plain, nullptr, nullptr, nullptr); }, -EOPNOTSUPP, 0},
		{"create in a private directory", [&] { return security_inode_create(priv, d_neg, 0); }, 0, 0},
		{"create in a plain directory", [&] { return security_inode_create(plain, d_neg, 0); }, -EACCES, 1},
		{"instantiate a private inode", [&] { return security_d_instantiate(d_neg, priv), 0; }, 0, 0},
		{"instantiate no inode", [&] { return security_d_instantiate(d_neg, nullptr), 0; }, 0, 1},
	};
	for (const auto &r : rows) {
		inode_calls = 0;
		EXPECT_EQ(r.call(), r.result) << r.what;
		EXPECT_EQ(inode_calls, r.calls) << r.what;
	}
	security_ops = keep;
	free(plain);
	free(priv);
	free(d_plain);
	free(d_priv);
	free(d_neg);
}

// A child copies the parent's record, with a replacement keyring the
// parent has waiting: the child must not keep (and later apply and drop) it,
// and a keyring left unapplied goes with the task's last put.
TEST_F(Cred, ReplacementKeyringAtForkAndFree)
{
	// Its single reference belongs to the parent's field. The raw copy below duplicates the
	// pointer without taking another, so copy_creds must clear the child's field and leave the
	// count at 1.
	cred *pending = prepare_creds();
	ASSERT_NE(pending, nullptr);
	init_task.replacement_session_keyring = pending;
	static task_struct child;
	std::memcpy((void *)&child, (const void *)&init_task, sizeof(child));
	ASSERT_EQ(copy_creds(&child, CLONE_THREAD), 0);
	EXPECT_EQ(child.replacement_session_keyring, nullptr);
	EXPECT_EQ(atomic_read(&pending->usage), 1);

	cred *unapplied = prepare_creds();
	ASSERT_NE(unapplied, nullptr);
	// The extra reference keeps the record alive after exit_creds drops the child's, so its count
	// can still be read: 2 before, 1 after.
	get_cred(unapplied);
	child.replacement_session_keyring = unapplied;
	exit_creds(&child);
	EXPECT_EQ(child.replacement_session_keyring, nullptr);
	EXPECT_EQ(atomic_read(&unapplied->usage), 1);
	put_cred(unapplied);
	// The field is cleared before the last put, so the global task does not keep a pointer to a
	// freed record.
	init_task.replacement_session_keyring = nullptr;
	put_cred(pending);
}

}  // namespace
