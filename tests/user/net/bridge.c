// Bridge configuration from user space: the legacy socket and device
// ioctls with their refusals, the information records, the sysfs files
// of a bridge and of a port, and the bridge family's link messages.
// Without arguments (as the first program) it checks what needs no port;
// "bridge-conf PORT COST" checks the rest with PORT, an Ethernet interface
// whose peer is up and whose default path cost is the digit COST. Numbers and layouts come from the kernel's headers.
#include "vorix/ethtool.h"
#include "vorix/if_bridge.h"
#include "vorix/netlink_abi.h"
#include "vorix/rtnetlink_abi.h"
#include "vorix/socket_abi.h"
#include "vorix/veth.h"
#include "vt.h"

#include <string.h>

#define EPERM 1
#define ENXIO 6
#define ENODEV 19
#define EBUSY 16
#define EEXIST 17
#define EINVAL 22
#define ERANGE 34
#define ELOOP 40
#define ENETDOWN 100
#define O_RDONLY 0
#define O_WRONLY 1

// The argument of the interface ioctls: a 16-byte name, then a 24-byte union whose valid member
// depends on the command. pad gives the union its size and serves as raw bytes for addresses and
// for the new name in a rename.
struct ifreq_abi {
	char name[16];
	union {
		int ifindex;
		short flags;
		void *data;
		char pad[24];
	};
};

// The one socket all ioctls here go through. main opens it before the first test, and the child in
// test_namespace_exit puts one of its new namespace in its own copy.
static long sk;
// main sets this to PORT before the tests that use it.
static const char *port = "liin";
// What the port's link-settings query makes its default path cost.
static unsigned port_cost = 100;
// path is the buffer brport filled last; test_sysfs reuses it to build another path.
static char paths[24][128], *path = paths[0];

// The path of a file in the port's brport directory (in one of a ring of
// buffers, so that a table can hold several).
static const char *brport(const char *file)
{
	// The 25th call overwrites the first result, so no table may hold more than 24 of them; the
	// one in test_sysfs holds six.
	static unsigned next;
	path = paths[next++ % 24];
	strcpy(path, "/sys/class/net/");
	strcat(path, port);
	strcat(path, "/brport/");
	strcat(path, file);
	return path;
}

// The result is passed on as it is, so callers compare it with negative error numbers.
static long ioc(unsigned cmd, void *arg) { return vt_syscall3(__NR_ioctl, sk, cmd, arg); }

static long bridge_cmd(unsigned cmd, const char *name)
{
	// The argument is a bare 16-byte name. The cleared buffer and the limit of 15 keep it
	// terminated, however long the name given.
	char buf[16] = {0};
	strncpy(buf, name, 15);
	return ioc(cmd, buf);
}

static int ifindex(const char *name)
{
	struct ifreq_abi r;
	memset(&r, 0, sizeof(r));
	strncpy(r.name, name, 15);
	// Any failure becomes -1, so the tests read a negative result as "no such device".
	return ioc(0x8933, &r) ? -1 : r.ifindex;
}

static long port_cmd(const char *br, unsigned cmd, int index)
{
	struct ifreq_abi r;
	memset(&r, 0, sizeof(r));
	strncpy(r.name, br, 15);
	// The name is the bridge's and the index is the port's, for adding and for removing alike.
	r.ifindex = index;
	return ioc(cmd, &r);
}

// The old-style device ioctl: a0 is the command, a1 to a3 are its arguments, and the request
// carries a pointer to all four words. The array need only last for the call.
static long brctl(const char *br, unsigned long a0, unsigned long a1, unsigned long a2, unsigned long a3)
{
	unsigned long args[4] = {a0, a1, a2, a3};
	struct ifreq_abi r;
	memset(&r, 0, sizeof(r));
	strncpy(r.name, br, 15);
	r.data = args;
	return ioc(SIOCDEVPRIVATE, &r);
}

static int get_flags(const char *name)
{
	struct ifreq_abi r;
	memset(&r, 0, sizeof(r));
	strncpy(r.name, name, 15);
	// Going through unsigned short keeps a set bit 15 from making the flags negative, which would
	// look like the -1 of a failure.
	return ioc(0x8913, &r) ? -1 : (unsigned short)r.flags;
}

static long set_flags(const char *name, int up)
{
	struct ifreq_abi r;
	memset(&r, 0, sizeof(r));
	strncpy(r.name, name, 15);
	long err = ioc(0x8913, &r);
	if (!err) {
		// Only bit 0, the up flag, changes; the other flags go back as they were read. When the
		// read fails nothing is written.
		r.flags = up ? (short)(r.flags | 1) : (short)(r.flags & ~1);
		err = ioc(0x8914, &r);
	}
	return err;
}

static long sysfs_read(const char *path, char *buf, unsigned long n)
{
	long len = vt_read_file(path, buf, n);
	// One trailing newline is cut, but the length returned still counts it: "1\n" gives 2 and
	// leaves "1". The length test keeps an empty or failed read from touching the byte before buf.
	if (len > 0 && buf[len - 1] == '\n')
		buf[len - 1] = 0;
	return len;
}

static int sysfs_is(const char *path, const char *want)
{
	char buf[128];
	if (sysfs_read(path, buf, sizeof(buf)) < 0)
		return 0;
	if (strcmp(buf, want)) {
		// VT_CHECK sees only 0 or 1, so the text found is printed here. An unreadable file gives 0
		// without this line.
		vt_printf("vt: %s reads '%s', want '%s'\n", path, buf, want);
		return 0;
	}
	return 1;
}

static void mac_of(const char *dev, unsigned char *mac)
{
	struct ifreq_abi r;
	memset(&r, 0, sizeof(r));
	strncpy(r.name, dev, 15);
	ioc(0x8927, &r);
	// The address follows a two-byte type at the start of the union.
	memcpy(mac, r.pad + 2, 6);
}

// Leaves br0 in place for the tests that follow; brx0 is made and deleted here. The counts assume
// that no bridge exists at the start.
static void test_bridges(void)
{
	// The old-style socket ioctl takes three words, the command first; here the version is the
	// return value itself.
	unsigned long ver[3] = {BRCTL_GET_VERSION, 0, 0};
	vt_expect_ret("br.version", ioc(SIOCGIFBR, ver), BRCTL_VERSION);
	vt_expect_ret("br.add", bridge_cmd(SIOCBRADDBR, "br0"), 0);
	vt_expect_ret("br.add-again", bridge_cmd(SIOCBRADDBR, "br0"), -EEXIST);
	// The kernel puts the first free number in place of %d, which is 0 as no other brx device
	// exists.
	vt_expect_ret("br.add-template", bridge_cmd(SIOCBRADDBR, "brx%d"), 0);
	VT_CHECK("br.template-named", ifindex("brx0") > 0);
	int list[8] = {0};
	unsigned long get[3] = {BRCTL_GET_BRIDGES, (unsigned long)list, 8};
	vt_expect_ret("br.list", ioc(SIOCGIFBR, get), 2);
	// This holds the list to the order of creation as well as to its contents.
	VT_CHECK("br.list-indexes", list[0] == ifindex("br0") && list[1] == ifindex("brx0"));
	// The count itself is refused. list has room for 8 only, so the refusal must come before the
	// kernel fills anything in.
	unsigned long big[3] = {BRCTL_GET_BRIDGES, (unsigned long)list, 2048};
	vt_expect_ret("br.list-too-many", ioc(SIOCGIFBR, big), -12);
	vt_expect_ret("br.del-missing", bridge_cmd(SIOCBRDELBR, "nosuch"), -ENXIO);
	vt_expect_ret("br.del-not-bridge", bridge_cmd(SIOCBRDELBR, "lo"), -EPERM);
	// The zeros pad the literal so that reading a full 16-byte name stays inside it.
	unsigned long legacy[3] = {BRCTL_DEL_BRIDGE, (unsigned long)"brx0\0\0\0\0\0\0\0\0\0\0\0\0", 0};
	vt_expect_ret("br.legacy-del", ioc(SIOCSIFBR, legacy), 0);
	VT_CHECK("br.legacy-deleted", ifindex("brx0") < 0);
	unsigned long bogus[3] = {99, 0, 0};
	vt_expect_ret("br.legacy-unknown", ioc(SIOCGIFBR, bogus), -95);
}

