// The firmware loader: each request is a temporary device of the class
// "firmware" announced by a uevent; a user-space loader writes 1 to
// "loading", the image to "data" and 0 (or -1 to abort) to "loading".
#include "vorix/firmware.h"
#include "drivers/base/base.h"
#include "vorix/capability.h"
#include "vorix/completion.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/init.h"
#include "vorix/kthread.h"
#include "vorix/memory_model.h"
#include "vorix/mm.h"
#include "vorix/module.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/timer.h"
#include "vorix/vmalloc.h"

// Obtains firmware images from user space on behalf of drivers. _request_firmware creates a
// temporary device, sends the uevent and sleeps on a completion, while the loader's writes to the
// sysfs files collect the image page by page in firmware_priv. Writing 0 maps these pages as one
// read-only image, passes them to the firmware object and wakes the requester; an abort or a
// timeout wakes it with the abort bit set. fw_lock guards the image and the page array between the
// file handlers and the requester. The nowait form runs the same path in a kernel thread and
// reports through a callback.
enum {
	FW_STATUS_LOADING,
	FW_STATUS_DONE,
	FW_STATUS_ABORT,
};

static int loading_timeout = 60;	/* seconds; 0: none */
// A single lock for all requests, held by the file handlers and by the requester when it takes the
// result.
static DEFINE_MUTEX(fw_lock);

// State of one request, owned by its temporary device and freed by fw_dev_release. The pages
// belong to it until "loading" receives 0.
struct firmware_priv {
	char *fw_id;
	completion completion_;
	bin_attribute attr_data;
	// Null before the request is set up and after it has ended; the file handlers then leave
	// everything alone.
	firmware *fw;
	// A bit mask indexed by the enum: loading is bit 0 (1), done bit 1 (2) and abort bit 2 (4).
	unsigned long status;
	// Slots in pages, as against nr_pages, the slots that hold a page.
	int page_array_size;
	int nr_pages;
	page **pages;
	timer_list timeout;
};

// No image is linked into this system.
struct builtin_fw {
	const char *name;
	const void *data;
	unsigned long size;
};
static const builtin_fw *const builtin_fw_table[] = {nullptr};

static inline void fw_load_abort(firmware_priv *fw_priv)
{
	// The bit is set before the wake-up, so that the requester finds it. The update is atomic
	// because the timer gets here without fw_lock.
	__atomic_fetch_or(&fw_priv->status, 1UL << FW_STATUS_ABORT, __ATOMIC_SEQ_CST);
	complete(&fw_priv->completion_);
}

static bool test_status(firmware_priv *p, int bit) { return (READ_ONCE(p->status) >> bit) & 1; }
static void set_status(firmware_priv *p, int bit) { __atomic_fetch_or(&p->status, 1UL << bit, __ATOMIC_SEQ_CST); }
static void clear_status(firmware_priv *p, int bit)
{
	__atomic_fetch_and(&p->status, ~(1UL << bit), __ATOMIC_SEQ_CST);
}

static ssize_t firmware_timeout_show(class_ *, char *buf) { return sprintf(buf, "%d\n", loading_timeout); }

static ssize_t firmware_timeout_store(class_ *, const char *buf, size_t count)
{
	// Text that is not a number reads as 0 and a negative number becomes 0; both turn the timeout
	// off. A request whose timer is already running keeps its old limit.
	loading_timeout = (int)simple_strtol(buf, nullptr, 10);
	if (loading_timeout < 0)
		loading_timeout = 0;
	return (ssize_t)count;
}

static class_attribute class_attr_timeout = __ATTR(timeout, 0644, firmware_timeout_show, firmware_timeout_store);

static int firmware_uevent(device *dev, kobj_uevent_env *env)
{
	auto *fw_priv = (firmware_priv *)dev_get_drvdata(dev);
	if (add_uevent_var(env, "FIRMWARE=%s", fw_priv->fw_id))
		return -ENOMEM;
	if (add_uevent_var(env, "TIMEOUT=%i", loading_timeout))
		return -ENOMEM;
	return 0;
}

