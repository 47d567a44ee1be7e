// Identity calls (user and group ids, supplementary groups, their 16-bit
// forms) and the small information calls: ids, names, uname, prctl,
// umask, getcpu, sysinfo. Every id change prepares a copy of the
// credentials, checks, changes the copy and commits it (or aborts).
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/fs_struct.h"
#include "vorix/mm.h"
#include "vorix/mm_types.h"
#include "vorix/pid.h"
#include "vorix/prctl.h"
#include "vorix/rwsem.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/signal.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"
#include "vorix/sysinfo.h"
#include "vorix/timekeeping.h"
#include "vorix/uaccess.h"
#include "vorix/nsproxy.h"
#include "vorix/utsname.h"
#include "vorix/perf_event.h"

// Changes and reports the caller's ids, and answers small queries about the task, its namespace
// and the machine. In the id setters, tests compare against the ids held before the call, new
// values go into the copy n, and once prepare_creds succeeds either commit_creds or abort_creds
// ends the life of n. The resuid and resgid calls share the template set_res_ids, and the 16-bit
// setters for single ids widen their arguments and call the full versions. Name calls go through
// utsname() and share uts_sem, while sys_prctl asks the security hook first and then works on the
// current task's own fields.
#define SI_LOAD_SHIFT 16

typedef u16 old_uid_t;
typedef u16 old_gid_t;

extern "C" {
uts_namespace init_uts_ns = {
	.kref = {ATOMIC_INIT(2)},
	.name = {UTS_SYSNAME, UTS_NODENAME, UTS_RELEASE, UTS_VERSION, UTS_MACHINE, UTS_DOMAINNAME},
};
// Guards the name fields of every namespace, since there is one semaphore and not one per
// uts_namespace. Readers copy to user space while holding it, which can fault and sleep, so a
// spinlock would not do here.
DECLARE_RWSEM(uts_sem);
void si_meminfo(sysinfo *val);
void si_swapinfo(sysinfo *val);
// Secure computing (kernel/task/seccomp.cc).
long prctl_set_seccomp(unsigned long mode);
}

// The caller's name namespace (the initial one for a task without a set).
extern "C" new_utsname *utsname(void)
{
	// Both a missing nsproxy and an nsproxy without a uts_ns fall back to init_uts_ns, so callers
	// can use the result without a null test. The pointer leads into shared data: hold uts_sem
	// while reading or writing through it.
	nsproxy *ns = current->nsproxy;
	return ns && ns->uts_ns ? &ns->uts_ns->name : &init_uts_ns.name;
}
extern "C" new_utsname *init_utsname(void) { return &init_uts_ns.name; }

// Stores exactly four bytes at a user address and passes on the result, 0 for success. The void
// pointer lets sys_prctl hand in a plain argument cast to an address.
static int put_u32(u32 v, void *p) { return __put_user_4(v, p); }

// The new real uid's user record; -EAGAIN when it is at its process limit.
static int set_user(cred *new_cred)
{
	// The caller must have put the new uid into new_cred->uid already, because the lookup goes by
	// that field. The reference gained here either ends up in new_cred->user or is dropped on the
	// limit path.
	user_struct *new_user = alloc_uid(current_user_ns(), new_cred->uid);
	if (!new_user)
		return -EAGAIN;
	// The count is compared with the caller's soft limit before this task is added: with a limit
	// of 100, a user at 99 processes is accepted and one at 100 is refused. root_user is exempt
	// whatever its count.
	if ((unsigned)atomic_read(&new_user->processes) >= current->signal->rlim[RLIMIT_NPROC].rlim_cur &&
	    new_user != &root_user) {
		free_uid(new_user);
		return -EAGAIN;
	}
	// The copy lets go of the record it held before taking the new one. Only the uncommitted copy
	// changes, so a later failure in the caller can still abort the whole switch.
	free_uid(new_cred->user);
	new_cred->user = new_user;
	return 0;
}

// All bits set, 4294967295 as a 32-bit id. The gid calls use the same constant, so it has to
// compare equal for both id types.
#define ID_UNCHANGED ((uid_t)-1)

