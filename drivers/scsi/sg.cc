// The SCSI generic driver: /dev/sgN for every SCSI device, through which a
// program sends any command with the old or the new header, or SG_IO.
#include "vorix/capability.h"
#include "vorix/cdev.h"
#include "vorix/device.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/gfp.h"
#include "vorix/idr.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/mm.h"
#include "vorix/moduleparam.h"
#include "vorix/mutex.h"
#include "vorix/pagemap.h"
#include "vorix/poll.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_eh.h"
#include "vorix/scsi_host.h"
#include "vorix/scsi_ioctl.h"
#include "vorix/seq_file.h"
#include "vorix/sg_abi.h"
#include "vorix/signal_abi.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "vorix/wait.h"
#include "drivers/scsi/scsi_priv.h"
#include "drivers/scsi/sg_filter.h"
#include "drivers/scsi/scsi_sgpool.h"

// Traces, shown while the time-out field of scsi_logging_level is above
// the level given.
#define SG_TRACE(level, ...)                                      \
	do {                                                      \
		if (scsi_log_level(SCSI_LOG_TIMEOUT) > (level))   \
			printk(__VA_ARGS__);                      \
	} while (0)

// The minors' table and each device's count of holders.
static DEFINE_SPINLOCK(sg_index_lock);
// A device's open files and its exclusive and detached states.
static DEFINE_MUTEX(sg_open_mutex);

namespace {
struct Sg_fd;

struct Sg_device {
	scsi_device *device;
	wait_queue_head_t excl_wait;
	int sg_tablesize;
	u32 index;
	list_head open_files __guarded_by(sg_open_mutex);
	u8 detached __guarded_by(sg_open_mutex);
	u8 excl __guarded_by(sg_open_mutex);
	s8 debug_level;
	struct device *cls;
	int dev_refs __guarded_by(sg_index_lock);
};

struct Sg_buffer {
	void *buf;
	u32 bufflen;
	u8 opcode;
	u8 whole_pages;		/* a block of its own pages (the reserve), else a heap block */
};

struct Sg_request {
	Sg_request *next;
	Sg_fd *parentfp;
	Sg_buffer data;
	sg_io_hdr header;
	u8 sense[SCSI_SENSE_BUFFERSIZE];
	u8 res_used;
	u8 mmap_io;		/* the data stays in the mapped reserve buffer */
	page **dio_pages;	/* direct I/O: the caller's pinned pages, the data in place */
	int dio_nr;
	u8 orphan;
	u8 sg_io_owned;
	u8 done;		/* 0 in flight, 1 waiting to be read, 2 being read */
	s32 v2_reply_len;
	unsigned long issued;
};

struct Sg_fd {
	list_head sfd_siblings __guarded_by(sg_open_mutex);	/* on parentdp's open_files */
	Sg_device *parentdp;		/* set by the open, before the file is on open_files */
	wait_queue_head_t read_wait;
	spinlock_t rq_list_lock;
	// timeout down to keep_orphan and low_dma: the open file's settings,
	// one word each, set by its own ioctls and read by its own calls.
	int timeout;		/* jiffies */
	int timeout_user;	/* 1/100 s */
	Sg_buffer reserve;	/* changed under rq_list_lock while no request holds it and it is
				   unmapped; a claim or a mapping keeps it as it is */
	Sg_request *headrp __guarded_by(rq_list_lock);
	// A free slot (no parentfp) is claimed under rq_list_lock; a claimed
	// one is its request's until sg_remove_request gives it back.
	Sg_request req_arr[SG_MAX_QUEUE];
	u8 force_packid;
	u8 cmd_q;
	s8 next_cmd_len;
	u8 keep_orphan;
	u8 low_dma;
	u8 closed;	/* set once by the release; a flag the others test */
	u8 mmap_called __guarded_by(rq_list_lock);	/* the reserve buffer is mapped: it is fixed */
	fasync_struct *async_qp;	/* under the fasync helpers' own lock */
	int refs __guarded_by(rq_list_lock);	/* the open plus one per request in flight */
};
}

static DEFINE_IDR(sg_index_idr);

// The device of a minor number; sg_index_lock held.
static Sg_device *sg_lookup_dev(int index) { return (Sg_device *)idr_find(&sg_index_idr, index); }
static class_ *sg_sysfs_class;
// The kernel.sg-big-buff sysctl shows it.
extern "C" int sg_big_buff;
int sg_big_buff = SG_DEF_RESERVED_SIZE;
static int def_reserved_size = -1;
static int sg_allow_dio;
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "sg."
// def_reserved_size: negative takes the built-in default at start-up.
module_param_named(def_reserved_size, def_reserved_size, int, 0644);
module_param_named(allow_dio, sg_allow_dio, int, 0644);
// The preferred size of one buffer block, never below a page. Buffers
// here are one block of their own length, so nothing is sized by it.
static int scatter_elem_sz = 32768;
module_param_named(scatter_elem_sz, scatter_elem_sz, int, 0644);

static void sg_normalize_elem_sz(void)
{
	if (READ_ONCE(scatter_elem_sz) < 4096)
		WRITE_ONCE(scatter_elem_sz, 4096);
}

// A look without sg_open_mutex: a detach after it is met by the midlayer
// refusing the command, or by the check under the mutex that follows.
static bool sg_detached(Sg_device *sdp) __no_lock_analysis { return READ_ONCE(sdp->detached); }

// The waits of an open, which checks again under sg_open_mutex.
static bool sg_may_open_excl(Sg_device *sdp) __no_lock_analysis
{
	return sg_detached(sdp) || (list_empty(&sdp->open_files) && !READ_ONCE(sdp->excl));
}
static bool sg_may_open_shared(Sg_device *sdp) __no_lock_analysis
{
	return sg_detached(sdp) || !READ_ONCE(sdp->excl);
}

static int sg_max_bytes(Sg_device *sdp) { return (int)sdp->device->max_sectors * 512; }

// The most pieces one request's data may come in: the queue's tighter limit.
static int sg_queue_segments(scsi_device *sdev)
{
	blkdev_queue *q = sdev->request_queue;
	if (!q)
		return sdev->host->sg_tablesize;
	const queue_limits &l = q->limits;
	return l.max_hw_segments < l.max_phys_segments ? l.max_hw_segments : l.max_phys_segments;
}

static void sg_device_put(Sg_device *sdp)
{
	unsigned long flags;
	spin_lock_irqsave(&sg_index_lock, flags);
	bool last = --sdp->dev_refs == 0;
	if (last)
		idr_remove(&sg_index_idr, (int)sdp->index);
	spin_unlock_irqrestore(&sg_index_lock, flags);
	if (last) {
		SG_TRACE(3, "sg_device_destroy: sg%u\n", sdp->index);
		scsi_device_put(sdp->device);
		kfree(sdp);
	}
}

static void sg_build_buffer(Sg_buffer *b, int req_size)
{
	sg_normalize_elem_sz();
	for (;;) {
		if (req_size < 4096)
			req_size = 4096;
		// Buffers come in whole sectors.
		req_size = (req_size + 511) & ~511;
		// Whole pages of their own: the buffer can be mapped into the caller.
		b->buf = alloc_pages_exact((size_t)req_size, GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN);
		if (b->buf) {
			b->bufflen = (u32)req_size;
			b->whole_pages = 1;
			return;
		}
		req_size >>= 1;
		if (req_size <= 2048) {
			b->bufflen = 0;
			return;
		}
	}
}

static void sg_build_reserve(Sg_fd *sfp, int req_size)
{
	SG_TRACE(4, "sg_build_reserve: req_size=%d\n", req_size);
	sg_build_buffer(&sfp->reserve, req_size);
}

// A buffer's one block goes back; a direct buffer is the caller's memory.
static void sg_remove_scat(Sg_buffer *schp)
{
	if (scsi_log_level(SCSI_LOG_TIMEOUT) > 4)
		printk("sg_remove_scat: k_use_sg=%d\n", schp->buf ? 1 : 0);
	if (schp->buf) {
		if (scsi_log_level(SCSI_LOG_TIMEOUT) > 5)
			printk("sg_remove_scat: k=%d, pg=0x%p\n", 0, schp->buf);
		if (schp->whole_pages)
			free_pages_exact(schp->buf, schp->bufflen);
		else
			kfree(schp->buf);
	}
	schp->buf = nullptr;
	schp->bufflen = 0;
	schp->whole_pages = 0;
}

static void sg_remove_reserve(Sg_fd *sfp) { sg_remove_scat(&sfp->reserve); }

static bool sg_res_in_use(Sg_fd *sfp) __requires(sfp->rq_list_lock)
{
	for (Sg_request *r = sfp->headrp; r; r = r->next)
		if (r->res_used)
			return true;
	return false;
}

// Gives srp the reserve buffer when it is large enough and no other
// request of the file holds it.
static bool sg_claim_reserve(Sg_fd *sfp, Sg_request *srp, u32 len)
{
	unsigned long flags;
	spin_lock_irqsave(&sfp->rq_list_lock, flags);
	bool ok = !sg_res_in_use(sfp) && len <= sfp->reserve.bufflen;
	if (ok)
		srp->res_used = 1;
	spin_unlock_irqrestore(&sfp->rq_list_lock, flags);
	return ok;
}

