#pragma once
// Request queues and requests: what stands between bio submitters and a
// disk driver, the limits a driver sets, and the calls drivers make.
//
// Lock order (outermost first):
//   bdev bd_mutex (fs/blockio) -> q->sysfs_lock and the elevator's
//   sysfs_lock -> q->queue_lock (interrupts off; often the driver's own lock)
//   -> a task's io_context lock; block_class_lock -> a disk's partition
//   table; elv_list_lock is a leaf. The elevator's per-queue data has no lock
//   of its own: the queue lock covers it, and request_fn, the elevator calls
//   and the prep and end_io callbacks run with it held.
//   A SCSI host's host_lock (an ATA port's lock is its host's) is taken under
//   no queue lock of its own devices: the SCSI request function drops the
//   queue lock before it dispatches. A stacked queue's lock (the device
//   mapper's) -> the host lock of a device under it (the busy test); under
//   host_lock only scsi_done_lock is taken.
#include "vorix/backing-dev.h"
#include "vorix/bio.h"
#include "vorix/compiler.h"
#include "vorix/gfp.h"
#include "vorix/genhd.h"
#include "vorix/kobject.h"
#include "vorix/kref.h"
#include "vorix/list.h"
#include "vorix/mutex.h"
#include "vorix/rbtree.h"
#include "vorix/smp.h"
#include "vorix/spinlock.h"
#include "vorix/timer.h"
#include "vorix/wait.h"
#include "vorix/workqueue.h"

struct blkdev_queue;
struct request;
struct elevator_queue;
struct blk_queue_tag;
struct sg_entry;
struct mempool;
struct kmem_cache;
struct io_context;
struct task_struct;

typedef void(request_fn_proc)(blkdev_queue *q);
typedef int(make_request_fn_t)(blkdev_queue *q, bio *b);
typedef int(prep_rq_fn_t)(blkdev_queue *q, request *rq);
typedef void(unplug_fn_t)(blkdev_queue *q);
typedef void(softirq_done_fn_t)(request *rq);
typedef int(dma_drain_needed_fn_t)(request *rq);
typedef int(lld_busy_fn_t)(blkdev_queue *q);
typedef void(prepare_flush_fn_t)(blkdev_queue *q, request *rq);
typedef void(rq_end_io_fn_t)(request *rq, int error);

// What the merge-check hook is told about the bio being built.
struct bvec_merge_data {
	bdev *bi_bdev;
	sector_t bi_sector;
	unsigned int bi_size;
	unsigned long bi_rw;
};
typedef int(merge_bvec_fn_t)(blkdev_queue *q, bvec_merge_data *bvm, bvec *bv);

// Timeout hook results.
enum blk_eh_timer_return {
	BLK_EH_NOT_HANDLED = 0,
	BLK_EH_HANDLED = 1,
	BLK_EH_RESET_TIMER = 2,
};
typedef enum blk_eh_timer_return(rq_timed_out_fn_t)(request *rq);

// Prepare hook results.
#define BLKPREP_OK 0
#define BLKPREP_KILL 1
#define BLKPREP_DEFER 2

enum rq_cmd_type_bits {
	REQ_TYPE_FS = 1,
	REQ_TYPE_BLOCK_PC = 2,
	REQ_TYPE_PM_RESUME = 5,	/* run even on a stopped queue */
	REQ_TYPE_SPECIAL = 7,
	REQ_TYPE_LINUX_BLOCK = 8,	/* block-layer-internal commands */
};
#define REQ_LB_OP_FLUSH 0x41

