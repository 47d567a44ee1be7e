// The object caches in /sys/kernel/slab: one directory per cache with its
// geometry, counters and tuning files; merged caches appear once under a
// generated identifier, with one link per name that shares them.
#include "mm/slub_internal.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/kallsyms.h"
#include "vorix/kobject.h"
#include "vorix/printk.h"
#include "vorix/string.h"
#include "vorix/workqueue.h"

// Publishes the caches under one kset and turns reads and writes of their files into calls on the
// owning kmem_cache. A file access enters through slab_sysfs_ops, which recovers the
// slab_attribute and the cache by container_of and calls the handler. Directories can be made once
// slab_state is 3; before that sysfs_slab_add does nothing and sysfs_slab_alias queues its
// request. slab_sysfs_init raises the state and catches up on both under slub_lock, and caches
// flagged as deferred are added later from a work item.
static kset *slab_kset;

// attr is embedded so that the generic attribute pointer sysfs passes in leads back to the two
// handlers.
struct slab_attribute {
	attribute attr;
	ssize_t (*show)(kmem_cache *s, char *buf);
	ssize_t (*store)(kmem_cache *s, const char *x, size_t count);
};

#define SLAB_ATTR_RO(_name) static slab_attribute _name##_attr = __ATTR(_name, 0444, _name##_show, nullptr)
#define SLAB_ATTR(_name) static slab_attribute _name##_attr = __ATTR(_name, 0644, _name##_show, _name##_store)

static kmem_cache *to_slab(kobject *k) { return container_of(k, kmem_cache, kobj); }

static ssize_t flag_show(kmem_cache *s, unsigned long flag, char *buf)
{
	return sprintf(buf, "%d\n", !!(s->flags & flag));
}

static ssize_t flag_store(kmem_cache *s, unsigned long flag, const char *buf, size_t length)
{
	s->flags &= ~flag;
	// Only the first character counts: '1' sets the flag, anything else leaves it cleared.
	if (buf[0] == '1')
		s->flags |= flag;
	return (ssize_t)length;
}

// Layout flags change only while the cache has no slab.
static ssize_t layout_flag_store(kmem_cache *s, unsigned long flag, const char *buf, size_t length)
{
	// Red zones, poison and tracking change where things lie in an object, so objects laid out the
	// old way must not exist when the sizes are recalculated.
	if (atomic64_read(&s->node.total_objects))
		return -EBUSY;
	s->flags &= ~flag;
	if (buf[0] == '1')
		s->flags |= flag;
	// -1 leaves the order to calculate_sizes, where order_store passes one in.
	calculate_sizes(s, -1);
	return (ssize_t)length;
}

static ssize_t slab_size_show(kmem_cache *s, char *buf) { return sprintf(buf, "%d\n", s->size); }
SLAB_ATTR_RO(slab_size);
static ssize_t object_size_show(kmem_cache *s, char *buf) { return sprintf(buf, "%d\n", s->objsize); }
SLAB_ATTR_RO(object_size);
static ssize_t objs_per_slab_show(kmem_cache *s, char *buf) { return sprintf(buf, "%d\n", oo_objects(s->oo)); }
SLAB_ATTR_RO(objs_per_slab);

static ssize_t order_show(kmem_cache *s, char *buf) { return sprintf(buf, "%d\n", oo_order(s->oo)); }
static ssize_t order_store(kmem_cache *s, const char *buf, size_t length)
{
	char *end;
	unsigned long order = simple_strtoul(buf, &end, 10);
	// No digits at all is an error; text after the number is ignored.
	if (end == buf)
		return -EINVAL;
	// This range check also bounds the shift in the division below.
	if (order > (unsigned long)slub_max_order || order < (unsigned long)slub_min_order)
		return -EINVAL;
	// A slab must hold one object at least, and no more than its count
	// can say; else it hands out memory past its end.
	unsigned long objects = (PAGE_SIZE << order) / (unsigned long)s->size;
	// With 4096-byte pages and size 8, order 7 would give 65536 objects, one too many, while order
	// 6 gives 32768 and passes.
	if (!objects || objects > MAX_OBJS_PER_PAGE)
		return -EINVAL;
	calculate_sizes(s, (int)order);
	return (ssize_t)length;
}
SLAB_ATTR(order);

