// JFFS2 space reservation and node writing. Every change appends nodes to
// the block being filled; a writer reserves space first (collecting
// garbage until enough blocks are free) and keeps alloc_sem until it
// completes the reservation, so nodes reach flash in reservation order.
#include "fs/jffs2/nodelist.h"
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/mtd.h"
#include "vorix/net.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Closes nextblock: its remaining free space can take no node. A record
// for it was made ready.
static int close_nextblock(jffs2_sb_info *c) __requires(c->erase_completion_lock, &c->alloc_sem)
{
	jffs2_eraseblock *jeb = c->nextblock;
	if (jeb->free_size) {
		u32 ofs = jeb->offset + c->sector_size - jeb->free_size;
		u32 len = jeb->free_size;
		if (!jffs2_link_node_ref(c, jeb, ofs | REF_OBSOLETE, len, nullptr))
			return -ENOMEM;
		// Counted as wasted until the block is filed.
		jeb->dirty_size -= len;
		c->dirty_size -= len;
		jeb->wasted_size += len;
		c->wasted_size += len;
	}
	if (jeb->wasted_size + jeb->dirty_size > JFFS2_MIN_NODE_HEADROOM) {
		jeb->dirty_size += jeb->wasted_size;
		c->dirty_size += jeb->wasted_size;
		c->wasted_size -= jeb->wasted_size;
		jeb->wasted_size = 0;
		list_add_tail(&jeb->list, jeb->dirty_size >= c->sector_size / 2 ? &c->very_dirty_list : &c->dirty_list);
	} else {
		list_add_tail(&jeb->list, &c->clean_list);
	}
	c->nextblock = nullptr;
	return 0;
}

// Blocks are filed and the counts change under the erase lock, which is
// let go around what sleeps: a reader obsoleting nodes, or the erase,
// holds no alloc_sem.
static int jffs2_do_reserve_space(jffs2_sb_info *c, u32 minsize, u32 *len) __requires(&c->alloc_sem)
{
	for (;;) {
		if (jffs2_nextblock(c) && jffs2_nextblock(c)->free_size < minsize) {
			// The page in the buffer is closed first, so that its padding
			// is counted in the block it pads.
			if (jffs2_wbuf_dirty(c)) {
				int ret = jffs2_flush_wbuf_pad(c);
				if (ret)
					return ret;
				continue;
			}
			if (jffs2_nextblock(c)->free_size && jffs2_prealloc_raw_node_refs(c, jffs2_nextblock(c), 1))
				return -ENOMEM;
			spin_lock(&c->erase_completion_lock);
			int ret = close_nextblock(c);
			spin_unlock(&c->erase_completion_lock);
			if (ret)
				return ret;
		}
		if (!jffs2_nextblock(c)) {
			spin_lock(&c->erase_completion_lock);
			if (list_empty(&c->free_list)) {
				// A block left for later is taken only when no erase
				// already queued can free one.
				if (list_empty(&c->erase_pending_list) && !list_empty(&c->erasable_list)) {
					list_head *b = c->erasable_list.next;
					list_del(b);
					list_add_tail(b, &c->erase_pending_list);
					c->nr_erasing_blocks++;
					jffs2_mark_sb_dirty(c);
				}
				if (list_empty(&c->erase_pending_list) && !list_empty(&c->erasable_pending_wbuf_list) &&
				    jffs2_wbuf_dirty(c)) {
					spin_unlock(&c->erase_completion_lock);
					// Blocks wait for the buffer to reach flash.
					int ret = jffs2_flush_wbuf_pad(c);
					if (ret)
						return ret;
					continue;
				}
				if (list_empty(&c->erase_pending_list)) {
					printk(KERN_CRIT "Argh. No free space left for GC. nr_erasing_blocks is %d. nr_free_blocks is %d. (erasableempty: %s, erasingempty: %s, erasependingempty: %s)\n",
					       c->nr_erasing_blocks, c->nr_free_blocks, list_empty(&c->erasable_list) ? "yes" : "no",
					       list_empty(&c->erasing_list) ? "yes" : "no",
					       list_empty(&c->erase_pending_list) ? "yes" : "no");
					spin_unlock(&c->erase_completion_lock);
					return -ENOSPC;
				}
				spin_unlock(&c->erase_completion_lock);
				int ret = jffs2_erase_pending_blocks(c, 1);
				if (ret < 0)
					return ret;
				continue;
			}
			jffs2_eraseblock *jeb = list_entry(c->free_list.next, jffs2_eraseblock, list);
			list_del(&jeb->list);
			c->nr_free_blocks--;
			c->nextblock = jeb;
			if (jeb->free_size != c->sector_size - PAD(c->cleanmarker_size)) {
				printk(KERN_WARNING "Eep. Block 0x%08x taken from free_list had free_size of 0x%08x!!\n",
				       jeb->offset, jeb->free_size);
				c->nextblock = nullptr;
				list_add_tail(&jeb->list, &c->erase_pending_list);
				c->nr_erasing_blocks++;
				spin_unlock(&c->erase_completion_lock);
				continue;
			}
			spin_unlock(&c->erase_completion_lock);
			jffs2_wbuf_unposition_if_idle(c);
			if (minsize > jeb->free_size)
				return -ENOSPC;
		}
		jffs2_eraseblock *jeb = jffs2_nextblock(c);
		// The record of the node is made before the node is written: once
		// on flash, its place must be recorded whatever memory is left.
		if (jffs2_prealloc_raw_node_refs(c, jeb, 1))
			return -ENOMEM;
		// Another node follows the clean marker: the marker's work is done.
		if (c->cleanmarker_size && jeb->used_size == PAD(c->cleanmarker_size) && jeb->first_node &&
		    jeb->first_node == jeb->last_node && !jeb->first_node->ic)
			jffs2_mark_node_obsolete(c, jeb->first_node);
		*len = jeb->free_size;
		return 0;
	}
}

