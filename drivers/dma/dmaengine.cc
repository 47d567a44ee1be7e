// The DMA engine core: controller registration, client references, the
// per-CPU channel table, private channel requests, waiting and the copy
// helpers.
#include "vorix/dmaengine.h"
#include "asm/percpu.h"
#include "asm/processor.h"
#include "vorix/bug.h"
#include "vorix/dma-mapping.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/idr.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/module.h"
#include "vorix/mutex.h"
#include "vorix/percpu.h"
#include "vorix/preempt.h"
#include "vorix/printk.h"
#include "vorix/rculist.h"
#include "vorix/rcupdate.h"
#include "vorix/slab.h"
#include "vorix/smp.h"

// Covers changes to the device list, the id allocator, the client and private_grabs counts,
// dmaengine_ref_count and table rebuilds. The driver callbacks alloc_resources and free_resources
// run under it, so they must not call back into functions here that take it.
static DEFINE_MUTEX(dma_list_mutex);
static DEFINE_IDR(dma_idr);
static LIST_HEAD(dma_device_list);
// Number of dmaengine_get calls not yet put. Channels of shared controllers are kept at this many
// clients, unless their resources could not be allocated.
static long dmaengine_ref_count;

// ---- Sysfs ----

// Both counters are kept per CPU; a read sums them under the list mutex so
// the channel cannot go away mid-sum.
static ssize_t show_chan_count(device *dev, char *buf, unsigned long dma_chan_percpu::*field)
{
	dma_chan_dev *cdev = container_of(dev, dma_chan_dev, dev);
	unsigned long count = 0;
	ssize_t err;

	mutex_lock(&dma_list_mutex);
	dma_chan *chan = cdev->chan;
	// The sysfs device can outlive the channel. The teardown paths clear this pointer under the
	// mutex before they free the counters, so a late read gets -ENODEV.
	if (chan) {
		for (unsigned i = 0; i < nr_cpu_ids; i++)
			if (cpu_possible(i))
				count += per_cpu_ptr(chan->local, i)->*field;
		err = sprintf(buf, "%lu\n", count);
	} else {
		err = -ENODEV;
	}
	mutex_unlock(&dma_list_mutex);
	return err;
}

static ssize_t show_memcpy_count(device *dev, device_attribute *, char *buf)
{
	return show_chan_count(dev, buf, &dma_chan_percpu::memcpy_count);
}

static ssize_t show_bytes_transferred(device *dev, device_attribute *, char *buf)
{
	return show_chan_count(dev, buf, &dma_chan_percpu::bytes_transferred);
}

static ssize_t show_in_use(device *dev, device_attribute *, char *buf)
{
	dma_chan_dev *cdev = container_of(dev, dma_chan_dev, dev);
	ssize_t err;

	mutex_lock(&dma_list_mutex);
	if (cdev->chan)
		err = sprintf(buf, "%d\n", cdev->chan->clients);
	else
		err = -ENODEV;
	mutex_unlock(&dma_list_mutex);
	return err;
}

static device_attribute dma_attrs[] = {
	{.attr = {.name = "memcpy_count", .owner = nullptr, .mode = 0444}, .show = show_memcpy_count, .store = nullptr},
	{.attr = {.name = "bytes_transferred", .owner = nullptr, .mode = 0444}, .show = show_bytes_transferred, .store = nullptr},
	{.attr = {.name = "in_use", .owner = nullptr, .mode = 0444}, .show = show_in_use, .store = nullptr},
	{.attr = {.name = nullptr, .owner = nullptr, .mode = 0}, .show = nullptr, .store = nullptr},
};

// Runs when the last reference to a channel's sysfs device goes. The channels of one controller
// share its id through id_users, and the last one out gives the id back. Since this takes
// dma_list_mutex, a final put_device or device_unregister must not be made while holding it.
static void chan_dev_release(device *dev)
{
	dma_chan_dev *chan_dev = container_of(dev, dma_chan_dev, dev);
	if (--(*chan_dev->id_users) == 0) {
		mutex_lock(&dma_list_mutex);
		idr_remove(&dma_idr, chan_dev->dev_id);
		mutex_unlock(&dma_list_mutex);
		kfree(chan_dev->id_users);
	}
	kfree(chan_dev);
}

