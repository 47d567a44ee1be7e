// The EHCI async schedule (ehci-q.cc) over a fake controller: QHs and qTDs
// in memory, registers in an array. The test plays the controller (it
// retires qTDs, and its doorbell rings through iaa_watchdog_start) and
// the other processor, which takes the doorbell's interrupt while a
// giveback has the driver lock dropped.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>
#include "drivers/usb/host/ehci.h"
#include "drivers/usb/host/ehci-priv.h"
#include "vorix/errno.h"
#include "vorix/usb.h"

namespace {
struct fake_pool {
	size_t size;
	bool qtds, itds;
	std::vector<void *> blocks;
	std::set<void *> freed;
};
u32 next_dma = 0x100000;
int double_frees;
std::map<urb *, std::vector<int>> givebacks;	/* the statuses each URB came back with */
std::map<urb *, std::function<void()>> on_complete;	/* a class driver's handler, run unlocked */
std::function<void()> on_giveback;	/* the other processor, during any giveback */
std::function<void()> at_doorbell;	/* what the controller finishes before it answers */
std::function<void(urb *)> at_giveback;	/* first, with the URB given back */
bool doorbell_rung;
int qtd_allocs_left = -1;	/* qTD allocations that succeed before one fails; -1 all */
int itd_allocs_left = -1;	/* the same for iTDs */
}

extern "C" {
dma_pool *dma_pool_create(const char *name, device *, size_t size, size_t, size_t)
{
	return (dma_pool *)new fake_pool{size, strcmp(name, "ehci_qtd") == 0, strcmp(name, "ehci_itd") == 0, {}, {}};
}
void dma_pool_destroy(dma_pool *pool)
{
	auto *p = (fake_pool *)pool;
	for (void *v : p->blocks)
		free(v);
	delete p;
}
void *dma_pool_alloc(dma_pool *pool, gfp_t, dma_addr_t *handle)
{
	auto *p = (fake_pool *)pool;
	if (p->qtds && qtd_allocs_left >= 0 && qtd_allocs_left-- == 0)
		return nullptr;
	if (p->itds && itd_allocs_left >= 0 && itd_allocs_left-- == 0)
		return nullptr;
	void *v = aligned_alloc(64, (p->size + 63) & ~size_t(63));
	memset(v, 0xa5, p->size);
	*handle = next_dma;
	next_dma += 0x100;
	p->blocks.push_back(v);
	return v;
}
// A freed block stays readable until the pool goes, its list entry as the
// next owner would leave it: a pass still holding a freed qTD then shows
// as a second giveback instead of a fault on poisoned links.
void dma_pool_free(dma_pool *pool, void *vaddr, dma_addr_t)
{
	auto *p = (fake_pool *)pool;
	if (!p->freed.insert(vaddr).second)
		double_frees++;
	if (p->qtds)
		INIT_LIST_HEAD(&((ehci_qtd *)vaddr)->qtd_list);
}
void usb_hcd_giveback_urb(usb_hcd *, urb *u, int status)
{
	if (u->unlinked)
		status = u->unlinked;
	givebacks[u].push_back(status);
	if (at_giveback)
		at_giveback(u);
	auto h = on_complete.find(u);
	if (h != on_complete.end())
		h->second();
	if (on_giveback)
		on_giveback();
}
int usb_hcd_link_urb_to_ep(usb_hcd *, urb *) { return 0; }
void usb_hcd_unlink_urb_from_ep(usb_hcd *, urb *) {}
int usb_hcd_check_unlink_urb(usb_hcd *, urb *u, int status)
{
	if (u->unlinked)
		return -EBUSY;
	u->unlinked = status;
	return 0;
}
int tt_clears;
int usb_hub_clear_tt_buffer(urb *)
{
	tt_clears++;
	return 0;
}
}
const char *dev_name(const device *) { return "0000:00:1d.7"; }
const char *dev_driver_string(const device *) { return "ehci_hcd"; }
// The controller core's side (ehci-hcd.cc).
int handshake(ehci_hcd *, unsigned int, u32, u32, int) { return 0; }
void timer_action(ehci_hcd *, enum ehci_timer_action) {}
void iaa_watchdog_start(ehci_hcd *)
{
	doorbell_rung = true;
	if (at_doorbell)
		at_doorbell();
}
void iaa_watchdog_done(ehci_hcd *) {}
// The periodic schedule's switch: a count, as the tests need no more.
int enable_periodic(ehci_hcd *ehci) __no_lock_analysis
{
	ehci->periodic_users++;
	return 0;
}
int disable_periodic(ehci_hcd *ehci) __no_lock_analysis
{
	ehci->periodic_users--;
	return 0;
}
void ehci_quirk_amd_L1(ehci_hcd *, bool) {}

