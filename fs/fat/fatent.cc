// The file allocation table: entries of the three widths, the mirror
// copies, allocation, freeing and counting of clusters.
#include "fs/fat/fat.h"
#include "vorix/export.h"
#include "vorix/blkdev.h"
#include "vorix/errno.h"
#include "vorix/printk.h"

// Reads, changes and walks FAT entries through a table of operations chosen once per volume by
// entry width. A fat_entry serves as a cursor: an entry number becomes a block and offset, the
// buffers are read and held, a pointer is aimed into them, and the entry is then read, written or
// stepped past. Allocation, freeing and counting walk under fat_lock, while fat_ent_read and
// fat_ent_write take no lock themselves. Changes land in the first FAT's buffers and are copied to
// the other FATs by fat_mirror_bhs. The cursor owns its buffer references until fatent_brelse.
struct fatent_operations {
	void (*ent_blocknr)(super_block *, int, int *, sector_t *);
	void (*ent_set_ptr)(fat_entry *, int);
	int (*ent_bread)(super_block *, fat_entry *, int, sector_t);
	int (*ent_get)(fat_entry *);
	void (*ent_put)(fat_entry *, int);
	int (*ent_next)(fat_entry *);
};

// Two FAT12 entries share a byte; this makes the two-byte access atomic.
static DEFINE_SPINLOCK(fat12_entry_lock);

// An entry takes one and a half bytes, so its byte offset is entry * 3 / 2 rounded down. With
// 512-byte blocks entry 341 starts at 341 + 170 = 511, the last byte of the block, and its second
// byte is in the next one.
static void fat12_ent_blocknr(super_block *sb, int entry, int *offset, sector_t *blocknr)
{
	msdos_sb_info *sbi = MSDOS_SB(sb);
	int bytes = entry + (entry >> 1);
	*offset = bytes & (int)(sb->s_blocksize - 1);
	*blocknr = sbi->fat_start + (bytes >> sb->s_blocksize_bits);
}

// Entries are 2 or 4 bytes wide, so the shift gives the byte offset. Both widths divide the block
// size, which is why these entries do not straddle two blocks.
static void fat_ent_blocknr(super_block *sb, int entry, int *offset, sector_t *blocknr)
{
	msdos_sb_info *sbi = MSDOS_SB(sb);
	int bytes = entry << sbi->fatent_shift;
	*offset = bytes & (int)(sb->s_blocksize - 1);
	*blocknr = sbi->fat_start + (bytes >> sb->s_blocksize_bits);
}

// Relies on nr_bhs being set already: with two buffers the entry's second byte is the first byte
// of bhs[1], not the byte after offset, which would lie outside bhs[0].
static void fat12_ent_set_ptr(fat_entry *fatent, int offset)
{
	buffer_head **bhs = fatent->bhs;
	if (fatent->nr_bhs == 1) {
		fatent->u.ent12_p[0] = (u8 *)bhs[0]->b_data + offset;
		fatent->u.ent12_p[1] = (u8 *)bhs[0]->b_data + (offset + 1);
	} else {
		fatent->u.ent12_p[0] = (u8 *)bhs[0]->b_data + offset;
		fatent->u.ent12_p[1] = (u8 *)bhs[1]->b_data;
	}
}

static void fat16_ent_set_ptr(fat_entry *fatent, int offset)
{
	fatent->u.ent16_p = (u16 *)(bhs_data(fatent->bhs[0]) + offset);
}

static void fat32_ent_set_ptr(fat_entry *fatent, int offset)
{
	fatent->u.ent32_p = (u32 *)(bhs_data(fatent->bhs[0]) + offset);
}

// The caller must have released the cursor's old buffers, since bhs is overwritten here. On
// failure nr_bhs keeps the zero that release left, so a later fatent_brelse does not drop a buffer
// twice.
static int fat12_ent_bread(super_block *sb, fat_entry *fatent, int offset, sector_t blocknr)
{
	buffer_head **bhs = fatent->bhs;
	fatent->fat_inode = MSDOS_SB(sb)->fat_inode;
	bhs[0] = fat_sb_bread(sb, blocknr);
	if (!bhs[0])
		goto err;
	if ((unsigned)offset + 1 < sb->s_blocksize)
		fatent->nr_bhs = 1;
	else {
		// The entry straddles the block boundary.
		bhs[1] = fat_sb_bread(sb, blocknr + 1);
		if (!bhs[1])
			goto err_brelse;
		fatent->nr_bhs = 2;
	}
	fat12_ent_set_ptr(fatent, offset);
	return 0;

err_brelse:
	brelse(bhs[0]);
err:
	printk(KERN_ERR "FAT: FAT read failed (blocknr %llu)\n", (unsigned long long)blocknr);
	return -EIO;
}

