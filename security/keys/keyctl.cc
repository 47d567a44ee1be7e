// The key system calls: add_key, request_key and the keyctl operations.
#include "vorix/capability.h"
#include "vorix/cred.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/key.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "vorix/vmalloc.h"

#include "security/keys/internal.h"

// Turns the raw arguments of the three key system calls into operations on referenced keys.
// sys_add_key and sys_request_key do their own work, while sys_keyctl picks a handler by option
// number. A typical handler copies in user data, resolves ids with lookup_user_key, which is also
// told the permission needed, calls the key or keyring layer, then drops its references and frees
// its copies. Instantiate and negate depend on an authorisation key in the caller's credentials,
// which keyctl_assume_authority can put there. Results are a serial, a length, an old setting or
// zero, with failures as negative error codes.
#define KEY_PAYLOAD_MAX (1024 * 1024 - 1)

namespace {

int key_get_type_from_user(char *type, const char *_type, unsigned len)
{
	long ret = strncpy_from_user(type, _type, len);
	if (ret < 0)
		return (int)ret;
	// The copy returns the string length, or len when no terminator was found in len bytes. With
	// the callers' 32-byte buffers "keyring" returns 7 and passes, a 31-character name still fits,
	// and one of 32 or more returns 32 and is refused rather than cut short. An empty name is
	// refused too.
	if (ret == 0 || ret >= len)
		return -EINVAL;
	// Type names starting with a dot cannot be named from user space.
	if (type[0] == '.')
		return -EPERM;
	type[len - 1] = '\0';
	return 0;
}

void *payload_alloc(size_t plen)
{
	// Contiguous memory is tried first. A request above one page can fail there through
	// fragmentation alone, so it falls back to vmalloc; a smaller one just fails with null.
	void *p = kmalloc(plen, GFP_KERNEL);
	if (!p && plen > PAGE_SIZE)
		p = vmalloc(plen);
	return p;
}

void payload_free(void *p, size_t plen)
{
	// The address itself tells which allocator supplied the block, so callers need not remember
	// whether payload_alloc fell back.
	if (is_vmalloc_or_module_addr(p))
		vfree(p);
	else
		kfree(p);
}

// The payload copied in, or null for none; an error pointer on failure.
void *payload_copy(const void *_payload, size_t plen)
{
	if (!_payload || !plen)
		return nullptr;
	void *p = payload_alloc(plen);
	if (!p)
		return ERR_PTR(-ENOMEM);
	if (copy_from_user(p, _payload, plen)) {
		// The copy failed part way, so the buffer is released here; the caller gets an error
		// pointer and must not pass that to payload_free.
		payload_free(p, plen);
		return ERR_PTR(-EFAULT);
	}
	return p;
}

// Resolves an id, which may be one of the special negative ones, to the serial of the actual
// keyring. A non-zero create allows a missing keyring to be made by the lookup.
long keyctl_get_keyring_ID(key_serial_t id, int create)
{
	key_ref_t key_ref = lookup_user_key(id, create ? KEY_LOOKUP_CREATE : 0, KEY_SEARCH);
	if (IS_ERR(key_ref))
		return PTR_ERR(key_ref);
	long ret = key_ref_to_ptr(key_ref)->serial;
	key_ref_put(key_ref);
	return ret;
}

long keyctl_join_session_keyring(const char *_name)
{
	char *name = nullptr;
	// A null name is passed on as null and asks for an anonymous session keyring. The copied name
	// is freed here whether or not the join succeeds.
	if (_name) {
		name = strndup_user(_name, (long)PAGE_SIZE);
		if (IS_ERR(name))
			return PTR_ERR(name);
	}
	long ret = join_session_keyring(name);
	kfree(name);
	return ret;
}

long keyctl_update_key(key_serial_t id, const void *_payload, size_t plen)
{
	// An update is held to one page, far below the KEY_PAYLOAD_MAX that add and instantiate
	// accept.
	if (plen > PAGE_SIZE)
		return -EINVAL;
	// The payload is copied before the key is looked up, so no key reference is held while user
	// memory is read. It also means that a bad pointer is reported ahead of a bad id.
	void *payload = payload_copy(_payload, plen);
	if (IS_ERR(payload))
		return PTR_ERR(payload);
	long ret;
	key_ref_t key_ref = lookup_user_key(id, 0, KEY_WRITE);
	if (IS_ERR(key_ref)) {
		ret = PTR_ERR(key_ref);
	} else {
		ret = key_update(key_ref, payload, plen);
		key_ref_put(key_ref);
	}
	if (payload)
		payload_free(payload, plen);
	return ret;
}

long keyctl_revoke_key(key_serial_t id)
{
	// Either write or setattr permission is enough to revoke. The second lookup runs only when the
	// first was refused with -EACCES; other errors, such as an unknown id, are returned as they
	// are.
	key_ref_t key_ref = lookup_user_key(id, 0, KEY_WRITE);
	if (IS_ERR(key_ref) && PTR_ERR(key_ref) == -EACCES)
		key_ref = lookup_user_key(id, 0, KEY_SETATTR);
	if (IS_ERR(key_ref))
		return PTR_ERR(key_ref);
	key_revoke(key_ref_to_ptr(key_ref));
	key_ref_put(key_ref);
	return 0;
}

long keyctl_keyring_clear(key_serial_t ringid)
{
	key_ref_t keyring_ref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_WRITE);
	if (IS_ERR(keyring_ref))
		return PTR_ERR(keyring_ref);
	long ret = keyring_clear(key_ref_to_ptr(keyring_ref));
	key_ref_put(keyring_ref);
	return ret;
}