namespace {
struct fake_ehci {
	alignas(64) u32 regs[0x100 / 4] = {};
	usb_hcd *hcd;
	ehci_hcd *ehci;
	usb_device dev{};
	usb_host_endpoint ep[2]{};
	std::vector<urb *> urbs;
	fake_ehci()
	{
		size_t sz = sizeof(usb_hcd) + sizeof(ehci_hcd);
		hcd = (usb_hcd *)aligned_alloc(64, (sz + 63) & ~size_t(63));
		memset(hcd, 0, sz);
		hcd->state = HC_STATE_RUNNING;
		set_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags);
		ehci = hcd_to_ehci(hcd);
		ehci->hcd = hcd;
		ehci->regs = (u8 *)regs;
		spin_lock_init(&ehci->lock);
		ehci->qh_pool = dma_pool_create("ehci_qh", nullptr, sizeof(ehci_qh), 32, 4096);
		ehci->qtd_pool = dma_pool_create("ehci_qtd", nullptr, sizeof(ehci_qtd), 32, 4096);
		// The ring's head, as the controller's setup makes it.
		ehci_qh *head = ehci->async = ehci_qh_alloc(ehci, GFP_KERNEL);
		head->qh_next = nullptr;
		head->hw_next = (u32)head->qh_dma | Q_TYPE_QH;
		head->hw_info1 = QH_HEAD;
		head->hw_token = QTD_STS_HALT;
		head->hw_qtd_next = EHCI_LIST_END;
		head->hw_alt_next = (u32)head->dummy->qtd_dma;
		head->qh_state = QH_STATE_LINKED;
		dev.speed = USB_SPEED_HIGH;
		dev.devnum = 2;
		for (int i = 0; i < 2; i++) {
			ep[i].desc.bEndpointAddress = (u8)(2 + i);
			ep[i].desc.bmAttributes = USB_ENDPOINT_XFER_BULK;
			ep[i].desc.wMaxPacketSize = 512;
		}
		givebacks.clear();
		on_complete.clear();
		on_giveback = nullptr;
		at_doorbell = nullptr;
		at_giveback = nullptr;
		doorbell_rung = false;
		double_frees = 0;
		qtd_allocs_left = -1;
		tt_clears = 0;
	}
	~fake_ehci()
	{
		dma_pool_destroy(ehci->qh_pool);
		dma_pool_destroy(ehci->qtd_pool);
		for (urb *u : urbs)
			free(u);
		free(hcd);
	}
	urb *submit(int e)
	{
		auto *u = (urb *)calloc(1, sizeof(urb));
		u->dev = &dev;
		u->ep = &ep[e];
		u->pipe = usb_sndbulkpipe(&dev, 2 + e);
		u->transfer_buffer_length = 64;
		u->transfer_dma = 0x40000000u + 0x1000u * (unsigned int)urbs.size();
		urbs.push_back(u);
		list_head l;
		INIT_LIST_HEAD(&l);
		EXPECT_NE(qh_urb_transaction(ehci, u, &l, GFP_KERNEL), nullptr);
		EXPECT_EQ(submit_async(ehci, u, &l, GFP_KERNEL), 0);
		return u;
	}
	ehci_qh *qh(int e) { return (ehci_qh *)ep[e].hcpriv; }
	// The controller finishes u's (single) qTD.
	void finish(urb *u)
	{
		ehci_qtd *qtd;
		list_for_each_entry(qtd, &((ehci_qh *)u->hcpriv)->qtd_list, qtd_list)
			if (qtd->urb == u)
				qtd->hw_token &= ~(QTD_STS_ACTIVE | (0x7fffu << 16));
	}
	// As ehci_urb_dequeue for a bulk URB.
	void cancel(urb *u)
	{
		unsigned long flags;
		spin_lock_irqsave(&ehci->lock, flags);
		ASSERT_EQ(usb_hcd_check_unlink_urb(hcd, u, -ECONNRESET), 0);
		auto *q = (ehci_qh *)u->hcpriv;
		if (q->qh_state == QH_STATE_LINKED || q->qh_state == QH_STATE_COMPLETING)
			unlink_async(ehci, q, &flags);
		else if (q->qh_state == QH_STATE_IDLE)
			(void)qh_completions(ehci, q, &flags);
		spin_unlock_irqrestore(&ehci->lock, flags);
	}
	// One look of ehci_endpoint_disable: whether it waits.
	bool disable_look(int e)
	{
		unsigned long flags;
		spin_lock_irqsave(&ehci->lock, flags);
		bool wait = qh_endpoint_disable(ehci, &ep[e], qh(e), &flags);
		spin_unlock_irqrestore(&ehci->lock, flags);
		return wait;
	}
	bool freed(ehci_qh *q) { return ((fake_pool *)ehci->qh_pool)->freed.count(q) != 0; }
	// The doorbell's interrupt (or its watchdog); ending one unlink may
	// ring for the next.
	void answer_doorbell()
	{
		unsigned long flags;
		spin_lock_irqsave(&ehci->lock, flags);
		while (doorbell_rung && ehci->reclaim) {
			doorbell_rung = false;
			end_unlink_async(ehci, &flags);
		}
		spin_unlock_irqrestore(&ehci->lock, flags);
	}
	void scan()
	{
		unsigned long flags;
		spin_lock_irqsave(&ehci->lock, flags);
		scan_async(ehci, &flags);
		spin_unlock_irqrestore(&ehci->lock, flags);
	}
};
}

namespace {
struct want_qtd {
	unsigned int len;
	unsigned int pid;
	bool data1;
};
struct chain_case {
	const char *what;
	int type;	/* PIPE_CONTROL or PIPE_BULK */
	bool in;
	unsigned int len;
	unsigned int offset;	/* of the buffer in its page */
	unsigned int flags;
	u16 maxpacket;
	std::vector<want_qtd> want;
	bool last_alt_end;	/* the last data qTD lets a short read complete */
};

// The qTDs an URB becomes, in order.
std::vector<ehci_qtd *> build_chain(fake_ehci &f, urb *u, list_head *l)
{
	INIT_LIST_HEAD(l);
	std::vector<ehci_qtd *> v;
	if (!qh_urb_transaction(f.ehci, u, l, GFP_KERNEL))
		return v;
	ehci_qtd *qtd;
	list_for_each_entry(qtd, l, qtd_list)
		v.push_back(qtd);
	return v;
}

urb *chain_urb(fake_ehci &f, int type, bool in, unsigned int len, u64 dma, unsigned int flags, u16 maxpacket)
{
	auto *u = (urb *)calloc(1, sizeof(urb));
	f.urbs.push_back(u);
	u->dev = &f.dev;
	u->ep = &f.ep[0];
	f.ep[0].desc.wMaxPacketSize = maxpacket;
	f.ep[0].desc.bmAttributes = type == PIPE_CONTROL ? USB_ENDPOINT_XFER_CONTROL : USB_ENDPOINT_XFER_BULK;
	if (type == PIPE_CONTROL)
		u->pipe = in ? usb_rcvctrlpipe(&f.dev, 0) : usb_sndctrlpipe(&f.dev, 0);
	else
		u->pipe = in ? usb_rcvbulkpipe(&f.dev, 2) : usb_sndbulkpipe(&f.dev, 2);
	u->transfer_buffer_length = len;
	u->transfer_dma = dma;
	u->setup_dma = 0x30000000;
	u->transfer_flags = flags;
	return u;
}
}

