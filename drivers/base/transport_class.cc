// Transport classes: the hooks a storage midlayer runs as its hosts,
// targets and logical units are set up, added, configured, removed and
// destroyed, over the attribute containers that carry their attributes.
#include "vorix/transport_class.h"
#include "vorix/bug.h"
#include "vorix/export.h"

extern "C" {

// Runs a transport class's hooks for a device through the attribute containers that match it. Each
// exported transport_*_device call hands a static callback to the container layer, which calls it
// per container; the callback gets from the container to its class with tclass_of and runs the
// hook, if set. The stages go in the order setup, add, configure, remove, destroy, with the last
// reference to the companion device dropped in the destroy stage. Anonymous classes have no
// companion and are recognised by their remove hook.
int transport_class_register(transport_class *tclass)
{
	return class_register(&tclass->class_);
}
EXPORT_SYMBOL_GPL(transport_class_register);

void transport_class_unregister(transport_class *tclass)
{
	class_unregister(&tclass->class_);
}
EXPORT_SYMBOL_GPL(transport_class_unregister);

// Besides doing nothing, its address is a mark: the remove and destroy callbacks compare the
// remove hook with it to tell an anonymous class, so no class with companions may use it as
// remove.
int anon_transport_dummy_function(transport_class *, device *, device *)
{
	return 0;
}

int anon_transport_class_register(anon_transport_class *atc)
{
	// Must point at the class embedded in tclass, since tclass_of steps back from this pointer to
	// the transport_class around it.
	atc->container.class_ = &atc->tclass.class_;
	attribute_container_set_no_classdevs(&atc->container);
	int error = attribute_container_register(&atc->container);
	if (error)
		return error;
	atc->tclass.setup = anon_transport_dummy_function;
	atc->tclass.remove = anon_transport_dummy_function;
	return 0;
}
EXPORT_SYMBOL_GPL(anon_transport_class_register);

void anon_transport_class_unregister(anon_transport_class *atc)
{
	// A container that cannot be unregistered is fatal, as the caller may free atc next.
	if (unlikely(attribute_container_unregister(&atc->container)))
		BUG_AT("drivers/base/transport_class", 0);
}
EXPORT_SYMBOL_GPL(anon_transport_class_unregister);

}

static transport_class *tclass_of(attribute_container *cont)
{
	return container_of(cont->class_, transport_class, class_);
}

static int transport_setup_classdev(attribute_container *cont, device *dev, device *classdev)
{
	transport_class *tclass = tclass_of(cont);
	// The hook's result is dropped here, as in the configure and remove callbacks.
	if (tclass->setup)
		tclass->setup(tclass, dev, classdev);
	return 0;
}

static int transport_add_class_device(attribute_container *cont, device *dev, device *classdev)
{
	// An anonymous class has no companion to add.
	if (!classdev)
		return 0;
	int error = attribute_container_add_class_device(classdev);
	transport_container *tcont = container_of(cont, transport_container, ac);
	// The statistics group hangs off the companion's kobject, so it is created only after the
	// companion was added.
	if (!error && tcont->statistics)
		error = sysfs_create_group(&classdev->kobj, tcont->statistics);
	return error;
}

static int transport_configure(attribute_container *cont, device *dev, device *classdev)
{
	transport_class *tclass = tclass_of(cont);
	if (tclass->configure)
		tclass->configure(tclass, dev, classdev);
	return 0;
}

static int transport_remove_classdev(attribute_container *cont, device *dev, device *classdev)
{
	// For an anonymous class this container_of result need not be a real transport_container; it
	// is not dereferenced unless the class has companions.
	transport_container *tcont = container_of(cont, transport_container, ac);
	transport_class *tclass = tclass_of(cont);
	if (tclass->remove)
		tclass->remove(tclass, dev, classdev);
	if (tclass->remove != anon_transport_dummy_function) {
		// The reverse of the add step: the group goes while the companion's kobject is still in
		// sysfs.
		if (tcont->statistics)
			sysfs_remove_group(&classdev->kobj, tcont->statistics);
		attribute_container_class_device_del(classdev);
	}
	return 0;
}

static void transport_destroy_classdev(attribute_container *cont, device *dev, device *classdev)
{
	// Separate from removal, so that the companion's memory outlasts the remove hook and the
	// unlinking from sysfs.
	if (tclass_of(cont)->remove != anon_transport_dummy_function)
		put_device(classdev);
}

extern "C" {

void transport_setup_device(device *dev)
{
	attribute_container_add_device(dev, transport_setup_classdev);
}
EXPORT_SYMBOL_GPL(transport_setup_device);

void transport_add_device(device *dev)
{
	attribute_container_device_trigger(dev, transport_add_class_device);
}
EXPORT_SYMBOL_GPL(transport_add_device);

void transport_configure_device(device *dev)
{
	attribute_container_device_trigger(dev, transport_configure);
}
EXPORT_SYMBOL_GPL(transport_configure_device);

void transport_remove_device(device *dev)
{
	attribute_container_device_trigger(dev, transport_remove_classdev);
}
EXPORT_SYMBOL_GPL(transport_remove_device);

void transport_destroy_device(device *dev)
{
	attribute_container_remove_device(dev, transport_destroy_classdev);
}
EXPORT_SYMBOL_GPL(transport_destroy_device);
}
