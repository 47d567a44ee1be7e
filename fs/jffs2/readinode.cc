// JFFS2 inode reading: the state of an inode is the result of all its
// nodes. Nodes that fail their CRCs are dropped; overlapping data is
// resolved by version; the newest inode node gives the attributes.
#include "fs/jffs2/nodelist.h"
#include "vorix/errno.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

namespace {

// Turns an inode's chain of flash nodes into in-memory state: a fragment list, directory entries,
// a metadata node and a link target. Both jffs2_do_read_inode and jffs2_do_crccheck_inode go
// through read_inode_internal, which scans the node headers, sorts the inode nodes by version,
// replays them into the fragment list and then picks the attributes. Payload checks wait until
// replay, so accounting moves from unchecked to used node by node. The state in the inode cache
// tells concurrent users who owns the inode, and jffs2_do_clear_inode undoes what a read built.
// File data is fetched later from the fragment list by jffs2_read_inode_range, which checks the
// CRCs again.
struct tmp_dnode {
	jffs2_raw_node_ref *ref;
	u32 version, ofs, dsize, csize, data_crc, isize;
	u8 compr;
	bool bad; /* failed its data check, already obsolete */
};

// Moves a checked node's space from unchecked to used.
void mark_checked(jffs2_sb_info *c, jffs2_raw_node_ref *ref, int state)
{
	// Makes repeat calls harmless: without this test a node already counted as used would have its
	// length moved a second time.
	if (ref_flags(ref) != REF_UNCHECKED)
		return;
	jffs2_eraseblock *jeb = block_of(c, ref_offset(ref));
	// The per-block and the file system totals change under one lock, so their sums stay in step.
	// A node of 100 bytes takes 100 from both unchecked counts and adds 100 to both used counts.
	spin_lock(&c->erase_completion_lock);
	jeb->unchecked_size -= ref->__totlen;
	c->unchecked_size -= ref->__totlen;
	jeb->used_size += ref->__totlen;
	c->used_size += ref->__totlen;
	// The state shares a word with the flash offset, so the old state bits are stripped by
	// ref_offset before the new ones go in.
	ref->flash_offset = ref_offset(ref) | state;
	spin_unlock(&c->erase_completion_lock);
}

// Success means the buffer is full: a short read that the flash layer reports without an error
// becomes -EIO, so callers test one value.
int read_exact(jffs2_sb_info *c, u32 ofs, u32 len, void *buf)
{
	size_t retlen;
	int ret = jffs2_flash_read(c, ofs, len, &retlen, (u8 *)buf);
	if (ret) {
		JFFS2_ERROR("can not read %d bytes from 0x%08x, error code: %d.\n", (int)len, ofs, ret);
		return ret;
	}
	if (retlen != len) {
		JFFS2_ERROR("short read at %#08x: %zu instead of %d.\n", ofs, retlen, (int)len);
		return -EIO;
	}
	return 0;
}

// 0: good, 1: bad (marked obsolete), <0: read error.
int check_tn_node(jffs2_sb_info *c, tmp_dnode *tn)
{
	// A state other than unchecked means the payload was verified before, or that there was none
	// to verify, so flash is not read again.
	if (ref_flags(tn->ref) != REF_UNCHECKED)
		return 0;
	// With no payload the computed CRC stays 0, and the node passes only if its stored data CRC is
	// 0 too.
	u32 crc = 0;
	if (tn->csize) {
		u8 *buf = (u8 *)kmalloc(tn->csize, GFP_KERNEL);
		if (!buf)
			return -ENOMEM;
		int ret = read_exact(c, ref_offset(tn->ref) + sizeof(jffs2_raw_inode), tn->csize, buf);
		if (ret) {
			kfree(buf);
			JFFS2_ERROR("check_node_data() returned error: %d.\n", ret);
			return ret;
		}
		crc = jffs2_crc(buf, tn->csize);
		kfree(buf);
	}
	if (crc != tn->data_crc) {
		JFFS2_NOTICE("wrong data CRC in data node at 0x%08x: read %#08x, calculated %#08x.\n",
			     ref_offset(tn->ref), tn->data_crc, crc);
		jffs2_mark_node_obsolete(c, tn->ref);
		return 1;
	}
	mark_checked(c, tn->ref, REF_PRISTINE);
	return 0;
}

// An unchecked node that a newer good one covers whole would only be
// dropped as that one goes in: the newer one is checked first, and the
// older data is never read. 1: tns[i] is superseded (and now obsolete),
// 0: it is not, <0: a read error.
int superseded(jffs2_sb_info *c, tmp_dnode *tns, u32 i, u32 ntn)
{
	// Relies on tns being sorted by version, so entries after i are the newer ones. A candidate
	// must cover the range completely: for a node at 4096 with 1000 bytes, one at 4096 with 4096
	// bytes will do, one at 4200 will not. The sums are 64-bit so that ranges near the top of the
	// 32-bit offsets do not wrap.
	tmp_dnode *tn = &tns[i];
	if (ref_flags(tn->ref) != REF_UNCHECKED)
		return 0;
	for (u32 j = i + 1; j < ntn; j++) {
		tmp_dnode *o = &tns[j];
		if (o->bad || !o->dsize || o->ofs > tn->ofs ||
		    (u64)o->ofs + o->dsize < (u64)tn->ofs + tn->dsize)
			continue;
		int ret = check_tn_node(c, o);
		if (ret < 0)
			return ret;
		if (ret > 0) {
			// Its node is already obsolete, so the replay must skip this entry when it gets there.
			// The search goes on, as another newer node may still cover the range.
			o->bad = true;
			continue;
		}
		jffs2_mark_node_obsolete(c, tn->ref);
		return 1;
	}
	return 0;
}

} // namespace