// Collects garbage until a write of minsize (padded) fits, or says why not.
static int reserve_space_locked(jffs2_sb_info *c, u32 minsize, u32 *len, int prio) __requires(&c->alloc_sem)
{
	int ret;
	u32 passes = 0;
	for (;;) {
		while (jffs2_blocks_free_hint(c) < c->resv_blocks_write) {
			spin_lock(&c->erase_completion_lock);
			// Blocks waiting for or under erasure already count as free
			// blocks above: their space is no dirt left to collect.
			s64 dirty = (s64)c->dirty_size + c->erasing_size + c->unchecked_size -
				    (s64)c->nr_erasing_blocks * c->sector_size;
			u64 avail = (u64)c->dirty_size + c->erasing_size + c->unchecked_size + c->free_size;
			u32 blocks = c->nr_free_blocks + c->nr_erasing_blocks;
			spin_unlock(&c->erase_completion_lock);
			bool deletion_ok = prio == ALLOC_DELETION && blocks >= c->resv_blocks_deletion;
			if (dirty < (s64)c->nospc_dirty_size || avail / c->sector_size <= c->resv_blocks_write) {
				if (deletion_ok)
					break;
				return -ENOSPC;
			}
			ret = ++passes > c->nr_blocks * (c->sector_size / 64) ? -ENOSPC : jffs2_gc_pass_locked(c);
			if (ret == -EAGAIN)
				ret = jffs2_erase_pending_blocks(c, 1) < 0 ? -EIO : 0;
			if (ret) {
				if (deletion_ok)
					break;
				return ret == -EIO ? -ENOSPC : ret;
			}
			// Collecting a nearly full medium can take many passes: a
			// signalled writer gives up rather than wait them out.
			cond_resched();
			if (signal_pending(current))
				return -EINTR;
		}
		ret = jffs2_do_reserve_space(c, minsize, len);
		if (ret != -ENOSPC)
			break;
		// No block left: collecting may free one, but only dirt can be
		// reclaimed, and moving live nodes alone would never end.
		spin_lock(&c->erase_completion_lock);
		bool little_dirt = c->dirty_size < c->sector_size;
		spin_unlock(&c->erase_completion_lock);
		if (little_dirt || ++passes > c->nr_blocks * (c->sector_size / 64) || jffs2_gc_pass_locked(c))
			break;
	}
	return ret;
}

