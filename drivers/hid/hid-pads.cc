// Game pads that only need the generic input path without the core's own
// force-feedback set-up: DragonRise, SmartJoyPlus and GreenAsia.
#include "drivers/hid/hid-map.h"
#include "vorix/init.h"

extern "C" {

// Serves as the probe of three drivers that differ only in name and id table. Each is registered
// by an init function of its own, so the result of one registration does not affect the others.
static int pad_probe(hid_device *hdev, const hid_device_id *)
{
	// Only the force-feedback bit is taken out; the other default connections stay.
	return hid_parse_and_start(hdev, HID_CONNECT_DEFAULT & ~HID_CONNECT_FF);
}

} // extern "C"

// Each table belongs to one driver, so the row of a new pad decides under which driver name it
// appears.
static const hid_device_id dr_devices[] = {
	{.bus = BUS_USB, .vendor = 0x0079, .product = 0x0006},
	{},
};
static const hid_device_id sjoy_devices[] = {
	{.bus = BUS_USB, .vendor = 0x0925, .product = 0x0005},
	{},
};
static const hid_device_id ga_devices[] = {
	{.bus = BUS_USB, .vendor = 0x0e8f, .product = 0x0012},
	{},
};

// No other hooks are set: descriptor, mapping and events are left entirely to the core.
static hid_driver dr_driver = {.name = "dragonrise", .id_table = dr_devices, .probe = pad_probe};
static hid_driver sjoy_driver = {.name = "smartjoyplus", .id_table = sjoy_devices, .probe = pad_probe};
static hid_driver ga_driver = {.name = "greenasia", .id_table = ga_devices, .probe = pad_probe};

extern "C" int __init dr_init(void)
{
	return __hid_register_driver(&dr_driver, nullptr, "hid_drff");
}
module_init(dr_init);

extern "C" int __init sjoy_init(void)
{
	return __hid_register_driver(&sjoy_driver, nullptr, "hid_sjoy");
}
module_init(sjoy_init);

extern "C" int __init ga_init(void)
{
	return __hid_register_driver(&ga_driver, nullptr, "hid_gaff");
}
module_init(ga_init);
