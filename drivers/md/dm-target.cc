// The registry of device-mapper target types and the "error" target.
#include "drivers/md/dm.h"
#include "vorix/export.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/kmod.h"
#include "vorix/module.h"
#include "vorix/printk.h"
#include "vorix/string.h"

// Keeps a linked list of target types, searched by name and guarded by one read-write semaphore. A
// lookup pins the module that owns the type, so a caller that gets one hands it back through
// dm_put_target_type. A name that isn't found leads to one module load and a second search. The
// built-in type registered at init fails the I/O mapped to it.
#define DM_RPFX "device-mapper: target: "

namespace {

constinit LIST_HEAD(_targets);
constinit DECLARE_RWSEM(_lock);

// The caller holds _lock, for reading or writing, since the walk takes no lock itself.
target_type *__find_target_type(const char *name)
{
	target_type *tt;
	list_for_each_entry(tt, &_targets, list)
		if (!strcmp(name, tt->name))
			return tt;
	return nullptr;
}

target_type *get_target_type(const char *name)
{
	down_read(&_lock);
	target_type *tt = __find_target_type(name);
	// The pin is taken before _lock is dropped, so the type can't be unregistered in between. A
	// module that is already unloading counts as not found.
	if (tt && !try_module_get(tt->module))
		tt = nullptr;
	up_read(&_lock);
	return tt;
}

int io_err_ctr(dm_target *, unsigned int, char **) { return 0; }
void io_err_dtr(dm_target *) {}
int io_err_map(dm_target *, bio *, map_info *) { return -EIO; }

constinit target_type error_target = {
	.name = "error",
	.version = {1, 0, 1},
	.ctr = io_err_ctr,
	.dtr = io_err_dtr,
	.map = io_err_map,
};

} // namespace

extern "C" {

target_type *dm_get_target_type(const char *name)
{
	target_type *tt = get_target_type(name);
	if (!tt) {
		(void)request_module("dm-%s", name);
		tt = get_target_type(name);
	}
	return tt;
}

void dm_put_target_type(target_type *tt)
{
	if (tt)
		module_put(tt->module);
}

int dm_target_iterate(void (*iter_func)(target_type *tt, void *param), void *param)
{
	down_read(&_lock);
	target_type *tt;
	list_for_each_entry(tt, &_targets, list)
		iter_func(tt, param);
	up_read(&_lock);
	return 0;
}

int dm_register_target(target_type *tt)
{
	int r = 0;
	down_write(&_lock);
	// Search and insert share one write hold, so two callers can't both add the same name.
	if (__find_target_type(tt->name))
		r = -EEXIST;
	else
		list_add(&tt->list, &_targets);
	up_write(&_lock);
	return r;
}

void dm_unregister_target(target_type *tt)
{
	down_write(&_lock);
	if (!__find_target_type(tt->name)) {
		printk(KERN_CRIT DM_RPFX "Unregistering unrecognised target: %s\n", tt->name);
		BUG();
	}
	list_del(&tt->list);
	up_write(&_lock);
}

int dm_target_init(void) { return dm_register_target(&error_target); }
void dm_target_exit(void) { dm_unregister_target(&error_target); }

} // extern "C"

// What targets, logs and stores built as modules call.
EXPORT_SYMBOL_GPL(dm_register_target);
EXPORT_SYMBOL_GPL(dm_unregister_target);
