// The command pools and each host's reserve command: a host whose pool
// cannot give a command still gets its reserve, a returned command refills
// an empty reserve before it goes back to the pool, and the caches live
// exactly as long as they have users.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <set>
#include "vorix/errno.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_host.h"
#include "vorix/slab.h"

// Object caches that can be told to fail, and that count what lives.
struct kmem_cache {
	size_t size;
};
namespace {
bool fail_allocs;
int live_caches, live_objects;
std::set<void *> objects;
}
extern "C" {
kmem_cache *kmem_cache_create(const char *, size_t size, size_t, unsigned long, void (*)(void *))
{
	live_caches++;
	return new kmem_cache{size};
}
void kmem_cache_destroy(kmem_cache *s)
{
	live_caches--;
	delete s;
}
void *kmem_cache_alloc(kmem_cache *s, gfp_t flags)
{
	if (fail_allocs)
		return nullptr;
	void *p = std::malloc(s->size);
	if (flags & __GFP_ZERO)
		std::memset(p, 0, s->size);
	live_objects++;
	objects.insert(p);
	return p;
}
void kmem_cache_free(kmem_cache *, void *p)
{
	EXPECT_EQ(objects.erase(p), 1u) << "freed twice or never allocated";
	live_objects--;
	std::free(p);
}
}

namespace {
struct Host {
	scsi_host_template t = {};
	Scsi_Host &shost = *(Scsi_Host *)calloc(1, sizeof(Scsi_Host));
	Host() { shost.hostt = &t; }
	~Host() { free(&shost); }
};

size_t reserve_count(Scsi_Host &shost)
{
	size_t n = 0;
	for (list_head *p = shost.free_list.next; p != &shost.free_list; p = p->next)
		n++;
	return n;
}

TEST(ScsiCmdPool, ReserveUnderMemoryPressure)
{
	Host h;
	ASSERT_EQ(scsi_setup_command_freelist(&h.shost), 0);
	EXPECT_EQ(live_caches, 2);	/* commands and sense buffers */
	EXPECT_EQ(reserve_count(h.shost), 1u);

	// The pool gives nothing: the reserve, zeroed but for its sense buffer.
	fail_allocs = true;
	scsi_cmnd *reserve = __scsi_get_command(&h.shost, GFP_ATOMIC);
	ASSERT_NE(reserve, nullptr);
	EXPECT_NE(reserve->sense_buffer, nullptr);
	EXPECT_EQ(reserve->result, 0);
	EXPECT_EQ(reserve_count(h.shost), 0u);
	// A second command at the same time: none (the request is deferred).
	EXPECT_EQ(__scsi_get_command(&h.shost, GFP_ATOMIC), nullptr);
	fail_allocs = false;

	// With the reserve gone, a pool command is kept back as the reserve.
	scsi_cmnd *pooled = __scsi_get_command(&h.shost, GFP_ATOMIC);
	ASSERT_NE(pooled, nullptr);
	EXPECT_NE(pooled, reserve);
	int before = live_objects;
	reserve->result = 0x1234;
	__scsi_put_command(&h.shost, reserve, nullptr);
	EXPECT_EQ(reserve_count(h.shost), 1u);
	EXPECT_EQ(live_objects, before);
	// A full reserve sends the next one back to the pool.
	__scsi_put_command(&h.shost, pooled, nullptr);
	EXPECT_EQ(reserve_count(h.shost), 1u);
	EXPECT_EQ(live_objects, before - 2);

	// A reused reserve carries nothing of its last use.
	fail_allocs = true;
	scsi_cmnd *again = __scsi_get_command(&h.shost, GFP_ATOMIC);
	fail_allocs = false;
	ASSERT_EQ(again, reserve);
	EXPECT_EQ(again->result, 0);
	__scsi_put_command(&h.shost, again, nullptr);

	scsi_destroy_command_freelist(&h.shost);
	EXPECT_EQ(live_objects, 0);
	EXPECT_EQ(live_caches, 0);
	EXPECT_EQ(h.shost.cmd_pool, nullptr);
	scsi_destroy_command_freelist(&h.shost);	/* a second time does nothing */
}

TEST(ScsiCmdPool, SetupFailsWithoutMemory)
{
	Host h;
	fail_allocs = true;
	EXPECT_EQ(scsi_setup_command_freelist(&h.shost), -ENOMEM);
	fail_allocs = false;
	EXPECT_EQ(live_caches, 0);
	EXPECT_EQ(h.shost.cmd_pool, nullptr);
	scsi_destroy_command_freelist(&h.shost);
	EXPECT_EQ(live_caches, 0);
}

// Two hosts share the pool; generic commands take users of their own.
TEST(ScsiCmdPool, PoolUsers)
{
	Host a, b;
	ASSERT_EQ(scsi_setup_command_freelist(&a.shost), 0);
	ASSERT_EQ(scsi_setup_command_freelist(&b.shost), 0);
	EXPECT_EQ(live_caches, 2);
	EXPECT_EQ(a.shost.cmd_pool, b.shost.cmd_pool);
	scsi_cmnd *g = scsi_allocate_command(GFP_KERNEL);
	ASSERT_NE(g, nullptr);
	scsi_destroy_command_freelist(&a.shost);
	scsi_destroy_command_freelist(&b.shost);
	EXPECT_EQ(live_caches, 2);	/* the generic command still uses them */
	scsi_free_command(GFP_KERNEL, g);
	EXPECT_EQ(live_caches, 0);
	EXPECT_EQ(live_objects, 0);
	fail_allocs = true;
	EXPECT_EQ(scsi_allocate_command(GFP_KERNEL), nullptr);
	fail_allocs = false;
	EXPECT_EQ(live_caches, 0);
}
} // namespace
