// Credentials and per-user accounting. Records are copy-on-write and
// freed after an RCU grace period, so other tasks read a task's
// credentials under RCU without locks.
#include "vorix/cn_proc.h"
#include "vorix/bug.h"
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/gfp.h"
#include "vorix/init.h"
#include "vorix/key.h"
#include "vorix/mm.h"
#include "vorix/mm_types.h"
#include "vorix/panic.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/workqueue.h"

extern "C" {
// Builds, publishes and frees the credential records of tasks, along with the user, group, keyring
// and namespace objects they point to. A change starts with a prepare function, which returns a
// private copy with one reference; the caller edits it and then passes it to commit_creds() or
// abort_creds(). Each record holds a reference on what it points to, and the last put queues an
// RCU callback that drops them. User records live in per-namespace hash tables under one shared
// lock, and a user record and its namespace keep each other alive through counts.
int overflowuid = 65534;
int overflowgid = 65534;
extern int suid_dumpable;	/* fs/exec/exec.cc */

group_info init_groups = {.usage = ATOMIC_INIT(2), .ngroups = 0, .nblocks = 0, .small_block = {}};

// The root user and this namespace point at each other, which only static initialisation can set
// up without an order problem. put_user_ns() skips this namespace, so it is never freed.
user_namespace init_user_ns = {.kref = ATOMIC_INIT(2), .uidhash_table = {}, .creator = &root_user};

// Static memory: the count must never reach zero, or free_uid() would hand this record to the slab
// cache. The one process counted is the initial task.
user_struct root_user = {
	.__count = ATOMIC_INIT(2),
	.processes = ATOMIC_INIT(1),
	.files = ATOMIC_INIT(0),
	.sigpending = ATOMIC_INIT(0),
	.inotify_watches = ATOMIC_INIT(0),
	.inotify_devs = ATOMIC_INIT(0),
	.epoll_watches = ATOMIC_INIT(0),
	.locked_shm = 0,
	.uid_keyring = nullptr,
	.session_keyring = nullptr,
	.uidhash_node = {},
	.uid = 0,
	.user_ns = &init_user_ns,
	.locked_vm = {},
	.unix_inflight = 0,
};

thread_group_cred init_tgcred = {
	.usage = ATOMIC_INIT(2),
	.tgid = 0,
	.lock = __RAW_SPIN_LOCK_UNLOCKED,
	.session_keyring = nullptr,
	.process_keyring = nullptr,
	.rcu = {},
};

// The template for kernel and helper credentials, and the record the initial task starts with. Its
// permitted set is full, while the effective and bounding sets are limited to CAP_INIT_EFF_SET.
cred init_cred = {
	.usage = ATOMIC_INIT(4),
	.uid = 0, .gid = 0, .suid = 0, .sgid = 0, .euid = 0, .egid = 0, .fsuid = 0, .fsgid = 0,
	.securebits = 0,
	.cap_inheritable = CAP_EMPTY_SET,
	.cap_permitted = CAP_FULL_SET,
	.cap_effective = CAP_INIT_EFF_SET,
	.cap_bset = CAP_INIT_EFF_SET,
	.jit_keyring = 0,
	.thread_keyring = nullptr,
	.request_key_auth = nullptr,
	.tgcred = &init_tgcred,
	.security = nullptr,
	.user = &root_user,
	.group_info = &init_groups,
	.rcu = {},
};
}

static kmem_cache *cred_jar;

// Takes a reference only while the object is still live. If the count reads 2 and another
// processor drops it to 1 first, the exchange returns 1 and the loop retries from 1 to 2; once it
// reads 0 the object is dying and the answer is false.
static bool inc_not_zero(atomic_t *v)
{
	int c = atomic_read(v);
	while (c) {
		int old = atomic_cmpxchg(v, c, c + 1);
		if (old == c)
			return true;
		c = old;
	}
	return false;
}

// The dump mode is the address space's flags bits 0-1.
static void set_dump_mode(mm_struct *mm, int mode) { mm_set_dump_mode(mm, (unsigned long)mode); }
static kmem_cache *uid_cachep;
// Guards the hash chains of every namespace. It is taken with interrupts off throughout.
static DEFINE_SPINLOCK(uidhash_lock);

