// JFFS2 flash access. Flash that takes single bytes is written straight
// through; flash written a page at a time gathers node writes in one
// page-sized buffer and writes whole pages, padding a page that has to
// reach flash early. A page write that fails moves the nodes of its block
// that were still in the buffer (and the one it cut in two) to a new block.
#include "fs/jffs2/nodelist.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/jiffies.h"
#include "vorix/mtd.h"
#include "vorix/net.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

#define WBUF_UNPOSITIONED 0xFFFFFFFFu
// Every inode may have data in the buffer: the list could not be kept.
static jffs2_inodirty inodirty_nomem;

static const u8 oob_cleanmarker[8] = {0x85, 0x19, 0x03, 0x20, 0x08, 0x00, 0x00, 0x00};

static u32 page_of(jffs2_sb_info *c, u32 ofs) { return ofs - ofs % c->wbuf_pagesize; }

static void clear_wbuf_ino_list(jffs2_sb_info *c) __requires(&c->wbuf_sem)
{
	jffs2_inodirty *p = c->wbuf_inodes;
	c->wbuf_inodes = nullptr;
	if (p == &inodirty_nomem)
		return;
	while (p) {
		jffs2_inodirty *n = p->next;
		kfree(p);
		p = n;
	}
}

// The list, like the fill, changes under alloc_sem and wbuf_sem both, so
// alloc_sem's holder reads it under that alone.
static bool wbuf_holds_ino(jffs2_sb_info *c, u32 ino) __requires(&c->alloc_sem) __no_lock_analysis
{
	if (c->wbuf_inodes == &inodirty_nomem)
		return true;
	for (jffs2_inodirty *p = c->wbuf_inodes; p; p = p->next)
		if (p->ino == ino)
			return true;
	return false;
}

static void wbuf_note_ino(jffs2_sb_info *c, u32 ino) __requires(&c->alloc_sem, &c->wbuf_sem)
{
	jffs2_mark_sb_dirty(c);
	if (wbuf_holds_ino(c, ino))
		return;
	jffs2_inodirty *p = (jffs2_inodirty *)kmalloc(sizeof(*p), GFP_KERNEL);
	if (!p) {
		clear_wbuf_ino_list(c);
		c->wbuf_inodes = &inodirty_nomem;
		return;
	}
	p->ino = ino;
	p->next = c->wbuf_inodes;
	c->wbuf_inodes = p;
}

static bool ecc_result_ok(int ret, size_t len, size_t retlen)
{
	return (ret == -EBADMSG || ret == -EUCLEAN) && retlen == len;
}

extern "C" int jffs2_flash_read(jffs2_sb_info *c, u32 ofs, size_t len, size_t *retlen, u8 *buf)
{
	*retlen = 0;
	if (!jffs2_is_writebuffered(c))
		return c->mtd->read(c->mtd, ofs, len, retlen, buf);
	rwsem_read_guard g(&c->wbuf_sem);
	int ret = c->mtd->read(c->mtd, ofs, len, retlen, buf);
	if (ecc_result_ok(ret, len, *retlen)) {
		if (ret == -EBADMSG)
			printk(KERN_WARNING "mtd->read(0x%zx bytes from 0x%llx) returned ECC error\n", len,
			       (unsigned long long)ofs);
		// The node CRCs tell whether the data can be used.
		ret = 0;
	}
	if (c->wbuf_ofs == WBUF_UNPOSITIONED || !c->wbuf_len)
		return ret;
	// Bytes still in the buffer are newer than what flash holds there.
	if (ofs / c->sector_size != c->wbuf_ofs / c->sector_size)
		return ret;
	u64 from = ofs > c->wbuf_ofs ? ofs : c->wbuf_ofs;
	u64 to = (u64)ofs + len < (u64)c->wbuf_ofs + c->wbuf_len ? (u64)ofs + len : (u64)c->wbuf_ofs + c->wbuf_len;
	if (from < to)
		memcpy(buf + (from - ofs), c->wbuf + (from - c->wbuf_ofs), to - from);
	return ret;
}

