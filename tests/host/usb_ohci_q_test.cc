// The OHCI done list over a fake controller: the driver's own TD queues
// (ohci-q.cc) on memory registers and an HCCA in memory; the test plays
// the controller, writing condition codes and a done list newest first,
// and checks the order and status of the completions, the halt handling
// and the removal of EDs at frame boundaries with cancelled URBs.
#include <gtest/gtest.h>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include "drivers/usb/host/ohci.h"
#include "drivers/usb/host/ohci-priv.h"
#include "host_support.h"
#include "vorix/errno.h"
#include "vorix/usb.h"

// ---- The rest of the kernel, as the driver sees it ----
namespace {
struct fake_pool {
	size_t size;
	std::vector<void *> live;
};
std::map<u32, void *> dma_map;	/* bus address -> block */
u32 next_dma = 0x100000;
struct completion_rec {
	urb *u;
	int status;
	unsigned int actual;
};
std::vector<completion_rec> completions;
std::function<void()> on_giveback;	/* the other processor, while the lock is dropped */
std::function<void()> on_msleep;
}

extern "C" {
dma_pool *dma_pool_create(const char *, device *, size_t size, size_t, size_t)
{
	auto *p = new fake_pool{size, {}};
	return (dma_pool *)p;
}
void dma_pool_destroy(dma_pool *pool)
{
	auto *p = (fake_pool *)pool;
	for (void *v : p->live)
		free(v);
	delete p;
}
void *dma_pool_alloc(dma_pool *pool, gfp_t, dma_addr_t *handle)
{
	auto *p = (fake_pool *)pool;
	void *v = aligned_alloc(64, (p->size + 63) & ~size_t(63));
	memset(v, 0xa5, p->size);	/* the driver must initialise what it uses */
	*handle = next_dma;
	dma_map[next_dma] = v;
	next_dma += 0x100;
	p->live.push_back(v);
	return v;
}
void dma_pool_free(dma_pool *pool, void *vaddr, dma_addr_t dma)
{
	auto *p = (fake_pool *)pool;
	for (auto it = p->live.begin(); it != p->live.end(); ++it)
		if (*it == vaddr) {
			p->live.erase(it);
			break;
		}
	dma_map.erase((u32)dma);
	free(vaddr);
}
void usb_hcd_giveback_urb(usb_hcd *, urb *u, int status)
{
	// As the framework: a cancelled URB reports its unlink status.
	if (u->unlinked)
		status = u->unlinked;
	completions.push_back({u, status, u->actual_length});
	if (on_giveback)
		std::exchange(on_giveback, nullptr)();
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
long usb_calc_bus_time(int, int, int, int bytecount) { return 10000 + bytecount * 1000; }
int mod_timer(timer_list *, unsigned long) { return 0; }
void msleep(unsigned int)
{
	if (on_msleep)
		on_msleep();
}
void __const_udelay(unsigned long) {}
void __udelay(unsigned long) {}
}
void quirk_amd_pll(int) {}
void sb800_prefetch(ohci_hcd *, int) {}

namespace {
struct fake_ohci {
	alignas(64) u32 regs[0x100 / 4] = {};
	ohci_hcca *hcca;
	usb_hcd *hcd;
	ohci_hcd *ohci;
	usb_device dev{};
	usb_host_endpoint ep_in{}, ep_out{};
	std::vector<urb *> urbs;
	fake_ohci()
	{
		size_t sz = sizeof(usb_hcd) + sizeof(ohci_hcd);
		hcd = (usb_hcd *)aligned_alloc(64, (sz + 63) & ~size_t(63));
		memset(hcd, 0, sz);
		hcd->state = HC_STATE_RUNNING;
		hcd->self.bus_name = "fake";
		set_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags);
		ohci = hcd_to_ohci(hcd);
		ohci->hcd = hcd;
		ohci->regs = (u8 *)regs;
		spin_lock_init(&ohci->lock);
		INIT_LIST_HEAD(&ohci->pending);
		hcca = (ohci_hcca *)aligned_alloc(256, sizeof(ohci_hcca));
		memset(hcca, 0, sizeof(*hcca));
		ohci->hcca = hcca;
		ohci->tree.int_table = hcca->int_table;
		ohci->td_pool = dma_pool_create("ohci_td", nullptr, sizeof(ohci_td), 32, 0);
		ohci->ed_pool = dma_pool_create("ohci_ed", nullptr, sizeof(ohci_ed), 16, 0);
		dev.speed = USB_SPEED_FULL;
		dev.devnum = 3;
		strcpy(dev.devpath, "1");
		ep_in.desc.bEndpointAddress = 0x81;
		ep_in.desc.bmAttributes = 2;
		ep_in.desc.wMaxPacketSize = 64;
		ep_out.desc.bEndpointAddress = 0x02;
		ep_out.desc.bmAttributes = 2;
		ep_out.desc.wMaxPacketSize = 64;
		completions.clear();
		on_giveback = nullptr;
		on_msleep = nullptr;
	}
	~fake_ohci()
	{
		// What the test left queued goes with the pools.
		ohci_urb_priv *priv, *tmp;
		list_for_each_entry_safe(priv, tmp, &ohci->pending, pending)
			urb_free_priv(ohci, priv);
		dma_pool_destroy(ohci->td_pool);
		dma_pool_destroy(ohci->ed_pool);
		dma_map.clear();
		for (urb *u : urbs)
			free(u);
		free(hcca);
		free(hcd);
	}
	u32 reg(unsigned int off) const { return regs[off / 4]; }
	urb *bulk(bool in, unsigned int len, unsigned int flags = 0)
	{
		auto *u = (urb *)calloc(1, sizeof(urb));
		u->dev = &dev;
		u->ep = in ? &ep_in : &ep_out;
		u->pipe = in ? usb_rcvbulkpipe(&dev, 1) : usb_sndbulkpipe(&dev, 2);
		u->transfer_buffer_length = len;
		u->transfer_dma = 0x40000000u + 0x100000u * (unsigned int)urbs.size();
		u->transfer_flags = flags;
		urbs.push_back(u);
		return u;
	}
	urb *iso_in(usb_host_endpoint *ep, int packets, unsigned int len)
	{
		auto *u = (urb *)calloc(1, sizeof(urb) + packets * sizeof(usb_iso_packet_descriptor));
		u->dev = &dev;
		u->ep = ep;
		u->pipe = (PIPE_ISOCHRONOUS << 30) | __create_pipe(&dev, 3) | USB_DIR_IN;
		u->number_of_packets = packets;
		u->interval = 1;
		u->transfer_buffer_length = len * packets;
		u->transfer_dma = 0x50000000u;
		for (int i = 0; i < packets; i++) {
			u->iso_frame_desc[i].offset = len * (unsigned int)i;
			u->iso_frame_desc[i].length = len;
			u->iso_frame_desc[i].status = -EXDEV;
		}
		urbs.push_back(u);
		return u;
	}
	ohci_td *td(urb *u, int i) { return ((ohci_urb_priv *)u->hcpriv)->td[i]; }
	int tds(urb *u) { return ((ohci_urb_priv *)u->hcpriv)->length; }
	// The controller retires a TD: condition code, bytes left, and the ED's
	// head moves past it.
	void retire(ohci_td *t, unsigned int cc, unsigned int left = 0)
	{
		t->hwINFO = (t->hwINFO & ~TD_CC) | TD_CC_SET(cc);
		t->hwCBP = left ? t->hwBE + 1 - left : 0;
		t->ed->hwHeadP = (t->hwNextTD & ~0xfu) | (t->ed->hwHeadP & ED_C);
		if (cc)
			t->ed->hwHeadP |= ED_H;
	}
	// The done list as the controller writes it: newest first.
	void done_list(std::vector<ohci_td *> oldest_first)
	{
		u32 head = 0;
		for (ohci_td *t : oldest_first) {
			t->hwNextTD = head;
			head = (u32)t->td_dma;
		}
		hcca->done_head = head;
	}
	void run_done_list()
	{
		unsigned long flags;
		spin_lock_irqsave(&ohci->lock, flags);
		dl_done_list(ohci, &flags);
		spin_unlock_irqrestore(&ohci->lock, flags);
	}
	void frame(u16 n)
	{
		hcca->frame_no = n;
		unsigned long flags;
		spin_lock_irqsave(&ohci->lock, flags);
		finish_unlinks(ohci, n, &flags);
		spin_unlock_irqrestore(&ohci->lock, flags);
	}
};
}

