// The keyrings of a task's credentials (thread, process, session) and of
// its user (user, user session): created on demand, named by the special
// ids -1..-8, searched in order, and deciding what the task possesses.
#include "vorix/cred.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/key.h"
#include "vorix/mutex.h"
#include "vorix/printk.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/wait.h"

#include "security/keys/internal.h"

static DEFINE_MUTEX(key_user_keyring_mutex);
static DEFINE_MUTEX(key_session_mutex);

extern "C" {
int install_user_keyrings(void)
{
	user_struct *user = current_cred()->user;
	const cred *c = current_cred();
	key *uid_keyring, *session_keyring;
	char buf[20];
	int ret;

	// The user keyring is published last: whoever sees it sees the
	// user session keyring too.
	if (__atomic_load_n(&user->uid_keyring, __ATOMIC_ACQUIRE))
		return 0;
	mutex_lock(&key_user_keyring_mutex);
	ret = 0;
	if (!user->uid_keyring) {
		// Only a keyring the kernel made for this user may be adopted:
		// one another user made under the same name would let it read
		// and plant keys in this user's keyring.
		snprintf(buf, sizeof(buf), "_uid.%u", user->uid);
		uid_keyring = find_keyring_by_name(buf, true);
		if (!IS_ERR(uid_keyring) && key_uid_snapshot(uid_keyring) != user->uid) {
			key_put(uid_keyring);
			uid_keyring = ERR_PTR(-ENOKEY);
		}
		if (IS_ERR(uid_keyring)) {
			uid_keyring = keyring_alloc(buf, user->uid, (gid_t)-1, c, KEY_ALLOC_IN_QUOTA, nullptr);
			if (IS_ERR(uid_keyring)) {
				ret = (int)PTR_ERR(uid_keyring);
				goto error;
			}
		}
		snprintf(buf, sizeof(buf), "_uid_ses.%u", user->uid);
		session_keyring = find_keyring_by_name(buf, true);
		if (!IS_ERR(session_keyring) && key_uid_snapshot(session_keyring) != user->uid) {
			key_put(session_keyring);
			session_keyring = ERR_PTR(-ENOKEY);
		}
		if (IS_ERR(session_keyring)) {
			session_keyring = keyring_alloc(buf, user->uid, (gid_t)-1, c, KEY_ALLOC_IN_QUOTA, nullptr);
			if (IS_ERR(session_keyring)) {
				ret = (int)PTR_ERR(session_keyring);
				key_put(uid_keyring);
				goto error;
			}
			ret = key_link(session_keyring, uid_keyring);
			if (ret < 0) {
				key_put(session_keyring);
				key_put(uid_keyring);
				goto error;
			}
		}
		user->session_keyring = session_keyring;
		__atomic_store_n(&user->uid_keyring, uid_keyring, __ATOMIC_RELEASE);
	}
error:
	mutex_unlock(&key_user_keyring_mutex);
	return ret;
}

int install_thread_keyring_to_cred(cred *n)
{
	key *keyring = keyring_alloc("_tid", n->uid, n->gid, n, KEY_ALLOC_QUOTA_OVERRUN, nullptr);
	if (IS_ERR(keyring))
		return (int)PTR_ERR(keyring);
	n->thread_keyring = keyring;
	return 0;
}

int install_process_keyring_to_cred(cred *n)
{
	if (tgcred_process_keyring(n->tgcred))
		return -EEXIST;
	key *keyring = keyring_alloc("_pid", n->uid, n->gid, n, KEY_ALLOC_QUOTA_OVERRUN, nullptr);
	if (IS_ERR(keyring))
		return (int)PTR_ERR(keyring);
	spin_lock_irq(&n->tgcred->lock);
	if (!n->tgcred->process_keyring) {
		n->tgcred->process_keyring = keyring;
		keyring = nullptr;
	}
	spin_unlock_irq(&n->tgcred->lock);
	if (keyring) {
		key_put(keyring);
		return -EEXIST;
	}
	return 0;
}

int install_session_keyring_to_cred(cred *c, key *keyring)
{
	key *old;

	if (!keyring) {
		unsigned long flags = tgcred_session_keyring(c->tgcred) ? KEY_ALLOC_IN_QUOTA : KEY_ALLOC_QUOTA_OVERRUN;
		keyring = keyring_alloc("_ses", c->uid, c->gid, c, flags, nullptr);
		if (IS_ERR(keyring))
			return (int)PTR_ERR(keyring);
	} else {
		key_get(keyring);
	}
	spin_lock_irq(&c->tgcred->lock);
	old = c->tgcred->session_keyring;
	rcu_assign_pointer(c->tgcred->session_keyring, keyring);
	spin_unlock_irq(&c->tgcred->lock);
	if (old) {
		synchronize_rcu();
		key_put(old);
	}
	return 0;
}

}