// An URB's qTD chain: setup and status stages, the data split on page and
// packet boundaries, the toggle, the zero-length packet, where a short
// read goes, and the interrupt on the last qTD only.
TEST(EhciQtdChain, UrbsBecomeTheirQtds)
{
	const std::vector<chain_case> cases = {
		{"control, no data", PIPE_CONTROL, false, 0, 0, 0, 64, {{8, PID_SETUP, false}, {0, PID_IN, true}}, true},
		{"control IN", PIPE_CONTROL, true, 18, 0, 0, 64,
		 {{8, PID_SETUP, false}, {18, PID_IN, true}, {0, 0, true}}, true},
		{"control OUT", PIPE_CONTROL, false, 64, 0, 0, 64,
		 {{8, PID_SETUP, false}, {64, 0, true}, {0, PID_IN, true}}, true},
		{"bulk OUT, zero packet", PIPE_BULK, false, 512, 0, URB_ZERO_PACKET, 512, {{512, 0, false}, {0, 0, false}},
		 true},
		{"bulk OUT", PIPE_BULK, false, 512, 0, 0, 512, {{512, 0, false}}, true},
		{"bulk OUT, zero packet, short", PIPE_BULK, false, 500, 0, URB_ZERO_PACKET, 512, {{500, 0, false}}, true},
		{"bulk IN across five pages", PIPE_BULK, true, 20480, 100, 0, 64, {{20352, PID_IN, false}, {128, PID_IN, false}},
		 true},
		{"bulk IN, odd packets", PIPE_BULK, true, 20480, 100, 0, 512,
		 {{19968, PID_IN, false}, {512, PID_IN, false}}, true},
		{"bulk IN, short not ok", PIPE_BULK, true, 64, 0, URB_SHORT_NOT_OK, 64, {{64, PID_IN, false}}, false},
	};
	for (const chain_case &c : cases) {
		fake_ehci f;
		urb *u = chain_urb(f, c.type, c.in, c.len, 0x40000000u + c.offset, c.flags, c.maxpacket);
		list_head l;
		std::vector<ehci_qtd *> v = build_chain(f, u, &l);
		ASSERT_EQ(v.size(), c.want.size()) << c.what;
		u64 buf = u->transfer_dma;
		for (size_t i = 0; i < v.size(); i++) {
			u32 t = v[i]->hw_token;
			EXPECT_EQ(QTD_LENGTH(t), c.want[i].len) << c.what << " qtd " << i;
			EXPECT_EQ(v[i]->length, c.want[i].len) << c.what << " qtd " << i;
			EXPECT_EQ(QTD_PID(t), c.want[i].pid) << c.what << " qtd " << i;
			// Bulk QHs keep the toggle in the overlay; control qTDs carry it.
			if (c.type == PIPE_CONTROL) {
				EXPECT_EQ((t & QTD_TOGGLE) != 0, c.want[i].data1) << c.what << " qtd " << i;
			}
			EXPECT_TRUE(t & QTD_STS_ACTIVE) << c.what;
			EXPECT_EQ(QTD_CERR(t), 3u) << c.what;
			EXPECT_EQ((t & QTD_IOC) != 0, i + 1 == v.size()) << c.what << " qtd " << i;
			EXPECT_EQ(v[i]->hw_next, i + 1 < v.size() ? (u32)v[i + 1]->qtd_dma : EHCI_LIST_END) << c.what;
			EXPECT_EQ(v[i]->urb, u) << c.what;
			bool data = QTD_PID(t) != PID_SETUP && c.want[i].len;
			if (data) {
				EXPECT_EQ(v[i]->hw_buf[0], (u32)buf) << c.what << " qtd " << i;
				buf += c.want[i].len;
			}
		}
		// The last data qTD: a short read completes the URB unless it may
		// not be short; earlier IN qTDs send one to the head's dummy.
		size_t last_data = c.type == PIPE_CONTROL ? (c.len ? 1 : 0) : 0;
		for (size_t i = 0; i < v.size(); i++)
			if (c.want[i].len && QTD_PID(v[i]->hw_token) != PID_SETUP)
				last_data = i;
		if (c.in) {
			EXPECT_EQ(v[last_data]->hw_alt_next,
				  c.last_alt_end ? EHCI_LIST_END : f.ehci->async->hw_alt_next)
				<< c.what;
			for (size_t i = c.type == PIPE_CONTROL ? 1 : 0; i < last_data; i++)
				EXPECT_EQ(v[i]->hw_alt_next, f.ehci->async->hw_alt_next) << c.what << " qtd " << i;
		}
		qtd_list_free(f.ehci, u, &l);
	}
}

// No interrupt asked for: no qTD carries IOC.
TEST(EhciQtdChain, NoInterruptLeavesIocOff)
{
	fake_ehci f;
	urb *u = chain_urb(f, PIPE_BULK, false, 512, 0x40000000, URB_NO_INTERRUPT | URB_ZERO_PACKET, 512);
	list_head l;
	std::vector<ehci_qtd *> v = build_chain(f, u, &l);
	ASSERT_EQ(v.size(), 2u);
	for (ehci_qtd *q : v)
		EXPECT_FALSE(q->hw_token & QTD_IOC);
	qtd_list_free(f.ehci, u, &l);
}

