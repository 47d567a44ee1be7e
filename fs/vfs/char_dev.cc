// Character devices: the table of claimed number ranges, the map from
// numbers to drivers' cdevs, and the open of a device node.
#include "vorix/cdev.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/seq_file.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/kobj_map.h"
#include "vorix/module.h"
#include "vorix/mutex.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"

// The module loader (kmod.h).
extern "C" int __request_module(bool wait, const char *fmt, ...);

namespace {

struct char_device_struct {
	char_device_struct *next;
	unsigned int major;
	unsigned int baseminor;
	int minorct;
	char name[64];
	cdev *dev;
};

char_device_struct *chrdevs[CHRDEV_MAJOR_HASH_SIZE];
DEFINE_MUTEX(chrdevs_lock);
spinlock_t cdev_lock = __SPIN_LOCK_UNLOCKED(cdev_lock);
// Number to cdev, smallest covering range first; its lock is chrdevs_lock.
struct kobj_map *cdev_map;

unsigned major_to_index(unsigned major) { return major % CHRDEV_MAJOR_HASH_SIZE; }

char_device_struct *__register_chrdev_region(unsigned major, unsigned baseminor, int minorct, const char *name)
{
	char_device_struct *cd = (char_device_struct *)kzalloc(sizeof(*cd), GFP_KERNEL);
	if (!cd)
		return ERR_PTR(-ENOMEM);
	mutex_lock(&chrdevs_lock);
	int ret = 0;
	char_device_struct **cp;
	if (major == 0) {
		unsigned i;
		for (i = CHRDEV_MAJOR_HASH_SIZE - 1; i > 0; i--)
			if (!chrdevs[i])
				break;
		if (i == 0) {
			ret = -EBUSY;
			goto out;
		}
		major = i;
	}
	cd->major = major;
	cd->baseminor = baseminor;
	cd->minorct = minorct;
	strlcpy(cd->name, name, sizeof(cd->name));

	cp = &chrdevs[major_to_index(major)];
	for (; *cp; cp = &(*cp)->next)
		if ((*cp)->major > major ||
		    ((*cp)->major == major &&
		     ((*cp)->baseminor >= baseminor || (*cp)->baseminor + (*cp)->minorct > baseminor)))
			break;
	if (*cp && (*cp)->major == major) {
		unsigned old_min = (*cp)->baseminor;
		unsigned old_max = (*cp)->baseminor + (*cp)->minorct - 1;
		unsigned new_min = baseminor;
		unsigned new_max = baseminor + minorct - 1;
		// The list is sorted: any overlap shows with this first candidate,
		// a new range covering it whole included.
		if (new_max >= old_min && new_min <= old_max) {
			ret = -EBUSY;
			goto out;
		}
	}
	cd->next = *cp;
	*cp = cd;
	mutex_unlock(&chrdevs_lock);
	return cd;
out:
	mutex_unlock(&chrdevs_lock);
	kfree(cd);
	return ERR_PTR(ret);
}

char_device_struct *__unregister_chrdev_region(unsigned major, unsigned baseminor, int minorct)
{
	mutex_guard g(&chrdevs_lock);
	char_device_struct **cp;
	for (cp = &chrdevs[major_to_index(major)]; *cp; cp = &(*cp)->next)
		if ((*cp)->major == major && (*cp)->baseminor == baseminor && (*cp)->minorct == minorct)
			break;
	char_device_struct *cd = *cp;
	if (cd)
		*cp = cd->next;
	return cd;
}

// The map hands back what a probe returned without looking at it, so the
// cdev travels through it as an opaque object.
kobject *as_map_object(cdev *p) { return reinterpret_cast<kobject *>(p); }
cdev *from_map_object(kobject *k) { return reinterpret_cast<cdev *>(k); }

kobject *exact_match(dev_t, int *, void *data) { return as_map_object((cdev *)data); }

// Under chrdevs_lock: the reference the open keeps, or a refusal while the
// owner is being unloaded.
int exact_lock(dev_t, void *data) { return cdev_get((cdev *)data) ? 0 : -1; }

// No driver for the number: a module may provide one; the map looks again.
kobject *base_probe(dev_t dev, int *, void *)
{
	if (__request_module(true, "char-major-%d-%d", MAJOR(dev), MINOR(dev)) > 0)
		(void)__request_module(true, "char-major-%d", MAJOR(dev));
	return nullptr;
}

cdev *cdev_lookup(dev_t dev, int *index) { return from_map_object(kobj_lookup(cdev_map, dev, index)); }

void cdev_purge(cdev *p)
{
	spin_lock(&cdev_lock);
	while (!list_empty(&p->list)) {
		inode *ino = list_entry(p->list.next, inode, i_devices);
		list_del_init(&ino->i_devices);
		ino->i_cdev = nullptr;
	}
	spin_unlock(&cdev_lock);
}

void cdev_release(cdev *p)
{
	cdev_purge(p);
	if (p->kobj.dynamic)
		kfree(p);
}

} // namespace