static ssize_t min_partial_show(kmem_cache *s, char *buf) { return sprintf(buf, "%lu\n", s->min_partial); }
static ssize_t min_partial_store(kmem_cache *s, const char *buf, size_t length)
{
	unsigned long min;
	int err = strict_strtoul(buf, 10, &min);
	if (err)
		return err;
	// Values outside 5 to 10 are pulled in, not refused: 3 is stored as 5 and 50 as 10.
	s->min_partial = min < 5 ? 5 : min > 10 ? 10 : min;
	return (ssize_t)length;
}
SLAB_ATTR(min_partial);

enum slab_count { SO_OBJECTS, SO_PARTIAL_OBJECTS, SO_TOTAL, SO_SLABS, SO_PARTIAL, SO_CPU };

// Computes one figure for the counter files. The object counts walk the partial list under
// list_lock; the others read counters or the per-processor slots without it.
static ssize_t show_slab_objects(kmem_cache *s, char *buf, slab_count what)
{
	kmem_cache_node *n = &s->node;
	unsigned long x = 0;
	unsigned long flags;
	switch (what) {
	case SO_OBJECTS:
	case SO_PARTIAL_OBJECTS: {
		unsigned long free_objs = 0, inuse = 0;
		spin_lock_irqsave(&n->list_lock, flags);
		page *pg;
		list_for_each_entry(pg, &n->partial, lru) {
			inuse += pg->inuse;
			free_objs += (unsigned long)(pg->objects - pg->inuse);
		}
		spin_unlock_irqrestore(&n->list_lock, flags);
		// With 64 objects in total and one partial slab using 20 of its 32, SO_OBJECTS gives 64 -
		// 12 = 52 and SO_PARTIAL_OBJECTS gives 20.
		x = what == SO_OBJECTS ? (unsigned long)atomic64_read(&n->total_objects) - free_objs : inuse;
		break;
	}
	case SO_TOTAL:
		x = (unsigned long)atomic64_read(&n->total_objects);
		break;
	case SO_SLABS:
		x = (unsigned long)atomic64_read(&n->nr_slabs);
		break;
	case SO_PARTIAL:
		x = slab_nr_partial_hint(n);
		break;
	case SO_CPU:
		for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
			kmem_cache_cpu *c = s->cpu_slab[cpu];
			// A processor's slot may be absent, hold no slab, or have a negative node, which also
			// sends slab_free to its slow path; none of these is counted.
			if (c && c->page && c->node >= 0)
				x++;
		}
		break;
	}
	return sprintf(buf, "%lu\n", x);
}

static ssize_t objects_show(kmem_cache *s, char *buf) { return show_slab_objects(s, buf, SO_OBJECTS); }
SLAB_ATTR_RO(objects);
static ssize_t objects_partial_show(kmem_cache *s, char *buf) { return show_slab_objects(s, buf, SO_PARTIAL_OBJECTS); }
SLAB_ATTR_RO(objects_partial);
static ssize_t total_objects_show(kmem_cache *s, char *buf) { return show_slab_objects(s, buf, SO_TOTAL); }
SLAB_ATTR_RO(total_objects);
static ssize_t slabs_show(kmem_cache *s, char *buf) { return show_slab_objects(s, buf, SO_SLABS); }
SLAB_ATTR_RO(slabs);
static ssize_t partial_show(kmem_cache *s, char *buf) { return show_slab_objects(s, buf, SO_PARTIAL); }
SLAB_ATTR_RO(partial);
static ssize_t cpu_slabs_show(kmem_cache *s, char *buf) { return show_slab_objects(s, buf, SO_CPU); }
SLAB_ATTR_RO(cpu_slabs);

