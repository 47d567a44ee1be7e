// The SCI and the fixed events it carries, events to
// user space through /proc/acpi/event, and the firmware tables as files
// under /sys/firmware/acpi/tables.
#include "acpi/acpi_bus.h"
#include "acpi/acpi_gpe.h"
#include "drivers/acpi/aml/aml.h"
#include "drivers/acpi/internal.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/fs.h"
#include "vorix/acpi_event_abi.h"
#include "vorix/genetlink.h"
#include "vorix/notifier.h"
#include "vorix/init.h"
#include "vorix/kobject.h"
#include "vorix/list.h"
#include "vorix/poll.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/sysfs.h"
#include "vorix/uaccess.h"
#include "vorix/wait.h"

#define PREFIX "ACPI: "

// ---- fixed events ----

struct fixed_event {
	acpi_event_handler handler;
	void *context;
	u32 enabled;
};
static fixed_event fixed_events[ACPI_NUM_FIXED_EVENTS];
// Status and enable bits of the PM1 registers.
static const u16 fixed_bits[ACPI_NUM_FIXED_EVENTS] = {1u << 0, 1u << 5, 1u << 8, 1u << 9, 1u << 10};

static acpi_generic_address pm1_status(void)
{
	return fadt_block(acpi_gbl_FADT.xpm1a_event_block, acpi_gbl_FADT.pm1a_event_block);
}

static acpi_generic_address pm1_enable(void)
{
	acpi_generic_address g = pm1_status();
	if (g.address)
		g.address += acpi_gbl_FADT.pm1_event_length / 2;
	return g;
}

static u32 reg_read(acpi_generic_address g)
{
	u32 v = 0;
	if (g.address && g.space_id == ACPI_ADR_SPACE_SYSTEM_IO)
		acpi_os_read_port((unsigned long)g.address, &v, 16);
	return v;
}

static void reg_write(acpi_generic_address g, u32 v)
{
	if (g.address && g.space_id == ACPI_ADR_SPACE_SYSTEM_IO)
		acpi_os_write_port((unsigned long)g.address, v, 16);
}

extern "C" {
acpi_status acpi_enable_event(u32 event, u32)
{
	if (event >= ACPI_NUM_FIXED_EVENTS)
		return AE_BAD_PARAMETER;
	reg_write(pm1_enable(), reg_read(pm1_enable()) | fixed_bits[event]);
	fixed_events[event].enabled = 1;
	return AE_OK;
}

acpi_status acpi_disable_event(u32 event, u32)
{
	if (event >= ACPI_NUM_FIXED_EVENTS)
		return AE_BAD_PARAMETER;
	reg_write(pm1_enable(), reg_read(pm1_enable()) & ~(u32)fixed_bits[event]);
	fixed_events[event].enabled = 0;
	return AE_OK;
}

acpi_status acpi_clear_event(u32 event)
{
	if (event >= ACPI_NUM_FIXED_EVENTS)
		return AE_BAD_PARAMETER;
	reg_write(pm1_status(), fixed_bits[event]);	/* write one to clear */
	return AE_OK;
}

acpi_status acpi_get_event_status(u32 event, u32 *status)
{
	if (event >= ACPI_NUM_FIXED_EVENTS || !status)
		return AE_BAD_PARAMETER;
	u32 s = 0;
	if (reg_read(pm1_enable()) & fixed_bits[event])
		s |= ACPI_EVENT_FLAG_ENABLED;
	if (reg_read(pm1_status()) & fixed_bits[event])
		s |= ACPI_EVENT_FLAG_SET;
	if (fixed_events[event].handler)
		s |= ACPI_EVENT_FLAG_HANDLE;
	*status = s;
	return AE_OK;
}

acpi_status acpi_install_fixed_event_handler(u32 event, acpi_event_handler handler, void *context)
{
	if (event >= ACPI_NUM_FIXED_EVENTS || !handler)
		return AE_BAD_PARAMETER;
	if (fixed_events[event].handler)
		return AE_ALREADY_EXISTS;
	fixed_events[event].handler = handler;
	fixed_events[event].context = context;
	acpi_clear_event(event);
	return acpi_enable_event(event, 0);
}

acpi_status acpi_remove_fixed_event_handler(u32 event, acpi_event_handler handler)
{
	if (event >= ACPI_NUM_FIXED_EVENTS || fixed_events[event].handler != handler)
		return AE_BAD_PARAMETER;
	acpi_disable_event(event, 0);
	fixed_events[event].handler = nullptr;
	return AE_OK;
}
}

