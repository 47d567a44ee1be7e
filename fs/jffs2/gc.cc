// JFFS2 garbage collection and erasing. A pass takes the dirtiest block
// (now and then a clean one, for wear levelling) and copies its next live
// node unchanged to the write position: the copy keeps its version, so the
// medium describes the same files before and after, and the node record
// moves with it so every in-memory reference stays valid. A block with no
// live node left is erased and gets a fresh clean marker.
#include "fs/jffs2/nodelist.h"
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/jiffies.h"
#include "vorix/mtd.h"
#include "vorix/mtd_map.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// The list the next block to collect comes from, for n = ticks mod 128:
// mostly the dirtiest, now and then a clean one so that data that never
// changes still moves and its blocks wear like the others.
extern "C" list_head *jffs2_gc_choose_list(jffs2_sb_info *c, unsigned long n)
{
	if (!list_empty(&c->bad_used_list) && c->nr_free_blocks > c->resv_blocks_gcbad)
		return &c->bad_used_list;
	if (!list_empty(&c->erasable_list) && n < 50)
		return &c->erasable_list;
	if (!list_empty(&c->very_dirty_list) && n < 110)
		return &c->very_dirty_list;
	if (!list_empty(&c->dirty_list) && n < 126)
		return &c->dirty_list;
	list_head *const fallback[] = {&c->clean_list, &c->dirty_list, &c->very_dirty_list, &c->erasable_list};
	for (list_head *l : fallback)
		if (!list_empty(l))
			return l;
	return nullptr;
}

static jffs2_eraseblock *pick_block(jffs2_sb_info *c)
{
	list_head *from = jffs2_gc_choose_list(c, jiffies % 128);
	if (!from)
		return nullptr;
	jffs2_eraseblock *jeb = list_entry(from->next, jffs2_eraseblock, list);
	list_del(&jeb->list);
	jeb->gc_node = jeb->first_node;
	jeb->dirty_size += jeb->wasted_size;
	c->dirty_size += jeb->wasted_size;
	c->wasted_size -= jeb->wasted_size;
	jeb->wasted_size = 0;
	return jeb;
}

// The node's record moves to its copy at ofs in to; the placeholder ph takes
// its old place in from's chain as dirt. Under erase_completion_lock.
extern "C" void jffs2_move_node_ref(jffs2_sb_info *c, jffs2_eraseblock *from, jffs2_eraseblock *to, jffs2_raw_node_ref *ref,
			 jffs2_raw_node_ref *ph, u32 ofs)
{
	u32 len = ref->__totlen;
	ph->flash_offset = ref_offset(ref) | REF_OBSOLETE;
	ph->__totlen = len;
	ph->next_phys = ref->next_phys;
	jffs2_raw_node_ref **pp = &from->first_node;
	while (*pp != ref)
		pp = &(*pp)->next_phys;
	*pp = ph;
	if (from->last_node == ref)
		from->last_node = ph;
	if (from->gc_node == ref)
		from->gc_node = ph;
	if (ref_flags(ref) == REF_UNCHECKED) {
		from->unchecked_size -= len;
		to->unchecked_size += len;
	} else {
		from->used_size -= len;
		to->used_size += len;
	}
	from->dirty_size += len;
	c->dirty_size += len;
	to->free_size -= len;
	c->free_size -= len;
	ref->flash_offset = ofs | ref_flags(ref);
	ref->next_phys = nullptr;
	if (to->last_node)
		to->last_node->next_phys = ref;
	else
		to->first_node = ref;
	to->last_node = ref;
}

