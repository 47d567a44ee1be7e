// The device-mapper control device: named devices, inactive tables and
// the ioctl commands of /dev/mapper/control.
#include "drivers/md/dm.h"
#include "vorix/export.h"
#include "vorix/capability.h"
#include "vorix/dm_ioctl_abi.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/kobject.h"
#include "vorix/miscdevice.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "vorix/compat.h"
#include "vorix/writeback.h"
#include "vorix/vmalloc.h"

// Serves the ioctl commands of the control device and keeps the registry that ties a mapped device
// to its name, an optional uuid and a loaded but not yet active table. A command enters at
// ctl_ioctl, which checks privilege and version, copies the request into kernel memory, picks a
// handler and copies the reply back over the caller's buffer. Handlers that act on one device look
// up its cell under _hash_lock and come away with a device reference, so they can go on using the
// device once the lock is dropped. A new table is first parked in the cell by a load and becomes
// live on a later resume.
#define DM_IPFX "device-mapper: ioctl: "
#define NUM_BUCKETS 64

// get_result_buffer puts the payload at DM_IOCTL_RESULT_OFFSET while ctl_ioctl counts a bare reply
// as sizeof(dm_ioctl). The two must agree, or a payload would overlap the header or leave a gap
// after it.
static_assert(sizeof(dm_ioctl) == DM_IOCTL_RESULT_OFFSET);