extern "C" int jffs2_reserve_space(jffs2_sb_info *c, u32 minsize, u32 *len, int prio)
{
	mutex_lock(&c->alloc_sem);
	int ret = reserve_space_locked(c, PAD(minsize), len, prio);
	if (ret)
		mutex_unlock(&c->alloc_sem);
	return ret;
}

extern "C" void jffs2_complete_reservation(jffs2_sb_info *c)
{
	jffs2_garbage_collect_trigger(c);
	mutex_unlock(&c->alloc_sem);
}

// Records a node just written; a live one only where nextblock's free
// space starts, which is where the write position is.
extern "C" jffs2_raw_node_ref *jffs2_add_physical_node_ref(jffs2_sb_info *c, u32 ofs, u32 len,
							    jffs2_inode_cache *ic)
{
	jffs2_eraseblock *jeb = jffs2_nextblock(c);
	if ((ofs & 3) != REF_OBSOLETE || jeb) {
		u32 expect = jeb ? jeb->offset + c->sector_size - jeb->free_size : 0;
		if (!jeb || (ofs & ~3u) != expect) {
			printk(KERN_WARNING "argh. node added in wrong place at 0x%08x(%d)\n", ofs & ~3u, ofs & 3);
			if (jeb)
				printk(KERN_WARNING "nextblock 0x%08x", jeb->offset);
			else
				printk(KERN_WARNING "No nextblock");
			printk(KERN_CONT ", expected at %08x\n", expect);
			return (jffs2_raw_node_ref *)ERR_PTR(-EINVAL);
		}
	} else {
		jeb = block_of(c, ofs);
	}
	if (jffs2_prealloc_raw_node_refs(c, jeb, 1))
		return (jffs2_raw_node_ref *)ERR_PTR(-ENOMEM);
	spin_lock(&c->erase_completion_lock);
	jffs2_raw_node_ref *ref = jffs2_link_node_ref(c, jeb, ofs, len, ic);
	bool full = ref && jeb == c->nextblock && !jeb->free_size && !jeb->dirty_size &&
		    jeb->wasted_size <= JFFS2_MIN_NODE_HEADROOM;
	spin_unlock(&c->erase_completion_lock);
	if (!ref)
		return (jffs2_raw_node_ref *)ERR_PTR(-ENOMEM);
	if (full) {
		// Nothing more fits: the block is done.
		if (jffs2_wbuf_dirty(c) && jffs2_flush_wbuf_pad(c))
			printk(KERN_WARNING "jffs2_add_physical_node_ref: flushing the write buffer failed\n");
		spin_lock(&c->erase_completion_lock);
		if (c->nextblock == jeb) {
			list_add_tail(&jeb->list, &c->clean_list);
			c->nextblock = nullptr;
		}
		spin_unlock(&c->erase_completion_lock);
	}
	return ref;
}