long keyctl_keyring_link(key_serial_t id, key_serial_t ringid)
{
	// Linking needs write permission on the keyring and link permission on the key. The link takes
	// its own reference on the key, so both lookup references are dropped whatever the outcome.
	key_ref_t keyring_ref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_WRITE);
	if (IS_ERR(keyring_ref))
		return PTR_ERR(keyring_ref);
	long ret;
	key_ref_t key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE, KEY_LINK);
	if (IS_ERR(key_ref)) {
		ret = PTR_ERR(key_ref);
	} else {
		ret = key_link(key_ref_to_ptr(keyring_ref), key_ref_to_ptr(key_ref));
		key_ref_put(key_ref);
	}
	key_ref_put(keyring_ref);
	return ret;
}

long keyctl_keyring_unlink(key_serial_t id, key_serial_t ringid)
{
	key_ref_t keyring_ref = lookup_user_key(ringid, 0, KEY_WRITE);
	if (IS_ERR(keyring_ref))
		return PTR_ERR(keyring_ref);
	long ret;
	// No permission on the key itself is asked for: write access to the keyring is what entitles
	// the caller to remove a link from it.
	key_ref_t key_ref = lookup_user_key(id, KEY_LOOKUP_FOR_UNLINK, 0);
	if (IS_ERR(key_ref)) {
		ret = PTR_ERR(key_ref);
	} else {
		ret = key_unlink(key_ref_to_ptr(keyring_ref), key_ref_to_ptr(key_ref));
		key_ref_put(key_ref);
	}
	key_ref_put(keyring_ref);
	return ret;
}

// A key the caller may not view, but whose construction it is authorised
// to perform, is still visible to it.
key_ref_t lookup_or_authorised(key_serial_t keyid)
{
	key_ref_t key_ref = lookup_user_key(keyid, KEY_LOOKUP_PARTIAL, KEY_VIEW);
	// The fallback is for real serials, which are positive, and only for a refusal. Holding the
	// authorisation key is the proof needed, so its reference is dropped at once and the lookup
	// repeated without a permission check.
	if (IS_ERR(key_ref) && PTR_ERR(key_ref) == -EACCES && keyid > 0) {
		key_ref_t instkey = key_get_instantiation_authkey(keyid);
		if (!IS_ERR(instkey)) {
			key_ref_put(instkey);
			key_ref = lookup_user_key(keyid, KEY_LOOKUP_PARTIAL, 0);
		}
	}
	return key_ref;
}

long keyctl_describe_key(key_serial_t keyid, char *buffer, size_t buflen)
{
	key_ref_t key_ref = lookup_or_authorised(keyid);
	if (IS_ERR(key_ref))
		return PTR_ERR(key_ref);
	key *k = key_ref_to_ptr(key_ref);
	char *tmpbuf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	long ret = -ENOMEM;
	if (tmpbuf) {
		// At most a page less its terminating NUL.
		ret = snprintf(tmpbuf, PAGE_SIZE, "%s;%d;%d;%08x;%s", k->type->name, key_uid_snapshot(k),
			       key_gid_snapshot(k), key_perm_snapshot(k),
			       k->description ? k->description : "");
		// snprintf returns the length the text would have had. With 4096-byte pages a wanted
		// length of 5000 is cut to 4095, which keeps the terminator written next inside the
		// buffer.
		if (ret > (long)PAGE_SIZE - 1)
			ret = PAGE_SIZE - 1;
		tmpbuf[ret] = '\0';
		// The result counts the terminator and is the full size even if less was copied. For
		// "user;0;0;3f010000;abc" it is 22; a caller with a 10-byte buffer gets the first 10
		// bytes, unterminated, and still sees 22, so it can retry with enough room.
		ret++;
		if (buffer && buflen > 0) {
			if (buflen > (size_t)ret)
				buflen = (size_t)ret;
			if (copy_to_user(buffer, tmpbuf, buflen))
				ret = -EFAULT;
		}
		kfree(tmpbuf);
	}
	key_ref_put(key_ref);
	return ret;
}