// Gives a group that has no session keyring an anonymous one. Another
// thread of the group may have filled the slot meanwhile: its keyring
// stays (keys may already be in it, and readers outside RCU rely on a
// filled slot not changing) and ours is dropped.
static int fill_empty_session_keyring(cred *c)
{
	key *keyring = keyring_alloc("_ses", c->uid, c->gid, c, KEY_ALLOC_QUOTA_OVERRUN, nullptr);
	if (IS_ERR(keyring))
		return (int)PTR_ERR(keyring);
	spin_lock_irq(&c->tgcred->lock);
	if (!c->tgcred->session_keyring) {
		rcu_assign_pointer(c->tgcred->session_keyring, keyring);
		keyring = nullptr;
	}
	spin_unlock_irq(&c->tgcred->lock);
	key_put(keyring);
	return 0;
}

extern "C" {
void key_fsuid_changed(task_struct *tsk)
{
	key *k = tsk->cred->thread_keyring;
	if (k) {
		down_write(&k->sem);
		k->uid = tsk->cred->fsuid;
		up_write(&k->sem);
	}
}

void key_fsgid_changed(task_struct *tsk)
{
	key *k = tsk->cred->thread_keyring;
	if (k) {
		down_write(&k->sem);
		k->gid = tsk->cred->fsgid;
		up_write(&k->sem);
	}
}
}

// The error a search reports given what each keyring said.
struct search_errors {
	key_ref_t ret = nullptr;
	key_ref_t err = ERR_PTR(-EAGAIN);

	// True when the search is done (a key was found).
	bool take(key_ref_t key_ref)
	{
		if (!IS_ERR(key_ref)) {
			ret = key_ref;
			return true;
		}
		switch (PTR_ERR(key_ref)) {
		case -EAGAIN:
			if (ret)
				break;
			// fall through
		case -ENOKEY:
			ret = key_ref;
			break;
		default:
			err = key_ref;
			break;
		}
		return false;
	}
	key_ref_t result() const { return ret ? ret : err; }
};

extern "C" key_ref_t search_process_keyrings(key_type *type, const void *description,
					     int (*match)(const key *, const void *), const cred *c)
{
	search_errors se;

	if (c->thread_keyring &&
	    se.take(keyring_search_aux(make_key_ref(c->thread_keyring, 1), c, type, description, match)))
		return se.result();
	key *process = tgcred_process_keyring(c->tgcred);
	if (process && se.take(keyring_search_aux(make_key_ref(process, 1), c, type, description, match)))
		return se.result();
	rcu_read_lock();
	key *session = tgcred_session_keyring(c->tgcred);
	if (session) {
		key_get(session);
		rcu_read_unlock();
		key_ref_t r = keyring_search_aux(make_key_ref(session, 1), c, type, description, match);
		key_put(session);
		if (se.take(r))
			return se.result();
	} else {
		rcu_read_unlock();
		if (c->user->session_keyring &&
		    se.take(keyring_search_aux(make_key_ref(c->user->session_keyring, 1), c, type, description, match)))
			return se.result();
	}

	// A request-key program also searches for its requester.
	if (c->request_key_auth && c == current_cred() && type != &key_type_request_key_auth) {
		key *authkey = c->request_key_auth;
		down_read(&authkey->sem);
		if (key_validate(authkey) == 0) {
			request_key_auth *rka = (request_key_auth *)authkey->payload.data;
			key_ref_t r = search_process_keyrings(type, description, match, rka->cred);
			up_read(&authkey->sem);
			if (se.take(r))
				return se.result();
		} else {
			up_read(&authkey->sem);
		}
	}
	return se.result();
}

