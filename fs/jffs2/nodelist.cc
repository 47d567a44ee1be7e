// JFFS2 node records, inode caches, directory-entry lists and the
// fragment list of a file, with the space accounting that goes with
// marking nodes obsolete.
#include "fs/jffs2/nodelist.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/jiffies.h"
#include "vorix/mtd.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

extern "C" void jffs2_mark_sb_dirty(jffs2_sb_info *c)
{
	if (c->os_priv)
		((super_block *)c->os_priv)->s_dirt = 1;
}

extern "C" jffs2_inode_cache *jffs2_get_ino_cache(jffs2_sb_info *c, u32 ino)
{
	jffs2_inode_cache *ic = c->inocache_list[ino % INOCACHE_HASHSIZE];
	while (ic && ic->ino != ino)
		ic = ic->next;
	return ic;
}

extern "C" void jffs2_add_ino_cache(jffs2_sb_info *c, jffs2_inode_cache *ic)
{
	spin_lock(&c->inocache_lock);
	if (!ic->ino)
		ic->ino = ++c->highest_ino;
	jffs2_inode_cache **prev = &c->inocache_list[ic->ino % INOCACHE_HASHSIZE];
	while (*prev && (*prev)->ino < ic->ino)
		prev = &(*prev)->next;
	ic->next = *prev;
	*prev = ic;
	spin_unlock(&c->inocache_lock);
}

static void unhash_cache(jffs2_sb_info *c, jffs2_inode_cache *ic) __requires(c->inocache_lock)
{
	jffs2_inode_cache **prev = &c->inocache_list[ic->ino % INOCACHE_HASHSIZE];
	while (*prev && *prev != ic)
		prev = &(*prev)->next;
	if (*prev == ic)
		*prev = ic->next;
}

extern "C" void jffs2_del_ino_cache(jffs2_sb_info *c, jffs2_inode_cache *old)
{
	// The root's cache is kept: the mount always needs it.
	if (old->ino == 1)
		return;
	spin_lock(&c->inocache_lock);
	unhash_cache(c, old);
	spin_unlock(&c->inocache_lock);
	// A cache being read or cleared is freed by whoever holds it.
	if (old->state != INO_STATE_READING && old->state != INO_STATE_CLEARING)
		kfree(old);
}

// Takes an idle cache with no node left out of the hash, inocache_lock
// held; the caller frees it once the lock is dropped.
static bool unhash_idle_cache(jffs2_sb_info *c, jffs2_inode_cache *ic, bool unlinked_only) __requires(c->inocache_lock)
{
	bool idle = ic->state == INO_STATE_UNCHECKED || ic->state == INO_STATE_CHECKEDABSENT;
	if (ic->ino == 1 || ic->nodes || !idle || (unlinked_only && ic->pino_nlink))
		return false;
	unhash_cache(c, ic);
	return true;
}

extern "C" bool jffs2_release_ino_cache(jffs2_sb_info *c, jffs2_inode_cache *ic, bool unlinked_only)
{
	spin_lock(&c->inocache_lock);
	bool gone = unhash_idle_cache(c, ic, unlinked_only);
	spin_unlock(&c->inocache_lock);
	if (gone)
		kfree(ic);
	return gone;
}

extern "C" bool jffs2_settle_ino_cache(jffs2_sb_info *c, jffs2_inode_cache *ic, bool unlinked_only)
{
	spin_lock(&c->inocache_lock);
	ic->state = INO_STATE_CHECKEDABSENT;
	wake_up(&c->inocache_wq);
	bool gone = unhash_idle_cache(c, ic, unlinked_only);
	spin_unlock(&c->inocache_lock);
	if (gone)
		kfree(ic);
	return gone;
}

extern "C" void jffs2_drop_ref_from_ino(jffs2_sb_info *c, jffs2_raw_node_ref *ref)
{
	spin_lock(&c->inocache_lock);
	jffs2_inode_cache *ic = jffs2_unlink_ref_from_ino(ref);
	// While building, the build walks the caches and sweeps them itself.
	bool gone = ic && !(c->flags & JFFS2_SB_FLAG_BUILDING) && unhash_idle_cache(c, ic, true);
	spin_unlock(&c->inocache_lock);
	if (gone)
		kfree(ic);
}

