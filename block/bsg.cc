// SCSI generic nodes over request queues (/dev/bsg/<name>): version-4
// headers sent synchronously with SG_IO, or written in batches, run in the
// background and read back when done. Every command passes the filter.
#include "vorix/bio.h"
#include "vorix/blkdev.h"
#include "vorix/bsg_abi.h"
#include "vorix/capability.h"
#include "vorix/cdev.h"
#include "vorix/compat.h"
#include "vorix/device.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/fs.h"
#include "vorix/idr.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/list.h"
#include "vorix/mutex.h"
#include "vorix/poll.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/scsi_ioctl.h"
#include "vorix/slab.h"
#include "vorix/smp_lock.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "vorix/wait.h"

// Lets user programs send SCSI commands to a request queue through a character device. bsg_map_hdr
// turns a header into a request with the user's pages mapped, and blk_complete_sgv4_hdr_rq writes
// the outcome into the header and undoes the mapping. SG_IO does both around a wait; bsg_write
// starts commands that bsg_rq_end_io moves from busy_list to done_list, where bsg_read collects
// them. Opens of one node share a bsg_device, and the last close waits for what is still running.
// bsg_init must have made the class before bsg_register_queue creates any node.
#define BSG_MAX_DEVS 32768
#define BSG_DEFAULT_CMDS 64
#define BSG_SENSE_LEN 96

// Covers the minor numbers, the device list and the open counts, so an open does not find a
// half-registered queue or a device being taken off the list.
static DEFINE_MUTEX(bsg_mutex);

namespace {
struct bsg_device {
	blkdev_queue *queue;	/* with minor and name: set by the first open, before the device is listed */
	// Taken with interrupts off, since a request's completion, and with it bsg_rq_end_io, may run
	// in interrupt context.
	spinlock_t lock;
	list_head busy_list __guarded_by(lock);
	list_head done_list __guarded_by(lock);
	list_head dev_list __guarded_by(bsg_mutex);	/* in bsg_device_list */
	int ref_count __guarded_by(bsg_mutex);
	int minor;
	// Counts a command from bsg_alloc_command to bsg_free_command, so finished but unread ones
	// still use up max_queue, and done_cmds is at most this.
	int queued_cmds __guarded_by(lock);
	int done_cmds __guarded_by(lock);
	wait_queue_head_t wq_done;
	wait_queue_head_t wq_free;
	char name[20];
	int max_queue __guarded_by(lock);
	bool blocking;	/* the last open's O_NONBLOCK; a flag read as it is */
};

// Counts for the waits on wq_done, which look again after each wake-up:
// a command's end changes them under the lock before it wakes the queue.
static int done_cmds_snapshot(const bsg_device *bd) __no_lock_analysis { return READ_ONCE(bd->done_cmds); }
static int queued_cmds_snapshot(const bsg_device *bd) __no_lock_analysis { return READ_ONCE(bd->queued_cmds); }
// The done count of a closed device none of whose commands is still out.
static int &done_cmds_drained(bsg_device *bd) __no_lock_analysis { return bd->done_cmds; }
// The queue limit of a device being made, not yet listed.
static int &new_bd_max_queue(bsg_device *bd) __no_lock_analysis { return bd->max_queue; }

struct bsg_command {
	bsg_device *bd;
	list_head list;
	request *rq;
	// Saved before the request runs, because completion can move rq->bio on while unmapping needs
	// the start of the chain.
	bio *b;
	bio *bidi_bio;	/* the read half's data */
	int err;
	sg_io_v4 hdr;
	u8 sense[BSG_SENSE_LEN];
};
}

static kmem_cache *bsg_cmd_cachep;
static DEFINE_IDR(bsg_minor_idr);
static LIST_HEAD(bsg_device_list);
static class_ *bsg_class;
static int bsg_major;
static cdev bsg_cdev;