TEST(OhciDoneList, TdChainsAndTheirInfoWords)
{
	fake_ohci f;
	urb *u = f.bulk(true, 10000);
	ASSERT_EQ(ohci_urb_enqueue(f.hcd, u, GFP_KERNEL), 0);
	ASSERT_EQ(f.tds(u), 3);
	ohci_td *t0 = f.td(u, 0), *t1 = f.td(u, 1), *t2 = f.td(u, 2);
	EXPECT_EQ(t0->hwBE - t0->hwCBP + 1, 4096u);
	EXPECT_EQ(t1->hwBE - t1->hwCBP + 1, 4096u);
	EXPECT_EQ(t2->hwBE - t2->hwCBP + 1, 1808u);
	// Only the last interrupts (delay 6 on the others) and rounds.
	EXPECT_EQ(t0->hwINFO & (7u << 21), TD_DI_SET(6));
	EXPECT_EQ(t2->hwINFO & (7u << 21), 0u);
	EXPECT_FALSE(t0->hwINFO & TD_R);
	EXPECT_TRUE(t2->hwINFO & TD_R);
	// The chain ends at the ED's dummy, which is the tail.
	ohci_ed *ed = (ohci_ed *)f.ep_in.hcpriv;
	ASSERT_NE(ed, nullptr);
	EXPECT_EQ(ed->state, ED_OPER);
	EXPECT_EQ(t2->hwNextTD, (u32)ed->dummy->td_dma);
	EXPECT_EQ(ed->hwTailP, (u32)ed->dummy->td_dma);
	EXPECT_EQ(ed->hwHeadP & ~0xfu, (u32)t0->td_dma);
	EXPECT_EQ(f.reg(OHCI_ED_BULKHEAD), (u32)ed->dma);
	EXPECT_EQ(f.reg(OHCI_CMDSTATUS), (u32)OHCI_BLF);
	EXPECT_TRUE(f.ohci->hc_control & OHCI_CTRL_BLE);

	// A control read of 8 bytes: setup, data IN, status OUT.
	usb_host_endpoint ep0{};
	ep0.desc.wMaxPacketSize = 8;
	auto *c = (urb *)calloc(1, sizeof(urb));
	f.urbs.push_back(c);
	c->dev = &f.dev;
	c->ep = &ep0;
	c->pipe = usb_rcvctrlpipe(&f.dev, 0);
	c->transfer_buffer_length = 8;
	c->transfer_dma = 0x1000;
	c->setup_dma = 0x2000;
	ASSERT_EQ(ohci_urb_enqueue(f.hcd, c, GFP_KERNEL), 0);
	ASSERT_EQ(f.tds(c), 3);
	EXPECT_EQ(f.td(c, 0)->hwINFO & ~(7u << 21), 0xF2000000u);
	EXPECT_EQ(f.td(c, 1)->hwINFO & ~(7u << 21), 0xF3140000u);
	EXPECT_EQ(f.td(c, 2)->hwINFO, 0xF3080000u);
	// Over 4096 bytes of control data: refused.
	c->transfer_buffer_length = 4097;
	EXPECT_EQ(ohci_urb_enqueue(f.hcd, c, GFP_KERNEL), -EMSGSIZE);
}

