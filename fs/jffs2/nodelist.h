#pragma once
// JFFS2: the bytes on flash and the in-memory model built from them at
// mount. Everything the file system knows is a node appended to an erase
// block; the newest version of each piece of a file wins.
#include "vorix/compiler.h"
#include "vorix/crc32.h"
#include "vorix/dcache.h"
#include "vorix/list.h"
#include "vorix/mutex.h"
#include "vorix/rwsem.h"
#include "vorix/completion.h"
#include "vorix/spinlock.h"
#include "vorix/types.h"
#include "vorix/wait.h"

struct mtd_device;
struct inode;
struct task_struct;
struct kvec;

#define JFFS2_MAGIC_BITMASK 0x1985
#define KSAMTIB_CIGAM_2SFFJ 0x8519 /* the magic in the other byte order */
#define JFFS2_OLD_MAGIC_BITMASK 0x1984
#define JFFS2_EMPTY_BITMASK 0xffff
#define JFFS2_DIRTY_BITMASK 0x0000
#define JFFS2_SUPER_MAGIC 0x72b6

#define JFFS2_COMPAT_MASK 0xc000
#define JFFS2_NODE_ACCURATE 0x2000
#define JFFS2_FEATURE_INCOMPAT 0xc000
#define JFFS2_FEATURE_ROCOMPAT 0x8000
#define JFFS2_FEATURE_RWCOMPAT_COPY 0x4000
#define JFFS2_FEATURE_RWCOMPAT_DELETE 0x0000

#define JFFS2_NODETYPE_DIRENT 0xe001
#define JFFS2_NODETYPE_INODE 0xe002
#define JFFS2_NODETYPE_CLEANMARKER 0x2003
#define JFFS2_NODETYPE_PADDING 0x2004

#define JFFS2_COMPR_NONE 0x00
#define JFFS2_COMPR_ZERO 0x01
#define JFFS2_COMPR_RTIME 0x02
#define JFFS2_COMPR_DYNRUBIN 0x03
#define JFFS2_COMPR_RUBINMIPS 0x05
#define JFFS2_COMPR_ZLIB 0x06

#define JFFS2_MAX_NAME_LEN 254
#define JFFS2_PAGE 4096u
#define JFFS2_MIN_NODE_HEADROOM 196 /* a block with no more free space than this counts as full */
#define JFFS2_MIN_DATA_LEN 128	     /* the data a node reserved for a write carries at least */

struct jffs2_unknown_node {
	u16 magic;
	u16 nodetype;
	u32 totlen;
	u32 hdr_crc;
};
static_assert(sizeof(jffs2_unknown_node) == 12);

struct jffs2_raw_dirent {
	u16 magic;
	u16 nodetype;
	u32 totlen;
	u32 hdr_crc;
	u32 pino;
	u32 version;
	u32 ino;
	u32 mctime;
	u8 nsize;
	u8 type;
	u8 unused[2];
	u32 node_crc;
	u32 name_crc;
	u8 name[];
};
static_assert(sizeof(jffs2_raw_dirent) == 40);
static_assert(__builtin_offsetof(jffs2_raw_dirent, nsize) == 28);
static_assert(__builtin_offsetof(jffs2_raw_dirent, node_crc) == 32);

struct jffs2_raw_inode {
	u16 magic;
	u16 nodetype;
	u32 totlen;
	u32 hdr_crc;
	u32 ino;
	u32 version;
	u32 mode;
	u16 uid;
	u16 gid;
	u32 isize;
	u32 atime;
	u32 mtime;
	u32 ctime;
	u32 offset;
	u32 csize;
	u32 dsize;
	u8 compr;
	u8 usercompr;
	u16 flags;
	u32 data_crc;
	u32 node_crc;
	u8 data[];
};
static_assert(sizeof(jffs2_raw_inode) == 68);
static_assert(__builtin_offsetof(jffs2_raw_inode, offset) == 44);
static_assert(__builtin_offsetof(jffs2_raw_inode, compr) == 56);
static_assert(__builtin_offsetof(jffs2_raw_inode, node_crc) == 64);

static inline u32 PAD(u32 x) { return (x + 3) & ~3u; }

