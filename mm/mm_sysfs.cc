// /sys/kernel/mm: the directory the memory manager's control files hang off.
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/kobject.h"

kobject *mm_kobj;

static int __init mm_sysfs_init(void)
{
	mm_kobj = kobject_create_and_add("mm", kernel_kobj);
	return mm_kobj ? 0 : -ENOMEM;
}
postcore_initcall(mm_sysfs_init);
