// The "user" key type: an opaque blob of 1 to 32767 bytes, replaced as a
// whole on update and read back as it was given.
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/key.h"
#include "vorix/rcupdate.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

static void user_free_rcu(rcu_head *head) { kfree(container_of(head, user_key_payload, rcu)); }

static user_key_payload *user_payload_new(const void *data, size_t datalen)
{
	user_key_payload *upayload = (user_key_payload *)kmalloc(sizeof(*upayload) + datalen, GFP_KERNEL);
	if (!upayload)
		return nullptr;
	upayload->datalen = (unsigned short)datalen;
	memcpy(upayload->data, data, datalen);
	return upayload;
}

extern "C" {
int user_instantiate(key *k, const void *data, size_t datalen) __requires(k->sem)
{
	if (datalen == 0 || datalen > 32767 || !data)
		return -EINVAL;
	int ret = key_payload_reserve(k, datalen);
	if (ret < 0)
		return ret;
	user_key_payload *upayload = user_payload_new(data, datalen);
	if (!upayload)
		return -ENOMEM;
	// An update may have reached the key while it was under construction:
	// the instantiation's payload replaces that one, which is freed.
	user_key_payload *zap = (user_key_payload *)k->payload.data;
	rcu_assign_pointer(k->payload.data, upayload);
	if (zap)
		call_rcu(&zap->rcu, user_free_rcu);
	return 0;
}
EXPORT_SYMBOL(user_instantiate);

int user_update(key *k, const void *data, size_t datalen) __requires(k->sem)
{
	if (datalen == 0 || datalen > 32767 || !data)
		return -EINVAL;
	user_key_payload *upayload = user_payload_new(data, datalen);
	if (!upayload)
		return -ENOMEM;
	int ret = key_payload_reserve(k, datalen);
	if (ret) {
		kfree(upayload);
		return ret;
	}
	user_key_payload *zap = (user_key_payload *)k->payload.data;
	rcu_assign_pointer(k->payload.data, upayload);
	// An update makes the key permanent again.
	WRITE_ONCE(k->expiry, 0);
	if (zap)
		call_rcu(&zap->rcu, user_free_rcu);
	return 0;
}
EXPORT_SYMBOL(user_update);

int user_match(const key *k, const void *description) { return strcmp(k->description, (const char *)description) == 0; }
EXPORT_SYMBOL(user_match);

void user_revoke(key *k) __requires(k->sem)
{
	user_key_payload *upayload = (user_key_payload *)k->payload.data;
	(void)key_payload_reserve(k, 0);
	if (upayload) {
		rcu_assign_pointer(k->payload.data, nullptr);
		call_rcu(&upayload->rcu, user_free_rcu);
	}
}
EXPORT_SYMBOL(user_revoke);

void user_destroy(key *k) { kfree(key_payload_unshared(k).data); }
EXPORT_SYMBOL(user_destroy);

void user_describe(const key *k, seq_file *m)
{
	seq_puts(m, k->description);
	seq_printf(m, ": %u", key_datalen_snapshot(k));
}
EXPORT_SYMBOL(user_describe);

long user_read(const key *k, char *buffer, size_t buflen) __requires_shared(k->sem)
{
	// A negative or revoked key has no payload: nothing to read.
	const user_key_payload *upayload = (const user_key_payload *)k->payload.data;
	if (!upayload)
		return 0;
	long ret = upayload->datalen;
	if (buffer && buflen > 0) {
		if (buflen > upayload->datalen)
			buflen = upayload->datalen;
		if (copy_to_user(buffer, upayload->data, buflen))
			ret = -EFAULT;
	}
	return ret;
}
EXPORT_SYMBOL(user_read);
}

key_type key_type_user = {
	.name = "user",
	.def_datalen = 0,
	.instantiate = user_instantiate,
	.update = user_update,
	.match = user_match,
	.revoke = user_revoke,
	.destroy = user_destroy,
	.describe = user_describe,
	.read = user_read,
};