// Runs when the last reference to the device goes, perhaps later than device_unregister if a file
// is still in use. After a hand-over nr_pages is 0 and pages is null, so the image's pages are not
// freed here.
static void fw_dev_release(device *dev)
{
	auto *fw_priv = (firmware_priv *)dev_get_drvdata(dev);
	for (int i = 0; i < fw_priv->nr_pages; i++)
		__free_page(fw_priv->pages[i]);
	kfree(fw_priv->pages);
	kfree(fw_priv->fw_id);
	kfree(fw_priv);
	kfree(dev);
}

static class_ firmware_class = {
	.name = "firmware",
	.dev_uevent = firmware_uevent,
	.dev_release = fw_dev_release,
};

static ssize_t firmware_loading_show(device *dev, device_attribute *, char *buf)
{
	auto *fw_priv = (firmware_priv *)dev_get_drvdata(dev);
	return sprintf(buf, "%d\n", test_status(fw_priv, FW_STATUS_LOADING) ? 1 : 0);
}

static void firmware_free_data(const firmware *fw)
{
	// Without pages there is no mapping to undo: the image is built in, or nothing was handed
	// over.
	if (!fw->pages)
		return;
	vunmap(fw->data);
	// The page count is derived from the size: 5000 bytes round up to 8192, which is 2 pages.
	for (size_t i = 0; i < PAGE_ALIGN((size_t)fw->size) / PAGE_SIZE; i++)
		__free_page(fw->pages[i]);
	kfree(fw->pages);
}

static ssize_t firmware_loading_store(device *dev, device_attribute *, const char *buf, size_t count)
{
	auto *fw_priv = (firmware_priv *)dev_get_drvdata(dev);
	int loading = (int)simple_strtol(buf, nullptr, 10);

	mutex_lock(&fw_lock);
	// The request has already ended; the write is accepted and has no effect.
	if (!fw_priv->fw)
		goto out;
	switch (loading) {
	case 1:
		// Start again: earlier data is dropped.
		firmware_free_data(fw_priv->fw);
		// This also resets the size to 0, which the requester treats as no image if nothing is
		// written afterwards.
		memset(fw_priv->fw, 0, sizeof(firmware));
		for (int i = 0; i < fw_priv->nr_pages; i++)
			__free_page(fw_priv->pages[i]);
		kfree(fw_priv->pages);
		fw_priv->pages = nullptr;
		fw_priv->page_array_size = 0;
		fw_priv->nr_pages = 0;
		set_status(fw_priv, FW_STATUS_LOADING);
		break;
	case 0:
		// A 0 without a preceding 1 falls through and aborts the request, as does any value other
		// than 1, 0 and -1, which is also logged.
		if (test_status(fw_priv, FW_STATUS_LOADING)) {
			if (fw_priv->fw->data)
				vunmap(fw_priv->fw->data);
			fw_priv->fw->data = nullptr;
			// Nothing written is an empty image, which the request refuses;
			// there is nothing to map.
			if (fw_priv->nr_pages)
				fw_priv->fw->data =
					(const u8 *)vmap(fw_priv->pages, (unsigned)fw_priv->nr_pages, 0, PAGE_KERNEL_RO);
			if (fw_priv->nr_pages && !fw_priv->fw->data) {
				printk(KERN_ERR "%s %s: %s: vmap() failed\n", dev_driver_string(dev), dev_name(dev),
				       "firmware_loading_store");
				goto err;
			}
			// The pages pass to the image.
			fw_priv->fw->pages = fw_priv->pages;
			// The loader's fields are cleared so that fw_dev_release cannot free pages that the
			// image now owns.
			fw_priv->pages = nullptr;
			fw_priv->page_array_size = 0;
			fw_priv->nr_pages = 0;
			// The woken requester needs fw_lock before it looks at the image, so it cannot see the
			// hand-over half done or free this state too early.
			complete(&fw_priv->completion_);
			clear_status(fw_priv, FW_STATUS_LOADING);
			break;
		}
		[[fallthrough]];
	default:
		printk(KERN_ERR "%s %s: %s: unexpected value (%d)\n", dev_driver_string(dev), dev_name(dev),
		       "firmware_loading_store", loading);
		[[fallthrough]];
	case -1:
	err:
		fw_load_abort(fw_priv);
		break;
	}
out:
	mutex_unlock(&fw_lock);
	return (ssize_t)count;
}