// The reference count of an open file not yet in the device's list.
static int &refs_unshared(Sg_fd *sfp) __no_lock_analysis { return sfp->refs; }

static Sg_request *sg_add_request(Sg_fd *sfp) __requires(sfp->rq_list_lock)
{
	Sg_request *rp = nullptr;
	if (!sfp->headrp) {
		rp = &sfp->req_arr[0];
	} else if (sfp->cmd_q) {
		for (auto &r : sfp->req_arr)
			if (!r.parentfp) {
				rp = &r;
				break;
			}
		if (!rp)
			return nullptr;
	} else {
		return nullptr;
	}
	memset(rp, 0, sizeof(*rp));
	rp->parentfp = sfp;
	if (sfp->headrp) {
		Sg_request *t = sfp->headrp;
		while (t->next)
			t = t->next;
		t->next = rp;
	} else {
		sfp->headrp = rp;
	}
	rp->issued = jiffies;
	return rp;
}

static void sg_remove_request(Sg_fd *sfp, Sg_request *srp) __requires(sfp->rq_list_lock)
{
	for (Sg_request **pp = &sfp->headrp; *pp; pp = &(*pp)->next)
		if (*pp == srp) {
			*pp = srp->next;
			break;
		}
	srp->parentfp = nullptr;
	srp->next = nullptr;
}

static void sg_remove_sfp(Sg_fd *sfp)
{
	Sg_device *sdp = sfp->parentdp;
	mutex_lock(&sg_open_mutex);
	list_del(&sfp->sfd_siblings);
	mutex_unlock(&sg_open_mutex);
	wake_up_all(&sdp->excl_wait);
	SG_TRACE(6, "sg_remove_sfp:    bufflen=%d, k_use_sg=%d\n", (int)sfp->reserve.bufflen,
		 sfp->reserve.buf ? 1 : 0);
	sg_remove_reserve(sfp);
	SG_TRACE(6, "sg_remove_sfp: sg%u, sfp=0x%p\n", sdp->index, sfp);
	kfree(sfp);
	scsi_device_put(sdp->device);
	sg_device_put(sdp);
}

static void sg_file_put(Sg_fd *sfp)
{
	unsigned long flags;
	spin_lock_irqsave(&sfp->rq_list_lock, flags);
	bool last = --sfp->refs == 0;
	spin_unlock_irqrestore(&sfp->rq_list_lock, flags);
	if (last)
		sg_remove_sfp(sfp);
}

static void sg_unpin_dio(Sg_request *srp, bool dirty)
{
	for (int i = 0; i < srp->dio_nr; i++) {
		if (dirty)
			(void)set_page_dirty_lock(srp->dio_pages[i]);
		put_page(srp->dio_pages[i]);
	}
	kfree(srp->dio_pages);
	srp->dio_pages = nullptr;
	srp->dio_nr = 0;
}

// The caller's pinned pages as the command's data table; false leaves the
// request as it was.
static bool sg_try_dio(Sg_fd *sfp, Sg_request *srp, dma_data_direction dir, u32 len)
{
	Sg_device *sdp = sfp->parentdp;
	sg_io_hdr *hp = &srp->header;
	blkdev_queue *q = sdp->device->request_queue;
	unsigned long uaddr = (unsigned long)hp->dxferp;
	unsigned int mask = q ? q->dma_alignment | q->dma_pad_mask : 511;
	if (!sg_allow_dio || !(hp->flags & SG_FLAG_DIRECT_IO) || dir == DMA_BIDIRECTIONAL || hp->iovec_count ||
	    sdp->device->host->hostt->unchecked_isa_dma || !uaddr || ((uaddr | len) & mask))
		return false;
	unsigned long first = uaddr >> PAGE_SHIFT, last = (uaddr + len - 1) >> PAGE_SHIFT;
	int nr = (int)(last - first + 1);
	if (nr > sdp->sg_tablesize)
		return false;
	auto **pages = (page **)kcalloc((size_t)nr, sizeof(page *), GFP_KERNEL);
	if (!pages)
		return false;
	int got = get_user_pages_fast(uaddr & PAGE_MASK, nr, dir == DMA_FROM_DEVICE, pages);
	if (got != nr) {
		for (int i = 0; i < got; i++)
			put_page(pages[i]);
		kfree(pages);
		return false;
	}
	srp->dio_pages = pages;
	srp->dio_nr = nr;
	srp->data.buf = nullptr;
	hp->info |= SG_INFO_DIRECT_IO;
	return true;
}

static void sg_finish_rem_req(Sg_request *srp)
{
	Sg_fd *sfp = srp->parentfp;
	SG_TRACE(4, "sg_finish_rem_req: res_used=%d\n", srp->res_used);
	if (srp->res_used)
		SG_TRACE(4, "sg_unlink_reserve: req->k_use_sg=%d\n", srp->data.buf ? 1 : 0);
	if (srp->dio_pages)
		// Both ways reads from the device into the pages too.
		sg_unpin_dio(srp, srp->header.dxfer_direction == SG_DXFER_FROM_DEV ||
					  srp->header.dxfer_direction == SG_DXFER_TO_FROM_DEV);
	else if (!srp->res_used)
		sg_remove_scat(&srp->data);
	srp->data.buf = nullptr;
	srp->res_used = 0;
	unsigned long flags;
	spin_lock_irqsave(&sfp->rq_list_lock, flags);
	sg_remove_request(sfp, srp);
	spin_unlock_irqrestore(&sfp->rq_list_lock, flags);
}

// Process context: the midlayer finished the command.
static void sg_cmd_done(scsi_cmnd *cmd)
{
	auto *srp = (Sg_request *)cmd->end_io_data;
	Sg_fd *sfp = srp->parentfp;
	Sg_device *sdp = sfp->parentdp;
	sg_io_hdr *hp = &srp->header;
	int result = cmd->result;
	if (sg_detached(sdp))
		printk(KERN_INFO "sg_rq_end_io: device detached\n");
	SG_TRACE(4, "sg_cmd_done: sg%u, pack_id=%d, res=0x%x\n", sdp->index, hp->pack_id, result);
	hp->resid = scsi_get_resid(cmd);
	unsigned long elapsed = jiffies - srp->issued;
	hp->duration = (u32)jiffies_to_msecs(elapsed);
	memcpy(srp->sense, cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE);
	scsi_free_sgtable(&cmd->sdb);
	scsi_put_command(cmd);
	if (result) {
		hp->status = (u8)(result & 0xff);
		hp->masked_status = (u8)status_byte(result);
		hp->msg_status = (u8)msg_byte(result);
		hp->host_status = (u16)host_byte(result);
		hp->driver_status = (u16)driver_byte(result);
		if (sdp->debug_level > 0 && (hp->masked_status == 0x01 || hp->masked_status == 0x11))
			__scsi_print_sense("sg_cmd_done", srp->sense, SCSI_SENSE_BUFFERSIZE);
		// Sense of either format; a deferred error is about an earlier command.
		scsi_sense_hdr sshdr;
		if (driver_byte(result) && scsi_normalize_sense(srp->sense, SCSI_SENSE_BUFFERSIZE, &sshdr) &&
		    !scsi_sense_is_deferred(&sshdr) && sshdr.sense_key == UNIT_ATTENTION && sdp->device->removable)
			sdp->device->changed = 1;
	}
	unsigned long flags;
	spin_lock_irqsave(&sfp->rq_list_lock, flags);
	bool drop = false;
	if (srp->orphan) {
		if (sfp->keep_orphan) {
			srp->sg_io_owned = 0;
			srp->done = 1;
		} else {
			drop = true;
		}
	} else {
		srp->done = 1;
	}
	spin_unlock_irqrestore(&sfp->rq_list_lock, flags);
	if (drop) {
		sg_finish_rem_req(srp);
	} else {
		wake_up_interruptible(&sfp->read_wait);
		kill_fasync(&sfp->async_qp, SIGPOLL, POLL_IN);
	}
	sg_file_put(sfp);
}

// The data between the caller's buffer (or scatter list) and the request's.
static int sg_user_copy(Sg_request *srp, bool to_user)
{
	sg_io_hdr *hp = &srp->header;
	u8 *kbuf = (u8 *)srp->data.buf;
	u32 left = hp->dxfer_len;
	if (!hp->iovec_count) {
		void *u = (void *)(uintptr_t)hp->dxferp;
		if (!u)
			return 0;
		unsigned long r = to_user ? copy_to_user(u, kbuf, left) : copy_from_user(kbuf, u, left);
		return r ? -EFAULT : 0;
	}
	auto *uv = (const sg_iovec *)(uintptr_t)hp->dxferp;
	for (unsigned int i = 0; i < hp->iovec_count && left; i++) {
		sg_iovec v;
		if (copy_from_user(&v, uv + i, sizeof(v)))
			return -EFAULT;
		u32 n = v.iov_len < left ? (u32)v.iov_len : left;
		void *u = (void *)(uintptr_t)v.iov_base;
		unsigned long r = to_user ? copy_to_user(u, kbuf, n) : copy_from_user(kbuf, u, n);
		if (r)
			return -EFAULT;
		kbuf += n;
		left -= n;
	}
	return 0;
}

