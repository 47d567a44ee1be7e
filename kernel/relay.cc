// Relay channels. Writers append into their processor's current
// sub-buffer and switch to the next one when a record does not fit; the
// reader side counts whole sub-buffers consumed. Readers are woken by a
// per-buffer timer every tick, so writers never touch a wait queue.
#include "vorix/relay.h"

#include "vorix/cpu.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/fs.h"
#include "vorix/gfp.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/mm.h"
#include "vorix/mutex.h"
#include "vorix/notifier.h"
#include "vorix/pipe_fs_i.h"
#include "vorix/poll.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/splice.h"
#include "vorix/uaccess.h"
#include "vorix/vmalloc.h"

namespace {

// Open channels, linked by relay_open and unlinked by relay_close. The processor hotplug callback
// walks this list to give a processor that is coming up its buffer in channels opened earlier.
LIST_HEAD(relay_channels);
// Held while buffers are created or closed and while the list is walked. It does not keep writers
// out: relay_switch_subbuf takes no lock of its own.
DEFINE_MUTEX(relay_channels_mutex);

// Unit of buffer memory. The rounding and offset masks use kPage - 1, so it has to be a power of
// two.
constexpr size_t kPage = 4096;

// --- default callbacks ------------------------------------------------

int subbuf_start_default_callback(relay_buffer *buf, void *, void *, size_t)
{
	// Zero refuses the switch, so unread data is kept and new records are dropped while the buffer
	// is full. A client that wants overwriting supplies a callback that returns non-zero.
	return relay_buf_full(buf) ? 0 : 1;
}
void buf_mapped_default_callback(relay_buffer *, file *) {}
void buf_unmapped_default_callback(relay_buffer *, file *) {}
// Null counts as failure in relay_open_buf, so a channel opened with a base filename needs a
// client callback that really makes the file.
dentry *create_buf_file_default_callback(const char *, dentry *, int, relay_buffer *, int *) { return nullptr; }
int remove_buf_file_default_callback(dentry *) { return -EINVAL; }

relay_callbacks default_channel_callbacks = {
	.subbuf_start = subbuf_start_default_callback,
	.buf_mapped = buf_mapped_default_callback,
	.buf_unmapped = buf_unmapped_default_callback,
	.create_buf_file = create_buf_file_default_callback,
	.remove_buf_file = remove_buf_file_default_callback,
};

// Gaps are filled in the caller's own table and the channel keeps the pointer. The table must
// therefore be writable and outlive the channel and its buffers.
void setup_callbacks(relay_channel *chan, relay_callbacks *cb)
{
	if (!cb) {
		chan->cb = &default_channel_callbacks;
		return;
	}
	if (!cb->subbuf_start)
		cb->subbuf_start = subbuf_start_default_callback;
	if (!cb->buf_mapped)
		cb->buf_mapped = buf_mapped_default_callback;
	if (!cb->buf_unmapped)
		cb->buf_unmapped = buf_unmapped_default_callback;
	if (!cb->create_buf_file)
		cb->create_buf_file = create_buf_file_default_callback;
	if (!cb->remove_buf_file)
		cb->remove_buf_file = remove_buf_file_default_callback;
	chan->cb = cb;
}

// --- buffers ----------------------------------------------------------

void *relay_alloc_buf(relay_buffer *buf, size_t *size)
{
	*size = (*size + kPage - 1) & ~(kPage - 1);
	// The size was rounded up through the pointer, so the caller's value changes too: 5000 becomes
	// 8192, which gives 2 pages.
	unsigned n_pages = (unsigned)(*size / kPage);
	size_t array_bytes = n_pages * sizeof(page *);
	// The pointer table itself may exceed a page. With 8-byte pointers that happens above 512
	// pages, a 2 MiB buffer. Whoever frees the table must repeat this size test to pick vfree or
	// kfree.
	buf->page_array = (page **)(array_bytes > kPage ? vmalloc(array_bytes) : kmalloc(array_bytes, GFP_KERNEL));
	if (!buf->page_array)
		return nullptr;
	memset(buf->page_array, 0, array_bytes);
	// Declared outside the loop because the failure path frees the pages below i. After a failed
	// vmap, i equals n_pages and they all go.
	unsigned i;
	for (i = 0; i < n_pages; i++) {
		// Zeroed because readers can map these pages, and old memory contents must not show
		// through.
		buf->page_array[i] = alloc_page(GFP_KERNEL | __GFP_ZERO);
		if (!buf->page_array[i])
			goto fail;
		// A page handed to a pipe finds its buffer again on release.
		set_page_private(buf->page_array[i], (unsigned long)buf);
	}
	{
		// Gives writers one contiguous address range over scattered pages. Page faults and splice
		// go through page_array instead.
		void *mem = vmap(buf->page_array, n_pages, VM_MAP, PAGE_KERNEL);
		if (!mem)
			goto fail;
		buf->page_count = n_pages;
		return mem;
	}
fail:
	for (unsigned j = 0; j < i; j++)
		__free_page(buf->page_array[j]);
	if (array_bytes > kPage)
		vfree(buf->page_array);
	else
		kfree(buf->page_array);
	buf->page_array = nullptr;
	return nullptr;
}

// Runs on the last reference. relay_open holds one and so does each buffer, so the channel
// outlives a buffer whose file is still open after relay_close.
void relay_destroy_channel(kref *k)
{
	relay_channel *chan = container_of(k, relay_channel, kref);
	kfree(chan);
}

// Unmaps before freeing the pages, and drops the channel reference last because chan is used until
// then. Also called directly by relay_open_buf when file creation fails, before the buffer's own
// kref is set up.
void relay_destroy_buf(relay_buffer *buf)
{
	relay_channel *chan = buf->chan;
	if (buf->start) {
		vunmap(buf->start);
		for (unsigned i = 0; i < buf->page_count; i++)
			__free_page(buf->page_array[i]);
		if (buf->page_count * sizeof(page *) > kPage)
			vfree(buf->page_array);
		else
			kfree(buf->page_array);
	}
	// On the failure path the slot does not hold this buffer yet, so it is compared before being
	// cleared.
	if (buf->cpu < RELAY_MAX_CPUS && chan->buf[buf->cpu] == buf)
		chan->buf[buf->cpu] = nullptr;
	kfree(buf->padding);
	kfree(buf);
	kref_put(&chan->kref, relay_destroy_channel);
}

// Runs when the opening reference and those of open files are gone. The client removes the file
// first, while the buffer behind it still exists. A buffer without a file has a null dentry.
void relay_remove_buf(kref *k)
{
	relay_buffer *buf = container_of(k, relay_buffer, kref);
	if (buf->dentry)
		buf->chan->cb->remove_buf_file(buf->dentry);
	relay_destroy_buf(buf);
}

// Wakes sleepers whether or not data arrived, so they must check again for themselves. The handler
// rearms itself, and del_timer_sync is needed to stop it.
void wakeup_readers(unsigned long data)
{
	relay_buffer *buf = (relay_buffer *)data;
	wake_up_interruptible(&buf->read_wait);
	mod_timer(&buf->timer, jiffies + 1);
}

// With init set, prepares a new buffer. Without it, the wait queue and reference count are left
// alone, since open files may be using them, and only the timer and positions start over.
void __relay_reset(relay_buffer *buf, bool init)
{
	if (init) {
		init_waitqueue_head(&buf->read_wait);
		kref_init(&buf->kref);
		setup_timer(&buf->timer, wakeup_readers, (unsigned long)buf);
	} else {
		del_timer_sync(&buf->timer);
	}
	mod_timer(&buf->timer, jiffies + 1);
	buf->produced = 0;
	buf->consumed = 0;
	buf->bytes_consumed = 0;
	buf->finalized = 0;
	buf->cur_subbuf = buf->start;
	buf->offset = 0;
	for (size_t i = 0; i < buf->chan->n_subbufs; i++)
		buf->padding[i] = 0;
	// The null previous sub-buffer tells the client this is the first one. The return value is not
	// used here, as an empty buffer has room.
	buf->chan->cb->subbuf_start(buf, buf->start, nullptr, 0);
}

// Makes the buffer for one processor, or returns the shared one when the channel is global. The
// channel turns global when create_buf_file sets is_global during the first buffer's creation;
// later calls then end at the first test.
relay_buffer *relay_open_buf(relay_channel *chan, unsigned int cpu)
{
	if (chan->is_global)
		return chan->buf[0];
	// Keeps the padding array below 4 GiB with 8-byte entries.
	if (chan->n_subbufs > ((size_t)1 << 29) - 1)
		return nullptr;
	auto *buf = (relay_buffer *)kzalloc(sizeof(relay_buffer), GFP_KERNEL);
	if (!buf)
		return nullptr;
	buf->padding = (size_t *)kmalloc(chan->n_subbufs * sizeof(size_t), GFP_KERNEL);
	if (!buf->padding)
		goto free_buf;
	// alloc_size is rounded to whole pages here, and relay_file_mmap compares against the rounded
	// value. Rounding it again for the next processor changes nothing.
	buf->start = relay_alloc_buf(buf, &chan->alloc_size);
	if (!buf->start)
		goto free_buf;
	buf->chan = chan;
	buf->cpu = cpu;
	// Taken before the file is created, because relay_destroy_buf on the failure path gives this
	// reference back.
	kref_get(&chan->kref);
	if (chan->has_base_filename) {
		char name[256];
		// The processor number is appended to the base name: "trace" on processor 2 gives
		// "trace2".
		snprintf(name, sizeof(name), "%s%d", chan->base_filename, cpu);
		dentry *d = chan->cb->create_buf_file(name, chan->parent, S_IRUSR, buf, &chan->is_global);
		if (!d) {
			relay_destroy_buf(buf);
			return nullptr;
		}
		buf->dentry = d;
		if (d->d_inode)
			i_size_write(d->d_inode, 0);
	}
	__relay_reset(buf, true);
	// The shared buffer lives in slot 0 whichever processor created it. Its cpu must be 0 as well,
	// since relay_subbufs_consumed finds the buffer through that number.
	if (chan->is_global) {
		chan->buf[0] = buf;
		buf->cpu = 0;
	}
	return buf;
// The buffer was zeroed, so padding is null if its allocation failed, and kfree accepts null.
// relay_alloc_buf has already undone its own work.
free_buf:
	kfree(buf->padding);
	kfree(buf);
	return nullptr;
}

// Marks the end for pollers, then stops the timer before giving up the reference, because the
// handler uses the buffer. An open file keeps the memory until its release.
void relay_close_buf(relay_buffer *buf)
{
	buf->finalized = 1;
	del_timer_sync(&buf->timer);
	kref_put(&buf->kref, relay_remove_buf);
}

}  // namespace

