#pragma once
// Generic EDAC devices: controls made of instances made of blocks, each
// level with CE and UE counters, and their sysfs side.
#include "drivers/edac/edac_core.h"

struct edac_device_ctl_info;
struct edac_device_block;

struct edac_device_counter {
	u32 ue_count;
	u32 ce_count;
};

struct edac_dev_sysfs_attribute {
	attribute attr;
	ssize_t (*show)(edac_device_ctl_info *, char *);
	ssize_t (*store)(edac_device_ctl_info *, const char *, size_t);
};

struct edac_dev_sysfs_block_attribute {
	attribute attr;
	ssize_t (*show)(kobject *, attribute *, char *);
	ssize_t (*store)(kobject *, attribute *, const char *, size_t);
	edac_device_block *block;
	unsigned int value;
};

struct edac_device_block {
	struct edac_device_instance *instance;
	char name[EDAC_DEVICE_NAME_LEN + 1];
	edac_device_counter counters;
	int attr_count;
	edac_dev_sysfs_block_attribute *block_attrs;
	kobject kobj;
};

struct edac_device_instance {
	edac_device_ctl_info *ctl;
	char name[EDAC_DEVICE_NAME_LEN + 4];
	edac_device_counter counters;
	u32 nr_blocks;
	edac_device_block *blocks;
	kobject kobj;
};

struct edac_device_ctl_info {
	list_head link;
	module *owner;
	int dev_idx;
	int log_ue;
	int log_ce;
	int panic_on_ue;
	unsigned poll_msec;
	unsigned long delay;
	edac_dev_sysfs_attribute *extra_attrs;
	sysdev_class *edac_class;
	int op_state;
	delayed_work work;
	void (*poll_check)(edac_device_ctl_info *edac_dev);
	device *dev;
	const char *driver_module;
	const char *controller_name;
	const char *bus_device_name;
	void *private_area;
	unsigned long reset_time;
	rcu_head rcu;
	completion removal_complete;
	char name[EDAC_DEVICE_NAME_LEN + 1];
	u32 instance_count;
	edac_device_instance *instances;
	edac_device_counter counters;
	kobject kobj;
};

__BEGIN_C
edac_device_ctl_info *edac_device_alloc_ctl_info(unsigned sz_private, const char *edac_device_name,
						 unsigned nr_instances, const char *edac_block_name,
						 unsigned nr_blocks, unsigned offset_value,
						 edac_dev_sysfs_block_attribute *block_attributes, unsigned nr_attribs,
						 int device_index);
void edac_device_free_ctl_info(edac_device_ctl_info *ctl_info);
[[nodiscard]] int edac_device_add_device(edac_device_ctl_info *edac_dev);
edac_device_ctl_info *edac_device_del_device(device *dev);
void edac_device_handle_ce(edac_device_ctl_info *edac_dev, int inst_nr, int block_nr, const char *msg);
void edac_device_handle_ue(edac_device_ctl_info *edac_dev, int inst_nr, int block_nr, const char *msg);
int edac_device_alloc_index(void);
void edac_device_reset_delay_period(edac_device_ctl_info *edac_dev, unsigned long value);
__END_C

[[nodiscard]] int edac_device_register_sysfs_main_kobj(edac_device_ctl_info *edac_dev);
void edac_device_unregister_sysfs_main_kobj(edac_device_ctl_info *edac_dev);
[[nodiscard]] int edac_device_create_sysfs(edac_device_ctl_info *edac_dev);
void edac_device_remove_sysfs(edac_device_ctl_info *edac_dev);
