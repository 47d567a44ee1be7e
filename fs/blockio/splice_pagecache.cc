// Splice through the page cache: file pages handed to a pipe by
// reference (generic_file_splice_read) and pipe buffers copied into file
// pages (generic_file_splice_write with its pipe_to_file actor).
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/signal.h"
#include "vorix/wait.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/dcache.h"
#include "vorix/mm.h"
#include "vorix/mutex.h"
#include "vorix/page-flags.h"
#include "vorix/pagemap.h"
#include "vorix/pipe_fs_i.h"
#include "vorix/sched.h"
#include "vorix/splice.h"
#include "vorix/string.h"
#include "vorix/swap.h"
#include "vorix/writeback.h"

namespace {

constexpr unsigned long PG = PAGE_CACHE_SIZE;

int page_cache_pipe_buf_confirm(pipe_inode_info *, pipe_buffer *buf)
{
	page *pg = buf->page;
	if (PageUptodate(pg))
		return 0;
	lock_page(pg);
	int err = 0;
	if (!pg->mapping)
		err = -ENODATA;	/* truncated: the splice ends quietly */
	else if (!PageUptodate(pg))
		err = -EIO;
	unlock_page(pg);
	return err;
}

void page_cache_pipe_buf_release(pipe_inode_info *, pipe_buffer *buf)
{
	page_cache_release(buf->page);
	buf->flags &= ~PIPE_BUF_FLAG_LRU;
}

// The page leaves the page cache for the consumer, locked, when nobody
// else can still find it there.
int page_cache_pipe_buf_steal(pipe_inode_info *, pipe_buffer *buf)
{
	page *pg = buf->page;
	lock_page(pg);
	if (pg->mapping) {
		WARN_ON_AT(!PageUptodate(pg), "fs/splice", 79);
		wait_on_page_writeback(pg);
		if (page_has_private(pg) && !try_to_release_page(pg, GFP_KERNEL))
			goto out_unlock;
		if (remove_mapping(pg->mapping, pg)) {
			buf->flags |= PIPE_BUF_FLAG_LRU;
			return 0;
		}
	}
out_unlock:
	unlock_page(pg);
	return 1;
}

const pipe_buf_operations page_cache_pipe_buf_ops = {
	.can_merge = 0,
	.map = generic_pipe_buf_map,
	.unmap = generic_pipe_buf_unmap,
	.confirm = page_cache_pipe_buf_confirm,
	.release = page_cache_pipe_buf_release,
	.steal = page_cache_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};

ssize_t __generic_file_splice_read(file *in, loff_t *ppos, pipe_inode_info *pipe, size_t len, unsigned int flags)
{
	address_space *mapping = in->f_mapping;
	page *pages[PIPE_BUFFERS];
	partial_page partial[PIPE_BUFFERS];
	unsigned long index = (unsigned long)(*ppos >> PAGE_CACHE_SHIFT);
	unsigned int loff = (unsigned int)(*ppos & (PG - 1));
	unsigned long req_pages = (len + loff + PG - 1) >> PAGE_CACHE_SHIFT;
	unsigned int nr_pages = req_pages < PIPE_BUFFERS ? (unsigned)req_pages : PIPE_BUFFERS;
	int error = 0;

	unsigned int spd_pages = find_get_pages_contig(mapping, index, nr_pages, pages);
	index += spd_pages;
	if (spd_pages < nr_pages)
		page_cache_sync_readahead(mapping, &in->f_ra, in, index, req_pages - spd_pages);

	// The missing pages: found again after readahead, or made here.
	while (spd_pages < nr_pages) {
		page *pg = find_get_page(mapping, index);
		if (!pg) {
			pg = page_cache_alloc_cold(mapping);
			if (!pg)
				break;
			error = add_to_page_cache_lru(pg, mapping, index, mapping_gfp_mask(mapping));
			if (error) {
				page_cache_release(pg);
				if (error == -EEXIST) {
					error = 0;
					continue;
				}
				break;
			}
			// Inserted locked; it is read below.
			unlock_page(pg);
		}
		pages[spd_pages++] = pg;
		index++;
	}

	index = (unsigned long)(*ppos >> PAGE_CACHE_SHIFT);
	unsigned int page_nr = 0;
	unsigned int used = 0;
	while (page_nr < spd_pages) {
		if (!len)
			break;
		unsigned int this_len = (unsigned)(len < PG - loff ? len : PG - loff);
		page *pg = pages[page_nr];

		if (PageReadahead(pg))
			page_cache_async_readahead(mapping, &in->f_ra, in, pg, index, req_pages - page_nr);

		if (!PageUptodate(pg)) {
			lock_page(pg);
			// Truncated or invalidated since it was found: a fresh one.
			if (!pg->mapping) {
				unlock_page(pg);
				pg = find_or_create_page(mapping, index, mapping_gfp_mask(mapping));
				if (!pg) {
					error = -ENOMEM;
					break;
				}
				page_cache_release(pages[page_nr]);
				pages[page_nr] = pg;
			}
			if (PageUptodate(pg)) {
				unlock_page(pg);
			} else {
				error = mapping->a_ops->readpage(in, pg);
				if (error) {
					if (error == AOP_TRUNCATED_PAGE)
						error = 0;
					break;
				}
			}
		}

		// The size after the page is known to be up to date.
		loff_t isize = i_size_read(mapping->host);
		unsigned long end_index = (unsigned long)((isize - 1) >> PAGE_CACHE_SHIFT);
		if (!isize || index > end_index)
			break;
		if (end_index == index) {
			unsigned int plen = (unsigned int)(((isize - 1) & (loff_t)(PG - 1)) + 1);
			if (plen <= loff)
				break;
			if (this_len > plen - loff)
				this_len = plen - loff;
			len = this_len;
		}
		partial[page_nr].offset = loff;
		partial[page_nr].len = this_len;
		partial[page_nr].private_ = 0;
		len -= this_len;
		loff = 0;
		used++;
		page_nr++;
		index++;
	}

	// Pages gathered but not used.
	for (unsigned int i = page_nr; i < spd_pages; i++)
		page_cache_release(pages[i]);
	in->f_ra.prev_pos = (loff_t)index << PAGE_CACHE_SHIFT;

	if (!used)
		return error;
	splice_pipe_desc spd = {
		.pages = pages,
		.partial = partial,
		.nr_pages = (int)used,
		.flags = flags,
		.ops = &page_cache_pipe_buf_ops,
		.spd_release = spd_release_page,
	};
	return splice_to_pipe(pipe, &spd);
}

// One pipe buffer into the file's pages at sd->pos.
int pipe_to_file(pipe_inode_info *pipe, pipe_buffer *buf, splice_desc *sd)
{
	file *f = sd->u.filp;
	address_space *mapping = f->f_mapping;
	int ret = buf->ops->confirm(pipe, buf);
	if (ret)
		return ret;
	unsigned int offset = (unsigned int)(sd->pos & (loff_t)(PG - 1));
	unsigned int this_len = sd->len;
	if (this_len + offset > PG)
		this_len = (unsigned int)(PG - offset);

	page *pg;
	void *fsdata;
	ret = pagecache_write_begin(f, mapping, sd->pos, this_len, AOP_FLAG_UNINTERRUPTIBLE, &pg, &fsdata);
	if (ret)
		return ret;
	// A file spliced into itself: the buffer may be this very page, and
	// only the same range needs no copy; a shifted one may overlap.
	if (buf->page != pg || buf->offset != offset) {
		char *src = (char *)buf->ops->map(pipe, buf, 1);
		char *dst = (char *)page_address(pg);
		memmove(dst + offset, src + buf->offset, this_len);
		buf->ops->unmap(pipe, buf, src);
	}
	return pagecache_write_end(f, mapping, sd->pos, this_len, this_len, pg, fsdata);
}

} // namespace

