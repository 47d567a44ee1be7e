// Keyrings: keys whose payload is a list of links to other keys. Lists
// are appended in place or replaced whole and freed after a grace period,
// so searches walk them under RCU without the keyring's semaphore.
#include "vorix/cred.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/key.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

#include "security/keys/internal.h"
#include "security/keys/key_rules.h"

// Stores each keyring's links in an array of key pointers, where every link owns one reference on
// its key. Link changes run under the keyring's semaphore, and __key_link adds a global one so
// that its cycle check sees a stable graph. Each replaced array goes to an RCU callback chosen by
// which references it still owns: all, one or none. Searches walk nested keyrings with a fixed
// stack instead of recursion and return the key with an extra reference. A separate hash, under
// its own lock, finds keyrings by name.
#define KEYRING_SEARCH_MAX_DEPTH 6
#define KEYRING_NAME_HASH_SIZE 32

static list_head keyring_name_hash[KEYRING_NAME_HASH_SIZE];
// Guarded by keyring_name_lock. While it is false the bucket heads are zeroed rather than valid
// empty lists, so they must not be walked.
static bool keyring_name_hash_ready;
static DEFINE_RWLOCK(keyring_name_lock);
static DECLARE_RWSEM(keyring_serialise_link_sem);

static keyring_list *klist_of(const key *keyring) { return (keyring_list *)key_payload_rcu(keyring); }

static bool key_expired(const key *k, long now)
{
	long expiry = key_expiry_snapshot(k);
	// An expiry of 0 means that the key does not expire. Otherwise the expiry second itself
	// already counts as expired.
	return expiry && now >= expiry;
}

// With 8-byte pointers and the 24-byte header, room for 4 links takes 24 + 4 * 8 = 56 bytes.
static size_t klist_size(unsigned maxkeys) { return sizeof(keyring_list) + maxkeys * sizeof(key *); }

// The bucket is the byte sum modulo 32: "ab" gives 97 + 98 = 195, so bucket 3. "ba" lands there
// too, hence the full comparison on lookup.
static unsigned keyring_name_bucket(const char *desc) { return key_name_bucket(desc); }

static void keyring_publish_name(key *keyring)
{
	write_lock(&keyring_name_lock);
	if (!keyring_name_hash_ready) {
		for (auto &h : keyring_name_hash)
			INIT_LIST_HEAD(&h);
		keyring_name_hash_ready = true;
	}
	if (keyring->description)
		list_add_tail(&keyring->type_data.link, &keyring_name_hash[keyring_name_bucket(keyring->description)]);
	write_unlock(&keyring_name_lock);
}

static void keyring_clear_rcu_disposal(rcu_head *rcu)
{
	keyring_list *klist = container_of(rcu, keyring_list, rcu);
	// For an array whose links were all dropped, or copied with fresh references: every key is
	// put.
	for (int i = klist->nkeys - 1; i >= 0; i--)
		key_put(klist->keys[i]);
	kfree(klist);
}

static void keyring_unlink_rcu_disposal(rcu_head *rcu)
{
	keyring_list *klist = container_of(rcu, keyring_list, rcu);
	// One link was removed or replaced; the references behind the other slots now belong to the
	// new array. Putting them here would free keys still linked.
	key_put(klist->keys[klist->delkey]);
	kfree(klist);
}

// For an array that was only outgrown: all its references moved to the larger one, so just the
// block is freed.
static void keyring_link_rcu_disposal(rcu_head *rcu) { kfree(container_of(rcu, keyring_list, rcu)); }

static int keyring_instantiate(key *keyring, const void *data, size_t datalen) __requires(keyring->sem)
{
	if (datalen != 0)
		return -EINVAL;
	// Anonymous keyrings are not in the name index.
	if (keyring->description && strcmp(keyring->description, "") != 0)
		keyring_publish_name(keyring);
	return 0;
}

static int keyring_match(const key *keyring, const void *description)
{
	return keyring->description && strcmp(keyring->description, (const char *)description) == 0;
}

static void keyring_destroy(key *keyring)
{
	// A null link means that the keyring was never published, as for an anonymous one. The link is
	// tested again under the lock, and a poisoned link shows that it was already taken off its
	// list.
	if (keyring->description && keyring->type_data.link.next) {
		write_lock(&keyring_name_lock);
		if (keyring->type_data.link.next && keyring->type_data.link.next != LIST_POISON1)
			list_del(&keyring->type_data.link);
		write_unlock(&keyring_name_lock);
	}
	keyring_list *klist = (keyring_list *)key_payload_unshared(keyring).data;
	if (klist) {
		for (int i = klist->nkeys - 1; i >= 0; i--)
			key_put(klist->keys[i]);
		kfree(klist);
	}
}

