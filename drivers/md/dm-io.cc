// dm-io: one buffer read from or written to several block-device regions,
// cut into bios; per-region errors come back as a bit set.
#include "vorix/export.h"
#include "vorix/dm-io.h"
#include "vorix/blkdev.h"
#include "vorix/bug.h"
#include "vorix/completion.h"
#include "vorix/errno.h"
#include "vorix/err.h"
#include "vorix/genhd.h"
#include "vorix/mempool.h"
#include "vorix/mm.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/vmalloc.h"

// Asynchronous requests take their io records from pool, while bios serves both kinds of request.
// The client must outlive its outstanding I/O.
struct dm_io_client {
	mempool_t *pool;
	bio_set *bios;
};

namespace {

// 64-byte aligned, so a bio's private word carries the region in its low 6 bits.
struct alignas(64) io {
	// Holds one bit per region, set atomically because bios can finish at the same time on
	// different CPUs.
	unsigned long error_bits;
	unsigned long eopnotsupp_bits;
	// Starts at 1 for the dispatcher and gains one per bio, so the request cannot finish while
	// bios are still being submitted.
	atomic_t count;
	// Non-null marks a synchronous request, which wakes its waiter instead of calling callback.
	task_struct *sleeper;
	dm_io_client *client;
	io_notify_fn callback;
	void *context;
	// The sleeper's record lives on its stack: a completion, because
	// its waiter cannot return before complete() has let go of it.
	completion done;
};

constinit kmem_cache *_dm_io_cache = nullptr;

// A cursor over the caller's buffer that hides its kind: get_page describes the current piece
// without moving, and next_page steps past it.
struct dpages {
	void (*get_page)(dpages *dp, page **p, unsigned long *len, unsigned *offset);
	void (*next_page)(dpages *dp);
	unsigned context_u;
	void *context_ptr;
};

void list_get_page(dpages *dp, page **p, unsigned long *len, unsigned *offset)
{
	auto *pl = (page_list *)dp->context_ptr;
	*p = pl->page;
	*len = PAGE_SIZE - dp->context_u;
	*offset = dp->context_u;
}

void list_next_page(dpages *dp)
{
	dp->context_ptr = ((page_list *)dp->context_ptr)->next;
	// Only the first page of the list can start at an offset; later ones are used from their
	// beginning.
	dp->context_u = 0;
}

void bvec_get_page(dpages *dp, page **p, unsigned long *len, unsigned *offset)
{
	auto *bv = (bvec *)dp->context_ptr;
	*p = bv->bv_page;
	*len = bv->bv_len;
	*offset = bv->bv_offset;
}

// Entries carry their own offset and length, so context_u plays no part here.
void bvec_next_page(dpages *dp) { dp->context_ptr = (bvec *)dp->context_ptr + 1; }

void vm_get_page(dpages *dp, page **p, unsigned long *len, unsigned *offset)
{
	*p = vmalloc_to_page(dp->context_ptr);
	*offset = dp->context_u;
	*len = PAGE_SIZE - dp->context_u;
}

void vm_next_page(dpages *dp)
{
	// Moves to the next page boundary: with 4096-byte pages, an address ending in 0x100 advances
	// by 0xf00, and the offset is zero from then on.
	dp->context_ptr = (char *)dp->context_ptr + PAGE_SIZE - dp->context_u;
	dp->context_u = 0;
}

void km_get_page(dpages *dp, page **p, unsigned long *len, unsigned *offset)
{
	*p = virt_to_page(dp->context_ptr);
	*offset = dp->context_u;
	*len = PAGE_SIZE - dp->context_u;
}

void km_next_page(dpages *dp)
{
	dp->context_ptr = (char *)dp->context_ptr + PAGE_SIZE - dp->context_u;
	dp->context_u = 0;
}

// Drops one reference, and the last one ends the request. Error bits are set before the drop, so
// whoever finishes the request sees them.
void dec_count(io *i, unsigned region, int error)
{
	if (error) {
		__atomic_fetch_or(&i->error_bits, 1UL << region, __ATOMIC_RELAXED);
		if (error == -EOPNOTSUPP)
			__atomic_fetch_or(&i->eopnotsupp_bits, 1UL << region, __ATOMIC_RELAXED);
	}
	if (!atomic_dec_and_test(&i->count))
		return;
	if (i->sleeper) {
		complete(&i->done);
		return;
	}
	// The fields are copied out first, because the record may be reused as soon as it is back in
	// the pool.
	io_notify_fn fn = i->callback;
	void *context = i->context;
	unsigned long r = i->error_bits;
	mempool_free(i, i->client->pool);
	fn(r, context);
}

void dm_bio_destructor(bio *b)
{
	// The owning bio_set is stored in the bytes just before the bio, the front padding that
	// dm_io_client_create asks for. It must be read before the bio is freed.
	bio_set *bs = *(bio_set **)((char *)b - sizeof(bio_set *));
	bio_free(b, bs);
}

void endio(bio *b, int error)
{
	unsigned long priv = (unsigned long)b->private_data;
	// Splits the word packed by do_region: the low 6 bits are the region, the rest is the address
	// of the io.
	io *i = (io *)(priv & ~63UL);
	unsigned region = priv & 63;
	// A failed read hands back zeros rather than whatever the pages held before.
	if (error && bio_data_dir(b) == READ)
		zero_fill_bio(b);
	// The bio goes back first, since dec_count may end the request and the owner may then destroy
	// the client and its bio_set.
	bio_put(b);
	dec_count(i, region, error);
}

void do_region(int rw, unsigned region, dm_io_region *where, dpages *dp, io *i)
{
	sector_t remaining = where->count;
	blkdev_queue *q = bdev_get_queue(where->bdev);
	unsigned max_sectors = q && q->limits.max_sectors ? q->limits.max_sectors : 256;
	// The body runs at least once, so an empty region that carries a barrier still sends one bio.
	do {
		sector_t chunk = remaining;
		if (chunk > max_sectors)
			chunk = max_sectors;
		// The extra vector covers a buffer that does not start on a page boundary: 8 sectors fill
		// one 4096-byte page, but touch two when they start at offset 512.
		unsigned nvec = (unsigned)((chunk + (PAGE_SIZE >> 9) - 1) / (PAGE_SIZE >> 9)) + 1;
		if (nvec > BIO_MAX_PAGES)
			nvec = BIO_MAX_PAGES;
		if (!remaining)
			nvec = 0;
		bio *b = bio_alloc_bioset(GFP_NOIO, (int)nvec, i->client->bios);
		*(bio_set **)((char *)b - sizeof(bio_set *)) = i->client->bios;
		b->destructor = dm_bio_destructor;
		b->sector = where->sector + (where->count - remaining);
		b->bdev = where->bdev;
		b->end_io = endio;
		// A misaligned address would mix with the region number in the low bits, and endio would
		// recover the wrong pointer.
		if ((unsigned long)i & 63) {
			printk(KERN_CRIT "device-mapper: io: Unaligned struct io pointer %p\n", (void *)i);
			BUG();
		}
		b->private_data = (void *)((unsigned long)i | region);
		b->rw = (unsigned long)rw;
		while (remaining) {
			page *p;
			unsigned long len;
			unsigned offset;
			dp->get_page(dp, &p, &len, &offset);
			// Trims the last piece to the region: with 3 sectors left, at most 1536 bytes are
			// added.
			if (len > (unsigned long)remaining << 9)
				len = (unsigned long)remaining << 9;
			// When the bio is full the cursor stays where it is, so the next bio begins with this
			// same piece.
			if (!bio_add_page(b, p, (unsigned)len, offset))
				break;
			remaining -= len >> 9;
			dp->next_page(dp);
		}
		// Must come before the submit, as the bio may complete before submit_bio returns.
		atomic_inc(&i->count);
		submit_bio(rw, b);
	} while (remaining);
}

void dispatch_io(int rw, unsigned num_regions, dm_io_region *where, dpages *dp, io *i, bool sync)
{
	// The region number has to fit in 6 bits and in the 64-bit error masks.
	BUG_ON(num_regions > 64);
	if (sync)
		rw |= (1 << BIO_RW_SYNCIO) | (1 << BIO_RW_UNPLUG);
	// Regions all transfer the same buffer, so the cursor is rewound before each one.
	dpages old = *dp;
	for (unsigned r = 0; r < num_regions; r++) {
		*dp = old;
		if (where[r].count || (rw & (1 << BIO_RW_BARRIER)))
			do_region(rw, r, where + r, dp, i);
	}
	// Drops the dispatcher's own reference, which also finishes a request that sent no bios. The
	// io may be gone after this call.
	dec_count(i, 0, 0);
}

int sync_io(dm_io_client *client, unsigned num_regions, dm_io_region *where, int rw, dpages *dp,
	    unsigned long *error_bits)
{
	if (num_regions > 1 && (rw & 1) != WRITE) {
		printk(KERN_WARNING "device-mapper: io: drivers/md/dm-io: several regions for a read\n");
		return -EIO;
	}
	for (;;) {
		io i;
		memset((void *)&i, 0, sizeof(i));
		atomic_set(&i.count, 1);
		i.sleeper = current;
		i.client = client;
		init_completion(&i.done);
		// Dispatching moves the cursor, and a retry has to start again from the front of the
		// buffer.
		dpages saved = *dp;
		dispatch_io(rw, num_regions, where, dp, &i, true);
		wait_for_completion(&i.done);
		// A device that does not support barriers gets the request once more without the flag.
		// Clearing it means there is at most one retry, which starts with fresh error bits.
		if (i.eopnotsupp_bits && (rw & (1 << BIO_RW_BARRIER))) {
			rw &= ~(1 << BIO_RW_BARRIER);
			*dp = saved;
			continue;
		}
		if (error_bits)
			*error_bits = i.error_bits;
		return i.error_bits ? -EIO : 0;
	}
}

// A return of 0 means only that the I/O was dispatched; its errors reach fn as a bit set. A read
// with several regions is refused both ways, with bit 0 passed to fn and -EIO returned.
int async_io(dm_io_client *client, unsigned num_regions, dm_io_region *where, int rw, dpages *dp,
	     io_notify_fn fn, void *context)
{
	if (num_regions > 1 && (rw & 1) != WRITE) {
		printk(KERN_WARNING "device-mapper: io: drivers/md/dm-io: several regions for a read\n");
		fn(1, context);
		return -EIO;
	}
	io *i = (io *)mempool_alloc(client->pool, GFP_NOIO);
	memset((void *)i, 0, sizeof(*i));
	atomic_set(&i->count, 1);
	i->client = client;
	i->callback = fn;
	i->context = context;
	// The record must not be used after this, since the last completion may already have freed it
	// and called fn.
	dispatch_io(rw, num_regions, where, dp, i, false);
	return 0;
}

// Picks the cursor functions for the memory type; an unknown type gives -EINVAL before any I/O
// starts.
int dp_init(dm_io_request *req, dpages *dp)
{
	switch (req->mem.type) {
	case DM_IO_PAGE_LIST:
		dp->get_page = list_get_page;
		dp->next_page = list_next_page;
		dp->context_u = req->mem.offset;
		dp->context_ptr = req->mem.ptr.pl;
		return 0;
	case DM_IO_BVEC:
		dp->get_page = bvec_get_page;
		dp->next_page = bvec_next_page;
		dp->context_ptr = req->mem.ptr.bvec;
		return 0;
	case DM_IO_VMA:
		dp->get_page = vm_get_page;
		dp->next_page = vm_next_page;
		// The low address bits are the offset into the first page, so the buffer need not be page
		// aligned.
		dp->context_u = (unsigned)((unsigned long)req->mem.ptr.vma & (PAGE_SIZE - 1));
		dp->context_ptr = req->mem.ptr.vma;
		return 0;
	case DM_IO_KMEM:
		dp->get_page = km_get_page;
		dp->next_page = km_next_page;
		dp->context_u = (unsigned)((unsigned long)req->mem.ptr.addr & (PAGE_SIZE - 1));
		dp->context_ptr = req->mem.ptr.addr;
		return 0;
	}
	return -EINVAL;
}

} // namespace

