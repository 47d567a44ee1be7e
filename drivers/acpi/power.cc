// Power resources: shared rails switched by _ON and _OFF and kept on while
// any device holds a reference; D-states reached through them, and the
// preparation of devices for wake-up (_PRW, _DSW, _PSW).
#include "acpi/acpi_bus.h"
#include "asm/irqflags.h"
#include "drivers/acpi/internal.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/mutex.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Switches shared power resources by keeping, for each one, a list of the devices that need it. A
// D-state transition puts the device on the lists of the target state's resources and runs _ON,
// then takes it off the old state's lists, where _OFF runs once a list is empty. The driver at the
// end hangs a power_resource_record on each resource's driver_data, which is how a bare handle
// leads to its list, so a resource must be bound before anything can be switched through it.
// Wake-up preparation uses the same two helpers, counted per device under acpi_device_lock.
#define PREFIX "ACPI: "
#define POWER_OFF 0
#define POWER_ON 1
#define POWER_UNKNOWN 0xFF

// One holder of a resource. The list owns the entry; the device pointer is borrowed and is not
// freed with it.
struct power_dependent_ref {
	list_head node;
	acpi_device_record *device;
};

// device, name, system_level and order are set when the resource is added.
struct power_resource_record {
	acpi_device_record *device;
	char name[8];
	// Both values come from the evaluated power object and are shown in /proc; switching does not
	// consult them.
	u32 system_level;
	u32 order;
	// Covers the list alone: _ON and _OFF are evaluated after it is dropped.
	mutex resource_lock;
	list_head reference __guarded_by(resource_lock);	/* the devices holding it on */
};

static proc_dir_entry *acpi_power_dir;

static int acpi_power_get_context(acpi_handle handle, power_resource_record **resource)
{
	acpi_device_record *device = nullptr;
	int r = acpi_bus_get_device(handle, &device);
	if (r) {
		printk(KERN_WARNING PREFIX "Getting context [%p]\n", handle);
		return r;
	}
	*resource = (power_resource_record *)device->driver_data;
	// driver_data is null until acpi_power_add has run, and again after a failed add, so an
	// unbound resource gives -ENODEV here.
	return *resource ? 0 : -ENODEV;
}

static int acpi_power_get_state(acpi_handle handle, int *state)
{
	if (!handle || !state)
		return -EINVAL;
	unsigned long long sta = 0;
	// Bit 0 of _STA is the answer for a power resource; the other bits are ignored, so 0x0F and
	// 0x01 both read as on.
	if (ACPI_FAILURE(acpi_evaluate_integer(handle, "_STA", nullptr, &sta)))
		return -ENODEV;
	*state = (sta & 1) ? POWER_ON : POWER_OFF;
	return 0;
}

static int acpi_power_get_list_state(acpi_ref_list *list, int *state)
{
	*state = POWER_ON;
	// The list counts as on if no member is off, which makes an empty list on as well. Callers
	// that care must test the count first, as acpi_power_get_inferred_state does.
	for (u32 i = 0; i < list->count; i++) {
		int s = POWER_OFF;
		int r = acpi_power_get_state(list->handles[i], &s);
		if (r)
			return r;
		if (s != POWER_ON) {
			*state = POWER_OFF;
			break;
		}
	}
	return 0;
}

