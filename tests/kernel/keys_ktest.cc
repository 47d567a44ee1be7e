// Key construction through a type's own request_key operation: the
// caller's auxiliary data reaches it, the waiting forms return a built key,
// the asynchronous forms return while the key is still being made.
#include "vorix/cpumask.h"
#include "vorix/cred.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/key.h"
#include "vorix/ktest.h"
#include "vorix/printk.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/seq_file.h"
#include "vorix/string.h"
#include "vorix/timer.h"

#include "tests/kernel/ktest_threads.h"

namespace {
struct upcall_seen {
	int calls;
	void *aux;
	char op[16];
	key_construction *held;	/* left unfinished for the asynchronous case */
	bool finish;
	bool instantiated_under_sem;	/* the payload's writers hold the key's semaphore */
};
upcall_seen seen;

int ktest_key_instantiate(key *k, const void *data, size_t datalen)
{
	seen.instantiated_under_sem = rwsem_is_locked(&k->sem);
	k->payload.value = datalen ? *(const unsigned char *)data : 0;
	return 0;
}

int ktest_key_match(const key *k, const void *desc) { return strcmp(k->description, (const char *)desc) == 0; }

int ktest_key_request(key_construction *cons, const char *op, void *aux)
{
	seen.calls++;
	seen.aux = aux;
	strncpy(seen.op, op, sizeof(seen.op) - 1);
	if (!seen.finish) {
		seen.held = cons;
		return 0;
	}
	unsigned char v = aux ? *(unsigned char *)aux : 0;
	int ret = key_instantiate_and_link(cons->k, &v, 1, nullptr, cons->authkey);
	complete_request_key(cons, ret);
	return ret;
}

key_type ktest_key_type = {
	.name = "ktest-aux",
	.instantiate = ktest_key_instantiate,
	.match = ktest_key_match,
	.request_key = ktest_key_request,
};
} // namespace

KTEST_THREADED(request_key_passes_auxiliary_data_to_the_upcall)
{
	int reg = register_key_type(&ktest_key_type);
	KEXPECT(reg == 0);
	if (reg)
		return;
	unsigned char aux = 0x5a;

	memset(&seen, 0, sizeof(seen));
	seen.finish = true;
	key *k = request_key_with_auxdata(&ktest_key_type, "sync", "info", 4, &aux);
	KEXPECT(!IS_ERR(k));
	KEXPECT(seen.calls == 1 && seen.aux == &aux && !strcmp(seen.op, "create"));
	if (!IS_ERR(k)) {
		KEXPECT(!key_test_flag(k, KEY_FLAG_USER_CONSTRUCT));
		KEXPECT(k->payload.value == 0x5a);
		KEXPECT(seen.instantiated_under_sem);
		KEXPECT(key_test_flag(k, KEY_FLAG_INSTANTIATED) && !key_test_flag(k, KEY_FLAG_NEGATIVE));
		key_put(k);
	}

	// Without callout text there is no construction.
	k = request_key_with_auxdata(&ktest_key_type, "absent", nullptr, 0, &aux);
	KEXPECT(PTR_ERR(k) == -ENOKEY);
	KEXPECT(seen.calls == 1);

	// The asynchronous form returns while the upcall still holds the key.
	memset(&seen, 0, sizeof(seen));
	k = request_key_async_with_auxdata(&ktest_key_type, "async", "info", 4, &aux);
	KEXPECT(!IS_ERR(k));
	KEXPECT(seen.calls == 1 && seen.aux == &aux && seen.held);
	if (!IS_ERR(k) && seen.held) {
		KEXPECT(key_test_flag(k, KEY_FLAG_USER_CONSTRUCT));
		unsigned char v = 7;
		KEXPECT(key_instantiate_and_link(seen.held->k, &v, 1, nullptr, seen.held->authkey) == 0);
		complete_request_key(seen.held, 0);
		KEXPECT(wait_for_key_construction(k, false) == 0);
		KEXPECT(k->payload.value == 7);
	}
	if (!IS_ERR(k))
		key_put(k);

	// An upcall that fails: the wait ends with the key negative, which
	// is not a valid key.
	memset(&seen, 0, sizeof(seen));
	k = request_key_async(&ktest_key_type, "refused", "info", 4);
	KEXPECT(!IS_ERR(k) && seen.aux == nullptr && seen.held);
	if (!IS_ERR(k) && seen.held) {
		complete_request_key(seen.held, -ENOKEY);
		KEXPECT(wait_for_key_construction(k, false) == -ENOKEY);
		KEXPECT(key_test_flag(k, KEY_FLAG_NEGATIVE));
		KEXPECT(key_validate(k) == -ENOKEY);
	}
	if (!IS_ERR(k))
		key_put(k);

	// A key whose type goes while it is being built is left of the dead
	// type: its instantiation is refused, and the construction still ends.
	memset(&seen, 0, sizeof(seen));
	k = request_key_async(&ktest_key_type, "orphan", "info", 4);
	KEXPECT(!IS_ERR(k) && seen.held);
	unregister_key_type(&ktest_key_type);
	if (!IS_ERR(k) && seen.held) {
		KEXPECT(k->type == &key_type_dead);
		KEXPECT(key_instantiate_and_link(k, "v", 1, nullptr, seen.held->authkey) == -EOPNOTSUPP);
		KEXPECT(!key_test_flag(k, KEY_FLAG_INSTANTIATED) && key_test_flag(k, KEY_FLAG_USER_CONSTRUCT));
		complete_request_key(seen.held, -ENOKEY);
		KEXPECT(wait_for_key_construction(k, false) == -EKEYREVOKED);
	}
	if (!IS_ERR(k))
		key_put(k);
	// Removing the type runs the collector; once no key is left it must go
	// idle, not requeue itself and keep this thread from running again.
	msleep(50);
}

