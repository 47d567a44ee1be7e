// JFFS2 garbage collection and erasing. A pass takes the dirtiest block
// (now and then a clean one, for wear levelling) and moves its next live
// node to the write position: a node still wholly valid is copied byte for
// byte (its record moves with it, so every in-memory reference stays
// valid); anything else is rewritten from what its inode still uses, so
// superseded data, small pieces of a page and deletion entries that hide
// nothing any more do not travel from block to block. A block with no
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

static jffs2_eraseblock *pick_block(jffs2_sb_info *c) __requires(c->erase_completion_lock)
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

// The node's bytes as a reader would check them: -EBADFD when any CRC or
// the name fails, so that the node is rewritten instead of copied.
static int check_pristine(jffs2_sb_info *c, const u8 *buf, u32 len, u32 ofs, bool owned)
{
	const jffs2_unknown_node *n = (const jffs2_unknown_node *)buf;
	u32 crc = jffs2_hdr_crc(n);
	if (n->magic != JFFS2_MAGIC_BITMASK || crc != n->hdr_crc || PAD(n->totlen) != len) {
		printk(KERN_WARNING "Header CRC failed on REF_PRISTINE node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
		       ofs, n->hdr_crc, crc);
		return -EBADFD;
	}
	switch (n->nodetype | JFFS2_NODE_ACCURATE) {
	case JFFS2_NODETYPE_INODE: {
		const jffs2_raw_inode *ri = (const jffs2_raw_inode *)buf;
		if (len < sizeof(*ri))
			return -EBADFD;
		crc = jffs2_crc(ri, 60);
		if (crc != ri->node_crc) {
			printk(KERN_WARNING "Node CRC failed on REF_PRISTINE data node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
			       ofs, ri->node_crc, crc);
			return -EBADFD;
		}
		if (ri->dsize) {
			u32 csize = ri->csize <= len - sizeof(*ri) ? ri->csize : len - sizeof(*ri);
			crc = jffs2_crc(ri->data, csize);
			if (crc != ri->data_crc) {
				printk(KERN_WARNING "Data CRC failed on REF_PRISTINE data node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
				       ofs, ri->data_crc, crc);
				return -EBADFD;
			}
		}
		return 0;
	}
	case JFFS2_NODETYPE_DIRENT: {
		const jffs2_raw_dirent *rd = (const jffs2_raw_dirent *)buf;
		if (len < sizeof(*rd) || sizeof(*rd) + rd->nsize > len)
			return -EBADFD;
		crc = jffs2_crc(rd, 32);
		if (crc != rd->node_crc) {
			printk(KERN_WARNING "Node CRC failed on REF_PRISTINE dirent node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
			       ofs, rd->node_crc, crc);
			return -EBADFD;
		}
		if (memchr(rd->name, 0, rd->nsize)) {
			printk(KERN_WARNING "Name in dirent node at 0x%08x contains zeroes\n", ofs);
			return -EBADFD;
		}
		crc = jffs2_crc(rd->name, rd->nsize);
		if (crc != rd->name_crc) {
			printk(KERN_WARNING "Name CRC failed on REF_PRISTINE dirent node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
			       ofs, rd->name_crc, crc);
			return -EBADFD;
		}
		return 0;
	}
	default:
		if (owned) {
			printk(KERN_WARNING "Unknown node type for REF_PRISTINE node at 0x%08x: 0x%04x\n", ofs, n->nodetype);
			return -EBADFD;
		}
		(void)c;
		return 0;
	}
}