// Request flag bits (cmd_flags); 0-3 match the bio's request word.
enum rq_flag_bits {
	__REQ_WRITE = 0,
	__REQ_FAILFAST_DEV = 1,
	__REQ_FAILFAST_TRANSPORT = 2,
	__REQ_FAILFAST_DRIVER = 3,
	__REQ_DISCARD = 4,
	__REQ_SORTED = 5,
	__REQ_SOFTBARRIER = 6,
	__REQ_HARDBARRIER = 7,
	__REQ_FUA = 8,
	__REQ_NOMERGE = 9,
	__REQ_STARTED = 10,
	__REQ_DONTPREP = 11,
	__REQ_QUEUED = 12,
	__REQ_ELVPRIV = 13,
	__REQ_QUIET = 15,
	__REQ_ORDERED_COLOR = 17,
	__REQ_RW_SYNC = 18,
	__REQ_ALLOCED = 19,
	__REQ_RW_META = 20,
	__REQ_COPY_USER = 21,
	__REQ_NOIDLE = 23,
	__REQ_IO_STAT = 24,
	__REQ_MIXED_MERGE = 25,
};
#define REQ_WRITE (1U << __REQ_WRITE)
#define REQ_FAILFAST_DEV (1U << __REQ_FAILFAST_DEV)
#define REQ_FAILFAST_TRANSPORT (1U << __REQ_FAILFAST_TRANSPORT)
#define REQ_FAILFAST_DRIVER (1U << __REQ_FAILFAST_DRIVER)
#define REQ_FAILFAST_MASK (REQ_FAILFAST_DEV | REQ_FAILFAST_TRANSPORT | REQ_FAILFAST_DRIVER)
#define REQ_DISCARD (1U << __REQ_DISCARD)
#define REQ_SORTED (1U << __REQ_SORTED)
#define REQ_SOFTBARRIER (1U << __REQ_SOFTBARRIER)
#define REQ_HARDBARRIER (1U << __REQ_HARDBARRIER)
#define REQ_FUA (1U << __REQ_FUA)
#define REQ_NOMERGE (1U << __REQ_NOMERGE)
#define REQ_STARTED (1U << __REQ_STARTED)
#define REQ_DONTPREP (1U << __REQ_DONTPREP)
#define REQ_QUEUED (1U << __REQ_QUEUED)
#define REQ_ELVPRIV (1U << __REQ_ELVPRIV)
#define REQ_QUIET (1U << __REQ_QUIET)
#define REQ_ORDERED_COLOR (1U << __REQ_ORDERED_COLOR)
#define REQ_RW_SYNC (1U << __REQ_RW_SYNC)
#define REQ_ALLOCED (1U << __REQ_ALLOCED)
#define REQ_RW_META (1U << __REQ_RW_META)
#define REQ_COPY_USER (1U << __REQ_COPY_USER)
#define REQ_NOIDLE (1U << __REQ_NOIDLE)
#define REQ_IO_STAT (1U << __REQ_IO_STAT)
#define REQ_MIXED_MERGE (1U << __REQ_MIXED_MERGE)
#define RQ_NOMERGE_FLAGS (REQ_NOMERGE | REQ_STARTED | REQ_HARDBARRIER | REQ_SOFTBARRIER)
static_assert(RQ_NOMERGE_FLAGS == 0x6c0);

#define REQ_ATOM_COMPLETE 0

struct request {
	list_head queue_link;
	call_request cpu_call;
	int completion_cpu;
	blkdev_queue *q;
	unsigned int cmd_flags;
	int cmd_type;
	unsigned long atomic_flags;
	sector_t sector;
	unsigned int data_len;
	struct bio *bio;
	struct bio *bio_tail;
	hlist_node hash_link;
	union {
		rb_tree_node rb_link;
		void *completion_data;
	};
	void *elv_private1;
	void *elv_private2;
	gendisk *rq_disk;
	disk_part *stat_part;	/* the partition counting it in flight */
	unsigned long start_time;
	unsigned short nr_phys_segments;
	unsigned short ioprio;
	void *special;
	char *buffer;
	int tag;
	int errors;
	int ref_count;
	unsigned short cmd_len;
	unsigned char cmd_inline[16];
	unsigned char *cmd;
	unsigned int extra_len;
	unsigned int sense_len;
	unsigned int resid_len;
	void *sense;
	unsigned long deadline;
	list_head timeout_link;
	unsigned int timeout;
	int retries;
	rq_end_io_fn_t *end_io;
	void *end_io_data;
	request *next_rq;	/* the second request of a bidirectional pair */
};

struct request_list {
	int allocated[2];	/* 0 asynchronous, 1 synchronous */
	int starved[2];
	int elv_private;
	mempool *rq_pool;
	wait_queue_head_t wait[2];
};

struct queue_limits {
	unsigned long bounce_pfn;
	unsigned long seg_boundary_mask;
	unsigned int max_hw_sectors;
	unsigned int max_sectors;
	unsigned int max_segment_size;
	unsigned int physical_block_size;
	unsigned int alignment_offset;
	unsigned int io_min;
	unsigned int io_opt;
	unsigned int max_discard_sectors;
	unsigned short logical_block_size;
	unsigned short max_hw_segments;
	unsigned short max_phys_segments;
	unsigned char misaligned;
	unsigned char cluster;	/* 1: adjacent pages may form one segment */
};