extern "C" {

// Failure comes back as an ERR_PTR value, not null, so callers must test for that.
dm_io_client *dm_io_client_create(unsigned num_pages)
{
	auto *client = (dm_io_client *)kmalloc(sizeof(dm_io_client), GFP_KERNEL);
	if (!client)
		return (dm_io_client *)ERR_PTR(-ENOMEM);
	client->pool = mempool_create((int)(4 * num_pages), mempool_alloc_slab, mempool_free_slab, _dm_io_cache);
	// Leaving bios null when the pool failed lets the single test below catch both failures.
	client->bios = client->pool ? bioset_create(16, sizeof(bio_set *)) : nullptr;
	if (!client->bios) {
		if (client->pool)
			mempool_destroy(client->pool);
		kfree(client);
		return (dm_io_client *)ERR_PTR(-ENOMEM);
	}
	return client;
}

int dm_io_client_resize(unsigned num_pages, dm_io_client *client)
{
	return mempool_resize(client->pool, (int)(4 * num_pages), GFP_KERNEL);
}

void dm_io_client_destroy(dm_io_client *client)
{
	mempool_destroy(client->pool);
	bioset_free(client->bios);
	kfree(client);
}

// Without a notify function the call waits and fills sync_error_bits; with one it returns after
// dispatch and leaves sync_error_bits unused.
int dm_io(dm_io_request *io_req, unsigned num_regions, dm_io_region *where, unsigned long *sync_error_bits)
{
	dpages dp;
	int r = dp_init(io_req, &dp);
	if (r)
		return r;
	if (!io_req->notify.fn)
		return sync_io(io_req->client, num_regions, where, io_req->bi_rw, &dp, sync_error_bits);
	return async_io(io_req->client, num_regions, where, io_req->bi_rw, &dp, io_req->notify.fn,
			io_req->notify.context);
}

// Must succeed before a client is created, because client pools draw on this cache. The 64-byte
// alignment keeps the low 6 address bits free for the region number.
int dm_io_init(void)
{
	_dm_io_cache = kmem_cache_create("io", sizeof(io), 64, 0, nullptr);
	return _dm_io_cache ? 0 : -ENOMEM;
}

// Clients must be destroyed first, since their pools return records to this cache.
void dm_io_exit(void)
{
	kmem_cache_destroy(_dm_io_cache);
	_dm_io_cache = nullptr;
}

} // extern "C"

// What targets, logs and stores built as modules call.
EXPORT_SYMBOL_GPL(dm_io);
EXPORT_SYMBOL_GPL(dm_io_client_create);
EXPORT_SYMBOL_GPL(dm_io_client_destroy);
EXPORT_SYMBOL_GPL(dm_io_client_resize);
