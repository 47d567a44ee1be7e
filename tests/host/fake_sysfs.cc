// A sysfs stand-in: directories, files and links with the rules the
// kobject layer and the device model rely on (names unique per directory,
// links to directories that exist), and a recorded uevent helper.
#include "fake_sysfs.h"
#include <gtest/gtest.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include "vorix/kmod.h"
#include "vorix/kobject.h"
#include "vorix/slab.h"

// Builds an in-memory tree of named nodes from the sysfs calls and lets a test look at it by path.
// The sysfs entry points reach a node through the `sd` pointer of a kobject, and `add` and
// `remove_child` do the linking and unlinking for directories, files and links. Path lookups start
// at `root_sd` and end in the owner's show or store. Removed nodes wait in `graveyard` until
// `fake_sysfs_reset` frees them, so stale parent and target pointers stay readable until then.
struct sysfs_dirent {
	std::string name;
	sysfs_dirent *parent = nullptr;
	std::map<std::string, sysfs_dirent *> children;
	sysfs_dirent *target = nullptr;	/* links */
	bool dir = false;
	kobject *owner = nullptr;	/* files: whose show/store serve them */
	attribute *attr = nullptr;
};

// Stands for the top of the tree and has static storage, which is why `free_tree` empties it but
// does not delete it.
static sysfs_dirent root_sd{"", nullptr, {}, nullptr, true};
static std::map<std::string, int> fail_dirs;
// Removed directories: their subdirectories' owners may still point at
// them, as with the real tree, until the next reset.
static std::vector<sysfs_dirent *> graveyard;
std::vector<helper_call> fake_helper_calls;

static void free_tree(sysfs_dirent *sd)
{
	for (auto &c : sd->children)
		free_tree(c.second);
	sd->children.clear();
	if (sd != &root_sd)
		delete sd;
}

void fake_sysfs_reset()
{
	// Live and removed trees share no node, since `remove_child` takes a node out of its parent's
	// map before burying it; nothing is freed twice. After this no kobject may use its old `sd`.
	free_tree(&root_sd);
	for (sysfs_dirent *sd : graveyard)
		free_tree(sd);
	graveyard.clear();
	fail_dirs.clear();
	fake_helper_calls.clear();
}

void fake_sysfs_fail_dir(const std::string &name, int err) { fail_dirs[name] = err; }

// The module directories' kset (/sys/module), made by a test that needs it.
kset *module_kset;

// The last test's nodes go when the run ends.
namespace {
struct fake_sysfs_env : ::testing::Environment {
	void TearDown() override { fake_sysfs_reset(); }
};
// The constant exists so that the registration runs during static initialization, before the tests
// start. GoogleTest takes ownership of the environment object.
const auto *registered_env = ::testing::AddGlobalTestEnvironment(new fake_sysfs_env);
} // namespace

// The root contributes an empty string, so paths have no leading slash: a node "x" under "devices"
// gives "devices/x". A removed node still yields its old path through its kept parent pointer.
static std::string path_of(const sysfs_dirent *sd)
{
	if (!sd || sd == &root_sd)
		return "";
	std::string p = path_of(sd->parent);
	return p.empty() ? sd->name : p + "/" + sd->name;
}

// Lists a parent before its children and siblings in name order, because the map is sorted; the
// order of creation does not show. Links are printed but not followed.
static void list(const sysfs_dirent *sd, std::vector<std::string> &out)
{
	for (auto &c : sd->children) {
		std::string p = path_of(c.second);
		if (c.second->target)
			p += " -> " + path_of(c.second->target);
		out.push_back(p);
		list(c.second, out);
	}
}

std::vector<std::string> fake_sysfs_listing()
{
	std::vector<std::string> out;
	list(&root_sd, out);
	return out;
}

static sysfs_dirent *find(const std::string &path)
{
	// An empty path finds the root. For "a/b", pos goes 0, 2, 3 and the loop ends; a leading or
	// doubled slash makes an empty part, which normally matches nothing. Links are not followed,
	// so a path through one finds nothing.
	sysfs_dirent *sd = &root_sd;
	size_t pos = 0;
	while (pos < path.size()) {
		size_t slash = path.find('/', pos);
		std::string part = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
		auto it = sd->children.find(part);
		if (it == sd->children.end())
			return nullptr;
		sd = it->second;
		pos = slash == std::string::npos ? path.size() : slash + 1;
	}
	return sd;
}

