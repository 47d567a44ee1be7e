#pragma once
// What usbfs's device files share between their synchronous requests and
// their queued URBs.
#include "drivers/usb/core/usb.h"
#include "vorix/fs.h"
#include "vorix/pid.h"
#include "vorix/usbdevfs_abi.h"

struct async;

struct dev_state {
	list_head list;			/* the device's filelist; empty once it is gone */
	// Set at open, before the file is on the device's list.
	usb_device *dev;
	::file *file;
	spinlock_t lock;		/* the two lists and the bulk-error bits */
	list_head async_pending __guarded_by(lock);
	list_head async_completed __guarded_by(lock);
	wait_queue_head_t wait;
	// The disconnect signal: set by its ioctl and sent by the removal,
	// both under the device lock; the opener's identity is set at open.
	unsigned int discsignr;
	pid *disc_pid;
	uid_t disc_uid, disc_euid;
	void *disccontext;
	unsigned long ifclaimed;	/* atomic bit operations */
	u32 secid;			/* set at open */
	u32 disabled_bulk_eps __guarded_by(lock);
};

__BEGIN_C
extern const file_operations usbdev_file_operations;
int usb_devio_init(void);
void usb_devio_cleanup(void);
__END_C

// Shared by the two halves of the ioctl dispatcher.
int check_ctrlrecip(dev_state *ps, unsigned int requesttype, unsigned int index);
// The interface an endpoint belongs to, claimed implicitly when needed.
int usbfs_endpoint_interface(dev_state *ps, unsigned int ep);
int proc_submiturb(dev_state *ps, void *arg);
int proc_submiturb_compat(dev_state *ps, void *arg);
int proc_unlinkurb(dev_state *ps, void *arg);
int proc_reapurb(dev_state *ps, void *arg, bool compat) __requires(ps->dev->dev.mutex);
int proc_reapurbnonblock(dev_state *ps, void *arg, bool compat);
unsigned int usbdev_poll(file *filp, poll_table_struct *wait);
void destroy_async(dev_state *ps, list_head *list);
void destroy_async_on_interface(dev_state *ps, unsigned int ifnum);
void free_completed(dev_state *ps);
