// Splice: moving pages between pipes and files through the pipe ring,
// file-to-file copies through an internal pipe, tee and vmsplice.
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/dcache.h"
#include "vorix/gfp.h"
#include "vorix/mm.h"
#include "vorix/mm_types.h"
#include "vorix/rwsem.h"
#include "vorix/pipe_fs_i.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "vorix/splice.h"
#include "vorix/stat.h"
#include "vorix/swap.h"
#include "vorix/uaccess.h"
#include "vorix/uaccess_scope.h"
#include "vorix/uio.h"
#include "vorix/wait.h"
#include "fs/vfs/read_write.h"


namespace {

// Moves data by placing page references in a pipe's ring of buffers and draining them again.
// splice_to_pipe fills slots from a page list, while __splice_from_pipe alternates between waiting
// for a buffer and handing it to an actor that writes, sends or copies it. The do_splice_to and
// do_splice_from helpers check access and choose the file's own splice method or a default built
// on vfs_readv and vfs_write. Pipe-to-pipe calls first wait on one pipe at a time, then lock the
// pair and check again. Byte counts already reached take precedence over a later error in the
// transfer loops.
constexpr unsigned long PG = 4096;
constexpr unsigned long MAX_SPLICE_LEN = 0x7ffff000;	/* the most one call moves */

} // namespace

extern "C" void spd_release_page(splice_pipe_desc *spd, unsigned int i) { put_page(spd->pages[i]); }

namespace {


// Used for the pages that default_file_splice_read allocates itself. They hold private copies of
// the file data, so the generic steal applies without a gift check.
const pipe_buf_operations default_pipe_buf_ops = {
	.can_merge = 0,
	.map = generic_pipe_buf_map,
	.unmap = generic_pipe_buf_unmap,
	.confirm = generic_pipe_buf_confirm,
	.release = generic_pipe_buf_release,
	.steal = generic_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};

// Returns 1, meaning not stolen, unless the page was gifted. The user may still have an ungifted
// page mapped, so a consumer must not take it over as its own.
int user_page_pipe_buf_steal(pipe_inode_info *pipe, pipe_buffer *buf)
{
	if (!(buf->flags & PIPE_BUF_FLAG_GIFT))
		return 1;
	buf->flags |= PIPE_BUF_FLAG_LRU;
	return generic_pipe_buf_steal(pipe, buf);
}

const pipe_buf_operations user_page_pipe_buf_ops = {
	.can_merge = 0,
	.map = generic_pipe_buf_map,
	.unmap = generic_pipe_buf_unmap,
	.confirm = generic_pipe_buf_confirm,
	.release = generic_pipe_buf_release,
	.steal = user_page_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};

// A buffer record shared by two pipes must not take merged writes: they
// would land in the page range the other pipe still reads.
const pipe_buf_operations shared_pipe_buf_ops = {
	.can_merge = 0,
	.map = generic_pipe_buf_map,
	.unmap = generic_pipe_buf_unmap,
	.confirm = generic_pipe_buf_confirm,
	.release = generic_pipe_buf_release,
	.steal = generic_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};

// Run on the copied record after an extra page reference was taken. The gift mark goes because two
// records now refer to the page, so neither pipe is its sole owner. The ops are swapped just for
// mergeable buffers; others keep their own confirm and release.
void share_buf(pipe_buffer *obuf)
{
	obuf->flags &= ~PIPE_BUF_FLAG_GIFT;
	if (obuf->ops->can_merge)
		obuf->ops = &shared_pipe_buf_ops;
}

inode *inode_of(file *f) { return f->f_path.dentry->d_inode; }

// Returns null for anything but a FIFO or pipe inode, which is how the callers tell the pipe side
// from the file side.
pipe_inode_info *pipe_info(inode *ino)
{
	if (S_ISFIFO(ino->i_mode))
		return ino->i_pipe;
	return nullptr;
}

void wakeup_pipe_readers(pipe_inode_info *pipe)
{
	// Orders the caller's change to the ring before the look at the wait queue. Without it, a
	// sleeper could miss the new buffer while this side sees an empty queue and skips the wakeup.
	smp_mb();
	if (waitqueue_active(&pipe->wait))
		wake_up_interruptible(&pipe->wait);
	kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
}

void wakeup_pipe_writers(pipe_inode_info *pipe)
{
	smp_mb();
	if (waitqueue_active(&pipe->wait))
		wake_up_interruptible(&pipe->wait);
	kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
}

} // namespace

