// The "striped" target: chunks spread round robin over N devices.
#include "drivers/md/dm.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

namespace {

// Maps I/O for a device-mapper target across several devices, in chunks whose size is a power of
// two. stripe_ctr checks the table line, takes each device through get_stripe and leaves the
// context in ti->private_data, where the other hooks find it until stripe_dtr frees it. stripe_map
// redirects a bio to its stripe, stripe_end_io counts failures per stripe and queues work that
// raises a table event, and stripe_status reports the counts. All striped targets share one
// workqueue, made by dm_stripe_init.
struct stripe {
	dm_dev *dev;
	sector_t physical_start;
	atomic_t error_count;
};

struct stripe_c {
	u32 stripes;
	// Sectors used on each device: the target length divided by the number of stripes.
	sector_t stripe_width;
	// Shift and mask both come from the chunk size in sectors: 128 gives shift 7 and mask 127.
	unsigned chunk_shift;
	sector_t chunk_mask;
	dm_target *ti;
	work_item kstriped_ws;
	struct stripe stripe[];
};

#define DM_IO_ERROR_THRESHOLD 15

constinit workqueue *kstriped = nullptr;

// Runs from the workqueue because dm_table_event takes a mutex and may sleep, which I/O completion
// may not do.
void trigger_event(work_item *work)
{
	stripe_c *sc = container_of(work, stripe_c, kstriped_ws);
	dm_table_event(sc->ti->table);
}

// A decimal with nothing after the digits.
bool parse_u32(const char *s, u32 *out)
{
	if (!*s)
		return false;
	unsigned long long v = 0;
	for (; *s; s++) {
		if (*s < '0' || *s > '9')
			return false;
		v = v * 10 + (unsigned)(*s - '0');
		// Checking after each digit keeps v below 2^32 before the next multiplication, so the
		// 64-bit sum cannot wrap.
		if (v > 0xffffffffULL)
			return false;
	}
	*out = (u32)v;
	return true;
}

int get_stripe(dm_target *ti, stripe_c *sc, unsigned int n, char **argv)
{
	unsigned long long start;
	char dummy;
	// The %c catches trailing text: "100x" converts two items and is refused, "100" converts one.
	if (sscanf(argv[1], "%llu%c", &start, &dummy) != 1)
		return -EINVAL;
	if (dm_get_device(ti, argv[0], dm_table_get_mode(ti->table), &sc->stripe[n].dev))
		return -ENXIO;
	sc->stripe[n].physical_start = start;
	return 0;
}

int stripe_ctr(dm_target *ti, unsigned int argc, char **argv)
{
	if (argc < 2) {
		ti->error = "Not enough arguments";
		return -EINVAL;
	}
	u32 stripes, chunk_size;
	if (!parse_u32(argv[0], &stripes) || !stripes) {
		ti->error = "Invalid stripe count";
		return -EINVAL;
	}
	if (!parse_u32(argv[1], &chunk_size)) {
		ti->error = "Invalid chunk_size";
		return -EINVAL;
	}
	// A power of two shares no bits with itself minus one: 24 & 23 is 16, so 24 is refused. Zero
	// passes that test and is caught by the minimum of 8.
	if (chunk_size & (chunk_size - 1) || chunk_size < 8) {
		ti->error = "Invalid chunk size";
		return -EINVAL;
	}
	if (ti->len & (chunk_size - 1)) {
		ti->error = "Target length not divisible by chunk size";
		return -EINVAL;
	}
	sector_t width = ti->len / stripes;
	if (width * stripes != ti->len) {
		ti->error = "Target length not divisible by number of stripes";
		return -EINVAL;
	}
	// Computed in 64 bits, since 2 + 2 * 0x80000000 would wrap to 2 in 32 bits and match a line
	// with no devices.
	if (argc != 2 + 2 * (unsigned long long)stripes) {
		ti->error = "Not enough destinations specified";
		return -EINVAL;
	}
	unsigned long size;
	if (__builtin_mul_overflow((unsigned long)stripes, sizeof(stripe), &size) ||
	    __builtin_add_overflow(size, sizeof(stripe_c), &size)) {
		ti->error = "Memory allocation for striped context failed";
		return -ENOMEM;
	}
	auto *sc = (stripe_c *)kmalloc(size, GFP_KERNEL);
	if (!sc) {
		ti->error = "Memory allocation for striped context failed";
		return -ENOMEM;
	}
	INIT_WORK(&sc->kstriped_ws, trigger_event);
	sc->ti = ti;
	sc->stripes = stripes;
	sc->stripe_width = width;
	// stripe_map picks one stripe from a bio's first sector, so it relies on bios being split at
	// chunk boundaries.
	ti->split_io = chunk_size;
	// Asks for one empty barrier per stripe; stripe_map uses the request number as the stripe
	// index.
	ti->num_flush_requests = stripes;
	sc->chunk_mask = chunk_size - 1;
	sc->chunk_shift = (unsigned)__builtin_ctz(chunk_size);
	argv += 2;
	for (u32 i = 0; i < stripes; i++) {
		int r = get_stripe(ti, sc, i, argv);
		if (r < 0) {
			ti->error = "Couldn't parse stripe destination";
			// Stripe i holds no device when get_stripe fails, so the release starts at i - 1. The
			// caller does not run stripe_dtr after a failed constructor.
			while (i--)
				dm_put_device(ti, sc->stripe[i].dev);
			kfree(sc);
			return r;
		}
		atomic_set(&sc->stripe[i].error_count, 0);
		argv += 2;
	}
	ti->private_data = sc;
	return 0;
}

void stripe_dtr(dm_target *ti)
{
	auto *sc = (stripe_c *)ti->private_data;
	for (u32 i = 0; i < sc->stripes; i++)
		dm_put_device(ti, sc->stripe[i].dev);
	// The work item is embedded in sc, so a queued event must finish before the memory is freed.
	flush_workqueue(kstriped);
	kfree(sc);
}

int stripe_map(dm_target *ti, bio *b, map_info *mi)
{
	auto *sc = (stripe_c *)ti->private_data;
	if (bio_empty_barrier(b)) {
		u32 target = mi->flush_request;
		BUG_ON(target >= sc->stripes);
		b->bdev = sc->stripe[target].dev->bdev;
		return DM_MAPIO_REMAPPED;
	}
	u32 n;
	// The sector is made relative to the target first; the result is an offset within stripe n, to
	// which that device's start is added.
	sector_t off = dm_stripe_sector(b->sector - ti->begin, sc->chunk_shift, sc->chunk_mask, sc->stripes, &n);
	b->bdev = sc->stripe[n].dev->bdev;
	b->sector = sc->stripe[n].physical_start + off;
	return DM_MAPIO_REMAPPED;
}

int stripe_end_io(dm_target *ti, bio *b, int error, map_info *)
{
	if (!error || error == -EOPNOTSUPP)
		return error;
	if (error == -EWOULDBLOCK && bio_rw_flagged(b, BIO_RW_AHEAD))
		return error;
	auto *sc = (stripe_c *)ti->private_data;
	char major_minor[16];
	// Builds the same "major:minor" form, such as 8:16, that dm_get_device stores as the device
	// name.
	snprintf(major_minor, sizeof(major_minor), "%u:%u", MAJOR(b->bdev->bd_dev), MINOR(b->bdev->bd_dev));
	// There is no early exit: a device used for two stripes has the failure counted on both.
	for (u32 i = 0; i < sc->stripes; i++)
		if (!strcmp(sc->stripe[i].dev->name, major_minor)) {
			atomic_inc(&sc->stripe[i].error_count);
			// With failures arriving one at a time, the first 14 on a stripe queue an event; from
			// the 15th on just the count rises.
			if (atomic_read(&sc->stripe[i].error_count) < DM_IO_ERROR_THRESHOLD)
				queue_work(kstriped, &sc->kstriped_ws);
		}
	return error;
}

int stripe_status(dm_target *ti, status_type_t type, char *result, unsigned int maxlen)
{
	auto *sc = (stripe_c *)ti->private_data;
	unsigned sz = 0;
	// Two stripes, the second with errors, read "2 8:16 8:32 1 AD". The other form repeats the
	// constructor's arguments, as in "2 128 8:16 0 8:32 0".
	if (type == STATUSTYPE_INFO) {
		DMEMIT("%d ", sc->stripes);
		for (u32 i = 0; i < sc->stripes; i++)
			DMEMIT("%s ", sc->stripe[i].dev->name);
		DMEMIT("1 ");
		for (u32 i = 0; i < sc->stripes; i++)
			DMEMIT("%c", atomic_read(&sc->stripe[i].error_count) ? 'D' : 'A');
	} else {
		DMEMIT("%d %llu", sc->stripes, (unsigned long long)(sc->chunk_mask + 1));
		for (u32 i = 0; i < sc->stripes; i++)
			DMEMIT(" %s %llu", sc->stripe[i].dev->name, (unsigned long long)sc->stripe[i].physical_start);
	}
	return 0;
}

int stripe_iterate_devices(dm_target *ti, iterate_devices_callout_fn fn, void *data)
{
	auto *sc = (stripe_c *)ti->private_data;
	int ret = 0;
	// Stops at the first nonzero result from fn and hands it back to the caller.
	for (u32 i = 0; !ret && i < sc->stripes; i++)
		ret = fn(ti, sc->stripe[i].dev, sc->stripe[i].physical_start, sc->stripe_width, data);
	return ret;
}

void stripe_io_hints(dm_target *ti, queue_limits *limits)
{
	auto *sc = (stripe_c *)ti->private_data;
	// Sectors to bytes: 128-sector chunks give an io_min of 65536, and four stripes an io_opt of
	// 262144.
	unsigned chunk_size = (unsigned)(sc->chunk_mask + 1) << 9;
	limits->io_min = chunk_size;
	limits->io_opt = chunk_size * sc->stripes;
}

constinit target_type stripe_target = {
	.name = "striped",
	.version = {1, 3, 0},
	.ctr = stripe_ctr,
	.dtr = stripe_dtr,
	.map = stripe_map,
	.end_io = stripe_end_io,
	.status = stripe_status,
	.iterate_devices = stripe_iterate_devices,
	.io_hints = stripe_io_hints,
};

} // namespace

extern "C" {

int dm_stripe_init(void)
{
	int r = dm_register_target(&stripe_target);
	if (r < 0) {
		printk(KERN_WARNING "device-mapper: striped: target registration failed\n");
		return r;
	}
	kstriped = create_singlethread_workqueue("kstriped");
	if (!kstriped) {
		printk(KERN_ERR "device-mapper: striped: failed to create workqueue kstriped\n");
		// Undoes the registration, so a failed init leaves neither the target type nor the queue
		// behind.
		dm_unregister_target(&stripe_target);
		return -ENOMEM;
	}
	return 0;
}

void dm_stripe_exit(void)
{
	// The type goes first, so no new striped target can be set up while its queue is being
	// destroyed.
	dm_unregister_target(&stripe_target);
	destroy_workqueue(kstriped);
}

} // extern "C"
