#pragma once
// The device mapper's I/O service (the same data to up to 64 regions,
// synchronously or with a callback) and its copy engine.
#include "vorix/bio.h"
#include "vorix/compiler.h"
#include "vorix/types.h"

struct page;
struct dm_io_client;
struct dm_kcopyd_client;

struct dm_io_region {
	struct bdev *bdev;
	sector_t sector;
	sector_t count;
};

struct page_list {
	page_list *next;
	struct page *page;
};

typedef void (*io_notify_fn)(unsigned long error, void *context);

enum dm_io_mem_type { DM_IO_PAGE_LIST = 0, DM_IO_BVEC = 1, DM_IO_VMA = 2, DM_IO_KMEM = 3 };

struct dm_io_memory {
	dm_io_mem_type type;
	unsigned offset;
	union {
		page_list *pl;
		struct bvec *bvec;
		void *vma;
		void *addr;
	} ptr;
};

struct dm_io_notify {
	io_notify_fn fn;	/* none: synchronous */
	void *context;
};

struct dm_io_request {
	int bi_rw;
	dm_io_memory mem;
	dm_io_notify notify;
	dm_io_client *client;
};

#define DM_KCOPYD_IGNORE_ERROR 1
#define DM_KCOPYD_MAX_REGIONS 8

typedef void (*dm_kcopyd_notify_fn)(int read_err, unsigned long write_err, void *context);

__BEGIN_C
// Error pointer -ENOMEM on failure. Process context.
dm_io_client *dm_io_client_create(unsigned num_pages);
[[nodiscard]] int dm_io_client_resize(unsigned num_pages, dm_io_client *client);
void dm_io_client_destroy(dm_io_client *client);
// 0, -EIO (a synchronous error; the bits say which regions) or -EINVAL.
[[nodiscard]] int dm_io(dm_io_request *io_req, unsigned num_regions, dm_io_region *region,
			unsigned long *sync_error_bits);

// 0 or -ENOMEM. Process context.
[[nodiscard]] int dm_kcopyd_client_create(unsigned num_pages, dm_kcopyd_client **result);
void dm_kcopyd_client_destroy(dm_kcopyd_client *kc);
// The callback runs on the client's own thread once every piece is done.
int dm_kcopyd_copy(dm_kcopyd_client *kc, dm_io_region *from, unsigned num_dests, dm_io_region *dests,
		   unsigned flags, dm_kcopyd_notify_fn fn, void *context);

[[nodiscard]] int dm_io_init(void);
void dm_io_exit(void);
[[nodiscard]] int dm_kcopyd_init(void);
void dm_kcopyd_exit(void);
__END_C
