#pragma once
// The block journal (fs/jbd): its big-endian on-disk records, the journal
// and transaction objects, handles, and the calls the file system makes.
// Buffer heads carry the journal's state in the bits above BH_PrivateStart
// and point at their journal head through b_private.
//
// Lock order (outermost first):
//   j_barrier -> j_checkpoint_mutex (both with no spin lock held) ->
//   buffer I/O lock -> j_state_lock -> BH_State bit lock -> j_list_lock;
//   j_state_lock -> t_handle_lock. j_revoke_lock (the revoke tables' hash
//   chains) and the BH_JournalHead bit lock are leaves. The analysis sees
//   neither bit lock (they live in b_state), nor a journal reached through
//   a transaction or a buffer (jbd_list_lock_held says so where it
//   matters): journal-head fields name their lock in a comment.
#include "vorix/buffer_head.h"
#include "vorix/bug.h"
#include "vorix/preempt.h"
#include "asm/processor.h"
#include "vorix/compiler.h"
#include "vorix/journal-head.h"
#include "vorix/mutex.h"
#include "vorix/spinlock.h"
#include "vorix/timer.h"
#include "vorix/types.h"
#include "vorix/wait.h"

struct inode;
struct bdev;
struct kmem_cache;
struct task_struct;
struct page;

#define J_ASSERT(assert) BUG_ON(!(assert))

// ---- On disk: every field a 32-bit big-endian word. ----
#define JFS_MAGIC_NUMBER 0xc03b3998U

#define JFS_DESCRIPTOR_BLOCK 1
#define JFS_COMMIT_BLOCK 2
#define JFS_SUPERBLOCK_V1 3
#define JFS_SUPERBLOCK_V2 4
#define JFS_REVOKE_BLOCK 5

struct journal_header {
	u32 h_magic;
	u32 h_blocktype;
	u32 h_sequence;
};
static_assert(sizeof(journal_header) == 12);

struct journal_block_tag {
	u32 t_blocknr;
	u32 t_flags;
};
static_assert(sizeof(journal_block_tag) == 8);

struct journal_revoke_header {
	journal_header r_header;
	u32 r_count;
};
static_assert(sizeof(journal_revoke_header) == 16);

#define JFS_FLAG_ESCAPE 1
#define JFS_FLAG_SAME_UUID 2
#define JFS_FLAG_DELETED 4
#define JFS_FLAG_LAST_TAG 8

struct journal_superblock {
	journal_header s_header;
	u32 s_blocksize;
	u32 s_maxlen;
	u32 s_first;
	u32 s_sequence;
	u32 s_start;
	u32 s_errno;
	u32 s_feature_compat;
	u32 s_feature_incompat;
	u32 s_feature_ro_compat;
	u8 s_uuid[16];
	u32 s_nr_users;
};
static_assert(sizeof(journal_superblock) == 68);
static_assert(__builtin_offsetof(journal_superblock, s_start) == 28);
static_assert(__builtin_offsetof(journal_superblock, s_feature_compat) == 36);
static_assert(__builtin_offsetof(journal_superblock, s_uuid) == 48);
static_assert(__builtin_offsetof(journal_superblock, s_nr_users) == 64);

#define JFS_FEATURE_INCOMPAT_REVOKE 0x00000001
#define JFS_KNOWN_COMPAT_FEATURES 0
#define JFS_KNOWN_ROCOMPAT_FEATURES 0
#define JFS_KNOWN_INCOMPAT_FEATURES JFS_FEATURE_INCOMPAT_REVOKE

#define JFS_MIN_JOURNAL_BLOCKS 1024

static inline u32 jbd_be32(u32 v) { return __builtin_bswap32(v); }
#define cpu_to_be32(v) jbd_be32((u32)(v))
#define be32_to_cpu(v) jbd_be32((u32)(v))

// Transaction IDs wrap; a is after b when the signed difference is positive.
static inline int tid_gt(u32 x, u32 y) { return (s32)(x - y) > 0; }
static inline int tid_geq(u32 x, u32 y) { return (s32)(x - y) >= 0; }

