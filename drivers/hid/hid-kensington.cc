// Kensington trackballs: the middle and side buttons on a vendor page.
#include "drivers/hid/hid-map.h"
#include "vorix/init.h"

extern "C" {

// Gives usages 1 and 2 of page 0xff000000 the key codes 274 and 275 when the core maps the
// device's usages, and leaves the rest to the core by returning 0.
static int ks_input_mapping(hid_device *, hid_input *hi, hid_field *, hid_usage *usage, u64 **bit, int *max)
{
	if ((usage->hid_code & HID_USAGE_PAGE) != 0xff000000)
		return 0;
	switch (usage->hid_code & HID_USAGE) {
	case 0x01:
		hid_map_usage(hi, usage, bit, max, EV_KEY, 274);
		return 1;
	case 0x02:
		hid_map_usage(hi, usage, bit, max, EV_KEY, 275);
		return 1;
	}
	return 0;
}

} // extern "C"

// The empty row ends the table; a new device goes above it.
static const hid_device_id ks_devices[] = {
	{.bus = BUS_USB, .vendor = 0x047d, .product = 0x2041},
	{},
};

static hid_driver ks_driver = {
	.name = "kensington",
	.id_table = ks_devices,
	.input_mapping = ks_input_mapping,
};

extern "C" int __init ks_init(void)
{
	return __hid_register_driver(&ks_driver, nullptr, "hid_kensington");
}
module_init(ks_init);