static u32 sci_handler(void *)
{
	u32 handled = 0;
	u32 sts = reg_read(pm1_status()), en = reg_read(pm1_enable());
	for (u32 e = 0; e < ACPI_NUM_FIXED_EVENTS; e++) {
		if (!(sts & en & fixed_bits[e]))
			continue;
		acpi_os_fixed_event_count(e);
		acpi_clear_event(e);
		handled = 1;
		if (fixed_events[e].handler)
			fixed_events[e].handler(fixed_events[e].context);
		else
			acpi_disable_event(e, 0);
	}
	return handled | acpi_ev_gpe_detect();
}

extern "C" acpi_status acpi_ev_install_sci(void)
{
	// Nothing pending from before we listened.
	reg_write(pm1_status(), 0xFFFF);
	return acpi_os_install_interrupt_handler(acpi_gbl_FADT.sci_interrupt, sci_handler, nullptr);
}

// ---- /proc/acpi/event ----

struct acpi_event_record {
	list_head node;
	char device_class[20];
	char bus_id[15];
	u32 type;
	u32 data;
};

static LIST_HEAD(acpi_bus_event_list);
static DEFINE_SPINLOCK(acpi_bus_event_lock);
static DECLARE_WAIT_QUEUE_HEAD(acpi_bus_event_queue);
static int event_is_open;

extern "C" int acpi_bus_generate_proc_event4(const char *device_class, const char *bus_id, u8 type, int data)
{
	if (!event_is_open)
		return 0;
	auto *e = (acpi_event_record *)kzalloc(sizeof(acpi_event_record), GFP_ATOMIC);
	if (!e)
		return -ENOMEM;
	strncpy(e->device_class, device_class, sizeof(e->device_class) - 1);
	strncpy(e->bus_id, bus_id, sizeof(e->bus_id) - 1);
	e->type = type;
	e->data = (u32)data;
	unsigned long flags;
	spin_lock_irqsave(&acpi_bus_event_lock, flags);
	list_add_tail(&e->node, &acpi_bus_event_list);
	spin_unlock_irqrestore(&acpi_bus_event_lock, flags);
	wake_up_interruptible(&acpi_bus_event_queue);
	return 0;
}

extern "C" int acpi_bus_generate_proc_event(acpi_device_record *device, u8 type, int data)
{
	if (!device)
		return -EINVAL;
	return acpi_bus_generate_proc_event4(device->pnp.device_class, device->pnp.bus_id, type, data);
}

static acpi_event_record *take_event(void)
{
	unsigned long flags;
	spin_lock_irqsave(&acpi_bus_event_lock, flags);
	acpi_event_record *e = nullptr;
	if (!list_empty(&acpi_bus_event_list)) {
		e = list_first_entry(&acpi_bus_event_list, acpi_event_record, node);
		list_del(&e->node);
	}
	spin_unlock_irqrestore(&acpi_bus_event_lock, flags);
	return e;
}

static int event_open(inode *, file *)
{
	if (__atomic_exchange_n(&event_is_open, 1, __ATOMIC_ACQ_REL))
		return -EBUSY;
	return 0;
}

static int event_release(inode *, file *)
{
	__atomic_store_n(&event_is_open, 0, __ATOMIC_RELEASE);
	return 0;
}

// One event's text is handed out across reads; the next is fetched once
// it is used up. One reader at a time, so one buffer.
static char event_text[80];
static size_t event_text_len, event_text_pos;

static ssize_t event_read(file *filp, char *buf, size_t count, loff_t *)
{
	if (event_text_pos == event_text_len) {
		if ((file_flags_hint(filp) & O_NONBLOCK) && list_empty(&acpi_bus_event_list))
			return -EAGAIN;
		if (wait_event_interruptible(acpi_bus_event_queue, !list_empty(&acpi_bus_event_list)))
			return -ERESTARTSYS;
		acpi_event_record *e = take_event();
		if (!e)
			return -ENODEV;
		int n = snprintf(event_text, sizeof(event_text), "%s %s %08x %08x\n", e->device_class, e->bus_id,
				 e->type, e->data);
		kfree(e);
		event_text_len = n < (int)sizeof(event_text) ? (size_t)n : sizeof(event_text) - 1;
		event_text_pos = 0;
	}
	size_t n = event_text_len - event_text_pos;
	if (n > count)
		n = count;
	if (copy_to_user(buf, event_text + event_text_pos, n))
		return -EFAULT;
	event_text_pos += n;
	return (ssize_t)n;
}

static unsigned int event_poll(file *filp, poll_table *wait)
{
	poll_wait(filp, &acpi_bus_event_queue, wait);
	return list_empty(&acpi_bus_event_list) ? 0 : POLLIN | POLLRDNORM;
}

