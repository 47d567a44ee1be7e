/*
 * Declares what the core's sources use from one another: the logging macros, the bus list with its
 * lock, and the set-up and cleanup pairs that usb_init calls in order.
 */
#pragma once
// What the USB core's files share among themselves.
#include "vorix/printk.h"
#include "vorix/usb.h"
#include "vorix/usb/hcd.h"

// level and fmt must be string literals, since they are joined at compile time. dev is evaluated
// twice, so pass no expression with side effects.
#define usb_dev_printk(level, dev, fmt, ...) \
	printk(level "%s %s: " fmt, dev_driver_string(dev), dev_name(dev), ##__VA_ARGS__)
#define udev_err(dev, fmt, ...) usb_dev_printk(KERN_ERR, dev, fmt, ##__VA_ARGS__)
#define udev_warn(dev, fmt, ...) usb_dev_printk(KERN_WARNING, dev, fmt, ##__VA_ARGS__)
#define udev_info(dev, fmt, ...) usb_dev_printk(KERN_INFO, dev, fmt, ##__VA_ARGS__)
#define udev_dbg(dev, fmt, ...) usb_dev_printk(KERN_DEBUG, dev, fmt, ##__VA_ARGS__)

// Zero takes the plural too: 0 ports, 1 port, 2 ports.
static inline const char *plural(int n) { return n == 1 ? "" : "s"; }

__BEGIN_C
extern const attribute_group *usb_device_groups[];
extern const attribute_group *usb_interface_groups[];
extern usb_device_driver usb_generic_driver;
extern struct mutex usb_bus_list_lock;
extern list_head usb_bus_list;
int usb_generic_driver_probe(usb_device *udev);
void usb_create_interfaces(usb_device *udev);
// usbfs, its device files and the device list.
int usb_devio_init(void);
void usb_devio_cleanup(void);
int usbfs_init(void);
void usbfs_cleanup(void);
void usbfs_conn_disc_event(void);
void usb_debugfs_init(void);
void usb_debugfs_cleanup(void);
extern const struct file_operations usbfs_devices_fops;
struct file;
loff_t usbfs_lseek(struct file *filp, loff_t offset, int orig);
extern struct dentry *usb_debug_root;
__END_C