// Searches the tree below ringid and returns the serial of the key found, linking it into
// destringid first if that is not 0. The error labels release in reverse order of acquisition, so
// a new step that takes a reference needs its own label in that chain.
long keyctl_keyring_search(key_serial_t ringid, const char *_type, const char *_description,
			   key_serial_t destringid)
{
	key_type *ktype;
	key_ref_t keyring_ref, key_ref, dest_ref = nullptr;
	char type[32], *description;
	long ret;

	ret = key_get_type_from_user(type, _type, sizeof(type));
	if (ret < 0)
		return ret;
	description = strndup_user(_description, (long)PAGE_SIZE);
	if (IS_ERR(description))
		return PTR_ERR(description);
	keyring_ref = lookup_user_key(ringid, 0, KEY_SEARCH);
	if (IS_ERR(keyring_ref)) {
		ret = PTR_ERR(keyring_ref);
		goto error;
	}
	if (destringid) {
		// The destination is resolved before the search, so a bad one fails without any searching.
		dest_ref = lookup_user_key(destringid, KEY_LOOKUP_CREATE, KEY_WRITE);
		if (IS_ERR(dest_ref)) {
			ret = PTR_ERR(dest_ref);
			dest_ref = nullptr;
			goto error2;
		}
	}
	ret = key_type_lookup(type, &ktype);
	if (ret)
		goto error3;
	key_ref = keyring_search(keyring_ref, ktype, description);
	// The type is needed only for the search, so its hold is released before the result is
	// examined, on success and failure alike.
	key_type_put(ktype);
	if (IS_ERR(key_ref)) {
		ret = PTR_ERR(key_ref);
		// The search reports -EAGAIN when it met no match at all. No construction is attempted
		// here, so that becomes a plain "no such key".
		if (ret == -EAGAIN)
			ret = -ENOKEY;
		goto error3;
	}
	if (dest_ref) {
		// Finding a key took search permission only. Putting it into another keyring also needs
		// link permission, and a refusal fails the whole call although the key was found.
		ret = key_task_permission(key_ref, current_cred(), KEY_LINK);
		if (ret == 0)
			ret = key_link(key_ref_to_ptr(dest_ref), key_ref_to_ptr(key_ref));
		if (ret < 0) {
			key_ref_put(key_ref);
			goto error3;
		}
	}
	ret = key_ref_to_ptr(key_ref)->serial;
	key_ref_put(key_ref);
error3:
	if (dest_ref)
		key_ref_put(dest_ref);
error2:
	key_ref_put(keyring_ref);
error:
	kfree(description);
	return ret;
}

long keyctl_read_key(key_serial_t keyid, char *buffer, size_t buflen)
{
	// The lookup asks for no permission because the read rule below is more than one permission
	// bit. Whatever makes it fail, the caller sees -ENOKEY.
	key_ref_t key_ref = lookup_user_key(keyid, 0, 0);
	long ret;
	if (IS_ERR(key_ref))
		return -ENOKEY;
	key *k = key_ref_to_ptr(key_ref);
	ret = key_task_permission(key_ref, current_cred(), KEY_READ);
	// A possessed key may be read even without read permission.
	if (ret == -EACCES && is_key_possessed(key_ref))
		ret = 0;
	if (ret < 0)
		goto out;
	// Permission alone is not enough: the key's state is checked as well before its payload is
	// handed to the type's read method.
	ret = key_validate(k);
	if (ret < 0)
		goto out;
	ret = -EOPNOTSUPP;
	if (k->type->read) {
		// Read methods run with the semaphore held shared, which keeps the payload from being
		// replaced under them; keyring_read declares that it relies on this.
		down_read(&k->sem);
		ret = k->type->read(k, buffer, buflen);
		up_read(&k->sem);
	}
out:
	key_ref_put(key_ref);
	return ret;
}

