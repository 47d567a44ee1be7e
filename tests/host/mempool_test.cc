// Memory pools over a scripted element allocator (reserve stack, waiting
// for a free, refilling), and DMA pools over fake coherent memory (block
// layout and boundaries, the in-band free list, the "pools" file,
// error reports).
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>
#include "host_support.h"
#include "vx_libc.h"
#include "vorix/device.h"
#include "vorix/dma-mapping.h"
#include "vorix/dmapool.h"
#include "vorix/mempool.h"
#include "vorix/sched.h"
#include "vorix/wait.h"

namespace {
// Element allocator: fails while fail_alloc is set, records the masks.
bool fail_alloc;
int fail_alloc_at = -1;	/* this call fails, counting from 0 */
int alloc_calls;
// One mask per call, failed calls included. alloc_calls, in contrast, stands still while
// fail_alloc is set, because the || in elem_alloc stops before the increment.
std::vector<gfp_t> alloc_masks;
std::vector<void *> freed_elements;
// Elements handed out and not yet freed. An empty set after mempool_destroy shows that nothing
// leaked, and TearDown frees what a test left out.
std::set<void *> live_elements;

void *elem_alloc(gfp_t gfp, void *)
{
	alloc_masks.push_back(gfp);
	if (fail_alloc || alloc_calls++ == fail_alloc_at)
		return nullptr;
	void *e = std::malloc(8);
	live_elements.insert(e);
	return e;
}
void elem_free(void *e, void *)
{
	freed_elements.push_back(e);
	live_elements.erase(e);
	std::free(e);
}

// What a sleep does: stands in for another task running meanwhile.
std::function<void()> on_sleep;
// Timeouts passed to the two schedule functions below, in call order. The size gives the number of
// sleeps.
std::vector<long> sleeps;
int wakeups, queued_waiters;
} // namespace

extern "C" {
// The memory pool's sleep. The caller must already be queued, otherwise a free during the sleep
// would find nobody to wake. on_sleep runs in the middle of the wait, and returning 0 says that
// the whole timeout passed.
long io_schedule_timeout(long timeout)
{
	sleeps.push_back(timeout);
	EXPECT_EQ(queued_waiters, 1);
	if (on_sleep)
		on_sleep();
	return 0;
}
// The DMA pool's sleep. Unlike io_schedule_timeout it does not look at queued_waiters.
long schedule_timeout(long timeout)
{
	sleeps.push_back(timeout);
	if (on_sleep)
		on_sleep();
	return 0;
}
void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *w, int state)
{
	EXPECT_EQ(state, TASK_UNINTERRUPTIBLE);
	// An entry that is already queued is not added again, so queued_waiters counts waiters and not
	// calls. The test works only on an entry whose list head was initialised to point at itself.
	if (list_empty(&w->task_list))
		list_add(&w->task_list, &q->task_list), queued_waiters++;
}
void finish_wait(wait_queue_head_t *, wait_queue_t *w)
{
	// list_del_init leaves the entry pointing at itself, so a second finish_wait, or one without a
	// queued entry, changes nothing.
	if (!list_empty(&w->task_list))
		list_del_init(&w->task_list), queued_waiters--;
}
void __wake_up(wait_queue_head_t *q, unsigned int, int, void *)
{
	// Only a wake-up that finds a waiter is counted. The entry stays queued, and the waiter
	// removes it itself in finish_wait.
	if (!list_empty(&q->task_list))
		wakeups++;
}
void __wake_up_locked(wait_queue_head_t *q, unsigned int)
{
	if (!list_empty(&q->task_list))
		wakeups++;
}
zonelist *node_zonelist(int, gfp_t) { return nullptr; }
// Page blocks out per order. The array has room for orders 0 to 7.
unsigned page_orders_live[8];
page *__alloc_pages_nodemask(gfp_t, unsigned int order, zonelist *, nodemask *)
{
	page_orders_live[order]++;
	// Only memory for descriptors is handed out, with no page contents behind it. Order 3 gives 8
	// * 64 = 512 zeroed bytes.
	return (page *)std::calloc(1u << order, 64);
}
void __free_pages(page *p, unsigned int order)
{
	page_orders_live[order]--;
	std::free(p);
}
int autoremove_wake_function(wait_queue_t *, unsigned, int, void *) { return 1; }
int default_wake_function(wait_queue_t *, unsigned, int, void *) { return 1; }
}

