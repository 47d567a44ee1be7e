// Key construction through a type's own request_key operation: the
// caller's auxiliary data reaches it, the waiting forms return a built key,
// the asynchronous forms return while the key is still being made.
#include "vorix/cred.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/key.h"
#include "vorix/ktest.h"
#include "vorix/sched.h"
#include "vorix/string.h"
#include "vorix/timer.h"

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
	unregister_key_type(&ktest_key_type);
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