static const file_operations acpi_system_event_ops = {
	.read = event_read,
	.poll = event_poll,
	.open = event_open,
	.release = event_release,
};

// ---- the netlink family and the in-kernel chain ----

static genl_family acpi_event_genl_family = {
	.id = GENL_ID_GENERATE,
	.name = ACPI_GENL_FAMILY_NAME,
	.version = ACPI_GENL_VERSION,
	.maxattr = ACPI_GENL_ATTR_MAX,
};

static genl_multicast_group acpi_event_mcgrp = {
	.name = ACPI_GENL_MCAST_GROUP_NAME,
};

static u32 acpi_event_seqnum;

extern "C" int acpi_bus_generate_netlink_event(const char *device_class, const char *bus_id, u8 type, int data)
{
	sk_buff *skb = nlmsg_new(GENL_HDRLEN + 8 + sizeof(acpi_genl_event), GFP_ATOMIC);
	if (!skb)
		return -ENOMEM;
	void *hdr = genlmsg_put(skb, 0, acpi_event_seqnum++, &acpi_event_genl_family, 0, ACPI_GENL_CMD_EVENT);
	if (!hdr) {
		nlmsg_free(skb);
		return -ENOMEM;
	}
	acpi_genl_event ev = {};
	strncpy(ev.device_class, device_class, sizeof(ev.device_class) - 1);
	strncpy(ev.bus_id, bus_id, sizeof(ev.bus_id) - 1);
	ev.type = type;
	ev.data = (u32)data;
	if (nla_put(skb, ACPI_GENL_ATTR_EVENT, sizeof(ev), &ev) < 0) {
		nlmsg_free(skb);
		return -EINVAL;
	}
	int r = genlmsg_end(skb, hdr);
	if (r < 0) {
		nlmsg_free(skb);
		return r;
	}
	// Nobody listening is no failure of the sender.
	(void)genlmsg_multicast_allns(skb, 0, acpi_event_mcgrp.id, GFP_ATOMIC);
	return 0;
}

static int acpi_event_genetlink_init(void)
{
	int r = genl_register_family(&acpi_event_genl_family);
	if (r)
		return r;
	r = genl_register_mc_group(&acpi_event_genl_family, &acpi_event_mcgrp);
	if (r)
		(void)genl_unregister_family(&acpi_event_genl_family);
	return r;
}

static BLOCKING_NOTIFIER_HEAD(acpi_chain_head);

// What the chain's listeners receive: an event without its list link.
struct acpi_bus_event {
	char device_class[20];
	char bus_id[15];
	u32 type;
	u32 data;
};

extern "C" {
int register_acpi_notifier(notifier_block *nb) { return blocking_notifier_chain_register(&acpi_chain_head, nb); }

int unregister_acpi_notifier(notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&acpi_chain_head, nb);
}

int acpi_notifier_call_chain(acpi_device_record *dev, u32 type, u32 data)
{
	acpi_bus_event ev = {};
	strncpy(ev.device_class, dev->pnp.device_class, sizeof(ev.device_class) - 1);
	strncpy(ev.bus_id, dev->pnp.bus_id, sizeof(ev.bus_id) - 1);
	ev.type = type;
	ev.data = data;
	return blocking_notifier_call_chain(&acpi_chain_head, 0, &ev) == NOTIFY_BAD ? -EINVAL : 0;
}

int acpi_bus_receive_event(acpi_bus_event *event)
{
	if (!event)
		return -EINVAL;
	if (list_empty(&acpi_bus_event_list) &&
	    wait_event_interruptible(acpi_bus_event_queue, !list_empty(&acpi_bus_event_list)))
		return -ERESTARTSYS;
	acpi_event_record *e = take_event();
	if (!e)
		return -ENODEV;
	memcpy(event->device_class, e->device_class, sizeof(event->device_class));
	memcpy(event->bus_id, e->bus_id, sizeof(event->bus_id));
	event->type = e->type;
	event->data = e->data;
	kfree(e);
	return 0;
}
}

// ---- /sys/firmware/acpi/tables ----

struct table_file_record {
	bin_attribute attr;
	char name[12];	/* signature ("NULL" when blank) and the instance when needed */
	int instance;
	list_head node;
};

static LIST_HEAD(acpi_table_attr_list);
static kobject *tables_kobj, *tables_dynamic_kobj;

static void file_signature(const table_file_record *r, char sig[ACPI_NAME_SIZE])
{
	if (memcmp(r->name, "NULL", ACPI_NAME_SIZE) == 0)
		memset(sig, 0, ACPI_NAME_SIZE);
	else
		memcpy(sig, r->name, ACPI_NAME_SIZE);
}

