// zisofs: files stored as independent zlib blocks behind a table of
// block offsets; one read inflates a whole block into its pages.
#include "fs/isofs/isofs.h"
#include "vorix/errno.h"
#include "vorix/mm.h"
#include "vorix/mutex.h"
#include "vorix/pagemap.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/vmalloc.h"

#include "zlib.h"

// One work area for the whole system, carved for each stream.
#define ZISOFS_WORKSPACE (64 * 1024)
// The work area, its fill counter and the sink page serve every reader in turn, so a read touches
// them only while it holds zisofs_zlib_lock.
static char *zisofs_workspace;
static unsigned long zisofs_workspace_used;
static DEFINE_MUTEX(zisofs_zlib_lock);
static char *zisofs_sink_page;

// Hands out the next piece of the work area, with its size rounded up to a multiple of 16 to keep
// later pieces aligned: 100 bytes take 112. A request that does not fit gets Z_NULL, which zlib
// reports as Z_MEM_ERROR.
static voidpf zisofs_zalloc(voidpf, uInt items, uInt size)
{
	unsigned long n = ((unsigned long)items * size + 15) & ~15UL;
	if (zisofs_workspace_used + n > ZISOFS_WORKSPACE)
		return Z_NULL;
	voidpf p = zisofs_workspace + zisofs_workspace_used;
	zisofs_workspace_used += n;
	return p;
}

// Pieces are not given back one by one; the next read resets the counter and so reclaims them all.
static void zisofs_zfree(voidpf, voidpf) {}

extern "C" int zisofs_init(void)
{
	zisofs_workspace = (char *)vmalloc(ZISOFS_WORKSPACE);
	if (!zisofs_workspace)
		return -ENOMEM;
	zisofs_sink_page = (char *)vmalloc(PAGE_SIZE);
	// If the second allocation fails the first is undone, so a failed init leaves nothing to free.
	if (!zisofs_sink_page) {
		vfree(zisofs_workspace);
		zisofs_workspace = nullptr;
		return -ENOMEM;
	}
	return 0;
}

extern "C" void zisofs_cleanup(void)
{
	vfree(zisofs_sink_page);
	vfree(zisofs_workspace);
}

// Upper limit for the compressed form of size bytes: 32768 gives 32768 + 4096 + 512 + 11 = 37387.
// A pair of table entries further apart than this is refused before any buffer is allocated for
// it.
static inline unsigned long deflate_bound(unsigned long size) { return size + (size + 7) / 8 + (size + 63) / 64 + 11; }

// The 32-bit table entry at byte offset off of the file.
static int zisofs_table_entry(inode *inode, unsigned long off, u32 *val)
{
	unsigned int bufshift = ISOFS_BUFFER_BITS(inode);
	unsigned long bufmask = ISOFS_BUFFER_SIZE(inode) - 1;
	u8 b[4];
	// The bytes are fetched singly, each with its own buffer lookup, so an entry may lie across
	// two buffers.
	for (int i = 0; i < 4; i++) {
		unsigned long o = off + i;
		buffer_head *bh = nullptr;
		if (isofs_get_blocks(inode, o >> bufshift, &bh, 1) != 1 || !bh) {
			printk(KERN_DEBUG "zisofs: Null buffer on reading block table, inode = %lu, block = %lu\n",
			       inode->i_ino, o >> bufshift);
			brelse(bh);
			return -EIO;
		}
		if (!buffer_uptodate(bh)) {
			ll_rw_block(READ, 1, &bh);
			wait_on_buffer(bh);
		}
		if (!buffer_uptodate(bh)) {
			printk(KERN_DEBUG "zisofs: Failed to read block table, inode = %lu, block = %lu\n",
			       inode->i_ino, o >> bufshift);
			brelse(bh);
			return -EIO;
		}
		b[i] = (u8)bh->b_data[o & bufmask];
		brelse(bh);
	}
	*val = isonum_731(b);
	return 0;
}

