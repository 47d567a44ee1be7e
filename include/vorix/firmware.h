#pragma once
// Firmware images asked for by drivers (drivers/base/firmware_class.cc):
// a user-space loader pushes them through /sys/class/firmware/<device>.
#include "vorix/compiler.h"
#include "vorix/types.h"

struct device;
struct module;
struct page;

struct firmware {
	size_t size;
	const u8 *data;
	page **pages;
};

__BEGIN_C
// 0 with the image, or -EINVAL, -ENOMEM, -ENOENT (aborted, timed out or
// empty); *fw is null on failure. Process context: sleeps until the
// loader answers or the time-out (60 s by default) fires.
[[nodiscard]] int request_firmware(const firmware **fw, const char *name, device *dev);
[[nodiscard]] int request_firmware_nowait(module *module_, int uevent, const char *name, device *dev, void *context,
					  void (*cont)(const firmware *fw, void *context));
void release_firmware(const firmware *fw);
__END_C
