// The pipe ring: merging of small writes, partial writes when the ring
// fills, atomicity of writes up to PIPE_BUF, the cached free page, byte
// accounting and data order.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "vorix/errno.h"
#include "vorix/pipe_fs_i.h"

namespace {

// Drives the pipe ring with fake pages and a fake copy routine, then checks that the bytes read
// match the bytes the ring accepted. The ring calls back through mem_copy_fn to move data and
// through the extern "C" stubs for its pages. Those stubs keep reference counts in refs, which
// outlives a single test. The fixture's write and read wrap each ring call, and teardown empties
// the ring before checking that refs is empty.
std::map<page *, int> refs;
int allocations;

struct mem_copy {
	pipe_copy base;
	char *p;
	bool into_ring;
	unsigned long fail_after;	/* copy fails once this many bytes moved */
};

unsigned long mem_copy_fn(pipe_copy *c, char *kaddr, unsigned long n)
{
	// The cast relies on base being the first member of mem_copy.
	mem_copy *m = (mem_copy *)c;
	// A copy moves all n bytes or none, and a nonzero return is the number left uncopied.
	if (n > m->fail_after)
		return n;
	m->fail_after -= n;
	if (m->into_ring)
		std::memcpy(kaddr, m->p, n);
	else
		std::memcpy(m->p, kaddr, n);
	m->p += n;
	return 0;
}

} // namespace

extern "C" {
page *pipe_page_alloc(void)
{
	allocations++;
	page *pg = (page *)std::malloc(4096);
	refs[pg] = 1;
	return pg;
}
void *pipe_page_address(page *pg) { return pg; }
void pipe_page_put(page *pg)
{
	// A put on a page already dropped from refs inserts it at 0 and leaves -1, so the empty check
	// in TearDown fails.
	if (--refs[pg] == 0) {
		refs.erase(pg);
		std::free(pg);
	}
}
int pipe_page_single_ref(page *pg) { return refs[pg] == 1; }
int generic_pipe_buf_steal(pipe_inode_info *, pipe_buffer *) { return 1; }
void generic_pipe_buf_get(pipe_inode_info *, pipe_buffer *buf) { refs[buf->page]++; }
}

class PipeRing : public ::testing::Test {
protected:
	pipe_inode_info pipe{};
	std::string written;	/* everything accepted, in order */
	unsigned char next = 0;

	void TearDown() override
	{
		pipe_ring_release_all(&pipe);
		EXPECT_TRUE(refs.empty()) << "every page is released";
		allocations = 0;
	}
	long write(unsigned long n, bool merge = true, unsigned long fail_after = ~0UL)
	{
		std::string data;
		for (unsigned long i = 0; i < n; i++)
			data.push_back((char)next++);
		mem_copy c = {{mem_copy_fn}, data.data(), true, fail_after};
		int wake = 0;
		long r = pipe_ring_write(&pipe, &c.base, n, merge, &wake);
		if (r > 0)
			written += data.substr(0, (size_t)r);
		// Takes back the values of refused bytes so the next write continues the sequence. If
		// 57344 of 70000 bytes are accepted, next steps back by 12656, modulo 256.
		next = (unsigned char)(next - (n - (r > 0 ? (unsigned long)r : 0)));
		return r;
	}
	std::string read(unsigned long n)
	{
		std::string out(n, '\0');
		mem_copy c = {{mem_copy_fn}, out.data(), false, ~0UL};
		int wake = 0;
		long r = pipe_ring_read(&pipe, &c.base, n, &wake);
		// An error gives an empty string, just like an empty ring.
		out.resize(r > 0 ? (size_t)r : 0);
		return out;
	}
};

TEST_F(PipeRing, SmallWritesMergeIntoOnePage)
{
	for (int i = 0; i < 10; i++)
		ASSERT_EQ(write(100), 100);
	EXPECT_EQ(pipe.nrbufs, 1u);
	EXPECT_EQ(pipe_ring_bytes(&pipe), 1000u);
	EXPECT_EQ(read(5000), written);
}