extern "C" int jffs2_flash_direct_write(jffs2_sb_info *c, u32 ofs, size_t len, size_t *retlen, const u8 *buf)
{
	*retlen = 0;
	if (!c->mtd->write)
		return -EROFS;
	return c->mtd->write(c->mtd, ofs, len, retlen, buf);
}

extern "C" int jffs2_flash_direct_writev(jffs2_sb_info *c, const kvec *vecs, unsigned long count, u32 to,
					 size_t *retlen)
{
	*retlen = 0;
	if (c->mtd->writev)
		return c->mtd->writev(c->mtd, vecs, count, to, retlen);
	size_t total = 0;
	for (unsigned long i = 0; i < count; i++) {
		if (!vecs[i].iov_len)
			continue;
		size_t done = 0;
		int ret = jffs2_flash_direct_write(c, to + total, vecs[i].iov_len, &done, (const u8 *)vecs[i].iov_base);
		total += done;
		if (ret || done != vecs[i].iov_len) {
			*retlen = total;
			return ret;
		}
	}
	*retlen = total;
	return 0;
}

// Takes the block out of use for new nodes after a write to it failed:
// what it holds is moved by the collector, an empty one is erased again.
extern "C" void jffs2_block_refile(jffs2_sb_info *c, jffs2_eraseblock *jeb, bool allow_empty)
{
	if (c->nextblock == jeb)
		c->nextblock = nullptr;
	else if (c->gcblock == jeb)
		c->gcblock = nullptr;
	else
		list_del(&jeb->list);
	if (jeb->first_node || !allow_empty) {
		list_add(&jeb->list, &c->bad_used_list);
	} else {
		list_add(&jeb->list, &c->erase_pending_list);
		c->nr_erasing_blocks++;
		jffs2_mark_sb_dirty(c);
	}
	if (jeb->free_size) {
		u32 len = jeb->free_size;
		if (jffs2_link_node_ref(c, jeb, (jeb->offset + c->sector_size - len) | REF_OBSOLETE, len, nullptr)) {
			jeb->dirty_size -= len;
			c->dirty_size -= len;
			jeb->wasted_size += len;
			c->wasted_size += len;
		} else {
			// No record for it: the space stays free but nothing is
			// written there, as the block is never nextblock again.
			printk(KERN_WARNING "jffs2_block_refile: no memory to record the rest of block 0x%08x\n",
			       jeb->offset);
		}
	}
}

static void wbuf_reset(jffs2_sb_info *c) __requires(&c->wbuf_sem)
{
	memset(c->wbuf, 0xff, c->wbuf_pagesize);
	c->wbuf_len = 0;
	c->wbuf_ofs = WBUF_UNPOSITIONED;
}

// Moves the record of a node copied to ofs in nextblock; a placeholder
// keeps the old space (now dirt) in the old block. Under the erase lock,
// so the placeholder cannot wait for memory.
static int move_ref(jffs2_sb_info *c, jffs2_eraseblock *from, jffs2_raw_node_ref *ref, u32 ofs)
	__requires(c->erase_completion_lock, &c->alloc_sem)
{
	jffs2_eraseblock *to = c->nextblock;
	if (ref_obsolete(ref))
		return jffs2_link_node_ref(c, to, ofs | REF_OBSOLETE, ref->__totlen, nullptr) ? 0 : -ENOMEM;
	// The placeholder is one of the records reserved for the recovery.
	jffs2_raw_node_ref *ph = c->refs_pool;
	if (!ph)
		return -ENOMEM;
	c->refs_pool = ph->next_phys;
	c->refs_pooled--;
	if (to->allocated_refs)
		to->allocated_refs--;
	memset(ph, 0, sizeof(*ph));
	jffs2_move_node_ref(c, from, to, ref, ph, ofs);
	return 0;
}

