// HID devices on the "hid" bus: allocation and release, adding and
// destroying, matching drivers (with the generic driver kept off devices a
// specific driver owns), the default probe and remove, connecting the
// consumers, and driver registration with its "new_id" file.
#include "vorix/export.h"
#include "vorix/atomic.h"
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/hid.h"
#include "vorix/init.h"
#include "vorix/kobject.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/timer.h"

namespace {
// One row per product range of one vendor; ends included.
struct hid_id_range {
	u16 bus;
	u16 vendor;
	u16 first;
	u16 last;
};
}  // namespace

// Devices a specific HID driver takes: the generic driver leaves them alone.
static constexpr hid_id_range hid_blacklist[] = {
	{3, 0x09da, 0x0006, 0x0006}, {3, 0x09da, 0x000a, 0x000a}, {3, 0x05ac, 0x8241, 0x8242},
	{3, 0x05ac, 0x0304, 0x0304}, {3, 0x05ac, 0x020e, 0x020f}, {3, 0x05ac, 0x0214, 0x0222},
	{3, 0x05ac, 0x0229, 0x022b}, {3, 0x05ac, 0x0223, 0x0225}, {3, 0x05ac, 0x0230, 0x0232},
	{3, 0x05ac, 0x0236, 0x0238}, {3, 0x05ac, 0x023f, 0x0244}, {3, 0x05ac, 0x030a, 0x030b},
	{3, 0x050d, 0x3201, 0x3201}, {3, 0x046a, 0x0023, 0x0023}, {3, 0x04f2, 0x0418, 0x0418},
	{3, 0x04b4, 0xde61, 0xde61}, {3, 0x04b4, 0xde64, 0xde64}, {3, 0x04b4, 0xbca1, 0xbca1},
	{3, 0x04b4, 0x0001, 0x0001}, {3, 0x0079, 0x0006, 0x0006}, {3, 0x0518, 0x0002, 0x0002},
	{3, 0x0810, 0x0001, 0x0002}, {3, 0x0e8f, 0x0003, 0x0003}, {3, 0x0e8f, 0x0012, 0x0012},
	{3, 0x0c16, 0x0002, 0x0003}, {3, 0x0c16, 0x0008, 0x0008}, {3, 0x047d, 0x2041, 0x2041},
	{3, 0x0458, 0x0087, 0x0087}, {3, 0x1020, 0x0006, 0x0006}, {3, 0x046d, 0xc513, 0xc513},
	{3, 0x046d, 0xc50c, 0xc50c}, {3, 0x046d, 0xc517, 0xc517}, {3, 0x046d, 0xc101, 0xc101},
	{3, 0x046d, 0xc704, 0xc704}, {3, 0x046d, 0xc714, 0xc714}, {3, 0x046d, 0xc71f, 0xc71f},
	{3, 0x046d, 0xc30a, 0xc30a}, {3, 0x046d, 0xc512, 0xc512}, {3, 0x046d, 0xc215, 0xc215},
	{3, 0x046d, 0xc294, 0xc294}, {3, 0x046d, 0xc211, 0xc211}, {3, 0x046d, 0xc219, 0xc219},
	{3, 0x046d, 0xc283, 0xc283}, {3, 0x046d, 0xc293, 0xc293}, {3, 0x046d, 0xc286, 0xc286},
	{3, 0x046d, 0xc295, 0xc295}, {3, 0x046d, 0xca03, 0xca03}, {3, 0x046d, 0xc299, 0xc299},
	{3, 0x046d, 0xc218, 0xc218}, {3, 0x045e, 0x003b, 0x003b}, {3, 0x045e, 0x00db, 0x00db},
	{3, 0x045e, 0x00f9, 0x00f9}, {3, 0x045e, 0x0713, 0x0713}, {3, 0x045e, 0x009d, 0x009d},
	{3, 0x0566, 0x3004, 0x3004}, {3, 0x1b96, 0x0001, 0x0001}, {3, 0x18b1, 0x0037, 0x0037},
	{3, 0x0419, 0x0001, 0x0001}, {3, 0x054c, 0x0268, 0x0268}, {3, 0x054c, 0x024b, 0x024b},
	{3, 0x04fc, 0x05d8, 0x05d8}, {3, 0x044f, 0xb300, 0xb300}, {3, 0x044f, 0xb304, 0xb304},
	{3, 0x044f, 0xb323, 0xb324}, {3, 0x044f, 0xb651, 0xb651}, {3, 0x044f, 0xb654, 0xb654},
	{3, 0x0766, 0x0204, 0x0204}, {3, 0x6253, 0x0100, 0x0100}, {3, 0x0925, 0x0005, 0x0005},
	{3, 0x0c12, 0x0005, 0x0005}, {3, 0x0c12, 0x0030, 0x0030},
	{5, 0x05ac, 0x022c, 0x022e}, {5, 0x05ac, 0x0239, 0x023b}, {5, 0x056a, 0x0081, 0x0081},
	{5, 0x045e, 0x0701, 0x0701},
};