TEST(OhciDoneList, ReversedListCompletesOldestFirst)
{
	fake_ohci f;
	urb *a = f.bulk(true, 512), *b = f.bulk(true, 512), *c = f.bulk(false, 100);
	for (urb *u : {a, b, c})
		ASSERT_EQ(ohci_urb_enqueue(f.hcd, u, GFP_KERNEL), 0);
	// a and b on the IN ED, c on the OUT ED; b came back short.
	f.retire(f.td(a, 0), TD_CC_NOERROR);
	f.retire(f.td(c, 0), TD_CC_NOERROR);
	f.retire(f.td(b, 0), TD_CC_NOERROR, 12);
	f.done_list({f.td(a, 0), f.td(c, 0), f.td(b, 0)});
	f.run_done_list();
	EXPECT_EQ(f.hcca->done_head, 0u);
	ASSERT_EQ(completions.size(), 3u);
	EXPECT_EQ(completions[0].u, a);
	EXPECT_EQ(completions[1].u, c);
	EXPECT_EQ(completions[2].u, b);
	EXPECT_EQ(completions[0].status, 0);
	EXPECT_EQ(completions[0].actual, 512u);
	EXPECT_EQ(completions[1].actual, 100u);
	EXPECT_EQ(completions[2].status, 0);
	EXPECT_EQ(completions[2].actual, 500u);
	// Both EDs emptied: on their way out, removed at the next frame.
	auto *ed_in = (ohci_ed *)f.ep_in.hcpriv;
	auto *ed_out = (ohci_ed *)f.ep_out.hcpriv;
	EXPECT_EQ(ed_in->state, ED_UNLINK);
	EXPECT_EQ(ed_out->state, ED_UNLINK);
	EXPECT_TRUE(f.reg(OHCI_INTRENABLE) & OHCI_INTR_SF);
	f.frame(0);	/* still this frame */
	EXPECT_EQ(ed_in->state, ED_UNLINK);
	f.frame(1);
	EXPECT_EQ(ed_in->state, ED_IDLE);
	EXPECT_EQ(ed_out->state, ED_IDLE);
	EXPECT_EQ(f.ohci->ed_rm_list, nullptr);
	EXPECT_EQ(f.ohci->ed_bulktail, nullptr);
	EXPECT_TRUE(list_empty(&f.ohci->pending));
	// Endpoints go away with their dummies.
	ohci_endpoint_disable(f.hcd, &f.ep_in);
	ohci_endpoint_disable(f.hcd, &f.ep_out);
	EXPECT_EQ(f.ep_in.hcpriv, nullptr);
	EXPECT_TRUE(dma_map.empty());
}