static jffs2_raw_node_ref *next_live(jffs2_raw_node_ref *r)
{
	while (r && ref_obsolete(r))
		r = r->next_phys;
	return r;
}

// After a failed page write: the nodes of the block from the first one
// not wholly on flash are copied to a new block and their records moved
// with them, so every in-memory reference follows. The buffer's block is
// no longer written.
static void jffs2_wbuf_recover(jffs2_sb_info *c) __requires(&c->alloc_sem, &c->wbuf_sem)
{
	jffs2_eraseblock *jeb = block_of(c, c->wbuf_ofs);
	if (jffs2_prealloc_raw_node_refs(c, jeb, 1))
		printk(KERN_WARNING "jffs2_wbuf_recover: no node record for the rest of block 0x%08x\n", jeb->offset);
	spin_lock(&c->erase_completion_lock);
	jffs2_block_refile(c, jeb, c->wbuf_ofs == jeb->offset);
	spin_unlock(&c->erase_completion_lock);

	jffs2_raw_node_ref *first = jeb->first_node;
	while (first && (ref_obsolete(first) || ref_offset(first) + first->__totlen <= c->wbuf_ofs))
		first = first->next_phys;
	u8 *buf = nullptr;
	u32 start = 0, end = 0;
	for (;;) {
		if (!first || first == jeb->last_node) {
			wbuf_reset(c);
			return;
		}
		start = ref_offset(first);
		end = ref_offset(jeb->last_node);
		if (end <= start || end > c->wbuf_ofs + c->wbuf_len) {
			wbuf_reset(c);
			return;
		}
		buf = (u8 *)kmalloc(end - start, GFP_KERNEL);
		if (!buf) {
			printk(KERN_CRIT "Malloc failure in wbuf recovery. Data loss ensues.\n");
			first = next_live(first->next_phys);
			continue;
		}
		if (start >= c->wbuf_ofs) {
			memcpy(buf, c->wbuf + (start - c->wbuf_ofs), end - start);
			break;
		}
		// The first node began on a page already written.
		size_t retlen = 0;
		int ret = c->mtd->read(c->mtd, start, c->wbuf_ofs - start, &retlen, buf);
		if ((!ret || ecc_result_ok(ret, c->wbuf_ofs - start, retlen)) && retlen == c->wbuf_ofs - start) {
			memcpy(buf + (c->wbuf_ofs - start), c->wbuf, end - c->wbuf_ofs);
			break;
		}
		printk(KERN_CRIT "Old data are already lost in wbuf recovery. Data loss ensues.\n");
		kfree(buf);
		buf = nullptr;
		first = next_live(first->next_phys);
	}
	// The buffer's data is in buf now; an empty buffer keeps the
	// reservation below from flushing it into the refiled block.
	wbuf_reset(c);
	u32 len = end - start, avail;
	if (jffs2_reserve_space_gc(c, len, &avail)) {
		printk(KERN_WARNING "Failed to allocate space for wbuf recovery. Data loss ensues.\n");
		kfree(buf);
		return;
	}
	jffs2_eraseblock *to = jffs2_nextblock(c);
	int nrefs = 1;
	for (jffs2_raw_node_ref *r = first; r && r != jeb->last_node; r = r->next_phys)
		nrefs += 2;
	if (jffs2_prealloc_raw_node_refs(c, to, nrefs)) {
		printk(KERN_WARNING "Failed to allocate node refs for wbuf recovery. Data loss ensues.\n");
		kfree(buf);
		return;
	}
	u32 ofs = to->offset + c->sector_size - to->free_size;
	u32 direct = 0;
	if (len >= c->wbuf_pagesize && ofs % c->wbuf_pagesize == 0) {
		direct = len - len % c->wbuf_pagesize;
		size_t retlen = 0;
		int ret = jffs2_flash_direct_write(c, ofs, direct, &retlen, buf);
		if (ret || retlen != direct) {
			printk(KERN_CRIT "Recovery of wbuf failed due to a second write error\n");
			if (retlen) {
				spin_lock(&c->erase_completion_lock);
				if (!jffs2_link_node_ref(c, to, ofs | REF_OBSOLETE, PAD(retlen), nullptr))
					printk(KERN_WARNING "jffs2_wbuf_recover: no memory to record the failed write\n");
				spin_unlock(&c->erase_completion_lock);
			}
			kfree(buf);
			return;
		}
		printk(KERN_NOTICE "Recovery of wbuf succeeded to %08x\n", ofs);
	}
	if (len > direct) {
		c->wbuf_ofs = page_of(c, ofs + direct);
		u32 at = (ofs + direct) - c->wbuf_ofs;
		memcpy(c->wbuf + at, buf + direct, len - direct);
		c->wbuf_len = at + (len - direct);
	}
	kfree(buf);

	bool from_start = true;
	for (jffs2_raw_node_ref *r = jeb->first_node; r != first; r = r->next_phys)
		if (!ref_obsolete(r))
			from_start = false;
	spin_lock(&c->erase_completion_lock);
	jffs2_raw_node_ref *r = first;
	while (r && r != jeb->last_node) {
		jffs2_raw_node_ref *next = r->next_phys;
		if (move_ref(c, jeb, r, ofs + (ref_offset(r) - start))) {
			printk(KERN_WARNING "Failed to allocate node refs for wbuf recovery. Data loss ensues.\n");
			break;
		}
		r = next;
	}
	if (from_start && !jeb->used_size && !jeb->unchecked_size) {
		list_del(&jeb->list);
		list_add_tail(&jeb->list, &c->erase_pending_list);
		c->nr_erasing_blocks++;
		jffs2_mark_sb_dirty(c);
	}
	spin_unlock(&c->erase_completion_lock);
}

