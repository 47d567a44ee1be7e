// The hashed directory index over the directory's buffers: the descent
// with its checks, stepping between leaves, look-up, leaf splits, growth
// to two levels and the conversion of a one-block directory.
#include "fs/ext3/dx.h"
#include "fs/ext3/ext3.h"
#include "vorix/dcache.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Finds, adds and lists directory entries through an index keyed by name hash, with its root in
// block 0 and at most one level of nodes above the leaves. dx_probe walks down from the root and
// records the path in a two-element dx_frame array, each frame holding a buffer reference and the
// entry chosen in it. Look-up, insertion and listing step along or edit the index through that
// path, then drop the buffers with dx_release. Insertion splits a full leaf, and first its index
// block if that is full too. Listing loads leaves into a red-black tree kept with the open file
// and delivers names in hash order, so a later call can resume.
struct dx_frame {
	buffer_head *bh;
	dx_entry *entries;
	dx_entry *at;
};

static void dx_yield(void) { (void)_cond_resched(); }

// Only the version, flags and depth messages print arg, so ext3_htree_next_block can pass 0 for a
// bad node. The text names dx_probe for that caller too.
static void dx_warn(super_block *sb, dx_fault fault, unsigned arg)
{
	switch (fault) {
	case DX_BAD_HASH_VERSION:
		ext3_warning(sb, "dx_probe", "Unrecognised inode hash code %d", arg);
		break;
	case DX_BAD_HASH_FLAGS:
		ext3_warning(sb, "dx_probe", "Unimplemented inode hash flags: %#06x", arg);
		break;
	case DX_BAD_DEPTH:
		ext3_warning(sb, "dx_probe", "Unimplemented inode hash depth: %#06x", arg);
		break;
	case DX_BAD_ROOT_LIMIT:
		ext3_warning(sb, "dx_probe", "dx entry: limit != root limit");
		break;
	case DX_BAD_COUNT:
		ext3_warning(sb, "dx_probe", "dx entry: no count or count > limit");
		break;
	case DX_BAD_NODE_LIMIT:
		ext3_warning(sb, "dx_probe", "dx entry: limit != node limit");
		break;
	case DX_SOUND:
		break;
	}
}

// The pointers are cleared so that a second release drops nothing twice. at and entries point into
// these buffers and must not be used afterwards.
static void dx_release(dx_frame *frames)
{
	brelse(frames[0].bh);
	brelse(frames[1].bh);
	frames[0].bh = frames[1].bh = nullptr;
}

// The lengths are compared first, which keeps memcmp within the record's name. Inode 0 marks an
// unused record, which never matches.
static bool ext3_match(int len, const char *name, const ext3_dir_entry *de)
{
	return len == de->name_len && de->inode && !memcmp(name, de->name, len);
}

// The hash request of a directory's index root.
static void dx_hinfo_for(super_block *sb, unsigned version, dx_hash_info *hinfo)
{
	hinfo->hash_version = (int)version;
	// Versions up to DX_HASH_TEA are shifted by the superblock's s_hash_unsigned: if that is 3,
	// version 1 becomes 4. Higher versions are taken as they stand.
	if (version <= DX_HASH_TEA)
		hinfo->hash_version += EXT3_SB(sb)->s_hash_unsigned;
	hinfo->seed = EXT3_SB(sb)->s_hash_seed;
}

// Reads one block of the directory; a hole makes the index unusable.
static buffer_head *dx_bread(journal_handle *handle, struct inode *dir, unsigned block, int *err)
{
	// The 0 asks for no allocation, so a hole comes back as null with *err still 0. Without the
	// next step a caller would fail with no error to report.
	buffer_head *bh = ext3_bread(handle, dir, (int)block, 0, err);
	if (!bh && !*err)
		*err = ERR_BAD_DX_DIR;
	return bh;
}