// Consulted just for devices whose type is 1; the same products with another type are still added.
static constexpr hid_id_range hid_mouse_ignore_list[] = {
	{3, 0x05ac, 0x020e, 0x020f}, {3, 0x05ac, 0x0214, 0x021c}, {3, 0x05ac, 0x0229, 0x022b},
	{3, 0x05ac, 0x0223, 0x0225}, {3, 0x05ac, 0x0230, 0x0232}, {3, 0x05ac, 0x0236, 0x0238},
	{3, 0x05ac, 0x023f, 0x0244}, {3, 0x05ac, 0x030a, 0x030b},
};

// hid_add_device refuses these with -ENODEV, so they never reach a driver. The row from 0x0000 to
// 0xffff takes in every USB product of vendor 0x056a; its products on bus 5 are unaffected.
static constexpr hid_id_range hid_ignore_list[] = {
	{3, 0x0460, 0x0004, 0x0004}, {3, 0x0460, 0x0008, 0x0008}, {3, 0x06e1, 0xa155, 0xa155},
	{3, 0x08ca, 0x0001, 0x0001}, {3, 0x08ca, 0x0010, 0x0010}, {3, 0x08ca, 0x0020, 0x0024},
	{3, 0x16ca, 0x1502, 0x1502}, {3, 0x058f, 0x9720, 0x9720}, {3, 0x0b05, 0x1726, 0x1726},
	{3, 0x0b05, 0x175b, 0x175b}, {3, 0x07ca, 0xb800, 0xb800}, {3, 0x0c98, 0x1140, 0x1140},
	{3, 0x1677, 0x0103, 0x0103}, {3, 0x10c4, 0x818a, 0x818a}, {3, 0x0d8c, 0x000e, 0x000e},
	{3, 0x04b4, 0x5500, 0x5500}, {3, 0x04b4, 0x7417, 0x7417}, {3, 0x10c5, 0x819a, 0x819a},
	{3, 0x1163, 0x0100, 0x0100}, {3, 0x1163, 0x0200, 0x0200}, {3, 0x0d7f, 0x0100, 0x0100},
	{3, 0x0dfc, 0x0001, 0x0004}, {3, 0x06c2, 0x0038, 0x0039}, {3, 0x06c2, 0x0040, 0x0040},
	{3, 0x06c2, 0x0044, 0x0045},
	{3, 0x06c2, 0x0051, 0x0051}, {3, 0x06c2, 0x0053, 0x0053}, {3, 0x06c2, 0x0058, 0x0058},
	{3, 0x08f2, 0x007f, 0x007f}, {3, 0x08f2, 0x00ce, 0x00ce}, {3, 0x08f2, 0x00f4, 0x00f4},
	{3, 0x0971, 0x2005, 0x2005}, {3, 0x077d, 0x0410, 0x0410}, {3, 0x077d, 0x04aa, 0x04aa},
	{3, 0x078c, 0x0090, 0x0090}, {3, 0x078c, 0x0100, 0x0101}, {3, 0x078c, 0x0103, 0x0108},
	{3, 0x078c, 0x0200, 0x0207}, {3, 0x078c, 0x0300, 0x0309}, {3, 0x078c, 0x0400, 0x0405},
	{3, 0x078c, 0x0500, 0x0504}, {3, 0x078c, 0x1000, 0x1007}, {3, 0x0718, 0xd000, 0xd000},
	{3, 0x084e, 0x1001, 0x1001}, {3, 0x1b80, 0xd700, 0xd700}, {3, 0x0458, 0x5003, 0x5003},
	{3, 0x0f11, 0x1000, 0x1000}, {3, 0x0f11, 0x1010, 0x1010}, {3, 0x0f11, 0x1020, 0x1020},
	{3, 0x0f11, 0x1080, 0x1081}, {3, 0x0f11, 0x1090, 0x1090}, {3, 0x0f11, 0x1100, 0x1101},
	{3, 0x0f11, 0x1200, 0x1200}, {3, 0x0f11, 0x2000, 0x2000}, {3, 0x0f11, 0x2010, 0x2010},
	{3, 0x0f11, 0x2020, 0x2020}, {3, 0x0f11, 0x2030, 0x2030}, {3, 0x0f11, 0x2040, 0x2040},
	{3, 0x09db, 0x0076, 0x0076}, {3, 0x09db, 0x007a, 0x007a}, {3, 0x04d8, 0x0032, 0x0033},
	{3, 0x0400, 0xc359, 0xc359}, {3, 0x0a07, 0x0064, 0x0064}, {3, 0x0a07, 0x0078, 0x0078},
	{3, 0x0a07, 0x0082, 0x0082}, {3, 0x0a07, 0x00c8, 0x00c8}, {3, 0x0a07, 0x00d0, 0x00d0},
	{3, 0x0a07, 0x00da, 0x00da}, {3, 0x0a07, 0x012c, 0x012c}, {3, 0x0a07, 0x0190, 0x0190},
	{3, 0x0a07, 0x01f4, 0x01f4}, {3, 0x0a07, 0x0258, 0x0258}, {3, 0x134c, 0x0001, 0x0004},
	{3, 0x0471, 0x0617, 0x0617}, {3, 0x0d9f, 0x0002, 0x0002}, {3, 0x08f7, 0x0001, 0x0004},
	{3, 0x08f7, 0x0006, 0x0006}, {3, 0x056a, 0x0000, 0xffff}, {3, 0x0925, 0x8104, 0x8104},
	{3, 0x0925, 0x8101, 0x8101}, {3, 0x0925, 0x8201, 0x8201}, {3, 0x6993, 0xb001, 0xb001},
};