static int sg_start_failed(Sg_request *srp, int err)
{
	SG_TRACE(1, "sg_common_write: start_req err=%d\n", err);
	sg_finish_rem_req(srp);
	return err;
}

static int sg_common_write(Sg_fd *sfp, Sg_request *srp, const u8 *cdb, int timeout)
{
	Sg_device *sdp = sfp->parentdp;
	sg_io_hdr *hp = &srp->header;
	srp->data.opcode = cdb[0];
	hp->status = hp->masked_status = hp->msg_status = hp->sb_len_wr = 0;
	hp->host_status = hp->driver_status = 0;
	hp->info = 0;
	hp->resid = 0;
	SG_TRACE(4, "sg_common_write:  scsi opcode=0x%02x, cmd_size=%d\n", cdb[0], hp->cmd_len);
	SG_TRACE(4, KERN_INFO "sg_start_req: dxfer_len=%d\n", (int)hp->dxfer_len);
	dma_data_direction dir = DMA_NONE;
	switch (hp->dxfer_direction) {
	case SG_DXFER_TO_DEV:
		dir = DMA_TO_DEVICE;
		break;
	case SG_DXFER_FROM_DEV:
	case SG_DXFER_TO_FROM_DEV:
		dir = DMA_FROM_DEVICE;
		break;
	case SG_DXFER_UNKNOWN:
		dir = DMA_BIDIRECTIONAL;
		break;
	default:
		break;
	}
	u32 len = (dir == DMA_NONE) ? 0 : hp->dxfer_len;
	if (len) {
		if (len > (u32)sg_max_bytes(sdp) && len > sfp->reserve.bufflen) {
			return sg_start_failed(srp, -ENOMEM);
		}
		if (sg_try_dio(sfp, srp, dir, len)) {
			// The device reads and writes the caller's own pages.
		} else if (srp->mmap_io) {
			// The caller put the data there, or finds it there.
			srp->res_used = 1;
			srp->data.buf = sfp->reserve.buf;
		} else if (sg_claim_reserve(sfp, srp, len)) {
			SG_TRACE(4, "sg_link_reserve: size=%d\n", (int)len);
			srp->data.buf = sfp->reserve.buf;
			memset(srp->data.buf, 0, len);
		} else {
			sg_normalize_elem_sz();
			// Zeroed: a device that sends less must not show old memory.
			srp->data.buf = kzalloc(len, GFP_KERNEL | __GFP_NOWARN);
			srp->data.whole_pages = 0;
			if (!srp->data.buf) {
				return sg_start_failed(srp, -ENOMEM);
			}
		}
		srp->data.bufflen = len;
		if (!srp->mmap_io && !srp->dio_pages &&
		    (hp->dxfer_direction == SG_DXFER_TO_DEV || hp->dxfer_direction == SG_DXFER_TO_FROM_DEV)) {
			int err = sg_user_copy(srp, false);
			if (err) {
				return sg_start_failed(srp, err);
			}
		}
	}
	if (sg_detached(sdp)) {
		sg_finish_rem_req(srp);
		return -ENODEV;
	}
	scsi_cmnd *cmd = scsi_get_command(sdp->device, GFP_KERNEL);
	if (!cmd) {
		return sg_start_failed(srp, -ENOMEM);
	}
	memcpy(cmd->cmnd, cdb, hp->cmd_len);
	cmd->cmd_len = hp->cmd_len;
	// The midlayer's directions: both ways moves data in from the device here.
	cmd->sc_data_direction = dir == DMA_BIDIRECTIONAL ? DMA_FROM_DEVICE : dir;
	int mapped = srp->dio_pages ? scsi_sdb_map_pages(&cmd->sdb, srp->dio_pages, (unsigned int)srp->dio_nr,
							  (unsigned int)((unsigned long)hp->dxferp & ~PAGE_MASK), len,
							  GFP_KERNEL)
				    : scsi_sdb_map_kern(&cmd->sdb, len ? srp->data.buf : nullptr, len, GFP_KERNEL);
	if (mapped) {
		scsi_put_command(cmd);
		return sg_start_failed(srp, -ENOMEM);
	}
	cmd->allowed = 0;
	// No time given: the device's own default, as for any request.
	if (timeout > 0)
		cmd->timeout_per_command = (unsigned long)timeout;
	cmd->end_io = sg_cmd_done;
	cmd->end_io_data = srp;
	unsigned long flags;
	spin_lock_irqsave(&sfp->rq_list_lock, flags);
	sfp->refs++;
	spin_unlock_irqrestore(&sfp->rq_list_lock, flags);
	srp->issued = jiffies;
	int err = scsi_execute_async_cmd(cmd);
	if (err) {
		scsi_free_sgtable(&cmd->sdb);
		scsi_put_command(cmd);
		sg_finish_rem_req(srp);
		sg_file_put(sfp);
		return err;
	}
	return 0;
}

static int sg_new_write(Sg_fd *sfp, file *filp, const char *buf, size_t count, bool read_only, bool sg_io_owned,
			Sg_request **o_srp)
{
	if (count < sizeof(sg_io_hdr))
		return -EINVAL;
	if (!access_ok(VERIFY_READ, buf, count))
		return -EFAULT;
	sfp->cmd_q = 1;
	unsigned long flags;
	spin_lock_irqsave(&sfp->rq_list_lock, flags);
	Sg_request *srp = sg_add_request(sfp);
	if (srp)
		srp->sg_io_owned = sg_io_owned;
	spin_unlock_irqrestore(&sfp->rq_list_lock, flags);
	if (!srp) {
		if (scsi_log_level(SCSI_LOG_TIMEOUT) > 1)
			printk("sg_new_write: queue full\n");
		return -EDOM;
	}
	sg_io_hdr *hp = &srp->header;
	auto give_back = [&](int err) {
		spin_lock_irqsave(&sfp->rq_list_lock, flags);
		sg_remove_request(sfp, srp);
		spin_unlock_irqrestore(&sfp->rq_list_lock, flags);
		return err;
	};
	if (copy_from_user(hp, buf, sizeof(*hp)))
		return give_back(-EFAULT);
	if (hp->interface_id != 'S')
		return give_back(-ENOSYS);
	if (hp->flags & SG_FLAG_MMAP_IO) {
		// The length is judged under the lock that claims the reserve: a
		// resize in between would leave the data a smaller buffer.
		spin_lock_irqsave(&sfp->rq_list_lock, flags);
		int err = 0;
		if (hp->dxfer_len > sfp->reserve.bufflen)
			err = -ENOMEM;
		else if (hp->flags & SG_FLAG_DIRECT_IO)
			err = -EINVAL;
		else if (sg_res_in_use(sfp))
			err = -EBUSY;
		else
			srp->res_used = 1;	/* no other request may take it meanwhile */
		spin_unlock_irqrestore(&sfp->rq_list_lock, flags);
		if (err)
			return give_back(err);
		srp->mmap_io = 1;
	}
	u8 cmnd[MAX_COMMAND_SIZE];
	if (!hp->cmdp || hp->cmd_len < 6 || hp->cmd_len > MAX_COMMAND_SIZE)
		return give_back(-EMSGSIZE);
	if (copy_from_user(cmnd, (const void *)(uintptr_t)hp->cmdp, hp->cmd_len))
		return give_back(-EFAULT);
	if (read_only && sfp->parentdp->device->type != TYPE_SCANNER &&
	    sg_verify_command(cmnd, (file_mode_hint(filp) & FMODE_WRITE) != 0, capable(CAP_SYS_RAWIO)))
		return give_back(-EPERM);
	unsigned long timeout = msecs_to_jiffies(hp->timeout);
	if (timeout > 0x7fffffff)
		timeout = 0x7fffffff;
	int err = sg_common_write(sfp, srp, cmnd, (int)timeout);
	if (err)
		return err;
	if (o_srp)
		*o_srp = srp;
	return (int)count;
}

static int sg_new_read(Sg_fd *sfp, char *buf, size_t count, Sg_request *srp)
{
	sg_io_hdr *hp = &srp->header;
	int err = 0;
	if (count < sizeof(sg_io_hdr)) {
		err = -EINVAL;
		goto out;
	}
	hp->sb_len_wr = 0;
	if (hp->mx_sb_len > 0 && hp->sbp && ((hp->masked_status & 1) || (hp->driver_status & DRIVER_SENSE))) {
		int sb_len = 8 + srp->sense[7];
		if (sb_len > SCSI_SENSE_BUFFERSIZE)
			sb_len = SCSI_SENSE_BUFFERSIZE;
		if (sb_len > hp->mx_sb_len)
			sb_len = hp->mx_sb_len;
		if (copy_to_user((void *)(uintptr_t)hp->sbp, srp->sense, sb_len)) {
			err = -EFAULT;
			goto out;
		}
		hp->sb_len_wr = (u8)sb_len;
	}
	if (hp->masked_status || hp->host_status || hp->driver_status)
		hp->info |= SG_INFO_CHECK;
	if (srp->data.buf && !srp->mmap_io && !srp->dio_pages &&
	    (hp->dxfer_direction == SG_DXFER_FROM_DEV || hp->dxfer_direction == SG_DXFER_TO_FROM_DEV ||
	     hp->dxfer_direction == SG_DXFER_UNKNOWN)) {
		err = sg_user_copy(srp, true);
		if (err)
			goto out;
	}
	if (copy_to_user(buf, hp, sizeof(*hp)))
		err = -EFAULT;
out:
	sg_finish_rem_req(srp);
	return err ? err : (int)count;
}