TEST(OhciDoneList, HaltDropsTheRestOfTheUrbAndRestartsTheQueue)
{
	fake_ohci f;
	urb *a = f.bulk(true, 10000, URB_SHORT_NOT_OK), *b = f.bulk(true, 64);
	ASSERT_EQ(ohci_urb_enqueue(f.hcd, a, GFP_KERNEL), 0);
	ASSERT_EQ(ohci_urb_enqueue(f.hcd, b, GFP_KERNEL), 0);
	auto *ed = (ohci_ed *)f.ep_in.hcpriv;
	// The first TD of a stalls; the controller halts the ED there.
	f.retire(f.td(a, 0), TD_CC_STALL, 4096);
	ASSERT_TRUE(ed->hwHeadP & ED_H);
	f.regs[OHCI_CMDSTATUS / 4] = 0;
	f.done_list({f.td(a, 0)});
	f.run_done_list();
	ASSERT_EQ(completions.size(), 1u);
	EXPECT_EQ(completions[0].u, a);
	EXPECT_EQ(completions[0].status, -EPIPE);
	// Un-halted, the rest of a skipped, b next and the list restarted.
	EXPECT_FALSE(ed->hwHeadP & ED_H);
	EXPECT_FALSE(ed->hwINFO & ED_SKIP);
	EXPECT_EQ(ed->hwHeadP & ~0xfu, (u32)f.td(b, 0)->td_dma);
	EXPECT_EQ(f.reg(OHCI_CMDSTATUS), (u32)OHCI_BLF);
	EXPECT_EQ(ed->state, ED_OPER);
	f.retire(f.td(b, 0), TD_CC_NOERROR);
	f.done_list({f.td(b, 0)});
	f.run_done_list();
	ASSERT_EQ(completions.size(), 2u);
	EXPECT_EQ(completions[1].status, 0);
}