static int acpi_power_on(acpi_handle handle, acpi_device_record *dev)
{
	power_resource_record *resource = nullptr;
	int r = acpi_power_get_context(handle, &resource);
	if (r)
		return r;
	mutex_lock(&resource->resource_lock);
	bool found = false;
	power_dependent_ref *ref;
	// A device appears at most once, compared by handle. Turning a resource on twice for the same
	// device therefore needs just one acpi_power_off_device to let go of it.
	list_for_each_entry(ref, &resource->reference, node) {
		if (ref->device->handle == dev->handle) {
			found = true;
			break;
		}
	}
	if (!found) {
		// GFP_KERNEL may sleep, which is not allowed with interrupts disabled, so the allocation
		// flag follows the caller's context.
		ref = (power_dependent_ref *)kmalloc(sizeof(*ref), irqs_disabled() ? GFP_ATOMIC : GFP_KERNEL);
		if (!ref) {
			mutex_unlock(&resource->resource_lock);
			return -ENOMEM;
		}
		ref->device = dev;
		list_add_tail(&ref->node, &resource->reference);
	}
	mutex_unlock(&resource->resource_lock);
	// _ON runs even when the device was already listed; acpi_power_resume depends on that to
	// switch a held resource back on.
	acpi_status st = acpi_evaluate_object(resource->device->handle, "_ON", nullptr, nullptr);
	if (ACPI_FAILURE(st) && st != AE_AML_NO_RETURN_VALUE)
		return -ENODEV;
	// This is the resource's own state. The state of dev is set by acpi_power_transition.
	resource->device->power.state = ACPI_STATE_D0;
	return 0;
}

static int acpi_power_off_device(acpi_handle handle, acpi_device_record *dev)
{
	power_resource_record *resource = nullptr;
	int r = acpi_power_get_context(handle, &resource);
	if (r)
		return r;
	mutex_lock(&resource->resource_lock);
	power_dependent_ref *ref, *tmp;
	// The entry is freed inside the loop, hence the safe iterator. A device that is not listed is
	// no error; the test for other holders still decides what happens.
	list_for_each_entry_safe(ref, tmp, &resource->reference, node) {
		if (ref->device->handle == dev->handle) {
			list_del(&ref->node);
			kfree(ref);
			break;
		}
	}
	// With holders A and B, releasing A leaves B on the list and returns 0 with the rail still on;
	// releasing B empties it and runs _OFF.
	bool others = !list_empty(&resource->reference);
	mutex_unlock(&resource->resource_lock);
	if (others)
		return 0;
	acpi_status st = acpi_evaluate_object(resource->device->handle, "_OFF", nullptr, nullptr);
	if (ACPI_FAILURE(st) && st != AE_AML_NO_RETURN_VALUE)
		return -ENODEV;
	resource->device->power.state = ACPI_STATE_D3;
	return 0;
}

extern "C" int acpi_power_get_inferred_state(acpi_device_record *device)
{
	if (!device)
		return -EINVAL;
	// Stays in place if a resource cannot be read below, so an error does not leave a stale state
	// behind.
	device->power.state = ACPI_STATE_UNKNOWN;
	// The shallowest state whose resources are all on.
	for (int i = ACPI_STATE_D0; i < ACPI_STATE_D3; i++) {
		acpi_ref_list *list = &device->power.states[i].resources;
		// A state without resources says nothing about the rails and would otherwise read as on.
		// Example: D0 needs A and B, D1 needs A; with A on and B off, D0 fails, D1 matches and the
		// device is in D1.
		if (list->count < 1)
			continue;
		int state = POWER_OFF;
		int r = acpi_power_get_list_state(list, &state);
		if (r)
			return r;
		if (state == POWER_ON) {
			device->power.state = i;
			return 0;
		}
	}
	// No state from D0 to D2 had all its resources on, or none of them lists any.
	device->power.state = ACPI_STATE_D3;
	return 0;
}

extern "C" int acpi_power_transition(acpi_device_record *device, int state)
{
	if (!device || state < ACPI_STATE_D0 || state > ACPI_STATE_D3)
		return -EINVAL;
	// The current state indexes the states array below, so ACPI_STATE_UNKNOWN has to be refused. A
	// device in that state needs its state determined before it can make a transition.
	if (device->power.state < ACPI_STATE_D0 || device->power.state > ACPI_STATE_D3)
		return -ENODEV;
	acpi_ref_list *cl = &device->power.states[device->power.state].resources;
	acpi_ref_list *tl = &device->power.states[state].resources;
	int r = 0;
	// The target's resources first, so the device never loses power in
	// between.
	for (u32 i = 0; i < tl->count && !r; i++)
		r = acpi_power_on(tl->handles[i], device);
	// Asking for the current state again switches its resources on but releases none.
	if (!r && device->power.state != state)
		for (u32 i = 0; i < cl->count && !r; i++)
			r = acpi_power_off_device(cl->handles[i], device);
	if (r) {
		// Some resources may have been switched and others not, so neither the old nor the new
		// state would be true.
		device->power.state = ACPI_STATE_UNKNOWN;
		return r;
	}
	device->power.state = state;
	return 0;
}