extern "C" int lookup_user_key_possessed(const key *k, const void *target) { return k == target; }

extern "C" key_ref_t lookup_user_key(key_serial_t id, unsigned long lflags, key_perm_t perm)
{
	request_key_auth *rka;
	const cred *c;
	key *k;
	key_ref_t key_ref, skey_ref;
	int ret;

try_again:
	c = get_cred(current_cred());
	key_ref = ERR_PTR(-ENOKEY);

	switch (id) {
	case KEY_SPEC_THREAD_KEYRING:
		if (!c->thread_keyring) {
			if (!(lflags & KEY_LOOKUP_CREATE))
				goto error;
			cred *n = prepare_creds();
			ret = n ? install_thread_keyring_to_cred(n) : -ENOMEM;
			if (ret < 0) {
				if (n)
					abort_creds(n);
				key_ref = ERR_PTR(ret);
				goto error;
			}
			(void)commit_creds(n);
			put_cred(c);
			goto try_again;
		}
		k = key_get(c->thread_keyring);
		key_ref = make_key_ref(k, 1);
		break;

	case KEY_SPEC_PROCESS_KEYRING:
		if (!tgcred_process_keyring(c->tgcred)) {
			if (!(lflags & KEY_LOOKUP_CREATE))
				goto error;
			cred *n = prepare_creds();
			ret = n ? install_process_keyring_to_cred(n) : -ENOMEM;
			if (ret < 0) {
				if (n)
					abort_creds(n);
				if (ret != -EEXIST) {
					key_ref = ERR_PTR(ret);
					goto error;
				}
			} else {
				(void)commit_creds(n);
			}
			put_cred(c);
			goto try_again;
		}
		k = key_get(tgcred_process_keyring(c->tgcred));
		key_ref = make_key_ref(k, 1);
		break;

	case KEY_SPEC_SESSION_KEYRING:
		if (!tgcred_session_keyring(c->tgcred)) {
			// A fresh process gets its own session keyring.
			if (install_user_keyrings() < 0)
				goto error;
			cred *n = prepare_creds();
			if (!n)
				goto error;
			if (fill_empty_session_keyring(n) < 0) {
				abort_creds(n);
				goto error;
			}
			(void)commit_creds(n);
			put_cred(c);
			goto try_again;
		}
		rcu_read_lock();
		k = key_get(tgcred_session_keyring(c->tgcred));
		rcu_read_unlock();
		key_ref = make_key_ref(k, 1);
		break;

	case KEY_SPEC_USER_KEYRING:
		if (install_user_keyrings() < 0)
			goto error;
		k = key_get(c->user->uid_keyring);
		key_ref = make_key_ref(k, 1);
		break;

	case KEY_SPEC_USER_SESSION_KEYRING:
		if (install_user_keyrings() < 0)
			goto error;
		k = key_get(c->user->session_keyring);
		key_ref = make_key_ref(k, 1);
		break;

	case KEY_SPEC_GROUP_KEYRING:
		key_ref = ERR_PTR(-EINVAL);
		goto error;

	case KEY_SPEC_REQKEY_AUTH_KEY:
		k = c->request_key_auth;
		if (!k)
			goto error;
		key_get(k);
		key_ref = make_key_ref(k, 1);
		break;

	case KEY_SPEC_REQUESTOR_KEYRING:
		if (!c->request_key_auth)
			goto error;
		down_read(&c->request_key_auth->sem);
		if (key_test_flag(c->request_key_auth, KEY_FLAG_REVOKED)) {
			key_ref = ERR_PTR(-EKEYREVOKED);
			k = nullptr;
		} else {
			rka = (request_key_auth *)c->request_key_auth->payload.data;
			k = rka->dest_keyring;
			key_get(k);
		}
		up_read(&c->request_key_auth->sem);
		if (!k)
			goto error;
		key_ref = make_key_ref(k, 1);
		break;

	default:
		key_ref = ERR_PTR(-EINVAL);
		if (id < 1)
			goto error;
		k = key_lookup(id);
		if (IS_ERR(k)) {
			key_ref = (key_ref_t)k;
			goto error;
		}
		key_ref = make_key_ref(k, 0);
		// Possessed when reachable from the caller's own keyrings.
		skey_ref = search_process_keyrings(k->type, k, lookup_user_key_possessed, c);
		if (!IS_ERR(skey_ref)) {
			key_put(k);
			key_ref = skey_ref;
		}
		break;
	}

	if (lflags & KEY_LOOKUP_FOR_UNLINK) {
		ret = 0;
		goto error;
	}
	if (!(lflags & KEY_LOOKUP_PARTIAL)) {
		ret = wait_for_key_construction(k, true);
		switch (ret) {
		case -ERESTARTSYS:
			goto invalid_key;
		default:
			if (perm)
				goto invalid_key;
			// fall through
		case 0:
			break;
		}
	} else if (perm) {
		ret = key_validate(k);
		if (ret < 0)
			goto invalid_key;
	}
	ret = -EIO;
	if (!(lflags & KEY_LOOKUP_PARTIAL) && !key_test_flag(k, KEY_FLAG_INSTANTIATED))
		goto invalid_key;
	ret = key_task_permission(key_ref, c, perm);
	if (ret < 0)
		goto invalid_key;

error:
	put_cred(c);
	return key_ref;

invalid_key:
	key_ref_put(key_ref);
	key_ref = ERR_PTR(ret);
	goto error;
}