static class_ dma_devclass = {
	.name = "dma",
	.owner = nullptr,
	.class_attrs = nullptr,
	.dev_attrs = dma_attrs,
	.dev_kobj = nullptr,
	.dev_uevent = nullptr,
	.netlink_filter = nullptr,
	.devnode = nullptr,
	.class_release = nullptr,
	.dev_release = chan_dev_release,
};

// ---- Client references ----

static module *dma_chan_to_owner(dma_chan *chan) { return chan->device->dev->driver ? chan->device->dev->driver->owner : nullptr; }

// Brings a newly started channel up to the number of public clients, with one module reference for
// each. With dmaengine_ref_count at 3 and clients at 1 it adds two, so that three later
// dmaengine_put calls bring the channel back to zero.
static void balance_ref_count(dma_chan *chan)
{
	module *owner = dma_chan_to_owner(chan);
	while (chan->clients < dmaengine_ref_count) {
		__module_get(owner);
		chan->clients++;
	}
}

// Under dma_list_mutex.
static int dma_chan_get(dma_chan *chan)
{
	module *owner = dma_chan_to_owner(chan);
	int err = -ENODEV;

	// An existing client already pins the module, so the plain get is enough. The first client has
	// to use try_module_get, which fails when the module is being unloaded and leaves -ENODEV.
	if (chan->clients) {
		__module_get(owner);
		err = 0;
	} else if (try_module_get(owner)) {
		err = 0;
	}
	if (err == 0)
		chan->clients++;

	// Only the first client allocates the channel's resources. A negative count is an error and
	// undoes the client and the module reference. Private channels skip the balancing, as they
	// belong to one requester and not to the public clients.
	if (chan->clients == 1 && err == 0) {
		int desc_cnt = chan->device->alloc_resources(chan);
		if (desc_cnt < 0) {
			err = desc_cnt;
			chan->clients = 0;
			module_put(owner);
		} else if (!dma_has_cap(DMA_PRIVATE, chan->device->caps)) {
			balance_ref_count(chan);
		}
	}
	return err;
}

static void dma_chan_put(dma_chan *chan)
{
	// dmaengine_put walks every channel of a shared controller, including those whose allocation
	// failed and which have no client to drop.
	if (!chan->clients)
		return;
	chan->clients--;
	module_put(dma_chan_to_owner(chan));
	if (chan->clients == 0)
		chan->device->free_resources(chan);
}

// ---- Waiting ----

extern "C" enum dma_status dma_sync_wait(dma_chan *chan, dma_cookie_t cookie)
{
	enum dma_status status;
	unsigned long dma_sync_wait_timeout = jiffies + msecs_to_jiffies(5000);

	// Descriptors may be submitted but not yet started, and polling for them without this flush
	// could last until the timeout.
	chan->device->flush_pending(chan);
	do {
		status = chan->device->cookie_status(chan, cookie, nullptr, nullptr);
		// The loop spins without sleeping for at most about five seconds. time_after_eq keeps the
		// comparison right when jiffies wraps.
		if (time_after_eq(jiffies, dma_sync_wait_timeout)) {
			printk(KERN_ERR "dma_sync_wait_timeout!\n");
			return DMA_ERROR;
		}
		cpu_relax();
	} while (status == DMA_IN_PROGRESS);
	return status;
}
EXPORT_SYMBOL(dma_sync_wait);

// Waits in two stages: first until the descriptor has been submitted and has a real cookie, then
// until that cookie completes. Each stage has its own five seconds, so a call can spin for about
// ten. No descriptor counts as already done.
extern "C" enum dma_status dma_wait_for_async_tx(dma_async_tx_descriptor *tx)
{
	unsigned long dma_sync_wait_timeout = jiffies + msecs_to_jiffies(5000);

	if (!tx)
		return DMA_SUCCESS;
	while (__atomic_load_n(&tx->cookie, __ATOMIC_ACQUIRE) == DMA_COOKIE_BUSY) {
		if (time_after_eq(jiffies, dma_sync_wait_timeout)) {
			printk(KERN_ERR "%s timeout waiting for descriptor submission\n", "dma_wait_for_async_tx");
			return DMA_ERROR;
		}
		cpu_relax();
	}
	return dma_sync_wait(tx->chan, tx->cookie);
}
EXPORT_SYMBOL_GPL(dma_wait_for_async_tx);