extern "C" void jffs2_free_ino_caches(jffs2_sb_info *c)
{
	for (int i = 0; i < INOCACHE_HASHSIZE; i++) {
		jffs2_inode_cache *ic = jffs2_inocache_bucket_unshared(c, i);
		while (ic) {
			jffs2_inode_cache *next = ic->next;
			jffs2_free_full_dirent_list(ic->scan_dents);
			kfree(ic);
			ic = next;
		}
		jffs2_inocache_bucket_unshared(c, i) = nullptr;
	}
}

extern "C" int jffs2_prealloc_raw_node_refs(jffs2_sb_info *c, jffs2_eraseblock *jeb, int n)
{
	while (c->refs_pooled < (u32)n) {
		jffs2_raw_node_ref *r = (jffs2_raw_node_ref *)kzalloc(sizeof(*r), GFP_KERNEL);
		if (!r)
			return -ENOMEM;
		r->next_phys = c->refs_pool;
		c->refs_pool = r;
		c->refs_pooled++;
	}
	jeb->allocated_refs = n;
	return 0;
}

extern "C" void jffs2_free_raw_node_refs(jffs2_sb_info *c)
{
	while (c->refs_pool) {
		jffs2_raw_node_ref *n = c->refs_pool->next_phys;
		kfree(c->refs_pool);
		c->refs_pool = n;
	}
	c->refs_pooled = 0;
	for (u32 i = 0; i < c->nr_blocks; i++) {
		jffs2_raw_node_ref *r = c->blocks[i].first_node;
		while (r) {
			jffs2_raw_node_ref *n = r->next_phys;
			kfree(r);
			r = n;
		}
		c->blocks[i].first_node = c->blocks[i].last_node = nullptr;
	}
}

// Accounting of a new node: unchecked, used or dirty by its state.
extern "C" jffs2_raw_node_ref *jffs2_link_node_ref(jffs2_sb_info *c, jffs2_eraseblock *jeb, u32 ofs, u32 len,
						    jffs2_inode_cache *ic)
{
	// Nodes are recorded in the order they lie on flash, each where the
	// block's free space starts. Anywhere else the counts no longer say
	// where the next node goes: it would be written over live data.
	u32 at = jeb->offset + c->sector_size - jeb->free_size;
	if ((ofs & ~3u) != at) {
		jffs2_raw_node_ref *prev = jeb->last_node;
		JFFS2_ERROR("Adding new ref %p at (0x%08x-0x%08x) not immediately after previous (0x%08x-0x%08x)\n",
			    (void *)c->refs_pool, ofs & ~3u, (ofs & ~3u) + len, prev ? ref_offset(prev) : 0,
			    prev ? ref_offset(prev) + prev->__totlen : 0);
		BUG();
	}
	jffs2_raw_node_ref *ref = c->refs_pool;
	if (ref) {
		c->refs_pool = ref->next_phys;
		c->refs_pooled--;
		memset(ref, 0, sizeof(*ref));
		if (jeb->allocated_refs)
			jeb->allocated_refs--;
	} else {
		// Callers may hold the erase lock, a spin lock: records are made
		// ahead by jffs2_prealloc_raw_node_refs, never here.
		JFFS2_ERROR("no node record reserved for the node at 0x%08x in block 0x%08x\n", ofs & ~3u, jeb->offset);
		return nullptr;
	}
	ref->flash_offset = ofs;
	ref->__totlen = len;
	ref->ic = ic;
	if (jeb->last_node)
		jeb->last_node->next_phys = ref;
	else
		jeb->first_node = ref;
	jeb->last_node = ref;
	if (ic) {
		ref->next_in_ino = ic->nodes;
		ic->nodes = ref;
	}
	switch (ref_flags(ref)) {
	case REF_UNCHECKED:
		c->unchecked_size += len;
		jeb->unchecked_size += len;
		break;
	case REF_OBSOLETE:
		c->dirty_size += len;
		jeb->dirty_size += len;
		break;
	default:
		c->used_size += len;
		jeb->used_size += len;
		break;
	}
	c->free_size -= len;
	jeb->free_size -= len;
	return ref;
}

