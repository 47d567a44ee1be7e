// Adding HID devices: the ones on the ignore lists are refused before they
// reach the bus, their neighbours are added and leave it when destroyed.
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/hid.h"
#include "vorix/ktest.h"
#include "vorix/printk.h"
#include "vorix/string.h"

namespace {
// Enough of a transport for the default probe to fail cleanly.
int kt_parse(hid_device *) { return -ENODEV; }
int kt_start(hid_device *) { return 0; }
void kt_stop(hid_device *) {}
const hid_transport kt_transport = {.start = kt_start, .stop = kt_stop, .parse = kt_parse};
} // namespace

KTEST_THREADED(hid_add_device_ignores_listed_devices)
{
	static const struct {
		u16 bus;
		u32 vendor, product;
		unsigned type;
		int result;
	} rows[] = {
		{3, 0x06c2, 0x0038, 0, -ENODEV}, {3, 0x06c2, 0x0039, 0, -ENODEV}, {3, 0x06c2, 0x0040, 0, -ENODEV},
		{3, 0x06c2, 0x003a, 0, 0},	 {3, 0x06c2, 0x003f, 0, 0},	  {3, 0x06c2, 0x0041, 0, 0},
		{3, 0x07c0, 0x1500, 0, -ENODEV}, {3, 0x07c0, 0x15ff, 0, -ENODEV}, {3, 0x07c0, 0x1600, 0, 0},
		{3, 0x056a, 0x1234, 0, -ENODEV}, {3, 0x05ac, 0x0229, 1, -ENODEV}, {5, 0x06c2, 0x0038, 0, 0},
	};
	for (const auto &r : rows) {
		hid_device *hdev = hid_allocate_device();
		KEXPECT(!IS_ERR(hdev));
		if (IS_ERR(hdev))
			return;
		hdev->bus = r.bus;
		hdev->vendor = r.vendor;
		hdev->product = r.product;
		hdev->type = r.type;
		hdev->transport = &kt_transport;
		int ret = hid_add_device(hdev);
		if (ret != r.result)
			printk(KERN_ERR "ktest: %04x:%04x:%04x type %u: %d, not %d\n", r.bus, r.vendor, r.product, r.type,
			       ret, r.result);
		KEXPECT(ret == r.result);
		char name[32] = "";
		if (!ret) {
			strlcpy(name, dev_name(&hdev->dev), sizeof(name));
			device *found = bus_find_device_by_name(&hid_bus_type, nullptr, name);
			KEXPECT(found == &hdev->dev);
			if (found)
				put_device(found);
		}
		hid_destroy_device(hdev);
		if (!ret) {
			device *stale = bus_find_device_by_name(&hid_bus_type, nullptr, name);
			KEXPECT(!stale);
			if (stale)
				put_device(stale);
		}
	}
}
