// Host stand-ins for the crypto API's neighbours; see crypto_env.h.
#include "crypto_env.h"
#include "host_support.h"
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "vorix/completion.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/kthread.h"
#include "vorix/mm.h"
#include "vorix/sched.h"
#include "vorix/seq_file.h"
#include "vorix/workqueue.h"
#include <deque>

// Supplies the kernel services the crypto code calls with in-process substitutes kept in plain
// statics. Module requests are logged and refused, queued work waits on a deque until the test
// drains it, and pages come from a fixed arena whose descriptor array maps addresses to pages and
// back. Booting runs the init calls once and aborts on the first failure; a gtest environment
// triggers it before the tests run. Nothing here takes a lock, so it all has to stay on one
// thread.
static std::vector<std::string> requests;
static std::deque<work_item *> queued_work;
static int kthread_failures;

std::vector<std::string> crypto_host_take_requests()
{
	std::vector<std::string> r;
	r.swap(requests);
	return r;
}

void crypto_host_fail_kthreads(int n) { kthread_failures = n; }

int crypto_host_run_work()
{
	int n = 0;
	while (!queued_work.empty()) {
		work_item *w = queued_work.front();
		queued_work.pop_front();
		// The pending bit is cleared before the call so that the function can queue its own item
		// again; the loop then picks it up. The item is not touched after the call.
		work_clear_pending(w);
		w->func(w);
		n++;
	}
	return n;
}

size_t crypto_host_queued_work() { return queued_work.size(); }