// Writes a node at the write position; its space becomes dirty if the
// flash took part of it.
static jffs2_raw_node_ref *write_node(jffs2_sb_info *c, const void *hdr, u32 hdrlen, const void *data, u32 datalen,
				      int state, jffs2_inode_cache *ic) __requires(&c->alloc_sem)
{
	jffs2_eraseblock *jeb = jffs2_nextblock(c);
	u32 totlen = hdrlen + datalen;
	if (!jeb || jeb->free_size < PAD(totlen))
		return (jffs2_raw_node_ref *)ERR_PTR(-ENOSPC);
	u32 ofs = jeb->offset + c->sector_size - jeb->free_size;
	u8 *buf = (u8 *)kmalloc(PAD(totlen), GFP_KERNEL);
	if (!buf)
		return (jffs2_raw_node_ref *)ERR_PTR(-ENOMEM);
	memcpy(buf, hdr, hdrlen);
	if (datalen)
		memcpy(buf + hdrlen, data, datalen);
	memset(buf + totlen, 0xff, PAD(totlen) - totlen);
	size_t retlen = 0;
	kvec v = {buf, PAD(totlen)};
	// The write buffer remembers whose data it holds, for fsync.
	int ret = jffs2_flash_writev(c, &v, 1, ofs, &retlen, ic ? ic->ino : 0);
	kfree(buf);
	if (ret || retlen != PAD(totlen)) {
		printk(KERN_NOTICE "Write of %zd bytes at 0x%08x failed. returned %d, retlen %zd\n", (size_t)PAD(totlen),
		       ofs, ret, retlen);
		if (retlen) {
			if (jffs2_prealloc_raw_node_refs(c, jeb, 1))
				return (jffs2_raw_node_ref *)ERR_PTR(-ENOMEM);
			spin_lock(&c->erase_completion_lock);
			bool linked = jffs2_link_node_ref(c, jeb, ofs | REF_OBSOLETE, PAD(totlen), nullptr);
			spin_unlock(&c->erase_completion_lock);
			if (!linked)
				return (jffs2_raw_node_ref *)ERR_PTR(-ENOMEM);
		} else {
			printk(KERN_NOTICE "Not marking the space at 0x%08x as dirty because the flash driver returned retlen zero\n",
			       ofs);
		}
		return (jffs2_raw_node_ref *)ERR_PTR(ret ? ret : -EIO);
	}
	return jffs2_add_physical_node_ref(c, ofs | state, PAD(totlen), ic);
}

extern "C" jffs2_full_dnode *jffs2_write_dnode(jffs2_sb_info *c, jffs2_inode_info *f, jffs2_raw_inode *ri,
					       const unsigned char *data, u32 datalen, int alloc_mode)
{
	if (ri->totlen != sizeof(*ri) + datalen)
		printk(KERN_WARNING "jffs2_write_dnode: ri->totlen (0x%08x) != sizeof(*ri) (0x%08zx) + datalen (0x%08x)\n",
		       ri->totlen, sizeof(*ri), datalen);
	jffs2_full_dnode *fn = (jffs2_full_dnode *)kzalloc(sizeof(*fn), GFP_KERNEL);
	if (!fn)
		return (jffs2_full_dnode *)ERR_PTR(-ENOMEM);
	int state = ri->dsize >= JFFS2_PAGE || (!(ri->offset & (JFFS2_PAGE - 1)) && ri->offset + ri->dsize == ri->isize)
			    ? REF_PRISTINE
			    : REF_NORMAL;
	for (int retried = 0;; retried = 1) {
		jffs2_raw_node_ref *ref = write_node(c, ri, sizeof(*ri), data, datalen, state, f->inocache);
		if (!IS_ERR(ref)) {
			fn->raw = ref;
			fn->ofs = ri->offset;
			fn->size = ri->dsize;
			fn->frags = 0;
			return fn;
		}
		if (retried || alloc_mode == ALLOC_NORETRY || PTR_ERR(ref) == -ENOMEM) {
			kfree(fn);
			return (jffs2_full_dnode *)ref;
		}
		// Try once more at the next write position, above every earlier version.
		u32 len;
		if (jffs2_do_reserve_space(c, PAD(ri->totlen), &len)) {
			kfree(fn);
			return (jffs2_full_dnode *)ref;
		}
		// A collected node keeps its version: above the data written over
		// it since, it would hide that data.
		if (alloc_mode != ALLOC_GC && ri->version < f->highest_version) {
			ri->version = ++f->highest_version;
			ri->node_crc = jffs2_crc(ri, 60);
		}
	}
}