// An update can reach a user key still under construction (a keyring that
// links it grants write): the instantiation replaces that payload and must
// hand it to RCU to be freed. With no sleep in between, no grace period can
// end before the check, so the old record is still readable.
KTEST_THREADED(instantiation_frees_a_payload_an_early_update_set)
{
	const cred *c = current_cred();
	key *k = key_alloc(&key_type_user, "early-update", c->fsuid, c->fsgid, c, 0x3f3f0000,
			   KEY_ALLOC_NOT_IN_QUOTA);
	KEXPECT(!IS_ERR(k));
	if (IS_ERR(k))
		return;
	down_write(&k->sem);
	KEXPECT(key_type_user.update(k, "early", 5) == 0);
	user_key_payload *early = (user_key_payload *)k->payload.data;
	KEXPECT(early != nullptr);
	if (early)
		early->rcu.func = nullptr;
	KEXPECT(key_type_user.instantiate(k, "built", 5) == 0);
	const user_key_payload *now = (const user_key_payload *)k->payload.data;
	KEXPECT(now && now != early && now->datalen == 5 && !memcmp(now->data, "built", 5));
	KEXPECT(early && early->rcu.func != nullptr);
	up_write(&k->sem);
	key_put(k);
}

namespace {
struct counted_ops {
	int revoked, destroyed;
} counted;

int counted_instantiate(key *k, const void *data, size_t datalen)
{
	k->payload.value = 0x1234;
	return 0;
}
void counted_revoke(key *k) { counted.revoked++; }
void counted_destroy(key *k) { counted.destroyed++; }

// Revocations are counted on one type, destructions on another: keys of
// the first are freed by the worker while the second is being removed.
key_type revoke_counted_type = {
	.name = "ktest-revoke",
	.instantiate = counted_instantiate,
	.match = ktest_key_match,
	.revoke = counted_revoke,
};
key_type destroy_counted_type = {
	.name = "ktest-destroy",
	.instantiate = counted_instantiate,
	.match = ktest_key_match,
	.destroy = counted_destroy,
};

void owner_charge(key_user *u, int *nkeys, int *nbytes)
{
	spin_lock(&u->lock);
	*nkeys = u->qnkeys;
	*nbytes = u->qnbytes;
	spin_unlock(&u->lock);
}
} // namespace

