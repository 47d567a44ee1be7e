#pragma once
// The key-retention service (security/keys/): keys, their owners' quota
// records, key types, keyrings and the process keyrings of credentials.
#include "vorix/atomic.h"
#include "vorix/compiler.h"
#include "vorix/keyctl.h"
#include "vorix/list.h"
#include "vorix/mutex.h"
#include "vorix/rbtree.h"
#include "vorix/rcupdate.h"
#include "vorix/rwsem.h"
#include "vorix/spinlock.h"
#include "vorix/types.h"

struct cred;
struct seq_file;
struct task_struct;
struct user_namespace;

typedef s32 key_serial_t;
typedef u32 key_perm_t;

// A key pointer whose bit 0 records possession.
typedef struct __key_reference_with_attributes *key_ref_t;

// key->flags bit numbers.
#define KEY_FLAG_INSTANTIATED 0
#define KEY_FLAG_DEAD 1
#define KEY_FLAG_REVOKED 2
#define KEY_FLAG_IN_QUOTA 3
#define KEY_FLAG_USER_CONSTRUCT 4
#define KEY_FLAG_NEGATIVE 5

// key_alloc flags.
#define KEY_ALLOC_IN_QUOTA 0x0000
#define KEY_ALLOC_QUOTA_OVERRUN 0x0001
#define KEY_ALLOC_NOT_IN_QUOTA 0x0002

// lookup_user_key flags.
#define KEY_LOOKUP_CREATE 0x01
#define KEY_LOOKUP_PARTIAL 0x02
#define KEY_LOOKUP_FOR_UNLINK 0x04

struct key_type;
struct key_user;

// serial and serial_node belong to key_serial_lock (the serial tree's);
// type is set at allocation and switched to the dead type under that lock
// and key_types_sem when its type goes; user, security and description
// are fixed; flags change by atomic bit operations; a keyring's type_data
// link is in the name index, under keyring_name_lock.
struct key {
	atomic_t usage;
	key_serial_t serial;
	rb_tree_node serial_node;
	key_type *type;
	rw_semaphore sem;
	key_user *user;
	void *security;
	long expiry __guarded_by(sem);	/* seconds; the revocation time once revoked */
	uid_t uid __guarded_by(sem);
	gid_t gid __guarded_by(sem);
	key_perm_t perm __guarded_by(sem);
	unsigned short quotalen __guarded_by(sem);
	unsigned short datalen __guarded_by(sem);
	unsigned long flags;
	char *description;
	union {
		list_head link;	/* keyrings: the name index */
		unsigned long x[2];
	} type_data;
	// Set and replaced under sem; read under it or through the accessors
	// below.
	union {
		unsigned long value;
		void *data;
	} payload __guarded_by(sem);
};

struct key_type {
	const char *name;
	size_t def_datalen;
	int (*instantiate)(key *k, const void *data, size_t datalen);
	int (*update)(key *k, const void *data, size_t datalen);
	int (*match)(const key *k, const void *desc);
	void (*revoke)(key *k);
	void (*destroy)(key *k);
	void (*describe)(const key *k, seq_file *m);
	long (*read)(const key *k, char *buffer, size_t buflen);
	int (*request_key)(struct key_construction *cons, const char *op, void *aux);
	list_head link;
};

struct key_user {
	rb_tree_node node;
	mutex cons_lock;
	spinlock_t lock;
	atomic_t usage;
	atomic_t nkeys;
	atomic_t nikeys;
	uid_t uid;
	user_namespace *user_ns;
	int qnkeys __guarded_by(lock);
	int qnbytes __guarded_by(lock);
};

struct keyring_list {
	rcu_head rcu;
	unsigned short maxkeys;
	unsigned short nkeys;
	unsigned short delkey;
	key *keys[];
};

struct user_key_payload {
	rcu_head rcu;
	unsigned short datalen;
	char data[];
};

struct request_key_auth {
	key *target_key;
	key *dest_keyring;
	const struct cred *cred;
	void *callout_info;
	size_t callout_len;
	int pid;
};

struct key_construction {
	key *k;
	key *authkey;
};