static void test_refusals(void)
{
	// br1 stays too: the port tests use it as the bridge the port does not belong to, and it is
	// deleted at the end of either run.
	vt_expect_ret("port.second-bridge", bridge_cmd(SIOCBRADDBR, "br1"), 0);
	// Refusals: loopback, a bridge (its own or another), no such index.
	static const struct {
		const char *name, *br, *dev;
		long want;
	} refused[] = {
		{"port.loopback", "br0", "lo", -EINVAL},
		{"port.itself", "br0", "br0", -ELOOP},
		{"port.other-bridge", "br0", "br1", -ELOOP},
		{"port.bridge-loop", "br1", "br0", -ELOOP},
	};
	// The table is static and holds names; they become indexes here, when br1 exists.
	for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); i++)
		vt_expect_ret(refused[i].name, port_cmd(refused[i].br, SIOCBRADDIF, ifindex(refused[i].dev)),
			      refused[i].want);
	vt_expect_ret("port.no-index", port_cmd("br0", SIOCBRADDIF, 9999), -EINVAL);
	// The internal device has no address: its local entry is refused and
	// the addition undone.
	vt_expect_ret("port.zero-address", port_cmd("br0", SIOCBRADDIF, ifindex("liin")), -EINVAL);
	// Two traces would show a half-done addition: a readable port state file and flag bit 0x100
	// left set. A failed get_flags gives -1, which has that bit set, so it fails the check too.
	VT_CHECK("port.zero-address-undone", vt_read_file("/sys/class/net/liin/brport/state", (char[8]){0}, 8) < 0 &&
						     !(get_flags("liin") & 0x100));
	// The second try must fail in the same way; a port left behind by the first would answer
	// -EBUSY, as in test_ports.
	vt_expect_ret("port.zero-address-again", port_cmd("br0", SIOCBRADDIF, ifindex("liin")), -EINVAL);
}

// Adds the port to br0, as port 1, and leaves it there. The priority, delays and ages set here are
// what test_sysfs reads first.
static void test_ports(void)
{
	// Despite its name, this is the index of whatever interface PORT names.
	int liin = ifindex(port);
	vt_expect_ret("port.add", port_cmd("br0", SIOCBRADDIF, liin), 0);
	vt_expect_ret("port.add-twice", port_cmd("br0", SIOCBRADDIF, liin), -EBUSY);
	vt_expect_ret("port.in-other-bridge", port_cmd("br1", SIOCBRADDIF, liin), -EBUSY);
	vt_expect_ret("port.del-not-member", port_cmd("br1", SIOCBRDELIF, liin), -EINVAL);

	int ports[256];
	// The fill shows that the kernel writes the empty slots too: slots 0 and 2 must come back as
	// 0, not 0x55555555.
	memset(ports, 0x55, sizeof(ports));
	// A count of 0 asks for the default of 256 slots, which is exactly what ports holds.
	vt_expect_ret("port.list", brctl("br0", BRCTL_GET_PORT_LIST, (unsigned long)ports, 0, 0), 256);
	// The slot is the port number. Numbers start at 1, so slot 0 stays empty.
	VT_CHECK("port.list-slot1", ports[0] == 0 && ports[1] == liin && ports[2] == 0);
	vt_expect_ret("port.list-negative", brctl("br0", BRCTL_GET_PORT_LIST, (unsigned long)ports, -1UL, 0),
		      -EINVAL);

	unsigned char mac[6];
	mac_of(port, mac);
	struct __bridge_info bi;
	// Filled with ones, so that every field checked for 0 must have been written by the kernel.
	memset(&bi, 0xff, sizeof(bi));
	vt_expect_ret("info.bridge", brctl("br0", BRCTL_GET_BRIDGE_INFO, (unsigned long)&bi, 0, 0), 0);
	unsigned char id[8];
	memcpy(id, &bi.bridge_id, 8);
	// The identifier is the priority in two big-endian bytes, 0x8000 by default, then the six
	// address bytes. With one port the address is that port's.
	VT_CHECK("info.bridge-id", id[0] == 0x80 && id[1] == 0 && !memcmp(id + 2, mac, 6));
	VT_CHECK("info.root-is-self", bi.designated_root == bi.bridge_id);
	// Times are in hundredths of a second: 1500 is 15 seconds and 30000 is 300. The bridge_ fields
	// are the bridge's own settings, the others the values in use.
	VT_CHECK("info.times", bi.forward_delay == 1500 && bi.hello_time == 200 && bi.max_age == 2000 &&
				       bi.bridge_forward_delay == 1500 && bi.ageing_time == 30000 && bi.gc_interval == 0);
	VT_CHECK("info.stp-off", bi.stp_enabled == 0 && bi.root_port == 0 && bi.root_path_cost == 0);

	struct __port_info pi;
	memset(&pi, 0xff, sizeof(pi));
	vt_expect_ret("info.port", brctl("br0", BRCTL_GET_PORT_INFO, 1, (unsigned long)&pi, 0), 0);
	// A port identifier is the priority shifted left by 10, or'ed with the port number: the
	// default 32 gives 0x8000, and port 1 makes it 0x8001.
	VT_CHECK("info.port-fields", pi.port_id == 0x8001 && pi.designated_port == 0x8001 && pi.path_cost == port_cost &&
					     pi.state == BR_STATE_DISABLED && pi.unused1 == 0);
	vt_expect_ret("info.no-port", brctl("br0", BRCTL_GET_PORT_INFO, 2, (unsigned long)&pi, 0), -EINVAL);

	// The rows run in order on br0, and the checks below read the results back. For the port
	// commands a1 is the port number and a2 the value; for the bridge commands a1 is the value.
	static const struct {
		const char *name;
		unsigned long cmd, a1, a2;
		long want;
	} sets[] = {
		{"set.hello-half-second", BRCTL_SET_BRIDGE_HELLO_TIME, 50, 0, -EINVAL},
		{"set.hello", BRCTL_SET_BRIDGE_HELLO_TIME, 300, 0, 0},
		{"set.port-priority-range", BRCTL_SET_PORT_PRIORITY, 1, 64, -ERANGE},
		{"set.port-priority-no-port", BRCTL_SET_PORT_PRIORITY, 7, 3, -EINVAL},
		{"set.port-priority", BRCTL_SET_PORT_PRIORITY, 1, 3, 0},
		{"set.path-cost", BRCTL_SET_PATH_COST, 1, 42, 0},
		{"set.path-cost-no-port", BRCTL_SET_PATH_COST, 9, 42, -EINVAL},
		{"set.gc-interval", BRCTL_SET_GC_INTERVAL, 1, 0, -95},
		{"set.priority", BRCTL_SET_BRIDGE_PRIORITY, 0x1234, 0, 0},
		{"set.forward-delay", BRCTL_SET_BRIDGE_FORWARD_DELAY, 1000, 0, 0},
		{"set.max-age", BRCTL_SET_BRIDGE_MAX_AGE, 1500, 0, 0},
	};
	for (unsigned i = 0; i < sizeof(sets) / sizeof(sets[0]); i++)
		vt_expect_ret(sets[i].name, brctl("br0", sets[i].cmd, sets[i].a1, sets[i].a2, 0), sets[i].want);
	vt_expect_ret("info.port-again", brctl("br0", BRCTL_GET_PORT_INFO, 1, (unsigned long)&pi, 0), 0);
	// Priority 3 on port 1 gives 0xc00 | 1 = 0xc01. The refused 64 would not fit the six bits
	// above the port number.
	VT_CHECK("info.port-set", pi.port_id == ((3 << 10) | 1) && pi.path_cost == 42);
	brctl("br0", BRCTL_GET_BRIDGE_INFO, (unsigned long)&bi, 0, 0);
	memcpy(id, &bi.bridge_id, 8);
	// Priority 0x1234 shows as the bytes 0x12, 0x34. The refused hello time of 50 has left no
	// trace.
	VT_CHECK("info.hello-set", bi.hello_time == 300 && bi.bridge_hello_time == 300 && id[0] == 0x12 && id[1] == 0x34);
	// The root's own values are also the ones in use.
	VT_CHECK("info.times-set", bi.forward_delay == 1000 && bi.bridge_forward_delay == 1000 && bi.max_age == 1500 &&
					   bi.bridge_max_age == 1500);

	struct __fdb_entry fe[4];
	memset(fe, 0x55, sizeof(fe));
	// Room for four entries, skipping none; the only one is the port's own address, entered as
	// local when the port was added.
	vt_expect_ret("fdb.local", brctl("br0", BRCTL_GET_FDB_ENTRIES, (unsigned long)fe, 4, 0), 1);
	VT_CHECK("fdb.local-entry", !memcmp(fe[0].mac_addr, mac, 6) && fe[0].port_no == 1 && fe[0].is_local == 1 &&
					    fe[0].ageing_timer_value == 0 && fe[0].port_hi == 0);
	// Skipping five entries of one is an empty answer, not an error.
	vt_expect_ret("fdb.skip-past-end", brctl("br0", BRCTL_GET_FDB_ENTRIES, (unsigned long)fe, 4, 5), 0);

	// The bridge's MAC follows its lowest port.
	VT_CHECK("port.bridge-mac", ({
			 unsigned char bm[6];
			 mac_of("br0", bm);
			 !memcmp(bm, mac, 6);
		 }));
}