// Writes the buffer's page; with pad, a partly filled page is closed
// with a padding node so writing goes on at the next page.
// A buffered write comes from alloc_sem's holder: the one writer without
// it, the obliteration of a node, is for bit-writable flash, which has
// no write buffer. Generates no code.
static inline void jffs2_buffered_writer(jffs2_sb_info *c) __asserts_held(&c->alloc_sem) { (void)c; }

// Callers hold alloc_sem; its contract is checked at run time here.
static void assert_alloc_sem(jffs2_sb_info *c) __asserts_held(&c->alloc_sem) __no_lock_analysis
{
	if (mutex_trylock(&c->alloc_sem)) {
		mutex_unlock(&c->alloc_sem);
		printk(KERN_CRIT "jffs2_flush_wbuf() called with alloc_sem not locked!\n");
		BUG();
	}
}

// The blocks that waited for the buffer's data to reach flash may be erased.
static void release_pending_wbuf(jffs2_sb_info *c) __requires(c->erase_completion_lock)
{
	list_head *p, *n;
	static unsigned int rotor;
	list_for_each_safe(p, n, &c->erasable_pending_wbuf_list) {
		list_del(p);
		if ((jiffies + rotor++) % 128 == 0) {
			list_add_tail(p, &c->erasable_list);
		} else {
			list_add_tail(p, &c->erase_pending_list);
			c->nr_erasing_blocks++;
			jffs2_mark_sb_dirty(c);
		}
	}
}

extern "C" void jffs2_wbuf_release_if_empty(jffs2_sb_info *c)
{
	rwsem_read_guard g(&c->wbuf_sem);
	if (c->wbuf_len)
		return;
	spin_lock(&c->erase_completion_lock);
	release_pending_wbuf(c);
	spin_unlock(&c->erase_completion_lock);
}