// Folds the high bits into the low ones so that uids differing only high up still spread out. With
// 7 bits and 128 buckets, for example, uid 1000 gives (7 + 1000) & 127 = 111.
static inline unsigned uidhashfn(uid_t uid) { return ((uid >> UIDHASH_BITS) + uid) & (UIDHASH_SZ - 1); }
static inline hlist_head *uidhashentry(user_namespace *ns, uid_t uid) { return &ns->uidhash_table[uidhashfn(uid)]; }

extern "C" void __init cred_init(void)
{
	cred_jar = kmem_cache_create("cred_jar", sizeof(cred), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

extern "C" void __init uid_cache_init(void)
{
	// SLAB_PANIC stops the boot if the cache can't be made, so the result needs no check.
	uid_cachep = kmem_cache_create("uid_cache", sizeof(user_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	for (auto &h : init_user_ns.uidhash_table)
		h.first = nullptr;
	unsigned long flags;
	spin_lock_irqsave(&uidhash_lock, flags);
	// With the static record hashed, a lookup of uid 0 in the initial namespace finds it instead
	// of allocating a second one.
	hlist_add_head(&root_user.uidhash_node, uidhashentry(&init_user_ns, 0));
	spin_unlock_irqrestore(&uidhash_lock, flags);
}

// Per-user records.
static user_struct *uid_hash_find(uid_t uid, hlist_head *head)
{
	// The caller holds uidhash_lock. The reference is taken before the lock is dropped, since
	// otherwise the record could be freed between the match and its use. Comparing the uid is
	// enough because each namespace has its own table.
	for (hlist_node *n = head->first; n; n = n->next) {
		user_struct *u = hlist_entry(n, user_struct, uidhash_node);
		if (u->uid == uid) {
			atomic_inc(&u->__count);
			return u;
		}
	}
	return nullptr;
}

// Returns the record for uid with a reference the caller must drop with free_uid(), or null when
// memory runs out. The allocation may sleep, so the lock is released around it and the lookup is
// done again afterwards.
extern "C" user_struct *alloc_uid(user_namespace *ns, uid_t uid)
{
	hlist_head *head = uidhashentry(ns, uid);
	unsigned long flags;

	spin_lock_irqsave(&uidhash_lock, flags);
	user_struct *up = uid_hash_find(uid, head);
	spin_unlock_irqrestore(&uidhash_lock, flags);
	if (up)
		return up;

	user_struct *n = (user_struct *)kmem_cache_zalloc(uid_cachep, GFP_KERNEL);
	if (!n)
		return nullptr;
	n->uid = uid;
	atomic_set(&n->__count, 1);
	n->user_ns = ns;
	// Each user record pins its namespace; free_uid() gives this reference back.
	atomic_inc(&ns->kref);

	// Another processor may have made the same record meanwhile.
	spin_lock_irqsave(&uidhash_lock, flags);
	up = uid_hash_find(uid, head);
	// The loser of the race undoes its namespace reference, frees its unhashed copy and uses the
	// winner's record, so a uid has one record per namespace.
	if (up) {
		spin_unlock_irqrestore(&uidhash_lock, flags);
		atomic_dec(&ns->kref);
		kmem_cache_free(uid_cachep, n);
		return up;
	}
	hlist_add_head(&n->uidhash_node, head);
	spin_unlock_irqrestore(&uidhash_lock, flags);
	return n;
}

// Looks only in the caller's namespace and never creates a record. A non-null result carries a
// reference that the caller must drop.
extern "C" user_struct *find_user(uid_t uid)
{
	unsigned long flags;
	user_namespace *ns = current_user_ns();
	spin_lock_irqsave(&uidhash_lock, flags);
	user_struct *up = uid_hash_find(uid, uidhashentry(ns, uid));
	spin_unlock_irqrestore(&uidhash_lock, flags);
	return up;
}

// On the events queue: dropping the creator may release the namespace
// above, and so on up a nesting of any depth; done inline, that chain
// would recurse through free_uid on one stack.
static void free_user_ns_work(work_struct *work)
{
	user_namespace *ns = container_of(work, user_namespace, destroyer);
	// Read before the free, since the creator is only reachable through the namespace. The work
	// item also lies inside that memory.
	user_struct *creator = ns->creator;
	kfree(ns);
	free_uid(creator);
}

extern "C" void free_user_ns(user_namespace *ns)
{
	// The work item is embedded in the namespace, so queueing the release needs no allocation that
	// could fail.
	INIT_WORK(&ns->destroyer, free_user_ns_work);
	schedule_work(&ns->destroyer);
}

extern "C" void put_user_ns(user_namespace *ns)
{
	if (ns != &init_user_ns && atomic_dec_and_test(&ns->kref))
		free_user_ns(ns);
}

extern "C" void free_uid(user_struct *up)
{
	if (!up)
		return;
	unsigned long flags;
	// atomic_dec_and_lock() takes the lock without touching the interrupt state, so interrupts go
	// off first, as for the other holders of this lock. When this isn't the last reference the
	// lock isn't held on return, and only the interrupt state is restored.
	local_irq_save(flags);
	// The last drop and the unhash are one step, so lookups never find a dying record.
	if (atomic_dec_and_lock(&up->__count, &uidhash_lock)) {
		hlist_del_init(&up->uidhash_node);
		spin_unlock(&uidhash_lock);
		local_irq_restore(flags);
		// The record is unhashed and unreachable by now, so the keys and the namespace are dropped
		// outside the lock. The record itself goes last because its fields are still being read.
		key_put(up->uid_keyring);
		key_put(up->session_keyring);
		put_user_ns(up->user_ns);
		kmem_cache_free(uid_cachep, up);
		return;
	}
	local_irq_restore(flags);
}

extern "C" int uids_sysfs_init(void) { return 0; }
extern "C" int task_can_switch_user(user_struct *up, task_struct *tsk) { return 1; }

// Supplementary groups.
extern "C" group_info *groups_alloc(int gidsetsize)
{
	// Rounds up to whole blocks: if a block held 1024 gids, 1025 gids would need (1025 + 1023) /
	// 1024 = 2. An empty list still gets one pointer slot, because blocks[0] is always set and
	// groups_free() tests it.
	int nblocks = (gidsetsize + (int)NGROUPS_PER_BLOCK - 1) / (int)NGROUPS_PER_BLOCK;
	if (nblocks < 1)
		nblocks = 1;
	group_info *gi = (group_info *)kmalloc(sizeof(*gi) + nblocks * sizeof(gid_t *), GFP_USER);
	if (!gi)
		return nullptr;
	gi->ngroups = gidsetsize;
	gi->nblocks = nblocks;
	atomic_set(&gi->usage, 1);
	// Short lists use the array inside the record, so blocks[0] points into the record itself.
	// groups_free() recognises that and frees no pages.
	if (gidsetsize <= NGROUPS_SMALL) {
		gi->blocks[0] = gi->small_block;
		return gi;
	}
	for (int i = 0; i < nblocks; i++) {
		gid_t *b = (gid_t *)__get_free_page(GFP_USER);
		if (!b) {
			// Only the pages obtained so far, 0 to i - 1, are given back; later slots hold no
			// valid pointer.
			for (int j = 0; j < i; j++)
				free_page((unsigned long)gi->blocks[j]);
			kfree(gi);
			return nullptr;
		}
		gi->blocks[i] = b;
	}
	return gi;
}

extern "C" void groups_free(group_info *gi)
{
	if (gi->blocks[0] != gi->small_block)
		for (int i = 0; i < gi->nblocks; i++)
			free_page((unsigned long)gi->blocks[i]);
	kfree(gi);
}

// Shell sort with the gaps 1, 4, 13, 40, ...
extern "C" void groups_sort(group_info *gi)
{
	int gidsetsize = gi->ngroups;
	int stride = 1;
	// For 10 groups the stride grows 1, 4, 13, then the division gives 4, and the passes run with
	// 4 and 1. For 0 or 1 groups it becomes 0 and no pass runs.
	while (stride < gidsetsize)
		stride = 3 * stride + 1;
	stride /= 3;
	for (; stride; stride /= 3) {
		int max = gidsetsize - stride;
		for (int base = 0; base < max; base++) {
			int left = base, right = left + stride;
			gid_t tmp = GROUP_AT(gi, right);
			while (left >= 0 && GROUP_AT(gi, left) > tmp) {
				GROUP_AT(gi, right) = GROUP_AT(gi, left);
				right = left;
				left -= stride;
			}
			GROUP_AT(gi, right) = tmp;
		}
	}
}

// Binary search over the half-open range [left, right); the list must be sorted. In {4, 24, 27},
// 25 is above 24, so left becomes 2; it is below 27, so right becomes 2 and the search ends with
// 0. A null list has no members.
extern "C" int groups_search(const group_info *gi, gid_t grp)
{
	if (!gi)
		return 0;
	unsigned left = 0, right = (unsigned)gi->ngroups;
	while (left < right) {
		unsigned mid = left + (right - left) / 2;
		gid_t v = GROUP_AT(gi, mid);
		if (grp > v)
			left = mid + 1;
		else if (grp < v)
			right = mid;
		else
			return 1;
	}
	return 0;
}

extern "C" int set_groups(cred *new_cred, group_info *gi)
{
	int ret = security_task_setgroups(gi);
	if (ret)
		return ret;
	put_group_info(new_cred->group_info);
	// groups_search() relies on this order, so sorting comes before the list is attached to the
	// credentials.
	groups_sort(gi);
	// The new record takes its own reference; the caller keeps and later drops the one it came
	// with.
	get_group_info(gi);
	new_cred->group_info = gi;
	return 0;
}

extern "C" int set_current_groups(group_info *gi)
{
	cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	int ret = set_groups(new_cred, gi);
	if (ret < 0) {
		abort_creds(new_cred);
		return ret;
	}
	return commit_creds(new_cred);
}

// Tests the filesystem gid, unlike in_egroup_p(), which tests the effective gid. Both fall back to
// the supplementary list.
extern "C" int in_group_p(gid_t grp)
{
	const cred *c = current_cred();
	return grp == c->fsgid || groups_search(c->group_info, grp);
}

extern "C" int in_egroup_p(gid_t grp)
{
	const cred *c = current_cred();
	return grp == c->egid || groups_search(c->group_info, grp);
}

// Credential records.
static void release_tgcred_rcu(rcu_head *rcu)
{
	thread_group_cred *tgcred = container_of(rcu, thread_group_cred, rcu);
	BUG_ON(atomic_read(&tgcred->usage) != 0);
	key_put(unshared_session_keyring(tgcred));
	key_put(unshared_process_keyring(tgcred));
	kfree(tgcred);
}

static void release_tgcred(cred *c)
{
	thread_group_cred *tgcred = c->tgcred;
	// The block is shared by several credential records, so only the last one queues its release.
	// That wait is a second grace period after the record's own.
	if (atomic_dec_and_test(&tgcred->usage))
		call_rcu(&tgcred->rcu, release_tgcred_rcu);
}

static void put_cred_rcu(rcu_head *rcu)
{
	cred *c = container_of(rcu, cred, rcu);
	// A count that is no longer zero means someone took a reference on a dead record, and freeing
	// it now would leave them a dangling pointer.
	if (atomic_read(&c->usage) != 0)
		panic("CRED: put_cred_rcu() sees %p with usage %d\n", c, atomic_read(&c->usage));
	security_cred_free(c);
	key_put(c->thread_keyring);
	key_put(c->request_key_auth);
	release_tgcred(c);
	if (c->group_info)
		put_group_info(c->group_info);
	free_uid(c->user);
	kmem_cache_free(cred_jar, c);
}

// Runs when the last reference is gone. The running task's own pointers must already have moved
// elsewhere; the contents stay readable until the grace period ends.
extern "C" void __put_cred(cred *c)
{
	BUG_ON(atomic_read(&c->usage) != 0);
	BUG_ON(c == current->cred);
	BUG_ON(c == current->real_cred);
	call_rcu(&c->rcu, put_cred_rcu);
}

extern "C" void exit_creds(task_struct *tsk)
{
	const cred *c = tsk->real_cred;
	// Each pointer is cleared before its put, because __put_cred() stops the kernel if the current
	// task still points at the record. The two pointers hold separate references even when they
	// are equal.
	tsk->real_cred = nullptr;
	put_cred(c);
	c = tsk->cred;
	tsk->cred = nullptr;
	put_cred(c);
	cred *pending = unlisted_task_replacement_keyring(tsk);
	if (pending) {
		unlisted_task_replacement_keyring(tsk) = nullptr;
		put_cred(pending);
	}
}

extern "C" const cred *get_task_cred(task_struct *task)
{
	const cred *c;
	rcu_read_lock();
	do {
		c = __task_cred(task);
		BUG_ON(!c);
	} while (!inc_not_zero(&const_cast<cred *>(c)->usage));
	rcu_read_unlock();
	return c;
}

extern "C" cred *cred_alloc_blank(void)
{
	cred *n = (cred *)kmem_cache_zalloc(cred_jar, GFP_KERNEL);
	if (!n)
		return nullptr;
	n->tgcred = (thread_group_cred *)kzalloc(sizeof(thread_group_cred), GFP_KERNEL);
	if (!n->tgcred) {
		kmem_cache_free(cred_jar, n);
		return nullptr;
	}
	atomic_set(&n->tgcred->usage, 1);
	atomic_set(&n->usage, 1);
	// Both counts are set before the hook runs, since abort_creds() demands a live reference. The
	// zeroed user and group pointers are fine for the release path, which skips nulls.
	if (security_cred_alloc_blank(n, GFP_KERNEL) < 0) {
		abort_creds(n);
		return nullptr;
	}
	return n;
}

static cred *copy_cred_from(const cred *old)
{
	cred *n = (cred *)kmem_cache_alloc(cred_jar, GFP_KERNEL);
	if (!n)
		return nullptr;
	// The copy brings over pointers but no references, so each shared object needs one of its own
	// below; without them, releasing the copy would free objects the old record still uses.
	memcpy(n, old, sizeof(*n));
	atomic_set(&n->usage, 1);
	get_group_info(n->group_info);
	get_uid(n->user);
	atomic_inc(&n->tgcred->usage);
	key_get(n->thread_keyring);
	key_get(n->request_key_auth);
	// Cleared so that if the security hook fails, releasing the copy doesn't pass the old record's
	// security data to security_cred_free().
	n->security = nullptr;
	return n;
}

// The copy is based on the subjective credentials, which differ from real_cred while an override
// is in force.
extern "C" cred *prepare_creds(void)
{
	const cred *old = current->cred;
	cred *n = copy_cred_from(old);
	if (!n)
		return nullptr;
	if (security_prepare_creds(n, old, GFP_KERNEL) < 0) {
		abort_creds(n);
		return nullptr;
	}
	return n;
}

static thread_group_cred *new_tgcred(const thread_group_cred *from, gfp_t gfp)
{
	thread_group_cred *tg = (thread_group_cred *)kzalloc(sizeof(*tg), gfp);
	if (!tg)
		return nullptr;
	atomic_set(&tg->usage, 1);
	spin_lock_init(&tg->lock);
	// The session keyring is shared with the source block by reference, while the process keyring
	// starts out empty. The tgid stays 0 unless the caller fills it in.
	unshared_session_keyring(tg) = key_get(from ? tgcred_session_keyring(from) : nullptr);
	unshared_process_keyring(tg) = nullptr;
	return tg;
}

extern "C" cred *prepare_exec_creds(void)
{
	// Made without a session keyring, so if prepare_creds() fails a plain kfree() is enough and no
	// key reference is lost.
	thread_group_cred *tg = new_tgcred(nullptr, GFP_KERNEL);
	if (!tg)
		return nullptr;
	cred *n = prepare_creds();
	if (!n) {
		kfree(tg);
		return nullptr;
	}
	key_put(n->thread_keyring);
	n->thread_keyring = nullptr;
	tg->tgid = n->tgcred->tgid;
	// The session keyring survives exec, while the thread and process keyrings don't. The
	// reference is taken before the old block is released, because that release may drop the
	// block's own.
	unshared_session_keyring(tg) = key_get(tgcred_session_keyring(n->tgcred));
	release_tgcred(n);
	n->tgcred = tg;
	return n;
}

extern "C" cred *prepare_kernel_cred(task_struct *daemon)
{
	// Both branches return a counted record, so every later exit drops old once.
	const cred *old = daemon ? get_task_cred(daemon) : get_cred(&init_cred);
	cred *n = (cred *)kmem_cache_alloc(cred_jar, GFP_KERNEL);
	if (!n) {
		put_cred(old);
		return nullptr;
	}
	memcpy(n, old, sizeof(*n));
	atomic_set(&n->usage, 1);
	get_uid(n->user);
	get_group_info(n->group_info);
	// Kernel credentials share the static keyring block. The copied key pointers are cleared below
	// because no references were taken on them.
	atomic_inc(&init_tgcred.usage);
	n->tgcred = &init_tgcred;
	n->request_key_auth = nullptr;
	n->thread_keyring = nullptr;
	n->jit_keyring = 1;
	n->security = nullptr;
	if (security_prepare_creds(n, old, GFP_KERNEL) < 0) {
		put_cred(n);
		put_cred(old);
		return nullptr;
	}
	put_cred(old);
	return n;
}

// Without sleeping: a power-off request may set up its helper from an
// atomic context.
extern "C" cred *prepare_usermodehelper_creds(void)
{
	thread_group_cred *tg = new_tgcred(nullptr, GFP_ATOMIC);
	if (!tg)
		return nullptr;
	cred *n = (cred *)kmem_cache_alloc(cred_jar, GFP_ATOMIC);
	if (!n) {
		kfree(tg);
		return nullptr;
	}
	memcpy(n, &init_cred, sizeof(*n));
	atomic_set(&n->usage, 1);
	get_group_info(n->group_info);
	get_uid(n->user);
	n->thread_keyring = nullptr;
	n->request_key_auth = nullptr;
	n->jit_keyring = 0;
	n->tgcred = tg;
	n->security = nullptr;
	if (security_prepare_creds(n, &init_cred, GFP_ATOMIC) < 0) {
		// The record already owns the keyring block, so this put releases both; a separate kfree()
		// here would free the block twice.
		put_cred(n);
		return nullptr;
	}
	BUG_ON(atomic_read(&n->usage) != 1);
	return n;
}

extern "C" void abort_creds(cred *n)
{
	BUG_ON(atomic_read(&n->usage) < 1);
	put_cred(n);
}

// Consumes the caller's reference and returns 0, so callers can return its result directly. The
// record must not be changed after this, since other tasks can read it.
extern "C" int commit_creds(cred *n)
{
	task_struct *task = current;
	const cred *old = task->real_cred;

	// An override must be reverted first: committing replaces both pointers and drops two
	// references on the one old record.
	BUG_ON(task->cred != old);
	BUG_ON(atomic_read(&n->usage) < 1);

	security_commit_creds(n, old);
	// The caller's reference and this one make two, for real_cred and cred.
	get_cred(n);

	// A change of identity or a gain of privilege makes the process
	// follow the set-id dump setting and forgets the parent-death signal.
	if (old->euid != n->euid || old->egid != n->egid || old->fsuid != n->fsuid || old->fsgid != n->fsgid ||
	    !cap_issubset(n->cap_permitted, old->cap_permitted)) {
		// Dropping capabilities alone doesn't get here: a permitted set going from {1, 2} to {1}
		// is a subset of the old one, while {1} to {1, 2} is not. Kernel threads have no address
		// space to mark.
		if (current_mm())
			set_dump_mode(current_mm(), suid_dumpable);
		task->pdeath_signal = 0;
		// Orders the dump mode before the new pointers, so a task that sees the new credentials,
		// with a matching read barrier, also sees the tightened mode.
		smp_wmb();
	}

	// The new user is charged before the switch and the old one relieved after it, so the task is
	// never missing from both counts.
	if (n->user != old->user)
		atomic_inc(&n->user->processes);
	__atomic_store_n(&task->real_cred, n, __ATOMIC_RELEASE);
	__atomic_store_n(&task->cred, n, __ATOMIC_RELEASE);
	if (n->fsuid != old->fsuid)
		key_fsuid_changed(task);
	if (n->fsgid != old->fsgid)
		key_fsgid_changed(task);
	if (n->user != old->user)
		atomic_dec(&old->user->processes);
	if (n->uid != old->uid || n->euid != old->euid || n->suid != old->suid || n->fsuid != old->fsuid)
		proc_id_connector(task, 0x4);
	if (n->gid != old->gid || n->egid != old->egid || n->sgid != old->sgid || n->fsgid != old->fsgid)
		proc_id_connector(task, 0x40);

	// One put for each pointer that used to refer to the old record. They come last because the
	// comparisons above still read it.
	put_cred(old);
	put_cred(old);
	return 0;
}

// Changes only the subjective pointer; real_cred stays as it was. The old reference isn't dropped
// but travels with the returned pointer, which must be handed to revert_creds().
extern "C" const cred *override_creds(const cred *n)
{
	const cred *old = current->cred;
	get_cred(n);
	__atomic_store_n(&current->cred, n, __ATOMIC_RELEASE);
	return old;
}

extern "C" void revert_creds(const cred *old)
{
	const cred *override = current->cred;
	__atomic_store_n(&current->cred, old, __ATOMIC_RELEASE);
	// Drops the reference override_creds() took; the caller's own reference on the override record
	// remains.
	put_cred(override);
}

extern "C" int create_user_ns(cred *n)
{
	user_namespace *ns = (user_namespace *)kmalloc(sizeof(*ns), GFP_KERNEL);
	if (!ns)
		return -ENOMEM;
	atomic_set(&ns->kref, 1);
	for (auto &h : ns->uidhash_table)
		h.first = nullptr;
	user_struct *root = alloc_uid(ns, 0);
	if (!root) {
		// A failed alloc_uid() leaves no reference on the namespace, so it can be freed directly.
		// The credentials haven't been touched yet.
		kfree(ns);
		return -ENOMEM;
	}
	// The record's reference on its old user moves to the namespace, so neither a get nor a put is
	// needed. free_user_ns_work() drops it in the end.
	ns->creator = n->user;
	n->user = root;
	n->uid = n->euid = n->suid = n->fsuid = 0;
	n->gid = n->egid = n->sgid = n->fsgid = 0;
	put_group_info(n->group_info);
	n->group_info = get_group_info(&init_groups);
	key_put(n->request_key_auth);
	n->request_key_auth = nullptr;
	// The root user holds the namespace's one reference.
	atomic_set(&ns->kref, 1);
	return 0;
}

extern "C" int copy_creds(task_struct *p, unsigned long clone_flags)
{
	__mutex_init(&p->cred_guard_mutex, "cred_guard_mutex", nullptr);
	unlisted_task_replacement_keyring(p) = nullptr;

	// Threads can share one record while there is no thread keyring, since nothing in it is
	// private to a thread. Two references are taken for the two pointers, and the user is charged
	// for one more task.
	if ((clone_flags & CLONE_THREAD) && !p->cred->thread_keyring) {
		p->real_cred = get_cred(p->cred);
		get_cred(p->cred);
		atomic_inc(&p->cred->user->processes);
		return 0;
	}

	cred *n = prepare_creds();
	if (!n)
		return -ENOMEM;
	if (clone_flags & CLONE_NEWUSER) {
		int ret = create_user_ns(n);
		if (ret < 0) {
			abort_creds(n);
			return ret;
		}
	}
	// A new thread of a process with a thread keyring gets one of its own.
	key_put(n->thread_keyring);
	// Cleared right after the put, or an abort further down would drop the same key again.
	n->thread_keyring = nullptr;
	if (clone_flags & CLONE_THREAD) {
		int ret = install_thread_keyring_to_cred(n);
		if (ret < 0) {
			abort_creds(n);
			return ret;
		}
	}
	if (!(clone_flags & CLONE_THREAD)) {
		// A new process gets its own keyring block, with the parent's session keyring and no
		// process keyring. The old block is released only once the new one exists, so a failure
		// leaves the record whole for the abort.
		thread_group_cred *tg = new_tgcred(n->tgcred, GFP_KERNEL);
		if (!tg) {
			abort_creds(n);
			return -ENOMEM;
		}
		release_tgcred(n);
		n->tgcred = tg;
	}
	// Charged after any namespace change, so the task counts against the user it will run as.
	atomic_inc(&n->user->processes);
	// The reference from preparation and the extra one here cover the two pointers.
	p->cred = p->real_cred = get_cred(n);
	return 0;
}

extern "C" int set_security_override(cred *n, u32 secid) { return security_kernel_act_as(n, secid); }
extern "C" int set_security_override_from_ctx(cred *n, const char *secctx)
{
	u32 secid;
	int ret = security_secctx_to_secid(secctx, (u32)strlen(secctx), &secid);
	if (ret < 0)
		return ret;
	return set_security_override(n, secid);
}

// The ids are written before the hook is asked, so a failing return still leaves n with the
// inode's owner and group.
extern "C" int set_create_files_as(cred *n, inode *inode)
{
	n->fsuid = inode->i_uid;
	n->fsgid = inode->i_gid;
	return security_kernel_create_files_as(n, inode);
}

static int __init uid_cache_initcall(void)
{
	uid_cache_init();
	return 0;
}
// Only the user cache is set up here; the credential cache comes from cred_init().
core_initcall(uid_cache_initcall);