extern "C" jffs2_full_dirent *jffs2_write_dirent(jffs2_sb_info *c, jffs2_inode_info *f, jffs2_raw_dirent *rd,
						 const unsigned char *name, u32 namelen, int)
{
	if (memchr(name, 0, namelen)) {
		printk(KERN_CRIT "Error in jffs2_write_dirent() -- name contains zero bytes!\n");
		printk(KERN_CRIT "Directory inode #%u, name at *0x%p \"%s\"->ino #%u, name_crc 0x%08x\n", rd->pino, name,
		       name, rd->ino, rd->name_crc);
		WARN_ON_AT(1, "fs/jffs2/write", 0);
		return (jffs2_full_dirent *)ERR_PTR(-EIO);
	}
	jffs2_full_dirent *fd = jffs2_alloc_full_dirent(namelen + 1);
	if (!fd)
		return (jffs2_full_dirent *)ERR_PTR(-ENOMEM);
	fd->version = rd->version;
	fd->ino = rd->ino;
	fd->nhash = full_name_hash(name, namelen);
	fd->type = rd->type;
	fd->nsize = (unsigned char)namelen;
	memcpy(fd->name, name, namelen);
	fd->name[namelen] = 0;
	for (int retried = 0;; retried = 1) {
		jffs2_raw_node_ref *ref =
			write_node(c, rd, sizeof(*rd), name, namelen, rd->ino ? REF_PRISTINE : REF_NORMAL, f->inocache);
		if (!IS_ERR(ref)) {
			fd->raw = ref;
			return fd;
		}
		u32 len;
		if (retried || PTR_ERR(ref) == -ENOMEM || jffs2_do_reserve_space(c, PAD(rd->totlen), &len)) {
			kfree(fd);
			return (jffs2_full_dirent *)ref;
		}
		if (rd->version < f->highest_version) {
			rd->version = ++f->highest_version;
			fd->version = rd->version;
			rd->node_crc = jffs2_crc(rd, 32);
		}
	}
}

static void fill_dirent(jffs2_raw_dirent *rd, u32 pino, u32 version, u32 ino, u32 mctime, u8 type, const char *name,
			u32 namelen)
{
	memset(rd, 0, sizeof(*rd));
	rd->magic = JFFS2_MAGIC_BITMASK;
	rd->nodetype = JFFS2_NODETYPE_DIRENT;
	rd->totlen = sizeof(*rd) + namelen;
	rd->hdr_crc = jffs2_crc(rd, 8);
	rd->pino = pino;
	rd->version = version;
	rd->ino = ino;
	rd->mctime = mctime;
	rd->nsize = (u8)namelen;
	rd->type = type;
	rd->node_crc = jffs2_crc(rd, 32);
	rd->name_crc = jffs2_crc(name, namelen);
}

extern "C" int jffs2_write_inode_range(jffs2_sb_info *c, jffs2_inode_info *f, jffs2_raw_inode *ri,
				       const unsigned char *buf, u32 offset, u32 writelen, u32 *retlen)
{
	int ret = 0;
	u32 writtenlen = 0;
	bool retried = false;
	while (writelen) {
		u32 alloclen;
		ret = jffs2_reserve_space(c, sizeof(*ri) + 128, &alloclen, ALLOC_NORMAL);
		if (ret)
			break;
		mutex_lock(&f->sem);
		u32 datalen = JFFS2_PAGE - (offset & (JFFS2_PAGE - 1));
		if (datalen > writelen)
			datalen = writelen;
		u32 cdatalen = alloclen - sizeof(*ri);
		if (cdatalen > datalen)
			cdatalen = datalen;
		unsigned char *comprbuf = nullptr;
		u16 comprtype = jffs2_compress(c, f, buf, &comprbuf, &datalen, &cdatalen);
		ri->magic = JFFS2_MAGIC_BITMASK;
		ri->nodetype = JFFS2_NODETYPE_INODE;
		ri->totlen = sizeof(*ri) + cdatalen;
		ri->hdr_crc = jffs2_crc(ri, 8);
		ri->ino = f->inocache->ino;
		ri->version = ++f->highest_version;
		if (offset + datalen > ri->isize)
			ri->isize = offset + datalen;
		ri->offset = offset;
		ri->csize = cdatalen;
		ri->dsize = datalen;
		ri->compr = (u8)(comprtype & 0xff);
		ri->usercompr = 0;
		ri->flags = 0;
		ri->node_crc = jffs2_crc(ri, 60);
		ri->data_crc = jffs2_crc(comprbuf, cdatalen);
		ri->node_crc = jffs2_crc(ri, 60);
		jffs2_full_dnode *fn = jffs2_write_dnode(c, f, ri, comprbuf, cdatalen, ALLOC_NORETRY);
		jffs2_free_comprbuf(comprbuf, buf);
		if (IS_ERR(fn)) {
			ret = (int)PTR_ERR(fn);
			mutex_unlock(&f->sem);
			jffs2_complete_reservation(c);
			// A failed write took its block out of use: once more
			// with space reserved anew.
			if (!retried && ret != -ENOMEM) {
				retried = true;
				ret = 0;
				continue;
			}
			break;
		}
		ret = jffs2_add_full_dnode_to_inode(c, f, fn);
		if (f->metadata) {
			jffs2_mark_node_obsolete(c, f->metadata->raw);
			kfree(f->metadata);
			f->metadata = nullptr;
		}
		if (ret) {
			jffs2_mark_node_obsolete(c, fn->raw);
			kfree(fn);
			mutex_unlock(&f->sem);
			jffs2_complete_reservation(c);
			break;
		}
		mutex_unlock(&f->sem);
		jffs2_complete_reservation(c);
		if (!datalen) {
			printk(KERN_WARNING "Eep. We didn't actually write any data in jffs2_write_inode_range()\n");
			ret = -EIO;
			break;
		}
		writtenlen += datalen;
		offset += datalen;
		writelen -= datalen;
		buf += datalen;
	}
	*retlen = writtenlen;
	return ret;
}

