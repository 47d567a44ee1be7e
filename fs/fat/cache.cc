// Per-inode caches of contiguous cluster runs, the chain walk and the
// mapping of file blocks to disk blocks.
#include "fs/fat/fat.h"
#include "vorix/errno.h"
#include "vorix/slab.h"

// Translates positions in a file to disk clusters and blocks by walking FAT chains, and remembers
// contiguous runs per inode so that later walks start nearer their target. fat_bmap splits a file
// block into a cluster and an offset; fat_get_cluster resolves the cluster by looking up the
// closest earlier run, reading FAT entries from there and offering the last run it followed back
// to the list. The list, its count and its generation number belong to the inode and are shared
// under cache_lru_lock, most recently used run first. fat_cache_init has to succeed before runs
// can be allocated.
struct fat_cache {
	list_head cache_list;
	int nr_contig;	/* clusters that follow dcluster contiguously */
	int fcluster;	/* cluster index in the file */
	int dcluster;	/* cluster number on disk */
};

// A walk's private copy of a run, which it can extend without holding the lock. The id is the
// inode's generation when the run was copied from the list, or 0 for a run the walk started
// itself.
struct fat_cache_id {
	unsigned int id;
	int nr_contig;
	int fcluster;
	int dcluster;
};

static kmem_cache *fat_cache_cachep;

// A slab constructor runs when the object is set up, not at each allocation, so an entry must go
// back to the slab with its list node self-linked. fat_cache_free checks exactly that.
static void init_once(void *foo)
{
	fat_cache *cache = (fat_cache *)foo;
	INIT_LIST_HEAD(&cache->cache_list);
}

extern "C" int fat_cache_init(void)
{
	fat_cache_cachep = kmem_cache_create("fat_cache", sizeof(fat_cache), 0, SLAB_RECLAIM_ACCOUNT, init_once);
	return fat_cache_cachep ? 0 : -ENOMEM;
}

extern "C" void fat_cache_destroy(void) { kmem_cache_destroy(fat_cache_cachep); }

extern "C" void fat_cache_init_inode(msdos_inode_info *ei)
{
	spin_lock_init(&ei->cache_lru_lock);
	fat_inode_unshared(ei);
	ei->nr_caches = 0;
	// Generations start at 1 because 0 in a fat_cache_id means "no generation".
	ei->cache_valid_id = 1;
	INIT_LIST_HEAD(&ei->cache_lru);
}

static inline int fat_max_cache(inode *) { return FAT_MAX_CACHE; }

// GFP_NOFS keeps memory reclaim from calling back into the file system while a mapping is in
// progress.
static inline fat_cache *fat_cache_alloc(inode *) { return (fat_cache *)kmem_cache_alloc(fat_cache_cachep, GFP_NOFS); }

static inline void fat_cache_free(fat_cache *cache)
{
	BUG_ON(!list_empty(&cache->cache_list));
	kmem_cache_free(fat_cache_cachep, cache);
}

// Also inserts a new entry: its node points to itself, so the unlinking half of list_move does
// nothing and the entry simply lands at the head.
static inline void fat_cache_update_lru(inode *inode, fat_cache *cache) __requires(MSDOS_I(inode)->cache_lru_lock)
{
	if (MSDOS_I(inode)->cache_lru.next != &cache->cache_list)
		list_move(&cache->cache_list, &MSDOS_I(inode)->cache_lru);
}

// Returns the offset into the run found, or -1 with the outputs untouched. For a run with fcluster
// 10, dcluster 500 and nr_contig 3, asking for 12 gives offset 2 and disk cluster 502; asking for
// 20 gives offset 3, so the walk resumes at file cluster 13 on disk cluster 503.
static int fat_cache_lookup(inode *inode, int fclus, fat_cache_id *cid, int *cached_fclus, int *cached_dclus)
{
	static constexpr int FAT_CACHE_VALID = 0;
	fat_cache *hit = nullptr;
	int offset = -1;

	spin_lock(&MSDOS_I(inode)->cache_lru_lock);
	fat_cache *p;
	list_for_each_entry(p, &MSDOS_I(inode)->cache_lru, cache_list) {
		// Find the cache of "fclus" or nearest cache.
		if (p->fcluster <= fclus && (!hit || hit->fcluster < p->fcluster)) {
			hit = p;
			if ((hit->fcluster + hit->nr_contig) < fclus) {
				offset = hit->nr_contig;
			} else {
				offset = fclus - hit->fcluster;
				break;
			}
		}
	}
	if (hit) {
		fat_cache_update_lru(inode, hit);
		// Taken under the same lock as the run itself, so fat_cache_add can tell whether the list
		// was invalidated in between.
		cid->id = MSDOS_I(inode)->cache_valid_id;
		cid->nr_contig = hit->nr_contig;
		cid->fcluster = hit->fcluster;
		cid->dcluster = hit->dcluster;
		*cached_fclus = cid->fcluster + offset;
		*cached_dclus = cid->dcluster + offset;
	}
	spin_unlock(&MSDOS_I(inode)->cache_lru_lock);
	(void)FAT_CACHE_VALID;
	return offset;
}