extern "C" {
int cryptomgr_init(void);
int hmac_module_init(void);
int md5_mod_init(void);
int sha1_generic_mod_init(void);
int crc32c_mod_init(void);
int krng_mod_init(void);
int libcrc32c_mod_init(void);
int crypto_wq_init(void);
int skcipher_module_init(void);
int chainiv_module_init(void);
int eseqiv_module_init(void);

__attribute__((weak)) int __request_module(bool, const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	std::vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	requests.push_back(buf);
	return -ENOENT;
}

// A simulated memory map: pages handed out by __get_free_pages come from
// one arena with a descriptor per page, so that scatter lists can step
// from a page's descriptor to the next.
constexpr unsigned long ARENA_PAGES = 1024;
static u8 *arena;
static page arena_map[ARENA_PAGES];
static unsigned char arena_used[ARENA_PAGES];

static u8 *arena_base()
{
	if (!arena)
		arena = (u8 *)std::aligned_alloc(4096, ARENA_PAGES * 4096);
	return arena;
}

__attribute__((weak)) page *virt_to_page(const void *p)
{
	// An address below the arena wraps to a huge unsigned offset, so the one comparison rejects
	// both sides. Offset 5000 gives descriptor 1.
	uintptr_t off = (uintptr_t)p - (uintptr_t)arena_base();
	if (off >= ARENA_PAGES * 4096) {
		std::fprintf(stderr, "virt_to_page: %p is not in the page arena\n", p);
		std::abort();
	}
	return &arena_map[off / 4096];
}
__attribute__((weak)) void *page_address(const page *p) { return arena_base() + (p - arena_map) * 4096; }
__attribute__((weak)) unsigned long page_to_pfn(const page *p) { return (unsigned long)(p - arena_map); }
__attribute__((weak)) page *pfn_to_page(unsigned long pfn) { return &arena_map[pfn]; }
__attribute__((weak)) int _cond_resched(void) { return 0; }

// /proc/crypto is not under test here.
__attribute__((weak)) int seq_printf(seq_file *, const char *, ...) { return 0; }

// Two possible processors: the default generator of a synchronous mode
// is "eseqiv".
static cpumask two_cpus = {{3}};
// A const object at namespace scope has internal linkage in C++; this earlier extern declaration
// makes the definition visible to other units.
extern const cpumask *const cpu_possible_mask;
const cpumask *const cpu_possible_mask = &two_cpus;
__attribute__((weak)) int __bitmap_weight(const unsigned long *bitmap, int bits)
{
	int w = 0;
	for (int i = 0; i < bits; i++)
		w += (int)((bitmap[i / 64] >> (i % 64)) & 1);
	return w;
}

// Work queued on a workqueue waits for crypto_host_run_work.
__attribute__((weak)) workqueue *__create_workqueue_key(const char *, int, int, int, void *, const char *)
{
	static char wq;
	return (workqueue *)&wq;
}
__attribute__((weak)) int queue_work(workqueue *, work_item *work)
{
	// An item whose bit is already set is still waiting, so it is not added twice.
	if (test_and_set_bit(WORK_STRUCT_PENDING, work_data_bits(work)))
		return 0;
	queued_work.push_back(work);
	return 1;
}

__attribute__((weak)) int try_module_get(module *) { return 1; }
__attribute__((weak)) void module_put(module *) {}

__attribute__((weak)) int wait_for_completion_interruptible(completion *x)
{
	// Nothing else runs that could finish the completion later, so an unfinished one is reported
	// as an interrupted wait.
	if (!try_wait_for_completion(x))
		return -ERESTARTSYS;
	return 0;
}

__attribute__((weak)) long wait_for_completion_interruptible_timeout(completion *x, unsigned long)
{
	return try_wait_for_completion(x) ? 1 : 0;
}

// The thread runs to its end before its creator goes on.
__attribute__((weak)) task_struct *kthread_create(int (*fn)(void *), void *data, const char *, ...)
{
	static task_struct dummy;

	if (kthread_failures > 0) {
		kthread_failures--;
		return (task_struct *)ERR_PTR(-ENOMEM);
	}
	// The result of fn is dropped, and fn must not wait for anything its creator does after this
	// call.
	fn(data);
	return &dummy;
}

__attribute__((weak)) void kzfree(const void *p)
{
	extern void kfree(const void *);
	kfree(p);
}

__attribute__((weak)) unsigned long __get_free_pages(gfp_t, unsigned int order)
{
	unsigned long n = 1UL << order;
	// Makes sure the arena exists, since the code below uses the pointer directly.
	arena_base();
	// Stepping by n keeps a block aligned to its own size: order 2 tries pages 0, 4, 8 and so on.
	for (unsigned long i = 0; i + n <= ARENA_PAGES; i += n) {
		unsigned long k = 0;
		while (k < n && !arena_used[i + k])
			k++;
		if (k < n)
			continue;
		std::memset(arena + i * 4096, 0, n * 4096);
		std::memset(arena_used + i, 1 + order, n);
		return (unsigned long)(arena + i * 4096);
	}
	return 0;
}

__attribute__((weak)) void free_pages(unsigned long addr, unsigned int order)
{
	// The order has to match the allocation; it alone decides how many pages are released.
	if (addr)
		std::memset(arena_used + (addr - (unsigned long)arena) / 4096, 0, 1UL << order);
}
}

void crypto_host_boot()
{
	static bool booted;

	if (booted)
		return;
	booted = true;
	int (*const calls[])(void) = {cryptomgr_init, crypto_wq_init, skcipher_module_init, chainiv_module_init,
				      eseqiv_module_init, hmac_module_init, md5_mod_init, sha1_generic_mod_init,
				      crc32c_mod_init, krng_mod_init, libcrc32c_mod_init};
	for (auto call : calls) {
		int err = call();
		if (err) {
			std::fprintf(stderr, "crypto start-up failed: %d\n%s", err, host_log_take().c_str());
			std::abort();
		}
	}
}

namespace {
class CryptoBoot : public ::testing::Environment {
	void SetUp() override { crypto_host_boot(); }
};
// The initialiser does the registering, before the tests start; gtest owns and deletes the
// environment.
[[maybe_unused]] ::testing::Environment *const crypto_boot_env = ::testing::AddGlobalTestEnvironment(new CryptoBoot);
} // namespace