extern "C" int jffs2_scan_dirty_space(jffs2_sb_info *c, jffs2_eraseblock *jeb, u32 size)
{
	if (!size)
		return 0;
	if (size > jeb->free_size)
		return -EIO;
	// Only the scan accounts dirt this way, with no spin lock held.
	jffs2_counts_unshared(c);
	if (jffs2_prealloc_raw_node_refs(c, jeb, 1))
		return -ENOMEM;
	// Dirt right after an obsolete node extends it; otherwise it is a node of its own.
	jffs2_raw_node_ref *last = jeb->last_node;
	if (last && ref_obsolete(last) && ref_offset(last) + last->__totlen == jeb->offset + c->sector_size - jeb->free_size) {
		last->__totlen += size;
		c->dirty_size += size;
		c->free_size -= size;
		jeb->dirty_size += size;
		jeb->free_size -= size;
		return 0;
	}
	u32 ofs = jeb->offset + c->sector_size - jeb->free_size;
	return jffs2_link_node_ref(c, jeb, ofs | REF_OBSOLETE, size, nullptr) ? 0 : -ENOMEM;
}

extern "C" jffs2_inode_cache *jffs2_unlink_ref_from_ino(jffs2_raw_node_ref *ref)
{
	jffs2_inode_cache *ic = ref->ic;
	if (!ic)
		return nullptr;
	for (jffs2_raw_node_ref **p = &ic->nodes; *p; p = &(*p)->next_in_ino)
		if (*p == ref) {
			*p = ref->next_in_ino;
			break;
		}
	ref->ic = nullptr;
	ref->next_in_ino = nullptr;
	return ic;
}

// Clears the accurate bit of the node at ofs in place (the header CRC
// stays valid), so a scan no longer takes it for live.
extern "C" void jffs2_obliterate_node(jffs2_sb_info *c, u32 ofs, u32 len)
{
	jffs2_unknown_node n;
	size_t retlen;
	int ret = jffs2_flash_read(c, ofs, sizeof(n), &retlen, (u8 *)&n);
	if (ret) {
		printk(KERN_WARNING "Read error reading from obsoleted node at 0x%08x: %d\n", ofs, ret);
		return;
	}
	if (retlen != sizeof(n)) {
		printk(KERN_WARNING "Short read from obsoleted node at 0x%08x: %zd\n", ofs, retlen);
		return;
	}
	if (PAD(n.totlen) != len) {
		printk(KERN_WARNING "Node totlen on flash (0x%08x) != totlen from node ref (0x%08x)\n", PAD(n.totlen),
		       len);
		return;
	}
	if (!(n.nodetype & JFFS2_NODE_ACCURATE))
		return;
	n.nodetype &= ~JFFS2_NODE_ACCURATE;
	ret = jffs2_flash_write(c, ofs, sizeof(n), &retlen, (const u8 *)&n);
	if (ret)
		printk(KERN_WARNING "Write error in obliterating obsoleted node at 0x%08x: %d\n", ofs, ret);
	else if (retlen != sizeof(n))
		printk(KERN_WARNING "Short write in obliterating obsoleted node at 0x%08x: %zd\n", ofs, retlen);
}

static bool on_list(const list_head *entry, const list_head *head)
{
	for (const list_head *p = head->next; p != head; p = p->next)
		if (p == entry)
			return true;
	return false;
}

