// The registry of exception-store types, store creation and chunk sizes.
#include "drivers/md/dm-exception-store.h"
#include "vorix/export.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/kmod.h"
#include "vorix/module.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

#define DM_EPFX "device-mapper: snapshot exception stores: "

namespace {

constinit LIST_HEAD(_exception_store_types);
// Guards the list of types, and is held while a lookup takes its module reference.
constinit DEFINE_SPINLOCK(_lock);

// The caller must hold _lock.
dm_exception_store_type *__find_exception_store_type(const char *name)
{
	dm_exception_store_type *type;
	list_for_each_entry(type, &_exception_store_types, list)
		if (!strcmp(name, type->name))
			return type;
	return nullptr;
}

dm_exception_store_type *_get_exception_store_type(const char *name)
{
	spin_lock(&_lock);
	dm_exception_store_type *type = __find_exception_store_type(name);
	// Taking the reference under the lock keeps the type from being unregistered between the
	// lookup and the get. A module that refuses the reference makes the type count as not found.
	if (type && !try_module_get(type->module))
		type = nullptr;
	spin_unlock(&_lock);
	return type;
}

// Returns the type with a module reference that put_type must drop. For "a-b" it requests
// dm-exstore-a-b, then dm-exstore-a, but looks up the full name after each request. Loading
// happens outside _lock, because a newly loaded module has to take that lock to register.
dm_exception_store_type *get_type(const char *type_name)
{
	dm_exception_store_type *type = _get_exception_store_type(type_name);
	if (type)
		return type;
	char name[64];
	strlcpy(name, type_name, sizeof(name));
	for (;;) {
		(void)request_module("dm-exstore-%s", name);
		type = _get_exception_store_type(type_name);
		if (type)
			return type;
		char *p = strrchr(name, '-');
		if (!p)
			break;
		*p = 0;
	}
	printk(KERN_WARNING DM_EPFX "Module for exstore type \"%s\" not found.\n", type_name);
	return nullptr;
}

void put_type(dm_exception_store_type *type) { module_put(type->module); }

// Converts the logical block size to 512-byte sectors, so 4096 gives 8. A missing queue or a zero
// size counts as 512 bytes.
unsigned dev_lbs_sectors(bdev *bd)
{
	blkdev_queue *q = bdev_get_queue(bd);
	unsigned lbs = q ? (unsigned)queue_logical_block_size(q) : 512;
	return (lbs ? lbs : 512) >> 9;
}

} // namespace