static unsigned long bsg_timeout(blkdev_queue *q, u32 ms)
{
	// Zero falls through: 0 ms takes the queue's sg_timeout and, if that is 0 too, the default.
	// Short non-zero times are raised to the minimum.
	unsigned long t = msecs_to_jiffies(ms);
	if (!t)
		t = q->sg_timeout;
	if (!t)
		t = BLK_DEFAULT_SG_TIMEOUT;
	return t < BLK_MIN_SG_TIMEOUT ? BLK_MIN_SG_TIMEOUT : t;
}

static void bsg_free_cdb(request *rq)
{
	// Only a long command has its own buffer. The pointer goes back to the inline bytes, so the
	// request keeps no freed address when it is put.
	if (rq->cmd != rq->cmd_inline)
		kfree(rq->cmd);
	rq->cmd = rq->cmd_inline;
}

// A request for the header, or an error pointer.
static request *bsg_map_hdr(blkdev_queue *q, sg_io_v4 *hdr, unsigned mode, u8 *sense)
{
	if (hdr->guard != 'Q' || hdr->protocol != BSG_PROTOCOL_SCSI ||
	    (hdr->subprotocol != BSG_SUB_PROTOCOL_SCSI_CMD && hdr->subprotocol != BSG_SUB_PROTOCOL_SCSI_TRANSPORT))
		return ERR_PTR(-EINVAL);
	if (!hdr->request_len)
		return ERR_PTR(-EINVAL);
	// The output length alone picks the direction: with only input, or no data at all, the request
	// is a READ. With both lengths the main request is the write and a second READ request hangs
	// on it.
	bool writing = hdr->dout_xfer_len != 0;
	request *rq = blk_get_request(q, writing ? WRITE : READ, GFP_KERNEL);
	if (!rq)
		return ERR_PTR(-ENOMEM);
	request *next_rq = nullptr;
	// err is set ahead of the steps that can fail, so a jump to fail returns the reason of the
	// step that did.
	int err = -ENOMEM;
	rq->cmd = rq->cmd_inline;
	memset(rq->cmd, 0, sizeof(rq->cmd_inline));
	// A command longer than the request's own bytes gets a buffer of its own.
	if (hdr->request_len > sizeof(rq->cmd_inline)) {
		rq->cmd = (unsigned char *)kzalloc(hdr->request_len, GFP_KERNEL | __GFP_NOWARN);
		if (!rq->cmd) {
			rq->cmd = rq->cmd_inline;
			goto fail;
		}
	}
	err = -EFAULT;
	if (copy_from_user(rq->cmd, (const void *)(uintptr_t)hdr->request, hdr->request_len))
		goto fail;
	err = -EPERM;
	// SCSI commands go through the filter, which is told whether the file is open for writing; the
	// transport subprotocol has no filter here and needs CAP_SYS_RAWIO.
	if (hdr->subprotocol == BSG_SUB_PROTOCOL_SCSI_CMD) {
		if (blk_verify_command(rq->cmd, (mode & FMODE_WRITE) != 0, capable(CAP_SYS_RAWIO)))
			goto fail;
	} else if (!capable(CAP_SYS_RAWIO)) {
		goto fail;
	}
	rq->cmd_len = (unsigned short)hdr->request_len;
	rq->cmd_type = REQ_TYPE_BLOCK_PC;
	rq->timeout = (unsigned int)bsg_timeout(q, hdr->timeout);
	if (writing && hdr->din_xfer_len) {
		// Both directions at once need a queue that takes them.
		err = -EOPNOTSUPP;
		if (!blk_queue_flag(q, QUEUE_FLAG_BIDI))
			goto fail;
		next_rq = blk_get_request(q, READ, GFP_KERNEL);
		if (!next_rq) {
			err = -ENOMEM;
			goto fail;
		}
		rq->next_rq = next_rq;
		next_rq->cmd_type = rq->cmd_type;
		err = blk_rq_map_user(q, next_rq, nullptr, (void *)(uintptr_t)hdr->din_xferp, hdr->din_xfer_len,
				      GFP_KERNEL);
		if (err)
			goto fail;
	}
	{
		u64 ptr = writing ? hdr->dout_xferp : hdr->din_xferp;
		u32 len = writing ? hdr->dout_xfer_len : hdr->din_xfer_len;
		if (len) {
			// max_hw_sectors counts units of 512 bytes: 1024 allow 524288 bytes. The cast keeps
			// the shift from overflowing 32 bits.
			if (len > (u64)q->limits.max_hw_sectors << 9) {
				err = -EINVAL;
				goto fail;
			}
			err = blk_rq_map_user(q, rq, nullptr, (void *)(uintptr_t)ptr, len, GFP_KERNEL);
			if (err)
				goto fail;
		}
	}
	// Only the pointer is kept, so the buffer must outlive the run: it lies in the bsg_command, or
	// on the stack of the SG_IO path, which waits for the end.
	rq->sense = sense;
	rq->sense_len = 0;
	return rq;
fail:
	bsg_free_cdb(rq);
	// The pair is separated before either half is put. The read half may be mapped although the
	// main request is not, so it is undone through its own bio.
	rq->next_rq = nullptr;
	blk_put_request(rq);
	if (next_rq) {
		// The read half never ran: its bounce copies give their pool
		// pages back, unread, before the caller's pages are let go.
		for (bio *b = next_rq->bio; b; b = b->next)
			if (bio_flagged(b, BIO_BOUNCED))
				bio_endio(b, err);
		if (next_rq->bio)
			(void)blk_rq_unmap_user(next_rq->bio);
		next_rq->bio = next_rq->bio_tail = nullptr;
		blk_put_request(next_rq);
	}
	return ERR_PTR(err);
}