// Descends to the leaf for the name's hash, or for hinfo->hash without
// a name. The deepest frame, or null with *err set.
static dx_frame *dx_probe(const qstr *entry, struct inode *dir, dx_hash_info *hinfo, dx_frame *frame_in, int *err)
{
	super_block *sb = dir->i_sb;
	dx_frame *frame = frame_in;
	dx_entry *entries;
	unsigned arg = 0;
	dx_fault fault;

	// Cleared before anything can fail, so releasing a path that stopped at the root finds no
	// stale second buffer.
	frame_in[0].bh = frame_in[1].bh = nullptr;
	*err = 0;
	buffer_head *bh = dx_bread(nullptr, dir, 0, err);
	if (!bh)
		return nullptr;
	dx_root *root = (dx_root *)bh->b_data;
	fault = dx_check_root(root, sb->s_blocksize, &entries, &arg);
	if (fault) {
		// This buffer is in no frame yet, so dx_release would miss it. The same goes for a node
		// that fails its check further down.
		brelse(bh);
		goto fail;
	}
	dx_hinfo_for(sb, root->info.hash_version, hinfo);
	if (entry)
		ext3fs_dirhash((const char *)entry->name, (int)entry->len, hinfo);
	{
		// The enclosing braces let the earlier goto reach fail: C++ forbids a jump past these
		// initialisations into their scope.
		u32 hash = hinfo->hash;
		unsigned indirect = root->info.indirect_levels;
		for (;;) {
			dx_entry *at = dx_search(entries, hash);
			frame->bh = bh;
			frame->entries = entries;
			frame->at = at;
			// With indirect_levels 0 the root itself is the deepest frame; with 1 the loop runs
			// once more and returns the second. frame_in therefore needs room for two.
			if (!indirect--)
				return frame;
			bh = dx_bread(nullptr, dir, dx_get_block(at), err);
			if (!bh) {
				dx_release(frame_in);
				return nullptr;
			}
			frame++;
			fault = dx_check_node(bh->b_data, sb->s_blocksize, &entries);
			if (fault) {
				brelse(bh);
				dx_release(frame_in);
				goto fail;
			}
		}
	}
// Only failed checks arrive here, with their buffers already released. Read errors returned above
// with the code from dx_bread.
fail:
	dx_warn(sb, fault, arg);
	ext3_warning(sb, "dx_probe", "Corrupt dir inode %ld, running e2fsck is recommended.", (long)dir->i_ino);
	*err = ERR_BAD_DX_DIR;
	return nullptr;
}

// Moves the path to the next leaf to search: 1, 0 when there is none (or,
// for an even hash, when it does not continue that hash), or an error.
static int ext3_htree_next_block(struct inode *dir, u32 hash, dx_frame *frame, dx_frame *frames, u32 *start_hash)
{
	dx_frame *p = frame;
	int num_frames = 0;
	for (;;) {
		// Climbs until some level has a further entry, counting the levels left behind. In a
		// two-level index whose node is at its last entry, num_frames becomes 1 and p ends at the
		// root's next entry.
		if (++p->at < p->entries + dx_get_count(p->entries))
			break;
		if (p == frames)
			return 0;
		num_frames++;
		p--;
	}
	// The low bit of an index hash marks a leaf that continues the hash of the leaf before it.
	// When looking up 0x1000, a next entry of 0x1001 matches once the bit is masked off and the
	// search goes on, while 0x1040 ends it. An odd hash argument turns the test off, so the path
	// moves on whatever the next hash is.
	u32 bhash = dx_get_hash(p->at);
	if (start_hash)
		*start_hash = bhash;
	if ((hash & 1) == 0 && (bhash & ~1u) != hash)
		return 0;
	// Goes down again by as many levels as were climbed, starting at the first entry of each node.
	while (num_frames--) {
		int err = 0;
		buffer_head *bh = dx_bread(nullptr, dir, dx_get_block(p->at), &err);
		if (!bh)
			return err;
		p++;
		dx_entry *entries;
		// A node met sideways gets the descent's checks too: its count
		// bounds the next steps.
		dx_fault fault = dx_check_node(bh->b_data, dir->i_sb->s_blocksize, &entries);
		if (fault) {
			brelse(bh);
			dx_warn(dir->i_sb, fault, 0);
			return ERR_BAD_DX_DIR;
		}
		// The old buffer is dropped only after the new one has passed its check, so on an error
		// the frames still hold references the caller can release.
		brelse(p->bh);
		p->bh = bh;
		p->at = p->entries = entries;
	}
	return 1;
}

static bool dx_is_dots(const qstr *entry)
{
	return (entry->len == 1 && entry->name[0] == '.') ||
	       (entry->len == 2 && entry->name[0] == '.' && entry->name[1] == '.');
}

