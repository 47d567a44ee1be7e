#pragma once
// Dirty region logs: which regions of a mirror may differ between its
// legs, kept in memory ("core") or also on a log device ("disk").
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/types.h"

struct dm_target;
struct module;
struct dm_dirty_log_type;

typedef u64 region_t;

struct dm_dirty_log {
	dm_dirty_log_type *type;
	int (*flush_callback_fn)(dm_target *ti);
	void *context;
};

struct dm_dirty_log_type {
	const char *name;
	struct module *module;
	list_head list;
	int (*ctr)(dm_dirty_log *log, dm_target *ti, unsigned argc, char **argv);
	void (*dtr)(dm_dirty_log *log);
	int (*presuspend)(dm_dirty_log *log);
	int (*postsuspend)(dm_dirty_log *log);
	int (*resume)(dm_dirty_log *log);
	u32 (*get_region_size)(dm_dirty_log *log);
	int (*is_clean)(dm_dirty_log *log, region_t region);
	// 1, 0, -EWOULDBLOCK (when it may not block) or an error.
	int (*in_sync)(dm_dirty_log *log, region_t region, int can_block);
	int (*flush)(dm_dirty_log *log);
	void (*mark_region)(dm_dirty_log *log, region_t region);
	void (*clear_region)(dm_dirty_log *log, region_t region);
	// 1 with a region, 0 for none, or an error.
	int (*get_resync_work)(dm_dirty_log *log, region_t *region);
	void (*set_region_sync)(dm_dirty_log *log, region_t region, int in_sync);
	region_t (*get_sync_count)(dm_dirty_log *log);
	int (*status)(dm_dirty_log *log, int status_type, char *result, unsigned maxlen);
	int (*is_remote_recovering)(dm_dirty_log *log, region_t region);
};

#define DM_DIRTY_LOG_MAGIC 0x4D695272
#define DM_DIRTY_LOG_VERSION 2
#define DM_DIRTY_LOG_HEADER_BYTES 1024

__BEGIN_C
// 0, -EEXIST for a taken name.
[[nodiscard]] int dm_dirty_log_type_register(dm_dirty_log_type *type);
// 0, -EINVAL for an unknown type.
int dm_dirty_log_type_unregister(dm_dirty_log_type *type);
// The log, or none (the reason is in ti->error). Process context.
dm_dirty_log *dm_dirty_log_create(const char *type_name, dm_target *ti, int (*flush_callback_fn)(dm_target *ti),
				  unsigned argc, char **argv);
void dm_dirty_log_destroy(dm_dirty_log *log);
[[nodiscard]] int dm_dirty_log_init(void);
void dm_dirty_log_exit(void);
__END_C