// Copies one live node to nextblock and moves its record there; a
// placeholder keeps the old space (now dirt) in the old block.
static int copy_node(jffs2_sb_info *c, jffs2_eraseblock *jeb, jffs2_raw_node_ref *ref)
{
	u32 len = ref->__totlen;
	u32 avail;
	// The space was reserved by the caller's pass: find room now.
	int ret = jffs2_reserve_space_gc(c, len, &avail);
	if (ret)
		return ret;
	u8 *buf = (u8 *)kmalloc(len, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	size_t retlen;
	ret = jffs2_flash_read(c, ref_offset(ref), len, &retlen, buf);
	if (!ret && retlen != len)
		ret = -EIO;
	jffs2_unknown_node *n = (jffs2_unknown_node *)buf;
	if (!ret && (n->magic != JFFS2_MAGIC_BITMASK || jffs2_hdr_crc(n) != n->hdr_crc || PAD(n->totlen) != len)) {
		// What no reader can use is not worth keeping.
		kfree(buf);
		jffs2_mark_node_obsolete(c, ref);
		return 0;
	}
	if (ret) {
		kfree(buf);
		return ret;
	}
	jffs2_eraseblock *to = c->nextblock;
	u32 ofs = to->offset + c->sector_size - to->free_size;
	ret = jffs2_flash_write(c, ofs, len, &retlen, buf);
	kfree(buf);
	if (ret || retlen != len) {
		printk(KERN_NOTICE "Write of %d bytes at 0x%08x failed. returned %d, retlen %zd\n", (int)len, ofs, ret,
		       retlen);
		if (retlen && !jffs2_link_node_ref(c, to, ofs | REF_OBSOLETE, len, nullptr))
			return -ENOMEM;
		return ret ? ret : -EIO;
	}
	jffs2_raw_node_ref *ph = (jffs2_raw_node_ref *)kzalloc(sizeof(*ph), GFP_KERNEL);
	if (!ph)
		return -ENOMEM;
	spin_lock(&c->erase_completion_lock);
	jffs2_move_node_ref(c, jeb, to, ref, ph, ofs);
	spin_unlock(&c->erase_completion_lock);
	// Where entries are deleted by obsoleting them in place, the left copy
	// would come back at the next scan once the moved one is obsoleted.
	if ((c->mtd->flags & MTD_BIT_WRITEABLE) && !(c->flags & JFFS2_SB_FLAG_RO))
		jffs2_obliterate_node(c, ref_offset(ph), len);
	return 0;
}

// A node is moved only while no reader can be between looking up its
// offset and reading it: an inode in memory is held by its sem, one that
// is not is marked as being collected, which makes readers wait. 1: the
// inode is busy (being read or cleared), try again later.
static int copy_inode_node(jffs2_sb_info *c, jffs2_eraseblock *jeb, jffs2_raw_node_ref *ref)
{
	jffs2_inode_cache *ic = ref->ic;
	if (!ic)
		return copy_node(c, jeb, ref);
	spin_lock(&c->inocache_lock);
	int state = ic->state;
	u32 ino = ic->ino;
	if (state == INO_STATE_UNCHECKED || state == INO_STATE_CHECKEDABSENT) {
		ic->state = INO_STATE_GC;
		spin_unlock(&c->inocache_lock);
		int ret = copy_node(c, jeb, ref);
		jffs2_set_inocache_state(c, ic, state);
		return ret;
	}
	spin_unlock(&c->inocache_lock);
	if (state != INO_STATE_PRESENT)
		return 1;
	jffs2_inode_info *f = jffs2_gc_lock_inode(c, ino);
	if (!f)
		return 1;
	// The inode's own work may have made the node obsolete meanwhile.
	int ret = ref_obsolete(ref) || ref->ic != ic ? 0 : copy_node(c, jeb, ref);
	jffs2_gc_unlock_inode(c, f);
	return ret;
}

extern "C" int jffs2_gc_one(jffs2_sb_info *c)
{
	jffs2_eraseblock *jeb = c->gcblock;
	if (!jeb) {
		jeb = c->gcblock = pick_block(c);
		if (!jeb && list_empty(&c->erase_pending_list) && !list_empty(&c->erasable_pending_wbuf_list) &&
		    jffs2_wbuf_dirty(c)) {
			int ret = jffs2_flush_wbuf_pad(c);
			return ret ? ret : -EAGAIN;
		}
		if (!jeb)
			return list_empty(&c->erase_pending_list) ? -EIO : -EAGAIN;
	}
	int ret = 0;
	if (jeb->used_size || jeb->unchecked_size) {
		jffs2_raw_node_ref *ref = jeb->gc_node ? jeb->gc_node : jeb->first_node;
		while (ref && ref_obsolete(ref))
			ref = ref->next_phys;
		if (!ref) {
			printk(KERN_WARNING "eep. End of raw list while still supposedly nodes to GC\n");
			printk(KERN_WARNING "erase block at 0x%08x. free_size 0x%08x, dirty_size 0x%08x, used_size 0x%08x\n",
			       jeb->offset, jeb->free_size, jeb->dirty_size, jeb->used_size);
			return -EIO;
		}
		jeb->gc_node = ref;
		// A clean marker of a block being emptied has no use.
		if (!ref->ic && ref_offset(ref) == jeb->offset && ref_flags(ref) == REF_NORMAL)
			jffs2_mark_node_obsolete(c, ref);
		else
			ret = copy_inode_node(c, jeb, ref);
		if (ret == 1) {
			// Give its reader time to finish; the next pass looks again.
			schedule_timeout_uninterruptible(1);
			return 0;
		}
		if (ret) {
			printk(KERN_ERR "Error garbage collecting node at %08x!\n", ref_offset(ref));
			return ret;
		}
	}
	spin_lock(&c->erase_completion_lock);
	if (c->gcblock && !c->gcblock->used_size && !c->gcblock->unchecked_size) {
		// Its copies may still be only in the write buffer.
		if (jffs2_wbuf_dirty(c)) {
			list_add_tail(&c->gcblock->list, &c->erasable_pending_wbuf_list);
		} else {
			list_add_tail(&c->gcblock->list, &c->erase_pending_list);
			c->nr_erasing_blocks++;
		}
		c->gcblock = nullptr;
	}
	spin_unlock(&c->erase_completion_lock);
	return 0;
}

// The check left undone by the mount: one inode's nodes have their CRCs
// checked per pass. 1: an inode was checked (or is being read: come back
// later), 0: nothing left to check, <0: error with alloc_sem released.
static int check_one_inode(jffs2_sb_info *c) __no_lock_analysis
{
	for (;;) {
		spin_lock(&c->erase_completion_lock);
		bool unchecked = c->unchecked_size != 0;
		spin_unlock(&c->erase_completion_lock);
		if (!unchecked)
			return 0;
		if (c->checked_ino > c->highest_ino) {
			printk(KERN_CRIT "Checked all inodes but still 0x%x bytes of unchecked space?\n",
			       c->unchecked_size);
			mutex_unlock(&c->alloc_sem);
			return -ENOSPC;
		}
		spin_lock(&c->inocache_lock);
		u32 ino = c->checked_ino++;
		jffs2_inode_cache *ic = jffs2_get_ino_cache(c, ino);
		if (!ic || !ic->pino_nlink) {
			spin_unlock(&c->inocache_lock);
			continue;
		}
		switch (ic->state) {
		case INO_STATE_CHECKEDABSENT:
		case INO_STATE_PRESENT:
			spin_unlock(&c->inocache_lock);
			continue;
		case INO_STATE_READING: {
			// Its reader checks the nodes; look again when it is done.
			c->checked_ino--;
			spin_unlock(&c->inocache_lock);
			mutex_unlock(&c->alloc_sem);
			jffs2_wait_inocache_change(c, ic, INO_STATE_READING);
			return 1;
		}
		case INO_STATE_UNCHECKED:
			ic->state = INO_STATE_CHECKING;
			spin_unlock(&c->inocache_lock);
			break;
		default:
			// Only a damaged medium or a fault gets here: stop the pass
			// and leave the medium as it is.
			printk(KERN_WARNING "Inode #%u is in state %d during CRC check phase!\n", ino, ic->state);
			spin_unlock(&c->inocache_lock);
			mutex_unlock(&c->alloc_sem);
			return -EIO;
		}
		int ret = jffs2_do_crccheck_inode(c, ic);
		if (ret)
			printk(KERN_WARNING "Returned error for crccheck of ino #%u. Expect badness...\n", ino);
		jffs2_set_inocache_state(c, ic, INO_STATE_CHECKEDABSENT);
		mutex_unlock(&c->alloc_sem);
		return ret ? ret : 1;
	}
}

extern "C" int jffs2_garbage_collect_pass(jffs2_sb_info *c) __no_lock_analysis
{
	if (mutex_lock_interruptible(&c->alloc_sem))
		return -EINTR;
	int checked = check_one_inode(c);
	if (checked)
		return checked < 0 ? checked : 0;
	int ret = jffs2_gc_one(c);
	if (ret == -EAGAIN)
		ret = jffs2_erase_pending_blocks(c, 1) < 0 ? -EIO : 0;
	mutex_unlock(&c->alloc_sem);
	return ret;
}

static void erase_callback(erase_info *) {}

// Erases up to count pending blocks; the result is how many were erased.
extern "C" int jffs2_erase_pending_blocks(jffs2_sb_info *c, int count)
{
	int done = 0;
	while (count-- && !list_empty(&c->erase_pending_list)) {
		jffs2_eraseblock *jeb = list_entry(c->erase_pending_list.next, jffs2_eraseblock, list);
		list_del(&jeb->list);
		c->nr_erasing_blocks--;
		erase_info instr = {};
		instr.mtd = c->mtd;
		instr.addr = jeb->offset;
		instr.len = c->sector_size;
		instr.fail_addr = MTD_FAIL_ADDR_UNKNOWN;
		instr.callback = erase_callback;
		mutex_lock(&c->erase_free_sem);
		int ret = c->mtd->erase ? c->mtd->erase(c->mtd, &instr) : -EROFS;
		if (ret || instr.state != MTD_ERASE_DONE) {
			mutex_unlock(&c->erase_free_sem);
			printk(KERN_WARNING "Erase at 0x%08x failed immediately: errno %d\n", jeb->offset, ret);
			// NAND blocks get a second chance before they are marked bad.
			if (c->mtd->type == MTD_NANDFLASH && instr.fail_addr != MTD_FAIL_ADDR_UNKNOWN &&
			    jffs2_write_nand_badblock(c, jeb, (u32)instr.fail_addr) == 0) {
				list_add_tail(&jeb->list, &c->erase_pending_list);
				c->nr_erasing_blocks++;
				continue;
			}
			// Given up on: kept out of use.
			list_add_tail(&jeb->list, &c->bad_list);
			c->bad_size += c->sector_size;
			c->free_size -= jeb->free_size;
			c->dirty_size -= jeb->dirty_size;
			c->wasted_size -= jeb->wasted_size;
			jeb->free_size = jeb->dirty_size = jeb->wasted_size = 0;
			continue;
		}
		spin_lock(&c->erase_completion_lock);
		for (jffs2_raw_node_ref *r = jeb->first_node; r;) {
			jffs2_raw_node_ref *next = r->next_phys;
			BUG_ON(!ref_obsolete(r));
			kfree(r);
			r = next;
		}
		jeb->first_node = jeb->last_node = jeb->gc_node = nullptr;
		c->dirty_size -= jeb->dirty_size;
		c->wasted_size -= jeb->wasted_size;
		c->free_size += c->sector_size - jeb->free_size;
		jeb->dirty_size = jeb->wasted_size = jeb->used_size = jeb->unchecked_size = 0;
		jeb->free_size = c->sector_size;
		spin_unlock(&c->erase_completion_lock);
		mutex_unlock(&c->erase_free_sem);
		jffs2_unknown_node marker = {JFFS2_MAGIC_BITMASK, JFFS2_NODETYPE_CLEANMARKER, c->cleanmarker_size, 0};
		marker.hdr_crc = jffs2_crc(&marker, 8);
		size_t retlen = sizeof(marker);
		// NAND keeps its marker out of band; the marker goes to flash at
		// once, around the write buffer.
		if (c->mtd->type == MTD_NANDFLASH && jffs2_is_writebuffered(c))
			ret = jffs2_write_nand_cleanmarker(c, jeb);
		else if (c->cleanmarker_size)
			ret = jffs2_flash_direct_write(c, jeb->offset, sizeof(marker), &retlen, (const u8 *)&marker);
		else
			ret = 0;
		if (ret || retlen != sizeof(marker)) {
			printk(KERN_WARNING "Write clean marker to block at 0x%08x failed: %d\n", jeb->offset, ret);
			list_add_tail(&jeb->list, &c->erase_pending_list);
			c->nr_erasing_blocks++;
			continue;
		}
		spin_lock(&c->erase_completion_lock);
		if (c->cleanmarker_size)
			jffs2_link_node_ref(c, jeb, jeb->offset | REF_NORMAL, PAD(c->cleanmarker_size), nullptr);
		list_add_tail(&jeb->list, &c->free_list);
		c->nr_free_blocks++;
		spin_unlock(&c->erase_completion_lock);
		done++;
	}
	return done;
}