// Submits what was waiting for tx. From a chain B, C, D with B and C on one channel and D on
// another, B and C go out here in one batch; D stays linked behind C for a later call.
extern "C" void dma_run_dependencies(dma_async_tx_descriptor *tx)
{
	dma_async_tx_descriptor *dep = dma_finished_next(tx);
	if (!dep)
		return;
	// Unlinked before anything is submitted, so a second call for the same tx finds nothing and
	// cannot submit the chain twice.
	dma_finished_next(tx) = nullptr;
	dma_chan *chan = dep->chan;

	while (dep) {
		spin_lock_bh(&dep->lock);
		dep->parent = nullptr;
		dma_async_tx_descriptor *dep_next = dep->next;
		// One on the same channel is submitted here, not by dep's end.
		if (dep_next && dep_next->chan == chan)
			dep->next = nullptr;
		else
			dep_next = nullptr;
		// Submit runs without the descriptor's lock, and dep_next was read beforehand, so the loop
		// does not look at dep again once the driver has it.
		spin_unlock_bh(&dep->lock);
		(void)dep->submit(dep);
		dep = dep_next;
	}
	// One flush covers the whole batch, since each descriptor submitted above is on this channel.
	chan->device->flush_pending(chan);
}
EXPORT_SYMBOL_GPL(dma_run_dependencies);

extern "C" void dma_async_tx_descriptor_init(dma_async_tx_descriptor *tx, dma_chan *chan)
{
	tx->chan = chan;
	spin_lock_init(&tx->lock);
}
EXPORT_SYMBOL(dma_async_tx_descriptor_init);

// ---- The per-CPU channel table ----

struct dma_chan_tbl_ent {
	dma_chan *chan;
};

// Indexed by capability, each entry being a per-CPU slot for the channel that CPU should use. An
// entry stays null for a capability without a table, and users must check for that.
static dma_chan_tbl_ent *channel_table[DMA_TX_TYPE_END];
dma_cap_mask_t dma_cap_mask_all;
EXPORT_SYMBOL(dma_cap_mask_all);

static int __init dma_channel_table_init(void)
{
	int err = 0;

	// Sets one bit for each type below DMA_TX_TYPE_END; if that were 4, the mask would be binary
	// 1111. The three bits cleared next describe a channel and not an operation to look one up
	// for, so they get no table.
	dma_cap_mask_all.bits[0] = (1UL << DMA_TX_TYPE_END) - 1;
	dma_cap_clear(DMA_INTERRUPT, &dma_cap_mask_all);
	dma_cap_clear(DMA_PRIVATE, &dma_cap_mask_all);
	dma_cap_clear(DMA_SLAVE, &dma_cap_mask_all);

	for (int cap = 0; cap < DMA_TX_TYPE_END; cap++) {
		if (!dma_has_cap((dma_transaction_type)cap, dma_cap_mask_all))
			continue;
		channel_table[cap] = alloc_percpu(dma_chan_tbl_ent);
		if (!channel_table[cap]) {
			err = -ENOMEM;
			break;
		}
	}
	if (err) {
		printk(KERN_ERR "dmaengine: initialization failure\n");
		// Covers the whole array, as free_percpu accepts the null entries that were never
		// allocated. With all entries null, dma_find_channel then returns null for each type.
		for (int cap = 0; cap < DMA_TX_TYPE_END; cap++) {
			free_percpu(channel_table[cap]);
			channel_table[cap] = nullptr;
		}
	}
	return err;
}
arch_initcall(dma_channel_table_init);

// tx_type indexes the table unchecked, so it must be below DMA_TX_TYPE_END. The result can be null
// and carries no reference of its own.
extern "C" dma_chan *dma_find_channel(enum dma_transaction_type tx_type)
{
	if (!channel_table[tx_type])
		return nullptr;
	// Keeps the task on one CPU while its slot is read. It may move right after, which costs only
	// locality, as the channel is not tied to the CPU.
	preempt_disable();
	dma_chan *chan = per_cpu_ptr(channel_table[tx_type], smp_processor_id())->chan;
	preempt_enable();
	return chan;
}
EXPORT_SYMBOL(dma_find_channel);