extern "C" {

// Queues the pages of spd and returns the bytes queued, or an error if none were. It sleeps for
// room just when the pipe is full on entry; once it has queued something and the ring fills, it
// returns a short count. It takes over the caller's page references: queued ones go to the pipe,
// the rest are released here.
ssize_t splice_to_pipe(pipe_inode_info *pipe, splice_pipe_desc *spd)
{
	// Saved because the loop counts spd->nr_pages down, and the cleanup at the end needs the
	// original number.
	unsigned int spd_pages = (unsigned)spd->nr_pages;
	int ret = 0, do_wakeup = 0, page_nr = 0;

	pipe_lock(pipe);
	for (;;) {
		if (!pipe->readers) {
			send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		if (pipe->nrbufs < PIPE_BUFFERS) {
			// First free slot after the used ones, wrapped by the mask, which needs PIPE_BUFFERS
			// to be a power of two. With 16 slots, curbuf 14 and nrbufs 3 give 17 & 15 = 1.
			int newbuf = (pipe->curbuf + pipe->nrbufs) & (PIPE_BUFFERS - 1);
			pipe_buffer *buf = pipe->bufs + newbuf;
			buf->page = spd->pages[page_nr];
			buf->offset = spd->partial[page_nr].offset;
			buf->len = spd->partial[page_nr].len;
			buf->private_ = spd->partial[page_nr].private_;
			buf->ops = spd->ops;
			// A plain assignment rather than an OR, so flags left by the slot's previous buffer
			// don't carry over to this page.
			buf->flags = (spd->flags & SPLICE_F_GIFT) ? PIPE_BUF_FLAG_GIFT : 0;
			pipe->nrbufs++;
			page_nr++;
			ret += buf->len;
			// A pipe without an inode is the task's private one, which has no other reader to
			// wake.
			if (pipe->inode)
				do_wakeup = 1;
			if (!--spd->nr_pages)
				break;
			if (pipe->nrbufs < PIPE_BUFFERS)
				continue;
			break;
		}
		if (spd->flags & SPLICE_F_NONBLOCK) {
			if (!ret)
				ret = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			if (!ret)
				ret = -ERESTARTSYS;
			break;
		}
		// Readers must hear of queued data before this task sleeps, or both sides could wait for
		// each other.
		if (do_wakeup) {
			wakeup_pipe_readers(pipe);
			do_wakeup = 0;
		}
		pipe->waiting_writers++;
		pipe_wait(pipe);
		pipe->waiting_writers--;
	}
	pipe_unlock(pipe);
	if (do_wakeup)
		wakeup_pipe_readers(pipe);
	// Starts at the first page that was not queued, so no page is both released here and owned by
	// the pipe.
	while ((unsigned)page_nr < spd_pages)
		spd->spd_release(spd, (unsigned)page_nr++);
	return ret;
}

// Feeds buffers to the actor until the ring is empty (returns 1, so the caller may wait for more),
// total_len is used up (0), or the actor stops (0 or an error). The pipe must be locked if others
// can reach it. The actor may consume less than sd->len; the buffer then stays at curbuf with its
// offset advanced and is offered again.
int splice_from_pipe_feed(pipe_inode_info *pipe, splice_desc *sd, splice_actor *actor)
{
	while (pipe->nrbufs) {
		pipe_buffer *buf = pipe->bufs + pipe->curbuf;
		sd->len = buf->len;
		if (sd->len > sd->total_len)
			sd->len = sd->total_len;
		int ret = actor(pipe, buf, sd);
		// -ENODATA comes from a confirm that finds its page gone, and it ends the transfer like
		// end of data instead of as a failure.
		if (ret <= 0)
			return ret == -ENODATA ? 0 : ret;
		buf->offset += (unsigned)ret;
		buf->len -= (unsigned)ret;
		sd->num_spliced += (unsigned)ret;
		sd->len -= (unsigned)ret;
		sd->pos += ret;
		sd->total_len -= (unsigned)ret;
		if (!buf->len) {
			const pipe_buf_operations *ops = buf->ops;
			// The slot is marked empty before the page is dropped, so it never shows ops for a
			// released page.
			buf->ops = nullptr;
			ops->release(pipe, buf);
			pipe->curbuf = (pipe->curbuf + 1) & (PIPE_BUFFERS - 1);
			pipe->nrbufs--;
			if (pipe->inode)
				sd->need_wakeup = true;
		}
		if (!sd->total_len)
			return 0;
	}
	return 1;
}

// Returns 1 when a buffer is ready, 0 when the transfer should end, or an error. An empty pipe
// ends it if no writer is left, or if bytes have already moved and no writer is waiting for room.
int splice_from_pipe_next(pipe_inode_info *pipe, splice_desc *sd)
{
	while (!pipe->nrbufs) {
		if (!pipe->writers)
			return 0;
		if (!pipe->waiting_writers && sd->num_spliced)
			return 0;
		if (sd->flags & SPLICE_F_NONBLOCK)
			return -EAGAIN;
		if (signal_pending(current))
			return -ERESTARTSYS;
		// Slots freed earlier have not been announced yet. Writers blocked on a full pipe must be
		// woken before sleeping here, since they are the ones to refill it.
		if (sd->need_wakeup) {
			wakeup_pipe_writers(pipe);
			sd->need_wakeup = false;
		}
		pipe_wait(pipe);
	}
	return 1;
}

// The caller holds the pipe lock and sets total_len, flags, pos and the target in sd; the counters
// are reset here. An error after some bytes have moved is hidden behind the byte count.
ssize_t __splice_from_pipe(pipe_inode_info *pipe, splice_desc *sd, splice_actor *actor)
{
	int ret;
	sd->num_spliced = 0;
	sd->need_wakeup = false;
	do {
		ret = splice_from_pipe_next(pipe, sd);
		if (ret > 0)
			ret = splice_from_pipe_feed(pipe, sd, actor);
	} while (ret > 0);
	if (sd->need_wakeup)
		wakeup_pipe_writers(pipe);
	return sd->num_spliced ? (ssize_t)sd->num_spliced : ret;
}

ssize_t splice_from_pipe(pipe_inode_info *pipe, file *out, loff_t *ppos, size_t len, unsigned int flags,
			 splice_actor *actor)
{
	splice_desc sd = {};
	sd.total_len = (unsigned)len;
	sd.flags = flags;
	sd.pos = *ppos;
	sd.u.filp = out;
	pipe_lock(pipe);
	ssize_t ret = __splice_from_pipe(pipe, &sd, actor);
	pipe_unlock(pipe);
	return ret;
}

} // extern "C"

namespace {

int write_pipe_buf(pipe_inode_info *pipe, pipe_buffer *buf, splice_desc *sd)
{
	int ret = buf->ops->confirm(pipe, buf);
	if (ret)
		return ret;
	char *data = (char *)buf->ops->map(pipe, buf, 0);
	// vfs_write advances this copy; the feed loop moves sd->pos itself by the returned count, so
	// using sd->pos directly would advance it twice.
	loff_t tmp = sd->pos;
	ssize_t w;
	{
		// The source is a kernel mapping, while vfs_write expects a user pointer. The scope is
		// kept to this one call so that the wider access ends before the unmap.
		kernel_uaccess_scope kr;
		w = vfs_write(sd->u.filp, data + buf->offset, sd->len, &tmp);
	}
	buf->ops->unmap(pipe, buf, data);
	return (int)w;
}

} // namespace

extern "C" {

// Fallback read for files without splice_read: fills fresh pages through vfs_readv and queues
// them. Pages beyond the bytes read are freed, and *ppos moves by what entered the pipe, not by
// what was read.
ssize_t default_file_splice_read(file *in, loff_t *ppos, pipe_inode_info *pipe, size_t len, unsigned int flags)
{
	page *pages[PIPE_BUFFERS];
	partial_page partial[PIPE_BUFFERS];
	iovec vec[PIPE_BUFFERS];
	unsigned int nr_pages = 0;
	size_t res = 0;
	unsigned long offset = (unsigned long)*ppos & (PG - 1);

	while (len && nr_pages < PIPE_BUFFERS) {
		page *pg = alloc_page(GFP_HIGHUSER);
		if (!pg) {
			while (nr_pages)
				put_page(pages[--nr_pages]);
			return -ENOMEM;
		}
		// The file offset shortens just the first chunk, so later chunks start on file page
		// boundaries. At *ppos 5000 the offset is 904 and the first chunk is 3192 bytes, stored
		// from the start of its page.
		size_t this_len = PG - offset < len ? PG - offset : len;
		offset = 0;
		pages[nr_pages] = pg;
		vec[nr_pages].iov_base = page_address(pg);
		vec[nr_pages].iov_len = this_len;
		len -= this_len;
		nr_pages++;
	}

	ssize_t r;
	{
		kernel_uaccess_scope kr;
		// A local position, because the pipe may take fewer bytes than are read here.
		loff_t pos = *ppos;
		r = vfs_readv(in, vec, nr_pages, &pos);
	}
	if (r <= 0) {
		while (nr_pages)
			put_page(pages[--nr_pages]);
		return r;
	}
	res = (size_t)r;
	unsigned int used = 0;
	for (unsigned int i = 0; i < nr_pages; i++) {
		// Spreads the byte count over the pages. With three 4096-byte chunks and r = 5000, the
		// lengths are 4096, 904 and 0, and the third page is released.
		size_t this_len = vec[i].iov_len < res ? vec[i].iov_len : res;
		if (!this_len) {
			put_page(pages[i]);
			continue;
		}
		pages[used] = pages[i];
		partial[used].offset = 0;
		partial[used].len = (unsigned)this_len;
		partial[used].private_ = 0;
		used++;
		res -= this_len;
	}
	splice_pipe_desc spd = {
		.pages = pages,
		.partial = partial,
		.nr_pages = (int)used,
		.flags = flags,
		.ops = &default_pipe_buf_ops,
		.spd_release = spd_release_page,
	};
	ssize_t q = splice_to_pipe(pipe, &spd);
	if (q > 0)
		*ppos += q;
	return q;
}

ssize_t default_file_splice_write(pipe_inode_info *pipe, file *out, loff_t *ppos, size_t len, unsigned int flags)
{
	ssize_t ret = splice_from_pipe(pipe, out, ppos, len, flags, write_pipe_buf);
	if (ret > 0)
		*ppos += ret;
	return ret;
}

long do_splice_from(pipe_inode_info *pipe, file *out, loff_t *ppos, size_t len, unsigned int flags)
{
	if (!(file_mode_hint(out) & FMODE_WRITE))
		return -EBADF;
	// An appending write goes to the end of the file and would ignore the position given here.
	if (file_flags_hint(out) & O_APPEND)
		return -EINVAL;
	int ret = rw_verify_area(WRITE, out, ppos, len);
	if (ret < 0)
		return ret;
	// The actors count in 32 bits: a longer length must not wrap to a few bytes.
	len = (size_t)ret;
	if (out->f_op && out->f_op->splice_write)
		return out->f_op->splice_write(pipe, out, ppos, len, flags);
	return default_file_splice_write(pipe, out, ppos, len, flags);
}

long do_splice_to(file *in, loff_t *ppos, pipe_inode_info *pipe, size_t len, unsigned int flags)
{
	if (!(file_mode_hint(in) & FMODE_READ))
		return -EBADF;
	int ret = rw_verify_area(READ, in, ppos, len);
	if (ret < 0)
		return ret;
	len = (size_t)ret;
	if (in->f_op && in->f_op->splice_read)
		return in->f_op->splice_read(in, ppos, pipe, len, flags);
	return default_file_splice_read(in, ppos, pipe, len, flags);
}

// File to file through the caller's own pipe (no inode, hence no lock),
// made on first use and kept until the task exits; it is left empty. The
// actor takes what each read left in the pipe.
ssize_t splice_direct_to_actor(file *in, splice_desc *sd, splice_direct_actor *actor)
{
	umode_t mode = inode_of(in)->i_mode;
	if (!S_ISREG(mode) && !S_ISBLK(mode))
		return -EINVAL;
	pipe_inode_info *pipe = current->splice_pipe;
	if (!pipe) {
		pipe = alloc_pipe_info(nullptr);
		if (!pipe)
			return -ENOMEM;
		// The task is its own reader. With readers at 0, splice_to_pipe would send SIGPIPE and
		// fail; writers is not raised here, so an empty pipe ends the drain instead of blocking
		// it.
		pipe->readers = 1;
		current->splice_pipe = pipe;
	}

	long ret = 0;
	size_t bytes = 0;
	size_t len = sd->total_len;
	unsigned int flags = sd->flags;
	// The input side still gets the caller's flags through the saved copy. The output side may
	// block, since the data has already been taken from the input.
	sd->flags &= ~SPLICE_F_NONBLOCK;
	while (len) {
		// Limited to what the ring can hold, since nothing drains the pipe while it is being
		// filled.
		size_t read_len = len < PIPE_BUFFERS * PG ? len : PIPE_BUFFERS * PG;
		loff_t pos = sd->pos, prev = pos;
		long r = do_splice_to(in, &pos, pipe, read_len, flags);
		if (r <= 0) {
			ret = r;
			break;
		}
		sd->total_len = (unsigned int)r;
		long w = actor(pipe, sd);
		if (w <= 0) {
			sd->pos = prev;
			ret = w;
			break;
		}
		bytes += (size_t)w;
		len -= (size_t)w;
		sd->pos = pos;
		// A short write sets the position after the bytes really written. With prev 8192, r 4096
		// and w 1000 it becomes 9192; the other 3096 bytes are dropped with the pipe and read
		// again by a later call.
		if (w < r) {
			sd->pos = prev + w;
			break;
		}
	}
	// An early end leaves buffers behind: the next call starts empty.
	while (pipe->nrbufs) {
		pipe_buffer *buf = pipe->bufs + pipe->curbuf;
		if (buf->ops) {
			const pipe_buf_operations *ops = buf->ops;
			buf->ops = nullptr;
			ops->release(pipe, buf);
		}
		pipe->curbuf = (pipe->curbuf + 1) & (PIPE_BUFFERS - 1);
		pipe->nrbufs--;
	}
	pipe->curbuf = 0;
	if (!(file_flags_hint(in) & O_NOATIME))
		touch_atime(in->f_path.mnt, in->f_path.dentry);
	return bytes ? (ssize_t)bytes : ret;
}

// Into the output file at that file's own position.
static int direct_splice_actor(pipe_inode_info *pipe, splice_desc *sd)
{
	file *out = sd->u.filp;
	loff_t opos = out->f_pos;
	long w = do_splice_from(pipe, out, &opos, sd->total_len, sd->flags);
	if (w > 0)
		out->f_pos = opos;
	return (int)w;
}

long do_splice_direct(file *in, loff_t *ppos, file *out, size_t len, unsigned int flags)
{
	splice_desc sd = {};
	// total_len has 32 bits, so the length is capped before it is narrowed.
	sd.total_len = (unsigned int)(len > MAX_SPLICE_LEN ? MAX_SPLICE_LEN : len);
	sd.flags = flags;
	sd.pos = *ppos;
	sd.u.filp = out;
	ssize_t ret = splice_direct_to_actor(in, &sd, direct_splice_actor);
	if (ret > 0)
		*ppos = sd.pos;
	return ret;
}

// Each pipe page goes to the output file's sendpage (a socket has no file
// position for the write-based splice to advance).
static int pipe_to_sendpage(pipe_inode_info *pipe, pipe_buffer *buf, splice_desc *sd)
{
	file *f = sd->u.filp;
	if (!f->f_op || !f->f_op->sendpage)
		return -EINVAL;
	int ret = buf->ops->confirm(pipe, buf);
	if (ret)
		return ret;
	loff_t pos = sd->pos;
	// Tells the receiver that more data follows. With sd->len 4096 and total_len 10000 it is 1; on
	// the last piece the two are equal and just the caller's flag decides.
	const int more = (sd->flags & SPLICE_F_MORE) || sd->len < sd->total_len;
	return (int)f->f_op->sendpage(f, buf->page, (int)buf->offset, sd->len, &pos, more);
}

ssize_t generic_splice_sendpage(pipe_inode_info *pipe, file *out, loff_t *ppos, size_t len, unsigned int flags)
{
	return splice_from_pipe(pipe, out, ppos, len, flags, pipe_to_sendpage);
}

} // extern "C"

namespace {

long do_splice(file *in, loff_t *off_in, file *out, loff_t *off_out, size_t len, unsigned int flags);

// Waits for input without holding the other pipe's lock. Returning 0 does not promise data: the
// writers may be gone, or another reader may empty the pipe first, so callers check again under
// both locks.
int ipipe_prep(pipe_inode_info *pipe, unsigned int flags)
{
	// An unlocked peek that saves taking the lock; a stale answer is harmless because of that
	// later check.
	if (pipe->nrbufs)
		return 0;
	int ret = 0;
	pipe_lock(pipe);
	while (!pipe->nrbufs) {
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		if (!pipe->writers)
			break;
		if (!pipe->waiting_writers && (flags & SPLICE_F_NONBLOCK)) {
			ret = -EAGAIN;
			break;
		}
		pipe_wait(pipe);
	}
	pipe_unlock(pipe);
	return ret;
}

// The counterpart for output: waits for a free slot, which another writer may take before the pair
// is locked. waiting_writers is raised around the sleep so that readers know someone wants room.
int opipe_prep(pipe_inode_info *pipe, unsigned int flags)
{
	if (pipe->nrbufs < PIPE_BUFFERS)
		return 0;
	int ret = 0;
	pipe_lock(pipe);
	while (pipe->nrbufs >= PIPE_BUFFERS) {
		if (!pipe->readers) {
			send_sig(SIGPIPE, current, 0);
			ret = -EPIPE;
			break;
		}
		if (flags & SPLICE_F_NONBLOCK) {
			ret = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		pipe->waiting_writers++;
		pipe_wait(pipe);
		pipe->waiting_writers--;
	}
	pipe_unlock(pipe);
	return ret;
}

// Moves whole buffers between rings without copying data, splitting the last one if len ends
// inside it. len must not be 0, as the loop body runs before the test; sys_splice returns early
// for that.
long splice_pipe_to_pipe(pipe_inode_info *ipipe, pipe_inode_info *opipe, size_t len, unsigned int flags)
{
	long ret = 0;
	bool input_wakeup = false;
retry:
	ret = ipipe_prep(ipipe, flags);
	if (ret)
		return ret;
	ret = opipe_prep(opipe, flags);
	if (ret)
		return ret;
	pipe_double_lock(ipipe, opipe);
	do {
		if (!opipe->readers) {
			send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		if (!ipipe->nrbufs && !ipipe->writers)
			break;
		if (!ipipe->nrbufs || opipe->nrbufs >= PIPE_BUFFERS) {
			if (ret)
				break;
			if (flags & SPLICE_F_NONBLOCK) {
				ret = -EAGAIN;
				break;
			}
			// Nothing has moved yet, so both locks are dropped and the waits start over. Sleeping
			// with both held would keep the other side from making progress.
			pipe_unlock(ipipe);
			pipe_unlock(opipe);
			goto retry;
		}
		pipe_buffer *ibuf = ipipe->bufs + ipipe->curbuf;
		int nbuf = (opipe->curbuf + opipe->nrbufs) & (PIPE_BUFFERS - 1);
		pipe_buffer *obuf = opipe->bufs + nbuf;
		if (len >= ibuf->len) {
			*obuf = *ibuf;
			// The page reference moves along with the record, so no get is needed, and the old
			// slot must not release it.
			ibuf->ops = nullptr;
			opipe->nrbufs++;
			ipipe->curbuf = (ipipe->curbuf + 1) & (PIPE_BUFFERS - 1);
			ipipe->nrbufs--;
			input_wakeup = true;
		} else {
			// Both pipes keep part of this page, so each record needs its own reference. With len
			// 1000 and a 4096-byte buffer, the output gets 1000 bytes and the input keeps 3096,
			// starting 1000 further on.
			ibuf->ops->get(ipipe, ibuf);
			*obuf = *ibuf;
			share_buf(obuf);
			obuf->len = (unsigned)len;
			opipe->nrbufs++;
			ibuf->offset += obuf->len;
			ibuf->len -= obuf->len;
		}
		ret += obuf->len;
		len -= obuf->len;
	} while (len);
	pipe_unlock(ipipe);
	pipe_unlock(opipe);
	if (ret > 0)
		wakeup_pipe_readers(opipe);
	if (input_wakeup)
		wakeup_pipe_writers(ipipe);
	return ret;
}

// Duplicates buffers into opipe by taking references. ipipe's ring is left untouched, so its data
// can still be read; i walks it from curbuf. It never sleeps for data or room and returns a short
// count when either runs out.
long link_pipe(pipe_inode_info *ipipe, pipe_inode_info *opipe, size_t len, unsigned int flags)
{
	long ret = 0;
	pipe_double_lock(ipipe, opipe);
	for (unsigned int i = 0;; i++) {
		if (!opipe->readers) {
			send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		if (i >= ipipe->nrbufs || opipe->nrbufs >= PIPE_BUFFERS)
			break;
		pipe_buffer *ibuf = ipipe->bufs + ((ipipe->curbuf + i) & (PIPE_BUFFERS - 1));
		ibuf->ops->get(ipipe, ibuf);
		pipe_buffer *obuf = opipe->bufs + ((opipe->curbuf + opipe->nrbufs) & (PIPE_BUFFERS - 1));
		*obuf = *ibuf;
		share_buf(obuf);
		if (obuf->len > len)
			obuf->len = (unsigned)len;
		opipe->nrbufs++;
		ret += obuf->len;
		len -= obuf->len;
		if (!len)
			break;
	}
	if (!ret && ipipe->waiting_writers && (flags & SPLICE_F_NONBLOCK))
		ret = -EAGAIN;
	pipe_unlock(ipipe);
	pipe_unlock(opipe);
	if (ret > 0)
		wakeup_pipe_readers(opipe);
	return ret;
}

// Serves input files too, despite its name.
bool seekable_out(file *f) { return f->f_op && f->f_op->llseek && f->f_op->llseek != no_llseek; }

// Picks where the file side of a splice reads or writes: its own f_pos, or
// a caller-supplied offset when the file can seek.
static long splice_file_pos(file *f, loff_t *user_off, loff_t *offset, loff_t **pos)
{
	*pos = &f->f_pos;
	if (user_off) {
		if (!seekable_out(f))
			return -EINVAL;
		if (copy_from_user(offset, user_off, sizeof(loff_t)))
			return -EFAULT;
		*pos = offset;
	}
	return 0;
}

long do_splice(file *in, loff_t *off_in, file *out, loff_t *off_out, size_t len, unsigned int flags)
{
	pipe_inode_info *ipipe = pipe_info(inode_of(in));
	pipe_inode_info *opipe = pipe_info(inode_of(out));
	loff_t offset;
	long ret;

	if (ipipe && opipe) {
		if (off_in || off_out)
			return -ESPIPE;
		if (!(file_mode_hint(in) & FMODE_READ) || !(file_mode_hint(out) & FMODE_WRITE))
			return -EBADF;
		// The move locks and unlocks the two pipes separately, so they must be different ones.
		if (ipipe == opipe)
			return -EINVAL;
		return splice_pipe_to_pipe(ipipe, opipe, len, flags);
	}
	if (ipipe) {
		if (off_in)
			return -ESPIPE;
		loff_t *pos;
		ret = splice_file_pos(out, off_out, &offset, &pos);
		if (ret)
			return ret;
		ret = do_splice_from(ipipe, out, pos, len, flags);
		// The offset is written back even after a failed transfer. If this copy fails, -EFAULT
		// replaces the count although bytes may have moved.
		if (off_out && copy_to_user(off_out, &offset, sizeof(loff_t)))
			ret = -EFAULT;
		return ret;
	}
	if (opipe) {
		if (off_out)
			return -ESPIPE;
		loff_t *pos;
		ret = splice_file_pos(in, off_in, &offset, &pos);
		if (ret)
			return ret;
		ret = do_splice_to(in, pos, opipe, len, flags);
		if (off_in && copy_to_user(off_in, &offset, sizeof(loff_t)))
			ret = -EFAULT;
		return ret;
	}
	return -EINVAL;
}

// Pins the user's pages and queues them without copying, so later changes by the user to those
// pages can show up in the pipe. An error after some pages were gathered is not reported; those
// pages are queued and their count is returned.
long vmsplice_to_pipe(file *f, const iovec *uiov, unsigned long nr_segs, unsigned int flags)
{
	pipe_inode_info *pipe = pipe_info(inode_of(f));
	if (!pipe)
		return -EBADF;
	page *pages[PIPE_BUFFERS];
	partial_page partial[PIPE_BUFFERS];
	int buffers = 0;
	long error = 0;

	while (nr_segs && buffers < PIPE_BUFFERS) {
		iovec e;
		if (copy_from_user(&e, uiov, sizeof(e))) {
			error = -EFAULT;
			break;
		}
		unsigned long base = (unsigned long)e.iov_base;
		size_t len = e.iov_len;
		if (!len)
			break;
		if (!access_ok(VERIFY_READ, e.iov_base, len)) {
			error = -EFAULT;
			break;
		}
		unsigned long off = base & (PG - 1);
		// A gift gives away whole pages, so both start and length must be page-aligned.
		if ((flags & SPLICE_F_GIFT) && (off || (len & (PG - 1)))) {
			error = -EINVAL;
			break;
		}
		// Cut before narrowing: a long segment must not wrap to no pages.
		unsigned long want = (off + len + PG - 1) / PG;
		// For off 100 and len 8192, want is 12387 / 4096 = 3, and the loop below splits the bytes
		// into 3996, 4096 and 100. The result is also limited to the array slots still free.
		int npages = want < (unsigned long)(PIPE_BUFFERS - buffers) ? (int)want : PIPE_BUFFERS - buffers;
		mm_struct *mm = current_mm();
		down_read(&mm->mmap_sem);
		int got = get_user_pages(current, mm, base, npages, 0, 0, &pages[buffers], nullptr);
		up_read(&mm->mmap_sem);
		if (got <= 0) {
			error = got ? got : -EFAULT;
			break;
		}
		for (int i = 0; i < got; i++) {
			size_t plen = len < PG - off ? len : PG - off;
			partial[buffers].offset = (unsigned)off;
			partial[buffers].len = (unsigned)plen;
			partial[buffers].private_ = 0;
			off = 0;
			buffers++;
			len -= plen;
			if (!len)
				break;
		}
		// Stops at a partly covered segment: going on to the next would leave a gap in the byte
		// stream.
		if (len || got < npages)
			break;
		nr_segs--;
		uiov++;
	}
	if (!buffers)
		return error;
	splice_pipe_desc spd = {
		.pages = pages,
		.partial = partial,
		.nr_pages = buffers,
		.flags = flags,
		.ops = &user_page_pipe_buf_ops,
		.spd_release = spd_release_page,
	};
	return splice_to_pipe(pipe, &spd);
}

// Copies one piece out and advances the user pointer for the next. A partial copy counts as a
// failure, so the feed loop leaves this buffer unconsumed.
int pipe_to_user(pipe_inode_info *pipe, pipe_buffer *buf, splice_desc *sd)
{
	int ret = buf->ops->confirm(pipe, buf);
	if (ret)
		return ret;
	char *src = (char *)buf->ops->map(pipe, buf, 0);
	unsigned long left = copy_to_user(sd->u.userptr, src + buf->offset, sd->len);
	buf->ops->unmap(pipe, buf, src);
	if (left)
		return -EFAULT;
	sd->u.userptr = (char *)sd->u.userptr + sd->len;
	return (int)sd->len;
}

// Copies pipe data into the user's segments in order, holding the pipe lock across the whole list.
// A zero-length segment ends the list, and an error is returned just when nothing was copied
// before it.
long vmsplice_to_user(file *f, const iovec *uiov, unsigned long nr_segs, unsigned int flags)
{
	pipe_inode_info *pipe = pipe_info(inode_of(f));
	if (!pipe)
		return -EBADF;
	long ret = 0;
	pipe_lock(pipe);
	while (nr_segs) {
		iovec e;
		if (copy_from_user(&e, uiov, sizeof(e))) {
			if (!ret)
				ret = -EFAULT;
			break;
		}
		if (!e.iov_len)
			break;
		if (!e.iov_base || !access_ok(VERIFY_WRITE, e.iov_base, e.iov_len)) {
			if (!ret)
				ret = -EFAULT;
			break;
		}
		splice_desc sd = {};
		// The drain counts in 32 bits: a longer segment must not wrap
		// to a few bytes or none.
		sd.total_len = (unsigned)(e.iov_len < MAX_SPLICE_LEN ? e.iov_len : MAX_SPLICE_LEN);
		sd.flags = flags;
		sd.u.userptr = e.iov_base;
		ssize_t n = __splice_from_pipe(pipe, &sd, pipe_to_user);
		if (n < 0) {
			if (!ret)
				ret = n;
			break;
		}
		ret += n;
		// A short drain means the pipe ran dry or the length was capped, so filling the next
		// segment would leave a hole in this one.
		if ((size_t)n < e.iov_len)
			break;
		nr_segs--;
		uiov++;
	}
	pipe_unlock(pipe);
	return ret;
}

} // namespace

extern "C" {

long sys_splice(int fd_in, loff_t *off_in, int fd_out, loff_t *off_out, size_t len, unsigned int flags)
{
	if (!len)
		return 0;
	long error = -EBADF;
	int fin, fout;
	file *in = fget_light((unsigned)fd_in, &fin);
	if (in) {
		if (file_mode_hint(in) & FMODE_READ) {
			file *out = fget_light((unsigned)fd_out, &fout);
			if (out) {
				if (file_mode_hint(out) & FMODE_WRITE)
					error = do_splice(in, off_in, out, off_out, len, flags);
				fput_light(out, fout);
			}
		}
		fput_light(in, fin);
	}
	return error;
}

// Does both waits before link_pipe takes the two locks. Anything but two different pipes gives
// -EINVAL, and descriptors lacking the needed read or write mode give -EBADF.
long sys_tee(int fdin, int fdout, size_t len, unsigned int flags)
{
	if (!len)
		return 0;
	long error = -EBADF;
	int fin, fout;
	file *in = fget_light((unsigned)fdin, &fin);
	if (!in)
		return error;
	if (file_mode_hint(in) & FMODE_READ) {
		file *out = fget_light((unsigned)fdout, &fout);
		if (out) {
			if (file_mode_hint(out) & FMODE_WRITE) {
				pipe_inode_info *ipipe = pipe_info(inode_of(in));
				pipe_inode_info *opipe = pipe_info(inode_of(out));
				error = -EINVAL;
				if (ipipe && opipe && ipipe != opipe) {
					error = ipipe_prep(ipipe, flags);
					if (!error) {
						error = opipe_prep(opipe, flags);
						if (!error)
							error = link_pipe(ipipe, opipe, len, flags);
					}
				}
			}
			fput_light(out, fout);
		}
	}
	fput_light(in, fin);
	return error;
}

// The descriptor's mode picks the direction: a writable end takes user pages in, otherwise a
// readable end copies data out. Write is tested first, so a pipe opened for both is treated as
// output.
long sys_vmsplice(int fd, const iovec *iov, unsigned long nr_segs, unsigned int flags)
{
	if (nr_segs > UIO_MAXIOV)
		return -EINVAL;
	if (!nr_segs)
		return 0;
	int fput;
	file *f = fget_light((unsigned)fd, &fput);
	if (!f)
		return -EBADF;
	long error = -EBADF;
	unsigned int fmode = file_mode_hint(f);
	if (fmode & FMODE_WRITE)
		error = vmsplice_to_pipe(f, iov, nr_segs, flags);
	else if (fmode & FMODE_READ)
		error = vmsplice_to_user(f, iov, nr_segs, flags);
	fput_light(f, fput);
	return error;
}

} // extern "C"