long keyctl_chown_key(key_serial_t id, uid_t uid, gid_t gid)
{
	key_user *newowner, *zapowner = nullptr;
	key_ref_t key_ref;
	key *k;
	long ret;

	// An id of -1 means "leave unchanged". With both unchanged the call succeeds without even
	// looking the key up.
	if (uid == (uid_t)-1 && gid == (gid_t)-1)
		return 0;
	key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_SETATTR);
	if (IS_ERR(key_ref))
		return PTR_ERR(key_ref);
	k = key_ref_to_ptr(key_ref);
	down_write(&k->sem);
	ret = -EACCES;
	// Without the capability a caller cannot give a key away: uid must be unset or already the
	// owner's. The group may become the key's present one or one the caller belongs to.
	if (!capable(CAP_SYS_ADMIN)) {
		if (uid != (uid_t)-1 && k->uid != uid)
			goto error_put;
		if (gid != (gid_t)-1 && gid != k->gid && !in_group_p(gid))
			goto error_put;
	}
	if (uid != (uid_t)-1 && uid != k->uid) {
		ret = -ENOMEM;
		newowner = key_user_lookup(uid, current_cred()->user->user_ns);
		if (!newowner)
			goto error_put;
		// Keys outside the quota skip the byte and key charges but still move in the nkeys and
		// nikeys counts below.
		if (key_test_flag(k, KEY_FLAG_IN_QUOTA)) {
			// The test and the charge share one hold of the new owner's lock, otherwise two
			// transfers could both pass against the same remaining room. The old owner is credited
			// only after this lock is dropped. As the two locks are not nested, opposite transfers
			// between two users cannot deadlock, at the price of the key counting against both for
			// a moment.
			spin_lock(&newowner->lock);
			if (!key_quota_allows(uid, newowner->qnkeys, newowner->qnbytes, k->quotalen)) {
				spin_unlock(&newowner->lock);
				key_user_put(newowner);
				ret = -EDQUOT;
				goto error_put;
			}
			newowner->qnkeys++;
			newowner->qnbytes += k->quotalen;
			spin_unlock(&newowner->lock);
			spin_lock(&k->user->lock);
			k->user->qnkeys--;
			k->user->qnbytes -= k->quotalen;
			spin_unlock(&k->user->lock);
		}
		atomic_dec(&k->user->nkeys);
		atomic_inc(&newowner->nkeys);
		if (key_test_flag(k, KEY_FLAG_INSTANTIATED)) {
			atomic_dec(&k->user->nikeys);
			atomic_inc(&newowner->nikeys);
		}
		// The key's reference on its old owner moves to zapowner and is dropped after the
		// semaphore is released. The key takes over the reference that key_user_lookup returned
		// for the new owner.
		zapowner = k->user;
		k->user = newowner;
		// Paired with snapshot readers such as keyctl_describe_key, which read the ids without
		// holding this semaphore.
		WRITE_ONCE(k->uid, uid);
	}
	if (gid != (gid_t)-1)
		WRITE_ONCE(k->gid, gid);
	ret = 0;
error_put:
	up_write(&k->sem);
	key_ref_put(key_ref);
	key_user_put(zapowner);
	return ret;
}

long keyctl_setperm_key(key_serial_t id, key_perm_t perm)
{
	// Bits outside the four permission fields are refused rather than masked off, before any
	// lookup.
	if (perm & ~(KEY_POS_ALL | KEY_USR_ALL | KEY_GRP_ALL | KEY_ALL))
		return -EINVAL;
	key_ref_t key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_SETATTR);
	if (IS_ERR(key_ref))
		return PTR_ERR(key_ref);
	key *k = key_ref_to_ptr(key_ref);
	long ret = -EACCES;
	down_write(&k->sem);
	// Setattr permission got the caller this far, but changing the mask also takes ownership by
	// fsuid or the capability. Possession of somebody else's key is therefore not sufficient.
	if (capable(CAP_SYS_ADMIN) || k->uid == current_cred()->fsuid) {
		WRITE_ONCE(k->perm, perm);
		ret = 0;
	}
	up_write(&k->sem);
	key_ref_put(key_ref);
	return ret;
}

