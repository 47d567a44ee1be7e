// Execution domains: registered records that serve ranges of personality
// numbers with their own entry handler and signal maps. Only the built-in
// default domain exists unless a module registers more.
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/proc_fs.h"
#include "vorix/kmod.h"
#include "vorix/module.h"
#include "vorix/personality.h"
#include "vorix/sched.h"
#include "vorix/seq_file.h"
#include "vorix/signal.h"
#include "vorix/spinlock.h"
#include "vorix/syscalls.h"

static unsigned long ident_map[32] = {
	0,  1,	2,  3,	4,  5,	6,  7,	8,  9,	10, 11, 12, 13, 14, 15,
	16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31,
};

extern "C" {
exec_domain default_exec_domain = {
	.name = "Vorix",
	.handler = default_handler,
	.pers_low = 0,
	.pers_high = 0,
	.signal_map = ident_map,
	.signal_invmap = ident_map,
	.err_map = nullptr,
	.socktype_map = nullptr,
	.sockopt_map = nullptr,
	.af_map = nullptr,
	.module = nullptr,
	.next = nullptr,
};
}

static exec_domain *exec_domains = &default_exec_domain;
static rwlock_t exec_domains_lock = __RAW_RW_LOCK_UNLOCKED;

static exec_domain *task_exec_domain(task_struct *t)
{
	return t->exec_domain ? t->exec_domain : &default_exec_domain;
}

// The first registered domain serving pers whose module can be pinned.
static exec_domain *lookup_domain(unsigned long pers)
{
	exec_domain *ep;

	read_lock(&exec_domains_lock);
	for (ep = exec_domains; ep; ep = ep->next)
		if (pers >= ep->pers_low && pers <= ep->pers_high && try_module_get(ep->module))
			break;
	read_unlock(&exec_domains_lock);
	return ep;
}

// The domain serving a personality with its module pinned, loading
// "personality-N" when none is registered; the default domain otherwise.
static exec_domain *find_domain(unsigned long personality)
{
	unsigned long pers = personality & PER_MASK;
	exec_domain *ep = lookup_domain(pers);

	if (ep)
		return ep;
	(void)__request_module(true, "personality-%ld", pers);
	ep = lookup_domain(pers);
	return ep ? ep : &default_exec_domain;
}

extern "C" {
int register_exec_domain(exec_domain *ep)
{
	int err = -EBUSY;

	if (!ep)
		return -EINVAL;
	if (ep->next)
		return -EBUSY;
	write_lock(&exec_domains_lock);
	for (exec_domain *tmp = exec_domains; tmp; tmp = tmp->next)
		if (tmp == ep)
			goto out;
	ep->next = exec_domains;
	exec_domains = ep;
	err = 0;
out:
	write_unlock(&exec_domains_lock);
	return err;
}

int unregister_exec_domain(exec_domain *ep)
{
	exec_domain **epp = &exec_domains;

	write_lock(&exec_domains_lock);
	for (; *epp; epp = &(*epp)->next) {
		if (ep == *epp) {
			*epp = ep->next;
			ep->next = nullptr;
			write_unlock(&exec_domains_lock);
			return 0;
		}
	}
	write_unlock(&exec_domains_lock);
	return -EINVAL;
}
EXPORT_SYMBOL(register_exec_domain);
EXPORT_SYMBOL(unregister_exec_domain);

int __set_personality(unsigned int personality)
{
	exec_domain *ep = find_domain(personality);
	exec_domain *old = task_exec_domain(current);

	current->personality = personality;
	// The task holds one reference on its current domain's module.
	if (ep == old) {
		module_put(ep->module);
		return 0;
	}
	current->exec_domain = ep;
	module_put(old->module);
	return 0;
}

int get_task_exec_domain_module(task_struct *t) { return try_module_get(task_exec_domain(t)->module); }

void put_task_exec_domain_module(task_struct *t) { module_put(task_exec_domain(t)->module); }

// The value is taken whole: one above 32 bits is stored cut to 32 and then
// refused, since the task's personality no longer equals it.
long sys_personality(unsigned long personality)
{
	unsigned int old = current->personality;

	if (personality != PERSONALITY_QUERY) {
		if (old != personality)
			(void)__set_personality((unsigned int)personality);
		if ((unsigned long)current->personality != personality)
			return -EINVAL;
	}
	return old;
}

// A foreign system-call gate reached a task of the default domain.
void default_handler(int segment, regs_frame *regs)
{
	if (current->personality != PER_DEFAULT)
		(void)__set_personality(PER_DEFAULT);
	exec_domain *ep = task_exec_domain(current);
	if (ep->handler != default_handler) {
		ep->handler(segment, regs);
		return;
	}
	(void)send_sig(SIGSEGV, current, 1);
}

int execdomains_proc_show(seq_file *m, void *v)
{
	read_lock(&exec_domains_lock);
	for (exec_domain *ep = exec_domains; ep; ep = ep->next)
		seq_printf(m, "%d-%d\t%-16s\t[%s]\n", ep->pers_low, ep->pers_high, ep->name,
			   ep->module ? ep->module->name : "kernel");
	read_unlock(&exec_domains_lock);
	return 0;
}
}

static int execdomains_proc_open(inode *, file *file) { return single_open(file, execdomains_proc_show, nullptr); }

static constinit const file_operations execdomains_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = execdomains_proc_open,
	.release = single_release,
};

static int proc_execdomains_init(void)
{
	proc_create("execdomains", 0, nullptr, &execdomains_proc_fops);
	return 0;
}
module_init(proc_execdomains_init);