// The accounting and refiling of a node gone obsolete.
static void obsolete_ref(jffs2_sb_info *c, jffs2_eraseblock *jeb, jffs2_raw_node_ref *ref)
{
	u32 len = ref->__totlen;
	bool waits_for_wbuf = false;

	spin_lock(&c->erase_completion_lock);
	if (ref_flags(ref) == REF_UNCHECKED) {
		jeb->unchecked_size -= len;
		c->unchecked_size -= len;
	} else {
		jeb->used_size -= len;
		c->used_size -= len;
	}
	u32 old_dirty = jeb->dirty_size;
	if ((jeb->dirty_size || jeb->wasted_size + len > JFFS2_MIN_NODE_HEADROOM) && jeb != c->nextblock) {
		jeb->dirty_size += len;
		c->dirty_size += len;
		if (jeb->wasted_size && on_list(&jeb->list, &c->bad_used_list)) {
			// A block a write failed in stays where the collector takes
			// it first, whatever dirt it gathers.
			old_dirty = jeb->dirty_size;
		} else if (jeb->wasted_size) {
			jeb->dirty_size += jeb->wasted_size;
			c->dirty_size += jeb->wasted_size;
			c->wasted_size -= jeb->wasted_size;
			jeb->wasted_size = 0;
		}
	} else {
		jeb->wasted_size += len;
		c->wasted_size += len;
	}
	ref->flash_offset = ref_offset(ref) | REF_OBSOLETE;
	__jffs2_dbg_acct_sanity_check(c, jeb);

	if (c->flags & JFFS2_SB_FLAG_SCANNING) {
		spin_unlock(&c->erase_completion_lock);
		return;
	}
	if (jeb != c->nextblock) {
		if (!jeb->used_size && !jeb->unchecked_size) {
			if (jeb == c->gcblock)
				c->gcblock = nullptr;
			else
				list_del(&jeb->list);
			// Now and then a block is left for later rather than reused at once.
			// Nodes that obsoleted its last ones may still be only in the
			// write buffer: erasing it before they reach flash could lose both.
			// Whether the buffer holds data is known only under wbuf_sem,
			// which cannot be taken here (a recovery empties it while the
			// data is not yet written again): the block waits, and goes on
			// below if the buffer proves empty.
			if (jffs2_is_writebuffered(c)) {
				list_add_tail(&jeb->list, &c->erasable_pending_wbuf_list);
				waits_for_wbuf = true;
			} else if ((jiffies % 128) == 0) {
				list_add_tail(&jeb->list, &c->erasable_list);
			} else {
				list_add_tail(&jeb->list, &c->erase_pending_list);
				c->nr_erasing_blocks++;
				jffs2_mark_sb_dirty(c);
			}
		} else if (jeb != c->gcblock) {
			if (old_dirty <= JFFS2_MIN_NODE_HEADROOM && jeb->dirty_size > JFFS2_MIN_NODE_HEADROOM) {
				list_del(&jeb->list);
				list_add_tail(&jeb->list, &c->dirty_list);
			} else if (old_dirty < c->sector_size / 2 && jeb->dirty_size >= c->sector_size / 2) {
				list_del(&jeb->list);
				list_add_tail(&jeb->list, &c->very_dirty_list);
			}
		}
	}
	// Chains change under the erase lock, as where nodes are linked.
	jffs2_drop_ref_from_ino(c, ref);
	spin_unlock(&c->erase_completion_lock);

	if (waits_for_wbuf)
		jffs2_wbuf_release_if_empty(c);
}

extern "C" void jffs2_mark_node_obsolete(jffs2_sb_info *c, jffs2_raw_node_ref *ref)
{
	if (!ref) {
		printk(KERN_NOTICE "EEEEEK. jffs2_mark_node_obsolete called with NULL node\n");
		return;
	}
	if (ref_obsolete(ref))
		return;
	u32 blocknr = ref_offset(ref) / c->sector_size;
	if (blocknr >= c->nr_blocks) {
		printk(KERN_NOTICE "raw node at 0x%08x is off the end of device!\n", ref_offset(ref));
		BUG();
	}
	jffs2_eraseblock *jeb = &c->blocks[blocknr];
	bool obliterate = (c->mtd->flags & MTD_BIT_WRITEABLE) && !(c->flags & JFFS2_SB_FLAG_RO) &&
			  !(c->flags & (JFFS2_SB_FLAG_SCANNING | JFFS2_SB_FLAG_BUILDING));
	if (!obliterate) {
		obsolete_ref(c, jeb, ref);
		return;
	}
	// Held until the node is obliterated: an emptied block must not be
	// erased and written again before then, or the accurate bit cleared
	// would be a new node's.
	u32 ofs = ref_offset(ref), len = ref->__totlen;
	mutex_lock(&c->erase_free_sem);
	obsolete_ref(c, jeb, ref);
	jffs2_obliterate_node(c, ofs, len);
	mutex_unlock(&c->erase_free_sem);
}

