// A character driver built as a module: a misc device, "modtest", and a
// major of its own of the same name, whose read gives the greeting
// parameter and a value computed by modtest_a's export, so that loading it
// by name needs modtest_a loaded first.
#include "vorix/cdev.h"
#include "vorix/fs.h"
#include "vorix/miscdevice.h"
#include "vorix/module.h"
#include "vorix/printk.h"

extern "C" int modtest_a_add(int x);

static char *greeting = (char *)"hello";
module_param(greeting, charp, 0444);

static ssize_t modtest_drv_read(file *, char *buf, size_t count, loff_t *pos)
{
	char text[96];
	int n = snprintf(text, sizeof(text), "%s %d\n", greeting, modtest_a_add(1));
	return simple_read_from_buffer(buf, count, pos, text, (size_t)n);
}

static const file_operations modtest_drv_fops = {
	.owner = THIS_MODULE,
	.read = modtest_drv_read,
};

static misc_device modtest_drv_dev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "modtest",
	.fops = &modtest_drv_fops,
};

static int modtest_drv_major;

static int modtest_drv_init(void)
{
	modtest_drv_major = register_chrdev(0, "modtest", &modtest_drv_fops);
	if (modtest_drv_major < 0)
		return modtest_drv_major;
	int err = misc_register(&modtest_drv_dev);
	if (err) {
		unregister_chrdev((unsigned)modtest_drv_major, "modtest");
		return err;
	}
	printk(KERN_INFO "modtest_drv: registered\n");
	return 0;
}

static void modtest_drv_exit(void)
{
	(void)misc_deregister(&modtest_drv_dev);
	unregister_chrdev((unsigned)modtest_drv_major, "modtest");
}

module_init(modtest_drv_init);
module_exit(modtest_drv_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("test character driver");