// The queue's SCSI generic node (block/bsg.cc); no class device when unregistered.
struct bsg_class_device {
	struct device *class_dev;
	struct device *parent;
	int minor;
	struct blkdev_queue *queue;
	kref ref;
	void (*release)(struct device *parent);
};

struct blkdev_queue {
	list_head queue_head __guarded_by(queue_lock);	/* the dispatch list */
	request *last_merge __guarded_by(queue_lock);
	// Switched under both queue_lock and sysfs_lock once no request holds
	// the old scheduler's data; its hooks and the sysfs files, holding one
	// of the two, read it (the analysis cannot name either-of).
	elevator_queue *elevator;
	request_list rq __guarded_by(queue_lock);
	// The hooks down to lld_busy_fn, the unplug settings, queuedata,
	// bounce_gfp, nr_batching, the DMA and tag settings and node: set by
	// the driver while it sets the queue up, before its first request, and
	// fixed after; but loop and md set unplug_fn when they bind and clear
	// it when they unbind, so it is read once (blk_unplug_fn_hint).
	request_fn_proc *request_fn;
	make_request_fn_t *make_request_fn;
	prep_rq_fn_t *prep_rq_fn;
	unplug_fn_t *unplug_fn;
	merge_bvec_fn_t *merge_bvec_fn;
	prepare_flush_fn_t *prepare_flush_fn;
	softirq_done_fn_t *softirq_done_fn;
	rq_timed_out_fn_t *rq_timed_out_fn;
	dma_drain_needed_fn_t *dma_drain_needed;
	lld_busy_fn_t *lld_busy_fn;
	sector_t end_sector __guarded_by(queue_lock);	/* the dispatch sort boundary */
	request *boundary_rq __guarded_by(queue_lock);
	timer_list unplug_timer;	/* the timers and the work item: their own locking */
	int unplug_thresh;
	unsigned long unplug_delay;
	work_item unplug_work;
	struct backing_dev_info backing_dev_info;	/* its record names its locks */
	void *queuedata;
	gfp_t bounce_gfp;
	unsigned long queue_flags;	/* changed under queue_lock; its bits are tested without it */
	spinlock_t __queue_lock;
	spinlock_t *queue_lock;	/* the driver's lock or __queue_lock, chosen at setup */
	kref refcnt;	/* the queue's lifetime */
	unsigned long nr_requests __guarded_by(queue_lock);	/* its sysfs file changes it */
	unsigned int nr_congestion_on __guarded_by(queue_lock);
	unsigned int nr_congestion_off __guarded_by(queue_lock);
	unsigned int nr_batching;
	void *dma_drain_buffer;
	unsigned int dma_drain_size;
	unsigned int dma_pad_mask;
	unsigned int dma_alignment;
	blk_queue_tag *queue_tags;
	list_head tag_busy_list __guarded_by(queue_lock);
	unsigned int nr_sorted __guarded_by(queue_lock);
	unsigned int in_flight[2] __guarded_by(queue_lock);
	unsigned int rq_timeout;	/* the device's timeout file sets it any time: blk_rq_timeout_hint */
	timer_list timeout_timer;
	list_head timeout_list __guarded_by(queue_lock);
	// Set while the queue is set up. After, max_sectors_kb changes
	// max_sectors under queue_lock (the merge tests hold it; a bio built to
	// the older size is still within max_hw_sectors), and a stacking driver
	// stacks them again under its own exclusion (dm's table swap while
	// suspended, md's array start under its reconfiguration mutex).
	queue_limits limits;
	unsigned int sg_timeout;	/* the two SG_ ioctls set these words unlocked; */
	unsigned int sg_reserved_size;	/* each command reads them once */
	int node;
	unsigned int ordered __guarded_by(queue_lock);
	unsigned int next_ordered __guarded_by(queue_lock);
	unsigned int ordseq __guarded_by(queue_lock);
	int ordered_error __guarded_by(queue_lock);
	int ordered_color __guarded_by(queue_lock);
	request pre_flush_rq, bar_rq, post_flush_rq;	/* the barrier sequence's, as its other requests */
	request *orig_bar_rq __guarded_by(queue_lock);
	mutex sysfs_lock;
	kobject kobj;	/* the "queue" directory; holds a queue reference while shown */
	bsg_class_device bsg_dev;	/* registered and unregistered under block/bsg's bsg_mutex */
};