static acpi_status eval_ints(acpi_handle handle, const char *method, u32 n, const int *v)
{
	// Room for three integers, the most a caller here passes; n must not exceed that.
	acpi_object args[3] = {};
	for (u32 i = 0; i < n; i++) {
		args[i].integer.type = ACPI_TYPE_INTEGER;
		args[i].integer.value = (u64)v[i];
	}
	acpi_object_list list = {n, args};
	acpi_status st = acpi_evaluate_object(handle, method, &list, nullptr);
	// These methods return nothing, and the interpreter reports that with a status of its own,
	// which counts as success.
	return st == AE_AML_NO_RETURN_VALUE ? AE_OK : st;
}

extern "C" int acpi_device_sleep_wake(acpi_device_record *dev, int enable, int sleep_state, int dev_state)
{
	int dsw[3] = {enable, sleep_state, dev_state};
	acpi_status st = eval_ints(dev->handle, "_DSW", 3, dsw);
	// _DSW takes all three values. The older _PSW knows just the enable flag and is tried when
	// _DSW does not exist, not when it fails. A device with neither method succeeds.
	if (ACPI_SUCCESS(st))
		return 0;
	if (st != AE_NOT_FOUND) {
		printk(KERN_ERR PREFIX "_DSW execution failed\n");
		// Clearing valid makes later enable and disable calls return -EINVAL for this device.
		dev->wakeup.flags.valid = 0;
		return -ENODEV;
	}
	st = eval_ints(dev->handle, "_PSW", 1, &enable);
	if (ACPI_FAILURE(st) && st != AE_NOT_FOUND) {
		printk(KERN_ERR PREFIX "_PSW execution failed\n");
		dev->wakeup.flags.valid = 0;
		return -ENODEV;
	}
	return 0;
}

extern "C" int acpi_enable_wakeup_device_power(acpi_device_record *dev, int sleep_state)
{
	if (!dev || !dev->wakeup.flags.valid)
		return -EINVAL;
	int r = 0;
	mutex_lock(&acpi_device_lock);
	// Calls nest: the first one does the work and later ones add to the count. After two enables,
	// the first disable takes 2 to 1 and returns, and the second reaches 0 and undoes the
	// preparation.
	if (dev->wakeup.prepare_count++)
		goto out;
	for (u32 i = 0; i < dev->wakeup.resources.count; i++) {
		if (acpi_power_on(dev->wakeup.resources.handles[i], dev)) {
			printk(KERN_ERR PREFIX "Transition power state\n");
			dev->wakeup.flags.valid = 0;
			r = -ENODEV;
			goto err;
		}
	}
	r = acpi_device_sleep_wake(dev, 1, sleep_state, ACPI_STATE_D3);
err:
	// Success falls through the label too, and keeps its count of 1. A failure goes back to 0, so
	// the device does not count as prepared.
	if (r)
		dev->wakeup.prepare_count = 0;
out:
	mutex_unlock(&acpi_device_lock);
	return r;
}