// With CAP_SETUID all four uids change; without it only the effective and filesystem uids move,
// and only to the real or saved uid. For example, an unprivileged task with real 1000, effective
// 33 and saved 33 may call setuid(1000) and later setuid(33), because the saved uid stays 33 in
// between.
extern "C" long sys_setuid(uid_t uid)
{
	const cred *old = current_cred();
	cred *n = prepare_creds();
	if (!n)
		return -ENOMEM;
	// Any nonzero answer from the hook ends the call and becomes its result, before an id in the
	// copy is touched.
	long retval = security_task_setuid(uid, ID_UNCHANGED, ID_UNCHANGED, LSM_SETID_ID);
	if (retval)
		goto error;
	// Preset for the refusal branch below, which jumps to error without setting a value of its
	// own.
	retval = -EPERM;
	if (capable(CAP_SETUID)) {
		n->suid = n->uid = uid;
		// Setting the uid the task already has skips set_user, so it cannot fail on the process
		// limit.
		if (uid != old->uid) {
			retval = set_user(n);
			if (retval < 0)
				goto error;
		}
	} else if (uid != old->uid && uid != n->suid) {
		goto error;
	}
	n->fsuid = n->euid = uid;
	// Must run after all ids are in place and before the commit, since the hook is given the
	// finished copy next to the old credentials and can still refuse the change.
	retval = security_task_fix_setuid(n, old, LSM_SETID_ID);
	if (retval < 0)
		goto error;
	// The commit takes over n, so this path must not fall through to abort_creds.
	return commit_creds(n);
error:
	abort_creds(n);
	return retval;
}

// Either argument may be -1 to leave that id alone. Without CAP_SETUID the real uid may become the
// old real or effective uid, while the effective uid may also become the old saved one.
extern "C" long sys_setreuid(uid_t ruid, uid_t euid)
{
	const cred *old = current_cred();
	cred *n = prepare_creds();
	if (!n)
		return -ENOMEM;
	long retval = security_task_setuid(ruid, euid, ID_UNCHANGED, LSM_SETID_RE);
	if (retval)
		goto error;
	retval = -EPERM;
	if (ruid != ID_UNCHANGED) {
		// Written before the permission test. A refused value goes no further than the copy, which
		// the error path aborts.
		n->uid = ruid;
		if (old->uid != ruid && old->euid != ruid && !capable(CAP_SETUID))
			goto error;
	}
	if (euid != ID_UNCHANGED) {
		n->euid = euid;
		if (old->uid != euid && old->euid != euid && old->suid != euid && !capable(CAP_SETUID))
			goto error;
	}
	// Runs once both ids have passed their tests, so a call refused for its euid does not look up
	// a user record first.
	if (n->uid != old->uid) {
		retval = set_user(n);
		if (retval < 0)
			goto error;
	}
	// The saved uid follows the new effective uid when a real uid was given, or when the effective
	// uid moves away from the old real one. With real 1000, setreuid(-1, 1000) leaves the saved
	// uid alone, whereas setreuid(1000, -1) overwrites it. The step reads n->euid and so must come
	// after that is set.
	if (ruid != ID_UNCHANGED || (euid != ID_UNCHANGED && euid != old->uid))
		n->suid = n->euid;
	n->fsuid = n->euid;
	retval = security_task_fix_setuid(n, old, LSM_SETID_RE);
	if (retval < 0)
		goto error;
	return commit_creds(n);
error:
	abort_creds(n);
	return retval;
}

// What setresuid and setresgid change: the real, effective, saved and
// filesystem ids of one kind, the capability that lifts the rule that a
// new id must be one of the three old ones, and the hooks around them.
// Only a new real uid moves the task to another user record; only the
// uids go through the after-change hook.
struct uid_kind {
	// Pointers to members, so that set_res_ids can write old->*K::real and reach uid or gid with
	// the same code, resolved at compile time.
	static constexpr uid_t cred::*real = &cred::uid;
	static constexpr uid_t cred::*effective = &cred::euid;
	static constexpr uid_t cred::*saved = &cred::suid;
	static constexpr uid_t cred::*fs = &cred::fsuid;
	static constexpr int cap = CAP_SETUID;
	static int check(uid_t r, uid_t e, uid_t s) { return security_task_setuid(r, e, s, LSM_SETID_RES); }
	static int real_changed(cred *n) { return set_user(n); }
	static int fix(cred *n, const cred *old) { return security_task_fix_setuid(n, old, LSM_SETID_RES); }
};

// Must offer the same names as uid_kind, since the template uses them all. The two hooks that
// return 0 let set_res_ids run the same steps for gids without a special case.
struct gid_kind {
	static constexpr gid_t cred::*real = &cred::gid;
	static constexpr gid_t cred::*effective = &cred::egid;
	static constexpr gid_t cred::*saved = &cred::sgid;
	static constexpr gid_t cred::*fs = &cred::fsgid;
	static constexpr int cap = CAP_SETGID;
	static int check(gid_t r, gid_t e, gid_t s) { return security_task_setgid(r, e, s, LSM_SETID_RES); }
	static int real_changed(cred *) { return 0; }
	static int fix(cred *, const cred *) { return 0; }
};