// Queue flag bits.
enum {
	QUEUE_FLAG_QUEUED = 1,
	QUEUE_FLAG_STOPPED = 2,
	QUEUE_FLAG_SYNCFULL = 3,
	QUEUE_FLAG_ASYNCFULL = 4,
	QUEUE_FLAG_DEAD = 5,
	QUEUE_FLAG_REENTER = 6,
	QUEUE_FLAG_PLUGGED = 7,
	QUEUE_FLAG_ELVSWITCH = 8,
	QUEUE_FLAG_BIDI = 9,
	QUEUE_FLAG_NOMERGES = 10,
	QUEUE_FLAG_SAME_COMP = 11,
	QUEUE_FLAG_STACKABLE = 13,
	QUEUE_FLAG_NONROT = 14,
	QUEUE_FLAG_IO_STAT = 15,
	QUEUE_FLAG_CQ = 16,
	QUEUE_FLAG_DISCARD = 17,
};
#define QUEUE_FLAG_DEFAULT ((1UL << QUEUE_FLAG_IO_STAT) | (1UL << QUEUE_FLAG_STACKABLE) | \
			    (1UL << QUEUE_FLAG_SAME_COMP))
static_assert(QUEUE_FLAG_DEFAULT == 0xa800);

// Ordered-write modes and sequence steps.
enum {
	QUEUE_ORDERED_BY_DRAIN = 0x01,
	QUEUE_ORDERED_BY_TAG = 0x02,
	QUEUE_ORDERED_DO_PREFLUSH = 0x10,
	QUEUE_ORDERED_DO_BAR = 0x20,
	QUEUE_ORDERED_DO_POSTFLUSH = 0x40,
	QUEUE_ORDERED_DO_FUA = 0x80,
	QUEUE_ORDERED_NONE = 0x00,
	QUEUE_ORDERED_DRAIN = QUEUE_ORDERED_BY_DRAIN | QUEUE_ORDERED_DO_BAR,
	QUEUE_ORDERED_DRAIN_FLUSH = QUEUE_ORDERED_DRAIN | QUEUE_ORDERED_DO_PREFLUSH |
				    QUEUE_ORDERED_DO_POSTFLUSH,
	QUEUE_ORDERED_DRAIN_FUA = QUEUE_ORDERED_DRAIN | QUEUE_ORDERED_DO_PREFLUSH |
				  QUEUE_ORDERED_DO_FUA,
	QUEUE_ORDERED_TAG = QUEUE_ORDERED_BY_TAG | QUEUE_ORDERED_DO_BAR,
	QUEUE_ORDERED_TAG_FLUSH = QUEUE_ORDERED_TAG | QUEUE_ORDERED_DO_PREFLUSH |
				  QUEUE_ORDERED_DO_POSTFLUSH,
	QUEUE_ORDERED_TAG_FUA = QUEUE_ORDERED_TAG | QUEUE_ORDERED_DO_PREFLUSH |
				QUEUE_ORDERED_DO_FUA,
	QUEUE_ORDSEQ_STARTED = 0x01,
	QUEUE_ORDSEQ_DRAIN = 0x02,
	QUEUE_ORDSEQ_PREFLUSH = 0x04,
	QUEUE_ORDSEQ_BAR = 0x08,
	QUEUE_ORDSEQ_POSTFLUSH = 0x10,
	QUEUE_ORDSEQ_DONE = 0x20,
};

// The request pool is made with the queue and kept for its life: it is
// used without the queue lock.
static inline mempool *blk_rq_pool(const blkdev_queue *q) __no_lock_analysis { return q->rq.rq_pool; }

// Tells the analysis that the caller holds the queue's lock where it
// reached the queue through a request or a scheduler's own data, an alias
// the analysis cannot follow. Generates no code.
static inline void blk_queue_lock_held(blkdev_queue *q) __asserts_held(q->queue_lock) { (void)q; }

