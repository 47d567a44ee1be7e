// A generic EDAC device's directory under /sys/devices/system/edac: the
// control switches, one subdirectory per instance and per block.
#include "drivers/edac/edac_device.h"
#include "vorix/device.h"
#include "vorix/errno.h"
#include "vorix/module.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/sysdev.h"

// ---- The control ----

struct ctl_info_attribute {
	attribute attr;
	ssize_t (*show)(edac_device_ctl_info *, char *);
	ssize_t (*store)(edac_device_ctl_info *, const char *, size_t);
};

#define to_ctl(k) container_of(k, edac_device_ctl_info, kobj)

static ssize_t log_ue_show(edac_device_ctl_info *c, char *d) { return sprintf(d, "%u\n", c->log_ue); }
static ssize_t log_ue_store(edac_device_ctl_info *c, const char *d, size_t count)
{
	c->log_ue = simple_strtoul(d, nullptr, 0) != 0;
	return (ssize_t)count;
}
static ssize_t log_ce_show(edac_device_ctl_info *c, char *d) { return sprintf(d, "%u\n", c->log_ce); }
static ssize_t log_ce_store(edac_device_ctl_info *c, const char *d, size_t count)
{
	c->log_ce = simple_strtoul(d, nullptr, 0) != 0;
	return (ssize_t)count;
}
static ssize_t panic_on_ue_show(edac_device_ctl_info *c, char *d) { return sprintf(d, "%u\n", c->panic_on_ue); }
static ssize_t panic_on_ue_store(edac_device_ctl_info *c, const char *d, size_t count)
{
	c->panic_on_ue = simple_strtoul(d, nullptr, 0) != 0;
	return (ssize_t)count;
}
static ssize_t poll_msec_show(edac_device_ctl_info *c, char *d) { return sprintf(d, "%u\n", c->poll_msec); }
static ssize_t poll_msec_store(edac_device_ctl_info *c, const char *d, size_t count)
{
	edac_device_reset_delay_period(c, simple_strtoul(d, nullptr, 0));
	return (ssize_t)count;
}

static ssize_t edac_dev_ctl_info_show(kobject *kobj, attribute *attr, char *buffer)
{
	ctl_info_attribute *a = container_of(attr, ctl_info_attribute, attr);
	return a->show ? a->show(to_ctl(kobj), buffer) : -EIO;
}

static ssize_t edac_dev_ctl_info_store(kobject *kobj, attribute *attr, const char *buffer, size_t count)
{
	ctl_info_attribute *a = container_of(attr, ctl_info_attribute, attr);
	return a->store ? a->store(to_ctl(kobj), buffer, count) : -EIO;
}

static const sysfs_ops device_ctl_info_ops = {.show = edac_dev_ctl_info_show, .store = edac_dev_ctl_info_store};

#define CTL_INFO_ATTR(_name) \
	static ctl_info_attribute attr_ctl_info_##_name = {.attr = {.name = #_name, .owner = nullptr, .mode = 0644}, .show = _name##_show, .store = _name##_store}

CTL_INFO_ATTR(panic_on_ue);
CTL_INFO_ATTR(log_ue);
CTL_INFO_ATTR(log_ce);
CTL_INFO_ATTR(poll_msec);

static attribute *device_ctrl_attr[] = {&attr_ctl_info_panic_on_ue.attr, &attr_ctl_info_log_ue.attr,
					&attr_ctl_info_log_ce.attr, &attr_ctl_info_poll_msec.attr, nullptr};

static void edac_device_ctrl_master_release(kobject *kobj)
{
	edac_device_ctl_info *edac_dev = to_ctl(kobj);
	module_put(edac_dev->owner);
	kfree(edac_dev);
}

