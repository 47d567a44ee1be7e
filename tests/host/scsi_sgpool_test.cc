// The command data tables: which pool a chunk comes from, tables longer
// than one chunk chained and walked to their end, the reserves that keep
// atomic preparation going when the caches fail, nothing kept after a
// failure, the start-up's undo, and tables over kernel buffers.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include "host_support.h"
#include "drivers/scsi/scsi_sgpool.h"
#include "tests/host/scsi_sg_env.h"
#include "vorix/errno.h"
#include "vorix/dma-mapping.h"
#include "vorix/mempool.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_host.h"
#include "vorix/slab.h"

// Object caches by name that count what lives and fail on demand.
struct kmem_cache {
	std::string name;
	size_t size;
};
namespace {
std::set<std::string> fail_create;	/* caches whose creation fails */
int fail_allocs_after = -1;		/* element allocations that still succeed; -1 for all */
std::map<std::string, int> live;	/* objects per cache */
std::set<std::string> caches;
}
extern "C" {
kmem_cache *kmem_cache_create(const char *name, size_t size, size_t, unsigned long, void (*)(void *))
{
	if (fail_create.count(name))
		return nullptr;
	caches.insert(name);
	return new kmem_cache{name, size};
}
void kmem_cache_destroy(kmem_cache *s)
{
	EXPECT_EQ(live[s->name], 0) << s->name << " destroyed with objects out";
	caches.erase(s->name);
	delete s;
}
void *kmem_cache_alloc(kmem_cache *s, gfp_t flags)
{
	if (fail_allocs_after == 0)
		return nullptr;
	if (fail_allocs_after > 0)
		fail_allocs_after--;
	void *p = std::malloc(s->size);
	if (flags & __GFP_ZERO)
		std::memset(p, 0, s->size);
	live[s->name]++;
	return p;
}
void kmem_cache_free(kmem_cache *s, void *p)
{
	live[s->name]--;
	std::free(p);
}
// The platform's mapping: bus addresses with a mark, or nothing on demand.
namespace {
bool fail_map;
device *mapped_by;
int unmapped_nents;
}
static int fake_map_sg(device *dev, sg_entry *sgl, int nents, dma_data_direction, dma_attrs *)
{
	mapped_by = dev;
	if (fail_map)
		return 0;
	sg_entry *sg;
	int i;
	for_each_sg(sgl, sg, nents, i) {
		sg->dma_addr = 0x80000000u + (dma_addr_t)i * 0x10000;
		sg->dma_len = sg->length;
	}
	return nents;
}
static void fake_unmap_sg(device *, sg_entry *, int nents, dma_data_direction, dma_attrs *) { unmapped_nents = nents; }
static const dma_map_ops fake_dma_ops = {.map_sg = fake_map_sg, .unmap_sg = fake_unmap_sg};
const dma_map_ops *dma_ops = &fake_dma_ops;
// The pools never wait here (atomic callers) nor hand out pages.
long io_schedule_timeout(long timeout) { return timeout; }
zonelist *node_zonelist(int, gfp_t) { return nullptr; }
page *__alloc_pages_nodemask(gfp_t, unsigned int, zonelist *, nodemask_t *) { return nullptr; }
void __free_pages(page *, unsigned int) {}
}