static int fat_ent_bread(super_block *sb, fat_entry *fatent, int offset, sector_t blocknr)
{
	const fatent_operations *ops = MSDOS_SB(sb)->fatent_ops;
	fatent->fat_inode = MSDOS_SB(sb)->fat_inode;
	fatent->bhs[0] = fat_sb_bread(sb, blocknr);
	if (!fatent->bhs[0]) {
		printk(KERN_ERR "FAT: FAT read failed (blocknr %llu)\n", (unsigned long long)blocknr);
		return -EIO;
	}
	fatent->nr_bhs = 1;
	ops->ent_set_ptr(fatent, offset);
	return 0;
}

// Even entries take the first byte and the low half of the second, odd ones the high half of the
// first byte and the whole second. Bytes 23 61 45 (hex) hold 0x123 for the even entry and 0x456
// for the odd one.
static int fat12_ent_get(fat_entry *fatent)
{
	u8 **ent12_p = fatent->u.ent12_p;
	int next;
	spin_lock(&fat12_entry_lock);
	if (fatent->entry & 1)
		next = (*ent12_p[0] >> 4) | (*ent12_p[1] << 4);
	else
		next = (*ent12_p[1] << 8) | *ent12_p[0];
	spin_unlock(&fat12_entry_lock);
	next &= 0x0fff;
	// The bad-cluster mark and the end marks above it are folded into FAT_ENT_EOF, so callers test
	// for one end value whatever the width.
	if (next >= BAD_FAT12)
		next = FAT_ENT_EOF;
	return next;
}

static int fat16_ent_get(fat_entry *fatent)
{
	int next = fat_get16(fatent->u.ent16_p);
	if (next >= BAD_FAT16)
		next = FAT_ENT_EOF;
	return next;
}

static int fat32_ent_get(fat_entry *fatent)
{
	int next = (int)(fat_get32(fatent->u.ent32_p) & 0x0fffffff);
	if (next >= BAD_FAT32)
		next = FAT_ENT_EOF;
	return next;
}

// Keeps the neighbour's four bits in the shared byte. Storing 0x456 in an odd entry puts 6 in the
// high half of the first byte and 0x45 in the second; storing 0x123 in an even one puts 0x23 in
// the first and 1 in the low half of the second.
static void fat12_ent_put(fat_entry *fatent, int new_ent)
{
	u8 **ent12_p = fatent->u.ent12_p;
	if (new_ent == FAT_ENT_EOF)
		new_ent = EOF_FAT12;
	spin_lock(&fat12_entry_lock);
	if (fatent->entry & 1) {
		*ent12_p[0] = (u8)((new_ent << 4) | (*ent12_p[0] & 0x0f));
		*ent12_p[1] = (u8)(new_ent >> 4);
	} else {
		*ent12_p[0] = (u8)(new_ent & 0xff);
		*ent12_p[1] = (u8)((*ent12_p[1] & 0xf0) | (new_ent >> 8));
	}
	spin_unlock(&fat12_entry_lock);
	mark_buffer_dirty_inode(fatent->bhs[0], fatent->fat_inode);
	if (fatent->nr_bhs == 2)
		mark_buffer_dirty_inode(fatent->bhs[1], fatent->fat_inode);
}

static void fat16_ent_put(fat_entry *fatent, int new_ent)
{
	if (new_ent == FAT_ENT_EOF)
		new_ent = EOF_FAT16;
	u16 v = (u16)new_ent;
	memcpy(fatent->u.ent16_p, &v, 2);
	mark_buffer_dirty_inode(fatent->bhs[0], fatent->fat_inode);
}

static void fat32_ent_put(fat_entry *fatent, int new_ent)
{
	// The top four bits on disk are kept as they are.
	u32 v = ((u32)new_ent & 0x0fffffff) | (fat_get32(fatent->u.ent32_p) & 0xf0000000);
	memcpy(fatent->u.ent32_p, &v, 4);
	mark_buffer_dirty_inode(fatent->bhs[0], fatent->fat_inode);
}

