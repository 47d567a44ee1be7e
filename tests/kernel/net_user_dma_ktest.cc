// A received buffer copied into pinned reader pages by a DMA channel: the
// linear part, a page fragment and a chained buffer, in order, across page
// and iovec boundaries; a request past the buffer's end fails. The channel
// is the test's own and copies with the CPU when a copy is submitted; the
// reader's addresses are never touched, only the pages pinned behind them.
#include "net/netdma.h"
#include "vorix/device.h"
#include "vorix/dma-mapping.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/ktest.h"
#include "vorix/mm.h"
#include "vorix/percpu.h"
#include "vorix/skbuff.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uio.h"

namespace {

struct ud_desc {
	dma_async_tx_descriptor tx;
	dma_addr_t dest, src;
	size_t len;
};

dma_cookie_t ud_submit(dma_async_tx_descriptor *tx)
{
	ud_desc *d = container_of(tx, ud_desc, tx);
	memcpy(__va(d->dest), __va(d->src), d->len);
	dma_cookie_t cookie = ++tx->chan->cookie;
	kfree(d);
	return cookie;
}

dma_async_tx_descriptor *ud_prep(dma_chan *chan, dma_addr_t dest, dma_addr_t src, size_t len, unsigned long flags)
{
	ud_desc *d = (ud_desc *)kzalloc(sizeof(*d), GFP_KERNEL);
	if (!d)
		return nullptr;
	dma_async_tx_descriptor_init(&d->tx, chan);
	d->tx.flags = flags;
	d->tx.submit = ud_submit;
	d->dest = dest;
	d->src = src;
	d->len = len;
	return &d->tx;
}

void ud_flush(dma_chan *) {}

u8 ud_byte(int i) { return (u8)(i * 13 + 5); }

// The pinned list of two reader iovecs: the first starts 3000 bytes into
// a page and runs 1500 bytes, over two pages; the second is 2000 bytes at
// the start of a third page.
page *ud_pages[3];

constexpr unsigned long UD_BASE0 = 0x10000000UL + 3000, UD_BASE1 = 0x20000000UL;

} // namespace

KTEST(net_dma_copy_datagram_into_pinned_pages)
{
	device *parent = root_device_register("ktest-user-dma");
	KEXPECT(!IS_ERR(parent));
	if (IS_ERR(parent))
		return;
	parent->archdata.dma_ops = &nommu_dma_ops;
	static u64 mask = ~0ULL;
	parent->dma_mask = &mask;
	static dma_device ud_dev;
	static dma_chan chan;
	ud_dev.dev = parent;
	ud_dev.prep_copy = ud_prep;
	ud_dev.flush_pending = ud_flush;
	chan.device = &ud_dev;
	chan.cookie = 0;
	chan.local = alloc_percpu(dma_chan_percpu);

	bool pages_ok = true;
	for (page *&p : ud_pages)
		pages_ok &= (p = alloc_page(GFP_KERNEL | __GFP_ZERO)) != nullptr;
	auto *pin = (dma_pinned_list *)kmalloc(sizeof(dma_pinned_list) + 2 * sizeof(dma_page_list), GFP_KERNEL);
	if (pin) {
		pin->iovec_count = 2;
		pin->page_list[0] = {2, (char *)UD_BASE0, &ud_pages[0]};
		pin->page_list[1] = {1, (char *)UD_BASE1, &ud_pages[2]};
	}

	// 200 linear bytes, 1000 in a fragment 500 bytes into its page, and a
	// chained buffer of 800: 2000 bytes in all.
	sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	sk_buff *chain = alloc_skb(1024, GFP_KERNEL);
	page *fragpage = alloc_page(GFP_KERNEL);
	KEXPECT(chan.local && pin && pages_ok && skb && chain && fragpage);
	if (chan.local && pin && pages_ok && skb && chain && fragpage) {
		u8 *lin = skb_put(skb, 200);
		for (int i = 0; i < 200; i++)
			lin[i] = ud_byte(i);
		u8 *fp = (u8 *)page_address(fragpage) + 500;
		for (int i = 0; i < 1000; i++)
			fp[i] = ud_byte(200 + i);
		skb_fill_page_desc(skb, 0, fragpage, 500, 1000);
		fragpage = nullptr;
		u8 *cl = skb_put(chain, 800);
		for (int i = 0; i < 800; i++)
			cl[i] = ud_byte(1200 + i);
		skb_shinfo(skb)->frag_list = chain;
		chain = nullptr;
		skb->len += 1800;
		skb->data_len += 1800;

		// 1900 bytes from 50: 1096 to the end of the first page, 404 at
		// the start of the second, 400 into the second iovec.
		iovec iov[2] = {{(void *)UD_BASE0, 1500}, {(void *)UD_BASE1, 2000}};
		dma_cookie_t cookie = dma_skb_copy_datagram_iovec(&chan, skb, 50, iov, 1900, pin);
		KEXPECT(cookie > 0);
		KEXPECT(cookie == chan.cookie && (dma_cookie_t)skb->dma_cookie == cookie);
		KEXPECT(iov[0].iov_len == 0 && iov[1].iov_len == 1600);
		KEXPECT(iov[1].iov_base == (void *)(UD_BASE1 + 400));
		const u8 *p0 = (const u8 *)page_address(ud_pages[0]) + 3000;
		const u8 *p1 = (const u8 *)page_address(ud_pages[1]);
		const u8 *p2 = (const u8 *)page_address(ud_pages[2]);
		int bad = 0;
		for (int i = 0; i < 1096; i++)
			bad += p0[i] != ud_byte(50 + i);
		for (int i = 0; i < 404; i++)
			bad += p1[i] != ud_byte(50 + 1096 + i);
		for (int i = 0; i < 400; i++)
			bad += p2[i] != ud_byte(50 + 1500 + i);
		KEXPECT(bad == 0);
		KEXPECT(p2[400] == 0 && p1[404] == 0);

		// A run from the middle of the fragment, again at the start of the
		// reader's first iovec.
		iovec again[2] = {{(void *)UD_BASE0, 1500}, {(void *)UD_BASE1, 2000}};
		KEXPECT(dma_skb_copy_datagram_iovec(&chan, skb, 700, again, 100, pin) > cookie);
		bad = 0;
		for (int i = 0; i < 100; i++)
			bad += p0[i] != ud_byte(700 + i);
		KEXPECT(bad == 0 && again[0].iov_len == 1400);

		// The last 50 bytes and 10 more, on where the iovec stands: the
		// buffer ends first.
		KEXPECT(dma_skb_copy_datagram_iovec(&chan, skb, 1950, iov, 60, pin) == -EFAULT);
	}
	if (fragpage)
		__free_page(fragpage);
	kfree_skb(chain);
	kfree_skb(skb);
	for (page *&p : ud_pages)
		if (p)
			__free_page(p);
	kfree(pin);
	free_percpu(chan.local);
	root_device_unregister(parent);
}
