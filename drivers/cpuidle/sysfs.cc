// The idle framework's files: the class-wide driver and governor files,
// and each CPU's "cpuidle" directory with one directory per state.
#include "drivers/cpuidle/cpuidle_internal.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/sysdev.h"

#define PAGE_LEN 4096

// Has to hold its final value before cpuidle_add_class_sysfs runs, as the set of files is chosen
// there.
static unsigned int sysfs_switch;
boot_flag("cpuidle_sysfs_switch", sysfs_switch, 1);

static ssize_t show_available_governors(sysdev_class *, char *buf)
{
	ssize_t i = 0;
	cpuidle_governor *tmp;

	mutex_lock(&cpuidle_lock);
	list_for_each_entry(tmp, &cpuidle_governors, governor_list) {
		// Keeps room for one more entry of CPUIDLE_NAME_LEN bytes plus the closing newline and its
		// NUL; once less is left, the remaining governors are dropped from the listing.
		if (i >= (ssize_t)(PAGE_LEN - (CPUIDLE_NAME_LEN + 2)))
			break;
		// scnprintf returns the bytes really stored, so i stays right even when a long name is cut
		// to fit.
		i += scnprintf(&buf[i], CPUIDLE_NAME_LEN, "%s ", tmp->name);
	}
	mutex_unlock(&cpuidle_lock);
	i += sprintf(&buf[i], "\n");
	return i;
}

static ssize_t show_current_driver(sysdev_class *, char *buf)
{
	ssize_t ret;
	// This is a spinlock, so nothing that sleeps may go between here and the unlock; the name is
	// copied out while it is held.
	spin_lock(&cpuidle_driver_lock);
	cpuidle_driver *drv = cpuidle_get_driver();
	if (drv)
		ret = sprintf(buf, "%s\n", drv->name);
	else
		ret = sprintf(buf, "none\n");
	spin_unlock(&cpuidle_driver_lock);
	return ret;
}

static ssize_t show_current_governor(sysdev_class *, char *buf)
{
	ssize_t ret;
	mutex_lock(&cpuidle_lock);
	if (cpuidle_curr_governor)
		ret = sprintf(buf, "%s\n", cpuidle_curr_governor->name);
	else
		ret = sprintf(buf, "none\n");
	mutex_unlock(&cpuidle_lock);
	return ret;
}

static ssize_t store_current_governor(sysdev_class *, const char *buf, size_t count)
{
	char gov_name[CPUIDLE_NAME_LEN];
	int ret = -EINVAL;
	size_t len = count;
	cpuidle_governor *gov;

	// Leaves a byte for the NUL added below, so the name and its newline together must be shorter
	// than CPUIDLE_NAME_LEN.
	if (!len || len >= sizeof(gov_name))
		return -EINVAL;
	memcpy(gov_name, buf, len);
	gov_name[len] = '\0';
	// A shell's echo adds a newline: "ladder\n" arrives as 7 bytes and is matched as "ladder" with
	// len 6.
	if (gov_name[len - 1] == '\n')
		gov_name[--len] = '\0';

	mutex_lock(&cpuidle_lock);
	list_for_each_entry(gov, &cpuidle_governors, governor_list) {
		// The length test refuses input with a NUL inside: "ladder", a NUL and "x" have len 8,
		// though strcmp alone would call them equal to "ladder".
		if (strlen(gov->name) == len && !strcmp(gov->name, gov_name)) {
			ret = cpuidle_switch_governor(gov);
			break;
		}
	}
	mutex_unlock(&cpuidle_lock);
	// Returning the full count tells the writer that everything was taken, the newline included. A
	// name that matches no governor leaves ret at -EINVAL.
	return ret ? ret : (ssize_t)count;
}

static sysdev_class_attribute attr_current_driver = __ATTR(current_driver, 0444, show_current_driver, nullptr);
static sysdev_class_attribute attr_current_governor_ro =
	__ATTR(current_governor_ro, 0444, show_current_governor, nullptr);
static sysdev_class_attribute attr_available_governors =
	__ATTR(available_governors, 0444, show_available_governors, nullptr);
static sysdev_class_attribute attr_current_governor =
	__ATTR(current_governor, 0644, show_current_governor, store_current_governor);

static attribute *cpuclass_default_attrs[] = {&attr_current_driver.attr, &attr_current_governor_ro.attr, nullptr};
static attribute *cpuclass_switch_attrs[] = {&attr_available_governors.attr, &attr_current_driver.attr,
					     &attr_current_governor.attr, nullptr};

