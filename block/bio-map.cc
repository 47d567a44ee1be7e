// Pass-through mapping of user buffers: pinned user pages in place when
// the queue's alignment allows, kernel pages copied to and from the
// caller's vectors otherwise.
#include "vorix/bio.h"
#include "vorix/blkdev.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/mm.h"
#include "vorix/pagemap.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "asm/page.h"

// The caller's vectors kept for the copy back.
struct bio_user_copy {
	bvec *iovecs;
	sg_iovec *sgvecs;
	int nr_sgvecs;
	int is_our_pages;
};

// Above what a bio_kmalloc bio can hold; sums of spans stop growing here,
// so that a huge vector cannot wrap the count back into a small one.
#define SPAN_PAGES_CAP (BIO_KMALLOC_MAX_VECS + 1)

static int span_pages(unsigned long uaddr, u64 len, int *out)
{
	unsigned long end = (uaddr + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
	unsigned long start = uaddr >> PAGE_SHIFT;
	// A range that wraps round the address space.
	if (end < start)
		return -EINVAL;
	*out = end - start > SPAN_PAGES_CAP ? SPAN_PAGES_CAP : (int)(end - start);
	return 0;
}

static int add_span(int total, int n) { return total + n > SPAN_PAGES_CAP ? SPAN_PAGES_CAP : total + n; }

bio *bio_map_user_iov(blkdev_queue *q, bdev *bd, sg_iovec *iov, int iov_count, int write_to_vm, gfp_t gfp_mask)
{
	int nr_pages = 0, i, j, ret;
	for (i = 0; i < iov_count; i++) {
		unsigned long uaddr = (unsigned long)iov[i].iov_base;
		int n = 0;
		if (span_pages(uaddr, iov[i].iov_len, &n))
			return ERR_PTR(-EINVAL);
		nr_pages = add_span(nr_pages, n);
		if (uaddr & (q ? q->dma_alignment : 511))
			return ERR_PTR(-EINVAL);
	}
	if (!nr_pages)
		return ERR_PTR(-EINVAL);
	bio *b = bio_kmalloc(gfp_mask, nr_pages);
	if (!b)
		return ERR_PTR(-ENOMEM);
	auto **pages = (page **)kzalloc(nr_pages * sizeof(page *), gfp_mask);
	if (!pages) {
		bio_put(b);
		return ERR_PTR(-ENOMEM);
	}
	int cur_page = 0;
	for (i = 0; i < iov_count; i++) {
		unsigned long uaddr = (unsigned long)iov[i].iov_base;
		unsigned long len = iov[i].iov_len;
		int local_nr = 0;
		(void)span_pages(uaddr, len, &local_nr);
		ret = get_user_pages_fast(uaddr, local_nr, write_to_vm, &pages[cur_page]);
		if (ret < local_nr) {
			if (ret > 0)
				cur_page += ret;
			ret = -EFAULT;
			goto out_unmap;
		}
		unsigned int offset = uaddr & ~PAGE_MASK;
		for (j = cur_page; j < cur_page + local_nr; j++) {
			unsigned int bytes = PAGE_SIZE - offset;
			if (len <= 0)
				break;
			if (bytes > len)
				bytes = len;
			unsigned short vecs_before = b->vec_count;
			if (bio_add_pc_page(q, b, pages[j], bytes, offset) < (int)bytes)
				break;
			// A piece that extended the previous vector (the same page
			// reached by the vector before) holds a second pin that no
			// vector will release.
			if (b->vec_count == vecs_before) {
				put_page(pages[j]);
				pages[j] = nullptr;
			}
			len -= bytes;
			offset = 0;
		}
		// Pages not added go back at once.
		int end = cur_page + local_nr;
		cur_page = j;
		while (j < end)
			put_page(pages[j++]);
	}
	kfree(pages);
	if (!write_to_vm)
		b->rw |= 1UL << BIO_RW;
	b->bdev = bd;
	b->flags |= 1UL << BIO_USER_MAPPED;
	// Survives its own completion until it is unmapped.
	bio_get(b);
	return b;
out_unmap:
	for (i = 0; i < cur_page; i++)
		if (pages[i])
			put_page(pages[i]);
	kfree(pages);
	bio_put(b);
	return ERR_PTR(ret);
}

bio *bio_map_user(blkdev_queue *q, bdev *bd, unsigned long uaddr, unsigned int len, int write_to_vm, gfp_t gfp_mask)
{
	sg_iovec iov = {(void *)uaddr, len};
	return bio_map_user_iov(q, bd, &iov, 1, write_to_vm, gfp_mask);
}

void bio_unmap_user(bio *b)
{
	for (int i = 0; i < b->vec_count; i++) {
		page *pg = b->vecs[i].bv_page;
		if (!bio_data_dir(b))
			set_page_dirty_lock(pg);
		put_page(pg);
	}
	bio_put(b);
	bio_put(b);
}

// Moves data between the pages and the caller's vectors; -EFAULT at the
// first fault, after which nothing more is copied.
static int copy_user_vectors(bvec *vecs, int nr_vecs, sg_iovec *iov, int iov_count, bool to_user)
{
	int iov_idx = 0, ret = 0;
	u64 iov_off = 0;
	for (int i = 0; i < nr_vecs; i++) {
		char *addr = (char *)page_address(vecs[i].bv_page) + vecs[i].bv_offset;
		unsigned int left = vecs[i].bv_len;
		while (left && iov_idx < iov_count) {
			u64 room = iov[iov_idx].iov_len - iov_off;
			unsigned int n = room < left ? (unsigned int)room : left;
			char *uaddr = (char *)iov[iov_idx].iov_base + iov_off;
			if (!ret) {
				unsigned long failed = to_user ? copy_to_user(uaddr, addr, n) : copy_from_user(addr, uaddr, n);
				if (failed)
					ret = -EFAULT;
			}
			addr += n;
			left -= n;
			iov_off += n;
			if (iov_off == iov[iov_idx].iov_len) {
				iov_idx++;
				iov_off = 0;
			}
		}
	}
	return ret;
}

bio *bio_copy_user_iov(blkdev_queue *q, rq_map_data *map_data, sg_iovec *iov, int iov_count, int write_to_vm,
		       gfp_t gfp_mask)
{
	int nr_pages = 0, i, ret = 0;
	u64 len = 0;
	for (i = 0; i < iov_count; i++) {
		int n = 0;
		if (span_pages((unsigned long)iov[i].iov_base, iov[i].iov_len, &n))
			return ERR_PTR(-EINVAL);
		nr_pages = add_span(nr_pages, n);
		len += iov[i].iov_len;
	}
	if (iov_count > BIO_KMALLOC_MAX_VECS)
		return ERR_PTR(-ENOMEM);
	// Reserved pages are used from an offset, which may add a page.
	if (map_data && (map_data->offset & ~PAGE_MASK))
		nr_pages++;
	auto *bmd = (bio_user_copy *)kzalloc(sizeof(bio_user_copy), gfp_mask);
	if (!bmd)
		return ERR_PTR(-ENOMEM);
	bmd->iovecs = (bvec *)kzalloc(sizeof(bvec) * (nr_pages ? nr_pages : 1), gfp_mask);
	bmd->sgvecs = (sg_iovec *)kzalloc(sizeof(sg_iovec) * (iov_count ? iov_count : 1), gfp_mask);
	bio *b = bmd->iovecs && bmd->sgvecs ? bio_kmalloc(gfp_mask, nr_pages) : nullptr;
	if (!b) {
		kfree(bmd->iovecs);
		kfree(bmd->sgvecs);
		kfree(bmd);
		return ERR_PTR(-ENOMEM);
	}
	if (!write_to_vm)
		b->rw |= 1UL << BIO_RW;
	unsigned int offset = map_data ? (unsigned int)(map_data->offset & ~PAGE_MASK) : 0;
	unsigned long reserved = map_data ? map_data->offset >> PAGE_SHIFT : 0;
	while (len) {
		unsigned int bytes = PAGE_SIZE - offset;
		if (bytes > len)
			bytes = (unsigned int)len;
		page *pg;
		if (map_data) {
			unsigned long per = 1UL << map_data->page_order;
			if (reserved / per >= (unsigned long)map_data->nr_entries) {
				ret = -ENOMEM;
				break;
			}
			pg = map_data->pages[reserved / per] + reserved % per;
			reserved++;
		} else {
			// A read the device leaves short copies the whole buffer back:
			// zeroes, never what the page held before.
			pg = alloc_page(q->bounce_gfp | gfp_mask | (write_to_vm ? __GFP_ZERO : 0));
			if (!pg) {
				ret = -ENOMEM;
				break;
			}
		}
		if (bio_add_pc_page(q, b, pg, bytes, offset) < (int)bytes) {
			if (!map_data)
				__free_page(pg);
			break;
		}
		len -= bytes;
		offset = 0;
	}
	if (!ret && ((!write_to_vm && !(map_data && map_data->null_mapped)) || (map_data && map_data->from_user)))
		ret = copy_user_vectors(b->vecs, b->vec_count, iov, iov_count, false);
	if (ret) {
		if (!map_data)
			for (i = 0; i < b->vec_count; i++)
				__free_page(b->vecs[i].bv_page);
		bio_put(b);
		kfree(bmd->iovecs);
		kfree(bmd->sgvecs);
		kfree(bmd);
		return ERR_PTR(ret);
	}
	memcpy(bmd->iovecs, b->vecs, sizeof(bvec) * b->vec_count);
	memcpy(bmd->sgvecs, iov, sizeof(sg_iovec) * iov_count);
	bmd->nr_sgvecs = iov_count;
	bmd->is_our_pages = !map_data;
	b->private_data = bmd;
	return b;
}

bio *bio_copy_user(blkdev_queue *q, rq_map_data *map_data, unsigned long uaddr, unsigned int len, int write_to_vm,
		   gfp_t gfp_mask)
{
	sg_iovec iov = {(void *)uaddr, len};
	return bio_copy_user_iov(q, map_data, &iov, 1, write_to_vm, gfp_mask);
}

int bio_uncopy_user(bio *b)
{
	auto *bmd = (bio_user_copy *)b->private_data;
	int ret = 0;
	if (!bio_flagged(b, BIO_NULL_MAPPED)) {
		if (!bio_data_dir(b))
			ret = copy_user_vectors(bmd->iovecs, b->vec_count, bmd->sgvecs, bmd->nr_sgvecs, true);
		if (bmd->is_our_pages)
			for (int i = 0; i < b->vec_count; i++)
				__free_page(bmd->iovecs[i].bv_page);
	}
	kfree(bmd->iovecs);
	kfree(bmd->sgvecs);
	kfree(bmd);
	bio_put(b);
	return ret;
}

int blk_rq_map_user_iov(blkdev_queue *q, request *rq, rq_map_data *map_data, sg_iovec *iov, int iov_count,
			unsigned int len, gfp_t gfp_mask)
{
	bool unaligned = false;
	if (!iov || iov_count <= 0)
		return -EINVAL;
	for (int i = 0; i < iov_count; i++) {
		if (!iov[i].iov_len)
			return -EINVAL;
		if ((unsigned long)iov[i].iov_base & q->dma_alignment)
			unaligned = true;
	}
	if (len & q->dma_pad_mask)
		unaligned = true;
	const int reading = rq_data_dir(rq) == READ;
	bio *b = unaligned || map_data ? bio_copy_user_iov(q, map_data, iov, iov_count, reading, gfp_mask)
				       : bio_map_user_iov(q, nullptr, iov, iov_count, reading, gfp_mask);
	if (IS_ERR(b))
		return PTR_ERR(b);
	if (b->size != len) {
		// Mapped in part: undo it all.
		bio_get(b);
		bio_endio(b, 0);
		if (bio_flagged(b, BIO_USER_MAPPED))
			bio_unmap_user(b);
		else
			(void)bio_uncopy_user(b);
		bio_put(b);
		return -EINVAL;
	}
	if (!bio_flagged(b, BIO_USER_MAPPED))
		rq->cmd_flags |= REQ_COPY_USER;
	// blk_rq_unmap_user finds the caller's pages behind a bounced bio.
	blk_queue_bounce(q, &b);
	bio_get(b);
	blk_rq_bio_prep(q, rq, b);
	rq->buffer = nullptr;
	return 0;
}

// One piece of blk_rq_map_user: at most one bio's worth, mapped in place
// or copied, appended to the request. Bytes done or an errno.
static int __blk_rq_map_user(blkdev_queue *q, request *rq, rq_map_data *map_data, unsigned long uaddr,
			     unsigned int len, gfp_t gfp_mask)
{
	int reading = rq_data_dir(rq) == READ;
	unsigned long mask = q->dma_alignment | q->dma_pad_mask;
	bool aligned = !(uaddr & mask) && !(len & mask);
	bio *b = aligned && !map_data ? bio_map_user(q, nullptr, uaddr, len, reading, gfp_mask)
				      : bio_copy_user(q, map_data, uaddr, len, reading, gfp_mask);
	if (IS_ERR(b))
		return PTR_ERR(b);
	if (map_data && map_data->null_mapped)
		b->flags |= 1UL << BIO_NULL_MAPPED;
	bio *orig = b;
	blk_queue_bounce(q, &b);
	bio_get(b);
	int ret = blk_rq_append_bio(q, rq, b);
	if (!ret)
		return (int)b->size;
	// Refused by the request's limits: undo this piece only. Ended as a
	// failure so that a bounced read hands the caller no pool page's old
	// contents.
	bio_endio(b, ret);
	if (bio_flagged(orig, BIO_USER_MAPPED))
		bio_unmap_user(orig);
	else
		(void)bio_uncopy_user(orig);
	bio_put(b);
	return ret;
}

int blk_rq_map_user(blkdev_queue *q, request *rq, rq_map_data *map_data, void *ubuf, unsigned long len,
		    gfp_t gfp_mask)
{
	if (len > ((unsigned long)q->limits.max_hw_sectors << 9))
		return -EINVAL;
	if (!len)
		return -EINVAL;
	if (!ubuf && (!map_data || !map_data->null_mapped))
		return -EINVAL;
	unsigned long uaddr = (unsigned long)ubuf, done = 0;
	bio *first = nullptr;
	while (done != len) {
		unsigned long piece = len - done;
		if (piece > (unsigned long)BIO_MAX_PAGES << PAGE_SHIFT)
			piece = (unsigned long)BIO_MAX_PAGES << PAGE_SHIFT;
		// A misaligned start would make the largest piece span one page
		// more than a bio holds.
		if ((((uaddr + piece + PAGE_SIZE - 1) >> PAGE_SHIFT) - (uaddr >> PAGE_SHIFT)) > BIO_MAX_PAGES)
			piece -= PAGE_SIZE;
		int ret = __blk_rq_map_user(q, rq, map_data, uaddr, (unsigned int)piece, gfp_mask);
		if (ret < 0) {
			// Bounce copies never started give their pool pages back,
			// unread: only a completion does that.
			for (bio *b = first; b; b = b->next)
				if (bio_flagged(b, BIO_BOUNCED))
					bio_endio(b, ret);
			if (first)
				(void)blk_rq_unmap_user(first);
			rq->bio = rq->bio_tail = nullptr;
			return ret;
		}
		if (!first)
			first = rq->bio;
		done += (unsigned long)ret;
		uaddr += (unsigned long)ret;
		if (map_data)
			map_data->offset += (unsigned long)ret;
	}
	if (!bio_flagged(rq->bio, BIO_USER_MAPPED))
		rq->cmd_flags |= REQ_COPY_USER;
	rq->buffer = nullptr;
	return 0;
}

int blk_rq_unmap_user(bio *b)
{
	int ret = 0, ret2;
	while (b) {
		bio *next = b->next;
		// A bounced bio's user pages are those of the bio it bounced.
		bio *ub = bio_flagged(b, BIO_BOUNCED) ? (bio *)b->private_data : b;
		if (bio_flagged(ub, BIO_USER_MAPPED)) {
			bio_unmap_user(ub);
			ret2 = 0;
		} else {
			ret2 = bio_uncopy_user(ub);
		}
		if (ret2 && !ret)
			ret = ret2;
		bio_put(b);
		b = next;
	}
	return ret;
}