// produced and consumed are running counts, not slot numbers; the slot is the count modulo
// n_subbufs. With 4 sub-buffers, produced 6 and consumed 2 leave 4 unread, so the buffer is full.
extern "C" int relay_buf_full(relay_buffer *buf)
{
	size_t ready = buf->produced - buf->consumed;
	return (ready >= buf->chan->n_subbufs) ? 1 : 0;
}
EXPORT_SYMBOL(relay_buf_full);

extern "C" relay_channel *relay_open(const char *base_filename, dentry *parent, size_t subbuf_size,
				     size_t n_subbufs, relay_callbacks *cb, void *private_data)
{
	if (!subbuf_size || !n_subbufs)
		return nullptr;
	// Keeps the total size within 32 bits. 65536 sub-buffers of 65536 bytes are refused, since the
	// limit for that count is 65535.
	if (subbuf_size > 0xffffffffUL / n_subbufs)
		return nullptr;
	auto *chan = (relay_channel *)kzalloc(sizeof(relay_channel), GFP_KERNEL);
	if (!chan)
		return nullptr;
	chan->subbuf_size = subbuf_size;
	chan->n_subbufs = n_subbufs;
	chan->alloc_size = subbuf_size * n_subbufs;
	chan->parent = parent;
	chan->private_data = private_data;
	// Without a base name the buffers get no files, and the channel is memory only.
	if (base_filename) {
		chan->has_base_filename = 1;
		strlcpy(chan->base_filename, base_filename, sizeof(chan->base_filename));
	}
	setup_callbacks(chan, cb);
	kref_init(&chan->kref);

	mutex_lock(&relay_channels_mutex);
	for (unsigned cpu = 0; cpu < RELAY_MAX_CPUS; cpu++) {
		if (!cpu_online(cpu))
			continue;
		chan->buf[cpu] = relay_open_buf(chan, cpu);
		if (!chan->buf[cpu])
			goto free_bufs;
	}
	list_add(&chan->list, &relay_channels);
	mutex_unlock(&relay_channels_mutex);
	return chan;
free_bufs:
	for (unsigned cpu = 0; cpu < RELAY_MAX_CPUS; cpu++) {
		if (chan->buf[cpu])
			relay_close_buf(chan->buf[cpu]);
		// In a global channel several slots point to the same buffer, so closing stops after slot
		// 0 rather than dropping its reference twice.
		if (chan->is_global)
			break;
	}
	kref_put(&chan->kref, relay_destroy_channel);
	mutex_unlock(&relay_channels_mutex);
	return nullptr;
}
EXPORT_SYMBOL(relay_open);