// Copies a wholly valid node byte for byte; the copy keeps its version and
// its record moves with it, a placeholder keeping the old space as dirt.
// -EBADFD: the node must be rewritten instead (it does not fit the rest of
// the block, or it fails a check).
extern "C" int jffs2_garbage_collect_pristine(jffs2_sb_info *c, jffs2_inode_cache *ic, jffs2_raw_node_ref *raw)
{
	u32 len = raw->__totlen;
	u32 avail;
	int ret = jffs2_reserve_space_gc(c, ic && len > JFFS2_MIN_NODE_HEADROOM ? JFFS2_MIN_NODE_HEADROOM : len, &avail);
	if (ret)
		return ret;
	if (avail < len)
		return -EBADFD;
	u8 *buf = (u8 *)kmalloc(len, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	size_t retlen;
	ret = jffs2_flash_read(c, ref_offset(raw), len, &retlen, buf);
	if (!ret && retlen != len)
		ret = -EIO;
	if (!ret)
		ret = check_pristine(c, buf, len, ref_offset(raw), ic != nullptr);
	for (int retried = 0; !ret; retried = 1) {
		jffs2_eraseblock *to = jffs2_nextblock(c);
		u32 ofs = to->offset + c->sector_size - to->free_size;
		retlen = 0;
		ret = jffs2_flash_write(c, ofs, len, &retlen, buf);
		if (!ret && retlen == len)
			break;
		printk(KERN_NOTICE "Write of %d bytes at 0x%08x failed. returned %d, retlen %zd\n", (int)len, ofs, ret,
		       retlen);
		if (retlen) {
			if (jffs2_prealloc_raw_node_refs(c, to, 1)) {
				ret = -ENOMEM;
				break;
			}
			spin_lock(&c->erase_completion_lock);
			bool linked = jffs2_link_node_ref(c, to, ofs | REF_OBSOLETE, len, nullptr);
			spin_unlock(&c->erase_completion_lock);
			if (!linked) {
				ret = -ENOMEM;
				break;
			}
		} else {
			printk(KERN_NOTICE "Not marking the space at 0x%08x as dirty because the flash driver returned retlen zero\n",
			       ofs);
		}
		if (retried) {
			ret = ret ? ret : -EIO;
			break;
		}
		ret = jffs2_reserve_space_gc(c, len, &avail);
	}
	kfree(buf);
	if (ret)
		return ret;
	jffs2_raw_node_ref *ph = (jffs2_raw_node_ref *)kzalloc(sizeof(*ph), GFP_KERNEL);
	if (!ph)
		return -ENOMEM;
	jffs2_eraseblock *from = block_of(c, ref_offset(raw));
	jffs2_eraseblock *to = jffs2_nextblock(c);
	u32 ofs = to->offset + c->sector_size - to->free_size;
	spin_lock(&c->erase_completion_lock);
	jffs2_move_node_ref(c, from, to, raw, ph, ofs);
	spin_unlock(&c->erase_completion_lock);
	// Where entries are deleted by obsoleting them in place, the left copy
	// would come back at the next scan once the moved one is obsoleted.
	if ((c->mtd->flags & MTD_BIT_WRITEABLE) && !(c->flags & JFFS2_SB_FLAG_RO))
		jffs2_obliterate_node(c, ref_offset(ph), len);
	return 0;
}

static u32 gc_isize(jffs2_inode_info *f, const jffs2_raw_inode *attrs) __requires(f->sem)
{
	u32 end = jffs2_frag_end(f);
	return f->fragtree ? end : attrs->isize;
}

static void fill_node_header(jffs2_raw_inode *ri, jffs2_inode_info *f, u32 datalen)
{
	ri->magic = JFFS2_MAGIC_BITMASK;
	ri->nodetype = JFFS2_NODETYPE_INODE;
	ri->totlen = sizeof(*ri) + datalen;
	ri->hdr_crc = jffs2_crc(ri, 8);
	ri->ino = f->inocache->ino;
}

static void drop_metadata(jffs2_sb_info *c, jffs2_inode_info *f) __requires(f->sem)
{
	if (f->metadata) {
		jffs2_mark_node_obsolete(c, f->metadata->raw);
		kfree(f->metadata);
		f->metadata = nullptr;
	}
}

// The node that describes the inode itself, with the data such a node
// carries: a device number, a link target, or nothing. in_tree: the node
// is the only fragment of a non-regular inode read from flash.
static int gc_metadata(jffs2_sb_info *c, jffs2_inode_info *f, jffs2_full_dnode *fn, bool in_tree) __requires(f->sem, &c->alloc_sem)
{
	jffs2_raw_inode attrs = {};
	jffs2_gc_fill_attrs(f, &attrs);
	u8 dev[4];
	unsigned char *mdata = nullptr;
	u32 mdatalen = 0;
	bool owned = false;
	u32 type = attrs.mode & 0170000;
	if (type == 0060000 || type == 0020000) {
		mdatalen = jffs2_gc_dev_data(f, dev);
		mdata = dev;
	} else if (type == 0120000) {
		jffs2_raw_inode old;
		size_t retlen;
		int ret = jffs2_flash_read(c, ref_offset(fn->raw), sizeof(old), &retlen, (u8 *)&old);
		if (!ret && retlen != sizeof(old))
			ret = -EIO;
		if (!ret && (old.csize > 4096 || sizeof(old) + old.csize > fn->raw->__totlen))
			ret = -EIO;
		if (!ret) {
			mdatalen = old.csize;
			mdata = (unsigned char *)kmalloc(mdatalen ? mdatalen : 1, GFP_KERNEL);
			if (!mdata) {
				printk(KERN_WARNING "kmalloc of mdata failed in jffs2_garbage_collect_metadata()\n");
				return -ENOMEM;
			}
			owned = true;
			ret = jffs2_flash_read(c, ref_offset(fn->raw) + sizeof(old), mdatalen, &retlen, mdata);
			if (!ret && retlen != mdatalen)
				ret = -EIO;
		}
		if (ret) {
			printk(KERN_WARNING "read of old metadata failed in jffs2_garbage_collect_metadata(): %d\n", ret);
			if (owned)
				kfree(mdata);
			return ret;
		}
	}
	u32 alloclen;
	int ret = jffs2_reserve_space_gc(c, sizeof(jffs2_raw_inode) + mdatalen, &alloclen);
	if (ret) {
		printk(KERN_WARNING "jffs2_reserve_space_gc of %zd bytes for garbage_collect_metadata failed: %d\n",
		       sizeof(jffs2_raw_inode) + mdatalen, ret);
		goto out;
	}
	{
		jffs2_raw_inode ri = attrs;
		ri.isize = gc_isize(f, &attrs);
		fill_node_header(&ri, f, mdatalen);
		ri.version = ++f->highest_version;
		ri.offset = 0;
		ri.csize = ri.dsize = mdatalen;
		ri.compr = JFFS2_COMPR_NONE;
		ri.usercompr = 0;
		ri.flags = 0;
		ri.data_crc = jffs2_crc(mdata, mdatalen);
		ri.node_crc = jffs2_crc(&ri, 60);
		jffs2_full_dnode *new_fn = jffs2_write_dnode(c, f, &ri, mdata, mdatalen, ALLOC_GC);
		if (IS_ERR(new_fn)) {
			printk(KERN_WARNING "Error writing new dnode: %ld\n", PTR_ERR(new_fn));
			ret = (int)PTR_ERR(new_fn);
			goto out;
		}
		new_fn->size = 0;
		if (in_tree)
			(void)jffs2_truncate_fragtree(c, f, 0);
		else {
			jffs2_mark_node_obsolete(c, fn->raw);
			kfree(fn);
		}
		if (f->metadata && f->metadata != fn)
			drop_metadata(c, f);
		f->metadata = new_fn;
	}
out:
	if (owned)
		kfree(mdata);
	return ret;
}

// A hole node partly superseded keeps its own version, so that the newer
// data over it stays on top; a new version is only for a hole still whole.
static int gc_hole(jffs2_sb_info *c, jffs2_inode_info *f, jffs2_full_dnode *fn, u32 start, u32 end) __requires(f->sem, &c->alloc_sem)
{
	jffs2_raw_inode attrs = {};
	jffs2_gc_fill_attrs(f, &attrs);
	jffs2_raw_inode ri = {};
	bool fresh = true;
	if (fn->frags > 1) {
		size_t retlen = 0;
		int ret = jffs2_flash_read(c, ref_offset(fn->raw), sizeof(ri), &retlen, (u8 *)&ri);
		if (ret || retlen != sizeof(ri)) {
			printk(KERN_WARNING "Node read failed in jffs2_garbage_collect_hole. Ret %d, retlen %zd. Data will be lost by writing new hole node\n",
			       ret, retlen);
		} else if ((ri.nodetype | JFFS2_NODE_ACCURATE) != JFFS2_NODETYPE_INODE) {
			printk(KERN_WARNING "jffs2_garbage_collect_hole: Node at 0x%08x had node type 0x%04x instead of JFFS2_NODETYPE_INODE(0x%04x)\n",
			       ref_offset(fn->raw), ri.nodetype, JFFS2_NODETYPE_INODE);
			return -EIO;
		} else if (ri.totlen != sizeof(ri)) {
			printk(KERN_WARNING "jffs2_garbage_collect_hole: Node at 0x%08x had totlen 0x%x instead of expected 0x%zx\n",
			       ref_offset(fn->raw), ri.totlen, sizeof(ri));
			return -EIO;
		} else {
			u32 crc = jffs2_crc(&ri, 60);
			if (crc != ri.node_crc) {
				printk(KERN_WARNING "jffs2_garbage_collect_hole: Node at 0x%08x had CRC 0x%08x which doesn't match calculated CRC 0x%08x\n",
				       ref_offset(fn->raw), ri.node_crc, crc);
				printk(KERN_WARNING "Data in the range 0x%08x to 0x%08x of inode #%u will be lost\n", start, end,
				       f->inocache->ino);
			} else if (ri.compr != JFFS2_COMPR_ZERO) {
				printk(KERN_WARNING "jffs2_garbage_collect_hole: Node 0x%08x wasn't a hole node!\n",
				       ref_offset(fn->raw));
				printk(KERN_WARNING "Data in the range 0x%08x to 0x%08x of inode #%u will be lost\n", start, end,
				       f->inocache->ino);
			} else {
				fresh = false;
			}
		}
	}
	if (fresh) {
		memset(&ri, 0, sizeof(ri));
		fill_node_header(&ri, f, 0);
		ri.offset = start;
		ri.dsize = end - start;
		ri.csize = 0;
		ri.compr = JFFS2_COMPR_ZERO;
		ri.version = ++f->highest_version;
	}
	ri.mode = attrs.mode;
	ri.uid = attrs.uid;
	ri.gid = attrs.gid;
	ri.isize = gc_isize(f, &attrs);
	ri.atime = attrs.atime;
	ri.ctime = attrs.ctime;
	ri.mtime = attrs.mtime;
	ri.data_crc = 0;
	ri.node_crc = jffs2_crc(&ri, 60);
	u32 alloclen;
	int ret = jffs2_reserve_space_gc(c, sizeof(ri), &alloclen);
	if (ret) {
		printk(KERN_WARNING "jffs2_reserve_space_gc of %zd bytes for garbage_collect_hole failed: %d\n", sizeof(ri),
		       ret);
		return ret;
	}
	jffs2_full_dnode *new_fn = jffs2_write_dnode(c, f, &ri, nullptr, 0, ALLOC_GC);
	if (IS_ERR(new_fn)) {
		printk(KERN_WARNING "Error writing new hole node: %ld\n", PTR_ERR(new_fn));
		return (int)PTR_ERR(new_fn);
	}
	if (ri.version == f->highest_version) {
		ret = jffs2_add_full_dnode_to_inode(c, f, new_fn);
		if (ret) {
			jffs2_mark_node_obsolete(c, new_fn->raw);
			kfree(new_fn);
			return ret;
		}
		drop_metadata(c, f);
		return 0;
	}
	// The old version under newer data: only the old node's own pieces
	// change hands.
	new_fn->raw->flash_offset = ref_offset(new_fn->raw) | REF_NORMAL;
	for (jffs2_node_frag *fr = f->fragtree; fr; fr = fr->next) {
		if (fr->ofs >= end)
			break;
		if (fr->node == fn) {
			fr->node = new_fn;
			new_fn->frags++;
			fn->frags--;
		}
	}
	if (fn->frags) {
		printk(KERN_WARNING "jffs2_garbage_collect_hole: Old node still has frags!\n");
		return -EIO;
	}
	if (!new_fn->frags) {
		printk(KERN_WARNING "jffs2_garbage_collect_hole: New node has no frags!\n");
		return -EIO;
	}
	jffs2_mark_node_obsolete(c, fn->raw);
	kfree(fn);
	return 0;
}

// A fragment at the edge of the page is worth taking into the new node
// only when its own node is about to be moved anyway or sits in dirt.
static bool worth_merging(jffs2_sb_info *c, jffs2_node_frag *fr)
{
	if (!fr->node || !fr->node->raw)
		return false;
	jffs2_eraseblock *jeb = block_of(c, ref_offset(fr->node->raw));
	return jeb == jffs2_gcblock_hint(c) || jeb->dirty_size + jeb->wasted_size > JFFS2_MIN_NODE_HEADROOM;
}

// Rewrites the data of [start, end) within one page, widened over the
// small neighbouring pieces of the page while free blocks allow.
static int gc_dnode(jffs2_sb_info *c, jffs2_inode_info *f, u32 start, u32 end) __requires(f->sem, &c->alloc_sem)
{
	u32 orig_end = end;
	if (jffs2_blocks_free_hint(c) > c->resv_blocks_gcmerge) {
		u32 min = start & ~(JFFS2_PAGE - 1), max = min + JFFS2_PAGE;
		u32 s = start;
		for (jffs2_node_frag *fr = f->fragtree; fr && fr->ofs < start; fr = fr->next) {
			if (fr->ofs > min) {
				if (fr->ofs < s)
					s = fr->ofs;
			} else if (fr->ofs == min && worth_merging(c, fr)) {
				s = min;
			}
		}
		start = s;
		for (jffs2_node_frag *fr = f->fragtree; fr; fr = fr->next) {
			if (fr->ofs < end)
				continue;
			u32 fe = fr->ofs + fr->size;
			if (fe < max) {
				end = fe;
				continue;
			}
			if (fe == max && worth_merging(c, fr))
				end = max;
			break;
		}
	}
	jffs2_raw_inode attrs = {};
	jffs2_gc_fill_attrs(f, &attrs);
	unsigned char *pg = jffs2_gc_fetch_page(c, f, start & ~(JFFS2_PAGE - 1));
	if (IS_ERR(pg)) {
		printk(KERN_WARNING "read_cache_page() returned error: %ld\n", PTR_ERR(pg));
		return (int)PTR_ERR(pg);
	}
	int ret = 0;
	u32 offset = start;
	while (offset < orig_end) {
		u32 alloclen;
		ret = jffs2_reserve_space_gc(c, sizeof(jffs2_raw_inode) + JFFS2_MIN_DATA_LEN, &alloclen);
		if (ret) {
			printk(KERN_WARNING "jffs2_reserve_space_gc of %zd bytes for garbage_collect_dnode failed: %d\n",
			       sizeof(jffs2_raw_inode) + JFFS2_MIN_DATA_LEN, ret);
			break;
		}
		u32 cdatalen = alloclen - sizeof(jffs2_raw_inode);
		if (cdatalen > end - offset)
			cdatalen = end - offset;
		u32 datalen = end - offset;
		const unsigned char *writebuf = pg + (offset & (JFFS2_PAGE - 1));
		unsigned char *comprbuf = nullptr;
		u16 comprtype = jffs2_compress(c, f, writebuf, &comprbuf, &datalen, &cdatalen);
		jffs2_raw_inode ri = attrs;
		fill_node_header(&ri, f, cdatalen);
		ri.version = ++f->highest_version;
		ri.isize = gc_isize(f, &attrs);
		ri.offset = offset;
		ri.csize = cdatalen;
		ri.dsize = datalen;
		ri.compr = (u8)(comprtype & 0xff);
		ri.usercompr = (u8)(comprtype >> 8);
		ri.flags = 0;
		ri.node_crc = jffs2_crc(&ri, 60);
		ri.data_crc = jffs2_crc(comprbuf, cdatalen);
		jffs2_full_dnode *new_fn = jffs2_write_dnode(c, f, &ri, comprbuf, cdatalen, ALLOC_GC);
		jffs2_free_comprbuf(comprbuf, writebuf);
		if (IS_ERR(new_fn)) {
			printk(KERN_WARNING "Error writing new dnode: %ld\n", PTR_ERR(new_fn));
			ret = (int)PTR_ERR(new_fn);
			break;
		}
		ret = jffs2_add_full_dnode_to_inode(c, f, new_fn);
		if (ret) {
			jffs2_mark_node_obsolete(c, new_fn->raw);
			kfree(new_fn);
			break;
		}
		drop_metadata(c, f);
		if (!datalen) {
			ret = -EIO;
			break;
		}
		offset += datalen;
	}
	jffs2_gc_release_page(c, pg);
	return ret;
}

static void fill_gc_dirent(jffs2_raw_dirent *rd, jffs2_inode_info *f, jffs2_full_dirent *fd) __requires(f->sem)
{
	jffs2_raw_inode attrs = {};
	jffs2_gc_fill_attrs(f, &attrs);
	memset(rd, 0, sizeof(*rd));
	rd->magic = JFFS2_MAGIC_BITMASK;
	rd->nodetype = JFFS2_NODETYPE_DIRENT;
	rd->totlen = sizeof(*rd) + fd->nsize;
	rd->hdr_crc = jffs2_crc(rd, 8);
	rd->pino = f->inocache->ino;
	rd->version = ++f->highest_version;
	rd->ino = fd->ino;
	// The directory's times ride on its entries while they agree.
	rd->mctime = attrs.mtime == attrs.ctime ? attrs.mtime : 0;
	rd->nsize = fd->nsize;
	rd->type = fd->type;
	rd->node_crc = jffs2_crc(rd, 32);
	rd->name_crc = jffs2_crc(fd->name, fd->nsize);
}

static int gc_dirent(jffs2_sb_info *c, jffs2_inode_info *f, jffs2_full_dirent *fd) __requires(f->sem, &c->alloc_sem)
{
	jffs2_raw_dirent rd;
	fill_gc_dirent(&rd, f, fd);
	u32 alloclen;
	int ret = jffs2_reserve_space_gc(c, sizeof(rd) + fd->nsize, &alloclen);
	if (ret) {
		printk(KERN_WARNING "jffs2_reserve_space_gc of %zd bytes for garbage_collect_dirent failed: %d\n",
		       sizeof(rd) + fd->nsize, ret);
		return ret;
	}
	jffs2_full_dirent *new_fd = jffs2_write_dirent(c, f, &rd, fd->name, fd->nsize, ALLOC_GC);
	if (IS_ERR(new_fd)) {
		printk(KERN_WARNING "jffs2_write_dirent in garbage_collect_dirent failed: %ld\n", PTR_ERR(new_fd));
		return (int)PTR_ERR(new_fd);
	}
	jffs2_add_fd_to_list(c, new_fd, &f->dents);
	return 0;
}

// Whether an older entry of the same name in this directory is still on
// flash outside the block being collected: the deletion entry must then
// go on hiding it. Obsolete nodes keep their bytes until their block is
// erased, which erase_free_sem holds off; alloc_sem keeps the chains still.
static bool deletion_still_hides(jffs2_sb_info *c, jffs2_inode_info *f, jffs2_full_dirent *fd)
{
	u32 rawlen = fd->raw->__totlen;
	u32 name_crc = jffs2_crc(fd->name, fd->nsize);
	jffs2_eraseblock *own = block_of(c, ref_offset(fd->raw));
	u8 *buf = (u8 *)kmalloc(rawlen, GFP_KERNEL);
	if (!buf)
		return true;
	bool found = false;
	mutex_lock(&c->erase_free_sem);
	for (u32 b = 0; b < c->nr_blocks && !found; b++) {
		jffs2_eraseblock *jeb = &c->blocks[b];
		if (jeb == own)
			continue;
		for (jffs2_raw_node_ref *r = jeb->first_node; r && !found; r = r->next_phys) {
			if (!ref_obsolete(r) || r->__totlen != rawlen)
				continue;
			size_t retlen = 0;
			int ret = jffs2_flash_read(c, ref_offset(r), rawlen, &retlen, buf);
			if (ret) {
				printk(KERN_WARNING "jffs2_g_c_deletion_dirent(): Read error (%d) reading obsolete node at %08x\n",
				       ret, ref_offset(r));
				continue;
			}
			if (retlen != rawlen) {
				printk(KERN_WARNING "jffs2_g_c_deletion_dirent(): Short read (%zd not %u) reading header from obsolete node at %08x\n",
				       retlen, rawlen, ref_offset(r));
				continue;
			}
			const jffs2_raw_dirent *rd = (const jffs2_raw_dirent *)buf;
			// The owner of an obsolete record is not kept; the entry's
			// own parent field names the directory.
			found = rd->magic == JFFS2_MAGIC_BITMASK &&
				(rd->nodetype | JFFS2_NODE_ACCURATE) == JFFS2_NODETYPE_DIRENT &&
				rd->pino == f->inocache->ino && rd->name_crc == name_crc && rd->nsize == fd->nsize &&
				rd->ino && sizeof(*rd) + rd->nsize <= rawlen && !memcmp(rd->name, fd->name, fd->nsize);
		}
	}
	mutex_unlock(&c->erase_free_sem);
	kfree(buf);
	return found;
}

static int gc_deletion_dirent(jffs2_sb_info *c, jffs2_inode_info *f, jffs2_full_dirent *fd) __requires(f->sem, &c->alloc_sem)
{
	if (!(c->mtd->flags & MTD_BIT_WRITEABLE) && deletion_still_hides(c, f, fd))
		return gc_dirent(c, f, fd);
	jffs2_full_dirent **p = &f->dents;
	while (*p && *p != fd)
		p = &(*p)->next;
	if (*p)
		*p = fd->next;
	else
		printk(KERN_WARNING "Deletion dirent \"%s\" not found in list for ino #%u\n", fd->name, f->inocache->ino);
	jffs2_mark_node_obsolete(c, fd->raw);
	kfree(fd);
	return 0;
}

// One live node of an inode in memory, with its sem held.
extern "C" int jffs2_garbage_collect_live(jffs2_sb_info *c, jffs2_eraseblock *jeb, jffs2_raw_node_ref *raw,
					   jffs2_inode_info *f)
{
	spin_lock(&c->erase_completion_lock);
	bool moved_on = c->gcblock != jeb || ref_obsolete(raw);
	spin_unlock(&c->erase_completion_lock);
	if (moved_on)
		return 0;
	if (f->metadata && f->metadata->raw == raw)
		return gc_metadata(c, f, f->metadata, false);
	jffs2_full_dnode *fn = nullptr;
	u32 start = 0, end = 0;
	for (jffs2_node_frag *fr = f->fragtree; fr; fr = fr->next)
		if (fr->node && fr->node->raw == raw) {
			if (!fn) {
				fn = fr->node;
				start = fr->ofs;
			}
			end = fr->ofs + fr->size;
		}
	if (fn) {
		jffs2_raw_inode attrs = {};
		jffs2_gc_fill_attrs(f, &attrs);
		// A link target or a device number is the data of the only node
		// of its inode, never a page of a file.
		if ((attrs.mode & 0170000) != 0100000)
			return gc_metadata(c, f, fn, true);
		if (ref_flags(raw) == REF_PRISTINE) {
			int ret = jffs2_garbage_collect_pristine(c, f->inocache, raw);
			if (ret != -EBADFD)
				return ret;
		}
		if (start / JFFS2_PAGE != (end - 1) / JFFS2_PAGE)
			return gc_hole(c, f, fn, start, end);
		return gc_dnode(c, f, start, end);
	}
	for (jffs2_full_dirent *fd = f->dents; fd; fd = fd->next)
		if (fd->raw == raw)
			return fd->ino ? gc_dirent(c, f, fd) : gc_deletion_dirent(c, f, fd);
	printk(KERN_WARNING "Raw node at 0x%08x wasn't in node lists for ino #%u\n", ref_offset(raw), f->inocache->ino);
	if (ref_obsolete(raw)) {
		printk(KERN_WARNING "But it's obsolete so we don't mind too much\n");
		return 0;
	}
	// A damaged medium can get here: end the pass, leave the medium.
	return -EIO;
}

// A node of an inode: copied unchanged while no inode is in memory and the
// node is whole, else collected through the inode. 1: nothing was done
// (the inode is busy or gone), look again at the next pass.
static int gc_inode_node(jffs2_sb_info *c, jffs2_eraseblock *jeb, jffs2_raw_node_ref *raw) __requires(&c->alloc_sem)
{
	spin_lock(&c->inocache_lock);
	// Obsoleted since it was picked: its cache may be gone with it.
	jffs2_inode_cache *ic = raw->ic;
	if (!ic) {
		spin_unlock(&c->inocache_lock);
		return 0;
	}
	int state = ic->state;
	u32 ino = ic->ino;
	bool unlinked = !ic->pino_nlink;
	bool pristine = false;
	switch (state) {
	case INO_STATE_CHECKEDABSENT:
		if (ref_flags(raw) == REF_PRISTINE) {
			ic->state = INO_STATE_GC;
			pristine = true;
		}
		break;
	case INO_STATE_PRESENT:
		break;
	case INO_STATE_READING:
	case INO_STATE_CLEARING:
		// Its reader (or the inode's release) has the nodes in hand:
		// look again once it is done.
		spin_unlock(&c->inocache_lock);
		mutex_unlock(&c->alloc_sem);
		jffs2_wait_inocache_change(c, ino, state);
		mutex_lock(&c->alloc_sem);
		return 1;
	default:
		// Only a damaged medium or a fault gets here: end the pass.
		spin_unlock(&c->inocache_lock);
		printk(KERN_CRIT "Inode #%u already in state %d in jffs2_garbage_collect_pass()!\n", ino, state);
		return -EIO;
	}
	spin_unlock(&c->inocache_lock);
	if (pristine) {
		int ret = jffs2_garbage_collect_pristine(c, ic, raw);
		// Its last node may have gone meanwhile, the cache with it.
		if (jffs2_settle_ino_cache(c, ic, true))
			return ret == -EBADFD ? 0 : ret;
		if (ret != -EBADFD)
			return ret;
	}
	jffs2_inode_info *f = jffs2_gc_fetch_inode(c, ino, unlinked);
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	if (!f)
		return 1;
	mutex_lock(&f->sem);
	int ret = jffs2_garbage_collect_live(c, jeb, raw, f);
	mutex_unlock(&f->sem);
	jffs2_gc_release_inode(c, f);
	return ret;
}

// The page of the file at ofs as the inode's nodes give it. Read from the
// nodes, not through the page cache: a writer collecting for space holds
// its page locked, and the page it writes may be the one collected.
extern "C" unsigned char *jffs2_gc_fetch_page(jffs2_sb_info *c, jffs2_inode_info *f, u32 ofs)
{
	unsigned char *pg = (unsigned char *)kmalloc(JFFS2_PAGE, GFP_KERNEL);
	if (!pg)
		return (unsigned char *)ERR_PTR(-ENOMEM);
	int ret = jffs2_read_inode_range(c, f, pg, ofs, JFFS2_PAGE);
	if (ret) {
		kfree(pg);
		return (unsigned char *)ERR_PTR(ret);
	}
	return pg;
}

extern "C" void jffs2_gc_release_page(jffs2_sb_info *, unsigned char *pg) { kfree(pg); }

// Collects the next live node of gcblock, choosing a block first when
// there is none; alloc_sem held on entry and on return.
extern "C" int jffs2_gc_one(jffs2_sb_info *c)
{
	// Blocks move between the lists and the counts change under the lock
	// alone: a reader obsoleting the last node of gcblock clears it.
	spin_lock(&c->erase_completion_lock);
	jffs2_eraseblock *jeb = c->gcblock;
	bool picked = !jeb, erase_pending = false, wbuf_pending = false;
	if (picked) {
		jeb = c->gcblock = pick_block(c);
		erase_pending = !list_empty(&c->erase_pending_list);
		wbuf_pending = !list_empty(&c->erasable_pending_wbuf_list);
	}
	spin_unlock(&c->erase_completion_lock);
	if (picked) {
		if (!jeb && !erase_pending && wbuf_pending && jffs2_wbuf_dirty(c)) {
			int ret = jffs2_flush_wbuf_pad(c);
			return ret ? ret : -EAGAIN;
		}
		if (!jeb)
			return erase_pending ? -EAGAIN : -EIO;
		if (!jeb->first_node) {
			// Only a damaged count gets here: stop without touching it.
			printk(KERN_WARNING "Eep. ret->gc_node for block at 0x%08x is NULL\n", jeb->offset);
			return -EIO;
		}
	}
	int ret = 0;
	if (jeb->used_size || jeb->unchecked_size) {
		jffs2_raw_node_ref *raw = jeb->gc_node ? jeb->gc_node : jeb->first_node;
		while (raw && ref_obsolete(raw))
			raw = raw->next_phys;
		if (!raw) {
			printk(KERN_WARNING "eep. End of raw list while still supposedly nodes to GC\n");
			printk(KERN_WARNING "erase block at 0x%08x. free_size 0x%08x, dirty_size 0x%08x, used_size 0x%08x\n",
			       jeb->offset, jeb->free_size, jeb->dirty_size, jeb->used_size);
			return -EIO;
		}
		jeb->gc_node = raw;
		u32 dirty_before = jeb->dirty_size;
		if (!raw->ic) {
			// A clean marker, or a node of a feature this mount does not
			// know: only what it may copy travels, and only unchanged.
			ret = ref_flags(raw) == REF_PRISTINE ? jffs2_garbage_collect_pristine(c, nullptr, raw) : -EBADFD;
			if (ret == -EBADFD) {
				jffs2_mark_node_obsolete(c, raw);
				ret = 0;
			}
		} else {
			ret = gc_inode_node(c, jeb, raw);
			if (ret == 1)
				return 0;
		}
		if (!ret && jeb->dirty_size == dirty_before && !ref_obsolete(jeb->gc_node))
			ret = -ENOSPC;
		if (ret) {
			printk(KERN_ERR "Error garbage collecting node at %08x!\n", ref_offset(jeb->gc_node));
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
			jffs2_mark_sb_dirty(c);
		}
		c->gcblock = nullptr;
	}
	spin_unlock(&c->erase_completion_lock);
	return 0;
}

// The check left undone by the mount: one inode's nodes have their CRCs
// checked per pass. 1: an inode was checked (or is being read: come back
// later), 0: nothing left to check, <0: error. alloc_sem held on entry
// and on return.
static int check_one_inode(jffs2_sb_info *c) __requires(&c->alloc_sem)
{
	for (;;) {
		spin_lock(&c->erase_completion_lock);
		u32 unchecked = c->unchecked_size;
		spin_unlock(&c->erase_completion_lock);
		if (!unchecked)
			return 0;
		spin_lock(&c->inocache_lock);
		if (c->checked_ino > c->highest_ino) {
			spin_unlock(&c->inocache_lock);
			printk(KERN_CRIT "Checked all inodes but still 0x%x bytes of unchecked space?\n", unchecked);
			return -ENOSPC;
		}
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
			jffs2_wait_inocache_change(c, ino, INO_STATE_READING);
			mutex_lock(&c->alloc_sem);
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
			return -EIO;
		}
		int ret = jffs2_do_crccheck_inode(c, ic);
		if (ret)
			printk(KERN_WARNING "Returned error for crccheck of ino #%u. Expect badness...\n", ino);
		jffs2_set_inocache_state(c, ic, INO_STATE_CHECKEDABSENT);
		return ret ? ret : 1;
	}
}

