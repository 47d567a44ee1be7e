// Key objects: allocation with the owner's quota, serial numbers, the
// type registry, the state changes (instantiate, negate, update, revoke),
// the permission check and destruction once the last reference goes.
#include "vorix/capability.h"
#include "vorix/cred.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/key.h"
#include "vorix/panic.h"
#include "vorix/random.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/timekeeping.h"
#include "vorix/wait.h"
#include "vorix/workqueue.h"

#include "security/keys/internal.h"
#include "security/keys/key_rules.h"

// Keeps every key in a tree ordered by serial number and charges it to a per-user record kept in a
// second tree. key_alloc charges the quota, builds the key and makes it findable; instantiation or
// negation then completes it under key_construction_mutex and wakes waiters. Dropping the last
// reference merely queues key_cleanup, which finds keys with a zero count in the serial tree,
// undoes the accounting and frees them. key_init must run before any key is allocated, as it
// creates the cache and the root user's record.
static kmem_cache *key_jar;
// Guarded by key_serial_lock. A key whose count reached zero stays here until key_cleanup erases
// it.
static rb_root key_serial_tree = RB_ROOT;
DEFINE_SPINLOCK(key_serial_lock);
// Guarded by key_user_lock and ordered by key_user_cmp.
static rb_root key_user_tree = RB_ROOT;
DEFINE_SPINLOCK(key_user_lock);
DEFINE_MUTEX(key_construction_mutex);
static LIST_HEAD(key_types_list);
DECLARE_RWSEM(key_types_sem);
DECLARE_WAIT_QUEUE_HEAD(key_construction_wq);

static void key_cleanup(work_item *work);
static DECLARE_WORK(key_cleanup_task, key_cleanup);

extern "C" {
int key_quota_maxkeys = 200;
int key_quota_maxbytes = 20000;
int key_quota_root_maxkeys = 200;
int key_quota_root_maxbytes = 20000;

key_user root_key_user;
}

long key_now(void) { return (long)get_seconds(); }

// Uid 0 is held to the root limits, other users to the general ones. key_alloc calls this under
// the user's lock, so the counts cannot move between the check and the charge.
extern "C" bool key_quota_allows(uid_t uid, int qnkeys, int qnbytes, unsigned n)
{
	return key_quota_fits((unsigned)(uid ? key_quota_maxkeys : key_quota_root_maxkeys),
			      (unsigned)(uid ? key_quota_maxbytes : key_quota_root_maxbytes), qnkeys, qnbytes, n);
}

// Orders records by uid, then by the address of the namespace, so the same uid in two namespaces
// has two records. Lookup and insertion both depend on this order.
static int key_user_cmp(uid_t uid, user_namespace *ns, const key_user *u)
{
	if (uid != u->uid)
		return uid < u->uid ? -1 : 1;
	if (ns != u->user_ns)
		return (unsigned long)ns < (unsigned long)u->user_ns ? -1 : 1;
	return 0;
}

// The record is not in the tree yet: no one else reaches its counts.
static void key_user_init(key_user *u, uid_t uid, user_namespace *ns) __no_lock_analysis
{
	// This first reference belongs to whoever asked for the record.
	atomic_set(&u->usage, 1);
	atomic_set(&u->nkeys, 0);
	atomic_set(&u->nikeys, 0);
	u->uid = uid;
	u->user_ns = ns;
	// The record pins its namespace; key_user_put drops this reference when the record goes.
	if (ns)
		atomic_inc(&ns->kref);
	u->qnkeys = 0;
	u->qnbytes = 0;
	spin_lock_init(&u->lock);
	__mutex_init(&u->cons_lock, "&candidate->cons_lock", nullptr);
}

