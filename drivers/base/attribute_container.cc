// Attribute containers: every registered container that matches a device
// gets a companion class device for it, named after the device and
// parented on it, carrying the container's attributes.
#include "vorix/attribute_container.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/mutex.h"
#include "vorix/printk.h"
#include "vorix/slab.h"

static LIST_HEAD(attribute_container_list);
static DEFINE_MUTEX(attribute_container_mutex);

static void internal_container_klist_get(klist_node *n)
{
	get_device(&container_of(n, internal_container, node)->classdev);
}

static void internal_container_klist_put(klist_node *n)
{
	put_device(&container_of(n, internal_container, node)->classdev);
}

extern "C" {

attribute_container *attribute_container_classdev_to_container(device *classdev)
{
	return container_of(classdev, internal_container, classdev)->cont;
}
EXPORT_SYMBOL(attribute_container_classdev_to_container);

int attribute_container_register(attribute_container *cont)
{
	INIT_LIST_HEAD(&cont->node);
	klist_init(&cont->containers, internal_container_klist_get, internal_container_klist_put);
	mutex_lock(&attribute_container_mutex);
	list_add_tail(&cont->node, &attribute_container_list);
	mutex_unlock(&attribute_container_mutex);
	return 0;
}
EXPORT_SYMBOL_GPL(attribute_container_register);

int attribute_container_unregister(attribute_container *cont)
{
	int ret = -EBUSY;
	mutex_lock(&attribute_container_mutex);
	spin_lock(&cont->containers.k_lock);
	if (list_empty(&cont->containers.k_list)) {
		list_del(&cont->node);
		ret = 0;
	}
	spin_unlock(&cont->containers.k_lock);
	mutex_unlock(&attribute_container_mutex);
	return ret;
}
EXPORT_SYMBOL_GPL(attribute_container_unregister);

static void attribute_container_release(device *classdev)
{
	internal_container *ic = container_of(classdev, internal_container, classdev);
	device *dev = classdev->parent;
	kfree(ic);
	put_device(dev);
}

void attribute_container_add_device(device *dev, attribute_container_add_fn fn)
{
	attribute_container *cont;
	mutex_lock(&attribute_container_mutex);
	list_for_each_entry(cont, &attribute_container_list, node) {
		if (attribute_container_no_classdevs(cont) || !cont->match(cont, dev))
			continue;
		auto *ic = (internal_container *)kzalloc(sizeof(internal_container), GFP_KERNEL);
		if (!ic) {
			printk(KERN_ERR "%s %s: failed to allocate class container\n", dev_driver_string(dev),
			       dev_name(dev));
			continue;
		}
		ic->cont = cont;
		device_initialize(&ic->classdev);
		ic->classdev.parent = get_device(dev);
		ic->classdev.class_ = cont->class_;
		cont->class_->dev_release = attribute_container_release;
		if (dev_set_name(&ic->classdev, "%s", dev_name(dev)))
			printk(KERN_ERR "%s %s: failed to name class container\n", dev_driver_string(dev),
			       dev_name(dev));
		if (fn)
			fn(cont, dev, &ic->classdev);
		else
			(void)attribute_container_add_class_device(&ic->classdev);
		klist_add_tail(&ic->node, &cont->containers);
	}
	mutex_unlock(&attribute_container_mutex);
}
EXPORT_SYMBOL_GPL(attribute_container_add_device);

// The walk over a container's records may meet records being deleted by
// another walker: klist iteration skips dead nodes.
#define klist_for_each_entry(pos, head, member, iter)                                          \
	for (klist_iter_init(head, iter);                                                      \
	     (pos = ({                                                                         \
		      klist_node *n__ = klist_next(iter);                                      \
		      n__ ? container_of(n__, __typeof__(*pos), member) : nullptr;             \
	      })) != nullptr;)

void attribute_container_remove_device(device *dev, attribute_container_fn fn)
{
	attribute_container *cont;
	mutex_lock(&attribute_container_mutex);
	list_for_each_entry(cont, &attribute_container_list, node) {
		if (attribute_container_no_classdevs(cont) || !cont->match(cont, dev))
			continue;
		internal_container *ic;
		klist_iter iter;
		klist_for_each_entry(ic, &cont->containers, node, &iter) {
			if (dev != ic->classdev.parent)
				continue;
			klist_del(&ic->node);
			if (fn) {
				fn(cont, dev, &ic->classdev);
			} else {
				attribute_container_remove_attrs(&ic->classdev);
				device_unregister(&ic->classdev);
			}
		}
		klist_iter_exit(&iter);
	}
	mutex_unlock(&attribute_container_mutex);
}
EXPORT_SYMBOL_GPL(attribute_container_remove_device);

void attribute_container_device_trigger(device *dev, attribute_container_add_fn fn)
{
	attribute_container *cont;
	mutex_lock(&attribute_container_mutex);
	list_for_each_entry(cont, &attribute_container_list, node) {
		if (!cont->match(cont, dev))
			continue;
		if (attribute_container_no_classdevs(cont)) {
			fn(cont, dev, nullptr);
			continue;
		}
		internal_container *ic;
		klist_iter iter;
		klist_for_each_entry(ic, &cont->containers, node, &iter) {
			if (dev == ic->classdev.parent)
				fn(cont, dev, &ic->classdev);
		}
		klist_iter_exit(&iter);
	}
	mutex_unlock(&attribute_container_mutex);
}
EXPORT_SYMBOL_GPL(attribute_container_device_trigger);

void attribute_container_trigger(device *dev, int (*fn)(attribute_container *, device *))
{
	attribute_container *cont;
	mutex_lock(&attribute_container_mutex);
	list_for_each_entry(cont, &attribute_container_list, node)
		if (cont->match(cont, dev))
			fn(cont, dev);
	mutex_unlock(&attribute_container_mutex);
}
EXPORT_SYMBOL_GPL(attribute_container_trigger);

int attribute_container_add_attrs(device *classdev)
{
	attribute_container *cont = attribute_container_classdev_to_container(classdev);
	if (!cont->grp && !cont->attrs)
		return 0;
	if (cont->grp && cont->attrs)
		BUG_AT("drivers/base/attribute_container", 0);
	if (cont->grp)
		return sysfs_create_group(&classdev->kobj, cont->grp);
	for (int i = 0; cont->attrs[i]; i++) {
		int error = device_create_file(classdev, cont->attrs[i]);
		if (error)
			return error;
	}
	return 0;
}

void attribute_container_remove_attrs(device *classdev)
{
	attribute_container *cont = attribute_container_classdev_to_container(classdev);
	if (cont->grp) {
		sysfs_remove_group(&classdev->kobj, cont->grp);
		return;
	}
	if (!cont->attrs)
		return;
	for (int i = 0; cont->attrs[i]; i++)
		device_remove_file(classdev, cont->attrs[i]);
}

int attribute_container_add_class_device(device *classdev)
{
	int error = device_add(classdev);
	if (error)
		return error;
	return attribute_container_add_attrs(classdev);
}
EXPORT_SYMBOL_GPL(attribute_container_add_class_device);

int attribute_container_add_class_device_adapter(attribute_container *, device *, device *classdev)
{
	return attribute_container_add_class_device(classdev);
}

void attribute_container_class_device_del(device *classdev)
{
	attribute_container_remove_attrs(classdev);
	device_del(classdev);
}
EXPORT_SYMBOL_GPL(attribute_container_class_device_del);

device *attribute_container_find_class_device(attribute_container *cont, device *dev)
{
	device *cdev = nullptr;
	internal_container *ic;
	klist_iter iter;
	klist_for_each_entry(ic, &cont->containers, node, &iter) {
		if (ic->classdev.parent == dev) {
			cdev = &ic->classdev;
			break;
		}
	}
	klist_iter_exit(&iter);
	return cdev;
}
EXPORT_SYMBOL_GPL(attribute_container_find_class_device);
}
