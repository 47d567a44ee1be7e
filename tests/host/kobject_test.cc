// Kobjects and uevents over a sysfs stand-in: naming and placement,
// reference counting and the order of release, renames, the namespace
// registry, and the uevent environment at its limits with the helper.
#include <gtest/gtest.h>
#include <cerrno>
#include <map>
#include <string>
#include <vector>
#include "fake_sysfs.h"
#include "host_support.h"
#include "vorix/kobject.h"
#include "vorix/slab.h"

namespace {

std::vector<std::string> events;	// "action path" per uevent callback
int extra_vars;				// variables the kset callback adds
size_t extra_len;			// length of each added value

int test_uevent(kset *, kobject *kobj, kobj_uevent_env *env)
{
	events.push_back(std::string(env->envp[0] + 7) + " " + (env->envp[1] + 8));
	std::string v(extra_len, 'x');
	for (int i = 0; i < extra_vars; i++) {
		int err = add_uevent_var(env, "V%d=%s", i, v.c_str());
		if (err)
			return err;
	}
	return 0;
}
int uevent_result;			// what the kset callback returns after adding
int filter_pass = 1;			// the kset filter's answer
const char *subsystem_name;		// the kset name callback's answer, else the kset's
bool no_subsystem;			// the name callback answers none
int test_uevent_with_result(kset *k, kobject *kobj, kobj_uevent_env *env)
{
	int err = test_uevent(k, kobj, env);
	return err ? err : uevent_result;
}
int test_filter(kset *, kobject *) { return filter_pass; }
const char *test_name(kset *k, kobject *)
{
	return no_subsystem ? nullptr : subsystem_name ? subsystem_name : kobject_name(&k->kobj);
}
const kset_uevent_ops test_uevent_ops = {
	.filter = test_filter, .name = test_name, .uevent = test_uevent_with_result};

std::vector<std::string> released;	// names, in release order
// Per released object: was its directory gone, and the last event seen.
std::map<std::string, std::pair<bool, std::string>> at_release;
void test_release(kobject *kobj)
{
	released.push_back(kobject_name(kobj));
	at_release[kobject_name(kobj)] = {kobj->sd == nullptr, events.empty() ? "" : events.back()};
	kfree(kobj);
}
kobj_type test_ktype = {.release = test_release};

kobject *new_obj() { return (kobject *)kzalloc(sizeof(kobject), GFP_KERNEL); }

class Kobject : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake_sysfs_reset();
		events.clear();
		released.clear();
		at_release.clear();
		extra_vars = 0;
		extra_len = 1;
		uevent_result = 0;
		filter_pass = 1;
		subsystem_name = nullptr;
		no_subsystem = false;
		strcpy(uevent_helper, "/sbin/hotplug");
		host_log_take();
		set = kset_create_and_add("k", &test_uevent_ops, nullptr);
		ASSERT_NE(set, nullptr);
	}
	void TearDown() override { kset_unregister(set); }
	kset *set;
};

TEST_F(Kobject, NamesArePathComponentsAndMembersSitInTheirKset)
{
	kobject *a = new_obj();
	a->kset = set;
	ASSERT_EQ(kobject_init_and_add(a, &test_ktype, nullptr, "eth/%d", 0), 0);
	EXPECT_STREQ(kobject_name(a), "eth!0");
	EXPECT_TRUE(fake_sysfs_exists("k/eth!0"));
	EXPECT_EQ(a->parent, &set->kobj);
	char *path = kobject_get_path(a, GFP_KERNEL);
	EXPECT_STREQ(path, "/k/eth!0");
	kfree(path);

	// A second object of that name in the same directory is refused and
	// ends up outside the kset with no parent; the first is untouched.
	kobject *b = new_obj();
	b->kset = set;
	EXPECT_EQ(kobject_init_and_add(b, &test_ktype, nullptr, "eth!0"), -EEXIST);
	EXPECT_NE(host_log_take().find("kobject_add_internal failed for eth!0 with -EEXIST"), std::string::npos);
	EXPECT_EQ(b->parent, nullptr);
	EXPECT_TRUE(list_empty(&b->entry));
	EXPECT_FALSE(b->state_in_sysfs);
	EXPECT_TRUE(fake_sysfs_exists("k/eth!0"));
	kobject_put(b);
	kobject_put(a);
	EXPECT_EQ(released, (std::vector<std::string>{"eth!0", "eth!0"}));
}

