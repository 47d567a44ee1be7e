// usbfs's place in procfs: the directory "bus/usb" where user space mounts
// the device tree.
#include "drivers/usb/core/usb.h"
#include "vorix/proc_fs.h"

static proc_dir_entry *usbdir;

extern "C" int usbfs_init(void)
{
	// A failure only leaves the conventional mount point missing.
	usbdir = proc_mkdir("bus/usb", nullptr);
	return 0;
}

extern "C" void usbfs_cleanup(void)
{
	if (usbdir)
		remove_proc_entry("bus/usb", nullptr);
}

extern "C" void usbfs_update_special(void) {}