extern "C" u32 __jffs2_ref_totlen(jffs2_sb_info *, jffs2_eraseblock *, jffs2_raw_node_ref *ref)
{
	return ref->__totlen;
}

extern "C" jffs2_full_dirent *jffs2_alloc_full_dirent(int namesize)
{
	return (jffs2_full_dirent *)kzalloc(sizeof(jffs2_full_dirent) + namesize, GFP_KERNEL);
}

// A screwed-up count would let a later write overrun a block or erase
// live data: stop at once.
extern "C" void __jffs2_dbg_acct_sanity_check(jffs2_sb_info *c, jffs2_eraseblock *jeb)
{
	if (jeb && jeb->used_size + jeb->dirty_size + jeb->free_size + jeb->wasted_size + jeb->unchecked_size !=
			   c->sector_size) {
		JFFS2_ERROR("eeep, space accounting for block at 0x%08x is screwed.\n", jeb->offset);
		JFFS2_ERROR("free %#08x + dirty %#08x + used %#08x + wasted %#08x + unchecked %#08x != total %#08x.\n",
			    jeb->free_size, jeb->dirty_size, jeb->used_size, jeb->wasted_size, jeb->unchecked_size,
			    c->sector_size);
		BUG();
	}
	if (c->used_size + c->dirty_size + c->free_size + c->erasing_size + c->bad_size + c->wasted_size +
		    c->unchecked_size !=
	    c->flash_size) {
		JFFS2_ERROR("eeep, space accounting superblock info is screwed.\n");
		JFFS2_ERROR("free %#08x + dirty %#08x + used %#08x + erasing %#08x + bad %#08x + wasted %#08x + unchecked %#08x != total %#08x.\n",
			    c->free_size, c->dirty_size, c->used_size, c->erasing_size, c->bad_size, c->wasted_size,
			    c->unchecked_size, c->flash_size);
		BUG();
	}
}

// The losing entry's node is obsolete: nothing refers to it any more, and
// collection only keeps what an inode still uses.
// The list is kept in ascending name-hash order: a name added while a
// listing is in progress moves only the entries hashed after it.
extern "C" void jffs2_add_fd_to_list(jffs2_sb_info *c, jffs2_full_dirent *fd, jffs2_full_dirent **list)
{
	while (*list && (*list)->nhash <= fd->nhash) {
		jffs2_full_dirent *o = *list;
		if (o->nhash == fd->nhash && !strcmp((const char *)o->name, (const char *)fd->name)) {
			if (fd->version < o->version) {
				if (fd->raw)
					jffs2_mark_node_obsolete(c, fd->raw);
				kfree(fd);
				return;
			}
			// Equal versions: the later one stays.
			fd->next = o->next;
			*list = fd;
			if (o->raw && o->raw != fd->raw)
				jffs2_mark_node_obsolete(c, o->raw);
			kfree(o);
			return;
		}
		list = &o->next;
	}
	fd->next = *list;
	*list = fd;
}

extern "C" void jffs2_free_full_dirent_list(jffs2_full_dirent *fd)
{
	while (fd) {
		jffs2_full_dirent *n = fd->next;
		kfree(fd);
		fd = n;
	}
}

extern "C" u32 jffs2_frag_end(jffs2_inode_info *f)
{
	jffs2_node_frag *fr = f->fragtree;
	if (!fr)
		return 0;
	while (fr->next)
		fr = fr->next;
	return fr->ofs + fr->size;
}