TEST(OhciDoneList, CancelWaitsForTheFrameAndKeepsTheToggle)
{
	fake_ohci f;
	urb *a = f.bulk(false, 64), *b = f.bulk(false, 64);
	ASSERT_EQ(ohci_urb_enqueue(f.hcd, a, GFP_KERNEL), 0);
	ASSERT_EQ(ohci_urb_enqueue(f.hcd, b, GFP_KERNEL), 0);
	auto *ed = (ohci_ed *)f.ep_out.hcpriv;
	f.hcca->frame_no = 100;
	ASSERT_EQ(ohci_urb_dequeue(f.hcd, a, -ECONNRESET), 0);
	EXPECT_EQ(ohci_urb_dequeue(f.hcd, a, -ECONNRESET), -EBUSY);
	EXPECT_EQ(ed->state, ED_UNLINK);
	EXPECT_TRUE(ed->hwINFO & ED_SKIP);
	EXPECT_TRUE(ed->hwINFO & ED_DEQUEUE);
	EXPECT_EQ(ed->tick, 101);
	EXPECT_EQ(f.ohci->ed_bulktail, nullptr);	/* off the bulk list */
	f.frame(100);
	EXPECT_TRUE(completions.empty());
	// The TD had DATA1 in its toggle field: the ED's carry follows it.
	f.td(a, 0)->hwINFO = (f.td(a, 0)->hwINFO & ~TD_TOGGLE_MASK) | TD_T_DATA1;
	f.frame(101);
	ASSERT_EQ(completions.size(), 1u);
	EXPECT_EQ(completions[0].u, a);
	EXPECT_EQ(completions[0].status, -ECONNRESET);
	EXPECT_TRUE(ed->hwHeadP & ED_C);
	// b stays queued: its ED is scheduled again, the hardware chain
	// starting at b's TD.
	EXPECT_EQ(ed->state, ED_OPER);
	EXPECT_EQ(ed->hwHeadP & ~0xfu, (u32)f.td(b, 0)->td_dma);
	EXPECT_EQ(f.ohci->ed_bulktail, ed);
	EXPECT_FALSE(ed->hwINFO & (ED_SKIP | ED_DEQUEUE));
	f.retire(f.td(b, 0), TD_CC_NOERROR);
	f.done_list({f.td(b, 0)});
	f.run_done_list();
	ASSERT_EQ(completions.size(), 2u);
	EXPECT_EQ(completions[1].u, b);
	EXPECT_EQ(completions[1].status, 0);
}

TEST(OhciDoneList, RemovalWaitsForTheDoneListToCatchUp)
{
	fake_ohci f;
	urb *a = f.bulk(true, 64), *b = f.bulk(true, 64);
	ASSERT_EQ(ohci_urb_enqueue(f.hcd, a, GFP_KERNEL), 0);
	ASSERT_EQ(ohci_urb_enqueue(f.hcd, b, GFP_KERNEL), 0);
	auto *ed = (ohci_ed *)f.ep_in.hcpriv;
	// a finished on the wire, but its done list has not come in yet when
	// b is cancelled: the ED waits, though the frame has passed.
	f.retire(f.td(a, 0), TD_CC_NOERROR);
	ASSERT_EQ(ohci_urb_dequeue(f.hcd, b, -ENOENT), 0);
	f.frame(5);
	EXPECT_EQ(ed->state, ED_UNLINK);
	EXPECT_TRUE(completions.empty());
	f.done_list({f.td(a, 0)});
	f.run_done_list();
	ASSERT_EQ(completions.size(), 1u);
	EXPECT_EQ(completions[0].u, a);
	f.frame(6);
	ASSERT_EQ(completions.size(), 2u);
	EXPECT_EQ(completions[1].u, b);
	EXPECT_EQ(completions[1].status, -ENOENT);
	EXPECT_EQ(ed->state, ED_IDLE);
}

TEST(OhciDoneList, UnknownAddressEndsTheWalk)
{
	fake_ohci f;
	urb *a = f.bulk(true, 64);
	ASSERT_EQ(ohci_urb_enqueue(f.hcd, a, GFP_KERNEL), 0);
	f.retire(f.td(a, 0), TD_CC_NOERROR);
	// Newest first: a bogus address, then a's TD behind it.
	f.done_list({f.td(a, 0)});
	auto *bogus = (ohci_td *)aligned_alloc(32, sizeof(ohci_td));
	bogus->hwNextTD = f.hcca->done_head;
	f.hcca->done_head = 0xdead0000;
	(void)host_log_take();
	f.run_done_list();
	EXPECT_NE(host_log_take().find("bad entry dead0000"), std::string::npos);
	EXPECT_TRUE(completions.empty());
	free(bogus);
}

