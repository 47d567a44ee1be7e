// The profiler's call chains: the kernel walk stops at the depth, the
// user walk follows frame pointers upwards through pinned pages only.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "asm/ptrace.h"
#include "asm/stacktrace.h"
#include "vorix/mm.h"
#include "vorix/oprofile.h"
#include "vorix/swap.h"

// Runs x86_backtrace over fakes of the kernel calls it makes and collects the reported addresses
// in traced. The privilege bits of the saved cs select the walk: a kernel one is fed by
// dump_trace, a user one reads ustack through pages pinned by __get_user_pages_fast and given back
// by put_page. The tests share this state, so each case clears traced before its walk.
extern "C" void x86_backtrace(regs_frame *regs, unsigned int depth);

namespace {
std::vector<unsigned long> traced;
int kernel_frames;
// Two pages of simulated user stack; user addresses are host addresses.
alignas(4096) unsigned char ustack[2 * 4096];
page upages[2];
int pinned;
} // namespace

extern "C" void oprofile_add_trace(unsigned long eip) { traced.push_back(eip); }
extern "C" void dump_trace(task_struct *, regs_frame *, unsigned long *, unsigned long, const stacktrace_ops *ops,
			   void *data)
{
	// Offers every frame without checking for a stop, so the depth limit rests on the address
	// callback: with 5 frames and depth 2, three calls must add nothing.
	for (int i = 0; i < kernel_frames; i++)
		ops->address(data, 0xffffffff81000000ul + (unsigned long)i, 1);
}
extern "C" int __get_user_pages_fast(unsigned long start, int, int, page **pages)
{
	unsigned long base = (unsigned long)ustack;
	if (start < base || start >= base + sizeof(ustack))
		return 0;
	// Only a successful lookup counts as a pin; the failure return above leaves nothing to put
	// back.
	pinned++;
	pages[0] = &upages[(start - base) / 4096];
	return 1;
}
extern "C" void put_page(page *) { pinned--; }
void *page_address(const page *pg) { return ustack + (pg - upages) * 4096; }

namespace {

TEST(OprofileBacktrace, KernelWalkStopsAtDepth)
{
	struct {
		int frames;
		unsigned depth;
		size_t want;
	} cases[] = {{5, 2, 2}, {5, 0, 0}, {3, 8, 3}, {40, 1, 1}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.depth);
		traced.clear();
		kernel_frames = c.frames;
		regs_frame regs = {};
		regs.cs = 0x10;
		x86_backtrace(&regs, c.depth);
		EXPECT_EQ(traced.size(), c.want);
	}
}

// Frame record at offset off: next frame pointer, return address.
void frame(size_t off, unsigned long next, unsigned long ret)
{
	memcpy(ustack + off, &next, 8);
	memcpy(ustack + off + 8, &ret, 8);
}

TEST(OprofileBacktrace, UserWalkFollowsFramesUpwards)
{
	unsigned long base = (unsigned long)ustack;
	struct {
		const char *what;
		size_t start;
		unsigned depth;
		std::vector<unsigned long> want;
	} cases[] = {
		{"whole chain", 0x100, 16, {0x401000, 0x402000, 0x403000}},
		{"depth ends it", 0x100, 2, {0x401000, 0x402000}},
		{"frame across the page end", 0x1000 - 8, 16, {0x404000}},
		{"record past the mapped stack", sizeof(ustack) - 16, 16, {}},
		{"frame pointing down", 0x800, 16, {0x405000}},
	};
	memset(ustack, 0, sizeof(ustack));
	frame(0x100, base + 0x200, 0x401000);
	frame(0x200, base + 0x300, 0x402000);
	frame(0x300, 0, 0x403000);
	// The record straddles the two pages: next fills the last 8 bytes of the first, the return
	// address the first 8 of the second.
	frame(0x1000 - 8, 0, 0x404000);
	// The target at 0x100 holds a valid record, so a walk that followed the downward pointer would
	// show up as extra addresses after 0x405000.
	frame(0x800, base + 0x100, 0x405000);
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		traced.clear();
		regs_frame regs = {};
		regs.cs = 0x33;
		regs.bp = base + c.start;
		x86_backtrace(&regs, c.depth);
		EXPECT_EQ(traced, c.want);
		EXPECT_EQ(pinned, 0) << "every pinned page is put back";
	}
}

} // namespace