// The offset a flush leaves is the next block's start, where a block that
// begins with a clean marker takes no node: left there, the first write to
// that block would look out of place.
extern "C" void jffs2_wbuf_unposition_if_idle(jffs2_sb_info *c)
{
	if (!jffs2_is_writebuffered(c) || jffs2_wbuf_len_steady(c))
		return;
	u32 ofs = jffs2_wbuf_ofs_steady(c);
	if (ofs == WBUF_UNPOSITIONED || ofs % c->sector_size)
		return;
	rwsem_write_guard g(&c->wbuf_sem);
	c->wbuf_ofs = WBUF_UNPOSITIONED;
}

static int __jffs2_flush_wbuf(jffs2_sb_info *c, bool pad) __requires(&c->wbuf_sem)
{
	if (!jffs2_is_writebuffered(c))
		return 0;
	assert_alloc_sem(c);
	if (!c->wbuf_len)
		return 0;
	jffs2_eraseblock *jeb = block_of(c, c->wbuf_ofs);
	if (jffs2_prealloc_raw_node_refs(c, jeb, jeb->allocated_refs + 1))
		return -ENOMEM;
	if (pad) {
		c->wbuf_len = PAD(c->wbuf_len);
		memset(c->wbuf + c->wbuf_len, 0, c->wbuf_pagesize - c->wbuf_len);
		u32 rest = c->wbuf_pagesize - c->wbuf_len;
		if (rest >= sizeof(jffs2_unknown_node) + 1) {
			jffs2_unknown_node *p = (jffs2_unknown_node *)(c->wbuf + c->wbuf_len);
			p->magic = JFFS2_MAGIC_BITMASK;
			p->nodetype = JFFS2_NODETYPE_PADDING;
			p->totlen = rest;
			p->hdr_crc = jffs2_crc(p, 8);
		}
	}
	size_t retlen = 0;
	int ret = jffs2_flash_direct_write(c, c->wbuf_ofs, c->wbuf_pagesize, &retlen, c->wbuf);
	if (ret || retlen != c->wbuf_pagesize) {
		if (ret)
			printk(KERN_WARNING "jffs2_flush_wbuf(): Write failed with %d\n", ret);
		else {
			printk(KERN_WARNING "jffs2_flush_wbuf(): Write was short: %zd instead of %d\n", retlen,
			       c->wbuf_pagesize);
			ret = -EIO;
		}
		jffs2_wbuf_recover(c);
		return ret;
	}
	spin_lock(&c->erase_completion_lock);
	if (pad) {
		u32 waste = c->wbuf_pagesize - c->wbuf_len;
		if (jeb->free_size < waste) {
			printk(KERN_CRIT "jffs2_flush_wbuf(): Accounting error. wbuf at 0x%08x has 0x%03x bytes, 0x%03x left.\n",
			       c->wbuf_ofs, c->wbuf_len, waste);
			printk(KERN_CRIT "jffs2_flush_wbuf(): But free_size for block at 0x%08x is only 0x%08x\n",
			       jeb->offset, jeb->free_size);
			BUG();
		}
		if (waste) {
			u32 ofs = c->wbuf_ofs + c->wbuf_len;
			if (jffs2_link_node_ref(c, jeb, ofs | REF_OBSOLETE, waste, nullptr)) {
				jeb->dirty_size -= waste;
				c->dirty_size -= waste;
				jeb->wasted_size += waste;
				c->wasted_size += waste;
			} else {
				ret = -ENOMEM;
			}
		}
	}
	release_pending_wbuf(c);
	spin_unlock(&c->erase_completion_lock);
	clear_wbuf_ino_list(c);
	memset(c->wbuf, 0xff, c->wbuf_pagesize);
	c->wbuf_ofs += c->wbuf_pagesize;
	c->wbuf_len = 0;
	return ret;
}

extern "C" int jffs2_flush_wbuf_pad(jffs2_sb_info *c)
{
	if (!jffs2_is_writebuffered(c))
		return 0;
	rwsem_write_guard g(&c->wbuf_sem);
	int ret = __jffs2_flush_wbuf(c, true);
	// Recovery may have left data in the buffer at its new place.
	if (ret)
		ret = __jffs2_flush_wbuf(c, true);
	return ret;
}

