// The serio bus: ports registered by controllers meet the protocol
// drivers whose identity tables match them; bytes from a port go to the
// driver bound to it.
#include "vorix/serio.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/mutex.h"
#include "vorix/printk.h"

extern "C" {

static LIST_HEAD(serio_list);
static LIST_HEAD(serio_driver_list);
static DEFINE_MUTEX(serio_mutex);

static bool serio_match_port(const serio_device_id *ids, serio *serio)
{
	for (; ids->type || ids->proto; ids++)
		if ((ids->type == SERIO_ANY || ids->type == serio->id.type) &&
		    (ids->proto == SERIO_ANY || ids->proto == serio->id.proto) &&
		    (ids->extra == SERIO_ANY || ids->extra == serio->id.extra) &&
		    (ids->id == SERIO_ANY || ids->id == serio->id.id))
			return true;
	return false;
}

static void serio_bind(serio *serio, serio_driver *drv)
{
	if (serio->drv || !serio_match_port(drv->id_table, serio))
		return;
	if (drv->connect(serio, drv))
		serio->drv = nullptr;
}

int serio_open(serio *serio, serio_driver *drv)
{
	unsigned long flags;
	spin_lock_irqsave(&serio->lock, flags);
	serio->drv = drv;
	spin_unlock_irqrestore(&serio->lock, flags);
	if (serio->open && serio->open(serio)) {
		spin_lock_irqsave(&serio->lock, flags);
		serio->drv = nullptr;
		spin_unlock_irqrestore(&serio->lock, flags);
		return -1;
	}
	return 0;
}

void serio_close(serio *serio)
{
	if (serio->close)
		serio->close(serio);
	unsigned long flags;
	spin_lock_irqsave(&serio->lock, flags);
	serio->drv = nullptr;
	spin_unlock_irqrestore(&serio->lock, flags);
}

void serio_register_port(serio *serio)
{
	spin_lock_init(&serio->lock);
	mutex_lock(&serio_mutex);
	list_add_tail(&serio->node, &serio_list);
	list_head *pos;
	list_for_each(pos, &serio_driver_list)
		serio_bind(serio, list_entry(pos, serio_driver, node));
	mutex_unlock(&serio_mutex);
}

void serio_unregister_port(serio *serio)
{
	mutex_lock(&serio_mutex);
	if (serio->drv)
		serio->drv->disconnect(serio);
	list_del_init(&serio->node);
	mutex_unlock(&serio_mutex);
}

int serio_register_driver(serio_driver *drv)
{
	mutex_lock(&serio_mutex);
	list_add_tail(&drv->node, &serio_driver_list);
	list_head *pos;
	list_for_each(pos, &serio_list)
		serio_bind(list_entry(pos, serio, node), drv);
	mutex_unlock(&serio_mutex);
	return 0;
}

void serio_unregister_driver(serio_driver *drv)
{
	mutex_lock(&serio_mutex);
	list_head *pos;
	list_for_each(pos, &serio_list) {
		serio *s = list_entry(pos, serio, node);
		if (s->drv == drv)
			drv->disconnect(s);
	}
	list_del_init(&drv->node);
	mutex_unlock(&serio_mutex);
}

int serio_interrupt(serio *serio, unsigned char data, unsigned flags)
{
	unsigned long irqflags;
	int ret = 0;
	spin_lock_irqsave(&serio->lock, irqflags);
	if (serio->drv)
		ret = serio->drv->interrupt(serio, data, flags);
	spin_unlock_irqrestore(&serio->lock, irqflags);
	return ret;
}

} // extern "C"