extern "C" void dma_issue_pending_all(void)
{
	dma_device *device;
	dma_chan *chan;

	// Walks the list without the mutex; dma_async_device_unregister waits for such readers with
	// synchronize_rcu. flush_pending is called inside the read section and must not sleep.
	rcu_read_lock();
	list_for_each_entry(device, &dma_device_list, registry_link) {
		if (dma_has_cap(DMA_PRIVATE, device->caps))
			continue;
		list_for_each_entry(chan, &device->channels, channel_link)
			if (chan->clients)
				device->flush_pending(chan);
	}
	rcu_read_unlock();
}
EXPORT_SYMBOL(dma_issue_pending_all);

// Picks the n-th channel, from zero, among shared controllers with this capability, counting only
// channels in use. When n is past the end, the one with the fewest table_uses is taken, the first
// on a tie. An n of -1 never reaches zero on the way down and so asks for the least used directly.
// Null means that no channel qualifies.
static dma_chan *nth_chan(enum dma_transaction_type cap, int n)
{
	dma_device *device;
	dma_chan *chan, *ret = nullptr, *min = nullptr;

	list_for_each_entry(device, &dma_device_list, registry_link) {
		if (!dma_has_cap(cap, device->caps) || dma_has_cap(DMA_PRIVATE, device->caps))
			continue;
		list_for_each_entry(chan, &device->channels, channel_link) {
			if (!chan->clients)
				continue;
			if (!min || chan->table_uses < min->table_uses)
				min = chan;
			if (n-- == 0) {
				ret = chan;
				break;
			}
		}
		if (ret)
			break;
	}
	if (!ret)
		ret = min;
	if (ret)
		ret->table_uses++;
	return ret;
}

// Under dma_list_mutex.
static void dma_channel_rebalance(void)
{
	dma_chan *chan;
	dma_device *device;
	unsigned cpu;
	int n;

	// Empties the slots of all possible CPUs first, so that nothing still points to a controller
	// just taken off the list. dma_find_channel does not take the mutex and can see null until the
	// slot is filled again.
	for (int cap = 0; cap < DMA_TX_TYPE_END; cap++) {
		if (!channel_table[cap])
			continue;
		for (cpu = 0; cpu < nr_cpu_ids; cpu++)
			if (cpu_possible(cpu))
				per_cpu_ptr(channel_table[cap], cpu)->chan = nullptr;
	}
	list_for_each_entry(device, &dma_device_list, registry_link) {
		if (dma_has_cap(DMA_PRIVATE, device->caps))
			continue;
		list_for_each_entry(chan, &device->channels, channel_link)
			chan->table_uses = 0;
	}
	// Without public clients the slots stay null; the first dmaengine_get fills them.
	if (!dmaengine_ref_count)
		return;

	n = 0;
	int possible = 0;
	for (cpu = 0; cpu < nr_cpu_ids; cpu++)
		if (cpu_possible(cpu))
			possible++;
	// n runs on across capabilities. With two matching channels and four CPUs, n = 0 and 1 take
	// each channel once and n = 2 and 3 fall back to the least used, again one each. The next
	// capability starts at n = 4 and so goes by use alone.
	for (int cap = 0; cap < DMA_TX_TYPE_END; cap++) {
		if (!channel_table[cap])
			continue;
		// Only CPUs online now get a channel. One that comes up later keeps a null slot until the
		// next rebuild.
		for_each_cpu(cpu, cpu_online_mask) {
			if (possible > 1)
				chan = nth_chan((dma_transaction_type)cap, n++);
			else
				chan = nth_chan((dma_transaction_type)cap, -1);
			per_cpu_ptr(channel_table[cap], cpu)->chan = chan;
		}
	}
}

// ---- Private channels ----

