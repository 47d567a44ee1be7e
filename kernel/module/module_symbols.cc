// Exported symbols: the kernel's and every loaded module's, searched as
// one set, the usage records that keep a used module loaded, and symbols
// taken at run time with a reference on their module.
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/jiffies.h"
#include "vorix/module.h"
#include "vorix/printk.h"
#include "vorix/preempt.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/wait.h"

// Resolves symbol names to table entries and ties the result to module lifetime. each_symbol walks
// the kernel's export tables and then those of the modules on the list, and find_symbol runs a
// name comparison over that walk. use_module turns a dependency between two modules into a lasting
// reference plus a usage record, while __symbol_get and its two put functions handle references
// taken by name or address.
extern "C" wait_queue_head_t *module_wait_queue(void);

static bool each_symbol_in_section(const symsearch *arr, unsigned int arrsize, module *owner,
				   bool (*fn)(const symsearch *syms, module *owner, unsigned int symnum, void *data),
				   void *data)
{
	for (unsigned int j = 0; j < arrsize; j++) {
		// An empty table has start equal to stop and contributes nothing.
		for (unsigned int i = 0; i < (unsigned int)(arr[j].stop - arr[j].start); i++) {
			if (fn(&arr[j], owner, i, data))
				return true;
		}
	}
	return false;
}

extern "C" {
bool each_symbol(bool (*fn)(const symsearch *arr, module *owner, unsigned int symnum, void *data), void *data)
{
	const symsearch arr[] = {
		{__start___ksymtab, __stop___ksymtab, nullptr},
		{__start___ksymtab_gpl, __stop___ksymtab_gpl, nullptr},
		{__start___ksymtab_gpl_future, __stop___ksymtab_gpl_future, nullptr},
	};
	// The kernel's tables come first with a null owner, so a kernel symbol wins over a module's
	// symbol of the same name.
	if (each_symbol_in_section(arr, ARRAY_SIZE(arr), nullptr, fn, data))
		return true;

	module *mod;
	list_for_each_entry(mod, &modules, list) {
		const symsearch marr[] = {
			{mod->syms, mod->syms + mod->num_syms, nullptr},
			{mod->syms2, mod->syms2 + mod->num_syms2, nullptr},
			{mod->syms3, mod->syms3 + mod->num_syms3, nullptr},
		};
		if (each_symbol_in_section(marr, ARRAY_SIZE(marr), mod, fn, data))
			return true;
	}
	return false;
}
EXPORT_SYMBOL_GPL(each_symbol);
}

struct find_symbol_arg {
	const char *name;
	module *owner;
	const kernel_symbol *sym;
};

static bool find_symbol_in_section(const symsearch *syms, module *owner, unsigned int symnum, void *data)
{
	auto *fsa = (find_symbol_arg *)data;
	if (strcmp(syms->start[symnum].name, fsa->name) != 0)
		return false;
	fsa->owner = owner;
	fsa->sym = &syms->start[symnum];
	return true;
}

// A strong reference, waiting while the module is still starting.
static int strong_try_module_get(module *mod)
{
	// -EBUSY is returned only for a module still starting; use_module relies on that to tell
	// "wait" from "gone", which is -ENOENT.
	if (mod && mod->state == MODULE_STATE_COMING)
		return -EBUSY;
	return try_module_get(mod) ? 0 : -ENOENT;
}

extern "C" {
const kernel_symbol *find_symbol(const char *name, module **owner, const unsigned long **crc)
{
	find_symbol_arg fsa = {name, nullptr, nullptr};
	// On a miss *owner and *crc are left unwritten, so callers must test the returned symbol
	// before reading them.
	if (!each_symbol(find_symbol_in_section, &fsa))
		return nullptr;
	if (owner)
		*owner = fsa.owner;
	if (crc)
		*crc = nullptr;
	return fsa.sym;
}
EXPORT_SYMBOL_GPL(find_symbol);

static bool already_uses(module *a, module *b)
{
	module_use *use;
	list_for_each_entry(use, &b->users, list) {
		if (use->module_which_uses == a)
			return true;
	}
	return false;
}

// Returns 1 on success and 0 on failure. A null b or an existing record succeeds at once, so a
// pair of modules holds one record and one reference however many symbols they share.
int use_module(module *a, module *b)
{
	if (!b || already_uses(a, b))
		return 1;

	int err;
	long timeout = 30 * HZ;
	DEFINE_WAIT(wait);
	for (;;) {
		// Queued before the state is tested, so a wake-up arriving between the test and the sleep
		// is not lost.
		prepare_to_wait(module_wait_queue(), &wait, TASK_INTERRUPTIBLE);
		err = strong_try_module_get(b);
		if (err != -EBUSY || signal_pending(current) || timeout <= 0)
			break;
		// The time left carries over between wake-ups: woken after 10 s with b still starting, the
		// task waits at most 20 s more.
		timeout = schedule_timeout(timeout);
	}
	finish_wait(module_wait_queue(), &wait);
	if (err == -EBUSY) {
		printk("%s: gave up waiting for init of module %s.\n", a->name, b->name);
		return 0;
	}
	if (err)
		return 0;

	// The reference stays with the use record.
	module_ref held(b);
	auto *use = (module_use *)kmalloc(sizeof(module_use), GFP_ATOMIC);
	if (!use) {
		printk("%s: out of memory loading\n", a->name);
		return 0;
	}
	use->module_which_uses = a;
	list_add(&use->list, &held.release()->users);
	add_usage_link(a, b);
	return 1;
}
EXPORT_SYMBOL_GPL(use_module);

void *__symbol_get(const char *symbol)
{
	module *owner;
	// Preemption stays off from the lookup until the reference is taken, so this task is not
	// switched out between the two.
	preempt_disable();
	const kernel_symbol *sym = find_symbol(symbol, &owner, nullptr);
	// A kernel symbol has no owner and needs no reference. A module that is not live is refused at
	// once, without the waiting use_module does.
	if (sym && owner && (owner->state != MODULE_STATE_LIVE || !try_module_get(owner)))
		sym = nullptr;
	preempt_enable();
	return sym ? (void *)sym->value : nullptr;
}
EXPORT_SYMBOL_GPL(__symbol_get);

void __symbol_put(const char *symbol)
{
	module *owner;
	preempt_disable();
	// The name is looked up again to find the owner; a caller that holds a reference must find it,
	// so a miss is a bug.
	if (!find_symbol(symbol, &owner, nullptr))
		BUG();
	module_put(owner);
	preempt_enable();
}
EXPORT_SYMBOL(__symbol_put);

void symbol_put_addr(void *addr)
{
	if (core_kernel_text((unsigned long)addr))
		return;
	preempt_disable();
	module *mod = __module_text_address((unsigned long)addr);
	// Only code addresses work here: an address in neither kernel text nor module text stops at
	// this check.
	BUG_ON(!mod);
	module_put(mod);
	preempt_enable();
}
EXPORT_SYMBOL_GPL(symbol_put_addr);
}
