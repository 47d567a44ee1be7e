#pragma once
// Shared by the input core's files: the text forms of a device and the
// event record's layout for the calling process.
#include "vorix/device.h"
#include "vorix/input.h"

// Key codes below this are never listed in a module alias.
#define KEY_MIN_INTERESTING 0x71

// The capability bitmaps after EV, in the order every listing prints them,
// each shown only when its type is set.
struct input_bitmap_kind {
	const char *name;
	unsigned type;
	unsigned maxbit;
	const u64 *(*bits)(const input_dev *dev);
};
extern const input_bitmap_kind input_bitmap_kinds[8];

__BEGIN_C
extern const device_type input_dev_type;
extern const dev_pm_ops input_dev_pm_ops;
char *input_devnode(device *dev, umode_t *mode);
bool input_compat_task(void);
int input_print_bitmap(char *buf, int buf_size, const u64 *bitmap, unsigned maxbit, bool add_cr);
__END_C