// On a match the returned buffer stays referenced for the caller and *res_dir points into it.
// Otherwise the result is null and *err tells why, -ENOENT for an absent name.
extern "C" buffer_head *ext3_dx_find_entry(struct inode *dir, qstr *entry, ext3_dir_entry **res_dir, int *err)
{
	super_block *sb = dir->i_sb;
	dx_frame frames[2] = {}, *frame = frames;
	dx_hash_info hinfo = {};
	bool dots = dx_is_dots(entry);
	int retval;

	// "." and ".." sit in block 0 and not in the leaf their hash would lead to, so they are
	// searched for there directly and the frames stay empty.
	if (!dots) {
		frame = dx_probe(entry, dir, &hinfo, frames, err);
		if (!frame)
			return nullptr;
	}
	do {
		unsigned block = dots ? 0 : dx_get_block(frame->at);
		buffer_head *bh = dx_bread(nullptr, dir, block, err);
		if (!bh)
			goto errout;
		// The smallest record is 8 bytes, so in a 4096-byte block top is at 4088 and a record
		// starting below it has its whole header inside the block.
		char *top = bh->b_data + sb->s_blocksize - EXT3_DIR_REC_LEN(0);
		for (ext3_dir_entry *de = (ext3_dir_entry *)bh->b_data; (char *)de < top;
		     de = (ext3_dir_entry *)((char *)de + ext3_rec_len_from_disk(de->rec_len))) {
			unsigned long off = (unsigned long)block * sb->s_blocksize + ((char *)de - bh->b_data);
			// Checked before the record's lengths are used: the loop steps by rec_len, and a
			// length of zero would never advance.
			if (!ext3_check_dir_entry("ext3_dx_find_entry", dir, de, bh, off)) {
				brelse(bh);
				*err = ERR_BAD_DX_DIR;
				goto errout;
			}
			if (ext3_match((int)entry->len, (const char *)entry->name, de)) {
				*res_dir = de;
				dx_release(frames);
				return bh;
			}
		}
		brelse(bh);
		if (dots) {
			*err = -ENOENT;
			goto errout;
		}
		// Names of one hash can run on into the next leaf, so a miss is final only when no
		// following leaf continues the hash.
		retval = ext3_htree_next_block(dir, hinfo.hash, frame, frames, nullptr);
		if (retval < 0) {
			ext3_warning(sb, "ext3_dx_find_entry", "error reading index page in directory #%lu", dir->i_ino);
			*err = retval;
			goto errout;
		}
	} while (retval == 1);
	*err = -ENOENT;
errout:
	dx_release(frames);
	return nullptr;
}

// Splits the full leaf *bh in two around its median hash; the record the
// new name goes into, its block in *bh.
static ext3_dir_entry *do_split(journal_handle *handle, struct inode *dir, buffer_head **bh, dx_frame *frame,
				dx_hash_info *hinfo, int *err)
{
	unsigned blocksize = dir->i_sb->s_blocksize;
	u32 newblock;
	ext3_dir_entry *de, *de2;

	// On failure, here and below, *bh is released and set to null so that the caller's cleanup
	// does not release it again. On success the caller keeps one reference, on the block returned
	// in *bh.
	buffer_head *bh2 = ext3_append(handle, dir, &newblock, err);
	if (!bh2) {
		brelse(*bh);
		*bh = nullptr;
		return nullptr;
	}
	*err = ext3_journal_get_write_access(handle, *bh);
	if (*err)
		goto journal_error;
	*err = ext3_journal_get_write_access(handle, frame->bh);
	if (*err)
		goto journal_error;
	{
		// The map of hashes takes up the count entries just below map_end, in the tail of the new
		// block, which holds no records yet. No separate memory is needed for it.
		char *data1 = (*bh)->b_data, *data2 = bh2->b_data;
		dx_map_entry *map_end = (dx_map_entry *)(data2 + blocksize);
		int count = dx_make_map(data1, blocksize, hinfo, map_end, dx_yield);
		if (count < 2) {
			// The block was walked whole before the split was asked
			// for; leave the new block an empty record and refuse.
			memset(data2, 0, blocksize);
			((ext3_dir_entry *)data2)->rec_len = ext3_rec_len_to_disk(blocksize);
			(void)ext3_journal_dirty_metadata(handle, bh2);
			ext3_error(dir->i_sb, "do_split", "directory #%lu: leaf cannot be split", dir->i_ino);
			brelse(*bh);
			brelse(bh2);
			*bh = nullptr;
			*err = -EIO;
			return nullptr;
		}
		dx_map_entry *map = map_end - count;
		// The order matters, as everything from split upwards moves to the new block. With hashes
		// 10, 20, 30, 40 and a split of 2, hash2 is 30: a new name of hash 30 or more goes to the
		// new block, a lower one stays in the old.
		dx_sort_map(map, (unsigned)count);
		unsigned split = dx_split_point(map, (unsigned)count, blocksize);
		u32 hash2 = map[split].hash;
		de2 = dx_move_dirents(data1, data2, map + split, (unsigned)count - split, blocksize);
		de = dx_pack_dirents(data1, blocksize);
		// After the swap *bh is the block that takes the name and bh2 the other half, whichever of
		// them is new. Only bh2 is marked dirty and released here.
		if (hinfo->hash >= hash2) {
			buffer_head *t = *bh;
			*bh = bh2;
			bh2 = t;
			de = de2;
		}
		// Adds an entry to the index block, which must have a free slot by now. ext3_dx_add_entry
		// makes one beforehand, and make_indexed_dir comes with a single entry in use.
		dx_insert_block(frame->entries, frame->at, dx_split_hash(map, split), newblock);
	}
	*err = ext3_journal_dirty_metadata(handle, bh2);
	if (*err)
		goto journal_error;
	*err = ext3_journal_dirty_metadata(handle, frame->bh);
	if (*err)
		goto journal_error;
	brelse(bh2);
	return de;

journal_error:
	brelse(*bh);
	brelse(bh2);
	*bh = nullptr;
	__ext3_std_error(dir->i_sb, "do_split", *err);
	return nullptr;
}

