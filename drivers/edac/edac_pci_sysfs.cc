// The "pci" directory of the EDAC class: the global switches and counters,
// and one "pci%d" directory per registered control.
#include "drivers/edac/edac_pci.h"
#include "vorix/ctype.h"
#include "vorix/device.h"
#include "vorix/errno.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/sysdev.h"

// Counts the controls that use the shared "pci" directory: the first one creates it and the last
// one drops it. It changes under edac_pci_sysfs_mutex, which also covers the pointer below.
static atomic_t edac_pci_sysfs_refcount = ATOMIC_INIT(0);
static kobject *edac_pci_top_main_kobj;
// Taken inside edac_pci_ctls_mutex when a control is added, so code holding this one must not take
// the other.
static DEFINE_MUTEX(edac_pci_sysfs_mutex);

// ---- A control's directory ----

struct instance_attribute {
	attribute attr;
	ssize_t (*show)(edac_pci_ctl_info *, char *);
	ssize_t (*store)(edac_pci_ctl_info *, const char *, size_t);
};

static ssize_t instance_pe_count_show(edac_pci_ctl_info *pci, char *data)
{
	return sprintf(data, "%u\n", (unsigned)atomic_read(&pci->counters.pe_count));
}

static ssize_t instance_npe_count_show(edac_pci_ctl_info *pci, char *data)
{
	return sprintf(data, "%u\n", (unsigned)atomic_read(&pci->counters.npe_count));
}

// sysfs passes only the embedded kobject and attribute; container_of turns them back into the
// control and the entry with its handler. A missing handler gives -EIO.
static ssize_t edac_pci_instance_show(kobject *kobj, attribute *attr, char *buffer)
{
	edac_pci_ctl_info *pci = container_of(kobj, edac_pci_ctl_info, kobj);
	instance_attribute *a = container_of(attr, instance_attribute, attr);
	return a->show ? a->show(pci, buffer) : -EIO;
}

static ssize_t edac_pci_instance_store(kobject *kobj, attribute *attr, const char *buffer, size_t count)
{
	edac_pci_ctl_info *pci = container_of(kobj, edac_pci_ctl_info, kobj);
	instance_attribute *a = container_of(attr, instance_attribute, attr);
	return a->store ? a->store(pci, buffer, count) : -EIO;
}

static const sysfs_ops pci_instance_ops = {.show = edac_pci_instance_show, .store = edac_pci_instance_store};

static instance_attribute attr_pe_count = {.attr = {.name = "pe_count", .owner = nullptr, .mode = 0444},
					   .show = instance_pe_count_show, .store = nullptr};
static instance_attribute attr_npe_count = {.attr = {.name = "npe_count", .owner = nullptr, .mode = 0444},
					    .show = instance_npe_count_show, .store = nullptr};
static attribute *pci_instance_attr[] = {&attr_pe_count.attr, &attr_npe_count.attr, nullptr};

// Runs when the last reference to the control's kobject goes. It gives back the reference on the
// "pci" directory taken in edac_pci_create_sysfs() and frees the control, so pci must not be
// touched after the final kobject_put().
static void edac_pci_instance_release(kobject *kobj)
{
	edac_pci_ctl_info *pci = container_of(kobj, edac_pci_ctl_info, kobj);
	kobject_put(edac_pci_top_main_kobj);
	kfree(pci);
}