// Does the work of setresuid and setresgid for the kind K. All three ids are tested before one is
// written, and an id given as -1 keeps its value.
template <class K> static long set_res_ids(u32 r, u32 e, u32 s)
{
	const cred *old = current_cred();
	cred *n = prepare_creds();
	if (!n)
		return -ENOMEM;
	long retval = K::check(r, e, s);
	if (retval)
		goto error;
	retval = -EPERM;
	if (!capable(K::cap)) {
		// Accepts -1 or one of the three old ids, in whatever position. With old ids real 1000,
		// effective 1000 and saved 0, the call (0, -1, 1000) passes without the capability, since
		// 0 and 1000 are both among them.
		auto ok = [old](u32 v) {
			return v == ID_UNCHANGED || v == old->*K::real || v == old->*K::effective || v == old->*K::saved;
		};
		if (!ok(r) || !ok(e) || !ok(s))
			goto error;
	}
	if (r != ID_UNCHANGED) {
		// Has to precede real_changed, because set_user reads the new uid from the copy.
		n->*K::real = r;
		if (r != old->*K::real) {
			retval = K::real_changed(n);
			if (retval < 0)
				goto error;
		}
	}
	if (e != ID_UNCHANGED)
		n->*K::effective = e;
	if (s != ID_UNCHANGED)
		n->*K::saved = s;
	// Follows the effective id even when e was -1, so a call with three times -1 still resets a
	// filesystem id that had been set apart.
	n->*K::fs = n->*K::effective;
	retval = K::fix(n, old);
	if (retval < 0)
		goto error;
	return commit_creds(n);
error:
	abort_creds(n);
	return retval;
}

extern "C" long sys_setresuid(uid_t ruid, uid_t euid, uid_t suid)
{
	return set_res_ids<uid_kind>(ruid, euid, suid);
}

// Returns the previous filesystem uid on success and on every failure, so the result does not tell
// whether the change took place. A caller can find out by a second call with -1, which changes
// nothing and returns the current value.
extern "C" long sys_setfsuid(uid_t uid)
{
	const cred *old = current_cred();
	uid_t old_fsuid = old->fsuid;
	cred *n = prepare_creds();
	if (!n)
		return old_fsuid;
	if (security_task_setuid(uid, ID_UNCHANGED, ID_UNCHANGED, LSM_SETID_FS) < 0)
		goto error;
	// -1 asks for the current id, also of a caller that may set any.
	if (uid == ID_UNCHANGED)
		goto error;
	if (uid == old->uid || uid == old->euid || uid == old->suid || uid == old->fsuid || capable(CAP_SETUID)) {
		// Asking for the id already in force drops the copy instead of committing an identical
		// one.
		if (uid != old_fsuid) {
			n->fsuid = uid;
			if (security_task_fix_setuid(n, old, LSM_SETID_FS) == 0) {
				(void)commit_creds(n);
				// Leaves before the error label, as the committed copy must not be aborted as
				// well.
				return old_fsuid;
			}
		}
	}
error:
	abort_creds(n);
	return old_fsuid;
}

// The gid counterpart of sys_setuid: the capability sets all four gids, otherwise the effective
// and filesystem gids may move to the old real or saved gid. There is no user record to switch and
// no after-change hook, so nothing can fail once the test has passed.
extern "C" long sys_setgid(gid_t gid)
{
	const cred *old = current_cred();
	cred *n = prepare_creds();
	if (!n)
		return -ENOMEM;
	long retval = security_task_setgid(gid, ID_UNCHANGED, ID_UNCHANGED, LSM_SETID_ID);
	if (retval)
		goto error;
	retval = -EPERM;
	if (capable(CAP_SETGID))
		n->gid = n->egid = n->sgid = n->fsgid = gid;
	else if (gid == old->gid || gid == old->sgid)
		n->egid = n->fsgid = gid;
	else
		goto error;
	return commit_creds(n);
error:
	abort_creds(n);
	return retval;
}

