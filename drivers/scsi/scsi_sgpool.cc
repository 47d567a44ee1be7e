// The data tables of SCSI commands: scatterlist chunks from five pools that
// each keep a reserve, so that preparing a command in atomic context can
// always make progress, and the cache of extra data descriptors.
#include "vorix/bug.h"
#include "vorix/dma-mapping.h"
#include "vorix/errno.h"
#include "vorix/mempool.h"
#include "vorix/printk.h"
#include "vorix/scatterlist.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_host.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#ifndef VORIX_HOST
#include "asm/pgtable_64_types.h"
#include "vorix/vmalloc.h"
#endif
#include "scsi_sgpool.h"

namespace {
// Builds scatterlist tables for command data out of five slab-backed mempools and maps them for
// DMA. A table request is split into chunks, and the entry count of each chunk selects the pool it
// is taken from and later returned to. The two mapping helpers size a table, allocate it and fill
// one entry per page. scsi_init_queue has to succeed before any table is allocated, and
// scsi_exit_queue takes the pools down again.
struct scsi_host_sg_pool {
	unsigned int size;
	const char *name;
	kmem_cache *slab;
	mempool_t *pool;
};

constinit scsi_host_sg_pool scsi_sg_pools[] = {
	{8, "sgpool-8", nullptr, nullptr},	{16, "sgpool-16", nullptr, nullptr},
	{32, "sgpool-32", nullptr, nullptr},	{64, "sgpool-64", nullptr, nullptr},
	{128, "sgpool-128", nullptr, nullptr},
};
constexpr unsigned int SG_MEMPOOL_NR = sizeof(scsi_sg_pools) / sizeof(scsi_sg_pools[0]);
// Elements each pool holds back for when its slab cannot deliver.
constexpr int SG_MEMPOOL_SIZE = 2;
// The largest pool has to match the chunk limit, or scsi_sgpool_index could run past the array.
static_assert(SCSI_MAX_SG_SEGMENTS == 128);
}

kmem_cache *scsi_sdb_cache;

// The pool a chunk of nents entries comes from.
unsigned int scsi_sgpool_index(unsigned int nents)
{
	BUG_ON(nents > SCSI_MAX_SG_SEGMENTS);
	if (nents <= 8)
		return 0;
	unsigned int index = 0, size = 8;
	// Doubles until the chunk fits: 33 entries pass 8, 16 and 32 and stop at 64, index 3. Exactly
	// 128 gives index 4, the last pool.
	while (size < nents) {
		size <<= 1;
		index++;
	}
	return index;
}

static sg_entry *scsi_sg_alloc(unsigned int nents, gfp_t gfp)
{
	return (sg_entry *)mempool_alloc(scsi_sg_pools[scsi_sgpool_index(nents)].pool, gfp);
}

// nents must be the count the chunk was allocated with, or it goes back to the wrong pool.
static void scsi_sg_free(sg_entry *sgl, unsigned int nents)
{
	mempool_free(sgl, scsi_sg_pools[scsi_sgpool_index(nents)].pool);
}

int scsi_alloc_sgtable(scsi_data_buffer *sdb, unsigned int nents, gfp_t gfp)
{
	BUG_ON(!nents);
	int ret = __sg_alloc_table(&sdb->table, nents, SCSI_MAX_SG_SEGMENTS, gfp, scsi_sg_alloc);
	// A chained table can fail after some chunks were obtained; this gives those back.
	if (unlikely(ret))
		__sg_free_table(&sdb->table, SCSI_MAX_SG_SEGMENTS, scsi_sg_free);
	return ret;
}

void scsi_free_sgtable(scsi_data_buffer *sdb)
{
	__sg_free_table(&sdb->table, SCSI_MAX_SG_SEGMENTS, scsi_sg_free);
}

static page *scsi_kbuf_page(const u8 *p)
{
#ifndef VORIX_HOST
	// A vmalloc address lies outside the direct map, so its page has to be looked up in the page
	// tables.
	if ((unsigned long)p >= VMALLOC_START && (unsigned long)p <= VMALLOC_END)
		return vmalloc_to_page(p);
#endif
	return virt_to_page(p);
}

