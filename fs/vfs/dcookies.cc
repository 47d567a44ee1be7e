// Directory cookies: stable numbers for (mount, dentry) pairs, handed to
// profilers that report paths later. The service is on only while a user
// is registered; switching it off forgets every cookie. dcookie_mutex
// serialises everything; DCACHE_COOKIE changes under the dentry's d_lock.
#include "vorix/capability.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/list.h"
#include "vorix/mount.h"
#include "vorix/mutex.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "fs/vfs/internal.h"

// Turns a dentry's address into a number that can later be exchanged for a path. get_dcookie
// hashes an entry that holds a reference on the path, so the address can't be reused while the
// cookie exists; sys_lookup_dcookie finds that entry and copies out its path text. The first
// dcookie_register builds the slab cache and table, and the last dcookie_unregister releases both
// with their entries, so a cookie is valid only within that span. The helpers that touch the table
// rely on their caller holding dcookie_mutex.
struct dcookie_struct {
	struct path path;
	list_head hash_list;
};

struct dcookie_user {
	list_head next;
};

static LIST_HEAD(dcookie_users);
static DEFINE_MUTEX(dcookie_mutex);
static kmem_cache *dcookie_cache;
static list_head *dcookie_hashtable;
// Must stay a power of two, because dcookie_hash uses hash_size - 1 as a bit mask.
static size_t hash_size;

static inline int is_live(void) { return !(list_empty(&dcookie_users)); }

static inline unsigned long dcookie_value(dcookie_struct *dcs) { return (unsigned long)dcs->path.dentry; }

// With 256 buckets, 0x1040 gives 0x41, bucket 65; 0x5040 gives 0x141, which the mask also folds to
// 65, so find_dcookie compares the full value.
static size_t dcookie_hash(unsigned long dcookie) { return (dcookie >> 6) & (hash_size - 1); }

static dcookie_struct *find_dcookie(unsigned long dcookie)
{
	list_head *list = dcookie_hashtable + dcookie_hash(dcookie);
	dcookie_struct *dcs;
	list_for_each_entry(dcs, list, hash_list) {
		if (dcookie_value(dcs) == dcookie)
			return dcs;
	}
	return nullptr;
}

static void hash_dcookie(dcookie_struct *dcs)
{
	list_add(&dcs->hash_list, dcookie_hashtable + dcookie_hash(dcookie_value(dcs)));
}

static dcookie_struct *alloc_dcookie(path *path)
{
	dcookie_struct *dcs = (dcookie_struct *)kmem_cache_alloc(dcookie_cache, GFP_KERNEL);
	if (!dcs)
		return nullptr;
	struct dentry *d = path->dentry;
	spin_lock(&d->d_lock);
	d->d_flags |= DCACHE_COOKIE;
	spin_unlock(&d->d_lock);
	dcs->path = *path;
	path_get(path);
	hash_dcookie(dcs);
	return dcs;
}

extern "C" {

int get_dcookie(path *path, unsigned long *cookie)
{
	dcookie_struct *dcs;

	mutex_guard g(&dcookie_mutex);
	if (!is_live())
		return -EINVAL;
	// The cookie bit is set only under dcookie_mutex, held here.
	if (d_flags_snapshot(path->dentry) & DCACHE_COOKIE) {
		// A set bit means an entry is already hashed, since alloc_dcookie does both in one hold of
		// the mutex; the result therefore isn't tested for null.
		dcs = find_dcookie((unsigned long)path->dentry);
	} else {
		dcs = alloc_dcookie(path);
		if (!dcs)
			return -ENOMEM;
	}
	*cookie = dcookie_value(dcs);
	return 0;
}

long sys_lookup_dcookie(u64 cookie64, char *buf, size_t len)
{
	unsigned long cookie = (unsigned long)cookie64;
	int err = -EINVAL;
	char *kbuf;
	char *path;
	size_t pathlen;
	dcookie_struct *dcs;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;

	mutex_lock(&dcookie_mutex);
	if (!is_live())
		goto out;
	if (!(dcs = find_dcookie(cookie)))
		goto out;

	err = -ENOMEM;
	kbuf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!kbuf)
		goto out;

	// The mutex has to cover this call: once it is released, the last dcookie_unregister may free
	// dcs.
	path = d_path(&dcs->path, kbuf, PAGE_SIZE);
	mutex_unlock(&dcookie_mutex);

	if (IS_ERR(path)) {
		err = (int)PTR_ERR(path);
		goto out_free;
	}
	err = -ERANGE;
	// d_path places the string at the end of the buffer, so this counts the terminating NUL: with
	// 4096-byte pages, "/a" starts at offset 4093 and gives 3, which a len of 2 rejects with
	// -ERANGE.
	pathlen = kbuf + PAGE_SIZE - path;
	if (pathlen <= len) {
		err = (int)pathlen;
		if (copy_to_user(buf, path, pathlen))
			err = -EFAULT;
	}
out_free:
	kfree(kbuf);
	return err;
out:
	mutex_unlock(&dcookie_mutex);
	return err;
}

} // extern "C"

static int dcookie_init(void)
{
	dcookie_cache = kmem_cache_create("dcookie_cache", sizeof(dcookie_struct), 0, 0, nullptr);
	if (!dcookie_cache)
		return -ENOMEM;
	dcookie_hashtable = (list_head *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!dcookie_hashtable) {
		kmem_cache_destroy(dcookie_cache);
		return -ENOMEM;
	}
	hash_size = 256;
	for (size_t i = 0; i < hash_size; i++)
		INIT_LIST_HEAD(dcookie_hashtable + i);
	return 0;
}

static void free_dcookie(dcookie_struct *dcs)
{
	struct dentry *d = dcs->path.dentry;
	spin_lock(&d->d_lock);
	d->d_flags &= ~DCACHE_COOKIE;
	spin_unlock(&d->d_lock);
	// Comes after the flag is cleared, as it may drop the last reference to the dentry.
	path_put(&dcs->path);
	kmem_cache_free(dcookie_cache, dcs);
}

static void dcookie_exit(void)
{
	for (size_t i = 0; i < hash_size; ++i) {
		list_head *list = dcookie_hashtable + i;
		while (!list_empty(list)) {
			dcookie_struct *dcs = list_first_entry(list, dcookie_struct, hash_list);
			list_del(&dcs->hash_list);
			free_dcookie(dcs);
		}
	}
	kfree(dcookie_hashtable);
	kmem_cache_destroy(dcookie_cache);
}

extern "C" {

void *dcookie_register(void)
{
	mutex_guard g(&dcookie_mutex);
	dcookie_user *user = (dcookie_user *)kmalloc(sizeof(dcookie_user), GFP_KERNEL);
	if (!user)
		return nullptr;
	// Has to run before list_add, while an empty list still means that no table exists.
	if (!is_live() && dcookie_init()) {
		kfree(user);
		return nullptr;
	}
	list_add(&user->next, &dcookie_users);
	return user;
}

void dcookie_unregister(void *handle)
{
	dcookie_user *user = (dcookie_user *)handle;
	mutex_lock(&dcookie_mutex);
	list_del(&user->next);
	kfree(user);
	if (!is_live())
		dcookie_exit();
	mutex_unlock(&dcookie_mutex);
}

} // extern "C"