static int fat12_ent_next(fat_entry *fatent)
{
	u8 **ent12_p = fatent->u.ent12_p;
	buffer_head **bhs = fatent->bhs;
	// From an even entry the next one begins in the shared byte, from an odd one in the byte
	// after. Entry 0 uses bytes 0 and 1, so nextp is 2 and entry 1 gets bytes 1 and 2; from there
	// nextp is 4 and entry 2 gets bytes 3 and 4.
	u8 *nextp = ent12_p[1] + 1 + (fatent->entry & 1);

	// The number advances even when 0 is returned, so the caller can load the block of the new
	// entry directly.
	fatent->entry++;
	if (fatent->nr_bhs == 1) {
		if (nextp < (u8 *)bhs[0]->b_data + (bhs[0]->b_size - 1)) {
			ent12_p[0] = nextp - 1;
			ent12_p[1] = nextp;
			return 1;
		}
	} else {
		ent12_p[0] = nextp - 1;
		ent12_p[1] = nextp;
		// The straddling entry is done with the first block. Its reference is dropped and the
		// second buffer moves to slot 0, so the walk goes on there without another read.
		brelse(bhs[0]);
		bhs[0] = bhs[1];
		fatent->nr_bhs = 1;
		return 1;
	}
	ent12_p[0] = nullptr;
	ent12_p[1] = nullptr;
	return 0;
}

// Steps within the held block only. At the last entry the pointer is cleared and 0 returned, but
// the number has already moved to the first entry of the next block.
static int fat16_ent_next(fat_entry *fatent)
{
	const buffer_head *bh = fatent->bhs[0];
	fatent->entry++;
	if (fatent->u.ent16_p < (u16 *)(bhs_data(bh) + (bh->b_size - 2))) {
		fatent->u.ent16_p++;
		return 1;
	}
	fatent->u.ent16_p = nullptr;
	return 0;
}

static int fat32_ent_next(fat_entry *fatent)
{
	const buffer_head *bh = fatent->bhs[0];
	fatent->entry++;
	if (fatent->u.ent32_p < (u32 *)(bhs_data(bh) + (bh->b_size - 4))) {
		fatent->u.ent32_p++;
		return 1;
	}
	fatent->u.ent32_p = nullptr;
	return 0;
}

static constinit const fatent_operations fat12_ops = {
	.ent_blocknr = fat12_ent_blocknr,
	.ent_set_ptr = fat12_ent_set_ptr,
	.ent_bread = fat12_ent_bread,
	.ent_get = fat12_ent_get,
	.ent_put = fat12_ent_put,
	.ent_next = fat12_ent_next,
};

static constinit const fatent_operations fat16_ops = {
	.ent_blocknr = fat_ent_blocknr,
	.ent_set_ptr = fat16_ent_set_ptr,
	.ent_bread = fat_ent_bread,
	.ent_get = fat16_ent_get,
	.ent_put = fat16_ent_put,
	.ent_next = fat16_ent_next,
};

static constinit const fatent_operations fat32_ops = {
	.ent_blocknr = fat_ent_blocknr,
	.ent_set_ptr = fat32_ent_set_ptr,
	.ent_bread = fat_ent_bread,
	.ent_get = fat32_ent_get,
	.ent_put = fat32_ent_put,
	.ent_next = fat32_ent_next,
};

// Must run after fat_bits is set and before any entry is accessed, as it also initialises
// fat_lock. The shift of -1 for FAT12 is not used: that width computes its offsets in
// fat12_ent_blocknr.
extern "C" void fat_ent_access_init(super_block *sb)
{
	msdos_sb_info *sbi = MSDOS_SB(sb);
	mutex_init(&sbi->fat_lock);
	switch (sbi->fat_bits) {
	case 32:
		sbi->fatent_shift = 2;
		sbi->fatent_ops = &fat32_ops;
		break;
	case 16:
		sbi->fatent_shift = 1;
		sbi->fatent_ops = &fat16_ops;
		break;
	case 12:
		sbi->fatent_shift = -1;
		sbi->fatent_ops = &fat12_ops;
		break;
	}
}

