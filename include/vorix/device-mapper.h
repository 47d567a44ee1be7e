#pragma once
// The device mapper's target interface: target types, table lines and the
// underlying devices they hold, and the core's accessors for targets.
#include "vorix/bio.h"
#include "vorix/blkdev.h"
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/types.h"

struct dm_target;
struct dm_table;
struct mapped_device;
struct bvec_merge_data;
struct module;

// Map codes: submitted (target owns the clone), remapped, requeue.
#define DM_MAPIO_SUBMITTED 0
#define DM_MAPIO_REMAPPED 1
#define DM_MAPIO_REQUEUE 2
// End codes.
#define DM_ENDIO_INCOMPLETE 1
#define DM_ENDIO_REQUEUE 2

enum status_type_t { STATUSTYPE_INFO = 0, STATUSTYPE_TABLE = 1 };

union map_info {
	void *ptr;
	unsigned long long ll;
	unsigned int flush_request;
};

struct dm_dev {
	struct bdev *bdev;
	unsigned mode;
	char name[16];
};

typedef int (*dm_ctr_fn)(dm_target *ti, unsigned int argc, char **argv);
typedef void (*dm_dtr_fn)(dm_target *ti);
typedef int (*dm_map_fn)(dm_target *ti, bio *b, map_info *mi);
typedef int (*dm_map_request_fn)(dm_target *ti, struct request *clone, map_info *mi);
typedef int (*dm_endio_fn)(dm_target *ti, bio *b, int error, map_info *mi);
typedef int (*dm_request_endio_fn)(dm_target *ti, struct request *clone, int error, map_info *mi);
typedef void (*dm_flush_fn)(dm_target *ti);
typedef void (*dm_presuspend_fn)(dm_target *ti);
typedef void (*dm_postsuspend_fn)(dm_target *ti);
typedef int (*dm_preresume_fn)(dm_target *ti);
typedef void (*dm_resume_fn)(dm_target *ti);
typedef int (*dm_status_fn)(dm_target *ti, status_type_t type, char *result, unsigned int maxlen);
typedef int (*dm_message_fn)(dm_target *ti, unsigned int argc, char **argv);
typedef int (*dm_ioctl_fn)(dm_target *ti, unsigned int cmd, unsigned long arg);
typedef int (*dm_merge_fn)(dm_target *ti, bvec_merge_data *bvm, bvec *bv, int max_size);
typedef int (*dm_busy_fn)(dm_target *ti);
typedef int (*iterate_devices_callout_fn)(dm_target *ti, dm_dev *dev, sector_t start, sector_t len, void *data);
typedef int (*dm_iterate_devices_fn)(dm_target *ti, iterate_devices_callout_fn fn, void *data);
typedef void (*dm_io_hints_fn)(dm_target *ti, queue_limits *limits);

struct target_type {
	u64 features;
	const char *name;
	struct module *module;
	unsigned version[3];
	dm_ctr_fn ctr;
	dm_dtr_fn dtr;
	dm_map_fn map;
	dm_map_request_fn map_rq;
	dm_endio_fn end_io;
	dm_request_endio_fn rq_end_io;
	dm_flush_fn flush;
	dm_presuspend_fn presuspend;
	dm_postsuspend_fn postsuspend;
	dm_preresume_fn preresume;
	dm_resume_fn resume;
	dm_status_fn status;
	dm_message_fn message;
	dm_ioctl_fn ioctl;
	dm_merge_fn merge;
	dm_busy_fn busy;
	dm_iterate_devices_fn iterate_devices;
	dm_io_hints_fn io_hints;
	list_head list;
};

struct dm_target {
	dm_table *table;
	target_type *type;
	sector_t begin;
	sector_t len;
	sector_t split_io;
	unsigned num_flush_requests;
	void *private_data;
	const char *error;
};

// Bits of the suspend flags.
#define DM_SUSPEND_LOCKFS_FLAG (1 << 0)
#define DM_SUSPEND_NOFLUSH_FLAG (1 << 1)

#define DM_TYPE_NONE 0
#define DM_TYPE_BIO_BASED 1
#define DM_TYPE_REQUEST_BASED 2

__BEGIN_C
// Registry (process context). -EEXIST for a name already present.
[[nodiscard]] int dm_register_target(target_type *t);
void dm_unregister_target(target_type *t);

// For constructors: an underlying device by path or "major:minor".
[[nodiscard]] int dm_get_device(dm_target *ti, const char *path, unsigned mode, dm_dev **result);
void dm_put_device(dm_target *ti, dm_dev *d);
unsigned dm_table_get_mode(dm_table *t);
mapped_device *dm_table_get_md(dm_table *t);
void dm_table_event(dm_table *t);
int dm_set_device_limits(dm_target *ti, dm_dev *dev, sector_t start, sector_t len, void *data);
void *dm_vcalloc(unsigned long nmemb, unsigned long elem_size);

const char *dm_device_name(mapped_device *md);
int dm_suspended(dm_target *ti);
int dm_noflush_suspending(dm_target *ti);
map_info *dm_get_mapinfo(bio *b);

// For request-based targets (any context the completion runs in).
void dm_dispatch_request(struct request *clone);
void dm_requeue_unmapped_request(struct request *clone);
void dm_kill_unmapped_request(struct request *clone, int error);
int dm_underlying_device_busy(struct blkdev_queue *q);
map_info *dm_get_rq_mapinfo(struct request *rq);
__END_C

#define DMEMIT(x...) (sz += ((sz >= maxlen) ? 0 : (unsigned)snprintf(result + sz, maxlen - sz, x)))