static Sg_request *sg_get_rq_mark(Sg_fd *sfp, int pack_id)
{
	unsigned long flags;
	spin_lock_irqsave(&sfp->rq_list_lock, flags);
	Sg_request *r;
	for (r = sfp->headrp; r; r = r->next)
		if (r->done == 1 && !r->sg_io_owned && (pack_id == -1 || r->header.pack_id == pack_id)) {
			r->done = 2;
			break;
		}
	spin_unlock_irqrestore(&sfp->rq_list_lock, flags);
	return r;
}

static ssize_t sg_read(file *filp, char *buf, size_t count, loff_t *)
{
	auto *sfp = (Sg_fd *)filp->private_data;
	if (!sfp || !sfp->parentdp)
		return -ENXIO;
	Sg_device *sdp = sfp->parentdp;
	SG_TRACE(3, "sg_read: sg%u, count=%d\n", sdp->index, (int)count);
	int req_pack_id = -1;
	if (sfp->force_packid && count >= sizeof(sg_header)) {
		sg_header old;
		if (copy_from_user(&old, buf, sizeof(old)))
			return -EFAULT;
		if (old.reply_len < 0) {
			if (count >= sizeof(sg_io_hdr)) {
				s32 id;
				if (copy_from_user(&id, buf + __builtin_offsetof(sg_io_hdr, pack_id), sizeof(id)))
					return -EFAULT;
				req_pack_id = id;
			}
		} else {
			req_pack_id = old.pack_id;
		}
	}
	Sg_request *srp = sg_get_rq_mark(sfp, req_pack_id);
	if (!srp) {
		if (sg_detached(sdp))
			return -ENODEV;
		if (file_flags_hint(filp) & O_NONBLOCK)
			return -EAGAIN;
		int r = wait_event_interruptible(sfp->read_wait,
						 sg_detached(sdp) || (srp = sg_get_rq_mark(sfp, req_pack_id)) != nullptr);
		if (sg_detached(sdp) && !srp)
			return -ENODEV;
		if (r)
			return r;
	}
	if (srp->header.interface_id != '\0')
		return sg_new_read(sfp, buf, count, srp);

	sg_io_hdr *hp = &srp->header;
	sg_header old = {};
	old.reply_len = old.pack_len = srp->v2_reply_len;
	old.pack_id = hp->pack_id;
	old.flags = (u32)(((srp->data.opcode >= 0xc0) && hp->cmd_len == 12) ? 1 : 0);
	old.flags |= (u32)(hp->masked_status & 0x1f) << 1;
	old.flags |= (u32)(hp->host_status & 0xff) << 6;
	old.flags |= (u32)(hp->driver_status & 0xff) << 14;
	if ((hp->masked_status & 1) || (hp->driver_status & DRIVER_SENSE))
		memcpy(old.sense_buffer, srp->sense, sizeof(old.sense_buffer));
	switch (hp->host_status) {
	case DID_OK:
	case DID_PASSTHROUGH:
	case DID_SOFT_ERROR:
		old.result = 0;
		break;
	case DID_NO_CONNECT:
	case DID_BUS_BUSY:
	case DID_TIME_OUT:
		old.result = EBUSY;
		break;
	case DID_ERROR:
		old.result = (srp->sense[0] == 0 && hp->masked_status == 0) ? 0 : EIO;
		break;
	default:
		old.result = EIO;
	}
	ssize_t ret;
	if (count >= sizeof(sg_header)) {
		if (copy_to_user(buf, &old, sizeof(old))) {
			sg_finish_rem_req(srp);
			return -EFAULT;
		}
		if (count > (size_t)old.reply_len)
			count = old.reply_len;
		if (count > sizeof(sg_header)) {
			size_t n = count - sizeof(sg_header);
			if (n > srp->data.bufflen)
				n = srp->data.bufflen;
			SG_TRACE(4, "sg_read_oxfer: num_read_xfer=%d\n", (int)n);
			if (n && copy_to_user(buf + sizeof(sg_header), srp->data.buf, n)) {
				sg_finish_rem_req(srp);
				return -EFAULT;
			}
		}
		ret = (ssize_t)count;
	} else {
		ret = old.result == 0 ? 0 : -EIO;
	}
	sg_finish_rem_req(srp);
	return ret;
}

static ssize_t sg_write(file *filp, const char *buf, size_t count, loff_t *)
{
	auto *sfp = (Sg_fd *)filp->private_data;
	if (!sfp || !sfp->parentdp)
		return -ENXIO;
	Sg_device *sdp = sfp->parentdp;
	SG_TRACE(3, "sg_write: sg%u, count=%d\n", sdp->index, (int)count);
	if (sg_detached(sdp))
		return -ENODEV;
	if (!(file_flags_hint(filp) & O_NONBLOCK) && !scsi_block_when_processing_errors(sdp->device))
		return -ENXIO;
	if (count < sizeof(sg_header))
		return -EIO;
	sg_header old;
	if (copy_from_user(&old, buf, sizeof(old)))
		return -EFAULT;
	if (old.reply_len < 0)
		return sg_new_write(sfp, filp, buf, count, false, false, nullptr);
	if (count < sizeof(sg_header) + 6)
		return -EIO;
	unsigned long flags;
	spin_lock_irqsave(&sfp->rq_list_lock, flags);
	Sg_request *srp = sg_add_request(sfp);
	spin_unlock_irqrestore(&sfp->rq_list_lock, flags);
	if (!srp) {
		if (scsi_log_level(SCSI_LOG_TIMEOUT) > 1)
			printk("sg_write: queue full\n");
		return -EDOM;
	}
	auto give_back = [&](int err) {
		spin_lock_irqsave(&sfp->rq_list_lock, flags);
		sg_remove_request(sfp, srp);
		spin_unlock_irqrestore(&sfp->rq_list_lock, flags);
		return err;
	};
	u8 opcode;
	if (copy_from_user(&opcode, buf + sizeof(sg_header), 1))
		return give_back(-EFAULT);
	int cmd_size;
	if (sfp->next_cmd_len > 0) {
		if (sfp->next_cmd_len > MAX_COMMAND_SIZE) {
			if (scsi_log_level(SCSI_LOG_TIMEOUT) > 1)
				printk("sg_write: command length too long\n");
			sfp->next_cmd_len = 0;
			return give_back(-EIO);
		}
		cmd_size = sfp->next_cmd_len;
		sfp->next_cmd_len = 0;
	} else {
		cmd_size = (int)COMMAND_SIZE(opcode);
		if (opcode >= 0xc0 && (old.flags & 1))
			cmd_size = 12;
	}
	SG_TRACE(4, "sg_write:   scsi opcode=0x%02x, cmd_size=%d\n", opcode, cmd_size);
	int input_size = (int)count - cmd_size - (int)sizeof(sg_header);
	if (input_size < 0)
		return give_back(-EIO);
	int mxsize = ((int)count - cmd_size > old.reply_len ? (int)count - cmd_size : old.reply_len) -
		     (int)sizeof(sg_header);
	sg_io_hdr *hp = &srp->header;
	hp->interface_id = '\0';
	hp->cmd_len = (u8)cmd_size;
	hp->iovec_count = 0;
	hp->mx_sb_len = 0;
	if (input_size > 0)
		hp->dxfer_direction = old.reply_len > (int)sizeof(sg_header) ? SG_DXFER_TO_FROM_DEV : SG_DXFER_TO_DEV;
	else
		hp->dxfer_direction = mxsize > 0 ? SG_DXFER_FROM_DEV : SG_DXFER_NONE;
	hp->dxfer_len = (u32)mxsize;
	hp->dxferp = hp->dxfer_direction == SG_DXFER_TO_DEV ? (u64)(uintptr_t)(buf + sizeof(sg_header) + cmd_size) : 0;
	hp->sbp = 0;
	hp->timeout = old.reply_len;	/* unused for interface 2 */
	hp->flags = (u32)input_size;	/* remembered for the read */
	hp->pack_id = old.pack_id;
	hp->usr_ptr = 0;
	srp->v2_reply_len = old.reply_len;
	u8 cmnd[MAX_COMMAND_SIZE];
	if (copy_from_user(cmnd, buf + sizeof(sg_header), cmd_size))
		return give_back(-EFAULT);
	if (hp->dxfer_direction == SG_DXFER_TO_FROM_DEV) {
		static char last_comm[16];
		if (strcmp(current->comm, last_comm) && printk_ratelimit()) {
			printk(KERN_WARNING "sg_write: data in/out %d/%d bytes for SCSI command 0x%x--guessing data in;\n"
					    "   program %s not setting count and/or reply_len properly\n",
			       old.reply_len - (int)sizeof(sg_header), input_size, (unsigned int)cmnd[0], current->comm);
			strlcpy(last_comm, current->comm, sizeof(last_comm));
		}
	}
	int err = sg_common_write(sfp, srp, cmnd, sfp->timeout);
	return err < 0 ? err : (ssize_t)count;
}

