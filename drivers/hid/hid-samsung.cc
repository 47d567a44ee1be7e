// Samsung IrDA receivers: three descriptor lengths with wrong logical
// ranges; the 184-byte kind is reached only through hiddev and hidraw.
#include "drivers/hid/hid-map.h"
#include "vorix/init.h"
#include "vorix/printk.h"
#include "vorix/string.h"

#define SAMSUNG_FIXUP(h, n) printk(KERN_INFO "%s %s: fixing up Samsung IrDA %d byte report descriptor\n", HID_DRV_DEV(h), n)

extern "C" {

static void samsung_report_fixup(hid_device *hdev, u8 *rdesc, unsigned size)
{
	static constexpr u8 long_range[] = {0x25, 0x40, 0x75, 0x30, 0x95, 0x01};
	if (size == 184 && !memcmp(rdesc + 175, long_range, sizeof(long_range)) && rdesc[182] == 0x40) {
		SAMSUNG_FIXUP(hdev, 184);
		rdesc[176] = 0xff;
		rdesc[178] = 0x08;
		rdesc[180] = 0x06;
		rdesc[182] = 0x42;
	} else if (size == 203 && rdesc[192] == 0x15 && rdesc[193] == 0x00 && rdesc[194] == 0x25 &&
		   rdesc[195] == 0x12) {
		SAMSUNG_FIXUP(hdev, 203);
		rdesc[193] = 0x01;
		rdesc[195] = 0x0f;
	} else if (size == 135 && rdesc[124] == 0x15 && rdesc[125] == 0x00 && rdesc[126] == 0x25 &&
		   rdesc[127] == 0x11) {
		SAMSUNG_FIXUP(hdev, 135);
		rdesc[125] = 0x01;
		rdesc[127] = 0x0e;
	}
}

static int samsung_probe(hid_device *hdev, const hid_device_id *)
{
	int ret = hid_parse_once(hdev);
	if (ret) {
		printk(KERN_ERR "%s %s: parse failed\n", HID_DRV_DEV(hdev));
		return ret;
	}
	unsigned mask = HID_CONNECT_DEFAULT;
	if (hdev->rdesc_size == 184)
		mask = (HID_CONNECT_DEFAULT | HID_CONNECT_HIDDEV_FORCE) & ~HID_CONNECT_HIDINPUT;
	return hid_parse_and_start(hdev, mask);
}

} // extern "C"

static const hid_device_id samsung_devices[] = {
	{.bus = BUS_USB, .vendor = 0x0419, .product = 0x0001},
	{},
};

static hid_driver samsung_driver = {
	.name = "samsung",
	.id_table = samsung_devices,
	.probe = samsung_probe,
	.report_fixup = samsung_report_fixup,
};

extern "C" int __init samsung_init(void)
{
	return __hid_register_driver(&samsung_driver, nullptr, "hid_samsung");
}
module_init(samsung_init);