// Returns 1 when the held buffers already cover the entry, so following a chain inside one FAT
// block needs no new buffer lookup. On 0 the caller must release the buffers and read.
static inline int fat_ent_update_ptr(super_block *sb, fat_entry *fatent, int offset, sector_t blocknr)
{
	msdos_sb_info *sbi = MSDOS_SB(sb);
	const fatent_operations *ops = sbi->fatent_ops;
	buffer_head **bhs = fatent->bhs;

	// Is the entry inside the buffer(s) already held?
	if (!fatent->nr_bhs || bhs[0]->b_blocknr != blocknr)
		return 0;
	if (sbi->fat_bits == 12) {
		if ((unsigned)offset + 1 == sb->s_blocksize) {
			// The next block is needed as well.
			if (fatent->nr_bhs != 2 || bhs[1]->b_blocknr != blocknr + 1)
				return 0;
		} else if (fatent->nr_bhs == 2) {
			// The new entry fits in the first block. The second buffer has to go, because
			// fat12_ent_set_ptr takes nr_bhs as the sign of a straddling entry.
			brelse(bhs[1]);
			bhs[1] = nullptr;
			fatent->nr_bhs = 1;
		}
	}
	ops->ent_set_ptr(fatent, offset);
	return 1;
}

// Returns the next cluster, FAT_ENT_FREE, FAT_ENT_EOF or a negative error. On success the buffers
// stay held for the next call or for fat_ent_write, so the caller ends with fatent_brelse; on
// error they are already released.
extern "C" int fat_ent_read(inode *inode, fat_entry *fatent, int entry)
{
	super_block *sb = inode->i_sb;
	msdos_sb_info *sbi = MSDOS_SB(inode->i_sb);
	const fatent_operations *ops = sbi->fatent_ops;
	int err, offset;
	sector_t blocknr;

	// Numbers below FAT_START_ENT are not data clusters, and max_cluster is one past the last
	// valid number. A damaged chain can yield either, so the value is checked before it becomes a
	// block number.
	if (entry < FAT_START_ENT || (unsigned long)entry >= sbi->max_cluster) {
		fatent_brelse(fatent);
		fat_fs_error(sb, "invalid access to FAT (entry 0x%08x)", entry);
		return -EIO;
	}
	fatent_set_entry(fatent, entry);
	ops->ent_blocknr(sb, entry, &offset, &blocknr);
	if (!fat_ent_update_ptr(sb, fatent, offset, blocknr)) {
		fatent_brelse(fatent);
		err = ops->ent_bread(sb, fatent, offset, blocknr);
		if (err)
			return err;
	}
	return ops->ent_get(fatent);
}

// Expects buffers of the first FAT, since a copy's block is found by adding whole FAT lengths.
// With a FAT of 9 blocks, block 3 has its second copy at block 12. A volume with a single FAT
// returns 0 at once.
extern "C" int fat_mirror_bhs(super_block *sb, buffer_head **bhs, int nr_bhs)
{
	msdos_sb_info *sbi = MSDOS_SB(sb);
	int err = 0;
	for (int fat = 1; fat < sbi->fats; fat++) {
		for (int n = 0; n < nr_bhs; n++) {
			sector_t backup = bhs[n]->b_blocknr + (sector_t)fat * sbi->fat_length;
			// The whole block is overwritten, so the old contents need not be read; the buffer is
			// marked up to date once it is filled.
			buffer_head *c_bh = fat_sb_getblk(sb, backup);
			if (!c_bh)
				return -ENOMEM;
			memcpy(c_bh->b_data, bhs[n]->b_data, sb->s_blocksize);
			set_buffer_uptodate(c_bh);
			mark_buffer_dirty_inode(c_bh, sbi->fat_inode);
			if (sb->s_flags & MS_SYNCHRONOUS)
				err = sync_dirty_buffer(c_bh);
			brelse(c_bh);
			if (err)
				return err;
		}
	}
	return err;
}

// Starts the writes together and then waits for every buffer, even after one has failed. An
// unsupported operation replaces an earlier -EIO as the result.
extern "C" int fat_sync_bhs(buffer_head **bhs, int nr_bhs)
{
	int err = 0;
	ll_rw_block(SWRITE, nr_bhs, bhs);
	for (int i = 0; i < nr_bhs; i++) {
		wait_on_buffer(bhs[i]);
		if (buffer_eopnotsupp(bhs[i])) {
			clear_buffer_eopnotsupp(bhs[i]);
			err = -EOPNOTSUPP;
		} else if (!err && !buffer_uptodate(bhs[i]))
			err = -EIO;
	}
	return err;
}