// The request limit without the queue lock, for showing it and sizing a
// tag map from it: a stale value is harmless to both.
static inline unsigned long blk_nr_requests_hint(const blkdev_queue *q) __no_lock_analysis
{
	return READ_ONCE(q->nr_requests);
}
// Without the queue lock: whether the queue orders barriers at all, for
// refusing one early (the dispatch refuses it again under the lock); and
// the barrier proxy's completion, which may run without the lock, noting
// the sequence's first error (one barrier is in its sequence at a time,
// and its completion comes before the step that reads the error).
static inline unsigned int blk_queue_next_ordered_hint(const blkdev_queue *q) __no_lock_analysis
{
	return READ_ONCE(q->next_ordered);
}
static inline void blk_ordered_note_error(blkdev_queue *q, int error) __no_lock_analysis
{
	if (error && !q->ordered_error)
		q->ordered_error = error;
}
// The unplug hook, read once so that the test and the call see the same
// one while an unbinding driver clears it.
static inline unplug_fn_t *blk_unplug_fn_hint(const blkdev_queue *q) { return READ_ONCE(q->unplug_fn); }
// A request's time limit as its timer starts: one word, and a stale one
// only times that request by the older setting.
static inline unsigned int blk_rq_timeout_hint(const blkdev_queue *q) { return READ_ONCE(q->rq_timeout); }
static inline bool blk_queue_flag(const blkdev_queue *q, int bit) { return q->queue_flags & (1UL << bit); }
#define blk_queue_plugged(q) blk_queue_flag(q, QUEUE_FLAG_PLUGGED)
#define blk_queue_stopped(q) blk_queue_flag(q, QUEUE_FLAG_STOPPED)
#define blk_queue_dead(q) blk_queue_flag(q, QUEUE_FLAG_DEAD)
#define blk_queue_nomerges(q) blk_queue_flag(q, QUEUE_FLAG_NOMERGES)
#define blk_queue_nonrot(q) blk_queue_flag(q, QUEUE_FLAG_NONROT)
#define blk_queue_io_stat(q) blk_queue_flag(q, QUEUE_FLAG_IO_STAT)
#define blk_queue_tagged(q) blk_queue_flag(q, QUEUE_FLAG_QUEUED)
#define blk_queue_discard(q) blk_queue_flag(q, QUEUE_FLAG_DISCARD)
// Plain read-modify-write under the queue lock.
void queue_flag_set(unsigned int flag, blkdev_queue *q);
void queue_flag_clear(unsigned int flag, blkdev_queue *q);
static inline void queue_flag_set_unlocked(unsigned int flag, blkdev_queue *q) { q->queue_flags |= 1UL << flag; }
static inline void queue_flag_clear_unlocked(unsigned int flag, blkdev_queue *q) { q->queue_flags &= ~(1UL << flag); }

static inline bool blk_fs_request(const request *rq) { return rq->cmd_type == REQ_TYPE_FS; }
static inline bool blk_pc_request(const request *rq) { return rq->cmd_type == REQ_TYPE_BLOCK_PC; }
static inline bool blk_discard_rq(const request *rq) { return rq->cmd_flags & REQ_DISCARD; }
static inline bool blk_sorted_rq(const request *rq) { return rq->cmd_flags & REQ_SORTED; }
static inline bool blk_barrier_rq(const request *rq) { return rq->cmd_flags & REQ_HARDBARRIER; }
static inline bool blk_fua_rq(const request *rq) { return rq->cmd_flags & REQ_FUA; }
static inline bool blk_rq_started(const request *rq) { return rq->cmd_flags & REQ_STARTED; }
static inline bool blk_rq_quiet(const request *rq) { return rq->cmd_flags & REQ_QUIET; }
static inline bool blk_bidi_rq(const request *rq) { return rq->next_rq != nullptr; }
static inline bool blk_account_rq(const request *rq) { return blk_rq_started(rq) && (blk_fs_request(rq) || blk_discard_rq(rq)); }
static inline int rq_data_dir(const request *rq) { return rq->cmd_flags & 1; }
static inline bool rq_is_sync(const request *rq) { return !rq_data_dir(rq) || (rq->cmd_flags & REQ_RW_SYNC); }
static inline bool rq_is_meta(const request *rq) { return rq->cmd_flags & REQ_RW_META; }
static inline bool rq_noidle(const request *rq) { return rq->cmd_flags & REQ_NOIDLE; }
static inline bool rq_mergeable(const request *rq)
{
	return !(rq->cmd_flags & RQ_NOMERGE_FLAGS) && (blk_discard_rq(rq) || blk_fs_request(rq));
}
static inline bool blk_rq_cpu_valid(const request *rq) { return rq->completion_cpu != -1; }
static inline sector_t blk_rq_pos(const request *rq) { return rq->sector; }
static inline unsigned int blk_rq_bytes(const request *rq) { return rq->data_len; }
static inline unsigned int blk_rq_sectors(const request *rq) { return rq->data_len >> 9; }
unsigned int blk_rq_cur_bytes(const request *rq);
static inline unsigned int blk_rq_cur_sectors(const request *rq) { return blk_rq_cur_bytes(rq) >> 9; }
static inline sector_t rq_end_sector(const request *rq) { return rq->sector + blk_rq_sectors(rq); }
static inline bool blk_rq_accounted(const request *rq) { return rq->cmd_flags & REQ_IO_STAT; }
#define rq_for_each_bio(_bio, rq) for (_bio = (rq)->bio; _bio; _bio = _bio->next)