// The header's results; the request is put and its user mapping undone.
static int blk_complete_sgv4_hdr_rq(request *rq, sg_io_v4 *hdr, bio *b, bio *bidi_bio)
{
	int ret = 0;
	// One word carries several results: errors of 0x00070002 gives device status 2, transport
	// status 7 and driver status 0, and info becomes 1.
	hdr->device_status = rq->errors & 0xff;
	hdr->transport_status = (rq->errors >> 16) & 0xff;
	hdr->driver_status = (rq->errors >> 24) & 0xff;
	hdr->info = hdr->device_status || hdr->transport_status || hdr->driver_status ? 1 : 0;
	hdr->response_len = 0;
	if (rq->sense_len && hdr->response) {
		// The shorter length counts: 18 bytes of sense with room for 32 give a response_len of 18.
		// A failed copy leaves it at 0.
		u32 len = hdr->max_response_len < rq->sense_len ? hdr->max_response_len : rq->sense_len;
		if (copy_to_user((void *)(uintptr_t)hdr->response, rq->sense, len))
			ret = -EFAULT;
		else
			hdr->response_len = len;
	}
	int r3 = 0;
	if (request *next_rq = rq->next_rq) {
		hdr->dout_resid = (int)rq->resid_len;
		hdr->din_resid = (int)next_rq->resid_len;
		if (bidi_bio)
			r3 = blk_rq_unmap_user(bidi_bio);
		rq->next_rq = nullptr;
		blk_put_request(next_rq);
	} else if (rq_data_dir(rq) == READ) {
		hdr->din_resid = (int)rq->resid_len;
	} else {
		hdr->dout_resid = (int)rq->resid_len;
	}
	// The first failure is the one returned: copying the sense, then a negative errors value, then
	// unmapping the main data, then the read half. The cleanup goes on regardless.
	if (!ret && rq->errors < 0)
		ret = rq->errors;
	int r2 = b ? blk_rq_unmap_user(b) : 0;
	if (!ret)
		ret = r2 ? r2 : r3;
	rq->sense = nullptr;
	bsg_free_cdb(rq);
	blk_put_request(rq);
	return ret;
}