// Uses the rules of sys_setreuid for gids. The real gid may be taken from the old real or
// effective gid, the effective one also from the old saved gid, and CAP_SETGID lifts both rules.
extern "C" long sys_setregid(gid_t rgid, gid_t egid)
{
	const cred *old = current_cred();
	cred *n = prepare_creds();
	if (!n)
		return -ENOMEM;
	long retval = security_task_setgid(rgid, egid, ID_UNCHANGED, LSM_SETID_RE);
	if (retval)
		goto error;
	retval = -EPERM;
	if (rgid != ID_UNCHANGED) {
		if (old->gid == rgid || old->egid == rgid || capable(CAP_SETGID))
			n->gid = rgid;
		else
			goto error;
	}
	if (egid != ID_UNCHANGED) {
		if (old->gid == egid || old->egid == egid || old->sgid == egid || capable(CAP_SETGID))
			n->egid = egid;
		else
			goto error;
	}
	// Same rule as for uids: giving a real gid, or an effective gid that differs from the old real
	// one, replaces the saved gid by the new effective gid.
	if (rgid != ID_UNCHANGED || (egid != ID_UNCHANGED && egid != old->gid))
		n->sgid = n->egid;
	n->fsgid = n->egid;
	return commit_creds(n);
error:
	abort_creds(n);
	return retval;
}

extern "C" long sys_setresgid(gid_t rgid, gid_t egid, gid_t sgid)
{
	return set_res_ids<gid_kind>(rgid, egid, sgid);
}

// Like sys_setfsuid it returns the old id in every case, errors included, and commits only when
// the id really changes.
extern "C" long sys_setfsgid(gid_t gid)
{
	const cred *old = current_cred();
	gid_t old_fsgid = old->fsgid;
	cred *n = prepare_creds();
	if (!n)
		return old_fsgid;
	if (security_task_setgid(gid, ID_UNCHANGED, ID_UNCHANGED, LSM_SETID_FS) < 0)
		goto error;
	// Without this test a caller with CAP_SETGID would have -1 stored as its filesystem gid
	// instead of getting the current one back.
	if (gid == ID_UNCHANGED)
		goto error;
	if (gid == old->gid || gid == old->egid || gid == old->sgid || gid == old->fsgid || capable(CAP_SETGID)) {
		if (gid != old_fsgid) {
			n->fsgid = gid;
			(void)commit_creds(n);
			return old_fsgid;
		}
	}
error:
	abort_creds(n);
	return old_fsgid;
}

// Stops at the first store that fails and returns its error; values stored before that stay in the
// caller's memory.
extern "C" long sys_getresuid(uid_t *ruid, uid_t *euid, uid_t *suid)
{
	const cred *c = current_cred();
	int retval = put_u32(c->uid, ruid);
	if (!retval) {
		retval = put_u32(c->euid, euid);
		if (!retval)
			retval = put_u32(c->suid, suid);
	}
	return retval;
}

extern "C" long sys_getresgid(gid_t *rgid, gid_t *egid, gid_t *sgid)
{
	const cred *c = current_cred();
	int retval = put_u32(c->gid, rgid);
	if (!retval) {
		retval = put_u32(c->egid, egid);
		if (!retval)
			retval = put_u32(c->sgid, sgid);
	}
	return retval;
}

// Group lists move block by block (1024 gids per block).
static int groups_to_user(gid_t *grouplist, const group_info *gi)
{
	// Counts the gids still to copy. For 2500 gids in three blocks the rounds copy 1024, 1024 and
	// 452, so the tail of the last block is not sent to the user.
	unsigned count = (unsigned)gi->ngroups;
	for (int i = 0; i < gi->nblocks; i++) {
		unsigned cp = count < NGROUPS_PER_BLOCK ? count : NGROUPS_PER_BLOCK;
		if (copy_to_user(grouplist, gi->blocks[i], cp * sizeof(gid_t)))
			return -EFAULT;
		grouplist += NGROUPS_PER_BLOCK;
		count -= cp;
	}
	return 0;
}

// The group_info must already be allocated for the wanted count, since ngroups and nblocks steer
// the loop. A fault can leave it partly filled, so the caller has to discard it on error.
static int groups_from_user(group_info *gi, const gid_t *grouplist)
{
	unsigned count = (unsigned)gi->ngroups;
	for (int i = 0; i < gi->nblocks; i++) {
		unsigned cp = count < NGROUPS_PER_BLOCK ? count : NGROUPS_PER_BLOCK;
		if (copy_from_user(gi->blocks[i], grouplist, cp * sizeof(gid_t)))
			return -EFAULT;
		grouplist += NGROUPS_PER_BLOCK;
		count -= cp;
	}
	return 0;
}