// Tries the leaf for the name's hash. If it is full, makes sure its index block has a free slot,
// splits the leaf and adds the name to the half do_split picked.
extern "C" int ext3_dx_add_entry(journal_handle *handle, struct dentry *dentry, struct inode *inode)
{
	struct inode *dir = dentry->d_parent->d_inode;
	super_block *sb = dir->i_sb;
	unsigned blocksize = sb->s_blocksize;
	dx_frame frames[2] = {}, *frame;
	dx_entry *entries, *at;
	dx_hash_info hinfo = {};
	ext3_dir_entry *de;
	buffer_head *bh;
	int err;

	frame = dx_probe(&dentry->d_name, dir, &hinfo, frames, &err);
	if (!frame)
		return err;
	entries = frame->entries;
	at = frame->at;
	bh = dx_bread(handle, dir, dx_get_block(at), &err);
	if (!bh)
		goto cleanup;
	err = ext3_journal_get_write_access(handle, bh);
	if (err)
		goto journal_error;
	err = add_dirent_to_buf(handle, dentry, inode, nullptr, bh);
	// With any result but -ENOSPC, add_dirent_to_buf has taken over the reference, so bh is
	// cleared to keep cleanup from releasing it again. With -ENOSPC the buffer is still held and
	// is split below.
	if (err != -ENOSPC) {
		bh = nullptr;
		goto cleanup;
	}

	// The leaf is full: make room in its index array first.
	if (dx_get_count(entries) == dx_get_limit(entries)) {
		unsigned icount = dx_get_count(entries);
		// levels is 0 when the leaf hangs directly off the root and 1 when it hangs off a node. A
		// full node under a full root cannot be split, since the path has no third level.
		long levels = frame - frames;
		u32 newblock;
		if (levels && dx_get_count(frames[0].entries) == dx_get_limit(frames[0].entries)) {
			ext3_warning(sb, "ext3_dx_add_entry", "Directory index full!");
			err = -ENOSPC;
			goto cleanup;
		}
		buffer_head *bh2 = ext3_append(handle, dir, &newblock, &err);
		if (!bh2)
			goto cleanup;
		dx_node *node2 = (dx_node *)bh2->b_data;
		dx_entry *entries2 = node2->entries;
		// A zeroed record spanning the whole block makes the node look like an empty directory
		// block to code that walks records.
		memset(&node2->fake, 0, sizeof(node2->fake));
		node2->fake.rec_len = ext3_rec_len_to_disk(blocksize);
		err = ext3_journal_get_write_access(handle, frame->bh);
		if (err) {
			brelse(bh2);
			goto journal_error;
		}
		if (levels) {
			// A node of 511 entries keeps 255 and gives 256 to the new one. If the path stood at
			// slot 300, it moves to slot 45 of the new node, so that do_split edits the right
			// block.
			unsigned icount1 = icount / 2, icount2 = icount - icount1;
			u32 hash2 = dx_get_hash(entries + icount1);
			err = ext3_journal_get_write_access(handle, frames[0].bh);
			if (err) {
				brelse(bh2);
				goto journal_error;
			}
			memcpy(entries2, entries + icount1, icount2 * sizeof(dx_entry));
			dx_set_count(entries, icount1);
			dx_set_count(entries2, icount2);
			dx_set_limit(entries2, dx_node_limit(blocksize));
			if (at - entries >= (long)icount1) {
				frame->at = at = at - entries - icount1 + entries2;
				frame->entries = entries = entries2;
				buffer_head *t = frame->bh;
				frame->bh = bh2;
				bh2 = t;
			}
			// The new node enters the root under the hash of its first entry, read before the
			// move: in the node itself, slot 0 holds the count and limit in place of a hash.
			dx_insert_block(frames[0].entries, frames[0].at, hash2, newblock);
			// bh2 is now the node off the path. The one on the path is marked dirty in do_split,
			// once the new leaf's entry is in it.
			err = ext3_journal_dirty_metadata(handle, bh2);
			brelse(bh2);
			if (err)
				goto journal_error;
		} else {
			// The root's whole array moves down into the new node. The copy carries the count
			// along, but a node's limit differs from the root's and is set anew. The root keeps
			// one entry, for the new node, and indirect_levels 1 makes later descents read that
			// extra level.
			memcpy(entries2, entries, icount * sizeof(dx_entry));
			dx_set_limit(entries2, dx_node_limit(blocksize));
			dx_set_count(entries, 1);
			dx_set_block(entries, newblock);
			((dx_root *)frames[0].bh->b_data)->info.indirect_levels = 1;
			frame = frames + 1;
			frame->at = at = at - entries + entries2;
			frame->entries = entries = entries2;
			frame->bh = bh2;
			err = ext3_journal_get_write_access(handle, frame->bh);
			if (err)
				goto journal_error;
		}
		// Both branches changed the root: one added an entry to it, the other cut it down to one.
		err = ext3_journal_dirty_metadata(handle, frames[0].bh);
		if (err)
			goto journal_error;
	}
	de = do_split(handle, dir, &bh, frame, &hinfo, &err);
	if (!de)
		goto cleanup;
	err = add_dirent_to_buf(handle, dentry, inode, de, bh);
	bh = nullptr;
	goto cleanup;

journal_error:
	__ext3_std_error(sb, "ext3_dx_add_entry", err);
cleanup:
	brelse(bh);
	dx_release(frames);
	return err;
}