static inline key_ref_t make_key_ref(const key *k, unsigned long possession)
{
	return (key_ref_t)((unsigned long)k | possession);
}
static inline key *key_ref_to_ptr(key_ref_t ref) { return (key *)((unsigned long)ref & ~1UL); }
static inline unsigned long is_key_possessed(key_ref_t ref) { return (unsigned long)ref & 1UL; }
static inline key *key_get(key *k)
{
	if (k)
		atomic_inc(&k->usage);
	return k;
}
static inline bool key_test_flag(const key *k, int bit) { return (__atomic_load_n(&k->flags, __ATOMIC_ACQUIRE) >> bit) & 1; }
static inline void key_set_flag(key *k, int bit) { __atomic_fetch_or(&k->flags, 1UL << bit, __ATOMIC_SEQ_CST); }
static inline bool key_test_and_set_flag(key *k, int bit)
{
	return (__atomic_fetch_or(&k->flags, 1UL << bit, __ATOMIC_SEQ_CST) >> bit) & 1;
}
static inline bool key_test_and_clear_flag(key *k, int bit)
{
	return (__atomic_fetch_and(&k->flags, ~(1UL << bit), __ATOMIC_SEQ_CST) >> bit) & 1;
}
static inline void key_clear_flag(key *k, int bit) { __atomic_fetch_and(&k->flags, ~(1UL << bit), __ATOMIC_SEQ_CST); }

// Reads without the semaphore, which only writers take: each field is one
// word its writers store whole under it, so a racing chown, setperm,
// timeout or revocation shows its old or its new value, either of them a
// valid answer.
static inline long key_expiry_snapshot(const key *k) __no_lock_analysis { return READ_ONCE(k->expiry); }
static inline uid_t key_uid_snapshot(const key *k) __no_lock_analysis { return READ_ONCE(k->uid); }
static inline gid_t key_gid_snapshot(const key *k) __no_lock_analysis { return READ_ONCE(k->gid); }
static inline key_perm_t key_perm_snapshot(const key *k) __no_lock_analysis { return READ_ONCE(k->perm); }

// The payload of a type whose writers swap it with rcu_assign_pointer and
// free the old one after a grace period (keyrings, user keys), for a
// reader inside rcu_read_lock.
static inline void *key_payload_rcu(const key *k) __no_lock_analysis { return rcu_dereference(k->payload.data); }
// The payload of a key no one else reaches: not yet instantiated by
// key_alloc's caller, past its last reference, or of a type unregistered
// a grace period ago.
static inline auto &key_payload_unshared(key *k) __no_lock_analysis { return k->payload; }
static inline unsigned short &key_quotalen_unshared(key *k) __no_lock_analysis { return k->quotalen; }
static inline unsigned short &key_datalen_unshared(key *k) __no_lock_analysis { return k->datalen; }
// The length /proc/keys shows, as it stands.
static inline unsigned short key_datalen_snapshot(const key *k) __no_lock_analysis { return READ_ONCE(k->datalen); }
// An authorisation key's record: set when the key is instantiated, before
// it can be looked up, and freed only with the key.
static inline request_key_auth *key_auth_record(const key *authkey) __no_lock_analysis
{
	return (request_key_auth *)READ_ONCE(authkey->payload.data);
}

__BEGIN_C
extern key_type key_type_keyring;
extern key_type key_type_user;
extern key_type key_type_request_key_auth;
extern key_type key_type_dead;
extern int key_quota_maxkeys, key_quota_maxbytes, key_quota_root_maxkeys, key_quota_root_maxbytes;
extern int key_gc_delay;

void key_init(void);
key *key_alloc(key_type *type, const char *desc, uid_t uid, gid_t gid, const cred *c, key_perm_t perm,
	       unsigned long flags);
[[nodiscard]] int key_payload_reserve(key *k, size_t datalen) __requires(k->sem);
[[nodiscard]] int key_instantiate_and_link(key *k, const void *data, size_t datalen, key *keyring, key *authkey);
// The keyring, when there is one, is locked for writing by the caller.
[[nodiscard]] int __key_instantiate_and_link(key *k, const void *data, size_t datalen, key *keyring, key *authkey)
	__requires(keyring->sem);