static inline int queue_max_sectors(const blkdev_queue *q) { return q->limits.max_sectors; }
static inline int queue_logical_block_size(const blkdev_queue *q)
{
	return q->limits.logical_block_size ? q->limits.logical_block_size : 512;
}
static inline blkdev_queue *bdev_get_queue(bdev *bd) { return bd && bd->bd_disk ? bd->bd_disk->queue : nullptr; }

#define BLKDEV_MAX_RQ 128
#define BLK_BATCH_REQ 32
#define BLK_BATCH_TIME 20
#define BLK_MIN_SG_TIMEOUT (7 * HZ)
#define BLK_DEFAULT_SG_TIMEOUT (60 * HZ)
#define BLK_BOUNCE_HIGH (-1ULL)
#define BLK_BOUNCE_ANY (-1ULL)
#define BLK_DEF_MAX_SECTORS 1024
#define BLK_SAFE_MAX_SECTORS 255
#define SAFE_MAX_SECTORS 255
#define MAX_PHYS_SEGMENTS 128
#define MAX_HW_SEGMENTS 128
#define MAX_SEGMENT_SIZE 65536
#define BLK_SEG_BOUNDARY_MASK 0xFFFFFFFFUL

__BEGIN_C
extern unsigned long blk_max_low_pfn, blk_max_pfn;
extern kmem_cache *blk_requestq_cachep;

// Queue lifetime.
blkdev_queue *blk_alloc_queue(gfp_t gfp_mask);
blkdev_queue *blk_alloc_queue_node(gfp_t gfp_mask, int node_id);
blkdev_queue *blk_init_queue(request_fn_proc *rfn, spinlock_t *lock);
blkdev_queue *blk_init_queue_node(request_fn_proc *rfn, spinlock_t *lock, int node_id);
// 0 with a reference, 1 when the queue is dead.
int blk_get_queue(blkdev_queue *q);
void blk_put_queue(blkdev_queue *q);
void blk_sync_queue(blkdev_queue *q);
void blk_cleanup_queue(blkdev_queue *q);
backing_dev_info *blk_get_backing_dev_info(bdev *bd);
int blk_lld_busy(blkdev_queue *q);
void part_round_stats(int cpu, disk_part *part);
// Counts one finished bio of a driver that takes bios without requests,
// begun at jiffies `start`, in the disk's and its partition's statistics.
void blk_account_bio(gendisk *disk, bio *b, unsigned long start);
int blk_dev_init(void);

// Requests.
void blk_rq_init(blkdev_queue *q, request *rq);
request *blk_get_request(blkdev_queue *q, int rw, gfp_t gfp_mask);
void blk_put_request(request *rq);
void __blk_put_request(blkdev_queue *q, request *rq) __requires(q->queue_lock);
bool blk_queue_should_plug(blkdev_queue *q);
void blk_queue_congestion_threshold(blkdev_queue *q) __requires(q->queue_lock);
[[nodiscard]] int blk_register_queue(gendisk *disk);
void blk_unregister_queue(gendisk *disk);

// Plugging and running (queue lock held unless noted).
void blk_plug_device(blkdev_queue *q) __requires(q->queue_lock);
void blk_plug_device_unlocked(blkdev_queue *q);
int blk_remove_plug(blkdev_queue *q) __requires(q->queue_lock);
void __generic_unplug_device(blkdev_queue *q) __requires(q->queue_lock);
void generic_unplug_device(blkdev_queue *q);
void blk_unplug(blkdev_queue *q);
void blk_backing_dev_unplug(backing_dev_info *bdi, page *pg);
void __blk_run_queue(blkdev_queue *q) __requires(q->queue_lock);
void blk_run_queue(blkdev_queue *q);
void blk_stop_queue(blkdev_queue *q) __requires(q->queue_lock);
void blk_start_queue(blkdev_queue *q) __requires(q->queue_lock);
int kblockd_schedule_work(blkdev_queue *q, work_item *work);
void blk_unplug_timeout(unsigned long data);
void blk_unplug_work(work_item *work);

