#pragma once
// The part of the in-memory volume that ext2 and ext3 keep alike; each
// file system's own record extends it.
#include "fs/ext_common/rsv.h"
#include "vorix/buffer_head.h"
#include "vorix/ext3_fs.h"
#include "vorix/percpu_counter.h"
#include "vorix/rbtree.h"
#include "vorix/spinlock.h"
#include "vorix/types.h"

// A group's lock is locks[group % EXT_NR_BG_LOCKS]. It covers the free
// and directory counts in the group's descriptor (on-disk bytes in a
// buffer) and ext2's s_debts[group]: an index no contract can name.
#define EXT_NR_BG_LOCKS 32
struct ext_blockgroup_lock {
	spinlock_t locks[EXT_NR_BG_LOCKS];
};

// The geometry, the super block's buffers, the group descriptors, the
// counters' setup and the bg locks are set by the mount before the
// volume is reachable, and fixed after; a grown ext3 changes the group
// counts and descriptors under s_resize_lock, s_groups_count last, which
// readers without that lock take through ext_groups_count. Its new
// s_group_desc array is published for readers that take no lock (under
// RCU), the old one freed only after a grace period.
struct ext_sb_info {
	unsigned long s_frag_size;
	unsigned long s_frags_per_block;
	unsigned long s_inodes_per_block;
	unsigned long s_frags_per_group;
	unsigned long s_blocks_per_group;
	unsigned long s_inodes_per_group;
	unsigned long s_itb_per_group;
	unsigned long s_gdb_count;
	unsigned long s_desc_per_block;
	unsigned long s_groups_count;
	// statfs's cache: the block count in the high half, its overhead in
	// the low. One word, so that concurrent calls across a grow never
	// pair an overhead with another count; atomic, no lock.
	u64 s_overhead_cache;
	buffer_head *s_sbh;
	ext3_super_block *s_es;
	buffer_head **s_group_desc;
	// s_mount_opt, s_resuid, s_resgid and s_mount_state: set at mount and
	// by remount under the big kernel lock with s_umount held for writing,
	// which parses aside and stores each word once. The error paths add
	// the error and abort bits under no lock (remount itself reports
	// errors), so after mount a word holding such bits, and the on-disk
	// s_state, change only through the atomic helpers below; readers take
	// a word at a time, unlocked.
	unsigned long s_mount_opt;
	unsigned long s_sb_block;
	uid_t s_resuid;
	gid_t s_resgid;
	unsigned short s_mount_state;
	unsigned short s_pad;
	int s_addr_per_block_bits;
	int s_desc_per_block_bits;
	int s_inode_size;
	int s_first_ino;
	spinlock_t s_next_gen_lock;
	u32 s_next_generation __guarded_by(s_next_gen_lock);
	// Each counter is atomic on its own; statfs sums them unlocked.
	percpu_counter s_freeblocks_counter;
	percpu_counter s_freeinodes_counter;
	percpu_counter s_dirs_counter;
	ext_blockgroup_lock *s_blockgroup_lock;
	spinlock_t s_rsv_window_lock;
	rb_root s_rsv_window_root __guarded_by(s_rsv_window_lock);
	ext_reserve_window_node s_rsv_window_head __guarded_by(s_rsv_window_lock);
};

// The error and abort bits, once added, stay: a remount that writes a
// whole word keeps those an error added since it read it.
static inline void ext_bits_add(unsigned long *w, unsigned long bits) { __atomic_fetch_or(w, bits, __ATOMIC_RELAXED); }
static inline void ext_bits_add(u16 *w, u16 bits) { __atomic_fetch_or(w, bits, __ATOMIC_RELAXED); }
static inline void ext_bits_clear(u16 *w, u16 bits) { __atomic_fetch_and(w, (u16)~bits, __ATOMIC_RELAXED); }
static inline void ext_bits_replace(unsigned long *w, unsigned long v, unsigned long sticky)
{
	unsigned long old = __atomic_load_n(w, __ATOMIC_RELAXED);
	while (!__atomic_compare_exchange_n(w, &old, v | (old & sticky), false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
		;
}
static inline void ext_bits_replace(u16 *w, u16 v, u16 sticky)
{
	u16 old = __atomic_load_n(w, __ATOMIC_RELAXED);
	while (!__atomic_compare_exchange_n(w, &old, (u16)(v | (old & sticky)), false, __ATOMIC_RELAXED,
					    __ATOMIC_RELAXED))
		;
}

// The overhead statfs last found for a volume of blocks blocks, or -1.
static inline long ext_overhead_cached(const ext_sb_info *sbi, u32 blocks)
{
	u64 c = __atomic_load_n(&sbi->s_overhead_cache, __ATOMIC_RELAXED);
	return (u32)(c >> 32) == blocks ? (long)(u32)c : -1;
}
static inline void ext_overhead_store(ext_sb_info *sbi, u32 blocks, unsigned long overhead)
{
	__atomic_store_n(&sbi->s_overhead_cache, (u64)blocks << 32 | (u32)overhead, __ATOMIC_RELAXED);
}

// The group count without s_resize_lock. A grow stores it with release
// once the group's descriptor, and the array holding its block, are in
// place, so a reader that sees the group can read them. Read it once where
// it sizes an array: a grow may add a group between two reads.
static inline unsigned long ext_groups_count(const ext_sb_info *sbi)
{
	return __atomic_load_n(&sbi->s_groups_count, __ATOMIC_ACQUIRE);
}

static inline spinlock_t *ext_bgl_lock(ext_sb_info *sbi, unsigned group)
{
	return &sbi->s_blockgroup_lock->locks[group & (EXT_NR_BG_LOCKS - 1)];
}
