// The loaded modules' kept symbol tables as kallsyms sees them: by index
// for /proc/kallsyms, by name, and one by one. A module's table moves to
// its core copy (and its init memory goes) under module_mutex, so these
// hold the mutex while they read it; only live modules are listed.
#include "vorix/errno.h"
#include "vorix/kallsyms.h"
#include "vorix/module.h"
#include "vorix/mutex.h"
#include "vorix/string.h"

static bool listed(const module *mod) { return mod->state == MODULE_STATE_LIVE; }

static bool shown(const module *mod, const Elf64_Sym *sym)
{
	return sym->st_name && mod->strtab[sym->st_name] && sym->st_shndx != SHN_UNDEF;
}

static bool exported(const module *mod, const char *name, unsigned long value)
{
	for (unsigned int i = 0; i < mod->num_syms; i++)
		if (mod->syms[i].value == value && !strcmp(mod->syms[i].name, name))
			return true;
	return false;
}

extern "C" {
int module_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *name,
		       char *module_name, int *exported_out)
{
	mutex_guard g(&module_mutex);
	module *mod;
	list_for_each_entry(mod, &modules, list) {
		if (!listed(mod))
			continue;
		if (symnum >= mod->num_symtab) {
			symnum -= mod->num_symtab;
			continue;
		}
		const Elf64_Sym *sym = &mod->symtab[symnum];
		const char *n = mod->strtab + sym->st_name;
		*value = sym->st_value;
		*type = (char)sym->st_info;
		if (shown(mod, sym))
			strlcpy(name, n, KSYM_NAME_LEN);
		else
			name[0] = 0;
		strlcpy(module_name, mod->name, MODULE_NAME_LEN);
		*exported_out = name[0] && exported(mod, n, sym->st_value);
		return 0;
	}
	return -ERANGE;
}

static unsigned long mod_find_symname(const module *mod, const char *name)
{
	for (unsigned int i = 1; i < mod->num_symtab; i++) {
		const Elf64_Sym *sym = &mod->symtab[i];
		if ((char)sym->st_info != 'U' && !strcmp(name, mod->strtab + sym->st_name))
			return sym->st_value;
	}
	return 0;
}

// "MOD:NAME" looks only in MOD; a plain name in every module in list order.
unsigned long module_kallsyms_lookup_name(const char *name)
{
	const char *colon = strchr(name, ':');
	size_t modlen = colon ? (size_t)(colon - name) : 0;
	mutex_guard g(&module_mutex);
	module *mod;
	list_for_each_entry(mod, &modules, list) {
		if (!listed(mod))
			continue;
		if (colon) {
			if (strlen(mod->name) != modlen || strncmp(mod->name, name, modlen))
				continue;
			return mod_find_symname(mod, colon + 1);
		}
		unsigned long v = mod_find_symname(mod, name);
		if (v)
			return v;
	}
	return 0;
}

// The callback runs under module_mutex.
int module_kallsyms_on_each_symbol(int (*fn)(void *, const char *, void *, unsigned long), void *data)
{
	mutex_guard g(&module_mutex);
	module *mod;
	list_for_each_entry(mod, &modules, list) {
		if (!listed(mod))
			continue;
		for (unsigned int i = 1; i < mod->num_symtab; i++) {
			int ret = fn(data, mod->strtab + mod->symtab[i].st_name, mod, mod->symtab[i].st_value);
			if (ret)
				return ret;
		}
	}
	return 0;
}
}