namespace {

// One registered device. The cell owns both strings and the inactive table, and holds one
// reference on md from dm_hash_insert until __hash_remove. The device points back at the cell
// through its mdptr.
struct name_cell {
	list_head name_list;
	list_head uuid_list;
	char *name;
	// Null when the device was created without a uuid; such a cell is on no uuid bucket.
	char *uuid;
	mapped_device *md;
	// The inactive table, or null. Whoever takes it out under the write lock becomes its owner and
	// must destroy it or make it live.
	dm_table *new_map;
};

constinit list_head _name_buckets[NUM_BUCKETS];
constinit list_head _uuid_buckets[NUM_BUCKETS];
// Guards the buckets and the cells' fields. Where both locks are needed it is taken before
// dm_hash_cells_mutex.
constinit DECLARE_RWSEM(_hash_lock);
// Guards the device-to-cell pointer and the cell's name for dm_copy_name_and_uuid, which takes
// this mutex alone. Writers therefore hold it in addition to _hash_lock.
constinit DEFINE_MUTEX(dm_hash_cells_mutex);

char *kstrdup_k(const char *s)
{
	size_t n = strlen(s) + 1;
	auto *p = (char *)kmalloc(n, GFP_KERNEL);
	if (p)
		memcpy(p, s, n);
	return p;
}

// The caller holds _hash_lock. A hit carries a new reference on hc->md, which the caller must drop
// even if it only wanted to know whether the name is taken.
name_cell *__get_name_cell(const char *str)
{
	name_cell *hc;
	list_for_each_entry(hc, &_name_buckets[dm_name_hash(str)], name_list)
		if (!strcmp(hc->name, str)) {
			dm_get(hc->md);
			return hc;
		}
	return nullptr;
}

// Same contract as __get_name_cell: lock held by the caller, and a device reference returned with
// a hit.
name_cell *__get_uuid_cell(const char *str)
{
	name_cell *hc;
	list_for_each_entry(hc, &_uuid_buckets[dm_name_hash(str)], uuid_list)
		if (hc->uuid && !strcmp(hc->uuid, str)) {
			dm_get(hc->md);
			return hc;
		}
	return nullptr;
}

void free_cell(name_cell *hc)
{
	kfree(hc->name);
	kfree(hc->uuid);
	kfree(hc);
}

// Needs _hash_lock held for writing. It drops the registry's reference and frees the cell, so the
// caller must hold a reference of its own to keep using the device and must not touch hc
// afterwards.
void __hash_remove(name_cell *hc)
{
	list_del(&hc->uuid_list);
	list_del(&hc->name_list);
	// The back pointer is cleared under the mutex before the cell is freed, so
	// dm_copy_name_and_uuid sees either a whole cell or null.
	mutex_lock(&dm_hash_cells_mutex);
	dm_set_mdptr(hc->md, nullptr);
	mutex_unlock(&dm_hash_cells_mutex);
	dm_table *table = dm_get_live_table(hc->md);
	if (table) {
		// The event wakes those waiting on the live table, who would otherwise sleep on a device
		// that has left the registry.
		dm_table_event(table);
		dm_table_put(table);
	}
	if (hc->new_map)
		dm_table_destroy(hc->new_map);
	dm_put(hc->md);
	free_cell(hc);
}

// With keep_open set, devices that dm_lock_for_deletion refuses are left in place; without it that
// check is not made at all. Each pass of the outer loop unhooks at most one device, and the
// function ends on the first pass that finds none to remove.
void dm_hash_remove_all(bool keep_open)
{
	// Devices may hold one another: start over after each removal.
	for (;;) {
		mapped_device *md = nullptr;
		// Reset on each pass, so the warning reports the devices skipped in the last full scan and
		// not a sum over the passes.
		int dev_skipped = 0;
		down_write(&_hash_lock);
		for (int i = 0; i < NUM_BUCKETS && !md; i++) {
			name_cell *hc;
			list_for_each_entry(hc, &_name_buckets[i], name_list) {
				// This reference outlives __hash_remove, which drops the registry's own, and keeps
				// md valid until the dm_put after the lock is released.
				dm_get(hc->md);
				if (keep_open && dm_lock_for_deletion(hc->md)) {
					dm_put(hc->md);
					dev_skipped++;
					continue;
				}
				md = hc->md;
				__hash_remove(hc);
				// hc has just been freed, so the walk must stop here; md being set ends the bucket
				// loop as well.
				break;
			}
		}
		// The device is destroyed only after the lock is dropped, so other commands are not held
		// up by the teardown.
		up_write(&_hash_lock);
		if (!md) {
			if (dev_skipped)
				printk(KERN_WARNING DM_IPFX "remove_all left %d open device(s)\n", dev_skipped);
			return;
		}
		dm_put(md);
		if (keep_open)
			dm_destroy(md);
		else
			dm_destroy_nowait(md);
	}
}

// Moves data_start to the reply payload and gives the room behind it in len, zero when the buffer
// is no larger than the header. Payload the caller sent may lie in the same bytes, so a handler
// has to be done with its input before it fills this area.
void *get_result_buffer(dm_ioctl *param, size_t param_size, size_t *len)
{
	param->data_start = DM_IOCTL_RESULT_OFFSET;
	*len = param_size > param->data_start ? param_size - param->data_start : 0;
	return (char *)param + param->data_start;
}

// The table comes back with a reference taken under the lock, which the caller returns with
// dm_table_put. The result is null if the device has no inactive table or has already left the
// registry.
dm_table *dm_get_inactive_table(mapped_device *md)
{
	dm_table *table = nullptr;
	down_read(&_hash_lock);
	auto *hc = (name_cell *)dm_get_mdptr(md);
	if (hc && hc->md == md && hc->new_map) {
		table = hc->new_map;
		dm_table_get(table);
	}
	up_read(&_hash_lock);
	return table;
}

dm_table *dm_get_live_or_inactive_table(mapped_device *md, dm_ioctl *param)
{
	return (param->flags & DM_QUERY_INACTIVE_TABLE_FLAG) ? dm_get_inactive_table(md) : dm_get_live_table(md);
}

// Fills the device part of the reply. It clears and rebuilds the suspend, read-only and
// active-present flags, so a handler that needs the caller's value of one, as table_load does
// through get_mode, must read it first. DM_INACTIVE_PRESENT_FLAG is left to the callers. It takes
// _hash_lock itself for an inactive query, so it must not be called with that lock held.
void __dev_status(mapped_device *md, dm_ioctl *param)
{
	gendisk *disk = dm_disk(md);
	param->flags &= ~(DM_SUSPEND_FLAG | DM_READONLY_FLAG | DM_ACTIVE_PRESENT_FLAG);
	if (dm_suspended_md(md))
		param->flags |= DM_SUSPEND_FLAG;
	param->dev = dm_encode_dev((unsigned)disk->major, (unsigned)disk->first_minor);
	param->open_count = dm_open_count(md);
	param->event_nr = dm_get_event_nr(md);
	param->target_count = 0;
	dm_table *table = dm_get_live_table(md);
	if (table) {
		// For an inactive query the live table only sets the active-present flag; the count and
		// read-only state come from the inactive table below, and the count stays zero if there is
		// none.
		if (!(param->flags & DM_QUERY_INACTIVE_TABLE_FLAG)) {
			if (disk->part0.policy)
				param->flags |= DM_READONLY_FLAG;
			param->target_count = dm_table_get_num_targets(table);
		}
		dm_table_put(table);
		param->flags |= DM_ACTIVE_PRESENT_FLAG;
	}
	if (param->flags & DM_QUERY_INACTIVE_TABLE_FLAG) {
		table = dm_get_inactive_table(md);
		if (table) {
			if (!(dm_table_get_mode(table) & FMODE_WRITE))
				param->flags |= DM_READONLY_FLAG;
			param->target_count = dm_table_get_num_targets(table);
			dm_table_put(table);
		}
	}
}

// A uuid wins over a name, and the device number is used only when both are empty. The caller
// holds _hash_lock, and a hit carries a device reference. Name, uuid and the inactive-present flag
// are written back, so the reply identifies the device whichever key was used.
name_cell *__find_device_hash_cell(dm_ioctl *param)
{
	name_cell *hc = nullptr;
	if (*param->uuid) {
		hc = __get_uuid_cell(param->uuid);
	} else if (*param->name) {
		hc = __get_name_cell(param->name);
	} else {
		mapped_device *md = dm_get_md((dev_t)MKDEV(dm_decode_major(param->dev), dm_decode_minor(param->dev)));
		if (!md)
			return nullptr;
		hc = (name_cell *)dm_get_mdptr(md);
		// A device can exist without a cell, for instance once it has been unhooked but not yet
		// destroyed. The reference from dm_get_md is then given back.
		if (!hc || hc->md != md) {
			dm_put(md);
			return nullptr;
		}
	}
	if (!hc)
		return nullptr;
	strlcpy(param->name, hc->name, sizeof(param->name));
	if (hc->uuid)
		strlcpy(param->uuid, hc->uuid, sizeof(param->uuid));
	else
		param->uuid[0] = 0;
	if (hc->new_map)
		param->flags |= DM_INACTIVE_PRESENT_FLAG;
	else
		param->flags &= ~DM_INACTIVE_PRESENT_FLAG;
	return hc;
}

// The device reference taken by the lookup passes to the caller and must be dropped with dm_put.
// The cell itself may vanish once the lock is released, which is why only md is returned.
mapped_device *find_device(dm_ioctl *param)
{
	down_read(&_hash_lock);
	name_cell *hc = __find_device_hash_cell(param);
	mapped_device *md = hc ? hc->md : nullptr;
	up_read(&_hash_lock);
	return md;
}

// The cell the request names, with the hash lock held for writing; null,
// with the lock dropped and the miss logged, when no device answers.
name_cell *lock_hash_cell(dm_ioctl *param) __try_acquires(true, _hash_lock)
{
	down_write(&_hash_lock);
	name_cell *hc = __find_device_hash_cell(param);
	if (!hc) {
		printk(KERN_WARNING DM_IPFX "device doesn't appear to be in the dev hash table.\n");
		up_write(&_hash_lock);
	}
	return hc;
}

int remove_all(dm_ioctl *param, size_t)
{
	dm_hash_remove_all(true);
	// Zero means no payload: ctl_ioctl raises a reply smaller than the header to the header's
	// size.
	param->data_size = 0;
	return 0;
}

int list_devices(dm_ioctl *param, size_t param_size)
{
	// Held across both walks, so that the names measured in the first are the names written in the
	// second.
	down_write(&_hash_lock);
	// The sum is an upper bound on the space the records take. A four-letter name counts 28 bytes,
	// while its record advances from an aligned start by 17 + 4 + 7 = 28 rounded down to 24.
	size_t needed = 0, len;
	name_cell *hc;
	for (int i = 0; i < NUM_BUCKETS; i++)
		list_for_each_entry(hc, &_name_buckets[i], name_list)
			needed += 24 + strlen(hc->name);
	auto *orig_nl = (dm_name_list *)get_result_buffer(param, param_size, &len);
	dm_name_list *nl = orig_nl, *old_nl = nullptr;
	// A short buffer is not an error: the command succeeds with the full flag set, and the caller
	// can retry with a larger one. The minimum of 16 leaves room for the empty reply.
	if (len < needed || len < 16) {
		param->flags |= DM_BUFFER_FULL_FLAG;
		goto out;
	}
	param->data_size = param->data_start + (u32)needed;
	nl->dev = 0;
	for (int i = 0; i < NUM_BUCKETS; i++)
		list_for_each_entry(hc, &_name_buckets[i], name_list) {
			// next is the distance from the previous record to this one. It is filled in only when
			// a further record exists, so the last record keeps zero and ends the list.
			if (old_nl)
				old_nl->next = (u32)((char *)nl - (char *)old_nl);
			gendisk *disk = dm_disk(hc->md);
			nl->dev = dm_encode_dev((unsigned)disk->major, (unsigned)disk->first_minor);
			nl->next = 0;
			strcpy(nl->name, hc->name);
			old_nl = nl;
			nl = (dm_name_list *)(((unsigned long)nl + 17 + strlen(hc->name) + 7) & ~7UL);
		}
	// With no devices the reply is still one 16-byte record, recognisable by its dev of zero.
	if (!old_nl)
		param->data_size = param->data_start + 16;
out:
	up_write(&_hash_lock);
	return 0;
}

// State carried through dm_target_iterate, whose callback gets a single pointer: the write
// position, the previous record still waiting for its next offset, the end of the buffer and flags
// to merge into the reply.
struct vers_iter {
	size_t param_size;
	dm_target_versions *vers, *old_vers;
	char *end;
	u32 flags;
};

void list_version_get_needed(target_type *tt, void *needed) { *(size_t *)needed += 23 + strlen(tt->name); }

void list_version_get_info(target_type *tt, void *param)
{
	auto *info = (vers_iter *)param;
	if ((char *)info->vers + 13 + strlen(tt->name) > info->end) {
		info->flags = DM_BUFFER_FULL_FLAG;
		return;
	}
	if (info->old_vers)
		info->old_vers->next = (u32)((char *)info->vers - (char *)info->old_vers);
	info->vers->version[0] = tt->version[0];
	info->vers->version[1] = tt->version[1];
	info->vers->version[2] = tt->version[2];
	info->vers->next = 0;
	strcpy(info->vers->name, tt->name);
	info->old_vers = info->vers;
	info->vers = (dm_target_versions *)(((unsigned long)info->vers + 17 + strlen(tt->name) + 7) & ~7UL);
}

int list_versions(dm_ioctl *param, size_t param_size)
{
	size_t needed = 0, len;
	dm_target_iterate(list_version_get_needed, &needed);
	auto *vers = (dm_target_versions *)get_result_buffer(param, param_size, &len);
	if (len < needed) {
		param->flags |= DM_BUFFER_FULL_FLAG;
		return 0;
	}
	param->data_size = param->data_start + (u32)needed;
	vers_iter iter = {.param_size = param_size, .vers = vers, .old_vers = nullptr,
			  .end = (char *)vers + len, .flags = 0};
	dm_target_iterate(list_version_get_info, &iter);
	param->flags |= iter.flags;
	return 0;
}

int check_name(const char *name)
{
	if (strchr(name, '/')) {
		printk(KERN_WARNING DM_IPFX "invalid device name\n");
		return -EINVAL;
	}
	return 0;
}

// Registers md under a name and optional uuid and takes a reference for the registry. It returns
// -EBUSY if either key is in use, and the caller's own reference is untouched whatever the result.
int dm_hash_insert(const char *name, const char *uuid, mapped_device *md)
{
	// Everything is allocated before the lock is taken. kzalloc leaves the string pointers null,
	// so free_cell can also be used on a half-built cell.
	auto *cell = (name_cell *)kzalloc(sizeof(name_cell), GFP_KERNEL);
	if (!cell)
		return -ENOMEM;
	cell->name = kstrdup_k(name);
	cell->uuid = uuid ? kstrdup_k(uuid) : nullptr;
	if (!cell->name || (uuid && !cell->uuid)) {
		free_cell(cell);
		return -ENOMEM;
	}
	INIT_LIST_HEAD(&cell->name_list);
	// A cell without a uuid is never added to a uuid bucket. Pointing the node at itself lets
	// __hash_remove call list_del on it all the same.
	INIT_LIST_HEAD(&cell->uuid_list);
	cell->md = md;
	down_write(&_hash_lock);
	name_cell *hc = __get_name_cell(name);
	if (!hc && uuid)
		hc = __get_uuid_cell(uuid);
	if (hc) {
		// Only the existence of the other cell mattered, so the reference the lookup took is
		// dropped.
		dm_put(hc->md);
		up_write(&_hash_lock);
		free_cell(cell);
		return -EBUSY;
	}
	list_add(&cell->name_list, &_name_buckets[dm_name_hash(name)]);
	if (uuid)
		list_add(&cell->uuid_list, &_uuid_buckets[dm_name_hash(uuid)]);
	dm_get(md);
	mutex_lock(&dm_hash_cells_mutex);
	dm_set_mdptr(md, cell);
	mutex_unlock(&dm_hash_cells_mutex);
	up_write(&_hash_lock);
	return 0;
}

int dev_create(dm_ioctl *param, size_t)
{
	int r = check_name(param->name);
	if (r)
		return r;
	// The minor from dev is requested only with the persistent flag; otherwise -1 is passed.
	int m = (param->flags & DM_PERSISTENT_DEV_FLAG) ? (int)dm_decode_minor(param->dev) : -1;
	mapped_device *md;
	r = dm_create(m, &md);
	if (r)
		return r;
	r = dm_hash_insert(param->name, *param->uuid ? param->uuid : nullptr, md);
	if (r) {
		dm_put(md);
		dm_destroy(md);
		return r;
	}
	param->flags &= ~DM_INACTIVE_PRESENT_FLAG;
	__dev_status(md, param);
	// Drops the reference held since creation. The registry's reference remains and keeps the
	// device alive.
	dm_put(md);
	return 0;
}

int dev_remove(dm_ioctl *param, size_t)
{
	name_cell *hc = lock_hash_cell(param);
	if (!hc)
		return -ENXIO;
	mapped_device *md = hc->md;
	// Checked under the write lock before anything is unhooked, so a refused device stays fully
	// registered.
	if (dm_lock_for_deletion(md)) {
		printk(KERN_WARNING DM_IPFX "unable to remove open device %s\n", hc->name);
		up_write(&_hash_lock);
		dm_put(md);
		return -EBUSY;
	}
	__hash_remove(hc);
	up_write(&_hash_lock);
	// Sent once the name is gone from the registry but before dm_destroy, while the device still
	// exists.
	if (!dm_kobject_uevent(md, KOBJ_REMOVE, param->event_nr))
		param->flags |= DM_UEVENT_GENERATED_FLAG;
	// This is the lookup's reference; __hash_remove has already dropped the registry's. It is
	// released before dm_destroy, in the same order as in dev_create and dm_hash_remove_all.
	dm_put(md);
	dm_destroy(md);
	param->data_size = 0;
	return 0;
}

// The string at data_start must lie inside the payload and end in it.
int invalid_str(char *str, void *end) { return !memchr(str, 0, (size_t)((char *)end - str)); }

// The device is looked up by param->name alone; a uuid or device number does not select it. Since
// the new name is checked for use first, renaming a device to its present name gives -EBUSY.
int dev_rename(dm_ioctl *param, size_t param_size)
{
	char *new_name = (char *)param + param->data_start;
	// The order of the tests matters: data_start must be below param_size before invalid_str
	// computes the remaining length. The length limit keeps the name and its terminator within
	// DM_NAME_LEN.
	if (param->data_start < DM_IOCTL_MIN_SIZE || param->data_start >= param_size ||
	    invalid_str(new_name, (char *)param + param_size) || strlen(new_name) > DM_NAME_LEN - 1) {
		printk(KERN_WARNING DM_IPFX "Invalid new logical volume name supplied.\n");
		return -EINVAL;
	}
	int r = check_name(new_name);
	if (r)
		return r;
	char *new_copy = kstrdup_k(new_name);
	if (!new_copy)
		return -ENOMEM;
	down_write(&_hash_lock);
	name_cell *hc = __get_name_cell(new_copy);
	if (hc) {
		printk(KERN_WARNING DM_IPFX "asked to rename to an already existing name %s -> %s\n", param->name,
		       new_copy);
		dm_put(hc->md);
		up_write(&_hash_lock);
		kfree(new_copy);
		return -EBUSY;
	}
	hc = __get_name_cell(param->name);
	if (!hc) {
		printk(KERN_WARNING DM_IPFX "asked to rename a non existent device %s -> %s\n", param->name, new_copy);
		up_write(&_hash_lock);
		kfree(new_copy);
		return -ENXIO;
	}
	// The bucket depends on the name, so the cell leaves the old bucket before the change and
	// joins the one for new_copy after it.
	list_del(&hc->name_list);
	// dm_copy_name_and_uuid copies the name under this mutex alone. Swapping the pointer inside it
	// means the old string has no reader left when it is freed below.
	mutex_lock(&dm_hash_cells_mutex);
	char *old_name = hc->name;
	hc->name = new_copy;
	mutex_unlock(&dm_hash_cells_mutex);
	list_add(&hc->name_list, &_name_buckets[dm_name_hash(new_copy)]);
	dm_table *table = dm_get_live_table(hc->md);
	if (table) {
		dm_table_event(table);
		dm_table_put(table);
	}
	if (!dm_kobject_uevent(hc->md, KOBJ_CHANGE, param->event_nr))
		param->flags |= DM_UEVENT_GENERATED_FLAG;
	dm_put(hc->md);
	up_write(&_hash_lock);
	kfree(old_name);
	param->data_size = 0;
	return 0;
}

// The body runs with the reference find_device took, dropped after it.
template <typename Body> int on_device(dm_ioctl *param, Body &&body)
{
	mapped_device *md = find_device(param);
	if (!md)
		return -ENXIO;
	int r = body(md);
	dm_put(md);
	return r;
}

// Filesystem freezing is on by default and DM_SKIP_LOCKFS_FLAG turns it off; no-flush is off by
// default and must be asked for.
unsigned suspend_flags_of(const dm_ioctl *param)
{
	unsigned suspend_flags = DM_SUSPEND_LOCKFS_FLAG;
	if (param->flags & DM_SKIP_LOCKFS_FLAG)
		suspend_flags &= ~DM_SUSPEND_LOCKFS_FLAG;
	if (param->flags & DM_NOFLUSH_FLAG)
		suspend_flags |= DM_SUSPEND_NOFLUSH_FLAG;
	return suspend_flags;
}

// Suspending a device that is already suspended succeeds and just reports its status.
int do_suspend(dm_ioctl *param)
{
	return on_device(param, [&](mapped_device *md) {
		int r = 0;
		if (!dm_suspended_md(md))
			r = dm_suspend(md, suspend_flags_of(param));
		if (!r)
			__dev_status(md, param);
		return r;
	});
}

// Makes the inactive table live, if there is one, and resumes the device. Without one it only
// resumes a suspended device, and for a running device it just reports status.
int do_resume(dm_ioctl *param)
{
	name_cell *hc = lock_hash_cell(param);
	if (!hc)
		return -ENXIO;
	mapped_device *md = hc->md;
	dm_table *new_map = hc->new_map;
	// Taking the table out of the cell under the write lock makes this call its sole owner. A
	// concurrent clear or load can no longer destroy it, but each failure path below must.
	hc->new_map = nullptr;
	param->flags &= ~DM_INACTIVE_PRESENT_FLAG;
	up_write(&_hash_lock);
	dm_table *old_map = nullptr;
	int r = 0;
	if (new_map) {
		// The swap is done on a suspended device, so a running one is suspended first with the
		// caller's flags.
		if (!dm_suspended_md(md)) {
			r = dm_suspend(md, suspend_flags_of(param));
			if (r) {
				dm_table_destroy(new_map);
				dm_put(md);
				return r;
			}
		}
		// Returns the table that was live, null if there was none, or an error pointer, in which
		// case new_map still belongs to this function.
		old_map = dm_swap_table(md, new_map);
		if (IS_ERR(old_map)) {
			dm_table_destroy(new_map);
			dm_put(md);
			return (int)PTR_ERR(old_map);
		}
		set_disk_ro(dm_disk(md), !(dm_table_get_mode(new_map) & FMODE_WRITE));
	}
	if (dm_suspended_md(md)) {
		r = dm_resume(md);
		if (!r && !dm_kobject_uevent(md, KOBJ_CHANGE, param->event_nr))
			param->flags |= DM_UEVENT_GENERATED_FLAG;
	}
	// The replaced table is released after the resume attempt, whether or not that succeeded.
	if (old_map)
		dm_table_destroy(old_map);
	if (!r)
		__dev_status(md, param);
	dm_put(md);
	return r;
}

int dev_suspend(dm_ioctl *param, size_t)
{
	if (param->flags & DM_SUSPEND_FLAG)
		return do_suspend(param);
	return do_resume(param);
}

int dev_status(dm_ioctl *param, size_t)
{
	return on_device(param, [&](mapped_device *md) {
		__dev_status(md, param);
		return 0;
	});
}

// Writes one record per target: a dm_target_spec followed by its status or table text. When space
// runs out the full flag is set and data_size still covers only the records completed so far.
void retrieve_status(dm_table *table, dm_ioctl *param, size_t param_size)
{
	size_t len;
	char *outbuf = (char *)get_result_buffer(param, param_size, &len);
	char *outptr = outbuf;
	char *end = outbuf + len;
	status_type_t type = (param->flags & DM_STATUS_TABLE_FLAG) ? STATUSTYPE_TABLE : STATUSTYPE_INFO;
	unsigned num_targets = dm_table_get_num_targets(table);
	unsigned i;
	for (i = 0; i < num_targets; i++) {
		dm_target *ti = dm_table_get_target(table, i);
		size_t remaining = (size_t)(end - outptr);
		if (remaining <= sizeof(dm_target_spec)) {
			param->flags |= DM_BUFFER_FULL_FLAG;
			break;
		}
		auto *spec = (dm_target_spec *)outptr;
		spec->status = 0;
		spec->sector_start = ti->begin;
		spec->length = ti->len;
		strlcpy(spec->target_type, ti->type->name, sizeof(spec->target_type));
		outptr += sizeof(dm_target_spec);
		remaining = (size_t)(end - outptr);
		if (ti->type->status) {
			if (ti->type->status(ti, type, outptr, (unsigned)remaining)) {
				param->flags |= DM_BUFFER_FULL_FLAG;
				break;
			}
			// A status line cut short by its own buffer counts as full.
			if (!memchr(outptr, 0, remaining) || strlen(outptr) + 1 >= remaining) {
				outptr[remaining - 1] = 0;
				param->flags |= DM_BUFFER_FULL_FLAG;
				break;
			}
		} else {
			outptr[0] = 0;
		}
		outptr += strlen(outptr) + 1;
		// data_size ends at the text's terminator, while next includes the padding. With outbuf on
		// an eight-byte boundary, text ending at offset 45 gives a next of 48. Here next counts
		// from the start of the payload, whereas populate_table adds it to the position of the
		// current record.
		size_t used = param->data_start + (size_t)(outptr - outbuf);
		outptr = (char *)(((unsigned long)outptr + 7) & ~7UL);
		spec->next = (u32)(outptr - outbuf);
		param->data_size = (u32)used;
	}
	// The full number of targets, even if the loop stopped early.
	param->target_count = num_targets;
}

unsigned get_mode(dm_ioctl *param) { return (param->flags & DM_READONLY_FLAG) ? FMODE_READ : FMODE_READ | FMODE_WRITE; }

int populate_table(dm_table *table, dm_ioctl *param, size_t param_size)
{
	if (!param->target_count) {
		printk(KERN_WARNING DM_IPFX "populate_table: no targets specified\n");
		return -EINVAL;
	}
	char *end = (char *)param + param_size;
	size_t next = param->data_start;
	// The first record has no predecessor, so this start value only forces it to lie at or beyond
	// DM_IOCTL_MIN_SIZE, clear of the fixed header.
	char *prev_end = (char *)param + DM_IOCTL_MIN_SIZE - 1;
	for (u32 i = 0; i < param->target_count; i++) {
		// Each record begins after the fixed part of the previous one and
		// its parameter string ends inside the buffer.
		char *rec = (char *)param + next;
		if (next > param_size || rec <= prev_end || rec + sizeof(dm_target_spec) >= end ||
		    invalid_str(rec + sizeof(dm_target_spec), end)) {
			printk(KERN_WARNING DM_IPFX "unable to find target\n");
			return -EINVAL;
		}
		auto *spec = (dm_target_spec *)rec;
		char type[DM_MAX_TYPE_NAME + 1];
		// The type field need not be terminated when its full width is used, so it is copied into
		// a buffer with room for a final null.
		memcpy(type, spec->target_type, DM_MAX_TYPE_NAME);
		type[DM_MAX_TYPE_NAME] = 0;
		int r = dm_table_add_target(table, type, spec->sector_start, spec->length,
					    rec + sizeof(dm_target_spec));
		if (r) {
			printk(KERN_WARNING DM_IPFX "error adding target to table\n");
			return r;
		}
		prev_end = rec + sizeof(dm_target_spec) - 1;
		// Refuses an offset that would wrap the position back to the start of the buffer where
		// size_t is 32 bits wide.
		if (next + spec->next < next)
			return -EINVAL;
		next += spec->next;
	}
	int r = dm_table_set_type(table);
	if (r) {
		printk(KERN_WARNING DM_IPFX "unable to set table type\n");
		return r;
	}
	return dm_table_complete(table);
}

// Builds a complete table with no registry lock held and then stores it as the device's inactive
// table, replacing an earlier one. Until it is stored, this function owns it and destroys it on
// each failure.
int table_load(dm_ioctl *param, size_t param_size)
{
	mapped_device *md = find_device(param);
	if (!md)
		return -ENXIO;
	dm_table *t;
	int r = dm_table_create(&t, get_mode(param), param->target_count, md);
	if (r)
		goto out;
	r = populate_table(t, param, param_size);
	if (r) {
		dm_table_destroy(t);
		goto out;
	}
	r = dm_table_alloc_md_mempools(t);
	if (r) {
		printk(KERN_WARNING DM_IPFX "unable to allocate mempools for this table\n");
		dm_table_destroy(t);
		goto out;
	}
	// The first load fixes the device's type and later tables must match it. Test and set happen
	// under one lock, so two first loads cannot both choose.
	dm_lock_md_type(md);
	if (dm_get_md_type(md) == DM_TYPE_NONE) {
		dm_set_md_type(md, t);
	} else if (dm_get_md_type(md) != dm_table_get_type(t)) {
		printk(KERN_WARNING DM_IPFX "can't change device type after initial table load.\n");
		dm_unlock_md_type(md);
		dm_table_destroy(t);
		r = -EINVAL;
		goto out;
	}
	dm_unlock_md_type(md);
	{
		down_write(&_hash_lock);
		auto *hc = (name_cell *)dm_get_mdptr(md);
		// The device may have been removed while the table was being built, as find_device
		// released the lock. Without a cell nothing would own the table.
		if (!hc || hc->md != md) {
			printk(KERN_WARNING DM_IPFX "device has been removed from the dev hash table.\n");
			up_write(&_hash_lock);
			dm_table_destroy(t);
			r = -ENXIO;
			goto out;
		}
		// The previous inactive table is detached under the lock and destroyed after it, so no
		// reader can find it in the cell any more.
		dm_table *old = hc->new_map;
		hc->new_map = t;
		up_write(&_hash_lock);
		if (old)
			dm_table_destroy(old);
	}
	param->flags |= DM_INACTIVE_PRESENT_FLAG;
	__dev_status(md, param);
out:
	dm_put(md);
	return r;
}

int table_clear(dm_ioctl *param, size_t)
{
	name_cell *hc = lock_hash_cell(param);
	if (!hc)
		return -ENXIO;
	dm_table *old = hc->new_map;
	hc->new_map = nullptr;
	param->flags &= ~DM_INACTIVE_PRESENT_FLAG;
	mapped_device *md = hc->md;
	up_write(&_hash_lock);
	if (old)
		dm_table_destroy(old);
	__dev_status(md, param);
	dm_put(md);
	return 0;
}

void retrieve_deps(dm_table *table, dm_ioctl *param, size_t param_size)
{
	size_t len;
	auto *deps = (dm_target_deps *)get_result_buffer(param, param_size, &len);
	unsigned count = 0;
	dm_dev_internal *dd;
	list_for_each_entry(dd, dm_table_get_devices(table), list)
		count++;
	// An 8-byte head and 8 bytes per device: three devices need 8 + 24 = 32 bytes.
	size_t needed = 8 + 8 * (size_t)count;
	if (len < needed) {
		param->flags |= DM_BUFFER_FULL_FLAG;
		return;
	}
	deps->count = count;
	deps->padding = 0;
	count = 0;
	list_for_each_entry(dd, dm_table_get_devices(table), list) {
		dev_t d = dd->dm_dev.bdev->bd_dev;
		deps->dev[count++] = dm_encode_dev(MAJOR(d), MINOR(d));
	}
	param->data_size = param->data_start + (u32)needed;
}

// The device's status and a report on its table: the answer of the table
// commands, and of a wait once the event has come.
int report_device(dm_ioctl *param, size_t param_size, void (*retrieve)(dm_table *, dm_ioctl *, size_t),
		  bool wait)
{
	return on_device(param, [&](mapped_device *md) {
		// event_nr is the last event the caller has seen. A wait that fails ends the command
		// without a status.
		int r = wait ? dm_wait_event(md, (int)param->event_nr) : 0;
		if (r)
			return r;
		__dev_status(md, param);
		dm_table *table = dm_get_live_or_inactive_table(md, param);
		// Without a table the reply is the header alone, and the command still succeeds.
		if (table) {
			retrieve(table, param, param_size);
			dm_table_put(table);
		}
		return 0;
	});
}

int table_deps(dm_ioctl *param, size_t param_size) { return report_device(param, param_size, retrieve_deps, false); }

int table_status(dm_ioctl *param, size_t param_size)
{
	return report_device(param, param_size, retrieve_status, false);
}

int dev_wait(dm_ioctl *param, size_t param_size) { return report_device(param, param_size, retrieve_status, true); }

// Passes a text message, split into arguments, to the target that maps the given sector of the
// live table. The handler's return value becomes the command's result. With no live table nothing
// is delivered and r stays zero.
int target_message(dm_ioctl *param, size_t param_size)
{
	mapped_device *md = find_device(param);
	if (!md)
		return -ENXIO;
	int r = 0;
	__dev_status(md, param);
	auto *tmsg = (dm_target_msg *)((char *)param + param->data_start);
	if (param->data_start < DM_IOCTL_MIN_SIZE || param->data_start + sizeof(*tmsg) >= param_size ||
	    invalid_str(tmsg->message, (char *)param + param_size)) {
		printk(KERN_WARNING DM_IPFX "Invalid target message parameters.\n");
		r = -EINVAL;
		goto out;
	}
	{
		int argc;
		char **argv;
		r = dm_split_args(&argc, &argv, tmsg->message);
		if (r) {
			printk(KERN_WARNING DM_IPFX "Failed to split target message parameters\n");
			goto out;
		}
		dm_table *table = dm_get_live_table(md);
		if (table) {
			if (dm_deleting_md(md)) {
				r = -ENXIO;
			} else {
				dm_target *ti = dm_table_find_target(table, tmsg->sector);
				// A sector beyond the last target yields a target whose table pointer is null, not
				// a null pointer.
				if (!ti->table) {
					printk(KERN_WARNING DM_IPFX "Target message sector outside device.\n");
					r = -EINVAL;
				} else if (ti->type->message) {
					r = ti->type->message(ti, (unsigned)argc, argv);
				} else {
					printk(KERN_WARNING DM_IPFX "Target type does not support messages\n");
					r = -EINVAL;
				}
			}
			dm_table_put(table);
		}
		kfree(argv);
	}
out:
	param->data_size = 0;
	dm_put(md);
	return r;
}

int dev_set_geometry(dm_ioctl *param, size_t param_size)
{
	mapped_device *md = find_device(param);
	if (!md)
		return -ENXIO;
	int r = -EINVAL;
	char *geostr = (char *)param + param->data_start;
	unsigned long indata[4];
	char dummy;
	if (param->data_start < DM_IOCTL_MIN_SIZE || param->data_start >= param_size ||
	    invalid_str(geostr, (char *)param + param_size)) {
		printk(KERN_WARNING DM_IPFX "Invalid geometry supplied.\n");
		goto out;
	}
	// The extra %c detects trailing characters: "1 2 3 4" converts four items and is accepted,
	// while "1 2 3 4x" converts five and is refused.
	if (sscanf(geostr, "%lu %lu %lu %lu%c", indata, indata + 1, indata + 2, indata + 3, &dummy) != 4) {
		printk(KERN_WARNING DM_IPFX "Unable to interpret geometry settings.\n");
		goto out;
	}
	// These limits match the narrower fields below, so the casts lose nothing.
	if (indata[0] > 65535 || indata[1] > 255 || indata[2] > 255) {
		printk(KERN_WARNING DM_IPFX "Geometry exceeds range limits.\n");
		goto out;
	}
	{
		hd_geometry geometry;
		geometry.cylinders = (unsigned short)indata[0];
		geometry.heads = (unsigned char)indata[1];
		geometry.sectors = (unsigned char)indata[2];
		geometry.start = indata[3];
		r = dm_set_geometry(md, &geometry);
		if (!r)
			__dev_status(md, param);
	}
	param->data_size = 0;
out:
	dm_put(md);
	return r;
}

typedef int (*ioctl_fn)(dm_ioctl *param, size_t param_size);

// The position in the array is the command number, so the order must follow the DM_*_CMD values.
// Slot 0 is null because ctl_ioctl answers the version command before it gets here.
ioctl_fn lookup_ioctl(unsigned int cmd)
{
	static constexpr ioctl_fn table[DM_NR_CMDS] = {
		nullptr, remove_all, list_devices, dev_create, dev_remove, dev_rename, dev_suspend, dev_status,
		dev_wait, table_load, table_clear, table_deps, table_status, list_versions, target_message,
		dev_set_geometry,
	};
	return cmd >= DM_NR_CMDS ? nullptr : table[cmd];
}

// The major number must match and the caller's minor must not be newer than the kernel's; the
// patch level is not compared. The kernel's version is written back even on a mismatch, so the
// caller can learn what is supported.
int check_version(unsigned int cmd, dm_ioctl *user)
{
	u32 version[3];
	if (copy_from_user(version, user->version, sizeof(version)))
		return -EFAULT;
	int r = 0;
	if (version[0] != DM_VERSION_MAJOR || version[1] > DM_VERSION_MINOR) {
		printk(KERN_WARNING DM_IPFX "ioctl interface mismatch: kernel(%u.%u.%u), user(%u.%u.%u), cmd(%d)\n",
		       DM_VERSION_MAJOR, DM_VERSION_MINOR, DM_VERSION_PATCHLEVEL, version[0], version[1], version[2],
		       cmd);
		r = -EINVAL;
	}
	version[0] = DM_VERSION_MAJOR;
	version[1] = DM_VERSION_MINOR;
	version[2] = DM_VERSION_PATCHLEVEL;
	if (copy_to_user(user->version, version, sizeof(version)))
		return -EFAULT;
	return r;
}

int copy_params(dm_ioctl *user, dm_ioctl **param)
{
	dm_ioctl tmp;
	if (copy_from_user(&tmp, user, DM_IOCTL_MIN_SIZE))
		return -EFAULT;
	if (tmp.data_size < DM_IOCTL_MIN_SIZE)
		return -EINVAL;
	// At least the whole header, so that the fields past byte 305 exist
	// even for the smallest buffer.
	size_t alloc = tmp.data_size < sizeof(dm_ioctl) ? sizeof(dm_ioctl) : tmp.data_size;
	// Zeroed memory makes header fields beyond a small caller's data read as zero.
	auto *dmi = (dm_ioctl *)vzalloc(alloc);
	if (!dmi)
		return -ENOMEM;
	if (copy_from_user(dmi, user, tmp.data_size)) {
		vfree(dmi);
		return -EFAULT;
	}
	*param = dmi;
	return 0;
}

int validate_params(unsigned int cmd, dm_ioctl *param)
{
	// These two flags are output only. Clearing them here means a set flag in the reply comes from
	// this command and not from the caller.
	param->flags &= ~(DM_BUFFER_FULL_FLAG | DM_UEVENT_GENERATED_FLAG);
	// These commands name no device, and their handlers do not read name or uuid, so the checks
	// and the termination below are skipped.
	if (cmd == DM_REMOVE_ALL_CMD || cmd == DM_LIST_DEVICES_CMD || cmd == DM_LIST_VERSIONS_CMD)
		return 0;
	// Creation may supply both keys, since they are stored. The other commands use them to find a
	// device, where two keys could point at different ones.
	if (cmd == DM_DEV_CREATE_CMD) {
		if (!*param->name) {
			printk(KERN_WARNING DM_IPFX "name not supplied when creating device\n");
			return -EINVAL;
		}
	} else if (*param->uuid && *param->name) {
		printk(KERN_WARNING DM_IPFX "only supply one of name or uuid, cmd(%u)\n", cmd);
		return -EINVAL;
	}
	// Handlers treat both fields as C strings, so an unterminated one is cut at its last byte.
	param->name[DM_NAME_LEN - 1] = 0;
	param->uuid[DM_UUID_LEN - 1] = 0;
	return 0;
}

int ctl_ioctl(unsigned int command, dm_ioctl *user)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	if (((command >> 8) & 0xff) != DM_IOCTL_TYPE)
		return -ENOTTY;
	unsigned int cmd = command & 0xff;
	int r = check_version(cmd, user);
	if (r)
		return r;
	if (cmd == DM_VERSION_CMD)
		return 0;
	ioctl_fn fn = lookup_ioctl(cmd);
	if (!fn) {
		printk(KERN_WARNING DM_IPFX "dm_ctl_ioctl: unknown command 0x%x\n", command);
		return -ENOTTY;
	}
	dm_ioctl *param;
	// PF_MEMALLOC lets the allocation use reserves instead of entering reclaim. Reclaim could
	// write to a device that is suspended and wait for the very resume this call may carry.
	current->flags |= PF_MEMALLOC;
	r = copy_params(user, &param);
	current->flags &= ~PF_MEMALLOC;
	if (r)
		return r;
	r = validate_params(cmd, param);
	if (r)
		goto out;
	{
		size_t param_size = param->data_size;
		// The default reply is the header alone. Handlers with a payload raise this value, and
		// those that set zero are brought back to the header's size below.
		param->data_size = sizeof(dm_ioctl);
		r = fn(param, param_size);
		// On failure only the version written by check_version reaches the caller; the parameter
		// block is copied back on success alone.
		if (!r) {
			if (param->data_size < sizeof(dm_ioctl))
				param->data_size = sizeof(dm_ioctl);
			// Never write past the caller's own buffer.
			size_t out = param->data_size < param_size ? param->data_size : param_size;
			if (copy_to_user(user, param, out))
				r = -EFAULT;
		}
	}
out:
	vfree(param);
	return r;
}