// CRC-32, seed 0, no complement: the checksum of every JFFS2 field.
static inline u32 jffs2_crc(const void *p, size_t len) { return crc32_le(0, (const unsigned char *)p, len); }

// The header CRC is always computed with the accurate bit set, so that
// clearing the bit in place to obsolete a node keeps the header valid.
static inline u32 jffs2_hdr_crc(const jffs2_unknown_node *n)
{
	jffs2_unknown_node t = *n;
	t.nodetype |= JFFS2_NODE_ACCURATE;
	return jffs2_crc(&t, 8);
}

// Node record states, kept in the two low bits of the flash offset.
#define REF_UNCHECKED 0
#define REF_OBSOLETE 1
#define REF_PRISTINE 2
#define REF_NORMAL 3

struct jffs2_inode_cache;

struct jffs2_raw_node_ref {
	jffs2_raw_node_ref *next_in_ino; /* chain of the inode's nodes */
	jffs2_raw_node_ref *next_phys;	  /* next node of the erase block */
	jffs2_inode_cache *ic;		  /* owner, none for markers and foreign nodes */
	u32 flash_offset;		  /* offset | state */
	u32 __totlen;			  /* padded length */
};

static inline u32 ref_offset(const jffs2_raw_node_ref *r) { return r->flash_offset & ~3u; }
static inline u32 ref_flags(const jffs2_raw_node_ref *r) { return r->flash_offset & 3; }
static inline bool ref_obsolete(const jffs2_raw_node_ref *r) { return ref_flags(r) == REF_OBSOLETE; }

// Inode-cache states.
#define INO_STATE_UNCHECKED 0
#define INO_STATE_CHECKING 1
#define INO_STATE_PRESENT 2
#define INO_STATE_CHECKEDABSENT 3
#define INO_STATE_GC 4
#define INO_STATE_READING 5
#define INO_STATE_CLEARING 6

struct jffs2_full_dirent;

struct jffs2_inode_cache {
	jffs2_full_dirent *scan_dents;
	jffs2_raw_node_ref *nodes;
	jffs2_inode_cache *next;   /* hash chain */
	u32 ino;
	int state;
	u32 pino_nlink;
};

struct jffs2_eraseblock {
	list_head list;
	int bad_count;
	u32 offset;
	u32 unchecked_size;
	u32 used_size;
	u32 dirty_size;
	u32 wasted_size;
	u32 free_size;
	u32 allocated_refs;
	jffs2_raw_node_ref *first_node;
	jffs2_raw_node_ref *last_node;
	jffs2_raw_node_ref *gc_node;
};

struct jffs2_full_dnode {
	jffs2_raw_node_ref *raw;
	u32 ofs;
	u32 size;
	u32 frags;
};

struct jffs2_full_dirent {
	jffs2_raw_node_ref *raw;
	jffs2_full_dirent *next;
	u32 version;
	u32 ino; /* 0 = deletion entry */
	unsigned int nhash;
	unsigned char type;
	unsigned char nsize;
	unsigned char name[]; /* zero-terminated */
};

// One piece of a file: [ofs, ofs + size) comes from node (none: a hole).
struct jffs2_node_frag {
	jffs2_node_frag *next; /* in file order */
	jffs2_full_dnode *node;
	u32 size;
	u32 ofs;
};

struct jffs2_inode_info {
	struct mutex sem;
	u32 highest_version __guarded_by(sem);
	jffs2_node_frag *fragtree __guarded_by(sem); /* sorted list covering [0, end of last fragment) */
	jffs2_full_dnode *metadata __guarded_by(sem);
	jffs2_full_dirent *dents __guarded_by(sem);
	unsigned char *target; /* symbolic-link target */
	// Set while no other thread reaches the inode (new, I_NEW, or the
	// check's private copy), cleared only as the inode is torn down.
	jffs2_inode_cache *inocache;
	u32 is_dir; /* pino_nlink is the parent, not a link count */
};

// Tells the analysis that nobody else reaches a new in-memory inode (just
// made, or I_NEW), so that its sem is not needed. Generates no code.
static inline void jffs2_inode_unshared(jffs2_inode_info *f) __asserts_held(f->sem) { (void)f; }

