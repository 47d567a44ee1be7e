// The USB monitor: a passive tap on every bus's URB traffic. A bus is
// marked monitored exactly while some reader can see its events, so an
// unwatched bus costs the framework one flag test per URB.
#include "drivers/usb/core/usb.h"
#include "drivers/usb/mon/usb_mon.h"
#include "vorix/atomic.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"
#include "vorix/slab.h"

DEFINE_MUTEX(mon_lock);
static LIST_HEAD(mon_buses);
mon_bus mon_bus0;

static void mon_bus_submit(mon_bus *mbus, urb *u)
{
	unsigned long flags;
	spin_lock_irqsave(&mbus->lock, flags);
	mbus->events++;
	mon_reader *r;
	list_for_each_entry(r, &mbus->readers, link)
		r->on_submit(r->data, u);
	spin_unlock_irqrestore(&mbus->lock, flags);
}

static void mon_bus_submit_error(mon_bus *mbus, urb *u, int error)
{
	unsigned long flags;
	spin_lock_irqsave(&mbus->lock, flags);
	mbus->events++;
	mon_reader *r;
	list_for_each_entry(r, &mbus->readers, link)
		r->on_error(r->data, u, error);
	spin_unlock_irqrestore(&mbus->lock, flags);
}

static void mon_bus_complete(mon_bus *mbus, urb *u, int status)
{
	unsigned long flags;
	spin_lock_irqsave(&mbus->lock, flags);
	mbus->events++;
	mon_reader *r;
	list_for_each_entry(r, &mbus->readers, link)
		r->on_complete(r->data, u, status);
	spin_unlock_irqrestore(&mbus->lock, flags);
}

static void mon_submit(usb_bus *ubus, urb *u)
{
	mon_bus *mbus = ubus->mon_bus;
	if (mbus)
		mon_bus_submit(mbus, u);
	mon_bus_submit(&mon_bus0, u);
}

static void mon_submit_error(usb_bus *ubus, urb *u, int error)
{
	mon_bus *mbus = ubus->mon_bus;
	if (mbus)
		mon_bus_submit_error(mbus, u, error);
	mon_bus_submit_error(&mon_bus0, u, error);
}

static void mon_complete(usb_bus *ubus, urb *u, int status)
{
	mon_bus *mbus = ubus->mon_bus;
	if (mbus)
		mon_bus_complete(mbus, u, status);
	mon_bus_complete(&mon_bus0, u, status);
}

static const usb_mon_operations mon_ops_0 = {
	.urb_submit = mon_submit,
	.urb_submit_error = mon_submit_error,
	.urb_complete = mon_complete,
};

extern "C" void mon_reader_add(mon_bus *mbus, mon_reader *r)
{
	unsigned long flags;
	spin_lock_irqsave(&mbus->lock, flags);
	if (mbus->nreaders == 0) {
		if (mbus == &mon_bus0) {
			mon_bus *m1;
			list_for_each_entry(m1, &mon_buses, link)
				m1->usb_bus->monitored = 1;
		} else {
			mbus->usb_bus->monitored = 1;
		}
	}
	mbus->nreaders++;
	list_add_tail(&r->link, &mbus->readers);
	spin_unlock_irqrestore(&mbus->lock, flags);
	kref_get(&mbus->refcount);
}

extern "C" void mon_bus_drop(kref *r)
{
	mon_bus *mbus = container_of(r, mon_bus, refcount);
	kfree(mbus);
}

static void mon_stop(mon_bus *mbus)
{
	if (mbus == &mon_bus0) {
		mon_bus *m1;
		list_for_each_entry(m1, &mon_buses, link) {
			// Buses with readers of their own stay watched.
			if (m1->nreaders == 0 && m1->usb_bus)
				m1->usb_bus->monitored = 0;
		}
	} else if (mon_bus0.nreaders == 0 && mbus->usb_bus) {
		mbus->usb_bus->monitored = 0;
		smp_mb();
	}
}