// ---- Buffer state bits of the journal. ----
enum jbd_state_bits {
	BH_JBD = BH_PrivateStart,
	BH_JWrite,
	BH_Freed,
	BH_Revoked,
	BH_RevokeValid,
	BH_JBDDirty,
	BH_State,
	BH_JournalHead,
	BH_Unshadow,
	BH_Escaped,
};
static_assert(BH_Escaped < 32);

BUFFER_FNS(JBD, jbd)
BUFFER_FNS(JWrite, jwrite)
BUFFER_FNS(JBDDirty, jbddirty)
TAS_BUFFER_FNS(JBDDirty, jbddirty)
BUFFER_FNS(Revoked, revoked)
TAS_BUFFER_FNS(Revoked, revoked)
BUFFER_FNS(RevokeValid, revokevalid)
TAS_BUFFER_FNS(RevokeValid, revokevalid)
BUFFER_FNS(Freed, freed)
BUFFER_FNS(Escaped, escaped)

static inline journal_head *bh2jh(buffer_head *bh) { return (journal_head *)bh->b_private; }
static inline buffer_head *jh2bh(journal_head *jh) { return jh->b_bh; }

// Bit spin locks in the buffer's state word.
static inline void jbd_bit_lock(int bit, buffer_head *bh)
{
	preempt_disable();
	while (test_and_set_bit(bit, &bh->b_state)) {
		preempt_enable();
		while (test_bit(bit, &bh->b_state))
			cpu_relax();
		preempt_disable();
	}
}
static inline int jbd_bit_trylock(int bit, buffer_head *bh)
{
	preempt_disable();
	if (test_and_set_bit(bit, &bh->b_state)) {
		preempt_enable();
		return 0;
	}
	return 1;
}
static inline void jbd_bit_unlock(int bit, buffer_head *bh)
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	clear_bit(bit, &bh->b_state);
	preempt_enable();
}
static inline void jbd_lock_bh_state(buffer_head *bh) { jbd_bit_lock(BH_State, bh); }
static inline int jbd_trylock_bh_state(buffer_head *bh) { return jbd_bit_trylock(BH_State, bh); }
static inline int jbd_is_locked_bh_state(buffer_head *bh) { return test_bit(BH_State, &bh->b_state); }
static inline void jbd_unlock_bh_state(buffer_head *bh) { jbd_bit_unlock(BH_State, bh); }
static inline void jbd_lock_bh_journal_head(buffer_head *bh) { jbd_bit_lock(BH_JournalHead, bh); }
static inline void jbd_unlock_bh_journal_head(buffer_head *bh) { jbd_bit_unlock(BH_JournalHead, bh); }

// ---- In memory. ----
struct journal;
struct transaction;

struct journal_handle {
	transaction *h_transaction;
	int h_buffer_credits;
	int h_ref;
	int h_err;
	unsigned int h_sync : 1;
	unsigned int h_jdata : 1;
	unsigned int h_aborted : 1;
};

enum transaction_state { T_RUNNING, T_LOCKED, T_FLUSH, T_COMMIT, T_FINISHED };

#define JFS_UNMOUNT 0x001
#define JFS_ABORT 0x002
#define JFS_ACK_ERR 0x004
#define JFS_FLUSHED 0x008
#define JFS_LOADED 0x010
#define JFS_BARRIER 0x020
#define JFS_ABORT_ON_SYNCDATA_ERR 0x040

struct revoke_table;