// Closes the current sub-buffer and opens the next. Returns length when the record can now be
// written, or 0 when it must be dropped. relay_flush passes 0 just to close a partly filled
// sub-buffer.
extern "C" size_t relay_switch_subbuf(relay_buffer *buf, size_t length)
{
	relay_channel *chan = buf->chan;
	if (length > chan->subbuf_size)
		goto toobig;
	// An offset of subbuf_size + 1 marks a writer stopped by a full buffer. Its sub-buffer was
	// closed on the earlier attempt and must not be counted again.
	if (buf->offset != chan->subbuf_size + 1) {
		// With 4096-byte sub-buffers, offset 4000 and a 200-byte record, 96 bytes stay unused.
		// They are noted as this slot's padding so that readers skip them, and the file size grows
		// by 4000.
		buf->prev_padding = chan->subbuf_size - buf->offset;
		size_t old_subbuf = buf->produced % chan->n_subbufs;
		buf->padding[old_subbuf] = buf->prev_padding;
		buf->produced++;
		if (buf->dentry && buf->dentry->d_inode) {
			inode *ino = buf->dentry->d_inode;
			i_size_write(ino, i_size_read(ino) + (loff_t)(chan->subbuf_size - buf->padding[old_subbuf]));
		}
	}
	{
		void *old = buf->cur_subbuf;
		size_t new_subbuf = buf->produced % chan->n_subbufs;
		void *n = (char *)buf->start + new_subbuf * chan->subbuf_size;
		buf->offset = 0;
		// The client decides whether the next slot may be taken, even if it still holds unread
		// data.
		if (!chan->cb->subbuf_start(buf, n, old, buf->prev_padding)) {
			// Full: nothing is written until the reader makes room.
			buf->offset = chan->subbuf_size + 1;
			return 0;
		}
		buf->cur_subbuf = n;
		buf->padding[new_subbuf] = 0;
	}
	// Checked again because the callback has the buffer and may have advanced offset, for instance
	// to reserve a header.
	if (buf->offset + length > chan->subbuf_size)
		goto toobig;
	return length;
toobig:
	// Remembered so that relay_close can warn about lost records.
	chan->last_toobig = length;
	return 0;
}
EXPORT_SYMBOL(relay_switch_subbuf);