extern "C" int acpi_disable_wakeup_device_power(acpi_device_record *dev)
{
	if (!dev || !dev->wakeup.flags.valid)
		return -EINVAL;
	int r = 0;
	mutex_lock(&acpi_device_lock);
	if (--dev->wakeup.prepare_count > 0)
		goto out;
	// Released without a preparation: the methods still run.
	if (dev->wakeup.prepare_count < 0)
		dev->wakeup.prepare_count = 0;
	// Reverse of the enable order: the device is told to stop waking while its resources are still
	// on. If that fails, they are left on.
	r = acpi_device_sleep_wake(dev, 0, 0, 0);
	if (r)
		goto out;
	for (u32 i = 0; i < dev->wakeup.resources.count; i++) {
		if (acpi_power_off_device(dev->wakeup.resources.handles[i], dev)) {
			printk(KERN_ERR PREFIX "Transition power state\n");
			dev->wakeup.flags.valid = 0;
			r = -ENODEV;
			break;
		}
	}
out:
	mutex_unlock(&acpi_device_lock);
	return r;
}

// _PRW: the wake GPE (a number of the FADT's blocks, or a block device and
// a number), the deepest state it wakes from, then the power resources.
extern "C" acpi_status acpi_bus_extract_wakeup_device_power_package(acpi_device_record *dev, acpi_handle handle)
{
	acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
	acpi_status st = acpi_evaluate_object(handle, "_PRW", nullptr, &buf);
	if (ACPI_FAILURE(st)) {
		acpi_exception("scan", __LINE__, st, "Evaluating _PRW");
		return st;
	}
	auto *pkg = (acpi_object *)buf.pointer;
	st = AE_OK;
	// At least two elements are required, which also keeps the unsigned count - 2 below from
	// wrapping.
	if (!pkg || pkg->type != ACPI_TYPE_PACKAGE || pkg->package.count < 2) {
		st = AE_BAD_PARAMETER;
	} else {
		acpi_object *e = &pkg->package.elements[0];
		if (e->type == ACPI_TYPE_PACKAGE) {
			acpi_object *p = e->package.elements;
			if (e->package.count < 2 || p[0].type != ACPI_TYPE_LOCAL_REFERENCE ||
			    p[1].type != ACPI_TYPE_INTEGER) {
				st = AE_BAD_DATA;
			} else {
				dev->wakeup.gpe_device = p[0].reference.handle;
				dev->wakeup.gpe_number = (unsigned long)p[1].integer.value;
			}
		} else if (e->type == ACPI_TYPE_INTEGER) {
			dev->wakeup.gpe_device = nullptr;
			dev->wakeup.gpe_number = (unsigned long)e->integer.value;
		} else {
			st = AE_BAD_DATA;
		}
		e = &pkg->package.elements[1];
		if (ACPI_SUCCESS(st) && e->type != ACPI_TYPE_INTEGER)
			st = AE_BAD_DATA;
		if (ACPI_SUCCESS(st)) {
			dev->wakeup.sleep_state = (unsigned long)e->integer.value;
			// The handles array has ACPI_MAX_HANDLES slots, so the number is checked before
			// anything is copied.
			if (pkg->package.count - 2 > ACPI_MAX_HANDLES)
				st = AE_NO_MEMORY;
		}
		if (ACPI_SUCCESS(st)) {
			// Resources start at element 2. A package of {GPE, 3, PR1, PR2} has count 4, so two
			// handles are stored and the sleep state is 3.
			dev->wakeup.resources.count = pkg->package.count - 2;
			for (u32 i = 0; i < dev->wakeup.resources.count; i++) {
				e = &pkg->package.elements[i + 2];
				if (e->type != ACPI_TYPE_LOCAL_REFERENCE) {
					st = AE_BAD_DATA;
					break;
				}
				dev->wakeup.resources.handles[i] = e->reference.handle;
			}
			// Drops a partly filled list, so that no later loop walks it.
			if (ACPI_FAILURE(st))
				dev->wakeup.resources.count = 0;
		}
	}
	// ACPI_ALLOCATE_BUFFER had the interpreter allocate the result. It is freed after all fields
	// are copied, whether or not the package was usable.
	kfree(buf.pointer);
	if (ACPI_FAILURE(st)) {
		acpi_exception("scan", __LINE__, st, "Extracting _PRW package");
		return st;
	}
	// Set before acpi_device_sleep_wake, which clears it again if _DSW or _PSW fails. The
	// extraction still returns AE_OK then.
	dev->wakeup.flags.valid = 1;
	dev->wakeup.prepare_count = 0;
	// Wake-up stays off until someone asks for it.
	acpi_device_sleep_wake(dev, 0, 0, 0);
	static const acpi_device_id button_ids[] = {{"PNP0C0D"}, {"PNP0C0C"}, {"PNP0C0E"}, {""}};
	// The match returns 0 on success and reads the identifiers and status of the device, so both
	// must be filled in before this function is called.
	if (!acpi_match_device_ids(dev, button_ids))
		dev->wakeup.flags.run_wake = 1;
	return AE_OK;
}

