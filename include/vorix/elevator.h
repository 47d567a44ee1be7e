#pragma once
// I/O schedulers: the registry of types, the per-queue instance, and the
// framework calls the queue and the schedulers make.
#include "vorix/blkdev.h"
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/mutex.h"
#include "vorix/sysfs.h"

struct elevator_queue;
struct module;

typedef int(elevator_merge_fn_t)(blkdev_queue *, request **, bio *);
typedef void(elevator_merge_req_fn_t)(blkdev_queue *, request *, request *);
typedef void(elevator_merged_fn_t)(blkdev_queue *, request *, int);
typedef int(elevator_allow_merge_fn_t)(blkdev_queue *, request *, bio *);
typedef int(elevator_dispatch_fn_t)(blkdev_queue *, int);
typedef void(elevator_add_req_fn_t)(blkdev_queue *, request *);
typedef int(elevator_queue_empty_fn_t)(blkdev_queue *);
typedef request *(elevator_request_list_fn_t)(blkdev_queue *, request *);
typedef void(elevator_completed_req_fn_t)(blkdev_queue *, request *);
typedef int(elevator_may_queue_fn_t)(blkdev_queue *, int);
typedef int(elevator_set_req_fn_t)(blkdev_queue *, request *, gfp_t);
typedef void(elevator_put_req_fn_t)(request *);
typedef void(elevator_activate_req_fn_t)(blkdev_queue *, request *);
typedef void(elevator_deactivate_req_fn_t)(blkdev_queue *, request *);
typedef void *(elevator_init_fn_t)(blkdev_queue *);
typedef void(elevator_exit_fn_t)(elevator_queue *);
typedef void(elevator_trim_fn_t)(io_context *);

struct elevator_ops {
	elevator_merge_fn_t *merge;
	elevator_merged_fn_t *merged;
	elevator_merge_req_fn_t *merge_requests;
	elevator_allow_merge_fn_t *allow_merge;
	elevator_dispatch_fn_t *dispatch;
	elevator_add_req_fn_t *add_request;
	elevator_activate_req_fn_t *activate_request;
	elevator_deactivate_req_fn_t *deactivate_request;
	elevator_queue_empty_fn_t *queue_empty;
	elevator_completed_req_fn_t *completed_request;
	elevator_request_list_fn_t *former_request;
	elevator_request_list_fn_t *latter_request;
	elevator_set_req_fn_t *set_request;
	elevator_put_req_fn_t *put_request;
	elevator_may_queue_fn_t *may_queue;
	elevator_init_fn_t *init_queue;
	elevator_exit_fn_t *exit_queue;
	elevator_trim_fn_t *trim;
};

#define ELV_NAME_MAX 16

struct elv_fs_entry {
	attribute attr;
	ssize_t (*show)(elevator_queue *, char *);
	ssize_t (*store)(elevator_queue *, const char *, size_t);
};

struct elevator_type {
	list_head list;
	elevator_ops ops;
	elv_fs_entry *elevator_attrs;
	char elevator_name[ELV_NAME_MAX];
	module *elevator_owner;
};

#define ELV_HASH_SHIFT 6
#define ELV_HASH_ENTRIES (1 << ELV_HASH_SHIFT)

struct elevator_queue {
	const elevator_ops *ops __guarded_by(sysfs_lock);	/* null once the scheduler has exited */
	void *elevator_data;
	kobject kobj;	/* the "iosched" directory; its last reference frees the instance */
	struct elevator_type *elevator_type;
	mutex sysfs_lock;
	hlist_head *hash;
};

// The scheduler's table for its queue's I/O paths, read once: elevator_exit
// clears it under sysfs_lock while a late request may still be put.
static inline const elevator_ops *elv_ops(const elevator_queue *e) __no_lock_analysis { return READ_ONCE(e->ops); }

// Merge results and insertion points.
enum {
	ELEVATOR_NO_MERGE = 0,
	ELEVATOR_FRONT_MERGE = 1,
	ELEVATOR_BACK_MERGE = 2,
};
enum {
	ELEVATOR_INSERT_FRONT = 1,
	ELEVATOR_INSERT_BACK = 2,
	ELEVATOR_INSERT_SORT = 3,
	ELEVATOR_INSERT_REQUEUE = 4,
};
// may_queue answers.
enum {
	ELV_MQUEUE_MAY = 0,
	ELV_MQUEUE_NO = 1,
	ELV_MQUEUE_MUST = 2,
};

