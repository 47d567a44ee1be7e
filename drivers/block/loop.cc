// Loop devices: a regular file or a block device node presented as a
// block device on major 7. Bios are queued to the device's own thread,
// which reads and writes the backing file through a transfer function
// (a plain copy, or XOR with a key: an obfuscation, not a cipher).
#include "vorix/atomic.h"
#include "vorix/bio.h"
#include "vorix/bitops.h"
#include "vorix/blk_abi.h"
#include "vorix/blkdev.h"
#include "vorix/bug.h"
#include "vorix/capability.h"
#include "vorix/completion.h"
#include "vorix/cred.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/gfp.h"
#include "vorix/init.h"
#include "vorix/kthread.h"
#include "vorix/loop.h"
#include "vorix/mm.h"
#include "vorix/module.h"
#include "vorix/moduleparam.h"
#include "vorix/mutex.h"
#include "vorix/pagemap.h"
#include "vorix/pipe_fs_i.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/splice.h"
#include "vorix/spinlock.h"
#include "vorix/stat.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "vorix/wait.h"
#include "asm/thread_info.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "loop."

#define LOOP_MAJOR 7

enum { Lo_unbound, Lo_bound, Lo_rundown };

struct loop_info {
	int lo_number;
	u64 lo_device;
	u64 lo_inode;
	u64 lo_rdevice;
	int lo_offset;
	int lo_encrypt_type;
	int lo_encrypt_key_size;
	int lo_flags;
	char lo_name[LO_NAME_SIZE];
	unsigned char lo_encrypt_key[LO_KEY_SIZE];
	u64 lo_init[2];
	char reserved[4];
};
static_assert(sizeof(loop_info) == 168);
static_assert(__builtin_offsetof(loop_info, lo_offset) == 32 && __builtin_offsetof(loop_info, lo_init) == 144);

struct loop_device {
	int lo_number;	/* with lo_queue, lo_disk and lo_list: set when the device is made */
	int lo_refcnt __guarded_by(lo_ctl_mutex);	/* opens */
	// lo_offset down to lo_old_gfp_mask: set while no thread runs (attach,
	// detach), or by the thread itself between two bios for an ioctl that
	// holds lo_ctl_mutex and waits (status, replace). So the thread reads
	// them unlocked and no bio sees a half-made change, and ioctls holding
	// lo_ctl_mutex read them settled; lo_thread is set and cleared with
	// the binding. From outside, the bio path tests lo_flags's read-only
	// bit (fixed while bound: status flips only autoclear), and the unplug
	// hook and a chain walk of another device's attach read
	// lo_backing_file, once, counted in lo_unplugs.
	loff_t lo_offset;
	loff_t lo_sizelimit;
	int lo_flags;
	int (*lo_transfer)(loop_device *, int, page *, unsigned, page *, unsigned, int, sector_t);
	char lo_file_name[LO_NAME_SIZE];
	char lo_crypt_name[LO_NAME_SIZE];
	char lo_encrypt_key[LO_KEY_SIZE];
	int lo_encrypt_key_size;
	loop_transfer_ops *lo_encryption;
	u32 lo_init[2];
	uid_t lo_key_owner;
	int (*lo_xfer_ioctl)(loop_device *, int, unsigned long);
	file *lo_backing_file;
	// Unplugs and chain walks that may hold a backing file read before it
	// was replaced or cleared: the old file is put only once none is left.
	atomic_t lo_unplugs;
	bdev *lo_device;
	unsigned lo_blocksize;
	gfp_t lo_old_gfp_mask;
	spinlock_t lo_lock;
	bio *lo_bio __guarded_by(lo_lock), *lo_biotail __guarded_by(lo_lock);
	int lo_state __guarded_by(lo_ctl_mutex);
	struct mutex lo_ctl_mutex;
	task_struct *lo_thread;
	wait_queue_head_t lo_event;
	blkdev_queue *lo_queue;
	gendisk *lo_disk;
	list_head lo_list;
};