static inline void jffs2_inode_info_set_up(jffs2_inode_info *f)
{
	jffs2_inode_unshared(f);
	f->highest_version = 0;
	f->fragtree = nullptr;
	f->metadata = nullptr;
	f->dents = nullptr;
	f->target = nullptr;
}

static inline bool S_ISDIR_JFFS2(const jffs2_inode_info *f) { return f->is_dir; }

#define INOCACHE_HASHSIZE 128

// The device, geometry, reserves, block array, write and OOB buffers
// (sizes and pointers) and os_priv are set by the mount before the
// collector starts or the file system is reachable, fixed after; the
// buffers are freed at unmount, once the collector is gone. flags changes
// only in the mount's scan and build. mount_ro and gc_started change at
// mount, remount and unmount, under the super block's s_umount held for
// writing.
struct jffs2_sb_info {
	mtd_device *mtd;
	u32 highest_ino __guarded_by(inocache_lock);
	u32 checked_ino __guarded_by(alloc_sem);
	unsigned int flags;
	u32 cleanmarker_size;
	u32 flash_size;
	u32 used_size __guarded_by(erase_completion_lock);
	u32 dirty_size __guarded_by(erase_completion_lock);
	u32 wasted_size __guarded_by(erase_completion_lock);
	u32 free_size __guarded_by(erase_completion_lock);
	u32 erasing_size __guarded_by(erase_completion_lock);
	u32 bad_size __guarded_by(erase_completion_lock);
	u32 sector_size;
	u32 unchecked_size __guarded_by(erase_completion_lock);
	u32 nr_free_blocks __guarded_by(erase_completion_lock);
	u32 nr_erasing_blocks __guarded_by(erase_completion_lock);
	u8 resv_blocks_write;
	u8 resv_blocks_deletion;
	u8 resv_blocks_gctrigger;
	u8 resv_blocks_gcbad;
	u8 resv_blocks_gcmerge;
	u8 vdirty_blocks_gctrigger;
	u32 nospc_dirty_size;
	u32 nr_blocks;
	jffs2_eraseblock *blocks;
	jffs2_eraseblock *nextblock __guarded_by(erase_completion_lock);
	jffs2_eraseblock *gcblock __guarded_by(erase_completion_lock);
	list_head clean_list __guarded_by(erase_completion_lock);
	list_head very_dirty_list __guarded_by(erase_completion_lock);
	list_head dirty_list __guarded_by(erase_completion_lock);
	list_head erasable_list __guarded_by(erase_completion_lock);
	list_head erasable_pending_wbuf_list __guarded_by(erase_completion_lock);
	list_head erasing_list __guarded_by(erase_completion_lock);
	list_head erase_checking_list __guarded_by(erase_completion_lock);
	list_head erase_pending_list __guarded_by(erase_completion_lock);
	list_head erase_complete_list __guarded_by(erase_completion_lock);
	list_head free_list __guarded_by(erase_completion_lock);
	list_head bad_list __guarded_by(erase_completion_lock);
	list_head bad_used_list __guarded_by(erase_completion_lock);
	struct mutex alloc_sem;
	struct mutex erase_free_sem; /* no block is erased while a reader holds it */
	spinlock_t erase_completion_lock;
	spinlock_t inocache_lock;
	jffs2_inode_cache *inocache_list[INOCACHE_HASHSIZE] __guarded_by(inocache_lock);
	u32 pseudo_random; /* the scan's only */
	task_struct *gc_task __guarded_by(erase_completion_lock);
	bool gc_started;      /* a thread was started and its exit not yet waited for */
	completion gc_thread_start;
	completion gc_thread_exit;
	wait_queue_head_t inocache_wq; /* inode-cache state changes */
	int mount_ro; /* mounted read-only */
	// Write buffer of flash written a page at a time (none: bytes go
	// straight to the device). wbuf_ofs, wbuf_len and wbuf_inodes change
	// under alloc_sem and wbuf_sem held for writing; flash reads take
	// wbuf_sem shared, alloc_sem's holder reads them under it alone.
	u8 *wbuf;
	u32 wbuf_pagesize;
	u32 wbuf_ofs __guarded_by(wbuf_sem); /* 0xFFFFFFFF: not positioned */
	u32 wbuf_len __guarded_by(wbuf_sem);
	struct jffs2_inodirty *wbuf_inodes __guarded_by(wbuf_sem);
	rw_semaphore wbuf_sem;
	u8 *oobbuf;
	u32 oobavail;
	// Node records allocated ahead, so that linking under
	// erase_completion_lock need not allocate.
	jffs2_raw_node_ref *refs_pool __guarded_by(alloc_sem);
	u32 refs_pooled __guarded_by(alloc_sem);
	void *os_priv; /* the super block */
};

