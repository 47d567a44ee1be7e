// VLAN devices from user space, with numbers and layouts from the kernel's
// headers:
//   vlan send <ifname> <ethertype-hex> <count> <priority>
//       sends broadcast frames through a packet socket with SO_PRIORITY
//   vlan recv <ifname> <ethertype-hex> <count>
//       counts received frames of that type, prints "recv: U untagged T tagged O other"
//   vlan ioctl
//       the VLAN ioctl on lo: add, query, rename scheme, flags, delete, refusals
#include "asm/unistd_64.h"
#include "vorix/errno.h"
#include "vorix/if_packet_abi.h"
#include "vorix/if_vlan_abi.h"
#include "vorix/socket_abi.h"
#include "vt.h"

static unsigned long num(const char *s)
{
	unsigned long v = 0, base = 10;
	if (s[0] == '0' && s[1] == 'x') {
		s += 2;
		base = 16;
	}
	for (; *s; s++)
		v = v * base + (unsigned long)(*s <= '9' ? *s - '0' : (*s | 0x20) - 'a' + 10);
	return v;
}

static int str_eq(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return *a == *b;
}

static int contains(const char *hay, const char *needle)
{
	for (; *hay; hay++) {
		const char *h = hay, *n = needle;
		while (*n && *h == *n)
			h++, n++;
		if (!*n)
			return 1;
	}
	return 0;
}

static void copy_name(char *dst, const char *src, int n)
{
	int i = 0;
	for (; i < n - 1 && src[i]; i++)
		dst[i] = src[i];
	for (; i < n; i++)
		dst[i] = 0;
}

static int ifindex_of(const char *name)
{
	// An interface request: the name, then the index.
	struct {
		char name[16];
		int ifindex;
		char pad[20];
	} ifr;
	copy_name(ifr.name, name, sizeof(ifr.name));
	ifr.ifindex = 0;
	long fd = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	long r = vt_syscall3(__NR_ioctl, fd, 0x8933 /* the index of a name */, (long)&ifr);
	vt_syscall1(__NR_close, fd);
	return r < 0 ? -1 : ifr.ifindex;
}

static long packet_socket(const char *ifname, unsigned type)
{
	int idx = ifindex_of(ifname);
	if (idx < 0)
		return -1;
	long fd = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	if (fd < 0)
		return fd;
	struct sockaddr_ll ll = {AF_PACKET, (unsigned short)((type >> 8) | (type << 8)), idx, 0, 0, 0, {0}};
	if (vt_syscall3(__NR_bind, fd, (long)&ll, sizeof(ll)) < 0)
		return -1;
	return fd;
}

static int do_send(const char *ifname, unsigned type, int count, int prio)
{
	long fd = packet_socket(ifname, type);
	if (fd < 0)
		return 1;
	if (vt_syscall6(__NR_setsockopt, fd, SOL_SOCKET, SO_PRIORITY, (long)&prio, sizeof(prio), 0) < 0)
		return 1;
	unsigned char frame[60];
	for (int i = 0; i < 6; i++)
		frame[i] = 0xff;
	unsigned char src[6] = {0x02, 0, 0, 0, 0, 0x05};
	for (int i = 0; i < 6; i++)
		frame[6 + i] = src[i];
	frame[12] = (unsigned char)(type >> 8);
	frame[13] = (unsigned char)type;
	for (int i = 14; i < 60; i++)
		frame[i] = (unsigned char)i;
	for (int i = 0; i < count; i++) {
		frame[59] = (unsigned char)i;
		if (vt_syscall3(__NR_write, fd, (long)frame, sizeof(frame)) != sizeof(frame))
			return 1;
	}
	return 0;
}