static void bsg_rq_end_io(request *rq, int)
{
	auto *bc = (bsg_command *)rq->end_io_data;
	bsg_device *bd = bc->bd;
	unsigned long flags;
	bc->hdr.duration = jiffies_to_msecs(jiffies - bc->hdr.duration);
	spin_lock_irqsave(&bd->lock, flags);
	// The move and the count happen under one hold of the lock, so a reader who finds done_cmds
	// raised also finds the entry on done_list.
	list_move_tail(&bc->list, &bd->done_list);
	bd->done_cmds++;
	spin_unlock_irqrestore(&bd->lock, flags);
	wake_up(&bd->wq_done);
}

static void bsg_free_command(bsg_command *bc)
{
	bsg_device *bd = bc->bd;
	kmem_cache_free(bsg_cmd_cachep, bc);
	unsigned long flags;
	spin_lock_irqsave(&bd->lock, flags);
	bd->queued_cmds--;
	spin_unlock_irqrestore(&bd->lock, flags);
	wake_up(&bd->wq_free);
}

static bsg_command *bsg_alloc_command(bsg_device *bd)
{
	unsigned long flags;
	spin_lock_irqsave(&bd->lock, flags);
	// The slot is claimed before the allocation, which may sleep, so that parallel writers cannot
	// pass max_queue together; a failed allocation gives it back. A full queue is refused at once,
	// not waited for.
	if (bd->queued_cmds >= bd->max_queue) {
		spin_unlock_irqrestore(&bd->lock, flags);
		return ERR_PTR(-EINVAL);
	}
	bd->queued_cmds++;
	spin_unlock_irqrestore(&bd->lock, flags);
	auto *bc = (bsg_command *)kmem_cache_zalloc(bsg_cmd_cachep, GFP_KERNEL);
	if (!bc) {
		spin_lock_irqsave(&bd->lock, flags);
		bd->queued_cmds--;
		spin_unlock_irqrestore(&bd->lock, flags);
		return ERR_PTR(-ENOMEM);
	}
	bc->bd = bd;
	INIT_LIST_HEAD(&bc->list);
	return bc;
}

// Once some headers are done, these errors give way to the byte count; another error is returned
// in its place.
static bool bsg_partial_ok(int err) { return !err || err == -ENOSPC || err == -ENODATA || err == -EAGAIN; }

static void bsg_set_block(bsg_device *bd, file *f) { bd->blocking = !(file_flags_hint(f) & O_NONBLOCK); }

static ssize_t bsg_write(file *f, const char *buf, size_t count, loff_t *ppos)
{
	auto *bd = (bsg_device *)f->private_data;
	bsg_set_block(bd, f);
	if (count % sizeof(sg_io_v4))
		return -EINVAL;
	size_t done = 0;
	int err = 0;
	while (done < count) {
		bsg_command *bc = bsg_alloc_command(bd);
		if (IS_ERR(bc)) {
			err = (int)PTR_ERR(bc);
			break;
		}
		if (copy_from_user(&bc->hdr, buf + done, sizeof(sg_io_v4))) {
			bsg_free_command(bc);
			err = -EFAULT;
			break;
		}
		request *rq = bsg_map_hdr(bd->queue, &bc->hdr, file_mode_hint(f), bc->sense);
		if (IS_ERR(rq)) {
			bsg_free_command(bc);
			err = (int)PTR_ERR(rq);
			break;
		}
		bc->rq = rq;
		bc->b = rq->bio;
		bc->bidi_bio = rq->next_rq ? rq->next_rq->bio : nullptr;
		bc->hdr.duration = (u32)jiffies;
		unsigned long flags;
		spin_lock_irqsave(&bd->lock, flags);
		// The command must be on a list before it is started, as bsg_rq_end_io moves it to
		// done_list and may run before the call below returns.
		list_add_tail(&bc->list, &bd->busy_list);
		spin_unlock_irqrestore(&bd->lock, flags);
		rq->end_io_data = bc;
		blk_execute_rq_nowait(bd->queue, nullptr, rq, !(bc->hdr.flags & BSG_FLAG_Q_AT_TAIL), bsg_rq_end_io);
		done += sizeof(sg_io_v4);
	}
	*ppos = (loff_t)done;
	if (done && bsg_partial_ok(err))
		return (ssize_t)done;
	return err;
}