// Data of ino reaches flash, if it can by the collector filling the page
// with nodes it moves anyway rather than with padding.
extern "C" int jffs2_flush_wbuf_gc(jffs2_sb_info *c, u32 ino)
{
	if (!jffs2_is_writebuffered(c))
		return 0;
	mutex_lock(&c->alloc_sem);
	if (!jffs2_wbuf_len_steady(c) || (ino && !wbuf_holds_ino(c, ino))) {
		mutex_unlock(&c->alloc_sem);
		return 0;
	}
	int ret = 0;
	spin_lock(&c->erase_completion_lock);
	bool unchecked = c->unchecked_size != 0;
	spin_unlock(&c->erase_completion_lock);
	if (unchecked) {
		ret = jffs2_flush_wbuf_pad(c);
		mutex_unlock(&c->alloc_sem);
		return ret;
	}
	u32 old_ofs = jffs2_wbuf_ofs_steady(c);
	for (int passes = 0; jffs2_wbuf_len_steady(c) && jffs2_wbuf_ofs_steady(c) == old_ofs; passes++) {
		mutex_unlock(&c->alloc_sem);
		ret = passes < 64 ? jffs2_garbage_collect_pass(c) : -ENOSPC;
		mutex_lock(&c->alloc_sem);
		if (ret) {
			ret = jffs2_flush_wbuf_pad(c);
			break;
		}
	}
	mutex_unlock(&c->alloc_sem);
	return ret;
}

extern "C" int jffs2_flash_writev(jffs2_sb_info *c, const kvec *vecs, unsigned long count, u32 to, size_t *retlen,
				  u32 ino)
{
	if (!jffs2_is_writebuffered(c))
		return jffs2_flash_direct_writev(c, vecs, count, to, retlen);
	jffs2_buffered_writer(c);
	*retlen = 0;
	rwsem_write_guard g(&c->wbuf_sem);
	u32 page = c->wbuf_pagesize;
	if (c->wbuf_ofs == WBUF_UNPOSITIONED) {
		c->wbuf_ofs = page_of(c, to);
		c->wbuf_len = to - c->wbuf_ofs;
		memset(c->wbuf, 0xff, page);
	}
	if (to / c->sector_size != c->wbuf_ofs / c->sector_size) {
		if (c->wbuf_len) {
			int ret = __jffs2_flush_wbuf(c, true);
			if (ret)
				return ret;
		}
		c->wbuf_ofs = page_of(c, to);
		c->wbuf_len = to - c->wbuf_ofs;
		memset(c->wbuf, 0xff, page);
	}
	if (to != PAD(c->wbuf_ofs + c->wbuf_len)) {
		printk(KERN_CRIT "jffs2_flash_writev(): Non-contiguous write to %08lx\n", (unsigned long)to);
		if (c->wbuf_len)
			printk(KERN_CRIT "wbuf was previously %08x-%08x\n", c->wbuf_ofs, c->wbuf_ofs + c->wbuf_len);
		BUG();
	}
	if (c->wbuf_len != to - c->wbuf_ofs) {
		c->wbuf_len = to - c->wbuf_ofs;
		if (c->wbuf_len == page) {
			int ret = __jffs2_flush_wbuf(c, false);
			if (ret)
				return ret;
		}
	}
	// The buffer always ends on the page boundary it started on.
	size_t done = 0;
	u32 outofs = to;
	for (unsigned long i = 0; i < count; i++) {
		const u8 *v = (const u8 *)vecs[i].iov_base;
		size_t vlen = vecs[i].iov_len;
		if (c->wbuf_len || vlen < page) {
			size_t n = page - c->wbuf_len < vlen ? page - c->wbuf_len : vlen;
			memcpy(c->wbuf + c->wbuf_len, v, n);
			c->wbuf_len += n;
			v += n;
			vlen -= n;
			done += n;
			outofs += n;
			if (c->wbuf_len == page) {
				int ret = __jffs2_flush_wbuf(c, false);
				if (ret)
					return ret;
			}
		}
		if (vlen >= page) {
			size_t whole = vlen - vlen % page, wrote = 0;
			int ret = jffs2_flash_direct_write(c, outofs, whole, &wrote, v);
			if (ret || wrote != whole) {
				if (jffs2_prealloc_raw_node_refs(c, block_of(c, outofs), 1))
					printk(KERN_WARNING "jffs2_flash_writev: no node record for refiling\n");
				spin_lock(&c->erase_completion_lock);
				jffs2_block_refile(c, block_of(c, outofs), true);
				spin_unlock(&c->erase_completion_lock);
				*retlen = 0;
				return ret ? ret : -EIO;
			}
			v += whole;
			vlen -= whole;
			done += whole;
			outofs += whole;
			c->wbuf_ofs += whole;
		}
		if (vlen) {
			memcpy(c->wbuf + c->wbuf_len, v, vlen);
			c->wbuf_len += vlen;
			done += vlen;
			outofs += vlen;
			if (c->wbuf_len == page) {
				int ret = __jffs2_flush_wbuf(c, false);
				if (ret)
					return ret;
			}
		}
	}
	*retlen = done;
	if (c->wbuf_len && ino)
		wbuf_note_ino(c, ino);
	return 0;
}