// The allocation flags decide the charge; a negative key becomes positive
// and permanent by an update; a second instantiation is refused; a second
// revocation changes nothing; a user payload is 1 to 32767 bytes.
KTEST_THREADED(key_charges_states_and_revocation)
{
	const cred *c = current_cred();
	int nkeys, nbytes;
	KEXPECT(PTR_ERR(key_alloc(&key_type_user, "", 0, 0, c, 0, 0)) == -EINVAL);
	KEXPECT(PTR_ERR(key_alloc(&key_type_user, nullptr, 0, 0, c, 0, 0)) == -EINVAL);
	key *over = key_alloc(&revoke_counted_type, "ktest-overrun", 4321, 4321, c, 0x3f3f0000, KEY_ALLOC_QUOTA_OVERRUN);
	key *uncharged = key_alloc(&key_type_user, "ktest-uncharged", 4321, 4321, c, 0x3f3f0000, KEY_ALLOC_NOT_IN_QUOTA);
	KEXPECT(!IS_ERR(over) && !IS_ERR(uncharged));
	if (IS_ERR(over) || IS_ERR(uncharged))
		return;
	owner_charge(over->user, &nkeys, &nbytes);
	KEXPECT(key_test_flag(over, KEY_FLAG_IN_QUOTA) && !key_test_flag(uncharged, KEY_FLAG_IN_QUOTA));
	KEXPECT(nkeys == 1 && nbytes == (int)sizeof("ktest-overrun"));
	KEXPECT(over->serial >= 3 && uncharged->serial >= 3 && over->serial != uncharged->serial);
	// Uid 4321 owns it; others get nothing.
	KEXPECT(key_task_permission(make_key_ref(over, 0), c, KEY_READ) == -EACCES);

	KEXPECT(key_instantiate_and_link(uncharged, "x", 0, nullptr, nullptr) == -EINVAL);
	KEXPECT(key_instantiate_and_link(uncharged, "x", 32768, nullptr, nullptr) == -EINVAL);
	KEXPECT(key_negate_and_link(uncharged, 100, nullptr, nullptr) == 0);
	KEXPECT(key_test_flag(uncharged, KEY_FLAG_NEGATIVE) && key_expiry_snapshot(uncharged) > 0);
	KEXPECT(key_negate_and_link(uncharged, 100, nullptr, nullptr) == -EBUSY);
	KEXPECT(key_instantiate_and_link(uncharged, "x", 1, nullptr, nullptr) == -EBUSY);
	KEXPECT(key_update(make_key_ref(uncharged, 1), "y", 1) == 0);
	KEXPECT(!key_test_flag(uncharged, KEY_FLAG_NEGATIVE) && key_expiry_snapshot(uncharged) == 0);

	memset(&counted, 0, sizeof(counted));
	KEXPECT(key_instantiate_and_link(over, nullptr, 0, nullptr, nullptr) == 0);
	key_revoke(over);
	long revoked_at = key_expiry_snapshot(over);
	KEXPECT(revoked_at > 0 && counted.revoked == 1);
	key_revoke(over);
	KEXPECT(key_expiry_snapshot(over) == revoked_at && counted.revoked == 1);
	KEXPECT(key_validate(over) == -EKEYREVOKED);
	key_put(over);
	key_put(uncharged);
}