extern "C" {

ssize_t generic_file_splice_read(file *in, loff_t *ppos, pipe_inode_info *pipe, size_t len, unsigned int flags)
{
	loff_t isize = i_size_read(in->f_mapping->host);
	if (*ppos >= isize)
		return 0;
	if ((loff_t)len > isize - *ppos)
		len = (size_t)(isize - *ppos);
	ssize_t ret = __generic_file_splice_read(in, ppos, pipe, len, flags);
	if (ret > 0) {
		*ppos += ret;
		if (!(file_flags_hint(in) & O_NOATIME))
			touch_atime(in->f_path.mnt, in->f_path.dentry);
	}
	return ret;
}

ssize_t generic_file_splice_write(pipe_inode_info *pipe, file *out, loff_t *ppos, size_t len, unsigned int flags)
{
	address_space *mapping = out->f_mapping;
	inode *ino = mapping->host;
	// The limits of an ordinary write: the file-size limit (SIGXFSZ), the
	// file system's largest file, a block device's end.
	loff_t wpos = *ppos;
	ssize_t ret = generic_write_checks(out, &wpos, &len, S_ISBLK(ino->i_mode));
	if (ret)
		return ret;
	if (!len)
		return 0;
	splice_desc sd = {};
	sd.total_len = (unsigned int)len;
	sd.flags = flags;
	sd.pos = *ppos;
	sd.u.filp = out;

	pipe_lock(pipe);
	sd.num_spliced = 0;
	sd.need_wakeup = false;
	for (;;) {
		ret = splice_from_pipe_next(pipe, &sd);
		if (ret <= 0)
			break;
		mutex_lock(&ino->i_mutex);
		ret = file_remove_suid(out);
		if (!ret) {
			file_update_time(out);
			ret = splice_from_pipe_feed(pipe, &sd, pipe_to_file);
		}
		mutex_unlock(&ino->i_mutex);
		if (ret <= 0)
			break;
	}
	if (sd.need_wakeup) {
		smp_mb();
		if (waitqueue_active(&pipe->wait))
			wake_up_interruptible(&pipe->wait);
		kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
	}
	if (sd.num_spliced)
		ret = (ssize_t)sd.num_spliced;
	pipe_unlock(pipe);

	if (ret > 0) {
		unsigned long nr_pages = ((unsigned long)ret + PG - 1) >> PAGE_CACHE_SHIFT;
		int err = generic_write_sync(out, *ppos, ret);
		if (err)
			ret = err;
		else
			*ppos += ret;
		balance_dirty_pages_ratelimited_nr(mapping, nr_pages);
	}
	return ret;
}

} // extern "C"