// hid_connect adds HID_CONNECT_HIDDEV_FORCE to the driver's mask for these.
static constexpr hid_id_range hid_hiddev_list[] = {
	{3, 0x0463, 0xffff, 0xffff},
	{3, 0x0463, 0x0001, 0x0001},
};

// N comes from the array itself, so these lists need no end row, unlike the hid_device_id tables.
template <size_t N>
static bool hid_on_list(const hid_id_range (&list)[N], const hid_device *hdev)
{
	for (const auto &r : list)
		if (r.bus == hdev->bus && r.vendor == hdev->vendor && hdev->product >= r.first &&
		    hdev->product <= r.last)
			return true;
	return false;
}

// Called when the last reference goes. The report descriptor and the collection array belong to
// the device and are freed with it.
static void hid_device_release(device *dev)
{
	hid_device *hdev = to_hid_device(dev);
	hid_free_reports(hdev);
	kfree(hdev->rdesc);
	kfree(hdev->collection);
	kfree(hdev);
}

// Returns an ERR_PTR on failure, not null. The caller gets one reference, which hid_destroy_device
// drops.
hid_device *hid_allocate_device(void)
{
	hid_device *hdev = (hid_device *)kzalloc(sizeof(*hdev), GFP_KERNEL);
	if (!hdev)
		return (hid_device *)ERR_PTR(-ENOMEM);
	// From here on the object is reference counted and has to go through put_device, which ends in
	// hid_device_release.
	device_initialize(&hdev->dev);
	hdev->dev.release = hid_device_release;
	hdev->dev.bus = &hid_bus_type;
	hdev->collection = (hid_collection *)kcalloc(16, sizeof(hid_collection), GFP_KERNEL);
	if (!hdev->collection) {
		put_device(&hdev->dev);
		return (hid_device *)ERR_PTR(-ENOMEM);
	}
	hdev->collection_capacity = 16;
	for (auto &set : hdev->report_sets)
		INIT_LIST_HEAD(&set.report_list);
	INIT_LIST_HEAD(&hdev->input_list);
	INIT_LIST_HEAD(&hdev->debug_readers);
	spin_lock_init(&hdev->debug_list_lock);
	init_waitqueue_head(&hdev->debug_waitq);
	return hdev;
}