// A qTD that cannot be had, wherever in the chain, frees the qTDs
// allocated so far and fails the URB.
TEST(EhciQtdChain, AllocationFailureFreesTheWholeChain)
{
	for (int ok = 0; ok < 3; ok++) {
		fake_ehci f;
		urb *u = chain_urb(f, PIPE_CONTROL, true, 64, 0x40000000, 0, 64);
		auto *pool = (fake_pool *)f.ehci->qtd_pool;
		size_t blocks = pool->blocks.size(), freed = pool->freed.size();
		qtd_allocs_left = ok;
		list_head l;
		INIT_LIST_HEAD(&l);
		EXPECT_EQ(qh_urb_transaction(f.ehci, u, &l, GFP_KERNEL), nullptr) << ok;
		EXPECT_TRUE(list_empty(&l)) << ok;
		EXPECT_EQ(pool->blocks.size() - blocks, (size_t)ok) << ok;
		EXPECT_EQ(pool->freed.size() - freed, (size_t)ok) << ok;
		qtd_allocs_left = -1;
	}
}

namespace {
// A bulk IN URB of len bytes on ep[1], submitted.
urb *submit_in(fake_ehci &f, unsigned int len, unsigned int flags)
{
	auto *u = (urb *)calloc(1, sizeof(urb));
	f.urbs.push_back(u);
	f.ep[1].desc.bEndpointAddress = 0x83;
	u->dev = &f.dev;
	u->ep = &f.ep[1];
	u->pipe = usb_rcvbulkpipe(&f.dev, 3);
	u->transfer_buffer_length = len;
	u->transfer_dma = 0x50000000;
	u->transfer_flags = flags;
	list_head l;
	INIT_LIST_HEAD(&l);
	EXPECT_NE(qh_urb_transaction(f.ehci, u, &l, GFP_KERNEL), nullptr);
	EXPECT_EQ(submit_async(f.ehci, u, &l, GFP_KERNEL), 0);
	return u;
}
// The controller's word on the QH's first qTD: status bits, CERR left and
// bytes not moved.
void wire(fake_ehci &f, u32 status, unsigned int cerr, unsigned int left)
{
	ehci_qh *q = f.qh(1);
	ehci_qtd *qtd = list_first_entry(&q->qtd_list, ehci_qtd, qtd_list);
	qtd->hw_token = (qtd->hw_token & (QTD_TOGGLE | QTD_IOC | (3u << 8))) | left << 16 | cerr << 10 | status;
	if (status & QTD_STS_HALT)
		q->hw_token |= QTD_STS_HALT;
}
}

// What the controller leaves in a qTD becomes the URB's status: a short
// read is fine unless the URB says otherwise; a stall, babble, buffer and
// transaction errors each have their code; all but a stall clear a
// translator's buffer that a split transaction may have left busy.
TEST(EhciCompletion, TokensBecomeUrbStatuses)
{
	struct tcase {
		const char *what;
		unsigned int flags;
		u32 status;
		unsigned int cerr, left;
		int want;
		unsigned int actual;
		bool tt_clear;
	} cases[] = {
		{"done", 0, 0, 3, 0, 0, 512, false},
		{"short", 0, 0, 3, 100, 0, 412, false},
		// The core's giveback turns this 0 into -EREMOTEIO.
		{"short, not ok", URB_SHORT_NOT_OK, 0, 3, 100, 0, 412, false},
		{"stall", 0, QTD_STS_HALT, 3, 512, -EPIPE, 0, false},
		{"babble", 0, QTD_STS_HALT | QTD_STS_BABBLE, 0, 0, -EOVERFLOW, 512, true},
		{"buffer error", 0, QTD_STS_HALT | QTD_STS_DBE, 0, 512, -ENOSR, 0, true},
		{"missed microframe", 0, QTD_STS_HALT | QTD_STS_MMF, 0, 512, -EPROTO, 0, true},
	};
	for (const tcase &c : cases) {
		fake_ehci f;
		usb_device hub{};
		usb_tt tt{};
		tt.hub = &hub;
		f.dev.speed = USB_SPEED_FULL;
		f.dev.tt = &tt;
		f.dev.ttport = 2;
		urb *u = submit_in(f, 512, c.flags);
		ehci_qh *q = f.qh(1);
		wire(f, c.status, c.cerr, c.left);
		f.scan();
		f.answer_doorbell();
		EXPECT_EQ(givebacks[u], std::vector<int>{c.want}) << c.what;
		EXPECT_EQ(u->actual_length, c.actual) << c.what;
		EXPECT_EQ(tt_clears, c.tt_clear ? 1 : 0) << c.what;
		// A halt or a short read that may not be short stops the QH: it
		// leaves the ring, and the next URB finds it loaded afresh.
		bool stops = c.want || (c.flags & URB_SHORT_NOT_OK);
		EXPECT_EQ(q->qh_state, stops ? QH_STATE_IDLE : QH_STATE_LINKED) << c.what;
		// One waiting for its translator's buffer to be cleared is linked
		// again once the hub has done so.
		urb *next = submit_in(f, 512, 0);
		ehci_qtd *first = list_first_entry(&q->qtd_list, ehci_qtd, qtd_list);
		EXPECT_EQ(first->urb, next) << c.what;
		if (c.tt_clear) {
			EXPECT_EQ(q->qh_state, QH_STATE_IDLE) << c.what;
			ehci_clear_tt_buffer_complete(f.hcd, &f.ep[1]);
		}
		EXPECT_EQ(q->qh_state, QH_STATE_LINKED) << c.what;
		if (stops) {
			EXPECT_EQ(q->hw_qtd_next, (u32)first->qtd_dma) << c.what;
			EXPECT_EQ(q->hw_token & ~(QTD_TOGGLE | QTD_STS_PING), 0u) << c.what;
		}
	}
}