static device_attribute dev_attr_loading = __ATTR(loading, 0644, firmware_loading_show, firmware_loading_store);

// Once 0 was written the pages belong to the image, and the request is
// about to end: "data" is closed from then on, not only once the requester
// has woken up (its pages are no longer the loader's to read or extend).
static bool fw_handed_over(const firmware *fw) { return fw->pages != nullptr; }

static ssize_t firmware_data_read(kobject *kobj, bin_attribute *, char *buffer, loff_t offset, size_t count)
{
	device *dev = kobj_to_dev(kobj);
	auto *fw_priv = (firmware_priv *)dev_get_drvdata(dev);
	ssize_t ret_count;
	mutex_lock(&fw_lock);
	firmware *fw = fw_priv->fw;
	if (!fw || test_status(fw_priv, FW_STATUS_DONE) || fw_handed_over(fw)) {
		ret_count = -ENODEV;
		goto out;
	}
	// An offset equal to the size passes this test, and the count below is then cut to 0, which
	// also reads as end of file.
	if ((size_t)offset > fw->size) {
		ret_count = 0;
		goto out;
	}
	if (count > fw->size - (size_t)offset)
		count = fw->size - (size_t)offset;
	ret_count = (ssize_t)count;
	// The pages are not contiguous, so the copy goes page by page: offset 5000 is byte 904 of page
	// 1, and at most 3192 bytes come from there before page 2 begins.
	while (count) {
		int page_nr = (int)(offset >> PAGE_SHIFT);
		size_t page_ofs = (size_t)offset & (PAGE_SIZE - 1);
		size_t page_cnt = min_t(size_t, PAGE_SIZE - page_ofs, count);
		memcpy(buffer, (char *)page_address(fw_priv->pages[page_nr]) + page_ofs, page_cnt);
		buffer += page_cnt;
		offset += (loff_t)page_cnt;
		count -= page_cnt;
	}
out:
	mutex_unlock(&fw_lock);
	return ret_count;
}

// Makes sure that pages exist for the first min_size bytes. The caller holds fw_lock. Running out
// of memory aborts the whole request, since an image with a gap is of no use.
static int fw_realloc_buffer(firmware_priv *fw_priv, int min_size)
{
	int pages_needed = (int)(PAGE_ALIGN((size_t)min_size) >> PAGE_SHIFT);
	if (fw_priv->page_array_size < pages_needed) {
		// The array at least doubles, so that many small writes do not copy it each time: with 4
		// slots a need for 5 gives 8, while a need for 12 gives 12.
		int new_array_size = pages_needed > fw_priv->page_array_size * 2 ? pages_needed
										  : fw_priv->page_array_size * 2;
		auto *new_pages = (page **)kzalloc(sizeof(page *) * (size_t)new_array_size, GFP_KERNEL);
		if (!new_pages) {
			fw_load_abort(fw_priv);
			return -ENOMEM;
		}
		if (fw_priv->pages)
			memcpy(new_pages, fw_priv->pages, sizeof(page *) * (size_t)fw_priv->page_array_size);
		kfree(fw_priv->pages);
		fw_priv->pages = new_pages;
		fw_priv->page_array_size = new_array_size;
	}
	// nr_pages rises only after a page is in its slot, so cleanup after a failure frees just the
	// pages that exist. They are zeroed, so bytes the loader skips read as 0.
	while (fw_priv->nr_pages < pages_needed) {
		fw_priv->pages[fw_priv->nr_pages] = alloc_page(GFP_KERNEL | __GFP_ZERO);
		if (!fw_priv->pages[fw_priv->nr_pages]) {
			fw_load_abort(fw_priv);
			return -ENOMEM;
		}
		fw_priv->nr_pages++;
	}
	return 0;
}