namespace {

struct MempoolTest : ::testing::Test {
	void SetUp() override
	{
		fail_alloc = false;
		fail_alloc_at = -1;
		alloc_calls = wakeups = queued_waiters = 0;
		alloc_masks.clear();
		freed_elements.clear();
		sleeps.clear();
		on_sleep = nullptr;
	}
	void TearDown() override
	{
		// Some tests keep an element on purpose, such as the discarded one in Resize. Iterating
		// first and clearing afterwards keeps the set unchanged during the loop.
		for (void *e : live_elements)
			std::free(e);
		live_elements.clear();
	}
	// Copies the reserve from bottom to top: the last entry is the one the next allocation from
	// the reserve takes.
	static std::vector<void *> reserve(const mempool_t *p)
	{
		return std::vector<void *>(p->elements, p->elements + p->curr_nr);
	}
};

TEST_F(MempoolTest, CreateFillsTheReserveOrFailsWhole)
{
	mempool_t *pool = mempool_create(3, elem_alloc, elem_free, nullptr);
	ASSERT_NE(pool, nullptr);
	EXPECT_EQ(pool->curr_nr, 3);
	EXPECT_EQ(alloc_masks, (std::vector<gfp_t>{GFP_KERNEL, GFP_KERNEL, GFP_KERNEL}));
	mempool_destroy(pool);
	EXPECT_EQ(freed_elements.size(), 3u);
	EXPECT_TRUE(live_elements.empty());

	freed_elements.clear();
	// The first pool used up calls 0 to 2, so the count restarts. Calls 0 and 1 then succeed and
	// call 2 fails, and the two elements already made must go back to the allocator.
	alloc_calls = 0;
	fail_alloc_at = 2;
	EXPECT_EQ(mempool_create(3, elem_alloc, elem_free, nullptr), nullptr);
	EXPECT_EQ(freed_elements.size(), 2u);
	EXPECT_TRUE(live_elements.empty());
}

TEST_F(MempoolTest, AllocatorFirstThenReserveStack)
{
	mempool_t *pool = mempool_create(2, elem_alloc, elem_free, nullptr);
	// Taken while the reserve is still full, so that the pointers can be compared once the
	// allocator fails and the pool falls back on them.
	std::vector<void *> r = reserve(pool);
	alloc_masks.clear();

	// The first try neither waits nor starts I/O nor dips into reserves.
	void *e = mempool_alloc(pool, GFP_KERNEL);
	EXPECT_EQ(alloc_masks.back(), (gfp_t)((GFP_KERNEL & ~(__GFP_WAIT | __GFP_IO)) | __GFP_NOMEMALLOC |
					    __GFP_NORETRY | __GFP_NOWARN));
	EXPECT_EQ(pool->curr_nr, 2);

	// Reserve full: a free goes back to the allocator.
	mempool_free(e, pool);
	EXPECT_EQ(freed_elements, (std::vector<void *>{e}));

	// Allocator failing: the reserve is a stack.
	fail_alloc = true;
	// With two elements in the reserve the top is r[1], so it leaves before r[0].
	EXPECT_EQ(mempool_alloc(pool, GFP_ATOMIC), r[1]);
	EXPECT_EQ(mempool_alloc(pool, GFP_ATOMIC), r[0]);
	// Empty reserve, no sleeping: null at once.
	EXPECT_EQ(mempool_alloc(pool, GFP_ATOMIC), nullptr);
	EXPECT_TRUE(sleeps.empty());

	// Frees refill the reserve first and wake nobody when no one waits.
	mempool_free(r[0], pool);
	// The reserve was empty, so r[0] lands at the bottom and the free r[1] that follows goes on
	// top of it. Neither reaches elem_free, which is why the count below is still the single free
	// of e.
	EXPECT_EQ(reserve(pool), (std::vector<void *>{r[0]}));
	mempool_free(r[1], pool);
	EXPECT_EQ(pool->curr_nr, 2);
	EXPECT_EQ(freed_elements.size(), 1u);
	// Freeing null is a no-op: the pool is full here and the destroy below still succeeds.
	mempool_free(nullptr, pool);
	mempool_destroy(pool);
}

TEST_F(MempoolTest, SleepingCallerWaitsForAFree)
{
	mempool_t *pool = mempool_create(1, elem_alloc, elem_free, nullptr);
	// From here on elements can come only from the reserve, so this allocation empties a pool of
	// one.
	fail_alloc = true;
	void *held = mempool_alloc(pool, GFP_NOIO);
	ASSERT_NE(held, nullptr);
	alloc_masks.clear();

	// Two sleeps: the first ends with nothing freed, during the second
	// another task gives its element back.
	int n = 0;
	on_sleep = [&] {
		if (++n == 2)
			mempool_free(held, pool);
	};
	// Three rounds: the allocator fails and the reserve is empty, sleep; the same again, sleep,
	// and during it held returns to the reserve; the allocator fails a third time and the reserve
	// gives held. That makes three masks and two sleeps.
	EXPECT_EQ(mempool_alloc(pool, GFP_NOIO), held);
	EXPECT_EQ(sleeps, (std::vector<long>{5000, 5000}));
	// One free happened while the waiter was queued. The free further down comes after the waiter
	// has left and would not count.
	EXPECT_EQ(wakeups, 1);
	EXPECT_EQ(queued_waiters, 0);
	// After the first wait the allocator may sleep too.
	const gfp_t full = GFP_NOIO | __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
	ASSERT_EQ(alloc_masks.size(), 3u);
	EXPECT_EQ(alloc_masks[0] & __GFP_WAIT, 0u);
	EXPECT_EQ(alloc_masks[1], full);
	EXPECT_EQ(alloc_masks[2], full);

	// The reserve must be full again before the pool is destroyed; Resize shows that destroying it
	// with an element out is fatal.
	mempool_free(held, pool);
	fail_alloc = false;
	mempool_destroy(pool);
}

TEST_F(MempoolTest, Resize)
{
	mempool_t *pool = mempool_create(2, elem_alloc, elem_free, nullptr);
	// Two elements exist already, so growing to 5 makes three more calls and leaves alloc_calls at
	// 5.
	ASSERT_EQ(mempool_resize(pool, 5, GFP_KERNEL), 0);
	EXPECT_EQ(pool->min_nr, 5);
	EXPECT_EQ(pool->curr_nr, 5);

	// Growing stops quietly at the first failure.
	fail_alloc_at = alloc_calls + 1;
	// fail_alloc_at is now 6: call 5 succeeds, call 6 fails. The resize still returns 0 and min_nr
	// takes the new size 8, while curr_nr stops at 6.
	ASSERT_EQ(mempool_resize(pool, 8, GFP_KERNEL), 0);
	EXPECT_EQ(pool->min_nr, 8);
	EXPECT_EQ(pool->curr_nr, 6);

	ASSERT_EQ(mempool_resize(pool, 3, GFP_KERNEL), 0);
	EXPECT_EQ(pool->min_nr, 3);
	EXPECT_EQ(pool->curr_nr, 3);
	// Shrinking from 6 held elements to 3 frees exactly the surplus, 6 - 3 = 3.
	EXPECT_EQ(freed_elements.size(), 3u);
	mempool_destroy(pool);

	pool = mempool_create(1, elem_alloc, elem_free, nullptr);
	// A death test runs its statement in a child process, so the pool here is untouched and stays
	// usable afterwards.
	EXPECT_DEATH((void)mempool_resize(pool, 0, GFP_KERNEL), "");
	(void)mempool_alloc(pool, GFP_KERNEL);	/* fresh from the allocator */
	fail_alloc = true;
	void *e = mempool_alloc(pool, GFP_KERNEL);	/* the reserve */
	EXPECT_DEATH(mempool_destroy(pool), "");	/* an element is still out */
	// This refills the reserve of one, so the destroy passes. The element taken from the allocator
	// earlier does not count against the pool.
	mempool_free(e, pool);
	mempool_destroy(pool);
}

TEST_F(MempoolTest, ReadyMadeSources)
{
	// The pool data is a number carried in a pointer. Here it is the page order, so a reserve of
	// two shows up as two blocks in page_orders_live[3].
	mempool_t *pool = mempool_create(2, mempool_alloc_pages, mempool_free_pages, (void *)3UL);
	ASSERT_NE(pool, nullptr);
	EXPECT_EQ(page_orders_live[3], 2u);
	mempool_destroy(pool);
	EXPECT_EQ(page_orders_live[3], 0u);

	// For this source the number is the element size in bytes. Writing all 100 bytes checks that
	// the element is really that large.
	pool = mempool_create(1, mempool_kmalloc, mempool_kfree, (void *)100UL);
	char *e = (char *)mempool_alloc(pool, GFP_KERNEL);
	std::memset(e, 1, 100);
	mempool_free(e, pool);
	mempool_destroy(pool);
}

// DMA pools.

int coherent_live, coherent_fail;
// Every page handed out in a test, with its bus address. Freed pages stay listed, so their bus
// addresses are not used again and page_offsets can detect a new page by the size.
std::vector<std::pair<void *, dma_addr_t>> coherent_pages;
// Pages not yet given back. TearDown releases them, since a pool destroyed while busy keeps its
// memory.
std::set<void *> coherent_held;
const device_attribute *created_attr;
int attr_files;

// A device with just enough set up for the pool code: both list heads must be initialised before
// pools or records are attached, and the two names appear in the error messages.
struct dev_fixture {
	device_driver drv{"fakedrv"};
	device dev{};
	dev_fixture()
	{
		dev.init_name = "0000:00:1f.2";
		dev.driver = &drv;
		INIT_LIST_HEAD(&dev.dma_pools);
		INIT_LIST_HEAD(&dev.devres_list);
	}
};

} // namespace