static ssize_t ctor_show(kmem_cache *s, char *buf)
{
	// A cache without a constructor reads as an empty file.
	if (!s->ctor)
		return 0;
	int n = sprint_symbol(buf, (unsigned long)s->ctor);
	return n + sprintf(buf + n, "\n");
}
SLAB_ATTR_RO(ctor);

// The reference count includes the cache itself, so a count of 3 shows 2 aliases.
static ssize_t aliases_show(kmem_cache *s, char *buf) { return sprintf(buf, "%d\n", s->refcount - 1); }
SLAB_ATTR_RO(aliases);
static ssize_t align_show(kmem_cache *s, char *buf) { return sprintf(buf, "%d\n", s->align); }
SLAB_ATTR_RO(align);

#define FLAG_ATTR_RO(_name, _flag)                                                   \
	static ssize_t _name##_show(kmem_cache *s, char *buf) { return flag_show(s, _flag, buf); } \
	SLAB_ATTR_RO(_name)
// _fn picks the rule for writing: flag_store changes the bit at any time, layout_flag_store only
// while the cache has no objects.
#define FLAG_ATTR_RW(_name, _flag, _fn)                                           \
	static ssize_t _name##_show(kmem_cache *s, char *buf) { return flag_show(s, _flag, buf); } \
	static ssize_t _name##_store(kmem_cache *s, const char *buf, size_t n) { return _fn(s, _flag, buf, n); } \
	SLAB_ATTR(_name)

FLAG_ATTR_RW(sanity_checks, SLAB_DEBUG_FREE, flag_store);
FLAG_ATTR_RW(trace, SLAB_TRACE, flag_store);
FLAG_ATTR_RO(hwcache_align, SLAB_HWCACHE_ALIGN);
FLAG_ATTR_RW(reclaim_account, SLAB_RECLAIM_ACCOUNT, flag_store);
FLAG_ATTR_RO(destroy_by_rcu, SLAB_DESTROY_BY_RCU);
FLAG_ATTR_RW(red_zone, SLAB_RED_ZONE, layout_flag_store);
FLAG_ATTR_RW(poison, SLAB_POISON, layout_flag_store);
FLAG_ATTR_RW(store_user, SLAB_STORE_USER, layout_flag_store);
FLAG_ATTR_RO(cache_dma, SLAB_CACHE_DMA);

// Reading gives an empty file; the work is done on write.
static ssize_t validate_show(kmem_cache *, char *) { return 0; }
static ssize_t validate_store(kmem_cache *s, const char *buf, size_t length)
{
	return slub_validate_store(s, buf, length);
}
SLAB_ATTR(validate);

static ssize_t shrink_show(kmem_cache *, char *) { return 0; }
static ssize_t shrink_store(kmem_cache *s, const char *buf, size_t length)
{
	if (buf[0] != '1')
		return -EINVAL;
	int rc = kmem_cache_shrink(s);
	return rc ? rc : (ssize_t)length;
}
SLAB_ATTR(shrink);

static ssize_t alloc_calls_show(kmem_cache *s, char *buf)
{
	// Without SLAB_STORE_USER the objects carry no caller records to list.
	if (!(s->flags & SLAB_STORE_USER))
		return -ENOSYS;
	return list_locations(s, buf, TRACK_ALLOC);
}
SLAB_ATTR_RO(alloc_calls);
static ssize_t free_calls_show(kmem_cache *s, char *buf)
{
	if (!(s->flags & SLAB_STORE_USER))
		return -ENOSYS;
	return list_locations(s, buf, TRACK_FREE);
}
SLAB_ATTR_RO(free_calls);