static ssize_t firmware_data_write(kobject *kobj, bin_attribute *, char *buffer, loff_t offset, size_t count)
{
	device *dev = kobj_to_dev(kobj);
	auto *fw_priv = (firmware_priv *)dev_get_drvdata(dev);
	// Only a task with this capability may supply an image, whatever the mode of the file allows.
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	ssize_t retval;
	mutex_lock(&fw_lock);
	firmware *fw = fw_priv->fw;
	if (!fw || test_status(fw_priv, FW_STATUS_DONE) || fw_handed_over(fw)) {
		retval = -ENODEV;
		goto out;
	}
	retval = fw_realloc_buffer(fw_priv, (int)(offset + (loff_t)count));
	if (retval)
		goto out;
	retval = (ssize_t)count;
	while (count) {
		int page_nr = (int)(offset >> PAGE_SHIFT);
		size_t page_ofs = (size_t)offset & (PAGE_SIZE - 1);
		size_t page_cnt = min_t(size_t, PAGE_SIZE - page_ofs, count);
		memcpy((char *)page_address(fw_priv->pages[page_nr]) + page_ofs, buffer, page_cnt);
		offset += (loff_t)page_cnt;
		buffer += page_cnt;
		count -= page_cnt;
	}
	// The size is the furthest byte written, so rewriting an earlier part does not shrink the
	// image.
	if (fw->size < (size_t)offset)
		fw->size = (size_t)offset;
out:
	mutex_unlock(&fw_lock);
	return retval;
}

// Copied into each request, which registers its own attribute. Size 0 sets no limit, as the length
// is unknown until the loader has finished.
static const bin_attribute firmware_attr_data_tmpl = {
	.attr = {.name = "data", .owner = nullptr, .mode = 0644},
	.size = 0,
	.read = firmware_data_read,
	.write = firmware_data_write,
};

// Runs in timer context, where fw_lock, a sleeping lock, cannot be taken; fw_load_abort needs
// none.
static void firmware_class_timeout(unsigned long data) { fw_load_abort((firmware_priv *)data); }

static int fw_register_device(device **dev_p, const char *fw_name, device *device_)
{
	*dev_p = nullptr;
	auto *fw_priv = (firmware_priv *)kzalloc(sizeof(firmware_priv), GFP_KERNEL);
	auto *f_dev = (device *)kzalloc(sizeof(device), GFP_KERNEL);
	// Until device_initialize the two blocks are plain memory and are freed directly; either may
	// be null here.
	if (!fw_priv || !f_dev) {
		printk(KERN_ERR "%s %s: %s: kmalloc failed\n", dev_driver_string(device_), dev_name(device_),
		       "fw_register_device");
		kfree(fw_priv);
		kfree(f_dev);
		return -ENOMEM;
	}
	init_completion(&fw_priv->completion_);
	fw_priv->attr_data = firmware_attr_data_tmpl;
	fw_priv->fw_id = kstrdup(fw_name, GFP_KERNEL);
	if (!fw_priv->fw_id) {
		printk(KERN_ERR "%s %s: %s: Firmware name allocation failed\n", dev_driver_string(device_),
		       dev_name(device_), "fw_register_device");
		kfree(fw_priv);
		kfree(f_dev);
		return -ENOMEM;
	}
	setup_timer(&fw_priv->timeout, firmware_class_timeout, (unsigned long)fw_priv);

	device_initialize(f_dev);
	int retval = dev_set_name(f_dev, "%s", dev_name(device_));
	f_dev->parent = device_;
	f_dev->class_ = &firmware_class;
	// Must be set before any put_device, as fw_dev_release finds the state through it.
	dev_set_drvdata(f_dev, fw_priv);
	// Keeps device_add from announcing the device before its files exist.
	f_dev->kobj.uevent_suppress = 1;
	if (!retval)
		retval = device_add(f_dev);
	if (retval) {
		printk(KERN_ERR "%s %s: %s: device_register failed\n", dev_driver_string(device_), dev_name(device_),
		       "fw_register_device");
		// From device_initialize on, dropping the reference is the way to free: it ends in
		// fw_dev_release, which also frees fw_priv and the name.
		put_device(f_dev);
		return retval;
	}
	*dev_p = f_dev;
	return 0;
}