extern "C" {
void *dma_alloc_coherent(device *, size_t size, dma_addr_t *handle, gfp_t gfp)
{
	// The pool must ask without sleeping even when its own caller may sleep, as the GFP_KERNEL
	// allocation in NoMemorySleepsOrFails does. Waiting is the pool's own business.
	EXPECT_EQ(gfp, (gfp_t)GFP_ATOMIC);
	if (coherent_fail) {
		coherent_fail--;
		return nullptr;
	}
	// aligned_alloc wants a size that is a multiple of the alignment, hence the rounding: 5000
	// bytes become 8192 with 4096-byte pages.
	void *p = std::aligned_alloc(PAGE_SIZE, (size + PAGE_SIZE - 1) & PAGE_MASK);
	// The fill is not zero, so the pool must write its in-band free list itself and cannot count
	// on cleared memory.
	std::memset(p, 0x6b, size);
	*handle = 0x100000u * (coherent_pages.size() + 1);
	// Bus addresses are 0x100000, 0x200000 and so on, unrelated to the CPU pointers. A pool that
	// mixed up the two would fail the offset check in page_offsets.
	coherent_pages.push_back({p, *handle});
	coherent_held.insert(p);
	coherent_live++;
	return p;
}
void dma_free_coherent(device *, size_t, void *vaddr, dma_addr_t)
{
	coherent_live--;
	coherent_held.erase(vaddr);
	std::free(vaddr);
}
const char *dev_name(const device *dev) { return dev->init_name; }
const char *dev_driver_string(const device *dev) { return dev->driver ? dev->driver->name : ""; }
int device_create_file(device *, const device_attribute *attr)
{
	created_attr = attr;
	attr_files++;
	return 0;
}
void device_remove_file(device *, const device_attribute *) { attr_files--; }

// Managed resources: one record at a time is enough here.
struct fake_devres {
	dr_release_t release;
	void *data;
	// Set once devres_add has been called with the very pointer __devres_alloc returned.
	bool added;
} devres;
void *__devres_alloc(dr_release_t release, size_t size, gfp_t, const char *name)
{
	EXPECT_STREQ(name, "dmam_pool_release");
	devres = {release, std::calloc(1, size), false};
	return devres.data;
}
void devres_add(device *, void *res) { devres.added = res == devres.data; }
void devres_free(void *res) { std::free(res); }
// Drops the record without calling its release function, so the caller has to destroy the pool
// itself. Release function and match callback must both agree, or the record stays and -ENOENT
// comes back.
int devres_destroy(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	if (!devres.added || release != devres.release || !match(dev, devres.data, match_data))
		return -ENOENT;
	std::free(devres.data);
	devres = {};
	return 0;
}
}

