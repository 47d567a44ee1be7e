// Fixtures for the force-feedback and hiddev machine tests: a rumble
// device on the memoryless layer that logs every combined effect it is
// asked to play, left registered for the test program; and QEMU's USB
// tablet given a hiddev node, which a pointing device only gets when
// forced.
#include "vorix/delay.h"
#include "vorix/init.h"
#include "vorix/string.h"
#include "vorix/hid.h"
#include "vorix/input.h"
#include "vorix/ktest.h"
#include "vorix/printk.h"
#include "vorix/slab.h"

namespace {
int kt_ff_play(input_dev *, void *, ff_effect *effect)
{
	if (effect->type == FF_RUMBLE)
		printk(KERN_INFO "ktest-ff: rumble strong %04x weak %04x\n", effect->u.rumble.strong_magnitude,
		       effect->u.rumble.weak_magnitude);
	return 0;
}

int force_tablet_hiddev(device *dev, void *found)
{
	hid_device *hdev = to_hid_device(dev);
	if (hdev->vendor != 0x0627 || hdev->product != 0x0001 || !(hdev->claimed & HID_CLAIMED_INPUT) ||
	    !hdev->hiddev_connect || (hdev->claimed & HID_CLAIMED_HIDDEV))
		return 0;
	if (hdev->hiddev_connect(hdev, 0) == 0)
		return 0;	/* must not happen: checked below */
	if (hdev->hiddev_connect(hdev, 1))
		return 0;
	hdev->claimed |= HID_CLAIMED_HIDDEV;
	*(bool *)found = true;
	return 1;
}
} // namespace

KTEST_THREADED(hid_ff_fixture)
{
	if (!strstr(saved_command_line, "hid_ff_fixture"))
		KTEST_SKIP("leaves a device behind: runs only when named");
	input_dev *dev = input_allocate_device();
	KEXPECT(dev != nullptr);
	if (!dev)
		return;
	dev->name = "ktest force feedback";
	dev->id.bustype = 0x7778;
	input_set_capability(dev, EV_FF, FF_RUMBLE);
	void *data = kzalloc(16, GFP_KERNEL);
	KEXPECT(input_ff_create_memless(dev, data, kt_ff_play) == 0);
	KEXPECT(input_register_device(dev) == 0);
}

KTEST_THREADED(hid_tablet_hiddev)
{
	if (!strstr(saved_command_line, "hid_tablet_hiddev"))
		KTEST_SKIP("needs QEMU's USB tablet: runs only when named");
	bool found = false;
	for (int i = 0; i < 300 && !found; i++) {
		(void)bus_for_each_dev(&hid_bus_type, nullptr, &found, force_tablet_hiddev);
		if (!found)
			msleep(100);
	}
	KEXPECT(found);
}
