// /proc/modules: one line per module, in the list's address order, read
// under the module mutex.
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/module.h"
#include "vorix/mutex.h"
#include "vorix/proc_fs.h"
#include "vorix/seq_file.h"

// Serves reads of /proc/modules through seq_file. Opening the file installs modules_op; a pass
// then takes module_mutex in m_start, steps along the modules list with m_next, prints one record
// per module in m_show and drops the mutex in m_stop. The mutex stays held across the whole pass,
// so m_show needs no locking of its own.
extern "C" char *module_flags(module *mod, char *buf);

static void *m_start(seq_file *m, loff_t *pos) __acquires(module_mutex)
{
	// Taken even when the position is past the end: seq_file calls stop after start in that case
	// too, and m_stop unlocks unconditionally.
	mutex_lock(&module_mutex);
	return seq_sorted_list_start(&modules, pos);
}

static void *m_next(seq_file *m, void *p, loff_t *pos) { return seq_sorted_list_next(p, &modules, pos); }

static void m_stop(seq_file *m, void *p) __releases(module_mutex) { mutex_unlock(&module_mutex); }

static int m_show(seq_file *m, void *p)
{
	module *mod = list_entry((list_head *)p, module, list);
	char buf[8];

	// With 4096 init bytes, 8192 core bytes and one user b, module a's line starts "a 12288 1 b,
	// Live".
	seq_printf(m, "%s %u", mod->name, mod->init_size + mod->core_size);
	seq_printf(m, " %u ", module_refcount(mod));
	bool printed = false;
	module_use *use;
	list_for_each_entry(use, &mod->users, list) {
		printed = true;
		seq_printf(m, "%s,", use->module_which_uses->name);
	}
	// An init function without an exit function marks the module permanent, listed like one more
	// user.
	if (mod->init && !mod->exit) {
		printed = true;
		seq_printf(m, "[permanent],");
	}
	if (!printed)
		seq_printf(m, "-");
	seq_printf(m, " %s", mod->state == MODULE_STATE_GOING ? "Unloading"
			     : mod->state == MODULE_STATE_COMING ? "Loading"
								: "Live");
	seq_printf(m, " 0x%p", mod->core_base);
	if (mod->taints)
		seq_printf(m, " %s", module_flags(mod, buf));
	seq_printf(m, "\n");
	return 0;
}

static const seq_operations modules_op = {
	.start = m_start,
	.stop = m_stop,
	.next = m_next,
	.show = m_show,
};

static int modules_open(inode *, file *file) { return seq_open(file, &modules_op); }

static constinit const file_operations proc_modules_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = modules_open,
	.release = seq_release,
};

static int __init proc_modules_init(void)
{
	proc_create("modules", 0, nullptr, &proc_modules_operations);
	return 0;
}
module_init(proc_modules_init);
