#pragma once
// Waiting for a device QEMU plugs into a root port, for the in-kernel
// USB tests.
#include "vorix/delay.h"
#include "vorix/usb.h"
#include "vorix/usb/hcd.h"

// The child on a given root port, once configured and its interfaces'
// drivers probed: the configuration is chosen and its interfaces bound with
// the device lock held, so taking it once waits for the binds to end.
static inline usb_device *ktest_usb_wait_port(usb_hcd *hcd, int port)
{
	for (int i = 0; i < 200; i++) {
		usb_device *rh = hcd->self.root_hub;
		if (rh && rh->maxchild >= port && rh->children[port - 1] && rh->children[port - 1]->actconfig) {
			usb_device *udev = rh->children[port - 1];
			usb_lock_device(udev);
			usb_unlock_device(udev);
			return udev;
		}
		msleep(50);
	}
	return nullptr;
}
