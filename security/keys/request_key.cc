// Requesting a key: search the requester's keyrings, else build the key
// under construction, hand it to "/sbin/request-key" with an
// authorisation key, and wait until the program instantiated or negated it.
#include "vorix/cred.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/key.h"
#include "vorix/kmod.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/wait.h"

#include "security/keys/internal.h"

extern "C" int wait_for_key_construction(key *k, bool intr)
{
	if (intr) {
		if (wait_event_interruptible(key_construction_wq, !key_test_flag(k, KEY_FLAG_USER_CONSTRUCT)))
			return -ERESTARTSYS;
	} else {
		wait_event(key_construction_wq, !key_test_flag(k, KEY_FLAG_USER_CONSTRUCT));
	}
	return key_validate(k);
}
EXPORT_SYMBOL(wait_for_key_construction);

extern "C" void complete_request_key(key_construction *cons, int error)
{
	if (error < 0)
		(void)key_negate_and_link(cons->k, KEY_NEGATIVE_TIMEOUT, nullptr, cons->authkey);
	else
		key_revoke(cons->authkey);
	key_put(cons->k);
	key_put(cons->authkey);
	kfree(cons);
}
EXPORT_SYMBOL(complete_request_key);

static int call_sbin_request_key(key_construction *cons, const char *op, void *aux)
{
	const cred *c = current_cred();
	key *k = cons->k, *authkey = cons->authkey, *keyring, *session;
	char *argv[9], *envp[3], uid_str[12], gid_str[12];
	char key_str[12], keyring_str[3][12];
	char desc[20];
	int ret;

	ret = install_user_keyrings();
	if (ret < 0)
		goto error_alloc;

	// The program's own session keyring holds the authorisation key.
	snprintf(desc, sizeof(desc), "_req.%u", k->serial);
	keyring = keyring_alloc(desc, c->fsuid, c->fsgid, c, KEY_ALLOC_QUOTA_OVERRUN, nullptr);
	if (IS_ERR(keyring)) {
		ret = (int)PTR_ERR(keyring);
		goto error_alloc;
	}
	ret = key_link(keyring, authkey);
	if (ret < 0)
		goto error_link;

	snprintf(uid_str, sizeof(uid_str), "%d", c->fsuid);
	snprintf(gid_str, sizeof(gid_str), "%d", c->fsgid);
	snprintf(key_str, sizeof(key_str), "%d", k->serial);
	snprintf(keyring_str[0], sizeof(keyring_str[0]), "%d", c->thread_keyring ? c->thread_keyring->serial : 0);
	snprintf(keyring_str[1], sizeof(keyring_str[1]), "%d",
		 tgcred_process_keyring(c->tgcred) ? tgcred_process_keyring(c->tgcred)->serial : 0);
	rcu_read_lock();
	session = tgcred_session_keyring(c->tgcred);
	if (!session)
		session = c->user->session_keyring;
	snprintf(keyring_str[2], sizeof(keyring_str[2]), "%d", session ? session->serial : 0);
	rcu_read_unlock();

	envp[0] = (char *)"HOME=/";
	envp[1] = (char *)"PATH=/sbin:/bin:/usr/sbin:/usr/bin";
	envp[2] = nullptr;
	argv[0] = (char *)"/sbin/request-key";
	argv[1] = (char *)op;
	argv[2] = key_str;
	argv[3] = uid_str;
	argv[4] = gid_str;
	argv[5] = keyring_str[0];
	argv[6] = keyring_str[1];
	argv[7] = keyring_str[2];
	argv[8] = nullptr;

	{
		subprocess_info *info = call_usermodehelper_setup(argv[0], argv, envp, GFP_KERNEL);
		if (!info) {
			ret = -ENOMEM;
			goto error_link;
		}
		call_usermodehelper_setkeys(info, keyring);
		ret = call_usermodehelper_exec(info, UMH_WAIT_PROC);
	}
	// Whatever the program's status, only the key's state counts.
	if (ret >= 0)
		ret = (key_test_flag(k, KEY_FLAG_USER_CONSTRUCT) || key_validate(k) < 0) ? -ENOKEY : 0;

error_link:
	key_put(keyring);
error_alloc:
	complete_request_key(cons, ret);
	return ret;
}

static int construct_key(key *k, const void *callout_info, size_t callout_len, void *aux, key *dest_keyring)
{
	key_construction *cons;
	key *authkey;
	int ret;

	cons = (key_construction *)kmalloc(sizeof(*cons), GFP_KERNEL);
	if (!cons)
		return -ENOMEM;
	authkey = request_key_auth_new(k, callout_info, callout_len, dest_keyring);
	if (IS_ERR(authkey)) {
		kfree(cons);
		ret = (int)PTR_ERR(authkey);
		authkey = nullptr;
	} else {
		cons->authkey = key_get(authkey);
		cons->k = key_get(k);
		ret = k->type->request_key ? k->type->request_key(cons, "create", aux)
					   : call_sbin_request_key(cons, "create", aux);
		if (ret < 0 && !key_test_flag(authkey, KEY_FLAG_REVOKED))
			printk(KERN_WARNING "request_key: construction of key %d failed without ending it (%d)\n",
			       k->serial, ret);
	}
	key_put(authkey);
	return ret;
}

