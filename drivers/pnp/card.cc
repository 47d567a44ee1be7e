// PnP cards: one piece of hardware holding several devices, claimed as a
// whole by a card driver through the devices it requests.
#include "drivers/pnp/base.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/slab.h"
#include "vorix/string.h"

extern "C" {
LIST_HEAD(pnp_cards);
LIST_HEAD(pnp_card_drivers);
}

// Returns the first table entry whose card id matches and whose listed device ids are each found
// on the card. An empty id ends both the table and the device list. Each device search starts from
// the front, so one device can satisfy two entries.
static const pnp_card_device_id *match_card(pnp_card_driver *drv, pnp_card *card)
{
	for (const pnp_card_device_id *drv_id = drv->id_table; drv_id && *drv_id->id; drv_id++) {
		if (!compare_pnp_id(card->id, drv_id->id))
			continue;
		bool all = true;
		for (int i = 0; i < PNP_MAX_DEVICES && *drv_id->devs[i].id; i++) {
			bool found = false;
			pnp_dev *dev;
			list_for_each_entry(dev, &card->devices, card_list)
				if (compare_pnp_id(dev->id, drv_id->devs[i].id)) {
					found = true;
					break;
				}
			if (!found) {
				all = false;
				break;
			}
		}
		if (all)
			return drv_id;
	}
	return nullptr;
}

static void card_remove(pnp_dev *dev) { dev->card_link = nullptr; }

// The remove handler installed while a driver is idle: the first device to be unbound takes the
// whole card down. The driver's remove runs while the link is still valid, and only then is the
// link freed. Switching to card_remove keeps later unbinds from freeing it again, as that handler
// only clears the pointer.
static void card_remove_first(pnp_dev *dev)
{
	pnp_card_driver *drv = container_of(dev->driver, pnp_card_driver, link);
	if (!dev->card || !drv)
		return;
	if (drv->remove)
		drv->remove(dev->card_link);
	drv->link.remove = &card_remove;
	kfree(dev->card_link);
	card_remove(dev);
}

// Returns 1 if the driver took the card, 0 otherwise, including when memory runs out. The link is
// allocated before the probe because the driver passes it to pnp_request_card_device to get its
// devices.
static int card_probe(pnp_card *card, pnp_card_driver *drv)
{
	if (!drv->probe)
		return 0;
	const pnp_card_device_id *id = match_card(drv, card);
	if (!id)
		return 0;
	auto *clink = (pnp_card_link *)pnp_alloc(sizeof(pnp_card_link));
	if (!clink)
		return 0;
	clink->card = card;
	clink->driver = drv;
	clink->pm_state = 0;
	if (drv->probe(clink, id) >= 0)
		return 1;
	pnp_dev *dev;
	// A failed probe may have bound some devices already. They are released before the link they
	// point to is freed; devices held through other links are left alone.
	list_for_each_entry(dev, &card->devices, card_list)
		if (dev->card_link == clink)
			pnp_release_card_device(dev);
	kfree(clink);
	return 0;
}

static ssize_t pnp_show_card_name(device *dmdev, device_attribute *, char *buf)
{
	return sprintf(buf, "%s\n", to_pnp_card(dmdev)->name);
}
static ssize_t pnp_show_card_ids(device *dmdev, device_attribute *, char *buf)
{
	char *str = buf;
	for (pnp_id *pos = to_pnp_card(dmdev)->id; pos; pos = pos->next)
		str += sprintf(str, "%s\n", pos->id);
	return str - buf;
}
static device_attribute dev_attr_name = __ATTR(name, 0444, pnp_show_card_name, nullptr);
static device_attribute dev_attr_card_id = __ATTR(card_id, 0444, pnp_show_card_ids, nullptr);

static pnp_id *pnp_add_card_id(pnp_card *card, const char *id)
{
	auto *dev_id = (pnp_id *)kzalloc(sizeof(pnp_id), GFP_KERNEL);
	if (!dev_id)
		return nullptr;
	// The three letters are kept and the hex digits lowered, so "PNP0A03" is stored as "PNP0a03".
	// The caller must supply seven characters; the zeroed allocation ends the string.
	memcpy(dev_id->id, id, 3);
	for (int i = 3; i < 7; i++)
		dev_id->id[i] = (id[i] >= 'A' && id[i] <= 'Z') ? id[i] - 'A' + 'a' : id[i];
	pnp_id **ptr = &card->id;
	while (*ptr)
		ptr = &(*ptr)->next;
	*ptr = dev_id;
	return dev_id;
}