static dma_chan *private_candidate(dma_cap_mask_t *mask, dma_device *dev, dma_filter_fn fn, void *fn_param)
{
	dma_chan *chan;

	// Each wanted capability must be offered, and extra ones do no harm: mask 0101 against caps
	// 0111 leaves 0101 and passes, while caps 0110 leaves 0100 and fails. Bits from
	// DMA_TX_TYPE_END up are ignored.
	if ((mask->bits[0] & dev->caps.bits[0] & ((1UL << DMA_TX_TYPE_END) - 1)) !=
	    (mask->bits[0] & ((1UL << DMA_TX_TYPE_END) - 1)))
		return nullptr;
	// A shared controller of several channels stays shared once in use.
	if (dev->channel_total > 1 && !dma_has_cap(DMA_PRIVATE, dev->caps))
		list_for_each_entry(chan, &dev->channels, channel_link)
			if (chan->clients)
				return nullptr;
	list_for_each_entry(chan, &dev->channels, channel_link) {
		if (chan->clients)
			continue;
		// Without a filter the first free channel is taken. The filter runs under dma_list_mutex,
		// so it must not request or release channels.
		if (fn && !fn(chan, fn_param))
			continue;
		return chan;
	}
	return nullptr;
}

extern "C" dma_chan *__dma_request_channel(dma_cap_mask_t *mask, dma_filter_fn fn, void *fn_param)
{
	dma_device *device, *_d;
	dma_chan *chan = nullptr;

	mutex_lock(&dma_list_mutex);
	list_for_each_entry_safe(device, _d, &dma_device_list, registry_link) {
		chan = private_candidate(mask, device, fn, fn_param);
		if (!chan)
			continue;
		// Has to be set before dma_chan_get, which would otherwise balance the channel up to the
		// public client count, and a single release would no longer free it.
		dma_cap_set(DMA_PRIVATE, &device->caps);
		device->private_grabs++;
		int err = dma_chan_get(chan);
		if (err == -ENODEV) {
			// The driver's module is going away, so the controller leaves the list and the search
			// goes on. This removal is why the loop uses the _safe form.
			list_del_rcu(&device->registry_link);
		} else if (err) {
			printk(KERN_ERR "dmaengine: failed to get %s: (%d)\n", dev_name(&chan->dev->dev), err);
		}
		if (!err)
			break;
		// Undoes this attempt's grab. The controller becomes shared again only if no other private
		// user or registration grab remains.
		if (--device->private_grabs == 0)
			dma_cap_clear(DMA_PRIVATE, &device->caps);
		chan->private_ = nullptr;
		chan = nullptr;
	}
	mutex_unlock(&dma_list_mutex);
	return chan;
}
EXPORT_SYMBOL_GPL(__dma_request_channel);

extern "C" void dma_release_channel(dma_chan *chan)
{
	mutex_lock(&dma_list_mutex);
	if (chan->clients != 1) {
		static bool warned;
		if (!warned) {
			warned = true;
			printk(KERN_WARNING "chan reference count %d != 1\n", chan->clients);
		}
	}
	dma_chan_put(chan);
	// A shared controller goes from 1 back to 0 and may serve public clients again. One registered
	// as private holds a grab of its own, so it goes from 2 to 1 and keeps the flag.
	if (--chan->device->private_grabs == 0)
		dma_cap_clear(DMA_PRIVATE, &chan->device->caps);
	chan->private_ = nullptr;
	mutex_unlock(&dma_list_mutex);
}
EXPORT_SYMBOL_GPL(dma_release_channel);

// ---- Public clients ----

extern "C" void dmaengine_get(void)
{
	dma_device *device, *_d;
	dma_chan *chan;

	mutex_lock(&dma_list_mutex);
	// Raised before the channels are taken, because balance_ref_count uses it as its target.
	dmaengine_ref_count++;
	list_for_each_entry_safe(device, _d, &dma_device_list, registry_link) {
		if (dma_has_cap(DMA_PRIVATE, device->caps))
			continue;
		list_for_each_entry(chan, &device->channels, channel_link) {
			int err = dma_chan_get(chan);
			if (err == -ENODEV) {
				list_del_rcu(&device->registry_link);
				break;
			}
			if (err)
				printk(KERN_ERR "dmaengine: failed to get %s: (%d)\n", dev_name(&chan->dev->dev), err);
		}
	}
	// The table is left empty while there are no clients, so the first one has to fill it, after
	// the loop above has given the channels their clients.
	if (dmaengine_ref_count == 1)
		dma_channel_rebalance();
	mutex_unlock(&dma_list_mutex);
}
EXPORT_SYMBOL(dmaengine_get);