// ---- the driver ----

static int acpi_power_seq_show(seq_file *seq, void *)
{
	auto *resource = (power_resource_record *)seq->private_;
	if (!resource)
		return 0;
	int state = POWER_UNKNOWN;
	// An unreadable state gives an empty file, not a read error.
	if (acpi_power_get_state(resource->device->handle, &state))
		return 0;
	seq_puts(seq, "state:                   ");
	seq_puts(seq, state == POWER_ON ? "on\n" : state == POWER_OFF ? "off\n" : "unknown\n");
	mutex_lock(&resource->resource_lock);
	int count = 0;
	power_dependent_ref *ref;
	list_for_each_entry(ref, &resource->reference, node)
		count++;
	mutex_unlock(&resource->resource_lock);
	seq_printf(seq, "system level:            S%d\norder:                   %d\nreference count:         %d\n",
		   (int)resource->system_level, (int)resource->order, count);
	return 0;
}

static int acpi_power_open_fs(inode *inode, file *file) { return single_open(file, acpi_power_seq_show, PDE(inode)->data); }

static const file_operations acpi_power_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = acpi_power_open_fs,
	.release = single_release,
};

static proc_dir_entry *power_proc_dir(acpi_device_record *device)
{
	return (proc_dir_entry *)device->dir;
}

static int acpi_power_add_fs(acpi_device_record *device)
{
	if (!acpi_power_dir)
		return -ENODEV;
	// The directory has the resource's bus_id as its name, below the one acpi_power_init creates.
	proc_dir_entry *dir = proc_mkdir(device->pnp.bus_id, acpi_power_dir);
	if (!dir)
		return -ENODEV;
	device->dir = dir;
	// driver_data becomes the file's private pointer and reaches acpi_power_seq_show through
	// single_open, so the record must be attached before this call.
	if (!proc_create_data("state", 0444, dir, &acpi_power_fops, device->driver_data)) {
		remove_proc_entry(device->pnp.bus_id, acpi_power_dir);
		device->dir = nullptr;
		return -EIO;
	}
	return 0;
}

static void acpi_power_remove_fs(acpi_device_record *device)
{
	if (power_proc_dir(device)) {
		// The file goes before its directory. Clearing dir makes a second call do nothing.
		remove_proc_entry("state", power_proc_dir(device));
		remove_proc_entry(device->pnp.bus_id, acpi_power_dir);
		device->dir = nullptr;
	}
}