// Runs on the last reference to the card's device, and frees the id list before the card that
// holds its head.
static void pnp_release_card(device *dmdev)
{
	pnp_card *card = to_pnp_card(dmdev);
	pnp_id *id = card->id;
	while (id) {
		pnp_id *next = id->next;
		kfree(id);
		id = next;
	}
	kfree(card);
}

extern "C" {

pnp_card *pnp_alloc_card(pnp_protocol *protocol, int id, const char *pnpid)
{
	auto *card = (pnp_card *)kzalloc(sizeof(pnp_card), GFP_KERNEL);
	if (!card)
		return nullptr;
	INIT_LIST_HEAD(&card->devices);
	INIT_LIST_HEAD(&card->global_list);
	INIT_LIST_HEAD(&card->protocol_list);
	card->protocol = protocol;
	card->number = id;
	card->dev.parent = &card->protocol->dev;
	// A 24-bit mask limits DMA to the first 16 MB.
	card->dev.coherent_dma_mask = 0x00ffffff;
	card->dev.dma_mask = &card->dev.coherent_dma_mask;
	card->dev.release = pnp_release_card;
	if (dev_set_name(&card->dev, "%02x:%02x", card->protocol->number, card->number) ||
	    !pnp_add_card_id(card, pnpid)) {
		// The device is not registered yet, so its release will not run; the name and the card are
		// freed by hand.
		kfree(card->dev.kobj.name);
		kfree(card);
		return nullptr;
	}
	return card;
}

int pnp_add_card(pnp_card *card)
{
	int error = device_register(&card->dev);
	if (error) {
		pnp_msg(KERN_ERR, &card->dev, "could not register (err=%d)\n", error);
		return error;
	}
	// The files are optional. If the second cannot be created the first is removed again, and the
	// card is added all the same.
	if (!device_create_file(&card->dev, &dev_attr_name))
		if (device_create_file(&card->dev, &dev_attr_card_id))
			device_remove_file(&card->dev, &dev_attr_name);

	spin_lock(&pnp_lock);
	list_add_tail(&card->global_list, &pnp_cards);
	list_add_tail(&card->protocol_list, &card->protocol->cards);
	spin_unlock(&pnp_lock);

	pnp_dev *dev;
	// Devices are added before any driver is offered the card, because a driver's probe requests
	// and binds them.
	list_for_each_entry(dev, &card->devices, card_list)
		(void)__pnp_add_device(dev);

	pnp_card_driver *drv;
	list_for_each_entry(drv, &pnp_card_drivers, global_list)
		card_probe(card, drv);
	return 0;
}

void pnp_remove_card(pnp_card *card)
{
	device_unregister(&card->dev);
	spin_lock(&pnp_lock);
	list_del(&card->global_list);
	list_del(&card->protocol_list);
	spin_unlock(&pnp_lock);
	pnp_dev *dev, *tmp;
	// The safe form is needed because pnp_remove_card_device unlinks the device the loop stands
	// on.
	list_for_each_entry_safe(dev, tmp, &card->devices, card_list)
		pnp_remove_card_device(dev);
}

int pnp_add_card_device(pnp_card *card, pnp_dev *dev)
{
	dev->dev.parent = &card->dev;
	dev->card_link = nullptr;
	// Card 2 of protocol 1 is "01:02" and its device 0 "01:02.00". If naming fails, the device is
	// not put on the card's list.
	if (dev_set_name(&dev->dev, "%02x:%02x.%02x", dev->protocol->number, card->number, dev->number))
		return -ENOMEM;
	spin_lock(&pnp_lock);
	dev->card = card;
	list_add_tail(&dev->card_list, &card->devices);
	spin_unlock(&pnp_lock);
	return 0;
}

void pnp_remove_card_device(pnp_dev *dev)
{
	spin_lock(&pnp_lock);
	dev->card = nullptr;
	list_del(&dev->card_list);
	spin_unlock(&pnp_lock);
	__pnp_remove_device(dev);
}

// Finds the next free device with this id, after from or from the start of the card when from is
// null, and binds it to the card driver. Devices that already have a card_link are passed over.
// Returns null when nothing fits, when from is on another card, or when binding fails.
pnp_dev *pnp_request_card_device(pnp_card_link *clink, const char *id, pnp_dev *from)
{
	if (!clink || !id)
		return nullptr;
	pnp_card *card = clink->card;
	pnp_card_driver *drv = clink->driver;
	list_head *pos;
	if (!from) {
		pos = card->devices.next;
	} else {
		if (from->card != card)
			return nullptr;
		pos = from->card_list.next;
	}
	pnp_dev *dev = nullptr;
	for (; pos != &card->devices; pos = pos->next) {
		pnp_dev *d = list_entry(pos, pnp_dev, card_list);
		if (!d->card_link && compare_pnp_id(d->id, id)) {
			dev = d;
			break;
		}
	}
	if (!dev)
		return nullptr;
	// The link and driver are set before the probe, which works on a device that already names its
	// driver; on failure both are cleared so the device can be requested again.
	dev->card_link = clink;
	dev->dev.driver = &drv->link.driver;
	if (pnp_device_probe(&dev->dev) || device_bind_driver(&dev->dev)) {
		dev->dev.driver = nullptr;
		dev->card_link = nullptr;
		return nullptr;
	}
	return dev;
}
EXPORT_SYMBOL(pnp_request_card_device);

void pnp_release_card_device(pnp_dev *dev)
{
	pnp_card_driver *drv = dev->card_link->driver;
	// card_remove is swapped in for the duration of this unbind, so releasing one device does not
	// run the driver's remove or free the link the card's other devices still share.
	drv->link.remove = &card_remove;
	device_release_driver(&dev->dev);
	drv->link.remove = &card_remove_first;
}
EXPORT_SYMBOL(pnp_release_card_device);

}

