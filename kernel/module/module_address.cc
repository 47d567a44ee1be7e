// Which module an address belongs to, and what the loaded modules' own
// tables say about it: exception fix-ups and symbol names. Callers that
// cannot sleep walk the list without the module mutex: modules are
// unlinked only on a stopped machine.
#include "vorix/export.h"
#include "vorix/kallsyms.h"
#include "vorix/module.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/string.h"

extern "C" {
LIST_HEAD(modules);
// Bounds of all module memory ever allocated: a quick test for addresses
// that belong to no module.
unsigned long module_addr_min = -1UL, module_addr_max;

static bool within(unsigned long addr, void *start, unsigned long size)
{
	return addr >= (unsigned long)start && addr - (unsigned long)start < size;
}

module *__module_address(unsigned long addr)
{
	if (addr < module_addr_min || addr > module_addr_max)
		return nullptr;
	module *mod;
	list_for_each_entry(mod, &modules, list) {
		if (within(addr, mod->core_base, mod->core_size) || within(addr, mod->init_base, mod->init_size))
			return mod;
	}
	return nullptr;
}
EXPORT_SYMBOL_GPL(__module_address);

module *__module_text_address(unsigned long addr)
{
	module *mod = __module_address(addr);
	if (mod && !within(addr, mod->core_base, mod->core_text_size) &&
	    !within(addr, mod->init_base, mod->init_text_size))
		mod = nullptr;
	return mod;
}
EXPORT_SYMBOL_GPL(__module_text_address);

int is_module_address(unsigned long addr) { return __module_address(addr) != nullptr; }
int is_module_text_address(unsigned long addr) { return __module_text_address(addr) != nullptr; }

// Run once the start-up code is about to be freed: no fix-up may point
// into it afterwards.
void trim_init_extable(module *mod)
{
	trim_extable_init_entries(&mod->extable, &mod->num_exentries, (unsigned long)mod->init_base,
				  mod->init_size);
}

const ex_table_record *search_module_extables(unsigned long addr)
{
	module *mod;
	list_for_each_entry(mod, &modules, list) {
		if (mod->num_exentries == 0)
			continue;
		const ex_table_record *e =
			search_extable(mod->extable, mod->extable + mod->num_exentries - 1, addr);
		if (e)
			return e;
	}
	return nullptr;
}

// The nearest kept symbol at or below addr in the module's table.
const char *module_address_lookup(unsigned long addr, unsigned long *size, unsigned long *offset,
				  char **modname, char *namebuf)
{
	module *mod = __module_address(addr);
	if (!mod || !mod->symtab)
		return nullptr;
	unsigned int best = 0;
	const Elf64_Sym *sym = mod->symtab;
	for (unsigned int i = 1; i < mod->num_symtab; i++) {
		if (sym[i].st_shndx == SHN_UNDEF)
			continue;
		// Only code and data symbols; the loader keeps their letter in st_info.
		char t = (char)sym[i].st_info;
		if (t == 'a' || t == 'U' || t == '?' || t == 'n')
			continue;
		// Section symbols have no name and would hide the function.
		if (!mod->strtab[sym[i].st_name])
			continue;
		if (sym[i].st_value <= addr && sym[i].st_value > sym[best].st_value)
			best = i;
	}
	if (!best)
		return nullptr;
	unsigned long nextval = within(addr, mod->init_base, mod->init_size)
					? (unsigned long)mod->init_base + mod->init_text_size
					: (unsigned long)mod->core_base + mod->core_text_size;
	for (unsigned int i = 1; i < mod->num_symtab; i++) {
		if (sym[i].st_shndx == SHN_UNDEF || !mod->strtab[sym[i].st_name])
			continue;
		if (sym[i].st_value > addr && sym[i].st_value < nextval)
			nextval = sym[i].st_value;
	}
	if (size)
		*size = nextval - sym[best].st_value;
	if (offset)
		*offset = addr - sym[best].st_value;
	if (modname)
		*modname = mod->name;
	strlcpy(namebuf, mod->strtab + sym[best].st_name, KSYM_NAME_LEN);
	return namebuf;
}

char last_unloaded_module[MODULE_NAME_LEN + 1];
}

#define TAINT_CRAP 10

// "(" F C - + ")" for a module's taints and transitional state; empty
// when there is nothing to say.
extern "C" char *module_flags(module *mod, char *buf)
{
	int bx = 0;
	if (mod->taints || mod->state == MODULE_STATE_GOING || mod->state == MODULE_STATE_COMING) {
		buf[bx++] = '(';
		if (mod->taints & (1U << TAINT_FORCED_MODULE))
			buf[bx++] = 'F';
		if (mod->taints & (1U << TAINT_CRAP))
			buf[bx++] = 'C';
		if (mod->state == MODULE_STATE_GOING)
			buf[bx++] = '-';
		if (mod->state == MODULE_STATE_COMING)
			buf[bx++] = '+';
		buf[bx++] = ')';
	}
	buf[bx] = '\0';
	return buf;
}

// One line, printed in pieces only when it outgrows the buffer: oops
// reports call this with other processors possibly printing too.
struct modline {
	char buf[160];
	size_t len;
	bool started;
};

static void modline_add(modline *l, const char *a, const char *b, const char *c)
{
	size_t need = strlen(a) + strlen(b) + strlen(c);
	if (l->len + need >= sizeof(l->buf) && l->len) {
		printk(l->started ? KERN_CONT "%s" : KERN_DEFAULT "%s", l->buf);
		l->started = true;
		l->len = 0;
	}
	l->len += (size_t)snprintf(l->buf + l->len, sizeof(l->buf) - l->len, "%s%s%s", a, b, c);
	if (l->len >= sizeof(l->buf))
		l->len = sizeof(l->buf) - 1;
}

extern "C" void print_modules(void)
{
	char flags[8];
	modline l = {};
	module *mod;
	modline_add(&l, "Modules linked in:", "", "");
	list_for_each_entry(mod, &modules, list)
		modline_add(&l, " ", mod->name, module_flags(mod, flags));
	if (last_unloaded_module[0])
		modline_add(&l, " [last unloaded: ", last_unloaded_module, "]");
	modline_add(&l, "\n", "", "");
	printk(l.started ? KERN_CONT "%s" : KERN_DEFAULT "%s", l.buf);
}

// Oops reports from module code list the modules too.
EXPORT_SYMBOL(print_modules);