// A link target or a device number is the data of the inode's one node: it
// describes the inode, not a range of a file, so it becomes the metadata
// node. Anything else is a damaged inode.
static int take_special_node(jffs2_inode_info *f, u32 mode) __requires(f->sem)
{
	u32 ino = f->inocache->ino;
	if (f->metadata) {
		JFFS2_ERROR("Argh. Special inode #%u with mode 0%o had metadata node\n", ino, mode);
		return -EIO;
	}
	if (!f->fragtree) {
		JFFS2_ERROR("Argh. Special inode #%u with mode 0%o has no fragments\n", ino, mode);
		return -EIO;
	}
	// The data of a special inode must sit in a single fragment; a second one means that more than
	// one piece of data survived the replay.
	if (f->fragtree->next) {
		JFFS2_ERROR("Argh. Special inode #%u with mode 0x%x had more than one node\n", ino, mode);
		return -EIO;
	}
	// Ownership moves from the fragment to f->metadata. The fragment count drops to zero and the
	// fragment itself is freed, so jffs2_do_clear_inode frees the node once, through the metadata
	// pointer.
	f->metadata = f->fragtree->node;
	f->metadata->frags = 0;
	kfree(f->fragtree);
	f->fragtree = nullptr;
	return 0;
}

// Works in two passes. The first reads headers, builds the dirent list and collects inode nodes in
// tns; the second replays tns in version order. The cache state is changed only if it is
// INO_STATE_READING on the paths that return directly, so a cache being checked stays in the
// checker's hands.
static int read_inode_internal(jffs2_sb_info *c, jffs2_inode_info *f, jffs2_raw_inode *latest_node) __requires(f->sem)
{
	jffs2_inode_cache *ic = f->inocache;
	u32 n = 0;
	for (jffs2_raw_node_ref *r = ic->nodes; r; r = r->next_in_ino)
		n++;
	// The chain length bounds the entries, since a node adds at most one. An empty chain still
	// gets one entry, so a null result can only mean lack of memory.
	tmp_dnode *tns = (tmp_dnode *)kcalloc(n ? n : 1, sizeof(tmp_dnode), GFP_KERNEL);
	if (!tns) {
		// A reader that gave up holds the cache no more.
		if (ic->state == INO_STATE_READING)
			jffs2_set_inocache_state(c, ic, INO_STATE_CHECKEDABSENT);
		return -ENOMEM;
	}
	u32 ntn = 0, mctime = 0, mctime_ver = 0;
	jffs2_full_dirent *dents = nullptr;
	int ret = 0;
	jffs2_raw_node_ref *next;
	for (jffs2_raw_node_ref *r = ic->nodes; r; r = next) {
		// Saved first, so the walk does not go back to r after the body has marked it obsolete.
		next = r->next_in_ino;
		if (ref_obsolete(r))
			continue;
		union {
			jffs2_unknown_node u;
			jffs2_raw_inode i;
			jffs2_raw_dirent d;
		} node;
		// Reads enough for the larger header but not past the end of a short node. The type is not
		// known yet, so the cases below must compare want with their own header size.
		u32 want = r->__totlen < sizeof(jffs2_raw_inode) ? r->__totlen : sizeof(jffs2_raw_inode);
		ret = read_exact(c, ref_offset(r), want, &node);
		if (ret)
			goto fail;
		if (jffs2_hdr_crc(&node.u) != node.u.hdr_crc) {
			JFFS2_NOTICE("Node header CRC failed at %#08x. {%04x,%04x,%08x,%08x}\n", ref_offset(r),
				     node.u.magic, node.u.nodetype, node.u.totlen, node.u.hdr_crc);
			jffs2_mark_node_obsolete(c, r);
			continue;
		}
		if (node.u.magic != JFFS2_MAGIC_BITMASK) {
			JFFS2_NOTICE("Wrong magic bitmask 0x%04x in node header at %#08x.\n", node.u.magic, ref_offset(r));
			jffs2_mark_node_obsolete(c, r);
			continue;
		}
		// Setting the accurate bit lets a type match its case whether or not flash still has that
		// bit set.
		switch (node.u.nodetype | JFFS2_NODE_ACCURATE) {
		case JFFS2_NODETYPE_DIRENT: {
			jffs2_raw_dirent *rd = &node.d;
			u32 crc = jffs2_crc(rd, 32);
			if (want < sizeof(*rd) || crc != rd->node_crc) {
				JFFS2_NOTICE("header CRC failed on dirent node at %#08x: read %#08x, calculated %#08x\n",
					     ref_offset(r), rd->node_crc, crc);
				jffs2_mark_node_obsolete(c, r);
				continue;
			}
			// Both sides are rounded, so padding after the name does not count as a mismatch. This
			// also ties nsize to the node's length before the name is read.
			if (PAD(sizeof(*rd) + rd->nsize) != PAD(rd->totlen)) {
				JFFS2_ERROR("illegal nsize in node at %#08x: nsize %#02x, totlen %#04x\n", ref_offset(r),
					    rd->nsize, rd->totlen);
				jffs2_mark_node_obsolete(c, r);
				continue;
			}
			// A dirent with inode number zero records that a name was removed; it is kept as
			// normal, not pristine.
			mark_checked(c, r, rd->ino ? REF_PRISTINE : REF_NORMAL);
			jffs2_full_dirent *fd = jffs2_alloc_full_dirent(rd->nsize + 1);
			if (!fd) {
				ret = -ENOMEM;
				goto fail;
			}
			// Part of the name may have come in with the header. With a 40-byte dirent header and
			// a 68-byte read, 28 bytes are at hand, and a 50-byte name needs a second read of 22.
			u32 have = want - sizeof(*rd);
			if (have > rd->nsize)
				have = rd->nsize;
			memcpy(fd->name, rd->name, have);
			if (have < rd->nsize) {
				ret = read_exact(c, ref_offset(r) + sizeof(*rd) + have, rd->nsize - have, fd->name + have);
				if (ret) {
					JFFS2_ERROR("read remainder of name: error %d\n", ret);
					kfree(fd);
					ret = -EIO;
					goto fail;
				}
			}
			fd->name[rd->nsize] = 0;
			// A zero byte cuts the name, as the scan did.
			fd->nsize = (unsigned char)strlen((const char *)fd->name);
			fd->raw = r;
			fd->version = rd->version;
			fd->ino = rd->ino;
			fd->type = rd->type;
			// Must follow the length fix above: the hash covers the name as cut, not the length
			// stored on flash.
			fd->nhash = full_name_hash(fd->name, fd->nsize);
			if (rd->version > f->highest_version)
				f->highest_version = rd->version;
			// Remembers the time from the newest dirent that carries one, together with its
			// version, to be weighed against the inode node's own times at the end.
			if (rd->mctime && rd->version > mctime_ver) {
				mctime = rd->mctime;
				mctime_ver = rd->version;
			}
			// From here the entry belongs to the local list, which the fail path frees.
			jffs2_add_fd_to_list(c, fd, &dents);
			break;
		}
		case JFFS2_NODETYPE_INODE: {
			jffs2_raw_inode *ri = &node.i;
			u32 crc = jffs2_crc(ri, 60);
			if (want < sizeof(*ri) || crc != ri->node_crc) {
				JFFS2_NOTICE("node CRC failed on dnode at %#08x: read %#08x, calculated %#08x\n", ref_offset(r),
					     ri->node_crc, crc);
				jffs2_mark_node_obsolete(c, r);
				continue;
			}
			// Rejects sizes that contradict each other while the node is still unchecked.
			// Compressed or plain data must stay within one page: with 4096-byte pages, offset
			// 4000 and dsize 200 reach 4200 and are refused. A hole has no payload to unpack and
			// may span pages.
			if (ref_flags(r) == REF_UNCHECKED &&
			    (ri->offset > ri->isize || PAD(sizeof(*ri) + ri->csize) != PAD(ri->totlen) ||
			     (ri->compr != JFFS2_COMPR_ZERO &&
			      (ri->dsize > JFFS2_PAGE || ri->offset % JFFS2_PAGE + ri->dsize > JFFS2_PAGE)))) {
				JFFS2_WARNING("inode node header CRC is corrupted at %#08x\n", ref_offset(r));
				jffs2_mark_node_obsolete(c, r);
				continue;
			}
			// With no payload the header CRC is the whole check, so the node counts as used now.
			// Nodes with a payload stay unchecked until the replay reaches them.
			if (!ri->csize)
				mark_checked(c, r, REF_NORMAL);
			tmp_dnode *tn = &tns[ntn++];
			tn->ref = r;
			tn->version = ri->version;
			tn->ofs = ri->offset;
			tn->dsize = ri->dsize;
			tn->csize = ri->csize;
			tn->data_crc = ri->data_crc;
			tn->isize = ri->isize;
			tn->compr = ri->compr;
			// Old writers swapped the sizes of a hole.
			if (ri->compr == JFFS2_COMPR_ZERO && !ri->dsize && ri->csize) {
				tn->dsize = ri->csize;
				tn->csize = 0;
			}
			// Raised before the payload is checked, so a node whose data later proves bad still
			// counts towards the highest version.
			if (ri->version > f->highest_version)
				f->highest_version = ri->version;
			break;
		}
		default:
			// The payload of an unknown type cannot be checked here, so such a node is not left in
			// the unchecked state.
			if (ref_flags(r) == REF_UNCHECKED) {
				JFFS2_ERROR("REF_UNCHECKED but unknown node at %#08x\n", ref_offset(r));
				jffs2_mark_node_obsolete(c, r);
				continue;
			}
			// The compatibility bits say what to do with a type this code does not know: the copy
			// and read-only classes are left in place, the delete and incompatible classes are
			// made obsolete.
			switch (node.u.nodetype & JFFS2_COMPAT_MASK) {
			case JFFS2_FEATURE_RWCOMPAT_DELETE:
				JFFS2_NOTICE("unknown RWCOMPAT_DELETE nodetype %#04X at %#08x\n", node.u.nodetype,
					     ref_offset(r));
				jffs2_mark_node_obsolete(c, r);
				break;
			case JFFS2_FEATURE_RWCOMPAT_COPY:
				JFFS2_NOTICE("unknown RWCOMPAT_COPY nodetype %#04X at %#08x\n", node.u.nodetype,
					     ref_offset(r));
				break;
			case JFFS2_FEATURE_ROCOMPAT:
				JFFS2_ERROR("unknown ROCOMPAT nodetype %#04X at %#08x\n", node.u.nodetype, ref_offset(r));
				break;
			default:
				JFFS2_ERROR("unknown INCOMPAT nodetype %#04X at %#08x\n", node.u.nodetype, ref_offset(r));
				jffs2_mark_node_obsolete(c, r);
				break;
			}
		}
	}

	if (!ntn && !dents && ic->ino != 1)
		JFFS2_WARNING("Eep. No valid nodes for ino #%u.\n", ic->ino);
	{
		// Replay in version order: newer data covers older.
		for (u32 i = 1; i < ntn; i++)
			for (u32 j = i; j > 0 && tns[j - 1].version > tns[j].version; j--) {
				tmp_dnode t = tns[j];
				tns[j] = tns[j - 1];
				tns[j - 1] = t;
			}
		tmp_dnode *latest = nullptr, *meta = nullptr;
		// Example: version 1 writes bytes 0 to 4096, version 2 sets the size to 0, version 3
		// writes at 8192. Applying version 2 cuts the first data away, so the start of the file
		// reads as zeros rather than as old content.
		for (u32 i = 0; i < ntn; i++) {
			tmp_dnode *tn = &tns[i];
			// Each node holds the size at its version: older data past it
			// was cut off then, even where flash still holds it (no medium
			// but bit-writeable NOR gets its obsolete nodes marked in place).
			if (i && jffs2_frag_end(f) > tn->isize)
				(void)jffs2_truncate_fragtree(c, f, tn->isize);
			// A node without data carries attributes alone. A newer one replaces the one before
			// it, so at most one is still held when the loop ends.
			if (!tn->dsize) {
				if (meta)
					jffs2_mark_node_obsolete(c, meta->ref);
				meta = tn;
				latest = tn;
				continue;
			}
			if (tn->bad)
				continue;
			// Asked before the node's own check, to spare reading data that a newer good node
			// replaces. Both calls give 1 for a node that is now obsolete, which is skipped and is
			// not an error.
			ret = superseded(c, tns, i, ntn);
			if (!ret)
				ret = check_tn_node(c, tn);
			if (ret < 0)
				goto fail;
			if (ret > 0) {
				ret = 0;
				continue;
			}
			jffs2_full_dnode *fn = (jffs2_full_dnode *)kzalloc(sizeof(*fn), GFP_KERNEL);
			if (!fn) {
				ret = -ENOMEM;
				goto fail;
			}
			fn->raw = tn->ref;
			fn->ofs = tn->ofs;
			fn->size = tn->dsize;
			ret = jffs2_add_full_dnode_to_inode(c, f, fn);
			if (ret) {
				JFFS2_ERROR("Add node to tree failed %d\n", ret);
				kfree(fn);
				goto fail;
			}
			// A node left without fragments is not reachable from the list, so it is freed here.
			// The latest pointer refers to the tns entry, not to fn, and stays valid.
			if (!fn->frags)
				kfree(fn);
			latest = tn;
		}
		if (meta) {
			// The attribute node is kept only if no good data node came after it, since a data
			// node's header holds attributes too. With attributes at version 4 and good data at 5,
			// version 4 goes; if 5 fails its check, 4 stays.
			if (meta == latest) {
				f->metadata = (jffs2_full_dnode *)kzalloc(sizeof(jffs2_full_dnode), GFP_KERNEL);
				if (!f->metadata) {
					ret = -ENOMEM;
					goto fail;
				}
				f->metadata->raw = meta->ref;
			} else {
				jffs2_mark_node_obsolete(c, meta->ref);
			}
		}
		// The list changes owner here and the local pointer is cleared. Later errors leave through
		// fail_clear, where jffs2_do_clear_inode frees the entries through f.
		f->dents = dents;
		dents = nullptr;

		if (!latest) {
			// The root of a new file system has no node yet.
			if (ic->ino != 1) {
				JFFS2_WARNING("no data nodes found for ino #%u\n", ic->ino);
				if (!f->dents) {
					kfree(tns);
					if (ic->state == INO_STATE_READING)
						ic->state = INO_STATE_CHECKEDABSENT;
					return -EIO;
				}
				JFFS2_NOTICE("but it has children so we fake some modes for it\n");
			}
			memset(latest_node, 0, sizeof(*latest_node));
			latest_node->mode = 0x41ed;
			kfree(tns);
			if (ic->state == INO_STATE_READING)
				ic->state = INO_STATE_PRESENT;
			return 0;
		}
		{
			size_t retlen = 0;
			// The tns entry kept just a few fields, so the full header is read again for the
			// caller, and its CRC is tested again below.
			ret = jffs2_flash_read(c, ref_offset(latest->ref), sizeof(*latest_node), &retlen, (u8 *)latest_node);
			if (ret || retlen != sizeof(*latest_node)) {
				JFFS2_ERROR("failed to read from flash: error %d, %zd of %zd bytes read\n", ret, retlen,
					    sizeof(*latest_node));
				if (!ret)
					ret = -EIO;
				goto fail_clear;
			}
		}
		if (jffs2_crc(latest_node, 60) != latest_node->node_crc) {
			JFFS2_ERROR("CRC failed for read_inode of inode %u at physical location 0x%x\n", ic->ino,
				    ref_offset(latest->ref));
			ret = -EIO;
			goto fail_clear;
		}
		switch (latest_node->mode & 0170000) {
		case 0040000:
			// Adding or removing a name writes a dirent and need not write an inode node. With the
			// inode node at version 7 and a dirent at 9, the directory takes its times from the
			// dirent.
			if (mctime_ver > latest_node->version)
				latest_node->ctime = latest_node->mtime = mctime;
			break;
		case 0100000: {
			// The fragment list decides the final size: if the node claims 8192 but the call
			// returns 5000, the inode is reported as 5000 bytes long.
			u32 sz = jffs2_truncate_fragtree(c, f, latest_node->isize);
			if (sz != latest_node->isize) {
				JFFS2_WARNING("Truncating ino #%u to %d bytes failed because it only had %d bytes to start with!\n",
					      ic->ino, latest_node->isize, sz);
				latest_node->isize = sz;
			}
			break;
		}
		case 0020000:
		case 0060000:
			ret = take_special_node(f, latest_node->mode);
			if (ret)
				goto fail_clear;
			break;
		case 0120000: {
			if (!latest_node->isize)
				latest_node->isize = latest_node->dsize;
			u32 len = latest_node->csize;
			// Bounds the length taken from flash before it sizes an allocation.
			if (len > 4096) {
				ret = -EIO;
				goto fail_clear;
			}
			// Stored in f at once, so a failed read below is cleaned up by jffs2_do_clear_inode.
			// The extra byte holds the terminating zero.
			f->target = (unsigned char *)kmalloc(len + 1, GFP_KERNEL);
			if (!f->target) {
				JFFS2_ERROR("can't allocate %d bytes of memory for the symlink target path cache\n", len + 1);
				ret = -ENOMEM;
				goto fail_clear;
			}
			ret = read_exact(c, ref_offset(latest->ref) + sizeof(*latest_node), len, f->target);
			if (ret)
				goto fail_clear;
			f->target[len] = 0;
			ret = take_special_node(f, latest_node->mode);
			if (ret)
				goto fail_clear;
			break;
		}
		}
		kfree(tns);
		if (ic->state == INO_STATE_READING)
			ic->state = INO_STATE_PRESENT;
		return 0;
	}
fail_clear:
	kfree(tns);
	// Leaves the cache checked-absent (or frees it), as at any release.
	jffs2_do_clear_inode(c, f);
	return ret;
// Used while the dirents are still in the local list, which jffs2_do_clear_inode cannot see and
// which must be freed separately.
fail:
	JFFS2_ERROR("cannot read nodes for ino %u, returned error is %d\n", ic->ino, ret);
	jffs2_free_full_dirent_list(dents);
	kfree(tns);
	jffs2_do_clear_inode(c, f);
	return ret;
}