extern "C" int jffs2_flash_write(jffs2_sb_info *c, u32 ofs, size_t len, size_t *retlen, const u8 *buf)
{
	if (!jffs2_is_writebuffered(c))
		return jffs2_flash_direct_write(c, ofs, len, retlen, buf);
	kvec v = {(void *)buf, len};
	return jffs2_flash_writev(c, &v, 1, ofs, retlen, 0);
}

static int oob_request(jffs2_sb_info *c, jffs2_eraseblock *jeb, size_t len, bool write)
{
	mtd_oob_request ops = {};
	ops.mode = MTD_OOB_AUTO;
	ops.ooblen = len;
	ops.oobbuf = c->oobbuf;
	int ret;
	if (write) {
		memcpy(c->oobbuf, oob_cleanmarker, len);
		ret = c->mtd->write_oob ? c->mtd->write_oob(c->mtd, jeb->offset, &ops) : -EOPNOTSUPP;
	} else {
		ret = c->mtd->read_oob ? c->mtd->read_oob(c->mtd, jeb->offset, &ops) : -EOPNOTSUPP;
	}
	if (ret || ops.oobretlen != len) {
		printk(KERN_ERR "cannot %s OOB for EB at %08x, requested %zd bytes, read %zd bytes, error %d\n",
		       write ? "write" : "read", jeb->offset, len, ops.oobretlen, ret);
		return ret ? ret : -EIO;
	}
	return 0;
}

static size_t oob_marker_len(jffs2_sb_info *c) { return c->oobavail < 8 ? c->oobavail : 8; }

extern "C" int jffs2_check_nand_cleanmarker(jffs2_sb_info *c, jffs2_eraseblock *jeb)
{
	size_t len = oob_marker_len(c);
	int ret = oob_request(c, jeb, len, false);
	if (ret)
		return ret;
	return memcmp(c->oobbuf, oob_cleanmarker, len) ? 1 : 0;
}

extern "C" int jffs2_check_oob_empty(jffs2_sb_info *c, jffs2_eraseblock *jeb, int mode)
{
	size_t len = 4 * c->oobavail;
	int ret = oob_request(c, jeb, len, false);
	if (ret)
		return ret;
	for (size_t i = mode ? oob_marker_len(c) : 0; i < len; i++)
		if (c->oobbuf[i] != 0xff)
			return 1;
	return 0;
}

extern "C" int jffs2_write_nand_cleanmarker(jffs2_sb_info *c, jffs2_eraseblock *jeb)
{
	return oob_request(c, jeb, oob_marker_len(c), true);
}