// Fills the requested page together with those neighbours in its block that can be had without
// waiting, since the block must be inflated from its start anyway. The page arrives locked, and
// each way out unlocks it.
static int zisofs_readpage(file *, page *page)
{
	inode *inode = page->mapping->host;
	address_space *mapping = inode->i_mapping;
	unsigned int maxpage, xpage, fpage, blockindex;
	unsigned long offset;
	unsigned long blockptr, blockendptr, cstart, cend, csize;
	buffer_head **bhs = nullptr;
	int haveblocks = 0;
	unsigned int bufsize = ISOFS_BUFFER_SIZE(inode);
	unsigned int bufshift = ISOFS_BUFFER_BITS(inode);
	unsigned long bufmask = bufsize - 1;
	// Failure is the default; err becomes 0 only once the requested page has its contents.
	int err = -EIO;
	unsigned int i;
	unsigned int header_size = ISOFS_I(inode)->i_format_parm[0];
	unsigned int zisofs_block_shift = ISOFS_I(inode)->i_format_parm[1];
	// With 4 KiB pages, a block shift of 15 gives a page shift of 3: 8 pages per block and a mask
	// of 7.
	unsigned int zisofs_block_page_shift = zisofs_block_shift - PAGE_SHIFT;
	unsigned int zisofs_block_pages = 1UL << zisofs_block_page_shift;
	unsigned int zisofs_block_page_mask = zisofs_block_pages - 1;
	struct page *pages[32];
	unsigned long index = page->index;
	int indexblocks;

	// A page past the end of the file is all zeros.
	maxpage = (unsigned)((inode->i_size + PAGE_SIZE - 1) >> PAGE_SHIFT);
	if (index >= maxpage) {
		memset(page_address(page), 0, PAGE_SIZE);
		SetPageUptodate(page);
		unlock_page(page);
		return 0;
	}

	// The other pages of this block, when they can be had at once.
	xpage = index & zisofs_block_page_mask;
	// With 8 pages per block, page 19 has xpage 3 and first 16. In a file of 21 pages nr drops
	// from 8 to 5, so no page past the end is taken.
	unsigned int nr = zisofs_block_pages;
	unsigned long first = index & ~(unsigned long)zisofs_block_page_mask;
	if (first + nr > maxpage)
		nr = maxpage - (unsigned)first;
	// Since index is below maxpage, xpage is below nr and the requested page gets its slot. A
	// neighbour that could not be had stays null here, and later loops must test for that.
	for (i = 0; i < nr; i++) {
		unsigned long idx = first + i;
		if (i == xpage)
			pages[i] = page;
		else {
			pages[i] = grab_cache_page_nowait(mapping, idx);
			if (pages[i]) {
				ClearPageError(pages[i]);
			}
		}
	}
	fpage = 0;

	// The block's two table entries.
	blockindex = (unsigned)((header_size + (first >> zisofs_block_page_shift)) << 2);
	{
		// header_size counts 4-byte units. If it is 4, block 2 starts where the entry at byte (4 +
		// 2) * 4 = 24 says and ends where the one at 28 says, which is also the start of block 3.
		u32 a, b;
		if (zisofs_table_entry(inode, blockindex, &a) || zisofs_table_entry(inode, blockindex + 4, &b))
			goto eio;
		blockptr = a;
		blockendptr = b;
	}
	if (blockptr > blockendptr)
		goto eio;
	// The order check above keeps this unsigned difference from wrapping.
	csize = blockendptr - blockptr;
	if (csize > deflate_bound(1UL << zisofs_block_shift))
		goto eio;

	if (csize == 0) {
		// A block of zeros.
		for (fpage = 0; fpage < nr; fpage++) {
			if (pages[fpage]) {
				memset(page_address(pages[fpage]), 0, PAGE_SIZE);
				SetPageUptodate(pages[fpage]);
			}
		}
		err = 0;
		goto done;
	}

	// With 2048-byte buffers, data from 5000 to 9000 has cstart 2, cend 5, three buffers and a
	// first offset of 904.
	cstart = blockptr >> bufshift;
	cend = (blockendptr + bufsize - 1) >> bufshift;
	indexblocks = (int)(cend - cstart);
	offset = blockptr & bufmask;

	// Every read is started before the lock, so that it is held while
	// inflating rather than while waiting for the device.
	bhs = (buffer_head **)kcalloc(indexblocks, sizeof(*bhs), GFP_KERNEL);
	if (!bhs) {
		err = -ENOMEM;
		goto done;
	}
	haveblocks = isofs_get_blocks(inode, cstart, bhs, indexblocks);
	if (haveblocks < 0)
		haveblocks = 0;
	ll_rw_block(READ, haveblocks, bhs);
	if (haveblocks)
		wait_on_buffer(bhs[0]);
	// Only the first buffer is checked here; the others are checked as the input reaches them, so
	// a bad one late in the block still lets earlier pages be filled.
	if (!haveblocks || !buffer_uptodate(bhs[0])) {
		printk(KERN_DEBUG "zisofs: Hit null buffer, fpage = %d, xpage = %d, csize = %ld\n", fpage, xpage,
		       (long)csize);
		goto release;
	}

	{
		z_stream stream = {};
		int zerr;
		int curbh = 0;
		unsigned long left = csize;

		mutex_lock(&zisofs_zlib_lock);
		// This must come after taking the lock and before inflateInit, which already allocates
		// through zisofs_zalloc.
		zisofs_workspace_used = 0;
		stream.zalloc = zisofs_zalloc;
		stream.zfree = zisofs_zfree;
		zerr = inflateInit(&stream);
		if (zerr != Z_OK) {
			if (zerr == Z_MEM_ERROR)
				err = -ENOMEM;
			printk(KERN_DEBUG "zisofs: zisofs_inflateInit returned %d\n", zerr);
			mutex_unlock(&zisofs_zlib_lock);
			goto release;
		}

		for (fpage = 0; fpage < nr; fpage++) {
			// A stream cannot skip output, so the bytes of a missing page are inflated into the
			// sink page and dropped.
			char *out = pages[fpage] ? (char *)page_address(pages[fpage]) : zisofs_sink_page;
			stream.next_out = (Bytef *)out;
			stream.avail_out = PAGE_SIZE;
			while (stream.avail_out) {
				if (!stream.avail_in) {
					if (!left) {
						printk(KERN_WARNING "zisofs: ZF read beyond end of input\n");
						zerr = Z_DATA_ERROR;
						break;
					}
					buffer_head *bh = curbh < haveblocks ? bhs[curbh] : nullptr;
					if (bh)
						wait_on_buffer(bh);
					if (!bh || !buffer_uptodate(bh)) {
						printk(KERN_DEBUG "zisofs: Hit null buffer, fpage = %d, xpage = %d, csize = %ld\n",
						       fpage, xpage, (long)csize);
						zerr = Z_DATA_ERROR;
						break;
					}
					// Only the first buffer is entered at an offset. The 4000 bytes of the example
					// above arrive as 1144, 2048 and 808.
					unsigned long avail = bufsize - offset;
					if (avail > left)
						avail = left;
					stream.next_in = (Bytef *)bh->b_data + offset;
					stream.avail_in = (uInt)avail;
					left -= avail;
					offset = 0;
					curbh++;
				}
				zerr = inflate(&stream, Z_SYNC_FLUSH);
				if (zerr == Z_BUF_ERROR && stream.avail_in == 0)
					zerr = Z_OK;	/* more input follows */
				if (zerr != Z_OK)
					break;
			}
			if (zerr == Z_STREAM_END) {
				// The rest of this page is zeros.
				memset(out + (PAGE_SIZE - stream.avail_out), 0, stream.avail_out);
				if (pages[fpage])
					SetPageUptodate(pages[fpage]);
				fpage++;
				break;
			}
			// Pages finished before the failure stay up to date; this one and those after it are
			// not marked.
			if (zerr != Z_OK) {
				printk(KERN_DEBUG "zisofs: zisofs_inflate returned %d, inode = %lu, index = %lu, fpage = %d, "
						  "xpage = %d, avail_in = %d, avail_out = %d, ai = %d, ao = %d\n",
				       zerr, inode->i_ino, index, fpage, xpage, stream.avail_in, stream.avail_out,
				       (int)left, (int)stream.avail_out);
				if (zerr == Z_MEM_ERROR)
					err = -ENOMEM;
				break;
			}
			if (pages[fpage])
				SetPageUptodate(pages[fpage]);
		}
		inflateEnd(&stream);
		mutex_unlock(&zisofs_zlib_lock);
		// The result depends on the requested page alone, so a failure further on in the block
		// does not fail this read.
		if (PageUptodate(page))
			err = 0;
	}

release:
	for (i = 0; i < (unsigned)haveblocks; i++)
		brelse(bhs[i]);
	kfree(bhs);

done:
	// Neighbours carry a reference from grab_cache_page_nowait that is dropped here; the requested
	// page is the caller's and is only unlocked.
	for (i = 0; i < nr; i++) {
		if (!pages[i])
			continue;
		if (pages[i] == page) {
			if (err)
				SetPageError(page);
			unlock_page(page);
		} else {
			unlock_page(pages[i]);
			page_cache_release(pages[i]);
		}
	}
	return err;

eio:
	err = -EIO;
	goto done;
}

constinit const address_space_operations zisofs_aops = {
	.readpage = zisofs_readpage,
};