// The cursor must already point at the entry, as fat_ent_read leaves it. With wait set the first
// FAT reaches the device before the copies are touched; otherwise its buffers are just left dirty.
extern "C" int fat_ent_write(inode *inode, fat_entry *fatent, int new_ent, int wait)
{
	super_block *sb = inode->i_sb;
	const fatent_operations *ops = MSDOS_SB(inode->i_sb)->fatent_ops;
	ops->ent_put(fatent, new_ent);
	if (wait) {
		int err = fat_sync_bhs(fatent->bhs, fatent->nr_bhs);
		if (err)
			return err;
	}
	return fat_mirror_bhs(sb, fatent->bhs, fatent->nr_bhs);
}

// A 0 means either that the block is used up or that the volume's last entry has passed, because
// the final FAT block can have room beyond max_cluster. Callers tell the two apart by checking
// entry again.
static inline int fat_ent_next(msdos_sb_info *sbi, fat_entry *fatent)
{
	if (sbi->fatent_ops->ent_next(fatent)) {
		if ((unsigned long)fatent->entry < sbi->max_cluster)
			return 1;
	}
	return 0;
}

// Releasing the buffers leaves the entry number alone, so this loads the block where fat_ent_next
// stopped.
static inline int fat_ent_read_block(super_block *sb, fat_entry *fatent)
{
	const fatent_operations *ops = MSDOS_SB(sb)->fatent_ops;
	sector_t blocknr;
	int offset;
	fatent_brelse(fatent);
	ops->ent_blocknr(sb, fatent->entry, &offset, &blocknr);
	return ops->ent_bread(sb, fatent, offset, blocknr);
}

// Adds the cursor's buffers to the list once each, with a reference of their own, so they outlive
// the cursor moving on. The caller provides the room and drops the references.
static void fat_collect_bhs(buffer_head **bhs, int *nr_bhs, fat_entry *fatent)
{
	for (int n = 0; n < fatent->nr_bhs; n++) {
		int i;
		for (i = 0; i < *nr_bhs; i++) {
			if (fatent->bhs[n] == bhs[i])
				break;
		}
		if (i == *nr_bhs) {
			get_bh(fatent->bhs[n]);
			bhs[i] = fatent->bhs[n];
			(*nr_bhs)++;
		}
	}
}