int scsi_sdb_map_kern(scsi_data_buffer *sdb, void *buf, unsigned int len, gfp_t gfp)
{
	memset(sdb, 0, sizeof(*sdb));
	// Returns before the allocation, which does not accept zero entries.
	if (!len)
		return 0;
	unsigned long start = (unsigned long)buf;
	// Counts pages touched, not len / PAGE_SIZE. With 4096-byte pages, 32 bytes starting at offset
	// 0xff0 touch two, and the loop below makes two entries of 16 bytes.
	unsigned int nr = (unsigned int)(((start + len - 1) >> PAGE_SHIFT) - (start >> PAGE_SHIFT) + 1);
	if (int ret = scsi_alloc_sgtable(sdb, nr, gfp))
		return ret;
	auto *p = (u8 *)buf;
	unsigned int left = len;
	sg_entry *sg = sdb->table.sgl;
	for (unsigned int i = 0; i < nr; i++, sg = sg_next(sg)) {
		unsigned int off = (unsigned int)((unsigned long)p & (PAGE_SIZE - 1));
		unsigned int n = PAGE_SIZE - off < left ? PAGE_SIZE - off : left;
		sg_set_page(sg, scsi_kbuf_page(p), n, off);
		p += n;
		left -= n;
	}
	sdb->length = len;
	return 0;
}

// nr must be the number of pages that offset plus len spans, and offset must lie within the first
// page.
int scsi_sdb_map_pages(scsi_data_buffer *sdb, page **pages, unsigned int nr, unsigned int offset, unsigned int len,
		       gfp_t gfp)
{
	memset(sdb, 0, sizeof(*sdb));
	if (!len)
		return 0;
	if (int ret = scsi_alloc_sgtable(sdb, nr, gfp))
		return ret;
	unsigned int left = len;
	sg_entry *sg = sdb->table.sgl;
	for (unsigned int i = 0; i < nr; i++, sg = sg_next(sg)) {
		unsigned int n = PAGE_SIZE - offset < left ? PAGE_SIZE - offset : left;
		sg_set_page(sg, pages[i], n, offset);
		left -= n;
		// Only the first page starts part way in.
		offset = 0;
	}
	sdb->length = len;
	return 0;
}

// For host drivers that program their own DMA: the command's table mapped
// through the host's DMA device.
extern "C" int scsi_dma_map(scsi_cmnd *cmd)
{
	if (!scsi_sg_count(cmd))
		return 0;
	BUG_ON(cmd->sc_data_direction == DMA_NONE);
	device *dev = cmd->device->host->dma_dev;
	// The mapping may merge entries, so nseg can be smaller than the count passed in. Unmapping
	// takes the original count again, not nseg.
	int nseg = dma_map_sg(dev, scsi_sglist(cmd), (int)scsi_sg_count(cmd), cmd->sc_data_direction);
	return nseg > 0 ? nseg : -ENOMEM;
}

extern "C" void scsi_dma_unmap(scsi_cmnd *cmd)
{
	if (!scsi_sg_count(cmd))
		return;
	device *dev = cmd->device->host->dma_dev;
	dma_unmap_sg(dev, scsi_sglist(cmd), (int)scsi_sg_count(cmd), cmd->sc_data_direction);
}

extern "C" int scsi_init_queue(void)
{
	scsi_sdb_cache = kmem_cache_create("scsi_data_buffer", sizeof(scsi_data_buffer), 0, 0, nullptr);
	if (!scsi_sdb_cache) {
		printk(KERN_ERR "SCSI: can't init scsi sdb cache\n");
		return -ENOMEM;
	}
	for (auto &sgp : scsi_sg_pools) {
		sgp.slab = kmem_cache_create(sgp.name, sgp.size * sizeof(sg_entry), 0, SLAB_HWCACHE_ALIGN, nullptr);
		if (!sgp.slab) {
			printk(KERN_ERR "SCSI: can't init sg slab %s\n", sgp.name);
			goto cleanup;
		}
		// The pool fills its reserve from the slab, so the slab has to exist first.
		sgp.pool = mempool_create(SG_MEMPOOL_SIZE, mempool_alloc_slab, mempool_free_slab, sgp.slab);
		if (!sgp.pool) {
			printk(KERN_ERR "SCSI: can't init sg mempool %s\n", sgp.name);
			goto cleanup;
		}
	}
	return 0;
cleanup:
	// Works from any point of failure, since pointers not yet set are null and are skipped.
	scsi_exit_queue();
	return -ENOMEM;
}

extern "C" void scsi_exit_queue(void)
{
	// The test comes before the decrement, so the body sees 4 down to 0 and the unsigned index
	// never wraps inside it.
	for (unsigned int i = SG_MEMPOOL_NR; i-- > 0;) {
		scsi_host_sg_pool &sgp = scsi_sg_pools[i];
		// The pool goes first because destroying it hands its reserve back to the slab.
		if (sgp.pool)
			mempool_destroy(sgp.pool);
		if (sgp.slab)
			kmem_cache_destroy(sgp.slab);
		sgp.pool = nullptr;
		sgp.slab = nullptr;
	}
	if (scsi_sdb_cache)
		kmem_cache_destroy(scsi_sdb_cache);
	scsi_sdb_cache = nullptr;
}
