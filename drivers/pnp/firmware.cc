// The protocol of devices a firmware scan describes (the ACPI device scan
// calls pnp_firmware_add_device for each device with PnP identifiers):
// their current resources are what the firmware says and cannot be
// changed from here.
#include "drivers/pnp/base.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/string.h"

static int firmware_get_resources(pnp_dev *) { return 0; }

static pnp_protocol pnpfw_protocol = {
	.name = "Plug and Play firmware",
	.get = firmware_get_resources,
};
static bool pnpfw_registered;
static int pnpfw_next;
static DEFINE_MUTEX(pnpfw_mutex);

extern "C" int pnp_firmware_add_device(const char *const *ids, unsigned nids, const char *name,
				       const resource *res, unsigned nres)
{
	if (!ids || nids == 0)
		return -EINVAL;
	for (unsigned i = 0; i < nids; i++)
		if (!ids[i] || strlen(ids[i]) != 7)
			return -EINVAL;
	mutex_lock(&pnpfw_mutex);
	int err = 0;
	pnp_dev *dev;
	if (!pnpfw_registered) {
		err = pnp_register_protocol(&pnpfw_protocol);
		if (err)
			goto out;
		pnpfw_registered = true;
	}
	dev = pnp_alloc_dev(&pnpfw_protocol, pnpfw_next, ids[0]);
	if (!dev) {
		err = -ENOMEM;
		goto out;
	}
	for (unsigned i = 1; i < nids; i++)
		if (!pnp_add_id(dev, ids[i])) {
			put_device(&dev->dev);
			err = -ENOMEM;
			goto out;
		}
	if (name)
		strlcpy(dev->name, name, sizeof(dev->name));
	dev->capabilities = PNP_READ;
	for (unsigned i = 0; i < nres; i++) {
		resource r = res[i];
		r.parent = r.sibling = r.child = nullptr;
		r.name = nullptr;
		if (!pnp_add_resource(dev, &r)) {
			put_device(&dev->dev);
			err = -ENOMEM;
			goto out;
		}
	}
	dev->active = pnp_is_active(dev);
	err = pnp_add_device(dev);
	if (err) {
		// Listed before its registration failed: unlisted before it is freed.
		spin_lock(&pnp_lock);
		list_del(&dev->global_list);
		list_del(&dev->protocol_list);
		spin_unlock(&pnp_lock);
		put_device(&dev->dev);
	} else {
		pnpfw_next++;
	}
out:
	mutex_unlock(&pnpfw_mutex);
	return err;
}
EXPORT_SYMBOL_GPL(pnp_firmware_add_device);
