// Device-mapper tables: lines of targets over a gap-free sector range,
// their sector index, the devices they hold, limits and hooks.
#include "drivers/md/dm.h"
#include "vorix/export.h"
#include "vorix/errno.h"
#include "vorix/err.h"
#include "vorix/fs.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/timer.h"
#include "vorix/vmalloc.h"

// Builds device-mapper tables and serves them while in use. After dm_table_create,
// dm_table_add_target appends lines in sector order, and their constructors take devices through
// dm_get_device, which shares one counted entry per device within a table. dm_table_set_type must
// come before dm_table_alloc_md_mempools, and dm_table_complete, after the last line, builds the
// index that dm_table_find_target searches. dm_table_destroy waits until users have dropped their
// holds from dm_table_get, then runs the destructors.
#define DM_TPFX "device-mapper: table: "

namespace {

// One lock guards the event callback and context of all tables. It is held during the callback,
// which therefore must not call dm_table_event or dm_table_event_callback itself.
constinit DEFINE_MUTEX(_event_lock);

// Gives the table room for num targets, carrying over those already added. On failure the old
// arrays stay in place.
[[nodiscard]] int alloc_targets(dm_table *t, unsigned int num)
{
	// A single block holds num + 1 end sectors followed by num + 1 targets. The spare entry keeps
	// the clamped index in dm_table_find_target inside the array.
	void *block = dm_vcalloc(num + 1, sizeof(u64) + sizeof(dm_target));
	if (!block)
		return -ENOMEM;
	u64 *n_highs = (u64 *)block;
	auto *n_targets = (dm_target *)(n_highs + num + 1);
	if (t->num_targets) {
		memcpy(n_highs, t->highs, sizeof(u64) * t->num_targets);
		memcpy(n_targets, t->targets, sizeof(dm_target) * t->num_targets);
	}
	// Unused entries become the largest u64, so the array stays sorted with the free slots after
	// the real end sectors.
	memset(n_highs + t->num_targets, 0xff, sizeof(u64) * (num + 1 - t->num_targets));
	// highs is the start of the block, so this frees the old targets as well.
	if (t->highs)
		vfree(t->highs);
	t->num_allocated = num;
	t->highs = n_highs;
	t->targets = n_targets;
	return 0;
}

const char *md_name(dm_table *t) { return t->md ? dm_device_name(t->md) : "?"; }

// Matches on the device number, so different paths to the same device find the same entry.
dm_dev_internal *find_device(list_head *l, dev_t dev)
{
	dm_dev_internal *dd;
	list_for_each_entry(dd, l, list)
		if (dd->dm_dev.bdev->bd_dev == dev)
			return dd;
	return nullptr;
}

// The caller sets d's mode beforehand. d->dm_dev.bdev is set only once both the open and the claim
// have succeeded, so close_dev can use it to tell whether there is anything to undo.
[[nodiscard]] int open_dev(dm_dev_internal *d, dev_t dev, mapped_device *md)
{
	bdev *bd = open_by_devnum(dev, d->dm_dev.mode);
	if (IS_ERR(bd))
		return (int)PTR_ERR(bd);
	int r = bd_claim_by_disk(bd, (void *)"I belong to device-mapper", dm_disk(md));
	if (r) {
		blkdev_put(bd, d->dm_dev.mode);
		return r;
	}
	d->dm_dev.bdev = bd;
	return 0;
}

void close_dev(dm_dev_internal *d, mapped_device *md)
{
	if (!d->dm_dev.bdev)
		return;
	bd_release_from_disk(d->dm_dev.bdev, dm_disk(md));
	blkdev_put(d->dm_dev.bdev, d->dm_dev.mode);
	d->dm_dev.bdev = nullptr;
}

// Opens the device again with the added mode bits, through a copy of the entry. If that fails, dd
// keeps its old mode and its old open device. The entry itself stays at its address, so dm_dev
// pointers already handed to targets remain valid.
[[nodiscard]] int upgrade_mode(dm_dev_internal *dd, unsigned new_mode, mapped_device *md)
{
	dm_dev_internal dd_new = *dd;
	dd_new.dm_dev.mode |= new_mode;
	dd_new.dm_dev.bdev = nullptr;
	int r = open_dev(&dd_new, dd->dm_dev.bdev->bd_dev, md);
	if (r)
		return r;
	dd->dm_dev.mode |= new_mode;
	close_dev(dd, md);
	dd->dm_dev.bdev = dd_new.dm_dev.bdev;
	return 0;
}

// Callout for iterate_devices: a nonzero result means the area is refused. All positions are in
// 512-byte sectors.
int device_area_is_invalid(dm_target *ti, dm_dev *dev, sector_t start, sector_t len, void *)
{
	blkdev_queue *q = bdev_get_queue(dev->bdev);
	// The inode size is in bytes, so the shift turns it into sectors.
	sector_t dev_size = (sector_t)(dev->bdev->bd_inode->i_size >> 9);
	unsigned lbs = q ? (unsigned)queue_logical_block_size(q) : 512;
	sector_t lbs_sectors = lbs >> 9;
	if (!q || !q->make_request_fn) {
		printk(KERN_WARNING DM_TPFX "%s: %s is not yet initialised: start=%llu, len=%llu, dev_size=%llu\n",
		       md_name(ti->table), dev->name, (unsigned long long)start, (unsigned long long)len,
		       (unsigned long long)dev_size);
		return 1;
	}
	// A device reporting size zero is accepted without the range and alignment checks below.
	if (!dev_size)
		return 0;
	if (start >= dev_size || start + len > dev_size) {
		printk(KERN_WARNING DM_TPFX "%s: %s too small for target: start=%llu, len=%llu, dev_size=%llu\n",
		       md_name(ti->table), dev->name, (unsigned long long)start, (unsigned long long)len,
		       (unsigned long long)dev_size);
		return 1;
	}
	// With 512-byte blocks every sector is aligned already.
	if (lbs_sectors <= 1)
		return 0;
	// With 4096-byte blocks lbs_sectors is 8, so a start of 12 leaves 12 & 7 = 4 and is refused.
	// The mask relies on the block size being a power of two.
	if (start & (lbs_sectors - 1)) {
		printk(KERN_WARNING DM_TPFX "%s: start=%llu not aligned to h/w logical block size %u of %s\n",
		       md_name(ti->table), (unsigned long long)start, lbs, dev->name);
		return 1;
	}
	if (len & (lbs_sectors - 1)) {
		printk(KERN_WARNING DM_TPFX "%s: len=%llu not aligned to h/w logical block size %u of %s\n",
		       md_name(ti->table), (unsigned long long)len, lbs, dev->name);
		return 1;
	}
	return 0;
}

// Grows an argument vector to twice its size (64 entries at first).
char **realloc_argv(unsigned *array_size, char **old_argv)
{
	unsigned new_size = *array_size ? *array_size * 2 : 64;
	auto **argv = (char **)kmalloc(new_size * sizeof(char *), GFP_KERNEL);
	if (argv && old_argv)
		memcpy(argv, old_argv, *array_size * sizeof(char *));
	// The old vector is freed even when the allocation failed, so the caller must drop its pointer
	// in either case. The size changes only on success.
	kfree(old_argv);
	if (argv)
		*array_size = new_size;
	return argv;
}

// The presuspend or postsuspend operation of every target, in order.
void suspend_targets(dm_table *t, bool postsuspend)
{
	for (unsigned i = 0; i < t->num_targets; i++) {
		dm_target *ti = t->targets + i;
		if (postsuspend && ti->type->postsuspend)
			ti->type->postsuspend(ti);
		else if (!postsuspend && ti->type->presuspend)
			ti->type->presuspend(ti);
	}
}

// Each logical block of the table must be covered whole, though it may
// span targets, and the part of it a target covers must suit that
// target's own devices.
[[nodiscard]] int validate_hardware_logical_block_alignment(dm_table *t, const queue_limits *limits)
{
	unsigned lbs = limits->logical_block_size ? limits->logical_block_size : 512;
	unsigned long long block = lbs >> 9;
	if (block <= 1)
		return 0;
	// next_start is how far into a logical block the last target ended, and remaining is what
	// later targets must still fill. With 8-sector blocks, a 12-sector target leaves 4 and 4; a
	// following 4-sector target brings both to 0.
	unsigned long long next_start = 0, remaining = 0;
	unsigned i = 0;
	dm_target *ti = nullptr;
	while (i < t->num_targets) {
		ti = t->targets + i++;
		queue_limits ti_limits;
		blk_set_default_limits(&ti_limits);
		// A target without this hook is judged by the default limits.
		if (ti->type->iterate_devices)
			ti->type->iterate_devices(ti, dm_set_device_limits, &ti_limits);
		unsigned long long ti_block = (ti_limits.logical_block_size ? ti_limits.logical_block_size : 512) >> 9;
		// The rest of the block falls inside this target, so it must be a whole number of the
		// target's own blocks. With 4 sectors left, a 20-sector target on 8-sector blocks is
		// refused, while one on single-sector blocks is fine.
		if (remaining < ti->len && remaining % ti_block)
			break;
		next_start = (next_start + ti->len) % block;
		remaining = next_start ? block - next_start : 0;
	}
	// Nonzero after the break above, or when the last target ends in the middle of a block. i was
	// already advanced, so the message counts lines from 1.
	if (remaining) {
		printk(KERN_WARNING DM_TPFX "%s: table line %u (start sect %llu len %llu) not aligned to h/w logical "
		       "block size %u\n", md_name(t), i, (unsigned long long)ti->begin, (unsigned long long)ti->len,
		       lbs);
		return -EINVAL;
	}
	return 0;
}

} // namespace