// Two runs with the same start are one run followed to different lengths, so the longer length
// wins and no second entry is made.
static fat_cache *fat_cache_merge(inode *inode, fat_cache_id *new_cache) __requires(MSDOS_I(inode)->cache_lru_lock)
{
	fat_cache *p;
	list_for_each_entry(p, &MSDOS_I(inode)->cache_lru, cache_list) {
		// The same fcluster always has the same dcluster.
		if (p->fcluster == new_cache->fcluster) {
			BUG_ON(p->dcluster != new_cache->dcluster);
			if (new_cache->nr_contig > p->nr_contig)
				p->nr_contig = new_cache->nr_contig;
			return p;
		}
	}
	return nullptr;
}

static void fat_cache_add(inode *inode, fat_cache_id *new_cache)
{
	fat_cache *cache, *tmp;

	// Still the placeholder of a cache miss: the walk advanced over no cluster and has nothing to
	// record.
	if (new_cache->fcluster == -1)
		return;

	spin_lock(&MSDOS_I(inode)->cache_lru_lock);
	if (new_cache->id != 0 && new_cache->id != MSDOS_I(inode)->cache_valid_id)
		goto out;	/* the chain changed since the walk began */

	cache = fat_cache_merge(inode, new_cache);
	if (cache == nullptr) {
		if (MSDOS_I(inode)->nr_caches < fat_max_cache(inode)) {
			// Counted before the lock is dropped, so that concurrent adders cannot exceed the
			// limit together. The failure and duplicate paths below take the count back.
			MSDOS_I(inode)->nr_caches++;
			spin_unlock(&MSDOS_I(inode)->cache_lru_lock);

			tmp = fat_cache_alloc(inode);
			spin_lock(&MSDOS_I(inode)->cache_lru_lock);
			if (!tmp) {
				MSDOS_I(inode)->nr_caches--;
				goto out;
			}
			// Another task may have added the same start while the lock was released for the
			// allocation.
			cache = fat_cache_merge(inode, new_cache);
			if (cache != nullptr) {
				MSDOS_I(inode)->nr_caches--;
				fat_cache_free(tmp);
				goto out_update_lru;
			}
			cache = tmp;
		} else {
			// At the limit the entry at the tail, the least recently used, is overwritten instead.
			list_head *p = MSDOS_I(inode)->cache_lru.prev;
			cache = list_entry(p, fat_cache, cache_list);
		}
		cache->fcluster = new_cache->fcluster;
		cache->dcluster = new_cache->dcluster;
		cache->nr_contig = new_cache->nr_contig;
	}
out_update_lru:
	fat_cache_update_lru(inode, cache);
out:
	spin_unlock(&MSDOS_I(inode)->cache_lru_lock);
}

static void __fat_cache_inval_inode(msdos_inode_info *i) __requires(i->cache_lru_lock)
{
	while (!list_empty(&i->cache_lru)) {
		fat_cache *cache = list_entry(i->cache_lru.next, fat_cache, cache_list);
		list_del_init(&cache->cache_list);
		i->nr_caches--;
		fat_cache_free(cache);
	}
	// Walks begun before this point cannot add their results.
	i->cache_valid_id++;
	// On wrap-around 0 is skipped, since it would read as "no generation".
	if (i->cache_valid_id == 0)
		i->cache_valid_id++;
}

extern "C" void fat_cache_inval_inode(inode *inode)
{
	msdos_inode_info *i = MSDOS_I(inode);
	spin_lock(&i->cache_lru_lock);
	__fat_cache_inval_inode(i);
	spin_unlock(&i->cache_lru_lock);
}

// Grows the run first and tests afterwards: with dcluster 500 and nr_contig 3, the next cluster
// must be 504. On a false result the count is one too high, so the caller has to restart the run
// with cache_init.
static inline int cache_contiguous(fat_cache_id *cid, int dclus)
{
	cid->nr_contig++;
	return (cid->dcluster + cid->nr_contig) == dclus;
}

static inline void cache_init(fat_cache_id *cid, int fclus, int dclus)
{
	cid->id = 0;
	cid->nr_contig = 0;
	cid->fcluster = fclus;
	cid->dcluster = dclus;
}