// The devices, geometry, superblock buffer, format, uuid, buffer limits,
// the two revoke tables, j_wbuf and j_private are set when the journal is
// created and loaded, before the file system uses it, and fixed after;
// j_commit_interval also by the file system's remount, read a word at a
// time as a transaction starts. j_revoke, the table revokes go to, is switched
// by the commit while no handle runs.
struct journal {
	unsigned long j_flags;		/* j_state_lock; read unlocked as a hint */
	int j_errno __guarded_by(j_state_lock);
	buffer_head *j_sb_buffer;
	journal_superblock *j_superblock;
	int j_format_version;
	int j_barrier_count __guarded_by(j_state_lock);
	// A freeze's lock-out: it outlasts the freezing call, and whoever
	// thaws ends it, so it is not the holder of j_barrier.
	bool j_barrier_frozen __guarded_by(j_state_lock);
	mutex j_barrier;
	transaction *j_running_transaction __guarded_by(j_state_lock);
	transaction *j_committing_transaction __guarded_by(j_state_lock);
	transaction *j_checkpoint_transactions __guarded_by(j_list_lock);
	wait_queue_head_t j_wait_transaction_locked;
	wait_queue_head_t j_wait_logspace;
	wait_queue_head_t j_wait_done_commit;
	wait_queue_head_t j_wait_checkpoint;
	wait_queue_head_t j_wait_commit;
	wait_queue_head_t j_wait_updates;
	mutex j_checkpoint_mutex;
	unsigned long j_head __guarded_by(j_state_lock);
	unsigned long j_tail __guarded_by(j_state_lock);
	unsigned long j_free __guarded_by(j_state_lock);
	unsigned long j_first;		/* fixed once loaded */
	unsigned long j_last;
	bdev *j_dev;
	int j_blocksize;
	unsigned long j_blk_offset;
	bdev *j_fs_dev;
	unsigned int j_maxlen;
	spinlock_t j_state_lock;
	spinlock_t j_list_lock;
	inode *j_inode;
	u32 j_tail_sequence __guarded_by(j_state_lock);
	u32 j_transaction_sequence __guarded_by(j_state_lock);
	u32 j_commit_sequence __guarded_by(j_state_lock);
	u32 j_commit_request __guarded_by(j_state_lock);
	u8 j_uuid[16];
	task_struct *j_task __guarded_by(j_state_lock);
	int j_max_transaction_buffers;
	unsigned long j_commit_interval;
	timer_list j_commit_timer;
	spinlock_t j_revoke_lock;
	revoke_table *j_revoke;
	revoke_table *j_revoke_table[2];
	buffer_head **j_wbuf;
	int j_wbufsize;
	pid_t j_last_sync_writer __guarded_by(j_state_lock);
	u64 j_average_commit_time __guarded_by(j_state_lock);
	void *j_private;		/* the file system's */
};

struct transaction {
	journal *t_journal;		/* t_journal, t_tid, t_expires and t_start_time: */
	u32 t_tid;			/* set under j_state_lock at the start, fixed after */
	transaction_state t_state __guarded_by(t_journal->j_state_lock);
	unsigned long t_log_start;	/* set by commit under j_state_lock, fixed after */
	int t_nr_buffers __guarded_by(t_journal->j_list_lock);
	journal_head *t_reserved_list __guarded_by(t_journal->j_list_lock);
	journal_head *t_locked_list __guarded_by(t_journal->j_list_lock);
	journal_head *t_buffers __guarded_by(t_journal->j_list_lock);
	journal_head *t_sync_datalist __guarded_by(t_journal->j_list_lock);
	journal_head *t_forget __guarded_by(t_journal->j_list_lock);
	journal_head *t_checkpoint_list __guarded_by(t_journal->j_list_lock);
	journal_head *t_checkpoint_io_list __guarded_by(t_journal->j_list_lock);
	journal_head *t_iobuf_list __guarded_by(t_journal->j_list_lock);
	journal_head *t_shadow_list __guarded_by(t_journal->j_list_lock);
	journal_head *t_log_list __guarded_by(t_journal->j_list_lock);
	spinlock_t t_handle_lock;
	int t_updates __guarded_by(t_handle_lock);
	int t_outstanding_credits __guarded_by(t_handle_lock);
	transaction *t_cpnext __guarded_by(t_journal->j_list_lock);
	transaction *t_cpprev __guarded_by(t_journal->j_list_lock);
	unsigned long t_expires;
	s64 t_start_time;
	int t_handle_count __guarded_by(t_handle_lock);
	unsigned int t_synchronous_commit : 1; /* set by handles unlocked; a hint to commit */
	// Commit has written out the ordered data (its sync-data list is
	// empty for good); set under j_state_lock, j_wait_done_commit woken.
	bool t_data_submitted __guarded_by(t_journal->j_state_lock);
};