// One pass with alloc_sem held: the CRC check of one inode while any is
// left, else one node collected. -EAGAIN: only erasing frees space now.
extern "C" int jffs2_gc_pass_locked(jffs2_sb_info *c)
{
	int checked = check_one_inode(c);
	if (checked)
		return checked < 0 ? checked : 0;
	return jffs2_gc_one(c);
}

extern "C" int jffs2_garbage_collect_pass(jffs2_sb_info *c)
{
	if (mutex_lock_interruptible(&c->alloc_sem))
		return -EINTR;
	int ret = jffs2_gc_pass_locked(c);
	if (ret == -EAGAIN)
		ret = jffs2_erase_pending_blocks(c, 1) < 0 ? -EIO : 0;
	mutex_unlock(&c->alloc_sem);
	return ret;
}

static void erase_callback(erase_info *) {}

// A block the chip says is erased must also read as all ones, straight
// from the device: a stuck bit would otherwise be written over as free
// space. 0, -ENOMEM (try again later), or -EIO with *bad_addr set.
static int verify_erased(jffs2_sb_info *c, jffs2_eraseblock *jeb, u32 *bad_addr)
{
	const u32 chunk = 4096;
	unsigned long *buf = (unsigned long *)kmalloc(chunk, GFP_KERNEL);
	if (!buf) {
		printk(KERN_WARNING "Failed to allocate page buffer for verifying erase at 0x%08x. Refiling\n",
		       jeb->offset);
		return -ENOMEM;
	}
	int ret = 0;
	for (u32 ofs = jeb->offset; !ret && ofs < jeb->offset + c->sector_size; ofs += chunk) {
		u32 len = jeb->offset + c->sector_size - ofs < chunk ? jeb->offset + c->sector_size - ofs : chunk;
		size_t retlen = 0;
		int err = c->mtd->read(c->mtd, ofs, len, &retlen, (u8 *)buf);
		if (err && err != -EUCLEAN) {
			printk(KERN_WARNING "Read of newly-erased block at 0x%08x failed: %d. Putting on bad_list\n", ofs,
			       err);
			*bad_addr = ofs;
			ret = -EIO;
		} else if (retlen != len) {
			printk(KERN_WARNING "Short read from newly-erased block at 0x%08x. Wanted %d, got %zd\n", ofs,
			       (int)len, retlen);
			*bad_addr = ofs;
			ret = -EIO;
		} else {
			for (u32 i = 0; i < len / sizeof(long); i++)
				if (buf[i] != ~0UL) {
					printk(KERN_WARNING "Newly-erased block contained word 0x%lx at offset 0x%08x\n", buf[i],
					       ofs + i * (u32)sizeof(long));
					*bad_addr = ofs + i * (u32)sizeof(long);
					ret = -EIO;
					break;
				}
		}
		cond_resched();
	}
	kfree(buf);
	return ret;
}