// Claims the inode by moving its cache to INO_STATE_READING under inocache_lock, then builds f
// from flash. On success f->inocache stays set; on failure it is null.
extern "C" int jffs2_do_read_inode(jffs2_sb_info *c, jffs2_inode_info *f, u32 ino, jffs2_raw_inode *latest_node)
{
	spin_lock(&c->inocache_lock);
	f->inocache = jffs2_get_ino_cache(c, ino);
	// The collector has the inode's nodes in hand: wait until it is done.
	while (f->inocache && (f->inocache->state == INO_STATE_CHECKING || f->inocache->state == INO_STATE_GC)) {
		int st = f->inocache->state;
		spin_unlock(&c->inocache_lock);
		jffs2_wait_inocache_change(c, ino, st);
		spin_lock(&c->inocache_lock);
		// Looked up afresh because the lock was dropped during the wait, so the earlier pointer
		// may no longer be valid.
		f->inocache = jffs2_get_ino_cache(c, ino);
	}
	if (f->inocache) {
		int st = f->inocache->state;
		// These two states mean that nobody holds the inode in memory. Testing and setting under
		// the same lock keeps two readers from both claiming it.
		if (st == INO_STATE_UNCHECKED || st == INO_STATE_CHECKEDABSENT) {
			f->inocache->state = INO_STATE_READING;
		} else {
			JFFS2_ERROR("Eep. Trying to read_inode #%u when it's already in state %d!\n", ino, st);
			f->inocache = nullptr;
		}
	}
	spin_unlock(&c->inocache_lock);
	if (!f->inocache && ino == 1) {
		f->inocache = (jffs2_inode_cache *)kzalloc(sizeof(jffs2_inode_cache), GFP_KERNEL);
		if (!f->inocache) {
			JFFS2_ERROR("cannot allocate inocache for root inode\n");
			return -ENOMEM;
		}
		f->inocache->ino = 1;
		// A count of zero would make jffs2_do_clear_inode treat the root as deleted and mark its
		// nodes obsolete.
		f->inocache->pino_nlink = 1;
		f->inocache->state = INO_STATE_READING;
		jffs2_add_ino_cache(c, f->inocache);
	}
	if (!f->inocache) {
		JFFS2_ERROR("requestied to read an nonexistent ino %u\n", ino);
		return -ENOENT;
	}
	int ret = read_inode_internal(c, f, latest_node);
	// A failed read leaves the cache to others (checked-absent, or freed):
	// the failed inode's release must not reach it.
	if (ret)
		f->inocache = nullptr;
	return ret;
}

