#pragma once
// The USB monitor's buses and readers, shared by its core and its text
// and binary interfaces.
#include "vorix/kref.h"
#include "vorix/list.h"
#include "vorix/mutex.h"
#include "vorix/spinlock.h"
#include "vorix/usb.h"
#include "vorix/usb/hcd.h"

struct mon_bus {
	list_head link;			/* mon_buses, under mon_lock */
	spinlock_t lock;		/* readers, event counters; held while events go out */
	struct usb_bus *usb_bus;	/* null for bus 0 and once the bus has gone (under mon_lock) */
	// The bus's files: made when the bus is added, before it is listed.
	int has_text;
	int has_bin;
	dentry *stat_file, *text_file_t, *text_file_u;
	device *bin_device;
	int nreaders;			/* under both mon_lock and lock */
	list_head readers __guarded_by(lock);
	kref refcount;			/* the bus and each reader */
	u32 events __guarded_by(lock);
	u32 text_lost __guarded_by(lock);
};

struct mon_reader {
	list_head link;
	mon_bus *bus;
	void *data;
	void (*on_submit)(void *data, urb *u);
	void (*on_error)(void *data, urb *u, int error);
	void (*on_complete)(void *data, urb *u, int status);
};

__BEGIN_C
void mon_reader_add(mon_bus *mbus, mon_reader *r);
void mon_reader_del(mon_bus *mbus, mon_reader *r);
mon_bus *mon_bus_lookup(unsigned int num);

int mon_text_add(mon_bus *mbus, const struct usb_bus *ubus);
void mon_text_del(mon_bus *mbus);
int mon_text_init(void);
void mon_text_exit(void);
int mon_bin_add(mon_bus *mbus, const struct usb_bus *ubus);
void mon_bin_del(mon_bus *mbus);
int mon_bin_init(void);
void mon_bin_exit(void);
void mon_bus_drop(kref *r);

extern struct mutex mon_lock;
extern mon_bus mon_bus0;
__END_C

// The bus number a monitor bus stands for; 0 for all of them.
static inline int mon_bus_number(const mon_bus *mbus) { return mbus->usb_bus ? mbus->usb_bus->busnum : 0; }