TEST_F(Kobject, LastPutAnnouncesRemovalAndDeletesBeforeRelease)
{
	kobject *a = new_obj();
	a->kset = set;
	ASSERT_EQ(kobject_init_and_add(a, &test_ktype, nullptr, "a"), 0);
	kobject *b = new_obj();
	ASSERT_EQ(kobject_init_and_add(b, &test_ktype, a, "b"), 0);
	ASSERT_EQ(kobject_uevent(a, KOBJ_ADD), 0);
	char *path = kobject_get_path(b, GFP_KERNEL);
	EXPECT_STREQ(path, "/k/a/b");
	kfree(path);

	// b holds a reference on its parent: a outlives its own last put,
	// and goes when b's deletion drops that reference, before b's own
	// release runs.
	kobject_put(a);
	EXPECT_TRUE(released.empty());
	kobject_put(b);
	EXPECT_EQ(released, (std::vector<std::string>{"a", "b"}));
	// a was announced: "remove" went out and its directory was gone
	// before its release; b was never announced, so it sends nothing.
	EXPECT_EQ(at_release["a"], std::make_pair(true, std::string("remove /k/a")));
	EXPECT_EQ(at_release["b"], std::make_pair(true, std::string("remove /k/a")));
	EXPECT_FALSE(fake_sysfs_exists("k/a"));
}

TEST_F(Kobject, MisuseWarnsAndIsNotFatal)
{
	kobject *k = new_obj();
	kref_init(&k->kref);
	kref_get(&k->kref);
	kobject_put(k);	// never initialised: warns, still drops one
	EXPECT_NE(host_log_take().find("is not initialized, yet kobject_put() is being called"), std::string::npos);
	EXPECT_EQ(atomic_read(&k->kref.refcount), 1);
	kfree(k);

	kobject *u = new_obj();
	EXPECT_EQ(kobject_add(u, nullptr, "u"), -EINVAL);
	EXPECT_NE(host_log_take().find("tried to add an uninitialized object"), std::string::npos);
	kobject_init(u, &test_ktype);
	EXPECT_EQ(kobject_add(u, nullptr, "%s", ""), -EINVAL);
	EXPECT_NE(host_log_take().find("attempted to be registered with empty name"), std::string::npos);
	kobject_put(u);
}

TEST_F(Kobject, RenameNeedsAParentAndAnnouncesTheOldPath)
{
	kobject *top = new_obj();
	ASSERT_EQ(kobject_init_and_add(top, &test_ktype, nullptr, "top"), 0);
	EXPECT_EQ(kobject_rename(top, "other"), -EINVAL);
	EXPECT_EQ(atomic_read(&top->kref.refcount), 1);

	kobject *c = new_obj();
	c->kset = set;
	ASSERT_EQ(kobject_init_and_add(c, &test_ktype, nullptr, "old"), 0);
	extra_vars = 1;
	ASSERT_EQ(kobject_rename(c, "new"), 0);
	EXPECT_STREQ(kobject_name(c), "new");
	EXPECT_TRUE(fake_sysfs_exists("k/new"));
	ASSERT_FALSE(fake_helper_calls.empty());
	const auto &env = fake_helper_calls.back().envp;
	ASSERT_GE(env.size(), 5u);
	EXPECT_EQ(env[0], "ACTION=move");
	EXPECT_EQ(env[1], "DEVPATH=/k/new");
	EXPECT_EQ(env[2], "SUBSYSTEM=k");
	EXPECT_EQ(env[3], "DEVPATH_OLD=/k/old");
	EXPECT_EQ(env[4], "V0=x");
	kobject_put(c);
	kobject_put(top);
}