static int acpi_power_add(acpi_device_record *device)
{
	if (!device)
		return -EINVAL;
	auto *resource = (power_resource_record *)kzalloc(sizeof(power_resource_record), GFP_KERNEL);
	if (!resource)
		return -ENOMEM;
	resource->device = device;
	mutex_init(&resource->resource_lock);
	INIT_LIST_HEAD(&resource->reference);
	strcpy(resource->name, device->pnp.bus_id);
	strcpy(device->pnp.device_name, "Power Resource");
	strcpy(device->pnp.device_class, "power_resource");
	// Set early because acpi_power_add_fs passes it on; the error path clears it before the record
	// is freed.
	device->driver_data = resource;

	acpi_object obj = {};
	acpi_buffer buf = {sizeof(obj), &obj};
	int state = POWER_UNKNOWN;
	int r = 0;
	// A null path evaluates the object itself, which for a power resource yields its level and
	// order in the stack buffer.
	if (ACPI_FAILURE(acpi_evaluate_object(device->handle, nullptr, nullptr, &buf)) ||
	    obj.type != ACPI_TYPE_POWER) {
		r = -ENODEV;
		goto end;
	}
	resource->system_level = obj.power_resource.system_level;
	resource->order = obj.power_resource.resource_order;
	r = acpi_power_get_state(device->handle, &state);
	if (r)
		goto end;
	device->power.state = state == POWER_ON ? ACPI_STATE_D0 : state == POWER_OFF ? ACPI_STATE_D3 : ACPI_STATE_UNKNOWN;
	r = acpi_power_add_fs(device);
	if (r)
		goto end;
	printk(KERN_INFO PREFIX "%s [%s] (%s)\n", device->pnp.device_name, device->pnp.bus_id,
	       state == POWER_ON ? "on" : "off");
end:
	if (r) {
		device->driver_data = nullptr;
		kfree(resource);
	}
	return r;
}

static int acpi_power_remove(acpi_device_record *device, int)
{
	if (!device || !device->driver_data)
		return -EINVAL;
	auto *resource = (power_resource_record *)device->driver_data;
	// The proc file holds a pointer to the record, so it is removed before the record is freed.
	acpi_power_remove_fs(device);
	mutex_lock(&resource->resource_lock);
	power_dependent_ref *ref, *tmp;
	// Forgets the holders without running _OFF.
	list_for_each_entry_safe(ref, tmp, &resource->reference, node) {
		list_del(&ref->node);
		kfree(ref);
	}
	mutex_unlock(&resource->resource_lock);
	kfree(resource);
	return 0;
}

// A resource that came back off while devices hold it is switched on again.
static int acpi_power_resume(acpi_device_record *device)
{
	if (!device || !device->driver_data)
		return -EINVAL;
	auto *resource = (power_resource_record *)device->driver_data;
	int state = POWER_UNKNOWN;
	int r = acpi_power_get_state(device->handle, &state);
	if (r)
		return r;
	mutex_lock(&resource->resource_lock);
	acpi_device_record *first = nullptr;
	// Any holder will do: acpi_power_on finds it on the list, adds nothing and runs _ON.
	if (state == POWER_OFF && !list_empty(&resource->reference))
		first = list_first_entry(&resource->reference, power_dependent_ref, node)->device;
	// Dropped first because acpi_power_on takes the same lock.
	mutex_unlock(&resource->resource_lock);
	return first ? acpi_power_on(device->handle, first) : 0;
}

// The identifier comes from set_ids in scan.cc, which gives it to objects of the power type, not
// from firmware.
static const acpi_device_id power_device_ids[] = {{"VRXPOWER"}, {""}};

static acpi_driver_record acpi_power_driver = {
	.name = "power",
	.class_ = "power_resource",
	.ids = power_device_ids,
	.flags = 0,
	.ops = {.add = acpi_power_add, .remove = acpi_power_remove, .resume = acpi_power_resume},
};

extern "C" int acpi_power_init(void)
{
	if (!acpi_root_dir)
		return -ENODEV;
	// Created before the driver is registered, since registering can bind resources at once and
	// acpi_power_add_fs fails without this directory.
	acpi_power_dir = proc_mkdir("power_resource", acpi_root_dir);
	if (!acpi_power_dir)
		return -ENODEV;
	if (acpi_bus_register_driver(&acpi_power_driver) < 0) {
		remove_proc_entry("power_resource", acpi_root_dir);
		acpi_power_dir = nullptr;
		return -ENODEV;
	}
	return 0;
}
