// Sizing of the half-open request table and its teardown.
#include <gtest/gtest.h>
#include <cstdlib>
#include "host_support.h"
#include "net/request_sock.h"
#include "vorix/errno.h"
#include "vorix/slab.h"

namespace {
int vmallocs, destructed;
}

extern "C" {
// Host version backed by malloc; the count shows whether a table came from here or from the slab
// allocator.
void *vmalloc(unsigned long size)
{
	vmallocs++;
	return std::malloc(size);
}
void get_random_bytes(void *buf, int n) { __builtin_memset(buf, 0x5a, (size_t)n); }
}

namespace {

void count_destructor(request_sock *) { destructed++; }

TEST(RequestSock, TableSizes)
{
	// The expected size is the power of two strictly above the request, after capping it at the
	// backlog and raising it to at least 8. Asking for 100 gives 128 and log 7, while 256 gives
	// 512 because an exact power still moves up; 5 is raised to 8 and so gives 16.
	struct {
		unsigned asked;
		int backlog;
		u32 entries;
		u8 log;
		bool virt;
	} cases[] = {
		{5, 256, 16, 4, false},
		{8, 256, 16, 4, false},
		{0, 256, 16, 4, false},
		{256, 256, 512, 9, true},
		{1024, 256, 512, 9, true},
		{100, 256, 128, 7, false},
		{1024, 64, 128, 7, false},
	};
	for (auto &c : cases) {
		sysctl_max_syn_backlog = c.backlog;
		request_sock_queue q = {};
		vmallocs = 0;
		ASSERT_EQ(reqsk_queue_alloc(&q, c.asked), 0) << c.asked;
		ASSERT_NE(q.listen_opt, nullptr);
		EXPECT_EQ(q.listen_opt->nr_table_entries, c.entries) << c.asked;
		EXPECT_EQ(q.listen_opt->max_qlen_log, c.log) << c.asked;
		EXPECT_EQ(vmallocs, c.virt ? 1 : 0) << c.asked;
		EXPECT_EQ(q.listen_opt->qlen, 0);
		if (c.virt) {
			// The host's vfree is the allocator's free.
			std::free(q.listen_opt);
			q.listen_opt = nullptr;
		} else {
			__reqsk_queue_destroy(&q);
		}
		EXPECT_EQ(q.listen_opt, nullptr);
	}
	// The limit is a global shared with other tests, so the value of 256 is put back.
	sysctl_max_syn_backlog = 256;
}

// A negative limit caps nothing; a request too large for any table fails
// instead of wrapping to a tiny table or never finishing the sizing.
TEST(RequestSock, OversizedRequestFails)
{
	sysctl_max_syn_backlog = -1;
	// Adding one to 0xffffffff wraps to 0, and the next power of two above 0x80000000 is 2^32,
	// which 32 bits cannot hold.
	for (unsigned asked : {0xffffffffu, 0x80000000u}) {
		request_sock_queue q = {};
		vmallocs = 0;
		EXPECT_EQ(reqsk_queue_alloc(&q, asked), -ENOMEM) << asked;
		EXPECT_EQ(q.listen_opt, nullptr) << asked;
		EXPECT_EQ(vmallocs, 0) << asked;
		if (q.listen_opt)
			__reqsk_queue_destroy(&q);
	}
	sysctl_max_syn_backlog = 256;
}

TEST(RequestSock, DestroyFreesEveryRequest)
{
	request_sock_ops ops = {};
	ops.obj_size = sizeof(request_sock);
	ops.slab = kmem_cache_create("request_sock_test", sizeof(request_sock), 0, 0, nullptr);
	ops.destructor = count_destructor;
	request_sock_queue q = {};
	ASSERT_EQ(reqsk_queue_alloc(&q, 8), 0);
	listen_sock *lopt = q.listen_opt;
	// Two requests share chain 0, so teardown must follow dl_next as well as visit separate
	// buckets; 7 is within the 16 entries that asking for 8 gives.
	int chains[] = {0, 0, 7};
	for (int c : chains) {
		auto *req = (request_sock *)kmem_cache_alloc(ops.slab, GFP_KERNEL);
		req->rsk_ops = &ops;
		req->dl_next = lopt->syn_table[c];
		lopt->syn_table[c] = req;
		lopt->qlen++;
	}
	destructed = 0;
	// Empties the log first, so the search below sees just what the teardown writes.
	host_log_take();
	reqsk_queue_destroy(&q);
	EXPECT_EQ(destructed, 3);
	EXPECT_EQ(q.listen_opt, nullptr);
	EXPECT_EQ(host_log_take().find("requests left"), std::string::npos);
	kmem_cache_destroy(ops.slab);
}

} // namespace
