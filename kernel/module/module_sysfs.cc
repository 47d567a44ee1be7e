// A loaded module's directory under /sys/module: its information files,
// "holders", "sections" and "notes" (the "parameters" group is
// kernel/module/params_sysfs.cc's).
#include "vorix/errno.h"
#include "vorix/module.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Builds and tears down a module's sysfs directory in stages. mod_sysfs_init adds the directory
// object, mod_sysfs_setup fills it with the holders directory, parameters and information files,
// and add_sect_attrs and add_notes_attrs then add section addresses and note contents. The notes
// files borrow their names from the section records, so sections must be added before notes and
// removed after them. Failure in the first two stages is returned to the caller; the sections and
// notes stages return nothing and simply leave their directory out.
extern "C" kobj_type module_ktype;

static ssize_t show_initstate(module_attribute *, module *mod, char *buf)
{
	const char *state = "unknown";
	switch (mod->state) {
	case MODULE_STATE_LIVE:
		state = "live";
		break;
	case MODULE_STATE_COMING:
		state = "coming";
		break;
	case MODULE_STATE_GOING:
		state = "going";
		break;
	}
	return sprintf(buf, "%s\n", state);
}

static ssize_t show_refcnt(module_attribute *, module *mod, char *buf)
{
	return sprintf(buf, "%u\n", module_refcount(mod));
}

// Generates the handlers and the attribute for one string field of the module. Setup keeps a
// private copy, and a null string or a failed copy leaves the field null. The test handler then
// reports the file as absent, which keeps show from formatting a null pointer. Free clears the
// pointer after releasing the copy.
#define MODINFO_ATTR(field)                                                            \
	static void setup_modinfo_##field(module *mod, const char *s)                  \
	{                                                                              \
		mod->field = s ? kstrdup(s, GFP_KERNEL) : nullptr;                     \
	}                                                                              \
	static ssize_t show_modinfo_##field(module_attribute *, module *mod, char *buf) \
	{                                                                              \
		return sprintf(buf, "%s\n", mod->field);                               \
	}                                                                              \
	static int modinfo_##field##_exists(module *mod) { return mod->field != nullptr; } \
	static void free_modinfo_##field(module *mod)                                  \
	{                                                                              \
		kfree(mod->field);                                                     \
		mod->field = nullptr;                                                  \
	}                                                                              \
	static module_attribute modinfo_##field = {                                    \
		.attr = {.name = #field, .owner = nullptr, .mode = 0444},              \
		.show = show_modinfo_##field,                                          \
		.setup = setup_modinfo_##field,                                        \
		.test = modinfo_##field##_exists,                                      \
		.free = free_modinfo_##field,                                          \
	}

MODINFO_ATTR(version);
MODINFO_ATTR(srcversion);

// No test handler, so this file is created for any module; refcnt below is the same.
static module_attribute initstate = {
	.attr = {.name = "initstate", .owner = nullptr, .mode = 0444},
	.show = show_initstate,
};
static module_attribute refcnt = {
	.attr = {.name = "refcnt", .owner = nullptr, .mode = 0444},
	.show = show_refcnt,
};