extern "C" int fat_alloc_clusters(inode *inode, int *cluster, int nr_cluster)
{
	super_block *sb = inode->i_sb;
	msdos_sb_info *sbi = MSDOS_SB(sb);
	const fatent_operations *ops = sbi->fatent_ops;
	fat_entry fatent, prev_ent;
	buffer_head *bhs[MAX_BUF_PER_PAGE];
	int i, count, err, nr_bhs, idx_clus;

	// A FAT12 entry can touch two buffers, so half the array size is the largest request sure to
	// fit in bhs. With 4096-byte pages that is 4 clusters.
	BUG_ON(nr_cluster > (MAX_BUF_PER_PAGE / 2));

	mutex_lock(&sbi->fat_lock);
	// Refuses early only when the count is both known and marked valid; otherwise the FAT itself
	// is scanned.
	if (sbi->free_clusters != 0xFFFFFFFF && sbi->free_clus_valid && sbi->free_clusters < (unsigned)nr_cluster) {
		mutex_unlock(&sbi->fat_lock);
		return -ENOSPC;
	}

	err = nr_bhs = idx_clus = 0;
	count = FAT_START_ENT;
	fatent_init(&prev_ent);
	fatent_init(&fatent);
	// The search resumes after the last cluster handed out and wraps to FAT_START_ENT. The end is
	// decided by count, which rises once per entry examined, so a full circle visits the entries
	// once wherever it began.
	fatent_set_entry(&fatent, (int)sbi->prev_free + 1);
	while ((unsigned long)count < sbi->max_cluster) {
		if ((unsigned long)fatent.entry >= sbi->max_cluster)
			fatent.entry = FAT_START_ENT;
		fatent_set_entry(&fatent, fatent.entry);
		err = fat_ent_read_block(sb, &fatent);
		if (err)
			goto out;

		// Scan this block entry by entry.
		do {
			if (ops->ent_get(&fatent) == FAT_ENT_FREE) {
				int entry = fatent.entry;
				// The new cluster is marked as the end before the previous one is linked to it, so
				// the partial chain is properly terminated at every step and can be freed from
				// cluster[0].
				ops->ent_put(&fatent, FAT_ENT_EOF);
				if (prev_ent.nr_bhs)
					ops->ent_put(&prev_ent, entry);
				fat_collect_bhs(bhs, &nr_bhs, &fatent);

				sbi->prev_free = entry;
				if (sbi->free_clusters != 0xFFFFFFFF)
					sbi->free_clusters--;
				sb->s_dirt = 1;

				cluster[idx_clus] = entry;
				idx_clus++;
				if (idx_clus == nr_cluster)
					goto out;

				// The previous entry keeps only a pointer: its
				// buffer is held in bhs[].
				prev_ent = fatent;
			}
			count++;
			if ((unsigned long)count == sbi->max_cluster)
				break;
		} while (fat_ent_next(sbi, &fatent));
	}

	// Nothing free was found.
	sbi->free_clusters = 0;
	sbi->free_clus_valid = 1;
	sb->s_dirt = 1;
	err = -ENOSPC;

out:
	// fat_free_clusters takes fat_lock itself, so the lock must be dropped before the cleanup
	// below.
	mutex_unlock(&sbi->fat_lock);
	fatent_brelse(&fatent);
	if (!err) {
		if (inode_needs_sync(inode))
			err = fat_sync_bhs(bhs, nr_bhs);
		if (!err)
			err = fat_mirror_bhs(sb, bhs, nr_bhs);
	}
	for (i = 0; i < nr_bhs; i++)
		brelse(bhs[i]);

	// Gives back a partial allocation after a read, write or space failure. The clusters are
	// already linked, so freeing from the first one covers them, and a count just set to 0 rises
	// again by the number returned.
	if (err && idx_clus)
		(void)fat_free_clusters(inode, cluster[0]);
	return err;
}

// Frees the chain from cluster to its end, reading each link before clearing it. Reaching a free
// entry means the chain is damaged and ends the walk with -EIO; what was freed up to there stays
// freed.
extern "C" int fat_free_clusters(inode *inode, int cluster)
{
	super_block *sb = inode->i_sb;
	msdos_sb_info *sbi = MSDOS_SB(sb);
	const fatent_operations *ops = sbi->fatent_ops;
	fat_entry fatent;
	buffer_head *bhs[MAX_BUF_PER_PAGE];
	int i, err, nr_bhs;
	int first_cl = cluster;
	// Set once the collected buffers reached every copy or failed to.
	bool mirrored = false;
	// A chain that loops would run forever: every cluster can appear once.
	unsigned long steps = 0;

	nr_bhs = 0;
	fatent_init(&fatent);
	mutex_lock(&sbi->fat_lock);
	do {
		cluster = fat_ent_read(inode, &fatent, cluster);
		if (cluster < 0) {
			err = cluster;
			goto error;
		} else if (cluster == FAT_ENT_FREE) {
			fat_fs_error(sb, "%s: deleting FAT entry beyond EOF", __func__);
			err = -EIO;
			goto error;
		}
		if (++steps >= sbi->max_cluster) {
			fat_fs_error(sb, "%s: detected the cluster chain loop", __func__);
			err = -EIO;
			goto error;
		}

		// A run ends: the device may drop those sectors.
		if (cluster != fatent.entry + 1) {
			int nr_clus = fatent.entry - first_cl + 1;
			sector_t start = fat_clus_to_blknr(sbi, first_cl) << (sb->s_blocksize_bits - 9);
			sector_t len = ((sector_t)nr_clus * sbi->sec_per_clus) << (sb->s_blocksize_bits - 9);
			(void)blkdev_issue_discard(sb->s_bdev, start, len, GFP_NOFS, DISCARD_FL_BARRIER);
			first_cl = cluster;
		}

		ops->ent_put(&fatent, FAT_ENT_FREE);
		// The value 0xFFFFFFFF stands for an unknown count, and adding to it would wrap to 0 and
		// look like a real one.
		if (sbi->free_clusters != 0xFFFFFFFF) {
			sbi->free_clusters++;
			sb->s_dirt = 1;
		}

		// The next entry may bring two buffers. When they might not fit, the collected ones are
		// written out and released first, which lets a chain of any length use a fixed array.
		if (nr_bhs + fatent.nr_bhs > MAX_BUF_PER_PAGE) {
			// Set before the attempt, so that a failure here does not make the error path repeat
			// the same writes.
			mirrored = true;
			if (sb->s_flags & MS_SYNCHRONOUS) {
				err = fat_sync_bhs(bhs, nr_bhs);
				if (err)
					goto error;
			}
			err = fat_mirror_bhs(sb, bhs, nr_bhs);
			if (err)
				goto error;
			mirrored = false;
			for (i = 0; i < nr_bhs; i++)
				brelse(bhs[i]);
			nr_bhs = 0;
		}
		fat_collect_bhs(bhs, &nr_bhs, &fatent);
	} while (cluster != FAT_ENT_EOF);

	mirrored = true;
	if (sb->s_flags & MS_SYNCHRONOUS) {
		err = fat_sync_bhs(bhs, nr_bhs);
		if (err)
			goto error;
	}
	err = fat_mirror_bhs(sb, bhs, nr_bhs);
error:
	// A walk cut short by damage keeps the clusters it freed: the other
	// copies must say so too, or the FATs disagree about them.
	if (!mirrored && nr_bhs) {
		if (sb->s_flags & MS_SYNCHRONOUS)
			(void)fat_sync_bhs(bhs, nr_bhs);
		(void)fat_mirror_bhs(sb, bhs, nr_bhs);
	}
	fatent_brelse(&fatent);
	for (i = 0; i < nr_bhs; i++)
		brelse(bhs[i]);
	mutex_unlock(&sbi->fat_lock);
	return err;
}