// Turns a one-block directory into an indexed one: the records after ".." move to a new leaf,
// block 0 becomes the root, and the leaf is split at once to make room for the new name. Takes
// over the caller's reference on bh, on failure too.
extern "C" int make_indexed_dir(journal_handle *handle, struct dentry *dentry, struct inode *inode, buffer_head *bh)
{
	struct inode *dir = dentry->d_parent->d_inode;
	super_block *sb = dir->i_sb;
	unsigned blocksize = sb->s_blocksize;
	dx_frame frames[2] = {}, *frame;
	dx_hash_info hinfo = {};
	u32 block;
	int retval;

	retval = ext3_journal_get_write_access(handle, bh);
	if (retval) {
		__ext3_std_error(sb, "make_indexed_dir", retval);
		brelse(bh);
		return retval;
	}
	dx_root *root = (dx_root *)bh->b_data;
	ext3_dir_entry *de = (ext3_dir_entry *)((char *)&root->dotdot + ext3_rec_len_from_disk(root->dotdot.rec_len));
	// The length of ".." comes from disk. If it reached the end of the block, nothing would be
	// left to move and len below would be zero or wrap round.
	if ((char *)de >= (char *)root + blocksize) {
		ext3_error(sb, "make_indexed_dir", "invalid rec_len for '..' in inode %lu", dir->i_ino);
		brelse(bh);
		return -EIO;
	}
	// With 4096-byte blocks and 12 bytes each for "." and "..", len is 4072.
	unsigned len = (unsigned)((char *)root + blocksize - (char *)de);

	buffer_head *bh2 = ext3_append(handle, dir, &block, &retval);
	if (!bh2) {
		brelse(bh);
		return retval;
	}
	EXT3_I(dir)->i_flags |= EXT3_INDEX_FL;
	char *data1 = bh2->b_data;
	// The copy must come before the root's fields are written, since they overlay these records.
	memcpy(data1, de, len);
	// The last copied record reaches the end of the new block.
	de = (ext3_dir_entry *)data1;
	for (;;) {
		unsigned rlen = ext3_rec_len_from_disk(de->rec_len);
		// Stops at the last record, or at one too short to be real, so a zero length cannot keep
		// the loop going for ever.
		if (rlen < EXT3_DIR_REC_LEN(1) || (char *)de + rlen >= data1 + len)
			break;
		de = (ext3_dir_entry *)((char *)de + rlen);
	}
	// The records start 24 bytes earlier in the new block than in the old, in the example above,
	// so the last one grows by 24 to reach the end.
	de->rec_len = ext3_rec_len_to_disk((unsigned)(data1 + blocksize - (char *)de));

	// Block 0 becomes the root: "." and ".." stay, ".." covers the rest.
	root->dotdot.rec_len = ext3_rec_len_to_disk(blocksize - EXT3_DIR_REC_LEN(2));
	// In a 4096-byte block ".." now spans 4084 bytes, so a plain walk over the records steps past
	// the index data written here.
	memset(&root->info, 0, sizeof(root->info));
	root->info.info_length = sizeof(root->info);
	root->info.hash_version = (u8)EXT3_SB(sb)->s_def_hash_version;
	dx_entry *entries = root->entries;
	dx_set_block(entries, block);
	dx_set_count(entries, 1);
	dx_set_limit(entries, dx_root_limit(blocksize, sizeof(root->info)));

	// No dx_probe has run on this path, so the hash that do_split compares with its split point is
	// worked out here.
	dx_hinfo_for(sb, root->info.hash_version, &hinfo);
	ext3fs_dirhash((const char *)dentry->d_name.name, (int)dentry->d_name.len, &hinfo);
	frame = frames;
	frame->entries = entries;
	frame->at = entries;
	// The frame now owns the root's reference, and bh stands for the leaf to be split.
	frame->bh = bh;
	bh = bh2;
	(void)ext3_journal_dirty_metadata(handle, frame->bh);
	(void)ext3_journal_dirty_metadata(handle, bh);
	de = do_split(handle, dir, &bh, frame, &hinfo, &retval);
	// Block 0 is already a root even though the split failed, so the inode with its new index flag
	// still has to be written.
	if (!de) {
		(void)ext3_mark_inode_dirty(handle, dir);
		dx_release(frames);
		return retval;
	}
	dx_release(frames);
	return add_dirent_to_buf(handle, dentry, inode, de, bh);
}