extern "C" {
// The null entry ends the walk in module_add_modinfo_attrs, and is also counted when the
// per-module array is sized, giving that array room for its own terminator.
module_attribute *modinfo_attrs[] = {&modinfo_version, &modinfo_srcversion, &initstate, &refcnt, nullptr};

int mod_sysfs_init(module *mod)
{
	if (!module_sysfs_initialized) {
		printk(KERN_ERR "%s: module sysfs not initialized\n", mod->name);
		return -EINVAL;
	}
	kobject *kobj = kset_find_obj(module_kset, mod->name);
	if (kobj) {
		printk(KERN_ERR "%s: module is already loaded\n", mod->name);
		// kset_find_obj returned the object with a reference, which has to be dropped on this path
		// as well.
		kobject_put(kobj);
		return -EINVAL;
	}
	mod->mkobj.mod = mod;
	// kobject initialisation expects zeroed memory, so stale contents are cleared before the kset
	// is set.
	memset(&mod->mkobj.kobj, 0, sizeof(mod->mkobj.kobj));
	// With no parent passed below, the kset's own directory becomes the parent.
	mod->mkobj.kobj.kset = module_kset;
	int err = kobject_init_and_add(&mod->mkobj.kobj, &module_ktype, nullptr, "%s", mod->name);
	// Once initialised, a kobject is given up by dropping its reference, even when adding it
	// failed.
	if (err)
		kobject_put(&mod->mkobj.kobj);
	return err;
}

static void module_remove_modinfo_attrs(module *mod)
{
	if (!mod->modinfo_attrs)
		return;
	// Walks this module's copy up to the first entry without a name. The free handler runs after
	// its file is removed, so the string outlives the file that shows it.
	for (module_attribute *attr = mod->modinfo_attrs; attr->attr.name; attr++) {
		sysfs_remove_file(&mod->mkobj.kobj, &attr->attr);
		if (attr->free)
			attr->free(mod);
	}
	kfree(mod->modinfo_attrs);
	mod->modinfo_attrs = nullptr;
}

static int module_add_modinfo_attrs(module *mod)
{
	// Zeroed memory supplies the terminator: at most four entries are filled out of five.
	mod->modinfo_attrs = (module_attribute *)kzalloc(sizeof(module_attribute) * (ARRAY_SIZE(modinfo_attrs)),
							 GFP_KERNEL);
	if (!mod->modinfo_attrs)
		return -ENOMEM;
	module_attribute *temp = mod->modinfo_attrs;
	for (unsigned int i = 0; modinfo_attrs[i]; i++) {
		module_attribute *attr = modinfo_attrs[i];
		// Skipped attributes leave no gap, as temp advances only after a file is created. Without
		// a version string, srcversion takes slot 0, initstate slot 1 and refcnt slot 2, and slot
		// 3 ends the array.
		if (attr->test && !attr->test(mod))
			continue;
		*temp = *attr;
		int err = sysfs_create_file(&mod->mkobj.kobj, &temp->attr);
		if (err) {
			// Clearing the name makes the failed slot the terminator, so the cleanup removes just
			// the files created before it.
			temp->attr.name = nullptr;
			module_remove_modinfo_attrs(mod);
			return err;
		}
		temp++;
	}
	return 0;
}

// Needs the directory from mod_sysfs_init. A failure undoes the finished steps in reverse order
// but keeps the directory object, which the caller drops with mod_sysfs_fini.
int mod_sysfs_setup(module *mod, param_entry *kparam, unsigned int num_params)
{
	mod->holders_dir = kobject_create_and_add("holders", &mod->mkobj.kobj);
	if (!mod->holders_dir)
		return -ENOMEM;
	int err = module_param_sysfs_setup(mod, kparam, num_params);
	if (err)
		goto out_holders;
	err = module_add_modinfo_attrs(mod);
	if (err)
		goto out_params;
	(void)kobject_uevent(&mod->mkobj.kobj, KOBJ_ADD);
	return 0;

out_params:
	module_param_sysfs_remove(mod);
out_holders:
	kobject_put(mod->holders_dir);
	mod->holders_dir = nullptr;
	return err;
}

// The directory object alone (before mod_sysfs_setup, or after a failed one).
void mod_sysfs_fini(module *mod) { kobject_put(&mod->mkobj.kobj); }

// Takes the contents away first and drops the directory object last, since the files and
// subdirectories hang off it. The sections and notes groups have their own remove functions.
void mod_sysfs_remove(module *mod)
{
	module_remove_modinfo_attrs(mod);
	module_param_sysfs_remove(mod);
	kobject_put(mod->mkobj.drivers_dir);
	kobject_put(mod->holders_dir);
	mod_sysfs_fini(mod);
}

void add_usage_link(module *user, module *used)
{
	// A missing link only hides the holder.
	(void)sysfs_create_link(used->holders_dir, &user->mkobj.kobj, user->name);
}

void remove_usage_link(module *user, module *used) { sysfs_remove_link(used->holders_dir, user->name); }
}