// A search finds a positive key, reports a negative one as -ENOKEY and
// nothing as -EAGAIN, and reaches six keyrings down but not seven. Links
// charge 4 bytes each. Removing a type leaves its keys dead, each payload
// destroyed once and filled with 0xbd.
KTEST_THREADED(keyring_search_results_and_type_removal)
{
	const cred *c = current_cred();
	KEXPECT(register_key_type(&destroy_counted_type) == 0);
	KEXPECT(register_key_type(&destroy_counted_type) == -EEXIST);
	memset(&counted, 0, sizeof(counted));
	key *ring = keyring_alloc("ktest-ring", c->fsuid, c->fsgid, c, KEY_ALLOC_NOT_IN_QUOTA, nullptr);
	KEXPECT(!IS_ERR(ring));
	if (IS_ERR(ring))
		return;
	key *keys[4];
	static const char *const names[] = {"pos", "neg", "d6", "d7"};
	key *chain[8];
	chain[0] = ring;
	for (int i = 1; i < 8; i++)
		chain[i] = keyring_alloc("ktest-chain", c->fsuid, c->fsgid, c, KEY_ALLOC_NOT_IN_QUOTA, chain[i - 1]);
	for (int i = 0; i < 4; i++)
		keys[i] = key_alloc(&destroy_counted_type, names[i], c->fsuid, c->fsgid, c, 0x3f3f0000, KEY_ALLOC_NOT_IN_QUOTA);
	KEXPECT(key_instantiate_and_link(keys[0], nullptr, 0, ring, nullptr) == 0);
	KEXPECT(key_negate_and_link(keys[1], 100, ring, nullptr) == 0);
	KEXPECT(key_instantiate_and_link(keys[2], nullptr, 0, chain[6], nullptr) == 0);
	KEXPECT(key_instantiate_and_link(keys[3], nullptr, 0, chain[7], nullptr) == 0);

	static const struct {
		const char *desc;
		long want;	/* 0: found */
	} searches[] = {{"pos", 0}, {"neg", -ENOKEY}, {"none", -EAGAIN}, {"d6", 0}, {"d7", -EAGAIN}};
	for (const auto &t : searches) {
		key_ref_t r = keyring_search(make_key_ref(ring, 1), &destroy_counted_type, t.desc);
		KEXPECT(t.want ? PTR_ERR(r) == t.want : !IS_ERR(r) && is_key_possessed(r));
		if (!IS_ERR(r))
			key_put(key_ref_to_ptr(r));
	}

	down_read(&ring->sem);
	unsigned short linked = key_datalen_snapshot(ring);
	up_read(&ring->sem);
	KEXPECT(linked == 24 + 3 * 4);
	KEXPECT(key_unlink(ring, keys[0]) == 0 && key_datalen_snapshot(ring) == 24 + 2 * 4);
	KEXPECT(key_unlink(ring, keys[0]) == -ENOENT);
	KEXPECT(key_link(keys[1], ring) == -ENOTDIR && key_unlink(keys[1], ring) == -ENOTDIR);
	KEXPECT(key_link(ring, ring) == -EDEADLK);
	key *named = find_keyring_by_name("ktest-ring", true);
	KEXPECT(named == ring);
	if (!IS_ERR(named))
		key_put(named);

	unregister_key_type(&destroy_counted_type);
	for (key *k : keys) {
		KEXPECT(k->type == &key_type_dead && key_test_flag(k, KEY_FLAG_DEAD));
		KEXPECT(key_payload_unshared(k).value == 0xbdbdbdbdbdbdbdbdUL);
		KEXPECT(key_validate(k) == -EKEYREVOKED);
	}
	KEXPECT(counted.destroyed == 4);

	key_revoke(ring);
	KEXPECT(key_link(ring, keys[0]) == -EKEYREVOKED);
	KEXPECT(IS_ERR(find_keyring_by_name("ktest-ring", true)));
	for (key *k : keys)
		key_put(k);
	for (int i = 7; i >= 0; i--)
		key_put(chain[i]);
	// The collector runs for the removed type; let it go idle.
	msleep(50);
}

// Compaction keeps the live links, last slot first, and charges 4 bytes
// for each link kept; a keyring left with none loses its list. A key
// revoked at t is dead for a limit of t itself.
KTEST_THREADED(keyring_gc_keeps_live_links_in_reverse)
{
	const cred *c = current_cred();
	key *ring = keyring_alloc("ktest-gc-ring", c->fsuid, c->fsgid, c, KEY_ALLOC_NOT_IN_QUOTA, nullptr);
	key *empty = keyring_alloc("ktest-gc-empty", c->fsuid, c->fsgid, c, KEY_ALLOC_NOT_IN_QUOTA, nullptr);
	KEXPECT(!IS_ERR(ring) && !IS_ERR(empty));
	if (IS_ERR(ring) || IS_ERR(empty))
		return;
	// A link replaces one of the same description, so each has its own.
	static const char *const names[] = {"gc1", "gc2", "gc3", "gc4", "gc5", "gc6"};
	key *k[4], *gone[2];
	int n = 0;
	for (key *&x : k) {
		x = key_alloc(&key_type_user, names[n++], c->fsuid, c->fsgid, c, 0x3f3f0000, KEY_ALLOC_NOT_IN_QUOTA);
		KEXPECT(!IS_ERR(x) && key_instantiate_and_link(x, "v", 1, ring, nullptr) == 0);
	}
	for (key *&x : gone) {
		x = key_alloc(&key_type_user, names[n++], c->fsuid, c->fsgid, c, 0x3f3f0000, KEY_ALLOC_NOT_IN_QUOTA);
		KEXPECT(!IS_ERR(x) && key_instantiate_and_link(x, "v", 1, empty, nullptr) == 0);
		key_revoke(x);
	}
	key_revoke(k[1]);
	const long limit = key_expiry_snapshot(k[1]);

	// All links alive: the list stays as it is.
	rcu_read_lock();
	void *before = key_payload_rcu(ring);
	rcu_read_unlock();
	keyring_gc(ring, limit - 1);
	KEXPECT(key_datalen_snapshot(ring) == 24 + 4 * 4);
	rcu_read_lock();
	KEXPECT(key_payload_rcu(ring) == before);
	rcu_read_unlock();

	keyring_gc(ring, limit);
	keyring_gc(empty, limit);
	down_read(&ring->sem);
	auto *klist = (keyring_list *)ring->payload.data;
	KEXPECT(klist && klist->nkeys == 3 && klist->maxkeys == 4);
	if (klist && klist->nkeys == 3)
		KEXPECT(klist->keys[0] == k[3] && klist->keys[1] == k[2] && klist->keys[2] == k[0]);
	KEXPECT(ring->datalen == 24 + 3 * 4);
	up_read(&ring->sem);
	down_read(&empty->sem);
	KEXPECT(!empty->payload.data && empty->datalen == 24);
	up_read(&empty->sem);

	for (key *x : k)
		key_put(x);
	for (key *x : gone)
		key_put(x);
	key_put(ring);
	key_put(empty);
}