static unsigned int sg_poll(file *filp, poll_table_struct *wait)
{
	auto *sfp = (Sg_fd *)filp->private_data;
	if (!sfp || !sfp->parentdp || sfp->closed)
		return POLLERR;
	poll_wait(filp, &sfp->read_wait, wait);
	unsigned int res = 0;
	int count = 0;
	unsigned long flags;
	spin_lock_irqsave(&sfp->rq_list_lock, flags);
	for (Sg_request *r = sfp->headrp; r; r = r->next) {
		if (!res && r->done == 1 && !r->sg_io_owned)
			res = POLLIN | POLLRDNORM;
		count++;
	}
	spin_unlock_irqrestore(&sfp->rq_list_lock, flags);
	if (sg_detached(sfp->parentdp))
		res |= POLLHUP;
	else if (!sfp->cmd_q ? count == 0 : count < SG_MAX_QUEUE)
		res |= POLLOUT | 0x0100 /* POLLWRNORM */;
	SG_TRACE(3, "sg_poll: sg%u, res=0x%x\n", sfp->parentdp->index, res);
	return res;
}

static int sg_get_user_int(unsigned long arg, int *v)
{
	return copy_from_user(v, (const void *)arg, sizeof(int)) ? -EFAULT : 0;
}
static int sg_put_user_int(unsigned long arg, int v)
{
	return copy_to_user((void *)arg, &v, sizeof(int)) ? -EFAULT : 0;
}

// SG_IO: the command written and waited for, its answer read back into the
// same header.
static long sg_ioctl_sg_io(file *filp, Sg_fd *sfp, Sg_device *sdp, unsigned long arg, bool read_only)
{
	unsigned long flags;
	if (sg_detached(sdp))
		return -ENODEV;
	if (!scsi_block_when_processing_errors(sdp->device))
		return -ENXIO;
	// The answer goes back into the same header.
	if (!access_ok(VERIFY_WRITE, (void *)arg, sizeof(sg_io_hdr)))
		return -EFAULT;
	Sg_request *srp = nullptr;
	int err = sg_new_write(sfp, filp, (const char *)arg, sizeof(sg_io_hdr), read_only, true, &srp);
	if (err < 0)
		return err;
	int r = wait_event_interruptible(sfp->read_wait, srp->done || sg_detached(sdp));
	if (sg_detached(sdp))
		return -ENODEV;
	spin_lock_irqsave(&sfp->rq_list_lock, flags);
	if (srp->done) {
		srp->done = 2;
		spin_unlock_irqrestore(&sfp->rq_list_lock, flags);
		err = sg_new_read(sfp, (char *)arg, sizeof(sg_io_hdr), srp);
		return err < 0 ? err : 0;
	}
	srp->orphan = 1;
	spin_unlock_irqrestore(&sfp->rq_list_lock, flags);
	return r ? r : -ERESTARTSYS;
}

static long sg_set_reserved_size(Sg_fd *sfp, Sg_device *sdp, unsigned long arg)
{
	int val, err;
	unsigned long flags;
	if ((err = sg_get_user_int(arg, &val)))
		return err;
	if (val < 0)
		return -EINVAL;
	if (val > sg_max_bytes(sdp))
		val = sg_max_bytes(sdp);
	if ((u32)val == sfp->reserve.bufflen)
		return 0;
	// Built first and swapped in under the lock that claims and maps
	// take, so that neither meets a buffer on its way out.
	Sg_buffer fresh = {};
	sg_build_buffer(&fresh, val);
	spin_lock_irqsave(&sfp->rq_list_lock, flags);
	bool busy = sg_res_in_use(sfp) || sfp->mmap_called;
	Sg_buffer old = sfp->reserve;
	if (!busy)
		sfp->reserve = fresh;
	spin_unlock_irqrestore(&sfp->rq_list_lock, flags);
	sg_remove_scat(busy ? &fresh : &old);
	return busy ? -EBUSY : 0;
}

static long sg_get_scsi_id(Sg_device *sdp, unsigned long arg)
{
	if (sg_detached(sdp))
		return -ENODEV;
	scsi_device *s = sdp->device;
	sg_scsi_id id = {};
	id.host_no = (s32)s->host->host_no;
	id.channel = (s32)s->channel;
	id.scsi_id = (s32)s->id;
	id.lun = (s32)s->lun;
	id.scsi_type = s->type;
	id.h_cmd_per_lun = s->host->cmd_per_lun;
	id.d_queue_depth = (s16)s->queue_depth;
	return copy_to_user((void *)arg, &id, sizeof(id)) ? -EFAULT : 0;
}

// The first waiting request's pack id (SG_GET_PACK_ID) or how many wait.
static long sg_get_waiting(Sg_fd *sfp, unsigned int cmd_in, unsigned long arg)
{
	unsigned long flags;
	int id = -1, waiting = 0;
	spin_lock_irqsave(&sfp->rq_list_lock, flags);
	for (Sg_request *r = sfp->headrp; r; r = r->next)
		if (r->done == 1 && !r->sg_io_owned) {
			if (id == -1)
				id = r->header.pack_id;
			waiting++;
		}
	spin_unlock_irqrestore(&sfp->rq_list_lock, flags);
	return sg_put_user_int(arg, cmd_in == SG_GET_PACK_ID ? id : waiting);
}

static long sg_get_request_table(Sg_fd *sfp, unsigned long arg)
{
	unsigned long flags;
	sg_req_info tab[SG_MAX_QUEUE] = {};
	spin_lock_irqsave(&sfp->rq_list_lock, flags);
	int k = 0;
	for (Sg_request *r = sfp->headrp; r && k < SG_MAX_QUEUE; r = r->next, k++) {
		tab[k].req_state = (u8)(r->done + 1);
		tab[k].orphan = r->orphan;
		tab[k].sg_io_owned = r->sg_io_owned;
		tab[k].problem = (u8)(r->header.masked_status & r->header.host_status & r->header.driver_status);
		tab[k].pack_id = r->header.pack_id;
		tab[k].usr_ptr = r->header.usr_ptr;
		tab[k].duration = r->done ? r->header.duration : jiffies_to_msecs(jiffies - r->issued);
	}
	spin_unlock_irqrestore(&sfp->rq_list_lock, flags);
	return copy_to_user((void *)arg, tab, sizeof(tab)) ? -EFAULT : 0;
}

static long sg_scsi_reset(file *filp, Sg_device *sdp, unsigned long arg)
{
	int val, err;
	if (sg_detached(sdp))
		return -ENODEV;
	if (file_flags_hint(filp) & O_NONBLOCK) {
		Scsi_Host *h = sdp->device->host;
		if (scsi_host_in_recovery(h))
			return -EBUSY;
	} else if (!scsi_block_when_processing_errors(sdp->device)) {
		return -EBUSY;
	}
	if ((err = sg_get_user_int(arg, &val)))
		return err;
	if (val == SG_SCSI_RESET_NOTHING)
		return 0;
	if (val < SG_SCSI_RESET_DEVICE || val > SG_SCSI_RESET_TARGET)
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO))
		return -EACCES;
	return scsi_reset_provider(sdp->device, val) == SUCCESS ? 0 : -EIO;
}

