// The power and sleep buttons, fixed or control-method: each is an input
// device with its one key, and every press is also an ACPI event for the
// readers of /proc/acpi/event and the netlink family.
#include "acpi/acpi_bus.h"
#include "drivers/acpi/internal.h"
#include "vorix/errno.h"
#include "vorix/input.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Both codes count as a press in button_notify. Whichever arrives, 0x80 is what goes on to the
// proc and netlink readers.
#define BUTTON_NOTIFY_STATUS 0x80
#define BUTTON_FIXED_EVENT 0x100

// Allocated by button_add and kept in driver_data. It must outlive the registered input device,
// whose phys pointer leads into this struct.
struct acpi_button {
	input_dev *input;
	unsigned key;
	char phys[32];
};

static bool is_sleep_button(acpi_device_record *d)
{
	// A fixed button is known by its bus type, a control-method one by its hardware ID. Without an
	// ID the answer is false, so button_add treats the device as a power button.
	if (d->device_type == ACPI_BUS_TYPE_SLEEP_BUTTON)
		return true;
	const char *hid = acpi_device_hid(d);
	return hid && !strcmp(hid, "PNP0C0E");
}

static int button_add(acpi_device_record *d)
{
	bool sleep = is_sleep_button(d);
	bool fixed = d->device_type == ACPI_BUS_TYPE_POWER_BUTTON || d->device_type == ACPI_BUS_TYPE_SLEEP_BUTTON;
	const char *name = sleep ? "Sleep Button" : "Power Button";
	auto *b = (acpi_button *)kzalloc(sizeof(acpi_button), GFP_KERNEL);
	if (!b)
		return -ENOMEM;
	input_dev *input = input_allocate_device();
	if (!input) {
		kfree(b);
		return -ENOMEM;
	}
	// The suffix keeps the two kinds apart: a fixed sleep button is named "Sleep Button (FF)", a
	// control-method one "Sleep Button (CM)".
	snprintf(d->pnp.device_name, sizeof(d->pnp.device_name), "%s (%s)", name, fixed ? "FF" : "CM");
	strcpy(d->pnp.device_class, sleep ? "button/sleep" : "button/power");
	const char *hid = acpi_device_hid(d);
	snprintf(b->phys, sizeof(b->phys), "%s/button/input0", hid ? hid : "button");
	b->input = input;
	b->key = sleep ? KEY_SLEEP : KEY_POWER;
	input->name = name;
	input->phys = b->phys;
	input->id.bustype = BUS_HOST;
	input->id.product = sleep ? 3 : 1;
	input->dev.parent = &d->dev;
	input_set_capability(input, EV_KEY, b->key);
	int err = input_register_device(input);
	if (err) {
		// An input device that failed to register is freed directly; one that registered is given
		// up through input_unregister_device in button_remove.
		input_free_device(input);
		kfree(b);
		return err;
	}
	// Set only after registration succeeds: while it is null, button_notify drops events and
	// button_remove returns -EINVAL.
	d->driver_data = b;
	return 0;
}

static int button_remove(acpi_device_record *d, int)
{
	auto *b = (acpi_button *)d->driver_data;
	if (!b)
		return -EINVAL;
	input_unregister_device(b->input);
	kfree(b);
	d->driver_data = nullptr;
	return 0;
}

// A press is a key going down and up again: a button gives no release.
static void button_notify(acpi_device_record *d, u32 event)
{
	auto *b = (acpi_button *)d->driver_data;
	if (!b || (event != BUTTON_NOTIFY_STATUS && event != BUTTON_FIXED_EVENT))
		return;
	input_report_key(b->input, b->key, 1);
	// Each sync closes one input report, so down and up reach readers as two separate changes.
	input_sync(b->input);
	input_report_key(b->input, b->key, 0);
	input_sync(b->input);
	acpi_bus_generate_proc_event(d, BUTTON_NOTIFY_STATUS, 1);
	acpi_bus_generate_netlink_event(d->pnp.device_class, d->pnp.bus_id, BUTTON_NOTIFY_STATUS, 1);
}

static const acpi_device_id button_ids[] = {{"VRXPWRBN"}, {"PNP0C0C"}, {"VRXSLPBN"}, {"PNP0C0E"}, {""}};

static acpi_driver_record acpi_button_driver = {
	.name = "button",
	.class_ = "button",
	.ids = button_ids,
	.ops = {.add = button_add, .remove = button_remove, .notify = button_notify},
};

int acpi_button_init(void) { return acpi_bus_register_driver(&acpi_button_driver); }