extern "C" {
// Returns the record with a reference added, creating it if needed, or null when memory runs out.
// The first miss drops the lock to allocate, as GFP_KERNEL may sleep, and then searches again,
// because another caller may have inserted the same record in between.
key_user *key_user_lookup(uid_t uid, user_namespace *ns)
{
	key_user *candidate = nullptr, *user;

	for (;;) {
		rb_tree_node *parent = nullptr, **p;
		spin_lock(&key_user_lock);
		p = &key_user_tree.rb_node;
		while (*p) {
			parent = *p;
			user = rb_entry(parent, key_user, node);
			int c = key_user_cmp(uid, ns, user);
			if (c < 0)
				p = &(*p)->rb_left;
			else if (c > 0)
				p = &(*p)->rb_right;
			else {
				atomic_inc(&user->usage);
				spin_unlock(&key_user_lock);
				// Null if the first search found the record, otherwise the spare that lost the
				// race; kfree accepts both.
				kfree(candidate);
				return user;
			}
		}
		if (candidate) {
			key_user_init(candidate, uid, ns);
			// parent and p come from the search just made under this same lock, so the link
			// position is still right.
			rb_link_node(&candidate->node, parent, p);
			rb_insert_color(&candidate->node, &key_user_tree);
			spin_unlock(&key_user_lock);
			return candidate;
		}
		spin_unlock(&key_user_lock);
		candidate = (key_user *)kmalloc(sizeof(*candidate), GFP_KERNEL);
		if (!candidate)
			return nullptr;
	}
}

void key_user_put(key_user *user)
{
	if (!user)
		return;
	// The root record is static and stays in the tree.
	if (user == &root_key_user) {
		atomic_dec(&user->usage);
		return;
	}
	spin_lock(&key_user_lock);
	// The count drops under the tree lock, so key_user_lookup cannot find the record between its
	// reaching zero and its removal.
	if (!atomic_dec_and_test(&user->usage)) {
		spin_unlock(&key_user_lock);
		return;
	}
	rb_erase(&user->node, &key_user_tree);
	spin_unlock(&key_user_lock);
	if (user->user_ns)
		put_user_ns(user->user_ns);
	kfree(user);
}
}

// Gives the key a free serial number of 3 or more and puts it in the tree.
static void key_alloc_serial(key *k)
{
	rb_tree_node *parent, **p;
	key *xkey;

	do {
		get_random_bytes(&k->serial, sizeof(k->serial));
		// The shift clears the sign bit, so the serial is not negative; the loop then rejects 0, 1
		// and 2.
		k->serial = (key_serial_t)((u32)k->serial >> 1);
	} while (k->serial < 3);

	spin_lock(&key_serial_lock);
attempt_insertion:
	parent = nullptr;
	p = &key_serial_tree.rb_node;
	while (*p) {
		parent = *p;
		xkey = rb_entry(parent, key, serial_node);
		if (k->serial < xkey->serial)
			p = &(*p)->rb_left;
		else if (k->serial > xkey->serial)
			p = &(*p)->rb_right;
		else
			goto serial_exists;
	}
	rb_link_node(&k->serial_node, parent, p);
	rb_insert_color(&k->serial_node, &key_serial_tree);
	spin_unlock(&key_serial_lock);
	return;

serial_exists:
	// Walks up from the colliding key to the next gap. With 10, 11 and 13 in the tree and 10
	// drawn, 11 is taken as well, then 12 is below 13 and is tried. The insertion restarts from
	// the root because the link position has to be found again.
	for (;;) {
		k->serial++;
		if (k->serial < 3) {
			k->serial = 3;
			goto attempt_insertion;
		}
		parent = rb_next(parent);
		if (!parent)
			goto attempt_insertion;
		xkey = rb_entry(parent, key, serial_node);
		if (k->serial < xkey->serial)
			goto attempt_insertion;
	}
}

// The key is not yet shared.
static void key_init_owner(key *k, uid_t uid, gid_t gid, key_perm_t perm) __no_lock_analysis
{
	k->uid = uid;
	k->gid = gid;
	k->perm = perm;
	k->expiry = 0;
}