// The keyring of an instantiate or negate call: 0 none, -1..-8 (not -7)
// the destination recorded in the authorisation key.
long get_instantiation_keyring(key_serial_t ringid, request_key_auth *rka, key **_dest_keyring)
{
	*_dest_keyring = nullptr;
	// No destination is a success with a null keyring. On success the caller owns a reference on
	// any keyring handed back and must put it.
	if (ringid == 0)
		return 0;
	if (ringid > 0) {
		key_ref_t dkref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_WRITE);
		if (IS_ERR(dkref))
			return PTR_ERR(dkref);
		*_dest_keyring = key_ref_to_ptr(dkref);
		return 0;
	}
	// This must come before the range test, which would otherwise accept the authorisation key's
	// id as a keyring.
	if (ringid == KEY_SPEC_REQKEY_AUTH_KEY)
		return -EINVAL;
	// The special ids are negative, so "at least -8" lets -1 to -8 through and sends -9 and below
	// to -ENOKEY. Whichever special id is given, the result is the keyring recorded in the
	// authorisation key, not the caller's own.
	if (ringid >= KEY_SPEC_REQUESTOR_KEYRING) {
		*_dest_keyring = key_get(rka->dest_keyring);
		return 0;
	}
	return -ENOKEY;
}

long keyctl_change_reqkey_auth(key *k)
{
	// Credentials are changed by copy and commit. The copy holds its own reference on the old
	// authorisation key, which is put before the new one is stored; a null k leaves the task with
	// no authority.
	cred *n = prepare_creds();
	if (!n)
		return -ENOMEM;
	key_put(n->request_key_auth);
	n->request_key_auth = key_get(k);
	return commit_creds(n);
}

long keyctl_instantiate_key(key_serial_t id, const void *_payload, size_t plen, key_serial_t ringid)
{
	const cred *c = current_cred();
	request_key_auth *rka;
	key *instkey, *dest_keyring;
	void *payload = nullptr;
	long ret;

	if (plen > KEY_PAYLOAD_MAX)
		return -EINVAL;
	// The authority must already be in the credentials; it is not searched for here.
	instkey = c->request_key_auth;
	if (!instkey)
		return -EPERM;
	rka = key_auth_record(instkey);
	// An authorisation covers one key. Holding it for one serial gives no right to instantiate
	// another, and the test comes before any payload is allocated or copied.
	if (rka->target_key->serial != id)
		return -EPERM;
	payload = payload_copy(_payload, plen);
	if (IS_ERR(payload))
		return PTR_ERR(payload);
	ret = get_instantiation_keyring(ringid, rka, &dest_keyring);
	if (ret < 0)
		goto error;
	ret = key_instantiate_and_link(rka->target_key, payload, plen, dest_keyring, instkey);
	key_put(dest_keyring);
	// The authority is spent once the key is built. A failure to drop it is ignored, since the key
	// already exists and reporting an error would mislead the caller.
	if (ret == 0)
		(void)keyctl_change_reqkey_auth(nullptr);
error:
	if (payload)
		payload_free(payload, plen);
	return ret;
}

long keyctl_negate_key(key_serial_t id, unsigned timeout, key_serial_t ringid)
{
	const cred *c = current_cred();
	request_key_auth *rka;
	key *instkey, *dest_keyring;
	long ret;

	instkey = c->request_key_auth;
	if (!instkey)
		return -EPERM;
	rka = key_auth_record(instkey);
	if (rka->target_key->serial != id)
		return -EPERM;
	ret = get_instantiation_keyring(ringid, rka, &dest_keyring);
	if (ret < 0)
		return ret;
	ret = key_negate_and_link(rka->target_key, timeout, dest_keyring, instkey);
	key_put(dest_keyring);
	// As with instantiation, a successful negation uses up the authority, while a failed one
	// leaves it for another try.
	if (ret == 0)
		(void)keyctl_change_reqkey_auth(nullptr);
	return ret;
}

long keyctl_set_reqkey_keyring(int reqkey_defl)
{
	cred *n;
	int ret, old_setting;

	old_setting = current_cred()->jit_keyring;
	// This value makes the call a pure query: it returns the current setting and touches no
	// credentials.
	if (reqkey_defl == KEY_REQKEY_DEFL_NO_CHANGE)
		return old_setting;
	n = prepare_creds();
	if (!n)
		return -ENOMEM;
	switch (reqkey_defl) {
	case KEY_REQKEY_DEFL_THREAD_KEYRING:
		// An existing thread keyring is kept, along with its links; one is installed only if
		// missing.
		if (!n->thread_keyring) {
			ret = install_thread_keyring_to_cred(n);
			if (ret < 0)
				goto error;
		}
		goto set;
	case KEY_REQKEY_DEFL_PROCESS_KEYRING:
		ret = install_process_keyring_to_cred(n);
		// -EEXIST means that the process already has its keyring, which is all that is wanted
		// here.
		if (ret < 0 && ret != -EEXIST)
			goto error;
		goto set;
	case KEY_REQKEY_DEFL_DEFAULT:
	case KEY_REQKEY_DEFL_SESSION_KEYRING:
	case KEY_REQKEY_DEFL_USER_KEYRING:
	case KEY_REQKEY_DEFL_USER_SESSION_KEYRING:
	case KEY_REQKEY_DEFL_REQUESTOR_KEYRING:
		goto set;
	default:
		ret = -EINVAL;
		goto error;
	}
set:
	n->jit_keyring = (unsigned char)reqkey_defl;
	(void)commit_creds(n);
	// The setting that was replaced is returned, so the caller can restore it later.
	return old_setting;
error:
	abort_creds(n);
	return -EINVAL;
}