// The three vendor ranges apply on whatever bus the device sits, while the list rows compare the
// bus too.
static bool hid_ignore(const hid_device *hdev)
{
	u32 v = hdev->vendor, p = hdev->product;
	if ((v == 0x07c0 && p >= 0x1500 && p <= 0x15ff) || (v == 0x046d && p >= 0xc110 && p <= 0xc14f) ||
	    (v == 0x15c2 && p >= 0x0034 && p <= 0x0046))
		return true;
	if (hdev->type == 1 && hid_on_list(hid_mouse_ignore_list, hdev))
		return true;
	return hid_on_list(hid_ignore_list, hdev);
}

// Names the device and puts it on the bus, which can bind a driver before device_add returns.
// Gives -EBUSY for a device already added and -ENODEV for an ignored one.
int hid_add_device(hid_device *hdev)
{
	static atomic_t id = ATOMIC_INIT(0);
	if (WARN_ON_AT(hdev->status & HID_STAT_ADDED, "drivers/hid/hid-core", __LINE__))
		return -EBUSY;
	if (hid_ignore(hdev))
		return -ENODEV;
	// The counter keeps the names of identical devices apart: bus 3, vendor 0x05ac, product 0x0220
	// as the first device becomes 0003:05AC:0220.0001.
	int ret = dev_set_name(&hdev->dev, "%04X:%04X:%04X.%04X", hdev->bus, hdev->vendor, hdev->product,
			       atomic_inc_return(&id));
	if (!ret)
		ret = device_add(&hdev->dev);
	if (!ret) {
		// Published: a driver registering elsewhere may be probing it,
		// setting HID_STAT_PARSED under the device mutex.
		mutex_lock(&hdev->dev.mutex);
		hdev->status |= HID_STAT_ADDED;
		mutex_unlock(&hdev->dev.mutex);
	}
	// Skipped if naming failed, since the debug files are registered under the device's name.
	if (dev_name(&hdev->dev))
		hid_debug_register(hdev, dev_name(&hdev->dev));
	return ret;
}

void hid_destroy_device(hid_device *hdev)
{
	if (hdev->status & HID_STAT_ADDED) {
		// Unbinds the driver, so its remove runs while hdev is still whole.
		device_del(&hdev->dev);
		hdev->status &= ~HID_STAT_ADDED;
	}
	// Also after a failed add, which registered the files all the same.
	if (hdev->debug_dir || hid_debug_active_hint(hdev))
		hid_debug_unregister(hdev);
	// May free hdev, so it comes last and the caller must not touch the device afterwards.
	put_device(&hdev->dev);
}

static bool hid_match_one(const hid_device *hdev, const hid_device_id *id)
{
	// The bus has to match exactly; vendor and product may be HID_ANY_ID in the entry.
	return id->bus == hdev->bus && (id->vendor == HID_ANY_ID || id->vendor == hdev->vendor) &&
	       (id->product == HID_ANY_ID || id->product == hdev->product);
}

static const hid_device_id *hid_match_id(const hid_device *hdev, const hid_device_id *id)
{
	// A null table matches nothing, and an entry with bus 0 ends the walk.
	for (; id && id->bus; id++)
		if (hid_match_one(hdev, id))
			return id;
	return nullptr;
}

// Ids written to new_id are tried before the built-in table, so one of them can override the
// driver_data of a built-in entry.
static const hid_device_id *hid_match_device(hid_device *hdev, hid_driver *hdrv)
{
	unsigned long flags;
	spin_lock_irqsave(&hdrv->dyn_lock, flags);
	hid_dynid *dynid;
	// Each dynamic id stands alone: nothing after it in memory is a table.
	list_for_each_entry(dynid, &hdrv->dynamic_ids, list) {
		if (hid_match_one(hdev, &dynid->id)) {
			spin_unlock_irqrestore(&hdrv->dyn_lock, flags);
			// The pointer is used after the lock is dropped. Entries are freed in
			// hid_unregister_driver, after driver_unregister, so probe can still read it.
			return &dynid->id;
		}
	}
	spin_unlock_irqrestore(&hdrv->dyn_lock, flags);
	return hid_match_id(hdev, hdrv->id_table);
}