extern "C" {
// Returns a key with one reference, not yet instantiated, or an error pointer. The user reference
// taken here passes to the key and is dropped in key_cleanup.
key *key_alloc(key_type *type, const char *desc, uid_t uid, gid_t gid, const cred *c, key_perm_t perm,
	       unsigned long flags)
{
	key_user *user;
	key *k;
	size_t desclen, quotalen;
	int ret;

	if (!desc || !*desc)
		return ERR_PTR(-EINVAL);
	user = key_user_lookup(uid, c->user->user_ns);
	if (!user)
		return ERR_PTR(-ENOMEM);

	// The terminator is charged too: "abc" with a def_datalen of 16 costs 20 bytes.
	desclen = strlen(desc) + 1;
	quotalen = desclen + type->def_datalen;
	if (!(flags & KEY_ALLOC_NOT_IN_QUOTA)) {
		spin_lock(&user->lock);
		// KEY_ALLOC_QUOTA_OVERRUN skips the check but not the charge, while KEY_ALLOC_NOT_IN_QUOTA
		// skips both.
		if (!(flags & KEY_ALLOC_QUOTA_OVERRUN) &&
		    !key_quota_allows(uid, user->qnkeys, user->qnbytes, (unsigned)quotalen)) {
			spin_unlock(&user->lock);
			key_user_put(user);
			return ERR_PTR(-EDQUOT);
		}
		// Charged before the allocations, so two callers cannot both pass on the same remaining
		// quota. Each later failure goes through no_memory, which takes the charge back.
		user->qnkeys++;
		user->qnbytes += (int)quotalen;
		spin_unlock(&user->lock);
	}

	ret = -ENOMEM;
	k = (key *)kmem_cache_alloc(key_jar, GFP_KERNEL);
	if (!k)
		goto no_memory;
	k->description = (char *)kmemdup(desc, desclen, GFP_KERNEL);
	if (!k->description) {
		kmem_cache_free(key_jar, k);
		goto no_memory;
	}
	// The cache does not hand out zeroed memory, so the fields are set one by one.
	atomic_set(&k->usage, 1);
	init_rwsem(&k->sem);
	k->type = type;
	k->user = user;
	key_quotalen_unshared(k) = (unsigned short)quotalen;
	key_datalen_unshared(k) = (unsigned short)type->def_datalen;
	key_init_owner(k, uid, gid, perm);
	k->flags = 0;
	key_payload_unshared(k).data = nullptr;
	k->security = nullptr;
	k->type_data.x[0] = k->type_data.x[1] = 0;
	if (!(flags & KEY_ALLOC_NOT_IN_QUOTA))
		k->flags |= 1UL << KEY_FLAG_IN_QUOTA;

	ret = security_key_alloc(k, c, flags);
	if (ret < 0) {
		kfree(k->description);
		kmem_cache_free(key_jar, k);
		goto no_memory;
	}
	atomic_inc(&user->nkeys);
	// Must come last: once in the serial tree, the key can be found by key_lookup and by the
	// garbage collector.
	key_alloc_serial(k);
	return k;

no_memory:
	if (!(flags & KEY_ALLOC_NOT_IN_QUOTA)) {
		spin_lock(&user->lock);
		user->qnkeys--;
		user->qnbytes -= (int)quotalen;
		spin_unlock(&user->lock);
	}
	key_user_put(user);
	return ERR_PTR(ret);
}
EXPORT_SYMBOL(key_alloc);

// Moves the owner's charge to a new payload size, and changes nothing if that is refused.
// Shrinking is not refused on quota grounds.
int key_payload_reserve(key *k, size_t datalen) __requires(k->sem)
{
	int delta = (int)datalen - k->datalen;
	int ret = 0;

	if (delta != 0 && key_test_flag(k, KEY_FLAG_IN_QUOTA)) {
		unsigned maxbytes = (unsigned)(k->user->uid ? key_quota_maxbytes : key_quota_root_maxbytes);
		spin_lock(&k->user->lock);
		// Reaching the limit already fails: with 19950 bytes used and a limit of 20000, growing by
		// 49 passes and growing by 50 gives -EDQUOT. The second test catches a sum that wraps.
		if (delta > 0 && ((unsigned)(k->user->qnbytes + delta) >= maxbytes ||
				  (unsigned)(k->user->qnbytes + delta) < (unsigned)k->user->qnbytes)) {
			ret = -EDQUOT;
		} else {
			k->user->qnbytes += delta;
			// Kept in step with qnbytes, because key_cleanup gives back quotalen.
			k->quotalen = (unsigned short)(k->quotalen + delta);
		}
		spin_unlock(&k->user->lock);
	}
	if (!ret)
		k->datalen = (unsigned short)datalen;
	return ret;
}
EXPORT_SYMBOL(key_payload_reserve);

static void key_wake_construction(key *k) { wake_up_all(&key_construction_wq); }

// Completes a key once; a key already instantiated gives -EBUSY. When keyring is set, the caller
// must hold its semaphore for writing, as key_instantiate_and_link and key_create_or_update do.
int __key_instantiate_and_link(key *k, const void *data, size_t datalen, key *keyring, key *authkey)
{
	int ret = -EBUSY, awaken = 0;

	mutex_lock(&key_construction_mutex);
	if (!key_test_flag(k, KEY_FLAG_INSTANTIATED)) {
		// A key whose type was unregistered while it was being built
		// is of the dead type, which has nothing to instantiate with.
		key_type *type = READ_ONCE(k->type);
		ret = -EOPNOTSUPP;
		if (type->instantiate) {
			// Under the key's semaphore: an update through a keyring
			// that links the key under construction writes the same
			// payload.
			down_write(&k->sem);
			ret = type->instantiate(k, data, datalen);
			up_write(&k->sem);
		}
		if (ret == 0) {
			atomic_inc(&k->user->nikeys);
			key_set_flag(k, KEY_FLAG_INSTANTIATED);
			if (key_test_and_clear_flag(k, KEY_FLAG_USER_CONSTRUCT))
				awaken = 1;
			// A failed link is returned as the error, yet the key stays instantiated and the
			// authorisation key is still revoked.
			if (keyring)
				ret = __key_link(keyring, k);
			if (authkey)
				key_revoke(authkey);
		}
	}
	mutex_unlock(&key_construction_mutex);
	// Woken after the mutex is dropped, so waiters do not run straight into it.
	if (awaken)
		key_wake_construction(k);
	return ret;
}

// Locks the keyring only when there is one to link into.
int key_instantiate_and_link(key *k, const void *data, size_t datalen, key *keyring, key *authkey) __no_lock_analysis
{
	int ret;
	if (keyring)
		down_write(&keyring->sem);
	ret = __key_instantiate_and_link(k, data, datalen, keyring, authkey);
	if (keyring)
		up_write(&keyring->sem);
	return ret;
}

// Locks the keyring only when there is one to link into.
int key_negate_and_link(key *k, unsigned timeout, key *keyring, key *authkey) __no_lock_analysis
{
	// As in __key_instantiate_and_link, -EBUSY stands if the key was completed first.
	int ret = -EBUSY, awaken = 0;

	if (keyring)
		down_write(&keyring->sem);
	mutex_lock(&key_construction_mutex);
	if (!key_test_flag(k, KEY_FLAG_INSTANTIATED)) {
		atomic_inc(&k->user->nikeys);
		// Set before KEY_FLAG_INSTANTIATED, so the key is not marked complete before it is marked
		// negative.
		key_set_flag(k, KEY_FLAG_NEGATIVE);
		key_set_flag(k, KEY_FLAG_INSTANTIATED);
		// Under the key's own semaphore as well: a timeout set on the
		// key while under construction writes the same word.
		long expiry = key_now() + (long)timeout;
		down_write(&k->sem);
		WRITE_ONCE(k->expiry, expiry);
		up_write(&k->sem);
		key_schedule_gc(expiry + key_gc_delay);
		if (key_test_and_clear_flag(k, KEY_FLAG_USER_CONSTRUCT))
			awaken = 1;
		ret = 0;
		if (keyring)
			ret = __key_link(keyring, k);
		if (authkey)
			key_revoke(authkey);
	}
	mutex_unlock(&key_construction_mutex);
	if (keyring)
		up_write(&keyring->sem);
	if (awaken)
		key_wake_construction(k);
	return ret;
}
EXPORT_SYMBOL(key_negate_and_link);

int key_update(key_ref_t key_ref, const void *payload, size_t plen)
{
	key *k = key_ref_to_ptr(key_ref);
	// Tested against the reference rather than the bare key, since possession can add rights.
	int ret = key_task_permission(key_ref, current_cred(), KEY_WRITE);
	if (ret < 0)
		return ret;
	if (!k->type->update)
		return -EOPNOTSUPP;
	down_write(&k->sem);
	ret = k->type->update(k, payload, plen);
	// A successful update gives a negated key a real payload, so key_validate stops answering
	// -ENOKEY for it.
	if (ret == 0)
		key_clear_flag(k, KEY_FLAG_NEGATIVE);
	up_write(&k->sem);
	return ret;
}
EXPORT_SYMBOL(key_update);

// Takes the key's semaphore, so the caller must not hold it already.
void key_revoke(key *k)
{
	long now;

	down_write(&k->sem);
	// The test-and-set lets the type's revoke hook run once, however often the key is revoked.
	if (!key_test_and_set_flag(k, KEY_FLAG_REVOKED) && k->type->revoke)
		k->type->revoke(k);
	// The expiry word now holds the revocation time.
	now = key_now();
	// An expiry already past is kept, so a later revocation does not postpone collection.
	if (k->expiry == 0 || k->expiry > now) {
		WRITE_ONCE(k->expiry, now);
		key_schedule_gc(now + key_gc_delay);
	}
	up_write(&k->sem);
}
EXPORT_SYMBOL(key_revoke);

// Does no freeing itself, since destruction takes locks and calls type hooks; the worker does
// that. Null is ignored.
void key_put(key *k)
{
	if (k && atomic_dec_and_test(&k->usage))
		schedule_work(&key_cleanup_task);
}
EXPORT_SYMBOL(key_put);

// Returns the key with a reference added, or -ENOKEY. It does not check permission, expiry or
// revocation.
key *key_lookup(key_serial_t id)
{
	rb_tree_node *n;
	key *k = nullptr;

	spin_lock(&key_serial_lock);
	n = key_serial_tree.rb_node;
	while (n) {
		key *x = rb_entry(n, key, serial_node);
		if (id < x->serial)
			n = n->rb_left;
		else if (id > x->serial)
			n = n->rb_right;
		else {
			k = x;
			break;
		}
	}
	// A zero count means the key awaits key_cleanup. If the last key_put slips in between this
	// read and the increment, the key simply comes back to life: the worker needs this same lock
	// and will then see a count of one.
	if (!k || atomic_read(&k->usage) == 0)
		k = ERR_PTR(-ENOKEY);
	else
		atomic_inc(&k->usage);
	spin_unlock(&key_serial_lock);
	return k;
}
}