static long sg_ioctl(file *filp, unsigned int cmd_in, unsigned long arg)
{
	auto *sfp = (Sg_fd *)filp->private_data;
	if (!sfp || !sfp->parentdp)
		return -ENXIO;
	Sg_device *sdp = sfp->parentdp;
	SG_TRACE(3, "sg_ioctl: sg%u, cmd=0x%x\n", sdp->index, cmd_in);
	bool read_only = (file_mode_hint(filp) & (FMODE_READ | FMODE_WRITE)) != (FMODE_READ | FMODE_WRITE);
	int val, err;
	switch (cmd_in) {
	case SG_IO:
		return sg_ioctl_sg_io(filp, sfp, sdp, arg, read_only);
	case SG_SET_TIMEOUT:
		if ((err = sg_get_user_int(arg, &val)))
			return err;
		if (val < 0)
			return -EIO;
		if (val >= 0xccccccc)
			val = 0xccccccc;
		sfp->timeout_user = val;
		sfp->timeout = val * (HZ / 100);
		return 0;
	case SG_GET_TIMEOUT:
		return sfp->timeout_user;
	case SG_EMULATED_HOST:
		if (sg_detached(sdp))
			return -ENODEV;
		return sg_put_user_int(arg, sdp->device->host->hostt->emulated);
	case SG_GET_COMMAND_Q:
		return sg_put_user_int(arg, sfp->cmd_q);
	case SG_SET_COMMAND_Q:
		if ((err = sg_get_user_int(arg, &val)))
			return err;
		sfp->cmd_q = val != 0;
		return 0;
	case SG_GET_RESERVED_SIZE:
		val = (int)sfp->reserve.bufflen < sg_max_bytes(sdp) ? (int)sfp->reserve.bufflen : sg_max_bytes(sdp);
		return sg_put_user_int(arg, val);
	case SG_SET_RESERVED_SIZE:
		return sg_set_reserved_size(sfp, sdp, arg);
	case SG_GET_SCSI_ID:
		return sg_get_scsi_id(sdp, arg);
	case SG_SET_FORCE_LOW_DMA:
		if ((err = sg_get_user_int(arg, &val)))
			return err;
		if (!val && sg_detached(sdp))
			return -ENODEV;
		sfp->low_dma = val ? 1 : sdp->device->host->hostt->unchecked_isa_dma;
		return 0;
	case SG_GET_LOW_DMA:
		return sg_put_user_int(arg, sfp->low_dma);
	case SG_SET_FORCE_PACK_ID:
		if ((err = sg_get_user_int(arg, &val)))
			return err;
		sfp->force_packid = val != 0;
		return 0;
	case SG_GET_PACK_ID:
	case SG_GET_NUM_WAITING:
		return sg_get_waiting(sfp, cmd_in, arg);
	case SG_SET_DEBUG:
		if ((err = sg_get_user_int(arg, &val)))
			return err;
		sdp->debug_level = (s8)val;
		return 0;
	case SG_GET_SG_TABLESIZE:
		return sg_put_user_int(arg, sdp->sg_tablesize);
	case SG_GET_VERSION_NUM:
		return sg_put_user_int(arg, SG_VERSION_NUM);
	case SG_NEXT_CMD_LEN:
		if ((err = sg_get_user_int(arg, &val)))
			return err;
		sfp->next_cmd_len = val > 0 ? (s8)(val & 0xff) : 0;
		return 0;
	case SG_GET_REQUEST_TABLE:
		return sg_get_request_table(sfp, arg);
	case SG_SET_KEEP_ORPHAN:
		if ((err = sg_get_user_int(arg, &val)))
			return err;
		sfp->keep_orphan = (u8)val;
		return 0;
	case SG_GET_KEEP_ORPHAN:
		return sg_put_user_int(arg, sfp->keep_orphan);
	case SG_GET_ACCESS_COUNT:
		return sg_put_user_int(arg, sdp->device ? 1 : 0);
	case SG_SCSI_RESET:
		return sg_scsi_reset(filp, sdp, arg);
	case SCSI_IOCTL_SEND_COMMAND:
		if (sg_detached(sdp))
			return -ENODEV;
		if (read_only) {
			// Only the opcode (offset 8 of the record) decides; a scanner
			// takes anything.
			u8 cdb[MAX_COMMAND_SIZE] = {};
			if (copy_from_user(cdb, (const u8 *)arg + 8, 1))
				return -EFAULT;
			if (sdp->device->type != TYPE_SCANNER &&
			    sg_verify_command(cdb, (file_mode_hint(filp) & FMODE_WRITE) != 0, capable(CAP_SYS_RAWIO)))
				return -EPERM;
		}
		return scsi_cmd_ioctl(sdp->device->request_queue, nullptr, file_mode_hint(filp), cmd_in, (void *)arg);
	case SG_GET_TRANSFORM:
	case SCSI_IOCTL_GET_IDLUN:
	case SCSI_IOCTL_PROBE_HOST:
	case SCSI_IOCTL_GET_BUS_NUMBER:
		if (sg_detached(sdp))
			return -ENODEV;
		return scsi_ioctl(sdp->device, (int)cmd_in, (void *)arg);
	case BLKSECTGET:
		return sg_put_user_int(arg, sg_max_bytes(sdp));
	case 0x1274:
	case 0x1275:
	case 0x1276:
	case 0xc0481273:
		return -ENOTTY;
	default:
		if (read_only)
			return -EPERM;
		return scsi_ioctl(sdp->device, (int)cmd_in, (void *)arg);
	}
}

static int sg_open(inode *inode, file *filp)
{
	int dev = (int)iminor(inode);
	int flags = (int)file_flags_hint(filp);
	SG_TRACE(3, "sg_open: dev=%d, flags=0x%x\n", dev, flags);
	(void)nonseekable_open(inode, filp);
	unsigned long irqf;
	spin_lock_irqsave(&sg_index_lock, irqf);
	auto *sdp = sg_lookup_dev(dev);
	int err = 0;
	if (!sdp)
		err = -ENXIO;
	else if (sg_detached(sdp))
		err = -ENODEV;
	else
		sdp->dev_refs++;
	spin_unlock_irqrestore(&sg_index_lock, irqf);
	if (err)
		return err;
	// Each open file holds the unit: one being removed opens no more.
	err = scsi_device_get(sdp->device);
	if (err) {
		sg_device_put(sdp);
		return err;
	}
	mutex_lock(&sg_open_mutex);
	if (!(flags & O_NONBLOCK) && !scsi_block_when_processing_errors(sdp->device)) {
		err = -ENXIO;
		goto out;
	}
	// An exclusive open waits for every other open to go, any open for an
	// exclusive holder to go; without O_NONBLOCK, and without the mutex
	// while it sleeps (the condition is checked again under it).
	if (flags & O_EXCL) {
		if ((flags & O_ACCMODE) == O_RDONLY) {
			err = -EPERM;
			goto out;
		}
		while (!sdp->detached && (!list_empty(&sdp->open_files) || sdp->excl)) {
			if (flags & O_NONBLOCK) {
				err = -EBUSY;
				goto out;
			}
			mutex_unlock(&sg_open_mutex);
			int r = wait_event_interruptible(sdp->excl_wait, sg_may_open_excl(sdp));
			mutex_lock(&sg_open_mutex);
			if (r) {
				err = -ERESTARTSYS;
				goto out;
			}
		}
		if (!sdp->detached)
			sdp->excl = 1;
	} else {
		while (!sdp->detached && sdp->excl) {
			if (flags & O_NONBLOCK) {
				err = -EBUSY;
				goto out;
			}
			mutex_unlock(&sg_open_mutex);
			int r = wait_event_interruptible(sdp->excl_wait, sg_may_open_shared(sdp));
			mutex_lock(&sg_open_mutex);
			if (r) {
				err = -ERESTARTSYS;
				goto out;
			}
		}
	}
	if (sdp->detached) {
		err = -ENODEV;
		goto out;
	}
	if (list_empty(&sdp->open_files)) {
		sdp->debug_level = 0;
		sdp->sg_tablesize = sg_queue_segments(sdp->device);
	}
	{
		auto *sfp = (Sg_fd *)kzalloc(sizeof(Sg_fd), GFP_KERNEL);
		if (!sfp) {
			// An open that saw the claim must look again.
			if (flags & O_EXCL) {
				sdp->excl = 0;
				wake_up_interruptible(&sdp->excl_wait);
			}
			err = -ENOMEM;
			goto out;
		}
		__init_waitqueue_head(&sfp->read_wait);
		spin_lock_init(&sfp->rq_list_lock);
		sfp->timeout = 60 * HZ;
		sfp->timeout_user = 6000;
		sfp->parentdp = sdp;
		refs_unshared(sfp) = 1;
		if (def_reserved_size >= 0 && sg_big_buff != def_reserved_size)
			sg_big_buff = def_reserved_size;
		int size = sg_big_buff < sg_max_bytes(sdp) ? sg_big_buff : sg_max_bytes(sdp);
		sg_build_reserve(sfp, size);
		SG_TRACE(4, "sg_add_sfp:   bufflen=%d, k_use_sg=%d\n", (int)sfp->reserve.bufflen,
			 sfp->reserve.buf ? 1 : 0);
		list_add_tail(&sfp->sfd_siblings, &sdp->open_files);
		SG_TRACE(3, "sg_add_sfp: sfp=0x%p\n", sfp);
		filp->private_data = sfp;
		spin_lock_irqsave(&sg_index_lock, irqf);
		sdp->dev_refs++;	/* the file's */
		spin_unlock_irqrestore(&sg_index_lock, irqf);
	}
out:
	mutex_unlock(&sg_open_mutex);
	if (err)
		scsi_device_put(sdp->device);
	sg_device_put(sdp);	/* the open's */
	return err;
}

static int sg_fasync(int fd, file *filp, int mode)
{
	auto *sfp = (Sg_fd *)filp->private_data;
	if (!sfp || !sfp->parentdp)
		return -ENXIO;
	SG_TRACE(3, "sg_fasync: sg%u, mode=%d\n", sfp->parentdp->index, mode);
	return fasync_helper(fd, filp, mode, &sfp->async_qp);
}

// The page of the reserve buffer under the faulting address.
static int sg_vma_fault(vm_area_struct *vma, vm_fault *vmf)
{
	auto *sfp = (Sg_fd *)vma->vm_private_data;
	if (!sfp)
		return VM_FAULT_SIGBUS;
	unsigned long offset = vmf->pgoff << PAGE_SHIFT;
	if (offset >= sfp->reserve.bufflen || !sfp->reserve.buf)
		return VM_FAULT_SIGBUS;
	SG_TRACE(3, "sg_vma_fault: offset=%lu, scatg=%d\n", offset, 1);
	page *pg = virt_to_page((u8 *)sfp->reserve.buf + offset);
	get_page(pg);
	vmf->page = pg;
	return 0;
}