extern "C" void dmaengine_put(void)
{
	dma_device *device;
	dma_chan *chan;

	mutex_lock(&dma_list_mutex);
	dmaengine_ref_count--;
	BUG_ON(dmaengine_ref_count < 0);
	list_for_each_entry(device, &dma_device_list, registry_link) {
		if (dma_has_cap(DMA_PRIVATE, device->caps))
			continue;
		list_for_each_entry(chan, &device->channels, channel_link)
			dma_chan_put(chan);
	}
	mutex_unlock(&dma_list_mutex);
}
EXPORT_SYMBOL(dmaengine_put);

// ---- Controllers ----

static int get_dma_id(dma_device *device)
{
	int rc;
	do {
		if (!idr_pre_get(&dma_idr, GFP_KERNEL))
			return -ENOMEM;
		mutex_lock(&dma_list_mutex);
		rc = idr_get_new(&dma_idr, nullptr, &device->dev_id);
		mutex_unlock(&dma_list_mutex);
	} while (rc == -EAGAIN);
	return rc;
}

extern "C" int dma_async_device_register(dma_device *device)
{
	int chancnt = 0, rc;
	dma_chan *chan;
	int *idr_ref;

	if (!device)
		return -ENODEV;
	// A capability announced without its callback stops the kernel here, at registration, instead
	// of on the first use of a null pointer.
	BUG_ON(dma_has_cap(DMA_MEMCPY, device->caps) && !device->prep_copy);
	BUG_ON(dma_has_cap(DMA_XOR, device->caps) && !device->prep_xor);
	BUG_ON(dma_has_cap(DMA_XOR_VAL, device->caps) && !device->prep_xor_check);
	BUG_ON(dma_has_cap(DMA_PQ, device->caps) && !device->prep_pq);
	BUG_ON(dma_has_cap(DMA_PQ_VAL, device->caps) && !device->prep_pq_check);
	BUG_ON(dma_has_cap(DMA_MEMSET, device->caps) && !device->prep_fill);
	BUG_ON(dma_has_cap(DMA_INTERRUPT, device->caps) && !device->prep_interrupt);
	BUG_ON(dma_has_cap(DMA_SLAVE, device->caps) && !device->prep_peripheral_sg);
	BUG_ON(dma_has_cap(DMA_SLAVE, device->caps) && !device->abort_all);
	BUG_ON(!device->alloc_resources);
	BUG_ON(!device->free_resources);
	BUG_ON(!device->cookie_status);
	BUG_ON(!device->flush_pending);
	BUG_ON(!device->dev);

	dma_cap_set(DMA_ASYNC_TX, &device->caps);
	idr_ref = (int *)kmalloc(sizeof(*idr_ref), GFP_KERNEL);
	if (!idr_ref)
		return -ENOMEM;
	rc = get_dma_id(device);
	if (rc) {
		kfree(idr_ref);
		return rc;
	}
	*idr_ref = 0;

	list_for_each_entry(chan, &device->channels, channel_link) {
		rc = -ENOMEM;
		chan->local = alloc_percpu(dma_chan_percpu);
		if (!chan->local)
			goto err_out;
		chan->dev = (dma_chan_dev *)kzalloc(sizeof(*chan->dev), GFP_KERNEL);
		if (!chan->dev) {
			free_percpu(chan->local);
			chan->local = nullptr;
			goto err_out;
		}
		chan->channel_number = chancnt++;
		chan->dev->dev.class_ = &dma_devclass;
		chan->dev->dev.parent = device->dev;
		chan->dev->chan = chan;
		// All channels of the controller point to the same counter. It is raised below before
		// device_register, because the release lowers it even when the registration fails.
		chan->dev->id_users = idr_ref;
		chan->dev->dev_id = device->dev_id;
		(*idr_ref)++;
		(void)dev_set_name(&chan->dev->dev, "dma%dchan%d", device->dev_id, chan->channel_number);
		rc = device_register(&chan->dev->dev);
		if (rc) {
			free_percpu(chan->local);
			chan->local = nullptr;
			// The release drops the id user and frees the record; as
			// the last user it also gives back the id and the count.
			bool last = *idr_ref == 1;
			put_device(&chan->dev->dev);
			chan->dev = nullptr;
			if (last)
				return rc;
			goto err_out;
		}
		chan->clients = 0;
	}
	device->channel_total = (unsigned)chancnt;

	mutex_lock(&dma_list_mutex);
	// Clients that came before this controller are given its channels now, so their later puts
	// balance. Only -ENODEV ends the registration; after another error the channel just stays
	// without clients.
	if (dmaengine_ref_count && !dma_has_cap(DMA_PRIVATE, device->caps)) {
		list_for_each_entry(chan, &device->channels, channel_link) {
			if (dma_chan_get(chan) == -ENODEV) {
				rc = -ENODEV;
				// err_out takes the mutex itself, and so can the device release it triggers.
				mutex_unlock(&dma_list_mutex);
				goto err_out;
			}
		}
	}
	// Published last, once the channels and channel_total are filled in, since readers and
	// requests can find the controller from here on.
	list_add_tail_rcu(&device->registry_link, &dma_device_list);
	// A grab held for the controller itself, so releasing its last channel never brings the count
	// to zero and clears DMA_PRIVATE.
	if (dma_has_cap(DMA_PRIVATE, device->caps))
		device->private_grabs++;
	dma_channel_rebalance();
	mutex_unlock(&dma_list_mutex);
	return 0;

err_out:
	// No channel was registered, so no release will ever run to give back the id and the counter;
	// both are returned here.
	if (!*idr_ref) {
		mutex_lock(&dma_list_mutex);
		idr_remove(&dma_idr, device->dev_id);
		mutex_unlock(&dma_list_mutex);
		kfree(idr_ref);
		return rc;
	}
	list_for_each_entry(chan, &device->channels, channel_link) {
		// Skips channels that failed or were never reached. For the latter, the driver must have
		// left local null before registering.
		if (!chan->local)
			continue;
		mutex_lock(&dma_list_mutex);
		chan->dev->chan = nullptr;
		mutex_unlock(&dma_list_mutex);
		device_unregister(&chan->dev->dev);
		free_percpu(chan->local);
		chan->local = nullptr;
	}
	return rc;
}
EXPORT_SYMBOL(dma_async_device_register);