static attribute_group cpuclass_attr_group = {.name = "cpuidle", .is_visible = nullptr, .attrs = cpuclass_default_attrs};

int cpuidle_add_class_sysfs(sysdev_class *cls)
{
	// The set must be picked before the group is created. The switch set lists the available
	// governors and makes current_governor writable, while the default set shows the governor
	// read-only. Removal passes the same group, so attrs has to stay as chosen here until then.
	if (sysfs_switch)
		cpuclass_attr_group.attrs = cpuclass_switch_attrs;
	return sysfs_create_group(&cls->kset.kobj, &cpuclass_attr_group);
}

void cpuidle_remove_class_sysfs(sysdev_class *cls) { sysfs_remove_group(&cls->kset.kobj, &cpuclass_attr_group); }

// ---- The per-CPU directory ----

struct cpuidle_attr {
	attribute attr;
	ssize_t (*show)(cpuidle_device *, char *);
	ssize_t (*store)(cpuidle_device *, const char *, size_t count);
};

// Runs the callback with cpuidle_lock held, so a show routine must not take that mutex itself; an
// attribute without one yields -EIO.
static ssize_t cpuidle_show(kobject *kobj, attribute *attr, char *buf)
{
	cpuidle_device *dev = container_of(kobj, cpuidle_device, kobj);
	cpuidle_attr *cattr = container_of(attr, cpuidle_attr, attr);
	ssize_t ret = -EIO;

	mutex_lock(&cpuidle_lock);
	if (cattr->show)
		ret = cattr->show(dev, buf);
	mutex_unlock(&cpuidle_lock);
	return ret;
}

static ssize_t cpuidle_store(kobject *kobj, attribute *attr, const char *buf, size_t count)
{
	cpuidle_device *dev = container_of(kobj, cpuidle_device, kobj);
	cpuidle_attr *cattr = container_of(attr, cpuidle_attr, attr);
	ssize_t ret = -EIO;

	mutex_lock(&cpuidle_lock);
	if (cattr->store)
		ret = cattr->store(dev, buf, count);
	mutex_unlock(&cpuidle_lock);
	return ret;
}

static const sysfs_ops cpuidle_sysfs_ops = {.show = cpuidle_show, .store = cpuidle_store};

// Frees nothing, because the kobject is embedded in cpuidle_device. It only signals that the last
// reference is gone, so the device's owner can wait for that on kobj_released.
static void cpuidle_sysfs_release(kobject *kobj)
{
	cpuidle_device *dev = container_of(kobj, cpuidle_device, kobj);
	complete(&dev->kobj_released);
}

