# Kobjects and uevents, and the device model's binding and managed
# resources, over a sysfs stand-in.
set(kobject_src lib/kobject.cc lib/kobject_uevent.cc lib/kref.cc)
vorix_host_test(kobject_test TESTS kobject_test.cc fake_sysfs.cc KERNEL ${kobject_src})
set(devcore_src drivers/base/core.cc drivers/base/bus.cc drivers/base/dd.cc drivers/base/class.cc
    drivers/base/devres.cc drivers/base/power.cc lib/klist.cc lib/rwsem.cc kernel/notifier.cc kernel/locking/spinlock.cc)
vorix_host_test(device_core_test TESTS device_core_test.cc fake_sysfs.cc KERNEL ${kobject_src} ${devcore_src})
vorix_host_test(kobj_map_test TESTS kobj_map_test.cc KERNEL drivers/base/map.cc)
vorix_host_test(platform_bus_test TESTS platform_bus_test.cc fake_sysfs.cc
  KERNEL ${kobject_src} ${devcore_src} drivers/base/platform.cc)
# Attribute containers and transport classes over the device model.
vorix_host_test(transport_class_test TESTS transport_class_test.cc fake_sysfs.cc
  KERNEL ${kobject_src} ${devcore_src} drivers/base/attribute_container.cc drivers/base/transport_class.cc)
# The I2C board-information registry.
vorix_host_test(i2c_boardinfo_test TESTS i2c_boardinfo_test.cc KERNEL drivers/i2c/i2c-boardinfo.cc lib/rwsem.cc
  kernel/locking/spinlock.cc)
# The PnP core: identifiers, protocols and driver binding over the device model.
vorix_host_test(pnp_core_test TESTS pnp_core_test.cc fake_sysfs.cc
  KERNEL ${kobject_src} ${devcore_src} drivers/pnp/core.cc drivers/pnp/driver.cc drivers/pnp/card.cc
         drivers/pnp/resource.cc drivers/pnp/manager.cc drivers/pnp/interface.cc drivers/pnp/quirks.cc
         drivers/pnp/firmware.cc lib/cmdline.cc)