static int do_recv(const char *ifname, unsigned type, int count)
{
	long fd = packet_socket(ifname, ETH_P_ALL);
	if (fd < 0)
		return 1;
	struct {
		long sec, usec;
	} tv = {5, 0};
	(void)vt_syscall6(__NR_setsockopt, fd, SOL_SOCKET, SO_RCVTIMEO, (long)&tv, sizeof(tv), 0);
	vt_printf("recv: ready\n");
	int untagged = 0, tagged = 0, other = 0;
	while (untagged + tagged < count) {
		unsigned char buf[256];
		struct sockaddr_ll from;
		int fromlen = sizeof(from);
		long n = vt_syscall6(__NR_recvfrom, fd, (long)buf, sizeof(buf), 0, (long)&from, (long)&fromlen);
		if (n < 0)
			break;
		if (from.sll_pkttype == 4) // PACKET_OUTGOING: our own send on this device
			continue;
		unsigned t = (unsigned)buf[12] << 8 | buf[13];
		unsigned inner = (unsigned)buf[16] << 8 | buf[17];
		if (n == 60 && t == type)
			untagged++;
		else if (n == 64 && t == ETH_P_8021Q && inner == type)
			tagged++;
		else
			other++;
	}
	vt_printf("recv: %d untagged %d tagged %d other\n", untagged, tagged, other);
	return 0;
}

static long vlan_ioctl(int cmd, const char *dev, long arg, int qos, struct vlan_ioctl_request *out)
{
	static long fd = -1;
	if (fd < 0)
		fd = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	struct vlan_ioctl_request r;
	unsigned char *p = (unsigned char *)&r;
	for (unsigned i = 0; i < sizeof(r); i++)
		p[i] = 0;
	r.cmd = cmd;
	copy_name(r.device1, dev, sizeof(r.device1));
	r.u.VID = (int)arg;
	r.vlan_qos = (short)qos;
	long ret = vt_syscall3(__NR_ioctl, fd, cmd == GET_VLAN_VID_CMD || cmd == GET_VLAN_REALDEV_NAME_CMD ? SIOCGIFVLAN : SIOCSIFVLAN,
			       (long)&r);
	if (out)
		*out = r;
	return ret;
}

static int exists(const char *name) { return ifindex_of(name) > 0; }

static void ioctl_as_user(void)
{
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		if (vt_syscall1(__NR_setuid, 1000) != 0)
			vt_syscall1(__NR_exit, 3);
		int bad = 0;
		bad |= vlan_ioctl(ADD_VLAN_CMD, "lo", 9, 0, 0) != -EPERM;
		bad |= vlan_ioctl(DEL_VLAN_CMD, "lo.7", 0, 0, 0) != -EPERM;
		bad |= vlan_ioctl(SET_VLAN_FLAG_CMD, "lo.7", VLAN_FLAG_LOOSE_BINDING, 1, 0) != -EPERM;
		bad |= vlan_ioctl(SET_VLAN_EGRESS_PRIORITY_CMD, "lo.7", 3, 2, 0) != -EPERM;
		bad |= vlan_ioctl(SET_VLAN_NAME_TYPE_CMD, "", 0, 0, 0) != -EPERM;
		// Reading needs no privilege.
		struct vlan_ioctl_request r;
		bad |= vlan_ioctl(GET_VLAN_VID_CMD, "lo.7", 0, 0, &r) != 0 || r.u.VID != 7;
		vt_syscall1(__NR_exit, bad ? 1 : 0);
	}
	int status = -1;
	vt_syscall4(__NR_wait4, pid, (long)&status, 0, 0);
	vt_result("ioctl.uid1000-eperm", status == 0, "child status 0x%x", status);
	VT_CHECK("ioctl.uid1000-nothing-made", !exists("lo.9") && exists("lo.7"));
}

