// The "tty" class and the device objects of terminal lines and of
// /dev/tty, /dev/console and /dev/ptmx.
#include "drivers/char/tty_internal.h"
#include "vorix/device.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/stat.h"

namespace {
class_ *tty_class;

// Anyone may open /dev/tty and /dev/ptmx.
char *tty_devnode(device *dev, umode_t *mode)
{
	if (mode && (dev->devt == MKDEV(TTYAUX_MAJOR, 0) || dev->devt == MKDEV(TTYAUX_MAJOR, 2)))
		*mode = 0666;
	return nullptr;
}
} // namespace

extern "C" {

int tty_class_create(void)
{
	tty_class = class_create(nullptr, "tty");
	if (IS_ERR(tty_class)) {
		int err = (int)PTR_ERR(tty_class);
		tty_class = nullptr;
		return err;
	}
	tty_class->devnode = tty_devnode;
	return 0;
}

device *tty_device_create(dev_t devt, const char *name, device *parent)
{
	if (!tty_class)
		return ERR_PTR(-ENODEV);
	return device_create(tty_class, parent, devt, nullptr, "%s", name);
}

void tty_device_destroy(dev_t devt)
{
	if (tty_class)
		device_destroy(tty_class, devt);
}

} // extern "C"