extern "C" {

// Ranges are walked in 64 bits: the step past the last major would wrap a
// dev_t to major 0 and claim numbers nobody asked for.
static u64 next_major_start(u64 n, u64 to)
{
	u64 next = ((n >> MINORBITS) + 1) << MINORBITS;
	return next > to ? to : next;
}

int register_chrdev_region(dev_t from, unsigned count, const char *name)
{
	u64 to = (u64)from + count;
	if (to > (u64)1 << 32)
		return -EINVAL;
	u64 n, next;
	for (n = from; n < to; n = next) {
		next = next_major_start(n, to);
		char_device_struct *cd = __register_chrdev_region(MAJOR((dev_t)n), MINOR((dev_t)n), (int)(next - n), name);
		if (IS_ERR(cd)) {
			to = n;
			for (n = from; n < to; n = next) {
				next = next_major_start(n, to);
				kfree(__unregister_chrdev_region(MAJOR((dev_t)n), MINOR((dev_t)n), (int)(next - n)));
			}
			return (int)PTR_ERR(cd);
		}
	}
	return 0;
}

int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name)
{
	char_device_struct *cd = __register_chrdev_region(0, baseminor, (int)count, name);
	if (IS_ERR(cd))
		return (int)PTR_ERR(cd);
	*dev = MKDEV(cd->major, cd->baseminor);
	return 0;
}

void unregister_chrdev_region(dev_t from, unsigned count)
{
	u64 to = (u64)from + count;
	if (to > (u64)1 << 32)
		return;
	for (u64 n = from, next; n < to; n = next) {
		next = next_major_start(n, to);
		kfree(__unregister_chrdev_region(MAJOR((dev_t)n), MINOR((dev_t)n), (int)(next - n)));
	}
}

// The registration's own reference: no module pin goes with it.
static void cdev_kobj_put(cdev *p)
{
	if (atomic_dec_and_test(&p->kobj.refcount))
		cdev_release(p);
}

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
		      const file_operations *fops)
{
	char_device_struct *cd = __register_chrdev_region(major, baseminor, (int)count, name);
	if (IS_ERR(cd))
		return (int)PTR_ERR(cd);
	cdev *p = cdev_alloc();
	int err = -ENOMEM;
	if (!p)
		goto out2;
	p->owner = fops->owner;
	p->ops = fops;
	strlcpy(p->kobj.name, name, sizeof(p->kobj.name));
	err = cdev_add(p, MKDEV(cd->major, baseminor), count);
	if (err)
		goto out;
	cd->dev = p;
	return major ? 0 : (int)cd->major;
out:
	cdev_kobj_put(p);
out2:
	kfree(__unregister_chrdev_region(cd->major, baseminor, (int)count));
	return err;
}
EXPORT_SYMBOL(__register_chrdev);

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *)
{
	char_device_struct *cd = __unregister_chrdev_region(major, baseminor, (int)count);
	if (cd && cd->dev)
		cdev_del(cd->dev);
	kfree(cd);
}
EXPORT_SYMBOL(__unregister_chrdev);