static bsg_command *bsg_get_done_cmd(bsg_device *bd, int *err)
{
	// Loops because another reader may take the finished command between the wake-up and the lock;
	// this one then finds the list empty and waits again.
	for (;;) {
		unsigned long flags;
		spin_lock_irqsave(&bd->lock, flags);
		if (!list_empty(&bd->done_list)) {
			auto *bc = list_first_entry(&bd->done_list, bsg_command, list);
			list_del(&bc->list);
			bd->done_cmds--;
			spin_unlock_irqrestore(&bd->lock, flags);
			return bc;
		}
		spin_unlock_irqrestore(&bd->lock, flags);
		if (!bd->blocking) {
			*err = -EAGAIN;
			return nullptr;
		}
		if (wait_event_interruptible(bd->wq_done, done_cmds_snapshot(bd) != 0)) {
			*err = -ERESTARTSYS;
			return nullptr;
		}
	}
}

static ssize_t bsg_read(file *f, char *buf, size_t count, loff_t *ppos)
{
	auto *bd = (bsg_device *)f->private_data;
	bsg_set_block(bd, f);
	if (count % sizeof(sg_io_v4))
		return -EINVAL;
	size_t done = 0;
	int err = 0;
	while (done < count) {
		bsg_command *bc = bsg_get_done_cmd(bd, &err);
		if (!bc)
			break;
		err = blk_complete_sgv4_hdr_rq(bc->rq, &bc->hdr, bc->b, bc->bidi_bio);
		if (copy_to_user(buf + done, &bc->hdr, sizeof(sg_io_v4)))
			err = -EFAULT;
		// The command goes whether or not the header reached the user, so a result cannot be read
		// a second time.
		bsg_free_command(bc);
		if (err)
			break;
		done += sizeof(sg_io_v4);
	}
	*ppos = (loff_t)done;
	if (done && bsg_partial_ok(err))
		return (ssize_t)done;
	return err;
}

static unsigned int bsg_poll(file *f, poll_table_struct *wait)
{
	auto *bd = (bsg_device *)f->private_data;
	// Registers on both wait queues before looking at the state, so a change just after the look
	// still wakes the poller.
	poll_wait(f, &bd->wq_done, wait);
	poll_wait(f, &bd->wq_free, wait);
	unsigned int mask = 0;
	unsigned long flags;
	spin_lock_irqsave(&bd->lock, flags);
	if (!list_empty(&bd->done_list))
		mask |= POLLIN | POLLRDNORM;
	if (bd->queued_cmds < bd->max_queue)
		mask |= POLLOUT;
	spin_unlock_irqrestore(&bd->lock, flags);
	return mask;
}