extern "C" void relay_subbufs_consumed(relay_channel *chan, unsigned int cpu, size_t subbufs_consumed)
{
	if (!chan || cpu >= RELAY_MAX_CPUS || !chan->buf[cpu] || subbufs_consumed > chan->n_subbufs)
		return;
	relay_buffer *buf = chan->buf[cpu];
	// consumed never passes produced here: with produced 5 and consumed 4, a report of 3
	// sub-buffers moves it to 5.
	if (buf->consumed + subbufs_consumed > buf->produced)
		buf->consumed = buf->produced;
	else
		buf->consumed += subbufs_consumed;
}
EXPORT_SYMBOL(relay_subbufs_consumed);

// Throws away unread data and starts from the first sub-buffer. The caller has to keep writers out
// meanwhile, as the mutex does not stop them.
extern "C" void relay_reset(relay_channel *chan)
{
	if (!chan)
		return;
	if (chan->is_global && chan->buf[0]) {
		__relay_reset(chan->buf[0], false);
		return;
	}
	mutex_lock(&relay_channels_mutex);
	for (unsigned cpu = 0; cpu < RELAY_MAX_CPUS; cpu++)
		if (chan->buf[cpu])
			__relay_reset(chan->buf[cpu], false);
	mutex_unlock(&relay_channels_mutex);
}
EXPORT_SYMBOL(relay_reset);

extern "C" void relay_close(relay_channel *chan)
{
	if (!chan)
		return;
	mutex_lock(&relay_channels_mutex);
	// Slots of a global channel share one buffer, which must be closed once.
	if (chan->is_global && chan->buf[0]) {
		relay_close_buf(chan->buf[0]);
	} else {
		for (unsigned cpu = 0; cpu < RELAY_MAX_CPUS; cpu++)
			if (chan->buf[cpu])
				relay_close_buf(chan->buf[cpu]);
	}
	if (chan->last_toobig)
		printk(KERN_WARNING "relay: one or more items not logged [item size (%zd) > sub-buffer size (%zd)]\n",
		       (ssize_t)chan->last_toobig, (ssize_t)chan->subbuf_size);
	list_del(&chan->list);
	// Last step, after the warning has read chan. Buffers still held by open files keep the
	// channel allocated.
	kref_put(&chan->kref, relay_destroy_channel);
	mutex_unlock(&relay_channels_mutex);
}
EXPORT_SYMBOL(relay_close);