cdev *cdev_alloc(void)
{
	cdev *p = (cdev *)kzalloc(sizeof(*p), GFP_KERNEL);
	if (p) {
		INIT_LIST_HEAD(&p->list);
		atomic_set(&p->kobj.refcount, 1);
		p->kobj.dynamic = true;
	}
	return p;
}

void cdev_init(cdev *p, const file_operations *fops)
{
	memset(p, 0, sizeof(*p));
	INIT_LIST_HEAD(&p->list);
	atomic_set(&p->kobj.refcount, 1);
	p->ops = fops;
}

int cdev_add(cdev *p, dev_t dev, unsigned count)
{
	p->dev = dev;
	p->count = count;
	return kobj_map(cdev_map, dev, count, p->owner, exact_match, exact_lock, p);
}

void cdev_del(cdev *p)
{
	kobj_unmap(cdev_map, p->dev, p->count);
	cdev_kobj_put(p);
}

// Null when the owner is being unloaded or the cdev is being released.
cdev *cdev_get(cdev *p)
{
	if (!try_module_get(p->owner))
		return nullptr;
	// A count at zero belongs to a cdev being released: its inodes are
	// about to be detached and a dynamic one freed.
	if (!atomic_inc_not_zero(&p->kobj.refcount)) {
		module_put(p->owner);
		return nullptr;
	}
	return p;
}

void cdev_put(cdev *p)
{
	if (!p)
		return;
	// The release may free p.
	module *owner = p->owner;
	cdev_kobj_put(p);
	module_put(owner);
}

int cdev_index(inode *ino)
{
	int idx;
	cdev *p = cdev_lookup(ino->i_rdev, &idx);
	if (!p)
		return -1;
	cdev_put(p);
	return idx;
}

void cd_forget(inode *ino)
{
	spin_lock(&cdev_lock);
	list_del_init(&ino->i_devices);
	ino->i_cdev = nullptr;
	spin_unlock(&cdev_lock);
}

int chrdev_open(inode *ino, file *filp)
{
	cdev *newp = nullptr;
	spin_lock(&cdev_lock);
	cdev *p = ino->i_cdev;
	if (!p) {
		spin_unlock(&cdev_lock);
		int idx;
		newp = cdev_lookup(ino->i_rdev, &idx);
		if (!newp)
			return -ENXIO;
		spin_lock(&cdev_lock);
		p = ino->i_cdev;
		if (!p) {
			ino->i_cdev = p = newp;
			list_add(&ino->i_devices, &p->list);
			newp = nullptr;
		} else if (!cdev_get(p)) {
			p = nullptr;
		}
	} else if (!cdev_get(p)) {
		p = nullptr;
	}
	spin_unlock(&cdev_lock);
	cdev_put(newp);
	if (!p)
		return -ENXIO;

	const file_operations *ops = fops_get(p->ops);
	if (!ops) {
		cdev_put(p);
		return -ENXIO;
	}
	fops_put(filp->f_op);
	filp->f_op = ops;
	if (filp->f_op->open) {
		int ret = filp->f_op->open(ino, filp);
		if (ret) {
			cdev_put(p);
			return ret;
		}
	}
	return 0;
}

const file_operations def_chr_fops = {
	.open = chrdev_open,
};

void __init chrdev_init(void)
{
	cdev_map = kobj_map_init(base_probe, &chrdevs_lock);
	if (!cdev_map)
		panic("chrdev_init: no memory for the device-number map");
}

// The ranges of one major, for the "devices" listing.
void chrdev_show(struct seq_file *f, int major)
{
	if (major < 0 || major >= 255)
		return;
	mutex_lock(&chrdevs_lock);
	for (char_device_struct *cd = chrdevs[major_to_index((unsigned)major)]; cd; cd = cd->next)
		if (cd->major == (unsigned)major)
			seq_printf(f, "%3d %s\n", cd->major, cd->name);
	mutex_unlock(&chrdevs_lock);
}

} // extern "C"
