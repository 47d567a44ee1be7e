#pragma once
// Character devices: claimed device-number ranges and the number-to-driver
// map that opening a device node consults.
#include "vorix/atomic.h"
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/types.h"

struct file_operations;
struct inode;
struct file;
struct module;
struct seq_file;

// The map's reference count and name stand in for the device model's
// object; dynamic cdevs are freed with their last reference.
struct cdev_kobj {
	atomic_t refcount;
	bool dynamic;
	char name[64];
};

struct cdev {
	cdev_kobj kobj;
	struct module *owner;
	const struct file_operations *ops;
	list_head list;		/* inodes attached through i_devices; cdev_lock */
	dev_t dev;
	unsigned int count;
};

#define CHRDEV_MAJOR_HASH_SIZE 255

__BEGIN_C
extern const struct file_operations def_chr_fops;

[[nodiscard]] int register_chrdev_region(dev_t from, unsigned count, const char *name);
[[nodiscard]] int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name);
void unregister_chrdev_region(dev_t from, unsigned count);
[[nodiscard]] int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
				    const char *name, const struct file_operations *fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name);
struct cdev *cdev_alloc(void);
void cdev_init(struct cdev *cdev, const struct file_operations *fops);
[[nodiscard]] int cdev_add(struct cdev *p, dev_t dev, unsigned count);
void cdev_del(struct cdev *p);
struct cdev *cdev_get(struct cdev *p);
void cdev_put(struct cdev *p);
int cdev_index(struct inode *inode);
void cd_forget(struct inode *inode);
[[nodiscard]] int chrdev_open(struct inode *inode, struct file *filp);
void chrdev_show(struct seq_file *f, int major);
void chrdev_init(void);
__END_C

[[nodiscard]] static inline int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops)
{
	return __register_chrdev(major, 0, 256, name, fops);
}
static inline void unregister_chrdev(unsigned int major, const char *name)
{
	__unregister_chrdev(major, 0, 256, name);
}