// The object's parent reference follows it; a refused move keeps every
// reference where it was.
TEST_F(Kobject, MoveCarriesTheParentReferenceAndAnnouncesTheOldPath)
{
	kobject *pa = new_obj(), *pb = new_obj();
	ASSERT_EQ(kobject_init_and_add(pa, &test_ktype, nullptr, "pa"), 0);
	ASSERT_EQ(kobject_init_and_add(pb, &test_ktype, nullptr, "pb"), 0);
	kobject *c = new_obj();
	c->kset = set;
	ASSERT_EQ(kobject_init_and_add(c, &test_ktype, pa, "c"), 0);
	int kset_refs = atomic_read(&set->kobj.kref.refcount);

	ASSERT_EQ(kobject_move(c, pb), 0);
	EXPECT_TRUE(fake_sysfs_exists("pb/c"));
	EXPECT_FALSE(fake_sysfs_exists("pa/c"));
	EXPECT_EQ(c->parent, pb);
	EXPECT_EQ(atomic_read(&pa->kref.refcount), 1);
	EXPECT_EQ(atomic_read(&pb->kref.refcount), 2);
	EXPECT_EQ(atomic_read(&c->kref.refcount), 1);
	ASSERT_FALSE(fake_helper_calls.empty());
	const auto &env = fake_helper_calls.back().envp;
	ASSERT_GE(env.size(), 4u);
	EXPECT_EQ(env[0], "ACTION=move");
	EXPECT_EQ(env[1], "DEVPATH=/pb/c");
	EXPECT_EQ(env[3], "DEVPATH_OLD=/pa/c");

	// No new parent: the kset's directory.
	ASSERT_EQ(kobject_move(c, nullptr), 0);
	EXPECT_TRUE(fake_sysfs_exists("k/c"));
	EXPECT_EQ(c->parent, &set->kobj);
	EXPECT_EQ(atomic_read(&pb->kref.refcount), 1);
	EXPECT_EQ(atomic_read(&set->kobj.kref.refcount), kset_refs + 1);

	kobject *clash = new_obj();
	ASSERT_EQ(kobject_init_and_add(clash, &test_ktype, pb, "c"), 0);
	size_t calls = fake_helper_calls.size();
	EXPECT_EQ(kobject_move(c, pb), -EEXIST);
	EXPECT_EQ(c->parent, &set->kobj);
	EXPECT_TRUE(fake_sysfs_exists("k/c"));
	EXPECT_EQ(atomic_read(&pb->kref.refcount), 2);
	EXPECT_EQ(atomic_read(&set->kobj.kref.refcount), kset_refs + 1);
	EXPECT_EQ(atomic_read(&c->kref.refcount), 1);
	EXPECT_EQ(fake_helper_calls.size(), calls);

	kobject_put(clash);
	kobject_put(c);
	kobject_put(pb);
	kobject_put(pa);
	EXPECT_EQ(released.size(), 4u);
}

// A name taken in the directory: the constructors report it and hand back
// nothing, and the object already there keeps its place.
TEST_F(Kobject, ConstructorsGiveNothingForATakenName)
{
	kobject *a = kobject_create_and_add("dup", nullptr);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->ktype, &dynamic_kobj_ktype);
	host_log_take();
	EXPECT_EQ(kobject_create_and_add("dup", nullptr), nullptr);
	EXPECT_NE(host_log_take().find("kobject_create_and_add: kobject_add error: -17"), std::string::npos);
	EXPECT_EQ(kset_create_and_add("k", nullptr, nullptr), nullptr);
	EXPECT_TRUE(fake_sysfs_exists("dup"));
	EXPECT_TRUE(fake_sysfs_exists("k"));
	EXPECT_EQ(kset_find_obj(set, "dup"), nullptr);

	// A kset made under an object is a directory there with its name.
	kset *sub = kset_create_and_add("sub", nullptr, a);
	ASSERT_NE(sub, nullptr);
	EXPECT_TRUE(fake_sysfs_exists("dup/sub"));
	EXPECT_EQ(sub->kobj.kset, nullptr);
	kset_unregister(sub);
	EXPECT_FALSE(fake_sysfs_exists("dup/sub"));
	EXPECT_EQ(atomic_read(&a->kref.refcount), 1);
	kobject_put(a);
	EXPECT_FALSE(fake_sysfs_exists("dup"));
}

TEST_F(Kobject, FindObjTakesAReferenceOnTheFirstMatch)
{
	kobject *p = new_obj();
	ASSERT_EQ(kobject_init_and_add(p, &test_ktype, nullptr, "p"), 0);
	kobject *one = new_obj(), *two = new_obj();
	one->kset = two->kset = set;
	ASSERT_EQ(kobject_init_and_add(one, &test_ktype, nullptr, "same"), 0);
	ASSERT_EQ(kobject_init_and_add(two, &test_ktype, p, "same"), 0);
	kobject *found = kset_find_obj(set, "same");
	EXPECT_EQ(found, one);
	EXPECT_EQ(atomic_read(&one->kref.refcount), 2);
	EXPECT_EQ(kset_find_obj(set, "none"), nullptr);
	kobject_put(found);
	kobject_put(two);
	kobject_put(one);
	kobject_put(p);
}

