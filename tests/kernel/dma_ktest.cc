// The DMA engine over a software controller of the test's own (the
// emulator has no memory-to-memory DMA engine): two memory-copy channels
// that copy with the CPU when a descriptor is submitted, and a network
// device as the public client it is while up. The controller stays
// registered with a public client for the machine test.
#include "ktest_net.h"
#include "vorix/device.h"
#include "vorix/dma-mapping.h"
#include "vorix/dmaengine.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/cpumask.h"
#include "vorix/etherdevice.h"
#include "vorix/netdevice.h"
#include "vorix/rtnetlink.h"
#include "vorix/jiffies.h"
#include "vorix/ktest.h"
#include "vorix/preempt.h"
#include "vorix/slab.h"
#include "vorix/smp.h"
#include "vorix/string.h"
#include "vorix/timer.h"

namespace {
struct kt_chan {
	dma_chan chan;
	dma_cookie_t completed;
	int allocs;
	bool stuck;
};

struct kt_desc {
	dma_async_tx_descriptor tx;
	dma_addr_t dest, src;
	size_t len;
};

kt_chan kt_chans[2];
dma_device kt_dma;
u64 kt_mask = ~0ULL;

dma_cookie_t kt_submit(dma_async_tx_descriptor *tx)
{
	kt_desc *d = container_of(tx, kt_desc, tx);
	kt_chan *c = container_of(tx->chan, kt_chan, chan);
	memcpy(__va(d->dest), __va(d->src), d->len);
	dma_cookie_t cookie = ++c->chan.cookie;
	tx->cookie = cookie;
	if (!c->stuck)
		c->completed = cookie;
	kfree(d);
	return cookie;
}

dma_async_tx_descriptor *kt_prep(dma_chan *chan, dma_addr_t dest, dma_addr_t src, size_t len, unsigned long flags)
{
	kt_desc *d = (kt_desc *)kzalloc(sizeof(*d), GFP_KERNEL);
	if (!d)
		return nullptr;
	dma_async_tx_descriptor_init(&d->tx, chan);
	d->tx.flags = flags;
	d->tx.submit = kt_submit;
	d->tx.cookie = DMA_COOKIE_BUSY;
	d->dest = dest;
	d->src = src;
	d->len = len;
	return &d->tx;
}

int kt_alloc(dma_chan *chan)
{
	container_of(chan, kt_chan, chan)->allocs++;
	return 16;
}
void kt_free(dma_chan *chan) { container_of(chan, kt_chan, chan)->allocs--; }
enum dma_status kt_status(dma_chan *chan, dma_cookie_t cookie, dma_cookie_t *, dma_cookie_t *)
{
	return cookie <= container_of(chan, kt_chan, chan)->completed ? DMA_SUCCESS : DMA_IN_PROGRESS;
}
int kt_flushes;
void kt_flush(dma_chan *) { kt_flushes++; }

void kt_net_setup(net_device *dev)
{
	ktest_ether_drop_setup(dev);
	dev->destructor = free_netdev;
}

bool any_chan(dma_chan *, void *) { return true; }
void find_memcpy_channel(void *out) { *(dma_chan **)out = dma_find_channel(DMA_MEMCPY); }
} // namespace