// A block whose erase could not run now, or must run again, waits at the
// head of the queue; until then its whole space counts as dirt.
static void refile_erase(jffs2_sb_info *c, jffs2_eraseblock *jeb)
{
	mutex_lock(&c->erase_free_sem);
	spin_lock(&c->erase_completion_lock);
	list_move(&jeb->list, &c->erase_pending_list);
	c->erasing_size -= c->sector_size;
	c->dirty_size += c->sector_size;
	jeb->dirty_size = c->sector_size;
	spin_unlock(&c->erase_completion_lock);
	mutex_unlock(&c->erase_free_sem);
}

// A block that failed its erase or its clean marker: NAND blocks get a
// second chance before they are marked bad; others are kept out of use.
static void erase_failed(jffs2_sb_info *c, jffs2_eraseblock *jeb, u64 fail_addr)
{
	if (c->mtd->type == MTD_NANDFLASH && fail_addr != MTD_FAIL_ADDR_UNKNOWN &&
	    jffs2_write_nand_badblock(c, jeb, (u32)fail_addr) == 0) {
		refile_erase(c, jeb);
		return;
	}
	spin_lock(&c->erase_completion_lock);
	c->erasing_size -= c->sector_size;
	c->bad_size += c->sector_size;
	list_move(&jeb->list, &c->bad_list);
	c->nr_erasing_blocks--;
	spin_unlock(&c->erase_completion_lock);
}

