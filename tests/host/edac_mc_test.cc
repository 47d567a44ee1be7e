// The memory-controller registry without the machine: index order,
// duplicate refusal, what each kind of report counts and logs, the
// logging and panic switches, and which controllers the poller visits.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "drivers/edac/edac_core.h"
#include "host_support.h"
#include "vorix/device.h"
#include "vorix/jiffies.h"

namespace {
// The switch getters below return these values to the core. They are shared by the whole process,
// so a case that changes one has to put it back before it ends.
int log_ce = 1, log_ue = 1, panic_on_ue;
// Nonzero makes edac_create_sysfs_mci_device() return -ENOMEM, which lets a case fail an add part
// way through.
int sysfs_fails;
// Each work handed to queue_delayed_work(), in order. Nothing runs them, so a case sees which
// controllers were scheduled without any polling taking place.
std::vector<delayed_work *> queued;
} // namespace

extern "C" {
volatile unsigned long jiffies;
int sysdev_class_register(sysdev_class *) { return 0; }
void sysdev_class_unregister(sysdev_class *) {}
workqueue *__create_workqueue_key(const char *, int, int, int, void *, const char *) { return nullptr; }
int edac_mc_get_log_ce(void) { return log_ce; }
int edac_mc_get_log_ue(void) { return log_ue; }
int edac_mc_get_panic_on_ue(void) { return panic_on_ue; }
int edac_mc_get_poll_msec(void) { return 1000; }
const char *dev_name(const device *dev) { return dev->init_name; }
// The delay is dropped, so cases can check that a work was queued but not for when.
int queue_delayed_work(workqueue *, delayed_work *work, unsigned long)
{
	queued.push_back(work);
	return 1;
}
void flush_workqueue(workqueue *) {}
void init_timer_key(timer_list *, const char *, void *) {}
// The one frame number that pfn_valid() accepts.
unsigned long valid_pfn = 0x777;
// The memory behind page_address() for whatever page is asked: 1024 words of 4 bytes make one
// 4096-byte page.
alignas(64) u32 frame[1024];
// The last frame number given to pfn_valid(). It tells whether a report got as far as scrubbing,
// and for which frame.
unsigned long asked_pfn;
int pfn_valid(unsigned long pfn)
{
	asked_pfn = pfn;
	return pfn == valid_pfn;
}
// The number itself becomes the pointer, so the result must not be dereferenced; page_address()
// ignores it and returns frame.
page *pfn_to_page(unsigned long pfn) { return (page *)pfn; }
void *page_address(const page *) { return frame; }
int del_timer(timer_list *) { return 1; }
void rcu_barrier(void) {}
}
int edac_mc_register_sysfs_main_kobj(mem_ctl_info *) { return 0; }
void edac_mc_unregister_sysfs_main_kobj(mem_ctl_info *) {}
int edac_create_sysfs_mci_device(mem_ctl_info *) { return sysfs_fails ? -ENOMEM : 0; }
void edac_remove_sysfs_mci_device(mem_ctl_info *) {}
int edac_sysfs_setup_mc_kset(void) { return 0; }
void edac_sysfs_teardown_mc_kset(void) {}
void edac_pci_clear_parity_errors(void) {}