static int hid_bus_match(device *dev, device_driver *drv)
{
	hid_driver *hdrv = to_hid_driver(drv);
	hid_device *hdev = to_hid_device(dev);
	if (!hid_match_device(hdev, hdrv))
		return 0;
	// Tested after the id match, so even an id given to a generic driver through new_id does not
	// win it a blacklisted device. Eight is the length of the prefix.
	if (!strncmp(hdrv->name, "generic-", 8) && hid_on_list(hid_blacklist, hdev))
		return 0;
	return 1;
}

static int hid_device_probe(device *dev)
{
	hid_driver *hdrv = to_hid_driver(dev->driver);
	hid_device *hdev = to_hid_device(dev);
	hid_device_lock_held(hdev);
	if (hdev->driver)
		return 0;
	const hid_device_id *id = hid_match_device(hdev, hdrv);
	if (!id)
		return -ENODEV;
	// Set before probing, as hid_connect prints the driver's name during it; cleared again below
	// if the probe fails.
	hdev->driver = hdrv;
	int ret;
	if (hdrv->probe) {
		ret = hdrv->probe(hdev, id);
	} else {
		ret = 0;
		// Parsing is done once per device: the flag outlives the removal of a driver, so a later
		// bind goes straight to start.
		if (!(hdev->status & HID_STAT_PARSED)) {
			ret = hdev->transport->parse(hdev);
			if (!ret)
				hdev->status |= HID_STAT_PARSED;
		}
		if (!ret)
			ret = hdev->transport->start(hdev);
		if (!ret) {
			// Fails when no consumer claims the device; the transport started above is then
			// stopped again.
			ret = hid_connect(hdev, HID_CONNECT_DEFAULT);
			if (ret)
				hdev->transport->stop(hdev);
		}
	}
	if (ret)
		hdev->driver = nullptr;
	return ret;
}

static int hid_device_remove(device *dev)
{
	hid_device *hdev = to_hid_device(dev);
	hid_device_lock_held(hdev);
	hid_driver *hdrv = hdev->driver;
	if (hdrv) {
		// A driver with its own remove must disconnect and stop the transport itself, as a4_remove
		// and apple_remove do.
		if (hdrv->remove) {
			hdrv->remove(hdev);
		} else {
			hid_disconnect(hdev);
			hdev->transport->stop(hdev);
		}
		hdev->driver = nullptr;
	}
	return 0;
}

// The first variable that does not fit ends the chain. For bus 3, vendor 0x05ac and product 0x0220
// the alias reads hid:b0003v000005ACp00000220.
static int hid_uevent(device *dev, kobj_uevent_env *env)
{
	hid_device *hdev = to_hid_device(dev);
	if (add_uevent_var(env, "HID_ID=%04X:%08X:%08X", hdev->bus, hdev->vendor, hdev->product) ||
	    add_uevent_var(env, "HID_NAME=%s", hdev->name) || add_uevent_var(env, "HID_PHYS=%s", hdev->phys) ||
	    add_uevent_var(env, "HID_UNIQ=%s", hdev->uniq) ||
	    add_uevent_var(env, "MODALIAS=hid:b%04Xv%08Xp%08X", hdev->bus, hdev->vendor, hdev->product))
		return -ENOMEM;
	return 0;
}

bus_type hid_bus_type = {
	.name = "hid",
	.match = hid_bus_match,
	.uevent = hid_uevent,
	.probe = hid_device_probe,
	.remove = hid_device_remove,
};

static const char *hid_driver_name(const hid_device *hdev)
{
	// A single snapshot, so the null test and the use see the same driver.
	hid_driver *d = hid_driver_snapshot(hdev);
	return d ? d->name : "";
}