extern "C" int jffs2_write_nand_badblock(jffs2_sb_info *c, jffs2_eraseblock *jeb, u32 bad_offset)
{
	if (++jeb->bad_count < 2)
		return 0;
	if (!c->mtd->block_markbad)
		return 1;
	printk(KERN_WARNING "JFFS2: marking eraseblock at %08x\n as bad\n", bad_offset);
	int ret = c->mtd->block_markbad(c->mtd, bad_offset);
	return ret ? ret : 1;
}

// The mount's set-up and the unmount's cleanup of the buffer: no other
// thread reaches it then. Generates no code.
static inline void wbuf_unshared(jffs2_sb_info *c) __asserts_held(&c->wbuf_sem) { (void)c; }

static int alloc_wbuf(jffs2_sb_info *c, u32 page)
{
	wbuf_unshared(c);
	c->wbuf_pagesize = page;
	c->wbuf_ofs = WBUF_UNPOSITIONED;
	c->wbuf_len = 0;
	c->wbuf = (u8 *)kmalloc(page, GFP_KERNEL);
	if (!c->wbuf)
		return -ENOMEM;
	memset(c->wbuf, 0xff, page);
	return 0;
}

extern "C" int jffs2_flash_setup(jffs2_sb_info *c)
{
	mtd_device *mtd = c->mtd;
	init_rwsem(&c->wbuf_sem);
	c->wbuf = c->oobbuf = nullptr;
	switch (mtd->type) {
	case MTD_NANDFLASH:
		c->cleanmarker_size = 0;
		if (!mtd->oobsize)
			return 0;
		if (!mtd->oobavail) {
			printk(KERN_ERR "inconsistent device description\n");
			return -EINVAL;
		}
		c->oobavail = mtd->oobavail;
		if (alloc_wbuf(c, mtd->writesize))
			return -ENOMEM;
		c->oobbuf = (u8 *)kmalloc(4 * c->oobavail, GFP_KERNEL);
		if (!c->oobbuf) {
			kfree(c->wbuf);
			c->wbuf = nullptr;
			return -ENOMEM;
		}
		return 0;
	case MTD_DATAFLASH: {
		c->cleanmarker_size = 0;
		if (alloc_wbuf(c, mtd->erasesize))
			return -ENOMEM;
		c->sector_size = 8 * mtd->erasesize;
		while (c->sector_size < 8192)
			c->sector_size *= 2;
		u32 size = c->flash_size - c->flash_size % c->sector_size;
		if (size != c->flash_size) {
			c->flash_size = size;
			printk(KERN_WARNING "JFFS2 flash size adjusted to %dKiB\n", c->flash_size / 1024);
		}
		printk(KERN_INFO "JFFS2 write-buffering enabled buffer (%d) erasesize (%d)\n", c->wbuf_pagesize,
		       c->sector_size);
		return 0;
	}
	case MTD_NORFLASH:
		if (mtd->flags & MTD_BIT_WRITEABLE)
			return 0;
		c->cleanmarker_size = mtd->writesize > 16 ? mtd->writesize : 16;
		return mtd->writesize > 1 ? alloc_wbuf(c, mtd->writesize) : 0;
	case MTD_UBIVOLUME:
		c->cleanmarker_size = 0;
		if (mtd->writesize == 1)
			return 0;
		if (alloc_wbuf(c, mtd->writesize))
			return -ENOMEM;
		printk(KERN_INFO "JFFS2 write-buffering enabled buffer (%d) erasesize (%d)\n", c->wbuf_pagesize,
		       c->sector_size);
		return 0;
	default:
		return 0;
	}
}

extern "C" void jffs2_flash_cleanup(jffs2_sb_info *c)
{
	wbuf_unshared(c);
	clear_wbuf_ino_list(c);
	kfree(c->wbuf);
	kfree(c->oobbuf);
	c->wbuf = c->oobbuf = nullptr;
}