// Submission.
void submit_bio(int rw, bio *b);
void generic_make_request(bio *b);
int __make_request(blkdev_queue *q, bio *b);
void init_request_from_bio(request *req, bio *b);
void blk_rq_bio_prep(blkdev_queue *q, request *rq, bio *b);
void blk_insert_request(blkdev_queue *q, request *rq, int at_head, void *data);
// Error pointers: -ENOMEM, -EINVAL (a bio the request's limits refuse).
request *blk_make_request(blkdev_queue *q, bio *b, gfp_t gfp_mask);
[[nodiscard]] int blk_rq_prep_clone(request *rq, request *rq_src, bio_set *bs, gfp_t gfp_mask,
				    int (*bio_ctr)(bio *, bio *, void *), void *data);
void blk_rq_unprep_clone(request *rq);
[[nodiscard]] int blk_rq_check_limits(blkdev_queue *q, request *rq);
[[nodiscard]] int blk_insert_cloned_request(blkdev_queue *q, request *rq);

// Dispatch and completion.
request *blk_peek_request(blkdev_queue *q) __requires(q->queue_lock);
void blk_start_request(request *rq);
request *blk_fetch_request(blkdev_queue *q) __requires(q->queue_lock);
void blk_dequeue_request(request *rq);
void blk_requeue_request(blkdev_queue *q, request *rq) __requires(q->queue_lock);
bool blk_update_request(request *rq, int error, unsigned int nr_bytes);
bool blk_end_request(request *rq, int error, unsigned int nr_bytes);
void blk_end_request_all(request *rq, int error);
bool blk_end_request_cur(request *rq, int error);
bool blk_end_request_err(request *rq, int error);
bool __blk_end_request(request *rq, int error, unsigned int nr_bytes);
void __blk_end_request_all(request *rq, int error);
bool __blk_end_request_cur(request *rq, int error);
bool __blk_end_request_err(request *rq, int error);
void blk_finish_request(request *rq, int error) __requires(rq->q->queue_lock);
unsigned int blk_rq_err_bytes(const request *rq);
void blk_dump_rq_flags(request *rq, const char *msg);
void drive_stat_acct(request *rq, int new_io);

// Merging and segments.
void blk_recalc_rq_segments(request *rq);
void blk_recount_segments(blkdev_queue *q, bio *b);
int ll_back_merge_fn(blkdev_queue *q, request *req, bio *b);
int ll_front_merge_fn(blkdev_queue *q, request *req, bio *b);
int attempt_back_merge(blkdev_queue *q, request *rq) __requires(q->queue_lock);
int attempt_front_merge(blkdev_queue *q, request *rq) __requires(q->queue_lock);
void blk_rq_set_mixed_merge(request *rq);
int blk_rq_map_sg(blkdev_queue *q, request *rq, sg_entry *sglist);

// Limits and settings.
void blk_queue_make_request(blkdev_queue *q, make_request_fn_t *mfn);
void blk_set_default_limits(queue_limits *lim);
void blk_queue_prep_rq(blkdev_queue *q, prep_rq_fn_t *pfn);
void blk_queue_merge_bvec(blkdev_queue *q, merge_bvec_fn_t *mbfn);
void blk_queue_softirq_done(blkdev_queue *q, softirq_done_fn_t *fn);
void blk_queue_rq_timed_out(blkdev_queue *q, rq_timed_out_fn_t *fn);
void blk_queue_lld_busy(blkdev_queue *q, lld_busy_fn_t *fn);
void blk_queue_rq_timeout(blkdev_queue *q, unsigned int timeout);
void blk_queue_max_sectors(blkdev_queue *q, unsigned int max_sectors);
void blk_queue_max_hw_sectors(blkdev_queue *q, unsigned int max_sectors);
void blk_queue_max_discard_sectors(blkdev_queue *q, unsigned int max_discard_sectors);
void blk_queue_max_phys_segments(blkdev_queue *q, unsigned short max_segments);
void blk_queue_max_hw_segments(blkdev_queue *q, unsigned short max_segments);
void blk_queue_max_segment_size(blkdev_queue *q, unsigned int max_size);
void blk_queue_segment_boundary(blkdev_queue *q, unsigned long mask);
void blk_queue_logical_block_size(blkdev_queue *q, unsigned short size);
void blk_queue_physical_block_size(blkdev_queue *q, unsigned short size);
void blk_queue_alignment_offset(blkdev_queue *q, unsigned int offset);
void blk_limits_io_min(queue_limits *limits, unsigned int min);
void blk_queue_io_min(blkdev_queue *q, unsigned int min);
void blk_limits_io_opt(queue_limits *limits, unsigned int opt);
void blk_queue_io_opt(blkdev_queue *q, unsigned int opt);
void blk_queue_bounce_limit(blkdev_queue *q, u64 dma_mask);
// Bounce buffers (mm/bounce.cc): replaces *bio by a copy over pages the
// queue's device reaches, when some of its pages lie beyond them.
void blk_queue_bounce(blkdev_queue *q, bio **bio);
int init_emergency_isa_pool(void);
void blk_queue_dma_alignment(blkdev_queue *q, int mask);
void blk_queue_update_dma_alignment(blkdev_queue *q, int mask);
void blk_queue_dma_pad(blkdev_queue *q, unsigned int mask);
void blk_queue_update_dma_pad(blkdev_queue *q, unsigned int mask);
[[nodiscard]] int blk_queue_dma_drain(blkdev_queue *q, dma_drain_needed_fn_t *dma_drain_needed,
				      void *buf, unsigned int size);
