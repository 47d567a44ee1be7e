#pragma once
// Loadable modules (kernel/module*.cc): the module record, which lives in
// the module's own memory (its ".gnu.linkonce.this_module" section), the
// loader's interfaces, and what module source files use. Modules are
// built with MODULE defined (cmake/module.cmake); the record's layout is
// shared by the kernel and every module built from this tree.
#include "vorix/bug.h"
#include "vorix/compiler.h"
#include "vorix/elf_rel.h"
#include "vorix/export.h"
#include "vorix/extable.h"
#include "vorix/init.h"
#include "vorix/kmod.h"
#include "vorix/kobject.h"
#include "vorix/list.h"
#include "vorix/moduleparam.h"
#include "vorix/types.h"

struct notifier_block;
struct task_struct;
struct module_param_attrs;
struct module_sect_attrs;
struct module_notes_attrs;

enum module_state {
	MODULE_STATE_LIVE = 0,
	MODULE_STATE_COMING = 1,
	MODULE_STATE_GOING = 2,
};

// The version string every module must carry exactly (trailing blank
// included).
#define VERMAGIC_STRING "2.6.32.59 SMP mod_unload "

struct module_kobject {
	kobject kobj;
	module *mod;
	kobject *drivers_dir;
	module_param_attrs *mp;
};

// An information file of a module's directory ("version", "srcversion",
// "initstate", "refcnt").
struct module_attribute {
	attribute attr;
	ssize_t (*show)(module_attribute *, module *, char *);
	ssize_t (*store)(module_attribute *, module *, const char *, size_t count);
	void (*setup)(module *, const char *);
	int (*test)(module *);
	void (*free)(module *);
};

// One module using another: in the used module's users list.
struct module_use {
	list_head list;
	module *module_which_uses;
};

struct module {
	int state;
	list_head list;
	char name[MODULE_NAME_LEN];
	module_kobject mkobj;
	module_attribute *modinfo_attrs;
	const char *version;
	const char *srcversion;
	kobject *holders_dir;

	const kernel_symbol *syms;
	const unsigned long *crcs;
	unsigned int num_syms;

	param_entry *kp;
	unsigned int num_kp;

	unsigned int num_syms2;
	const kernel_symbol *syms2;
	const unsigned long *crcs2;

	const kernel_symbol *syms3;
	const unsigned long *crcs3;
	unsigned int num_syms3;

	unsigned int num_exentries;
	const ex_table_record *extable;

	int (*init)(void);
	void *init_base;
	void *core_base;
	unsigned int init_size, core_size;
	unsigned int init_text_size, core_text_size;
	unsigned int taints;

	Elf64_Sym *symtab, *core_symtab;
	unsigned int num_symtab, core_num_syms;
	char *strtab, *core_strtab;

	module_notes_attrs *notes_attrs;
	module_sect_attrs *sect_attrs;
	void *percpu;
	char *args;

	const void *immediate;
	unsigned int num_immediate;

	list_head users;
	task_struct *waiter;
	void (*exit)(void);
	unsigned long *refptr;	/* per-processor counters (a per-CPU pointer) */

	void (**ctors)(void);
	unsigned int num_ctors;

	module_bug_table bug;
};
static_assert(__builtin_offsetof(module, state) == 0);
static_assert(__builtin_offsetof(module, name) == 24);

__BEGIN_C
extern module __this_module;
extern list_head modules;
extern struct mutex module_mutex;
extern int modules_disabled;
extern kset *module_kset;
extern int module_sysfs_initialized;

[[nodiscard]] long sys_init_module(void *umod, unsigned long len, const char *uargs);
[[nodiscard]] long sys_delete_module(const char *name_user, unsigned int flags);

// References: try_module_get fails (0) on a going module; null is the
// kernel, which needs none.
int try_module_get(module *mod);
void __module_get(module *mod);
void module_put(module *mod);
unsigned int module_refcount(module *mod);
[[noreturn]] void __module_put_and_exit(module *mod, long code);

[[nodiscard]] int register_module_notifier(notifier_block *nb);
[[nodiscard]] int unregister_module_notifier(notifier_block *nb);

// Any state; under module_mutex or with preemption off.
module *find_module(const char *name);
module *__module_address(unsigned long addr);
module *__module_text_address(unsigned long addr);
int is_module_address(unsigned long addr);
int is_module_text_address(unsigned long addr);
void print_modules(void);
void list_modules(void *data);
// Module symbol lookup for traces: the name of the symbol holding addr.
const char *module_address_lookup(unsigned long addr, unsigned long *size, unsigned long *offset,
				  char **modname, char *namebuf);

