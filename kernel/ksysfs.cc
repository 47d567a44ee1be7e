// /sys/kernel: the uevent helper and sequence number, the profiling
// switch, kexec state, the crash-dump information address and the image's
// build identifier.
#include "vorix/export.h"
#include "vorix/kobject.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/kexec.h"
#include "vorix/spinlock.h"
#include "vorix/printk.h"
#include "vorix/profile.h"
#include "vorix/string.h"
#include "vorix/sysfs.h"

extern "C" {
kobject *kernel_kobj;
}

#define KERNEL_ATTR_RO(_name) static kobj_attribute _name##_attr = __ATTR_RO(_name)
#define KERNEL_ATTR_RW(_name) static kobj_attribute _name##_attr = __ATTR(_name, 0644, _name##_show, _name##_store)

static ssize_t uevent_seqnum_show(kobject *, kobj_attribute *, char *buf)
{
	return sprintf(buf, "%llu\n", (unsigned long long)uevent_seqnum);
}
KERNEL_ATTR_RO(uevent_seqnum);

static ssize_t uevent_helper_show(kobject *, kobj_attribute *, char *buf)
{
	char tmp[UEVENT_HELPER_PATH_LEN];
	spin_lock(&uevent_helper_lock);
	memcpy(tmp, uevent_helper, sizeof(tmp));
	spin_unlock(&uevent_helper_lock);
	return sprintf(buf, "%s\n", tmp);
}

static ssize_t uevent_helper_store(kobject *, kobj_attribute *, const char *buf, size_t count)
{
	if (count + 1 > UEVENT_HELPER_PATH_LEN)
		return -ENOENT;
	char tmp[UEVENT_HELPER_PATH_LEN];
	memcpy(tmp, buf, count);
	tmp[count] = '\0';
	if (count && tmp[count - 1] == '\n')
		tmp[count - 1] = '\0';
	spin_lock(&uevent_helper_lock);
	memcpy(uevent_helper, tmp, sizeof(tmp));
	spin_unlock(&uevent_helper_lock);
	return (ssize_t)count;
}
KERNEL_ATTR_RW(uevent_helper);

// Starts the profiler as the boot option would; it starts only once.
static ssize_t profiling_show(kobject *, kobj_attribute *, char *buf) { return sprintf(buf, "%d\n", prof_on__imv); }
static ssize_t profiling_store(kobject *, kobj_attribute *, const char *buf, size_t count)
{
	if (prof_on__imv)
		return -EEXIST;
	char text[32];
	size_t n = count < sizeof(text) - 1 ? count : sizeof(text) - 1;
	memcpy(text, buf, n);
	text[n] = 0;
	profile_setup(text);
	if (!prof_on__imv)
		return -EINVAL;
	int ret = profile_init();
	if (ret)
		return ret;
	ret = create_proc_profile();
	if (ret)
		return ret;
	return (ssize_t)count;
}
KERNEL_ATTR_RW(profiling);

static ssize_t kexec_loaded_show(kobject *, kobj_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", kexec_image_loaded() ? 1 : 0);
}
KERNEL_ATTR_RO(kexec_loaded);

static ssize_t kexec_crash_loaded_show(kobject *, kobj_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", kexec_crash_image_loaded() ? 1 : 0);
}
KERNEL_ATTR_RO(kexec_crash_loaded);

static ssize_t vmcoreinfo_show(kobject *, kobj_attribute *, char *buf)
{
	return sprintf(buf, "%lx %x\n", paddr_vmcoreinfo_note(), (unsigned int)VMCOREINFO_BYTES);
}
KERNEL_ATTR_RO(vmcoreinfo);

static attribute *kernel_attrs[] = {
	&uevent_seqnum_attr.attr,
	&uevent_helper_attr.attr,
	&profiling_attr.attr,
	&kexec_loaded_attr.attr,
	&kexec_crash_loaded_attr.attr,
	&vmcoreinfo_attr.attr,
	nullptr,
};

static const attribute_group kernel_attr_group = {
	.attrs = kernel_attrs,
};

extern "C" int uids_sysfs_init(void);

// The image's notes (its build identifier), as the linker laid them out.
extern "C" const char __start_notes[], __stop_notes[];

static ssize_t notes_read(kobject *, bin_attribute *, char *buf, loff_t off, size_t count)
{
	memcpy(buf, __start_notes + off, count);
	return (ssize_t)count;
}

static bin_attribute notes_attr = {
	.attr = {.name = "notes", .mode = 0444},
	.read = notes_read,
};

static int __init ksysfs_init(void)
{
	kernel_kobj = kobject_create_and_add("kernel", nullptr);
	if (!kernel_kobj)
		return -ENOMEM;
	int error = sysfs_create_group(kernel_kobj, &kernel_attr_group);
	if (error)
		goto kset_exit;
	notes_attr.size = (size_t)(__stop_notes - &__start_notes[0]);
	if (notes_attr.size) {
		error = sysfs_create_bin_file(kernel_kobj, &notes_attr);
		if (error)
			goto group_exit;
	}
	error = uids_sysfs_init();
	if (error)
		goto notes_exit;
	return 0;
notes_exit:
	if (notes_attr.size)
		sysfs_remove_bin_file(kernel_kobj, &notes_attr);
group_exit:
	sysfs_remove_group(kernel_kobj, &kernel_attr_group);
kset_exit:
	kobject_put(kernel_kobj);
	return error;
}
core_initcall(ksysfs_init);

// Modules add their own directories under /sys/kernel.
EXPORT_SYMBOL(kernel_kobj);