// Checks an inode by reading it in full into a temporary jffs2_inode_info and throwing the result
// away; what remains is the updated node states and accounting.
extern "C" int jffs2_do_crccheck_inode(jffs2_sb_info *c, jffs2_inode_cache *ic)
{
	jffs2_inode_info *f = (jffs2_inode_info *)kzalloc(sizeof(*f), GFP_KERNEL);
	if (!f)
		return -ENOMEM;
	jffs2_raw_inode n;
	mutex_init(&f->sem);
	mutex_lock(&f->sem);
	f->inocache = ic;
	int ret = read_inode_internal(c, f, &n);
	// Only success leaves state behind in f: the error paths have either cleared it already or
	// stopped before building it.
	if (!ret)
		jffs2_do_clear_inode(c, f);
	mutex_unlock(&f->sem);
	kfree(f);
	return ret;
}

// Frees what f holds and, when the link count is zero, marks the nodes behind it obsolete as well.
// A cache in the checking state is neither moved to another state nor settled here, since the
// checker still uses it.
extern "C" void jffs2_do_clear_inode(jffs2_sb_info *c, jffs2_inode_info *f)
{
	bool deleted = f->inocache && !f->inocache->pino_nlink;
	// Sampled before the state is set to INO_STATE_CLEARING, because it is needed again at the
	// end.
	bool checking = f->inocache && f->inocache->state == INO_STATE_CHECKING;
	if (f->inocache && !checking)
		jffs2_set_inocache_state(c, f->inocache, INO_STATE_CLEARING);
	if (f->metadata) {
		if (deleted)
			jffs2_mark_node_obsolete(c, f->metadata->raw);
		kfree(f->metadata);
		f->metadata = nullptr;
	}
	jffs2_kill_fragtree(c, f, deleted);
	kfree(f->target);
	f->target = nullptr;
	if (deleted)
		for (jffs2_full_dirent *fd = f->dents; fd; fd = fd->next)
			if (fd->raw)
				jffs2_mark_node_obsolete(c, fd->raw);
	// Comes after the loop above, which needs the entries to reach their raw nodes.
	jffs2_free_full_dirent_list(f->dents);
	f->dents = nullptr;
	// Nothing on flash names this inode any more: no cache survives it.
	if (f->inocache && !checking && jffs2_settle_ino_cache(c, f->inocache, false))
		f->inocache = nullptr;
}