static void keyring_describe(const key *keyring, seq_file *m)
{
	seq_puts(m, keyring->description ? keyring->description : "[anon]");
	rcu_read_lock();
	keyring_list *klist = klist_of(keyring);
	if (klist)
		seq_printf(m, ": %u/%u", klist->nkeys, klist->maxkeys);
	else
		seq_puts(m, ": empty");
	rcu_read_unlock();
}

static long keyring_read(const key *keyring, char *buffer, size_t buflen) __requires_shared(keyring->sem)
{
	keyring_list *klist = (keyring_list *)keyring->payload.data;
	long ret = 0;

	if (!klist)
		return 0;
	// The full size is returned however short the buffer is. With 4-byte serials, 3 links give 12;
	// a 10-byte buffer gets two serials and 2 bytes of the third, and the result is still 12.
	ret = (long)klist->nkeys * (long)sizeof(key_serial_t);
	if (buffer && buflen > 0) {
		if (buflen > (size_t)ret)
			buflen = (size_t)ret;
		for (int i = 0; i < klist->nkeys && buflen > 0; i++) {
			key_serial_t serial = klist->keys[i]->serial;
			size_t n = buflen < sizeof(serial) ? buflen : sizeof(serial);
			if (copy_to_user(buffer, &serial, n))
				return -EFAULT;
			buffer += n;
			buflen -= n;
		}
	}
	return ret;
}

static void keyring_revoke(key *keyring) __requires(keyring->sem)
{
	keyring_list *klist = (keyring_list *)keyring->payload.data;
	(void)key_payload_reserve(keyring, 0);
	if (klist) {
		// Readers may still be walking the array, so it is unpublished first, and its keys are put
		// only after a grace period.
		rcu_assign_pointer(keyring->payload.data, nullptr);
		call_rcu(&klist->rcu, keyring_clear_rcu_disposal);
	}
}

key_type key_type_keyring = {
	.name = "keyring",
	.def_datalen = sizeof(keyring_list),
	.instantiate = keyring_instantiate,
	.update = nullptr,
	.match = keyring_match,
	.revoke = keyring_revoke,
	.destroy = keyring_destroy,
	.describe = keyring_describe,
	.read = keyring_read,
};
static_assert(sizeof(keyring_list) == 24);