// Transaction errors (three strikes each) are retried on the wire up to
// 31 times on one QH; the 32nd ends the URB with -EPROTO.
TEST(EhciCompletion, TransactionErrorsAreRetriedThirtyOneTimes)
{
	fake_ehci f;
	urb *u = submit_in(f, 512, 0);
	ehci_qh *q = f.qh(1);
	ehci_qtd *qtd = list_first_entry(&q->qtd_list, ehci_qtd, qtd_list);
	for (int strike = 1; strike <= 32; strike++) {
		wire(f, QTD_STS_HALT | QTD_STS_XACT, 0, 512);
		f.scan();
		if (strike < 32) {
			ASSERT_TRUE(givebacks[u].empty()) << strike;
			EXPECT_TRUE(qtd->hw_token & QTD_STS_ACTIVE) << strike;
			EXPECT_EQ(QTD_CERR(qtd->hw_token), 3u) << strike;
			EXPECT_EQ(q->hw_token & (QTD_STS_ACTIVE | QTD_STS_HALT), QTD_STS_ACTIVE) << strike;
		}
	}
	f.answer_doorbell();
	EXPECT_EQ(givebacks[u], std::vector<int>{-EPROTO});
}

// A scan retiring URBs of a QH that leaves the ring, while the other
// processor ends that unlink and retires the same QH: every URB comes back
// once, and the QH ends idle and empty.
TEST(EhciAsyncScan, UnlinkEndedDuringTheScansGivebackGivesBackOnce)
{
	fake_ehci f;
	urb *a = f.submit(0), *b = f.submit(0), *c = f.submit(0);
	ehci_qh *q = f.qh(0);
	ASSERT_EQ(q->qh_state, QH_STATE_LINKED);
	// a is done; its handler cancels b, so the scan unlinks the QH after
	// its pass; b and c finish on the wire before the doorbell is answered,
	// which happens while the next giveback runs.
	f.finish(a);
	on_complete[a] = [&] { f.cancel(b); };
	at_doorbell = [&] {
		f.finish(b);
		f.finish(c);
	};
	on_giveback = [&] { f.answer_doorbell(); };
	f.scan();
	f.answer_doorbell();
	EXPECT_EQ(givebacks[a], std::vector<int>{0});
	EXPECT_EQ(givebacks[b], std::vector<int>{-ECONNRESET});
	EXPECT_EQ(givebacks[c], std::vector<int>{0});
	EXPECT_EQ(double_frees, 0);
	EXPECT_EQ(q->qh_state, QH_STATE_IDLE);
	EXPECT_TRUE(list_empty(&q->qtd_list));
	EXPECT_EQ(f.ehci->reclaim, nullptr);
	EXPECT_EQ(f.ehci->async->qh_next, nullptr);
}

// The same with the QH still on the ring, waiting behind another QH's
// unlink when the scan reaches it.
TEST(EhciAsyncScan, QhWaitingToLeaveIsRetiredOnceByItsUnlink)
{
	fake_ehci f;
	urb *d = f.submit(1), *a = f.submit(0), *b = f.submit(0);
	f.cancel(d);
	f.cancel(b);
	ehci_qh *q = f.qh(0);
	ASSERT_EQ(f.ehci->reclaim, f.qh(1));
	ASSERT_EQ(q->qh_state, QH_STATE_UNLINK_WAIT);
	f.finish(a);
	f.finish(b);
	on_giveback = [&] { f.answer_doorbell(); };
	f.scan();
	f.answer_doorbell();
	EXPECT_EQ(givebacks[d], std::vector<int>{-ECONNRESET});
	EXPECT_EQ(givebacks[a], std::vector<int>{0});
	EXPECT_EQ(givebacks[b], std::vector<int>{-ECONNRESET});
	EXPECT_EQ(double_frees, 0);
	EXPECT_EQ(q->qh_state, QH_STATE_IDLE);
	EXPECT_TRUE(list_empty(&q->qtd_list));
	EXPECT_EQ(f.ehci->reclaim, nullptr);
}

// With the controller dead no doorbell will end that unlink: the scan
// retires the waiting QH's URBs itself.
TEST(EhciAsyncScan, DeadControllerScanRetiresQhWaitingToLeave)
{
	fake_ehci f;
	urb *d = f.submit(1), *a = f.submit(0), *b = f.submit(0);
	f.cancel(d);
	f.cancel(b);
	ASSERT_EQ(f.qh(0)->qh_state, QH_STATE_UNLINK_WAIT);
	f.hcd->state = HC_STATE_HALT;
	f.scan();
	EXPECT_EQ(givebacks[a], std::vector<int>{-ESHUTDOWN});
	EXPECT_EQ(givebacks[b], std::vector<int>{-ECONNRESET});
	EXPECT_TRUE(list_empty(&f.qh(0)->qtd_list));
}