static long bsg_ioctl(file *f, unsigned int cmd, unsigned long arg)
{
	auto *bd = (bsg_device *)f->private_data;
	void *uarg = (void *)arg;
	switch (cmd) {
	case SG_GET_COMMAND_Q:
		return copy_to_user(uarg, &bd->max_queue, sizeof(int)) ? -EFAULT : 0;
	case SG_SET_COMMAND_Q: {
		int q;
		if (copy_from_user(&q, uarg, sizeof(q)))
			return -EFAULT;
		if (q < 1)
			return -EINVAL;
		unsigned long flags;
		spin_lock_irqsave(&bd->lock, flags);
		// A limit below the number already queued cancels nothing; new commands are refused until
		// enough results have been read.
		bd->max_queue = q;
		spin_unlock_irqrestore(&bd->lock, flags);
		return 0;
	}
	case SG_GET_VERSION_NUM:
	case SCSI_IOCTL_GET_IDLUN:
	case SCSI_IOCTL_GET_BUS_NUMBER:
	case SG_SET_TIMEOUT:
	case SG_GET_TIMEOUT:
	case SG_GET_RESERVED_SIZE:
	case SG_SET_RESERVED_SIZE:
	case SG_EMULATED_HOST:
	case SCSI_IOCTL_SEND_COMMAND:
		return scsi_cmd_ioctl(bd->queue, nullptr, file_mode_hint(f), cmd, uarg);
	case SG_IO: {
		sg_io_v4 hdr;
		// SG_IO uses neither the device's lists nor its limit. It waits for the command to end,
		// which is why the header and sense can live on this stack.
		u8 sense[BSG_SENSE_LEN] = {};
		if (copy_from_user(&hdr, uarg, sizeof(hdr)))
			return -EFAULT;
		request *rq = bsg_map_hdr(bd->queue, &hdr, file_mode_hint(f), sense);
		if (IS_ERR(rq))
			return PTR_ERR(rq);
		bio *b = rq->bio, *bidi_bio = rq->next_rq ? rq->next_rq->bio : nullptr;
		unsigned long start = jiffies;
		(void)blk_execute_rq(bd->queue, nullptr, rq, !(hdr.flags & BSG_FLAG_Q_AT_TAIL));
		hdr.duration = jiffies_to_msecs(jiffies - start);
		int ret = blk_complete_sgv4_hdr_rq(rq, &hdr, b, bidi_bio);
		// The header goes back even when ret holds an error, so the caller can still read the
		// status fields.
		if (copy_to_user(uarg, &hdr, sizeof(hdr)))
			return -EFAULT;
		return ret;
	}
	}
	return -ENOTTY;
}

// Every record these commands take has one layout for 32 and 64 bits; the
// general translation of SG_IO would read a version-4 header as the older,
// shorter one.
static long bsg_compat_ioctl(file *f, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case SG_GET_COMMAND_Q:
	case SG_SET_COMMAND_Q:
	case SG_GET_VERSION_NUM:
	case SCSI_IOCTL_GET_IDLUN:
	case SCSI_IOCTL_GET_BUS_NUMBER:
	case SG_SET_TIMEOUT:
	case SG_GET_TIMEOUT:
	case SG_GET_RESERVED_SIZE:
	case SG_SET_RESERVED_SIZE:
	case SG_EMULATED_HOST:
	case SCSI_IOCTL_SEND_COMMAND:
	case SG_IO:
		return bsg_ioctl(f, cmd, (unsigned long)compat_ptr((compat_uptr_t)arg));
	}
	return -ENOIOCTLCMD;
}

static void bsg_kref_release(kref *k)
{
	auto *bcd = container_of(k, bsg_class_device, ref);
	device *parent = bcd->parent;
	if (bcd->release)
		bcd->release(parent);
	put_device(parent);
}

static void bsg_put_bcd(bsg_class_device *bcd) { kref_put(&bcd->ref, bsg_kref_release); }

