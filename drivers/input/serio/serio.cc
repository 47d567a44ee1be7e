// The serio bus: ports registered by controllers meet the protocol
// drivers whose identity tables match them; bytes from a port go to the
// driver bound to it. Everything that may sleep is queued as an event and
// done by kseriod, one event at a time and in the order asked for.
#include "vorix/serio.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/freezer.h"
#include "vorix/init.h"
#include "vorix/kthread.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/sysfs.h"
#include "vorix/wait.h"

extern "C" {

// Ties ports to protocol drivers and passes received bytes on to the bound driver. Requests to
// add, reconnect or rescan a port, or to attach a driver, become events on one list, which kseriod
// takes from the front and carries out under serio_mutex. That mutex also covers unregistration
// and manual rebinding, so the tree of parent and child ports changes in one thread at a time. A
// port's spinlock guards its driver pointer against the interrupt path, and its drv_mutex keeps
// the driver's callbacks from overlapping.
enum serio_event_type {
	SERIO_RESCAN_PORT,
	SERIO_RECONNECT_PORT,
	SERIO_RECONNECT_CHAIN,
	SERIO_REGISTER_PORT,
	SERIO_ATTACH_DRIVER,
};

// The object is a serio_driver for SERIO_ATTACH_DRIVER and a serio for the other types. The owner,
// if set, is a module whose reference the event holds until serio_free_event.
struct serio_event {
	int type;
	void *object;
	module *owner;
	list_head node;
};

// Ports that serio_add_port has handled; one whose registration is still queued is not on it.
static LIST_HEAD(serio_list);
static DEFINE_MUTEX(serio_mutex);	/* every change of topology and binding */

// A port's child and driver, for walks under serio_mutex: each change of
// either is made with serio_mutex held too.
static serio *serio_child(const serio *s) __requires(serio_mutex) __no_lock_analysis { return s->child; }
static serio_driver *serio_drv_topology(const serio *s) __requires(serio_mutex) __no_lock_analysis { return s->drv; }
static LIST_HEAD(serio_event_list);
// Taken with interrupts off and possibly inside a port's lock, since serio_interrupt queues a
// rescan while holding that. Nothing may therefore take a port's lock while holding this one.
static DEFINE_SPINLOCK(serio_event_lock);
static DECLARE_WAIT_QUEUE_HEAD(serio_wait);
static task_struct *serio_task;
static atomic_t serio_no = ATOMIC_INIT(0);

// Does not sleep, so it can be called from interrupt context. Returns 0 both when the event was
// added and when an equal one already stood.
static int serio_queue_event(void *object, module *owner, int type)
{
	unsigned long flags;
	int ret = 0;
	spin_lock_irqsave(&serio_event_lock, flags);

	// A request already standing as the object's newest one is not repeated.
	list_head *pos;
	// The search runs from the newest event back and stops at the object's first. With a rescan
	// queued, a second rescan is dropped; with rescan then reconnect queued, another rescan is
	// added, because it must follow the reconnect.
	for (pos = serio_event_list.prev; pos != &serio_event_list; pos = pos->prev) {
		serio_event *e = list_entry(pos, serio_event, node);
		if (e->object == object) {
			if (e->type == type)
				goto out;
			break;
		}
	}

	{
		// GFP_ATOMIC because a spinlock is held here and interrupts are off.
		serio_event *event = (serio_event *)kmalloc(sizeof(*event), GFP_ATOMIC);
		if (!event) {
			printk(KERN_ERR "serio: Not enough memory to queue event %d\n", type);
			ret = -ENOMEM;
			goto out;
		}
		// Keeps the module loaded until the event has been handled or dropped. The event is not on
		// the list yet, so failure only has to free it.
		if (owner && !try_module_get(owner)) {
			printk(KERN_WARNING "serio: Can't get module reference, dropping event %d\n", type);
			kfree(event);
			ret = -EINVAL;
			goto out;
		}
		event->type = type;
		event->object = object;
		event->owner = owner;
		list_add_tail(&event->node, &serio_event_list);
		wake_up(&serio_wait);
	}
out:
	spin_unlock_irqrestore(&serio_event_lock, flags);
	return ret;
}

static void serio_free_event(serio_event *event)
{
	module_put(event->owner);
	kfree(event);
}

// Unlinks the oldest event and hands it to the caller, who must release it with serio_free_event;
// null if the list is empty.
static serio_event *serio_get_event(void)
{
	serio_event *event = nullptr;
	unsigned long flags;
	spin_lock_irqsave(&serio_event_lock, flags);
	if (!list_empty(&serio_event_list)) {
		event = list_entry(serio_event_list.next, serio_event, node);
		list_del_init(&event->node);
	}
	spin_unlock_irqrestore(&serio_event_lock, flags);
	return event;
}

// Drops later copies of the same request, up to the object's next request
// of another kind, which must still run after it.
static void serio_remove_duplicate_events(serio_event *event)
{
	unsigned long flags;
	spin_lock_irqsave(&serio_event_lock, flags);
	list_head *pos, *next;
	list_for_each_safe(pos, next, &serio_event_list) {
		serio_event *e = list_entry(pos, serio_event, node);
		if (e->object != event->object)
			continue;
		// After a rescan of port 1, the list "1 rescan, 2 rescan, 1 reconnect, 1 rescan" loses its
		// first entry, skips port 2 and stops at the reconnect, so the last rescan still runs.
		if (e->type != event->type)
			break;
		list_del_init(&e->node);
		serio_free_event(e);
	}
	spin_unlock_irqrestore(&serio_event_lock, flags);
}

// Needed before a port or driver goes away: an event left behind would hand kseriod a dangling
// pointer. Unlike the duplicate removal, it drops events of every type.
static void serio_remove_pending_events(void *object)
{
	unsigned long flags;
	spin_lock_irqsave(&serio_event_lock, flags);
	list_head *pos, *next;
	list_for_each_safe(pos, next, &serio_event_list) {
		serio_event *e = list_entry(pos, serio_event, node);
		if (e->object == object) {
			list_del_init(&e->node);
			serio_free_event(e);
		}
	}
	spin_unlock_irqrestore(&serio_event_lock, flags);
}

// The child of this port whose registration has not been carried out yet.
static serio *serio_get_pending_child(serio *parent)
{
	// Takes no reference on the child. The caller holds serio_mutex, without which kseriod cannot
	// take an event, so the registration stays queued until the caller removes it.
	serio *child = nullptr;
	unsigned long flags;
	spin_lock_irqsave(&serio_event_lock, flags);
	list_head *pos;
	list_for_each(pos, &serio_event_list) {
		serio_event *e = list_entry(pos, serio_event, node);
		if (e->type == SERIO_REGISTER_PORT && ((serio *)e->object)->parent == parent) {
			child = (serio *)e->object;
			break;
		}
	}
	spin_unlock_irqrestore(&serio_event_lock, flags);
	return child;
}

// ---- Binding ----

static int serio_connect_driver(serio *serio, serio_driver *drv)
{
	// Held around connect, reconnect, disconnect and cleanup, so that a driver sees one of them at
	// a time for a given port.
	mutex_lock(&serio->drv_mutex);
	int ret = drv->connect(serio, drv);
	mutex_unlock(&serio->drv_mutex);
	return ret;
}

static int serio_reconnect_driver(serio *serio)
{
	// Stays -1 when no driver is bound or the driver has no reconnect callback.
	// serio_reconnect_port treats that like a failed reconnect and looks for a driver afresh.
	int ret = -1;
	mutex_lock(&serio->drv_mutex);
	serio_driver *drv = serio_bound_drv(serio);
	if (drv && drv->reconnect)
		ret = drv->reconnect(serio);
	mutex_unlock(&serio->drv_mutex);
	return ret;
}

static void serio_disconnect_driver(serio *serio)
{
	mutex_lock(&serio->drv_mutex);
	if (serio_driver *drv = serio_bound_drv(serio))
		drv->disconnect(serio);
	mutex_unlock(&serio->drv_mutex);
}

static void serio_find_driver(serio *serio)
{
	// Finding no matching driver is not an error; only a negative result is reported, and the port
	// then simply stays unbound.
	int error = device_attach(&serio->dev);
	if (error < 0)
		printk(KERN_WARNING "serio: device_attach() failed for %s (%s), error: %d\n", serio->phys,
		       serio->name, error);
}

static ssize_t serio_show_id_type(device *dev, device_attribute *, char *buf)
{
	return sprintf(buf, "%02x\n", to_serio_port(dev)->id.type);
}
static ssize_t serio_show_id_proto(device *dev, device_attribute *, char *buf)
{
	return sprintf(buf, "%02x\n", to_serio_port(dev)->id.proto);
}
static ssize_t serio_show_id_id(device *dev, device_attribute *, char *buf)
{
	return sprintf(buf, "%02x\n", to_serio_port(dev)->id.id);
}
static ssize_t serio_show_id_extra(device *dev, device_attribute *, char *buf)
{
	return sprintf(buf, "%02x\n", to_serio_port(dev)->id.extra);
}

static DEVICE_ATTR(type, 0444, serio_show_id_type, nullptr);
static DEVICE_ATTR(proto, 0444, serio_show_id_proto, nullptr);
static DEVICE_ATTR(id, 0444, serio_show_id_id, nullptr);
static DEVICE_ATTR(extra, 0444, serio_show_id_extra, nullptr);

static attribute *serio_device_id_attrs[] = {
	&dev_attr_type.attr,
	&dev_attr_proto.attr,
	&dev_attr_id.attr,
	&dev_attr_extra.attr,
	nullptr,
};

// The group's name becomes a directory, so the files appear as id/type, id/proto, id/id and
// id/extra below the port.
static const attribute_group serio_id_attr_group = {
	.name = "id",
	.attrs = serio_device_id_attrs,
};

static void serio_add_port(serio *serio)
{
	if (serio->parent) {
		struct serio *parent = serio->parent;
		unsigned long flags;
		// The child pointer changes under serio_mutex and the parent's lock together, so holding
		// either one is enough to read it.
		spin_lock_irqsave(&parent->lock, flags);
		parent->child = serio;
		spin_unlock_irqrestore(&parent->lock, flags);
	}
	list_add_tail(&serio->node, &serio_list);
	if (serio->start)
		(void)serio->start(serio);
	// Adding the device may bind a driver at once, so the port is linked to its parent and started
	// beforehand.
	int error = device_add(&serio->dev);
	if (error) {
		printk(KERN_ERR "serio: device_add() failed for %s (%s), error: %d\n", serio->phys, serio->name,
		       error);
		return;
	}
	// Until this is set, serio_interrupt ignores bytes that arrive with no driver bound.
	// serio_destroy_port also uses it to tell whether there is a device to delete.
	serio->registered = true;
	// A failure here costs only the id files; the port stays registered.
	error = sysfs_create_group(&serio->dev.kobj, &serio_id_attr_group);
	if (error)
		printk(KERN_ERR "serio: sysfs_create_group() failed for %s (%s), error: %d\n", serio->phys,
		       serio->name, error);
}

static void serio_destroy_port(serio *serio)
{
	// A child whose registration is still queued is never added.
	struct serio *child;
	while ((child = serio_get_pending_child(serio)) != nullptr) {
		// The event goes first because it points at the child; the put then drops the child's
		// initial reference, and serio_release_port frees it once no other is left.
		serio_remove_pending_events(child);
		put_device(&child->dev);
	}

	if (serio->stop)
		serio->stop(serio);

	if (serio->parent) {
		struct serio *parent = serio->parent;
		unsigned long flags;
		spin_lock_irqsave(&parent->lock, flags);
		parent->child = nullptr;
		spin_unlock_irqrestore(&parent->lock, flags);
		serio->parent = nullptr;
	}

	// Skipped for a port whose device_add failed or never ran.
	if (serio->registered) {
		sysfs_remove_group(&serio->dev.kobj, &serio_id_attr_group);
		device_del(&serio->dev);
		serio->registered = false;
	}

	// Also valid for a port that was never listed, since __serio_register_port made its node an
	// empty list.
	list_del_init(&serio->node);
	serio_remove_pending_events(serio);
	// Drops the reference from device_initialize. The port may be freed here, so this has to be
	// the last step.
	put_device(&serio->dev);
}

// Children are unbound and destroyed from the deepest one up; the port
// itself stays, without its driver.
static void serio_disconnect_port(serio *serio) __requires(serio_mutex)
{
	if (serio_child(serio)) {
		// With ports A, B and C chained in that order, C is released and destroyed first, then B,
		// and A only loses its driver.
		struct serio *s = serio;
		while (serio_child(s))
			s = serio_child(s);
		do {
			// Read before the destruction, which clears s->parent and may free s.
			struct serio *parent = s->parent;
			device_release_driver(&s->dev);
			serio_destroy_port(s);
			s = parent;
		} while (s != serio);
	}
	device_release_driver(&serio->dev);
}

// Returns the reconnect error even if another driver is found afterwards. By then the old children
// are destroyed, so serio_reconnect_chain has nothing further down to reconnect and stops.
static int serio_reconnect_port(serio *serio) __requires(serio_mutex)
{
	int error = serio_reconnect_driver(serio);
	if (error) {
		serio_disconnect_port(serio);
		serio_find_driver(serio);
	}
	return error;
}

static void serio_reconnect_chain(serio *serio) __requires(serio_mutex)
{
	do {
		if (serio_reconnect_port(serio))
			break;
		serio = serio_child(serio);
	} while (serio);
}

static void serio_attach_driver(serio_driver *drv)
{
	int error = driver_attach(&drv->driver);
	if (error)
		printk(KERN_WARNING "serio: driver_attach() failed for %s with error %d\n", drv->driver.name,
		       error);
}

static void serio_handle_event(void)
{
	// Taken before the event is fetched: otherwise a port or driver could be unregistered between
	// leaving the list and being used here, where serio_remove_pending_events no longer finds it.
	mutex_lock(&serio_mutex);
	serio_event *event = serio_get_event();
	if (event) {
		switch (event->type) {
		case SERIO_REGISTER_PORT:
			serio_add_port((serio *)event->object);
			break;
		case SERIO_RECONNECT_PORT:
			(void)serio_reconnect_port((serio *)event->object);
			break;
		case SERIO_RESCAN_PORT:
			serio_disconnect_port((serio *)event->object);
			serio_find_driver((serio *)event->object);
			break;
		case SERIO_RECONNECT_CHAIN:
			serio_reconnect_chain((serio *)event->object);
			break;
		case SERIO_ATTACH_DRIVER:
			serio_attach_driver((serio_driver *)event->object);
			break;
		}
		// Has to come before the event is freed, as its object and type are what the later entries
		// are compared with.
		serio_remove_duplicate_events(event);
		serio_free_event(event);
	}
	mutex_unlock(&serio_mutex);
}

static bool serio_events_pending(void)
{
	unsigned long flags;
	spin_lock_irqsave(&serio_event_lock, flags);
	bool pending = !list_empty(&serio_event_list);
	spin_unlock_irqrestore(&serio_event_lock, flags);
	return pending;
}

static int serio_thread(void *)
{
	set_freezable();
	do {
		// Handles one event per round. While more are queued the wait condition is already true,
		// so the loop goes on without sleeping.
		serio_handle_event();
		// A freeze request wakes the thread without a signal: it must end the wait.
		(void)wait_event_interruptible(serio_wait,
					       kthread_should_stop() || serio_events_pending() || freezing(current));
		(void)try_to_freeze();
	} while (!kthread_should_stop());
	printk(KERN_DEBUG "serio: kseriod exiting\n");
	return 0;
}

// ---- Port attributes ----

// The written bytes, all of them, against the keyword with its NUL: the
// keyword itself or a leading part of it, and nothing after.
static bool serio_keyword(const char *buf, size_t count, const char *kw)
{
	// For "none", the four bytes alone or with the NUL are accepted, and so is "no"; "none" plus a
	// newline is not. Since short forms count, the order of tests matters: "re" means reconnect,
	// and "res" is the shortest form of rescan.
	return count && count <= strlen(kw) + 1 && !memcmp(buf, kw, count);
}

static ssize_t serio_show_description(device *dev, device_attribute *, char *buf)
{
	return sprintf(buf, "%s\n", to_serio_port(dev)->name);
}

static ssize_t serio_show_modalias(device *dev, device_attribute *, char *buf)
{
	serio *s = to_serio_port(dev);
	return sprintf(buf, "serio:ty%02Xpr%02Xid%02Xex%02X\n", s->id.type, s->id.proto, s->id.id, s->id.extra);
}


static bool serio_match_port(const serio_device_id *ids, serio *serio)
{
	// The table ends at the first entry with both type and proto zero, whatever its other fields
	// hold. Every field must equal the port's or be SERIO_ANY, and the first entry that fits
	// decides.
	for (; ids->type || ids->proto; ids++)
		if ((ids->type == SERIO_ANY || ids->type == serio->id.type) &&
		    (ids->proto == SERIO_ANY || ids->proto == serio->id.proto) &&
		    (ids->extra == SERIO_ANY || ids->extra == serio->id.extra) &&
		    (ids->id == SERIO_ANY || ids->id == serio->id.id))
			return true;
	return false;
}

static int serio_rebind_to(serio *serio, device_driver *drv) __requires(serio_mutex)
{
	serio_driver *sdrv = to_serio_driver(drv);
	// Comes first, so the port has already lost its old driver and its children if a later step
	// fails.
	serio_disconnect_port(serio);
	if (!serio_match_port(sdrv->id_table, serio))
		return 0;
	// Set by hand because this path calls connect directly and does not go through
	// serio_bus_match; the manual bind flags therefore do not stop it.
	serio->dev.driver = drv;
	if (serio_connect_driver(serio, sdrv)) {
		serio->dev.driver = nullptr;
		return -ENODEV;
	}
	int error = device_bind_driver(&serio->dev);
	if (error) {
		printk(KERN_WARNING "serio: device_bind_driver() failed for %s (%s) and %s, error: %d\n",
		       serio->phys, serio->name, sdrv->description, error);
		// The driver is already connected at this point, so it has to be disconnected before the
		// pointer is cleared.
		serio_disconnect_driver(serio);
		serio->dev.driver = nullptr;
		return error;
	}
	return 0;
}

static ssize_t serio_rebind_driver(device *dev, device_attribute *, const char *buf, size_t count)
{
	serio *serio = to_serio_port(dev);
	int error = mutex_lock_interruptible(&serio_mutex);
	if (error)
		return error;

	ssize_t ret = (ssize_t)count;
	// Keywords are tried before driver names, so a driver whose name is a leading part of a
	// keyword cannot be chosen here.
	if (serio_keyword(buf, count, "none")) {
		serio_disconnect_port(serio);
	} else if (serio_keyword(buf, count, "reconnect")) {
		serio_reconnect_chain(serio);
	} else if (serio_keyword(buf, count, "rescan")) {
		serio_disconnect_port(serio);
		serio_find_driver(serio);
	} else {
		char name[64];
		// Leaves room for the NUL: a write of 63 bytes is kept whole, one of 64 or more is cut to
		// 63.
		size_t n = count < sizeof(name) ? count : sizeof(name) - 1;
		memcpy(name, buf, n);
		name[n] = '\0';
		device_driver *drv = driver_find(name, &serio_bus);
		if (!drv) {
			ret = -EINVAL;
		} else {
			error = serio_rebind_to(serio, drv);
			if (error)
				ret = error;
			// Gives back the reference that driver_find took.
			put_driver(drv);
		}
	}
	mutex_unlock(&serio_mutex);
	return ret;
}

static ssize_t serio_show_bind_mode(device *dev, device_attribute *, char *buf)
{
	return sprintf(buf, "%s\n", to_serio_port(dev)->manual_bind ? "manual" : "auto");
}

// Affects later matching only; a driver that is already bound stays bound.
static ssize_t serio_set_bind_mode(device *dev, device_attribute *, const char *buf, size_t count)
{
	serio *serio = to_serio_port(dev);
	if (serio_keyword(buf, count, "manual"))
		serio->manual_bind = true;
	else if (serio_keyword(buf, count, "auto"))
		serio->manual_bind = false;
	else
		return -EINVAL;
	return (ssize_t)count;
}

static device_attribute serio_device_attrs[] = {
	__ATTR(description, 0444, serio_show_description, nullptr),
	__ATTR(modalias, 0444, serio_show_modalias, nullptr),
	__ATTR(drvctl, 0200, nullptr, serio_rebind_driver),
	__ATTR(bind_mode, 0644, serio_show_bind_mode, serio_set_bind_mode),
	__ATTR_NULL,
};

// Runs when the last reference is dropped. A port must therefore come from kmalloc, and its
// creator must not free it after registering it.
static void serio_release_port(device *dev)
{
	kfree(to_serio_port(dev));
}

// Only prepares the port and queues the rest, so the port may not be on the bus yet on return. All
// fields are set before queueing because kseriod may act on the event at once.
void __serio_register_port(serio *serio, module *owner)
{
	INIT_LIST_HEAD(&serio->node);
	spin_lock_init(&serio->lock);
	mutex_init(&serio->drv_mutex);
	device_initialize(&serio->dev);
	(void)dev_set_name(&serio->dev, "serio%ld", (long)atomic_inc_return(&serio_no) - 1);
	serio->dev.bus = &serio_bus;
	serio->dev.release = serio_release_port;
	// The caller must have set the parent beforehand. A port without one has depth 0, its child 1,
	// and so on.
	if (serio->parent) {
		serio->dev.parent = &serio->parent->dev;
		serio->depth = serio->parent->depth + 1;
	} else {
		serio->depth = 0;
	}
	(void)serio_queue_event(serio, owner, SERIO_REGISTER_PORT);
}

// Takes serio_mutex, so it must not be called from a callback that already runs under it, such as
// connect called by kseriod. The caller must not use the port afterwards, as it may be freed.
void serio_unregister_port(serio *serio)
{
	mutex_lock(&serio_mutex);
	serio_disconnect_port(serio);
	serio_destroy_port(serio);
	mutex_unlock(&serio_mutex);
}

// Removes the child along with everything below it, while the port itself keeps its driver.
void serio_unregister_child_port(serio *serio)
{
	mutex_lock(&serio_mutex);
	if (struct serio *child = serio_child(serio)) {
		serio_disconnect_port(child);
		serio_destroy_port(child);
	}
	mutex_unlock(&serio_mutex);
}

// Only queues the request, so it may be called from an interrupt handler; the reconnect has not
// happened yet on return.
void serio_reconnect(serio *serio)
{
	(void)serio_queue_event(serio, nullptr, SERIO_RECONNECT_CHAIN);
}

void serio_rescan(serio *serio)
{
	(void)serio_queue_event(serio, nullptr, SERIO_RESCAN_PORT);
}

// ---- Drivers ----

static ssize_t serio_driver_show_description(device_driver *drv, char *buf)
{
	serio_driver *sdrv = to_serio_driver(drv);
	return sprintf(buf, "%s\n", sdrv->description ? sdrv->description : "(none)");
}

static ssize_t serio_driver_show_bind_mode(device_driver *drv, char *buf)
{
	return sprintf(buf, "%s\n", to_serio_driver(drv)->manual_bind ? "manual" : "auto");
}

static ssize_t serio_driver_set_bind_mode(device_driver *drv, const char *buf, size_t count)
{
	serio_driver *sdrv = to_serio_driver(drv);
	if (serio_keyword(buf, count, "manual"))
		sdrv->manual_bind = true;
	else if (serio_keyword(buf, count, "auto"))
		sdrv->manual_bind = false;
	else
		return -EINVAL;
	return (ssize_t)count;
}

static driver_attribute serio_driver_attrs[] = {
	__ATTR(description, 0444, serio_driver_show_description, nullptr),
	__ATTR(bind_mode, 0644, serio_driver_show_bind_mode, serio_driver_set_bind_mode),
	__ATTR_NULL,
};

int __serio_register_driver(serio_driver *drv, module *owner, const char *mod_name)
{
	// Remembers the driver's own setting, since the flag is forced on during registration to make
	// serio_bus_match refuse every port.
	bool manual_bind = drv->manual_bind;
	drv->driver.bus = &serio_bus;
	drv->driver.owner = owner;
	drv->driver.mod_name = mod_name;

	// The registration itself binds nothing; kseriod does it in order.
	drv->manual_bind = true;
	int error = driver_register(&drv->driver);
	if (error) {
		printk(KERN_ERR "serio: driver_register() failed for %s, error: %d\n", drv->driver.name, error);
		return error;
	}
	if (!manual_bind) {
		// Cleared before the event is queued: kseriod may run it immediately, and serio_bus_match
		// would still refuse the driver.
		drv->manual_bind = false;
		error = serio_queue_event(drv, nullptr, SERIO_ATTACH_DRIVER);
		if (error) {
			driver_unregister(&drv->driver);
			return error;
		}
	}
	return 0;
}

void serio_unregister_driver(serio_driver *drv)
{
	mutex_lock(&serio_mutex);
	// Keeps serio_find_driver from choosing this driver again below. Each restart thus finds one
	// port fewer bound to it, and the loop ends.
	drv->manual_bind = true;
	serio_remove_pending_events(drv);
start_over:
	list_head *pos;
	list_for_each(pos, &serio_list) {
		serio *s = list_entry(pos, serio, node);
		if (serio_drv_topology(s) == drv) {
			serio_disconnect_port(s);
			serio_find_driver(s);
			// The walk may have destroyed ports: start again.
			goto start_over;
		}
	}
	driver_unregister(&drv->driver);
	mutex_unlock(&serio_mutex);
}

int serio_open(serio *serio, serio_driver *drv)
{
	unsigned long flags;
	spin_lock_irqsave(&serio->lock, flags);
	// Set before the port's open callback, so that bytes arriving while it runs already reach the
	// driver. If opening fails the pointer is cleared again, and the result is -1 whatever the
	// callback returned.
	serio->drv = drv;
	spin_unlock_irqrestore(&serio->lock, flags);
	if (serio->open && serio->open(serio)) {
		spin_lock_irqsave(&serio->lock, flags);
		serio->drv = nullptr;
		spin_unlock_irqrestore(&serio->lock, flags);
		return -1;
	}
	return 0;
}

void serio_close(serio *serio)
{
	// Closed before the driver pointer is cleared, so bytes that arrive during the close still go
	// to the driver.
	if (serio->close)
		serio->close(serio);
	unsigned long flags;
	spin_lock_irqsave(&serio->lock, flags);
	serio->drv = nullptr;
	spin_unlock_irqrestore(&serio->lock, flags);
}

int serio_interrupt(serio *serio, unsigned char data, unsigned dfl)
{
	unsigned long flags;
	int ret = 0;
	spin_lock_irqsave(&serio->lock, flags);
	// The lock is held through the driver's handler, so serio_close cannot clear the pointer under
	// it. The handler must not sleep or take this lock. With no driver, a byte with nonzero flags
	// is dropped and 0 returned.
	if (serio->drv) {
		ret = serio->drv->interrupt(serio, data, dfl);
	} else if (!dfl && serio->registered) {
		// Something answered on a port nobody serves: look again.
		serio_rescan(serio);
		ret = 1;
	}
	spin_unlock_irqrestore(&serio->lock, flags);
	return ret;
}

// ---- The bus ----

static int serio_bus_match(device *dev, device_driver *drv)
{
	serio *serio = to_serio_port(dev);
	serio_driver *sdrv = to_serio_driver(drv);
	// Either side can opt out of automatic binding; a write to drvctl can still bind the pair.
	if (serio->manual_bind || sdrv->manual_bind)
		return 0;
	return serio_match_port(sdrv->id_table, serio);
}

static int serio_driver_probe(device *dev)
{
	serio *serio = to_serio_port(dev);
	return serio_connect_driver(serio, to_serio_driver(dev->driver));
}

static int serio_driver_remove(device *dev)
{
	serio_disconnect_driver(to_serio_port(dev));
	return 0;
}

// Lets the driver quiet its device for suspend or shutdown without unbinding it; the callback is
// optional.
static void serio_cleanup(serio *serio)
{
	mutex_lock(&serio->drv_mutex);
	serio_driver *drv = serio_bound_drv(serio);
	if (drv && drv->cleanup)
		drv->cleanup(serio);
	mutex_unlock(&serio->drv_mutex);
}

static void serio_shutdown(device *dev)
{
	serio_cleanup(to_serio_port(dev));
}

static int serio_uevent(device *dev, kobj_uevent_env *env)
{
	if (!dev)
		return -ENODEV;
	serio *s = to_serio_port(dev);
	int error;
	// Stops at the first variable that cannot be added and returns its error. MODALIAS has the
	// same form as the modalias attribute: type 2, proto 0x0a, id 0 and extra 0xff give
	// "serio:ty02pr0Aid00exFF".
	if ((error = add_uevent_var(env, "SERIO_TYPE=%02x", s->id.type)) ||
	    (error = add_uevent_var(env, "SERIO_PROTO=%02x", s->id.proto)) ||
	    (error = add_uevent_var(env, "SERIO_ID=%02x", s->id.id)) ||
	    (error = add_uevent_var(env, "SERIO_EXTRA=%02x", s->id.extra)) ||
	    (error = add_uevent_var(env, "MODALIAS=serio:ty%02Xpr%02Xid%02Xex%02X", s->id.type, s->id.proto,
				    s->id.id, s->id.extra)))
		return error;
	return 0;
}

static int serio_suspend(device *dev)
{
	serio_cleanup(to_serio_port(dev));
	return 0;
}

// Only queues the work, so resuming does not wait for the device. Each port on the bus gets its
// own call, hence a single-port reconnect instead of a chain.
static int serio_resume(device *dev)
{
	(void)serio_queue_event(to_serio_port(dev), nullptr, SERIO_RECONNECT_PORT);
	return 0;
}

static const dev_pm_ops serio_pm_ops = {
	.suspend = serio_suspend,
	.resume = serio_resume,
	.poweroff = serio_suspend,
	.restore = serio_resume,
};

bus_type serio_bus = {
	.name = "serio",
	.dev_attrs = serio_device_attrs,
	.drv_attrs = serio_driver_attrs,
	.match = serio_bus_match,
	.uevent = serio_uevent,
	.probe = serio_driver_probe,
	.remove = serio_driver_remove,
	.shutdown = serio_shutdown,
	.pm = &serio_pm_ops,
};

static int __init serio_init(void)
{
	// The bus comes before the thread, whose events add devices and attach drivers to it; if the
	// thread cannot start, the bus is taken down again.
	int error = bus_register(&serio_bus);
	if (error) {
		printk(KERN_ERR "serio: failed to register serio bus, error: %d\n", error);
		return error;
	}
	serio_task = kthread_run(serio_thread, nullptr, "kseriod");
	if (IS_ERR(serio_task)) {
		bus_unregister(&serio_bus);
		error = (int)PTR_ERR(serio_task);
		printk(KERN_ERR "serio: Failed to start kseriod, error: %d\n", error);
		return error;
	}
	return 0;
}
// Runs ahead of the device-level initcalls, so the bus exists before built-in drivers at that
// level register with it.
subsys_initcall(serio_init);

} // extern "C"
