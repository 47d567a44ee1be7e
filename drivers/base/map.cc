// Device-number maps: 255 chains by major number, each sorted by range
// size so the first covering record is the smallest; a probe that yields
// nothing makes the lookup retry with strictly smaller ranges only.
#include "vorix/kobj_map.h"
#include "vorix/kobject.h"
#include "vorix/module.h"
#include "vorix/mutex.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/slab.h"

struct probe {
	probe *next;
	dev_t dev;
	unsigned long range;
	module *owner;
	kobj_probe_t *get;
	int (*lock)(dev_t, void *);
	void *data;
};

struct kobj_map {
	probe *probes[255];
	mutex *lock;
};

static unsigned int records_for(dev_t dev, unsigned long range)
{
	unsigned long long last = (unsigned long long)dev + range - 1;
	unsigned long long n = (last >> MINORBITS) - (dev >> MINORBITS) + 1;
	return n > 255 ? 255 : (unsigned int)n;
}

extern "C" {

int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, module *module_, kobj_probe_t *get,
	     int (*lock)(dev_t, void *), void *data)
{
	unsigned int n = records_for(dev, range);
	unsigned int index = MAJOR(dev);
	auto *p = (probe *)kmalloc(sizeof(probe) * n, GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	for (unsigned int i = 0; i < n; i++) {
		p[i].owner = module_;
		p[i].get = get;
		p[i].lock = lock;
		p[i].dev = dev;
		p[i].range = range;
		p[i].data = data;
	}
	mutex_lock(domain->lock);
	// Before the first record at least as large: the newest of equal
	// ranges comes first.
	for (unsigned int i = 0; i < n; i++, index++) {
		probe **s = &domain->probes[index % 255];
		while (*s && (*s)->range < range)
			s = &(*s)->next;
		p[i].next = *s;
		*s = &p[i];
	}
	mutex_unlock(domain->lock);
	return 0;
}

void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range)
{
	unsigned int n = records_for(dev, range);
	unsigned int index = MAJOR(dev);
	probe *found = nullptr;
	mutex_lock(domain->lock);
	for (unsigned int i = 0; i < n; i++, index++) {
		for (probe **s = &domain->probes[index % 255]; *s; s = &(*s)->next) {
			probe *p = *s;
			if (p->dev == dev && p->range == range) {
				*s = p->next;
				if (!found)
					found = p;
				break;
			}
		}
	}
	mutex_unlock(domain->lock);
	kfree(found);
}

kobject *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index)
{
	unsigned long best = ~0UL;
retry:
	mutex_lock(domain->lock);
	for (probe *p = domain->probes[MAJOR(dev) % 255]; p; p = p->next) {
		if (p->dev > dev || p->dev + p->range - 1 < dev)
			continue;
		if (p->range - 1 >= best)
			break;
		// A range whose module is on its way out is passed over.
		if (!try_module_get(p->owner))
			continue;
		module *owner = p->owner;
		kobj_probe_t *probe_fn = p->get;
		void *data = p->data;
		best = p->range - 1;
		*index = (int)(dev - p->dev);
		if (p->lock && p->lock(dev, data) < 0) {
			module_put(owner);
			continue;
		}
		mutex_unlock(domain->lock);
		kobject *kobj = probe_fn(dev, index, data);
		module_put(owner);
		if (kobj)
			return kobj;
		goto retry;
	}
	mutex_unlock(domain->lock);
	return nullptr;
}

struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, mutex *lock)
{
	auto *p = (struct kobj_map *)kzalloc(sizeof(struct kobj_map), GFP_KERNEL);
	auto *base = (probe *)kzalloc(sizeof(probe), GFP_KERNEL);
	if (!p || !base) {
		kfree(p);
		kfree(base);
		return nullptr;
	}
	base->dev = 1;
	base->range = ~0UL;
	base->get = base_probe;
	for (int i = 0; i < 255; i++)
		p->probes[i] = base;
	p->lock = lock;
	return p;
}

} // extern "C"