static int fw_setup_device(firmware *fw, device **dev_p, const char *fw_name, device *device_, int uevent)
{
	device *f_dev;
	*dev_p = nullptr;
	int retval = fw_register_device(&f_dev, fw_name, device_);
	if (retval)
		return retval;
	auto *fw_priv = (firmware_priv *)dev_get_drvdata(f_dev);
	// Set before the files appear, since their handlers treat a null fw as a finished request.
	fw_priv->fw = fw;
	retval = sysfs_create_bin_file(&f_dev->kobj, &fw_priv->attr_data);
	if (retval) {
		printk(KERN_ERR "%s %s: %s: sysfs_create_bin_file failed\n", dev_driver_string(device_),
		       dev_name(device_), "fw_setup_device");
		goto error_unreg;
	}
	retval = device_create_file(f_dev, &dev_attr_loading);
	if (retval) {
		printk(KERN_ERR "%s %s: %s: device_create_file failed\n", dev_driver_string(device_),
		       dev_name(device_), "fw_setup_device");
		goto error_unreg;
	}
	if (uevent)
		f_dev->kobj.uevent_suppress = 0;
	*dev_p = f_dev;
	return 0;
error_unreg:
	// This disposes of the device and its state but not of fw, which stays with the caller.
	device_unregister(f_dev);
	return retval;
}

static int _request_firmware(const firmware **firmware_p, const char *name, device *device_, int uevent)
{
	if (!firmware_p)
		return -EINVAL;
	auto *fw = (firmware *)kzalloc(sizeof(firmware), GFP_KERNEL);
	*firmware_p = fw;
	if (!fw) {
		printk(KERN_ERR "%s %s: %s: kmalloc(struct firmware) failed\n", dev_driver_string(device_),
		       dev_name(device_), "_request_firmware");
		return -ENOMEM;
	}
	// A built-in image needs no loader. It has no pages, so release_firmware later frees just the
	// firmware object and leaves the data alone.
	for (const builtin_fw *b : builtin_fw_table) {
		if (b && !strcmp(name, b->name)) {
			printk(KERN_INFO "%s %s: firmware: using built-in firmware %s\n", dev_driver_string(device_),
			       dev_name(device_), name);
			fw->size = b->size;
			fw->data = (const u8 *)b->data;
			return 0;
		}
	}
	if (uevent)
		printk(KERN_INFO "%s %s: firmware: requesting %s\n", dev_driver_string(device_), dev_name(device_),
		       name);

	device *f_dev;
	int retval = fw_setup_device(fw, &f_dev, name, device_, uevent);
	if (retval)
		goto error_kfree_fw;
	{
		auto *fw_priv = (firmware_priv *)dev_get_drvdata(f_dev);
		if (uevent) {
			// Armed before the loader is told, so a loader that never answers cannot hold the
			// requester for ever. Without a uevent no timer runs, and the wait lasts until
			// somebody writes to "loading".
			if (loading_timeout > 0)
				mod_timer(&fw_priv->timeout, jiffies + (unsigned long)loading_timeout * HZ);
			(void)kobject_uevent(&f_dev->kobj, KOBJ_ADD);
			wait_for_completion(&fw_priv->completion_);
			set_status(fw_priv, FW_STATUS_DONE);
			// Waits for a running timer callback as well, because it would touch fw_priv, which
			// may be freed below.
			del_timer_sync(&fw_priv->timeout);
		} else {
			wait_for_completion(&fw_priv->completion_);
		}
		mutex_lock(&fw_lock);
		// An abort wins even if an image has arrived. Only pages already handed over go with the
		// firmware object; the others are left to fw_dev_release.
		if (!fw_priv->fw->size || test_status(fw_priv, FW_STATUS_ABORT)) {
			retval = -ENOENT;
			release_firmware(fw_priv->fw);
			*firmware_p = nullptr;
		}
		// Cuts the file handlers off from the image, which now belongs to the caller or is gone,
		// while the device may still be open.
		fw_priv->fw = nullptr;
		mutex_unlock(&fw_lock);
	}
	device_unregister(f_dev);
	return retval;
error_kfree_fw:
	kfree(fw);
	*firmware_p = nullptr;
	return retval;
}

