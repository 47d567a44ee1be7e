// Keeping immediate values' sites in step with their variables: the core
// table at start-up and on every change, each module's table as it comes
// in, and forgetting the sites whose code is freed.
#include "vorix/immediate.h"

#include "asm/alternative.h"
#include "asm/sections.h"
#include "vorix/cpu.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/module.h"
#include "vorix/mutex.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"

extern "C" {
// Patches current variable values into the instructions listed in site tables. The built-in table
// between these bounds, the tables of loaded modules and that of a module coming in all go through
// imv_update_range, which walks a half-open range under imv_mutex. imv_unref takes the same mutex
// to zero the address of sites in code about to go, and later walks pass over them. Locks nest as
// module_mutex, imv_mutex, CPU hotplug, text_mutex.
extern const imv_site __start___imv[], __stop___imv[];
// Zero until imv_init_complete runs. Its negation tells arch_imv_update that boot is still early,
// and failed updates are reported only once it is set.
int imv_early_boot_complete;
}

namespace {

DEFINE_MUTEX(imv_mutex);

}  // namespace

extern "C" void imv_update_range(const imv_site *begin, const imv_site *end)
{
	mutex_lock(&imv_mutex);
	for (const imv_site *iter = begin; iter < end; iter++) {
		if (!iter->imm_addr)
			continue;
		// Both locks are taken afresh for each site, so other users get in between two sites of a
		// long table.
		get_online_cpus();
		mutex_lock(&text_mutex);
		int ret = arch_imv_update(iter, !imv_early_boot_complete);
		mutex_unlock(&text_mutex);
		put_online_cpus();
		if (ret && imv_early_boot_complete)
			printk(KERN_WARNING "Invalid immediate value. Variable at %p, instruction at %p, size %hu\n",
			       (void *)iter->var_addr, (void *)iter->imm_addr, (unsigned short)iter->imm_size);
	}
	mutex_unlock(&imv_mutex);
}
EXPORT_SYMBOL_GPL(imv_update_range);

extern "C" void core_imv_update(void) { imv_update_range(__start___imv, __stop___imv); }
EXPORT_SYMBOL_GPL(core_imv_update);

// Context: module_mutex held.
extern "C" void _module_imv_update(void)
{
	module *mod;
	list_for_each_entry(mod, &modules, list) {
		if (mod->taints)
			continue;
		const imv_site *t = (const imv_site *)mod->immediate;
		imv_update_range(t, t + mod->num_immediate);
	}
}
EXPORT_SYMBOL_GPL(_module_imv_update);

extern "C" void module_imv_update(void)
{
	mutex_lock(&module_mutex);
	_module_imv_update();
	mutex_unlock(&module_mutex);
}
EXPORT_SYMBOL_GPL(module_imv_update);

extern "C" void imv_unref(imv_site *begin, imv_site *end, void *start, unsigned long size)
{
	mutex_lock(&imv_mutex);
	for (imv_site *iter = begin; iter < end; iter++) {
		// The range is half-open: with start 0x1000 and size 0x100, a site at 0x10ff is dropped
		// and one at 0x1100 stays.
		if (iter->imm_addr >= (unsigned long)start && iter->imm_addr < (unsigned long)start + size)
			iter->imm_addr = 0;
	}
	mutex_unlock(&imv_mutex);
}

extern "C" void imv_unref_core_init(void)
{
	// Has to run before the init memory is reused, or a later core_imv_update would patch whatever
	// lives there by then.
	imv_unref((imv_site *)__start___imv, (imv_site *)__stop___imv, __init_begin,
		  (unsigned long)(__init_end - __init_begin));
}

extern "C" void imv_init_complete(void) { imv_early_boot_complete = 1; }

namespace {

// A coming module runs its init routine with current values.
int imv_module_notify(notifier_block *, unsigned long val, void *data)
{
	module *mod = (module *)data;
	if (val == MODULE_STATE_COMING) {
		const imv_site *t = (const imv_site *)mod->immediate;
		imv_update_range(t, t + mod->num_immediate);
	}
	return 0;
}

notifier_block imv_module_nb = {
	.notifier_call = imv_module_notify,
	.next = nullptr,
	.priority = 0,
};

}  // namespace

extern "C" int __init init_imv(void) { return register_module_notifier(&imv_module_nb); }
device_initcall(init_imv);