TEST_F(Kobject, NamespaceRegistryTakesOnlyTheNetworkTypeOnce)
{
	kobj_ns_type_operations none = {.type = KOBJ_NS_TYPE_NONE};
	kobj_ns_type_operations two = {.type = KOBJ_NS_TYPES};
	static int tag;
	kobj_ns_type_operations net = {.type = KOBJ_NS_TYPE_NET, .current_ns = [] { return (const void *)&tag; }};
	EXPECT_EQ(kobj_ns_type_register(&none), -EINVAL);
	EXPECT_EQ(kobj_ns_type_register(&two), -EINVAL);
	EXPECT_FALSE(kobj_ns_type_registered(KOBJ_NS_TYPE_NET));
	EXPECT_EQ(kobj_ns_current(KOBJ_NS_TYPE_NET), nullptr);
	EXPECT_EQ(kobj_ns_type_register(&net), 0);
	EXPECT_EQ(kobj_ns_type_register(&net), -EBUSY);
	EXPECT_TRUE(kobj_ns_type_registered(KOBJ_NS_TYPE_NET));
	EXPECT_EQ(kobj_ns_current(KOBJ_NS_TYPE_NET), &tag);
}

TEST(KobjectAction, TextIsOneOfTheSixNames)
{
	struct {
		const char *text;
		size_t len;
		int result;
		kobject_action action;
	} cases[] = {
		{"change\n", 7, 0, KOBJ_CHANGE}, {"add", 3, 0, KOBJ_ADD},	  {"offline", 8, 0, KOBJ_OFFLINE},
		{"chan", 4, -EINVAL, KOBJ_ADD},	 {"addx", 4, -EINVAL, KOBJ_ADD}, {"\n", 1, -EINVAL, KOBJ_ADD},
		{"", 0, -EINVAL, KOBJ_ADD},
		// A NUL inside the text is not its end.
		{"add\0\0", 5, -EINVAL, KOBJ_ADD}, {"move\0x", 6, -EINVAL, KOBJ_ADD}, {"add\0", 4, 0, KOBJ_ADD},
	};
	for (auto &c : cases) {
		kobject_action a = KOBJ_ADD;
		EXPECT_EQ(kobject_action_type(c.text, c.len, &a), c.result) << c.text;
		if (!c.result) {
			EXPECT_EQ(a, c.action) << c.text;
		}
	}
}

class Uevent : public Kobject {
protected:
	void SetUp() override
	{
		Kobject::SetUp();
		obj = new_obj();
		obj->kset = set;
		ASSERT_EQ(kobject_init_and_add(obj, &test_ktype, nullptr, "o"), 0);
		fake_helper_calls.clear();
	}
	void TearDown() override
	{
		kobject_put(obj);
		Kobject::TearDown();
	}
	kobject *obj;
};

TEST_F(Uevent, HelperSeesTheEventWithHomeAndPath)
{
	u64 before = uevent_seqnum;
	ASSERT_EQ(kobject_uevent(obj, KOBJ_ADD), 0);
	ASSERT_EQ(fake_helper_calls.size(), 1u);
	const auto &c = fake_helper_calls[0];
	EXPECT_EQ(c.argv, (std::vector<std::string>{"/sbin/hotplug", "k"}));
	EXPECT_EQ(c.envp, (std::vector<std::string>{"ACTION=add", "DEVPATH=/k/o", "SUBSYSTEM=k",
						    "SEQNUM=" + std::to_string(before + 1), "HOME=/",
						    "PATH=/sbin:/bin:/usr/sbin:/usr/bin"}));
	EXPECT_TRUE(obj->state_add_uevent_sent);

	// Without a helper nothing is started, and no listener is no error.
	uevent_helper[0] = '\0';
	EXPECT_EQ(kobject_uevent(obj, KOBJ_CHANGE), 0);
	EXPECT_EQ(fake_helper_calls.size(), 1u);
	EXPECT_EQ(uevent_seqnum, before + 2);
	obj->uevent_suppress = 1;
	EXPECT_EQ(kobject_uevent(obj, KOBJ_CHANGE), 0);
	EXPECT_EQ(uevent_seqnum, before + 2);
}