extern "C" long join_session_keyring(const char *name)
{
	const cred *old;
	cred *n;
	key *keyring;
	long ret;

	// Only a single-threaded process may change the shared session keyring.
	if (atomic_read(&current->signal->count) > 1 || !thread_group_leader(current) ||
	    next_thread(current) != current)
		return -EMLINK;
	n = prepare_creds();
	if (!n)
		return -ENOMEM;
	old = current_cred();

	if (!name) {
		ret = install_session_keyring_to_cred(n, nullptr);
		if (ret < 0)
			goto error;
		(void)commit_creds(n);
		return tgcred_session_keyring(n->tgcred)->serial;
	}

	mutex_lock(&key_session_mutex);
	keyring = find_keyring_by_name(name, false);
	if (PTR_ERR(keyring) == -ENOKEY) {
		keyring = keyring_alloc(name, old->uid, old->gid, old, KEY_ALLOC_IN_QUOTA, nullptr);
		if (IS_ERR(keyring)) {
			ret = PTR_ERR(keyring);
			goto error2;
		}
	} else if (IS_ERR(keyring)) {
		ret = PTR_ERR(keyring);
		goto error2;
	}
	ret = install_session_keyring_to_cred(n, keyring);
	if (ret < 0) {
		key_put(keyring);
		goto error2;
	}
	(void)commit_creds(n);
	mutex_unlock(&key_session_mutex);
	ret = keyring->serial;
	key_put(keyring);
	return ret;

error2:
	mutex_unlock(&key_session_mutex);
error:
	abort_creds(n);
	return ret;
}

extern "C" void key_replace_session_keyring(void)
{
	const cred *old;
	cred *n;

	if (!current_replacement_keyring_hint())
		return;
	write_lock_irq(&tasklist_lock);
	n = current->replacement_session_keyring;
	current->replacement_session_keyring = nullptr;
	write_unlock_irq(&tasklist_lock);
	if (!n)
		return;

	old = current_cred();
	n->uid = old->uid;
	n->euid = old->euid;
	n->suid = old->suid;
	n->fsuid = old->fsuid;
	n->gid = old->gid;
	n->egid = old->egid;
	n->sgid = old->sgid;
	n->fsgid = old->fsgid;
	n->user = get_uid(old->user);
	n->group_info = get_group_info(old->group_info);
	n->securebits = old->securebits;
	n->cap_inheritable = old->cap_inheritable;
	n->cap_permitted = old->cap_permitted;
	n->cap_effective = old->cap_effective;
	n->cap_bset = old->cap_bset;
	n->jit_keyring = old->jit_keyring;
	n->thread_keyring = key_get(old->thread_keyring);
	n->tgcred->tgid = old->tgcred->tgid;
	unshared_process_keyring(n->tgcred) = key_get(tgcred_process_keyring(old->tgcred));
	security_transfer_creds(n, old);
	(void)commit_creds(n);
}
