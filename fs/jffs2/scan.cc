// JFFS2 mount-time scan: every erase block is read node by node, each
// valid node gets a record and every inode number a cache; then the build
// derives link counts from the directory entries and drops what nothing
// links to. Problems inside nodes only turn their bytes into dirt.
#include "fs/jffs2/nodelist.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/mtd.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/vmalloc.h"

// Largest stretch of flash held at once. A request longer than this fails in window(), so dirents
// are asked for with their length capped to it.
#define SCAN_BUF 4096

// The verdict of scan_eraseblock(), which jffs2_scan_medium() turns into a list. The value is set
// only when the scan of the block returns 0.
enum class blk_state { empty, cleanmarker, clean, partdirty, alldirty, bad };

namespace {

// One of these is set up per erase block, while buf is shared by the whole mount. A pointer into
// buf holds only until the next window() call that has to read.
struct scan_ctx {
	jffs2_sb_info *c;
	jffs2_eraseblock *jeb;
	u8 *buf;
	// buf_ofs is the flash offset of buf[0], not an offset within the block; a buf_len of 0 means
	// that nothing is held.
	u32 buf_ofs, buf_len;
	int budget;
};

// Make [ofs, ofs + len) present in the window.
int window(scan_ctx &s, u32 ofs, u32 len)
{
	if (ofs >= s.buf_ofs && ofs + len <= s.buf_ofs + s.buf_len)
		return 0;
	u32 end = s.jeb->offset + s.c->sector_size;
	// The read takes as much as fits, not just len, so that the following nodes are served from
	// memory. It stops at the block's end: with 256 bytes left, n is 256 and a request for 300
	// fails with -EIO.
	u32 n = end - ofs < SCAN_BUF ? end - ofs : SCAN_BUF;
	if (len > n)
		return -EIO;
	size_t retlen;
	int ret = jffs2_flash_read(s.c, ofs, n, &retlen, s.buf);
	if (ret)
		return ret;
	if (retlen < n)
		return -EIO;
	// The window is moved only after a full read; a short one counts as an I/O error.
	s.buf_ofs = ofs;
	s.buf_len = n;
	return 0;
}

// A complaint just printed: the last one the block's budget allows says so.
void complain_done(scan_ctx &s)
{
	// With a budget of 10, the tenth complaint brings it to 0 and prints the closing line. Later
	// calls find 0 and do nothing.
	if (s.budget > 0 && --s.budget == 0)
		printk(KERN_NOTICE "Further such events for this erase block will not be printed\n");
}

// Finds the cache for ino or creates it, so that the nodes of one inode share one cache whichever
// block they turn up in. Returns null only when memory runs out.
jffs2_inode_cache *make_ino_cache(jffs2_sb_info *c, u32 ino)
{
	jffs2_inode_cache *ic = jffs2_get_ino_cache_unshared(c, ino);
	if (ic)
		return ic;
	if (ino > jffs2_highest_ino_unshared(c))
		jffs2_highest_ino_unshared(c) = ino;
	ic = (jffs2_inode_cache *)kzalloc(sizeof(*ic), GFP_KERNEL);
	if (!ic) {
		printk(KERN_NOTICE "jffs2_scan_make_inode_cache(): allocation of inode cache failed\n");
		return nullptr;
	}
	ic->ino = ino;
	// No directory entry has to name the root, inode 1. Without this link of its own the build
	// would take it for unlinked and remove it.
	if (ino == 1)
		ic->pino_nlink = 1;
	jffs2_add_ino_cache(c, ic);
	return ic;
}

// Checks only the fixed part of the node. The data behind it is not read, which is why the node is
// linked as REF_UNCHECKED and why the caller asks window() for the header alone.
int scan_inode(scan_ctx &s, u32 ofs, const jffs2_raw_inode *ri)
{
	jffs2_sb_info *c = s.c;
	jffs2_counts_unshared(c);
	u32 crc = jffs2_crc(ri, 60);
	if (crc != ri->node_crc) {
		printk(KERN_NOTICE "jffs2_scan_inode_node(): CRC failed on node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
		       ofs, ri->node_crc, crc);
		// A damaged node is no failure: its bytes become dirt, the call returns 0 if that was
		// booked, and the caller steps over the node.
		return jffs2_scan_dirty_space(c, s.jeb, PAD(ri->totlen));
	}
	jffs2_inode_cache *ic = make_ino_cache(c, ri->ino);
	if (!ic)
		return -ENOMEM;
	// Room for the record is reserved first, then jffs2_link_node_ref() uses it. Either one
	// failing is treated as out of memory and ends the mount.
	if (jffs2_prealloc_raw_node_refs(c, s.jeb, 1) ||
	    !jffs2_link_node_ref(c, s.jeb, ofs | REF_UNCHECKED, PAD(ri->totlen), ic))
		return -ENOMEM;
	// The sum of the versions seen is the seed with which jffs2_do_mount_fs() rotates the block
	// lists.
	c->pseudo_random += ri->version;
	return 0;
}

int scan_dirent(scan_ctx &s, u32 ofs, const jffs2_raw_dirent *rd)
{
	jffs2_sb_info *c = s.c;
	jffs2_counts_unshared(c);
	u32 crc = jffs2_crc(rd, 32);
	if (crc != rd->node_crc) {
		printk(KERN_NOTICE "jffs2_scan_dirent_node(): Node CRC failed on node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
		       ofs, rd->node_crc, crc);
		return jffs2_scan_dirty_space(c, s.jeb, PAD(rd->totlen));
	}
	c->pseudo_random += rd->version;
	u32 nsize = rd->nsize;
	// The name must lie inside the node.
	if (sizeof(*rd) + nsize > rd->totlen)
		return jffs2_scan_dirty_space(c, s.jeb, PAD(rd->totlen));
	u32 checklen = nsize;
	for (u32 i = 0; i < rd->nsize; i++)
		if (!rd->name[i]) {
			printk(KERN_ERR "Dirent at %08x has zeroes in name. Truncating to %d chars\n", ofs, (int)i);
			checklen = i;
			break;
		}
	// The checksum covers the name as stored, also when it is to be cut short. For the five bytes
	// "ab", 0, "cd", checklen is 2, but all five go into the CRC; the record then keeps "ab".
	crc = jffs2_crc(rd->name, rd->nsize);
	if (crc != rd->name_crc) {
		printk(KERN_NOTICE "jffs2_scan_dirent_node(): Name CRC failed on node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
		       ofs, rd->name_crc, crc);
		return jffs2_scan_dirty_space(c, s.jeb, PAD(rd->totlen));
	}
	jffs2_full_dirent *fd = jffs2_alloc_full_dirent(checklen + 1);
	if (!fd)
		return -ENOMEM;
	// The cache is that of the directory holding the name, not of the inode named. The named inode
	// gets a cache only from nodes of its own, and the build deals with names whose inode has
	// none.
	jffs2_inode_cache *ic = make_ino_cache(c, rd->pino);
	if (!ic) {
		kfree(fd);
		return -ENOMEM;
	}
	// An entry with ino 0 points at no inode. It is kept as REF_NORMAL instead of REF_PRISTINE,
	// and the build passes over it when counting links.
	fd->raw = jffs2_prealloc_raw_node_refs(c, s.jeb, 1)
			  ? nullptr
			  : jffs2_link_node_ref(c, s.jeb, ofs | (rd->ino ? REF_PRISTINE : REF_NORMAL), PAD(rd->totlen), ic);
	if (!fd->raw) {
		kfree(fd);
		return -ENOMEM;
	}
	memcpy(fd->name, rd->name, checklen);
	fd->name[checklen] = 0;
	fd->nsize = (unsigned char)checklen;
	fd->version = rd->version;
	fd->ino = rd->ino;
	fd->type = rd->type;
	fd->nhash = full_name_hash(fd->name, checklen);
	// The record is filled in completely before it goes on the list, and it is not touched
	// afterwards: the list owns it now and may drop it for another version of the same name.
	jffs2_add_fd_to_list(c, fd, &ic->scan_dents);
	return 0;
}

// Walks one block from start to end. Each stretch becomes either a node record or dirt, and
// whatever is left unbooked remains in free_size. Returns a negative error, which ends the mount,
// or 0 with *state set from the sums.
int scan_eraseblock(scan_ctx &s, blk_state *state)
{
	jffs2_sb_info *c = s.c;
	jffs2_counts_unshared(c);
	jffs2_eraseblock *jeb = s.jeb;
	u32 end = jeb->offset + c->sector_size;
	u32 first = c->sector_size < 1024 ? c->sector_size : 1024;
	// The buffer still holds bytes of the previous block, so the window is declared empty before
	// the first request.
	s.buf_len = 0;
	s.budget = 10;
	// NAND: bad blocks are the device's to know, the clean marker is out of band.
	bool nand = c->mtd->type == MTD_NANDFLASH && c->oobbuf;
	// 0 means that a clean marker was found out of band, a negative value is an error, and
	// anything else means no marker. The starting value of 1 matters only where there is no
	// out-of-band marker to look for.
	int cm = 1;
	if (nand) {
		if (c->mtd->block_isbad) {
			int bad = c->mtd->block_isbad(c->mtd, jeb->offset);
			if (bad < 0)
				return bad;
			if (bad) {
				*state = blk_state::bad;
				return 0;
			}
		}
		cm = jffs2_check_nand_cleanmarker(c, jeb);
		if (cm < 0)
			return cm;
	}
	int ret = window(s, jeb->offset, first);
	if (ret)
		return ret;
	u32 i = 0;
	while (i < first && s.buf[i] == 0xff)
		i++;
	if (i == first && nand) {
		ret = jffs2_check_oob_empty(c, jeb, cm == 0);
		if (ret < 0)
			return ret;
		// Out-of-band bytes written without a marker: an erase never finished.
		*state = ret ? blk_state::alldirty : cm == 0 ? blk_state::cleanmarker : blk_state::empty;
		return 0;
	}
	// Nodes are written from the start of a block: one that starts all
	// ones holds nothing, and whatever lies further on is what an erase cut
	// short left of nodes already given up. It is erased again.
	if (i == first) {
		*state = c->cleanmarker_size ? blk_state::empty : blk_state::cleanmarker;
		return 0;
	}
	// All ones ahead of the first node cannot be kept as free space, since nodes follow it. If the
	// first 16 bytes are ones, ofs moves on by 16 and those 16 bytes are booked as dirt. The probe
	// above found another value within the window, so the loop stops inside it.
	u32 ofs = jeb->offset;
	while (ofs < end && ofs + 4 <= s.buf_ofs + s.buf_len && *(u32 *)(s.buf + ofs - s.buf_ofs) == 0xffffffff)
		ofs += 4;
	if (ofs > jeb->offset) {
		ret = jffs2_scan_dirty_space(c, jeb, ofs - jeb->offset);
		if (ret)
			return ret;
	}
	// No node can start at this offset, so the first round does not look like a repeat.
	u32 prevofs = ~0u;
	while (ofs < end) {
		if (ofs & 3) {
			printk(KERN_WARNING "Eep. ofs 0x%08x not word-aligned!\n", ofs);
			ofs = PAD(ofs);
			continue;
		}
		if (ofs == prevofs) {
			printk(KERN_WARNING "ofs 0x%08x has already been seen. Skipping\n", ofs);
			// Shared way out for anything that is not a usable node: one word is given up and the
			// search resumes at the next. Twelve bytes of garbage before a good node thus cost
			// three rounds and 12 bytes of dirt, and the node is still found.
			TRY_DIRTY:
			ret = jffs2_scan_dirty_space(c, jeb, 4);
			if (ret)
				return ret;
			ofs += 4;
			continue;
		}
		prevofs = ofs;
		// What is left is too short for a node header. It is booked as dirt even if it reads as
		// all ones.
		if (end - ofs < sizeof(jffs2_unknown_node)) {
			ret = jffs2_scan_dirty_space(c, jeb, end - ofs);
			if (ret)
				return ret;
			break;
		}
		ret = window(s, ofs, sizeof(jffs2_unknown_node));
		if (ret)
			return ret;
		jffs2_unknown_node *node = (jffs2_unknown_node *)(s.buf + ofs - s.buf_ofs);
		if (*(u32 *)node == 0xffffffff) {
			// Free space, unless something follows it.
			u32 e = ofs;
			bool more = false;
			while (e < end) {
				// A clean marker and all ones up to there: a free block,
				// the rest of which need not be read.
				if (e == jeb->offset + first && c->cleanmarker_size && !jeb->dirty_size &&
				    jeb->used_size == PAD(c->cleanmarker_size) && jeb->first_node &&
				    jeb->first_node == jeb->last_node) {
					*state = blk_state::cleanmarker;
					return 0;
				}
				// This may refill the buffer, after which node points at other bytes. Nothing in
				// this branch falls through to the checks below, which still read node.
				ret = window(s, e, 4);
				if (ret)
					return ret;
				if (*(u32 *)(s.buf + e - s.buf_ofs) != 0xffffffff) {
					more = true;
					break;
				}
				e += 4;
			}
			// All ones up to the end: the walk stops without booking them, and so they stay in
			// free_size.
			if (!more)
				break;
			printk(KERN_WARNING "Empty flash at 0x%08x ends at 0x%08x\n", ofs, e);
			// Ones between nodes are lost until the next erase. A gap from 0x200 to 0x300 adds
			// 0x100 bytes of dirt, and the walk goes on at 0x300.
			ret = jffs2_scan_dirty_space(c, jeb, e - ofs);
			if (ret)
				return ret;
			ofs = e;
			continue;
		}
		if (ofs == jeb->offset && node->magic == KSAMTIB_CIGAM_2SFFJ) {
			printk(KERN_WARNING "Magic bitmask is backwards at offset 0x%08x. Wrong endian filesystem?\n", ofs);
			goto TRY_DIRTY;
		}
		// Given up without a message, and without using up the block's budget for complaints.
		if (node->magic == JFFS2_DIRTY_BITMASK)
			goto TRY_DIRTY;
		if (node->magic == JFFS2_OLD_MAGIC_BITMASK) {
			printk(KERN_WARNING "Old JFFS2 bitmask found at 0x%08x\n", ofs);
			printk(KERN_WARNING "You cannot use older JFFS2 filesystems with newer kernels\n");
			goto TRY_DIRTY;
		}
		if (node->magic != JFFS2_MAGIC_BITMASK) {
			if (s.budget > 0)
				printk(KERN_NOTICE "jffs2_scan_eraseblock(): Magic bitmask 0x%04x not found at 0x%08x: 0x%04x instead\n",
				       JFFS2_MAGIC_BITMASK, ofs, node->magic);
			complain_done(s);
			goto TRY_DIRTY;
		}
		// Type and length are relied on only after the header checksum holds. A garbled length
		// would otherwise carry the walk past good nodes.
		u32 hcrc = jffs2_hdr_crc(node);
		if (hcrc != node->hdr_crc) {
			if (s.budget > 0)
				printk(KERN_NOTICE "jffs2_scan_eraseblock(): Node at 0x%08x {0x%04x, 0x%04x, 0x%08x) has invalid CRC 0x%08x (calculated 0x%08x)\n",
				       ofs, node->magic, node->nodetype, node->totlen, node->hdr_crc, hcrc);
			complain_done(s);
			goto TRY_DIRTY;
		}
		// The lower bound keeps the walk moving, as a length of 0 would advance it by nothing.
		// Comparing with end - ofs, rather than adding totlen to ofs, cannot wrap around for huge
		// lengths.
		if (node->totlen < sizeof(jffs2_unknown_node) || node->totlen > end - ofs) {
			printk(KERN_WARNING "Node at 0x%08x with length 0x%08x would run over the end of the erase block\n", ofs,
			       node->totlen);
			printk(KERN_WARNING "Perhaps the file system was created with the wrong erase size?\n");
			goto TRY_DIRTY;
		}
		// Length and type are copied out here because the window() calls below may overwrite the
		// header. Nodes start on word boundaries, so a totlen of 45 takes up 48 bytes, capped at
		// what the block has left.
		u32 totlen = node->totlen, padded = PAD(totlen) < end - ofs ? PAD(totlen) : end - ofs;
		u16 type = node->nodetype;
		// A cleared accurate bit marks a node given up earlier. Its header still checks out, so
		// the whole length can be skipped in one step.
		if (!(type & JFFS2_NODE_ACCURATE)) {
			ret = jffs2_scan_dirty_space(c, jeb, padded);
			if (ret)
				return ret;
			ofs += padded;
			continue;
		}
		switch (type) {
		case JFFS2_NODETYPE_INODE:
			if (totlen < sizeof(jffs2_raw_inode)) {
				ret = jffs2_scan_dirty_space(c, jeb, padded);
				break;
			}
			ret = window(s, ofs, sizeof(jffs2_raw_inode));
			if (!ret)
				ret = scan_inode(s, ofs, (jffs2_raw_inode *)(s.buf + ofs - s.buf_ofs));
			break;
		case JFFS2_NODETYPE_DIRENT:
			if (totlen < sizeof(jffs2_raw_dirent)) {
				ret = jffs2_scan_dirty_space(c, jeb, padded);
				break;
			}
			// A name is at most 254 bytes: a longer node is checked by
			// what the window holds of it.
			ret = window(s, ofs, totlen < SCAN_BUF ? totlen : SCAN_BUF);
			if (!ret)
				ret = scan_dirent(s, ofs, (jffs2_raw_dirent *)(s.buf + ofs - s.buf_ofs));
			break;
		case JFFS2_NODETYPE_CLEANMARKER:
			// Only the header is given up, not the length it claims, so whatever follows is
			// examined on its own. The continue is needed to bypass the advance by padded at the
			// bottom of the loop.
			if (totlen != c->cleanmarker_size) {
				printk(KERN_NOTICE "CLEANMARKER node found at 0x%08x has totlen 0x%x != normal 0x%x\n", ofs,
				       totlen, c->cleanmarker_size);
				ret = jffs2_scan_dirty_space(c, jeb, PAD(sizeof(jffs2_unknown_node)));
				ofs += PAD(sizeof(jffs2_unknown_node));
				if (ret)
					return ret;
				continue;
			}
			if (jeb->first_node) {
				printk(KERN_NOTICE "CLEANMARKER node found at 0x%08x, not first node in block (0x%08x)\n", ofs,
				       jeb->offset);
				ret = jffs2_scan_dirty_space(c, jeb, PAD(sizeof(jffs2_unknown_node)));
				ofs += PAD(sizeof(jffs2_unknown_node));
				if (ret)
					return ret;
				continue;
			}
			// The marker gets a record without an inode. It counts as used space, which is what
			// lets a block holding just the marker be recognised later.
			ret = !jffs2_prealloc_raw_node_refs(c, jeb, 1) &&
					      jffs2_link_node_ref(c, jeb, ofs | REF_NORMAL, PAD(c->cleanmarker_size), nullptr)
				      ? 0
				      : -ENOMEM;
			break;
		case JFFS2_NODETYPE_PADDING:
			ret = jffs2_scan_dirty_space(c, jeb, padded);
			break;
		default:
			// For an unknown type, the compatibility bits in the type itself decide: refuse to
			// write, refuse to mount, drop the node or keep it.
			switch (type & JFFS2_COMPAT_MASK) {
			case JFFS2_FEATURE_ROCOMPAT:
				printk(KERN_NOTICE "Read-only compatible feature node (0x%04x) found at offset 0x%08x\n", type,
				       ofs);
				c->flags |= JFFS2_SB_FLAG_RO;
				// A writable mount is refused with -EROFS. A read-only one goes on and treats the
				// node as dirt.
				if (!c->mount_ro)
					return -EROFS;
				ret = jffs2_scan_dirty_space(c, jeb, padded);
				break;
			case JFFS2_FEATURE_INCOMPAT:
				printk(KERN_NOTICE "Incompatible feature node (0x%04x) found at offset 0x%08x\n", type, ofs);
				return -EINVAL;
			case JFFS2_FEATURE_RWCOMPAT_DELETE:
				ret = jffs2_scan_dirty_space(c, jeb, padded);
				break;
			default:
				// The node is not understood but must survive, so it is recorded as live space
				// that belongs to no inode.
				ret = !jffs2_prealloc_raw_node_refs(c, jeb, 1) &&
						      jffs2_link_node_ref(c, jeb, ofs | REF_PRISTINE, padded, nullptr)
					      ? 0
					      : -ENOMEM;
				break;
			}
		}
		if (ret)
			return ret;
		// Reached by the cases that dealt with the node as a whole, whether recorded or booked as
		// dirt. Those that moved ofs themselves have used continue.
		ofs += padded;
	}

	// Wasted bytes count as dirty until the block is filed.
	jeb->dirty_size += jeb->wasted_size;
	c->dirty_size += jeb->wasted_size;
	c->wasted_size -= jeb->wasted_size;
	// Cleared last, because the totals in c are adjusted by this value first. The block's counters
	// and the totals have to move together throughout this file.
	jeb->wasted_size = 0;
	u32 live = jeb->used_size + jeb->unchecked_size;
	if (live == PAD(c->cleanmarker_size) && c->cleanmarker_size && !jeb->dirty_size &&
	    jeb->first_node == jeb->last_node)
		*state = blk_state::cleanmarker;
	else if (c->sector_size - live <= JFFS2_MIN_NODE_HEADROOM && live) {
		// Free and dirty bytes together are at most JFFS2_MIN_NODE_HEADROOM here. The dirt moves
		// to the wasted count, so that this block does not add to the space reported as
		// reclaimable.
		jeb->wasted_size = jeb->dirty_size;
		c->wasted_size += jeb->dirty_size;
		c->dirty_size -= jeb->dirty_size;
		jeb->dirty_size = 0;
		*state = blk_state::clean;
	} else if (live)
		*state = blk_state::partdirty;
	else
		*state = blk_state::alldirty;
	return 0;
}

// 0, or -ENOMEM with the block on no list: the mount fails.
int file_dirty(jffs2_sb_info *c, jffs2_eraseblock *jeb)
{
	jffs2_counts_unshared(c);
	// Its remaining free space can no longer be used.
	if (jeb->free_size) {
		int ret = jffs2_scan_dirty_space(c, jeb, jeb->free_size);
		if (ret)
			return ret;
	}
	jeb->dirty_size += jeb->wasted_size;
	c->dirty_size += jeb->wasted_size;
	c->wasted_size -= jeb->wasted_size;
	jeb->wasted_size = 0;
	// Tested after the wasted bytes and the free rest were added. With 128 KiB blocks, 64 KiB of
	// dirt is enough for the very dirty list.
	list_add(&jeb->list, jeb->dirty_size >= c->sector_size / 2 ? &c->very_dirty_list : &c->dirty_list);
	return 0;
}

} // namespace