static const vm_operations_struct sg_mmap_vm_ops = {
	.fault = sg_vma_fault,
};

static int sg_mmap(file *filp, vm_area_struct *vma)
{
	auto *sfp = (Sg_fd *)filp->private_data;
	if (!sfp || !vma)
		return -ENXIO;
	if (vma->vm_pgoff)
		return -EINVAL;
	unsigned long req_sz = vma->vm_end - vma->vm_start;
	SG_TRACE(3, "sg_mmap starting, vm_start=%p, len=%d\n", (void *)vma->vm_start, (int)req_sz);
	{
		spin_guard_irqsave g(&sfp->rq_list_lock);
		if (req_sz > sfp->reserve.bufflen)
			return -ENOMEM;
		sfp->mmap_called = 1;
	}
	vma->vm_flags |= VM_RESERVED;
	vma->vm_private_data = sfp;
	vma->vm_ops = &sg_mmap_vm_ops;
	return 0;
}

static int sg_release(inode *, file *filp)
{
	auto *sfp = (Sg_fd *)filp->private_data;
	if (!sfp || !sfp->parentdp)
		return -ENXIO;
	Sg_device *sdp = sfp->parentdp;
	SG_TRACE(3, "sg_release: sg%u\n", sdp->index);
	sfp->closed = 1;
	mutex_lock(&sg_open_mutex);
	sdp->excl = 0;
	mutex_unlock(&sg_open_mutex);
	wake_up_interruptible(&sdp->excl_wait);
	// Requests still in flight keep the file; finished ones go now.
	for (;;) {
		unsigned long flags;
		spin_lock_irqsave(&sfp->rq_list_lock, flags);
		Sg_request *r = sfp->headrp;
		while (r && !r->done)
			r = r->next;
		if (!r) {
			for (Sg_request *o = sfp->headrp; o; o = o->next)
				o->orphan = 1;
			sfp->keep_orphan = 0;
		}
		spin_unlock_irqrestore(&sfp->rq_list_lock, flags);
		if (!r)
			break;
		sg_finish_rem_req(r);
	}
	sg_file_put(sfp);
	return 0;
}

// 32-bit callers reach only the host driver's own 32-bit requests; the
// rest of the translation is the 32-bit ioctl layer's.
static long sg_compat_ioctl(file *filp, unsigned int cmd_in, unsigned long arg)
{
	auto *sfp = (Sg_fd *)filp->private_data;
	if (!sfp || !sfp->parentdp)
		return -ENXIO;
	scsi_device *sdev = sfp->parentdp->device;
	if (sdev->host->hostt->compat_ioctl)
		return sdev->host->hostt->compat_ioctl(sdev, (int)cmd_in, (void *)arg);
	return -ENOIOCTLCMD;
}

static const file_operations sg_fops = {
	.llseek = no_llseek,
	.read = sg_read,
	.write = sg_write,
	.poll = sg_poll,
	.unlocked_ioctl = sg_ioctl,
	.compat_ioctl = sg_compat_ioctl,
	.mmap = sg_mmap,
	.open = sg_open,
	.release = sg_release,
	.fasync = sg_fasync,
};

static int sg_add(scsi_device *scsidp)
{
	// Each failure to make the record or its minor says what, then this.
	auto alloc_failed = [](int err) {
		printk(KERN_WARNING "sg_alloc failed\n");
		return err;
	};
	auto *sdp = (Sg_device *)kzalloc(sizeof(Sg_device), GFP_KERNEL);
	if (!sdp) {
		printk(KERN_WARNING "kmalloc Sg_device failure\n");
		return alloc_failed(-ENOMEM);
	}
	if (!idr_pre_get(&sg_index_idr, GFP_KERNEL)) {
		printk(KERN_WARNING "idr expansion Sg_device failure\n");
		kfree(sdp);
		return alloc_failed(-ENOMEM);
	}
	if (scsi_device_get(scsidp)) {
		kfree(sdp);
		return -ENODEV;
	}
	// Whole before the table holds it: an open may find it at once.
	sdp->device = scsidp;
	sdp->sg_tablesize = sg_queue_segments(scsidp);
	INIT_LIST_HEAD(&sdp->open_files);
	__init_waitqueue_head(&sdp->excl_wait);
	unsigned long flags;
	int k;
	spin_lock_irqsave(&sg_index_lock, flags);
	int err = idr_get_new(&sg_index_idr, sdp, &k);
	if (!err) {
		sdp->index = (u32)k;
		sdp->dev_refs = 1;
	}
	spin_unlock_irqrestore(&sg_index_lock, flags);
	if (!err)
		SG_TRACE(3, "sg_alloc: dev=%d \n", k);
	if (err) {
		printk(KERN_WARNING "idr allocation Sg_device failure: %d\n", err);
		scsi_device_put(scsidp);
		kfree(sdp);
		return alloc_failed(err);
	}
	if (k >= SG_MAX_DEVS) {
		printk(KERN_WARNING "scsi %u:%u:%u:%u: Unable to attach sg device type=%d, minor number exceeds %d\n",
		       scsidp->host->host_no, scsidp->channel, scsidp->id, scsidp->lun, scsidp->type, SG_MAX_DEVS - 1);
		sg_device_put(sdp);
		return alloc_failed(-ENODEV);
	}
	if (sg_sysfs_class) {
		sdp->cls = device_create(sg_sysfs_class, &scsidp->sdev_gendev, MKDEV(SCSI_GENERIC_MAJOR, k), sdp,
					 "sg%d", k);
		if (IS_ERR_OR_NULL(sdp->cls)) {
			printk(KERN_ERR "sg_add: device_create failed\n");
			sdp->cls = nullptr;
			sg_device_put(sdp);
			return -ENODEV;
		}
		if (sysfs_create_link(&scsidp->sdev_gendev.kobj, &sdp->cls->kobj, "generic"))
			printk(KERN_ERR "sg_add: unable to make symlink 'generic' back to sg%d\n", k);
	} else {
		printk(KERN_WARNING "sg_add: sg_sys Invalid\n");
	}
	printk(KERN_NOTICE "scsi %u:%u:%u:%u: Attached scsi generic sg%d type %d\n", scsidp->host->host_no,
	       scsidp->channel, scsidp->id, scsidp->lun, k, scsidp->type);
	return 0;
}

static int sg_find_by_sdev(int id, void *p, void *data)
{
	auto *sdp = (Sg_device *)p;
	if (sdp->device == *(scsi_device **)data && !sg_detached(sdp)) {
		*(Sg_device **)data = sdp;
		return id + 1;
	}
	return 0;
}

static void sg_remove(scsi_device *scsidp)
{
	void *key = scsidp;
	unsigned long flags;
	spin_lock_irqsave(&sg_index_lock, flags);
	int found = idr_for_each(&sg_index_idr, sg_find_by_sdev, &key);
	spin_unlock_irqrestore(&sg_index_lock, flags);
	if (!found)
		return;
	auto *sdp = (Sg_device *)key;
	mutex_lock(&sg_open_mutex);
	sdp->detached = 1;
	Sg_fd *sfp;
	list_for_each_entry(sfp, &sdp->open_files, sfd_siblings) {
		wake_up_interruptible(&sfp->read_wait);
		kill_fasync(&sfp->async_qp, SIGPOLL, POLL_HUP);
	}
	mutex_unlock(&sg_open_mutex);
	wake_up_interruptible(&sdp->excl_wait);
	sysfs_remove_link(&scsidp->sdev_gendev.kobj, "generic");
	if (sdp->cls)
		device_destroy(sg_sysfs_class, MKDEV(SCSI_GENERIC_MAJOR, sdp->index));
	sg_device_put(sdp);
}

static scsi_interface sg_interface = {
	.add_dev = sg_add,
	.remove_dev = sg_remove,
};

// /proc/scsi/sg
namespace {
struct sg_walk {
	seq_file *s;
	int max;
};
}

static int sg_max_index(int id, void *, void *data)
{
	int *m = (int *)data;
	if (id + 1 > *m)
		*m = id + 1;
	return 0;
}

static int sg_proc_max(void)
{
	int m = 0;
	unsigned long flags;
	spin_lock_irqsave(&sg_index_lock, flags);
	idr_for_each(&sg_index_idr, sg_max_index, &m);
	spin_unlock_irqrestore(&sg_index_lock, flags);
	return m;
}

static int sg_proc_devices_show(seq_file *s, void *)
{
	int max = sg_proc_max();
	for (int k = 0; k < max; k++) {
		unsigned long flags;
		spin_lock_irqsave(&sg_index_lock, flags);
		auto *sdp = sg_lookup_dev(k);
		if (sdp && sdp->device && !sg_detached(sdp)) {
			scsi_device *d = sdp->device;
			seq_printf(s, "%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\n", d->host->host_no, d->channel, d->id, d->lun,
				   (int)d->type, 1, (int)d->queue_depth, (int)scsi_device_busy_snapshot(d),
				   scsi_device_online(d) ? 1 : 0);
		} else {
			seq_printf(s, "-1\t-1\t-1\t-1\t-1\t-1\t-1\t-1\t-1\n");
		}
		spin_unlock_irqrestore(&sg_index_lock, flags);
	}
	return 0;
}