static int card_suspend(pnp_dev *dev, int state)
{
	pnp_card_link *link = dev->card_link;
	// Each bound device of a card gets here, but they share one link. The first changes pm_state
	// and calls the driver; the rest see the state already reached and return.
	if (link->pm_state == state)
		return 0;
	link->pm_state = state;
	return link->driver->suspend(link, state);
}

static int card_resume(pnp_dev *dev)
{
	pnp_card_link *link = dev->card_link;
	// State 0 means running, the value card_probe starts with, so only the first device to resume
	// calls the driver.
	if (link->pm_state == 0)
		return 0;
	link->pm_state = 0;
	link->driver->resume(link);
	return 0;
}

extern "C" {

int pnp_register_card_driver(pnp_card_driver *drv)
{
	drv->link.name = drv->name;
	// Without an id table or probe of its own, the embedded driver is bound by card_probe and
	// pnp_request_card_device instead of by matching single devices.
	drv->link.id_table = nullptr;
	drv->link.flags = drv->flags;
	drv->link.probe = nullptr;
	drv->link.remove = &card_remove_first;
	// card_suspend and card_resume call the driver's hooks without testing them, so they are
	// installed only when the hook exists.
	drv->link.suspend = drv->suspend ? card_suspend : nullptr;
	drv->link.resume = drv->resume ? card_resume : nullptr;
	int error = pnp_register_driver(&drv->link);
	if (error < 0)
		return error;
	spin_lock(&pnp_lock);
	list_add_tail(&drv->global_list, &pnp_card_drivers);
	spin_unlock(&pnp_lock);
	pnp_card *card;
	// Covers cards already known; those added later find the driver on the list in pnp_add_card.
	list_for_each_entry(card, &pnp_cards, global_list)
		card_probe(card, drv);
	return 0;
}
EXPORT_SYMBOL(pnp_register_card_driver);

void pnp_unregister_card_driver(pnp_card_driver *drv)
{
	spin_lock(&pnp_lock);
	// Off the list first, so that cards added from now on are not offered to a driver being
	// unregistered.
	list_del(&drv->global_list);
	spin_unlock(&pnp_lock);
	pnp_unregister_driver(&drv->link);
}
EXPORT_SYMBOL(pnp_unregister_card_driver);
}