static void test_unprivileged(void)
{
	// The privileges are dropped in a child, as the parent needs its own for the tests that
	// follow.
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		// The child inherits the count of failures so far; only a change to it makes the exit
		// status nonzero.
		int failed_before = vt_failed;
		vt_expect_ret("unpriv.setuid", vt_syscall1(__NR_setuid, 1000), 0);
		vt_expect_ret("unpriv.addbr", bridge_cmd(SIOCBRADDBR, "br9"), -EPERM);
		vt_expect_ret("unpriv.delbr", bridge_cmd(SIOCBRDELBR, "br1"), -EPERM);
		unsigned long legacy[3] = {BRCTL_ADD_BRIDGE, (unsigned long)"br9\0\0\0\0\0\0\0\0\0\0\0\0\0", 0};
		vt_expect_ret("unpriv.legacy-add", ioc(SIOCSIFBR, legacy), -EPERM);
		// Root gets -EINVAL for adding loopback, so -EPERM here shows that the privilege is
		// checked before the device.
		vt_expect_ret("unpriv.addif", port_cmd("br1", SIOCBRADDIF, ifindex("lo")), -EPERM);
		vt_expect_ret("unpriv.delif", port_cmd("br0", SIOCBRDELIF, ifindex(port)), -EPERM);
		vt_expect_ret("unpriv.ageing", brctl("br0", BRCTL_SET_AGEING_TIME, 100, 0, 0), -EPERM);
		vt_expect_ret("unpriv.stp", brctl("br0", BRCTL_SET_BRIDGE_STP_STATE, 1, 0, 0), -EPERM);
		struct __bridge_info bi;
		// Reading the record needs no privilege.
		vt_expect_ret("unpriv.info", brctl("br0", BRCTL_GET_BRIDGE_INFO, (unsigned long)&bi, 0, 0), 0);
		vt_syscall1(__NR_exit, vt_failed != failed_before);
	}
	// Starting from -1, a wait that fails also fails the check; 0 means a normal exit with status
	// 0.
	int status = -1;
	vt_syscall4(__NR_wait4, pid, (long)&status, 0, 0);
	VT_CHECK("unpriv.done", status == 0);
}

// Starts from what test_ports left on br0, so it must run after it and while the port is still a
// member.
static void test_sysfs(void)
{
	unsigned char mac[6];
	mac_of(port, mac);
	char id[64];
	const char *hex = "0123456789abcdef";
	// Builds the expected text: priority 0x1234, a dot, then two hex digits for each address byte.
	// The last byte fills positions 15 and 16, so the terminator goes to 17.
	strcpy(id, "1234.");
	for (int i = 0; i < 6; i++) {
		id[5 + 2 * i] = hex[mac[i] >> 4];
		id[6 + 2 * i] = hex[mac[i] & 15];
	}
	id[17] = 0;
	VT_CHECK("sysfs.bridge-id", sysfs_is("/sys/class/net/br0/bridge/bridge_id", id));
	// 4660 is 0x1234 in decimal.
	VT_CHECK("sysfs.priority", sysfs_is("/sys/class/net/br0/bridge/priority", "4660"));
	VT_CHECK("sysfs.forward-delay", sysfs_is("/sys/class/net/br0/bridge/forward_delay", "1000"));
	// Still the default, so the unprivileged attempt to set 100 had no effect.
	VT_CHECK("sysfs.ageing", sysfs_is("/sys/class/net/br0/bridge/ageing_time", "30000"));
	// The file prints each byte without a leading zero, while writes below use two digits.
	VT_CHECK("sysfs.group", sysfs_is("/sys/class/net/br0/bridge/group_addr", "1:80:c2:0:0:0"));
	// A successful write returns the length of its text, so want is that length or an error:
	// "0x64" gives 4, a whole group address 17. The table is not static because brport fills in
	// paths at run time.
	const struct {
		const char *name, *file, *text;
		long want;
	} writes[] = {
		{"sysfs.fd-letters", "/sys/class/net/br0/bridge/forward_delay", "abc", -EINVAL},
		{"sysfs.hello-half", "/sys/class/net/br0/bridge/hello_time", "50", -EINVAL},
		{"sysfs.hello-hex", "/sys/class/net/br0/bridge/hello_time", "0x64", 4},
		{"sysfs.group-02", "/sys/class/net/br0/bridge/group_addr", "01:80:c2:00:00:02", -EINVAL},
		{"sysfs.group-03", "/sys/class/net/br0/bridge/group_addr", "01:80:c2:00:00:03", -EINVAL},
		{"sysfs.group-10", "/sys/class/net/br0/bridge/group_addr", "01:80:c2:00:00:10", -EINVAL},
		{"sysfs.group-junk", "/sys/class/net/br0/bridge/group_addr", "01:80:c2", -EINVAL},
		{"sysfs.group-0e", "/sys/class/net/br0/bridge/group_addr", "01:80:c2:00:00:0e", 17},
		{"sysfs.ageing-set", "/sys/class/net/br0/bridge/ageing_time", "1000", 4},
		{"sysfs.fd-set", "/sys/class/net/br0/bridge/forward_delay", "800", 3},
		{"sysfs.max-age-set", "/sys/class/net/br0/bridge/max_age", "1900", 4},
		{"sysfs.port-prio-range", brport("priority"), "64", -ERANGE},
		{"sysfs.port-prio-letters", brport("priority"), "x", -EINVAL},
		{"sysfs.port-prio", brport("priority"), "5", 1},
		{"sysfs.port-cost", brport("path_cost"), "7", 1},
		{"sysfs.hairpin", brport("hairpin_mode"), "1", 1},
		{"sysfs.port-flush", brport("flush"), "1", 1},
		{"sysfs.flush", "/sys/class/net/br0/bridge/flush", "1", 1},
	};
	for (unsigned i = 0; i < sizeof(writes) / sizeof(writes[0]); i++)
		vt_expect_ret(writes[i].name, vt_write_file(writes[i].file, writes[i].text), writes[i].want);
	// The 0x64 written above, read back in decimal; the refused 50 did not get in.
	VT_CHECK("sysfs.hello-read", sysfs_is("/sys/class/net/br0/bridge/hello_time", "100"));
	VT_CHECK("sysfs.group-read", sysfs_is("/sys/class/net/br0/bridge/group_addr", "1:80:c2:0:0:e"));
	VT_CHECK("sysfs.ageing-read", sysfs_is("/sys/class/net/br0/bridge/ageing_time", "1000"));
	// On the root they set the bridge's own values too.
	struct __bridge_info bi;
	brctl("br0", BRCTL_GET_BRIDGE_INFO, (unsigned long)&bi, 0, 0);
	VT_CHECK("sysfs.times-set", bi.forward_delay == 800 && bi.bridge_forward_delay == 800 && bi.max_age == 1900 &&
					    bi.bridge_max_age == 1900);
	VT_CHECK("sysfs.port-prio-read", sysfs_is(brport("priority"), "5"));
	// Priority 5 on port 1: 5 << 10 is 0x1400, plus the number 1.
	VT_CHECK("sysfs.port-id", sysfs_is(brport("port_id"), "0x1401"));
	VT_CHECK("sysfs.port-no", sysfs_is(brport("port_no"), "0x1"));
	VT_CHECK("sysfs.port-cost-read", sysfs_is(brport("path_cost"), "7"));
	VT_CHECK("sysfs.hairpin-read", sysfs_is(brport("hairpin_mode"), "1"));
	// Disabled, as neither the bridge nor the port is up yet.
	VT_CHECK("sysfs.port-state", sysfs_is(brport("state"), "0"));
	// The same port seen through the bridge's brif directory. The path is built in the buffer
	// brport used last; the comma expression hands over the result of the final strcat.
	VT_CHECK("sysfs.brif-link", sysfs_is((strcpy(path, "/sys/class/net/br0/brif/"), strcat(path, port), strcat(path, "/port_no")), "0x1"));
	// Goes from the port through its bridge link to the bridge's own directory, so it must read
	// br0's priority.
	VT_CHECK("sysfs.brport-bridge", sysfs_is(brport("bridge/bridge/priority"), "4660"));
	// The local entry survives both flushes.
	long fd = vt_syscall2(__NR_open, "/sys/class/net/br0/brforward", O_RDONLY);
	unsigned char rec[64];
	// The file is a run of raw 16-byte records. One local entry makes one record: address, then
	// port number at byte 6 and the local mark at byte 7.
	vt_expect_ret("sysfs.brforward", vt_syscall4(__NR_pread64, fd, rec, sizeof(rec), 0), 16);
	VT_CHECK("sysfs.brforward-entry", !memcmp(rec, mac, 6) && rec[6] == 1 && rec[7] == 1);
	// An offset must fall on a record boundary: 8 is refused, while 16 is the end of the one
	// record and reads nothing.
	vt_expect_ret("sysfs.brforward-offset", vt_syscall4(__NR_pread64, fd, rec, sizeof(rec), 8), -EINVAL);
	vt_expect_ret("sysfs.brforward-past", vt_syscall4(__NR_pread64, fd, rec, sizeof(rec), 16), 0);
	vt_syscall1(__NR_close, fd);
}