extern "C" {

int request_firmware(const firmware **firmware_p, const char *name, device *device_)
{
	return _request_firmware(firmware_p, name, device_, 1);
}

// Takes null, so callers can release without testing first.
void release_firmware(const firmware *fw)
{
	if (!fw)
		return;
	firmware_free_data(fw);
	kfree(fw);
}

} // extern "C"

// Arguments carried to the thread. The name and the device are kept as bare pointers and must stay
// valid until the callback has run.
struct firmware_work {
	module *module_;
	const char *name;
	device *device_;
	void *context;
	void (*cont)(const firmware *fw, void *context);
	int uevent;
};

static int request_firmware_work_func(void *arg)
{
	auto *fw_work = (firmware_work *)arg;
	const firmware *fw;
	int ret = _request_firmware(&fw, fw_work->name, fw_work->device_, fw_work->uevent);
	// The callback gets null on failure. An image is released as soon as the callback returns, so
	// it must copy what it wants to keep.
	fw_work->cont(ret ? nullptr : fw, fw_work->context);
	if (!ret)
		release_firmware(fw);
	// The requester's code stays until its callback has returned.
	module_put(fw_work->module_);
	kfree(fw_work);
	return ret;
}

// Returns 0 once the thread has started; the outcome of the load reaches the caller only through
// cont.
extern "C" int request_firmware_nowait(module *module_, int uevent, const char *name, device *device_, void *context,
				       void (*cont)(const firmware *fw, void *context))
{
	auto *fw_work = (firmware_work *)kzalloc(sizeof(firmware_work), GFP_ATOMIC);
	if (!fw_work)
		return -ENOMEM;
	// The module is pinned because its callback runs later, in another thread. On this failure, as
	// on lack of memory, cont is not called.
	if (!try_module_get(module_)) {
		kfree(fw_work);
		return -EFAULT;
	}
	fw_work->module_ = module_;
	fw_work->name = name;
	fw_work->device_ = device_;
	fw_work->context = context;
	fw_work->cont = cont;
	fw_work->uevent = uevent;
	task_struct *task = kthread_run(request_firmware_work_func, fw_work, "firmware/%s", name);
	if (IS_ERR(task)) {
		// Here the callback does run, with null, in addition to the error returned, so a caller
		// that cleans up in both places must allow for it.
		fw_work->cont(nullptr, fw_work->context);
		module_put(fw_work->module_);
		kfree(fw_work);
		return (int)PTR_ERR(task);
	}
	return 0;
}

static int __init firmware_class_init(void)
{
	int error = class_register(&firmware_class);
	if (error) {
		printk(KERN_ERR "%s: class_register failed\n", "firmware_class_init");
		return error;
	}
	error = class_create_file(&firmware_class, &class_attr_timeout);
	if (error) {
		printk(KERN_ERR "%s: class_create_file failed\n", "firmware_class_init");
		// The class is of no use half set up, so it is taken back and the error returned.
		class_unregister(&firmware_class);
	}
	return error;
}
fs_initcall(firmware_class_init);