static kobj_type ktype_cpuidle = {
	.release = cpuidle_sysfs_release,
	.sysfs_ops = &cpuidle_sysfs_ops,
	.default_attrs = nullptr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

struct cpuidle_state_attr {
	attribute attr;
	ssize_t (*show)(cpuidle_state *, char *);
	ssize_t (*store)(cpuidle_state *, const char *, size_t);
};

static ssize_t show_state_name(cpuidle_state *state, char *buf)
{
	return sprintf(buf, "%s\n", state->name[0] ? state->name : "<null>");
}
static ssize_t show_state_desc(cpuidle_state *state, char *buf)
{
	return sprintf(buf, "%s\n", state->desc[0] ? state->desc : "<null>");
}
static ssize_t show_state_latency(cpuidle_state *state, char *buf) { return sprintf(buf, "%u\n", state->latency); }
static ssize_t show_state_power(cpuidle_state *state, char *buf) { return sprintf(buf, "%u\n", state->power); }
static ssize_t show_state_usage(cpuidle_state *state, char *buf)
{
	return sprintf(buf, "%llu\n", (unsigned long long)state->usage);
}
static ssize_t show_state_time(cpuidle_state *state, char *buf)
{
	return sprintf(buf, "%llu\n", (unsigned long long)state->time);
}

// The first argument names both the variable and the file: define_one_state_ro(time,
// show_state_time) makes attr_time, a read-only file called "time".
#define define_one_state_ro(_name, _show) \
	static cpuidle_state_attr attr_##_name = {.attr = {.name = #_name, .owner = nullptr, .mode = 0444}, .show = _show, .store = nullptr}

define_one_state_ro(name, show_state_name);
define_one_state_ro(desc, show_state_desc);
define_one_state_ro(latency, show_state_latency);
define_one_state_ro(power, show_state_power);
define_one_state_ro(usage, show_state_usage);
define_one_state_ro(time, show_state_time);

static attribute *cpuidle_state_default_attrs[] = {&attr_name.attr,  &attr_desc.attr,  &attr_latency.attr,
						   &attr_power.attr, &attr_usage.attr, &attr_time.attr, nullptr};

static ssize_t cpuidle_state_show(kobject *kobj, attribute *attr, char *buf)
{
	// The kobject sits in a wrapper of its own and not in cpuidle_state, so the state is reached
	// through the back pointer set in cpuidle_add_state_sysfs.
	cpuidle_state *state = container_of(kobj, cpuidle_state_kobj, kobj)->state;
	cpuidle_state_attr *cattr = container_of(attr, cpuidle_state_attr, attr);
	return cattr->show ? cattr->show(state, buf) : -EIO;
}

static const sysfs_ops cpuidle_state_sysfs_ops = {.show = cpuidle_state_show, .store = nullptr};

static void cpuidle_state_sysfs_release(kobject *kobj)
{
	complete(&container_of(kobj, cpuidle_state_kobj, kobj)->kobj_released);
}

static kobj_type ktype_state_cpuidle = {
	.release = cpuidle_state_sysfs_release,
	.sysfs_ops = &cpuidle_state_sysfs_ops,
	.default_attrs = cpuidle_state_default_attrs,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

// Others may still hold a reference after the put, so the wrapper is freed only once its release
// has signalled. The wait can sleep, so this needs process context.
static void cpuidle_free_state_kobj(cpuidle_device *device, int i)
{
	kobject_put(&device->state_kobjs[i]->kobj);
	wait_for_completion(&device->state_kobjs[i]->kobj_released);
	kfree(device->state_kobjs[i]);
	// The empty slot makes cpuidle_remove_state_sysfs pass over this state if it runs again.
	device->state_kobjs[i] = nullptr;
}

int cpuidle_add_state_sysfs(cpuidle_device *device)
{
	int i, ret = -ENOMEM;

	for (i = 0; i < device->states_used; i++) {
		cpuidle_state_kobj *kobj = (cpuidle_state_kobj *)kzalloc(sizeof(*kobj), GFP_KERNEL);
		if (!kobj)
			goto error_state;
		// The back pointer and the completion must be ready before the kobject is added, since a
		// read or a release can use them from then on.
		kobj->state = &device->states[i];
		init_completion(&kobj->kobj_released);
		ret = kobject_init_and_add(&kobj->kobj, &ktype_state_cpuidle, &device->kobj, "state%d", i);
		// A failed add still leaves the initial reference, so it is dropped and waited for here.
		// This wrapper is not in state_kobjs yet, and the unwinding below would miss it.
		if (ret) {
			kobject_put(&kobj->kobj);
			wait_for_completion(&kobj->kobj_released);
			kfree(kobj);
			goto error_state;
		}
		(void)kobject_uevent(&kobj->kobj, KOBJ_ADD);
		device->state_kobjs[i] = kobj;
	}
	return 0;

error_state:
	// Undoes only the finished states, newest first: a failure at i = 2 frees 1 and then 0.
	for (i = i - 1; i >= 0; i--)
		cpuidle_free_state_kobj(device, i);
	return ret;
}

void cpuidle_remove_state_sysfs(cpuidle_device *device)
{
	for (int i = 0; i < device->states_used; i++)
		if (device->state_kobjs[i])
			cpuidle_free_state_kobj(device, i);
}

int cpuidle_add_sysfs(sys_device *sysdev)
{
	cpuidle_device *dev = per_cpu(cpuidle_devices, sysdev->id);
	// The kobject lives inside the device and may be added again after a removal, so what an
	// earlier use left is cleared before the init. It has to be added before
	// cpuidle_add_state_sysfs, which uses it as parent.
	memset(&dev->kobj, 0, sizeof(dev->kobj));
	int error = kobject_init_and_add(&dev->kobj, &ktype_cpuidle, &sysdev->kobj, "cpuidle");
	if (!error)
		(void)kobject_uevent(&dev->kobj, KOBJ_ADD);
	return error;
}

void cpuidle_remove_sysfs(sys_device *sysdev)
{
	cpuidle_device *dev = per_cpu(cpuidle_devices, sysdev->id);
	// Returns without waiting for the release. State directories hold their parent, so the last
	// reference cannot go while any of them remains.
	kobject_put(&dev->kobj);
}