#define FAT_READA_SIZE (128 * 1024)

static void fat_ent_reada(super_block *sb, fat_entry *fatent, unsigned long reada_blocks)
{
	const fatent_operations *ops = MSDOS_SB(sb)->fatent_ops;
	sector_t blocknr;
	int offset;
	ops->ent_blocknr(sb, fatent->entry, &offset, &blocknr);
	for (unsigned long i = 0; i < reada_blocks; i++)
		__breadahead(sb->s_bdev, blocknr + i, (unsigned)sb->s_blocksize);
}

// Stores the result in free_clusters and returns only 0 or an error. The count is tested again
// under fat_lock, so a caller that waited for another's scan returns without repeating it.
extern "C" int fat_count_free_clusters(super_block *sb)
{
	msdos_sb_info *sbi = MSDOS_SB(sb);
	const fatent_operations *ops = sbi->fatent_ops;
	fat_entry fatent;
	unsigned long reada_blocks, reada_mask, cur_block;
	int err = 0, free;

	mutex_lock(&sbi->fat_lock);
	if (sbi->free_clusters != 0xFFFFFFFF && sbi->free_clus_valid)
		goto out;

	// With 512-byte blocks the window is 256 blocks. Block sizes are powers of two, so the mask
	// test below is true once per window.
	reada_blocks = FAT_READA_SIZE >> sb->s_blocksize_bits;
	reada_mask = reada_blocks - 1;
	cur_block = 0;

	free = 0;
	fatent_init(&fatent);
	fatent_set_entry(&fatent, FAT_START_ENT);
	while ((unsigned long)fatent.entry < sbi->max_cluster) {
		// Read ahead at the start of every window of the FAT.
		if ((cur_block & reada_mask) == 0) {
			// Limits the last window to what remains of the first FAT.
			unsigned long rest = sbi->fat_length - cur_block;
			fat_ent_reada(sb, &fatent, rest < reada_blocks ? rest : reada_blocks);
		}
		cur_block++;

		err = fat_ent_read_block(sb, &fatent);
		if (err)
			goto out;
		do {
			if (ops->ent_get(&fatent) == FAT_ENT_FREE)
				free++;
		} while (fat_ent_next(sbi, &fatent));
	}
	// Stored only after the full scan; a read error jumps past this and leaves the old count and
	// its valid flag as they were.
	sbi->free_clusters = free;
	sbi->free_clus_valid = 1;
	sb->s_dirt = 1;
	fatent_brelse(&fatent);
out:
	mutex_unlock(&sbi->fat_lock);
	return err;
}

// The helpers the two name spaces share, for either built as a module.
EXPORT_SYMBOL_GPL(fat_free_clusters);