bool fake_sysfs_exists(const std::string &path) { return find(path) != nullptr; }

std::string fake_sysfs_show(const std::string &path)
{
	sysfs_dirent *sd = find(path);
	// Directories, links and binary files carry no `attr`, so they count as no file here.
	if (!sd || !sd->attr)
		return "<no file>";
	char *page = (char *)calloc(1, 4096);
	// The show method gets one zeroed 4096-byte buffer, and its return value is taken as the text
	// length, so it must not exceed that size.
	ssize_t n = sd->owner->ktype->sysfs_ops->show(sd->owner, sd->attr, page);
	std::string out = n < 0 ? "<error " + std::to_string(n) + ">" : std::string(page, (size_t)n);
	free(page);
	return out;
}

long fake_sysfs_store(const std::string &path, const std::string &text)
{
	sysfs_dirent *sd = find(path);
	if (!sd || !sd->attr)
		return -ENOENT;
	return sd->owner->ktype->sysfs_ops->store(sd->owner, sd->attr, text.c_str(), text.size());
}

std::string fake_sysfs_link_target(const std::string &path)
{
	sysfs_dirent *sd = find(path);
	return sd && sd->target ? path_of(sd->target) : "";
}

// Writes `*out` only on success. A null parent is what a kobject has after `sysfs_remove_dir`, so
// adding a file to it then gives -EFAULT.
static int add(sysfs_dirent *parent, const char *name, sysfs_dirent **out, bool dir, kobject *owner = nullptr,
	       const attribute *attr = nullptr)
{
	if (!parent)
		return -EFAULT;
	if (parent->children.count(name))
		return -EEXIST;
	auto *sd = new sysfs_dirent;
	sd->name = name;
	sd->parent = parent;
	sd->dir = dir;
	sd->owner = owner;
	sd->attr = (attribute *)attr;
	parent->children[name] = sd;
	if (out)
		*out = sd;
	return 0;
}

static void remove_child(sysfs_dirent *parent, const char *name)
{
	if (!parent)
		return;
	auto it = parent->children.find(name);
	if (it == parent->children.end())
		return;
	sysfs_dirent *sd = it->second;
	parent->children.erase(it);
	// The whole subtree stays attached to the buried node. If a child directory is removed later,
	// it is still found in this parent's map, leaves it and gets its own graveyard entry.
	graveyard.push_back(sd);
}