long keyctl_set_timeout(key_serial_t id, unsigned timeout)
{
	key_ref_t key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_SETATTR);
	if (IS_ERR(key_ref))
		return PTR_ERR(key_ref);
	key *k = key_ref_to_ptr(key_ref);
	down_write(&k->sem);
	long expiry = 0;
	// The timeout is relative to now, and 0 leaves expiry at 0, which means no expiry. At time
	// 1000 a timeout of 60 stores 1060, and the key counts as expired from 1060 on.
	if (timeout > 0)
		expiry = key_now() + (long)timeout;
	WRITE_ONCE(k->expiry, expiry);
	key_schedule_gc(expiry + key_gc_delay);
	up_write(&k->sem);
	key_ref_put(key_ref);
	return 0;
}

long keyctl_assume_authority(key_serial_t id)
{
	if (id < 0)
		return -EINVAL;
	// Id 0 gives up any assumed authority, and negative special ids were refused above.
	if (id == 0)
		return keyctl_change_reqkey_auth(nullptr);
	key_ref_t authkey_ref = key_get_instantiation_authkey(id);
	if (IS_ERR(authkey_ref))
		return PTR_ERR(authkey_ref);
	key *authkey = key_ref_to_ptr(authkey_ref);
	// The credentials take their own reference on the authorisation key, so the one from the
	// lookup is still put below, after the serial has been read.
	long ret = keyctl_change_reqkey_auth(authkey);
	if (ret == 0)
		ret = authkey->serial;
	key_put(authkey);
	return ret;
}

long keyctl_get_security(key_serial_t keyid, char *buffer, size_t buflen)
{
	key_ref_t key_ref = lookup_or_authorised(keyid);
	if (IS_ERR(key_ref))
		return PTR_ERR(key_ref);
	char *context = nullptr;
	long ret = security_key_getsecurity(key_ref_to_ptr(key_ref), &context);
	if (ret == 0) {
		// No context: an empty string.
		ret = 1;
		if (buffer && buflen > 0 && copy_to_user(buffer, "", 1))
			ret = -EFAULT;
	} else if (ret > 0) {
		// The context is cut to the caller's buffer, but ret stays the full length. The hook's
		// string is ours to free on this path.
		if (buffer && buflen > 0) {
			if (buflen > (size_t)ret)
				buflen = (size_t)ret;
			if (copy_to_user(buffer, context, buflen))
				ret = -EFAULT;
		}
		kfree(context);
	}
	key_ref_put(key_ref);
	return ret;
}