TEST_F(Uevent, EnvironmentLimitsAbandonTheEvent)
{
	// ACTION, DEVPATH, SUBSYSTEM, then the kset's, SEQNUM, HOME, PATH:
	// 26 of the kset's fit in 32 slots, 27 do not.
	extra_vars = 26;
	EXPECT_EQ(kobject_uevent(obj, KOBJ_CHANGE), 0);
	EXPECT_EQ(fake_helper_calls.size(), 1u);
	EXPECT_EQ(fake_helper_calls[0].envp.size(), 32u);
	extra_vars = 27;
	EXPECT_EQ(kobject_uevent(obj, KOBJ_CHANGE), -ENOMEM);
	EXPECT_NE(host_log_take().find("add_uevent_var: too many keys"), std::string::npos);
	EXPECT_EQ(fake_helper_calls.size(), 1u);

	// Bytes: everything together must fit 2048 with the terminators.
	uevent_helper[0] = '\0';
	size_t fixed = sizeof("ACTION=change") + sizeof("DEVPATH=/k/o") + sizeof("SUBSYSTEM=k");
	size_t seq = std::string("SEQNUM=" + std::to_string(uevent_seqnum + 1)).size() + 1;
	extra_vars = 1;
	extra_len = 2048 - fixed - seq - sizeof("V0=");
	EXPECT_EQ(kobject_uevent(obj, KOBJ_CHANGE), 0);
	extra_len++;
	EXPECT_EQ(kobject_uevent(obj, KOBJ_CHANGE), -ENOMEM);
	EXPECT_NE(host_log_take().find("add_uevent_var: buffer size too small"), std::string::npos);
}

// The kset decides: its filter and name can silence an event, its name is
// the subsystem, and its callback's error ends the event unsent. Objects
// without a kset of their own use the nearest ancestor's.
TEST_F(Uevent, TheKsetFiltersNamesAndMayRefuse)
{
	u64 before = uevent_seqnum;
	filter_pass = 0;
	EXPECT_EQ(kobject_uevent(obj, KOBJ_ADD), 0);
	filter_pass = 1;
	no_subsystem = true;
	EXPECT_EQ(kobject_uevent(obj, KOBJ_ADD), 0);
	no_subsystem = false;
	EXPECT_TRUE(fake_helper_calls.empty());
	EXPECT_EQ(uevent_seqnum, before);
	EXPECT_FALSE(obj->state_add_uevent_sent);

	uevent_result = -EIO;
	EXPECT_EQ(kobject_uevent(obj, KOBJ_ADD), -EIO);
	EXPECT_TRUE(fake_helper_calls.empty());
	EXPECT_EQ(uevent_seqnum, before);
	EXPECT_FALSE(obj->state_add_uevent_sent);
	uevent_result = 0;

	subsystem_name = "sub";
	kobject *child = new_obj();
	ASSERT_EQ(kobject_init_and_add(child, &test_ktype, obj, "c"), 0);
	ASSERT_EQ(kobject_uevent(child, KOBJ_REMOVE), 0);
	ASSERT_EQ(fake_helper_calls.size(), 1u);
	EXPECT_EQ(fake_helper_calls[0].argv, (std::vector<std::string>{"/sbin/hotplug", "sub"}));
	const auto &env = fake_helper_calls[0].envp;
	ASSERT_GE(env.size(), 3u);
	EXPECT_EQ(env[0], "ACTION=remove");
	EXPECT_EQ(env[1], "DEVPATH=/k/o/c");
	EXPECT_EQ(env[2], "SUBSYSTEM=sub");
	EXPECT_TRUE(child->state_remove_uevent_sent);
	kobject_put(child);
}

TEST_F(Uevent, ObjectsOutsideAnyKsetCannotSendEvents)
{
	kobject *lone = new_obj();
	ASSERT_EQ(kobject_init_and_add(lone, &test_ktype, nullptr, "lone"), 0);
	EXPECT_EQ(kobject_uevent(lone, KOBJ_ADD), -EINVAL);
	kobject_put(lone);
}

} // namespace