static void key_cleanup(work_item *work)
{
	// Starts again from the first key after each one freed, because the lock was dropped and the
	// tree may have changed.
	for (;;) {
		key *k = nullptr;

		spin_lock(&key_serial_lock);
		for (rb_tree_node *n = rb_first(&key_serial_tree); n; n = rb_next(n)) {
			key *x = rb_entry(n, key, serial_node);
			if (atomic_read(&x->usage) == 0) {
				k = x;
				break;
			}
		}
		if (!k) {
			spin_unlock(&key_serial_lock);
			return;
		}
		// Once erased under the lock, the key is out of reach of key_lookup and the rest can be
		// done unlocked.
		rb_erase(&k->serial_node, &key_serial_tree);
		spin_unlock(&key_serial_lock);

		security_key_free(k);
		if (key_test_flag(k, KEY_FLAG_IN_QUOTA)) {
			spin_lock(&k->user->lock);
			k->user->qnkeys--;
			k->user->qnbytes -= key_quotalen_unshared(k);
			spin_unlock(&k->user->lock);
		}
		atomic_dec(&k->user->nkeys);
		// nikeys was raised by instantiation or negation, so an unfinished key must not lower it.
		if (key_test_flag(k, KEY_FLAG_INSTANTIATED))
			atomic_dec(&k->user->nikeys);
		key_user_put(k->user);
		if (k->type->destroy)
			k->type->destroy(k);
		kfree(k->description);
		kmem_cache_free(key_jar, k);
	}
}