static int bsg_open(inode *ino, file *f)
{
	lock_kernel();
	mutex_lock(&bsg_mutex);
	int minor = (int)iminor(ino);
	auto *bcd = (bsg_class_device *)idr_find(&bsg_minor_idr, minor);
	if (!bcd) {
		mutex_unlock(&bsg_mutex);
		unlock_kernel();
		return -ENODEV;
	}
	// A successful open keeps this reference until its bsg_release, and a failed one returns it
	// below. The queue reference, by contrast, is taken once per bsg_device.
	kref_get(&bcd->ref);
	bsg_device *bd = nullptr, *it;
	list_for_each_entry(it, &bsg_device_list, dev_list) {
		// The minor alone is not enough: a device still open after its queue was unregistered
		// keeps its old minor, which a new queue may have been given since.
		if (it->minor == minor && it->queue == bcd->queue) {
			bd = it;
			break;
		}
	}
	int err = 0;
	if (bd) {
		bd->ref_count++;
	} else if (blk_get_queue(bcd->queue)) {
		err = -ENXIO;
	} else if (!(bd = (bsg_device *)kzalloc(sizeof(bsg_device), GFP_KERNEL))) {
		blk_put_queue(bcd->queue);
		err = -ENOMEM;
	} else {
		bd->queue = bcd->queue;
		spin_lock_init(&bd->lock);
		INIT_LIST_HEAD(&bd->busy_list);
		INIT_LIST_HEAD(&bd->done_list);
		init_waitqueue_head(&bd->wq_done);
		init_waitqueue_head(&bd->wq_free);
		new_bd_max_queue(bd) = BSG_DEFAULT_CMDS;
		bd->minor = minor;
		bd->ref_count = 1;
		bsg_set_block(bd, f);
		strncpy(bd->name, dev_name(bcd->class_dev), sizeof(bd->name) - 1);
		list_add(&bd->dev_list, &bsg_device_list);
	}
	if (err)
		bsg_put_bcd(bcd);
	mutex_unlock(&bsg_mutex);
	unlock_kernel();
	if (!err)
		f->private_data = bd;
	return err;
}

static int bsg_release(inode *, file *f)
{
	auto *bd = (bsg_device *)f->private_data;
	f->private_data = nullptr;
	mutex_lock(&bsg_mutex);
	// The queue's own record: once its device went, the minor may be
	// another queue's.
	bsg_class_device *bcd = &bd->queue->bsg_dev;
	if (--bd->ref_count) {
		mutex_unlock(&bsg_mutex);
		bsg_put_bcd(bcd);
		return 0;
	}
	// Off the list before the wait below, so an open from now on makes a fresh device instead of
	// joining this one.
	list_del(&bd->dev_list);
	mutex_unlock(&bsg_mutex);
	bd->blocking = true;
	// Every command still out is waited for and its result dropped.
	int ret = 0;
	// Equal counts mean that nothing is still running: with 3 queued and 1 done, this waits for
	// the other 2.
	wait_event(bd->wq_done, done_cmds_snapshot(bd) == queued_cmds_snapshot(bd));
	while (!list_empty(&bd->done_list)) {
		auto *bc = list_first_entry(&bd->done_list, bsg_command, list);
		list_del(&bc->list);
		done_cmds_drained(bd)--;
		int r = blk_complete_sgv4_hdr_rq(bc->rq, &bc->hdr, bc->b, bc->bidi_bio);
		if (!ret)
			ret = r;
		bsg_free_command(bc);
	}
	blkdev_queue *q = bd->queue;
	kfree(bd);
	// The record lies inside the queue, so its reference is dropped before the queue's, which
	// could be the last one.
	bsg_put_bcd(bcd);
	blk_put_queue(q);
	return ret;
}

static const file_operations bsg_fops = {
	.read = bsg_read,
	.write = bsg_write,
	.poll = bsg_poll,
	.unlocked_ioctl = bsg_ioctl,
	.compat_ioctl = bsg_compat_ioctl,
	.open = bsg_open,
	.release = bsg_release,
};