// "sections": one file per loaded section with its address.
struct module_sect_attr {
	// Embedded, not pointed to, so that module_sect_show can get from the attribute sysfs hands it
	// back to the enclosing record.
	module_attribute mattr;
	char *name;
	unsigned long address;
};

struct module_sect_attrs {
	attribute_group grp;
	unsigned int nsections;
	module_sect_attr *attrs;	/* nsections entries */
	attribute **attr_ptrs;		/* nsections + 1, null-terminated */
};

static ssize_t module_sect_show(module_attribute *mattr, module *, char *buf)
{
	auto *sattr = container_of(mattr, module_sect_attr, mattr);
	return sprintf(buf, "0x%lx\n", sattr->address);
}

// Also used on half-built records: nsections counts only finished entries, and it is still zero if
// the attrs array could not be allocated.
static void free_sect_attrs(module_sect_attrs *sect_attrs)
{
	for (unsigned int i = 0; i < sect_attrs->nsections; i++)
		kfree(sect_attrs->attrs[i].name);
	kfree(sect_attrs->attrs);
	kfree(sect_attrs->attr_ptrs);
	kfree(sect_attrs);
}

// Shared by the sections and notes code, whose indices match only while both apply the same filter
// in the same order.
static bool is_loaded_section(const Elf64_Shdr *s) { return (s->sh_flags & SHF_ALLOC) && s->sh_size; }

extern "C" {
void add_sect_attrs(module *mod, unsigned int nsect, const char *secstrings, Elf64_Shdr *sechdrs)
{
	unsigned int nloaded = 0;
	// Section 0 is the null section of an ELF file, so the scans start at 1.
	for (unsigned int i = 1; i < nsect; i++)
		nloaded += is_loaded_section(&sechdrs[i]);

	auto *sa = (module_sect_attrs *)kzalloc(sizeof(module_sect_attrs), GFP_KERNEL);
	if (!sa)
		return;
	// Asks for at least one entry, so the request is never for zero bytes when no section is
	// loaded.
	sa->attrs = (module_sect_attr *)kzalloc(sizeof(module_sect_attr) * (nloaded ? nloaded : 1), GFP_KERNEL);
	sa->attr_ptrs = (attribute **)kzalloc(sizeof(attribute *) * (nloaded + 1), GFP_KERNEL);
	if (!sa->attrs || !sa->attr_ptrs)
		goto out;
	sa->grp.name = "sections";
	sa->grp.attrs = sa->attr_ptrs;
	for (unsigned int i = 1; i < nsect; i++) {
		if (!is_loaded_section(&sechdrs[i]))
			continue;
		module_sect_attr *s = &sa->attrs[sa->nsections];
		s->address = sechdrs[i].sh_addr;
		s->name = kstrdup(secstrings + sechdrs[i].sh_name, GFP_KERNEL);
		if (!s->name)
			goto out;
		s->mattr.show = module_sect_show;
		s->mattr.attr.name = s->name;
		s->mattr.attr.mode = 0444;
		// Counted only once the entry is complete; if copying the name fails, the cleanup frees
		// just the earlier names.
		sa->attr_ptrs[sa->nsections++] = &s->mattr.attr;
	}
	// The group is registered after all entries are filled in, and sect_attrs is set only on
	// success, so a null sect_attrs means there is nothing to remove.
	if (sysfs_create_group(&mod->mkobj.kobj, &sa->grp))
		goto out;
	mod->sect_attrs = sa;
	return;
out:
	free_sect_attrs(sa);
}

void remove_sect_attrs(module *mod)
{
	if (!mod->sect_attrs)
		return;
	// The files go before the memory behind them, since the group points into the records freed
	// next.
	sysfs_remove_group(&mod->mkobj.kobj, &mod->sect_attrs->grp);
	free_sect_attrs(mod->sect_attrs);
	mod->sect_attrs = nullptr;
}
}

