// The PnP core: protocols, devices and their identifiers on the "pnp" bus.
#include "drivers/pnp/base.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/slab.h"
#include "vorix/string.h"

extern "C" {
// Registers protocols, builds PnP devices under them and compares identifiers for the bus. A
// protocol must come first, since pnp_alloc_dev takes the new device's parent and name from it.
// Further identifiers, resources and options are then hung on the device before pnp_add_device
// lists it and registers it with the driver model, which can lead straight to a match and probe.
// pnp_lock guards the protocol and device lists and the status changes made in driver.cc.
LIST_HEAD(pnp_protocols);
LIST_HEAD(pnp_global);
DEFINE_SPINLOCK(pnp_lock);
int pnp_debug;

void *pnp_alloc(long size)
{
	void *result = kzalloc(size, GFP_KERNEL);
	if (!result) {
		printk(KERN_ERR "pnp: Out of Memory\n");
		return nullptr;
	}
	return result;
}

// The lowest number no registered protocol holds; pnp_lock held.
static int find_nextnumber_locked(void)
{
	// The list is not sorted by number, so a hit starts the walk again. With 1 then 0 listed, 0
	// hits the second entry, 1 then hits the first, and 2 is returned; a single pass would give 1,
	// which is taken.
	int nodenum = 0;
restart:
	pnp_protocol *p;
	list_for_each_entry(p, &pnp_protocols, protocol_list) {
		if (p->number == nodenum) {
			nodenum++;
			goto restart;
		}
	}
	return nodenum;
}

int pnp_register_protocol(pnp_protocol *protocol)
{
	INIT_LIST_HEAD(&protocol->devices);
	INIT_LIST_HEAD(&protocol->cards);
	spin_lock(&pnp_lock);
	// Choosing the number and joining the list share one hold of the lock, or two registrations
	// could get the same number.
	protocol->number = find_nextnumber_locked();
	list_add_tail(&protocol->protocol_list, &pnp_protocols);
	spin_unlock(&pnp_lock);
	int err = dev_set_name(&protocol->dev, "pnp%d", protocol->number);
	if (err)
		return err;
	return device_register(&protocol->dev);
}
EXPORT_SYMBOL(pnp_register_protocol);

void pnp_unregister_protocol(pnp_protocol *protocol)
{
	spin_lock(&pnp_lock);
	list_del(&protocol->protocol_list);
	spin_unlock(&pnp_lock);
	device_unregister(&protocol->dev);
}
EXPORT_SYMBOL(pnp_unregister_protocol);

static void pnp_free_ids(pnp_dev *dev)
{
	pnp_id *id = dev->id;
	while (id) {
		pnp_id *next = id->next;
		kfree(id);
		id = next;
	}
}

static void pnp_release_device(device *dmdev)
{
	pnp_dev *dev = to_pnp_dev(dmdev);
	pnp_free_ids(dev);
	pnp_free_resources(dev);
	pnp_free_options(dev);
	kfree(dev);
}

pnp_dev *pnp_alloc_dev(pnp_protocol *protocol, int id, const char *pnpid)
{
	auto *dev = (pnp_dev *)pnp_alloc(sizeof(pnp_dev));
	if (!dev)
		return nullptr;
	INIT_LIST_HEAD(&dev->resources);
	INIT_LIST_HEAD(&dev->options);
	INIT_LIST_HEAD(&dev->global_list);
	INIT_LIST_HEAD(&dev->protocol_list);
	INIT_LIST_HEAD(&dev->card_list);
	dev->protocol = protocol;
	dev->number = id;
	dev->dma_mask = 0x00ffffff;
	dev->dev.parent = &dev->protocol->dev;
	dev->dev.bus = &pnp_bus_type;
	dev->dev.dma_mask = &dev->dma_mask;
	dev->dev.coherent_dma_mask = dev->dma_mask;
	dev->dev.release = pnp_release_device;
	if (dev_set_name(&dev->dev, "%02x:%02x", dev->protocol->number, dev->number) ||
	    !pnp_add_id(dev, pnpid)) {
		kfree(dev->dev.kobj.name);
		kfree(dev);
		return nullptr;
	}
	return dev;
}
EXPORT_SYMBOL(pnp_alloc_dev);

int __pnp_add_device(pnp_dev *dev)
{
	pnp_fixup_device(dev);
	// Set before registration, because device_register can probe a driver at once and
	// pnp_device_attach refuses a device that is not ready.
	dev->status = PNP_READY;
	spin_lock(&pnp_lock);
	list_add_tail(&dev->global_list, &pnp_global);
	list_add_tail(&dev->protocol_list, &dev->protocol->devices);
	spin_unlock(&pnp_lock);
	return device_register(&dev->dev);
}

int pnp_add_device(pnp_dev *dev)
{
	if (dev->card)
		return -EINVAL;
	int ret = __pnp_add_device(dev);
	if (ret)
		return ret;
	char buf[128];
	int len = 0;
	buf[0] = '\0';
	for (pnp_id *id = dev->id; id; id = id->next) {
		int n = snprintf(buf + len, sizeof(buf) - len, " %s", id->id);
		if (n < 0)
			break;
		len += n;
		// snprintf returns the length it wanted, not what it stored. A 7-character identifier
		// takes 8 bytes with its space, so the sixteenth brings len to 128 and is cut; going on
		// would pass a size of zero.
		if (len >= (int)sizeof(buf)) {
			len = sizeof(buf) - 1;
			break;
		}
	}
	pnp_dbg(&dev->dev, "%s device, IDs%s (%s)\n", dev->protocol->name, buf, dev->active ? "active" : "disabled");
	return 0;
}
EXPORT_SYMBOL(pnp_add_device);

void __pnp_remove_device(pnp_dev *dev)
{
	spin_lock(&pnp_lock);
	list_del(&dev->global_list);
	list_del(&dev->protocol_list);
	spin_unlock(&pnp_lock);
	device_unregister(&dev->dev);
}

static int hex_upper(int c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }
static int hex_lower(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// Reads seven characters of id. The vendor letters keep their case and the other four are lowered,
// so PNP0C02 is stored as PNP0c02. Appending at the tail keeps the first identifier at the head;
// null means no memory and an unchanged list.
pnp_id *pnp_add_id(pnp_dev *dev, const char *id)
{
	auto *dev_id = (pnp_id *)kzalloc(sizeof(pnp_id), GFP_KERNEL);
	if (!dev_id)
		return nullptr;
	dev_id->id[0] = id[0];
	dev_id->id[1] = id[1];
	dev_id->id[2] = id[2];
	for (int i = 3; i < 7; i++)
		dev_id->id[i] = (char)hex_lower(id[i]);
	dev_id->id[7] = '\0';
	dev_id->next = nullptr;
	pnp_id **ptr = &dev->id;
	while (*ptr)
		ptr = &(*ptr)->next;
	*ptr = dev_id;
	return dev_id;
}

// Characters 4-7 compare without case, and an upper-case 'X' on either
// side matches anything; the vendor letters compare exactly.
static int compare_func(const char *a, const char *b)
{
	for (int i = 3; i < 7; i++)
		if (a[i] != 'X' && b[i] != 'X' && hex_upper(a[i]) != hex_upper(b[i]))
			return 0;
	return 1;
}

// Demands exactly seven characters because the comparisons read fixed positions. ANYDEVS matches a
// device that has at least one identifier.
int compare_pnp_id(pnp_id *pos, const char *id)
{
	if (!pos || !id || strlen(id) != 7)
		return 0;
	if (memcmp(id, "ANYDEVS", 7) == 0)
		return 1;
	for (; pos; pos = pos->next)
		if (memcmp(pos->id, id, 3) == 0 && compare_func(pos->id, id))
			return 1;
	return 0;
}
EXPORT_SYMBOL(compare_pnp_id);

void pnp_eisa_id_to_string(u32 id, char *str)
{
	const u8 *b = (const u8 *)&id;
	// Joins the bytes in memory order: 41 d0 0c 02 give 0x41d00c02, whose top fields 16, 14 and 16
	// become P, N and P, followed by 0c02. str needs room for 8 characters.
	u32 n = (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3];
	static const char hex[] = "0123456789abcdef";
	str[0] = (char)('@' + ((n >> 26) & 0x3f));
	str[1] = (char)('@' + ((n >> 21) & 0x1f));
	str[2] = (char)('@' + ((n >> 16) & 0x1f));
	str[3] = hex[(n >> 12) & 0xf];
	str[4] = hex[(n >> 8) & 0xf];
	str[5] = hex[(n >> 4) & 0xf];
	str[6] = hex[n & 0xf];
	str[7] = '\0';
}

static int pnp_debug_setup(char *) { pnp_debug = 1; return 1; }
__setup("pnp.debug", pnp_debug_setup);

static int __init pnp_init(void)
{
	return bus_register(&pnp_bus_type);
}
subsys_initcall(pnp_init);
}