// Snapshots without the covering lock. The analysis cannot tell a read
// that is safe unlocked from a race, so each is outside it and says above
// why its read is safe.
//
// The committing transaction, for tests of a buffer's owner under the
// buffer's state lock and of a dying one: commit lets go of a transaction
// only once no buffer names it.
static inline transaction *jbd_committing_snapshot(const journal *j) __no_lock_analysis
{
	return READ_ONCE(j->j_committing_transaction);
}
// The running transaction, for the same tests and for hints rechecked
// under j_state_lock: only commit moves it on.
static inline transaction *jbd_running_snapshot(const journal *j) __no_lock_analysis
{
	return READ_ONCE(j->j_running_transaction);
}
// The open handles of a transaction, for assertions of a task holding one.
static inline int t_updates_snapshot(const transaction *t) __no_lock_analysis { return READ_ONCE(t->t_updates); }
// The credits of a transaction no handle can join or leave any more (past
// T_RUNNING with no update open): the commit thread alone changes them,
// and readers hold j_state_lock.
static inline int &t_closed_credits(transaction *t) __no_lock_analysis { return t->t_outstanding_credits; }

// Tells the analysis that the caller holds the journal's list lock where
// it reached the journal through a transaction or a buffer, an alias the
// analysis cannot follow. Generates no code.
static inline void jbd_list_lock_held(journal *j) __asserts_held(&j->j_list_lock) { (void)j; }
static inline void jbd_state_lock_held(journal *j) __asserts_held(&j->j_state_lock) { (void)j; }

// A transaction's state without j_state_lock: T_FINISHED is set with
// j_list_lock held too, so a reader under that lock sees it; the other
// readers check a state only their own caller can be past.
static inline transaction_state t_state_snapshot(const transaction *t) __no_lock_analysis
{
	return READ_ONCE(t->t_state);
}
// The commit thread, for waits on its start and end: the thread sets it
// under j_state_lock and wakes j_wait_done_commit after.
static inline task_struct *jbd_task_snapshot(const journal *j) __no_lock_analysis { return READ_ONCE(j->j_task); }
// The last process that stopped a synchronous handle, a hint for whether
// a new one may batch behind it; changed under j_state_lock.
static inline pid_t jbd_last_sync_writer_hint(const journal *j) __no_lock_analysis
{
	return READ_ONCE(j->j_last_sync_writer);
}
// The count of a committing transaction's metadata buffers, which no
// handle changes any more.
static inline int t_nr_buffers_committing(const transaction *t) __no_lock_analysis { return READ_ONCE(t->t_nr_buffers); }

// The head of one of a committing transaction's lists, read by the commit
// thread without j_list_lock: past T_RUNNING with no update open no
// handle files a buffer on the transaction, and only the commit thread
// takes buffers off (each move under the lock).
#define T_COMMIT_LIST(name)                                                                        \
	static inline journal_head *name##_committing(const transaction *t) __no_lock_analysis   \
	{                                                                                          \
		return READ_ONCE(t->name);                                                        \
	}
T_COMMIT_LIST(t_reserved_list)
T_COMMIT_LIST(t_sync_datalist)
T_COMMIT_LIST(t_buffers)
T_COMMIT_LIST(t_iobuf_list)
T_COMMIT_LIST(t_shadow_list)
T_COMMIT_LIST(t_log_list)
#undef T_COMMIT_LIST

// Whether a long walk under j_list_lock should let it go: this processor
// should reschedule, or another one waits for the lock.
bool jbd_list_lock_wanted(journal *j);

static inline int is_journal_aborted(journal *j) { return j->j_flags & JFS_ABORT; }
static inline int is_handle_aborted(journal_handle *h)
{
	return h->h_aborted || is_journal_aborted(h->h_transaction->t_journal);
}
static inline void journal_abort_handle(journal_handle *h) { h->h_aborted = 1; }