extern "C" {
// The caller's structure itself is linked, not a copy, so it must stay in place until
// unregister_key_type. A name already taken gives -EEXIST.
int register_key_type(key_type *ktype)
{
	key_type *p;
	int ret = -EEXIST;

	down_write(&key_types_sem);
	list_for_each_entry(p, &key_types_list, link) {
		if (strcmp(p->name, ktype->name) == 0)
			goto out;
	}
	list_add(&ktype->link, &key_types_list);
	ret = 0;
out:
	up_write(&key_types_sem);
	return ret;
}
EXPORT_SYMBOL(register_key_type);

// Works in two passes: the first turns the type's keys into dead ones, the second destroys their
// payloads once RCU readers have left.
void unregister_key_type(key_type *ktype)
{
	down_write(&key_types_sem);
	list_del_init(&ktype->link);
	spin_lock(&key_serial_lock);
	for (rb_tree_node *n = rb_first(&key_serial_tree); n; n = rb_next(n)) {
		key *k = rb_entry(n, key, serial_node);
		if (k->type == ktype) {
			// key_type_dead has no destroy hook, so key_cleanup will not destroy the payload a
			// second time.
			k->type = &key_type_dead;
			key_set_flag(k, KEY_FLAG_DEAD);
		}
	}
	spin_unlock(&key_serial_lock);
	// May sleep, so the spinlock is dropped first. It waits for readers that could still be using
	// a payload of the old type.
	synchronize_rcu();
	// The old type's payloads go now; the keys stay until their links do.
	spin_lock(&key_serial_lock);
	for (rb_tree_node *n = rb_first(&key_serial_tree); n; n = rb_next(n)) {
		key *k = rb_entry(n, key, serial_node);
		if (k->type == &key_type_dead && key_test_flag(k, KEY_FLAG_DEAD) &&
		    key_payload_unshared(k).value != 0xbdbdbdbdbdbdbdbdUL) {
			if (ktype->destroy)
				ktype->destroy(k);
			// Doubles as the mark tested above: a payload filled with 0xbd was already destroyed,
			// perhaps by an earlier unregistration, and is skipped.
			memset(&key_payload_unshared(k), 0xbd, sizeof(key_payload_unshared(k)));
		}
	}
	spin_unlock(&key_serial_lock);
	up_write(&key_types_sem);
	// Time 0 is already past, so the collector is queued at once to remove the links to dead keys.
	key_schedule_gc(0);
}
EXPORT_SYMBOL(unregister_key_type);

static key_type *key_type_find(const char *type) __requires_shared(key_types_sem)
{
	key_type *ktype;

	list_for_each_entry(ktype, &key_types_list, link) {
		if (strcmp(ktype->name, type) == 0)
			return ktype;
	}
	return nullptr;
}

// On success the read lock stays held, which keeps the type registered until key_type_put.
int key_type_lookup(const char *type, key_type **out)
{
	down_read(&key_types_sem);
	key_type *ktype = key_type_find(type);
	if (!ktype) {
		up_read(&key_types_sem);
		return -ENOKEY;
	}
	*out = ktype;
	return 0;
}

void key_type_put(key_type *ktype) { up_read(&key_types_sem); }

// Returns 0 if every requested bit is granted, or an error. The class is chosen from the owner,
// group and namespace, and possession is taken into account as well.
int key_task_permission(key_ref_t key_ref, const cred *c, key_perm_t perm)
{
	key *k = key_ref_to_ptr(key_ref);
	key_perm_t kperm;

	bool same_ns = k->user->user_ns == c->user->user_ns;
	uid_t uid = key_uid_snapshot(k);
	gid_t gid = key_gid_snapshot(k);
	key_perm_t kp = key_perm_snapshot(k);
	bool owner = uid == c->fsuid;
	// The owner is not also tried as a group member, which spares the group search.
	bool in_group = !owner && (gid == c->fsgid || (c->group_info && groups_search(c->group_info, gid)));
	kperm = key_perm_granted(kp, key_perm_class_of(same_ns, owner, gid, kp, in_group),
				 is_key_possessed(key_ref));
	perm &= KEY_ALL;
	// A partial grant is a refusal: asking for read and write with only read granted gives
	// -EACCES.
	if ((perm & kperm) != perm)
		return -EACCES;
	// The security hook has the last word and may still refuse what the mask allows.
	return security_key_permission(key_ref, c, perm);
}
EXPORT_SYMBOL(key_task_permission);

// A null key counts as valid.
int key_validate(key *k)
{
	if (!k)
		return 0;
	// Tested before expiry, because key_revoke also sets the expiry and a revoked key would
	// otherwise be reported as expired.
	if (key_test_flag(k, KEY_FLAG_REVOKED) || key_test_flag(k, KEY_FLAG_DEAD))
		return -EKEYREVOKED;
	long expiry = key_expiry_snapshot(k);
	// Zero means no expiry. A key expiring at 100 is already invalid at second 100.
	if (expiry && key_now() >= expiry)
		return -EKEYEXPIRED;
	// A negative key stands for a failed lookup, not for a key.
	if (key_test_flag(k, KEY_FLAG_NEGATIVE))
		return -ENOKEY;
	return 0;
}
EXPORT_SYMBOL(key_validate);

// Updates a matching key in the keyring if the type supports updates, otherwise creates and links
// a new one. Returns a reference the caller must drop, or an error pointer.
key_ref_t key_create_or_update(key_ref_t keyring_ref, const char *type, const char *description, const void *payload,
			       size_t plen, key_perm_t perm, unsigned long flags)
{
	const cred *c = current_cred();
	key_type *ktype;
	key *keyring, *k = nullptr;
	key_ref_t key_ref;
	int ret;

	if (key_type_lookup(type, &ktype))
		return ERR_PTR(-ENODEV);
	key_ref = ERR_PTR(-EINVAL);
	// This also turns away "dead", which is a registered name but has neither hook.
	if (!ktype->match || !ktype->instantiate)
		goto error_type;
	keyring = key_ref_to_ptr(keyring_ref);
	key_ref = ERR_PTR(-ENOTDIR);
	if (keyring->type != &key_type_keyring)
		goto error_type;

	// Held from the search to the link, so two callers cannot both miss a key and both add it.
	down_write(&keyring->sem);
	ret = key_task_permission(keyring_ref, c, KEY_WRITE);
	if (ret < 0) {
		key_ref = ERR_PTR(ret);
		goto error_sem;
	}
	if (ktype->update) {
		key_ref = __keyring_search_one(keyring_ref, ktype, description, 0);
		if (!IS_ERR(key_ref)) {
			up_write(&keyring->sem);
			key_type_put(ktype);
			// An existing key is updated instead.
			ret = key_task_permission(key_ref, c, KEY_WRITE);
			if (ret == 0) {
				k = key_ref_to_ptr(key_ref);
				down_write(&k->sem);
				ret = ktype->update(k, payload, plen);
				if (ret == 0)
					key_clear_flag(k, KEY_FLAG_NEGATIVE);
				up_write(&k->sem);
			}
			if (ret < 0) {
				// The search result carries a reference, which a failed update must give back.
				key_ref_put(key_ref);
				return ERR_PTR(ret);
			}
			return key_ref;
		}
	}
	if (perm == KEY_PERM_UNDEF) {
		perm = KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_LINK | KEY_POS_SETATTR;
		perm |= KEY_USR_VIEW | KEY_USR_SEARCH | KEY_USR_LINK | KEY_USR_SETATTR;
		// Read and write rights are added to the default where the type has a use for them; a
		// keyring gets owner write in any case.
		if (ktype->read)
			perm |= KEY_POS_READ | KEY_USR_READ;
		if (ktype == &key_type_keyring || ktype->update)
			perm |= KEY_USR_WRITE;
	}
	k = key_alloc(ktype, description, c->fsuid, c->fsgid, c, perm, flags);
	if (IS_ERR(k)) {
		key_ref = (key_ref_t)k;
		goto error_sem;
	}
	ret = __key_instantiate_and_link(k, payload, plen, keyring, nullptr);
	if (ret < 0) {
		// Drops the reference from key_alloc, leaving the rest to key_cleanup.
		key_put(k);
		key_ref = ERR_PTR(ret);
		goto error_sem;
	}
	// The new key counts as possessed if the keyring was reached as possessed.
	key_ref = make_key_ref(k, is_key_possessed(keyring_ref));
error_sem:
	up_write(&keyring->sem);
error_type:
	key_type_put(ktype);
	return key_ref;
}
EXPORT_SYMBOL(key_create_or_update);
}

// Stands in for an unregistered type. With no hooks set, updates and instantiation of its keys
// fail with -EOPNOTSUPP.
key_type key_type_dead = {
	.name = "dead",
};

extern "C" void key_init(void)
{
	// SLAB_PANIC stops the boot on failure, so key_jar needs no null check.
	key_jar = kmem_cache_create("key_jar", sizeof(key), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	// Linked directly, as no other type can hold these names yet; a later registration under one
	// of them gets -EEXIST.
	list_add_tail(&key_type_keyring.link, &key_types_list);
	list_add_tail(&key_type_dead.link, &key_types_list);
	list_add_tail(&key_type_user.link, &key_types_list);
	key_user_init(&root_key_user, 0, &init_user_ns);
	// The tree is still empty, so the record becomes its root without a search.
	rb_link_node(&root_key_user.node, nullptr, &key_user_tree.rb_node);
	rb_insert_color(&root_key_user.node, &key_user_tree);
}

// Hands out the bare tree; callers take key_serial_lock themselves, as the garbage collector does.
rb_root *key_serial_root(void) { return &key_serial_tree; }
rb_root *key_user_root(void) { return &key_user_tree; }