// Offers the device to input, hiddev and hidraw as the mask allows and records the takers in
// claimed. One taker is enough for success, and a refusal by the others is not reported. The
// default probe calls this once the transport has started.
int hid_connect(hid_device *hdev, unsigned connect_mask)
{
	hid_device_lock_held(hdev);
	static const char *const types[] = {"Device", "Pointer", "Mouse", "Device", "Joystick",
					    "Gamepad", "Keyboard", "Keypad", "Multi-Axis Controller"};
	if (hdev->bus != BUS_USB)
		connect_mask &= ~HID_CONNECT_HIDDEV;
	if (hid_on_list(hid_hiddev_list, hdev))
		connect_mask |= HID_CONNECT_HIDDEV_FORCE;
	// The connect calls return 0 on success, so a claim bit marks a consumer that hid_disconnect
	// has to take down.
	if ((connect_mask & HID_CONNECT_HIDINPUT) && !hidinput_connect(hdev, connect_mask & HID_CONNECT_HIDINPUT_FORCE))
		hdev->claimed |= HID_CLAIMED_INPUT;
	if ((connect_mask & HID_CONNECT_HIDDEV) && hdev->hiddev_connect &&
	    !hdev->hiddev_connect(hdev, connect_mask & HID_CONNECT_HIDDEV_FORCE))
		hdev->claimed |= HID_CLAIMED_HIDDEV;
	if ((connect_mask & HID_CONNECT_HIDRAW) && !hidraw_connect(hdev))
		hdev->claimed |= HID_CLAIMED_HIDRAW;
	if (!hdev->claimed) {
		printk(KERN_ERR "%s %s: claimed by neither input, hiddev nor hidraw\n",
		       hid_driver_name(hdev), dev_name(&hdev->dev));
		return -ENODEV;
	}
	// Asked for just when input claimed the device. The result is dropped, so a failure here
	// leaves the device connected.
	if ((hdev->claimed & HID_CLAIMED_INPUT) && (connect_mask & HID_CONNECT_FF) && hdev->start_ff)
		(void)hdev->start_ff(hdev);

	// Becomes, for example, input,hiddev0,hidraw1, with a comma once len is non-zero. Even with
	// two 11-character numbers the text is 41 characters, so len stays below 64 and the size
	// passed on stays positive.
	char buf[64];
	int len = 0;
	buf[0] = 0;
	if (hdev->claimed & HID_CLAIMED_INPUT)
		len += snprintf(buf + len, sizeof(buf) - len, "input");
	if (hdev->claimed & HID_CLAIMED_HIDDEV)
		len += snprintf(buf + len, sizeof(buf) - len, "%shiddev%d", len ? "," : "", hdev->hiddev_minor);
	// Takes the number from the first int of the hidraw object, so that field has to stay first
	// there.
	if (hdev->claimed & HID_CLAIMED_HIDRAW)
		len += snprintf(buf + len, sizeof(buf) - len, "%shidraw%d", len ? "," : "", *(int *)hdev->hidraw);
	const char *type = "Device";
	for (unsigned i = 0; i < hdev->collection_count; i++) {
		hid_collection *c = &hdev->collection[i];
		// The first application collection with a listed generic desktop usage gives the label:
		// 0x00010006 is Keyboard. Usages of 9 and up would index past types, so they are passed
		// over.
		if (c->type == HID_COLLECTION_APPLICATION && (c->usage & HID_USAGE_PAGE) == HID_UP_GENDESK &&
		    (c->usage & 0xffff) < ARRAY_SIZE(types)) {
			type = types[c->usage & 0xffff];
			break;
		}
	}
	const char *bus = hdev->bus == BUS_USB ? "USB" : hdev->bus == BUS_BLUETOOTH ? "BLUETOOTH" : "<UNKNOWN>";
	printk(KERN_INFO "%s %s: %s: %s HID v%x.%02x %s [%s] on %s\n", hid_driver_name(hdev),
	       dev_name(&hdev->dev), buf, bus, hdev->version >> 8, hdev->version & 0xff, type, hdev->name,
	       hdev->phys);
	return 0;
}

// The probe's and the remove's (the device mutex held). Reports still
// arrive while the consumers go (an open hidraw file or another open
// input device keeps the transport reading): they are cut off first.
void hid_disconnect(hid_device *hdev)
{
	hid_device_lock_held(hdev);
	// Kept because the next line wipes the record of which consumers to take down.
	unsigned claimed = hdev->claimed;
	WRITE_ONCE(hdev->claimed, 0);
	// Orders the clearing of claimed before the read of reports_active. Without it the count could
	// be read as zero while a report just starting still sees the old claims.
	smp_mb();
	// Sleeps between looks, so the caller must be in a context that may sleep.
	while (atomic_read(&hdev->reports_active))
		msleep(1);
	if (claimed & HID_CLAIMED_INPUT)
		hidinput_disconnect(hdev);
	if ((claimed & HID_CLAIMED_HIDDEV) && hdev->hiddev_disconnect)
		hdev->hiddev_disconnect(hdev);
	if (claimed & HID_CLAIMED_HIDRAW)
		hidraw_disconnect(hdev);
}