namespace {

LIST_HEAD(loop_devices);
DEFINE_MUTEX(loop_devices_mutex);
int max_loop;
int max_part;
int part_shift;

// A request the thread carries out between two bios: a new backing file,
// a status change (with the caller's user id, the key's owner), the
// release of a transfer type being unregistered, or none (a flush).
struct switch_request {
	file *f;
	const loop_info64 *status;
	bool release_xfer;
	uid_t key_owner;
	int result;
	completion wait;
};

// The kernel address limit for a file operation on a kernel buffer.
struct kernel_ds {
	mm_segment_t old = current_thread_info()->addr_limit;
	kernel_ds() { current_thread_info()->addr_limit.seg = ~0UL; }
	~kernel_ds() { current_thread_info()->addr_limit = old; }
};

int transfer_none(loop_device *, int cmd, page *raw_page, unsigned raw_off, page *loop_page, unsigned loop_off,
		  int size, sector_t)
{
	char *raw = (char *)page_address(raw_page) + raw_off;
	char *loop = (char *)page_address(loop_page) + loop_off;
	if (cmd == READ)
		memcpy(loop, raw, (size_t)size);
	else
		memcpy(raw, loop, (size_t)size);
	cond_resched();
	return 0;
}

int transfer_xor(loop_device *lo, int cmd, page *raw_page, unsigned raw_off, page *loop_page, unsigned loop_off,
		 int size, sector_t)
{
	char *raw = (char *)page_address(raw_page) + raw_off;
	char *loop = (char *)page_address(loop_page) + loop_off;
	char *in = cmd == READ ? raw : loop;
	char *out = cmd == READ ? loop : raw;
	const char *key = lo->lo_encrypt_key;
	int keysize = lo->lo_encrypt_key_size;
	for (int i = 0; i < size; i++)
		out[i] = in[i] ^ key[(i & 511) % keysize];
	cond_resched();
	return 0;
}

int xor_init(loop_device *, const loop_info64 *info)
{
	return info->lo_encrypt_key_size <= 0 ? -EINVAL : 0;
}

loop_transfer_ops none_funcs = {.number = LO_CRYPT_NONE, .transfer = transfer_none};
loop_transfer_ops xor_funcs = {.number = LO_CRYPT_XOR, .transfer = transfer_xor, .init = xor_init};
loop_transfer_ops *xfer_funcs[MAX_LO_CRYPT] = {&none_funcs, &xor_funcs};

loff_t get_loop_size(loop_device *lo, file *f)
{
	loff_t size = i_size_read(f->f_mapping->host) - lo->lo_offset;
	if (lo->lo_sizelimit > 0 && size > lo->lo_sizelimit)
		size = lo->lo_sizelimit;
	return size >> 9;
}

int figure_loop_size(loop_device *lo)
{
	loff_t size = get_loop_size(lo, lo->lo_backing_file);
	set_capacity(lo->lo_disk, size < 0 ? 0 : (sector_t)size);
	return 0;
}

unsigned backing_blocksize(file *f)
{
	inode *ino = f->f_mapping->host;
	return S_ISBLK(ino->i_mode) ? I_BDEV(ino)->bd_block_size : PAGE_SIZE;
}

// ---- The thread's file I/O ----

int write_buffer(loop_device *lo, const char *buf, unsigned len, loff_t pos)
{
	file *f = lo->lo_backing_file;
	ssize_t bw;
	{
		kernel_ds ds;
		bw = f->f_op->write(f, buf, len, &pos);
	}
	cond_resched();
	if (bw == (ssize_t)len)
		return 0;
	printk(KERN_ERR "loop: Write error at byte offset %llu, length %i.\n", (unsigned long long)pos, len);
	return bw >= 0 ? -EIO : (int)bw;
}

// Writes one vector through the backing file's page cache: the transfer
// copies straight into the page-cache page, once for any transfer type.
int lo_send_aops(loop_device *lo, bvec *bv, loff_t pos)
{
	file *f = lo->lo_backing_file;
	address_space *mapping = f->f_mapping;
	unsigned long index = (unsigned long)(pos >> PAGE_CACHE_SHIFT);
	unsigned offset = (unsigned)(pos & (PAGE_CACHE_SIZE - 1));
	unsigned bv_offs = bv->bv_offset, len = bv->bv_len;
	int ret = 0;
	mutex_lock(&mapping->host->i_mutex);
	while (len > 0) {
		unsigned size = PAGE_CACHE_SIZE - offset;
		if (size > len)
			size = len;
		page *pg;
		void *fsdata;
		if (pagecache_write_begin(f, mapping, pos, size, 0, &pg, &fsdata)) {
			ret = -1;
			break;
		}
		file_update_time(f);
		int transfer_result = lo->lo_transfer(lo, WRITE, pg, offset, bv->bv_page, bv_offs, (int)size,
						      (sector_t)index * (PAGE_CACHE_SIZE >> 9) + (offset >> 9));
		unsigned copied = transfer_result ? 0 : size;
		int written = pagecache_write_end(f, mapping, pos, size, copied, pg, fsdata);
		if (written < 0 || (unsigned)written != copied || transfer_result) {
			ret = -1;
			break;
		}
		bv_offs += copied;
		len -= copied;
		pos += copied;
		offset = 0;
		index++;
	}
	mutex_unlock(&mapping->host->i_mutex);
	return ret;
}

int lo_send(loop_device *lo, bio *b, loff_t pos)
{
	page *tmp = nullptr;
	int ret = 0;
	bool aops = lo->lo_flags & LO_FLAGS_USE_AOPS;
	bool direct = !aops && lo->lo_transfer == transfer_none;
	if (!aops && !direct) {
		tmp = alloc_page(GFP_NOIO | __GFP_HIGHMEM);
		if (!tmp) {
			printk(KERN_ERR "loop: Failed to allocate temporary page for write.\n");
			return -ENOMEM;
		}
	}
	bvec *bv;
	int i;
	bio_for_each_segment(bv, b, i) {
		if (aops) {
			ret = lo_send_aops(lo, bv, pos);
		} else if (direct) {
			ret = write_buffer(lo, (char *)page_address(bv->bv_page) + bv->bv_offset, bv->bv_len, pos);
		} else {
			ret = lo->lo_transfer(lo, WRITE, tmp, 0, bv->bv_page, bv->bv_offset, (int)bv->bv_len, pos >> 9);
			if (ret) {
				printk(KERN_ERR "loop: Transfer error at byte offset %llu, length %i.\n",
				       (unsigned long long)pos, bv->bv_len);
				if (ret > 0)
					ret = -EIO;
			} else {
				ret = write_buffer(lo, (char *)page_address(tmp), bv->bv_len, pos);
			}
		}
		if (ret < 0)
			break;
		pos += bv->bv_len;
	}
	if (tmp)
		__free_page(tmp);
	return ret;
}

// A read's place in the bio vector being filled from the pipe.
struct lo_read_cursor {
	loop_device *lo;
	bvec *bv;
	unsigned done;
	int error;
};

// Each piece is handed to the transfer straight from the backing file's
// page; pieces end where its pages end, as the page-cache write cut them,
// so a keyed transfer meets its key where the write left it.
int lo_splice_actor(pipe_inode_info *pipe, pipe_buffer *buf, splice_desc *sd)
{
	auto *c = (lo_read_cursor *)sd->u.data;
	loop_device *lo = c->lo;
	int ret = buf->ops->confirm(pipe, buf);
	if (ret)
		return ret;
	unsigned size = sd->len < lo->lo_blocksize ? sd->len : lo->lo_blocksize;
	// sd->pos is the file position of the buffer's first byte.
	if (lo->lo_transfer(lo, READ, buf->page, buf->offset, c->bv->bv_page, c->bv->bv_offset + c->done, (int)size,
			    (sector_t)sd->pos >> 9)) {
		printk(KERN_ERR "loop: transfer error block %ld\n", (long)(sd->pos >> PAGE_CACHE_SHIFT));
		c->error = -EINVAL;
		return -EINVAL;
	}
	c->done += size;
	return (int)size;
}

int lo_direct_splice_actor(pipe_inode_info *pipe, splice_desc *sd)
{
	return (int)__splice_from_pipe(pipe, sd, lo_splice_actor);
}

// Reads each vector by splicing from the backing file's page cache, which
// holds also for a file opened for direct I/O (whose read would take the
// kernel buffer for a user one). A vector the backing file no longer
// covers fails the bio: the device never hands out bytes that no read
// produced.
int lo_receive(loop_device *lo, bio *b, loff_t pos)
{
	bvec *bv;
	int i;
	bio_for_each_segment(bv, b, i) {
		lo_read_cursor c = {lo, bv, 0, 0};
		splice_desc sd = {};
		sd.total_len = bv->bv_len;
		sd.pos = pos;
		sd.u.data = &c;
		ssize_t ret = splice_direct_to_actor(lo->lo_backing_file, &sd, lo_direct_splice_actor);
		if (c.error)
			return c.error;
		if (ret < 0)
			return (int)ret;
		if (c.done != bv->bv_len)
			return -EIO;
		pos += bv->bv_len;
	}
	return 0;
}

int do_bio_filebacked(loop_device *lo, bio *b)
{
	loff_t pos = ((loff_t)b->sector << 9) + lo->lo_offset;
	// A failed status call leaves no transfer: nothing moves.
	if (!lo->lo_transfer)
		return -EIO;
	// The block device keeps its size until LOOP_SET_CAPACITY (or the
	// next first open), so its end check lets through bios past a size
	// limit or offset set since, which would reach the file outside the
	// device's window; a device under one sector has no end check at all.
	sector_t capacity = get_capacity(lo->lo_disk), nr = bio_sectors(b);
	if (nr && (b->sector >= capacity || nr > capacity - b->sector))
		return -EIO;
	if (!(b->rw & (1UL << BIO_RW)))
		return lo_receive(lo, b, pos);
	file *f = lo->lo_backing_file;
	bool barrier = b->rw & (1UL << BIO_RW_BARRIER);
	if (barrier) {
		if (!f->f_op->fsync)
			return -EOPNOTSUPP;
		if (vfs_fsync(f, f->f_path.dentry, 0))
			return -EIO;
	}
	int ret = lo_send(lo, b, pos);
	if (barrier && !ret && vfs_fsync(f, f->f_path.dentry, 0))
		return -EIO;
	return ret;
}

void loop_add_bio(loop_device *lo, bio *b) __requires(&lo->lo_lock)
{
	if (lo->lo_biotail) {
		lo->lo_biotail->next = b;
		lo->lo_biotail = b;
	} else {
		lo->lo_bio = lo->lo_biotail = b;
	}
}

bio *loop_get_bio(loop_device *lo) __requires(&lo->lo_lock)
{
	bio *b = lo->lo_bio;
	if (b) {
		if (b == lo->lo_biotail)
			lo->lo_biotail = nullptr;
		lo->lo_bio = b->next;
		b->next = nullptr;
	}
	return b;
}

// Whether the device takes bios, for the bio path: the moves to and from
// bound are made under lo_lock as well as lo_ctl_mutex.
bool loop_takes_bios(const loop_device *lo) __requires(&lo->lo_lock) __no_lock_analysis
{
	return lo->lo_state == Lo_bound;
}

// The state of another device in a backing chain, read without its mutex
// as the chain test always has: taking it would nest one device's
// lo_ctl_mutex in another's.
int loop_state_hint(const loop_device *lo) __no_lock_analysis { return READ_ONCE(lo->lo_state); }

int loop_make_request(blkdev_queue *q, bio *old_bio)
{
	auto *lo = (loop_device *)q->queuedata;
	int rw = (old_bio->rw & (1UL << BIO_RW)) ? WRITE : READ;
	BUG_ON(!lo);
	spin_lock_irq(&lo->lo_lock);
	if (!loop_takes_bios(lo) || (rw == WRITE && (lo->lo_flags & LO_FLAGS_READ_ONLY))) {
		spin_unlock_irq(&lo->lo_lock);
		bio_endio(old_bio, -EIO);
		return 0;
	}
	old_bio->next = nullptr;
	loop_add_bio(lo, old_bio);
	wake_up(&lo->lo_event);
	spin_unlock_irq(&lo->lo_lock);
	return 0;
}

// Runs from any unplugging context, with no loop lock: the file is read
// once, as unbinding clears it (after the hook) under lo_ctl_mutex alone,
// and the unplug counts itself in lo_unplugs around its use of the file
// so that the file is not put under it (loop_wait_unplugs). The bdi's
// hook may sleep (a mirror's bitmap write waits), so no RCU here. The
// flag is cleared under the queue lock, as an unlocked write of the word
// would undo a flag file's change made meanwhile.
void loop_unplug(blkdev_queue *q)
{
	auto *lo = (loop_device *)q->queuedata;
	if (blk_queue_plugged(q)) {
		unsigned long flags;
		spin_lock_irqsave(q->queue_lock, flags);
		queue_flag_clear(QUEUE_FLAG_PLUGGED, q);
		spin_unlock_irqrestore(q->queue_lock, flags);
	}
	// The locked add is a full barrier: the count is seen before the file
	// is read, pairing with the store and smp_mb in loop_wait_unplugs.
	atomic_inc(&lo->lo_unplugs);
	file *f = READ_ONCE(lo->lo_backing_file);
	backing_dev_info *bdi = f ? f->f_mapping->backing_dev_info : nullptr;
	if (bdi && bdi->unplug_io_fn)
		bdi->unplug_io_fn(bdi, nullptr);
	// Locked, with a compiler barrier: every use of f is done before.
	atomic_dec(&lo->lo_unplugs);
}

// Called once lo_backing_file no longer points at the old file: an unplug
// (or another device's chain walk, which takes its own reference) that
// read the old one before the change is waited for, so the caller may put
// it (the unmount of its file system may then free its bdi). One counted
// after the smp_mb reads the new value. Both are short and an unbind is
// rare: a sleeping poll keeps the unplug path free of a wake-up.
void loop_wait_unplugs(loop_device *lo)
{
	smp_mb();
	while (atomic_read(&lo->lo_unplugs))
		schedule_timeout_uninterruptible(1);
}

int loop_apply_status(loop_device *lo, const loop_info64 *info, uid_t key_owner);
int loop_release_xfer(loop_device *lo);

void do_loop_switch(loop_device *lo, switch_request *p)
{
	if (p->release_xfer) {
		(void)loop_release_xfer(lo);
		complete(&p->wait);
		return;
	}
	if (p->status) {
		p->result = loop_apply_status(lo, p->status, p->key_owner);
		complete(&p->wait);
		return;
	}
	file *f = p->f;
	if (f) {
		address_space *mapping = f->f_mapping;
		mapping_set_gfp_mask(lo->lo_backing_file->f_mapping, lo->lo_old_gfp_mask);
		WRITE_ONCE(lo->lo_backing_file, f);
		lo->lo_blocksize = backing_blocksize(f);
		lo->lo_old_gfp_mask = mapping_gfp_mask(mapping);
		mapping_set_gfp_mask(mapping, lo->lo_old_gfp_mask & ~(__GFP_IO | __GFP_FS));
	}
	complete(&p->wait);
}

// Whether bios wait, for the thread's wake test: it takes them under
// lo_lock, and it alone takes them off.
bool loop_bio_pending(const loop_device *lo) __no_lock_analysis { return READ_ONCE(lo->lo_bio) != nullptr; }

void loop_handle_bio(loop_device *lo, bio *b)
{
	if (!b->bdev) {
		do_loop_switch(lo, (switch_request *)b->private_data);
		bio_put(b);
	} else {
		unsigned long start = jiffies;
		int err = do_bio_filebacked(lo, b);
		if (!err)
			blk_account_bio(lo->lo_disk, b, start);
		bio_endio(b, err);
	}
}

int loop_thread(void *data)
{
	auto *lo = (loop_device *)data;
	set_user_nice(current, -20);
	while (!kthread_should_stop() || loop_bio_pending(lo)) {
		int err = wait_event_interruptible(lo->lo_event, loop_bio_pending(lo) || kthread_should_stop());
		(void)err;
		if (!loop_bio_pending(lo))
			continue;
		spin_lock_irq(&lo->lo_lock);
		bio *b = loop_get_bio(lo);
		spin_unlock_irq(&lo->lo_lock);
		BUG_ON(!b);
		loop_handle_bio(lo, b);
	}
	return 0;
}

// Queues w behind every bio already queued and waits until the thread
// has carried it out.
int loop_send_switch(loop_device *lo, switch_request *w)
{
	bio *b = bio_alloc(GFP_KERNEL, 0);
	if (!b)
		return -ENOMEM;
	init_completion(&w->wait);
	b->private_data = w;
	b->bdev = nullptr;
	(void)loop_make_request(lo->lo_queue, b);
	wait_for_completion(&w->wait);
	return 0;
}

int loop_switch(loop_device *lo, file *f)
{
	switch_request w{};
	w.f = f;
	return loop_send_switch(lo, &w);
}

void loop_flush(loop_device *lo)
{
	if (lo->lo_thread)
		(void)loop_switch(lo, nullptr);
}

bool is_loop_device(file *f)
{
	inode *i = f->f_mapping->host;
	return i && S_ISBLK(i->i_mode) && MAJOR(i->i_rdev) == LOOP_MAJOR;
}

// No chain of loop devices under f may lead back to lo, whose thread
// would then wait on its own bios: -EBUSY for such a chain, -EINVAL for
// one through an unbound device. Another device's mutex is not taken, as
// that would nest one lo_ctl_mutex in another's: its file is read counted
// in its lo_unplugs and held, so that its detach or replace, which puts
// the file only once no such user is left, cannot free it under the walk.
int loop_validate_chain(loop_device *lo, file *f)
{
	file *held = nullptr;
	int error = 0;
	for (file *fp = f; is_loop_device(fp);) {
		inode *ino = fp->f_mapping->host;
		bdev *inner = ino->i_bdev ? ino->i_bdev : I_BDEV(ino);
		if (!inner->bd_disk) {
			error = -EINVAL;
			break;
		}
		// The record, not the block device: a partition of lo is lo too.
		auto *l = (loop_device *)inner->bd_disk->private_data;
		if (l == lo) {
			error = -EBUSY;
			break;
		}
		// The locked add is a full barrier, as in loop_unplug.
		atomic_inc(&l->lo_unplugs);
		file *next = loop_state_hint(l) == Lo_unbound ? nullptr : READ_ONCE(l->lo_backing_file);
		if (next)
			get_file(next);
		atomic_dec(&l->lo_unplugs);
		if (held)
			fput(held);
		held = next;
		if (!next) {
			error = -EINVAL;
			break;
		}
		fp = next;
	}
	if (held)
		fput(held);
	return error;
}

// ---- Attach, replace and detach ----

int loop_set_fd(loop_device *lo, unsigned mode, bdev *bd, unsigned arg) __requires(lo->lo_ctl_mutex)
{
	file *f = fget(arg);
	if (!f)
		return -EBADF;
	int error = -EBUSY;
	if (lo->lo_state != Lo_unbound)
		goto out_putf;
	error = loop_validate_chain(lo, f);
	if (error)
		goto out_putf;
	{
		address_space *mapping = f->f_mapping;
		inode *ino = mapping->host;
		int lo_flags = (file_mode_hint(f) & FMODE_WRITE) ? 0 : LO_FLAGS_READ_ONLY;
		error = -EINVAL;
		if (!S_ISREG(ino->i_mode) && !S_ISBLK(ino->i_mode))
			goto out_putf;
		if (mapping->a_ops && mapping->a_ops->write_begin)
			lo_flags |= LO_FLAGS_USE_AOPS;
		else if (!f->f_op->write)
			lo_flags |= LO_FLAGS_READ_ONLY;
		if (!f->f_op->read)
			goto out_putf;
		unsigned lo_blocksize = backing_blocksize(f);
		lo->lo_offset = 0;
		lo->lo_sizelimit = 0;
		loff_t size = get_loop_size(lo, f);
		if (!(mode & FMODE_WRITE))
			lo_flags |= LO_FLAGS_READ_ONLY;
		set_device_ro(bd, (lo_flags & LO_FLAGS_READ_ONLY) != 0);

		lo->lo_blocksize = lo_blocksize;
		lo->lo_device = bd;
		lo->lo_flags = lo_flags;
		WRITE_ONCE(lo->lo_backing_file, f);
		lo->lo_transfer = transfer_none;
		lo->lo_xfer_ioctl = nullptr;
		lo->lo_old_gfp_mask = mapping_gfp_mask(mapping);
		mapping_set_gfp_mask(mapping, lo->lo_old_gfp_mask & ~(__GFP_IO | __GFP_FS));
		{
			spin_guard_irq bios(&lo->lo_lock);
			lo->lo_bio = lo->lo_biotail = nullptr;
		}

		blk_queue_make_request(lo->lo_queue, loop_make_request);
		lo->lo_queue->queuedata = lo;
		lo->lo_queue->unplug_fn = loop_unplug;
		if (!(lo_flags & LO_FLAGS_READ_ONLY) && f->f_op->fsync)
			(void)blk_queue_ordered(lo->lo_queue, QUEUE_ORDERED_DRAIN, nullptr);

		set_capacity(lo->lo_disk, size < 0 ? 0 : (sector_t)size);
		bd_set_size(bd, size < 0 ? 0 : size << 9);
		(void)set_blocksize(bd, (int)lo_blocksize);

		lo->lo_thread = kthread_create(loop_thread, lo, "loop%d", lo->lo_number);
		if (IS_ERR(lo->lo_thread)) {
			error = (int)PTR_ERR(lo->lo_thread);
			lo->lo_thread = nullptr;
			lo->lo_device = nullptr;
			// The hook is already set: an unplug may hold f.
			WRITE_ONCE(lo->lo_backing_file, nullptr);
			loop_wait_unplugs(lo);
			lo->lo_flags = 0;
			set_capacity(lo->lo_disk, 0);
			invalidate_bdev(bd);
			bd_set_size(bd, 0);
			mapping_set_gfp_mask(mapping, lo->lo_old_gfp_mask);
			lo->lo_state = Lo_unbound;
			goto out_putf;
		}
		spin_lock_irq(&lo->lo_lock);
		lo->lo_state = Lo_bound;
		spin_unlock_irq(&lo->lo_lock);
		wake_up_process(lo->lo_thread);
		if (max_part > 0)
			(void)ioctl_by_bdev(bd, BLKRRPART, 0);
		return 0;
	}
out_putf:
	fput(f);
	return error;
}

// Leaves no transfer, plain copy included: a status call that fails
// after this leaves a device that moves no bytes until one succeeds. Nor
// is the type's ioctl hook kept, which would be called into its module
// after the module let go of it.
int loop_release_xfer(loop_device *lo)
{
	int err = 0;
	loop_transfer_ops *xfer = lo->lo_encryption;
	lo->lo_transfer = nullptr;
	lo->lo_xfer_ioctl = nullptr;
	if (xfer) {
		if (xfer->release)
			err = xfer->release(lo);
		lo->lo_encryption = nullptr;
		module_put(xfer->owner);
	}
	return err;
}

// Stops the thread and forgets the binding; the old backing file is
// handed back in *filp for the caller to let go once the mutex is dropped.
int loop_unbind(loop_device *lo, bdev *bd, file **filp_out) __requires(lo->lo_ctl_mutex)
{
	file *filp = lo->lo_backing_file;
	if (lo->lo_state != Lo_bound)
		return -ENXIO;
	if (lo->lo_refcnt > 1)
		return -EBUSY;
	if (!filp)
		return -EINVAL;
	gfp_t gfp = lo->lo_old_gfp_mask;
	spin_lock_irq(&lo->lo_lock);
	lo->lo_state = Lo_rundown;
	spin_unlock_irq(&lo->lo_lock);
	kthread_stop(lo->lo_thread);
	// A thread stopped before it first ran has carried out nothing: the
	// bios queued before the detach are carried out here.
	for (;;) {
		spin_lock_irq(&lo->lo_lock);
		bio *b = loop_get_bio(lo);
		spin_unlock_irq(&lo->lo_lock);
		if (!b)
			break;
		loop_handle_bio(lo, b);
	}
	WRITE_ONCE(lo->lo_queue->unplug_fn, nullptr);
	WRITE_ONCE(lo->lo_backing_file, nullptr);
	loop_wait_unplugs(lo);
	(void)loop_release_xfer(lo);
	lo->lo_transfer = nullptr;
	lo->lo_xfer_ioctl = nullptr;
	lo->lo_device = nullptr;
	lo->lo_encryption = nullptr;
	lo->lo_offset = 0;
	lo->lo_sizelimit = 0;
	lo->lo_encrypt_key_size = 0;
	lo->lo_flags = 0;
	lo->lo_thread = nullptr;
	memset(lo->lo_encrypt_key, 0, LO_KEY_SIZE);
	memset(lo->lo_crypt_name, 0, LO_NAME_SIZE);
	memset(lo->lo_file_name, 0, LO_NAME_SIZE);
	if (bd)
		invalidate_bdev(bd);
	set_capacity(lo->lo_disk, 0);
	if (bd)
		bd_set_size(bd, 0);
	mapping_set_gfp_mask(filp->f_mapping, gfp);
	lo->lo_state = Lo_unbound;
	if (max_part > 0 && bd)
		(void)ioctl_by_bdev(bd, BLKRRPART, 0);
	*filp_out = filp;
	return 0;
}

// On success lo_ctl_mutex is released here, before the last reference
// on the old backing file goes; on failure it is still held.
int loop_clr_fd(loop_device *lo, bdev *bd) __releases(lo->lo_ctl_mutex) __try_acquires(1, lo->lo_ctl_mutex)
{
	file *filp;
	if (int err = loop_unbind(lo, bd, &filp))
		return err;
	mutex_unlock(&lo->lo_ctl_mutex);
	fput(filp);
	return 0;
}

int loop_change_fd(loop_device *lo, bdev *bd, unsigned arg) __requires(lo->lo_ctl_mutex)
{
	if (lo->lo_state != Lo_bound)
		return -ENXIO;
	if (!(lo->lo_flags & LO_FLAGS_READ_ONLY))
		return -EINVAL;
	file *f = fget(arg);
	if (!f)
		return -EBADF;
	int error = -EINVAL;
	file *old_file = lo->lo_backing_file;
	inode *ino = f->f_mapping->host;
	if (!S_ISREG(ino->i_mode) && !S_ISBLK(ino->i_mode))
		goto out_putf;
	if (!f->f_op->read)
		goto out_putf;
	if (get_loop_size(lo, f) != get_loop_size(lo, old_file))
		goto out_putf;
	// The new file may be this device (its own node has the same size)
	// or lead back to it, as an attach's may.
	error = loop_validate_chain(lo, f);
	if (error)
		goto out_putf;
	error = loop_switch(lo, f);
	if (error)
		goto out_putf;
	loop_wait_unplugs(lo);
	fput(old_file);
	if (max_part > 0)
		(void)ioctl_by_bdev(bd, BLKRRPART, 0);
	return 0;
out_putf:
	fput(f);
	return error;
}

// ---- Status ----

int loop_init_xfer(loop_device *lo, loop_transfer_ops *xfer, const loop_info64 *i)
{
	int err = 0;
	if (xfer) {
		module *owner = xfer->owner;
		if (owner && !try_module_get(owner))
			return -EINVAL;
		if (xfer->init)
			err = xfer->init(lo, i);
		if (err)
			module_put(owner);
		else
			lo->lo_encryption = xfer;
	}
	return err;
}

// The thread's side of a status change, between two bios: the transfer,
// its key and the offset change for whole bios only.
int loop_apply_status(loop_device *lo, const loop_info64 *info, uid_t key_owner)
{
	int err = loop_release_xfer(lo);
	if (err)
		return err;
	loop_transfer_ops *xfer = nullptr;
	if (info->lo_encrypt_type) {
		unsigned type = info->lo_encrypt_type;
		if (type >= MAX_LO_CRYPT)
			return -EINVAL;
		xfer = xfer_funcs[type];
		if (!xfer)
			return -EINVAL;
	}
	err = loop_init_xfer(lo, xfer, info);
	if (err)
		return err;
	if (lo->lo_offset != (loff_t)info->lo_offset || lo->lo_sizelimit != (loff_t)info->lo_sizelimit) {
		lo->lo_offset = (loff_t)info->lo_offset;
		lo->lo_sizelimit = (loff_t)info->lo_sizelimit;
		(void)figure_loop_size(lo);
	}
	memcpy(lo->lo_file_name, info->lo_file_name, LO_NAME_SIZE);
	memcpy(lo->lo_crypt_name, info->lo_crypt_name, LO_NAME_SIZE);
	lo->lo_file_name[LO_NAME_SIZE - 1] = 0;
	lo->lo_crypt_name[LO_NAME_SIZE - 1] = 0;
	if (!xfer)
		xfer = &none_funcs;
	lo->lo_transfer = xfer->transfer;
	lo->lo_xfer_ioctl = xfer->ioctl;
	if ((lo->lo_flags & LO_FLAGS_AUTOCLEAR) != (info->lo_flags & LO_FLAGS_AUTOCLEAR))
		lo->lo_flags ^= LO_FLAGS_AUTOCLEAR;
	lo->lo_encrypt_key_size = (int)info->lo_encrypt_key_size;
	lo->lo_init[0] = (u32)info->lo_init[0];
	lo->lo_init[1] = (u32)info->lo_init[1];
	if (info->lo_encrypt_key_size) {
		memcpy(lo->lo_encrypt_key, info->lo_encrypt_key, info->lo_encrypt_key_size);
		lo->lo_key_owner = key_owner;
	}
	return 0;
}

int loop_set_status(loop_device *lo, const loop_info64 *info) __requires(lo->lo_ctl_mutex)
{
	if (lo->lo_encrypt_key_size && lo->lo_key_owner != current_uid() && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (lo->lo_state != Lo_bound)
		return -ENXIO;
	if (info->lo_encrypt_key_size > LO_KEY_SIZE)
		return -EINVAL;
	switch_request w{};
	w.status = info;
	w.key_owner = current_uid();
	int err = loop_send_switch(lo, &w);
	return err ? err : w.result;
}

int loop_get_status(loop_device *lo, loop_info64 *info) __requires(lo->lo_ctl_mutex)
{
	file *f = lo->lo_backing_file;
	if (lo->lo_state != Lo_bound)
		return -ENXIO;
	kstat stat;
	int error = vfs_getattr(f->f_path.mnt, f->f_path.dentry, &stat);
	if (error)
		return error;
	memset(info, 0, sizeof(*info));
	info->lo_number = (u32)lo->lo_number;
	info->lo_device = new_encode_dev(stat.dev);
	info->lo_inode = stat.ino;
	info->lo_rdevice = new_encode_dev(stat.rdev);
	info->lo_offset = (u64)lo->lo_offset;
	info->lo_sizelimit = (u64)lo->lo_sizelimit;
	info->lo_flags = (u32)lo->lo_flags;
	memcpy(info->lo_file_name, lo->lo_file_name, LO_NAME_SIZE);
	memcpy(info->lo_crypt_name, lo->lo_crypt_name, LO_NAME_SIZE);
	info->lo_encrypt_type = lo->lo_encryption ? (u32)lo->lo_encryption->number : 0;
	if (lo->lo_encrypt_key_size && capable(CAP_SYS_ADMIN)) {
		info->lo_encrypt_key_size = (u32)lo->lo_encrypt_key_size;
		memcpy(info->lo_encrypt_key, lo->lo_encrypt_key, (size_t)lo->lo_encrypt_key_size);
	}
	return 0;
}

void loop_info64_from_old(const loop_info *info, loop_info64 *info64)
{
	memset(info64, 0, sizeof(*info64));
	info64->lo_number = (u32)info->lo_number;
	info64->lo_device = info->lo_device;
	info64->lo_inode = info->lo_inode;
	info64->lo_rdevice = info->lo_rdevice;
	info64->lo_offset = (u64)(s64)info->lo_offset;
	info64->lo_sizelimit = 0;
	info64->lo_encrypt_type = (u32)info->lo_encrypt_type;
	info64->lo_encrypt_key_size = (u32)info->lo_encrypt_key_size;
	info64->lo_flags = (u32)info->lo_flags;
	info64->lo_init[0] = info->lo_init[0];
	info64->lo_init[1] = info->lo_init[1];
	if (info->lo_encrypt_type == LO_CRYPT_CRYPTOAPI)
		memcpy(info64->lo_crypt_name, info->lo_name, LO_NAME_SIZE);
	else
		memcpy(info64->lo_file_name, info->lo_name, LO_NAME_SIZE);
	memcpy(info64->lo_encrypt_key, info->lo_encrypt_key, LO_KEY_SIZE);
}

int loop_info64_to_old(const loop_info64 *info64, loop_info *info)
{
	memset(info, 0, sizeof(*info));
	info->lo_number = (int)info64->lo_number;
	info->lo_device = info64->lo_device;
	info->lo_inode = info64->lo_inode;
	info->lo_rdevice = info64->lo_rdevice;
	info->lo_offset = (int)info64->lo_offset;
	info->lo_encrypt_type = (int)info64->lo_encrypt_type;
	info->lo_encrypt_key_size = (int)info64->lo_encrypt_key_size;
	info->lo_flags = (int)info64->lo_flags;
	info->lo_init[0] = info64->lo_init[0];
	info->lo_init[1] = info64->lo_init[1];
	if (info->lo_encrypt_type == LO_CRYPT_CRYPTOAPI)
		memcpy(info->lo_name, info64->lo_crypt_name, LO_NAME_SIZE);
	else
		memcpy(info->lo_name, info64->lo_file_name, LO_NAME_SIZE);
	memcpy(info->lo_encrypt_key, info64->lo_encrypt_key, LO_KEY_SIZE);
	if ((s64)info->lo_offset != (s64)info64->lo_offset)
		return -EOVERFLOW;
	return 0;
}

int loop_set_status_old(loop_device *lo, const loop_info *arg) __requires(lo->lo_ctl_mutex)
{
	loop_info info;
	loop_info64 info64;
	if (copy_from_user(&info, arg, sizeof(info)))
		return -EFAULT;
	loop_info64_from_old(&info, &info64);
	return loop_set_status(lo, &info64);
}

int loop_set_status64(loop_device *lo, const loop_info64 *arg) __requires(lo->lo_ctl_mutex)
{
	loop_info64 info64;
	if (copy_from_user(&info64, arg, sizeof(info64)))
		return -EFAULT;
	return loop_set_status(lo, &info64);
}

int loop_get_status_old(loop_device *lo, loop_info *arg) __requires(lo->lo_ctl_mutex)
{
	if (!arg)
		return -EINVAL;
	loop_info64 info64;
	loop_info info;
	int err = loop_get_status(lo, &info64);
	if (!err)
		err = loop_info64_to_old(&info64, &info);
	if (!err && copy_to_user(arg, &info, sizeof(info)))
		err = -EFAULT;
	return err;
}

int loop_get_status64(loop_device *lo, loop_info64 *arg) __requires(lo->lo_ctl_mutex)
{
	if (!arg)
		return -EINVAL;
	loop_info64 info64;
	int err = loop_get_status(lo, &info64);
	if (!err && copy_to_user(arg, &info64, sizeof(info64)))
		err = -EFAULT;
	return err;
}

// An open holds bd_mutex while lo_open takes lo_ctl_mutex: the block
// device's size is set in the same order, bd_mutex first, where taking it
// under lo_ctl_mutex left an open and this request waiting on each other.
int loop_set_capacity(loop_device *lo, bdev *bd, unsigned mode)
{
	if (!(mode & FMODE_WRITE) && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	mutex_lock(&bd->bd_mutex);
	mutex_lock(&lo->lo_ctl_mutex);
	int err = -ENXIO;
	if (lo->lo_state == Lo_bound) {
		loff_t sz = get_loop_size(lo, lo->lo_backing_file);
		if (sz < 0)
			sz = 0;
		set_capacity(lo->lo_disk, (sector_t)sz);
		bd_set_size(bd, sz << 9);
		err = 0;
	}
	mutex_unlock(&lo->lo_ctl_mutex);
	mutex_unlock(&bd->bd_mutex);
	return err;
}

int lo_ioctl(bdev *bd, unsigned mode, unsigned cmd, unsigned long arg)
{
	auto *lo = (loop_device *)bd->bd_disk->private_data;
	// Through a partition node too, binding and sizing are the whole
	// device's: a partition given the device's size would reach past its
	// own end into the partitions after it.
	bdev *whole = bd->bd_whole ? bd->bd_whole : bd;
	int err;
	if (cmd == LOOP_SET_CAPACITY)
		return loop_set_capacity(lo, whole, mode);
	mutex_lock(&lo->lo_ctl_mutex);
	switch (cmd) {
	case LOOP_SET_FD:
		err = loop_set_fd(lo, mode, whole, (unsigned)arg);
		break;
	case LOOP_CHANGE_FD:
		err = loop_change_fd(lo, whole, (unsigned)arg);
		break;
	case LOOP_CLR_FD:
		err = loop_clr_fd(lo, whole);
		if (!err) {
			// The partition asked through keeps a cache of its own.
			if (bd != whole)
				invalidate_bdev(bd);
			return 0;	/* the mutex is released */
		}
		break;
	case LOOP_SET_STATUS:
		err = loop_set_status_old(lo, (const loop_info *)arg);
		break;
	case LOOP_GET_STATUS:
		err = loop_get_status_old(lo, (loop_info *)arg);
		break;
	case LOOP_SET_STATUS64:
		err = loop_set_status64(lo, (const loop_info64 *)arg);
		break;
	case LOOP_GET_STATUS64:
		err = loop_get_status64(lo, (loop_info64 *)arg);
		break;
	default:
		err = lo->lo_xfer_ioctl ? lo->lo_xfer_ioctl(lo, (int)cmd, arg) : -EINVAL;
	}
	mutex_unlock(&lo->lo_ctl_mutex);
	return err;
}

int lo_open(bdev *bd, unsigned)
{
	auto *lo = (loop_device *)bd->bd_disk->private_data;
	mutex_lock(&lo->lo_ctl_mutex);
	lo->lo_refcnt++;
	mutex_unlock(&lo->lo_ctl_mutex);
	return 0;
}

int lo_release(gendisk *disk, unsigned)
{
	auto *lo = (loop_device *)disk->private_data;
	mutex_lock(&lo->lo_ctl_mutex);
	if (--lo->lo_refcnt)
		goto out;
	if (lo->lo_flags & LO_FLAGS_AUTOCLEAR) {
		if (!loop_clr_fd(lo, nullptr))
			return 0;	/* the mutex is released */
	} else {
		loop_flush(lo);
	}
out:
	mutex_unlock(&lo->lo_ctl_mutex);
	return 0;
}

// The old status record as 32-bit programs lay it out.
struct compat_loop_info {
	s32 lo_number;
	u16 lo_device;
	u16 pad1;
	u32 lo_inode;
	u16 lo_rdevice;
	u16 pad2;
	s32 lo_offset;
	s32 lo_encrypt_type;
	s32 lo_encrypt_key_size;
	s32 lo_flags;
	char lo_name[LO_NAME_SIZE];
	unsigned char lo_encrypt_key[LO_KEY_SIZE];
	u32 lo_init[2];
	char reserved[4];
};
static_assert(sizeof(compat_loop_info) == 140);
static_assert(__builtin_offsetof(compat_loop_info, lo_offset) == 16 &&
	      __builtin_offsetof(compat_loop_info, lo_name) == 32 &&
	      __builtin_offsetof(compat_loop_info, lo_init) == 128);

int loop_info64_from_compat(const compat_loop_info *arg, loop_info64 *info64)
{
	compat_loop_info info;
	if (copy_from_user(&info, arg, sizeof(info)))
		return -EFAULT;
	memset(info64, 0, sizeof(*info64));
	info64->lo_number = (u32)info.lo_number;
	info64->lo_device = info.lo_device;
	info64->lo_inode = info.lo_inode;
	info64->lo_rdevice = info.lo_rdevice;
	info64->lo_offset = (u64)(s64)info.lo_offset;
	info64->lo_encrypt_type = (u32)info.lo_encrypt_type;
	info64->lo_encrypt_key_size = (u32)info.lo_encrypt_key_size;
	info64->lo_flags = (u32)info.lo_flags;
	info64->lo_init[0] = info.lo_init[0];
	info64->lo_init[1] = info.lo_init[1];
	if (info.lo_encrypt_type == LO_CRYPT_CRYPTOAPI)
		memcpy(info64->lo_crypt_name, info.lo_name, LO_NAME_SIZE);
	else
		memcpy(info64->lo_file_name, info.lo_name, LO_NAME_SIZE);
	memcpy(info64->lo_encrypt_key, info.lo_encrypt_key, LO_KEY_SIZE);
	return 0;
}

// Values that do not fit the narrower fields are refused, nothing copied.
int loop_info64_to_compat(const loop_info64 *info64, compat_loop_info *arg)
{
	compat_loop_info info;
	memset(&info, 0, sizeof(info));
	info.lo_number = (s32)info64->lo_number;
	info.lo_device = (u16)info64->lo_device;
	info.lo_inode = (u32)info64->lo_inode;
	info.lo_rdevice = (u16)info64->lo_rdevice;
	info.lo_offset = (s32)info64->lo_offset;
	info.lo_encrypt_type = (s32)info64->lo_encrypt_type;
	info.lo_encrypt_key_size = (s32)info64->lo_encrypt_key_size;
	info.lo_flags = (s32)info64->lo_flags;
	info.lo_init[0] = (u32)info64->lo_init[0];
	info.lo_init[1] = (u32)info64->lo_init[1];
	if (info.lo_encrypt_type == LO_CRYPT_CRYPTOAPI)
		memcpy(info.lo_name, info64->lo_crypt_name, LO_NAME_SIZE);
	else
		memcpy(info.lo_name, info64->lo_file_name, LO_NAME_SIZE);
	memcpy(info.lo_encrypt_key, info64->lo_encrypt_key, LO_KEY_SIZE);
	if (info.lo_device != info64->lo_device || info.lo_rdevice != info64->lo_rdevice ||
	    info.lo_inode != info64->lo_inode || (s64)info.lo_offset != (s64)info64->lo_offset ||
	    info.lo_init[0] != info64->lo_init[0] || info.lo_init[1] != info64->lo_init[1])
		return -EOVERFLOW;
	return copy_to_user(arg, &info, sizeof(info)) ? -EFAULT : 0;
}

int lo_compat_ioctl(bdev *bd, unsigned mode, unsigned cmd, unsigned long arg)
{
	auto *lo = (loop_device *)bd->bd_disk->private_data;
	void *uarg = (void *)(unsigned long)(u32)arg;
	int err;
	switch (cmd) {
	case LOOP_SET_STATUS: {
		loop_info64 info64;
		mutex_lock(&lo->lo_ctl_mutex);
		err = loop_info64_from_compat((const compat_loop_info *)uarg, &info64);
		if (!err)
			err = loop_set_status(lo, &info64);
		mutex_unlock(&lo->lo_ctl_mutex);
		return err;
	}
	case LOOP_GET_STATUS: {
		loop_info64 info64;
		mutex_lock(&lo->lo_ctl_mutex);
		err = uarg ? loop_get_status(lo, &info64) : -EINVAL;
		if (!err)
			err = loop_info64_to_compat(&info64, (compat_loop_info *)uarg);
		mutex_unlock(&lo->lo_ctl_mutex);
		return err;
	}
	case LOOP_CLR_FD:
	case LOOP_SET_STATUS64:
	case LOOP_GET_STATUS64:
	case LOOP_SET_CAPACITY:
		return lo_ioctl(bd, mode, cmd, (unsigned long)uarg);
	case LOOP_SET_FD:
	case LOOP_CHANGE_FD:
		return lo_ioctl(bd, mode, cmd, arg);
	}
	return -ENOIOCTLCMD;
}

constinit const bdev_operations lo_fops = {
	.open = lo_open,
	.release = lo_release,
	.ioctl = lo_ioctl,
	.compat_ioctl = lo_compat_ioctl,
};

loop_device *loop_alloc(int i)
{
	auto *lo = (loop_device *)kzalloc(sizeof(loop_device), GFP_KERNEL);
	if (!lo)
		return nullptr;
	lo->lo_queue = blk_alloc_queue(GFP_KERNEL);
	if (!lo->lo_queue)
		goto out_free_dev;
	queue_flag_set_unlocked(QUEUE_FLAG_IO_STAT, lo->lo_queue);
	{
		gendisk *disk = lo->lo_disk = alloc_disk(1 << part_shift);
		if (!disk)
			goto out_free_queue;
		mutex_init(&lo->lo_ctl_mutex);
		lo->lo_number = i;
		lo->lo_thread = nullptr;
		init_waitqueue_head(&lo->lo_event);
		spin_lock_init(&lo->lo_lock);
		INIT_LIST_HEAD(&lo->lo_list);
		disk->major = LOOP_MAJOR;
		disk->first_minor = i << part_shift;
		disk->fops = &lo_fops;
		disk->private_data = lo;
		disk->queue = lo->lo_queue;
		snprintf(disk->disk_name, sizeof(disk->disk_name), "loop%d", i);
	}
	return lo;
out_free_queue:
	blk_cleanup_queue(lo->lo_queue);
out_free_dev:
	kfree(lo);
	return nullptr;
}

void loop_free(loop_device *lo)
{
	blk_cleanup_queue(lo->lo_queue);
	put_disk(lo->lo_disk);
	list_del(&lo->lo_list);
	kfree(lo);
}

loop_device *loop_init_one(int i)
{
	loop_device *lo;
	list_for_each_entry(lo, &loop_devices, lo_list) {
		if (lo->lo_number == i)
			return lo;
	}
	lo = loop_alloc(i);
	if (lo) {
		add_disk(lo->lo_disk);
		list_add_tail(&lo->lo_list, &loop_devices);
	}
	return lo;
}

kobject *loop_probe(dev_t dev, int *part, void *)
{
	mutex_lock(&loop_devices_mutex);
	loop_device *lo = loop_init_one((int)(MINOR(dev) >> part_shift));
	kobject *kobj = lo ? get_disk(lo->lo_disk) : ERR_PTR(-ENOMEM);
	mutex_unlock(&loop_devices_mutex);
	*part = 0;
	return kobj;
}

int max_loop_setup(char *str)
{
	max_loop = (int)simple_strtol(str, nullptr, 0);
	return 1;
}

} // namespace

module_param(max_loop, int, 0);
module_param(max_part, int, 0);
__setup("max_loop=", max_loop_setup);

extern "C" {

int loop_register_transfer(loop_transfer_ops *funcs)
{
	unsigned n = (unsigned)funcs->number;
	if (n >= MAX_LO_CRYPT || xfer_funcs[n])
		return -EINVAL;
	xfer_funcs[n] = funcs;
	return 0;
}
EXPORT_SYMBOL(loop_register_transfer);

int loop_unregister_transfer(int number)
{
	unsigned n = (unsigned)number;
	if (n == 0 || n >= MAX_LO_CRYPT || !xfer_funcs[n])
		return -EINVAL;
	loop_transfer_ops *xfer = xfer_funcs[n];
	xfer_funcs[n] = nullptr;
	// Devices made on demand are added under loop_devices_mutex.
	mutex_lock(&loop_devices_mutex);
	loop_device *lo;
	list_for_each_entry(lo, &loop_devices, lo_list) {
		mutex_lock(&lo->lo_ctl_mutex);
		// Only a bound device has a type, and its thread may be in one of
		// the type's transfers: the thread lets it go between two bios.
		if (lo->lo_encryption == xfer) {
			switch_request w{};
			w.release_xfer = true;
			if (loop_send_switch(lo, &w))
				(void)loop_release_xfer(lo);
		}
		mutex_unlock(&lo->lo_ctl_mutex);
	}
	mutex_unlock(&loop_devices_mutex);
	return 0;
}
EXPORT_SYMBOL(loop_unregister_transfer);

} // extern "C"

static int __init loop_init(void)
{
	part_shift = 0;
	if (max_part > 0)
		part_shift = fls(max_part);
	if ((1UL << part_shift) > DISK_MAX_PARTS)
		return -EINVAL;
	if ((unsigned long)max_loop > 1UL << (MINORBITS - part_shift))
		return -EINVAL;
	int nr;
	unsigned long range;
	if (max_loop) {
		nr = max_loop;
		range = (unsigned long)max_loop << part_shift;
	} else {
		nr = 8;
		range = 1UL << MINORBITS;
	}
	if (register_blkdev(LOOP_MAJOR, "loop"))
		return -EIO;
	for (int i = 0; i < nr; i++) {
		loop_device *lo = loop_alloc(i);
		if (!lo) {
			printk(KERN_INFO "loop: out of memory\n");
			loop_device *next;
			list_for_each_entry_safe(lo, next, &loop_devices, lo_list)
				loop_free(lo);
			unregister_blkdev(LOOP_MAJOR, "loop");
			return -ENOMEM;
		}
		list_add_tail(&lo->lo_list, &loop_devices);
	}
	loop_device *lo;
	list_for_each_entry(lo, &loop_devices, lo_list)
		add_disk(lo->lo_disk);
	blk_register_region(MKDEV(LOOP_MAJOR, 0), range, nullptr, loop_probe, nullptr, nullptr);
	printk(KERN_INFO "loop: module loaded\n");
	return 0;
}
device_initcall(loop_init);