extern "C" long sys_getgroups(int gidsetsize, gid_t *grouplist)
{
	const group_info *gi = current_cred()->group_info;
	if (gidsetsize < 0)
		return -EINVAL;
	int i = gi->ngroups;
	// A size of 0 asks for the count alone and leaves grouplist untouched. With any other size a
	// list that does not fit is refused whole, not cut short.
	if (gidsetsize) {
		if (i > gidsetsize)
			return -EINVAL;
		if (groups_to_user(grouplist, gi))
			return -EFAULT;
	}
	return i;
}

extern "C" long sys_setgroups(int gidsetsize, gid_t *grouplist)
{
	if (!capable(CAP_SETGID))
		return -EPERM;
	// The cast also catches negative sizes: -1 becomes 4294967295, far above the maximum.
	if ((unsigned)gidsetsize > NGROUPS_MAX)
		return -EINVAL;
	group_info *gi = groups_alloc(gidsetsize);
	if (!gi)
		return -ENOMEM;
	long retval = groups_from_user(gi, grouplist);
	if (retval) {
		put_group_info(gi);
		return retval;
	}
	retval = set_current_groups(gi);
	// Drops this call's own reference whether or not the groups were installed, hence no separate
	// error path.
	put_group_info(gi);
	return retval;
}

// The 16-bit forms: 0xffff means "unchanged"; a wide id reads as the overflow id.
static inline uid_t low2highuid(old_uid_t u) { return u == (old_uid_t)-1 ? (uid_t)-1 : (uid_t)u; }
// Without the special case 0xffff would widen to 65535, an ordinary gid, and the full calls would
// not see it as "unchanged".
static inline gid_t low2highgid(old_gid_t g) { return g == (old_gid_t)-1 ? (gid_t)-1 : (gid_t)g; }
// Tests the upper 16 bits instead of cutting them off: 70000 would otherwise show up as 4464,
// another user's id. An id such as 1000 passes through as it is.
static inline old_uid_t high2lowuid(uid_t u) { return (u & ~0xffffU) ? (old_uid_t)overflowuid : (old_uid_t)u; }
static inline old_gid_t high2lowgid(gid_t g) { return (g & ~0xffffU) ? (old_gid_t)overflowgid : (old_gid_t)g; }
static int put_u16(u16 v, void *p) { return __put_user_2(v, p); }

extern "C" {
long sys_setuid16(old_uid_t uid) { return sys_setuid(low2highuid(uid)); }
long sys_setgid16(old_gid_t gid) { return sys_setgid(low2highgid(gid)); }
long sys_setreuid16(old_uid_t r, old_uid_t e) { return sys_setreuid(low2highuid(r), low2highuid(e)); }
long sys_setregid16(old_gid_t r, old_gid_t e) { return sys_setregid(low2highgid(r), low2highgid(e)); }
long sys_setresuid16(old_uid_t r, old_uid_t e, old_uid_t s)
{
	return sys_setresuid(low2highuid(r), low2highuid(e), low2highuid(s));
}
long sys_setresgid16(old_gid_t r, old_gid_t e, old_gid_t s)
{
	return sys_setresgid(low2highgid(r), low2highgid(e), low2highgid(s));
}
long sys_setfsuid16(old_uid_t uid) { return sys_setfsuid(low2highuid(uid)); }
long sys_setfsgid16(old_gid_t gid) { return sys_setfsgid(low2highgid(gid)); }
long sys_getuid16(void) { return high2lowuid(current_uid()); }
long sys_geteuid16(void) { return high2lowuid(current_euid()); }
long sys_getgid16(void) { return high2lowgid(current_gid()); }
long sys_getegid16(void) { return high2lowgid(current_egid()); }
long sys_getresuid16(old_uid_t *r, old_uid_t *e, old_uid_t *s)
{
	const cred *c = current_cred();
	int retval = put_u16(high2lowuid(c->uid), r);
	if (!retval) {
		retval = put_u16(high2lowuid(c->euid), e);
		if (!retval)
			retval = put_u16(high2lowuid(c->suid), s);
	}
	return retval;
}
long sys_getresgid16(old_gid_t *r, old_gid_t *e, old_gid_t *s)
{
	const cred *c = current_cred();
	int retval = put_u16(high2lowgid(c->gid), r);
	if (!retval) {
		retval = put_u16(high2lowgid(c->egid), e);
		if (!retval)
			retval = put_u16(high2lowgid(c->sgid), s);
	}
	return retval;
}
// Converts gid by gid, because the user's array has two-byte elements and the block copy of
// sys_getgroups moves four-byte ones. A fault midway leaves the earlier elements written.
long sys_getgroups16(int gidsetsize, old_gid_t *grouplist)
{
	const group_info *gi = current_cred()->group_info;
	if (gidsetsize < 0)
		return -EINVAL;
	int n = gi->ngroups;
	if (gidsetsize) {
		if (n > gidsetsize)
			return -EINVAL;
		for (int i = 0; i < n; i++)
			if (put_u16(high2lowgid(GROUP_AT(gi, i)), grouplist + i))
				return -EFAULT;
	}
	return n;
}
long sys_setgroups16(int gidsetsize, old_gid_t *grouplist)
{
	if (!capable(CAP_SETGID))
		return -EPERM;
	if ((unsigned)gidsetsize > NGROUPS_MAX)
		return -EINVAL;
	group_info *gi = groups_alloc(gidsetsize);
	if (!gi)
		return -ENOMEM;
	for (int i = 0; i < gidsetsize; i++) {
		unsigned long v;
		// The fetch stores into an unsigned long, so the value is cut back to 16 bits before it is
		// widened as a gid. On a fault the half-filled list is released here, before it could be
		// installed.
		if (__get_user_2(grouplist + i, &v)) {
			put_group_info(gi);
			return -EFAULT;
		}
		GROUP_AT(gi, i) = low2highgid((old_gid_t)v);
	}
	long retval = set_current_groups(gi);
	put_group_info(gi);
	return retval;
}
}

