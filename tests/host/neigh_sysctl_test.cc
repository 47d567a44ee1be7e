// The sysctl directory of a neighbour parameter set: its path, which
// files a device's directory has beside the default one, what each file
// is bound to, and a caller's own handler on the timing files.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "net/neighbour.h"
#include "net/net_namespace.h"
#include "vorix/netdevice.h"
#include "vorix/sysctl.h"

namespace {
// What the last registration passed in. The fake register function below overwrites all three, so
// a test must check one directory before it registers the next.
std::vector<std::string> path;
std::vector<int> numbers;
// Points at the caller's own table rather than a copy, so the tests read it only between
// registering and unregistering.
sysctl_table *registered;
sysctl_table_header fake_header;
}

extern "C" {
struct net init_net;
// Stands in for the sysctl core: it splits the path into names and numbers, stopping at the entry
// whose name is null, and keeps the table for inspection. The header it returns is never null, so
// the caller sees a successful registration.
sysctl_table_header *register_net_sysctl_table(struct net *, const sysctl_path *p, sysctl_table *table)
{
	path.clear();
	numbers.clear();
	for (; p->name; p++) {
		path.push_back(p->name);
		numbers.push_back(p->number);
	}
	registered = table;
	return &fake_header;
}
void unregister_net_sysctl_table(sysctl_table_header *) {}
// The handlers do no work. The tests compare the addresses of these proc functions to see which
// one a file was given.
int proc_dointvec(sysctl_table *, int, void *, size_t *, loff_t *) { return 0; }
int proc_dointvec_jiffies(sysctl_table *, int, void *, size_t *, loff_t *) { return 0; }
int proc_dointvec_userhz_jiffies(sysctl_table *, int, void *, size_t *, loff_t *) { return 0; }
int proc_dointvec_ms_jiffies(sysctl_table *, int, void *, size_t *, loff_t *) { return 0; }
int sysctl_jiffies(sysctl_table *, void *, size_t *, void *, size_t) { return 0; }
int sysctl_ms_jiffies(sysctl_table *, void *, size_t *, void *, size_t) { return 0; }
}