TEST(OhciDoneList, IsochronousPacketsAndFrames)
{
	fake_ohci f;
	usb_host_endpoint ep{};
	ep.desc.bEndpointAddress = 0x83;
	ep.desc.bmAttributes = 1;
	ep.desc.wMaxPacketSize = 192;
	f.hcca->frame_no = 0x1234;
	urb *u = f.iso_in(&ep, 3, 192);
	ASSERT_EQ(ohci_urb_enqueue(f.hcd, u, GFP_KERNEL), 0);
	auto *ed = (ohci_ed *)ep.hcpriv;
	EXPECT_TRUE(ed->hwINFO & ED_ISO);
	// A new ED starts 8 frames on, in its branch.
	EXPECT_EQ(u->start_frame, ((0x1234 + 8) & ~0) | ed->branch);
	EXPECT_EQ(f.td(u, 1)->hwINFO & 0xffff, (u32)((u->start_frame + 1) & 0xffff));
	EXPECT_EQ(f.td(u, 0)->hwPSW[0], 0xe000);	/* offset 0 in its page */
	EXPECT_EQ(f.hcd->self.bandwidth_isoc_reqs, 1);
	EXPECT_TRUE(f.ohci->hc_control & (OHCI_CTRL_PLE | OHCI_CTRL_IE));
	// Packet 0 moved 192 bytes, packet 1 came short (underrun: no error),
	// packet 2 was never served.
	for (int i = 0; i < 2; i++)
		f.td(u, i)->hwINFO &= ~TD_CC;
	f.td(u, 0)->hwPSW[0] = (TD_CC_NOERROR << 12) | 192;
	f.td(u, 1)->hwPSW[0] = (TD_DATAUNDERRUN << 12) | 100;
	f.done_list({f.td(u, 0), f.td(u, 1), f.td(u, 2)});
	f.run_done_list();
	ASSERT_EQ(completions.size(), 1u);
	EXPECT_EQ(completions[0].status, 0);
	EXPECT_EQ(u->actual_length, 292u);
	EXPECT_EQ(u->iso_frame_desc[0].status, 0);
	EXPECT_EQ(u->iso_frame_desc[1].status, 0);
	EXPECT_EQ(u->iso_frame_desc[1].actual_length, 100u);
	EXPECT_EQ(u->iso_frame_desc[2].status, -EXDEV);
	EXPECT_EQ(f.hcd->self.bandwidth_isoc_reqs, 0);
	EXPECT_FALSE(f.ohci->hc_control & (OHCI_CTRL_PLE | OHCI_CTRL_IE));
}

// The controller stops while a done list's pass gives back a, with b's TD
// behind a's on that list: the other processor's stopped removal walk (b
// cancelled earlier) or its cancel of b, finding nothing to wait for,
// leaves b's TD to the pass, and b comes back once.
TEST(OhciDoneList, StoppedDuringADoneListGivebackLeavesItsTdsToThePass)
{
	enum { walk_after_cancel, cancel };
	for (int other : {walk_after_cancel, cancel}) {
		SCOPED_TRACE(other == cancel ? "cancel" : "walk");
		fake_ohci f;
		urb *a = f.bulk(true, 64), *b = f.bulk(true, 64);
		ASSERT_EQ(ohci_urb_enqueue(f.hcd, a, GFP_KERNEL), 0);
		ASSERT_EQ(ohci_urb_enqueue(f.hcd, b, GFP_KERNEL), 0);
		auto *ed = (ohci_ed *)f.ep_in.hcpriv;
		f.hcca->frame_no = 10;
		if (other == walk_after_cancel) {
			ASSERT_EQ(ohci_urb_dequeue(f.hcd, b, -ENOENT), 0);
		}
		// Both finished on the wire before b's removal took.
		f.retire(f.td(a, 0), TD_CC_NOERROR);
		f.retire(f.td(b, 0), TD_CC_NOERROR);
		f.done_list({f.td(a, 0), f.td(b, 0)});
		on_giveback = [&] {
			f.hcd->state = HC_STATE_HALT;
			if (other == cancel) {
				ASSERT_EQ(ohci_urb_dequeue(f.hcd, b, -ENOENT), 0);
				return;
			}
			unsigned long flags;
			spin_lock_irqsave(&f.ohci->lock, flags);
			finish_unlinks(f.ohci, 0, &flags);
			spin_unlock_irqrestore(&f.ohci->lock, flags);
		};
		f.run_done_list();
		f.frame(11);	/* the interrupt's walk after its done list */
		ASSERT_EQ(completions.size(), 2u);
		EXPECT_EQ(completions[0].u, a);
		EXPECT_EQ(completions[0].status, 0);
		EXPECT_EQ(completions[1].u, b);
		EXPECT_EQ(completions[1].status, -ENOENT);
		EXPECT_EQ(ed->state, ED_IDLE);
		EXPECT_EQ(f.ohci->ed_rm_list, nullptr);
	}
}

