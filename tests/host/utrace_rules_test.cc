// Resume-action ordering over several engines' answers, the pending value a
// pass leaves, signal classification and the engine lists.
#include <gtest/gtest.h>

#include <vector>

#include "vorix/signal.h"
#include "vorix/utrace.h"

namespace {

using utrace_rules::merge_answer;

// One row: the answers in the order the engines give them, and what the report must hold once all
// are merged. The two actions are kept apart because a stop changes only the first, while stronger
// answers such as a report or an interrupt raise both.
struct merge_case {
	const char *name;
	std::vector<u32> answers;
	utrace_resume_action action, resume_action;
	bool detaches;
	u32 result;
};

TEST(UtraceRules, AnswersMergeStrongestFirst)
{
	const merge_case cases[] = {
		{"none", {}, UTRACE_RESUME, UTRACE_RESUME, false, 0},
		{"resume then stop", {UTRACE_RESUME, UTRACE_STOP}, UTRACE_STOP, UTRACE_RESUME, false, 0},
		// A stop does not lower the action the thread resumes with.
		{"stop then step", {UTRACE_STOP, UTRACE_SINGLESTEP}, UTRACE_STOP, UTRACE_SINGLESTEP, false, 0},
		{"step then report", {UTRACE_SINGLESTEP, UTRACE_REPORT}, UTRACE_REPORT, UTRACE_REPORT, false, 0},
		{"blockstep beats resume", {UTRACE_RESUME, UTRACE_BLOCKSTEP}, UTRACE_BLOCKSTEP, UTRACE_BLOCKSTEP,
		 false, 0},
		{"interrupt wins over report", {UTRACE_REPORT, UTRACE_INTERRUPT, UTRACE_RESUME}, UTRACE_INTERRUPT,
		 UTRACE_INTERRUPT, false, 0},
		// A detach takes no part in the ordering.
		{"detach alone", {UTRACE_DETACH}, UTRACE_RESUME, UTRACE_RESUME, true, 0},
		{"detach among steps", {UTRACE_SINGLESTEP, UTRACE_DETACH}, UTRACE_SINGLESTEP, UTRACE_SINGLESTEP,
		 true, 0},
		// The result bits are the last engine's.
		{"result bits", {UTRACE_SIGNAL_IGN | UTRACE_RESUME, UTRACE_SIGNAL_DELIVER | UTRACE_STOP}, UTRACE_STOP,
		 UTRACE_RESUME, false, UTRACE_SIGNAL_DELIVER},
		{"abort kept", {UTRACE_SYSCALL_ABORT | UTRACE_REPORT}, UTRACE_REPORT, UTRACE_REPORT, false,
		 UTRACE_SYSCALL_ABORT},
	};
	for (const auto &c : cases) {
		// Each row gets a fresh report, since merging accumulates. The row without answers checks
		// these starting values themselves: resume for both actions, no detach, zero result.
		INIT_REPORT(report);
		for (u32 a : c.answers) {
			bool stop;
			// The flag has no initial value and is read after each call, so merge_answer has to
			// write it even when the answer is a detach and it returns false.
			bool kept = merge_answer(&report, a, &stop);
			EXPECT_EQ(kept, utrace_resume_action(a) != UTRACE_DETACH) << c.name;
			EXPECT_EQ(stop, utrace_resume_action(a) == UTRACE_STOP) << c.name;
		}
		// For report, interrupt, resume the action goes to report, then interrupt, and the weaker
		// last answer leaves it there.
		EXPECT_EQ(report.action, c.action) << c.name;
		EXPECT_EQ(report.resume_action, c.resume_action) << c.name;
		EXPECT_EQ(report.detaches, c.detaches) << c.name;
		EXPECT_EQ(report.result, c.result) << c.name;
	}
}

TEST(UtraceRules, StopNotCarriedOutNowIsOwedAsReport)
{
	// A stop does not survive as the value left behind: it becomes a report with the flag set and
	// a plain resume without it.
	EXPECT_EQ(utrace_rules::finish_value(UTRACE_STOP, true), UTRACE_REPORT);
	EXPECT_EQ(utrace_rules::finish_value(UTRACE_STOP, false), UTRACE_RESUME);
	// Other actions pass through whatever the flag. Detach is absent because merging one leaves
	// the action as it was.
	for (auto a : {UTRACE_INTERRUPT, UTRACE_REPORT, UTRACE_SINGLESTEP, UTRACE_BLOCKSTEP, UTRACE_RESUME}) {
		EXPECT_EQ(utrace_rules::finish_value(a, true), a);
		EXPECT_EQ(utrace_rules::finish_value(a, false), a);
	}
}

// Only the address matters: it is neither SIG_IGN nor SIG_DFL, so it counts as an installed
// handler. It is never called.
void handler(int) {}

TEST(UtraceRules, SignalsAreReportedByDisposition)
{
	// The handler decides first, and the signal number matters only under SIG_DFL: SIGSEGV is
	// ignored, delivered or dumps core depending on the handler alone. SIGSTOP and SIGTSTP share
	// the stop event and differ only in disposition.
	struct {
		void (*h)(int);
		int sig;
		unsigned long event;
		u32 disposition;
	} cases[] = {
		{SIG_IGN, SIGSEGV, UTRACE_EVENT(SIGNAL_IGN), UTRACE_SIGNAL_IGN},
		{handler, SIGSEGV, UTRACE_EVENT(SIGNAL), UTRACE_SIGNAL_DELIVER},
		{handler, SIGSTOP, UTRACE_EVENT(SIGNAL), UTRACE_SIGNAL_DELIVER},
		{SIG_DFL, SIGSEGV, UTRACE_EVENT(SIGNAL_CORE), UTRACE_SIGNAL_CORE},
		{SIG_DFL, SIGQUIT, UTRACE_EVENT(SIGNAL_CORE), UTRACE_SIGNAL_CORE},
		{SIG_DFL, SIGCHLD, UTRACE_EVENT(SIGNAL_IGN), UTRACE_SIGNAL_IGN},
		{SIG_DFL, SIGSTOP, UTRACE_EVENT(SIGNAL_STOP), UTRACE_SIGNAL_STOP},
		{SIG_DFL, SIGTSTP, UTRACE_EVENT(SIGNAL_STOP), UTRACE_SIGNAL_TSTP},
		{SIG_DFL, SIGTTOU, UTRACE_EVENT(SIGNAL_STOP), UTRACE_SIGNAL_TSTP},
		{SIG_DFL, SIGTERM, UTRACE_EVENT(SIGNAL_TERM), UTRACE_SIGNAL_TERM},
		{SIG_DFL, SIGUSR1, UTRACE_EVENT(SIGNAL_TERM), UTRACE_SIGNAL_TERM},
		{SIG_DFL, SIGRTMIN + 3, UTRACE_EVENT(SIGNAL_TERM), UTRACE_SIGNAL_TERM},
	};
	for (const auto &c : cases) {
		auto got = utrace_rules::classify_signal(c.h, c.sig);
		EXPECT_EQ(got.event, c.event) << c.sig;
		EXPECT_EQ(got.disposition, c.disposition) << c.sig;
		// Catches an event bit outside the combined signal mask even where table and classifier
		// agree.
		EXPECT_NE(got.event & UTRACE_EVENT_SIGNAL_ALL, 0u) << c.sig;
	}
}

u32 quiesce(u32, utrace_engine *, unsigned long) { return UTRACE_RESUME; }
// Differs from utrace_detached_ops, so an engine holding it counts as still attached.
const utrace_engine_ops live_ops = {.report_quiesce = quiesce};

struct lists : ::testing::Test {
	utrace u{};
	utrace_engine e[4]{};

