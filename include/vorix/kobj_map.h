#pragma once
// Device-number maps (drivers/base/map.cc): which object serves a number,
// for ranges registered with a probe; the smallest covering range wins.
#include "vorix/compiler.h"
#include "vorix/types.h"

struct kobject;
struct kobj_map;
struct module;
struct mutex;

typedef kobject *kobj_probe_t(dev_t dev, int *index, void *data);

__BEGIN_C
[[nodiscard]] int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, module *owner, kobj_probe_t *probe,
			   int (*lock)(dev_t dev, void *data), void *data);
void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range);
kobject *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index);
struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, mutex *lock);
__END_C