// Erases up to count pending blocks (a negative count: all of them); the
// result is how many were erased. While its erase runs a block's space is
// counted in erasing_size alone, and the block stays counted in
// nr_erasing_blocks until it is free or bad.
extern "C" int jffs2_erase_pending_blocks(jffs2_sb_info *c, int count)
{
	int done = 0;
	while (count--) {
		mutex_lock(&c->erase_free_sem);
		spin_lock(&c->erase_completion_lock);
		if (list_empty(&c->erase_pending_list)) {
			spin_unlock(&c->erase_completion_lock);
			mutex_unlock(&c->erase_free_sem);
			break;
		}
		jffs2_eraseblock *jeb = list_entry(c->erase_pending_list.next, jffs2_eraseblock, list);
		c->erasing_size += c->sector_size;
		c->wasted_size -= jeb->wasted_size;
		c->free_size -= jeb->free_size;
		c->used_size -= jeb->used_size;
		c->dirty_size -= jeb->dirty_size;
		jeb->wasted_size = jeb->free_size = jeb->used_size = jeb->dirty_size = 0;
		for (jffs2_raw_node_ref *r = jeb->first_node; r;) {
			jffs2_raw_node_ref *next = r->next_phys;
			BUG_ON(!ref_obsolete(r));
			// Found superseded by the scan, it is still on its inode's
			// chain: a record freed there would be walked later.
			jffs2_drop_ref_from_ino(c, r);
			kfree(r);
			r = next;
		}
		jeb->first_node = jeb->last_node = jeb->gc_node = nullptr;
		list_move(&jeb->list, &c->erasing_list);
		spin_unlock(&c->erase_completion_lock);
		mutex_unlock(&c->erase_free_sem);

		erase_info instr = {};
		instr.mtd = c->mtd;
		instr.addr = jeb->offset;
		instr.len = c->sector_size;
		instr.fail_addr = MTD_FAIL_ADDR_UNKNOWN;
		instr.callback = erase_callback;
		int ret = c->mtd->erase ? c->mtd->erase(c->mtd, &instr) : -EROFS;
		if (ret == -ENOMEM || ret == -EAGAIN) {
			// Not the block's fault: it waits for a later round.
			refile_erase(c, jeb);
			break;
		}
		bool failed = ret || instr.state != MTD_ERASE_DONE;
		if (ret == -EROFS) {
			printk(KERN_WARNING "Erase at 0x%08x failed immediately: -EROFS. Is the sector locked?\n",
			       jeb->offset);
		} else if (ret) {
			printk(KERN_WARNING "Erase at 0x%08x failed immediately: errno %d\n", jeb->offset, ret);
		} else if (failed) {
			printk(KERN_WARNING "Erase at 0x%08llx finished, but state != MTD_ERASE_DONE. State is 0x%x instead.\n",
			       (unsigned long long)instr.addr, instr.state);
		} else {
			u32 bad_addr = 0;
			int vret = verify_erased(c, jeb, &bad_addr);
			if (vret == -ENOMEM) {
				refile_erase(c, jeb);
				break;
			}
			if (vret) {
				instr.fail_addr = bad_addr;
				failed = true;
			}
		}
		if (failed) {
			erase_failed(c, jeb, instr.fail_addr);
			continue;
		}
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
			if (ret)
				printk(KERN_WARNING "Write clean marker to block at 0x%08x failed: %d\n", jeb->offset, ret);
			else
				printk(KERN_WARNING "Short write to newly-erased block at 0x%08x: Wanted %zd, got %zd\n",
				       jeb->offset, sizeof(marker), retlen);
			erase_failed(c, jeb, jeb->offset);
			continue;
		}
		// The marker's record is made before the spin lock is taken.
		if (c->cleanmarker_size && jffs2_prealloc_raw_node_refs(c, jeb, 1)) {
			printk(KERN_WARNING "Write clean marker to block at 0x%08x failed: %d\n", jeb->offset, -ENOMEM);
			refile_erase(c, jeb);
			break;
		}
		jeb->free_size = c->sector_size;
		mutex_lock(&c->erase_free_sem);
		spin_lock(&c->erase_completion_lock);
		c->erasing_size -= c->sector_size;
		c->free_size += c->sector_size;
		if (c->cleanmarker_size)
			jffs2_link_node_ref(c, jeb, jeb->offset | REF_NORMAL, PAD(c->cleanmarker_size), nullptr);
		list_move_tail(&jeb->list, &c->free_list);
		c->nr_erasing_blocks--;
		c->nr_free_blocks++;
		__jffs2_dbg_acct_sanity_check(c, jeb);
		spin_unlock(&c->erase_completion_lock);
		mutex_unlock(&c->erase_free_sem);
		done++;
	}
	return done;
}