// Ids of the caller.
extern "C" {
// task_tgid_nr_ns(current, task_active_pid_ns(current)) without the two
// calls: the most frequent id request.
long sys_getpid(void)
{
	// The caller's own pid decides the namespace, the thread group leader's pid supplies the
	// number. If either is missing the answer is 0.
	const pid *self = current->pids[PIDTYPE_PID].pid;
	const pid *tg = current->group_leader->pids[PIDTYPE_PID].pid;
	if (!self || !tg)
		return 0;
	// Every pid has a number in the first namespace, the same one for all.
	if (likely(self->level == 0))
		return tg->numbers[0].nr;
	// The entry at the pid's own level belongs to its innermost namespace, the one the caller
	// lives in.
	const upid *ns = &self->numbers[self->level];
	// The leader's numbers array reaches only up to its own level, so the level test must come
	// before the array is indexed. The namespaces are compared too, since two pids of equal depth
	// can belong to different ones.
	if (self->level > tg->level || tg->numbers[self->level].ns != ns->ns)
		return 0;
	return tg->numbers[self->level].nr;
}
long sys_gettid(void) { return task_pid_vnr(current); }
long sys_getppid(void)
{
	// Keeps the parent's task structure from being freed between fetching the pointer and reading
	// its number, should the parent exit or be replaced meanwhile.
	rcu_read_lock();
	long pid = task_tgid_nr_ns(task_real_parent_rcu(current), task_active_pid_ns(current));
	rcu_read_unlock();
	return pid;
}
long sys_getuid(void) { return current_uid(); }
long sys_geteuid(void) { return current_euid(); }
long sys_getgid(void) { return current_gid(); }
long sys_getegid(void) { return current_egid(); }
}

// Names.
extern "C" long sys_newuname(new_utsname *name)
{
	// Held over the whole copy, so that a rename cannot give the caller half of an old name and
	// half of a new one.
	down_read(&uts_sem);
	long err = copy_to_user(name, utsname(), sizeof(*name)) ? -EFAULT : 0;
	up_read(&uts_sem);
	return err;
}

// A task of the 32-bit personality (8) sees its machine as i686.
extern "C" long sys_uname(new_utsname *name)
{
	long err = sys_newuname(name);
	// Overwrites the start of the machine field that sys_newuname has just filled. The five bytes
	// are the four letters and the terminating zero, which hides whatever follows in the field.
	if (!err && (current->personality & 0xff) == 8 && copy_to_user(name->machine, "i686", 5))
		err = -EFAULT;
	return err;
}

// Shared by host and domain name. The clearing step takes its size from nodename for both, so the
// two fields must stay equally long.
static long set_name_field(char *field, char *name, int len)
{
	char tmp[__NEW_UTS_LEN];
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if ((unsigned)len > __NEW_UTS_LEN)
		return -EINVAL;
	down_write(&uts_sem);
	long errno = -EFAULT;
	// Goes through tmp so that a fault partway leaves the old name whole.
	if (!copy_from_user(tmp, name, (unsigned long)len)) {
		memcpy(field, tmp, (size_t)len);
		// The user's name comes with a length and no terminator. Changing "server" to "box" with
		// length 3 would read "boxver" without this clearing.
		memset(field + len, 0, sizeof(utsname()->nodename) - (size_t)len);
		errno = 0;
	}
	up_write(&uts_sem);
	return errno;
}