extern "C" {

// Returns zeroed memory to be released with vfree. A zero count or an overflowing size gives null,
// just as running out of memory does.
void *dm_vcalloc(unsigned long nmemb, unsigned long elem_size)
{
	unsigned long size;
	if (!nmemb || __builtin_mul_overflow(nmemb, elem_size, &size))
		return nullptr;
	return vzalloc(size);
}

int dm_table_create(dm_table **result, unsigned mode, unsigned num_targets, mapped_device *md)
{
	auto *t = (dm_table *)kzalloc(sizeof(dm_table), GFP_KERNEL);
	if (!t)
		return -ENOMEM;
	INIT_LIST_HEAD(&t->devices);
	// The creator is not counted as a holder; dm_table_destroy waits for this to reach zero.
	atomic_set(&t->holders, 0);
	if (!num_targets)
		num_targets = DM_KEYS_PER_NODE;
	// Rounds up to whole index nodes: with 16 keys per node, 20 targets would become 32.
	num_targets = (num_targets + DM_KEYS_PER_NODE - 1) / DM_KEYS_PER_NODE * DM_KEYS_PER_NODE;
	if (alloc_targets(t, num_targets)) {
		kfree(t);
		return -ENOMEM;
	}
	t->mode = mode;
	t->md = md;
	*result = t;
	return 0;
}

void dm_table_destroy(dm_table *t)
{
	if (!t)
		return;
	// Polls until the last dm_table_put. The caller must make sure nobody can take a new hold,
	// since nothing here stops one.
	while (atomic_read(&t->holders))
		msleep(1);
	smp_mb();
	if (t->upper)
		vfree(t->upper);
	// Destructors run while the device list and t->md still exist, because dm_put_device uses
	// both.
	for (unsigned i = 0; i < t->num_targets; i++) {
		dm_target *tgt = t->targets + i;
		if (tgt->type->dtr)
			tgt->type->dtr(tgt);
		dm_put_target_type(tgt->type);
	}
	// Frees the targets too, as they share this block.
	vfree(t->highs);
	dm_dev_internal *dd, *next;
	// Destructors normally empty this list. An entry still here was taken without a matching
	// dm_put_device, so it is reported and closed.
	list_for_each_entry_safe(dd, next, &t->devices, list) {
		printk(KERN_WARNING DM_TPFX "dm_table_destroy: dm_put_device call missing for %s\n", dd->dm_dev.name);
		close_dev(dd, t->md);
		list_del(&dd->list);
		kfree(dd);
	}
	dm_free_md_mempools(t->mempools);
	kfree(t);
}

void dm_table_get(dm_table *t) { atomic_inc(&t->holders); }

void dm_table_put(dm_table *t)
{
	if (!t)
		return;
	// Makes the holder's accesses to the table complete before the count drops. After the
	// decrement dm_table_destroy may free t, so it must not be touched again.
	smp_mb();
	atomic_dec(&t->holders);
}

// Splits input into a vector that the caller frees with kfree. Null input succeeds with a count of
// 0 and a null vector, and on failure the vector is null as well.
int dm_split_args(int *argc, char ***argvp, char *input)
{
	unsigned size = 0;
	char **argv = nullptr;
	*argc = 0;
	*argvp = nullptr;
	if (!input)
		return 0;
	argv = realloc_argv(&size, argv);
	if (!argv)
		return -ENOMEM;
	char *cur = input, *a;
	while ((a = dm_next_arg(&cur))) {
		// Grows only when full: the 65th argument moves the vector from 64 to 128 entries.
		if ((unsigned)*argc == size) {
			argv = realloc_argv(&size, argv);
			if (!argv)
				return -ENOMEM;
		}
		argv[(*argc)++] = a;
	}
	*argvp = argv;
	return 0;
}

// Appends one line. A slot counts as used only when num_targets is raised at the end, so a failed
// call leaves the table's lines as they were.
int dm_table_add_target(dm_table *t, const char *type, sector_t start, sector_t len, char *params)
{
	if (t->num_targets >= t->num_allocated && alloc_targets(t, t->num_allocated * 2))
		return -ENOMEM;
	dm_target *tgt = t->targets + t->num_targets;
	// The slot may hold leftovers from an earlier call that failed.
	memset(tgt, 0, sizeof(*tgt));
	if (!len) {
		printk(KERN_ERR DM_TPFX "%s: zero-length target\n", md_name(t));
		return -EINVAL;
	}
	tgt->type = dm_get_target_type(type);
	if (!tgt->type) {
		printk(KERN_ERR DM_TPFX "%s: %s: unknown target type\n", md_name(t), type);
		return -EINVAL;
	}
	tgt->table = t;
	tgt->begin = start;
	tgt->len = len;
	// Reported when a constructor fails without setting a message of its own.
	tgt->error = "Unknown error";
	int r = -EINVAL;
	// Lines must follow each other exactly: after one covering sectors 0 to 99 the next must start
	// at 100, and the first must start at 0.
	sector_t prev_end = t->num_targets ? t->highs[t->num_targets - 1] + 1 : 0;
	if (start != prev_end) {
		tgt->error = "Gap in table";
		goto bad;
	}
	{
		int argc;
		char **argv;
		r = dm_split_args(&argc, &argv, params);
		if (r) {
			tgt->error = "couldn't split parameters (insufficient memory)";
			goto bad;
		}
		// The vector is freed right after this call, so a constructor must not keep argv. When it
		// fails it must release what it took, because the destructor runs only for counted
		// targets.
		r = tgt->type->ctr(tgt, (unsigned)argc, argv);
		kfree(argv);
		if (r)
			goto bad;
	}
	// Stores the last sector covered, not the one after it: start 100 with length 50 gives 149.
	t->highs[t->num_targets++] = tgt->begin + tgt->len - 1;
	return 0;
bad:
	printk(KERN_ERR DM_TPFX "%s: %s: %s\n", md_name(t), type, tgt->error);
	dm_put_target_type(tgt->type);
	tgt->type = nullptr;
	tgt->table = nullptr;
	return r;
}

// A target with a map_rq hook makes the table request-based, one without it bio-based, and a mix
// is refused. An empty table counts as bio-based.
int dm_table_set_type(dm_table *t)
{
	unsigned bio_based = 0, request_based = 0;
	for (unsigned i = 0; i < t->num_targets; i++) {
		if (t->targets[i].type->map_rq)
			request_based = 1;
		else
			bio_based = 1;
		if (bio_based && request_based) {
			printk(KERN_WARNING DM_TPFX "Inconsistent table: different target types can't be mixed up\n");
			return -EINVAL;
		}
	}
	if (bio_based || !t->num_targets) {
		t->type = DM_TYPE_BIO_BASED;
		return 0;
	}
	// Clones are inserted into the members' queues, which must take them.
	dm_dev_internal *dd;
	list_for_each_entry(dd, &t->devices, list) {
		blkdev_queue *q = bdev_get_queue(dd->dm_dev.bdev);
		if (!q || !blk_queue_flag(q, QUEUE_FLAG_STACKABLE) || !q->request_fn) {
			printk(KERN_WARNING DM_TPFX "table load rejected: including non-request-stackable devices\n");
			return -EINVAL;
		}
	}
	if (t->num_targets > 1) {
		printk(KERN_WARNING DM_TPFX "Request-based dm doesn't support multiple targets yet\n");
		return -EINVAL;
	}
	t->type = DM_TYPE_REQUEST_BASED;
	return 0;
}

unsigned dm_table_get_type(dm_table *t) { return t->type; }
bool dm_table_request_based(dm_table *t) { return t->type == DM_TYPE_REQUEST_BASED; }

int dm_table_alloc_md_mempools(dm_table *t)
{
	if (t->type == DM_TYPE_NONE) {
		printk(KERN_WARNING DM_TPFX "no table type is set, can't allocate mempools\n");
		return -EINVAL;
	}
	t->mempools = dm_alloc_md_mempools(t->type);
	return t->mempools ? 0 : -ENOMEM;
}

void dm_table_free_md_mempools(dm_table *t)
{
	dm_free_md_mempools(t->mempools);
	// Cleared so that dm_table_destroy does not free the same pools again.
	t->mempools = nullptr;
}

dm_md_mempools *dm_table_get_md_mempools(dm_table *t) { return t ? t->mempools : nullptr; }

// Call this after the last target is added: the index is built over t->highs, and growing the
// table would free that array beneath it.
int dm_table_complete(dm_table *t)
{
	unsigned upper = dm_index_setup(&t->ix, t->highs, t->num_targets);
	// Zero means that no nodes are needed above the end sectors themselves, and t->upper stays
	// null.
	if (upper) {
		t->upper = (u64 *)dm_vcalloc(upper, DM_KEYS_PER_NODE * sizeof(u64));
		if (!t->upper)
			return -ENOMEM;
	}
	dm_index_fill(&t->ix, t->upper);
	return 0;
}

// Never returns null, even for a sector beyond the end of the table, so callers must allow for an
// entry that is not a real target.
dm_target *dm_table_find_target(dm_table *t, sector_t sector)
{
	unsigned i = dm_index_lookup(&t->ix, sector);
	if (i > t->num_allocated)
		i = t->num_allocated;
	return t->targets + i;
}

sector_t dm_table_get_size(dm_table *t) { return t->num_targets ? t->highs[t->num_targets - 1] + 1 : 0; }

dm_target *dm_table_get_target(dm_table *t, unsigned int index)
{
	return index < t->num_targets ? t->targets + index : nullptr;
}

unsigned int dm_table_get_num_targets(dm_table *t) { return t->num_targets; }
list_head *dm_table_get_devices(dm_table *t) { return &t->devices; }
unsigned dm_table_get_mode(dm_table *t) { return t->mode; }
mapped_device *dm_table_get_md(dm_table *t) { return t->md; }

// Takes a "major:minor" pair or a path. Each successful call adds one count that dm_put_device
// must give back.
int dm_get_device(dm_target *ti, const char *path, unsigned mode, dm_dev **result)
{
	dm_table *t = ti->table;
	unsigned major, minor;
	dev_t dev;
	char dummy;
	if (sscanf(path, "%u:%u%c", &major, &minor, &dummy) == 2) {
		// Refuses numbers that would not fit their fields in a dev_t, before MKDEV could mix their
		// bits.
		if (major >= (1u << 12) || minor >= (1u << MINORBITS))
			return -EOVERFLOW;
		dev = MKDEV(major, minor);
	} else {
		bdev *bd = lookup_bdev(path);
		if (IS_ERR(bd))
			return (int)PTR_ERR(bd);
		dev = bd->bd_dev;
		// Only the number is needed from the lookup; open_dev opens the device on its own.
		bdput(bd);
	}
	dm_dev_internal *dd = find_device(&t->devices, dev);
	if (!dd) {
		dd = (dm_dev_internal *)kzalloc(sizeof(*dd), GFP_KERNEL);
		if (!dd)
			return -ENOMEM;
		dd->dm_dev.mode = mode;
		int r = open_dev(dd, dev, t->md);
		if (r) {
			kfree(dd);
			return r;
		}
		// The name is the number whatever path was given, and stripe_end_io relies on that form to
		// find a failing device.
		snprintf(dd->dm_dev.name, sizeof(dd->dm_dev.name), "%u:%u", MAJOR(dev), MINOR(dev));
		atomic_set(&dd->count, 0);
		list_add(&dd->list, &t->devices);
	} else if (dd->dm_dev.mode != (mode | dd->dm_dev.mode)) {
		// Reached when the request has mode bits the entry lacks, such as write access to a device
		// held read-only. A narrower request shares the entry as it is.
		int r = upgrade_mode(dd, mode, t->md);
		if (r)
			return r;
	}
	atomic_inc(&dd->count);
	*result = &dd->dm_dev;
	return 0;
}

void dm_put_device(dm_target *ti, dm_dev *d)
{
	auto *dd = container_of(d, dm_dev_internal, dm_dev);
	// The last user closes the device and takes the entry off the list, so a later dm_get_device
	// opens it afresh.
	if (atomic_dec_and_test(&dd->count)) {
		close_dev(dd, ti->table->md);
		list_del(&dd->list);
		kfree(dd);
	}
}

// Callout for iterate_devices that folds one device's limits into the queue_limits passed as data.
// It returns 0 even after a warning, so the walk goes on to the remaining devices.
int dm_set_device_limits(dm_target *ti, dm_dev *dev, sector_t start, sector_t len, void *data)
{
	auto *limits = (queue_limits *)data;
	blkdev_queue *q = bdev_get_queue(dev->bdev);
	if (!q) {
		printk(KERN_WARNING DM_TPFX "%s: Cannot set limits for nonexistent device %s\n", md_name(ti->table),
		       dev->name);
		return 0;
	}
	if (bdev_stack_limits(limits, dev->bdev, start) < 0)
		printk(KERN_WARNING DM_TPFX "%s: adding target device %s caused an alignment inconsistency: "
		       "physical_block_size=%u, logical_block_size=%u, alignment_offset=%u, start=%llu\n",
		       md_name(ti->table), dev->name, q->limits.physical_block_size, q->limits.logical_block_size,
		       q->limits.alignment_offset, (unsigned long long)start << 9);
	// The device restricts merging but the target has no merge hook to ask it, so requests are
	// held to 8 sectors, or 4096 bytes. A max_sectors of 0 counts as unset, and a smaller limit is
	// kept.
	if (q->merge_bvec_fn && !ti->type->merge)
		limits->max_sectors = limits->max_sectors ? (limits->max_sectors < 8 ? limits->max_sectors : 8) : 8;
	return 0;
}

// Combines the limits of all targets into one set for the mapped device. Bad areas and uncovered
// blocks fail the call, while stacking inconsistencies are only logged.
int dm_calculate_queue_limits(dm_table *t, queue_limits *limits)
{
	blk_set_default_limits(limits);
	queue_limits per_target[1];
	for (unsigned i = 0; i < t->num_targets; i++) {
		dm_target *ti = t->targets + i;
		queue_limits *ti_limits = per_target;
		blk_set_default_limits(ti_limits);
		if (ti->type->iterate_devices) {
			ti->type->iterate_devices(ti, dm_set_device_limits, ti_limits);
			// Comes after the devices are folded in, so that the target's own hints replace
			// theirs.
			if (ti->type->io_hints)
				ti->type->io_hints(ti, ti_limits);
			if (ti->type->iterate_devices(ti, device_area_is_invalid, nullptr))
				return -EINVAL;
		}
		if (blk_stack_limits(limits, ti_limits, 0) < 0)
			printk(KERN_WARNING DM_TPFX "%s: adding target device (start sect %llu len %llu) caused an "
			       "alignment inconsistency\n", md_name(t), (unsigned long long)ti->begin,
			       (unsigned long long)ti->len);
	}
	return validate_hardware_logical_block_alignment(t, limits);
}

void dm_table_set_restrictions(blkdev_queue *q, const queue_limits *limits)
{
	q->limits = *limits;
	// Orders the new limits before whatever the caller writes next.
	smp_mb();
}

// Its other flags change under the queue lock while the device is
// suspended too (plugging), and that lock ranks above map_lock (the
// request function takes the live table under it), so this runs before
// the swap takes map_lock. The type is fixed by the first table: the
// flag is only ever gained, with the queue stopped.
void dm_table_set_queue_type(dm_table *t, blkdev_queue *q)
{
	if (!dm_table_request_based(t))
		return;
	unsigned long flags;
	spin_lock_irqsave(q->queue_lock, flags);
	queue_flag_set(QUEUE_FLAG_STACKABLE, q);
	spin_unlock_irqrestore(q->queue_lock, flags);
}

void dm_table_presuspend_targets(dm_table *t)
{
	if (t)
		suspend_targets(t, false);
}

void dm_table_postsuspend_targets(dm_table *t)
{
	if (t)
		suspend_targets(t, true);
}

// Runs in two passes, so no target resumes unless every preresume succeeded. When one fails, the
// targets before it are not rolled back here.
int dm_table_resume_targets(dm_table *t)
{
	for (unsigned i = 0; i < t->num_targets; i++) {
		dm_target *ti = t->targets + i;
		if (ti->type->preresume) {
			int r = ti->type->preresume(ti);
			if (r)
				return r;
		}
	}
	for (unsigned i = 0; i < t->num_targets; i++)
		if (t->targets[i].type->resume)
			t->targets[i].type->resume(t->targets + i);
	return 0;
}

// A target without a busy hook counts as not busy.
int dm_table_any_busy_target(dm_table *t)
{
	for (unsigned i = 0; i < t->num_targets; i++) {
		dm_target *ti = t->targets + i;
		if (ti->type->busy && ti->type->busy(ti))
			return 1;
	}
	return 0;
}

// Collects the requested congestion bits from all member devices, so one congested member is
// enough to set a bit.
int dm_table_any_congested(dm_table *t, int bdi_bits)
{
	int r = 0;
	dm_dev_internal *dd;
	list_for_each_entry(dd, &t->devices, list) {
		blkdev_queue *q = bdev_get_queue(dd->dm_dev.bdev);
		if (q)
			r |= bdi_congested(&q->backing_dev_info, bdi_bits);
		else if (printk_ratelimit())
			printk(KERN_WARNING DM_TPFX "%s: any_congested: nonexistent device %s\n",
			       md_name(t), dd->dm_dev.name);
	}
	return r;
}

void dm_table_unplug_all(dm_table *t)
{
	dm_dev_internal *dd;
	list_for_each_entry(dd, &t->devices, list) {
		blkdev_queue *q = bdev_get_queue(dd->dm_dev.bdev);
		if (q)
			blk_unplug(q);
		else if (printk_ratelimit())
			printk(KERN_WARNING DM_TPFX "%s: Cannot unplug nonexistent device %s\n", md_name(t),
			       dd->dm_dev.name);
	}
}

// Once this returns, the previous callback is no longer running, since dm_table_event calls it
// under the same lock.
void dm_table_event_callback(dm_table *t, void (*fn)(void *), void *context)
{
	mutex_lock(&_event_lock);
	t->event_fn = fn;
	t->event_context = context;
	mutex_unlock(&_event_lock);
}

// May sleep on the mutex, so code completing I/O has to defer the call, as the striped target does
// with its workqueue.
void dm_table_event(dm_table *t)
{
	mutex_lock(&_event_lock);
	if (t->event_fn)
		t->event_fn(t->event_context);
	mutex_unlock(&_event_lock);
}

} // extern "C"

// What targets, logs and stores built as modules call.
EXPORT_SYMBOL_GPL(dm_get_device);
EXPORT_SYMBOL_GPL(dm_put_device);
EXPORT_SYMBOL_GPL(dm_set_device_limits);
EXPORT_SYMBOL_GPL(dm_table_event);
EXPORT_SYMBOL_GPL(dm_table_get_md);
EXPORT_SYMBOL_GPL(dm_table_get_mode);
EXPORT_SYMBOL_GPL(dm_vcalloc);