// Scans the blocks in order, files each on a list, and picks as nextblock the partly dirty one
// with the most free space. After an error the lists are incomplete, and the caller discards
// everything.
static int jffs2_scan_medium(jffs2_sb_info *c)
{
	jffs2_counts_unshared(c);
	u8 *buf = (u8 *)kmalloc(SCAN_BUF, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	u32 empty_blocks = 0, bad_blocks = 0;
	int ret = 0;
	u32 min_free = 136;
	// Write-buffered flash is written in whole pages, so nextblock has to offer more than one page
	// there.
	if (!(c->mtd->flags & MTD_BIT_WRITEABLE) && jffs2_is_writebuffered(c) && c->wbuf_pagesize > min_free)
		min_free = c->wbuf_pagesize;
	for (u32 i = 0; i < c->nr_blocks; i++) {
		jffs2_eraseblock *jeb = &c->blocks[i];
		scan_ctx s = {c, jeb, buf, 0, 0, 10};
		blk_state st;
		ret = scan_eraseblock(s, &st);
		if (ret)
			goto out;
		switch (st) {
		// All ones alone do not prove that an erase ran to its end, so the block is erased again
		// before use.
		case blk_state::empty:
			empty_blocks++;
			list_add(&jeb->list, &c->erase_pending_list);
			c->nr_erasing_blocks++;
			break;
		// An all-ones block also arrives here on a medium whose cleanmarker_size is 0, and counts
		// as free without a marker.
		case blk_state::cleanmarker:
			if (!jeb->dirty_size) {
				list_add(&jeb->list, &c->free_list);
				c->nr_free_blocks++;
			} else {
				list_add(&jeb->list, &c->erase_pending_list);
				c->nr_erasing_blocks++;
			}
			break;
		case blk_state::clean:
			list_add(&jeb->list, &c->clean_list);
			break;
		case blk_state::partdirty:
			// With free sizes of 4, 10 and 6 KiB in turn, the first block becomes nextblock, the
			// second displaces it and the third is filed as dirty. On a tie the earlier block
			// stays. The block chosen is on no list.
			if (jeb->free_size > min_free && (!c->nextblock || c->nextblock->free_size < jeb->free_size)) {
				if (c->nextblock)
					ret = file_dirty(c, c->nextblock);
				c->nextblock = jeb;
			} else {
				ret = file_dirty(c, jeb);
			}
			if (ret)
				goto out;
			break;
		case blk_state::alldirty:
			list_add(&jeb->list, &c->erase_pending_list);
			c->nr_erasing_blocks++;
			break;
		case blk_state::bad:
			list_add(&jeb->list, &c->bad_list);
			c->bad_size += c->sector_size;
			// free_size began as the size of the whole flash, so a bad block's share is taken out
			// here.
			c->free_size -= c->sector_size;
			bad_blocks++;
			break;
		}
	}
	// Done after the loop, because only now is nextblock settled.
	if (c->nextblock && c->nextblock->dirty_size) {
		c->nextblock->wasted_size += c->nextblock->dirty_size;
		c->wasted_size += c->nextblock->dirty_size;
		c->dirty_size -= c->nextblock->dirty_size;
		c->nextblock->dirty_size = 0;
	}
	// Writing goes on at a page boundary: the rest of a page partly
	// written before is dirt.
	if (c->nextblock && !(c->mtd->flags & MTD_BIT_WRITEABLE) && jffs2_is_writebuffered(c) &&
	    c->nextblock->free_size % c->wbuf_pagesize) {
		// With 2048-byte pages and 5000 bytes free, 904 are skipped and 4096 remain, exactly two
		// pages.
		u32 skip = c->nextblock->free_size % c->wbuf_pagesize;
		ret = jffs2_scan_dirty_space(c, c->nextblock, skip);
		if (ret)
			goto out;
		// Counted as wasted, as everything else in nextblock.
		c->nextblock->dirty_size -= skip;
		c->dirty_size -= skip;
		c->nextblock->wasted_size += skip;
		c->wasted_size += skip;
	}
	// A medium of bad blocks only has nothing to erase, and nothing to
	// mount either.
	if (c->nr_erasing_blocks || bad_blocks == c->nr_blocks) {
		// Without any live data, each block must be free, empty or bad; otherwise the flash may
		// hold something else. Of 64 blocks, 62 empty and 2 bad pass as a new file system, but 10
		// empty, 2 bad and 52 dirty ones give -EIO.
		if (!c->used_size && !c->unchecked_size &&
		    ((c->nr_free_blocks + empty_blocks + bad_blocks) != c->nr_blocks || bad_blocks == c->nr_blocks)) {
			printk(KERN_NOTICE "Cowardly refusing to erase blocks on filesystem with no valid JFFS2 nodes\n");
			printk(KERN_NOTICE "empty_blocks %d, bad_blocks %d, c->nr_blocks %d\n", empty_blocks, bad_blocks,
			       c->nr_blocks);
			ret = -EIO;
		} else {
			jffs2_mark_sb_dirty(c);
		}
	}
out:
	kfree(buf);
	return ret;
}

// Removing an unlinked inode: its nodes go, and the names it held drop the
// links of their targets; targets left unlinked go the same way.
static void remove_unlinked(jffs2_sb_info *c, jffs2_inode_cache *ic, jffs2_full_dirent **dead)
{
	// Nodes the scan already found superseded are obsolete but still on
	// the chain: they only come off it.
	while (ic->nodes) {
		// Either call has to take the first node off the chain, or the loop would not end.
		if (ref_obsolete(ic->nodes))
			jffs2_unlink_ref_from_ino(ic->nodes);
		else
			jffs2_mark_node_obsolete(c, ic->nodes);
	}
	jffs2_full_dirent *fd = ic->scan_dents;
	// Detached first, because an inode can come by twice: once in the walk over the buckets and
	// once through the dead list. The second visit then finds no names and lowers no link a second
	// time.
	ic->scan_dents = nullptr;
	while (fd) {
		jffs2_full_dirent *next = fd->next;
		jffs2_inode_cache *child = fd->ino ? jffs2_get_ino_cache_unshared(c, fd->ino) : nullptr;
		if (!child || !child->pino_nlink) {
			kfree(fd);
		} else {
			// Type 4 is a directory, whose pino_nlink holds the parent's number instead of a
			// count, so it is cleared and not decremented.
			if (fd->type == 4)
				child->pino_nlink = 0;
			else
				child->pino_nlink--;
			if (!child->pino_nlink) {
				// The record of the name doubles as the work-list entry for its target. Deep trees
				// are thus taken apart without recursion and without allocating memory.
				fd->next = *dead;
				*dead = fd;
			} else {
				kfree(fd);
			}
		}
		fd = next;
	}
}

// Works in three passes, and their order matters. Links must be counted over every directory
// before any inode can be called unlinked, and the names are needed until the removals are
// finished.
static void jffs2_build_filesystem(jffs2_sb_info *c)
{
	for (int i = 0; i < INOCACHE_HASHSIZE; i++)
		for (jffs2_inode_cache *ic = jffs2_inocache_bucket_unshared(c, i); ic; ic = ic->next)
			for (jffs2_full_dirent *fd = ic->scan_dents; fd; fd = fd->next) {
				if (!fd->ino)
					continue;
				jffs2_inode_cache *child = jffs2_get_ino_cache_unshared(c, fd->ino);
				if (!child) {
					// No valid node of the target was found, so the name leads nowhere and its
					// node is given up.
					jffs2_mark_node_obsolete(c, fd->raw);
					continue;
				}
				if (fd->type == 4) {
					if (child->pino_nlink) {
						JFFS2_ERROR("child dir \"%s\" (ino #%u) of dir ino #%u appears to be a hard link\n",
							    fd->name, fd->ino, ic->ino);
						continue;
					}
					// For a directory, the field stores its parent: a directory named in inode 7
					// gets 7. For other types it counts names, so a file with two names gets 2.
					child->pino_nlink = ic->ino;
				} else {
					child->pino_nlink++;
				}
			}
	jffs2_full_dirent *dead = nullptr;
	for (int i = 0; i < INOCACHE_HASHSIZE; i++)
		for (jffs2_inode_cache *ic = jffs2_inocache_bucket_unshared(c, i); ic; ic = ic->next)
			if (!ic->pino_nlink)
				remove_unlinked(c, ic, &dead);
	while (dead) {
		jffs2_full_dirent *fd = dead;
		// The head is advanced before the call below, since remove_unlinked() pushes new entries
		// onto the same list.
		dead = fd->next;
		jffs2_inode_cache *ic = jffs2_get_ino_cache_unshared(c, fd->ino);
		if (ic)
			remove_unlinked(c, ic, &dead);
		kfree(fd);
	}
	for (int i = 0; i < INOCACHE_HASHSIZE; i++)
		for (jffs2_inode_cache *ic = jffs2_inocache_bucket_unshared(c, i), *next; ic; ic = next) {
			// Fetched early, because the release at the end of the round may free ic.
			next = ic->next;
			jffs2_free_full_dirent_list(ic->scan_dents);
			ic->scan_dents = nullptr;
			// Nodes the scan found superseded leave the chains now, while
			// nothing else runs: once mounted, a chain holds live nodes
			// only, and an erase frees no record a reader may be walking.
			for (jffs2_raw_node_ref **p = &ic->nodes; *p;) {
				// p is the link that leads to r, either the chain's head or the previous node's
				// field, so removal needs no special case for the first node.
				jffs2_raw_node_ref *r = *p;
				if (ref_obsolete(r)) {
					*p = r->next_in_ino;
					r->ic = nullptr;
					r->next_in_ino = nullptr;
				} else {
					p = &r->next_in_ino;
				}
			}
			// An inode removed above keeps no cache once its nodes are off
			// its chain.
			jffs2_release_ino_cache(c, ic, true);
		}
}

// Wear levelling: start each list at a pseudo-random entry.
static void rotate_list(list_head *head, u32 count)
{
	if (list_empty(head) || !count)
		return;
	// Each step moves the first entry to the end: a, b, c, d with a count of 2 becomes c, d, a, b.
	while (count--) {
		list_head *first = head->next;
		list_del(first);
		list_add_tail(first, head);
	}
}

static u32 list_len(list_head *head)
{
	u32 n = 0;
	for (list_head *p = head->next; p != head; p = p->next)
		n++;
	return n;
}

// Expects flash_size, sector_size and mtd to be set. On success c owns the block array until
// jffs2_free_mount(); on failure everything built here is released and c->blocks is null.
extern "C" int jffs2_do_mount_fs(jffs2_sb_info *c)
{
	jffs2_counts_unshared(c);
	c->free_size = c->flash_size;
	c->nr_blocks = c->flash_size / c->sector_size;
	size_t size = sizeof(jffs2_eraseblock) * c->nr_blocks;
	// The same size test decides between vfree() and kfree() below and in jffs2_free_mount(), so
	// the limit has to be changed in all three places together.
	c->blocks = (jffs2_eraseblock *)(size > 128 * 1024 ? vmalloc(size) : kmalloc(size, GFP_KERNEL));
	if (!c->blocks)
		return -ENOMEM;
	memset(c->blocks, 0, size);
	for (u32 i = 0; i < c->nr_blocks; i++) {
		INIT_LIST_HEAD(&c->blocks[i].list);
		c->blocks[i].offset = i * c->sector_size;
		c->blocks[i].free_size = c->sector_size;
	}
	list_head *lists[] = {&c->clean_list, &c->very_dirty_list, &c->dirty_list, &c->erasable_list,
			      &c->erasable_pending_wbuf_list, &c->erasing_list, &c->erase_checking_list,
			      &c->erase_pending_list, &c->erase_complete_list, &c->free_list, &c->bad_list,
			      &c->bad_used_list};
	for (list_head *l : lists)
		INIT_LIST_HEAD(l);
	jffs2_highest_ino_unshared(c) = 1;
	c->flags |= JFFS2_SB_FLAG_SCANNING;
	int ret = jffs2_scan_medium(c);
	c->flags &= ~JFFS2_SB_FLAG_SCANNING;
	if (ret) {
		// The block array goes last, since the node records hang off its entries.
		jffs2_free_ino_caches(c);
		jffs2_free_raw_node_refs(c);
		if (size > 128 * 1024)
			vfree(c->blocks);
		else
			kfree(c->blocks);
		c->blocks = nullptr;
		// These three codes tell the caller something specific. Any other failure is reported as
		// -EIO.
		return ret == -EROFS || ret == -EINVAL || ret == -ENOMEM ? ret : -EIO;
	}
	c->flags |= JFFS2_SB_FLAG_BUILDING;
	jffs2_build_filesystem(c);
	c->flags &= ~JFFS2_SB_FLAG_BUILDING;
	// The ?: 1 avoids a division by zero for an empty list. A seed of 1003 with 10 entries moves
	// the first 3 to the end.
	rotate_list(&c->clean_list, c->pseudo_random % (list_len(&c->clean_list) ?: 1));
	rotate_list(&c->very_dirty_list, c->pseudo_random % (list_len(&c->very_dirty_list) ?: 1));
	rotate_list(&c->dirty_list, c->pseudo_random % (list_len(&c->dirty_list) ?: 1));
	rotate_list(&c->erasable_list, c->pseudo_random % (list_len(&c->erasable_list) ?: 1));
	// The scan raised this counter with each block it put on the list, so it serves as the length.
	if (c->nr_erasing_blocks)
		rotate_list(&c->erase_pending_list, c->pseudo_random % c->nr_erasing_blocks);
	if (c->nr_free_blocks)
		rotate_list(&c->free_list, c->pseudo_random % c->nr_free_blocks);

	c->resv_blocks_deletion = 2;
	// Two percent of the flash plus 100 bytes per block, rounded up to whole blocks. For 16 MiB in
	// 128 KiB blocks that is 335544 + 12800 bytes, or 3 blocks, giving a write reserve of 5 and a
	// collection trigger of 6.
	u32 s = c->flash_size / 50 + c->nr_blocks * 100 + c->sector_size - 1;
	c->resv_blocks_write = (u8)(2 + s / c->sector_size);
	c->resv_blocks_gctrigger = (u8)(c->resv_blocks_write + 1);
	c->resv_blocks_gcmerge = 3;
	c->resv_blocks_gcbad = 0;
	c->vdirty_blocks_gctrigger = c->resv_blocks_gctrigger;
	if (c->mtd->flags & MTD_BIT_WRITEABLE)
		c->vdirty_blocks_gctrigger = (u8)(c->vdirty_blocks_gctrigger * 10);
	c->nospc_dirty_size = c->sector_size + c->flash_size / 100;
	return 0;
}

// Undoes a successful jffs2_do_mount_fs(), in the same order as its failure path. It needs
// nr_blocks unchanged to choose the matching free function.
extern "C" void jffs2_free_mount(jffs2_sb_info *c)
{
	jffs2_counts_unshared(c);
	jffs2_free_ino_caches(c);
	jffs2_free_raw_node_refs(c);
	if (sizeof(jffs2_eraseblock) * c->nr_blocks > 128 * 1024)
		vfree(c->blocks);
	else
		kfree(c->blocks);
	c->blocks = nullptr;
}