// A new in-memory inode, which nobody else reaches yet.
extern "C" int jffs2_do_new_inode(jffs2_sb_info *c, jffs2_inode_info *f, u32 mode, jffs2_raw_inode *ri)
{
	jffs2_inode_unshared(f);
	jffs2_inode_cache *ic = (jffs2_inode_cache *)kzalloc(sizeof(*ic), GFP_KERNEL);
	if (!ic)
		return -ENOMEM;
	ic->pino_nlink = 1;
	ic->state = INO_STATE_PRESENT;
	jffs2_add_ino_cache(c, ic);
	f->inocache = ic;
	memset(ri, 0, sizeof(*ri));
	ri->magic = JFFS2_MAGIC_BITMASK;
	ri->nodetype = JFFS2_NODETYPE_INODE;
	ri->totlen = sizeof(*ri);
	ri->hdr_crc = jffs2_crc(ri, 8);
	ri->ino = ic->ino;
	ri->mode = mode;
	ri->version = f->highest_version = 1;
	return 0;
}

extern "C" int jffs2_do_link(jffs2_sb_info *c, jffs2_inode_info *dir_f, u32 ino, u8 type, const char *name,
			     int namelen, u32 time)
{
	u32 alloclen;
	int ret = jffs2_reserve_space(c, sizeof(jffs2_raw_dirent) + namelen, &alloclen, ALLOC_NORMAL);
	if (ret)
		return ret;
	mutex_lock(&dir_f->sem);
	jffs2_raw_dirent rd;
	fill_dirent(&rd, dir_f->inocache->ino, ++dir_f->highest_version, ino, time, type, name, namelen);
	jffs2_full_dirent *fd = jffs2_write_dirent(c, dir_f, &rd, (const unsigned char *)name, namelen, ALLOC_NORMAL);
	if (IS_ERR(fd)) {
		mutex_unlock(&dir_f->sem);
		jffs2_complete_reservation(c);
		return (int)PTR_ERR(fd);
	}
	jffs2_add_fd_to_list(c, fd, &dir_f->dents);
	mutex_unlock(&dir_f->sem);
	jffs2_complete_reservation(c);
	return 0;
}