// Offers the caller's session keyring to its parent process. Another task's credentials cannot be
// altered directly, so a blank cred carrying just the keyring is left in the parent along with a
// notify flag, for the parent to act on when it resumes. Every check on the parent is made under
// tasklist_lock.
long keyctl_session_to_parent(void)
{
	task_struct *me = current, *parent;
	const cred *mycred, *pcred;
	cred *cr, *oldcr;
	key_ref_t keyring_r;
	bool same, other_owner;
	long ret;

	keyring_r = lookup_user_key(KEY_SPEC_SESSION_KEYRING, 0, KEY_LINK);
	if (IS_ERR(keyring_r))
		return PTR_ERR(keyring_r);
	ret = -ENOMEM;
	// Allocated before the lock is taken, because an allocation that may sleep is not allowed with
	// a spinning lock held and interrupts off.
	cr = cred_alloc_blank();
	if (!cr)
		goto error_keyring;
	// The lookup's reference moves into the blank cred, so from here on the keyring is released by
	// put_cred.
	unshared_session_keyring(cr->tgcred) = key_ref_to_ptr(keyring_r);
	keyring_r = nullptr;

	oldcr = nullptr;
	write_lock_irq(&tasklist_lock);
	parent = me->real_parent;
	ret = -EPERM;
	// Init and tasks without a user address space are not eligible parents.
	if (parent->pid <= 1 || !task_mm_hint(parent))
		goto not_permitted;
	// The parent must be single-threaded: its threads would share the session that is being
	// replaced.
	if (atomic_read(&parent->signal->count) != 1)
		goto not_permitted;
	pcred = parent->real_cred;
	mycred = current_cred();
	// The parent may join another session meanwhile, putting its old one
	// after a grace period. Ours exists: the lookup above made it.
	rcu_read_lock();
	{
		key *mine = tgcred_session_keyring(mycred->tgcred);
		key *theirs = tgcred_session_keyring(pcred->tgcred);
		same = mycred == pcred || mine == theirs;
		other_owner = (theirs && key_uid_snapshot(theirs) != mycred->euid) || key_uid_snapshot(mine) != mycred->euid;
	}
	rcu_read_unlock();
	ret = 0;
	// Sharing the credentials or the session already is success with nothing to do. It is tested
	// before the ownership rules, which therefore cannot fail such a call.
	if (same)
		goto already_same;
	ret = -EPERM;
	// All three of the parent's user ids, and all three group ids, must equal the caller's
	// effective ones, so a parent running with mixed identities is refused.
	if (pcred->uid != mycred->euid || pcred->euid != mycred->euid || pcred->suid != mycred->euid ||
	    pcred->gid != mycred->egid || pcred->egid != mycred->egid || pcred->sgid != mycred->egid)
		goto not_permitted;
	// The keyrings must have the same owner.
	if (other_owner)
		goto not_permitted;
	ret = security_key_session_to_parent(mycred, pcred, key_ref_to_ptr(keyring_r));
	if (ret < 0)
		goto not_permitted;
	// An earlier offer which the parent has not picked up yet is superseded. It is put only after
	// the lock is dropped.
	oldcr = parent->replacement_session_keyring;
	parent->replacement_session_keyring = cr;
	cr = nullptr;
	set_tsk_thread_flag(parent, THR_NOTIFY_RESUME);
	write_unlock_irq(&tasklist_lock);
	if (oldcr)
		put_cred(oldcr);
	return 0;

already_same:
	ret = 0;
not_permitted:
	write_unlock_irq(&tasklist_lock);
	put_cred(cr);
	return ret;

error_keyring:
	key_ref_put(keyring_r);
	return ret;
}

}  // namespace

extern "C" {
long sys_add_key(const char *_type, const char *_description, const void *_payload, size_t plen,
		 key_serial_t ringid)
{
	key_ref_t keyring_ref, key_ref;
	char type[32], *description;
	void *payload;
	long ret;

	if (plen > KEY_PAYLOAD_MAX)
		return -EINVAL;
	// Checks run from cheap to costly: size, type name, description, payload, then keyring. The
	// labels at the end undo just what was acquired.
	ret = key_get_type_from_user(type, _type, sizeof(type));
	if (ret < 0)
		return ret;
	description = strndup_user(_description, (long)PAGE_SIZE);
	if (IS_ERR(description))
		return PTR_ERR(description);
	payload = payload_copy(_payload, plen);
	if (IS_ERR(payload)) {
		ret = PTR_ERR(payload);
		goto error;
	}
	keyring_ref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_WRITE);
	if (IS_ERR(keyring_ref)) {
		ret = PTR_ERR(keyring_ref);
		goto error2;
	}
	// The permission argument is left undefined for the callee to choose a default, and the key is
	// charged to the quota.
	key_ref = key_create_or_update(keyring_ref, type, description, payload, plen, KEY_PERM_UNDEF,
				       KEY_ALLOC_IN_QUOTA);
	if (!IS_ERR(key_ref)) {
		// The serial is read while the reference is still held; after the put the key might be
		// gone.
		ret = key_ref_to_ptr(key_ref)->serial;
		key_ref_put(key_ref);
	} else {
		ret = PTR_ERR(key_ref);
	}
	key_ref_put(keyring_ref);
error2:
	if (payload)
		payload_free(payload, plen);
error:
	kfree(description);
	return ret;
}