// A full keyring refuses a link without charging for it or touching its
// list; a link of the same type and description takes the old one's slot.
KTEST_THREADED(keyring_full_refuses_and_same_name_replaces)
{
	const cred *c = current_cred();
	key *ring = keyring_alloc("ktest-full", c->fsuid, c->fsgid, c, KEY_ALLOC_NOT_IN_QUOTA, nullptr);
	KEXPECT(!IS_ERR(ring));
	if (IS_ERR(ring))
		return;
	static key *k[510];
	int made = 0;
	for (; made < 510; made++) {
		char name[8] = {'f', (char)('0' + made / 100), (char)('0' + made / 10 % 10), (char)('0' + made % 10), 0};
		k[made] = key_alloc(&key_type_user, name, c->fsuid, c->fsgid, c, 0x3f3f0000, KEY_ALLOC_NOT_IN_QUOTA);
		if (IS_ERR(k[made]) || key_instantiate_and_link(k[made], "v", 1, nullptr, nullptr) < 0)
			break;
	}
	KEXPECT(made == 510);
	int linked = 0;
	for (int i = 0; i < 508 && i < made; i++)
		linked += key_link(ring, k[i]) == 0;
	KEXPECT(linked == 508 && key_datalen_snapshot(ring) == 24 + 508 * 4);
	rcu_read_lock();
	void *before = key_payload_rcu(ring);
	rcu_read_unlock();
	if (made == 510) {
		KEXPECT(key_link(ring, k[508]) == -ENFILE);
		KEXPECT(key_datalen_snapshot(ring) == 24 + 508 * 4);
		rcu_read_lock();
		KEXPECT(key_payload_rcu(ring) == before);
		rcu_read_unlock();

		// k[509] takes f005's slot: same count, same charge, the old key's link gone.
		key *again = key_alloc(&key_type_user, "f005", c->fsuid, c->fsgid, c, 0x3f3f0000, KEY_ALLOC_NOT_IN_QUOTA);
		KEXPECT(!IS_ERR(again) && key_instantiate_and_link(again, "w", 1, nullptr, nullptr) == 0);
		if (!IS_ERR(again)) {
			KEXPECT(key_link(ring, again) == 0);
			down_read(&ring->sem);
			auto *klist = (keyring_list *)ring->payload.data;
			KEXPECT(klist->nkeys == 508 && klist->keys[5] == again && klist->keys[4] == k[4] &&
				klist->keys[6] == k[6]);
			KEXPECT(ring->datalen == 24 + 508 * 4);
			up_read(&ring->sem);
			rcu_barrier();
			KEXPECT(atomic_read(&k[5]->usage) == 1);
			key_put(again);
		}
	}
	key_put(ring);
	for (int i = 0; i < made; i++)
		key_put(k[i]);
	if (made < 510 && !IS_ERR(k[made]))
		key_put(k[made]);
}