static int sg_proc_strs_show(seq_file *s, void *)
{
	int max = sg_proc_max();
	for (int k = 0; k < max; k++) {
		unsigned long flags;
		spin_lock_irqsave(&sg_index_lock, flags);
		auto *sdp = (Sg_device *)idr_find(&sg_index_idr, k);
		if (sdp && sdp->device && !sg_detached(sdp))
			seq_printf(s, "%8.8s\t%16.16s\t%4.4s\n", sdp->device->vendor, sdp->device->model, sdp->device->rev);
		else
			seq_printf(s, "<no active device>\n");
		spin_unlock_irqrestore(&sg_index_lock, flags);
	}
	return 0;
}

static int sg_proc_hdr_show(seq_file *s, void *)
{
	seq_printf(s, "host\tchan\tid\tlun\ttype\topens\tqdepth\tbusy\tonline\n");
	return 0;
}
static int sg_proc_version_show(seq_file *s, void *)
{
	seq_printf(s, "%d\t%s [%s]\n", SG_VERSION_NUM, "3.5.34", "20061027");
	return 0;
}
static int sg_proc_dio_show(seq_file *s, void *)
{
	seq_printf(s, "%d\n", sg_allow_dio);
	return 0;
}
static int sg_proc_dressz_show(seq_file *s, void *)
{
	seq_printf(s, "%d\n", sg_big_buff);
	return 0;
}
static int sg_proc_debug_show(seq_file *s, void *)
{
	int max = sg_proc_max();
	seq_printf(s, "max_active_device=%d(origin 1)\n", max);
	seq_printf(s, " def_reserved_size=%d\n", sg_big_buff);
	mutex_lock(&sg_open_mutex);
	for (int k = 0; k < max; k++) {
		// A record without files may be freed by a detach at any time; one
		// with files lives while sg_open_mutex keeps them on its list.
		unsigned long irqf;
		spin_lock_irqsave(&sg_index_lock, irqf);
		auto *sdp = sg_lookup_dev(k);
		bool shown = sdp && !list_empty(&sdp->open_files);
		spin_unlock_irqrestore(&sg_index_lock, irqf);
		if (!shown)
			continue;
		seq_printf(s, " >>> device=sg%d ", k);
		if (sdp->detached)
			seq_printf(s, "detached pending close ");
		else
			seq_printf(s, "scsi%d chan=%d id=%d lun=%d   em=%d", sdp->device->host->host_no,
				   sdp->device->channel, sdp->device->id, sdp->device->lun,
				   sdp->device->host->hostt->emulated);
		seq_printf(s, " sg_tablesize=%d excl=%d\n", sdp->sg_tablesize, sdp->excl);
		int n = 0;
		Sg_fd *fp;
		list_for_each_entry(fp, &sdp->open_files, sfd_siblings) {
			n++;
			seq_printf(s, "   FD(%d): timeout=%dms bufflen=%d (res)sgat=%d low_dma=%d\n", n,
				   jiffies_to_msecs(fp->timeout), fp->reserve.bufflen, fp->reserve.buf ? 1 : 0,
				   fp->low_dma);
			seq_printf(s, "   cmd_q=%d f_packid=%d k_orphan=%d closed=%d\n", fp->cmd_q, fp->force_packid,
				   fp->keep_orphan, fp->closed);
			unsigned long flags;
			spin_lock_irqsave(&fp->rq_list_lock, flags);
			if (!fp->headrp)
				seq_printf(s, "     No requests active\n");
			for (Sg_request *r = fp->headrp; r; r = r->next) {
				// Which buffer the data moves through.
				const char *mark = "     ";
				if (r->res_used)
					mark = r->mmap_io ? "     mmap>> " : "     rb>> ";
				else if (r->header.info & SG_INFO_DIRECT_IO_MASK)
					mark = "     dio>> ";
				seq_printf(s, "%s", mark);
				seq_printf(s, "%s id=%d blen=%d", r->done == 0 ? "act:" : r->done == 1 ? "rcv:" : "fin:",
					   r->header.pack_id, r->data.bufflen);
				if (r->done)
					seq_printf(s, " dur=%d", r->header.duration);
				else
					seq_printf(s, " t_o/elap=%d/%d",
						   r->header.interface_id ? (int)r->header.timeout
									  : (int)jiffies_to_msecs(fp->timeout),
						   (int)jiffies_to_msecs(jiffies - r->issued));
				seq_printf(s, "ms sgat=%d op=0x%02x\n", r->data.buf ? 1 : 0, r->data.opcode);
			}
			spin_unlock_irqrestore(&fp->rq_list_lock, flags);
		}
	}
	mutex_unlock(&sg_open_mutex);
	return 0;
}

// Ten digits reach past an int: the number is judged whole, never cut down.
static ssize_t sg_proc_write_int(const char *buf, size_t count, long *out)
{
	if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO))
		return -EACCES;
	char b[11] = {};
	size_t n = count < 10 ? count : 10;
	if (copy_from_user(b, buf, n))
		return -EFAULT;
	long v = 0;
	for (size_t i = 0; i < n && b[i] >= '0' && b[i] <= '9'; i++)
		v = v * 10 + (b[i] - '0');
	*out = v;
	return 0;
}

static ssize_t sg_proc_dio_write(file *, const char *buf, size_t count, loff_t *)
{
	long v;
	ssize_t err = sg_proc_write_int(buf, count, &v);
	if (err)
		return err;
	sg_allow_dio = v != 0;
	return (ssize_t)count;
}

static ssize_t sg_proc_dressz_write(file *, const char *buf, size_t count, loff_t *)
{
	long v;
	ssize_t err = sg_proc_write_int(buf, count, &v);
	if (err)
		return err;
	if (v > 1048576)
		return -ERANGE;
	// The new size holds for later opens too.
	sg_big_buff = (int)v;
	def_reserved_size = (int)v;
	return (ssize_t)count;
}

#define SG_PROC_FOPS(name, wr)                                                                     \
	static int sg_proc_##name##_open(inode *, file *f) { return single_open(f, sg_proc_##name##_show, nullptr); } \
	static const file_operations sg_proc_##name##_fops = {                                     \
		.llseek = seq_lseek,                                                               \
		.read = seq_read,                                                                  \
		.write = wr,                                                                       \
		.open = sg_proc_##name##_open,                                                     \
		.release = single_release,                                                         \
	}

SG_PROC_FOPS(dio, sg_proc_dio_write);
SG_PROC_FOPS(debug, nullptr);
SG_PROC_FOPS(dressz, sg_proc_dressz_write);
SG_PROC_FOPS(hdr, nullptr);
SG_PROC_FOPS(devices, nullptr);
SG_PROC_FOPS(strs, nullptr);
SG_PROC_FOPS(version, nullptr);

static void sg_proc_init(void)
{
	proc_dir_entry *dir = proc_mkdir("sg", proc_scsi);
	if (!dir)
		return;
	proc_create("allow_dio", 0644, dir, &sg_proc_dio_fops);
	proc_create("debug", 0444, dir, &sg_proc_debug_fops);
	proc_create("def_reserved_size", 0644, dir, &sg_proc_dressz_fops);
	proc_create("device_hdr", 0444, dir, &sg_proc_hdr_fops);
	proc_create("devices", 0444, dir, &sg_proc_devices_fops);
	proc_create("device_strs", 0444, dir, &sg_proc_strs_fops);
	proc_create("version", 0444, dir, &sg_proc_version_fops);
}

static int __init init_sg(void)
{
	sg_normalize_elem_sz();
	if (def_reserved_size >= 0)
		sg_big_buff = def_reserved_size;
	else
		def_reserved_size = sg_big_buff;
	int err = __register_chrdev(SCSI_GENERIC_MAJOR, 0, SG_MAX_DEVS, "sg", &sg_fops);
	if (err < 0)
		return err;
	sg_sysfs_class = class_create(nullptr, "scsi_generic");
	if (IS_ERR_OR_NULL(sg_sysfs_class)) {
		err = sg_sysfs_class ? (int)PTR_ERR(sg_sysfs_class) : -ENOMEM;
		sg_sysfs_class = nullptr;
		__unregister_chrdev(SCSI_GENERIC_MAJOR, 0, SG_MAX_DEVS, "sg");
		return err;
	}
	err = scsi_register_interface(&sg_interface);
	if (err) {
		class_destroy(sg_sysfs_class);
		sg_sysfs_class = nullptr;
		__unregister_chrdev(SCSI_GENERIC_MAJOR, 0, SG_MAX_DEVS, "sg");
		return err;
	}
	sg_proc_init();
	return 0;
}
// Before the host drivers' probes, so every device gets its node as it is found.
fs_initcall(init_sg);
