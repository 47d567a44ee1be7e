#pragma once
// The serio bus: byte-oriented ports (the i8042's keyboard and auxiliary
// ports) and the drivers that speak a protocol over them.
#include "vorix/types.h"
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/spinlock.h"

#define SERIO_8042 0x01
#define SERIO_8042_XL 0x06
#define SERIO_ANY 0xff

#define SERIO_TIMEOUT 1
#define SERIO_PARITY 2

struct serio_driver;

struct serio_device_id {
	u8 type, extra, id, proto;
};

struct serio {
	void *port_data;
	char name[32];
	char phys[32];
	serio_device_id id;
	spinlock_t lock;
	int (*write)(serio *, unsigned char);
	int (*open)(serio *);
	void (*close)(serio *);
	serio_driver *drv;
	void *drv_data;
	list_head node;
};

struct serio_driver {
	const char *name;
	const char *description;
	const serio_device_id *id_table;
	int (*interrupt)(serio *, unsigned char data, unsigned flags);
	int (*connect)(serio *, serio_driver *drv);
	void (*disconnect)(serio *);
	list_head node;
};

__BEGIN_C
void serio_register_port(serio *serio);
void serio_unregister_port(serio *serio);
[[nodiscard]] int serio_register_driver(serio_driver *drv);
void serio_unregister_driver(serio_driver *drv);
int serio_interrupt(serio *serio, unsigned char data, unsigned flags);
[[nodiscard]] int serio_open(serio *serio, serio_driver *drv);
void serio_close(serio *serio);
// The port's interrupt callback does not run between these two.
static inline void serio_pause_rx(serio *serio) __acquires(&serio->lock) { spin_lock_irq(&serio->lock); }
static inline void serio_continue_rx(serio *serio) __releases(&serio->lock) { spin_unlock_irq(&serio->lock); }
static inline int serio_write(serio *serio, unsigned char data)
{
	return serio->write ? serio->write(serio, data) : -1;
}
__END_C