// ---- Hash-order reading ----

// A name met while filling the tree: the record and its collision chain.
struct fname {
	u32 hash;
	u32 minor_hash;
	rb_tree_node rb_hash;
	fname *next;
	u32 inode;
	u8 name_len;
	u8 file_type;
	char name[];
};

// Listing state kept in the file's private_data between calls. The curr pair is where a refill
// starts, and next_hash is where the following batch begins, ~0 meaning that nothing is left.
struct dir_private_info {
	rb_root root;
	rb_tree_node *curr_node;
	fname *extra_fname;
	// f_pos as the last finished call left it; a different value on entry means the caller has
	// seeked.
	loff_t last_pos;
	u32 curr_hash;
	u32 curr_minor_hash;
	u32 next_hash;
};

// A file position is the hash without its low bit: 0x1235 gives 0x91a, which turns back into
// 0x1234. The minor hash is lost, so names that share a major hash share a position.
static loff_t hash2pos(u32 major) { return major >> 1; }
static u32 pos2maj_hash(loff_t pos) { return (u32)(pos << 1); }

// Children before parents, unlinking each from its parent on the way.
static void free_rb_tree_fname(rb_root *root)
{
	// Walks by parent links instead of recursing. Nothing is rebalanced on the way, so the tree is
	// of no use until rb_node is reset at the end.
	rb_tree_node *n = root->rb_node;
	while (n) {
		if (n->rb_left) {
			n = n->rb_left;
			continue;
		}
		if (n->rb_right) {
			n = n->rb_right;
			continue;
		}
		rb_tree_node *parent = rb_parent(n);
		if (parent) {
			if (parent->rb_left == n)
				parent->rb_left = nullptr;
			else
				parent->rb_right = nullptr;
		}
		for (fname *f = rb_entry(n, fname, rb_hash); f;) {
			fname *old = f;
			f = f->next;
			kfree(old);
		}
		n = parent;
	}
	root->rb_node = nullptr;
}

static dir_private_info *create_dir_info(loff_t pos)
{
	dir_private_info *info = (dir_private_info *)kzalloc(sizeof(*info), GFP_KERNEL);
	if (info)
		info->curr_hash = pos2maj_hash(pos);
	return info;
}

// p must not be null, as the tree inside it is walked at once.
extern "C" void ext3_htree_free_dir_info(void *p)
{
	dir_private_info *info = (dir_private_info *)p;
	free_rb_tree_fname(&info->root);
	kfree(info);
}

static int ext3_htree_store_dirent(file *dir_file, u32 hash, u32 minor_hash, const ext3_dir_entry *de)
{
	dir_private_info *info = (dir_private_info *)dir_file->private_data;
	rb_tree_node **p = &info->root.rb_node, *parent = nullptr;
	// The extra byte holds the zero that ends the name; names on disk carry only a length.
	fname *n = (fname *)kzalloc(sizeof(fname) + de->name_len + 1, GFP_KERNEL);
	if (!n)
		return -ENOMEM;
	n->hash = hash;
	n->minor_hash = minor_hash;
	n->inode = le32_to_cpu(de->inode);
	n->name_len = de->name_len;
	n->file_type = de->file_type;
	memcpy(n->name, de->name, de->name_len);
	n->name[de->name_len] = 0;
	while (*p) {
		parent = *p;
		fname *f = rb_entry(parent, fname, rb_hash);
		// An equal pair joins the chain just after the node's own record.
		if (n->hash == f->hash && n->minor_hash == f->minor_hash) {
			// The node's own record stays first and later ones go in right behind it: A, B, C
			// stored in that order are chained A, C, B.
			n->next = f->next;
			f->next = n;
			return 0;
		}
		if (n->hash < f->hash || (n->hash == f->hash && n->minor_hash < f->minor_hash))
			p = &(*p)->rb_left;
		else
			p = &(*p)->rb_right;
	}
	rb_link_node(&n->rb_hash, parent, p);
	rb_insert_color(&n->rb_hash, &info->root);
	return 0;
}

