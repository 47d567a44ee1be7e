#pragma once
// Single-minor character devices under the shared major 10.
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/types.h"

#define MISC_MAJOR 10
#define MISC_DYNAMIC_MINOR 255

struct file_operations;
struct device;

struct misc_device {
	int minor;
	const char *name;
	const file_operations *fops;
	list_head list;
	device *parent;
	device *this_device;
	const char *nodename;
	umode_t node_mode;
};

__BEGIN_C
// 0, -EBUSY (minor taken, or no dynamic minor left) or the device error.
[[nodiscard]] int misc_register(misc_device *misc);
// 0, or -EINVAL when misc is not registered.
[[nodiscard]] int misc_deregister(misc_device *misc);
__END_C