extern "C" void relay_flush(relay_channel *chan)
{
	if (!chan)
		return;
	mutex_lock(&relay_channels_mutex);
	if (chan->is_global && chan->buf[0]) {
		relay_switch_subbuf(chan->buf[0], 0);
	} else {
		for (unsigned cpu = 0; cpu < RELAY_MAX_CPUS; cpu++)
			if (chan->buf[cpu])
				relay_switch_subbuf(chan->buf[cpu], 0);
	}
	mutex_unlock(&relay_channels_mutex);
}
EXPORT_SYMBOL(relay_flush);

// --- the buffer files -------------------------------------------------

namespace {

int relay_file_open(inode *ino, file *filp)
{
	auto *buf = (relay_buffer *)ino->i_private;
	// Lets the buffer survive relay_close until this file is released. The inode's i_private must
	// already point to the relay_buffer.
	kref_get(&buf->kref);
	filp->private_data = buf;
	return nonseekable_open(ino, filp);
}

int relay_file_release(inode *, file *filp)
{
	auto *buf = (relay_buffer *)filp->private_data;
	kref_put(&buf->kref, relay_remove_buf);
	return 0;
}

int relay_buf_fault(vm_area_struct *vma, vm_fault *vmf)
{
	auto *buf = (relay_buffer *)vma->vm_private_data;
	if (!buf || vmf->pgoff >= buf->page_count)
		return VM_FAULT_SIGBUS;
	page *pg = buf->page_array[vmf->pgoff];
	// The mapping gets its own page reference, so the page stays valid for it even after the
	// buffer drops its own.
	get_page(pg);
	vmf->page = pg;
	return 0;
}

void relay_file_mmap_close(vm_area_struct *vma)
{
	auto *buf = (relay_buffer *)vma->vm_private_data;
	buf->chan->cb->buf_unmapped(buf, vma->vm_file);
}

const vm_operations_struct relay_file_mmap_ops = {
	.open = nullptr,
	.close = relay_file_mmap_close,
	.fault = relay_buf_fault,
};

int relay_file_mmap(file *filp, vm_area_struct *vma)
{
	auto *buf = (relay_buffer *)filp->private_data;
	if (!buf)
		return -EBADF;
	// The whole buffer must be mapped, at its page-rounded size: three 5000-byte sub-buffers take
	// 15000 bytes and need a mapping of 16384.
	if (vma->vm_end - vma->vm_start != buf->chan->alloc_size)
		return -EINVAL;
	vma->vm_ops = &relay_file_mmap_ops;
	vma->vm_flags |= VM_DONTEXPAND;
	vma->vm_private_data = buf;
	buf->chan->cb->buf_mapped(buf, filp);
	return 0;
}

unsigned int relay_file_poll(file *filp, poll_table *wait)
{
	auto *buf = (relay_buffer *)filp->private_data;
	if (buf->finalized)
		return POLLERR;
	unsigned int mask = 0;
	if (file_mode_hint(filp) & FMODE_READ) {
		poll_wait(filp, &buf->read_wait, wait);
		// Reports finished sub-buffers only. read can also return data from the one still being
		// written.
		if (buf->produced != buf->consumed)
			mask |= POLLIN | POLLRDNORM;
	}
	return mask;
}

// Credits bytes read, and counts the sub-buffer consumed once data plus padding fill it. With size
// 4096 and padding 96, that is at 4000 bytes. A call with 0 bytes settles a sub-buffer whose data
// was read before the writer closed it and its padding became known.
void relay_file_read_consume(relay_buffer *buf, size_t read_pos, size_t bytes_consumed)
{
	size_t subbuf_size = buf->chan->subbuf_size, n_subbufs = buf->chan->n_subbufs;
	if (buf->produced == buf->consumed && buf->offset == buf->bytes_consumed)
		return;
	if (buf->bytes_consumed + bytes_consumed > subbuf_size) {
		relay_subbufs_consumed(buf->chan, buf->cpu, 1);
		buf->bytes_consumed = 0;
	}
	buf->bytes_consumed += bytes_consumed;
	// Position 0 stands for no position, so the slot then comes from the consumed count.
	size_t read_subbuf = read_pos ? read_pos / subbuf_size : buf->consumed % n_subbufs;
	if (buf->bytes_consumed + buf->padding[read_subbuf] == subbuf_size) {
		// The sub-buffer being written while exactly full stays unconsumed.
		if (read_subbuf == buf->produced % n_subbufs && buf->offset == subbuf_size)
			return;
		relay_subbufs_consumed(buf->chan, buf->cpu, 1);
		buf->bytes_consumed = 0;
	}
}

int relay_file_read_avail(relay_buffer *buf, size_t read_pos)
{
	size_t subbuf_size = buf->chan->subbuf_size, n_subbufs = buf->chan->n_subbufs;
	relay_file_read_consume(buf, read_pos, 0);
	size_t produced = buf->produced, consumed = buf->consumed;
	// The writer is stopped at a full buffer, so offset is a marker and no position; only the
	// counts tell.
	if (unlikely(buf->offset > subbuf_size))
		return produced != consumed;
	// Lapped in overwrite mode: start at the oldest intact sub-buffer.
	if (unlikely(produced - consumed >= n_subbufs)) {
		// With 4 sub-buffers, produced 9 and consumed 3, reading resumes at 6. Slots 2, 3 and 0
		// are intact, while slot 1 is being overwritten.
		consumed = produced - n_subbufs + 1;
		buf->consumed = consumed;
		buf->bytes_consumed = 0;
	}
	size_t wpos = (produced % n_subbufs) * subbuf_size + buf->offset;
	size_t rpos = (consumed % n_subbufs) * subbuf_size + buf->bytes_consumed;
	if (rpos > wpos)
		wpos += n_subbufs * subbuf_size;
	// Equal positions usually mean empty, but not when the writer has just filled its slot. With 4
	// sub-buffers, consumed 1, produced 4 and slot 0 filled, both stand at the start of slot 1
	// although data is waiting.
	if (rpos == wpos)
		return buf->offset == subbuf_size && buf->produced > buf->consumed;
	return 1;
}

size_t relay_file_read_subbuf_avail(size_t read_pos, relay_buffer *buf)
{
	size_t subbuf_size = buf->chan->subbuf_size;
	size_t read_subbuf = read_pos / subbuf_size, read_offset = read_pos % subbuf_size;
	size_t padding = buf->padding[read_subbuf];
	// Taken from cur_subbuf rather than produced: when the buffer is full, produced has moved on
	// while cur_subbuf still names the last slot written.
	size_t write_subbuf = (size_t)((char *)buf->cur_subbuf - (char *)buf->start) / subbuf_size;
	size_t write_offset = buf->offset > subbuf_size ? subbuf_size : buf->offset;
	if (read_subbuf == write_subbuf) {
		if (read_offset + padding < write_offset)
			return write_offset - (read_offset + padding);
		return 0;
	}
	// A closed sub-buffer is readable up to its padding: 4096 bytes with 96 of padding, read from
	// offset 1000, leave 3000.
	return (subbuf_size - padding) - read_offset;
}

size_t relay_file_read_start_pos(size_t read_pos, relay_buffer *buf)
{
	size_t subbuf_size = buf->chan->subbuf_size, n_subbufs = buf->chan->n_subbufs;
	// Rebuilt from the counts on a first read or after wrapping. With 4 sub-buffers of 4096,
	// consumed 6 and 100 bytes read, the position is 2 * 4096 + 100 = 8292.
	if (!read_pos)
		read_pos = (buf->consumed % n_subbufs) * subbuf_size + buf->bytes_consumed;
	size_t read_subbuf = read_pos / subbuf_size;
	// Anywhere in the padding, not only at its start: a writer that lapped
	// the reader may have left a shorter sub-buffer under its position.
	if (read_pos % subbuf_size + buf->padding[read_subbuf] >= subbuf_size)
		read_pos = ((read_subbuf + 1) % n_subbufs) * subbuf_size;
	return read_pos;
}

size_t relay_file_read_end_pos(relay_buffer *buf, size_t read_pos, size_t count)
{
	size_t subbuf_size = buf->chan->subbuf_size, n_subbufs = buf->chan->n_subbufs;
	size_t read_subbuf = read_pos / subbuf_size;
	size_t end_pos;
	// A read that ends where the data ends moves on past the padding: 4000 bytes from position 0
	// with 96 of padding give 4096. Past the last sub-buffer the position wraps to 0.
	if (read_pos % subbuf_size + count + buf->padding[read_subbuf] == subbuf_size)
		end_pos = (read_subbuf + 1) * subbuf_size;
	else
		end_pos = read_pos + count;
	if (end_pos >= subbuf_size * n_subbufs)
		end_pos = 0;
	return end_pos;
}

ssize_t relay_file_read(file *filp, char *buffer, size_t count, loff_t *ppos)
{
	auto *buf = (relay_buffer *)filp->private_data;
	inode *ino = filp->f_dentry->d_inode;
	size_t copied = 0;
	if (!count)
		return 0;
	// Readers of one file share the buffer's consumed counts, so they take turns.
	mutex_lock(&ino->i_mutex);
	do {
		if (!relay_file_read_avail(buf, (size_t)*ppos))
			break;
		size_t read_start = relay_file_read_start_pos((size_t)*ppos, buf);
		size_t avail = relay_file_read_subbuf_avail(read_start, buf);
		if (!avail)
			break;
		if (avail > count)
			avail = count;
		// Credit follows the copy, so data that failed to copy stays unread.
		if (copy_to_user(buffer, (char *)buf->start + read_start, avail))
			break;
		buffer += avail;
		copied += avail;
		count -= avail;
		relay_file_read_consume(buf, read_start, avail);
		*ppos = (loff_t)relay_file_read_end_pos(buf, read_start, avail);
	} while (count);
	mutex_unlock(&ino->i_mutex);
	return (ssize_t)copied;
}

// A page the pipe is done with credits its bytes (with the padding they
// ended at) to the reader's position.
void relay_pipe_buf_release(pipe_inode_info *, pipe_buffer *pbuf)
{
	auto *rbuf = (relay_buffer *)page_private(pbuf->page);
	rbuf->bytes_consumed += pbuf->private_;
	// A sub-buffer of 8192 bytes with 192 of padding comes back as credits of 4096 and 3904 + 192.
	// Together they reach 8192 and consume it.
	if (rbuf->bytes_consumed >= rbuf->chan->subbuf_size) {
		relay_subbufs_consumed(rbuf->chan, rbuf->cpu, 1);
		rbuf->bytes_consumed %= rbuf->chan->subbuf_size;
	}
}

// Non-zero refuses to give the page away: it remains part of the mapped buffer and will be written
// again.
int relay_pipe_buf_steal(pipe_inode_info *, pipe_buffer *) { return 1; }

const pipe_buf_operations relay_pipe_buf_ops = {
	.can_merge = 0,
	.map = generic_pipe_buf_map,
	.unmap = generic_pipe_buf_unmap,
	.confirm = generic_pipe_buf_confirm,
	.release = relay_pipe_buf_release,
	.steal = relay_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};

void relay_page_release(splice_pipe_desc *, unsigned int) {}

// Splices from one sub-buffer at most. Returns how far the file position moves, padding included,
// and puts the real data bytes in nonpad_ret.
ssize_t subbuf_splice_actor(file *in, loff_t *ppos, pipe_inode_info *pipe, size_t len, unsigned int flags,
			    size_t *nonpad_ret)
{
	auto *rbuf = (relay_buffer *)in->private_data;
	size_t subbuf_size = rbuf->chan->subbuf_size;
	size_t alloc_size = rbuf->chan->alloc_size;
	// Positions wrap where the sub-buffers end, not at the page-rounded
	// mapping: the tail past the last sub-buffer holds no data.
	size_t read_start = (size_t)((u64)*ppos % (subbuf_size * rbuf->chan->n_subbufs));
	size_t read_subbuf = read_start / subbuf_size;
	size_t padding = rbuf->padding[read_subbuf];
	size_t nonpad_end = read_subbuf * subbuf_size + subbuf_size - padding;
	page *pages[PIPE_BUFFERS];
	partial_page partial[PIPE_BUFFERS];
	splice_pipe_desc spd = {
		.pages = pages,
		.partial = partial,
		.nr_pages = 0,
		.flags = flags,
		.ops = &relay_pipe_buf_ops,
		.spd_release = relay_page_release,
	};
	// Unlike read, splice hands out finished sub-buffers only.
	if (rbuf->produced == rbuf->consumed)
		return 0;
	// A position past the data end (a lapping writer left a shorter
	// sub-buffer there) moves on to the next sub-buffer.
	if (read_start >= nonpad_end)
		return (ssize_t)(read_subbuf * subbuf_size + subbuf_size - read_start);
	if (len > subbuf_size - read_start % subbuf_size)
		len = subbuf_size - read_start % subbuf_size;
	unsigned subbuf_pages = (unsigned)(alloc_size / kPage);
	unsigned pidx = (unsigned)((read_start / kPage) % subbuf_pages);
	unsigned poff = (unsigned)(read_start & (kPage - 1));
	unsigned nr_pages = subbuf_pages < PIPE_BUFFERS ? subbuf_pages : PIPE_BUFFERS;
	size_t total_len = 0;
	for (; (unsigned)spd.nr_pages < nr_pages; spd.nr_pages++) {
		if (!len)
			break;
		size_t cur_pos = read_start + total_len;
		size_t this_len = len < kPage - poff ? len : kPage - poff;
		size_t credit = this_len;
		size_t this_end = cur_pos + this_len;
		pages[spd.nr_pages] = rbuf->page_array[pidx];
		partial[spd.nr_pages].offset = poff;
		// The last piece is cut at the data end but credited with the padding. For a whole
		// 4096-byte sub-buffer with 96 of padding, the pipe gets 4000 bytes and release credits
		// 4096.
		if (this_end >= nonpad_end) {
			this_len = nonpad_end - cur_pos;
			credit = this_len + padding;
		}
		partial[spd.nr_pages].len = (unsigned)this_len;
		partial[spd.nr_pages].private_ = credit;
		len -= this_len;
		total_len += this_len;
		poff = 0;
		pidx = (pidx + 1) % subbuf_pages;
		if (this_end >= nonpad_end) {
			spd.nr_pages++;
			break;
		}
	}
	if (!spd.nr_pages)
		return 0;
	ssize_t ret = splice_to_pipe(pipe, &spd);
	*nonpad_ret = ret > 0 ? (size_t)ret : 0;
	if (ret < 0 || (size_t)ret < total_len)
		return ret;
	// The position skips the padding the data ended at.
	if (read_start + (size_t)ret == nonpad_end)
		ret += (ssize_t)padding;
	return ret;
}

ssize_t relay_file_splice_read(file *in, loff_t *ppos, pipe_inode_info *pipe, size_t len, unsigned int flags)
{
	ssize_t ret = 0;
	size_t spliced = 0;
	// Repeats only while the position moves without yielding data, which happens when it stood
	// past the data end of a sub-buffer.
	while (len && !spliced) {
		size_t nonpad_ret = 0;
		ret = subbuf_splice_actor(in, ppos, pipe, len, flags, &nonpad_ret);
		if (ret < 0)
			break;
		if (!ret) {
			if (flags & SPLICE_F_NONBLOCK)
				ret = -EAGAIN;
			break;
		}
		*ppos += ret;
		// The advance can exceed len because of padding: 4000 wanted bytes may move the position
		// 4096, and the unsigned subtraction would wrap.
		len = (size_t)ret > len ? 0 : len - (size_t)ret;
		spliced += nonpad_ret;
	}
	if (spliced)
		return (ssize_t)spliced;
	return ret;
}

// Adds the missing buffers before a processor comes up; failure vetoes the bring-up. Nothing is
// freed when a processor goes down, so on its return the filled slot is kept.
int relay_hotcpu_callback(notifier_block *, unsigned long action, void *hcpu)
{
	unsigned cpu = (unsigned)(long)hcpu;
	if ((action & ~CPU_TASKS_FROZEN) != CPU_UP_PREPARE || cpu >= RELAY_MAX_CPUS)
		return NOTIFY_OK;
	mutex_lock(&relay_channels_mutex);
	relay_channel *chan;
	list_for_each_entry(chan, &relay_channels, list) {
		if (chan->buf[cpu])
			continue;
		chan->buf[cpu] = relay_open_buf(chan, cpu);
		if (!chan->buf[cpu]) {
			printk(KERN_ERR "relay_hotcpu_callback: cpu %d buffer creation failed\n", cpu);
			mutex_unlock(&relay_channels_mutex);
			return NOTIFY_BAD;
		}
	}
	mutex_unlock(&relay_channels_mutex);
	return NOTIFY_OK;
}

notifier_block relay_hotcpu_nb = {.notifier_call = relay_hotcpu_callback, .next = nullptr, .priority = 0};

}  // namespace

// For the files that clients make in create_buf_file.
extern "C" const file_operations relay_file_operations = {
	.llseek = no_llseek,
	.read = relay_file_read,
	.poll = relay_file_poll,
	.mmap = relay_file_mmap,
	.open = relay_file_open,
	.release = relay_file_release,
	.splice_read = relay_file_splice_read,
};
EXPORT_SYMBOL(relay_file_operations);

extern "C" int relay_init(void)
{
	register_cpu_notifier(&relay_hotcpu_nb);
	return 0;
}
early_initcall(relay_init);