// Stopped, a cancel gives its URB back at once and takes its TDs off the
// ED's queue: the URBs behind it stay queued, and the endpoint's disable
// frees the ED, its dummy and every TD.
TEST(OhciDoneList, StoppedCancelTakesItsTdsOffTheQueue)
{
	fake_ohci f;
	urb *a = f.bulk(true, 64), *b = f.bulk(true, 5000);
	ASSERT_EQ(ohci_urb_enqueue(f.hcd, a, GFP_KERNEL), 0);
	ASSERT_EQ(ohci_urb_enqueue(f.hcd, b, GFP_KERNEL), 0);
	auto *ed = (ohci_ed *)f.ep_in.hcpriv;
	f.hcd->state = HC_STATE_HALT;
	ASSERT_EQ(ohci_urb_dequeue(f.hcd, a, -ECONNRESET), 0);
	ASSERT_EQ(completions.size(), 1u);
	EXPECT_EQ(completions[0].u, a);
	EXPECT_EQ(completions[0].status, -ECONNRESET);
	ASSERT_FALSE(list_empty(&ed->td_list));
	EXPECT_EQ(list_first_entry(&ed->td_list, ohci_td, td_list), f.td(b, 0));
	ASSERT_EQ(ohci_urb_dequeue(f.hcd, b, -ECONNRESET), 0);
	ASSERT_EQ(completions.size(), 2u);
	EXPECT_EQ(completions[1].u, b);
	EXPECT_TRUE(list_empty(&ed->td_list));
	ohci_endpoint_disable(f.hcd, &f.ep_in);
	EXPECT_EQ(f.ep_in.hcpriv, nullptr);
	EXPECT_TRUE(dma_map.empty());
}

// Stopped, an endpoint's disable on another processor during its last
// URB's giveback waits until the pass giving it back (a done list's, or a
// removal walk's after a cancel) is done with the ED, and frees it then.
TEST(OhciDoneList, StoppedDisableWaitsForThePassHoldingItsEd)
{
	enum { done_list, removal_walk };
	for (int pass : {done_list, removal_walk}) {
		SCOPED_TRACE(pass == done_list ? "done list" : "removal walk");
		fake_ohci f;
		urb *a = f.bulk(true, 64);
		ASSERT_EQ(ohci_urb_enqueue(f.hcd, a, GFP_KERNEL), 0);
		f.hcca->frame_no = 10;
		if (pass == done_list) {
			f.retire(f.td(a, 0), TD_CC_NOERROR);
			f.done_list({f.td(a, 0)});
		} else {
			ASSERT_EQ(ohci_urb_dequeue(f.hcd, a, -ENOENT), 0);
		}
		std::mutex m;
		std::condition_variable cv;
		bool slept = false, disabled = false, pass_done = false, slept_before_free = false;
		std::thread other;
		on_msleep = [&] {
			std::unique_lock<std::mutex> l(m);
			slept = true;
			cv.notify_all();
			cv.wait(l, [&] { return pass_done; });
		};
		on_giveback = [&] {
			f.hcd->state = HC_STATE_HALT;
			other = std::thread([&] {
				ohci_endpoint_disable(f.hcd, &f.ep_in);
				std::lock_guard<std::mutex> l(m);
				disabled = true;
				cv.notify_all();
			});
			std::unique_lock<std::mutex> l(m);
			cv.wait(l, [&] { return slept || disabled; });
			slept_before_free = slept && !disabled;
		};
		if (pass == done_list)
			f.run_done_list();
		else
			f.frame(11);
		{
			std::lock_guard<std::mutex> l(m);
			pass_done = true;
			cv.notify_all();
		}
		other.join();
		EXPECT_TRUE(slept_before_free);
		ASSERT_EQ(completions.size(), 1u);
		EXPECT_EQ(f.ep_in.hcpriv, nullptr);
		EXPECT_TRUE(dma_map.empty());
	}
}