long dm_ctl_ioctl(file *, unsigned int command, unsigned long u) { return ctl_ioctl(command, (dm_ioctl *)u); }

// Only the pointer needs converting for a 32-bit caller; the request then takes the same path as a
// native one.
long dm_compat_ctl_ioctl(file *, unsigned int command, unsigned long u)
{
	return ctl_ioctl(command, (dm_ioctl *)compat_ptr((u32)u));
}

constinit const file_operations _ctl_fops = {
	.unlocked_ioctl = dm_ctl_ioctl,
	.compat_ioctl = dm_compat_ctl_ioctl,
};

constinit misc_device _dm_misc = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "device-mapper",
	.fops = &_ctl_fops,
	.nodename = "mapper/control",
};

} // namespace

extern "C" {

// Either buffer may be null to skip it; otherwise it must hold DM_NAME_LEN or DM_UUID_LEN bytes,
// as strcpy does no check. A device without a uuid gives an empty string, and one with no cell
// gives -ENXIO.
int dm_copy_name_and_uuid(mapped_device *md, char *name, char *uuid)
{
	int r = 0;
	mutex_lock(&dm_hash_cells_mutex);
	auto *hc = (name_cell *)dm_get_mdptr(md);
	if (!hc || hc->md != md) {
		r = -ENXIO;
	} else {
		if (name)
			strcpy(name, hc->name);
		if (uuid)
			strcpy(uuid, hc->uuid ? hc->uuid : "");
	}
	mutex_unlock(&dm_hash_cells_mutex);
	return r;
}

int dm_interface_init(void)
{
	// The heads must be ready before misc_register, since commands can arrive as soon as the
	// control device exists.
	for (int i = 0; i < NUM_BUCKETS; i++) {
		INIT_LIST_HEAD(&_name_buckets[i]);
		INIT_LIST_HEAD(&_uuid_buckets[i]);
	}
	int r = misc_register(&_dm_misc);
	if (r) {
		printk(KERN_ERR DM_IPFX "misc_register failed for control device\n");
		return r;
	}
	printk(KERN_INFO DM_IPFX "%d.%d.%d%s initialised: %s\n", DM_VERSION_MAJOR, DM_VERSION_MINOR,
	       DM_VERSION_PATCHLEVEL, DM_VERSION_EXTRA, "dm-devel@vorix.invalid");
	return 0;
}

void dm_interface_exit(void)
{
	// Deregistering comes first, so that no new open of the control device can add devices while
	// the registry is emptied. The removal below takes open devices too.
	if (misc_deregister(&_dm_misc) < 0)
		printk(KERN_ERR DM_IPFX "misc_deregister failed for control device\n");
	dm_hash_remove_all(false);
}

} // extern "C"

// What targets, logs and stores built as modules call.
EXPORT_SYMBOL_GPL(dm_copy_name_and_uuid);