namespace {
// The registry is searched by device on removal, so a controller's entry here is its identity. Two
// controllers given the same entry clash.
device devs[4];

// Builds an unregistered controller with 4 rows of 2 channels. Row 1 alone gets pages, a grain and
// labels, so reports with a location should name row 1. The caller releases it with
// edac_mc_free(), after edac_mc_del_mc() if it was added.
mem_ctl_info *controller(int idx, int dev, bool polled = false)
{
	mem_ctl_info *mci = edac_mc_alloc(24, 4, 2, idx);
	mci->dev = &devs[dev];
	devs[dev].init_name = "ktdev";
	mci->driver_module = "kt";
	mci->controller_name = "kt-mc";
	mci->bus_device_name = "bus0";
	mci->rows[1].row_pages = 256;
	mci->rows[1].grain = 64;
	strcpy(mci->rows[1].channels[0].label, "A0");
	strcpy(mci->rows[1].channels[1].label, "A1");
	// The callback does nothing; having one is what makes the core treat the controller as polled.
	if (polled)
		mci->poll_check = [](mem_ctl_info *) {};
	return mci;
}

TEST(EdacMc, AllocationLayout)
{
	mem_ctl_info *mci = edac_mc_alloc(24, 4, 3, 7);
	ASSERT_NE(mci, nullptr);
	EXPECT_EQ(mci->mc_number, 7);
	EXPECT_EQ(mci->row_count, 4);
	EXPECT_EQ(mci->op_state, OP_ALLOC);
	EXPECT_EQ((unsigned long)mci->private_area % 8, 0u);
	// Row 3, channel 2 is the last of the 12 channels, so the private area has to begin after it
	// to overlap nothing.
	EXPECT_GE((char *)mci->private_area, (char *)&mci->rows[3].channels[2] + sizeof(channel_info));
	for (int r = 0; r < 4; r++) {
		EXPECT_EQ(mci->rows[r].row_index, r);
		EXPECT_EQ(mci->rows[r].mci, mci);
		// All rows share one channel array: with 3 channels each, row 2 starts at element 6.
		EXPECT_EQ(mci->rows[r].channels, mci->rows[0].channels + r * 3);
		EXPECT_EQ(mci->rows[r].channels[2].channel_index, 2);
	}
	edac_mc_free(mci);
	// A private size of 0 gives a null pointer, not a pointer to the end of the block.
	mci = edac_mc_alloc(0, 1, 1, 0);
	EXPECT_EQ(mci->private_area, nullptr);
	edac_mc_free(mci);
}

TEST(EdacMc, RegistryOrderAndDuplicates)
{
	host_log_take();
	// Index 2 is added before index 0, so the lookups below do not depend on controllers arriving
	// in index order.
	mem_ctl_info *two = controller(2, 0), *zero = controller(0, 1);
	EXPECT_EQ(edac_mc_add_mc(two), 0);
	EXPECT_EQ(edac_mc_add_mc(zero), 0);
	EXPECT_EQ(atomic_read(&edac_handlers), 2);
	EXPECT_EQ(edac_mc_find(0), zero);
	EXPECT_EQ(edac_mc_find(2), two);
	// Index 1 falls in the gap between the two entries and index 3 lies past the last, the two
	// ways a search can miss here.
	EXPECT_EQ(edac_mc_find(1), nullptr);
	EXPECT_EQ(edac_mc_find(3), nullptr);
	EXPECT_NE(host_log_take().find("<6>EDAC MC2: Giving out device to 'kt' 'kt-mc': DEV bus0\n"), std::string::npos);

	// Index 2 is taken but devs[2] is unused, so only the index can cause the refusal. A refused
	// add returns 1, not a negative errno.
	mem_ctl_info *dup = controller(2, 2);
	EXPECT_EQ(edac_mc_add_mc(dup), 1);
	EXPECT_NE(host_log_take().find("<4>EDAC MC: bug in low-level driver: attempt to assign\n    duplicate mc_idx 2 in "
				       "add_mc_to_global_list()\n"),
		  std::string::npos);
	// The reverse clash: index 5 is free but devs[0] belongs to controller 2, which is the number
	// the message ends with.
	mem_ctl_info *same_dev = controller(5, 0);
	EXPECT_EQ(edac_mc_add_mc(same_dev), 1);
	EXPECT_NE(host_log_take().find("<4>EDAC MC: ktdev (bus0) kt kt-mc already assigned 2\n"), std::string::npos);
	// An add that fails at the sysfs step must be undone: index 3 cannot be found afterwards and
	// the handler count stays at 2.
	sysfs_fails = 1;
	mem_ctl_info *no_sysfs = controller(3, 3);
	EXPECT_EQ(edac_mc_add_mc(no_sysfs), 1);
	sysfs_fails = 0;
	EXPECT_EQ(edac_mc_find(3), nullptr);
	EXPECT_EQ(atomic_read(&edac_handlers), 2);

	// Removal goes by device and hands the controller back, marked offline but not freed. A second
	// removal finds nothing and returns null.
	EXPECT_EQ(edac_mc_del_mc(&devs[1]), zero);
	EXPECT_EQ(zero->op_state, OP_OFFLINE);
	EXPECT_EQ(edac_mc_del_mc(&devs[1]), nullptr);
	EXPECT_EQ(edac_mc_del_mc(&devs[0]), two);
	EXPECT_EQ(atomic_read(&edac_handlers), 0);
	// Refused and removed controllers alike still belong to the caller, so all five are freed
	// here.
	for (mem_ctl_info *m : {two, zero, dup, same_dev, no_sysfs})
		edac_mc_free(m);
	host_log_take();
}

// The counters a report can move, used both as a snapshot and as an expected change. The row
// values are for row 1 and chan_ce is for its channel 1, where the located reports point.
struct counts {
	u32 ce, ue, ce_noinfo, ue_noinfo, row_ce, row_ue, chan_ce;
};

counts read(mem_ctl_info *m)
{
	return {m->ce_count, m->ue_count, m->ce_noinfo_count, m->ue_noinfo_count,
		m->rows[1].ce_count, m->rows[1].ue_count, m->rows[1].channels[1].ce_count};
}

TEST(EdacMc, ReportsCountAndLog)
{
	struct report {
		const char *what;
		void (*fn)(mem_ctl_info *);
		// Every counter is compared, so a 0 here asserts that the counter did not move.
		counts delta;
		// Looked for as a substring; a report may log other lines too.
		const char *log;
	};
	// With 4 rows and 2 channels, row 5, row -1 and channel 2 are all out of range. Such a report
	// still raises the controller's total, but the second count goes to the no-information counter
	// and the row and channel counters stay put.
	const report reports[] = {
		{"CE with location", [](mem_ctl_info *m) { edac_mc_handle_ce(m, 0x1234, 0x40, 0x9, 1, 1, "msg"); },
		 {1, 0, 0, 0, 1, 0, 1},
		 "<4>EDAC MC0: CE page 0x1234, offset 0x40, grain 64, syndrome 0x9, row 1, channel 1, label \"A1\": msg\n"},
		{"CE on a row out of range", [](mem_ctl_info *m) { edac_mc_handle_ce(m, 0, 0, 0, 5, 0, "msg"); },
		 {1, 0, 1, 0, 0, 0, 0},
		 "<3>EDAC MC0: INTERNAL ERROR: row out of range (5 >= 4)\n<4>EDAC MC0: CE - no information available: "
		 "INTERNAL ERROR\n"},
		{"CE on a channel out of range", [](mem_ctl_info *m) { edac_mc_handle_ce(m, 0, 0, 0, 1, 2, "msg"); },
		 {1, 0, 1, 0, 0, 0, 0}, "<3>EDAC MC0: INTERNAL ERROR: channel out of range (2 >= 2)\n"},
		{"CE without information", [](mem_ctl_info *m) { edac_mc_handle_ce_no_info(m, "why"); },
		 {1, 0, 1, 0, 0, 0, 0}, "<4>EDAC MC0: CE - no information available: why\n"},
		{"UE with location", [](mem_ctl_info *m) { edac_mc_handle_ue(m, 0x10, 0x8, 1, "msg"); },
		 {0, 1, 0, 0, 0, 1, 0},
		 "<0>EDAC MC0: UE page 0x10, offset 0x8, grain 64, row 1, labels \"A0:A1\": msg\n"},
		{"UE on a row out of range", [](mem_ctl_info *m) { edac_mc_handle_ue(m, 0, 0, -1, "msg"); },
		 {0, 1, 0, 1, 0, 0, 0}, "<3>EDAC MC0: INTERNAL ERROR: row out of range (-1 >= 4)\n"},
		{"UE without information", [](mem_ctl_info *m) { edac_mc_handle_ue_no_info(m, "why"); },
		 {0, 1, 0, 1, 0, 0, 0}, "<4>EDAC MC0: UE - no information available: why\n"},
		{"FB-DIMM CE", [](mem_ctl_info *m) { edac_mc_handle_fbd_ce(m, 1, 1, (char *)"msg"); },
		 {1, 0, 0, 0, 1, 0, 1}, "<4>EDAC MC0: CE row 1, channel 1, label \"A1\": msg\n"},
		{"FB-DIMM CE bad channel", [](mem_ctl_info *m) { edac_mc_handle_fbd_ce(m, 1, 9, (char *)"msg"); },
		 {1, 0, 1, 0, 0, 0, 0}, "<3>EDAC MC0: INTERNAL ERROR: channel out of range (9 >= 2)\n"},
		{"FB-DIMM UE", [](mem_ctl_info *m) { edac_mc_handle_fbd_ue(m, 1, 0, 1, (char *)"msg"); },
		 {0, 1, 0, 0, 0, 1, 0}, "<0>EDAC MC0: UE row 1, channel-a= 0 channel-b= 1 labels \"A0-A1\": msg\n"},
		{"FB-DIMM UE bad channel b", [](mem_ctl_info *m) { edac_mc_handle_fbd_ue(m, 1, 0, 2, (char *)"msg"); },
		 {0, 1, 0, 1, 0, 0, 0}, "<3>EDAC MC0: INTERNAL ERROR: channel-b out of range (2 >= 2)\n"},
	};
	// One controller serves the whole table and its counters keep growing, so each entry is judged
	// by the difference between two snapshots.
	mem_ctl_info *m = controller(0, 0);
	for (const report &r : reports) {
		counts before = read(m);
		host_log_take();
		r.fn(m);
		counts after = read(m);
		std::string log = host_log_take();
		EXPECT_EQ(after.ce - before.ce, r.delta.ce) << r.what;
		EXPECT_EQ(after.ue - before.ue, r.delta.ue) << r.what;
		EXPECT_EQ(after.ce_noinfo - before.ce_noinfo, r.delta.ce_noinfo) << r.what;
		EXPECT_EQ(after.ue_noinfo - before.ue_noinfo, r.delta.ue_noinfo) << r.what;
		EXPECT_EQ(after.row_ce - before.row_ce, r.delta.row_ce) << r.what;
		EXPECT_EQ(after.row_ue - before.row_ue, r.delta.row_ue) << r.what;
		EXPECT_EQ(after.chan_ce - before.chan_ce, r.delta.chan_ce) << r.what;
		EXPECT_NE(log.find(r.log), std::string::npos) << r.what << ":\n" << log;
	}
	// Logging off: still counted, nothing printed.
	log_ce = log_ue = 0;
	counts before = read(m);
	edac_mc_handle_ce(m, 0x1234, 0, 0, 1, 1, "quiet");
	edac_mc_handle_ue(m, 0x1234, 0, 1, "quiet");
	EXPECT_EQ(read(m).ce, before.ce + 1);
	EXPECT_EQ(read(m).ue, before.ue + 1);
	EXPECT_EQ(host_log_take(), "");
	log_ce = log_ue = 1;
	edac_mc_free(m);
}

// Four full-length labels do not fit: the UE line carries 124 characters
// of them, the fourth label cut short.
TEST(EdacMc, UeLabelsStopAtTheLabelBuffer)
{
	mem_ctl_info *m = edac_mc_alloc(0, 1, 4, 0);
	ASSERT_NE(m, nullptr);
	std::string want;
	for (u32 ch = 0; ch < 4; ch++) {
		// The label fills all EDAC_MC_LABEL_LEN characters, and strcpy() puts the terminator in
		// the byte after them.
		std::string label(EDAC_MC_LABEL_LEN, (char)('a' + ch));
		strcpy(m->rows[0].channels[ch].label, label.c_str());
		want += (ch ? ":" : "") + label;
	}
	// Four labels of 31 characters and three colons make 127; cutting to 124 leaves 28 letters of
	// the fourth label.
	want.resize(EDAC_MC_LABEL_LEN * EDAC_MAX_LABELS);
	host_log_take();
	edac_mc_handle_ue(m, 0, 0, 0, "m");
	std::string log = host_log_take();
	EXPECT_NE(log.find("labels \"" + want + "\": m\n"), std::string::npos) << log;
	edac_mc_free(m);
}

TEST(EdacMc, SoftwareScrubRewritesTheGrain)
{
	mem_ctl_info *m = controller(0, 0);
	// Static because page_remap is a plain function pointer: the lambda cannot capture, but it can
	// write to a static.
	static unsigned long remapped_from;
	m->scrub_kind = SCRUB_SW_SRC;
	m->page_remap = [](mem_ctl_info *, unsigned long page) {
		remapped_from = page;
		return valid_pfn;
	};
	for (u32 i = 0; i < 1024; i++)
		frame[i] = i * 3;
	// Page 0x42 is remapped to 0x777 before the frame is checked, so pfn_valid() must see the
	// remapped number and not the reported one.
	edac_mc_handle_ce(m, 0x42, 0x100, 0, 1, 0, "scrub");
	EXPECT_EQ(remapped_from, 0x42u);
	EXPECT_EQ(asked_pfn, valid_pfn);
	// A locked add of 0 leaves the data as it was.
	for (u32 i = 0; i < 1024; i++)
		ASSERT_EQ(frame[i], i * 3);
	// A frame outside the memory map is not touched at all.
	m->page_remap = nullptr;
	edac_mc_handle_ce(m, 0x43, 0, 0, 1, 0, "scrub");
	EXPECT_EQ(asked_pfn, 0x43u);
	// Without a software scrub kind nothing is scrubbed.
	m->scrub_kind = 0;
	// Cleared first, or the 0x43 left by the previous report would hide whether this one asked.
	asked_pfn = 0;
	edac_mc_handle_ce(m, 0x44, 0, 0, 1, 0, "scrub");
	EXPECT_EQ(asked_pfn, 0u);
	// All three reports count, whether or not a scrub followed.
	EXPECT_EQ(m->ce_count, 3u);
	edac_mc_free(m);
	host_log_take();
}

TEST(EdacMc, LookupByPage)
{
	mem_ctl_info *m = controller(0, 0);
	m->rows[1].page_first = 0x100;
	m->rows[1].page_last = 0x1ff;
	// Under the mask a page must agree with page_first in bit 0. Page 0x180 matches 0x100 there,
	// while 0x181 does not, although it lies inside the range.
	m->rows[1].interleave_mask = 0x1;
	// Row 2's range covers every page looked up here. If its zero page count were not honoured,
	// 0x181 and 0x50 would be found in it instead of giving -1.
	m->rows[2].row_pages = 0;
	m->rows[2].page_first = 0;
	m->rows[2].page_last = 0xfff;
	EXPECT_EQ(edac_mc_find_csrow_by_page(m, 0x180), 1);
	host_log_take();
	// An interleaved row holds only its half; an empty row nothing.
	EXPECT_EQ(edac_mc_find_csrow_by_page(m, 0x181), -1);
	EXPECT_NE(host_log_take().find("<3>EDAC MC0: could not look up page error address 181\n"), std::string::npos);
	EXPECT_EQ(edac_mc_find_csrow_by_page(m, 0x50), -1);
	edac_mc_free(m);
}

TEST(EdacMcDeathTest, PanicOnUeBeforeLogging)
{
	mem_ctl_info *m = controller(0, 0);
	panic_on_ue = 1;
	// The statement runs in a child process, so the panic ends only the child, and the controller
	// here stays usable and still has to be freed.
	EXPECT_EXIT(edac_mc_handle_ue_no_info(m, "fatal"), testing::ExitedWithCode(99), "EDAC MC0: Uncorrected Error");
	EXPECT_EXIT(edac_mc_handle_ue(m, 1, 2, 1, "fatal"), testing::ExitedWithCode(99),
		    "EDAC MC0: UE page 0x1, offset 0x2, grain 64, row 1, labels \"A0:A1\": fatal");
	panic_on_ue = 0;
	edac_mc_free(m);
}

TEST(EdacMc, OnlyPolledControllersArePolled)
{
	queued.clear();
	mem_ctl_info *irq = controller(0, 0), *polled = controller(1, 1, true);
	EXPECT_EQ(edac_mc_add_mc(irq), 0);
	EXPECT_EQ(edac_mc_add_mc(polled), 0);
	EXPECT_STREQ(edac_op_state_to_string(irq->op_state), "INTERRUPT");
	EXPECT_STREQ(edac_op_state_to_string(polled->op_state), "POLLED");
	ASSERT_EQ(queued.size(), 1u);
	EXPECT_EQ(queued[0], &polled->work);
	queued.clear();
	// A new period queues work again for the registered controllers, and again the one without a
	// poll callback must be passed over.
	edac_mc_reset_delay_period(500);
	ASSERT_EQ(queued.size(), 1u);
	EXPECT_EQ(queued[0], &polled->work);
	// Both must leave the registry before they are freed, since it outlives this case and other
	// cases use the same devices and indexes.
	EXPECT_EQ(edac_mc_del_mc(&devs[0]), irq);
	EXPECT_EQ(edac_mc_del_mc(&devs[1]), polled);
	edac_mc_free(irq);
	edac_mc_free(polled);
}
} // namespace
