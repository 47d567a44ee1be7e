// Page-cache pages in a pipe whose reading failed: one truncated since it
// was queued ends the drain quietly with what was moved; one still in the
// file but not up to date fails it with -EIO.
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/ktest.h"
#include "vorix/mm.h"
#include "vorix/mman.h"
#include "vorix/page-flags.h"
#include "vorix/pagemap.h"
#include "vorix/pipe_fs_i.h"
#include "vorix/shmem_fs.h"
#include "vorix/splice.h"
#include "vorix/uaccess_scope.h"
#include "fs/vfs/read_write.h"

namespace {

int take_confirmed(pipe_inode_info *pipe, pipe_buffer *buf, splice_desc *sd)
{
	int r = buf->ops->confirm(pipe, buf);
	return r ? r : (int)sd->len;
}

} // namespace

KTEST(splice_failed_page_read_ends_the_drain)
{
	static const struct {
		bool truncated;
		long want;
	} cases[] = {
		{true, 0},
		{false, -EIO},
	};
	static char text[PAGE_SIZE];
	for (const auto &c : cases) {
		file *f = shmem_file_setup("ktest-splice", PAGE_SIZE, VM_NORESERVE);
		KEXPECT(!IS_ERR(f));
		if (IS_ERR(f))
			return;
		loff_t pos = 0;
		{
			kernel_uaccess_scope k;
			KEXPECT(vfs_write(f, text, PAGE_SIZE, &pos) == PAGE_SIZE);
		}
		pipe_inode_info *pipe = alloc_pipe_info(nullptr);
		KEXPECT(pipe != nullptr);
		if (!pipe) {
			fput(f);
			return;
		}
		pipe->readers = 1;
		pos = 0;
		KEXPECT(f->f_op->splice_read(f, &pos, pipe, 100, 0) == 100);
		KEXPECT(pipe->nrbufs == 1);
		if (pipe->nrbufs == 1) {
			page *pg = pipe->bufs[pipe->curbuf].page;
			lock_page(pg);
			ClearPageUptodate(pg);
			unlock_page(pg);
			if (c.truncated) {
				truncate_inode_pages(f->f_mapping, 0);
				KEXPECT(pg->mapping == nullptr);
			}
			loff_t opos = 0;
			KEXPECT(splice_from_pipe(pipe, f, &opos, 100, 0, take_confirmed) == c.want);
			KEXPECT(pipe->nrbufs == 1);
			if (!c.truncated)
				SetPageUptodate(pg);
		}
		__free_pipe_info(pipe);
		fput(f);
	}
}