// Dead, a cancel during the scan's giveback ends the unlinks under way at
// once, the waiting QH's among them: it too gives back once.
TEST(EhciAsyncScan, DeadControllerCancelDuringTheScansGivebackGivesBackOnce)
{
	fake_ehci f;
	urb *d = f.submit(1), *a = f.submit(0), *b = f.submit(0);
	f.cancel(d);
	f.cancel(a);
	ASSERT_EQ(f.qh(0)->qh_state, QH_STATE_UNLINK_WAIT);
	f.hcd->state = HC_STATE_HALT;
	on_complete[d] = [&] { f.cancel(b); };
	f.scan();
	EXPECT_EQ(givebacks[d], std::vector<int>{-ECONNRESET});
	EXPECT_EQ(givebacks[a], std::vector<int>{-ECONNRESET});
	EXPECT_EQ(givebacks[b], std::vector<int>{-ECONNRESET});
	EXPECT_EQ(double_frees, 0);
	EXPECT_EQ(f.ehci->reclaim, nullptr);
}

// While one unlink's end gives back, reclaim heads a QH not yet started:
// the watchdog, fired with the doorbell's interrupt and waiting for the
// lock meanwhile, leaves it to its own doorbell.
TEST(EhciAsyncScan, WatchdogDuringAnUnlinksGivebackLeavesTheNextOne)
{
	fake_ehci f;
	urb *d = f.submit(1), *a = f.submit(0);
	f.cancel(d);
	f.cancel(a);
	ehci_qh *q = f.qh(0);
	int refs = q->refcount;
	on_complete[d] = [&] {
		unsigned long flags;
		spin_lock_irqsave(&f.ehci->lock, flags);
		if (reclaim_started(f.ehci))
			end_unlink_async(f.ehci, &flags);
		spin_unlock_irqrestore(&f.ehci->lock, flags);
	};
	f.answer_doorbell();
	EXPECT_EQ(givebacks[d], std::vector<int>{-ECONNRESET});
	EXPECT_EQ(givebacks[a], std::vector<int>{-ECONNRESET});
	EXPECT_EQ(q->qh_state, QH_STATE_IDLE);
	EXPECT_EQ(q->refcount, refs - 2);	/* the ring's and a's gone, the endpoint's left */
	EXPECT_EQ(f.ehci->async->qh_next, nullptr);
}

// Stopped, an endpoint's disable during the last giveback of a completion
// pass on an idle QH (a cancel's) waits for the pass: dropping the
// endpoint's reference then would free the QH the pass still walks.
TEST(EhciAsyncScan, DisableOnAStoppedControllerWaitsForTheCompletionPass)
{
	fake_ehci f;
	urb *a = f.submit(0), *a2 = nullptr;
	ehci_qh *q = f.qh(0);
	// a is cancelled, then the controller dies before the doorbell: the
	// scan ends that unlink, and a's handler submits again meanwhile, so
	// the QH stays idle with a2 queued.
	f.cancel(a);
	f.hcd->state = HC_STATE_HALT;
	on_complete[a] = [&] { a2 = f.submit(0); };
	f.scan();
	ASSERT_NE(a2, nullptr);
	ASSERT_EQ(q->qh_state, QH_STATE_IDLE);
	ASSERT_FALSE(list_empty(&q->qtd_list));
	bool waited = false, freed_under_pass = false;
	on_complete[a2] = [&] {
		waited = f.disable_look(0);
		freed_under_pass = f.freed(q);
	};
	f.cancel(a2);
	EXPECT_TRUE(waited);
	EXPECT_FALSE(freed_under_pass);
	EXPECT_EQ(q->qh_state, QH_STATE_IDLE);
	EXPECT_FALSE(f.disable_look(0));
	EXPECT_EQ(f.ep[0].hcpriv, nullptr);
	EXPECT_TRUE(f.freed(q));
	EXPECT_EQ(givebacks[a], std::vector<int>{-ECONNRESET});
	EXPECT_EQ(givebacks[a2], std::vector<int>{-ECONNRESET});
	EXPECT_EQ(double_frees, 0);
}

// Stopped (a suspended bus, say), an endpoint disabled while its empty QH
// is still on the ring, waits behind another QH's unlink, or has its own
// unlink under way: no doorbell or scan will come, so the disable takes
// the QH off the ring itself and it is freed, not left there relabelled
// idle with its ring and reclaim references.
TEST(EhciAsyncScan, DisableOnAStoppedControllerTakesTheQhOffTheRing)
{
	enum { linked, waiting, unlinking };
	for (int where : {linked, waiting, unlinking}) {
		fake_ehci f;
		urb *a = f.submit(0);
		ehci_qh *q = f.qh(0);
		f.finish(a);
		f.scan();
		ASSERT_EQ(givebacks[a], std::vector<int>{0});
		ASSERT_EQ(q->qh_state, QH_STATE_LINKED) << where;
		urb *d = nullptr;
		unsigned long flags;
		if (where == waiting) {
			d = f.submit(1);
			f.cancel(d);
		}
		if (where != linked) {
			spin_lock_irqsave(&f.ehci->lock, flags);
			unlink_async(f.ehci, q, &flags);
			spin_unlock_irqrestore(&f.ehci->lock, flags);
		}
		ASSERT_EQ(q->qh_state, where == linked    ? QH_STATE_LINKED
				       : where == waiting ? QH_STATE_UNLINK_WAIT
							  : QH_STATE_UNLINK)
			<< where;
		f.hcd->state = HC_STATE_SUSPENDED;
		int looks = 0;
		while (f.disable_look(0) && ++looks < 10) {
		}
		EXPECT_LT(looks, 10) << where;
		EXPECT_EQ(f.ep[0].hcpriv, nullptr) << where;
		EXPECT_TRUE(f.freed(q)) << where;
		EXPECT_EQ(f.ehci->reclaim, nullptr) << where;
		bool on_ring = false;
		for (ehci_qh *t = f.ehci->async->qh_next; t; t = t->qh_next)
			on_ring |= t == q;
		EXPECT_FALSE(on_ring) << where;
		if (d) {
			EXPECT_EQ(givebacks[d], std::vector<int>{-ECONNRESET});
		}
		EXPECT_EQ(double_frees, 0);
	}
}

