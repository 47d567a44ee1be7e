// Binding a driver that touches no hardware to a network function that
// has no driver here: ids added and removed through the driver's files,
// the dynamic id winning over the static table, a probe that answers 1,
// the power state an unbind leaves, and the uevent variables of the
// function.
#include "drivers/base/base.h"
#include "fs/sysfs/sysfs.h"
#include "vorix/errno.h"
#include "vorix/ktest.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

struct bind_seen {
	int probes, removes;
	unsigned long driver_data;
	bool dynamic;	/* the id handed to the probe is not a table entry */
};
static bind_seen seen;
static pci_device_id bind_ids[3];

static int bind_probe(pci_dev *, const pci_device_id *id)
{
	seen.probes++;
	seen.driver_data = id->driver_data;
	seen.dynamic = id < bind_ids || id >= bind_ids + 3;
	return 1;	/* positive counts as success */
}

static void bind_remove(pci_dev *) { seen.removes++; }

static pci_driver bind_driver = {
	.node = {nullptr, nullptr},
	.name = "ktest-bind",
	.id_table = bind_ids,
	.probe = bind_probe,
	.remove = bind_remove,
	.suspend = nullptr,
	.resume = nullptr,
	.shutdown = nullptr,
	.driver = {},
	.dynids = {},
};

static pci_driver noprobe_driver = {
	.node = {nullptr, nullptr},
	.name = "ktest-noprobe",
	.id_table = nullptr,
	.probe = nullptr,
	.remove = nullptr,
	.suspend = nullptr,
	.resume = nullptr,
	.shutdown = nullptr,
	.driver = {},
	.dynids = {},
};

static sysfs_dirent *driver_file(pci_driver *drv, const char *name)
{
	kobject *k = &drv->driver.p->kobj;
	mutex_lock(&sysfs_mutex);
	sysfs_dirent *sd = k->sd ? sysfs_find_dirent(k->sd, nullptr, name) : nullptr;
	mutex_unlock(&sysfs_mutex);
	return sd;
}

static ssize_t driver_write(pci_driver *drv, const char *name, const char *text)
{
	sysfs_dirent *sd = driver_file(drv, name);
	if (!sd)
		return -ENOENT;
	kobject *k = &drv->driver.p->kobj;
	return get_ktype(k)->sysfs_ops->store(k, sd->attr.attr, text, strlen(text));
}

static bool env_has(kobj_uevent_env *env, const char *var)
{
	for (int i = 0; i < env->envp_idx; i++)
		if (!strcmp(env->envp[i], var))
			return true;
	printk(KERN_ERR "ktest-bind: no %s among %d variables:\n", var, env->envp_idx);
	for (int i = 0; i < env->envp_idx; i++)
		printk(KERN_ERR "ktest-bind:   %s\n", env->envp[i]);
	return false;
}