// A new regular file: its first node (no data) as its metadata, then its
// name in the directory. The new inode's sem is free again on return.
extern "C" int jffs2_do_create(jffs2_sb_info *c, jffs2_inode_info *dir_f, jffs2_inode_info *f, jffs2_raw_inode *ri,
			       const char *name, int namelen)
{
	u32 alloclen;
	int ret = jffs2_reserve_space(c, sizeof(*ri), &alloclen, ALLOC_NORMAL);
	if (ret)
		return ret;
	mutex_lock(&f->sem);
	ri->totlen = sizeof(*ri);
	ri->hdr_crc = jffs2_crc(ri, 8);
	ri->isize = ri->dsize = ri->csize = 0;
	ri->compr = JFFS2_COMPR_NONE;
	ri->data_crc = 0;
	ri->node_crc = jffs2_crc(ri, 60);
	jffs2_full_dnode *fn = jffs2_write_dnode(c, f, ri, nullptr, 0, ALLOC_NORMAL);
	if (IS_ERR(fn)) {
		mutex_unlock(&f->sem);
		jffs2_complete_reservation(c);
		return (int)PTR_ERR(fn);
	}
	f->metadata = fn;
	mutex_unlock(&f->sem);
	jffs2_complete_reservation(c);
	return jffs2_do_link(c, dir_f, ri->ino, 8, name, namelen, ri->ctime);
}

extern "C" int jffs2_do_unlink(jffs2_sb_info *c, jffs2_inode_info *dir_f, const char *name, int namelen,
			       jffs2_inode_info *dead_f, u32 time)
{
	if (!(c->mtd->flags & MTD_BIT_WRITEABLE)) {
		// The old entry may survive on flash: a deletion entry hides it.
		u32 alloclen;
		int ret = jffs2_reserve_space(c, sizeof(jffs2_raw_dirent) + namelen, &alloclen, ALLOC_DELETION);
		if (ret)
			return ret;
		mutex_lock(&dir_f->sem);
		jffs2_raw_dirent rd;
		fill_dirent(&rd, dir_f->inocache->ino, ++dir_f->highest_version, 0, time, 0, name, namelen);
		jffs2_full_dirent *fd =
			jffs2_write_dirent(c, dir_f, &rd, (const unsigned char *)name, namelen, ALLOC_DELETION);
		if (IS_ERR(fd)) {
			mutex_unlock(&dir_f->sem);
			jffs2_complete_reservation(c);
			return (int)PTR_ERR(fd);
		}
		jffs2_add_fd_to_list(c, fd, &dir_f->dents);
		mutex_unlock(&dir_f->sem);
	} else {
		// Clearing the entry's accurate bit on flash is enough. The entry
		// stays in the list with no node, so that the positions of a
		// listing in progress still count it.
		u32 nhash = full_name_hash((const unsigned char *)name, namelen);
		mutex_lock(&c->alloc_sem);
		mutex_lock(&dir_f->sem);
		for (jffs2_full_dirent *fd = dir_f->dents; fd; fd = fd->next)
			if (fd->ino && fd->nhash == nhash && fd->nsize == namelen && !memcmp(fd->name, name, namelen)) {
				jffs2_mark_node_obsolete(c, fd->raw);
				fd->raw = nullptr;
				fd->ino = 0;
				break;
			}
		mutex_unlock(&dir_f->sem);
	}
	if (dead_f && dead_f->inocache) {
		mutex_lock(&dead_f->sem);
		if (S_ISDIR_JFFS2(dead_f)) {
			// Only deletion entries can be left: they go with the directory.
			while (dead_f->dents) {
				jffs2_full_dirent *fd = dead_f->dents;
				dead_f->dents = fd->next;
				if (fd->ino)
					printk(KERN_WARNING "Deleting inode #%u with active dentry \"%s\"->ino #%u\n",
					       dead_f->inocache->ino, fd->name, fd->ino);
				if (fd->raw)
					jffs2_mark_node_obsolete(c, fd->raw);
				kfree(fd);
			}
			dead_f->inocache->pino_nlink = 0;
		} else if (dead_f->inocache->pino_nlink) {
			dead_f->inocache->pino_nlink--;
		}
		mutex_unlock(&dead_f->sem);
	}
	jffs2_complete_reservation(c);
	return 0;
}

extern "C" int jffs2_reserve_space_gc(jffs2_sb_info *c, u32 minsize, u32 *len)
{
	return jffs2_do_reserve_space(c, PAD(minsize), len);
}
