#pragma once
// SCSI hosts for the in-kernel tests: a host driver the test plays, added
// with the targets and units it answers for; one-page reads of its disks.
#include "vorix/bio.h"
#include "vorix/blkdev.h"
#include "vorix/completion.h"
#include "vorix/errno.h"
#include "vorix/jiffies.h"
#include "vorix/scsi_host.h"

// The host allocated and added, or null when either step failed.
inline Scsi_Host *ktest_scsi_add_host(const scsi_host_template *t, unsigned int max_id, unsigned int max_lun)
{
	Scsi_Host *shost = scsi_host_alloc(t, 0);
	if (!shost)
		return nullptr;
	shost->max_id = max_id;
	shost->max_lun = max_lun;
	if (scsi_add_host(shost, nullptr)) {
		scsi_host_put(shost);
		return nullptr;
	}
	return shost;
}

// A one-page read in flight: its completion and its result.
struct ktest_read_wait {
	completion done;
	int error;
};

inline void ktest_read_end(bio *b, int error)
{
	auto *w = (ktest_read_wait *)b->private_data;
	w->error = error;
	if (!error && !bio_flagged(b, BIO_UPTODATE))
		w->error = -EIO;
	bio_put(b);
	complete(&w->done);
}

inline void ktest_submit_read(ktest_read_wait *w, bdev *bd, page *pg, sector_t sector)
{
	init_completion(&w->done);
	w->error = 1;
	bio *b = bio_alloc(GFP_KERNEL, 1);
	b->bdev = bd;
	b->sector = sector;
	b->end_io = ktest_read_end;
	b->private_data = w;
	(void)bio_add_page(b, pg, PAGE_SIZE, 0);
	submit_bio(READ, b);
}

// The read's result, or -ETIMEDOUT when it did not end within ten seconds.
inline int ktest_wait_read(ktest_read_wait *w)
{
	if (!wait_for_completion_timeout(&w->done, msecs_to_jiffies(10000)))
		return -ETIMEDOUT;
	return w->error;
}