// An URB queued on an idle QH while its unlink's end gives back, and
// cancelled before that pass is over, comes back from the pass's rescan:
// running, the QH is linked again with nothing left to unlink it, and
// stopped, no later pass would come.
TEST(EhciAsyncScan, CancelOfAnUrbQueuedDuringAnIdlePassComesBack)
{
	for (bool running : {true, false}) {
		fake_ehci f;
		urb *a = f.submit(0), *b = nullptr;
		ehci_qh *q = f.qh(0);
		f.cancel(a);
		on_complete[a] = [&] {
			b = f.submit(0);
			f.cancel(b);
		};
		if (!running)
			f.hcd->state = HC_STATE_HALT;
		f.answer_doorbell();
		ASSERT_NE(b, nullptr);
		EXPECT_EQ(givebacks[a], std::vector<int>{-ECONNRESET}) << running;
		EXPECT_EQ(givebacks[b], std::vector<int>{-ECONNRESET}) << running;
		EXPECT_TRUE(list_empty(&q->qtd_list)) << running;
		EXPECT_EQ(q->qh_state, QH_STATE_IDLE) << running;
		EXPECT_EQ(double_frees, 0);
	}
}

// A full-speed interrupt QH behind a hub's translator budgets the
// translator's own think time (2 to 8 full-speed bit times by its hub
// descriptor) with the transaction on its bus.
TEST(EhciQh, FullSpeedInterruptQhBudgetsItsTranslatorsThinkTime)
{
	for (unsigned int think : {666u, 1333u, 2000u, 2666u}) {
		fake_ehci f;
		usb_tt tt{};
		tt.think_time = think;
		f.dev.speed = USB_SPEED_FULL;
		f.dev.tt = &tt;
		f.dev.ttport = 1;
		usb_host_endpoint ep{};
		ep.desc.bEndpointAddress = 0x81;
		ep.desc.bmAttributes = USB_ENDPOINT_XFER_INT;
		ep.desc.wMaxPacketSize = 64;
		urb u{};
		u.dev = &f.dev;
		u.ep = &ep;
		u.pipe = usb_rcvintpipe(&f.dev, 1);
		u.interval = 8;
		list_head empty;
		INIT_LIST_HEAD(&empty);
		ehci_qh *q = qh_append_tds(f.ehci, &u, &empty, 0x81, &ep.hcpriv);
		ASSERT_NE(q, nullptr);
		EXPECT_EQ(q->tt_usecs, (think + ehci_fsls_bus_ns(false, true, false, 64) + 500) / 1000) << think;
		qh_put(q);
	}
}

