// The bsg nodes over test-only queues: a file still open on a queue that
// was unregistered, whose minor a newer queue now has, drops its own
// queue's registration at close and leaves the newer one's alone; a
// command with data both ways, on a queue that takes such pairs, returns
// the read half's data and both residuals, and both requests are freed.
// A queue that takes 4 GiB in one request passes small commands through
// SG_IO and bsg.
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
#include "vorix/sg_abi.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"
#include "vorix/uaccess.h"
#include "vorix/uaccess_scope.h"
#include "ktest_mm.h"

extern "C" long compat_sys_ioctl(unsigned int fd, unsigned int cmd, unsigned int arg);

namespace {
spinlock_t bsg_kt_lock;
int bsg_kt_releases;

constexpr unsigned BSG_KT_IN_RESID = 24;

// A bidirectional pair gets its write half's bytes back in its read half.
void bsg_kt_serve(request *rq)
{
	{
		request *in = rq->next_rq;
		if (!in || !rq->bio || !in->bio) {
			__blk_end_request_all(rq, -EIO);
			return;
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

void bsg_kt_request_fn(blkdev_queue *q)
{
	while (request *rq = blk_fetch_request(q))
		bsg_kt_serve(rq);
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

namespace {
// Misaligned, so that the data goes through kernel pages.
char bsg_kt_out[600], bsg_kt_in[600];

void bsg_kt_bidi_hdr(sg_io_v4 *h, const u8 *cdb)
{
	memset(h, 0, sizeof(*h));
	h->guard = 'Q';
	h->request_len = 10;
	h->request = (uintptr_t)cdb;
	h->dout_xfer_len = h->din_xfer_len = 512;
	h->dout_xferp = (uintptr_t)(bsg_kt_out + 8);
	h->din_xferp = (uintptr_t)(bsg_kt_in + 8);
	h->usr_ptr = 7;
	for (int i = 0; i < 512; i++)
		bsg_kt_out[8 + i] = (char)(i * 3 + 1);
	memset(bsg_kt_in, 0, sizeof(bsg_kt_in));
}

bool bsg_kt_bidi_done(const sg_io_v4 *h)
{
	return h->usr_ptr == 7 && !h->info && h->dout_resid == 0 && h->din_resid == (int)BSG_KT_IN_RESID &&
	       !memcmp(bsg_kt_in + 8, bsg_kt_out + 8, 512) && bsg_kt_in[7] == 0 && bsg_kt_in[520] == 0;
}
} // namespace

KTEST(bsg_bidirectional_command_returns_both_halves)
{
	spin_lock_init(&bsg_kt_lock);
	blkdev_queue *q = blk_init_queue(bsg_kt_request_fn, &bsg_kt_lock);
	KEXPECT(q);
	if (!q)
		return;
	queue_flag_set_unlocked(QUEUE_FLAG_BIDI, q);
	KEXPECT(bsg_register_queue(q, nullptr, "ktbsg-bidi", nullptr) == 0);
	KEXPECT(q->bsg_dev.class_dev);
	if (!q->bsg_dev.class_dev) {
		blk_cleanup_queue(q);
		return;
	}
	static inode ino;
	static file f;
	ino = inode{};
	INIT_LIST_HEAD(&ino.i_devices);
	ino.i_rdev = q->bsg_dev.class_dev->devt;
	f = file{};
	f.f_op = &def_chr_fops;
	f.f_mode = FMODE_READ | FMODE_WRITE;
	// The queue completes at once; a header that never came fails the read.
	f.f_flags = O_NONBLOCK;
	KEXPECT(chrdev_open(&ino, &f) == 0);
	KEXPECT(f.private_data && f.f_op && f.f_op->unlocked_ioctl && f.f_op->write && f.f_op->read);
	static const u8 xdwriteread[10] = {0x53, 0, 0, 0, 0, 0, 0, 0, 1, 0};
	static sg_io_v4 h;
	{
		kernel_uaccess_scope ds;
		bsg_kt_bidi_hdr(&h, xdwriteread);
		KEXPECT(f.f_op->unlocked_ioctl(&f, SG_IO, (unsigned long)&h) == 0);
		KEXPECT(bsg_kt_bidi_done(&h));

		// The same through a written header read back.
		bsg_kt_bidi_hdr(&h, xdwriteread);
		loff_t pos = 0;
		KEXPECT(f.f_op->write(&f, (const char *)&h, sizeof(h), &pos) == (ssize_t)sizeof(h));
		KEXPECT(pos == (loff_t)sizeof(h));
		memset(&h, 0, sizeof(h));
		pos = 0;
		KEXPECT(f.f_op->read(&f, (char *)&h, sizeof(h), &pos) == (ssize_t)sizeof(h));
		KEXPECT(pos == (loff_t)sizeof(h));
		KEXPECT(bsg_kt_bidi_done(&h));
	}
	KEXPECT(q->rq.allocated[0] + q->rq.allocated[1] == 0);
	KEXPECT(f.f_op->release(&ino, &f) == 0);
	cdev_put(ino.i_cdev);
	cd_forget(&ino);
	bsg_unregister_queue(q);
	blk_cleanup_queue(q);
}

namespace {
// Every command succeeds; a read gets its bytes filled with 0x5a.
void bsg_kt_simple_request_fn(blkdev_queue *q)
{
	while (request *rq = blk_fetch_request(q)) {
		if (rq_data_dir(rq) == READ && rq->bio)
			for (int i = 0; i < rq->bio->vec_count; i++) {
				bvec *v = &rq->bio->vecs[i];
				memset((char *)page_address(v->bv_page) + v->bv_offset, 0x5a, v->bv_len);
			}
		rq->resid_len = 0;
		__blk_end_request_all(rq, 0);
	}
}
} // namespace

// A queue whose largest request is 2^23 sectors takes 4 GiB, so a small
// command goes through SG_IO and bsg alike.
KTEST(scsi_pass_through_under_a_4_gib_limit)
{
	spin_lock_init(&bsg_kt_lock);
	blkdev_queue *q = blk_init_queue(bsg_kt_simple_request_fn, &bsg_kt_lock);
	KEXPECT(q);
	if (!q)
		return;
	q->limits.max_hw_sectors = 1u << 23;
	static const u8 inquiry[6] = {0x12, 0, 0, 0, 36, 0};
	static const u8 write10[10] = {0x2a, 0, 0, 0, 0, 0, 0, 0, 1, 0};
	static sg_io_hdr h;
	{
		kernel_uaccess_scope ds;
		memset(bsg_kt_in, 0, sizeof(bsg_kt_in));
		h = sg_io_hdr{};
		h.interface_id = 'S';
		h.dxfer_direction = SG_DXFER_FROM_DEV;
		h.cmd_len = sizeof(inquiry);
		h.cmdp = (uintptr_t)inquiry;
		h.dxfer_len = 36;
		h.dxferp = (uintptr_t)(bsg_kt_in + 8);
		KEXPECT(scsi_cmd_ioctl(q, nullptr, FMODE_READ | FMODE_WRITE, SG_IO, &h) == 0);
		KEXPECT(h.status == 0 && h.host_status == 0 && h.resid == 0);
		KEXPECT(bsg_kt_in[8] == 0x5a && bsg_kt_in[8 + 35] == 0x5a && bsg_kt_in[8 + 36] == 0);
	}
	KEXPECT(bsg_register_queue(q, nullptr, "ktbsg-4g", nullptr) == 0);
	KEXPECT(q->bsg_dev.class_dev);
	if (q->bsg_dev.class_dev) {
		static inode ino;
		static file f;
		ino = inode{};
		INIT_LIST_HEAD(&ino.i_devices);
		ino.i_rdev = q->bsg_dev.class_dev->devt;
		f = file{};
		f.f_op = &def_chr_fops;
		f.f_mode = FMODE_READ | FMODE_WRITE;
		KEXPECT(chrdev_open(&ino, &f) == 0);
		KEXPECT(f.f_op && f.f_op->unlocked_ioctl && f.f_op->release);
		static sg_io_v4 v4;
		v4 = sg_io_v4{};
		v4.guard = 'Q';
		v4.request_len = sizeof(write10);
		v4.request = (uintptr_t)write10;
		v4.dout_xfer_len = 512;
		v4.dout_xferp = (uintptr_t)(bsg_kt_out + 8);
		{
			kernel_uaccess_scope ds;
			if (f.f_op && f.f_op->unlocked_ioctl)
				KEXPECT(f.f_op->unlocked_ioctl(&f, SG_IO, (unsigned long)&v4) == 0);
		}
		KEXPECT(!v4.info && v4.dout_resid == 0);
		if (f.f_op && f.f_op->release)
			KEXPECT(f.f_op->release(&ino, &f) == 0);
		cdev_put(ino.i_cdev);
		cd_forget(&ino);
		bsg_unregister_queue(q);
	}
	KEXPECT(q->rq.allocated[0] + q->rq.allocated[1] == 0);
	blk_cleanup_queue(q);
}

namespace {
// The bounce pages in use, exactly: counters plus every processor's delta.
long bsg_kt_bounce_pages(void)
{
	long x = 0;
	struct zone *zone;
	for_each_populated_zone(zone) {
		x += atomic64_read(&zone->vm_stat[NR_BOUNCE]);
		for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
			if (cpu_online(cpu))
				x += zone->pageset[cpu].vm_stat_diff[NR_BOUNCE];
	}
	return x;
}

bool bsg_kt_saw_bounce;

// As bsg_kt_request_fn, noting whether the read half came bounced.
void bsg_kt_bounce_request_fn(blkdev_queue *q)
{
	while (request *rq = blk_fetch_request(q)) {
		if (rq->next_rq && rq->next_rq->bio && bio_flagged(rq->next_rq->bio, BIO_BOUNCED))
			bsg_kt_saw_bounce = true;
		bsg_kt_serve(rq);
	}
}

// A bsg node over Q open in F (INO its node), and a descriptor on it.
int bsg_kt_open(blkdev_queue *q, inode *ino, file *f)
{
	*ino = inode{};
	INIT_LIST_HEAD(&ino->i_devices);
	ino->i_rdev = q->bsg_dev.class_dev->devt;
	*f = file{};
	f->f_op = &def_chr_fops;
	f->f_mode = FMODE_READ | FMODE_WRITE;
	if (chrdev_open(ino, f))
		return -1;
	// The descriptor's file is the last to close: it frees the device.
	return anon_inode_getfd("ktbsg", f->f_op, f->private_data, O_RDWR);
}

bool bsg_kt_close(inode *ino, int fd)
{
	bool ok = sys_close((unsigned)fd) == 0;
	cdev_put(ino->i_cdev);
	cd_forget(ino);
	return ok;
}

// Page 0 of the user space: the header at 0, the command at 512; page 1
// the data in, page 2 the data out.
bool bsg_kt_user_bidi(unsigned long a, u32 out_len)
{
	static const u8 xdwriteread[10] = {0x53, 0, 0, 0, 0, 0, 0, 0, 1, 0};
	sg_io_v4 h = {};
	h.guard = 'Q';
	h.request_len = sizeof(xdwriteread);
	h.request = a + 512;
	h.din_xfer_len = PAGE_SIZE;
	h.din_xferp = a + PAGE_SIZE;
	h.dout_xfer_len = out_len;
	h.dout_xferp = a + 2 * PAGE_SIZE;
	h.usr_ptr = 7;
	static u8 pattern[PAGE_SIZE];
	for (unsigned i = 0; i < PAGE_SIZE; i++)
		pattern[i] = (u8)(i * 5 + 3);
	return !copy_to_user((void *)a, &h, sizeof(h)) &&
	       !copy_to_user((void *)(a + 512), xdwriteread, sizeof(xdwriteread)) &&
	       !clear_user((void *)(a + PAGE_SIZE), PAGE_SIZE) &&
	       !copy_to_user((void *)(a + 2 * PAGE_SIZE), pattern, PAGE_SIZE);
}
} // namespace

// A device that reaches only the first 16 MiB gets the read half of a
// pair through bounce pages; a pair whose write half cannot be mapped
// gives them back.
KTEST_THREADED(bsg_refused_pair_returns_the_read_half_bounce_pages)
{
	spin_lock_init(&bsg_kt_lock);
	blkdev_queue *q = blk_init_queue(bsg_kt_bounce_request_fn, &bsg_kt_lock);
	KEXPECT(q);
	if (!q)
		return;
	queue_flag_set_unlocked(QUEUE_FLAG_BIDI, q);
	blk_queue_bounce_limit(q, 0xffffff);
	q->limits.max_hw_sectors = PAGE_SIZE >> 9;
	file *sf = nullptr;
	unsigned long a = 0;
	mm_struct *mm = ktest_file_space("kt-bsg-bounce", 3 * PAGE_SIZE, 0, &sf, &a);
	KEXPECT(mm && !IS_ERR_VALUE(a));
	if (!mm || IS_ERR_VALUE(a) || bsg_register_queue(q, nullptr, "ktbsg-bounce", nullptr)) {
		if (mm)
			ktest_drop_file_space(mm, sf);
		blk_cleanup_queue(q);
		return;
	}
	static inode ino;
	static file f;
	int fd = bsg_kt_open(q, &ino, &f);
	KEXPECT(fd >= 0);
	if (fd >= 0) {
		long before = bsg_kt_bounce_pages();
		bsg_kt_saw_bounce = false;
		KEXPECT(bsg_kt_user_bidi(a, PAGE_SIZE));
		KEXPECT(sys_ioctl((unsigned)fd, SG_IO, a) == 0);
		KEXPECT(bsg_kt_saw_bounce);
		static u8 in[PAGE_SIZE], out[PAGE_SIZE];
		KEXPECT(copy_from_user(in, (void *)(a + PAGE_SIZE), PAGE_SIZE) == 0);
		KEXPECT(copy_from_user(out, (void *)(a + 2 * PAGE_SIZE), PAGE_SIZE) == 0);
		KEXPECT(!memcmp(in, out, PAGE_SIZE));
		KEXPECT(bsg_kt_bounce_pages() == before);

		// The write half is longer than the queue takes.
		bsg_kt_saw_bounce = false;
		KEXPECT(bsg_kt_user_bidi(a, 2 * PAGE_SIZE));
		KEXPECT(sys_ioctl((unsigned)fd, SG_IO, a) == -EINVAL);
		KEXPECT(!bsg_kt_saw_bounce);
		KEXPECT(bsg_kt_bounce_pages() == before);
		KEXPECT(copy_from_user(in, (void *)(a + PAGE_SIZE), PAGE_SIZE) == 0);
		static const u8 zero[PAGE_SIZE] = {};
		KEXPECT(!memcmp(in, zero, PAGE_SIZE));
		KEXPECT(bsg_kt_close(&ino, fd));
	}
	KEXPECT(q->rq.allocated[0] + q->rq.allocated[1] == 0);
	bsg_unregister_queue(q);
	ktest_drop_file_space(mm, sf);
	blk_cleanup_queue(q);
}

// A 32-bit program's SG_IO on a bsg node takes and gives back the whole
// version-4 header.
KTEST_THREADED(bsg_sg_io_of_a_32_bit_program)
{
	spin_lock_init(&bsg_kt_lock);
	blkdev_queue *q = blk_init_queue(bsg_kt_request_fn, &bsg_kt_lock);
	KEXPECT(q);
	if (!q)
		return;
	queue_flag_set_unlocked(QUEUE_FLAG_BIDI, q);
	file *sf = nullptr;
	unsigned long a = 0;
	mm_struct *mm = ktest_file_space("kt-bsg-compat", 3 * PAGE_SIZE, 0x10000000, &sf, &a);
	KEXPECT(mm && a == 0x10000000);
	if (!mm || a != 0x10000000 || bsg_register_queue(q, nullptr, "ktbsg-compat", nullptr)) {
		if (mm)
			ktest_drop_file_space(mm, sf);
		blk_cleanup_queue(q);
		return;
	}
	static inode ino;
	static file f;
	int fd = bsg_kt_open(q, &ino, &f);
	KEXPECT(fd >= 0);
	if (fd >= 0) {
		KEXPECT(bsg_kt_user_bidi(a, PAGE_SIZE));
		KEXPECT(compat_sys_ioctl((unsigned)fd, SG_IO, (unsigned)a) == 0);
		sg_io_v4 h;
		KEXPECT(copy_from_user(&h, (void *)a, sizeof(h)) == 0);
		KEXPECT(h.guard == 'Q' && h.usr_ptr == 7 && h.dout_xfer_len == PAGE_SIZE && !h.info);
		KEXPECT(h.dout_resid == 0 && h.din_resid == (int)BSG_KT_IN_RESID);
		static u8 in[PAGE_SIZE], out[PAGE_SIZE];
		KEXPECT(copy_from_user(in, (void *)(a + PAGE_SIZE), PAGE_SIZE) == 0);
		KEXPECT(copy_from_user(out, (void *)(a + 2 * PAGE_SIZE), PAGE_SIZE) == 0);
		KEXPECT(!memcmp(in, out, PAGE_SIZE));
		int depth = 0;
		KEXPECT(copy_to_user((void *)(a + 1024), &depth, sizeof(depth)) == 0);
		KEXPECT(compat_sys_ioctl((unsigned)fd, SG_GET_COMMAND_Q, (unsigned)(a + 1024)) == 0);
		KEXPECT(copy_from_user(&depth, (void *)(a + 1024), sizeof(depth)) == 0 && depth == 64);
		KEXPECT(bsg_kt_close(&ino, fd));
	}
	KEXPECT(q->rq.allocated[0] + q->rq.allocated[1] == 0);
	bsg_unregister_queue(q);
	ktest_drop_file_space(mm, sf);
	blk_cleanup_queue(q);
}