TEST_F(PipeRing, FillsAllBuffersThenTakesNothing)
{
	EXPECT_EQ(write(65536), 65536);
	EXPECT_EQ(pipe.nrbufs, (unsigned)PIPE_BUFFERS);
	EXPECT_EQ(write(1), 0) << "a full ring accepts nothing; the caller waits";
	EXPECT_EQ(write(70000), 0);
	EXPECT_EQ(read(65536), written);
}

TEST_F(PipeRing, LargeWriteIsPartialWhenTheRingFills)
{
	ASSERT_EQ(write(8192), 8192);
	EXPECT_EQ(write(70000), 65536 - 8192);
	EXPECT_EQ(pipe_ring_bytes(&pipe), 65536u);
}

// Ring state: 15 full pages and a last page holding `last` bytes; a write
// of `n` bytes either goes in whole, in part, or not at all.
struct atomic_case {
	unsigned last;
	unsigned long n;
	long accepted;
};

class PipeAtomic : public PipeRing, public ::testing::WithParamInterface<atomic_case> {};

TEST_P(PipeAtomic, WritesUpToPipeBufAreNeverSplit)
{
	atomic_case c = GetParam();
	// With last = 100 this writes 61540 bytes, filling 15 buffers and starting the sixteenth, so
	// later bytes can only merge into that page.
	ASSERT_EQ(write(15 * 4096 + c.last), (long)(15 * 4096 + c.last));
	EXPECT_EQ(write(c.n), c.accepted) << "last page " << c.last << ", write " << c.n;
	EXPECT_EQ(read(1 << 20), written);
}

// In the 5000 case, the 904 bytes beyond one whole page merge after the 100 already there, and the
// remaining 4096 find no free buffer.
INSTANTIATE_TEST_SUITE_P(Cases, PipeAtomic,
			 ::testing::Values(atomic_case{100, 3996, 3996},	/* fits the last page */
					   atomic_case{100, 3997, 0},		/* would split: refused */
					   atomic_case{100, 4096, 0},		/* a whole page never merges */
					   atomic_case{4000, 50, 50},
					   atomic_case{4000, 200, 0},
					   atomic_case{100, 5000, 904}));	/* above PIPE_BUF: partial */

TEST_F(PipeRing, MergeOnlyOnTheFirstPass)
{
	ASSERT_EQ(write(100), 100);
	EXPECT_EQ(write(100, false), 100);
	EXPECT_EQ(pipe.nrbufs, 2u) << "a resumed write starts a new page";
}

TEST_F(PipeRing, DrainedPageIsReusedForTheNextWrite)
{
	ASSERT_EQ(write(4096), 4096);
	ASSERT_EQ(read(4096).size(), 4096u);
	EXPECT_NE(pipe.tmp_page, nullptr);
	// Sampled after the first write, so only an allocation by the second one would change the
	// count.
	int before = allocations;
	ASSERT_EQ(write(10), 10);
	EXPECT_EQ(allocations, before) << "the cached page serves the write";
	EXPECT_EQ(pipe.tmp_page, nullptr);
}

TEST_F(PipeRing, PartialReadsKeepOrderAcrossPages)
{
	ASSERT_EQ(write(5000), 5000);
	ASSERT_EQ(write(3000), 3000);
	std::string got;
	// The first two reads end exactly at the page boundary (1 + 4095). The next two stay inside
	// the second page, where the 2000-byte read crosses from the first write's data into the
	// second's. The last asks for more than the 1894 bytes left.
	for (unsigned long n : {1ul, 4095ul, 10ul, 2000ul, 100000ul})
		got += read(n);
	EXPECT_EQ(got, written);
	EXPECT_EQ(pipe.nrbufs, 0u);
}

TEST_F(PipeRing, FaultsReportOnlyWhenNothingMoved)
{
	EXPECT_EQ(write(100, true, 0), -EFAULT);
	EXPECT_EQ(pipe.nrbufs, 0u);
	// The first page uses up the whole allowance of 4096, so the next copy fails.
	EXPECT_EQ(write(10000, true, 4096), 4096) << "the first page went in before the fault";
	EXPECT_EQ(pipe_ring_bytes(&pipe), 4096u);
}