extern "C" jffs2_node_frag *jffs2_lookup_node_frag(jffs2_inode_info *f, u32 offset)
{
	for (jffs2_node_frag *fr = f->fragtree; fr; fr = fr->next)
		if (offset < fr->ofs + fr->size)
			return fr;
	return nullptr;
}

extern "C" jffs2_node_frag *new_fragment(jffs2_full_dnode *fn, u32 ofs, u32 size)
{
	jffs2_node_frag *fr = (jffs2_node_frag *)kzalloc(sizeof(*fr), GFP_KERNEL);
	if (!fr) {
		JFFS2_ERROR("cannot allocate a jffs2_node_frag object\n");
		return nullptr;
	}
	fr->node = fn;
	fr->ofs = ofs;
	fr->size = size;
	if (fn)
		fn->frags++;
	return fr;
}

static void mark_ref_normal(jffs2_full_dnode *fn)
{
	if (fn->raw && ref_flags(fn->raw) == REF_PRISTINE)
		fn->raw->flash_offset = ref_offset(fn->raw) | REF_NORMAL;
}

// A node that loses its last fragment holds nothing any more.
static void frag_lost(jffs2_sb_info *c, jffs2_full_dnode *fn)
{
	if (!fn)
		return;
	if (--fn->frags == 0) {
		jffs2_mark_node_obsolete(c, fn->raw);
		kfree(fn);
	} else if (fn->raw && ref_flags(fn->raw) == REF_PRISTINE) {
		fn->raw->flash_offset = ref_offset(fn->raw) | REF_NORMAL;
	}
}

extern "C" void jffs2_obsolete_node_frag(jffs2_sb_info *c, jffs2_node_frag *this_)
{
	frag_lost(c, this_->node);
	kfree(this_);
}

// Cut [start, end) out of the list; the pieces of partly covered
// fragments stay. Allocation happens before anything changes.
static int carve(jffs2_sb_info *c, jffs2_inode_info *f, u32 start, u32 end)
{
	for (jffs2_node_frag **p = &f->fragtree; *p;) {
		jffs2_node_frag *fr = *p;
		u32 fs = fr->ofs, fe = fr->ofs + fr->size;
		if (fe <= start || fs >= end) {
			p = &fr->next;
			continue;
		}
		if (fs < start && fe > end) {
			jffs2_node_frag *right = new_fragment(fr->node, end, fe - end);
			if (!right)
				return -ENOMEM;
			right->next = fr->next;
			fr->next = right;
			fr->size = start - fs;
			if (fr->node && fr->node->raw && ref_flags(fr->node->raw) == REF_PRISTINE)
				fr->node->raw->flash_offset = ref_offset(fr->node->raw) | REF_NORMAL;
			return 0;
		}
		if (fs < start) {
			fr->size = start - fs;
			if (fr->node && fr->node->raw && ref_flags(fr->node->raw) == REF_PRISTINE)
				fr->node->raw->flash_offset = ref_offset(fr->node->raw) | REF_NORMAL;
			p = &fr->next;
			continue;
		}
		if (fe > end) {
			fr->ofs = end;
			fr->size = fe - end;
			if (fr->node && fr->node->raw && ref_flags(fr->node->raw) == REF_PRISTINE)
				fr->node->raw->flash_offset = ref_offset(fr->node->raw) | REF_NORMAL;
			p = &fr->next;
			continue;
		}
		*p = fr->next;
		jffs2_obsolete_node_frag(c, fr);
	}
	return 0;
}

// Links newfrag in file order, looking from the slot base on; the range
// it covers must have been carved out already.
extern "C" void jffs2_fragtree_insert(jffs2_node_frag *newfrag, jffs2_node_frag **base)
{
	jffs2_node_frag **p = base;
	while (*p && (*p)->ofs < newfrag->ofs)
		p = &(*p)->next;
	if (*p && (*p)->ofs == newfrag->ofs) {
		JFFS2_ERROR("duplicate frag at %08x (%p,%p)\n", newfrag->ofs, (void *)newfrag, (void *)*p);
		BUG();
	}
	newfrag->next = *p;
	*p = newfrag;
}

