// Bio submission to completion through a request queue on a null device
// that completes each request inside its request function: one 4 KiB read
// per operation under each scheduler, and a run of 16 adjacent 4 KiB reads
// merged into one request (per 4 KiB).
#include "vorix/bio.h"
#include "vorix/blkdev.h"
#include "vorix/elevator.h"
#include "vorix/gfp.h"
#include "vorix/ktest.h"
#include "vorix/mm.h"
#include "vorix/string.h"

namespace {
struct bench_disk {
	spinlock_t lock;
	blkdev_queue *q;
	gendisk disk;
	bdev whole;
};

void bench_request_fn(blkdev_queue *q)
{
	request *rq;
	while ((rq = blk_fetch_request(q)))
		__blk_end_request_all(rq, 0);
}

bench_disk *bench_disk_for(const char *elevator)
{
	static bench_disk disks[3];
	static const char *const names[] = {"noop", "deadline", "cfq"};
	for (int i = 0; i < 3; i++) {
		if (strcmp(names[i], elevator))
			continue;
		bench_disk *d = &disks[i];
		if (!d->q) {
			spin_lock_init(&d->lock);
			strncpy(chosen_elevator, elevator, ELV_NAME_MAX - 1);
			d->q = blk_init_queue(bench_request_fn, &d->lock);
			chosen_elevator[0] = '\0';
			if (!d->q)
				return nullptr;
			strcpy(d->disk.disk_name, "nullb");
			d->disk.queue = d->q;
			d->disk.part0.disk = &d->disk;
			d->whole.bd_whole = &d->whole;
			d->whole.bd_disk = &d->disk;
			d->whole.bd_part = &d->disk.part0;
		}
		return d;
	}
	return nullptr;
}

page *bench_page()
{
	static page *pg;
	if (!pg)
		pg = alloc_page(GFP_KERNEL);
	return pg;
}

void bench_end_io(bio *b, int) { bio_put(b); }

void submit_read(bench_disk *d, sector_t sector, bool unplug)
{
	bio *b = bio_alloc(GFP_KERNEL, 1);
	b->bdev = &d->whole;
	b->sector = sector;
	b->end_io = bench_end_io;
	(void)bio_add_page(b, bench_page(), 4096, 0);
	submit_bio(READ | (unplug ? 1 << BIO_RW_UNPLUG : 0), b);
}

void run_single(const char *elevator, unsigned long iterations)
{
	bench_disk *d = bench_disk_for(elevator);
	if (!d || !bench_page())
		return;
	for (unsigned long i = 0; i < iterations; i++)
		submit_read(d, (i * 64) & 0xfffff, true);
}
} // namespace

KBENCH(blk_bio_4k_noop, 20000) { run_single("noop", __iterations); }
KBENCH(blk_bio_4k_deadline, 20000) { run_single("deadline", __iterations); }
KBENCH(blk_bio_4k_cfq, 20000) { run_single("cfq", __iterations); }

// Sixteen adjacent bios make one request: the figure is per 4 KiB bio.
KBENCH(blk_bio_4k_merged, 32000)
{
	bench_disk *d = bench_disk_for("noop");
	if (!d || !bench_page())
		return;
	for (unsigned long i = 0; i < __iterations; i++)
		submit_read(d, ((i & ~15UL) * 64 + (i & 15) * 8) & 0xfffff, (i & 15) == 15);
}
