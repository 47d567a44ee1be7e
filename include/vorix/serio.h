#pragma once
// The serio bus: byte-oriented ports (the i8042's keyboard and auxiliary
// ports) and the drivers that speak a protocol over them. Slow work
// (adding ports, binding, reconnecting, rescanning) is queued as events
// and carried out in order by the kseriod thread.
#include "vorix/types.h"
#include "vorix/compiler.h"
#include "vorix/device.h"
#include "vorix/list.h"
#include "vorix/module.h"
#include "vorix/mutex.h"
#include "vorix/spinlock.h"

#define SERIO_8042 0x01
#define SERIO_RS232 0x02
#define SERIO_8042_XL 0x06
#define SERIO_PS2SER 0x22
#define SERIO_ANY 0xff

#define SERIO_TIMEOUT 1
#define SERIO_PARITY 2

struct serio_driver;
struct module;

struct serio_device_id {
	u8 type, extra, id, proto;
};

// Allocated zeroed by the port driver; the bus frees it when the last
// reference to its device goes.
struct serio {
	// The port driver fills these before serio_register_port.
	void *port_data;
	char name[32];
	char phys[32];
	bool manual_bind;	/* the bind_mode file's; the binder reads it as a hint */
	bool registered;	/* added to the device model; under serio_mutex */
	serio_device_id id;
	spinlock_t lock;	/* guards drv and child against the interrupt handler */
	// The port driver's hooks, set before registration.
	int (*write)(serio *, unsigned char);
	int (*open)(serio *);
	void (*close)(serio *);
	int (*start)(serio *);
	void (*stop)(serio *);
	serio *parent;		/* set before registration */
	serio *child __guarded_by(lock);
	unsigned depth;		/* set at registration from the parent */
	serio_driver *drv __guarded_by(lock);
	struct mutex drv_mutex;	/* connect, reconnect, disconnect, cleanup, driver attributes */
	device dev;
	list_head node;		/* serio_list, under serio_mutex */
};

// The bound driver, for the driver's own paths and attributes: binding
// changes it under drv_mutex as well as lock.
static inline serio_driver *serio_bound_drv(const serio *s) __requires(&s->drv_mutex) __no_lock_analysis { return s->drv; }
#define to_serio_port(d) container_of(d, struct serio, dev)

struct serio_driver {
	void *private_;
	const char *description;
	const serio_device_id *id_table;
	bool manual_bind;
	void (*write_wakeup)(serio *);
	int (*interrupt)(serio *, unsigned char data, unsigned flags);
	int (*connect)(serio *, serio_driver *drv);
	int (*reconnect)(serio *);
	void (*disconnect)(serio *);
	void (*cleanup)(serio *);
	device_driver driver;
};
#define to_serio_driver(d) container_of(d, struct serio_driver, driver)

__BEGIN_C
extern bus_type serio_bus;

void __serio_register_port(serio *serio, module *owner);
#define serio_register_port(serio) __serio_register_port(serio, THIS_MODULE)
void serio_unregister_port(serio *serio);
void serio_unregister_child_port(serio *serio);
[[nodiscard]] int __serio_register_driver(serio_driver *drv, module *owner, const char *mod_name);
#define serio_register_driver(drv) __serio_register_driver(drv, THIS_MODULE, nullptr)
void serio_unregister_driver(serio_driver *drv);
int serio_interrupt(serio *serio, unsigned char data, unsigned flags);
[[nodiscard]] int serio_open(serio *serio, serio_driver *drv);
void serio_close(serio *serio);
void serio_reconnect(serio *serio);
void serio_rescan(serio *serio);
// The port's interrupt callback does not run between these two.
static inline void serio_pause_rx(serio *serio) __acquires(&serio->lock) { spin_lock_irq(&serio->lock); }
static inline void serio_continue_rx(serio *serio) __releases(&serio->lock) { spin_unlock_irq(&serio->lock); }
static inline int serio_write(serio *serio, unsigned char data)
{
	return serio->write ? serio->write(serio, data) : -1;
}
static inline void *serio_get_drvdata(serio *serio) { return dev_get_drvdata(&serio->dev); }
static inline void serio_set_drvdata(serio *serio, void *data) { dev_set_drvdata(&serio->dev, data); }
__END_C