// Recovery passes.
#define PASS_SCAN 0
#define PASS_REVOKE 1
#define PASS_REPLAY 2

struct recovery_info {
	u32 start_transaction;
	u32 end_transaction;
	int nr_replays;
	int nr_revokes;
	int nr_revoke_hits;
};

#define JBD_REVOKE_HASH_SIZE 256

__BEGIN_C
// Format, load and life cycle (fs/jbd/journal.cc).
journal *journal_init_dev(bdev *bd, bdev *fs_dev, int start, int len, int blocksize);
journal *journal_init_inode(inode *inode);
[[nodiscard]] int journal_load(journal *journal);
[[nodiscard]] int journal_create(journal *journal);
[[nodiscard]] int journal_wipe(journal *journal, int write);
[[nodiscard]] int journal_flush(journal *journal);
[[nodiscard]] int journal_destroy(journal *journal);
[[nodiscard]] int journal_update_format(journal *journal);
void journal_update_superblock(journal *journal, int wait);
int journal_check_used_features(journal *journal, unsigned long compat, unsigned long ro, unsigned long incompat);
int journal_check_available_features(journal *journal, unsigned long compat, unsigned long ro,
				     unsigned long incompat);
int journal_set_features(journal *journal, unsigned long compat, unsigned long ro, unsigned long incompat);
int journal_blocks_per_page(inode *inode);
int log_start_commit(journal *journal, u32 tid);
int __log_start_commit(journal *journal, u32 tid) __requires(&journal->j_state_lock);
[[nodiscard]] int log_wait_commit(journal *journal, u32 tid);
int journal_start_commit(journal *journal, u32 *ptid);
int journal_force_commit_nested(journal *journal);
[[nodiscard]] int journal_next_log_block(journal *journal, unsigned long *retp);
[[nodiscard]] int journal_bmap(journal *journal, unsigned long blocknr, unsigned long *retp);
void journal_abort(journal *journal, int errno_);
void __journal_abort_soft(journal *journal, int errno_);
[[nodiscard]] int journal_errno(journal *journal);
[[nodiscard]] int journal_clear_err(journal *journal);
void journal_ack_err(journal *journal);
[[nodiscard]] int journal_init(void);
void journal_exit(void);
journal_head *journal_get_descriptor_buffer(journal *journal);

// Handles and transactions (fs/jbd/transaction.cc).
journal_handle *journal_current_handle(void);
journal_handle *journal_start(journal *journal, int nblocks);
[[nodiscard]] int journal_stop(journal_handle *handle);
[[nodiscard]] int journal_extend(journal_handle *handle, int nblocks);
[[nodiscard]] int journal_restart(journal_handle *handle, int nblocks);
[[nodiscard]] int journal_force_commit(journal *journal);
void journal_lock_updates(journal *journal);
void journal_unlock_updates(journal *journal);
void journal_freeze_updates(journal *journal);
void journal_thaw_updates(journal *journal);
[[nodiscard]] int journal_get_write_access(journal_handle *handle, buffer_head *bh);
[[nodiscard]] int journal_get_create_access(journal_handle *handle, buffer_head *bh);
[[nodiscard]] int journal_get_undo_access(journal_handle *handle, buffer_head *bh);
int journal_dirty_metadata(journal_handle *handle, buffer_head *bh);
[[nodiscard]] int journal_dirty_data(journal_handle *handle, buffer_head *bh);
[[nodiscard]] int journal_forget(journal_handle *handle, buffer_head *bh);
void journal_release_buffer(journal_handle *handle, buffer_head *bh);
void journal_invalidatepage(journal *journal, page *page, unsigned long offset);
int journal_try_to_free_buffers(journal *journal, page *page, gfp_t gfp_mask);

