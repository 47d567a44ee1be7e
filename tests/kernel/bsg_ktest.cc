// The bsg nodes over test-only queues: a file still open on a queue that
// was unregistered, whose minor a newer queue now has, drops its own
// queue's registration at close and leaves the newer one's alone.
#include "vorix/bio.h"
#include "vorix/blkdev.h"
#include "vorix/bsg_abi.h"
#include "vorix/cdev.h"
#include "vorix/device.h"
#include "vorix/fcntl.h"
#include "vorix/fs.h"
#include "vorix/ktest.h"
#include "vorix/mm.h"
#include "vorix/scsi_ioctl.h"
#include "vorix/string.h"
#include "vorix/uaccess_scope.h"

namespace {
spinlock_t bsg_kt_lock;
int bsg_kt_releases;

constexpr unsigned BSG_KT_IN_RESID = 24;

// A bidirectional pair gets its write half's bytes back in its read half.
void bsg_kt_request_fn(blkdev_queue *q)
{
	while (request *rq = blk_fetch_request(q)) {
		request *in = rq->next_rq;
		if (!in || !rq->bio || !in->bio) {
			__blk_end_request_all(rq, -EIO);
			continue;
		}
		bio *ob = rq->bio, *ib = in->bio;
		int oi = 0, ii = 0;
		unsigned ooff = 0, ioff = 0;
		while (oi < ob->vec_count && ii < ib->vec_count) {
			bvec *ov = &ob->vecs[oi], *iv = &ib->vecs[ii];
			unsigned n = ov->bv_len - ooff < iv->bv_len - ioff ? ov->bv_len - ooff : iv->bv_len - ioff;
			memcpy((char *)page_address(iv->bv_page) + iv->bv_offset + ioff,
			       (char *)page_address(ov->bv_page) + ov->bv_offset + ooff, n);
			if ((ooff += n) == ov->bv_len)
				oi++, ooff = 0;
			if ((ioff += n) == iv->bv_len)
				ii++, ioff = 0;
		}
		rq->resid_len = 0;
		in->resid_len = BSG_KT_IN_RESID;
		__blk_end_request_all(rq, 0);
	}
}

void bsg_kt_release(device *) { bsg_kt_releases++; }

int bsg_kt_refs(blkdev_queue *q) { return atomic_read(&q->bsg_dev.ref.refcount); }
} // namespace

KTEST(bsg_close_after_minor_reuse_drops_its_own_queue)
{
	spin_lock_init(&bsg_kt_lock);
	bsg_kt_releases = 0;
	blkdev_queue *old_q = blk_init_queue(bsg_kt_request_fn, &bsg_kt_lock);
	blkdev_queue *new_q = blk_init_queue(bsg_kt_request_fn, &bsg_kt_lock);
	KEXPECT(old_q && new_q);
	if (!old_q || !new_q)
		return;
	KEXPECT(bsg_register_queue(old_q, nullptr, "ktbsg-old", bsg_kt_release) == 0);
	KEXPECT(old_q->bsg_dev.class_dev);
	if (!old_q->bsg_dev.class_dev)
		return;
	const int minor = old_q->bsg_dev.minor;

	static inode ino;
	static file f;
	ino = inode{};
	INIT_LIST_HEAD(&ino.i_devices);
	ino.i_rdev = old_q->bsg_dev.class_dev->devt;
	f = file{};
	f.f_op = &def_chr_fops;
	KEXPECT(chrdev_open(&ino, &f) == 0);
	KEXPECT(f.private_data && f.f_op && f.f_op->release);
	KEXPECT(bsg_kt_refs(old_q) == 2);

	// The device goes while open; the next one takes the freed minor.
	bsg_unregister_queue(old_q);
	KEXPECT(bsg_kt_releases == 0);
	KEXPECT(bsg_register_queue(new_q, nullptr, "ktbsg-new", bsg_kt_release) == 0);
	KEXPECT(new_q->bsg_dev.minor == minor);

	KEXPECT(f.f_op->release(&ino, &f) == 0);
	KEXPECT(bsg_kt_refs(old_q) == 0);
	KEXPECT(bsg_kt_refs(new_q) == 1);
	KEXPECT(bsg_kt_releases == 1);
	cdev_put(ino.i_cdev);
	cd_forget(&ino);

	bsg_unregister_queue(new_q);
	KEXPECT(bsg_kt_releases == 2);
	blk_cleanup_queue(new_q);
	blk_cleanup_queue(old_q);
}
