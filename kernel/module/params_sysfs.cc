// The "module" set in sysfs: a directory per loaded module and per
// built-in subsystem with parameters, and the "parameters" group of files
// that read and write them.
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/module.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Turns parameter table entries into sysfs files by building, for each module or built-in name,
// one growing block that holds an attribute group and its attributes. At boot param_sysfs_init
// creates the kset and sorts the built-in table into directories; for a loaded module,
// module_param_sysfs_setup builds the whole block first and creates the group once. A read or
// write enters through module_sysfs_ops, goes to the attribute's show or store, and from there to
// the parameter's own get or set. The block hangs off mkobj.mp, and its files must be gone before
// it is grown or freed, because they point into it.
struct param_attribute {
	module_attribute mattr;
	param_entry *param;
};

// The header and the attributes share one allocation, so growing it can move every attribute.
// grp.attrs is a separate, null-terminated array of pointers into attrs.
struct module_param_attrs {
	unsigned int num;
	attribute_group grp;
	param_attribute attrs[];
};

#define to_module_attr(n) container_of(n, module_attribute, attr)
#define to_module_kobject(n) container_of(n, module_kobject, kobj)
#define to_param_attr(n) container_of(n, param_attribute, mattr)

static ssize_t param_show(module_attribute *mattr, module *, char *buf)
{
	return param_attr_show(to_param_attr(mattr)->param, buf);
}

static ssize_t param_store(module_attribute *mattr, module *, const char *buf, size_t len)
{
	return param_attr_store(to_param_attr(mattr)->param, buf, len);
}

// Grows the set by one attribute; the set may move, so the group's
// pointer list is rebuilt.
static module_param_attrs *add_sysfs_param(module_kobject *mk, param_entry *kp, const char *name)
{
	// Mode 0 means no file; both callers skip such entries first.
	BUG_ON(!kp->perm);
	unsigned int num = mk->mp ? mk->mp->num : 0;
	size_t size = sizeof(module_param_attrs) + sizeof(param_attribute) * (num + 1);
	auto *nmp = (module_param_attrs *)krealloc(mk->mp, size, GFP_KERNEL);
	if (!nmp)
		return nullptr;
	// A first krealloc leaves the memory unset, and the list pointer is handed to krealloc next.
	if (!mk->mp)
		nmp->grp.attrs = nullptr;
	// One slot for the new attribute and one for the closing null: with num 2 the set holds 3
	// attributes and the list 4 pointers.
	auto **attrs = (attribute **)krealloc(nmp->grp.attrs, sizeof(attribute *) * (num + 2), GFP_KERNEL);
	if (!attrs) {
		// The set is still the caller's (moved); it frees it.
		mk->mp = nmp;
		return nullptr;
	}
	nmp->num = num;
	nmp->grp.name = "parameters";
	nmp->grp.is_visible = nullptr;
	nmp->grp.attrs = attrs;
	param_attribute *pa = &nmp->attrs[num];
	memset(pa, 0, sizeof(*pa));
	pa->param = kp;
	pa->mattr.show = param_show;
	pa->mattr.store = param_store;
	// Only the pointer is kept, so the string must outlive the set; both callers pass text inside
	// the table entry's own name.
	pa->mattr.attr.name = name;
	pa->mattr.attr.mode = kp->perm;
	nmp->num++;
	for (unsigned int i = 0; i < nmp->num; i++)
		attrs[i] = &nmp->attrs[i].mattr.attr;
	attrs[nmp->num] = nullptr;
	mk->mp = nmp;
	return nmp;
}

static void free_module_param_attrs(module_kobject *mk)
{
	// The list goes first, since its address is stored in the set.
	if (mk->mp)
		kfree(mk->mp->grp.attrs);
	kfree(mk->mp);
	mk->mp = nullptr;
}

extern "C" {
kset *module_kset;
int module_sysfs_initialized;

int module_param_sysfs_setup(module *mod, param_entry *kparam, unsigned int num_params)
{
	bool params = false;
	for (unsigned int i = 0; i < num_params; i++) {
		if (!kparam[i].perm)
			continue;
		params = true;
		if (!add_sysfs_param(&mod->mkobj, &kparam[i], kparam[i].name)) {
			// Whichever allocation failed, mp still owns what the earlier entries built, so this
			// releases all of it.
			free_module_param_attrs(&mod->mkobj);
			return -ENOMEM;
		}
	}
	if (!params)
		return 0;
	int err = sysfs_create_group(&mod->mkobj.kobj, &mod->mkobj.mp->grp);
	if (err)
		free_module_param_attrs(&mod->mkobj);
	return err;
}

void module_param_sysfs_remove(module *mod)
{
	if (mod->mkobj.mp) {
		sysfs_remove_group(&mod->mkobj.kobj, &mod->mkobj.mp->grp);
		free_module_param_attrs(&mod->mkobj);
	}
}
}

