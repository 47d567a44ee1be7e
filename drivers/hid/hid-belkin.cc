// Belkin keyboards: three consumer keys the default map lacks, and a
// receiver whose hiddev node must exist whatever it reports.
#include "drivers/hid/hid-map.h"
#include "vorix/init.h"

// Maps extra keys or forces a hiddev node, by quirk bit. belkin_probe stores the id's bits as the
// driver data itself, not as a pointer, so there is nothing to allocate or free and the mapping
// hook reads them back with a cast.
#define BELKIN_HIDDEV 0x01
#define BELKIN_WKBD 0x02

extern "C" {

static int belkin_input_mapping(hid_device *hdev, hid_input *hi, hid_field *, hid_usage *usage, u64 **bit, int *max)
{
	static constexpr hid_key_map keys[] = {{0x03a, 213}, {0x03b, 212}, {0x03c, 235}};
	unsigned long quirks = (unsigned long)hid_get_drvdata(hdev);
	// The table rows hold usages without their page, so the page is checked first; 0x03a on
	// another page means something else.
	if ((usage->hid_code & HID_USAGE_PAGE) != HID_UP_CONSUMER || !(quirks & BELKIN_WKBD))
		return 0;
	return hid_map_key_table(hi, usage, bit, max, keys);
}

static int belkin_probe(hid_device *hdev, const hid_device_id *id)
{
	hid_set_drvdata(hdev, (void *)id->driver_data);
	return hid_parse_and_start(hdev, (id->driver_data & BELKIN_HIDDEV) ? HID_CONNECT_DEFAULT | HID_CONNECT_HIDDEV_FORCE
									   : HID_CONNECT_DEFAULT);
}

} // extern "C"

static const hid_device_id belkin_devices[] = {
	{.bus = BUS_USB, .vendor = 0x050d, .product = 0x3201, .driver_data = BELKIN_HIDDEV},
	{.bus = BUS_USB, .vendor = 0x1020, .product = 0x0006, .driver_data = BELKIN_WKBD},
	{},
};

// With no remove given, hid_device_remove disconnects the consumers and stops the transport.
static hid_driver belkin_driver = {
	.name = "belkin",
	.id_table = belkin_devices,
	.probe = belkin_probe,
	.input_mapping = belkin_input_mapping,
};

extern "C" int __init belkin_init(void)
{
	return __hid_register_driver(&belkin_driver, nullptr, "hid_belkin");
}
module_init(belkin_init);