static kobj_type ktype_pci_instance = {
	.release = edac_pci_instance_release,
	.sysfs_ops = &pci_instance_ops,
	.default_attrs = pci_instance_attr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

// ---- The "pci" directory ----

struct edac_pci_dev_attribute {
	attribute attr;
	// An entry sets either value, for a plain int switch, or counter, for an atomic count.
	// edac_pci_int_show() tests counter first, so a null value is not dereferenced.
	int *value;
	atomic_t *counter;
	ssize_t (*show)(edac_pci_dev_attribute *, char *);
	ssize_t (*store)(edac_pci_dev_attribute *, const char *, size_t);
};

static ssize_t edac_pci_int_show(edac_pci_dev_attribute *a, char *buf)
{
	return sprintf(buf, "%d\n", a->counter ? atomic_read(a->counter) : *a->value);
}

// Base 0 accepts other notations: "0x10" stores 16 and "010" stores 8, and a trailing newline is
// ignored. A leading minus sign or space is refused.
static ssize_t edac_pci_int_store(edac_pci_dev_attribute *a, const char *buf, size_t count)
{
	// Text that is no number leaves the switch as it was, and says so.
	if (!isdigit((unsigned char)*buf))
		return -EINVAL;
	*a->value = (int)simple_strtoul(buf, nullptr, 0);
	return (ssize_t)count;
}

static ssize_t edac_pci_dev_show(kobject *, attribute *attr, char *buffer)
{
	edac_pci_dev_attribute *a = container_of(attr, edac_pci_dev_attribute, attr);
	return a->show ? a->show(a, buffer) : -EIO;
}

static ssize_t edac_pci_dev_store(kobject *, attribute *attr, const char *buffer, size_t count)
{
	edac_pci_dev_attribute *a = container_of(attr, edac_pci_dev_attribute, attr);
	return a->store ? a->store(a, buffer, count) : -EIO;
}

static const sysfs_ops edac_pci_sysfs_ops = {.show = edac_pci_dev_show, .store = edac_pci_dev_store};

// The sysfs file takes the name of the variable. Switches pass _value and a store handler;
// counters pass _counter, mode 0444 and no store handler.
#define EDAC_PCI_ATTR(_name, _mode, _value, _counter, _store) \
	static edac_pci_dev_attribute edac_pci_attr_##_name = {.attr = {.name = #_name, .owner = nullptr, .mode = _mode}, .value = _value, .counter = _counter, .show = edac_pci_int_show, .store = _store}

EDAC_PCI_ATTR(check_pci_errors, 0644, &check_pci_errors, nullptr, edac_pci_int_store);
EDAC_PCI_ATTR(edac_pci_log_pe, 0644, &edac_pci_log_pe, nullptr, edac_pci_int_store);
EDAC_PCI_ATTR(edac_pci_log_npe, 0644, &edac_pci_log_npe, nullptr, edac_pci_int_store);
EDAC_PCI_ATTR(edac_pci_panic_on_pe, 0644, &edac_pci_panic_on_pe, nullptr, edac_pci_int_store);
EDAC_PCI_ATTR(pci_parity_count, 0444, nullptr, &pci_parity_count, nullptr);
EDAC_PCI_ATTR(pci_nonparity_count, 0444, nullptr, &pci_nonparity_count, nullptr);

static attribute *edac_pci_attr[] = {&edac_pci_attr_check_pci_errors.attr,     &edac_pci_attr_edac_pci_log_pe.attr,
				     &edac_pci_attr_edac_pci_log_npe.attr,     &edac_pci_attr_edac_pci_panic_on_pe.attr,
				     &edac_pci_attr_pci_parity_count.attr,     &edac_pci_attr_pci_nonparity_count.attr,
				     nullptr};

static void edac_pci_release_main_kobj(kobject *kobj) { kfree(kobj); }

static kobj_type ktype_edac_pci_main_kobj = {
	.release = edac_pci_release_main_kobj,
	.sysfs_ops = &edac_pci_sysfs_ops,
	.default_attrs = edac_pci_attr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

// Only the call that raises the count from 0 to 1 builds the directory. On failure the count goes
// back down, so the next control tries again instead of assuming that the directory exists.
static int edac_pci_main_kobj_setup(void)
{
	if (atomic_inc_return(&edac_pci_sysfs_refcount) != 1)
		return 0;
	int err = -ENODEV;
	sysdev_class *edac_class = edac_get_edac_class();
	if (!edac_class)
		goto decrement_count_fail;
	edac_pci_top_main_kobj = (kobject *)kzalloc(sizeof(kobject), GFP_KERNEL);
	if (!edac_pci_top_main_kobj) {
		err = -ENOMEM;
		goto decrement_count_fail;
	}
	err = kobject_init_and_add(edac_pci_top_main_kobj, &ktype_edac_pci_main_kobj, &edac_class->kset.kobj, "pci");
	if (err) {
		// The put frees the object through its release callback even though the add failed, so a
		// kfree() here would free it twice.
		kobject_put(edac_pci_top_main_kobj);
		edac_pci_top_main_kobj = nullptr;
		goto decrement_count_fail;
	}
	(void)kobject_uevent(edac_pci_top_main_kobj, KOBJ_ADD);
	return 0;

decrement_count_fail:
	atomic_dec(&edac_pci_sysfs_refcount);
	return err;
}

static void edac_pci_main_kobj_teardown(void)
{
	if (atomic_dec_return(&edac_pci_sysfs_refcount) == 0) {
		kobject_put(edac_pci_top_main_kobj);
		edac_pci_top_main_kobj = nullptr;
	}
}

int edac_pci_create_sysfs(edac_pci_ctl_info *pci)
{
	mutex_lock(&edac_pci_sysfs_mutex);
	int err = edac_pci_main_kobj_setup();
	if (err)
		goto out;
	// This reference belongs to the control and is separate from the count:
	// edac_pci_instance_release() or an error path below gives it back.
	if (!kobject_get(edac_pci_top_main_kobj)) {
		err = -ENODEV;
		goto teardown;
	}
	err = kobject_init_and_add(&pci->kobj, &ktype_pci_instance, edac_pci_top_main_kobj, "pci%d", pci->pci_idx);
	if (err) {
		// The release would free the control: drop the reference by hand.
		kobject_del(&pci->kobj);
		kobject_put(edac_pci_top_main_kobj);
		// With kobj zeroed, state_initialized is false again, and edac_pci_remove_sysfs() will
		// later free the control with kfree().
		memset(&pci->kobj, 0, sizeof(pci->kobj));
		goto teardown;
	}
	(void)kobject_uevent(&pci->kobj, KOBJ_ADD);
	err = sysfs_create_link(&pci->kobj, &pci->dev->kobj, "device");
	if (err) {
		// The same unwinding as above: dropping the last reference on pci->kobj here would free a
		// control that the caller still holds.
		kobject_del(&pci->kobj);
		kobject_put(edac_pci_top_main_kobj);
		memset(&pci->kobj, 0, sizeof(pci->kobj));
		goto teardown;
	}
	mutex_unlock(&edac_pci_sysfs_mutex);
	return 0;

teardown:
	edac_pci_main_kobj_teardown();
out:
	mutex_unlock(&edac_pci_sysfs_mutex);
	return err;
}

void edac_pci_remove_sysfs(edac_pci_ctl_info *pci)
{
	// A control that never got its directory is freed here.
	if (!pci->kobj.state_initialized) {
		kfree(pci);
		return;
	}
	mutex_lock(&edac_pci_sysfs_mutex);
	sysfs_remove_link(&pci->kobj, "device");
	// This comes before the teardown because the release callback reads edac_pci_top_main_kobj,
	// which the teardown may set to null. The control may be gone after this line.
	kobject_put(&pci->kobj);
	edac_pci_main_kobj_teardown();
	mutex_unlock(&edac_pci_sysfs_mutex);
}