static kobj_type ktype_device_ctrl = {
	.release = edac_device_ctrl_master_release,
	.sysfs_ops = &device_ctl_info_ops,
	.default_attrs = device_ctrl_attr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

int edac_device_register_sysfs_main_kobj(edac_device_ctl_info *edac_dev)
{
	sysdev_class *edac_class = edac_get_edac_class();
	if (!edac_class)
		return -ENODEV;
	edac_dev->edac_class = edac_class;
	memset(&edac_dev->kobj, 0, sizeof(kobject));
	if (!try_module_get(edac_dev->owner))
		return -ENODEV;
	int err = kobject_init_and_add(&edac_dev->kobj, &ktype_device_ctrl, &edac_class->kset.kobj, "%s",
				       edac_dev->name);
	if (err) {
		// The release would free the control the caller still frees.
		kobject_del(&edac_dev->kobj);
		memset(&edac_dev->kobj, 0, sizeof(kobject));
		module_put(edac_dev->owner);
		return err;
	}
	(void)kobject_uevent(&edac_dev->kobj, KOBJ_ADD);
	return 0;
}

void edac_device_unregister_sysfs_main_kobj(edac_device_ctl_info *edac_dev) { kobject_put(&edac_dev->kobj); }

// ---- Instances ----

struct instance_attribute {
	attribute attr;
	ssize_t (*show)(edac_device_instance *, char *);
	ssize_t (*store)(edac_device_instance *, const char *, size_t);
};

static ssize_t instance_ue_count_show(edac_device_instance *i, char *d) { return sprintf(d, "%u\n", i->counters.ue_count); }
static ssize_t instance_ce_count_show(edac_device_instance *i, char *d) { return sprintf(d, "%u\n", i->counters.ce_count); }

static ssize_t edac_dev_instance_show(kobject *kobj, attribute *attr, char *buffer)
{
	edac_device_instance *instance = container_of(kobj, edac_device_instance, kobj);
	instance_attribute *a = container_of(attr, instance_attribute, attr);
	return a->show ? a->show(instance, buffer) : -EIO;
}

static ssize_t edac_dev_instance_store(kobject *kobj, attribute *attr, const char *buffer, size_t count)
{
	edac_device_instance *instance = container_of(kobj, edac_device_instance, kobj);
	instance_attribute *a = container_of(attr, instance_attribute, attr);
	return a->store ? a->store(instance, buffer, count) : -EIO;
}

static const sysfs_ops device_instance_ops = {.show = edac_dev_instance_show, .store = edac_dev_instance_store};

static instance_attribute attr_instance_ce_count = {.attr = {.name = "ce_count", .owner = nullptr, .mode = 0444},
						    .show = instance_ce_count_show, .store = nullptr};
static instance_attribute attr_instance_ue_count = {.attr = {.name = "ue_count", .owner = nullptr, .mode = 0444},
						    .show = instance_ue_count_show, .store = nullptr};
static attribute *device_instance_attr[] = {&attr_instance_ce_count.attr, &attr_instance_ue_count.attr, nullptr};

static void edac_device_ctrl_instance_release(kobject *kobj)
{
	edac_device_instance *instance = container_of(kobj, edac_device_instance, kobj);
	kobject_put(&instance->ctl->kobj);
}

static kobj_type ktype_instance_ctrl = {
	.release = edac_device_ctrl_instance_release,
	.sysfs_ops = &device_instance_ops,
	.default_attrs = device_instance_attr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

// ---- Blocks ----

#define to_block(k) container_of(k, edac_device_block, kobj)

static ssize_t block_ue_count_show(kobject *kobj, attribute *, char *data)
{
	return sprintf(data, "%u\n", to_block(kobj)->counters.ue_count);
}
static ssize_t block_ce_count_show(kobject *kobj, attribute *, char *data)
{
	return sprintf(data, "%u\n", to_block(kobj)->counters.ce_count);
}

static ssize_t edac_dev_block_show(kobject *kobj, attribute *attr, char *buffer)
{
	edac_dev_sysfs_block_attribute *a = container_of(attr, edac_dev_sysfs_block_attribute, attr);
	return a->show ? a->show(kobj, attr, buffer) : -EIO;
}

static ssize_t edac_dev_block_store(kobject *kobj, attribute *attr, const char *buffer, size_t count)
{
	edac_dev_sysfs_block_attribute *a = container_of(attr, edac_dev_sysfs_block_attribute, attr);
	return a->store ? a->store(kobj, attr, buffer, count) : -EIO;
}

static const sysfs_ops device_block_ops = {.show = edac_dev_block_show, .store = edac_dev_block_store};

static edac_dev_sysfs_block_attribute attr_block_ce_count = {
	.attr = {.name = "ce_count", .owner = nullptr, .mode = 0444}, .show = block_ce_count_show, .store = nullptr};
static edac_dev_sysfs_block_attribute attr_block_ue_count = {
	.attr = {.name = "ue_count", .owner = nullptr, .mode = 0444}, .show = block_ue_count_show, .store = nullptr};
static attribute *device_block_attr[] = {&attr_block_ce_count.attr, &attr_block_ue_count.attr, nullptr};

static void edac_device_ctrl_block_release(kobject *kobj)
{
	kobject_put(&to_block(kobj)->instance->ctl->kobj);
}

static kobj_type ktype_block_ctrl = {
	.release = edac_device_ctrl_block_release,
	.sysfs_ops = &device_block_ops,
	.default_attrs = device_block_attr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

static int edac_device_create_block(edac_device_ctl_info *edac_dev, edac_device_instance *instance,
				    edac_device_block *block)
{
	memset(&block->kobj, 0, sizeof(kobject));
	if (!kobject_get(&edac_dev->kobj))
		return -ENODEV;
	int err = kobject_init_and_add(&block->kobj, &ktype_block_ctrl, &instance->kobj, "%s", block->name);
	if (err) {
		kobject_put(&block->kobj);
		return err;
	}
	for (int i = 0; i < block->attr_count; i++) {
		edac_dev_sysfs_block_attribute *sysfs_attrib = &block->block_attrs[i];
		err = sysfs_create_file(&block->kobj, &sysfs_attrib->attr);
		if (err) {
			for (int j = 0; j < i; j++)
				sysfs_remove_file(&block->kobj, &block->block_attrs[j].attr);
			kobject_put(&block->kobj);
			return err;
		}
	}
	(void)kobject_uevent(&block->kobj, KOBJ_ADD);
	return 0;
}

static void edac_device_delete_block(edac_device_block *block)
{
	for (int i = 0; i < block->attr_count; i++)
		sysfs_remove_file(&block->kobj, &block->block_attrs[i].attr);
	kobject_put(&block->kobj);
}

static int edac_device_create_instance(edac_device_ctl_info *edac_dev, int idx)
{
	edac_device_instance *instance = &edac_dev->instances[idx];
	memset(&instance->kobj, 0, sizeof(kobject));
	instance->ctl = edac_dev;
	if (!kobject_get(&edac_dev->kobj))
		return -ENODEV;
	int err = kobject_init_and_add(&instance->kobj, &ktype_instance_ctrl, &edac_dev->kobj, "%s", instance->name);
	if (err) {
		kobject_put(&instance->kobj);
		return err;
	}
	for (u32 i = 0; i < instance->nr_blocks; i++) {
		err = edac_device_create_block(edac_dev, instance, &instance->blocks[i]);
		if (err) {
			for (u32 j = 0; j < i; j++)
				edac_device_delete_block(&instance->blocks[j]);
			kobject_put(&instance->kobj);
			return err;
		}
	}
	(void)kobject_uevent(&instance->kobj, KOBJ_ADD);
	return 0;
}

static void edac_device_delete_instance(edac_device_ctl_info *edac_dev, int idx)
{
	edac_device_instance *instance = &edac_dev->instances[idx];
	for (u32 i = 0; i < instance->nr_blocks; i++)
		edac_device_delete_block(&instance->blocks[i]);
	kobject_put(&instance->kobj);
}

static void edac_device_remove_main_sysfs_attributes(edac_device_ctl_info *edac_dev, int upto)
{
	edac_dev_sysfs_attribute *sysfs_attrib = edac_dev->extra_attrs;
	for (int i = 0; sysfs_attrib && sysfs_attrib[i].attr.name && (upto < 0 || i < upto); i++)
		sysfs_remove_file(&edac_dev->kobj, &sysfs_attrib[i].attr);
}

int edac_device_create_sysfs(edac_device_ctl_info *edac_dev)
{
	int err, i;
	edac_dev_sysfs_attribute *sysfs_attrib = edac_dev->extra_attrs;

	for (i = 0; sysfs_attrib && sysfs_attrib[i].attr.name; i++) {
		err = sysfs_create_file(&edac_dev->kobj, &sysfs_attrib[i].attr);
		if (err) {
			edac_device_remove_main_sysfs_attributes(edac_dev, i);
			return err;
		}
	}
	err = sysfs_create_link(&edac_dev->kobj, &edac_dev->dev->kobj, "device");
	if (err)
		goto err_remove_main_attribs;
	for (i = 0; i < (int)edac_dev->instance_count; i++) {
		err = edac_device_create_instance(edac_dev, i);
		if (err) {
			for (int j = 0; j < i; j++)
				edac_device_delete_instance(edac_dev, j);
			goto err_remove_link;
		}
	}
	return 0;

err_remove_link:
	sysfs_remove_link(&edac_dev->kobj, "device");
err_remove_main_attribs:
	edac_device_remove_main_sysfs_attributes(edac_dev, -1);
	return err;
}

void edac_device_remove_sysfs(edac_device_ctl_info *edac_dev)
{
	edac_device_remove_main_sysfs_attributes(edac_dev, -1);
	sysfs_remove_link(&edac_dev->kobj, "device");
	for (int i = 0; i < (int)edac_dev->instance_count; i++)
		edac_device_delete_instance(edac_dev, i);
}