extern "C" long sys_sethostname(char *name, int len) { return set_name_field(utsname()->nodename, name, len); }
extern "C" long sys_setdomainname(char *name, int len) { return set_name_field(utsname()->domainname, name, len); }

extern "C" long sys_gethostname(char *name, int len)
{
	if (len < 0)
		return -EINVAL;
	down_read(&uts_sem);
	// Counts the terminating zero. If the buffer is shorter the name is cut and unterminated, yet
	// the call succeeds: "server" with len 4 gives the four bytes "serv".
	int i = (int)strlen(utsname()->nodename) + 1;
	if (i > len)
		i = len;
	long errno = copy_to_user(name, utsname()->nodename, (unsigned long)i) ? -EFAULT : 0;
	up_read(&uts_sem);
	return errno;
}

extern "C" long sys_umask(int mask)
{
	fs_struct *fs = current_fs();
	if (!fs)
		return -ENOSYS;
	// Keeps the nine permission bits and swaps in one atomic step, so that tasks sharing this
	// fs_struct cannot both get the same old mask back for two different changes.
	return __atomic_exchange_n(&fs->umask, mask & 0777, __ATOMIC_SEQ_CST);
}

extern "C" long sys_getcpu(unsigned *cpup, unsigned *nodep, void *unused)
{
	int err = 0;
	// A snapshot: the task may move to another processor before the caller looks at it. Either
	// pointer may be null to skip that value, and the node is reported as 0.
	int cpu = raw_smp_processor_id();
	if (cpup)
		err |= put_u32((u32)cpu, cpup);
	if (nodep)
		err |= put_u32(0, nodep);
	return err ? -EFAULT : 0;
}

extern "C" int do_sysinfo(sysinfo *info)
{
	timespec tp;
	// Clears padding and unset fields as well, since sys_sysinfo copies the whole structure from
	// the kernel stack to the user.
	memset(info, 0, sizeof(*info));
	ktime_get_ts(&tp);
	monotonic_to_bootbased(&tp);
	// Rounds a started second up: 12 s and 1 ns count as 13.
	info->uptime = tp.tv_sec + (tp.tv_nsec ? 1 : 0);
	get_avenrun(info->loads, 0, SI_LOAD_SHIFT - 11);
	info->procs = (unsigned short)nr_threads;
	si_meminfo(info);
	si_swapinfo(info);

	// Report bytes (unit 1) unless the figures would overflow.
	unsigned long mem_total = info->totalram + info->totalswap;
	// An unsigned sum smaller than one of its parts has wrapped. The figures then stay in the
	// larger unit, and the caller has to multiply by mem_unit.
	if (mem_total < info->totalram || mem_total < info->totalswap)
		return 0;
	int bitcount = 0;
	unsigned int mem_unit = info->mem_unit;
	// Finds the shift for the unit while doubling the total to see whether it still fits. A unit
	// of 4096 takes 12 rounds, so 1000 units become 4096000 bytes. This relies on the unit being a
	// power of two; a unit of 0 or 1 gives a shift of 0.
	while (mem_unit > 1) {
		bitcount++;
		mem_unit >>= 1;
		unsigned long sav_total = mem_total;
		mem_total <<= 1;
		if (mem_total < sav_total)
			return 0;
	}
	info->mem_unit = 1;
	info->totalram <<= bitcount;
	info->freeram <<= bitcount;
	info->sharedram <<= bitcount;
	info->bufferram <<= bitcount;
	info->totalswap <<= bitcount;
	info->freeswap <<= bitcount;
	info->totalhigh <<= bitcount;
	info->freehigh <<= bitcount;
	return 0;
}

extern "C" long sys_sysinfo(sysinfo *info)
{
	sysinfo val;
	do_sysinfo(&val);
	return copy_to_user(info, &val, sizeof(val)) ? -EFAULT : 0;
}