// One node's data: decompressed whole, then the wanted part copied out.
extern "C" int jffs2_read_dnode(jffs2_sb_info *c, jffs2_inode_info *f, jffs2_full_dnode *fd, unsigned char *buf,
				int ofs, int len)
{
	jffs2_raw_inode ri;
	int ret = read_exact(c, ref_offset(fd->raw), sizeof(ri), &ri);
	if (ret)
		return ret;
	// This CRC covers the header fields used below; the payload has its own, tested after it is
	// read.
	if (jffs2_crc(&ri, 60) != ri.node_crc) {
		JFFS2_NOTICE("Node CRC %08x != calculated CRC %08x for node at %08x\n", ri.node_crc, jffs2_crc(&ri, 60),
			     ref_offset(fd->raw));
		return -EIO;
	}
	// Tested before the size limits, because a hole may be larger than a page and has nothing to
	// read.
	if (ri.compr == JFFS2_COMPR_ZERO) {
		memset(buf, 0, len);
		return 0;
	}
	// Checks sizes before they are used for allocation and copying. With dsize 4096, a request for
	// 200 bytes at 4000 would end at 4200 and gets -EIO.
	if (ri.dsize > JFFS2_PAGE || ri.csize > JFFS2_PAGE * 2 || (u32)(ofs + len) > ri.dsize || ofs < 0)
		return -EIO;
	unsigned char *readbuf = (unsigned char *)kmalloc(ri.csize ? ri.csize : 1, GFP_KERNEL);
	unsigned char *decomprbuf = (unsigned char *)kmalloc(ri.dsize ? ri.dsize : 1, GFP_KERNEL);
	// Stands if either allocation failed. Both buffers are freed at the end in any case, as kfree
	// accepts null.
	ret = -ENOMEM;
	if (readbuf && decomprbuf) {
		ret = read_exact(c, ref_offset(fd->raw) + sizeof(ri), ri.csize, readbuf);
		if (!ret && jffs2_crc(readbuf, ri.csize) != ri.data_crc) {
			JFFS2_NOTICE("Data CRC %08x != calculated CRC %08x for node at %08x\n", ri.data_crc,
				     jffs2_crc(readbuf, ri.csize), ref_offset(fd->raw));
			ret = -EIO;
		}
		// The compressor id goes in the low byte and the user value in the high byte: 6 and 1 give
		// 0x0106.
		if (!ret)
			ret = jffs2_decompress(c, f, (u16)(ri.compr | (ri.usercompr << 8)), readbuf, decomprbuf, ri.csize,
					       ri.dsize);
		if (!ret)
			memcpy(buf, decomprbuf + ofs, len);
	}
	kfree(readbuf);
	kfree(decomprbuf);
	return ret;
}