extern "C" {
key *keyring_alloc(const char *description, uid_t uid, gid_t gid, const cred *c, unsigned long flags, key *dest)
{
	key *keyring = key_alloc(&key_type_keyring, description, uid, gid, c,
				 (KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_ALL, flags);
	if (!IS_ERR(keyring)) {
		// Instantiation also links the new keyring into dest. If it fails, the put drops the only
		// reference held here and the caller gets an error pointer instead.
		int ret = key_instantiate_and_link(keyring, nullptr, 0, dest, nullptr);
		if (ret < 0) {
			key_put(keyring);
			keyring = ERR_PTR(ret);
		}
	}
	return keyring;
}

// Looks through each keyring's direct links for a match before descending into any nested keyring,
// so a shallow match in the same subtree wins. Returns the key with a reference, -ENOKEY if a
// negative key matched, or -EAGAIN if nothing did.
key_ref_t keyring_search_aux(key_ref_t keyring_ref, const cred *c, key_type *type, const void *description,
			     int (*match)(const key *, const void *))
{
	struct {
		keyring_list *keylist;
		int kix;
	} stack[KEYRING_SEARCH_MAX_DEPTH];
	keyring_list *keylist;
	key *keyring, *k;
	long err, now;
	int sp, kix;

	keyring = key_ref_to_ptr(keyring_ref);
	// Possession is inherited: whatever is reached from a possessed keyring is checked, and
	// returned, as possessed.
	unsigned long possessed = is_key_possessed(keyring_ref);
	err = key_task_permission(keyring_ref, c, KEY_SEARCH);
	if (err < 0)
		return ERR_PTR(err);
	if (keyring->type != &key_type_keyring)
		return ERR_PTR(-ENOTDIR);

	rcu_read_lock();
	// One time is used for the whole walk, so a key is not judged by different clocks at different
	// depths.
	now = key_now();
	err = -EAGAIN;
	sp = 0;

	// The starting keyring itself may be what is sought.
	if (keyring->type == type && match(keyring, description)) {
		k = keyring;
		if (key_test_flag(k, KEY_FLAG_REVOKED) || key_expired(k, now))
			goto error_2;
		if (key_test_flag(k, KEY_FLAG_NEGATIVE)) {
			err = -ENOKEY;
			goto error_2;
		}
		goto found;
	}
	if (key_test_flag(keyring, KEY_FLAG_REVOKED) || key_test_flag(keyring, KEY_FLAG_NEGATIVE) ||
	    key_expired(keyring, now))
		goto error_2;

descend:
	if (key_test_flag(keyring, KEY_FLAG_REVOKED))
		goto not_this_keyring;
	keylist = klist_of(keyring);
	if (!keylist)
		goto not_this_keyring;
	for (kix = 0; kix < keylist->nkeys; kix++) {
		k = keylist->keys[kix];
		if (k->type != type)
			continue;
		if (key_test_flag(k, KEY_FLAG_REVOKED))
			continue;
		if (key_expired(k, now))
			continue;
		if (!match(k, description))
			continue;
		if (key_task_permission(make_key_ref(k, possessed), c, KEY_SEARCH) < 0)
			continue;
		if (key_test_flag(k, KEY_FLAG_NEGATIVE)) {
			// A negative match is remembered but does not end the search: a usable key elsewhere
			// in the tree still wins.
			err = -ENOKEY;
			continue;
		}
		goto found;
	}
	kix = 0;
ascend:
	for (; kix < keylist->nkeys; kix++) {
		k = keylist->keys[kix];
		if (k->type != &key_type_keyring)
			continue;
		// The stack holds 6 parents, so keyrings up to 6 levels below the start are searched.
		// Deeper ones are silently skipped, not reported as an error.
		if (sp >= KEYRING_SEARCH_MAX_DEPTH)
			continue;
		if (key_task_permission(make_key_ref(k, possessed), c, KEY_SEARCH) < 0)
			continue;
		// The array is saved, not just its keyring. A writer may publish another one meanwhile,
		// and the saved index fits this one only; the RCU read lock keeps it allocated.
		stack[sp].keylist = keylist;
		stack[sp].kix = kix;
		sp++;
		keyring = k;
		goto descend;
	}
not_this_keyring:
	if (sp > 0) {
		sp--;
		keylist = stack[sp].keylist;
		// Resumes after the link that was descended into. Without the + 1 the walk would enter the
		// same keyring again without end.
		kix = stack[sp].kix + 1;
		goto ascend;
	}
	goto error_2;

found:
	// The reference is taken before the RCU read lock is dropped; after that a concurrent unlink
	// could release the link's reference and the key with it.
	atomic_inc(&k->usage);
	rcu_read_unlock();
	return make_key_ref(k, possessed);

error_2:
	rcu_read_unlock();
	return ERR_PTR(err);
}

key_ref_t keyring_search(key_ref_t keyring, key_type *type, const char *description)
{
	// A type with no match method cannot be searched by description.
	if (!type->match)
		return ERR_PTR(-ENOKEY);
	return keyring_search_aux(keyring, current_cred(), type, description, type->match);
}
EXPORT_SYMBOL(keyring_search);

// Looks at one keyring's direct links without descending, and takes the permission to test from
// the caller. A type without a match method accepts its first permitted key whatever the
// description. Unlike the tree search, it does not test expiry or the negative flag.
key_ref_t __keyring_search_one(key_ref_t keyring_ref, const key_type *ktype, const char *description,
			       key_perm_t perm)
{
	key *keyring = key_ref_to_ptr(keyring_ref), *k;
	unsigned long possessed = is_key_possessed(keyring_ref);

	rcu_read_lock();
	keyring_list *klist = klist_of(keyring);
	if (klist) {
		for (int loop = 0; loop < klist->nkeys; loop++) {
			k = klist->keys[loop];
			if (k->type == ktype && (!k->type->match || k->type->match(k, description)) &&
			    key_task_permission(make_key_ref(k, possessed), current_cred(), perm) == 0 &&
			    !key_test_flag(k, KEY_FLAG_REVOKED)) {
				atomic_inc(&k->usage);
				rcu_read_unlock();
				return make_key_ref(k, possessed);
			}
		}
	}
	rcu_read_unlock();
	return ERR_PTR(-ENOKEY);
}

key *find_keyring_by_name(const char *name, bool skip_perm_check)
{
	key *keyring;

	if (!name)
		return ERR_PTR(-EINVAL);
	read_lock(&keyring_name_lock);
	if (keyring_name_hash_ready) {
		list_for_each_entry(keyring, &keyring_name_hash[keyring_name_bucket(name)], type_data.link) {
			// Names are matched within the caller's user namespace, so equal names in different
			// namespaces do not collide.
			if (keyring->user->user_ns != current_cred()->user->user_ns)
				continue;
			if (key_test_flag(keyring, KEY_FLAG_REVOKED))
				continue;
			if (strcmp(keyring->description, name) != 0)
				continue;
			// The reference is built as not possessed, so possession rights cannot help a lookup
			// by name.
			if (!skip_perm_check && key_task_permission(make_key_ref(keyring, 0), current_cred(), KEY_SEARCH) < 0)
				continue;
			// One being destroyed is passed over. The test and the
			// increment are one step: the clean-up worker takes a key
			// whose count reached 0 out of the serial tree without
			// this lock, and frees it once the name lock lets it go.
			if (!atomic_inc_not_zero(&keyring->usage))
				continue;
			read_unlock(&keyring_name_lock);
			return keyring;
		}
	}
	read_unlock(&keyring_name_lock);
	return ERR_PTR(-ENOKEY);
}
}

// -EDEADLK if linking subtree below the keyring would make a cycle,
// -ELOOP if it is too deep to tell.
static int keyring_detect_cycle(key *A, key *B)
{
	struct {
		keyring_list *keylist;
		int kix;
	} stack[KEYRING_SEARCH_MAX_DEPTH];
	keyring_list *keylist;
	key *subtree = B, *k;
	int sp = 0, kix, ret;

	rcu_read_lock();
	// Walks everything below B looking for A. If B holds C and C holds A, linking B into A would
	// close the ring A, B, C, A, and the walk meets A inside C. Linking a keyring into itself is
	// caught before the walk starts.
	if (A == subtree) {
		ret = -EDEADLK;
		goto out;
	}
descend:
	if (key_test_flag(subtree, KEY_FLAG_REVOKED))
		goto not_this_keyring;
	keylist = klist_of(subtree);
	if (!keylist)
		goto not_this_keyring;
	kix = 0;
ascend:
	for (; kix < keylist->nkeys; kix++) {
		k = keylist->keys[kix];
		if (k == A) {
			ret = -EDEADLK;
			goto out;
		}
		if (k->type != &key_type_keyring)
			continue;
		// Unlike the search, this cannot skip what is too deep, because a cycle might hide there;
		// the link is refused instead.
		if (sp >= KEYRING_SEARCH_MAX_DEPTH) {
			ret = -ELOOP;
			goto out;
		}
		stack[sp].keylist = keylist;
		stack[sp].kix = kix;
		sp++;
		subtree = k;
		goto descend;
	}
not_this_keyring:
	if (sp > 0) {
		sp--;
		keylist = stack[sp].keylist;
		kix = stack[sp].kix + 1;
		goto ascend;
	}
	ret = 0;
out:
	rcu_read_unlock();
	return ret;
}

extern "C" {
// The caller holds the keyring's semaphore for writing. Tries in turn to replace an equal link,
// append into a spare slot and grow the array. The label named error is also the exit for success,
// with ret at 0.
int __key_link(key *keyring, key *k)
{
	keyring_list *klist, *nklist;
	unsigned max;
	size_t size;
	int loop, ret;

	if (key_test_flag(keyring, KEY_FLAG_REVOKED))
		return -EKEYREVOKED;
	if (keyring->type != &key_type_keyring)
		return -ENOTDIR;

	// The keyring's own semaphore is not enough. Linking X into Y while Y is linked into X holds
	// two different ones, and each check could pass before the other link appears. This global one
	// makes the second check see the first link.
	down_write(&keyring_serialise_link_sem);
	if (k->type == &key_type_keyring) {
		ret = keyring_detect_cycle(keyring, k);
		if (ret < 0)
			goto error;
	}

	// A key of the same type and description is replaced in its slot.
	klist = (keyring_list *)keyring->payload.data;
	if (klist && klist->nkeys > 0) {
		for (loop = klist->nkeys - 1; loop >= 0; loop--) {
			key *old = klist->keys[loop];
			if (old->type == k->type && strcmp(old->description, k->description) == 0) {
				size = klist_size(klist->maxkeys);
				ret = -ENOMEM;
				// The slot is changed in a copy, so that a search sees either the old key or the
				// new one. The number of links stays the same, hence no quota step here.
				nklist = (keyring_list *)kmemdup(klist, size, GFP_KERNEL);
				if (!nklist)
					goto error;
				nklist->keys[loop] = key_get(k);
				rcu_assign_pointer(keyring->payload.data, nklist);
				klist->delkey = (unsigned short)loop;
				call_rcu(&klist->rcu, keyring_unlink_rcu_disposal);
				ret = 0;
				goto error;
			}
		}
	}

	// Each link is charged half a pointer, 4 bytes on a 64-bit machine: from a base of 24, two
	// links make 32. The charge comes before the array is touched, so a refusal leaves the keyring
	// as it was.
	ret = key_payload_reserve(keyring, keyring->datalen + sizeof(key *) / 2);
	if (ret < 0)
		goto error;

	if (klist && klist->nkeys < klist->maxkeys) {
		klist->keys[klist->nkeys] = key_get(k);
		// The slot must be visible before the count that covers it, or a search without the
		// semaphore could follow an unset pointer.
		smp_wmb();
		klist->nkeys++;
		ret = 0;
		goto error;
	}
	max = klist ? klist->maxkeys + 4u : 4u;
	size = klist_size(max);
	ret = -ENFILE;
	// The count is stored in 16 bits and the array may not exceed a page. With 4096-byte pages 508
	// slots take 24 + 4064 = 4088 bytes and fit; the next step, 512, needs 4120 and gives -ENFILE.
	if (max > 65535 || size > PAGE_SIZE)
		goto error_quota;
	ret = -ENOMEM;
	nklist = (keyring_list *)kmalloc(size, GFP_KERNEL);
	if (!nklist)
		goto error_quota;
	nklist->maxkeys = (unsigned short)max;
	nklist->nkeys = 0;
	nklist->delkey = 0;
	if (klist) {
		nklist->nkeys = klist->nkeys;
		// The pointers move without new references: the old array gives its own up, which is why
		// its callback frees only the block.
		memcpy(nklist->keys, klist->keys, sizeof(key *) * klist->nkeys);
	}
	nklist->keys[nklist->nkeys++] = key_get(k);
	rcu_assign_pointer(keyring->payload.data, nklist);
	if (klist)
		call_rcu(&klist->rcu, keyring_link_rcu_disposal);
	ret = 0;
	goto error;

error_quota:
	(void)key_payload_reserve(keyring, keyring->datalen - sizeof(key *) / 2);
error:
	up_write(&keyring_serialise_link_sem);
	return ret;
}

int key_link(key *keyring, key *k)
{
	int ret;
	down_write(&keyring->sem);
	ret = __key_link(keyring, k);
	up_write(&keyring->sem);
	return ret;
}
EXPORT_SYMBOL(key_link);

int key_unlink(key *keyring, key *k)
{
	keyring_list *klist, *nklist;
	int loop, ret;

	if (keyring->type != &key_type_keyring)
		return -ENOTDIR;
	down_write(&keyring->sem);
	klist = (keyring_list *)keyring->payload.data;
	ret = -ENOENT;
	if (!klist)
		goto out;
	for (loop = 0; loop < klist->nkeys; loop++)
		if (klist->keys[loop] == k)
			break;
	if (loop >= klist->nkeys)
		goto out;
	ret = -ENOMEM;
	nklist = (keyring_list *)kmalloc(klist_size(klist->maxkeys), GFP_KERNEL);
	if (!nklist)
		goto out;
	nklist->maxkeys = klist->maxkeys;
	nklist->nkeys = (unsigned short)(klist->nkeys - 1);
	nklist->delkey = 0;
	memcpy(nklist->keys, klist->keys, sizeof(key *) * loop);
	// Closes the gap. With 5 links and loop at 2, slots 0 and 1 were copied above, and 5 - 2 - 1 =
	// 2 pointers now move from slots 3 and 4 to 2 and 3.
	memcpy(nklist->keys + loop, klist->keys + loop + 1, sizeof(key *) * (klist->nkeys - loop - 1));
	(void)key_payload_reserve(keyring, keyring->datalen - sizeof(key *) / 2);
	rcu_assign_pointer(keyring->payload.data, nklist);
	// Tells the callback which key to put. It is set in the old array, which is no longer
	// published.
	klist->delkey = (unsigned short)loop;
	call_rcu(&klist->rcu, keyring_unlink_rcu_disposal);
	ret = 0;
out:
	up_write(&keyring->sem);
	return ret;
}
EXPORT_SYMBOL(key_unlink);

int keyring_clear(key *keyring)
{
	keyring_list *klist;

	if (keyring->type != &key_type_keyring)
		return -ENOTDIR;
	down_write(&keyring->sem);
	klist = (keyring_list *)keyring->payload.data;
	if (klist) {
		(void)key_payload_reserve(keyring, sizeof(keyring_list));
		// The array is detached under the semaphore, so no writer can reach it afterwards; that is
		// why call_rcu can wait until the semaphore is released.
		rcu_assign_pointer(keyring->payload.data, nullptr);
	}
	up_write(&keyring->sem);
	if (klist)
		call_rcu(&klist->rcu, keyring_clear_rcu_disposal);
	return 0;
}
EXPORT_SYMBOL(keyring_clear);
}

static bool key_is_dead(const key *k, long limit)
{
	long expiry = key_expiry_snapshot(k);
	// Limit is the caller's cut-off, not necessarily the present time: with a limit of 1000, a key
	// that expired at 1000 is dead and one expiring at 1001 is kept.
	return key_test_flag(k, KEY_FLAG_DEAD) || (expiry > 0 && expiry <= limit);
}

// Drops links to dead keys by building a smaller array in two passes, one to count and one to
// copy. Nothing is changed if no link is dead or memory is short.
extern "C" void keyring_gc(key *keyring, long limit)
{
	keyring_list *klist, *nklist;
	int loop, keep, max;

	down_write(&keyring->sem);
	klist = (keyring_list *)keyring->payload.data;
	if (!klist)
		goto no_klist;
	keep = 0;
	for (loop = klist->nkeys - 1; loop >= 0; loop--)
		if (!key_is_dead(klist->keys[loop], limit))
			keep++;
	if (keep == klist->nkeys)
		goto just_return;
	// Capacity is rounded up to a multiple of 4: 5 kept links give 8 slots and 4 give 4.
	max = (keep + 3) & ~3;
	nklist = nullptr;
	if (keep) {
		nklist = (keyring_list *)kmalloc(klist_size((unsigned)max), GFP_KERNEL);
		if (!nklist)
			goto just_return;
		nklist->maxkeys = (unsigned short)max;
		nklist->nkeys = 0;
		nklist->delkey = 0;
	}
	// The kept links go in from the last slot to the first. An expired
	// key can be given a new timeout meanwhile (under its own semaphore,
	// not the keyring's): finding more live keys than counted leaves the
	// keyring as it is, for the next pass.
	for (loop = klist->nkeys - 1; loop >= 0; loop--) {
		key *k = klist->keys[loop];
		if (key_is_dead(k, limit))
			continue;
		if (!nklist || nklist->nkeys == max)
			goto discard_new;
		// Kept keys get a second reference, since the old array's callback puts all of its keys,
		// live and dead alike.
		nklist->keys[nklist->nkeys++] = key_get(k);
	}
	// Keys that died meanwhile are not kept either.
	keep = nklist ? nklist->nkeys : 0;
	if (nklist && !keep) {
		// An empty keyring is stored as null, not as an array without links.
		kfree(nklist);
		nklist = nullptr;
	}
	(void)key_payload_reserve(keyring, sizeof(keyring_list) + (sizeof(key *) / 2) * (size_t)keep);
	rcu_assign_pointer(keyring->payload.data, nklist);
	up_write(&keyring->sem);
	call_rcu(&klist->rcu, keyring_clear_rcu_disposal);
	return;

discard_new:
	if (nklist) {
		// Undoes the references taken so far. The published array was not touched and still owns
		// its own.
		for (loop = nklist->nkeys - 1; loop >= 0; loop--)
			key_put(nklist->keys[loop]);
		kfree(nklist);
	}
just_return:
no_klist:
	up_write(&keyring->sem);
}
