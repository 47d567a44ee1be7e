// A file-system type found by name holds its module until it is put back,
// and a type whose module is going is not found.
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/ktest.h"
#include "vorix/module.h"
#include "vorix/percpu.h"

namespace {
int kt_get_sb(fs_type *, int, const char *, void *, vfsmount *) { return -ENODEV; }
void kt_kill_sb(super_block *) {}
} // namespace

KTEST_THREADED(fs_type_lookup_holds_its_module)
{
	static module mod;
	static fs_type type = {.name = "ktestmodfs", .get_sb = kt_get_sb, .kill_sb = kt_kill_sb};
	mod.refptr = alloc_percpu(unsigned long);
	KEXPECT(mod.refptr);
	if (!mod.refptr)
		return;
	mod.state = MODULE_STATE_LIVE;
	type.owner = &mod;
	KEXPECT(register_filesystem(&type) == 0);

	fs_type *fs = get_fs_type("ktestmodfs");
	KEXPECT(fs == &type && module_refcount(&mod) == 1);
	if (fs)
		put_filesystem(fs);
	KEXPECT(module_refcount(&mod) == 0);

	mod.state = MODULE_STATE_GOING;
	fs = get_fs_type("ktestmodfs");
	KEXPECT(!fs && module_refcount(&mod) == 0);
	if (fs)
		put_filesystem(fs);

	KEXPECT(unregister_filesystem(&type) == 0);
	free_percpu(mod.refptr);
}