// sysfs walks this array up to the null entry, so a new attribute goes before it.
static attribute *slab_attrs[] = {
	&slab_size_attr.attr,	    &object_size_attr.attr,	&objs_per_slab_attr.attr, &order_attr.attr,
	&min_partial_attr.attr,	    &objects_attr.attr,		&objects_partial_attr.attr, &total_objects_attr.attr,
	&slabs_attr.attr,	    &partial_attr.attr,		&cpu_slabs_attr.attr,	  &ctor_attr.attr,
	&aliases_attr.attr,	    &align_attr.attr,		&sanity_checks_attr.attr, &trace_attr.attr,
	&hwcache_align_attr.attr,   &reclaim_account_attr.attr, &destroy_by_rcu_attr.attr, &red_zone_attr.attr,
	&poison_attr.attr,	    &store_user_attr.attr,	&validate_attr.attr,	  &shrink_attr.attr,
	&alloc_calls_attr.attr,	    &free_calls_attr.attr,	&cache_dma_attr.attr,	  nullptr,
};

static const attribute_group slab_attr_group = {
	.attrs = slab_attrs,
};

static ssize_t slab_attr_show(kobject *kobj, attribute *attr, char *buf)
{
	slab_attribute *a = container_of(attr, slab_attribute, attr);
	return a->show ? a->show(to_slab(kobj), buf) : -EIO;
}

static ssize_t slab_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t len)
{
	slab_attribute *a = container_of(attr, slab_attribute, attr);
	return a->store ? a->store(to_slab(kobj), buf, len) : -EIO;
}

// The cache itself is freed by kmem_cache_destroy once its directory is
// gone; nothing is left for the last reference to do.
static void kmem_cache_release(kobject *) {}

static constinit const sysfs_ops slab_sysfs_ops = {
	.show = slab_attr_show,
	.store = slab_attr_store,
};

static constinit kobj_type slab_ktype = {
	.release = kmem_cache_release,
	.sysfs_ops = &slab_sysfs_ops,
};

// Events go out only for kobjects of the cache type.
static int uevent_filter(kset *, kobject *kobj) { return get_ktype(kobj) == &slab_ktype; }

static constinit const kset_uevent_ops slab_uevent_ops = {
	.filter = uevent_filter,
};

// Such a cache is never shared, so its own name can serve as the directory name; others get a
// generated identifier.
static bool cache_unmergeable(kmem_cache *s)
{
	return slub_nomerge || (s->flags & SLUB_NEVER_MERGE) || s->ctor || s->refcount < 0;
}

// Builds the directory name from flag letters and the size: a plain 256-byte cache gives
// ":t-0000256", a DMA cache of 192 bytes ":dt-0000192". The caller frees the result.
static char *create_unique_id(kmem_cache *s)
{
	char *name = (char *)kmalloc(64, GFP_KERNEL);
	if (!name)
		return nullptr;
	char *p = name;
	*p++ = ':';
	if (s->flags & SLAB_CACHE_DMA)
		*p++ = 'd';
	if (s->flags & SLAB_RECLAIM_ACCOUNT)
		*p++ = 'a';
	if (s->flags & SLAB_DEBUG_FREE)
		*p++ = 'F';
	*p++ = 't';
	sprintf(p, "-%07d", s->size);
	return name;
}

struct saved_alias {
	kmem_cache *s;
	const char *name;
	saved_alias *next;
};
static saved_alias *alias_list;

extern "C" int sysfs_slab_alias(kmem_cache *s, const char *name)
{
	if (slab_state == 3) {
		// A link left under this name would make the creation below fail.
		sysfs_remove_link(&slab_kset->kobj, name);
		return sysfs_create_link(&slab_kset->kobj, &s->kobj, name);
	}
	auto *al = (saved_alias *)kmalloc(sizeof(saved_alias), GFP_KERNEL);
	if (!al)
		return -ENOMEM;
	al->s = s;
	// The string is kept by pointer, so it has to stay valid until slab_sysfs_init has drained the
	// list.
	al->name = name;
	al->next = alias_list;
	alias_list = al;
	return 0;
}