extern "C" {

int sysfs_create_dir(kobject *kobj)
{
	auto f = fail_dirs.find(kobj->name);
	if (f != fail_dirs.end()) {
		int err = f->second;
		// The planned failure works once: it is dropped before returning, so a retry with the same
		// name goes on to the normal checks.
		fail_dirs.erase(f);
		return err;
	}
	sysfs_dirent *parent = kobj->parent ? kobj->parent->sd : &root_sd;
	if (!parent)
		return -ENOENT;
	return add(parent, kobj->name, &kobj->sd, true);
}

void sysfs_remove_dir(kobject *kobj)
{
	sysfs_dirent *sd = kobj->sd;
	// Cleared first, so a second removal does nothing and later file removals on this kobject are
	// ignored.
	kobj->sd = nullptr;
	if (sd)
		remove_child(sd->parent, sd->name.c_str());
}

int sysfs_rename_dir(kobject *kobj, const char *new_name)
{
	sysfs_dirent *sd = kobj->sd;
	if (sd->parent->children.count(new_name))
		return -EEXIST;
	// The map key and the node's own name must change together, since `sysfs_remove_dir` looks the
	// node up by `sd->name`.
	sd->parent->children.erase(sd->name);
	sd->name = new_name;
	sd->parent->children[new_name] = sd;
	return 0;
}

int sysfs_move_dir(kobject *kobj, kobject *new_parent)
{
	sysfs_dirent *sd = kobj->sd;
	sysfs_dirent *np = new_parent && new_parent->sd ? new_parent->sd : &root_sd;
	if (np == sd->parent)
		return 0;	// as sysfs: staying put is no clash with itself
	if (np->children.count(sd->name))
		return -EEXIST;
	sd->parent->children.erase(sd->name);
	sd->parent = np;
	np->children[sd->name] = sd;
	return 0;
}

int sysfs_create_file(kobject *kobj, const attribute *attr) { return add(kobj->sd, attr->name, nullptr, false, kobj, attr); }
void sysfs_remove_file(kobject *kobj, const attribute *attr) { remove_child(kobj->sd, attr->name); }
int sysfs_create_bin_file(kobject *kobj, bin_attribute *attr) { return add(kobj->sd, attr->attr.name, nullptr, false); }
void sysfs_remove_bin_file(kobject *kobj, bin_attribute *attr) { remove_child(kobj->sd, attr->attr.name); }

int sysfs_create_link(kobject *kobj, kobject *target, const char *name)
{
	sysfs_dirent *dir = kobj ? kobj->sd : &root_sd;
	if (!dir)
		return -EFAULT;
	if (!target->sd)
		return -ENOENT;
	sysfs_dirent *sd;
	int err = add(dir, name, &sd, false);
	if (!err)
		sd->target = target->sd;
	return err;
}
int sysfs_create_link_nowarn(kobject *kobj, kobject *target, const char *name)
{
	return sysfs_create_link(kobj, target, name);
}
void sysfs_remove_link(kobject *kobj, const char *name) { remove_child(kobj ? kobj->sd : &root_sd, name); }
void sysfs_delete_link(kobject *kobj, kobject *, const char *name) { sysfs_remove_link(kobj, name); }
int sysfs_rename_link(kobject *kobj, kobject *target, const char *old_name, const char *new_name)
{
	sysfs_dirent *dir = kobj ? kobj->sd : &root_sd;
	auto it = dir->children.find(old_name);
	if (it == dir->children.end())
		return -ENOENT;
	if (it->second->target != target->sd)
		return -EINVAL;
	sysfs_dirent *sd = it->second;
	dir->children.erase(it);
	sd->name = new_name;
	dir->children[new_name] = sd;
	return 0;
}

int sysfs_create_group(kobject *kobj, const attribute_group *grp)
{
	sysfs_dirent *dir = kobj->sd;
	if (grp->name) {
		// The group directory is not stored in the kobject; only `dir` points to it. Its files
		// still name `kobj` as owner, so show and store go through that kobject's ktype.
		int err = add(kobj->sd, grp->name, &dir, true);
		if (err)
			return err;
	}
	for (attribute **a = grp->attrs; *a; a++) {
		int err = add(dir, (*a)->name, nullptr, false, kobj, *a);
		if (err)
			return err;
	}
	return 0;
}
int sysfs_update_group(kobject *kobj, const attribute_group *grp) { return sysfs_create_group(kobj, grp); }
void sysfs_remove_group(kobject *kobj, const attribute_group *grp)
{
	if (grp->name) {
		// Unlinking the named directory takes its files along. An unnamed group shares the
		// kobject's directory, so its files must go one by one.
		remove_child(kobj->sd, grp->name);
		return;
	}
	for (attribute **a = grp->attrs; *a; a++)
		remove_child(kobj->sd, (*a)->name);
}

void sysfs_notify(kobject *, const char *, const char *) {}
void sysfs_exit_ns(int, const void *) {}
int sysfs_schedule_callback(kobject *, void (*func)(void *), void *data, module *)
{
	// Runs at once in the caller's context, before this function returns, so any lock the caller
	// holds is still held inside `func`.
	func(data);
	return 0;
}

// The helper is recorded, not started.
subprocess_info *call_usermodehelper_setup(char *path, char **argv, char **envp, gfp_t)
{
	// The strings are copied, so the caller may reuse its buffers. The record is made at setup,
	// whether or not the exec call follows.
	helper_call c;
	for (char **a = argv; *a; a++)
		c.argv.push_back(*a);
	for (char **e = envp; *e; e++)
		c.envp.push_back(*e);
	fake_helper_calls.push_back(c);
	return (subprocess_info *)kzalloc(sizeof(subprocess_info), 0);
}
int call_usermodehelper_exec(subprocess_info *info, int)
{
	// Releases the block that `call_usermodehelper_setup` allocated; the caller must not touch
	// `info` afterwards.
	kfree(info);
	return 0;
}

// Weak, so a test that links another, strong definition uses that one without a duplicate-symbol
// error.
__attribute__((weak)) char *kstrdup(const char *s, gfp_t)
{
	if (!s)
		return nullptr;
	size_t n = strlen(s) + 1;
	char *p = (char *)__kmalloc(n, 0);
	if (p)
		memcpy(p, s, n);
	return p;
}

} // extern "C"

// No network here: the broadcast reaches no listener, which is not an error.
extern "C" int uevent_net_broadcast(kobject *, kobj_uevent_env *, const char *, const char *) { return 0; }