// Two processors drive one controller at random: scans, the doorbell's
// interrupt, cancels, new URBs, URBs submitted again once back (as the
// storage driver reuses its one URB), and the controller finishing,
// faulting or cutting short the first live qTD of a QH it still sees.
// Only one processor runs at a time and it hands over only inside a
// giveback, the one place the driver drops its lock; the controller may
// die on the way. Every URB comes back once per submission, and a dead
// controller's scans give back whatever is left.
TEST(EhciAsyncScan, RandomInterleavingsGiveEachSubmissionBackOnce)
{
	for (unsigned int seed = 1; seed <= 1500; seed++) {
		fake_ehci f;
		std::mt19937 rng(seed);
		std::vector<urb *> in_flight;	/* in submission order */
		std::vector<urb *> back;
		int twice = 0;
		bool scanning = false;	/* ehci_work's scan_active */
		at_giveback = [&](urb *u) {
			auto it = std::find(in_flight.begin(), in_flight.end(), u);
			if (it == in_flight.end()) {
				twice++;
				return;
			}
			in_flight.erase(it);
			back.push_back(u);
		};
		f.ep[1].desc.bEndpointAddress = 0x83;
		auto submit = [&](urb *u) {
			static const unsigned int lens[] = {64, 512, 30000};
			u->transfer_buffer_length = lens[rng() % 3];
			u->transfer_flags = (u->ep == &f.ep[1] && rng() % 2) ? URB_SHORT_NOT_OK : 0;
			u->unlinked = 0;
			u->actual_length = 0;
			list_head l;
			INIT_LIST_HEAD(&l);
			ASSERT_NE(qh_urb_transaction(f.ehci, u, &l, GFP_KERNEL), nullptr);
			in_flight.push_back(u);
			ASSERT_EQ(submit_async(f.ehci, u, &l, GFP_KERNEL), 0);
		};
		auto controller = [&] {
			if (!ehci_running(f.ehci))
				return;
			std::vector<ehci_qh *> seen;
			for (ehci_qh *q = f.ehci->async->qh_next; q; q = q->qh_next)
				seen.push_back(q);
			if (reclaim_started(f.ehci) && doorbell_rung)
				seen.push_back(f.ehci->reclaim);
			if (seen.empty())
				return;
			ehci_qh *q = seen[rng() % seen.size()];
			// A halted overlay (a fault, or a short read sent to the head's
			// dummy) stops the QH until it is refreshed.
			if (q->hw_token & QTD_STS_HALT)
				return;
			ehci_qtd *qtd;
			list_for_each_entry(qtd, &q->qtd_list, qtd_list) {
				if (!(qtd->hw_token & QTD_STS_ACTIVE))
					continue;
				unsigned int r = rng() % 8;
				if (r == 0) {
					qtd->hw_token = (qtd->hw_token & ~QTD_STS_ACTIVE) | QTD_STS_HALT;
					q->hw_token |= QTD_STS_HALT;
				} else if (r == 1 && QTD_PID(qtd->hw_token) == PID_IN && QTD_LENGTH(qtd->hw_token) > 1) {
					qtd->hw_token = (qtd->hw_token & ~(QTD_STS_ACTIVE | (0x7fffu << 16))) | (1u << 16);
					if (!(qtd->hw_alt_next & EHCI_LIST_END))
						q->hw_token |= QTD_STS_HALT;
				} else {
					qtd->hw_token &= ~(QTD_STS_ACTIVE | (0x7fffu << 16));
				}
				break;
			}
		};
		auto scan = [&] {
			if (scanning)
				return;
			scanning = true;
			f.scan();
			scanning = false;
		};
		auto act = [&] {
			unsigned long flags;
			switch (rng() % 8) {
			case 0:
				scan();
				break;
			case 1:
				spin_lock_irqsave(&f.ehci->lock, flags);
				if (doorbell_rung && reclaim_started(f.ehci) && ehci_running(f.ehci)) {
					doorbell_rung = false;
					end_unlink_async(f.ehci, &flags);
				}
				spin_unlock_irqrestore(&f.ehci->lock, flags);
				break;
			case 2: {
				if (in_flight.empty())
					break;
				urb *u = in_flight[rng() % in_flight.size()];
				if (u->unlinked)
					break;
				f.cancel(u);
				break;
			}
			case 3:
				if (f.urbs.size() < 12) {
					int e = (int)(rng() % 2);
					auto *u = (urb *)calloc(1, sizeof(urb));
					u->dev = &f.dev;
					u->ep = &f.ep[e];
					u->pipe = e ? usb_rcvbulkpipe(&f.dev, 3) : usb_sndbulkpipe(&f.dev, 2);
					u->transfer_dma = 0x40000000u + 0x10000u * (unsigned int)f.urbs.size();
					f.urbs.push_back(u);
					submit(u);
				}
				break;
			case 4:
				if (!back.empty()) {
					size_t i = rng() % back.size();
					urb *u = back[i];
					back.erase(back.begin() + (long)i);
					submit(u);
				}
				break;
			case 5:
				if (rng() % 64 == 0)
					f.hcd->state = HC_STATE_HALT;
				else
					controller();
				break;
			default:
				controller();
				break;
			}
		};
		std::mutex m;
		std::condition_variable cv;
		int turn = 0;
		bool finished[2] = {false, false};
		thread_local int me;
		on_giveback = [&] {
			if (finished[1 - me] || rng() % 2)
				return;
			std::unique_lock<std::mutex> l(m);
			turn = 1 - me;
			cv.notify_all();
			cv.wait(l, [&] { return turn == me; });
		};
		auto cpu = [&](int id) {
			me = id;
			std::unique_lock<std::mutex> l(m);
			cv.wait(l, [&] { return turn == me; });
			l.unlock();
			for (int step = 0; step < 150; step++)
				act();
			l.lock();
			finished[me] = true;
			turn = 1 - me;
			cv.notify_all();
		};
		std::thread t0(cpu, 0), t1(cpu, 1);
		t0.join();
		t1.join();
		on_giveback = nullptr;
		f.hcd->state = HC_STATE_HALT;
		for (urb *u : std::vector<urb *>(in_flight))
			if (std::count(in_flight.begin(), in_flight.end(), u) && !u->unlinked)
				f.cancel(u);
		f.scan();
		ASSERT_EQ(twice, 0) << "seed " << seed;
		ASSERT_EQ(double_frees, 0) << "seed " << seed;
		ASSERT_TRUE(in_flight.empty()) << "seed " << seed << ": " << in_flight.size() << " never came back";
	}
}

// An isochronous URB whose descriptors run out part way: the submission
// fails with -ENOMEM, the schedule is freed once (the reservation used to
// free it and the submission again), and the iTDs reserved so far go back
// to the pool with the stream, which leaves its endpoint.
TEST(EhciIso, SubmissionOutOfDescriptorsFreesItsScheduleOnce)
{
	fake_ehci f;
	f.ehci->itd_pool = dma_pool_create("ehci_itd", nullptr, sizeof(ehci_itd), 32, 4096);
	f.ehci->periodic.size = 1024;
	usb_host_endpoint ep{};
	ep.desc.bEndpointAddress = USB_DIR_IN | 5;
	ep.desc.bmAttributes = USB_ENDPOINT_XFER_ISOC;
	ep.desc.wMaxPacketSize = 64;
	f.dev.ep_in[5] = &ep;
	const int packets = 16;	/* interval 1: three iTDs */
	auto *u = (urb *)calloc(1, sizeof(urb) + packets * sizeof(usb_iso_packet_descriptor));
	u->dev = &f.dev;
	u->ep = &ep;
	u->pipe = (PIPE_ISOCHRONOUS << 30) | __create_pipe(&f.dev, 5) | USB_DIR_IN;
	u->interval = 1;
	u->number_of_packets = packets;
	u->transfer_dma = 0x40000000u;
	for (int i = 0; i < packets; i++) {
		u->iso_frame_desc[i].offset = (unsigned int)i * 64;
		u->iso_frame_desc[i].length = 64;
	}
	itd_allocs_left = 2;
	EXPECT_EQ(iso_submit(f.ehci, u, GFP_KERNEL), -ENOMEM);
	itd_allocs_left = -1;
	EXPECT_EQ(ep.hcpriv, nullptr);
	EXPECT_EQ(u->hcpriv, nullptr);
	EXPECT_EQ(f.ehci->periodic_users, 0u);
	auto *pool = (fake_pool *)f.ehci->itd_pool;
	EXPECT_EQ(pool->blocks.size(), 2u);
	EXPECT_EQ(pool->freed.size(), 2u);
	EXPECT_EQ(double_frees, 0);
	dma_pool_destroy(f.ehci->itd_pool);
	free(u);
}