long sys_request_key(const char *_type, const char *_description, const char *_callout_info,
		     key_serial_t destringid)
{
	key_type *ktype;
	key *k, *dest = nullptr;
	key_ref_t dest_ref;
	char type[32], *description, *callout_info = nullptr;
	size_t callout_len = 0;
	long ret;

	ret = key_get_type_from_user(type, _type, sizeof(type));
	if (ret < 0)
		return ret;
	description = strndup_user(_description, (long)PAGE_SIZE);
	if (IS_ERR(description))
		return PTR_ERR(description);
	if (_callout_info) {
		callout_info = strndup_user(_callout_info, (long)PAGE_SIZE);
		if (IS_ERR(callout_info)) {
			ret = PTR_ERR(callout_info);
			// The error pointer is cleared because the shared exit path frees callout_info.
			callout_info = nullptr;
			goto error;
		}
		callout_len = strlen(callout_info);
	}
	// Id 0 means that the key found or built is not linked anywhere by request.
	if (destringid) {
		dest_ref = lookup_user_key(destringid, KEY_LOOKUP_CREATE, KEY_WRITE);
		if (IS_ERR(dest_ref)) {
			ret = PTR_ERR(dest_ref);
			goto error;
		}
		dest = key_ref_to_ptr(dest_ref);
	}
	// Any failure to find the type is reported as -ENOKEY, the same as a missing key.
	if (key_type_lookup(type, &ktype)) {
		ret = -ENOKEY;
		goto error2;
	}
	k = request_key_and_link(ktype, description, callout_info, callout_len, nullptr, dest, KEY_ALLOC_IN_QUOTA);
	key_type_put(ktype);
	if (IS_ERR(k)) {
		ret = PTR_ERR(k);
		goto error2;
	}
	ret = k->serial;
	key_put(k);
error2:
	key_put(dest);
error:
	kfree(callout_info);
	kfree(description);
	return ret;
}

// Each case narrows the raw register arguments to the types of its handler and ignores the rest.
// An unknown option gives -EOPNOTSUPP.
long sys_keyctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
	switch (option) {
	case KEYCTL_GET_KEYRING_ID:
		return keyctl_get_keyring_ID((key_serial_t)arg2, (int)arg3);
	case KEYCTL_JOIN_SESSION_KEYRING:
		return keyctl_join_session_keyring((const char *)arg2);
	case KEYCTL_UPDATE:
		return keyctl_update_key((key_serial_t)arg2, (const void *)arg3, (size_t)arg4);
	case KEYCTL_REVOKE:
		return keyctl_revoke_key((key_serial_t)arg2);
	case KEYCTL_DESCRIBE:
		return keyctl_describe_key((key_serial_t)arg2, (char *)arg3, (unsigned)arg4);
	case KEYCTL_CLEAR:
		return keyctl_keyring_clear((key_serial_t)arg2);
	case KEYCTL_LINK:
		return keyctl_keyring_link((key_serial_t)arg2, (key_serial_t)arg3);
	case KEYCTL_UNLINK:
		return keyctl_keyring_unlink((key_serial_t)arg2, (key_serial_t)arg3);
	case KEYCTL_SEARCH:
		return keyctl_keyring_search((key_serial_t)arg2, (const char *)arg3, (const char *)arg4,
					     (key_serial_t)arg5);
	case KEYCTL_READ:
		return keyctl_read_key((key_serial_t)arg2, (char *)arg3, (size_t)arg4);
	case KEYCTL_CHOWN:
		return keyctl_chown_key((key_serial_t)arg2, (uid_t)arg3, (gid_t)arg4);
	case KEYCTL_SETPERM:
		return keyctl_setperm_key((key_serial_t)arg2, (key_perm_t)arg3);
	case KEYCTL_INSTANTIATE:
		return keyctl_instantiate_key((key_serial_t)arg2, (const void *)arg3, (size_t)arg4, (key_serial_t)arg5);
	case KEYCTL_NEGATE:
		return keyctl_negate_key((key_serial_t)arg2, (unsigned)arg3, (key_serial_t)arg4);
	case KEYCTL_SET_REQKEY_KEYRING:
		return keyctl_set_reqkey_keyring((int)arg2);
	case KEYCTL_SET_TIMEOUT:
		return keyctl_set_timeout((key_serial_t)arg2, (unsigned)arg3);
	case KEYCTL_ASSUME_AUTHORITY:
		return keyctl_assume_authority((key_serial_t)arg2);
	case KEYCTL_GET_SECURITY:
		return keyctl_get_security((key_serial_t)arg2, (char *)arg3, (size_t)arg4);
	case KEYCTL_SESSION_TO_PARENT:
		return keyctl_session_to_parent();
	default:
		return -EOPNOTSUPP;
	}
}
}