KTEST_THREADED(pci_driver_binding_by_dynamic_ids)
{
	pci_dev *pdev = nullptr;
	while ((pdev = pci_get_class(0x020000, pdev)) != nullptr)
		if (!pdev->driver && !pdev->dev.driver)
			break;
	if (!pdev)
		KTEST_SKIP("no network function without a driver");
	seen = {};
	char text[96];

	// The class variable is at least four digits wide; the alias ends in
	// the base class, subclass and interface.
	auto *env = (kobj_uevent_env *)kzalloc(sizeof(kobj_uevent_env), GFP_KERNEL);
	KEXPECT(env != nullptr);
	if (env) {
		KEXPECT(pdev->dev.bus->uevent(&pdev->dev, env) == 0);
		KEXPECT(env_has(env, "PCI_CLASS=20000"));
		snprintf(text, sizeof(text), "PCI_ID=%04X:%04X", pdev->vendor, pdev->device);
		KEXPECT(env_has(env, text));
		snprintf(text, sizeof(text), "PCI_SLOT_NAME=%s", pci_name(pdev));
		KEXPECT(env_has(env, text));
		snprintf(text, sizeof(text), "MODALIAS=pci:v%08Xd%08Xsv%08Xsd%08Xbc02sc00i00", pdev->vendor,
			 pdev->device, pdev->subsystem_vendor, pdev->subsystem_device);
		KEXPECT(env_has(env, text));
		kfree(env);
	}
	KEXPECT(pdev->dev.bus->uevent(nullptr, nullptr) == -ENODEV);

	// A driver without probe gets no id files.
	KEXPECT(pci_register_driver(&noprobe_driver) == 0);
	KEXPECT(!driver_file(&noprobe_driver, "new_id") && !driver_file(&noprobe_driver, "remove_id"));
	pci_unregister_driver(&noprobe_driver);

	// The static table matches the function (data 7); a second entry
	// carries data 9 for another device.
	bind_ids[0] = {pdev->vendor, pdev->device, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 7};
	bind_ids[1] = {pdev->vendor, (u32)(pdev->device ^ 0xffff), PCI_ANY_ID, PCI_ANY_ID, 0, 0, 9};
	bind_ids[2] = {};
	u8 state = (u8)pdev->current_state;
	pdev->current_state = PCI_D0;
	KEXPECT(pci_register_driver(&bind_driver) == 0);
	KEXPECT(pdev->driver == &bind_driver && seen.probes == 1);
	KEXPECT(seen.driver_data == 7 && !seen.dynamic);
	device_release_driver(&pdev->dev);
	KEXPECT(!pdev->driver && seen.removes == 1);
	KEXPECT(pdev->current_state == PCI_UNKNOWN);

	// Writes the id files refuse.
	KEXPECT(driver_write(&bind_driver, "new_id", "8086") == -EINVAL);
	snprintf(text, sizeof(text), "%x %x", pdev->vendor, pdev->device);
	KEXPECT(driver_write(&bind_driver, "new_id", text) == -EINVAL);	/* data 0 is in no entry */
	KEXPECT(driver_write(&bind_driver, "remove_id", "8086") == -EINVAL);
	KEXPECT(driver_write(&bind_driver, "remove_id", text) == -ENODEV);
	KEXPECT(seen.probes == 1);

	// A dynamic id binds at once and wins over the matching table entry;
	// fields past the seventh are ignored.
	snprintf(text, sizeof(text), "%x %x ffffffff ffffffff 0 0 9 77", pdev->vendor, pdev->device);
	KEXPECT(driver_write(&bind_driver, "new_id", text) == (ssize_t)strlen(text));
	KEXPECT(pdev->driver == &bind_driver && seen.probes == 2);
	KEXPECT(seen.driver_data == 9 && seen.dynamic);
	snprintf(text, sizeof(text), "%x %x %x %x 0 0 7", pdev->vendor, pdev->device, pdev->subsystem_vendor,
		 pdev->subsystem_device);
	KEXPECT(driver_write(&bind_driver, "new_id", text) == (ssize_t)strlen(text));

	// Two fields remove every dynamic id of the vendor and device,
	// whatever their subsystem; the bound function stays bound.
	snprintf(text, sizeof(text), "%x %x", pdev->vendor, pdev->device);
	KEXPECT(driver_write(&bind_driver, "remove_id", text) == (ssize_t)strlen(text));
	KEXPECT(driver_write(&bind_driver, "remove_id", text) == -ENODEV);
	KEXPECT(pdev->driver == &bind_driver);
	spin_lock(&bind_driver.dynids.lock);
	KEXPECT(list_empty(&bind_driver.dynids.list));
	spin_unlock(&bind_driver.dynids.lock);

	pci_unregister_driver(&bind_driver);
	KEXPECT(!pdev->driver && seen.removes == 2);
	pdev->current_state = state;
	pci_dev_put(pdev);
	KEXPECT(pci_dev_get(nullptr) == nullptr);
	pci_dev_put(nullptr);
}