// Unlinks the controller and rebuilds the table before waiting out RCU readers, so new lookups no
// longer find its channels when they are torn down. It sleeps, and clients should have dropped
// their references by now; leftover ones only cause a warning, printed once.
extern "C" void dma_async_device_unregister(dma_device *device)
{
	dma_chan *chan;

	mutex_lock(&dma_list_mutex);
	list_del_rcu(&device->registry_link);
	dma_channel_rebalance();
	mutex_unlock(&dma_list_mutex);
	synchronize_rcu();

	list_for_each_entry(chan, &device->channels, channel_link) {
		if (chan->clients) {
			static bool warned;
			if (!warned) {
				warned = true;
				printk(KERN_WARNING "%s called while %d clients hold a reference\n",
				       "dma_async_device_unregister", chan->clients);
			}
		}
		mutex_lock(&dma_list_mutex);
		// Cuts the sysfs files off from the channel before its counters are freed. The unregister
		// follows outside the mutex because chan_dev_release takes it.
		chan->dev->chan = nullptr;
		mutex_unlock(&dma_list_mutex);
		device_unregister(&chan->dev->dev);
		free_percpu(chan->local);
		chan->local = nullptr;
	}
}
EXPORT_SYMBOL(dma_async_device_unregister);

// ---- Copies ----