extern "C" int jffs2_add_full_dnode_to_inode(jffs2_sb_info *c, jffs2_inode_info *f, jffs2_full_dnode *fn)
{
	if (!fn->size)
		return 0;
	u32 end = jffs2_frag_end(f);
	jffs2_node_frag *hole = nullptr;
	if (fn->ofs > end) {
		hole = new_fragment(nullptr, end, fn->ofs - end);
		if (!hole)
			return -ENOMEM;
	}
	jffs2_node_frag *nf = new_fragment(fn, fn->ofs, fn->size);
	if (!nf) {
		kfree(hole);
		return -ENOMEM;
	}
	int ret = carve(c, f, fn->ofs, fn->ofs + fn->size);
	if (ret) {
		fn->frags--;
		kfree(nf);
		kfree(hole);
		return ret;
	}
	if (hole)
		jffs2_fragtree_insert(hole, &f->fragtree);
	jffs2_fragtree_insert(nf, hole ? &hole->next : &f->fragtree);
	// Nodes that share a page are rewritten together by collection, not
	// copied: mark them normal.
	jffs2_node_frag *prev = nullptr, *last_data = nullptr;
	for (jffs2_node_frag *fr = f->fragtree; fr != nf; fr = fr->next) {
		prev = fr;
		if (fr->node)
			last_data = fr;
	}
	if (nf->ofs % JFFS2_PAGE) {
		mark_ref_normal(fn);
		if (prev && prev->node)
			mark_ref_normal(prev->node);
		// Appended past a hole: the last data before it may share the page.
		if (hole && last_data && end && (end - 1) / JFFS2_PAGE == fn->ofs / JFFS2_PAGE)
			mark_ref_normal(last_data->node);
	}
	if ((nf->ofs + nf->size) % JFFS2_PAGE && nf->next) {
		mark_ref_normal(fn);
		if (nf->next->node)
			mark_ref_normal(nf->next->node);
	}
	return 0;
}

extern "C" u32 jffs2_truncate_fragtree(jffs2_sb_info *c, jffs2_inode_info *f, u32 size)
{
	for (jffs2_node_frag **p = &f->fragtree; *p;) {
		jffs2_node_frag *fr = *p;
		if (fr->ofs >= size) {
			*p = fr->next;
			jffs2_obsolete_node_frag(c, fr);
			continue;
		}
		if (fr->ofs + fr->size > size) {
			fr->size = size - fr->ofs;
			if (fr->node && fr->node->raw && ref_flags(fr->node->raw) == REF_PRISTINE)
				fr->node->raw->flash_offset = ref_offset(fr->node->raw) | REF_NORMAL;
		}
		p = &fr->next;
	}
	if (!size)
		return 0;
	jffs2_node_frag *last = f->fragtree;
	while (last && last->next)
		last = last->next;
	if (!last)
		return 0;
	if (last->ofs + last->size < size)
		return last->ofs + last->size;
	// A last fragment that starts a page is all that is left of that page:
	// the collector may copy its node unchanged, data past the end and all.
	if (last->node && last->node->raw && !(last->ofs % JFFS2_PAGE))
		last->node->raw->flash_offset = ref_offset(last->node->raw) | REF_PRISTINE;
	return size;
}

extern "C" void jffs2_kill_fragtree(jffs2_sb_info *c, jffs2_inode_info *f, bool obsolete)
{
	jffs2_node_frag *fr = f->fragtree;
	f->fragtree = nullptr;
	while (fr) {
		jffs2_node_frag *n = fr->next;
		if (fr->node && --fr->node->frags == 0) {
			if (obsolete)
				jffs2_mark_node_obsolete(c, fr->node->raw);
			kfree(fr->node);
		}
		kfree(fr);
		fr = n;
	}
}