// A quiescing controller (bus suspend or removal under way) still runs its
// schedule: a cancel waits for the frame boundary as when running, and an
// endpoint's disable waits for it too; only the restart of the bulk list
// after the removal is left out.
TEST(OhciDoneList, QuiescingCancelWaitsForTheFrame)
{
	for (int state : {HC_STATE_RUNNING, HC_STATE_QUIESCING}) {
		SCOPED_TRACE(state == HC_STATE_RUNNING ? "running" : "quiescing");
		fake_ohci f;
		urb *a = f.bulk(true, 64), *b = f.bulk(true, 64);
		ASSERT_EQ(ohci_urb_enqueue(f.hcd, a, GFP_KERNEL), 0);
		ASSERT_EQ(ohci_urb_enqueue(f.hcd, b, GFP_KERNEL), 0);
		auto *ed = (ohci_ed *)f.ep_in.hcpriv;
		f.hcd->state = state;
		f.hcca->frame_no = 20;
		ASSERT_EQ(ohci_urb_dequeue(f.hcd, a, -ENOENT), 0);
		EXPECT_TRUE(completions.empty());
		EXPECT_EQ(ed->state, ED_UNLINK);
		f.regs[OHCI_CMDSTATUS / 4] = 0;
		f.frame(21);
		ASSERT_EQ(completions.size(), 1u);
		EXPECT_EQ(completions[0].u, a);
		EXPECT_EQ(ed->state, ED_OPER);
		EXPECT_EQ(f.reg(OHCI_CMDSTATUS) & OHCI_BLF, state == HC_STATE_RUNNING ? (u32)OHCI_BLF : 0u);
		// The last URB cancelled, the disable sleeps until the frame after.
		ASSERT_EQ(ohci_urb_dequeue(f.hcd, b, -ENOENT), 0);
		EXPECT_EQ(completions.size(), 1u);
		int sleeps = 0;
		on_msleep = [&] {
			if (sleeps++ == 0)
				f.frame(23);
		};
		ohci_endpoint_disable(f.hcd, &f.ep_in);
		EXPECT_GE(sleeps, 1);
		ASSERT_EQ(completions.size(), 2u);
		EXPECT_EQ(completions[1].u, b);
		EXPECT_EQ(f.ep_in.hcpriv, nullptr);
		EXPECT_TRUE(dma_map.empty());
	}
}

// The restart after an unrecoverable error, on another processor while a
// done list's pass gives back a with b's TD behind it on that list and c
// still queued: it waits for the pass to be done with the ED, and every
// URB comes back once, those behind a with -ESHUTDOWN.
TEST(OhciDoneList, AbortDuringADoneListGivebackWaitsForThePass)
{
	fake_ohci f;
	urb *a = f.bulk(true, 64), *b = f.bulk(true, 64), *c = f.bulk(true, 64);
	for (urb *u : {a, b, c})
		ASSERT_EQ(ohci_urb_enqueue(f.hcd, u, GFP_KERNEL), 0);
	auto *ed = (ohci_ed *)f.ep_in.hcpriv;
	f.retire(f.td(a, 0), TD_CC_NOERROR);
	f.retire(f.td(b, 0), TD_CC_NOERROR);
	f.done_list({f.td(a, 0), f.td(b, 0)});
	std::mutex m;
	std::condition_variable cv;
	bool slept = false, aborted = false, pass_done = false;
	std::thread other;
	on_msleep = [&] {
		std::unique_lock<std::mutex> l(m);
		slept = true;
		cv.notify_all();
		cv.wait(l, [&] { return pass_done; });
	};
	on_giveback = [&] {
		other = std::thread([&] {
			unsigned long flags;
			spin_lock_irqsave(&f.ohci->lock, flags);
			f.hcd->state = HC_STATE_HALT;
			ohci_abort_schedule(f.ohci, &flags);
			spin_unlock_irqrestore(&f.ohci->lock, flags);
			std::lock_guard<std::mutex> l(m);
			aborted = true;
			cv.notify_all();
		});
		std::unique_lock<std::mutex> l(m);
		cv.wait(l, [&] { return slept || aborted; });
	};
	f.run_done_list();
	{
		std::lock_guard<std::mutex> l(m);
		pass_done = true;
		cv.notify_all();
	}
	other.join();
	ASSERT_EQ(completions.size(), 3u);
	EXPECT_EQ(completions[0].u, a);
	EXPECT_EQ(completions[0].status, 0);
	EXPECT_EQ(completions[1].u, b);
	EXPECT_EQ(completions[1].status, -ESHUTDOWN);
	EXPECT_EQ(completions[2].u, c);
	EXPECT_EQ(completions[2].status, -ESHUTDOWN);
	EXPECT_EQ(ed->state, ED_IDLE);
	EXPECT_EQ(f.ohci->ed_rm_list, nullptr);
	EXPECT_TRUE(list_empty(&f.ohci->pending));
}