extern "C" long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
			  unsigned long arg5)
{
	task_struct *me = current;
	mm_struct *mm = current_mm();
	char comm[TASK_COMM_LEN];
	// The hook answers -ENOSYS when the option is not its business. Any other value, 0 included,
	// is the final result and skips the switch.
	long error = security_task_prctl(option, arg2, arg3, arg4, arg5);
	if (error != -ENOSYS)
		return error;

	error = 0;
	switch (option) {
	case PR_SET_PDEATHSIG:
		if (!valid_signal(arg2))
			return -EINVAL;
		me->pdeath_signal = (int)arg2;
		break;
	case PR_GET_PDEATHSIG:
		error = put_u32((u32)me->pdeath_signal, (void *)arg2);
		break;
	case PR_GET_DUMPABLE:
		// Reads the low two bits of the flags. A task without an mm reports 0.
		error = mm ? (long)(mm->flags & 3) : 0;
		break;
	case PR_SET_DUMPABLE:
		if (arg2 > 1)
			return -EINVAL;
		if (mm)
			mm_set_dump_mode(mm, arg2);
		break;
	case PR_GET_TIMING:
		error = PR_TIMING_STATISTICAL;
		break;
	case PR_SET_TIMING:
		if (arg2 != PR_TIMING_STATISTICAL)
			error = -EINVAL;
		break;
	case PR_SET_NAME:
		// The copy below writes at most one byte less than the buffer holds, so this zero survives
		// and ends a name that is too long.
		comm[sizeof(comm) - 1] = 0;
		if (strncpy_from_user(comm, (char *)arg2, sizeof(comm) - 1) < 0)
			return -EFAULT;
		// The user copy is finished before the lock is taken, as it may sleep. PR_GET_NAME takes
		// the same lock and likewise copies to the user after releasing it.
		task_lock(me);
		strncpy(me->comm, comm, sizeof(me->comm));
		task_unlock(me);
		perf_event_comm(me);
		break;
	case PR_GET_NAME:
		task_lock(me);
		memcpy(comm, me->comm, sizeof(comm));
		task_unlock(me);
		if (copy_to_user((void *)arg2, comm, sizeof(comm)))
			return -EFAULT;
		break;
	case PR_EXPORT_USTIME:
		error = start_export_task_ustime();
		break;
	case PR_SET_FAULT_NOTIFY:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		me->fault_notify = 1;
		break;
	case PR_GET_SECCOMP:
		error = me->seccomp.mode;
		break;
	case PR_SET_SECCOMP:
		error = prctl_set_seccomp(arg2);
		break;
	case PR_GET_TSC:
		error = get_tsc_mode(arg2);
		break;
	case PR_SET_TSC:
		error = set_tsc_mode((unsigned)arg2);
		break;
	case PR_TASK_PERF_EVENTS_DISABLE:
		error = perf_event_task_disable();
		break;
	case PR_TASK_PERF_EVENTS_ENABLE:
		error = perf_event_task_enable();
		break;
	case PR_GET_TIMERSLACK:
		error = (long)me->timer_slack_ns;
		break;
	case PR_SET_TIMERSLACK:
		// 0 restores the task's default slack, so a slack of 0 cannot be set this way.
		me->timer_slack_ns = arg2 ? arg2 : me->default_timer_slack_ns;
		break;
	case PR_MCE_KILL:
		if (arg4 | arg5)
			return -EINVAL;
		switch (arg2) {
		case PR_MCE_KILL_CLEAR:
			if (arg3 != 0)
				return -EINVAL;
			me->flags &= ~PF_MCE_PROCESS;
			break;
		case PR_MCE_KILL_SET:
			me->flags |= PF_MCE_PROCESS;
			// The two flags encode three policies: early sets both, late sets PF_MCE_PROCESS
			// alone, and default clears both. PR_MCE_KILL_GET reads them back by the same scheme.
			if (arg3 == PR_MCE_KILL_EARLY)
				me->flags |= PF_MCE_EARLY;
			else if (arg3 == PR_MCE_KILL_LATE)
				me->flags &= ~PF_MCE_EARLY;
			else if (arg3 == PR_MCE_KILL_DEFAULT)
				me->flags &= ~(PF_MCE_EARLY | PF_MCE_PROCESS);
			else
				return -EINVAL;
			break;
		default:
			return -EINVAL;
		}
		break;
	case PR_MCE_KILL_GET:
		if (arg2 | arg3 | arg4 | arg5)
			return -EINVAL;
		if (me->flags & PF_MCE_PROCESS)
			error = (me->flags & PF_MCE_EARLY) ? PR_MCE_KILL_EARLY : PR_MCE_KILL_LATE;
		else
			error = PR_MCE_KILL_DEFAULT;
		break;
	default:
		error = -EINVAL;
		break;
	}
	return error;
}