KTEST_THREADED(dma_software_channel_memcpy)
{
	device *parent = __root_device_register("ktest-dma", nullptr);
	KEXPECT(!IS_ERR(parent));
	if (IS_ERR(parent))
		return;
	parent->archdata.dma_ops = &nommu_dma_ops;
	parent->dma_mask = &kt_mask;
	parent->coherent_dma_mask = ~0ULL;

	INIT_LIST_HEAD(&kt_dma.channels);
	for (kt_chan &c : kt_chans) {
		c.chan.device = &kt_dma;
		list_add_tail(&c.chan.channel_link, &kt_dma.channels);
	}
	dma_cap_set(DMA_MEMCPY, &kt_dma.caps);
	kt_dma.dev = parent;
	kt_dma.alloc_resources = kt_alloc;
	kt_dma.free_resources = kt_free;
	kt_dma.prep_copy = kt_prep;
	kt_dma.cookie_status = kt_status;
	kt_dma.flush_pending = kt_flush;
	KEXPECT(dma_async_device_register(nullptr) == -ENODEV);
	KEXPECT(dma_async_device_register(&kt_dma) == 0);
	KEXPECT(kt_dma.channel_total == 2);

	// Without a public client no channel is handed out.
	KEXPECT(dma_find_channel(DMA_MEMCPY) == nullptr);
	dmaengine_get();
	KEXPECT(kt_chans[0].allocs == 1 && kt_chans[1].allocs == 1);
	dma_chan *chan = dma_find_channel(DMA_MEMCPY);
	KEXPECT(chan != nullptr);
	if (!chan)
		return;
	// Consecutive CPUs get consecutive channels, the rest the least used.
	unsigned cpu;
	for_each_cpu(cpu, cpu_online_mask) {
		dma_chan *theirs = nullptr;
		KEXPECT(smp_call_function_single((int)cpu, find_memcpy_channel, &theirs, 1) == 0);
		KEXPECT(theirs == &kt_chans[cpu % 2].chan);
	}

	char *src = (char *)kmalloc(4096, GFP_KERNEL);
	char *dst = (char *)kzalloc(4096, GFP_KERNEL);
	for (int i = 0; i < 4096; i++)
		src[i] = (char)(i * 7);
	dma_cookie_t cookie = dma_async_memcpy_buf_to_buf(chan, dst, src, 4096);
	KEXPECT(cookie > 0);
	KEXPECT(dma_sync_wait(chan, cookie) == DMA_SUCCESS);
	KEXPECT(!memcmp(dst, src, 4096));

	// Dependents on the same channel are submitted once their parent is,
	// down the whole chain; each submit frees its descriptor.
	dma_async_tx_descriptor *parent_tx = kt_prep(chan, __pa(dst), __pa(src), 16, 0);
	dma_async_tx_descriptor *dep = kt_prep(chan, __pa(dst + 16), __pa(src + 16), 16, 0);
	dma_async_tx_descriptor *dep2 = kt_prep(chan, __pa(dst + 32), __pa(src + 32), 16, 0);
	KEXPECT(parent_tx && dep && dep2);
	if (parent_tx && dep && dep2) {
		spin_lock_bh(&parent_tx->lock);
		parent_tx->next = dep;
		spin_unlock_bh(&parent_tx->lock);
		spin_lock_bh(&dep->lock);
		dep->parent = parent_tx;
		dep->next = dep2;
		spin_unlock_bh(&dep->lock);
		spin_lock_bh(&dep2->lock);
		dep2->parent = dep;
		spin_unlock_bh(&dep2->lock);
		dma_cookie_t before = chan->cookie;
		dma_run_dependencies(parent_tx);
		KEXPECT(dma_finished_next(parent_tx) == nullptr);
		KEXPECT(chan->cookie == before + 2);
		KEXPECT(!memcmp(dst + 16, src + 16, 32));
		kfree(container_of(parent_tx, kt_desc, tx));
	}
	KEXPECT(dma_wait_for_async_tx(nullptr) == DMA_SUCCESS);

	// A channel that never completes: the wait gives up after 5 s.
	kt_chan *stuck = container_of(chan, kt_chan, chan);
	stuck->stuck = true;
	cookie = dma_async_memcpy_buf_to_buf(chan, dst, src, 16);
	KEXPECT(cookie > 0);
	unsigned long t0 = jiffies;
	KEXPECT(dma_sync_wait(chan, cookie) == DMA_ERROR);
	KEXPECT(jiffies - t0 >= msecs_to_jiffies(5000));
	stuck->completed = cookie;
	stuck->stuck = false;

	// A shared controller of two channels in use gives no private one.
	dma_cap_mask_t mask = {};
	dma_cap_set(DMA_MEMCPY, &mask);
	KEXPECT(__dma_request_channel(&mask, any_chan, nullptr) == nullptr);
	kfree(src);
	kfree(dst);

	// A network device is a public client while it is up, and the
	// receive softirq issues what is pending on the channels.
	net_device *nd = alloc_netdev(0, "ktdma%d", kt_net_setup);
	KEXPECT(nd && register_netdev(nd) == 0);
	if (!nd)
		return;
	int clients = chan->clients;
	rtnl_lock();
	KEXPECT(dev_open(nd) == 0);
	rtnl_unlock();
	KEXPECT(chan->clients == clients + 1);
	int flushes = kt_flushes;
	sk_buff *skb = dev_alloc_skb(64);
	KEXPECT(skb != nullptr);
	if (skb) {
		u8 *frame = (u8 *)skb_put(skb, ETH_HLEN + 20);
		memset(frame, 0, ETH_HLEN + 20);
		frame[12] = 0x88; // a type no handler takes
		frame[13] = 0xb5;
		skb->dev = nd;
		skb->protocol = eth_type_trans(skb, nd);
		(void)netif_rx_ni(skb);
	}
	for (int i = 0; i < 100 && kt_flushes == flushes; i++)
		msleep(10);
	KEXPECT(kt_flushes > flushes);
	rtnl_lock();
	KEXPECT(dev_close(nd) == 0);
	rtnl_unlock();
	KEXPECT(chan->clients == clients);
	unregister_netdev(nd);
}