// Exported symbols (kernel/module/module_symbols.cc).
struct symsearch {
	const kernel_symbol *start, *stop;
	const unsigned long *crcs;
};
bool each_symbol(bool (*fn)(const symsearch *arr, module *owner, unsigned int symnum, void *data),
		 void *data);
const kernel_symbol *find_symbol(const char *name, module **owner, const unsigned long **crc);
int use_module(module *a, module *b);
void *__symbol_get(const char *symbol);
void __symbol_put(const char *symbol);
void symbol_put_addr(void *addr);

// The architecture's half (arch/x86/kernel/module*.cc).
#define MODULES_VADDR 0xffffffffa0000000UL
#define MODULES_END 0xffffffffff000000UL
#define MODULES_LEN (MODULES_END - MODULES_VADDR)
void *module_alloc(unsigned long size);
void module_free(module *mod, void *module_region);
[[nodiscard]] int module_frob_arch_sections(Elf64_Ehdr *hdr, Elf64_Shdr *sechdrs, char *secstrings,
					    module *mod);
[[nodiscard]] int apply_relocate(Elf64_Shdr *sechdrs, const char *strtab, unsigned int symindex,
				 unsigned int relsec, module *mod);
[[nodiscard]] int apply_relocate_add(Elf64_Shdr *sechdrs, const char *strtab, unsigned int symindex,
				     unsigned int relsec, module *mod);
[[nodiscard]] int module_finalize(const Elf64_Ehdr *hdr, const Elf64_Shdr *sechdrs, module *mod);
void module_arch_cleanup(module *mod);
// The module's "__bug_table" for the invalid-opcode trap (kernel/module/module_bug.cc).
[[nodiscard]] int module_bug_finalize(const Elf64_Ehdr *hdr, const Elf64_Shdr *sechdrs, module *mod);
void module_bug_cleanup(module *mod);
// Drops the exception-table entries of the start-up code (kernel/module/module_address.cc).
void trim_init_extable(module *mod);

// The sysfs side (kernel/module/module_sysfs.cc).
[[nodiscard]] int mod_sysfs_init(module *mod);
[[nodiscard]] int mod_sysfs_setup(module *mod, param_entry *kparam, unsigned int num_params);
void mod_sysfs_fini(module *mod);
void mod_sysfs_remove(module *mod);
void add_sect_attrs(module *mod, unsigned int nsect, const char *secstrings, Elf64_Shdr *sechdrs);
void remove_sect_attrs(module *mod);
void add_notes_attrs(module *mod, unsigned int nsect, const char *secstrings, Elf64_Shdr *sechdrs);
void remove_notes_attrs(module *mod);
void add_usage_link(module *user, module *used);
void remove_usage_link(module *user, module *used);
extern module_attribute *modinfo_attrs[];
__END_C

#include "vorix/ref_owner.h"
using module_ref = ref_owner<module, module_put>;

#define symbol_get(x) ((__typeof__(&x))(__symbol_get(#x)))
#define symbol_put(x) __symbol_put(#x)

#ifdef MODULE
#define THIS_MODULE (&__this_module)
// The loader finds the start and stop functions through the module record
// (cmake/module.cmake generates it); these give them their known names.
#undef module_init
#define module_init(fn) \
	extern "C" int init_module(void) { return fn(); }
#define module_exit(fn) \
	extern "C" void cleanup_module(void) { fn(); }
#define __MODINFO_ID2(a, b) a##b
#define __MODINFO_ID(a, b) __MODINFO_ID2(a, b)
#define __MODULE_INFO(tag, name, info)                                                  \
	static const char __MODINFO_ID(__mod_##name, __COUNTER__)[] __used               \
		__section(".modinfo") __aligned(1) = #tag "=" info
#define MODULE_INFO(tag, info) __MODULE_INFO(tag, tag, info)
#else
#define THIS_MODULE ((module *)nullptr)
#define module_exit(fn)
#define MODULE_INFO(tag, info)
#endif
#define MODULE_LICENSE(l) MODULE_INFO(license, l)
#define MODULE_DESCRIPTION(d) MODULE_INFO(description, d)
#define MODULE_VERSION(v) MODULE_INFO(version, v)
#define MODULE_PARM_DESC(p, d) __MODULE_INFO(parm, parm_##p, #p ":" d)