static ssize_t module_attr_show(kobject *kobj, attribute *attr, char *buf)
{
	module_attribute *attribute = to_module_attr(attr);
	if (!attribute->show)
		return -EIO;
	return attribute->show(attribute, to_module_kobject(kobj)->mod, buf);
}

static ssize_t module_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t len)
{
	module_attribute *attribute = to_module_attr(attr);
	if (!attribute->store)
		return -EIO;
	return attribute->store(attribute, to_module_kobject(kobj)->mod, buf, len);
}

static const sysfs_ops module_sysfs_ops = {
	.show = module_attr_show,
	.store = module_attr_store,
};

extern "C" kobj_type module_ktype;

static int uevent_filter(kset *, kobject *kobj) { return get_ktype(kobj) == &module_ktype; }

static const kset_uevent_ops module_uevent_ops = {
	.filter = uevent_filter,
};

// Loaded modules' objects live in the module's memory, which the loader
// frees; built-in directories stay for good.
kobj_type module_ktype = {
	.release = nullptr,
	.sysfs_ops = &module_sysfs_ops,
};

// Built-in parameters "name.param" go in the directory "name", core ones
// in "kernel".
static void __init kernel_add_sysfs_param(const char *name, param_entry *kparam, unsigned int name_skip)
{
	kobject *kobj = kset_find_obj(module_kset, name);
	module_kobject *mk;
	if (kobj) {
		mk = to_module_kobject(kobj);
		kobject_put(kobj);
		// The group's files refer to the set that add_sysfs_param may move, so they are removed
		// here and created again with one more below.
		sysfs_remove_group(&mk->kobj, &mk->mp->grp);
	} else {
		mk = (module_kobject *)kzalloc(sizeof(*mk), GFP_KERNEL);
		BUG_ON(!mk);
		mk->mod = THIS_MODULE;
		mk->kobj.kset = module_kset;
		int err = kobject_init_and_add(&mk->kobj, &module_ktype, nullptr, "%s", name);
		if (err) {
			kobject_put(&mk->kobj);
			printk(KERN_ERR "Module '%s' failed add to sysfs, error number %d\n", name, err);
			printk(KERN_ERR "The system will be unstable now.\n");
			return;
		}
	}
	if (!add_sysfs_param(mk, kparam, kparam->name + name_skip))
		BUG();
	int err = sysfs_create_group(&mk->kobj, &mk->mp->grp);
	BUG_ON(err);
	(void)kobject_uevent(&mk->kobj, KOBJ_ADD);
}

static int __init param_sysfs_init(void)
{
	module_kset = kset_create_and_add("module", &module_uevent_ops, nullptr);
	if (!module_kset) {
		printk(KERN_WARNING "%s (%d): error creating kset\n", "kernel/module/params_sysfs.cc", __LINE__);
		return -ENOMEM;
	}
	module_sysfs_initialized = 1;

	for (param_entry *kp = __start___param; kp < __stop___param; kp++) {
		if (!kp->perm)
			continue;
		const char *dot = strchr(kp->name, '.');
		char modname[MODULE_NAME_LEN];
		unsigned int skip;
		if (!dot) {
			strcpy(modname, "kernel");
			skip = 0;
		} else {
			size_t len = (size_t)(dot - kp->name);
			if (len >= sizeof(modname))
				len = sizeof(modname) - 1;
			memcpy(modname, kp->name, len);
			modname[len] = '\0';
			// Taken from the real dot, not the shortened len, so the file name stays whole even
			// when the directory name is cut. For "foo.bar" len is 3, skip is 4, and the file
			// "bar" lands in "foo".
			skip = (unsigned int)(dot - kp->name) + 1;
		}
		kernel_add_sysfs_param(modname, kp, skip);
	}
	return 0;
}
subsys_initcall(param_sysfs_init);