namespace {
struct Pools {
	Pools()
	{
		fail_create.clear();
		fail_allocs_after = -1;
		EXPECT_EQ(scsi_init_queue(), 0);
		(void)host_log_take();
	}
	~Pools()
	{
		fail_allocs_after = -1;
		scsi_exit_queue();
		EXPECT_TRUE(caches.empty());
	}
};

// Elements out of the pools, beyond the reserves they keep.
int out_of(const char *pool) { return live[pool] - 2; }

TEST(ScsiSgPool, ChunkSizes)
{
	struct Case {
		unsigned int nents, index;
	} cases[] = {{1, 0}, {8, 0}, {9, 1}, {16, 1}, {17, 2}, {33, 3}, {64, 3}, {65, 4}, {128, 4}};
	for (const Case &c : cases)
		EXPECT_EQ(scsi_sgpool_index(c.nents), c.index) << c.nents;
	EXPECT_DEATH(scsi_sgpool_index(129), "");
}

// A table of n entries: chunks of at most 128 whose last slot links on,
// each from the pool its size asks for; walking it visits n entries and
// stops at the last; freeing it gives every chunk back.
TEST(ScsiSgPool, LongTablesChain)
{
	struct Case {
		unsigned int nents;
		std::map<std::string, int> chunks;
	} cases[] = {
		{5, {{"sgpool-8", 1}}},
		{100, {{"sgpool-128", 1}}},
		{128, {{"sgpool-128", 1}}},
		{129, {{"sgpool-128", 1}, {"sgpool-8", 1}}},
		{150, {{"sgpool-128", 1}, {"sgpool-32", 1}}},
		{300, {{"sgpool-128", 2}, {"sgpool-64", 1}}},
		{2048, {{"sgpool-128", 16}, {"sgpool-16", 1}}},
	};
	for (const Case &c : cases) {
		Pools p;
		scsi_data_buffer sdb = {};
		ASSERT_EQ(scsi_alloc_sgtable(&sdb, c.nents, GFP_ATOMIC), 0) << c.nents;
		EXPECT_EQ(sdb.table.entry_count, c.nents);
		for (const char *pool : {"sgpool-8", "sgpool-16", "sgpool-32", "sgpool-64", "sgpool-128"}) {
			auto it = c.chunks.find(pool);
			EXPECT_EQ(out_of(pool), it == c.chunks.end() ? 0 : it->second) << c.nents << " " << pool;
		}
		unsigned int n = 0;
		sg_entry *last = nullptr;
		for (sg_entry *sg = sdb.table.sgl; sg; sg = sg_next(sg)) {
			EXPECT_FALSE(sg_is_chain(sg));
			last = sg;
			n++;
		}
		EXPECT_EQ(n, c.nents);
		EXPECT_TRUE(last && sg_is_last(last));
		scsi_free_sgtable(&sdb);
		for (const char *pool : {"sgpool-8", "sgpool-16", "sgpool-32", "sgpool-64", "sgpool-128"})
			EXPECT_EQ(out_of(pool), 0) << c.nents << " " << pool;
	}
}

// With the caches failing, the two reserved elements of a pool still make
// a table; the third chunk cannot be had: the allocation fails and gives
// back the chunks it already had, so the reserves are whole again.
TEST(ScsiSgPool, ReservesThenFailure)
{
	Pools p;
	fail_allocs_after = 0;
	scsi_data_buffer a = {}, b = {};
	ASSERT_EQ(scsi_alloc_sgtable(&a, 255, GFP_ATOMIC), 0);	/* two 128-entry chunks, both reserves */
	EXPECT_EQ(a.table.entry_count, 255u);
	EXPECT_EQ(scsi_alloc_sgtable(&b, 130, GFP_ATOMIC), -ENOMEM);
	EXPECT_EQ(b.table.sgl, nullptr);
	scsi_free_sgtable(&a);
	EXPECT_EQ(scsi_alloc_sgtable(&b, 200, GFP_ATOMIC), 0);
	scsi_free_sgtable(&b);
	// A failure in the middle: one chunk from the cache and two from the
	// reserve, the fourth of five cannot be had.
	fail_allocs_after = 1;
	EXPECT_EQ(scsi_alloc_sgtable(&b, 127 * 4 + 10, GFP_ATOMIC), -ENOMEM);
	fail_allocs_after = -1;
	EXPECT_EQ(out_of("sgpool-128"), 0);
	EXPECT_EQ(out_of("sgpool-16"), 0);
}

TEST(ScsiSgPool, StartUpFailuresUndo)
{
	struct Case {
		const char *fail, *message;
	} cases[] = {
		{"scsi_data_buffer", "<3>SCSI: can't init scsi sdb cache\n"},
		{"sgpool-8", "<3>SCSI: can't init sg slab sgpool-8\n"},
		{"sgpool-32", "<3>SCSI: can't init sg slab sgpool-32\n"},
		{"sgpool-128", "<3>SCSI: can't init sg slab sgpool-128\n"},
	};
	for (const Case &c : cases) {
		fail_create = {c.fail};
		(void)host_log_take();
		EXPECT_EQ(scsi_init_queue(), -ENOMEM) << c.fail;
		EXPECT_NE(host_log_take().find(c.message), std::string::npos) << c.fail;
		EXPECT_TRUE(caches.empty()) << c.fail;
		EXPECT_EQ(scsi_sdb_cache, nullptr);
	}
	// The reserve of a pool cannot be filled.
	fail_create.clear();
	fail_allocs_after = 2 + 2 + 1;	/* sgpool-8's and -16's reserves, one of -32's */
	(void)host_log_take();
	EXPECT_EQ(scsi_init_queue(), -ENOMEM);
	EXPECT_NE(host_log_take().find("<3>SCSI: can't init sg mempool sgpool-32\n"), std::string::npos);
	EXPECT_TRUE(caches.empty());
	fail_allocs_after = -1;
	// And after all that, a clean start.
	Pools p;
	EXPECT_NE(scsi_sdb_cache, nullptr);
}

// A kernel buffer as a table: one entry per page it touches, the first at
// its offset, the last cut at its end.
TEST(ScsiSgPool, KernelBufferByPage)
{
	Pools p;
	auto *mem = (u8 *)aligned_alloc(PAGE_SIZE, 4 * PAGE_SIZE);
	struct Case {
		unsigned int offset, len, entries;
	} cases[] = {{0, 512, 1}, {100, PAGE_SIZE - 100, 1}, {100, PAGE_SIZE, 2}, {PAGE_SIZE - 1, 2, 2},
		     {10, 3 * PAGE_SIZE, 4}, {0, 0, 0}};
	for (const Case &c : cases) {
		scsi_data_buffer sdb;
		ASSERT_EQ(scsi_sdb_map_kern(&sdb, mem + c.offset, c.len, GFP_KERNEL), 0);
		EXPECT_EQ(sdb.length, c.len);
		EXPECT_EQ(sdb.table.entry_count, c.entries);
		unsigned long at = c.offset;
		unsigned int total = 0, n = 0;
		for (sg_entry *sg = c.entries ? sdb.table.sgl : nullptr; sg; sg = sg_next(sg), n++) {
			EXPECT_EQ(sg_virt(sg), mem + at) << c.offset << "+" << c.len << " entry " << n;
			EXPECT_LE(sg->offset + sg->length, PAGE_SIZE);
			at += sg->length;
			total += sg->length;
		}
		EXPECT_EQ(n, c.entries);
		EXPECT_EQ(total, c.len);
		scsi_free_sgtable(&sdb);
	}
	free(mem);
}
// A host driver's own mapping: through the host's DMA device, every entry
// of a chained table, 0 for a command without data, -ENOMEM when the
// platform maps nothing.
TEST(ScsiSgPool, DmaMapForHostDrivers)
{
	Pools p;
	device dma_dev = {};
	Scsi_Host shost = {};
	shost.dma_dev = &dma_dev;
	scsi_device sdev = {};
	sdev.host = &shost;
	scsi_cmnd cmd = {};
	cmd.device = &sdev;
	cmd.sc_data_direction = DMA_FROM_DEVICE;
	EXPECT_EQ(scsi_dma_map(&cmd), 0);
	ASSERT_EQ(scsi_alloc_sgtable(&cmd.sdb, 150, GFP_KERNEL), 0);
	static u8 buf[150 * 512];
	sg_entry *sg;
	unsigned int i;
	for_each_sg(cmd.sdb.table.sgl, sg, 150, i)
		sg_set_buf(sg, buf + i * 512, 512);
	fail_map = false;
	EXPECT_EQ(scsi_dma_map(&cmd), 150);
	EXPECT_EQ(mapped_by, &dma_dev);
	unsigned int n = 0;
	for_each_sg(cmd.sdb.table.sgl, sg, 150, i)
		n += sg->dma_addr == 0x80000000u + (dma_addr_t)i * 0x10000 && sg->dma_len == 512;
	EXPECT_EQ(n, 150u);
	scsi_dma_unmap(&cmd);
	EXPECT_EQ(unmapped_nents, 150);
	fail_map = true;
	EXPECT_EQ(scsi_dma_map(&cmd), -ENOMEM);
	fail_map = false;
	scsi_free_sgtable(&cmd.sdb);
}
}  // namespace
