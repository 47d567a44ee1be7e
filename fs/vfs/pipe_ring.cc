// The pipe ring: filling and draining the 16 page buffers, merging small
// writes into the last page, and the anonymous buffer type. No locking or
// sleeping here; fs/vfs/pipe.cc wraps it with the pipe lock and the waits.
#include "vorix/errno.h"
#include "vorix/pipe_fs_i.h"

namespace {

// Holds pipe data in a circular array of page buffers, where curbuf is the oldest and nrbufs the
// number in use. Writes append after the last buffer and reads consume from curbuf, both through a
// caller-supplied copy callback and each buffer's operations table. A non-null ops marks an
// occupied slot. One spare page, tmp_page, passes between releases and writes to save allocations.
// Callers must serialise calls on the same pipe.
constexpr unsigned long PAGE_BYTES = 4096;

void anon_pipe_buf_release(pipe_inode_info *pipe, pipe_buffer *buf)
{
	page *pg = buf->page;
	// Keep one free page for the next write instead of freeing it.
	if (pipe_page_single_ref(pg) && !pipe->tmp_page)
		pipe->tmp_page = pg;
	else
		pipe_page_put(pg);
}

} // namespace

extern "C" {

void *generic_pipe_buf_map(pipe_inode_info *, pipe_buffer *buf, int atomic)
{
	if (atomic)
		buf->flags |= PIPE_BUF_FLAG_ATOMIC;
	return pipe_page_address(buf->page);
}

void generic_pipe_buf_unmap(pipe_inode_info *, pipe_buffer *buf, void *) { buf->flags &= ~PIPE_BUF_FLAG_ATOMIC; }

int generic_pipe_buf_confirm(pipe_inode_info *, pipe_buffer *) { return 0; }

void generic_pipe_buf_release(pipe_inode_info *, pipe_buffer *buf) { pipe_page_put(buf->page); }

const pipe_buf_operations anon_pipe_buf_ops = {
	.can_merge = 1,
	.map = generic_pipe_buf_map,
	.unmap = generic_pipe_buf_unmap,
	.confirm = generic_pipe_buf_confirm,
	.release = anon_pipe_buf_release,
	.steal = generic_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};

// Returns the bytes stored, possibly fewer than total when the ring fills, or an error if none
// were. The odd remainder goes first: with 5000 bytes and a last buffer holding 3000 from offset
// 0, 904 are merged (3904 fits in 4096) and the other 4096 fill one new page.
long pipe_ring_write(pipe_inode_info *pipe, pipe_copy *src, unsigned long total, int may_merge, int *wake)
{
	long ret = 0;
	unsigned long chars = total & (PAGE_BYTES - 1);

	if (may_merge && pipe->nrbufs && chars != 0) {
		unsigned lastbuf = (pipe->curbuf + pipe->nrbufs - 1) & (PIPE_BUFFERS - 1);
		pipe_buffer *buf = &pipe->bufs[lastbuf];
		const pipe_buf_operations *ops = buf->ops;
		unsigned long offset = buf->offset + buf->len;
		if (ops->can_merge && offset + chars <= PAGE_BYTES) {
			int error = ops->confirm(pipe, buf);
			if (error)
				return error;
			char *addr = (char *)ops->map(pipe, buf, 0);
			unsigned long left = src->copy(src, addr + offset, chars);
			ops->unmap(pipe, buf, addr);
			*wake = 1;
			// len has not grown yet, so bytes from a failed copy stay invisible to readers.
			if (left)
				return -EFAULT;
			buf->len += (unsigned)chars;
			total -= chars;
			ret = (long)chars;
			if (!total)
				return ret;
		}
	}

	while (total && pipe->nrbufs < PIPE_BUFFERS) {
		unsigned newbuf = (pipe->curbuf + pipe->nrbufs) & (PIPE_BUFFERS - 1);
		pipe_buffer *buf = &pipe->bufs[newbuf];
		page *pg = pipe->tmp_page;
		if (!pg) {
			pg = pipe_page_alloc();
			if (!pg)
				return ret ? ret : -ENOMEM;
			// Parked here until the copy succeeds, so a fault leaves the page for the next write
			// instead of leaking it.
			pipe->tmp_page = pg;
		}
		*wake = 1;
		chars = total < PAGE_BYTES ? total : PAGE_BYTES;
		char *addr = (char *)pipe_page_address(pg);
		if (src->copy(src, addr, chars))
			return ret ? ret : -EFAULT;
		ret += (long)chars;
		buf->page = pg;
		buf->ops = &anon_pipe_buf_ops;
		buf->offset = 0;
		buf->len = (unsigned)chars;
		buf->flags = 0;
		pipe->nrbufs++;
		pipe->tmp_page = nullptr;
		total -= chars;
	}
	return ret;
}

// Returns the bytes read, or an error if none were. A buffer advances after its whole chunk is
// copied, so a fault leaves that chunk in the ring.
long pipe_ring_read(pipe_inode_info *pipe, pipe_copy *dst, unsigned long total, int *wake)
{
	long ret = 0;
	while (pipe->nrbufs && total) {
		pipe_buffer *buf = &pipe->bufs[pipe->curbuf];
		const pipe_buf_operations *ops = buf->ops;
		unsigned long chars = buf->len < total ? buf->len : total;
		int error = ops->confirm(pipe, buf);
		if (error)
			return ret ? ret : error;
		char *addr = (char *)ops->map(pipe, buf, 0);
		unsigned long left = dst->copy(dst, addr + buf->offset, chars);
		ops->unmap(pipe, buf, addr);
		if (left)
			return ret ? ret : -EFAULT;
		ret += (long)chars;
		buf->offset += (unsigned)chars;
		buf->len -= (unsigned)chars;
		total -= chars;
		// Only an emptied buffer frees a slot, so a partial read does not ask for a writer
		// wake-up.
		if (!buf->len) {
			buf->ops = nullptr;
			ops->release(pipe, buf);
			pipe->curbuf = (pipe->curbuf + 1) & (PIPE_BUFFERS - 1);
			pipe->nrbufs--;
			*wake = 1;
		}
	}
	return ret;
}

unsigned long pipe_ring_bytes(const pipe_inode_info *pipe)
{
	unsigned long count = 0;
	// The mask wraps the index: with curbuf 14 and nrbufs 4, it visits slots 14, 15, 0 and 1.
	for (unsigned i = 0, b = pipe->curbuf; i < pipe->nrbufs; i++, b = (b + 1) & (PIPE_BUFFERS - 1))
		count += pipe->bufs[b].len;
	return count;
}

void pipe_ring_release_all(pipe_inode_info *pipe)
{
	for (unsigned i = 0; i < PIPE_BUFFERS; i++) {
		pipe_buffer *buf = &pipe->bufs[i];
		if (buf->ops) {
			const pipe_buf_operations *ops = buf->ops;
			buf->ops = nullptr;
			ops->release(pipe, buf);
		}
	}
	// Must follow the loop, since releasing an anonymous buffer may park its page here.
	if (pipe->tmp_page) {
		pipe_page_put(pipe->tmp_page);
		pipe->tmp_page = nullptr;
	}
}

} // extern "C"