extern "C" int bsg_register_queue(blkdev_queue *q, device *parent, const char *name, void (*release)(device *))
{
	// Success without a node: a queue without request_fn gets none, and without the class from
	// bsg_init a disk can still be registered.
	if (!q->request_fn || !bsg_class)
		return 0;
	bsg_class_device *bcd = &q->bsg_dev;
	mutex_lock(&bsg_mutex);
	memset(bcd, 0, sizeof(*bcd));
	int minor = 0, ret;
	if (!idr_pre_get(&bsg_minor_idr, GFP_KERNEL)) {
		ret = -ENOMEM;
		goto unlock;
	}
	// From here the minor leads to a record that is not filled in yet; bsg_open needs the mutex
	// held here, so it does not see that state.
	ret = idr_get_new(&bsg_minor_idr, bcd, &minor);
	if (ret < 0)
		goto unlock;
	if (minor >= BSG_MAX_DEVS) {
		printk(KERN_ERR "bsg: too many bsg devices\n");
		ret = -EINVAL;
		goto remove_idr;
	}
	bcd->minor = minor;
	bcd->queue = q;
	bcd->parent = get_device(parent);
	bcd->release = release;
	kref_init(&bcd->ref);
	{
		device *class_dev = device_create(bsg_class, parent, MKDEV(bsg_major, minor), nullptr, "%s",
						  name ? name : dev_name(parent));
		if (IS_ERR(class_dev)) {
			ret = (int)PTR_ERR(class_dev);
			put_device(parent);
			goto remove_idr;
		}
		bcd->class_dev = class_dev;
	}
	if (q->kobj.sd) {
		ret = sysfs_create_link(&q->kobj, &bcd->class_dev->kobj, "bsg");
		if (ret) {
			device_unregister(bcd->class_dev);
			// Null again, so that bsg_unregister_queue, which tests this field, does nothing after
			// a failed registration.
			bcd->class_dev = nullptr;
			put_device(parent);
			goto remove_idr;
		}
	}
	mutex_unlock(&bsg_mutex);
	return 0;
remove_idr:
	idr_remove(&bsg_minor_idr, minor);
unlock:
	mutex_unlock(&bsg_mutex);
	return ret;
}

extern "C" void bsg_unregister_queue(blkdev_queue *q)
{
	bsg_class_device *bcd = &q->bsg_dev;
	if (!bcd->class_dev)
		return;
	mutex_lock(&bsg_mutex);
	idr_remove(&bsg_minor_idr, bcd->minor);
	if (q->kobj.sd)
		sysfs_remove_link(&q->kobj, "bsg");
	device_unregister(bcd->class_dev);
	bcd->class_dev = nullptr;
	mutex_unlock(&bsg_mutex);
	// Gives back only the registration's reference. Open files hold their own, so the release hook
	// may run as late as the last close.
	bsg_put_bcd(bcd);
}

static char *bsg_devnode(device *dev, umode_t *) { return kasprintf(GFP_KERNEL, "bsg/%s", dev_name(dev)); }

static int __init bsg_init(void)
{
	bsg_cmd_cachep = kmem_cache_create("bsg_cmd", sizeof(bsg_command), 0, 0, nullptr);
	if (!bsg_cmd_cachep) {
		printk(KERN_ERR "bsg: failed creating slab cache\n");
		return -ENOMEM;
	}
	int ret;
	dev_t devid;
	bsg_class = class_create(nullptr, "bsg");
	if (IS_ERR_OR_NULL(bsg_class)) {
		ret = bsg_class ? (int)PTR_ERR(bsg_class) : -ENOMEM;
		// bsg_register_queue tests for null only, so an error pointer must not stay here.
		bsg_class = nullptr;
		goto destroy_cache;
	}
	bsg_class->devnode = bsg_devnode;
	ret = alloc_chrdev_region(&devid, 0, BSG_MAX_DEVS, "bsg");
	if (ret)
		goto destroy;
	bsg_major = (int)MAJOR(devid);
	cdev_init(&bsg_cdev, &bsg_fops);
	ret = cdev_add(&bsg_cdev, MKDEV(bsg_major, 0), BSG_MAX_DEVS);
	if (ret)
		goto unregister;
	printk(KERN_INFO "Block layer SCSI generic (bsg) driver version 0.4 loaded (major %d)\n", bsg_major);
	return 0;
// The labels fall through and undo the finished steps in reverse order.
unregister:
	unregister_chrdev_region(MKDEV(bsg_major, 0), BSG_MAX_DEVS);
destroy:
	class_destroy(bsg_class);
	bsg_class = nullptr;
destroy_cache:
	kmem_cache_destroy(bsg_cmd_cachep);
	bsg_cmd_cachep = nullptr;
	return ret;
}
device_initcall(bsg_init);