extern "C" int sysfs_slab_add(kmem_cache *s)
{
	// This counts as success: slab_sysfs_init walks the cache list later and adds what was skipped
	// here.
	if (slab_state < 3)
		return 0;
	bool unmergeable = cache_unmergeable(s);
	const char *name;
	if (unmergeable) {
		// The name may still exist as a link from an earlier alias and would block the directory.
		sysfs_remove_link(&slab_kset->kobj, s->name);
		name = s->name;
	} else {
		name = create_unique_id(s);
		if (!name)
			return -ENOMEM;
	}
	memset(&s->kobj, 0, sizeof(s->kobj));
	s->kobj.kset = slab_kset;
	int err = kobject_init_and_add(&s->kobj, &slab_ktype, nullptr, "%s", name);
	if (!err) {
		err = sysfs_create_group(&s->kobj, &slab_attr_group);
		if (err)
			kobject_del(&s->kobj);
	}
	if (err) {
		// The reference must be dropped even when kobject_init_and_add itself failed. Only the
		// generated name is freed; for an unmergeable cache, name is the cache's own string.
		kobject_put(&s->kobj);
		if (!unmergeable)
			kfree(name);
		return err;
	}
	(void)kobject_uevent(&s->kobj, KOBJ_ADD);
	// The directory carries the identifier, so the cache's real name becomes the first link to it.
	if (!unmergeable) {
		(void)sysfs_slab_alias(s, s->name);
		kfree(name);
	}
	return 0;
}

extern "C" void sysfs_slab_remove(kmem_cache *s)
{
	// A cache that never got a directory has nothing to undo.
	if (!s->kobj.state_in_sysfs)
		return;
	(void)kobject_uevent(&s->kobj, KOBJ_REMOVE);
	kobject_del(&s->kobj);
	kobject_put(&s->kobj);
}

// DMA caches made after start-up are named here, outside the allocation
// path that needed them.
static void sysfs_add_func(work_item *)
{
	down_write(&slub_lock);
	kmem_cache *s;
	list_for_each_entry(s, &slab_caches, list) {
		if (s->flags & __SYSFS_ADD_DEFERRED) {
			// Cleared before the attempt, so each cache is tried once and a later run passes over
			// it.
			s->flags &= ~__SYSFS_ADD_DEFERRED;
			(void)sysfs_slab_add(s);
		}
	}
	up_write(&slub_lock);
}
static DECLARE_WORK(sysfs_add_work, sysfs_add_func);

// One run handles every flagged cache on the list, so requests that arrive while the work is still
// pending can share it.
extern "C" void slab_sysfs_add_deferred(void) { schedule_work(&sysfs_add_work); }

static int __init slab_sysfs_init(void)
{
	slab_kset = kset_create_and_add("slab", &slab_uevent_ops, kernel_kobj);
	if (!slab_kset) {
		printk(KERN_ERR "Cannot register slab subsystem.\n");
		return -ENOSYS;
	}
	down_write(&slub_lock);
	// Has to come before both loops: below 3, sysfs_slab_add would return at once and
	// sysfs_slab_alias would put each entry back on the list being drained.
	slab_state = 3;
	kmem_cache *s;
	list_for_each_entry(s, &slab_caches, list) {
		if (sysfs_slab_add(s))
			printk(KERN_ERR "SLUB: Unable to add boot slab %s to sysfs\n", s->name);
	}
	// Aliases follow the directories because each link needs its cache's kobject as a target. A
	// failure is logged and the rest still go ahead.
	while (alias_list) {
		saved_alias *al = alias_list;
		alias_list = al->next;
		if (sysfs_slab_alias(al->s, al->name))
			printk(KERN_ERR "SLUB: Unable to add boot slab alias %s to sysfs\n", al->name);
		kfree(al);
	}
	up_write(&slub_lock);
	return 0;
}
__initcall(slab_sysfs_init);