// One family-7 set-link request for the port; the kernel's answer.
static long setlink_req(int index, int state, unsigned short alen);
// The usual request: five bytes are the four of the attribute header and one of state.
static long setlink(int index, int state) { return setlink_req(index, state, 5); }

// The same request with a state attribute of alen bytes (header
// included), or without one when alen is 0.
static long setlink_req(int index, int state, unsigned short alen)
{
	long fd = vt_syscall3(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
	// The attribute's length is written by hand, so a test can claim fewer bytes than the buffer
	// holds.
	struct {
		struct nlmsghdr h;
		struct ifinfomsg ifi;
		unsigned short alen, atype;
		unsigned char v[4];
	} req;
	memset(&req, 0, sizeof(req));
	req.h.nlmsg_len = sizeof(req);
	req.h.nlmsg_type = RTM_SETLINK;
	req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
	req.h.nlmsg_seq = 1;
	req.ifi.ifi_family = AF_BRIDGE;
	req.ifi.ifi_index = index;
	req.alen = alen;
	req.atype = IFLA_BR_PORT_STATE;
	req.v[0] = (unsigned char)state;
	// Ending the message before the attribute leaves it out. The send below still passes all of
	// req, but the kernel goes by the length in the header.
	if (!alen)
		req.h.nlmsg_len = sizeof(req.h) + sizeof(req.ifi);
	struct sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
	vt_syscall6(__NR_sendto, fd, (long)&req, sizeof(req), 0, (long)&to, sizeof(to));
	struct {
		struct nlmsghdr h;
		int error;
		char rest[64];
	} ans;
	long n = vt_syscall6(__NR_recvfrom, fd, (long)&ans, sizeof(ans), 0, 0, 0);
	vt_syscall1(__NR_close, fd);
	// An acknowledgement is an NLMSG_ERROR message with error 0. The 12345 is no error number, so
	// a lost or odd answer cannot pass for any expected result.
	if (n < (long)sizeof(struct nlmsghdr) + 4 || ans.h.nlmsg_type != NLMSG_ERROR)
		return 12345;
	return ans.error;
}

// The port state a family-7 dump reports for the interface, or -1.
static int dumped_state(int index)
{
	long fd = vt_syscall3(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
	struct {
		struct nlmsghdr h;
		struct rtgenmsg g;
	} req;
	memset(&req, 0, sizeof(req));
	req.h.nlmsg_len = sizeof(req);
	req.h.nlmsg_type = RTM_GETLINK;
	req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	req.g.rtgen_family = AF_BRIDGE;
	struct sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
	vt_syscall6(__NR_sendto, fd, (long)&req, sizeof(req), 0, (long)&to, sizeof(to));
	static unsigned char buf[8192];
	// -1 stays when the port is not in the dump or the dump is refused.
	int state = -1, done = 0;
	while (!done) {
		long n = vt_syscall6(__NR_recvfrom, fd, (long)buf, sizeof(buf), 0, 0, 0);
		if (n <= 0)
			break;
		// One read can carry several messages; each starts at the next multiple of four after the
		// one before it.
		for (long off = 0; off + (long)sizeof(struct nlmsghdr) <= n;) {
			struct nlmsghdr *h = (struct nlmsghdr *)(buf + off);
			if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
				done = 1;
				break;
			}
			struct ifinfomsg *ifi = (struct ifinfomsg *)(h + 1);
			if (ifi->ifi_family == AF_BRIDGE && ifi->ifi_index == index) {
				unsigned char *a = (unsigned char *)(ifi + 1);
				unsigned char *end = (unsigned char *)h + h->nlmsg_len;
				while (a + 4 <= end) {
					unsigned short len = *(unsigned short *)a, type = *(unsigned short *)(a + 2);
					// A length below the four-byte header would not move the walk forward, so the
					// rest is given up.
					if (len < 4)
						break;
					if (type == IFLA_BR_PORT_STATE)
						state = a[4];
					// The length excludes the padding: a state attribute of length 5 takes 8
					// bytes.
					a += (len + 3) & ~3;
				}
			}
			off += (h->nlmsg_len + 3) & ~3u;
		}
	}
	vt_syscall1(__NR_close, fd);
	return state;
}

static void nap(long ms)
{
	// Laid out as the kernel's timespec: 500 ms becomes 0 seconds and 500000000 ns.
	struct {
		long s, ns;
	} t = {ms / 1000, (ms % 1000) * 1000000};
	vt_syscall2(__NR_nanosleep, (long)&t, 0);
}

// Whether the port's file reads want within about two seconds (a carrier
// change reaches the bridge through the link watch, later).
static int brport_becomes(const char *file, const char *want)
{
	char buf[128];
	// 40 tries 50 ms apart. Each try takes a new brport buffer, so paths kept from earlier calls
	// are overwritten in a long wait.
	for (int i = 0; i < 40; i++) {
		if (sysfs_read(brport(file), buf, sizeof(buf)) > 0 && !strcmp(buf, want))
			return 1;
		nap(50);
	}
	// A last try through sysfs_is, which prints the value found when it is still wrong.
	return sysfs_is(brport(file), want);
}

// Takes the port and br0 up, through the spanning tree modes, and br0 down again, as test_teardown
// can only delete a bridge that is down.
static void test_stp_and_netlink(void)
{
	int liin = ifindex(port);
	vt_expect_ret("nl.port-down", setlink(liin, BR_STATE_FORWARDING), -ENETDOWN);
	// States run from 0 to 4, so 5 is the first one out of range.
	vt_expect_ret("nl.bad-state", setlink(liin, 5), -EINVAL);
	vt_expect_ret("nl.not-port", setlink(ifindex("lo"), 1), -EINVAL);
	vt_expect_ret("up.port", set_flags(port, 1), 0);
	// The carrier that came up with it sets the cost from the link speed
	// again, over the one set above.
	char cost[2] = {(char)('0' + port_cost), 0};
	VT_CHECK("carrier.path-cost", brport_becomes("path_cost", cost));
	vt_expect_ret("up.bridge", set_flags("br0", 1), 0);
	// A running bridge refuses deletion; "down.bridge" below clears the way for test_teardown.
	vt_expect_ret("br.del-up", bridge_cmd(SIOCBRDELBR, "br0"), -EBUSY);
	// No spanning tree: the port goes straight to learning, then forwarding.
	VT_CHECK("stp.off-learning", sysfs_is(brport("state"), "2"));
	// "/sbin/bridge-stp" is not here: enabling falls back to the kernel's.
	vt_expect_ret("stp.enable", vt_write_file("/sys/class/net/br0/bridge/stp_state", "1"), 1);
	VT_CHECK("stp.kernel", sysfs_is("/sys/class/net/br0/bridge/stp_state", "1"));
	// While the kernel runs the spanning tree, port states are its own to set; the same request
	// succeeds below once the tree is off.
	vt_expect_ret("nl.kernel-stp", setlink(liin, BR_STATE_BLOCKING), -EBUSY);
	vt_expect_ret("stp.disable", brctl("br0", BRCTL_SET_BRIDGE_STP_STATE, 0, 0, 0), 0);
	VT_CHECK("stp.off", sysfs_is("/sys/class/net/br0/bridge/stp_state", "0"));
	vt_expect_ret("nl.set", setlink(liin, BR_STATE_BLOCKING), 0);
	VT_CHECK("nl.state-file", sysfs_is(brport("state"), "4"));
	// The new state must show in three places: the port's file, the netlink dump and the old-style
	// port record.
	vt_expect_ret("nl.dump", dumped_state(liin), BR_STATE_BLOCKING);
	struct __port_info pi;
	VT_CHECK("nl.port-info", brctl("br0", BRCTL_GET_PORT_INFO, 1, (unsigned long)&pi, 0) == 0 &&
					 pi.state == BR_STATE_BLOCKING);
	vt_expect_ret("down.bridge", set_flags("br0", 0), 0);
	// Taking the bridge down disables its ports, though the port itself stays up.
	VT_CHECK("down.disabled", sysfs_is(brport("state"), "0"));
}

static void test_teardown(void)
{
	vt_expect_ret("del.port", port_cmd("br0", SIOCBRDELIF, ifindex(port)), 0);
	// Leaving the bridge takes the port's brport directory away.
	VT_CHECK("del.brport-gone", vt_read_file(brport("state"), (char[8]){0}, 8) < 0);
	vt_expect_ret("del.port-again", port_cmd("br0", SIOCBRDELIF, ifindex(port)), -EINVAL);
	vt_expect_ret("del.br0", bridge_cmd(SIOCBRDELBR, "br0"), 0);
	vt_expect_ret("del.br1", bridge_cmd(SIOCBRDELBR, "br1"), 0);
	VT_CHECK("del.gone", ifindex("br0") < 0 && vt_read_file("/sys/class/net/br0/bridge/priority", (char[8]){0}, 8) < 0);
	// Names come back: a new bridge with a port again, deleted with it.
	vt_expect_ret("re.add", bridge_cmd(SIOCBRADDBR, "br0"), 0);
	vt_expect_ret("re.addif", port_cmd("br0", SIOCBRADDIF, ifindex(port)), 0);
	// Deleted with the port still a member: the kernel must release the port by itself, which the
	// next check confirms.
	vt_expect_ret("re.del", bridge_cmd(SIOCBRDELBR, "br0"), 0);
	VT_CHECK("re.port-free", vt_read_file(brport("state"), (char[8]){0}, 8) < 0);
}

// Without a port: the bridge's own files.
static void test_bridge_sysfs(void)
{
	// The defaults of a bridge without ports, so this runs before anything sets a value on br0:
	// priority 0x8000, and an address of zeros as there is no port to take one from.
	VT_CHECK("brsysfs.priority", sysfs_is("/sys/class/net/br0/bridge/priority", "32768"));
	VT_CHECK("brsysfs.bridge-id", sysfs_is("/sys/class/net/br0/bridge/bridge_id", "8000.000000000000"));
	VT_CHECK("brsysfs.root-id", sysfs_is("/sys/class/net/br0/bridge/root_id", "8000.000000000000"));
	VT_CHECK("brsysfs.max-age", sysfs_is("/sys/class/net/br0/bridge/max_age", "2000"));
	VT_CHECK("brsysfs.gc-timer", sysfs_is("/sys/class/net/br0/bridge/gc_timer", "0"));
	vt_expect_ret("brsysfs.fd-letters", vt_write_file("/sys/class/net/br0/bridge/forward_delay", "abc"), -EINVAL);
	// Only the low 16 bits are kept: 0x10001 becomes 1. The 7 returned is the length of the text.
	vt_expect_ret("brsysfs.prio-set", vt_write_file("/sys/class/net/br0/bridge/priority", "0x10001"), 7);
	VT_CHECK("brsysfs.prio-low-bits", sysfs_is("/sys/class/net/br0/bridge/priority", "1"));
	// brif is a directory even with no ports in it; the exact error tells it from a path that does
	// not exist.
	VT_CHECK("brsysfs.brif-empty", vt_read_file("/sys/class/net/br0/brif", (char[8]){0}, 8) == -21);
	// The limits of a bridge without ports: 1501 is one above the Ethernet 1500, and 67 one below
	// the smallest IPv4 allows.
	vt_expect_ret("brsysfs.mtu-no-ports", vt_write_file("/sys/class/net/br0/mtu", "1501"), -EINVAL);
	vt_expect_ret("brsysfs.mtu-small", vt_write_file("/sys/class/net/br0/mtu", "67"), -EINVAL);
	vt_expect_ret("brsysfs.mtu", vt_write_file("/sys/class/net/br0/mtu", "1400"), 4);
	// The old-style ageing-time set shows in the record and in sysfs.
	vt_expect_ret("brsysfs.ageing-ioctl", brctl("br0", BRCTL_SET_AGEING_TIME, 1234, 0, 0), 0);
	struct __bridge_info bi;
	memset(&bi, 0xff, sizeof(bi));
	brctl("br0", BRCTL_GET_BRIDGE_INFO, (unsigned long)&bi, 0, 0);
	VT_CHECK("brsysfs.ageing-ioctl-info", bi.ageing_time == 1234);
	VT_CHECK("brsysfs.ageing-ioctl-read", sysfs_is("/sys/class/net/br0/bridge/ageing_time", "1234"));
}

// Appends one netlink attribute and returns where the next begins. The stored length leaves out
// the padding: "vda00" with its terminator is 6 bytes, length 10, next attribute at 12. The caller
// must provide the room.
static unsigned char *put_attr(unsigned char *p, unsigned short type, const void *data, unsigned short len)
{
	unsigned short alen = (unsigned short)(4 + len);
	memcpy(p, &alen, 2);
	memcpy(p + 2, &type, 2);
	memcpy(p + 4, data, len);
	return p + ((alen + 3) & ~3);
}

// ip link add NAME type veth peer name PEER, through routing netlink.
static long add_veth(const char *name, const char *peer)
{
	long fd = vt_syscall3(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
	struct {
		struct nlmsghdr h;
		struct ifinfomsg ifi;
		unsigned char attrs[256];
	} r;
	memset(&r, 0, sizeof(r));
	r.h.nlmsg_type = RTM_NEWLINK;
	r.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
	unsigned char *p = put_attr(r.attrs, IFLA_IFNAME, name, (unsigned short)(strlen(name) + 1));
	// The link information is nested, and each wrapper needs the length of its contents, so it is
	// built from the inside out: peer name, peer, data, then kind and data inside IFLA_LINKINFO.
	unsigned char peerbuf[64] = {0}; // an ifinfomsg, then the name
	unsigned char *q = put_attr(peerbuf + sizeof(struct ifinfomsg), IFLA_IFNAME, peer, (unsigned short)(strlen(peer) + 1));
	unsigned char databuf[96], infobuf[160];
	unsigned char *d = put_attr(databuf, VETH_INFO_PEER, peerbuf, (unsigned short)(q - peerbuf));
	unsigned char *i = put_attr(infobuf, IFLA_INFO_KIND, "veth", 4);
	i = put_attr(i, IFLA_INFO_DATA, databuf, (unsigned short)(d - databuf));
	p = put_attr(p, IFLA_LINKINFO, infobuf, (unsigned short)(i - infobuf));
	// The message ends with the last attribute, and only that much of r is sent.
	r.h.nlmsg_len = (unsigned)(p - (unsigned char *)&r);
	struct sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
	vt_syscall6(__NR_sendto, fd, (long)&r, r.h.nlmsg_len, 0, (long)&to, sizeof(to));
	struct {
		struct nlmsghdr h;
		int error;
		char rest[64];
	} ans;
	long n = vt_syscall6(__NR_recvfrom, fd, (long)&ans, sizeof(ans), 0, 0, 0);
	vt_syscall1(__NR_close, fd);
	// 0 when the kernel made the pair, its error when it refused, -1 when no acknowledgement came.
	return n > 16 && ans.h.nlmsg_type == NLMSG_ERROR ? ans.error : -1;
}

// More ports than one dump buffer holds: the dump goes on where the last
// buffer stopped, each port reported once.
static void test_dump_resumes(void)
{
	// 24 pairs with both ends in the bridge make 48 ports.
	enum { PAIRS = 24, PORTS = 2 * PAIRS };
	vt_expect_ret("dump.bridge", bridge_cmd(SIOCBRADDBR, "br2"), 0);
	int bad = 0, index[PORTS];
	for (int i = 0; i < PAIRS; i++) {
		char a[8], b[8];
		strcpy(a, "vda00");
		strcpy(b, "vdb00");
		// The two digits are written over the zeros: pair 17 is vda17 and vdb17.
		a[3] = b[3] = (char)('0' + i / 10);
		a[4] = b[4] = (char)('0' + i % 10);
		// Failures are gathered in one flag, so the loop reports a single result.
		bad |= add_veth(a, b) != 0;
		index[2 * i] = ifindex(a);
		index[2 * i + 1] = ifindex(b);
		bad |= port_cmd("br2", SIOCBRADDIF, index[2 * i]) != 0;
		bad |= port_cmd("br2", SIOCBRADDIF, index[2 * i + 1]) != 0;
	}
	VT_CHECK("dump.ports-added", !bad);
	long fd = vt_syscall3(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
	struct {
		struct nlmsghdr h;
		struct rtgenmsg g;
	} req;
	memset(&req, 0, sizeof(req));
	req.h.nlmsg_len = sizeof(req);
	req.h.nlmsg_type = RTM_GETLINK;
	req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	req.g.rtgen_family = AF_BRIDGE;
	struct sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
	vt_syscall6(__NR_sendto, fd, (long)&req, sizeof(req), 0, (long)&to, sizeof(to));
	static unsigned char buf[8192];
	int seen[PORTS] = {0}, reads = 0, twice = 0, done = 0;
	// A dump that starts over every time never ends: the reads are bounded.
	while (!done && reads < 3 * PORTS) {
		long n = vt_syscall6(__NR_recvfrom, fd, (long)buf, sizeof(buf), 0, 0, 0);
		if (n <= 0)
			break;
		reads++;
		for (long off = 0; off + (long)sizeof(struct nlmsghdr) <= n;) {
			struct nlmsghdr *h = (struct nlmsghdr *)(buf + off);
			if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
				done = 1;
				break;
			}
			struct ifinfomsg *ifi = (struct ifinfomsg *)(h + 1);
			for (int i = 0; i < PORTS; i++)
				if (ifi->ifi_index == index[i])
					twice |= seen[i]++ > 0;
			off += (h->nlmsg_len + 3) & ~3u;
		}
	}
	vt_syscall1(__NR_close, fd);
	int all = 1;
	for (int i = 0; i < PORTS; i++)
		all &= seen[i] == 1;
	// More than one read is required, as a dump that fits one buffer would show nothing about
	// resuming.
	vt_result("dump.resumes", done && reads > 1 && all && !twice, "done %d reads %d twice %d", done, reads, twice);
	// The bridge goes, the veth pairs stay; the later tests therefore use names of their own.
	vt_expect_ret("dump.del-bridge", bridge_cmd(SIOCBRDELBR, "br2"), 0);
}

// One ioctl serves all the ethtool commands; data points to a record whose first word is the
// command.
static long ethtool(const char *dev, void *data)
{
	struct ifreq_abi r;
	memset(&r, 0, sizeof(r));
	strncpy(r.name, dev, 15);
	r.data = data;
	return ioc(0x8946, &r);
}

// An offload switch's value as ethtool reads it, or the error.
static long ethtool_get(const char *dev, unsigned cmd)
{
	// The 0xff shows a call that succeeds without storing anything: it would read as 255, never as
	// a switch's 0 or 1.
	struct ethtool_value v = {cmd, 0xff};
	long r = ethtool(dev, &v);
	return r ? r : (long)v.data;
}

static long ethtool_set(const char *dev, unsigned cmd, unsigned data)
{
	struct ethtool_value v = {cmd, data};
	return ethtool(dev, &v);
}

// The bridge's driver information and offload switches: its own limits
// alone, then folded with those of a port that has none of them, then
// following the port's changes while the bridge runs.
static void test_features(void)
{
	vt_expect_ret("feat.bridge", bridge_cmd(SIOCBRADDBR, "br3"), 0);
	struct ethtool_drvinfo di;
	// Filled with ones, so the string comparisons hold only if the kernel terminates each string.
	memset(&di, 0xff, sizeof(di));
	di.cmd = ETHTOOL_GDRVINFO;
	VT_CHECK("feat.drvinfo", ethtool("br3", &di) == 0 && !strcmp(di.driver, "bridge") &&
					 !strcmp(di.version, "2.3") && !strcmp(di.fw_version, "N/A") &&
					 !strcmp(di.bus_info, "N/A"));
	const struct {
		const char *name;
		unsigned cmd, data; // a set, or a get when data is ~0u
		long want;
	} steps[] = {
		{"feat.sg", ETHTOOL_GSG, ~0u, 1},
		{"feat.tso", ETHTOOL_GTSO, ~0u, 1},
		{"feat.csum", ETHTOOL_GTXCSUM, ~0u, 1},
		{"feat.tso-off", ETHTOOL_STSO, 0, 0},
		{"feat.tso-off-read", ETHTOOL_GTSO, ~0u, 0},
		{"feat.sg-stays", ETHTOOL_GSG, ~0u, 1},
		{"feat.tso-on", ETHTOOL_STSO, 1, 0},
		{"feat.tso-on-read", ETHTOOL_GTSO, ~0u, 1},
		// Checksums off take scatter-gather with them.
		{"feat.csum-off", ETHTOOL_STXCSUM, 0, 0},
		{"feat.csum-off-read", ETHTOOL_GTXCSUM, ~0u, 0},
		{"feat.csum-off-sg", ETHTOOL_GSG, ~0u, 0},
		{"feat.csum-on", ETHTOOL_STXCSUM, 1, 0},
		{"feat.csum-on-read", ETHTOOL_GTXCSUM, ~0u, 1},
		{"feat.sg-on", ETHTOOL_SSG, 1, 0},
		{"feat.sg-on-read", ETHTOOL_GSG, ~0u, 1},
	};
	// The order matters, as each step starts from the one before. Turning checksums back on, for
	// one, does not bring scatter-gather back, so that has a set of its own.
	for (unsigned i = 0; i < sizeof(steps) / sizeof(steps[0]); i++)
		vt_expect_ret(steps[i].name,
			      steps[i].data == ~0u ? ethtool_get("br3", steps[i].cmd)
						   : ethtool_set("br3", steps[i].cmd, steps[i].data),
			      steps[i].want);
	vt_expect_ret("feat.veth", add_veth("vfa0", "vfb0"), 0);
	vt_expect_ret("feat.addif", port_cmd("br3", SIOCBRADDIF, ifindex("vfa0")), 0);
	// Both were on before the port came; a fresh veth offers neither, and the bridge can promise
	// only what its port can do.
	vt_expect_ret("feat.port-no-sg", ethtool_get("br3", ETHTOOL_GSG), 0);
	vt_expect_ret("feat.port-no-csum", ethtool_get("br3", ETHTOOL_GTXCSUM), 0);
	vt_expect_ret("feat.up", set_flags("br3", 1), 0);
	// From here the switches are set on the port and read on the bridge.
	vt_expect_ret("feat.port-csum", ethtool_set("vfa0", ETHTOOL_STXCSUM, 1), 0);
	vt_expect_ret("feat.follows-csum", ethtool_get("br3", ETHTOOL_GTXCSUM), 1);
	// Scatter-gather only once a port offers it.
	vt_expect_ret("feat.still-no-sg", ethtool_get("br3", ETHTOOL_GSG), 0);
	vt_expect_ret("feat.port-sg", ethtool_set("vfa0", ETHTOOL_SSG, 1), 0);
	vt_expect_ret("feat.follows-sg", ethtool_get("br3", ETHTOOL_GSG), 1);
	// A running bridge cannot be deleted, so it goes down first.
	vt_expect_ret("feat.down", set_flags("br3", 0), 0);
	vt_expect_ret("feat.del-bridge", bridge_cmd(SIOCBRDELBR, "br3"), 0);
}

// Set-link requests the bridge family refuses before it looks at a port.
static void test_setlink_refusals(void)
{
	// Lengths 0, 4 and 5 stand for no attribute, a header without its state byte, and a whole
	// attribute. Only the last gets as far as looking up the device.
	const struct {
		const char *name;
		int index;
		unsigned short alen;
		long want;
	} reqs[] = {
		// No device of that index either: the state is looked at first.
		{"setlink.no-state", 99999, 0, -EINVAL},
		{"setlink.empty-state", 99999, 4, -EINVAL},
		{"setlink.no-device", 99999, 5, -ENODEV},
		{"setlink.not-port", ifindex("lo"), 5, -EINVAL},
	};
	for (unsigned i = 0; i < sizeof(reqs) / sizeof(reqs[0]); i++)
		vt_expect_ret(reqs[i].name, setlink_req(reqs[i].index, BR_STATE_BLOCKING, reqs[i].alen), reqs[i].want);
}

// A port that is up without carrier (its peer is down) may only be
// disabled by a user-space spanning tree.
static void test_setlink_no_carrier(void)
{
	vt_expect_ret("nocarrier.bridge", bridge_cmd(SIOCBRADDBR, "br4"), 0);
	vt_expect_ret("nocarrier.veth", add_veth("vna0", "vnb0"), 0);
	int index = ifindex("vna0");
	vt_expect_ret("nocarrier.addif", port_cmd("br4", SIOCBRADDIF, index), 0);
	// Only this end is set up; with vnb0 down it has no carrier.
	vt_expect_ret("nocarrier.up", set_flags("vna0", 1), 0);
	// Without carrier this fails just as for a port that is down; disabling, next, is allowed.
	vt_expect_ret("nocarrier.forwarding", setlink(index, BR_STATE_FORWARDING), -ENETDOWN);
	vt_expect_ret("nocarrier.disabled", setlink(index, BR_STATE_DISABLED), 0);
	vt_expect_ret("nocarrier.del-bridge", bridge_cmd(SIOCBRDELBR, "br4"), 0);
}

static long set_mac(const char *dev, const unsigned char *mac)
{
	struct ifreq_abi r;
	memset(&r, 0, sizeof(r));
	strncpy(r.name, dev, 15);
	// The low byte of the two-byte address type; the address itself starts at pad + 2, where
	// mac_of reads it.
	r.pad[0] = 1; // an Ethernet address
	memcpy(r.pad + 2, mac, 6);
	return ioc(0x8924, &r);
}

static int mac_is(const char *dev, const unsigned char *want)
{
	unsigned char mac[6];
	mac_of(dev, mac);
	return !memcmp(mac, want, 6);
}

// Whether the bridge's table holds mac as a local entry.
static int local_entry(const char *br, const unsigned char *mac)
{
	// Looks at the first eight entries only, enough for a bridge with one port. A failed call
	// gives a negative count, skips the loop and reads as "not there".
	struct __fdb_entry fe[8];
	long n = brctl(br, BRCTL_GET_FDB_ENTRIES, (unsigned long)fe, 8, 0);
	for (long i = 0; i < n; i++)
		if (!memcmp(fe[i].mac_addr, mac, 6) && fe[i].is_local)
			return 1;
	return 0;
}

// The bridge's address follows its port's until the administrator sets
// one; the port's local entry follows the port's address.
static void test_bridge_address(void)
{
	// A first byte of 2 marks a locally administered address; the 1 in group makes it multicast,
	// which no device may have as its own. third is lower than own, so a bridge still following
	// its port would move to it.
	const unsigned char first[6] = {2, 0, 0, 0, 0, 0x10}, second[6] = {2, 0, 0, 0, 0, 0x08},
			    third[6] = {2, 0, 0, 0, 0, 0x04}, own[6] = {2, 0, 0, 0, 0, 0x20},
			    group[6] = {1, 0, 0x5e, 0, 0, 1}, zero[6] = {0};
	vt_expect_ret("addr.bridge", bridge_cmd(SIOCBRADDBR, "br5"), 0);
	vt_expect_ret("addr.veth", add_veth("vma0", "vmb0"), 0);
	// Set before the port joins, so that the bridge takes a known address from it.
	vt_expect_ret("addr.port-set", set_mac("vma0", first), 0);
	vt_expect_ret("addr.addif", port_cmd("br5", SIOCBRADDIF, ifindex("vma0")), 0);
	VT_CHECK("addr.from-port", mac_is("br5", first));
	vt_expect_ret("addr.port-changes", set_mac("vma0", second), 0);
	VT_CHECK("addr.follows-port", mac_is("br5", second));
	VT_CHECK("addr.sysfs-id", sysfs_is("/sys/class/net/br5/bridge/bridge_id", "8000.020000000008"));
	// The local entry must move, not multiply: the old address has to be gone from the table.
	VT_CHECK("addr.local-moves", local_entry("br5", second) && !local_entry("br5", first));
	vt_expect_ret("addr.group", set_mac("br5", group), -EINVAL);
	vt_expect_ret("addr.zero", set_mac("br5", zero), -EINVAL);
	vt_expect_ret("addr.own", set_mac("br5", own), 0);
	VT_CHECK("addr.own-id", mac_is("br5", own) &&
					sysfs_is("/sys/class/net/br5/bridge/bridge_id", "8000.020000000020"));
	// The bridge keeps the address set by hand, while the port's local entry goes on following the
	// port.
	vt_expect_ret("addr.port-again", set_mac("vma0", third), 0);
	VT_CHECK("addr.own-stays", mac_is("br5", own) && local_entry("br5", third));
	vt_expect_ret("addr.del-bridge", bridge_cmd(SIOCBRDELBR, "br5"), 0);
}

// Whether the bridge's brif directory holds a link of that name.
static int brif_has(const char *br, const char *name)
{
	char p[96], target[128];
	strcpy(p, "/sys/class/net/");
	strcat(p, br);
	strcat(p, "/brif/");
	strcat(p, name);
	// Only the length matters, so target needs no terminator. Any error counts as no link.
	return vt_syscall3(__NR_readlink, (long)p, (long)target, sizeof(target)) > 0;
}

static long rename_dev(const char *from, const char *to)
{
	struct ifreq_abi r;
	memset(&r, 0, sizeof(r));
	strncpy(r.name, from, 15);
	// The new name goes where the union starts; the cleared 24 bytes keep it terminated.
	strncpy(r.pad, to, 15);
	return ioc(0x8923, &r);
}

// A port renamed while it is down: its brif link follows the new name and
// goes with the port, and the old name is free for another port.
static void test_port_rename(void)
{
	vt_expect_ret("rename.bridge", bridge_cmd(SIOCBRADDBR, "br6"), 0);
	vt_expect_ret("rename.veth", add_veth("vra0", "vrb0"), 0);
	vt_expect_ret("rename.addif", port_cmd("br6", SIOCBRADDIF, ifindex("vra0")), 0);
	VT_CHECK("rename.link", brif_has("br6", "vra0"));
	vt_expect_ret("rename.rename", rename_dev("vra0", "vrc0"), 0);
	VT_CHECK("rename.link-follows", brif_has("br6", "vrc0") && !brif_has("br6", "vra0"));
	vt_expect_ret("rename.delif", port_cmd("br6", SIOCBRDELIF, ifindex("vrc0")), 0);
	VT_CHECK("rename.link-gone", !brif_has("br6", "vrc0") && !brif_has("br6", "vra0"));
	vt_expect_ret("rename.readd", port_cmd("br6", SIOCBRADDIF, ifindex("vrc0")), 0);
	// A new device takes the freed name. Its link below would collide with a stale vra0 entry in
	// brif.
	vt_expect_ret("rename.veth-old-name", add_veth("vra0", "vrd0"), 0);
	vt_expect_ret("rename.addif-old-name", port_cmd("br6", SIOCBRADDIF, ifindex("vra0")), 0);
	VT_CHECK("rename.both-links", brif_has("br6", "vra0") && brif_has("br6", "vrc0"));
	// Deletes the bridge with both ports still in it.
	vt_expect_ret("rename.del-bridge", bridge_cmd(SIOCBRDELBR, "br6"), 0);
}

// The family-7 link messages the link group hears about one port: the
// message type, the attribute types in order and the master's index.
struct br_note {
	// master is 0 when the message has none, and nattrs counts the types stored, eight at most.
	int type, master, nattrs;
	unsigned short attrs[8];
};

static int read_notes(long fd, int index, struct br_note *notes, int max)
{
	static unsigned char buf[8192];
	int got = 0;
	for (;;) {
		// Does not wait: an empty queue ends the reading, so the messages must already be queued
		// when the port ioctl returns.
		long n = vt_syscall6(__NR_recvfrom, fd, (long)buf, sizeof(buf), 0x40 /* MSG_DONTWAIT */, 0, 0);
		if (n <= 0)
			return got;
		for (long off = 0; off + (long)sizeof(struct nlmsghdr) <= n;) {
			struct nlmsghdr *h = (struct nlmsghdr *)(buf + off);
			struct ifinfomsg *ifi = (struct ifinfomsg *)(h + 1);
			// Messages of other families or about other interfaces are passed over. Once notes is
			// full the queue is still drained, but the extra ones are not counted.
			if (ifi->ifi_family == AF_BRIDGE && ifi->ifi_index == index && got < max) {
				struct br_note *b = &notes[got++];
				memset(b, 0, sizeof(*b));
				b->type = h->nlmsg_type;
				unsigned char *a = (unsigned char *)(ifi + 1), *end = (unsigned char *)h + h->nlmsg_len;
				while (a + 4 <= end) {
					unsigned short len = *(unsigned short *)a, type = *(unsigned short *)(a + 2);
					if (len < 4)
						break;
					// Types beyond the eighth are dropped, though the master is still picked up
					// wherever it stands.
					if (b->nattrs < 8)
						b->attrs[b->nattrs++] = type;
					if (type == IFLA_MASTER)
						memcpy(&b->master, a + 4, 4);
					a += (len + 3) & ~3;
				}
			}
			off += (h->nlmsg_len + 3) & ~3u;
		}
	}
}

// Whether a note has the attributes of a port report in their order (name,
// master, MTU, operational state, address), then the lower link or not,
// then the port state exactly when it is a new-link message.
static int note_well_formed(const struct br_note *b)
{
	static const unsigned short head[] = {IFLA_IFNAME, IFLA_MASTER, IFLA_MTU, IFLA_OPERSTATE, IFLA_ADDRESS};
	// The first five must match one by one, in this order; a shorter list fails before the
	// comparison.
	if (b->nattrs < 5 || memcmp(b->attrs, head, sizeof(head)))
		return 0;
	int i = 5;
	if (i < b->nattrs && b->attrs[i] == IFLA_LINK)
		i++;
	// The state must be the very last attribute, so a new-link note has six attributes, or seven
	// with the lower link; the other kind has five or six.
	if (b->type == RTM_NEWLINK)
		return i + 1 == b->nattrs && b->attrs[i] == IFLA_BR_PORT_STATE;
	return i == b->nattrs;
}

// Listeners of the link group hear of a port added (with its state) and
// removed (without), each in one family-7 message naming the bridge.
static void test_notify(void)
{
	vt_expect_ret("notify.bridge", bridge_cmd(SIOCBRADDBR, "br7"), 0);
	vt_expect_ret("notify.veth", add_veth("vta0", "vtb0"), 0);
	int index = ifindex("vta0"), br = ifindex("br7");
	long fd = vt_syscall3(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
	// Bound only after the bridge and the pair exist, so that their creation is not heard, and
	// before the port is added.
	struct sockaddr_nl me = {AF_NETLINK, 0, 0, 1 /* the link group */};
	vt_expect_ret("notify.bind", vt_syscall3(__NR_bind, fd, (long)&me, sizeof(me)), 0);
	struct br_note notes[8];
	vt_expect_ret("notify.addif", port_cmd("br7", SIOCBRADDIF, index), 0);
	int n = read_notes(fd, index, notes, 8);
	// notes is filled only as far as n, so n is tested first, in the condition and in the message
	// alike.
	vt_result("notify.added", n == 1 && notes[0].type == RTM_NEWLINK && notes[0].master == br &&
					  note_well_formed(&notes[0]),
		  "%d notes, type %d master %d (want %d) attrs %d", n, n ? notes[0].type : 0,
		  n ? notes[0].master : 0, br, n ? notes[0].nattrs : 0);
	vt_expect_ret("notify.delif", port_cmd("br7", SIOCBRDELIF, index), 0);
	// The earlier read emptied the queue, so this one sees only what the removal sent.
	n = read_notes(fd, index, notes, 8);
	vt_result("notify.removed", n == 1 && notes[0].type == RTM_DELLINK && notes[0].master == br &&
					    note_well_formed(&notes[0]),
		  "%d notes, type %d master %d (want %d) attrs %d", n, n ? notes[0].type : 0,
		  n ? notes[0].master : 0, br, n ? notes[0].nattrs : 0);
	vt_syscall1(__NR_close, fd);
	vt_expect_ret("notify.del-bridge", bridge_cmd(SIOCBRDELBR, "br7"), 0);
}

// A namespace that goes away with a running bridge and its port: the
// bridge is deleted with it, and the namespace's devices let go.
static void test_namespace_exit(void)
{
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		int failed_before = vt_failed;
		vt_expect_ret("netns.unshare", vt_syscall1(__NR_unshare, 0x40000000), 0);
		// A socket belongs to the namespace it was opened in, so the inherited one would still act
		// on the parent's devices. Only the child's copy of sk changes.
		sk = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
		vt_expect_ret("netns.bridge", bridge_cmd(SIOCBRADDBR, "brn0"), 0);
		vt_expect_ret("netns.veth", add_veth("vna1", "vnb1"), 0);
		vt_expect_ret("netns.addif", port_cmd("brn0", SIOCBRADDIF, ifindex("vna1")), 0);
		vt_expect_ret("netns.stp", brctl("brn0", BRCTL_SET_BRIDGE_STP_STATE, 1, 0, 0), 0);
		// The results are or'ed together, so the sum is 0 only if all three succeeded.
		vt_expect_ret("netns.up", set_flags("brn0", 1) | set_flags("vna1", 1) | set_flags("vnb1", 1), 0);
		// Exits with the bridge up and its port in it, so that the kernel has to take them down.
		vt_syscall1(__NR_exit, vt_failed != failed_before);
	}
	int status = -1;
	vt_syscall4(__NR_wait4, pid, (long)&status, 0, 0);
	VT_CHECK("netns.done", status == 0);
	// The namespace's end runs behind the exit; a bridge made afterwards
	// must find the device layer whole.
	nap(500);
	vt_expect_ret("netns.after", bridge_cmd(SIOCBRADDBR, "brn0"), 0);
	vt_expect_ret("netns.after-del", bridge_cmd(SIOCBRDELBR, "brn0"), 0);
}

// Both runs share the first two tests, which leave br0 and br1 without ports, and then part on
// whether a port was named.
int main(int argc, char **argv)
{
	long m = vt_syscall6(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	// -EBUSY means sysfs is already mounted there, which serves as well.
	VT_CHECK("mount.sysfs", m == 0 || m == -EBUSY);
	sk = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	test_bridges();
	test_refusals();
	if (argc < 2) {
		test_bridge_sysfs();
		test_dump_resumes();
		test_features();
		test_setlink_refusals();
		test_setlink_no_carrier();
		test_bridge_address();
		test_port_rename();
		test_notify();
		test_namespace_exit();
		vt_expect_ret("end.del-br0", bridge_cmd(SIOCBRDELBR, "br0"), 0);
		vt_expect_ret("end.del-br1", bridge_cmd(SIOCBRDELBR, "br1"), 0);
		// The run without arguments must end here, as the lines below need argv[1].
		vt_end();
	}
	port = argv[1];
	if (argc > 2)
		port_cost = (unsigned)(argv[2][0] - '0');
	// The order matters: test_ports sets up what the next three tests read or refuse, and
	// test_stp_and_netlink leaves br0 down for test_teardown.
	test_ports();
	test_unprivileged();
	test_sysfs();
	test_stp_and_netlink();
	test_teardown();
	vt_end();
}