// The destination by the requester's default when none was named.
static key *construct_get_dest_keyring(key *dest_keyring)
{
	const cred *c = current_cred();
	request_key_auth *rka;
	key *authkey;

	if (dest_keyring)
		return key_get(dest_keyring);
	switch (c->jit_keyring) {
	case KEY_REQKEY_DEFL_DEFAULT:
	case KEY_REQKEY_DEFL_REQUESTOR_KEYRING:
		if (c->request_key_auth) {
			authkey = c->request_key_auth;
			down_read(&authkey->sem);
			rka = (request_key_auth *)authkey->payload.data;
			if (!key_test_flag(authkey, KEY_FLAG_REVOKED))
				dest_keyring = key_get(rka->dest_keyring);
			up_read(&authkey->sem);
			if (dest_keyring)
				break;
		}
		// fall through
	case KEY_REQKEY_DEFL_THREAD_KEYRING:
		dest_keyring = key_get(c->thread_keyring);
		if (dest_keyring)
			break;
		// fall through
	case KEY_REQKEY_DEFL_PROCESS_KEYRING:
		dest_keyring = key_get(tgcred_process_keyring(c->tgcred));
		if (dest_keyring)
			break;
		// fall through
	case KEY_REQKEY_DEFL_SESSION_KEYRING:
		rcu_read_lock();
		dest_keyring = key_get(tgcred_session_keyring(c->tgcred));
		rcu_read_unlock();
		if (dest_keyring)
			break;
		// fall through
	case KEY_REQKEY_DEFL_USER_SESSION_KEYRING:
		dest_keyring = key_get(c->user->session_keyring);
		break;
	case KEY_REQKEY_DEFL_USER_KEYRING:
		dest_keyring = key_get(c->user->uid_keyring);
		break;
	default:
		break;
	}
	return dest_keyring;
}

static key *search_existing(key_type *type, const char *description, const cred *c)
{
	key_ref_t key_ref = search_process_keyrings(type, description, type->match, c);
	return IS_ERR(key_ref) ? nullptr : key_ref_to_ptr(key_ref);
}

extern "C" key *request_key_and_link(key_type *type, const char *description, const void *callout_info,
				     size_t callout_len, void *aux, key *dest_keyring, unsigned long flags)
{
	const cred *c = current_cred();
	key_user *user;
	key *k;
	key_ref_t key_ref;
	int ret;

	// A type that matches nothing (the dead type among them) has no key
	// to find or to build.
	if (!type->match)
		return ERR_PTR(-ENOKEY);
	key_ref = search_process_keyrings(type, description, type->match, c);
	if (!IS_ERR(key_ref)) {
		k = key_ref_to_ptr(key_ref);
		if (dest_keyring)
			(void)key_link(dest_keyring, k);
		return k;
	}
	if (PTR_ERR(key_ref) != -EAGAIN)
		return (key *)key_ref;
	if (!callout_info)
		return ERR_PTR(-ENOKEY);

	user = key_user_lookup(c->fsuid, c->user->user_ns);
	if (!user)
		return ERR_PTR(-ENOMEM);
	dest_keyring = construct_get_dest_keyring(dest_keyring);

	mutex_lock(&user->cons_lock);
	k = key_alloc(type, description, c->fsuid, c->fsgid, c, KEY_POS_ALL, flags);
	if (IS_ERR(k)) {
		mutex_unlock(&user->cons_lock);
		goto out;
	}
	key_set_flag(k, KEY_FLAG_USER_CONSTRUCT);
	// Another requester may have made it meanwhile: use that one. The
	// search and the link are one step for the destination keyring.
	key *existing;
	if (dest_keyring) {
		rwsem_write_guard g(&dest_keyring->sem);
		mutex_guard m(&key_construction_mutex);
		existing = search_existing(type, description, c);
		(void)__key_link(dest_keyring, existing ? existing : k);
	} else {
		mutex_guard m(&key_construction_mutex);
		existing = search_existing(type, description, c);
	}
	mutex_unlock(&user->cons_lock);
	if (existing) {
		key_put(k);
		k = existing;
		goto out;
	}

	ret = construct_key(k, callout_info, callout_len, aux, dest_keyring);
	if (ret < 0) {
		(void)key_negate_and_link(k, KEY_NEGATIVE_TIMEOUT, nullptr, nullptr);
		key_put(k);
		k = ERR_PTR(ret);
	}
out:
	key_put(dest_keyring);
	key_user_put(user);
	return k;
}

// The constructing variants wait without a signal ending the wait, so the
// caller always gets a built key or the construction's error.
static key *request_key_wait(key *k)
{
	if (!IS_ERR(k)) {
		int ret = wait_for_key_construction(k, false);
		if (ret < 0) {
			key_put(k);
			return ERR_PTR(ret);
		}
	}
	return k;
}

extern "C" key *request_key(key_type *type, const char *description, const char *callout_info)
{
	size_t callout_len = callout_info ? strlen(callout_info) : 0;
	return request_key_wait(request_key_and_link(type, description, callout_info, callout_len, nullptr,
						     nullptr, KEY_ALLOC_IN_QUOTA));
}

extern "C" key *request_key_with_auxdata(key_type *type, const char *description, const void *callout_info,
					  size_t callout_len, void *aux)
{
	return request_key_wait(request_key_and_link(type, description, callout_info, callout_len, aux, nullptr,
						     KEY_ALLOC_IN_QUOTA));
}

// The key may still be under construction: the caller waits for it when
// it needs the payload.
extern "C" key *request_key_async(key_type *type, const char *description, const void *callout_info,
				   size_t callout_len)
{
	return request_key_and_link(type, description, callout_info, callout_len, nullptr, nullptr,
				    KEY_ALLOC_IN_QUOTA);
}

extern "C" key *request_key_async_with_auxdata(key_type *type, const char *description, const void *callout_info,
						size_t callout_len, void *aux)
{
	return request_key_and_link(type, description, callout_info, callout_len, aux, nullptr, KEY_ALLOC_IN_QUOTA);
}
