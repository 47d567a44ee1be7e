#pragma once
// Credentials: copy-on-write records of a task's ids and capabilities,
// the per-user accounting records, user namespaces and supplementary
// group lists. A task never edits its live record: prepare_creds gives a
// private copy, commit_creds installs it, abort_creds throws it away.
#include "vorix/atomic.h"
#include "vorix/capability.h"
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/rcupdate.h"
#include "vorix/spinlock_types.h"
#include "vorix/types.h"
#include "vorix/workqueue.h"

struct task_struct;
struct key;
struct inode;
struct user_namespace;

#define NGROUPS_SMALL 32
#define NGROUPS_PER_BLOCK ((unsigned int)(4096 / sizeof(gid_t)))
#define NGROUPS_MAX 65536
#define GROUP_AT(gi, i) ((gi)->blocks[(i) / NGROUPS_PER_BLOCK][(i) % NGROUPS_PER_BLOCK])

struct group_info {
	atomic_t usage;
	int ngroups;
	int nblocks;
	gid_t small_block[NGROUPS_SMALL];
	gid_t *blocks[];
};

struct user_struct {
	atomic_t __count;
	atomic_t processes;	/* tasks whose real_cred names this user */
	atomic_t files;
	atomic_t sigpending;	/* queued signals charged to this user */
	atomic_t inotify_watches;
	atomic_t inotify_devs;
	atomic_t epoll_watches;
	unsigned long locked_shm;
	key *uid_keyring;
	key *session_keyring;
	hlist_node uidhash_node;
	uid_t uid;
	user_namespace *user_ns;
	atomic_long_t locked_vm;
	unsigned long unix_inflight;	/* files it has in flight in local-socket messages (unix_gc_lock) */
};

#define UIDHASH_BITS 8
#define UIDHASH_SZ (1 << UIDHASH_BITS)

struct user_namespace {
	atomic_t kref;
	hlist_head uidhash_table[UIDHASH_SZ];
	user_struct *creator;
	work_struct destroyer;
};

struct thread_group_cred {
	atomic_t usage;
	pid_t tgid;
	spinlock_t lock;
	key *session_keyring __guarded_by(lock);	/* published for RCU readers */
	key *process_keyring __guarded_by(lock);	/* installed once */
	rcu_head rcu;
};

// The group's session keyring, for a reader under RCU or a thread of the
// group: the group's other threads only fill an empty slot, and one
// keyring replaces another (join) only in a single-threaded group, which
// puts the old one after a grace period.
static inline key *tgcred_session_keyring(const thread_group_cred *tg) __no_lock_analysis
{
	return rcu_dereference(tg->session_keyring);
}
// The group's process keyring: installed once and kept until the record
// goes, so a holder of the cred sees null or that keyring.
static inline key *tgcred_process_keyring(const thread_group_cred *tg) __no_lock_analysis
{
	return READ_ONCE(tg->process_keyring);
}
// The keyrings of a record nobody else reaches: being set up for a cred
// not yet committed, or past its last reference.
static inline key *&unshared_session_keyring(thread_group_cred *tg) __no_lock_analysis { return tg->session_keyring; }
static inline key *&unshared_process_keyring(thread_group_cred *tg) __no_lock_analysis { return tg->process_keyring; }

struct cred {
	atomic_t usage;
	uid_t uid, gid, suid, sgid, euid, egid, fsuid, fsgid;
	unsigned securebits;
	kernel_cap_t cap_inheritable;
	kernel_cap_t cap_permitted;
	kernel_cap_t cap_effective;
	kernel_cap_t cap_bset;
	unsigned char jit_keyring;
	key *thread_keyring;
	key *request_key_auth;
	thread_group_cred *tgcred;
	void *security;
	user_struct *user;
	struct group_info *group_info;
	rcu_head rcu;
};

__BEGIN_C
extern cred init_cred;
extern thread_group_cred init_tgcred;
extern user_struct root_user;
extern user_namespace init_user_ns;
extern group_info init_groups;
extern int overflowuid, overflowgid;

void cred_init(void);
void uid_cache_init(void);

// May sleep. NULL when out of memory or refused by the security layer.
cred *prepare_creds(void);
cred *prepare_exec_creds(void);
cred *prepare_kernel_cred(task_struct *daemon);
cred *prepare_usermodehelper_creds(void);
cred *cred_alloc_blank(void);
// Consumes the caller's reference to new; always 0.
int commit_creds(cred *new_cred);
void abort_creds(cred *new_cred);
const cred *override_creds(const cred *new_cred);
void revert_creds(const cred *old);
[[nodiscard]] int copy_creds(task_struct *p, unsigned long clone_flags);
void exit_creds(task_struct *p);
const cred *get_task_cred(task_struct *task);
void __put_cred(cred *c);
[[nodiscard]] int set_create_files_as(cred *new_cred, inode *inode);
[[nodiscard]] int set_security_override(cred *new_cred, u32 secid);
[[nodiscard]] int set_security_override_from_ctx(cred *new_cred, const char *secctx);

user_struct *alloc_uid(user_namespace *ns, uid_t uid);
user_struct *find_user(uid_t uid);
void free_uid(user_struct *up);
int uids_sysfs_init(void);
int task_can_switch_user(user_struct *up, task_struct *tsk);
[[nodiscard]] int create_user_ns(cred *new_cred);
void free_user_ns(user_namespace *ns);

group_info *groups_alloc(int gidsetsize);
void groups_free(group_info *gi);
int groups_search(const group_info *gi, gid_t grp);
void put_user_ns(user_namespace *ns);
[[nodiscard]] int set_groups(cred *new_cred, group_info *gi);
[[nodiscard]] int set_current_groups(group_info *gi);
int in_group_p(gid_t grp);
int in_egroup_p(gid_t grp);
// The sort set_groups applies (exposed for its callers' tests).
void groups_sort(group_info *gi);
__END_C

static inline const cred *get_cred(const cred *c)
{
	atomic_inc(&const_cast<cred *>(c)->usage);
	return c;
}
static inline cred *get_new_cred(cred *c)
{
	atomic_inc(&c->usage);
	return c;
}
static inline void put_cred(const cred *c)
{
	cred *m = const_cast<cred *>(c);
	if (atomic_dec_and_test(&m->usage))
		__put_cred(m);
}
static inline group_info *get_group_info(group_info *gi)
{
	atomic_inc(&gi->usage);
	return gi;
}
static inline void put_group_info(group_info *gi)
{
	if (atomic_dec_and_test(&gi->usage))
		groups_free(gi);
}
static inline user_struct *get_uid(user_struct *u)
{
	atomic_inc(&u->__count);
	return u;
}

// The current task's subjective credentials (how it acts).
#define current_cred() (current->cred)
#define current_user() (current_cred()->user)
#define current_uid() (current_cred()->uid)
#define current_gid() (current_cred()->gid)
#define current_euid() (current_cred()->euid)
#define current_egid() (current_cred()->egid)
#define current_suid() (current_cred()->suid)
#define current_sgid() (current_cred()->sgid)
#define current_fsuid() (current_cred()->fsuid)
#define current_fsgid() (current_cred()->fsgid)
#define current_cap() (current_cred()->cap_effective)
#define current_user_ns() (current_cred()->user->user_ns)
// Another task's objective credentials, under rcu_read_lock.
#define __task_cred(task) ((task)->real_cred)
#define task_uid(task) (__task_cred(task)->uid)
#define task_euid(task) (__task_cred(task)->euid)