	void SetUp() override
	{
		// Zeroed list heads hold null links, and list_add_tail would follow them, so both lists
		// and each entry are initialised before a test links anything.
		INIT_LIST_HEAD(&u.attached);
		INIT_LIST_HEAD(&u.attaching);
		for (auto &x : e) {
			INIT_LIST_HEAD(&x.entry);
			x.ops = &live_ops;
		}
	}
	// Returns the engines from head to tail, so comparisons check order as well as membership.
	std::vector<utrace_engine *> order(list_head *head)
	{
		std::vector<utrace_engine *> v;
		utrace_engine *x;
		list_for_each_entry(x, head, entry)
			v.push_back(x);
		return v;
	}
};

TEST_F(lists, AttachingJoinsTheTailInOrder)
{
	list_add_tail(&e[0].entry, &u.attached);
	list_add_tail(&e[1].entry, &u.attaching);
	list_add_tail(&e[2].entry, &u.attaching);
	// Set by hand because the engines were linked directly; the splice must clear it along with
	// the list.
	u.pending_attach = 1;
	utrace_rules::splice_attaching(&u);
	EXPECT_EQ(order(&u.attached), (std::vector<utrace_engine *>{&e[0], &e[1], &e[2]}));
	EXPECT_TRUE(list_empty(&u.attaching));
	EXPECT_EQ(u.pending_attach, 0u);
}

TEST_F(lists, DetachedEnginesLeaveAndTakeTheirEventsWithThem)
{
	LIST_HEAD(gone);
	// Each list gets one live and one detached engine, so both must be searched.
	e[0].flags = UTRACE_EVENT(SYSCALL_ENTRY) | UTRACE_EVENT(QUIESCE);
	e[1].flags = UTRACE_EVENT(QUIESCE);
	e[1].ops = &utrace_detached_ops;
	e[2].flags = UTRACE_EVENT(EXEC) | ENGINE_STOP;
	e[3].flags = UTRACE_EVENT(QUIESCE);
	e[3].ops = &utrace_detached_ops;
	list_add_tail(&e[0].entry, &u.attached);
	list_add_tail(&e[1].entry, &u.attached);
	list_add_tail(&e[2].entry, &u.attaching);
	list_add_tail(&e[3].entry, &u.attaching);

	// The survivor from the attaching list ends up behind the attached one, and the returned flags
	// are the survivors' union plus REAP, which neither of them had set.
	unsigned long flags = utrace_rules::collect_detached(&u, &gone);
	EXPECT_EQ(flags, UTRACE_EVENT(SYSCALL_ENTRY) | UTRACE_EVENT(QUIESCE) | UTRACE_EVENT(EXEC) | ENGINE_STOP |
				 UTRACE_EVENT(REAP));
	EXPECT_EQ(order(&u.attached), (std::vector<utrace_engine *>{&e[0], &e[2]}));
	auto g = order(&gone);
	// Only the count and the cleared ops are checked, so the order of the removed engines is left
	// open.
	ASSERT_EQ(g.size(), 2u);
	for (auto *x : g)
		EXPECT_EQ(x->ops, nullptr);

	// With every engine gone nothing is left to report, not even reaping.
	LIST_HEAD(rest);
	e[0].ops = &utrace_detached_ops;
	e[2].ops = &utrace_detached_ops;
	EXPECT_EQ(utrace_rules::collect_detached(&u, &rest), 0u);
	EXPECT_TRUE(list_empty(&u.attached));
}

TEST(UtraceRules, DetachedOpsAnswerDetach)
{
	// The callback asks for a detach even though it is passed resume, and it has to work with a
	// null engine.
	EXPECT_EQ(utrace_detached_ops.report_quiesce(UTRACE_RESUME, nullptr, 0), (u32)UTRACE_DETACH);
	EXPECT_EQ(utrace_detached_ops.report_signal, nullptr);
	ASSERT_NE(utrace_detached_ops.report_reap, nullptr);
}

}