// /proc/keys shows a key from its allocation on, while an authorisation
// key gets its record only with its instantiation: describe must show the
// bare key without one, and the requester's pid and callout length after.
KTEST_THREADED(request_key_auth_describe_with_and_without_a_record)
{
	const cred *c = current_cred();
	char text[128];
	seq_file m = {};
	m.buf = text;
	m.size = sizeof(text);
	key *bare = key_alloc(&key_type_request_key_auth, "1234", c->fsuid, c->fsgid, c, 0x0b010000,
			      KEY_ALLOC_NOT_IN_QUOTA);
	KEXPECT(!IS_ERR(bare));
	if (!IS_ERR(bare)) {
		key_type_request_key_auth.describe(bare, &m);
		KEXPECT(m.count == 8 && !memcmp(text, "key:1234", 8));
		key_put(bare);
	}

	key *target = key_alloc(&key_type_user, "auth-target", c->fsuid, c->fsgid, c, 0x3f3f0000,
				KEY_ALLOC_NOT_IN_QUOTA);
	KEXPECT(!IS_ERR(target));
	if (IS_ERR(target))
		return;
	key *auth = request_key_auth_new(target, "callout", 7, nullptr);
	KEXPECT(!IS_ERR(auth));
	if (!IS_ERR(auth)) {
		char want[64];
		int n = snprintf(want, sizeof(want), "key:%x pid:%d ci:7", target->serial,
				 key_auth_record(auth)->pid);
		m.count = 0;
		key_type_request_key_auth.describe(auth, &m);
		KEXPECT(m.count == (size_t)n && !memcmp(text, want, (size_t)n));
		KEXPECT(key_auth_record(auth)->target_key == target && !key_auth_record(auth)->dest_keyring);
		key_revoke(auth);
		key_put(auth);
	}
	key_put(target);
}

namespace {
struct revive_race {
	key *k;
	volatile bool stop;
};

// Gives an expired key a new timeout and takes it away again, as
// keyctl's set-timeout does, under the key's own semaphore.
void revive_and_expire(void *arg)
{
	revive_race *r = (revive_race *)arg;
	for (unsigned long i = 0; !r->stop; i++) {
		down_write(&r->k->sem);
		WRITE_ONCE(r->k->expiry, (i & 1) ? 0L : 1L);
		up_write(&r->k->sem);
		// A grace period needs this processor to pass through the
		// scheduler now and then; an odd period leaves the key alive at
		// every other pass.
		if (!(i % 1023))
			schedule();
	}
}
}  // namespace

// A dead key revived while its keyring is compacted (between the count
// of the live links and their copy) must not be copied past the end of
// the new list: that compaction is given up and the keyring left whole.
// Twelve live links fill the new list exactly; the revived key sits in
// the last slot, which both walks read first.
KTEST_THREADED(keyring_gc_racing_a_revived_key_stays_within_its_list)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP("one processor");
	const cred *c = current_cred();
	key *ring = keyring_alloc("ktest-gc-revive", c->fsuid, c->fsgid, c, KEY_ALLOC_NOT_IN_QUOTA, nullptr);
	KEXPECT(!IS_ERR(ring));
	if (IS_ERR(ring))
		return;
	constexpr int live = 12;
	key *k[live + 1];
	int made = 0;
	for (; made <= live; made++) {
		char name[8] = {'r', 'v', (char)('a' + made), 0};
		k[made] = key_alloc(&key_type_user, name, c->fsuid, c->fsgid, c, 0x3f3f0000, KEY_ALLOC_NOT_IN_QUOTA);
		if (IS_ERR(k[made]) || key_instantiate_and_link(k[made], "v", 1, ring, nullptr) < 0)
			break;
	}
	KEXPECT(made == live + 1);
	static revive_race r;
	r.k = made == live + 1 ? k[live] : nullptr;
	r.stop = false;
	ktest_thread *t = r.k ? ktest_thread_start(revive_and_expire, &r) : nullptr;
	KEXPECT(!r.k || t);
	int overflows = 0, compacted = 0, kept_whole = 0;
	for (int i = 0; t && i < 100000 && !overflows; i++) {
		KEXPECT(key_link(ring, k[live]) == 0);
		keyring_gc(ring, 100);
		down_read(&ring->sem);
		auto *klist = (keyring_list *)ring->payload.data;
		if (klist->nkeys > klist->maxkeys)
			overflows++;
		else if (klist->nkeys == live)
			compacted++;
		else
			kept_whole++;
		up_read(&ring->sem);
		// Each round hands two lists to RCU: let them go.
		if (!(i & 255))
			rcu_barrier();
	}
	r.stop = true;
	if (t)
		KEXPECT(ktest_thread_join(t));
	KEXPECT(overflows == 0);
	KEXPECT(!t || overflows || (compacted > 0 && kept_whole > 0));
	key_put(ring);
	for (int i = 0; i < made; i++)
		key_put(k[i]);
	if (made <= live && !IS_ERR(k[made]))
		key_put(k[made]);
	rcu_barrier();
}