namespace {

struct DmaPoolTest : ::testing::Test {
	void SetUp() override
	{
		coherent_live = coherent_fail = attr_files = 0;
		coherent_pages.clear();
		sleeps.clear();
		on_sleep = nullptr;
		// Throws away messages from earlier tests, because the tests below compare the start of
		// the log.
		host_log_take();
	}
	void TearDown() override
	{
		// Busy pages are leaked on purpose by the code under test.
		for (void *p : coherent_held)
			std::free(p);
		coherent_held.clear();
	}

	// Offsets of the blocks one page gives, in allocation order.
	static std::vector<size_t> page_offsets(dma_pool *pool, std::vector<std::pair<void *, dma_addr_t>> *out)
	{
		std::vector<size_t> offs;
		// The pool must have no free block at this point. The first allocation then adds one page,
		// and the loop runs until a second page appears.
		size_t pages_before = coherent_pages.size();
		for (;;) {
			dma_addr_t dma;
			void *v = dma_pool_alloc(pool, GFP_ATOMIC, &dma);
			EXPECT_NE(v, nullptr);
			if (coherent_pages.size() > pages_before + 1) {
				// This block belongs to the next page. It is left out of the offsets but still
				// handed to the caller, who must free it for the pool to become idle.
				out->push_back({v, dma});
				break;
			}
			const auto &pg = coherent_pages.back();
			// A block has to sit at the same offset in the CPU mapping and in the bus mapping.
			EXPECT_EQ(dma - pg.second, (dma_addr_t)((char *)v - (char *)pg.first));
			offs.push_back((char *)v - (char *)pg.first);
			out->push_back({v, dma});
		}
		return offs;
	}
};

struct layout_case {
	size_t size, align, boundary;
	size_t block;		/* the pool's block size */
	size_t count;		/* blocks per page */
	// The leading offsets only; the test compares this prefix and checks the total through count.
	std::vector<size_t> first;
};

TEST_F(DmaPoolTest, BlockLayout)
{
	// A block that would end exactly on a later boundary is not used: 64-byte blocks stop at
	// offset 3968, which makes 63 and not 64. With size 100 and boundary 256 each window holds two
	// blocks, 16 windows in 4096 bytes, so 32. Sizes 3 and 2 grow to 8 by alignment and to the
	// minimum of 4.
	const layout_case cases[] = {
		{3, 8, 0, 8, 511, {0, 8, 16}},
		{64, 0, 0, 64, 63, {0, 64, 128}},
		{100, 4, 256, 100, 32, {0, 100, 256, 356, 512, 612, 768}},
		{2, 1, 0, 4, 1023, {0, 4, 8}},
		{4096, 0, 0, 4096, 1, {0}},
		{5000, 8, 0, 5000, 1, {0}},
		// A boundary beyond the page: no block may run past the page end.
		{96, 32, 8192, 96, 42, {0, 96}},
	};
	for (const layout_case &c : cases) {
		SCOPED_TRACE(testing::Message() << "size " << c.size << " align " << c.align
						<< " boundary " << c.boundary);
		dma_pool *pool = dma_pool_create("layout", nullptr, c.size, c.align, c.boundary);
		ASSERT_NE(pool, nullptr);
		EXPECT_EQ(pool->size, c.block);
		std::vector<std::pair<void *, dma_addr_t>> blocks;
		std::vector<size_t> offs = page_offsets(pool, &blocks);
		EXPECT_EQ(offs.size(), c.count);
		EXPECT_TRUE(std::equal(c.first.begin(), c.first.end(), offs.begin()));
		// The limit in force is the smaller of boundary and allocation. For the last case that is
		// the page and not 8192.
		size_t bound = c.boundary ? std::min(c.boundary, pool->allocation) : pool->allocation;
		// The first and last byte of a block must fall in the same window. A 100-byte block at 356
		// gives 356 / 256 = 1 and 455 / 256 = 1; one at 200 would give 0 and 1.
		for (size_t o : offs)
			EXPECT_EQ(o / bound, (o + c.block - 1) / bound) << "block at " << o << " crosses";
		for (auto &[v, dma] : blocks)
			dma_pool_free(pool, v, dma);
		dma_pool_destroy(pool);
		EXPECT_EQ(coherent_live, 0);
	}
}

TEST_F(DmaPoolTest, CreateRejectsBadGeometry)
{
	EXPECT_EQ(dma_pool_create("p", nullptr, 16, 3, 0), nullptr);	/* align not a power of 2 */
	EXPECT_EQ(dma_pool_create("p", nullptr, 0, 4, 0), nullptr);
	EXPECT_EQ(dma_pool_create("p", nullptr, 64, 0, 32), nullptr);	/* boundary below size */
	EXPECT_EQ(dma_pool_create("p", nullptr, 64, 0, 96), nullptr);	/* not a power of 2 */
	dma_pool *pool = dma_pool_create("a-name-much-longer-than-the-field-allows", nullptr, 64, 0, 64);
	ASSERT_NE(pool, nullptr);
	// 31 characters survive, plus the terminator. The boundary equal to the size is accepted.
	EXPECT_STREQ(pool->name, "a-name-much-longer-than-the-fie");
	dma_pool_destroy(pool);
}

TEST_F(DmaPoolTest, FreeListIsLastInFirstOut)
{
	dma_pool *pool = dma_pool_create("lifo", nullptr, 32, 0, 0);
	dma_addr_t d[3];
	void *v[3];
	for (int i = 0; i < 3; i++)
		v[i] = dma_pool_alloc(pool, GFP_ATOMIC, &d[i]);
	dma_pool_free(pool, v[0], d[0]);
	dma_pool_free(pool, v[2], d[2]);
	dma_addr_t dma;
	// The blocks lie at 0, 32 and 64. After freeing 0 and then 64 the chain reads 64, 0, and then
	// 96, the first block never used. The three allocations follow it in that order.
	EXPECT_EQ(dma_pool_alloc(pool, GFP_ATOMIC, &dma), v[2]);
	EXPECT_EQ(dma, d[2]);
	EXPECT_EQ(dma_pool_alloc(pool, GFP_ATOMIC, &dma), v[0]);
	EXPECT_EQ(dma_pool_alloc(pool, GFP_ATOMIC, &dma), (char *)v[2] + 32);
	dma_page *pg = list_first_entry(&pool->page_list, dma_page, page_list);
	// Three allocated, two freed, three allocated again: 3 - 2 + 3 = 4.
	EXPECT_EQ(pg->in_use, 4u);

	// A bus address outside every page is reported and changes nothing.
	int before = pg->in_use;
	unsigned off_before = pg->offset;
	dma_pool_free(pool, v[1], 0x5000);
	std::string log = host_log_take();
	// rfind from position 0 is a starts-with test. A pool without a device has no driver or device
	// name in front of the message.
	EXPECT_EQ(log.rfind("<3>dma_pool_free lifo, ", 0), 0u) << log;
	EXPECT_NE(log.find("/5000 (bad dma)\n"), std::string::npos) << log;
	EXPECT_EQ((int)pg->in_use, before);
	EXPECT_EQ(pg->offset, off_before);
	dma_pool_destroy(pool);	/* busy: reported, coherent memory kept */
	EXPECT_NE(host_log_take().find("dma_pool_destroy lifo, "), std::string::npos);
	EXPECT_EQ(coherent_live, 1);
}

TEST_F(DmaPoolTest, NoMemorySleepsOrFails)
{
	dma_pool *pool = dma_pool_create("sleepy", nullptr, 64, 0, 0);
	dma_addr_t dma;
	coherent_fail = 1;
	EXPECT_EQ(dma_pool_alloc(pool, GFP_ATOMIC, &dma), nullptr);
	EXPECT_TRUE(sleeps.empty());

	coherent_fail = 2;
	// Two failures, each followed by one sleep of 100, then the third request for memory succeeds.
	void *v = dma_pool_alloc(pool, GFP_KERNEL, &dma);
	EXPECT_NE(v, nullptr);
	EXPECT_EQ(sleeps, (std::vector<long>{100, 100}));
	// The waiter must be gone from the queue after the last sleep, or a later free would touch a
	// dead stack entry.
	EXPECT_TRUE(list_empty(&pool->waitq.task_list));
	dma_pool_free(pool, v, dma);
	dma_pool_destroy(pool);
	EXPECT_EQ(coherent_live, 0);
}

TEST_F(DmaPoolTest, DevicePoolsFileAndMessages)
{
	dev_fixture f;
	dma_pool *a = dma_pool_create("buffer-64", &f.dev, 64, 0, 0);
	dma_pool *b = dma_pool_create("buffer-2048", &f.dev, 2048, 0, 0);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(attr_files, 1);	/* created with the first pool only */
	ASSERT_NE(created_attr, nullptr);
	EXPECT_STREQ(created_attr->attr.name, "pools");
	EXPECT_EQ(created_attr->attr.mode, 0444);

	dma_addr_t dma;
	void *v = dma_pool_alloc(a, GFP_ATOMIC, &dma);
	(void)dma_pool_alloc(a, GFP_ATOMIC, &dma);
	char buf[4096];
	ssize_t n = created_attr->show(&f.dev, const_cast<device_attribute *>(created_attr), buf);
	// The newest pool comes first. After the name come blocks in use, capacity, block size and
	// pages. Capacity is plain division, 4096 / 64 = 64, although BlockLayout shows 63 usable
	// blocks. A pool that has not allocated yet has no pages and capacity 0.
	EXPECT_EQ(std::string(buf, n), "poolinfo - 0.1\n"
				       "buffer-2048         0    0 2048  0\n"
				       "buffer-64           2   64   64  1\n");

	dma_pool_free(a, v, 0x42);
	EXPECT_EQ(host_log_take().rfind("<3>fakedrv 0000:00:1f.2: dma_pool_free buffer-64, ", 0), 0u);

	// The file belongs to the device and goes away with its last pool, not with the first one
	// destroyed.
	dma_pool_destroy(b);
	EXPECT_EQ(attr_files, 1);
	// Two blocks of this pool are still out, so the destroy reports an error, yet the file is
	// removed.
	dma_pool_destroy(a);
	EXPECT_EQ(attr_files, 0);
	EXPECT_EQ(host_log_take().rfind("<3>fakedrv 0000:00:1f.2: dma_pool_destroy buffer-64, ", 0), 0u);
}

TEST_F(DmaPoolTest, ManagedPool)
{
	dev_fixture f;
	dma_pool *pool = dmam_pool_create("managed", &f.dev, 32, 0, 0);
	ASSERT_NE(pool, nullptr);
	EXPECT_TRUE(devres.added);
	// The record holds nothing but the pointer to the pool, which is how release and match find
	// it.
	EXPECT_EQ(*(dma_pool **)devres.data, pool);

	// Releasing the record destroys the pool, as a detach would.
	devres.release(&f.dev, devres.data);
	EXPECT_EQ(attr_files, 0);
	// The release function destroys the pool but not the record, which the fake leaves to the
	// test. Clearing devres then lets the second half start without an added record.
	std::free(devres.data);
	devres = {};

	pool = dmam_pool_create("managed", &f.dev, 32, 0, 0);
	// The explicit path has to drop the record too, otherwise a later detach would destroy the
	// pool a second time.
	dmam_pool_destroy(pool);
	EXPECT_FALSE(devres.added);
	EXPECT_EQ(host_log_take().find("<warning>"), std::string::npos);
}

} // namespace