extern "C" {

int dm_exception_store_type_register(dm_exception_store_type *type)
{
	int r = 0;
	spin_lock(&_lock);
	// The check and the insertion share one hold of the lock, so two callers cannot both add the
	// same name.
	if (!__find_exception_store_type(type->name))
		list_add(&type->list, &_exception_store_types);
	else
		r = -EEXIST;
	spin_unlock(&_lock);
	return r;
}

// Pass the same object that was registered: the check goes by name, but the argument itself is
// unlinked.
int dm_exception_store_type_unregister(dm_exception_store_type *type)
{
	spin_lock(&_lock);
	if (!__find_exception_store_type(type->name)) {
		spin_unlock(&_lock);
		return -EINVAL;
	}
	list_del(&type->list);
	spin_unlock(&_lock);
	return 0;
}

// The size is in sectors, and store->snap must already be set because both devices are reached
// through it. The fields change only once the checks have passed.
int dm_exception_store_set_chunk_size(dm_exception_store *store, unsigned chunk_size, const char **error)
{
	if (!chunk_size || (chunk_size & (chunk_size - 1))) {
		*error = "Chunk size is not a power of 2";
		return -EINVAL;
	}
	if (chunk_size % dev_lbs_sectors(dm_snap_cow(store->snap)->bdev) ||
	    chunk_size % dev_lbs_sectors(dm_snap_origin(store->snap)->bdev)) {
		*error = "Chunk size is not a multiple of device blocksize";
		return -EINVAL;
	}
	// 4194304 sectors are 2 GiB. The largest accepted power of two is half that, so the size in
	// bytes still fits a signed 32-bit int.
	if (chunk_size >= 4194304) {
		*error = "Chunk size is too high";
		return -EINVAL;
	}
	store->chunk_size = chunk_size;
	// The mask and shift stand for modulo and division only because the size is a power of two: 16
	// gives mask 15 and shift 4.
	store->chunk_mask = chunk_size - 1;
	store->chunk_shift = (unsigned)__builtin_ctz(chunk_size);
	return 0;
}

// On success the caller owns *store and frees it with dm_exception_store_destroy. On failure
// *store and *args_used are left alone and ti->error says why.
int dm_exception_store_create(dm_target *ti, int argc, char **argv, dm_snapshot *snap, unsigned *args_used,
			      dm_exception_store **store)
{
	if (argc < 2) {
		ti->error = "Insufficient exception store arguments";
		return -EINVAL;
	}
	auto *tmp = (dm_exception_store *)kzalloc(sizeof(dm_exception_store), GFP_KERNEL);
	if (!tmp) {
		ti->error = "Exception store allocation failed";
		return -ENOMEM;
	}
	// Only the first character counts, in either case.
	char persistent = argv[0][0];
	if (persistent >= 'a' && persistent <= 'z')
		persistent = (char)(persistent - 'a' + 'A');
	if (persistent != 'P' && persistent != 'N') {
		ti->error = "Persistent flag is not P or N";
		kfree(tmp);
		return -EINVAL;
	}
	char one[2] = {persistent, 0};
	dm_exception_store_type *type = get_type(one);
	if (!type) {
		ti->error = "Exception store type not recognised";
		kfree(tmp);
		return -EINVAL;
	}
	tmp->type = type;
	tmp->snap = snap;
	unsigned long long cs = 0;
	const char *s = argv[1];
	int r = -EINVAL;
	if (!*s)
		goto bad_chunk;
	for (; *s; s++) {
		if (*s < '0' || *s > '9')
			goto bad_chunk;
		cs = cs * 10 + (unsigned)(*s - '0');
		// Checking after each digit keeps cs far below the 64-bit limit, so the multiplication
		// cannot wrap.
		if (cs > 0xffffffffULL)
			goto bad_chunk;
	}
	// A size of "0" skips validation, and the constructor then sees the zeroed chunk fields.
	if (cs) {
		r = dm_exception_store_set_chunk_size(tmp, (unsigned)cs, &ti->error);
		if (r)
			goto bad;
	}
	r = type->ctr(tmp, 0, nullptr);
	if (r) {
		ti->error = "Exception store type constructor failed";
		goto bad;
	}
	*args_used = 2;
	*store = tmp;
	return 0;
bad_chunk:
	ti->error = "Invalid chunk size";
	r = -EINVAL;
// The destructor is not run here, so a constructor that fails must release what it took itself.
bad:
	put_type(type);
	kfree(tmp);
	return r;
}

void dm_exception_store_destroy(dm_exception_store *store)
{
	store->type->dtr(store);
	// The module reference goes only after dtr has returned, since dtr is code in that module.
	put_type(store->type);
	kfree(store);
}

int dm_exception_store_init(void)
{
	int r = dm_transient_snapshot_init();
	if (r) {
		printk(KERN_ERR DM_EPFX "Unable to register transient exception store type.\n");
		return r;
	}
	r = dm_persistent_snapshot_init();
	if (r) {
		printk(KERN_ERR DM_EPFX "Unable to register persistent exception store type\n");
		// Undoes the first registration, so a failed init leaves neither type behind.
		dm_transient_snapshot_exit();
	}
	return r;
}

void dm_exception_store_exit(void)
{
	dm_persistent_snapshot_exit();
	dm_transient_snapshot_exit();
}

} // extern "C"

// What targets, logs and stores built as modules call.
EXPORT_SYMBOL_GPL(dm_exception_store_type_register);
EXPORT_SYMBOL_GPL(dm_exception_store_type_unregister);
EXPORT_SYMBOL_GPL(dm_exception_store_create);
EXPORT_SYMBOL_GPL(dm_exception_store_destroy);