[[nodiscard]] int key_negate_and_link(key *k, unsigned timeout, key *keyring, key *authkey);
[[nodiscard]] int key_update(key_ref_t key_ref, const void *payload, size_t plen);
void key_revoke(key *k);
void key_put(key *k);
key *key_lookup(key_serial_t id);
key_user *key_user_lookup(uid_t uid, user_namespace *ns);
void key_user_put(key_user *user);
[[nodiscard]] int register_key_type(key_type *ktype);
void unregister_key_type(key_type *ktype);
[[nodiscard]] int key_task_permission(key_ref_t key_ref, const cred *c, key_perm_t perm);
[[nodiscard]] int key_validate(key *k);
key_ref_t key_create_or_update(key_ref_t keyring, const char *type, const char *description, const void *payload,
			       size_t plen, key_perm_t perm, unsigned long flags);
// Whether the owner's quota takes one more key of n bytes.
bool key_quota_allows(uid_t uid, int qnkeys, int qnbytes, unsigned n);

// Keyrings.
key *keyring_alloc(const char *description, uid_t uid, gid_t gid, const cred *c, unsigned long flags, key *dest);
[[nodiscard]] int key_link(key *keyring, key *k);
[[nodiscard]] int __key_link(key *keyring, key *k) __requires(keyring->sem);
[[nodiscard]] int key_unlink(key *keyring, key *k);
[[nodiscard]] int keyring_clear(key *keyring);
key_ref_t keyring_search(key_ref_t keyring, key_type *type, const char *description);
key_ref_t keyring_search_aux(key_ref_t keyring, const cred *c, key_type *type, const void *description,
			     int (*match)(const key *, const void *));
key_ref_t __keyring_search_one(key_ref_t keyring_ref, const key_type *type, const char *description,
			       key_perm_t perm);
key *find_keyring_by_name(const char *name, bool skip_perm_check);
void keyring_gc(key *keyring, long limit);

// Process keyrings.
[[nodiscard]] int install_thread_keyring_to_cred(cred *n);
[[nodiscard]] int install_process_keyring_to_cred(cred *n);
[[nodiscard]] int install_session_keyring_to_cred(cred *c, key *keyring);
[[nodiscard]] int install_user_keyrings(void);
[[nodiscard]] long join_session_keyring(const char *name);
key_ref_t search_process_keyrings(key_type *type, const void *description,
				  int (*match)(const key *, const void *), const cred *c);
key_ref_t lookup_user_key(key_serial_t id, unsigned long flags, key_perm_t perm);
int lookup_user_key_possessed(const key *k, const void *target);
void key_fsuid_changed(task_struct *tsk);
void key_fsgid_changed(task_struct *tsk);
void key_replace_session_keyring(void);

// Construction.
key *request_key(key_type *type, const char *description, const char *callout_info);
key *request_key_with_auxdata(key_type *type, const char *description, const void *callout_info, size_t callout_len,
			     void *aux);
key *request_key_async(key_type *type, const char *description, const void *callout_info, size_t callout_len);
key *request_key_async_with_auxdata(key_type *type, const char *description, const void *callout_info,
				    size_t callout_len, void *aux);
key *request_key_and_link(key_type *type, const char *description, const void *callout_info, size_t callout_len,
			  void *aux, key *dest_keyring, unsigned long flags);
[[nodiscard]] int wait_for_key_construction(key *k, bool intr);
void complete_request_key(key_construction *cons, int error);
key *request_key_auth_new(key *target, const void *callout_info, size_t callout_len, key *dest_keyring);
key_ref_t key_get_instantiation_authkey(key_serial_t target_id);

// Garbage collection.
void key_schedule_gc(long gc_at);

// System calls.
[[nodiscard]] long sys_add_key(const char *type, const char *description, const void *payload, size_t plen,
		 key_serial_t ringid);
[[nodiscard]] long sys_request_key(const char *type, const char *description, const char *callout_info,
		     key_serial_t destringid);
[[nodiscard]] long sys_keyctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
__END_C