// The block being collected, for the collector's own choices under
// alloc_sem: only the collector sets it, so a stale value names a block
// just taken off collection, which costs at most a needless merge.
static inline jffs2_eraseblock *jffs2_gcblock_hint(const jffs2_sb_info *c) __no_lock_analysis
{
	return READ_ONCE(c->gcblock);
}

// The write block for alloc_sem's holder: every change of it is made
// under alloc_sem as well, so that holder reads it without the erase lock.
static inline jffs2_eraseblock *jffs2_nextblock(const jffs2_sb_info *c) __requires(&c->alloc_sem) __no_lock_analysis
{
	return c->nextblock;
}

#define JFFS2_SB_FLAG_RO 1
#define JFFS2_SB_FLAG_SCANNING 2
#define JFFS2_SB_FLAG_BUILDING 4

struct jffs2_inodirty {
	u32 ino;
	jffs2_inodirty *next;
};

// Tells the analysis that no other thread reaches the space counts, the
// block lists or the record pool: the mount's scan and build run before
// the collector starts or the file system is reachable, the final free
// after both are gone. Generates no code.
static inline void jffs2_counts_unshared(jffs2_sb_info *c) __asserts_held(c->erase_completion_lock, &c->alloc_sem) { (void)c; }

// Blocks free or waiting for erasure, for a writer's choice whether to
// collect first and the collector's whether to merge: blocks are taken
// under the lock, which answers for a stale count.
static inline u32 jffs2_blocks_free_hint(const jffs2_sb_info *c) __no_lock_analysis
{
	return READ_ONCE(c->nr_free_blocks) + READ_ONCE(c->nr_erasing_blocks);
}

static inline bool jffs2_is_writebuffered(const jffs2_sb_info *c) { return c->wbuf != nullptr; }
// Data not yet on flash sits in the buffer. For alloc_sem's holder, who
// reads a fill only it changes, without wbuf_sem.
static inline bool jffs2_wbuf_dirty(const jffs2_sb_info *c) __no_lock_analysis
{
	return c->wbuf && READ_ONCE(c->wbuf_len);
}
// The buffer's fill and place for alloc_sem's holder: every change of them
// is made under alloc_sem as well as wbuf_sem.
static inline u32 jffs2_wbuf_len_steady(const jffs2_sb_info *c) __requires(&c->alloc_sem) __no_lock_analysis
{
	return c->wbuf_len;
}
static inline u32 jffs2_wbuf_ofs_steady(const jffs2_sb_info *c) __requires(&c->alloc_sem) __no_lock_analysis
{
	return c->wbuf_ofs;
}

static inline jffs2_eraseblock *block_of(jffs2_sb_info *c, u32 ofs) { return &c->blocks[ofs / c->sector_size]; }
// Asks the periodic super-block write to run: it starts the queued erases
// and flushes the write buffer. Nothing before the mount set the super block.
extern "C" void jffs2_mark_sb_dirty(jffs2_sb_info *c);