// Loads the names of one block at or after the start pair; the count.
static int htree_dirblock_to_tree(file *dir_file, struct inode *dir, unsigned block, dx_hash_info *hinfo,
				  u32 start_hash, u32 start_minor_hash)
{
	super_block *sb = dir->i_sb;
	int err = 0, count = 0;
	buffer_head *bh = ext3_bread(nullptr, dir, (int)block, 0, &err);
	// A hole leaves err at 0 and so counts as a block with no names, not as an error.
	if (!bh)
		return err;
	char *top = bh->b_data + sb->s_blocksize - EXT3_DIR_REC_LEN(0);
	for (ext3_dir_entry *de = (ext3_dir_entry *)bh->b_data; (char *)de < top;
	     de = (ext3_dir_entry *)((char *)de + ext3_rec_len_from_disk(de->rec_len))) {
		unsigned long off = ((unsigned long)block << sb->s_blocksize_bits) + ((char *)de - bh->b_data);
		if (!ext3_check_dir_entry("htree_dirblock_to_tree", dir, de, bh, off)) {
			// Skip to the next block.
			dir_file->f_pos = (dir_file->f_pos | (sb->s_blocksize - 1)) + 1;
			// Names loaded before the bad record stay in the tree and are counted.
			break;
		}
		ext3fs_dirhash(de->name, de->name_len, hinfo);
		// A refill can start in the middle of a leaf, so names below the start pair are passed
		// over.
		if (hinfo->hash < start_hash || (hinfo->hash == start_hash && hinfo->minor_hash < start_minor_hash))
			continue;
		if (!de->inode)
			continue;
		err = ext3_htree_store_dirent(dir_file, hinfo->hash, hinfo->minor_hash, de);
		if (err) {
			brelse(bh);
			return err;
		}
		count++;
	}
	brelse(bh);
	return count;
}

// Fills the open file's tree from the start pair up to a leaf boundary
// that does not continue a hash; the count loaded, or an error.
static int ext3_htree_fill_tree(file *dir_file, u32 start_hash, u32 start_minor_hash, u32 *next_hash)
{
	struct inode *dir = dir_file->f_dentry->d_inode;
	super_block *sb = dir->i_sb;
	dx_frame frames[2] = {}, *frame;
	dx_hash_info hinfo = {};
	int count = 0, ret, err;

	// Without an index only block 0 is read, and the ~0 stored in *next_hash tells the reader that
	// no further batch follows.
	if (!(EXT3_I(dir)->i_flags & EXT3_INDEX_FL)) {
		dx_hinfo_for(sb, (unsigned)EXT3_SB(sb)->s_def_hash_version, &hinfo);
		count = htree_dirblock_to_tree(dir_file, dir, 0, &hinfo, start_hash, start_minor_hash);
		*next_hash = ~0u;
		return count;
	}
	hinfo.hash = start_hash;
	hinfo.minor_hash = 0;
	frame = dx_probe(nullptr, dir, &hinfo, frames, &err);
	if (!frame)
		return err;

	// "." and ".." live in the root, ahead of every hash. The descent
	// trusts only the root's fixed offsets: a "." whose length leads
	// elsewhere would have ".." read from outside the block.
	{
		buffer_head *bh = frames[0].bh;
		ext3_dir_entry *de = (ext3_dir_entry *)bh->b_data;
		unsigned dot_len = ext3_rec_len_from_disk(de->rec_len);
		if (!ext3_check_dir_entry("ext3_htree_fill_tree", dir, de, bh, 0) ||
		    dot_len + EXT3_DIR_REC_LEN(0) > sb->s_blocksize ||
		    !ext3_check_dir_entry("ext3_htree_fill_tree", dir, (ext3_dir_entry *)(bh->b_data + dot_len), bh,
					  dot_len)) {
			err = ERR_BAD_DX_DIR;
			goto errout;
		}
		// The dots get the made-up pairs (0,0) and (2,0), which become positions 0 and 1. A start
		// at (2,0) therefore loads ".." without ".".
		if (!start_hash && !start_minor_hash) {
			err = ext3_htree_store_dirent(dir_file, 0, 0, de);
			if (err)
				goto errout;
			count++;
		}
		if (start_hash < 2 || (start_hash == 2 && start_minor_hash == 0)) {
			de = (ext3_dir_entry *)((char *)de + ext3_rec_len_from_disk(de->rec_len));
			err = ext3_htree_store_dirent(dir_file, 2, 0, de);
			if (err)
				goto errout;
			count++;
		}
	}
	for (;;) {
		ret = htree_dirblock_to_tree(dir_file, dir, dx_get_block(frame->at), &hinfo, start_hash,
					     start_minor_hash);
		if (ret < 0) {
			err = ret;
			goto errout;
		}
		count += ret;
		// Stays ~0 when no leaf follows, which the reader takes as the end. The odd hash 1 in the
		// call turns off the same-hash test; hinfo.hash would not serve, as loading the leaf has
		// overwritten it.
		u32 hashval = ~0u;
		ret = ext3_htree_next_block(dir, 1, frame, frames, &hashval);
		*next_hash = hashval;
		if (ret < 0) {
			err = ret;
			goto errout;
		}
		// Stops once something is loaded and the next leaf starts a new hash. At a boundary of
		// 0x5001 the next leaf still holds names of hash 0x5000, so it is loaded too and the
		// collision stays in one batch.
		if (ret == 0 || (count && (hashval & 1) == 0))
			break;
	}
	dx_release(frames);
	return count;
errout:
	dx_release(frames);
	return err;
}