#define rq_end_sector_of(rq) (blk_rq_pos(rq) + blk_rq_sectors(rq))
#define rb_entry_rq(node) rb_entry((node), request, rb_link)
#define rq_entry_fifo(ptr) list_entry((ptr), request, queue_link)
#define rq_fifo_clear(rq) list_del_init(&(rq)->queue_link)
// Schedulers keep a request's FIFO expiry in its unused call record.
#define rq_fifo_time(rq) ((unsigned long)(rq)->cpu_call.list.next)
#define rq_set_fifo_time(rq, exp) ((rq)->cpu_call.list.next = (list_head *)(exp))

__BEGIN_C
extern char chosen_elevator[ELV_NAME_MAX];

void elv_register(elevator_type *e);
void elv_unregister(elevator_type *e);
elevator_type *elevator_find(const char *name);
elevator_type *elevator_get(const char *name);
int elevator_setup(char *str);

[[nodiscard]] int elevator_init(blkdev_queue *q, const char *name);
void elevator_exit(elevator_queue *e);
[[nodiscard]] int elv_register_queue(blkdev_queue *q);
void elv_unregister_queue(blkdev_queue *q);

bool elv_rq_merge_ok(request *rq, bio *b);
int elv_merge(blkdev_queue *q, request **req, bio *b) __requires(q->queue_lock);
void elv_merged_request(blkdev_queue *q, request *rq, int type) __requires(q->queue_lock);
void elv_merge_requests(blkdev_queue *q, request *rq, request *next) __requires(q->queue_lock);
request *elv_former_request(blkdev_queue *q, request *rq);
request *elv_latter_request(blkdev_queue *q, request *rq);

void elv_insert(blkdev_queue *q, request *rq, int where) __requires(q->queue_lock);
void __elv_add_request(blkdev_queue *q, request *rq, int where, int plug) __requires(q->queue_lock);
void elv_add_request(blkdev_queue *q, request *rq, int where, int plug);
// Also queue lock held: not stated, as the schedulers call them from helpers that
// reach the queue through their own data, which the analysis cannot tie to it.
void elv_dispatch_sort(blkdev_queue *q, request *rq) __requires(q->queue_lock);
void elv_dispatch_add_tail(blkdev_queue *q, request *rq) __requires(q->queue_lock);
void elv_requeue_request(blkdev_queue *q, request *rq) __requires(q->queue_lock);
void elv_completed_request(blkdev_queue *q, request *rq) __requires(q->queue_lock);
int elv_queue_empty(blkdev_queue *q) __requires(q->queue_lock);
void elv_drain_elevator(blkdev_queue *q) __requires(q->queue_lock);
void elv_abort_queue(blkdev_queue *q) __requires(q->queue_lock);
int elv_set_request(blkdev_queue *q, request *rq, gfp_t gfp_mask);
void elv_put_request(blkdev_queue *q, request *rq);
int elv_may_queue(blkdev_queue *q, int rw) __requires(q->queue_lock);
void elv_activate_rq(blkdev_queue *q, request *rq) __requires(q->queue_lock);
void elv_quiesce_start(blkdev_queue *q) __requires(q->queue_lock);
void elv_quiesce_end(blkdev_queue *q);

request *elv_rb_add(rb_root *root, request *rq);
void elv_rb_del(rb_root *root, request *rq);
request *elv_rb_find(rb_root *root, sector_t sector);
request *elv_rb_former_request(blkdev_queue *q, request *rq);
request *elv_rb_latter_request(blkdev_queue *q, request *rq);

ssize_t elv_iosched_show(blkdev_queue *q, char *page);
[[nodiscard]] ssize_t elv_iosched_store(blkdev_queue *q, const char *page, size_t count);
[[nodiscard]] ssize_t elv_attr_show(elevator_queue *e, elv_fs_entry *entry, char *page);
[[nodiscard]] ssize_t elv_attr_store(elevator_queue *e, elv_fs_entry *entry, const char *page, size_t length);

int noop_init(void);
int as_init(void);
int deadline_init(void);
[[nodiscard]] int cfq_init(void);
__END_C