// Returns 0 with *fclus equal to cluster, a negative error, or FAT_ENT_EOF if the chain ends
// earlier, in which case *fclus and *dclus name its last cluster. The inode must own a start
// cluster.
extern "C" int fat_get_cluster(inode *inode, int cluster, int *fclus, int *dclus)
{
	super_block *sb = inode->i_sb;
	msdos_sb_info *sbi = MSDOS_SB(sb);
	// No chain is longer than the largest file or than the volume's
	// clusters: a walk past either has met a loop.
	long long max_fclus = (long long)(sb->s_maxbytes >> sbi->cluster_bits);
	if (max_fclus > (long long)(sbi->max_cluster - FAT_START_ENT))
		max_fclus = (long long)(sbi->max_cluster - FAT_START_ENT);
	const int limit = (int)max_fclus;
	fat_entry fatent;
	fat_cache_id cid;
	int nr;

	BUG_ON(MSDOS_I(inode)->i_start == 0);

	*fclus = 0;
	*dclus = MSDOS_I(inode)->i_start;
	// A start cluster outside the data area would map past the volume.
	if (*dclus < FAT_START_ENT || (unsigned long)*dclus >= sbi->max_cluster) {
		fat_fs_error(sb, "%s: invalid cluster chain (i_pos %lld)", __func__, (long long)MSDOS_I(inode)->i_pos);
		return -EIO;
	}
	if (cluster == 0)
		return 0;

	if (fat_cache_lookup(inode, cluster, &cid, fclus, dclus) < 0) {
		// No hit: the walk starts at the file's first cluster.
		cache_init(&cid, -1, -1);
	}

	fatent_init(&fatent);
	while (*fclus < cluster) {
		// A chain longer than the largest file loops.
		if (*fclus > limit) {
			fat_fs_error(sb, "%s: detected the cluster chain loop (i_pos %lld)", __func__,
				     (long long)MSDOS_I(inode)->i_pos);
			nr = -EIO;
			goto out;
		}

		nr = fat_ent_read(inode, &fatent, *dclus);
		if (nr < 0)
			goto out;
		else if (nr == FAT_ENT_FREE) {
			fat_fs_error(sb, "%s: invalid cluster chain (i_pos %lld)", __func__,
				     (long long)MSDOS_I(inode)->i_pos);
			nr = -EIO;
			goto out;
		} else if (nr == FAT_ENT_EOF) {
			fat_cache_add(inode, &cid);
			goto out;
		} else if ((unsigned long)nr >= sbi->max_cluster) {
			// A next cluster past the volume's last one.
			fat_fs_error(sb, "%s: invalid cluster chain (i_pos %lld)", __func__,
				     (long long)MSDOS_I(inode)->i_pos);
			nr = -EIO;
			goto out;
		}
		(*fclus)++;
		*dclus = nr;
		if (!cache_contiguous(&cid, *dclus))
			cache_init(&cid, *fclus, *dclus);
	}
	nr = 0;
	fat_cache_add(inode, &cid);
out:
	fatent_brelse(&fatent);
	return nr;
}

// A result of 0 means that the file has no clusters; it cannot be confused with a mapping because
// data clusters start at FAT_START_ENT.
static int fat_bmap_cluster(inode *inode, int cluster)
{
	super_block *sb = inode->i_sb;
	int ret, fclus, dclus;

	if (MSDOS_I(inode)->i_start == 0)
		return 0;

	ret = fat_get_cluster(inode, cluster, &fclus, &dclus);
	if (ret < 0)
		return ret;
	else if (ret == FAT_ENT_EOF) {
		fat_fs_error(sb, "%s: request beyond EOF (i_pos %lld)", __func__, (long long)MSDOS_I(inode)->i_pos);
		return -EIO;
	}
	return dclus;
}

// An unmapped block is not an error: the result is 0 and *phys stays 0, so callers must test both.
extern "C" int fat_bmap(inode *inode, sector_t sector, sector_t *phys, unsigned long *mapped_blocks, int create)
{
	super_block *sb = inode->i_sb;
	msdos_sb_info *sbi = MSDOS_SB(sb);
	const unsigned long blocksize = sb->s_blocksize;
	const unsigned char blocksize_bits = sb->s_blocksize_bits;
	sector_t last_block;
	int cluster, offset;

	*phys = 0;
	*mapped_blocks = 0;
	// The FAT12/16 root lies in a fixed area of consecutive blocks and has no chain to walk.
	if ((sbi->fat_bits != 32) && (inode->i_ino == MSDOS_ROOT_INO)) {
		if (sector < (sector_t)(sbi->dir_entries >> sbi->dir_per_block_bits)) {
			*phys = sector + sbi->dir_start;
			*mapped_blocks = 1;
		}
		return 0;
	}

	last_block = (i_size_read(inode) + (blocksize - 1)) >> blocksize_bits;
	if (sector >= last_block) {
		if (!create)
			return 0;
		// Only the blocks already allocated beyond the size are mapped.
		last_block = (MSDOS_I(inode)->mmu_private + (blocksize - 1)) >> blocksize_bits;
		if (sector >= last_block)
			return 0;
	}

	// With 512-byte blocks and 4 KiB clusters, block 19 is in cluster 2 at offset 3, which leaves
	// at most 5 blocks to map.
	cluster = (int)(sector >> (sbi->cluster_bits - sb->s_blocksize_bits));
	offset = (int)(sector & (sbi->sec_per_clus - 1));
	cluster = fat_bmap_cluster(inode, cluster);
	if (cluster < 0)
		return cluster;
	else if (cluster) {
		*phys = fat_clus_to_blknr(sbi, cluster) + offset;
		*mapped_blocks = sbi->sec_per_clus - offset;
		if (*mapped_blocks > last_block - sector)
			*mapped_blocks = (unsigned long)(last_block - sector);
	}
	return 0;
}