static int do_ioctl_tests(void)
{
	char buf[2048];
	struct vlan_ioctl_request r;
	vt_expect_ret("ioctl.add", vlan_ioctl(ADD_VLAN_CMD, "lo", 7, 0, 0), 0);
	VT_CHECK("ioctl.default-name", exists("lo.7"));
	vt_expect_ret("ioctl.get-vid", vlan_ioctl(GET_VLAN_VID_CMD, "lo.7", 0, 0, &r), 0);
	VT_CHECK("ioctl.vid-value", r.u.VID == 7);
	vt_expect_ret("ioctl.get-realdev", vlan_ioctl(GET_VLAN_REALDEV_NAME_CMD, "lo.7", 0, 0, &r), 0);
	VT_CHECK("ioctl.realdev-value", str_eq(r.u.device2, "lo"));

	// Refusals: the identifier range, a duplicate, non-VLAN devices, no device.
	vt_expect_ret("ioctl.vid-4095", vlan_ioctl(ADD_VLAN_CMD, "lo", 4095, 0, 0), -ERANGE);
	vt_expect_ret("ioctl.vid-0x1000", vlan_ioctl(ADD_VLAN_CMD, "lo", 0x1000, 0, 0), -ERANGE);
	vt_expect_ret("ioctl.vid-0x10005", vlan_ioctl(ADD_VLAN_CMD, "lo", 0x10005, 0, 0), -ERANGE);
	vt_expect_ret("ioctl.vid-negative", vlan_ioctl(ADD_VLAN_CMD, "lo", -1, 0, 0), -ERANGE);
	VT_CHECK("ioctl.vid-0x10005-no-lo.5", !exists("lo.5"));
	vt_expect_ret("ioctl.duplicate", vlan_ioctl(ADD_VLAN_CMD, "lo", 7, 0, 0), -EEXIST);
	vt_expect_ret("ioctl.del-real-dev", vlan_ioctl(DEL_VLAN_CMD, "lo", 0, 0, 0), -EINVAL);
	vt_expect_ret("ioctl.vid-of-real-dev", vlan_ioctl(GET_VLAN_VID_CMD, "lo", 0, 0, 0), -EINVAL);
	vt_expect_ret("ioctl.no-device", vlan_ioctl(ADD_VLAN_CMD, "nosuch0", 3, 0, 0), -ENODEV);
	vt_expect_ret("ioctl.cmd4", vlan_ioctl(GET_VLAN_INGRESS_PRIORITY_CMD, "lo.7", 0, 0, 0), -EOPNOTSUPP);
	vt_expect_ret("ioctl.cmd5", vlan_ioctl(GET_VLAN_EGRESS_PRIORITY_CMD, "lo.7", 0, 0, 0), -EOPNOTSUPP);
	vt_expect_ret("ioctl.cmd-99", vlan_ioctl(99, "lo.7", 0, 0, 0), -EOPNOTSUPP);
	vt_expect_ret("ioctl.bad-flag", vlan_ioctl(SET_VLAN_FLAG_CMD, "lo.7", 8, 1, 0), -EINVAL);
	vt_expect_ret("ioctl.bad-name-type", vlan_ioctl(SET_VLAN_NAME_TYPE_CMD, "", 4, 0, 0), -EINVAL);
	vt_expect_ret("ioctl.efault", vt_syscall3(__NR_ioctl, vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0), SIOCSIFVLAN, 8),
		      -EFAULT);

	// Maps and flags show in the device's file.
	vt_expect_ret("ioctl.egress", vlan_ioctl(SET_VLAN_EGRESS_PRIORITY_CMD, "lo.7", 20, 4, 0), 0);
	vt_expect_ret("ioctl.ingress", vlan_ioctl(SET_VLAN_INGRESS_PRIORITY_CMD, "lo.7", 9, 5, 0), 0);
	vt_expect_ret("ioctl.flag-off", vlan_ioctl(SET_VLAN_FLAG_CMD, "lo.7", VLAN_FLAG_REORDER_HDR, 0, 0), 0);
	long n = vt_read_file("/proc/net/vlan/lo.7", buf, sizeof(buf));
	vt_result("ioctl.proc-dev", n > 0 && contains(buf, "lo.7  VID: 7\t REORDER_HDR: 0  dev->priv_flags: 1\n") &&
					  contains(buf, "Device: lo\nINGRESS priority mappings: 0:0  1:0  2:0  3:0  4:0  5:9  6:0 7:0\n") &&
					  contains(buf, " EGRESS priority mappings: 20:4 \n") &&
					  contains(buf, "         total frames received            0\n"),
		  "read %ld: %s", n, buf);
	vt_expect_ret("ioctl.flag-on", vlan_ioctl(SET_VLAN_FLAG_CMD, "lo.7", VLAN_FLAG_REORDER_HDR, 1, 0), 0);
	n = vt_read_file("/proc/net/vlan/lo.7", buf, sizeof(buf));
	VT_CHECK("ioctl.proc-flag-on", n > 0 && contains(buf, "REORDER_HDR: 1 "));

	// Naming schemes.
	vt_expect_ret("ioctl.name-type-0", vlan_ioctl(SET_VLAN_NAME_TYPE_CMD, "", VLAN_NAME_TYPE_PLUS_VID, 0, 0), 0);
	vt_expect_ret("ioctl.add-padded", vlan_ioctl(ADD_VLAN_CMD, "lo", 8, 0, 0), 0);
	VT_CHECK("ioctl.name-vlan0008", exists("vlan0008"));
	n = vt_read_file("/proc/net/vlan/config", buf, sizeof(buf));
	vt_result("ioctl.proc-config", n > 0 && contains(buf, "VLAN Dev name\t | VLAN ID\nName-Type: VLAN_NAME_TYPE_PLUS_VID\n") &&
					     contains(buf, "lo.7           | 7  | lo\n") &&
					     contains(buf, "vlan0008       | 8  | lo\n"),
		  "read %ld: %s", n, buf);
	vt_expect_ret("ioctl.name-type-1", vlan_ioctl(SET_VLAN_NAME_TYPE_CMD, "", VLAN_NAME_TYPE_RAW_PLUS_VID, 0, 0), 0);
	vt_expect_ret("ioctl.add-raw-padded", vlan_ioctl(ADD_VLAN_CMD, "lo", 9, 0, 0), 0);
	VT_CHECK("ioctl.name-lo.0009", exists("lo.0009"));
	vt_expect_ret("ioctl.name-type-2", vlan_ioctl(SET_VLAN_NAME_TYPE_CMD, "", VLAN_NAME_TYPE_PLUS_VID_NO_PAD, 0, 0), 0);
	vt_expect_ret("ioctl.add-no-pad", vlan_ioctl(ADD_VLAN_CMD, "lo", 10, 0, 0), 0);
	VT_CHECK("ioctl.name-vlan10", exists("vlan10"));
	vt_expect_ret("ioctl.name-type-3", vlan_ioctl(SET_VLAN_NAME_TYPE_CMD, "", VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD, 0, 0), 0);

	ioctl_as_user();

	// Deleting takes the device and its file.
	vt_expect_ret("ioctl.del", vlan_ioctl(DEL_VLAN_CMD, "lo.7", 0, 0, 0), 0);
	vt_expect_ret("ioctl.del-vlan0008", vlan_ioctl(DEL_VLAN_CMD, "vlan0008", 0, 0, 0), 0);
	vt_expect_ret("ioctl.del-lo.0009", vlan_ioctl(DEL_VLAN_CMD, "lo.0009", 0, 0, 0), 0);
	vt_expect_ret("ioctl.del-vlan10", vlan_ioctl(DEL_VLAN_CMD, "vlan10", 0, 0, 0), 0);
	VT_CHECK("ioctl.deleted", !exists("lo.7") && !exists("vlan0008") && !exists("lo.0009") && !exists("vlan10"));
	vt_expect_ret("ioctl.proc-dev-gone", vt_read_file("/proc/net/vlan/lo.7", buf, sizeof(buf)), -ENOENT);
	n = vt_read_file("/proc/net/vlan/config", buf, sizeof(buf));
	vt_result("ioctl.proc-config-empty",
		  n > 0 && str_eq(buf, "VLAN Dev name\t | VLAN ID\nName-Type: VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD\n"), "read %ld: %s", n,
		  buf);
	vt_expect_ret("ioctl.del-again", vlan_ioctl(DEL_VLAN_CMD, "lo.7", 0, 0, 0), -ENODEV);
	// Identifier 7 can be used again: the group went with its last device.
	vt_expect_ret("ioctl.re-add", vlan_ioctl(ADD_VLAN_CMD, "lo", 7, 0, 0), 0);
	vt_expect_ret("ioctl.re-del", vlan_ioctl(DEL_VLAN_CMD, "lo.7", 0, 0, 0), 0);
	vt_end();
}

int main(int argc, char **argv)
{
	if (argc == 6 && str_eq(argv[1], "send"))
		return do_send(argv[2], (unsigned)num(argv[3]), (int)num(argv[4]), (int)num(argv[5]));
	if (argc == 5 && str_eq(argv[1], "recv"))
		return do_recv(argv[2], (unsigned)num(argv[3]), (int)num(argv[4]));
	if (argc == 2 && str_eq(argv[1], "ioctl"))
		return do_ioctl_tests();
	return 2;
}