// Takes bus, vendor and product in hex, plus an optional driver_data that defaults to 0: "3 5ac
// 220 4" hands probe a driver_data of 4, which apple_probe would use as quirk bits.
static ssize_t store_new_id(device_driver *drv, const char *buf, size_t count)
{
	hid_driver *hdrv = to_hid_driver(drv);
	unsigned bus, vendor, product;
	unsigned long driver_data = 0;
	if (sscanf(buf, "%x %x %x %lx", &bus, &vendor, &product, &driver_data) < 3)
		return -EINVAL;
	hid_dynid *dynid = (hid_dynid *)kzalloc(sizeof(*dynid), GFP_KERNEL);
	if (!dynid)
		return -ENOMEM;
	dynid->id.bus = (u16)bus;
	dynid->id.vendor = vendor;
	dynid->id.product = product;
	dynid->id.driver_data = driver_data;
	unsigned long flags;
	spin_lock_irqsave(&hdrv->dyn_lock, flags);
	list_add_tail(&dynid->list, &hdrv->dynamic_ids);
	spin_unlock_irqrestore(&hdrv->dyn_lock, flags);
	int ret = 0;
	// Tries the new id at once on devices already on the bus, holding a driver reference
	// meanwhile. The id stays on the list even if this fails.
	if (get_driver(&hdrv->driver)) {
		ret = driver_attach(&hdrv->driver);
		put_driver(&hdrv->driver);
	}
	return ret ? ret : (ssize_t)count;
}
static DRIVER_ATTR(new_id, 0200, nullptr, store_new_id);

int __hid_register_driver(hid_driver *hdrv, module *owner, const char *mod_name)
{
	hdrv->driver.name = hdrv->name;
	hdrv->driver.bus = &hid_bus_type;
	hdrv->driver.owner = owner;
	hdrv->driver.mod_name = mod_name;
	// The list and its lock must be ready before driver_register, which can match devices at once
	// and so walks the list.
	INIT_LIST_HEAD(&hdrv->dynamic_ids);
	spin_lock_init(&hdrv->dyn_lock);
	int ret = driver_register(&hdrv->driver);
	if (ret)
		return ret;
	ret = driver_create_file(&hdrv->driver, &driver_attr_new_id);
	// A driver without its new_id file counts as not registered, so the registration is undone.
	if (ret)
		driver_unregister(&hdrv->driver);
	return ret;
}

void hid_unregister_driver(hid_driver *hdrv)
{
	// Goes first so that no new id can arrive. driver_unregister then unbinds the devices, and the
	// ids are freed last because a probe may hold a pointer to one.
	driver_remove_file(&hdrv->driver, &driver_attr_new_id);
	driver_unregister(&hdrv->driver);
	unsigned long flags;
	spin_lock_irqsave(&hdrv->dyn_lock, flags);
	hid_dynid *dynid, *n;
	list_for_each_entry_safe(dynid, n, &hdrv->dynamic_ids, list) {
		list_del(&dynid->list);
		kfree(dynid);
	}
	spin_unlock_irqrestore(&hdrv->dyn_lock, flags);
}

static int __init hid_init(void)
{
	if (hid_debug)
		printk(KERN_WARNING "HID: hid_debug is now used solely for parser and driver debugging.\n"
				    "HID: debugfs is now used for inspecting the device (report descriptor, reports)\n");
	int ret = bus_register(&hid_bus_type);
	if (ret) {
		printk(KERN_ERR "HID: can't register hid bus\n");
		return ret;
	}
	ret = hidraw_init();
	if (ret) {
		// Undoes the bus registration, so a failed init leaves no bus behind.
		bus_unregister(&hid_bus_type);
		return ret;
	}
	hid_debug_init();
	return 0;
}
// Runs ahead of the module_init calls of built-in drivers, which need the bus to be registered.
subsys_initcall(hid_init);

// For HID drivers and transports loaded as modules.
EXPORT_SYMBOL(hid_bus_type);
EXPORT_SYMBOL(hid_allocate_device);
EXPORT_SYMBOL(hid_add_device);
EXPORT_SYMBOL(hid_destroy_device);
EXPORT_SYMBOL(hid_connect);
EXPORT_SYMBOL(hid_disconnect);
EXPORT_SYMBOL(__hid_register_driver);
EXPORT_SYMBOL(hid_unregister_driver);