namespace {

int my_handler(sysctl_table *, int, void *, size_t *, loff_t *) { return 0; }

// Lists the file names in table order up to the entry with a null name, so comparing the result
// checks order as well as content.
std::vector<std::string> names(const sysctl_table *t)
{
	std::vector<std::string> v;
	for (; t->name; t++)
		v.push_back(t->name);
	return v;
}

// Searches the most recently registered table and gives null when no file has that name.
const sysctl_table *find(const char *name)
{
	for (sysctl_table *t = registered; t->name; t++)
		if (!strcmp(t->name, name))
			return t;
	return nullptr;
}

TEST(NeighSysctl, DefaultAndDeviceDirectories)
{
	neigh_table tbl{};
	tbl.parms.tbl = &tbl;
	tbl.parms.net = &init_net;
	// With no device, the last path component is "default".
	ASSERT_EQ(neigh_sysctl_register(nullptr, &tbl.parms, 5, 0, "ipv4", nullptr, nullptr), 0);
	EXPECT_EQ(path, (std::vector<std::string>{"net", "ipv4", "neigh", "default"}));
	std::vector<std::string> common = {"mcast_solicit", "ucast_solicit", "app_solicit", "retrans_time",
					   "base_reachable_time", "delay_first_probe_time", "gc_stale_time",
					   "unres_qlen", "proxy_qlen", "anycast_delay", "proxy_delay", "locktime",
					   "retrans_time_ms", "base_reachable_time_ms"};
	// The default directory has the 14 common files followed by the four gc files, 18 in all.
	std::vector<std::string> all = common;
	for (const char *n : {"gc_interval", "gc_thresh1", "gc_thresh2", "gc_thresh3"})
		all.push_back(n);
	EXPECT_EQ(names(registered), all);
	// retrans_time and retrans_time_ms are bound to the same field and differ only in the handler
	// that converts the units.
	struct {
		const char *file;
		void *data;
		proc_handler *handler;
	} bound[] = {
		{"mcast_solicit", &tbl.parms.mcast_probes, proc_dointvec},
		{"retrans_time", &tbl.parms.retrans_time, proc_dointvec_userhz_jiffies},
		{"retrans_time_ms", &tbl.parms.retrans_time, proc_dointvec_ms_jiffies},
		{"base_reachable_time", &tbl.parms.base_reachable_time, proc_dointvec_jiffies},
		{"unres_qlen", &tbl.parms.queue_len, proc_dointvec},
		{"gc_thresh3", &tbl.gc_thresh3, proc_dointvec},
		{"gc_interval", &tbl.gc_interval, proc_dointvec_jiffies},
	};
	for (auto &b : bound) {
		const sysctl_table *t = find(b.file);
		// Stops the test here, since the checks below dereference the entry.
		ASSERT_NE(t, nullptr) << b.file;
		EXPECT_EQ(t->data, b.data) << b.file;
		EXPECT_EQ(t->handler, b.handler) << b.file;
		EXPECT_EQ(t->mode, 0644) << b.file;
	}
	neigh_sysctl_unregister(&tbl.parms);
	EXPECT_EQ(tbl.parms.sysctl_table, nullptr);

	net_device dev{};
	strcpy(dev.name, "eth3");
	// Copied after the unregister above, so the device's set starts with a null sysctl_table while
	// keeping the table and namespace pointers.
	neigh_parms p = tbl.parms;
	ASSERT_EQ(neigh_sysctl_register(&dev, &p, 5, 7, "ipv4", my_handler, nullptr), 0);
	EXPECT_EQ(path, (std::vector<std::string>{"net", "ipv4", "neigh", "eth3"}));
	// A device's directory lacks the four gc files, whose data, where checked above, lies in the
	// table and not in the parameter set.
	EXPECT_EQ(names(registered), common);
	struct {
		const char *file;
		bool own;
	} handlers[] = {{"retrans_time", true},    {"base_reachable_time", true}, {"retrans_time_ms", true},
			{"base_reachable_time_ms", true}, {"gc_stale_time", false}, {"locktime", false}};
	// The caller's handler takes over the two timing files and their millisecond forms, with the
	// device in extra1; gc_stale_time and locktime keep their own handlers.
	for (auto &h : handlers) {
		const sysctl_table *t = find(h.file);
		EXPECT_EQ(t->handler == my_handler, h.own) << h.file;
		if (h.own) {
			EXPECT_EQ(t->extra1, &dev) << h.file;
			EXPECT_EQ(t->number, 0) << h.file;  // a handler alone: no binary number
		}
	}
	neigh_sysctl_unregister(&p);
}

// The numbered system call finds a device's directory by the device's
// index, as it does the device's conf directory; callers give every device
// the same protocol and neigh numbers, so these alone would make all device
// directories one number.
TEST(NeighSysctl, DeviceDirectoriesNumberedByIndex)
{
	neigh_table tbl{};
	tbl.parms.tbl = &tbl;
	tbl.parms.net = &init_net;
	net_device a{}, b{};
	strcpy(a.name, "eth0");
	a.ifindex = 2;
	strcpy(b.name, "eth1");
	b.ifindex = 3;
	// Each device needs its own set, because both directories stay registered until the end of the
	// test.
	neigh_parms pa = tbl.parms, pb = tbl.parms;
	ASSERT_EQ(neigh_sysctl_register(&a, &pa, 5, 17, "ipv4", nullptr, nullptr), 0);
	// One number per path component: 5 and 17 are the arguments passed in, and the final 2 is
	// eth0's ifindex.
	EXPECT_EQ(numbers, (std::vector<int>{3, 5, 17, 2}));
	ASSERT_EQ(neigh_sysctl_register(&b, &pb, 5, 17, "ipv4", nullptr, nullptr), 0);
	// Only the last number differs from eth0's; this final 3 is eth1's ifindex, unrelated to the
	// leading 3 that belongs to "net".
	EXPECT_EQ(numbers, (std::vector<int>{3, 5, 17, 3}));
	neigh_sysctl_unregister(&pa);
	neigh_sysctl_unregister(&pb);
}

} // namespace
