// Scatter-gather requests against a simulated controller: a cancel from
// another task while the controller gives the URBs back must not let
// usb_sg_wait free them under it, and a cancel that comes after the last
// completion must leave the finished request alone.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <set>
#include <vector>
#include "host_completion.h"
#include "tests/host/scsi_sg_env.h"
#include "vorix/completion.h"
#include "vorix/errno.h"
#include "vorix/usb.h"

namespace {
// The controller: what is queued, given back on demand.
struct sim_hc {
	usb_sg_request *io = nullptr;
	std::vector<urb *> queued;
	std::set<urb *> live;			/* allocated and not yet freed */
	int unlinks = 0;
	int unlinks_after_release = 0;		/* the waiter could have freed the URBs */
	bool give_back_all_on_unlink = false;	/* as another processor finishing them */
	int freed_twice = 0;
	int refuse_submit = 0;			/* given once by the next submit */
	bool give_back_on_submit = false;	/* finished before the submit returns */
	int submits = 0;

	void give_back_all(int status)
	{
		std::vector<urb *> q;
		q.swap(queued);
		for (urb *u : q) {
			u->status = status;
			u->actual_length = status ? 0 : u->transfer_buffer_length;
			u->complete(u);
		}
	}
};
sim_hc *g_hc;

// The other task, run when usb_sg_wait would sleep.
void (*g_other_task)(completion *);
void run_other_task(completion *x)
{
	void (*f)(completion *) = g_other_task;
	g_other_task = nullptr;
	ASSERT_NE(f, nullptr) << "usb_sg_wait waits with nobody left to finish the request";
	f(x);
}
}  // namespace

extern "C" {
const char *dev_driver_string(const device *) { return "usb"; }
const char *dev_name(const device *) { return "1-1"; }
urb *usb_alloc_urb(int, gfp_t)
{
	auto *u = (urb *)calloc(1, sizeof(urb));
	g_hc->live.insert(u);
	return u;
}
void usb_free_urb(urb *u)
{
	if (!u)
		return;
	if (!g_hc->live.erase(u)) {
		g_hc->freed_twice++;
		return;
	}
	free(u);
}
int usb_submit_urb(urb *u, gfp_t)
{
	g_hc->submits++;
	if (int err = g_hc->refuse_submit) {
		g_hc->refuse_submit = 0;
		return err;
	}
	g_hc->queued.push_back(u);
	if (g_hc->give_back_on_submit)
		g_hc->give_back_all(0);
	return 0;
}
int usb_unlink_urb(urb *u)
{
	sim_hc *hc = g_hc;
	hc->unlinks++;
	if (completion_done(&hc->io->complete))
		hc->unlinks_after_release++;
	EXPECT_TRUE(hc->live.count(u)) << "unlink of a freed URB";
	bool queued = false;
	for (urb *q : hc->queued)
		queued |= q == u;
	if (hc->give_back_all_on_unlink) {
		hc->give_back_all_on_unlink = false;
		hc->give_back_all(-ECONNRESET);
	}
	return queued ? -EINPROGRESS : -EIDRM;
}
int usb_buffer_map_sg(const usb_device *, int, sg_entry *, int nents) { return nents; }
void usb_buffer_unmap_sg(const usb_device *, int, sg_entry *, int) {}
void yield(void) {}
}

namespace {
struct SgRequest : ::testing::Test {
	sim_hc hc;
	usb_device udev = {};
	usb_sg_request io = {};
	sg_entry sg[3];
	unsigned char buf[3][512];

	void SetUp() override
	{
		g_hc = &hc;
		hc.io = &io;
		host_completion_wait_hook = run_other_task;
		sg_init_table(sg, 3);
		for (int i = 0; i < 3; i++)
			sg_set_buf(&sg[i], buf[i], sizeof(buf[i]));
		ASSERT_EQ(usb_sg_init(&io, &udev, usb_rcvbulkpipe(&udev, 1), 0, sg, 3, 0, GFP_KERNEL), 0);
	}
	void TearDown() override
	{
		host_completion_wait_hook = nullptr;
		g_other_task = nullptr;
		EXPECT_TRUE(hc.live.empty()) << hc.live.size() << " URBs never freed";
		EXPECT_EQ(hc.freed_twice, 0);
		g_hc = nullptr;
	}
};

// The controller gives every URB back while the cancel is at its first
// unlink: the request must stay held until the cancel has walked them all.
TEST_F(SgRequest, CancelHoldsTheRequestWhileTheControllerGivesBack)
{
	g_other_task = [](completion *) {
		g_hc->give_back_all_on_unlink = true;
		usb_sg_cancel(g_hc->io);
	};
	usb_sg_wait(&io);
	EXPECT_EQ(hc.unlinks, 3);
	EXPECT_EQ(hc.unlinks_after_release, 0) << "usb_sg_wait was free to clean up while the cancel still walked the URBs";
	EXPECT_EQ(usb_sg_status(&io), -ECONNRESET);
}

// Every URB has finished: a late cancel touches neither the URBs (their
// waiter is freeing them) nor the outcome.
TEST_F(SgRequest, CancelAfterTheLastCompletionLeavesTheRequestAlone)
{
	g_other_task = [](completion *) {
		g_hc->give_back_all(0);
		usb_sg_cancel(g_hc->io);
	};
	usb_sg_wait(&io);
	EXPECT_EQ(hc.unlinks, 0);
	EXPECT_EQ(usb_sg_status(&io), 0);
	EXPECT_EQ(usb_sg_bytes(&io), sizeof(buf));
}
// A controller that is briefly out of room refuses one submission: the
// same URB goes again and the request still moves everything.
TEST_F(SgRequest, TransientSubmitErrorsAreRetried)
{
	for (int err : {-ENXIO, -EAGAIN, -ENOMEM}) {
		SCOPED_TRACE(err);
		if (err != -ENXIO) {
			hc.submits = 0;
			ASSERT_EQ(usb_sg_init(&io, &udev, usb_rcvbulkpipe(&udev, 1), 0, sg, 3, 0, GFP_KERNEL), 0);
		}
		hc.refuse_submit = err;
		g_other_task = [](completion *) { g_hc->give_back_all(0); };
		usb_sg_wait(&io);
		EXPECT_EQ(hc.submits, 4);
		EXPECT_EQ(usb_sg_status(&io), 0);
		EXPECT_EQ(usb_sg_bytes(&io), sizeof(buf));
	}
}

// URBs that finish while usb_sg_wait is still submitting (on another
// processor): the last completion completes the request, once; a second
// completion left behind would let the next wait on it return at once.
TEST_F(SgRequest, CompletedOnceWhenTheURBsFinishDuringTheSubmission)
{
	for (size_t length : {(size_t)0, sizeof(buf[0]) + 1}) {
		SCOPED_TRACE(length);
		if (length) {
			ASSERT_EQ(usb_sg_init(&io, &udev, usb_rcvbulkpipe(&udev, 1), 0, sg, 3, length, GFP_KERNEL), 0);
		}
		hc.give_back_on_submit = true;
		usb_sg_wait(&io);
		EXPECT_EQ(usb_sg_status(&io), 0);
		EXPECT_EQ(usb_sg_bytes(&io), length ? length : sizeof(buf));
		EXPECT_FALSE(completion_done(&io.complete)) << "the request was completed twice";
	}
}
}  // namespace