// Walks the fragments in offset order and fills gaps with zeros. For offset 1000 and len 5000 with
// fragments at 0 (2048 bytes) and 4096 (4096 bytes), it copies 1048 bytes, clears 2048 and copies
// 1904.
extern "C" int jffs2_read_inode_range(jffs2_sb_info *c, jffs2_inode_info *f, unsigned char *buf, u32 offset,
				      u32 len)
{
	u32 end = offset + len;
	jffs2_node_frag *frag = jffs2_lookup_node_frag(f, offset);
	while (offset < end) {
		if (!frag || frag->ofs > offset) {
			// Past the last fragment, or before the next: zeros.
			u32 holeend = frag ? (frag->ofs < end ? frag->ofs : end) : end;
			memset(buf, 0, holeend - offset);
			buf += holeend - offset;
			offset = holeend;
			// The fragment is not advanced: offset has now either reached its start or the end of
			// the request.
			continue;
		}
		u32 fragend = frag->ofs + frag->size;
		u32 n = (fragend < end ? fragend : end) - offset;
		if (!frag->node) {
			memset(buf, 0, n);
		} else {
			// A fragment may show just the middle of its node, so the position is taken from the
			// node's start: offset 5000 in a node at 4096 is byte 904 of its data.
			int ret = jffs2_read_dnode(c, f, frag->node, buf, (int)(offset - frag->node->ofs), (int)n);
			if (ret) {
				// The failed stretch is cleared before the error is returned. Bytes copied earlier
				// stay in the buffer, and the part after it is not written.
				memset(buf, 0, n);
				return ret;
			}
		}
		buf += n;
		offset += n;
		frag = frag->next;
	}
	return 0;
}