__BEGIN_C
// Messages carry the fixed prefixes of this file system.
#define JFFS2_ERROR(fmt, ...) printk(KERN_ERR "JFFS2 error: (%d) %s: " fmt, jffs2_pid(), __func__, ##__VA_ARGS__)
#define JFFS2_WARNING(fmt, ...) \
	printk(KERN_WARNING "JFFS2 warning: (%d) %s: " fmt, jffs2_pid(), __func__, ##__VA_ARGS__)
#define JFFS2_NOTICE(fmt, ...) printk(KERN_NOTICE "JFFS2 notice: (%d) %s: " fmt, jffs2_pid(), __func__, ##__VA_ARGS__)
int jffs2_pid(void);

// Inode caches.
jffs2_inode_cache *jffs2_get_ino_cache(jffs2_sb_info *c, u32 ino) __requires(c->inocache_lock);
// The inode caches while the mount scans and builds them, or frees them:
// no other thread reaches them then.
static inline jffs2_inode_cache *&jffs2_inocache_bucket_unshared(jffs2_sb_info *c, int i) __no_lock_analysis
{
	return c->inocache_list[i];
}
static inline jffs2_inode_cache *jffs2_get_ino_cache_unshared(jffs2_sb_info *c, u32 ino) __no_lock_analysis
{
	return jffs2_get_ino_cache(c, ino);
}
static inline u32 &jffs2_highest_ino_unshared(jffs2_sb_info *c) __no_lock_analysis
{
	return c->highest_ino;
}
void jffs2_add_ino_cache(jffs2_sb_info *c, jffs2_inode_cache *ic);
void jffs2_del_ino_cache(jffs2_sb_info *c, jffs2_inode_cache *ic);
// Frees an inode cache that has no node left and that no reader, collector
// or in-memory inode holds; with unlinked_only, only one no name counts
// (pino_nlink 0). The root's stays. True when it was freed.
bool jffs2_release_ino_cache(jffs2_sb_info *c, jffs2_inode_cache *ic, bool unlinked_only);
// Sets the cache checked-absent and, like jffs2_release_ino_cache, frees
// it when nothing is left of it, in one hold of inocache_lock: its holder
// lets go and nobody else may free it in between. True when it was freed.
bool jffs2_settle_ino_cache(jffs2_sb_info *c, jffs2_inode_cache *ic, bool unlinked_only);
// Takes ref off its inode's node chain; the inode cache it was on, if any.
// Alone only while nothing else runs (the mount's build).
jffs2_inode_cache *jffs2_unlink_ref_from_ino(jffs2_raw_node_ref *ref);
// The same with erase_completion_lock held (node chains change under it)
// and under inocache_lock, and the last node of an unlinked inode nobody
// holds takes its cache along. A node's cache is read and freed only under
// inocache_lock: whoever finds it there pins it by its state before
// letting go.
void jffs2_drop_ref_from_ino(jffs2_sb_info *c, jffs2_raw_node_ref *ref);
void jffs2_free_ino_caches(jffs2_sb_info *c);
void jffs2_free_raw_node_refs(jffs2_sb_info *c) __requires(&c->alloc_sem);
void jffs2_set_inocache_state(jffs2_sb_info *c, jffs2_inode_cache *ic, int state);
u32 __jffs2_ref_totlen(jffs2_sb_info *c, jffs2_eraseblock *jeb, jffs2_raw_node_ref *ref);
jffs2_full_dirent *jffs2_alloc_full_dirent(int namesize);
// Stops the system when the space counts of a block or of the whole
// medium no longer add up; under erase_completion_lock.
void __jffs2_dbg_acct_sanity_check(jffs2_sb_info *c, jffs2_eraseblock *jeb) __requires(c->erase_completion_lock);

// Makes n records ready for the next links into jeb; 0 or -ENOMEM.
[[nodiscard]] int jffs2_prealloc_raw_node_refs(jffs2_sb_info *c, jffs2_eraseblock *jeb, int n)
	__requires(&c->alloc_sem);
// Node records: link a node at ofs|state of padded length len into its
// block (and into the inode's chain when ic is given).
jffs2_raw_node_ref *jffs2_link_node_ref(jffs2_sb_info *c, jffs2_eraseblock *jeb, u32 ofs, u32 len,
					 jffs2_inode_cache *ic) __requires(c->erase_completion_lock, &c->alloc_sem);
// A node just written by this mount: under alloc_sem, lock taken here.
jffs2_raw_node_ref *jffs2_add_physical_node_ref(jffs2_sb_info *c, u32 ofs, u32 len, jffs2_inode_cache *ic)
	__requires(&c->alloc_sem);
[[nodiscard]] int jffs2_scan_dirty_space(jffs2_sb_info *c, jffs2_eraseblock *jeb, u32 size);
// May take wbuf_sem shared when it empties a block other than nextblock:
// never called with wbuf_sem held but from the write path's reservation,
// which obsoletes only nextblock's clean marker.
void jffs2_mark_node_obsolete(jffs2_sb_info *c, jffs2_raw_node_ref *ref);
void jffs2_obliterate_node(jffs2_sb_info *c, u32 ofs, u32 len);
// A live node copied to ofs in to: its record moves there and ph takes its
// old place in from as dirt. Under erase_completion_lock.
void jffs2_move_node_ref(jffs2_sb_info *c, jffs2_eraseblock *from, jffs2_eraseblock *to, jffs2_raw_node_ref *ref,
			 jffs2_raw_node_ref *ph, u32 ofs) __requires(c->erase_completion_lock);

// Directory entries: insert keeping the newer of two equal names.
void jffs2_add_fd_to_list(jffs2_sb_info *c, jffs2_full_dirent *fd, jffs2_full_dirent **list);
void jffs2_free_full_dirent_list(jffs2_full_dirent *fd);

// Fragment list.
jffs2_node_frag *new_fragment(jffs2_full_dnode *fn, u32 ofs, u32 size);
void jffs2_obsolete_node_frag(jffs2_sb_info *c, jffs2_node_frag *this_);
void jffs2_fragtree_insert(jffs2_node_frag *newfrag, jffs2_node_frag **base);
[[nodiscard]] int jffs2_add_full_dnode_to_inode(jffs2_sb_info *c, jffs2_inode_info *f, jffs2_full_dnode *fn) __requires(f->sem);
u32 jffs2_truncate_fragtree(jffs2_sb_info *c, jffs2_inode_info *f, u32 size) __requires(f->sem);
void jffs2_kill_fragtree(jffs2_sb_info *c, jffs2_inode_info *f, bool obsolete) __requires(f->sem);
jffs2_node_frag *jffs2_lookup_node_frag(jffs2_inode_info *f, u32 offset) __requires(f->sem);
u32 jffs2_frag_end(jffs2_inode_info *f) __requires(f->sem);

// Medium. Reads see data still in the write buffer; writes gather in it
// on flash written a page at a time.
[[nodiscard]] int jffs2_flash_read(jffs2_sb_info *c, u32 ofs, size_t len, size_t *retlen, u8 *buf);
[[nodiscard]] int jffs2_flash_write(jffs2_sb_info *c, u32 ofs, size_t len, size_t *retlen, const u8 *buf);
[[nodiscard]] int jffs2_flash_writev(jffs2_sb_info *c, const kvec *vecs, unsigned long count, u32 to, size_t *retlen,
				     u32 ino);
[[nodiscard]] int jffs2_flash_direct_write(jffs2_sb_info *c, u32 ofs, size_t len, size_t *retlen, const u8 *buf);
[[nodiscard]] int jffs2_flash_direct_writev(jffs2_sb_info *c, const kvec *vecs, unsigned long count, u32 to,
					    size_t *retlen);
// With alloc_sem held.
[[nodiscard]] int jffs2_flush_wbuf_pad(jffs2_sb_info *c);
// Lets the blocks waiting on erasable_pending_wbuf_list go to erasure if
// the buffer holds nothing, as a flush does. Takes wbuf_sem shared: the
// caller holds no wbuf_sem and no spin lock.
void jffs2_wbuf_release_if_empty(jffs2_sb_info *c);
// An empty buffer left on an erase-block boundary by the last page of a
// block is positioned nowhere, for the next write block to place it. With
// alloc_sem held and no wbuf_sem.
void jffs2_wbuf_unposition_if_idle(jffs2_sb_info *c) __requires(&c->alloc_sem);
[[nodiscard]] int jffs2_flush_wbuf_gc(jffs2_sb_info *c, u32 ino);
// Under erase_completion_lock.
void jffs2_block_refile(jffs2_sb_info *c, jffs2_eraseblock *jeb, bool allow_empty)
	__requires(c->erase_completion_lock, &c->alloc_sem);
// The write buffer and clean-marker size the device needs; undone by
// jffs2_flash_cleanup.
[[nodiscard]] int jffs2_flash_setup(jffs2_sb_info *c);
void jffs2_flash_cleanup(jffs2_sb_info *c);
// Out-of-band clean markers and bad blocks of NAND.
[[nodiscard]] int jffs2_check_nand_cleanmarker(jffs2_sb_info *c, jffs2_eraseblock *jeb);
[[nodiscard]] int jffs2_check_oob_empty(jffs2_sb_info *c, jffs2_eraseblock *jeb, int mode);
[[nodiscard]] int jffs2_write_nand_cleanmarker(jffs2_sb_info *c, jffs2_eraseblock *jeb);
[[nodiscard]] int jffs2_write_nand_badblock(jffs2_sb_info *c, jffs2_eraseblock *jeb, u32 bad_offset);
[[nodiscard]] int jffs2_do_mount_fs(jffs2_sb_info *c);
void jffs2_free_mount(jffs2_sb_info *c);
[[nodiscard]] int jffs2_erase_pending_blocks(jffs2_sb_info *c, int count) __requires(&c->alloc_sem);

// Inodes.
[[nodiscard]] int jffs2_do_read_inode(jffs2_sb_info *c, jffs2_inode_info *f, u32 ino, jffs2_raw_inode *latest) __requires(f->sem);
void jffs2_do_clear_inode(jffs2_sb_info *c, jffs2_inode_info *f) __requires(f->sem);
[[nodiscard]] int jffs2_read_dnode(jffs2_sb_info *c, jffs2_inode_info *f, jffs2_full_dnode *fd, unsigned char *buf,
				   int ofs, int len);
[[nodiscard]] int jffs2_read_inode_range(jffs2_sb_info *c, jffs2_inode_info *f, unsigned char *buf, u32 offset,
					 u32 len) __requires(f->sem);

// Writing.
#define ALLOC_NORMAL 0
#define ALLOC_DELETION 1
#define ALLOC_GC 2
#define ALLOC_NORETRY 3
[[nodiscard]] int jffs2_reserve_space(jffs2_sb_info *c, u32 minsize, u32 *len, int prio)
	__try_acquires(0, &c->alloc_sem);
void jffs2_complete_reservation(jffs2_sb_info *c) __releases(&c->alloc_sem);
// Room for a copy made by garbage collection, which holds alloc_sem.
[[nodiscard]] int jffs2_reserve_space_gc(jffs2_sb_info *c, u32 minsize, u32 *len) __requires(&c->alloc_sem);
jffs2_full_dnode *jffs2_write_dnode(jffs2_sb_info *c, jffs2_inode_info *f, jffs2_raw_inode *ri,
				    const unsigned char *data, u32 datalen, int alloc_mode) __requires(f->sem, &c->alloc_sem);
jffs2_full_dirent *jffs2_write_dirent(jffs2_sb_info *c, jffs2_inode_info *f, jffs2_raw_dirent *rd,
				      const unsigned char *name, u32 namelen, int alloc_mode) __requires(f->sem, &c->alloc_sem);
[[nodiscard]] int jffs2_write_inode_range(jffs2_sb_info *c, jffs2_inode_info *f, jffs2_raw_inode *ri,
					  const unsigned char *buf, u32 offset, u32 writelen, u32 *retlen);
[[nodiscard]] int jffs2_do_new_inode(jffs2_sb_info *c, jffs2_inode_info *f, u32 mode, jffs2_raw_inode *ri);
[[nodiscard]] int jffs2_do_create(jffs2_sb_info *c, jffs2_inode_info *dir_f, jffs2_inode_info *f, jffs2_raw_inode *ri,
				  const char *name, int namelen);
[[nodiscard]] int jffs2_do_link(jffs2_sb_info *c, jffs2_inode_info *dir_f, u32 ino, u8 type, const char *name,
				int namelen, u32 time);
[[nodiscard]] int jffs2_do_unlink(jffs2_sb_info *c, jffs2_inode_info *dir_f, const char *name, int namelen,
				  jffs2_inode_info *dead_f, u32 time);
[[nodiscard]] int jffs2_garbage_collect_pass(jffs2_sb_info *c);
list_head *jffs2_gc_choose_list(jffs2_sb_info *c, unsigned long n) __requires(c->erase_completion_lock);
[[nodiscard]] int jffs2_do_crccheck_inode(jffs2_sb_info *c, jffs2_inode_cache *ic);

// The collector thread "jffs2_gcd_mtd%d": started at a writable mount,
// woken by writers when there is work, stopped at unmount.
[[nodiscard]] int jffs2_start_garbage_collect_thread(jffs2_sb_info *c);
void jffs2_stop_garbage_collect_thread(jffs2_sb_info *c);
void jffs2_garbage_collect_trigger(jffs2_sb_info *c);
// Under erase_completion_lock.
bool jffs2_thread_should_wake(jffs2_sb_info *c) __requires(c->erase_completion_lock);
// The inode ino for collection (its sem not held): read in when needed, or
// for an unlinked inode only one already in memory; none when there is
// nothing to collect now; an error pointer. Released by
// jffs2_gc_release_inode.
jffs2_inode_info *jffs2_gc_fetch_inode(jffs2_sb_info *c, u32 ino, int unlinked);
void jffs2_gc_release_inode(jffs2_sb_info *c, jffs2_inode_info *f);
// The in-memory inode's mode, owner, times and size, into ri.
void jffs2_gc_fill_attrs(jffs2_inode_info *f, jffs2_raw_inode *ri);
// A device inode's number as its node stores it; the length (2 or 4).
u32 jffs2_gc_dev_data(jffs2_inode_info *f, u8 *buf);
// A page of the file with the inode's sem held: an error pointer or the
// page's bytes, released by jffs2_gc_release_page.
unsigned char *jffs2_gc_fetch_page(jffs2_sb_info *c, jffs2_inode_info *f, u32 ofs) __requires(f->sem);
void jffs2_gc_release_page(jffs2_sb_info *c, unsigned char *pg);
// Garbage collection with alloc_sem held: the unchanged copy (-EBADFD: it
// must be rewritten), a live node of an inode whose sem is held, and one
// whole pass (the CRC check phase first).
[[nodiscard]] int jffs2_garbage_collect_pristine(jffs2_sb_info *c, jffs2_inode_cache *ic, jffs2_raw_node_ref *raw)
	__requires(&c->alloc_sem);
[[nodiscard]] int jffs2_garbage_collect_live(jffs2_sb_info *c, jffs2_eraseblock *jeb, jffs2_raw_node_ref *raw,
					     jffs2_inode_info *f) __requires(f->sem, &c->alloc_sem);
[[nodiscard]] int jffs2_gc_pass_locked(jffs2_sb_info *c) __requires(&c->alloc_sem);
// Sleeps until the cache of inode ino is no longer in state state, or is
// gone (or a while has passed). By number: the cache may be freed meanwhile.
void jffs2_wait_inocache_change(jffs2_sb_info *c, u32 ino, int state);
// With alloc_sem held.
[[nodiscard]] int jffs2_gc_one(jffs2_sb_info *c) __requires(&c->alloc_sem);

// Compression.
[[nodiscard]] int jffs2_compressors_init(void);
void jffs2_compressors_exit(void);
u16 jffs2_compress(jffs2_sb_info *c, jffs2_inode_info *f, const unsigned char *data_in, unsigned char **cpage_out,
		   u32 *datalen, u32 *cdatalen);
void jffs2_free_comprbuf(unsigned char *comprbuf, const unsigned char *orig);
[[nodiscard]] int jffs2_decompress(jffs2_sb_info *c, jffs2_inode_info *f, u16 comprtype, const unsigned char *cdata_in,
				   unsigned char *data_out, u32 cdatalen, u32 datalen);
int jffs2_rtime_compress(const unsigned char *data_in, unsigned char *cpage_out, u32 *sourcelen, u32 *dstlen);
int jffs2_rtime_decompress(const unsigned char *data_in, unsigned char *cpage_out, u32 srclen, u32 destlen);
int jffs2_dynrubin_compress(const unsigned char *data_in, unsigned char *cpage_out, u32 *sourcelen, u32 *dstlen);
int jffs2_dynrubin_decompress(const unsigned char *data_in, unsigned char *cpage_out, u32 sourcelen, u32 dstlen);
int jffs2_rubinmips_decompress(const unsigned char *data_in, unsigned char *cpage_out, u32 sourcelen, u32 dstlen);
int jffs2_zlib_init(void);
void jffs2_zlib_exit(void);
__END_C
