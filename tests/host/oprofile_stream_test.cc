// The profiler's event stream: what one conversion pass writes for the
// entries of a CPU buffer (mode and task switches, file cookies, call
// chains, extended records) and what it drops and counts.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "drivers/oprofile/sync_stream.h"
#include "vorix/oprofile.h"

namespace {

// In the input an entry whose eip is E is a control entry rather than a sample; in the expected
// output E announces that the next word is a code.
constexpr unsigned long E = ESCAPE_CODE;

// The range is half open: w_lookup rejects pc >= end, so 0x402000 is already outside the first
// mapping.
struct mapping {
	unsigned long start, end;
	unsigned long cookie;	/* 0: anonymous */
	unsigned long file_off;
};

struct fake_task {
	unsigned long pid, tgid;
	int mm;	/* -1: none (kernel thread) */
	unsigned long exec_cookie;
};

// cur_mm starts at -1, the same value a kernel thread carries, so a first switch to a kernel
// thread reports no change of address space while a first switch to USER does.
struct fake_world {
	std::map<unsigned long, fake_task> tasks;
	std::map<int, std::vector<mapping>> mms;
	int cur_mm = -1;
	std::vector<unsigned long> out;
	int lost_no_mm = 0, lost_no_mapping = 0, bt_lost = 0;
};

void w_task_switch(void *priv, unsigned long task, op_task_info *info)
{
	auto *w = (fake_world *)priv;
	const fake_task &t = w->tasks.at(task);
	// Compared before cur_mm is overwritten on the next line; swapped, the flag would always be
	// false. From USER to USER2 both sides are 1, so no change is reported.
	info->mm_changed = t.mm != w->cur_mm;
	w->cur_mm = t.mm;
	info->pid = t.pid;
	info->tgid = t.tgid;
	info->cookie = t.exec_cookie;
}
bool w_have_mm(void *priv) { return ((fake_world *)priv)->cur_mm >= 0; }
// Turns an address into a cookie and an offset within the file. For 0x7f0010 that is 0x10 into the
// mapping plus file_off 0x3000, so 0x3010 with cookie 0xd1. An anonymous mapping returns cookie 0
// and the plain address, which differs from finding nothing: that gives INVALID_COOKIE.
unsigned long w_lookup(void *priv, unsigned long pc, unsigned long *offset)
{
	auto *w = (fake_world *)priv;
	for (const mapping &m : w->mms[w->cur_mm]) {
		if (pc < m.start || pc >= m.end)
			continue;
		*offset = m.cookie ? pc - m.start + m.file_off : pc;
		return m.cookie;
	}
	*offset = pc;
	return INVALID_COOKIE;
}
void w_add(void *priv, unsigned long word) { ((fake_world *)priv)->out.push_back(word); }
void w_no_mm(void *priv) { ((fake_world *)priv)->lost_no_mm++; }
void w_no_mapping(void *priv) { ((fake_world *)priv)->lost_no_mapping++; }
void w_bt_lost(void *priv) { ((fake_world *)priv)->bt_lost++; }

const op_sync_ops world_ops = {
	.task_switch = w_task_switch,
	.have_mm = w_have_mm,
	.lookup = w_lookup,
	.add = w_add,
	.lost_no_mm = w_no_mm,
	.lost_no_mapping = w_no_mapping,
	.bt_lost_no_mapping = w_bt_lost,
};

// data carries the words that follow the entry: the task for a context switch, or the code,
// address and values of an extended record.
struct entry {
	unsigned long eip, event;
	std::vector<unsigned long> data;
};

// Task words serve here as keys into fake_world::tasks and are not dereferenced, so small made-up
// numbers will do.
constexpr unsigned long KTHREAD = 0x1000, USER = 0x2000, USER2 = 0x3000, NOMM_USER = 0x4000;
constexpr unsigned long KADDR = 0xffffffff81001234UL;

fake_world make_world()
{
	fake_world w;
	w.tasks[KTHREAD] = {2, 2, -1, 0};
	w.tasks[USER] = {100, 100, 1, 0xc0};
	w.tasks[USER2] = {101, 100, 1, 0xc0};	/* a thread of USER */
	w.tasks[NOMM_USER] = {7, 7, -1, 0};
	// In order: the executable at file offset 0, a second file mapped from offset 0x3000, and an
	// anonymous range.
	w.mms[1] = {{0x400000, 0x402000, 0xc0, 0}, {0x7f0000, 0x7f1000, 0xd1, 0x3000}, {0x600000, 0x601000, 0, 0}};
	return w;
}

entry code(unsigned long flags) { return {E, flags, {}}; }
entry code_task(unsigned long flags, unsigned long task) { return {E, flags | USER_CTX_SWITCH, {task}}; }
entry sample(unsigned long pc, unsigned long ev) { return {pc, ev, {}}; }

// KERNEL_CTX_SWITCH says that the mode changes and IS_KERNEL says to which one, so its absence in
// TO_USER means user mode.
constexpr unsigned long TO_KERNEL = KERNEL_CTX_SWITCH | IS_KERNEL, TO_USER = KERNEL_CTX_SWITCH;

struct stream_case {
	const char *name;
	std::vector<entry> in;
	std::vector<unsigned long> want;	/* after the ESC, 2, cpu header */
	int lost_no_mm, lost_no_mapping, bt_lost;
};

// In the expected words E, 4 and E, 5 enter kernel and user mode, E, 1 is followed by pid and
// executable cookie, E, 7 by the tgid, E, 3 by a file cookie, and E, 8 starts a call chain. Plain
// words are pairs of address or offset and event. A cookie is written when it differs from the
// last one, so 0x401000 followed by 0x401100 yields one E, 3, 0xc0.
TEST(OprofileStream, PassEncodings)
{
	const stream_case cases[] = {
		{"kernel sample of a kernel thread",
		 {code_task(TO_KERNEL, KTHREAD), sample(KADDR, 0)},
		 {E, 4, E, 1, 2, 0, E, 7, 2, KADDR, 0},
		 0, 0, 0},
		{"user sample in the executable",
		 {code_task(TO_USER, USER), sample(0x401234, 1)},
		 {E, 5, E, 1, 100, 0xc0, E, 7, 100, E, 3, 0xc0, 0x1234, 1},
		 0, 0, 0},
		{"a file mapped at an offset, cookie written once",
		 {code_task(TO_USER, USER), sample(0x7f0010, 0), sample(0x7f0020, 0)},
		 {E, 5, E, 1, 100, 0xc0, E, 7, 100, E, 3, 0xd1, 0x3010, 0, 0x3020, 0},
		 0, 0, 0},
		{"anonymous memory: cookie 0 and the address itself",
		 {code_task(TO_USER, USER), sample(0x600010, 3)},
		 {E, 5, E, 1, 100, 0xc0, E, 7, 100, E, 3, 0, 0x600010, 3},
		 0, 0, 0},
		{"an address in no mapping is dropped and counted",
		 {code_task(TO_USER, USER), sample(0x900000, 0), sample(0x401000, 0)},
		 {E, 5, E, 1, 100, 0xc0, E, 7, 100, E, 3, 0xc0, 0x1000, 0},
		 0, 1, 0},
		{"a user sample without an address space",
		 {code_task(TO_USER, NOMM_USER), sample(0x401000, 0)},
		 {E, 5, E, 1, 7, 0, E, 7, 7},
		 1, 0, 0},
		{"samples before the mode is known are ignored",
		 {sample(KADDR, 0), code_task(0, KTHREAD), sample(KADDR, 0), code(TO_KERNEL), sample(KADDR + 4, 1)},
		 {E, 1, 2, 0, E, 7, 2, E, 4, KADDR + 4, 1},
		 0, 0, 0},
		{"kernel and user switches back and forth",
		 {code_task(TO_USER, USER), sample(0x401000, 0), code(TO_KERNEL), sample(KADDR, 0), code(TO_USER),
		  sample(0x401008, 0)},
		 {E, 5, E, 1, 100, 0xc0, E, 7, 100, E, 3, 0xc0, 0x1000, 0, E, 4, KADDR, 0, E, 5, 0x1008, 0},
		 0, 0, 0},
		{"a thread of the same process keeps the cookie state",
		 {code_task(TO_USER, USER), sample(0x401000, 0), code_task(0, USER2), sample(0x401004, 0)},
		 {E, 5, E, 1, 100, 0xc0, E, 7, 100, E, 3, 0xc0, 0x1000, 0, E, 1, 101, 0xc0, E, 7, 100, 0x1004, 0},
		 0, 0, 0},
		{"a call chain: its entries are (offset, 0) pairs",
		 {code_task(TO_USER, USER), code(TRACE_BEGIN), sample(0x401000, 0), sample(0x401100, 0),
		  sample(0x7f0000, 0)},
		 {E, 5, E, 1, 100, 0xc0, E, 7, 100, E, 8, E, 3, 0xc0, 0x1000, 0, 0x1100, 0, E, 3, 0xd1, 0x3000, 0},
		 0, 0, 0},
		{"a broken call chain drops the rest of the pass until the next chain",
		 {code_task(TO_USER, USER), code(TRACE_BEGIN), sample(0x401000, 0), sample(0x900000, 0),
		  sample(0x401100, 0), sample(0x401200, 0), code(TRACE_BEGIN), sample(0x401300, 0)},
		 {E, 5, E, 1, 100, 0xc0, E, 7, 100, E, 8, E, 3, 0xc0, 0x1000, 0, E, 8, 0x1300, 0},
		 0, 1, 1},
		{"an extended record in kernel mode",
		 {code_task(TO_KERNEL, KTHREAD), {E, 0, {9, KADDR, 11, 12}}},
		 {E, 4, E, 1, 2, 0, E, 7, 2, E, 9, KADDR, 11, 12},
		 0, 0, 0},
		{"an extended record's address made an offset, cookie first",
		 {code_task(TO_USER, USER), {E, 0, {9, 0x7f0004, 5}}},
		 {E, 5, E, 1, 100, 0xc0, E, 7, 100, E, 3, 0xd1, E, 9, 0x3004, 5},
		 0, 0, 0},
		{"an extended record outside any mapping is written as it is",
		 {code_task(TO_USER, USER), {E, 0, {9, 0x900000, 5}}},
		 {E, 5, E, 1, 100, 0xc0, E, 7, 100, E, 9, 0x900000, 5},
		 0, 1, 0},
		{"an extended record without data words is dropped",
		 {code_task(TO_KERNEL, KTHREAD), {E, 0, {9, KADDR}}},
		 {E, 4, E, 1, 2, 0, E, 7, 2},
		 0, 0, 0},
	};
	for (const stream_case &c : cases) {
		SCOPED_TRACE(c.name);
		// Each case gets a new world and pass, so the counters start at zero and no mode, task or
		// cookie carries over.
		fake_world w = make_world();
		op_sync_pass p;
		op_sync_begin(&p, &world_ops, &w, 3);
		for (const entry &e : c.in)
			op_sync_entry(&p, e.eip, e.event, e.data.data(), e.data.size());
		std::vector<unsigned long> want = {E, 2, 3};
		want.insert(want.end(), c.want.begin(), c.want.end());
		// Comparing the complete vector also catches a surplus word, which matters for the cases
		// where entries are dropped.
		EXPECT_EQ(w.out, want);
		EXPECT_EQ(w.lost_no_mm, c.lost_no_mm);
		EXPECT_EQ(w.lost_no_mapping, c.lost_no_mapping);
		EXPECT_EQ(w.bt_lost, c.bt_lost);
	}
}

}  // namespace