// Buffer lists and journal heads (fs/jbd/journal_head.cc).
journal_head *journal_add_journal_head(buffer_head *bh);
journal_head *journal_grab_journal_head(buffer_head *bh);
void journal_put_journal_head(journal_head *jh);
void journal_remove_journal_head(buffer_head *bh);
void __journal_file_buffer(journal_head *jh, transaction *t, int jlist);
void journal_file_buffer(journal_head *jh, transaction *t, int jlist);
void __journal_temp_unlink_buffer(journal_head *jh);
void __journal_unfile_buffer(journal_head *jh);
void journal_unfile_buffer(journal *journal, journal_head *jh);
void __journal_refile_buffer(journal_head *jh);
void journal_refile_buffer(journal *journal, journal_head *jh);

// Commit (fs/jbd/commit.cc).
void journal_commit_transaction(journal *journal);
int journal_write_metadata_buffer(transaction *t, journal_head *jh_in, journal_head **jh_out,
				  unsigned long blocknr);

// Checkpoints and log space (fs/jbd/checkpoint.cc).
void __log_wait_for_space(journal *journal) __requires(&journal->j_state_lock);
[[nodiscard]] int log_do_checkpoint(journal *journal);
int cleanup_journal_tail(journal *journal);
int __journal_clean_checkpoint_list(journal *journal) __requires(&journal->j_list_lock);
int __journal_remove_checkpoint(journal_head *jh);
void __journal_insert_checkpoint(journal_head *jh, transaction *t);
void __journal_drop_transaction(journal *journal, transaction *t) __requires(&journal->j_list_lock);

// Revoke table (fs/jbd/revoke.cc).
[[nodiscard]] int journal_init_revoke(journal *journal, int hash_size);
void journal_destroy_revoke(journal *journal);
[[nodiscard]] int journal_revoke(journal_handle *handle, unsigned long blocknr, buffer_head *bh);
int journal_cancel_revoke(journal_handle *handle, journal_head *jh);
void journal_switch_revoke_table(journal *journal);
void journal_write_revoke_records(journal *journal, transaction *t, int write_op);
[[nodiscard]] int journal_set_revoke(journal *journal, unsigned long blocknr, u32 sequence);
int journal_test_revoke(journal *journal, unsigned long blocknr, u32 sequence);
void journal_clear_revoke(journal *journal);
[[nodiscard]] int journal_init_revoke_caches(void);
void journal_destroy_revoke_caches(void);
unsigned int journal_revoke_hash(u32 block, int shift);

// Recovery (fs/jbd/recovery.cc).
[[nodiscard]] int journal_recover(journal *journal);
[[nodiscard]] int journal_skip_recovery(journal *journal);
__END_C

// The journal's side of its buffers (shared by the fs/jbd files).
void *jbd_alloc(size_t size, gfp_t flags);
void jbd_free(void *ptr, size_t size);
[[nodiscard]] int journal_get_superblock(journal *journal);
[[nodiscard]] int load_superblock(journal *journal);
extern kmem_cache *jbd_handle_cache;
extern kmem_cache *jbd_journal_head_cache;
void jbd_warn_dirty_buffer(buffer_head *bh);

// Log blocks a transaction may need: the largest transaction, and what the
// committing one still holds. j_state_lock held.
static inline int jbd_space_needed(journal *j) __requires(&j->j_state_lock)
{
	int nblocks = j->j_max_transaction_buffers;
	if (j->j_committing_transaction)
		nblocks += t_closed_credits(j->j_committing_transaction);
	return nblocks;
}

// Free log blocks, less those kept for descriptor, revoke and commit
// blocks (which no credit covers), less an eighth of the rest as a margin.
// Inline: every handle start asks. j_state_lock held.
static inline int __log_space_left(journal *j) __requires(&j->j_state_lock)
{
	constexpr int MIN_LOG_RESERVED_BLOCKS = 32;
	int left = (int)j->j_free - MIN_LOG_RESERVED_BLOCKS;
	if (left <= 0)
		return 0;
	return left - (left >> 3);
}

#ifdef __cplusplus
#include "vorix/ref_owner.h"
// Dropping a handle this way loses journal_stop's answer: paths that must
// report it call journal_stop(h.release()).
using handle_ref = ref_owner<journal_handle, journal_stop>;
#endif