int blk_stack_limits(queue_limits *t, queue_limits *b, sector_t offset);
int bdev_stack_limits(queue_limits *t, bdev *bd, sector_t start);
void blk_queue_stack_limits(blkdev_queue *t, blkdev_queue *b);
int blk_settings_init(void);

// Completion in the BLOCK softirq, timeouts.
void blk_complete_request(request *rq);
void __blk_complete_request(request *rq);
void blk_add_timer(request *rq);
void blk_delete_timer(request *rq);
void blk_rq_timed_out_timer(unsigned long data);
void blk_abort_request(request *rq);
void blk_abort_queue(blkdev_queue *q);
int blk_softirq_init(void);

// Tags.
blk_queue_tag *blk_init_tags(int depth);
void blk_free_tags(blk_queue_tag *bqt);
[[nodiscard]] int blk_queue_init_tags(blkdev_queue *q, int depth, blk_queue_tag *tags);
[[nodiscard]] int blk_queue_resize_tags(blkdev_queue *q, int new_depth);
// 0 when the request got a tag and was started, 1 to retry later.
int blk_queue_start_tag(blkdev_queue *q, request *rq) __requires(q->queue_lock);
void blk_queue_end_tag(blkdev_queue *q, request *rq);
request *blk_queue_find_tag(blkdev_queue *q, int tag);
void blk_queue_invalidate_tags(blkdev_queue *q) __requires(q->queue_lock);
void blk_queue_free_tags(blkdev_queue *q);
void __blk_queue_free_tags(blkdev_queue *q);

// Ordered writes, flushes and discards.
#define DISCARD_FL_WAIT 0x01
#define DISCARD_FL_BARRIER 0x02
[[nodiscard]] int blk_queue_ordered(blkdev_queue *q, unsigned int ordered, prepare_flush_fn_t *prepare_flush_fn);
// Process context; -ENXIO, -EOPNOTSUPP or -EIO.
[[nodiscard]] int blkdev_issue_flush(bdev *bd, sector_t *error_sector);
[[nodiscard]] int blkdev_issue_discard(bdev *bd, sector_t sector, sector_t nr_sects, gfp_t gfp_mask, int flags);

// SCSI generic nodes over request queues (block/bsg.cc).
[[nodiscard]] int bsg_register_queue(blkdev_queue *q, struct device *parent, const char *name,
				     void (*release)(struct device *));
void bsg_unregister_queue(blkdev_queue *q);

// Execution of driver-built requests.
[[nodiscard]] int blk_rq_append_bio(blkdev_queue *q, request *rq, bio *b);
void blk_execute_rq_nowait(blkdev_queue *q, gendisk *bd_disk, request *rq, int at_head,
			   rq_end_io_fn_t *done);
[[nodiscard]] int blk_execute_rq(blkdev_queue *q, gendisk *bd_disk, request *rq, int at_head);
[[nodiscard]] int blk_rq_map_user(blkdev_queue *q, request *rq, rq_map_data *map_data, void *ubuf,
				  unsigned long len, gfp_t gfp_mask);
[[nodiscard]] int blk_rq_map_user_iov(blkdev_queue *q, request *rq, rq_map_data *map_data, sg_iovec *iov,
				      int iov_count, unsigned int len, gfp_t gfp_mask);
// Given the request's first bio as saved before completion.
int blk_rq_unmap_user(bio *b);
[[nodiscard]] int blk_rq_map_kern(blkdev_queue *q, request *rq, void *kbuf, unsigned int len,
				  gfp_t gfp_mask);

__END_C

static inline bool blk_queue_hw_sorting_done(const blkdev_queue *) { return false; }
