// Authorisation keys: what lets a request-key program instantiate the key
// under construction and act on the requester's keyrings.
#include "vorix/cred.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/key.h"
#include "vorix/printk.h"
#include "vorix/pid.h"
#include "vorix/sched.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

#include "security/keys/internal.h"

// Manages the record behind an authorisation key from creation to release. request_key_auth_new
// builds the record, takes references on the target key, the destination keyring and the
// requester's credentials, and hands it over through key_instantiate_and_link, which passes it on
// to the instantiate hook. Revocation drops only the credentials; the rest stays until destroy.
// key_get_instantiation_authkey later finds the key again by the serial of its target. Code that
// takes the credentials from a record must hold the key's semaphore and test the revoked flag
// first.
static int request_key_auth_instantiate(key *k, const void *data, size_t datalen) __requires(k->sem)
{
	// The pointer itself is stored, nothing is copied: from here on the key owns the record, and
	// request_key_auth_destroy frees it.
	k->payload.data = (void *)data;
	return 0;
}

static void request_key_auth_describe(const key *k, seq_file *m)
{
	request_key_auth *rka = key_auth_record(k);
	seq_puts(m, "key:");
	seq_puts(m, k->description);
	// /proc/keys lists the key from its allocation on: the record comes
	// with the instantiation.
	if (rka)
		seq_printf(m, " pid:%d ci:%zu", rka->pid, rka->callout_len);
}

static long request_key_auth_read(const key *k, char *buffer, size_t buflen) __requires_shared(k->sem)
{
	request_key_auth *rka = (request_key_auth *)k->payload.data;
	// The result is the full length even when less is copied, so a caller can size its buffer.
	// With 12 bytes of callout data and a buflen of 5, five bytes are copied and 12 is returned; a
	// null buffer just asks for the length.
	long ret = (long)rka->callout_len;
	if (buffer && buflen > 0) {
		if (buflen > rka->callout_len)
			buflen = rka->callout_len;
		if (copy_to_user(buffer, rka->callout_info, buflen))
			ret = -EFAULT;
	}
	return ret;
}

static void request_key_auth_revoke(key *k) __requires(k->sem)
{
	request_key_auth *rka = (request_key_auth *)k->payload.data;
	if (rka->cred) {
		put_cred(rka->cred);
		// Cleared so that request_key_auth_destroy does not put the same reference a second time.
		rka->cred = nullptr;
	}
}

static void request_key_auth_destroy(key *k)
{
	request_key_auth *rka = (request_key_auth *)key_payload_unshared(k).data;
	// A key that was never instantiated has no record to release.
	if (!rka)
		return;
	if (rka->cred)
		put_cred(rka->cred);
	key_put(rka->target_key);
	key_put(rka->dest_keyring);
	kfree(rka->callout_info);
	kfree(rka);
}

key_type key_type_request_key_auth = {
	.name = ".request_key_auth",
	.def_datalen = sizeof(request_key_auth),
	.instantiate = request_key_auth_instantiate,
	.revoke = request_key_auth_revoke,
	.destroy = request_key_auth_destroy,
	.describe = request_key_auth_describe,
	.read = request_key_auth_read,
};
// The size is also the type's def_datalen, so a change to the record's layout stops the build
// here.
static_assert(sizeof(request_key_auth) == 48);

extern "C" key *request_key_auth_new(key *target, const void *callout_info, size_t callout_len, key *dest_keyring)
{
	const cred *c = current_cred();
	request_key_auth *rka;
	key *authkey;
	char desc[20];
	int ret;

	rka = (request_key_auth *)kmalloc(sizeof(*rka), GFP_KERNEL);
	if (!rka)
		return ERR_PTR(-ENOMEM);
	// At least one byte is asked for, so empty callout data still gets a real buffer and a null
	// result can only mean failure.
	rka->callout_info = kmalloc(callout_len ? callout_len : 1, GFP_KERNEL);
	if (!rka->callout_info) {
		kfree(rka);
		return ERR_PTR(-ENOMEM);
	}
	// A request-key program asking for a further key acts for the first requester.
	if (c->request_key_auth) {
		// request_key_auth_revoke drops the credentials with this semaphore held, so the flag test
		// and get_cred have to share one read section. Released in between, the semaphore would
		// let a revocation clear the pointer before the reference is taken.
		down_read(&c->request_key_auth->sem);
		if (key_test_flag(c->request_key_auth, KEY_FLAG_REVOKED)) {
			up_read(&c->request_key_auth->sem);
			kfree(rka->callout_info);
			kfree(rka);
			return ERR_PTR(-EKEYREVOKED);
		}
		request_key_auth *irka = (request_key_auth *)c->request_key_auth->payload.data;
		rka->cred = get_cred(irka->cred);
		// The pid goes along with the credentials, so a chain of nested requests keeps naming the
		// first requester.
		rka->pid = irka->pid;
		up_read(&c->request_key_auth->sem);
	} else {
		rka->cred = get_cred(c);
		rka->pid = task_tgid_nr_ns(current, task_active_pid_ns(current));
	}
	rka->target_key = key_get(target);
	rka->dest_keyring = key_get(dest_keyring);
	memcpy(rka->callout_info, callout_info, callout_len);
	rka->callout_len = callout_len;

	// The description is the target's serial in hex: serial 499 gives "1f3". Eight digits and the
	// terminator fit easily.
	snprintf(desc, sizeof(desc), "%x", target->serial);
	authkey = key_alloc(&key_type_request_key_auth, desc, c->fsuid, c->fsgid, c,
			    KEY_POS_VIEW | KEY_POS_READ | KEY_POS_SEARCH | KEY_USR_VIEW, KEY_ALLOC_NOT_IN_QUOTA);
	if (IS_ERR(authkey)) {
		ret = (int)PTR_ERR(authkey);
		goto error_alloc;
	}
	// The length is 0 because the record is handed over by pointer, not as bytes to copy.
	ret = key_instantiate_and_link(authkey, rka, 0, nullptr, nullptr);
	if (ret < 0) {
		// The key owns the record only once instantiated.
		key_revoke(authkey);
		key_put(authkey);
		goto error_alloc;
	}
	return authkey;

error_alloc:
	key_put(rka->target_key);
	key_put(rka->dest_keyring);
	if (rka->cred)
		put_cred(rka->cred);
	kfree(rka->callout_info);
	kfree(rka);
	return ERR_PTR(ret);
}

// The id is a serial number carried in a pointer, so it is compared as a number and never
// followed. A key without a record yet matches nothing.
static int key_get_instantiation_authkey_match(const key *k, const void *id)
{
	request_key_auth *rka = key_auth_record(k);
	return rka && rka->target_key->serial == (key_serial_t)(unsigned long)id;
}

extern "C" key_ref_t key_get_instantiation_authkey(key_serial_t target_id)
{
	const cred *c = current_cred();
	key_ref_t authkey_ref = search_process_keyrings(&key_type_request_key_auth, (void *)(unsigned long)target_id,
							key_get_instantiation_authkey_match, c);
	if (IS_ERR(authkey_ref))
		return authkey_ref;
	key *authkey = key_ref_to_ptr(authkey_ref);
	// A revoked key has lost its credentials and is no use to the caller, so the reference from
	// the search is dropped here. On success that reference passes to the caller.
	if (key_test_flag(authkey, KEY_FLAG_REVOKED)) {
		key_ref_put(authkey_ref);
		return ERR_PTR(-EKEYREVOKED);
	}
	return authkey_ref;
}