static dma_cookie_t submit_copy(dma_chan *chan, dma_async_tx_descriptor *tx, size_t len)
{
	tx->callback = nullptr;
	dma_cookie_t cookie = tx->submit(tx);
	// Staying on one CPU keeps each addition in that CPU's own counters. They count copies
	// submitted, not copies finished.
	preempt_disable();
	dma_chan_percpu *local = per_cpu_ptr(chan->local, smp_processor_id());
	local->bytes_transferred += len;
	local->memcpy_count++;
	preempt_enable();
	return cookie;
}

// Once a descriptor exists, the two unmap flags leave both mappings to the driver, to undo as
// single mappings on completion. Only when none could be prepared are they undone here. The
// buffers must stay valid and untouched until the cookie completes.
extern "C" dma_cookie_t dma_async_memcpy_buf_to_buf(dma_chan *chan, void *dest, void *src, size_t len)
{
	dma_device *dev = chan->device;
	dma_addr_t dma_src = dma_map_single(dev->dev, src, len, DMA_TO_DEVICE);
	dma_addr_t dma_dest = dma_map_single(dev->dev, dest, len, DMA_FROM_DEVICE);
	unsigned long flags = DMA_CTRL_ACK | DMA_COMPL_SRC_UNMAP_SINGLE | DMA_COMPL_DEST_UNMAP_SINGLE;
	dma_async_tx_descriptor *tx = dev->prep_copy(chan, dma_dest, dma_src, len, flags);

	if (!tx) {
		dma_unmap_single(dev->dev, dma_src, len, DMA_TO_DEVICE);
		dma_unmap_single(dev->dev, dma_dest, len, DMA_FROM_DEVICE);
		return -ENOMEM;
	}
	return submit_copy(chan, tx, len);
}
EXPORT_SYMBOL(dma_async_memcpy_buf_to_buf);

extern "C" dma_cookie_t dma_async_memcpy_buf_to_pg(dma_chan *chan, page *page, unsigned int offset, void *kdata,
						   size_t len)
{
	dma_device *dev = chan->device;
	dma_addr_t dma_src = dma_map_single(dev->dev, kdata, len, DMA_TO_DEVICE);
	dma_addr_t dma_dest = dma_map_page(dev->dev, page, offset, len, DMA_FROM_DEVICE);
	// Only the source was mapped with dma_map_single, so only it gets the single-unmap flag; the
	// destination is a page mapping.
	unsigned long flags = DMA_CTRL_ACK | DMA_COMPL_SRC_UNMAP_SINGLE;
	dma_async_tx_descriptor *tx = dev->prep_copy(chan, dma_dest, dma_src, len, flags);

	if (!tx) {
		dma_unmap_single(dev->dev, dma_src, len, DMA_TO_DEVICE);
		dma_unmap_page(dev->dev, dma_dest, len, DMA_FROM_DEVICE);
		return -ENOMEM;
	}
	return submit_copy(chan, tx, len);
}
EXPORT_SYMBOL(dma_async_memcpy_buf_to_pg);

extern "C" dma_cookie_t dma_async_memcpy_pg_to_pg(dma_chan *chan, page *dest_pg, unsigned int dest_off,
						  page *src_pg, unsigned int src_off, size_t len)
{
	dma_device *dev = chan->device;
	dma_addr_t dma_src = dma_map_page(dev->dev, src_pg, src_off, len, DMA_TO_DEVICE);
	dma_addr_t dma_dest = dma_map_page(dev->dev, dest_pg, dest_off, len, DMA_FROM_DEVICE);
	// Both sides are page mappings, so neither single-unmap flag is passed.
	dma_async_tx_descriptor *tx = dev->prep_copy(chan, dma_dest, dma_src, len, DMA_CTRL_ACK);

	if (!tx) {
		dma_unmap_page(dev->dev, dma_src, len, DMA_TO_DEVICE);
		dma_unmap_page(dev->dev, dma_dest, len, DMA_FROM_DEVICE);
		return -ENOMEM;
	}
	return submit_copy(chan, tx, len);
}
EXPORT_SYMBOL(dma_async_memcpy_pg_to_pg);

// Must run before a controller registers, as that needs both the id allocator and the class its
// channel devices belong to.
static int __init dma_bus_init(void)
{
	idr_init(&dma_idr);
	return class_register(&dma_devclass);
}
arch_initcall(dma_bus_init);