extern "C" void mon_reader_del(mon_bus *mbus, mon_reader *r)
{
	unsigned long flags;
	spin_lock_irqsave(&mbus->lock, flags);
	list_del(&r->link);
	--mbus->nreaders;
	if (mbus->nreaders == 0)
		mon_stop(mbus);
	spin_unlock_irqrestore(&mbus->lock, flags);
	kref_put(&mbus->refcount, mon_bus_drop);
}

extern "C" mon_bus *mon_bus_lookup(unsigned int num)
{
	if (num == 0)
		return &mon_bus0;
	mon_bus *mbus;
	list_for_each_entry(mbus, &mon_buses, link)
		if (mbus->usb_bus->busnum == (int)num)
			return mbus;
	return nullptr;
}

static void mon_bus_init(usb_bus *ubus)
{
	auto *mbus = (mon_bus *)kzalloc(sizeof(mon_bus), GFP_KERNEL);
	if (!mbus)
		return;
	kref_init(&mbus->refcount);
	spin_lock_init(&mbus->lock);
	INIT_LIST_HEAD(&mbus->readers);
	mbus->usb_bus = ubus;
	ubus->mon_bus = mbus;
	smp_mb();
	mbus->has_text = mon_text_add(mbus, ubus);
	mbus->has_bin = mon_bin_add(mbus, ubus);
	mutex_lock(&mon_lock);
	list_add_tail(&mbus->link, &mon_buses);
	mutex_unlock(&mon_lock);
}

static void mon_dissolve(mon_bus *mbus, usb_bus *ubus)
{
	if (ubus->monitored) {
		ubus->monitored = 0;
		smp_mb();
	}
	ubus->mon_bus = nullptr;
	mbus->usb_bus = nullptr;
	smp_mb();
}

static void mon_bus_remove(usb_bus *ubus)
{
	mon_bus *mbus = ubus->mon_bus;
	mutex_lock(&mon_lock);
	if (mbus) {
		list_del(&mbus->link);
		if (mbus->has_text)
			mon_text_del(mbus);
		if (mbus->has_bin)
			mon_bin_del(mbus);
		mon_dissolve(mbus, ubus);
		kref_put(&mbus->refcount, mon_bus_drop);
	}
	mutex_unlock(&mon_lock);
}

static int mon_notify(notifier_block *, unsigned long action, void *dev)
{
	switch (action) {
	case USB_BUS_ADD:
		mon_bus_init((usb_bus *)dev);
		mutex_lock(&mon_lock);
		if (mon_bus0.nreaders != 0 && ((usb_bus *)dev)->mon_bus)
			((usb_bus *)dev)->monitored = 1;
		mutex_unlock(&mon_lock);
		break;
	case USB_BUS_REMOVE:
		mon_bus_remove((usb_bus *)dev);
		break;
	}
	return NOTIFY_OK;
}

static notifier_block mon_nb = {.notifier_call = mon_notify, .next = nullptr, .priority = 0};

static int __init mon_init(void)
{
	int rc = mon_text_init();
	if (rc)
		return rc;
	rc = mon_bin_init();
	if (rc) {
		mon_text_exit();
		return rc;
	}
	kref_init(&mon_bus0.refcount);
	spin_lock_init(&mon_bus0.lock);
	INIT_LIST_HEAD(&mon_bus0.readers);
	mon_bus0.has_text = mon_text_add(&mon_bus0, nullptr);
	mon_bus0.has_bin = mon_bin_add(&mon_bus0, nullptr);
	if (usb_mon_register(&mon_ops_0) != 0) {
		printk(KERN_NOTICE "usbmon: unable to register with the core\n");
		if (mon_bus0.has_text)
			mon_text_del(&mon_bus0);
		if (mon_bus0.has_bin)
			mon_bin_del(&mon_bus0);
		mon_bin_exit();
		mon_text_exit();
		return -ENODEV;
	}
	// Under the bus list lock, so that no bus is missed or seen twice.
	mutex_lock(&usb_bus_list_lock);
	usb_bus *ubus;
	list_for_each_entry(ubus, &usb_bus_list, bus_list)
		mon_bus_init(ubus);
	usb_register_notify(&mon_nb);
	mutex_unlock(&usb_bus_list_lock);
	return 0;
}
device_initcall(mon_init);