// The table is fetched anew on each read: the file names a signature and
// an instance, not a mapping.
static ssize_t table_read(kobject *, bin_attribute *attr, char *buf, loff_t off, size_t count)
{
	auto *r = container_of(attr, table_file_record, attr);
	char sig[ACPI_NAME_SIZE];
	file_signature(r, sig);
	acpi_table_header *t = nullptr;
	if (ACPI_FAILURE(acpi_get_table(sig, (u32)r->instance, &t)) || !t)
		return -ENODEV;
	if (off < 0 || (size_t)off >= t->length)
		return 0;
	if (count > t->length - (size_t)off)
		count = t->length - (size_t)off;
	memcpy(buf, (u8 *)t + off, count);
	return (ssize_t)count;
}

static void table_attr_init(table_file_record *r, const acpi_table_header *h)
{
	char sig[ACPI_NAME_SIZE + 1] = {};
	memcpy(sig, h->signature, ACPI_NAME_SIZE);
	bool blank = !sig[0];
	int instance = 1;
	table_file_record *e;
	list_for_each_entry(e, &acpi_table_attr_list, node)
		if (!memcmp(e->name, blank ? "NULL" : sig, ACPI_NAME_SIZE) && e->instance >= instance)
			instance = e->instance + 1;
	r->instance = instance;
	acpi_table_header second;
	bool numbered = instance > 1 || ACPI_SUCCESS(acpi_get_table_header(sig, 2, &second));
	if (numbered)
		snprintf(r->name, sizeof(r->name), "%s%d", blank ? "NULL" : sig, instance);
	else
		snprintf(r->name, sizeof(r->name), "%s", blank ? "NULL" : sig);
	r->attr.attr.name = r->name;
	r->attr.attr.mode = 0400;
	r->attr.size = 0;
	r->attr.read = table_read;
}

static int add_table_file(kobject *dir, const acpi_table_header *h)
{
	auto *r = (table_file_record *)kzalloc(sizeof(table_file_record), GFP_KERNEL);
	if (!r)
		return -ENOMEM;
	table_attr_init(r, h);
	int err = sysfs_create_bin_file(dir, &r->attr);
	if (err) {
		kfree(r);
		return err;
	}
	list_add_tail(&r->node, &acpi_table_attr_list);
	return 0;
}

// Tables AML loads later get their file in "dynamic"; an unload leaves it.
static acpi_status acpi_sysfs_table_handler(u32 event, void *table, void *)
{
	switch (event) {
	case ACPI_TABLE_EVENT_LOAD:
		if (add_table_file(tables_dynamic_kobj, (const acpi_table_header *)table))
			return AE_ERROR;
		return AE_OK;
	case ACPI_TABLE_EVENT_UNLOAD:
		return AE_OK;
	default:
		return AE_BAD_PARAMETER;
	}
}

extern "C" int acpi_tables_sysfs_init(void)
{
	if (!acpi_kobj)
		return -ENOMEM;
	tables_kobj = kobject_create_and_add("tables", acpi_kobj);
	if (!tables_kobj)
		return -ENOMEM;
	tables_dynamic_kobj = kobject_create_and_add("dynamic", tables_kobj);
	if (!tables_dynamic_kobj) {
		kobject_put(tables_kobj);
		return -ENOMEM;
	}
	for (u32 i = 0;; i++) {
		acpi_table_header *t;
		if (ACPI_FAILURE(acpi_get_table_by_index(i, &t)))
			break;
		if (add_table_file(tables_kobj, t))
			return -ENOMEM;
	}
	(void)kobject_uevent(tables_kobj, KOBJ_ADD);
	(void)kobject_uevent(tables_dynamic_kobj, KOBJ_ADD);
	if (ACPI_FAILURE(acpi_install_table_handler(acpi_sysfs_table_handler, nullptr)))
		return -EINVAL;
	return 0;
}

static int __init acpi_event_init(void)
{
	if (acpi_disabled)
		return 0;
	if (acpi_event_genetlink_init())
		printk(KERN_WARNING PREFIX "Failed to create genetlink family for ACPI event\n");
	if (!acpi_root_dir)
		acpi_root_dir = proc_mkdir("acpi", nullptr);
	if (!acpi_root_dir || !proc_create("event", 0400, acpi_root_dir, &acpi_system_event_ops)) {
		printk(KERN_ERR PREFIX "Failed to create the event file\n");
		return -ENODEV;
	}
	if (acpi_button_init())
		printk(KERN_ERR PREFIX "Failed to register the power button driver\n");
	return 0;
}
fs_initcall(acpi_event_init);