static unsigned get_dtype(super_block *sb, unsigned file_type)
{
	// Type 0 means unknown. The range check also keeps a bad type byte from disk from indexing
	// past the table.
	if (!EXT3_HAS_INCOMPAT_FEATURE(sb, EXT3_FEATURE_INCOMPAT_FILETYPE) || file_type >= EXT3_FT_MAX)
		return 0;
	return ext3_filetype_table[file_type];
}

// Delivers one collision chain, all at the chain's position; the rest of
// a chain the caller had no room for waits in extra_fname.
static int call_filldir(file *filp, void *dirent, filldir_t filldir, fname *f)
{
	dir_private_info *info = (dir_private_info *)filp->private_data;
	super_block *sb = filp->f_dentry->d_inode->i_sb;
	if (!f) {
		printk("call_filldir: called with null fname?!?\n");
		return 0;
	}
	loff_t curr_pos = hash2pos(f->hash);
	for (; f; f = f->next) {
		int error = filldir(dirent, f->name, f->name_len, curr_pos, f->inode, get_dtype(sb, f->file_type));
		if (error) {
			// f_pos alone cannot tell apart the names of a chain, so the first undelivered one is
			// kept for the next call.
			filp->f_pos = curr_pos;
			info->extra_fname = f;
			return error;
		}
	}
	return 0;
}

extern "C" int ext3_dx_readdir(file *filp, void *dirent, filldir_t filldir)
{
	dir_private_info *info = (dir_private_info *)filp->private_data;
	struct inode *inode = filp->f_dentry->d_inode;
	fname *f;
	int ret;

	if (filp->f_pos == EXT3_HTREE_EOF)
		return 0;
	if (!info) {
		info = create_dir_info(filp->f_pos);
		if (!info)
			return -ENOMEM;
		filp->private_data = info;
	}
	// A seek: start again from the position's hash.
	if (info->last_pos != filp->f_pos) {
		free_rb_tree_fname(&info->root);
		info->curr_node = nullptr;
		info->extra_fname = nullptr;
		info->curr_hash = pos2maj_hash(filp->f_pos);
		info->curr_minor_hash = 0;
	}
	// Finishes the chain cut short last time, then enters the loop at next_node, because the
	// current node has now been delivered in full.
	if (info->extra_fname) {
		if (call_filldir(filp, dirent, filldir, info->extra_fname))
			goto finished;
		info->extra_fname = nullptr;
		goto next_node;
	} else if (!info->curr_node)
		info->curr_node = rb_first(&info->root);

	for (;;) {
		// Refills when the tree has run out or the directory has changed since it was loaded. The
		// old nodes are dropped and reading resumes from the curr pair, not from the start.
		if (!info->curr_node || filp->f_version != inode->i_version) {
			info->curr_node = nullptr;
			free_rb_tree_fname(&info->root);
			filp->f_version = inode->i_version;
			ret = ext3_htree_fill_tree(filp, info->curr_hash, info->curr_minor_hash, &info->next_hash);
			if (ret == ERR_BAD_DX_DIR) {
				// Read on in block order; the inode is not written.
				EXT3_I(inode)->i_flags &= ~EXT3_INDEX_FL;
				return ret;
			}
			if (ret < 0)
				return ret;
			// Nothing at or after the curr pair means the end of the directory.
			if (ret == 0) {
				filp->f_pos = EXT3_HTREE_EOF;
				break;
			}
			info->curr_node = rb_first(&info->root);
		}
		f = rb_entry(info->curr_node, fname, rb_hash);
		info->curr_hash = f->hash;
		info->curr_minor_hash = f->minor_hash;
		if (call_filldir(filp, dirent, filldir, f))
			break;
	next_node:
		info->curr_node = rb_next(info->curr_node);
		if (info->curr_node) {
			f = rb_entry(info->curr_node, fname, rb_hash);
			// Set before the loop's version check, so a refill there starts at this undelivered
			// node and does not repeat the last one.
			info->curr_hash = f->hash;
			info->curr_minor_hash = f->minor_hash;
		} else {
			// next_hash is either ~0 or an even hash here, because a fill does not stop at a
			// boundary that continues a hash.
			if (info->next_hash == ~0u) {
				filp->f_pos = EXT3_HTREE_EOF;
				break;
			}
			info->curr_hash = info->next_hash;
			info->curr_minor_hash = 0;
		}
	}
finished:
	// Remembered so that the next call can tell a plain continuation, which keeps the tree, from a
	// seek, which throws it away.
	info->last_pos = filp->f_pos;
	return 0;
}