// "notes": the raw bytes of each loaded note section.
struct module_notes_attrs {
	// Null until the directory is created; free_notes_attrs uses that to skip file removal for a
	// record that failed early.
	kobject *dir;
	unsigned int notes;
	bin_attribute *attrs;
};

static ssize_t module_notes_read(kobject *, bin_attribute *attr, char *buf, loff_t pos, size_t count)
{
	// Rejecting positions at or past the end first keeps the subtraction below from wrapping. For
	// a 36-byte note, a read of 4096 at position 32 returns 4 bytes.
	if (pos < 0 || (size_t)pos >= attr->size)
		return 0;
	if (count > attr->size - (size_t)pos)
		count = attr->size - (size_t)pos;
	memcpy(buf, (char *)attr->private_ + pos, count);
	return (ssize_t)count;
}

// The created argument says how many files exist, counted from the first: if creating file 2
// fails, files 0 and 1 are removed.
static void free_notes_attrs(module_notes_attrs *na, unsigned int created)
{
	if (na->dir) {
		for (unsigned int i = 0; i < created; i++)
			sysfs_remove_bin_file(na->dir, &na->attrs[i]);
		kobject_put(na->dir);
	}
	kfree(na->attrs);
	kfree(na);
}

extern "C" {
void add_notes_attrs(module *mod, unsigned int nsect, const char *secstrings, Elf64_Shdr *sechdrs)
{
	// The note files take their names from the section records, so without those there can be no
	// notes directory.
	if (!mod->sect_attrs)
		return;
	unsigned int notes = 0;
	for (unsigned int i = 1; i < nsect; i++)
		notes += is_loaded_section(&sechdrs[i]) && sechdrs[i].sh_type == SHT_NOTE;
	if (!notes)
		return;
	auto *na = (module_notes_attrs *)kzalloc(sizeof(module_notes_attrs), GFP_KERNEL);
	if (!na)
		return;
	na->attrs = (bin_attribute *)kzalloc(sizeof(bin_attribute) * notes, GFP_KERNEL);
	if (!na->attrs) {
		free_notes_attrs(na, 0);
		return;
	}
	unsigned int j = 0, n = 0;
	for (unsigned int i = 1; i < nsect; i++) {
		if (!is_loaded_section(&sechdrs[i]))
			continue;
		if (sechdrs[i].sh_type == SHT_NOTE) {
			bin_attribute *b = &na->attrs[n++];
			// j counts loaded sections and n counts notes. If section 1 is loaded code, section 2
			// is not loaded and section 3 is a loaded note, the note uses attrs[0] here and the
			// name at index 1 there. The string is shared, not copied, so it must outlive this
			// file.
			b->attr.name = mod->sect_attrs->attrs[j].name;
			b->attr.mode = 0444;
			b->size = sechdrs[i].sh_size;
			// The files read straight from the section's memory, so they must be removed before
			// that memory is released.
			b->private_ = (void *)(unsigned long)sechdrs[i].sh_addr;
			b->read = module_notes_read;
		}
		j++;
	}
	na->notes = notes;
	na->dir = kobject_create_and_add("notes", &mod->mkobj.kobj);
	if (!na->dir) {
		free_notes_attrs(na, 0);
		return;
	}
	for (unsigned int i = 0; i < notes; i++) {
		if (sysfs_create_bin_file(na->dir, &na->attrs[i])) {
			free_notes_attrs(na, i);
			return;
		}
	}
	mod->notes_attrs = na;
}

void remove_notes_attrs(module *mod)
{
	if (mod->notes_attrs)
		free_notes_attrs(mod->notes_attrs, mod->notes_attrs->notes);
	mod->notes_attrs = nullptr;
}
}
