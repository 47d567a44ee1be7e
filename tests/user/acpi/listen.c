// Listens on the ACPI event family of generic netlink: finds the family
// and its group through the controller, joins the group, and prints the
// first event it receives. Numbers and layouts come from the kernel's
// headers.
#include "vorix/acpi_event_abi.h"
#include "vorix/genetlink_abi.h"
#include "vorix/netlink_abi.h"
#include "vorix/socket_abi.h"
#include "vt.h"

// Sends one request to the generic netlink controller, walks the attributes of the reply with
// find() for the family's id and its multicast group's id, then joins that group and blocks until
// a message of that family comes. One static buffer takes the reply and every later message, so
// both ids are copied out of it before the next receive. A failure prints a line and returns 1; 0
// means that an event was printed.
struct attr {
	unsigned short len, type;
};
// Attributes start on 4-byte boundaries: a length of 10 takes up 12 bytes, a length of 12 stays
// 12.
#define ATTR_ALIGN(n) (((n) + 3) & ~3u)

static char buf[4096];

static int same(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	// True only if both strings end together: for "ab" and "abc" the loop stops at the first one's
	// null, which differs from 'c'.
	return *a == *b;
}

// The first attribute of the given type in [p, p + n), or 0.
static struct attr *find(char *p, int n, int type)
{
	while (n >= (int)sizeof(struct attr)) {
		struct attr *a = (struct attr *)p;
		// A length of 0 would keep the walk in place forever, and one above n would lead past the
		// region.
		if (a->len < sizeof(struct attr) || a->len > n)
			return 0;
		// The top two bits carry netlink's nested and byte-order flags.
		if ((a->type & 0x3FFF) == type)
			return a;
		// May drop below zero when the last attribute has no padding: 10 bytes left less 12 gives
		// -2, which ends the loop.
		n -= ATTR_ALIGN(a->len);
		p += ATTR_ALIGN(a->len);
	}
	return 0;
}

int main(void)
{
	long fd = vt_syscall3(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
	if (fd < 0) {
		vt_printf("listen: socket failed %ld\n", fd);
		return 1;
	}
	struct {
		struct nlmsghdr n;
		struct genlmsghdr g;
		struct attr a;
		char name[12];
	} req = {{sizeof(req), GENL_ID_CTRL, NLM_F_REQUEST, 1, 0}, {CTRL_CMD_GETFAMILY, 1, 0},
		 {4 + sizeof(ACPI_GENL_FAMILY_NAME), CTRL_ATTR_FAMILY_NAME}, ACPI_GENL_FAMILY_NAME};
	struct sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
	if (vt_syscall6(__NR_sendto, fd, (long)&req, sizeof(req), 0, (long)&kernel, sizeof(kernel)) < 0) {
		vt_printf("listen: request failed\n");
		return 1;
	}
	long n = vt_syscall6(__NR_recvfrom, fd, (long)buf, sizeof(buf), 0, 0, 0);
	struct nlmsghdr *h = (struct nlmsghdr *)buf;
	if (n < NLMSG_HDRLEN + GENL_HDRLEN || h->nlmsg_type != GENL_ID_CTRL) {
		vt_printf("listen: no family (%ld bytes, type %d)\n", n, n > 0 ? h->nlmsg_type : -1);
		return 1;
	}
	char *attrs = buf + NLMSG_HDRLEN + GENL_HDRLEN;
	int alen = (int)h->nlmsg_len - NLMSG_HDRLEN - GENL_HDRLEN;
	struct attr *id = find(attrs, alen, CTRL_ATTR_FAMILY_ID);
	struct attr *groups = find(attrs, alen, CTRL_ATTR_MCAST_GROUPS);
	unsigned family = id ? *(unsigned short *)(id + 1) : 0;
	unsigned group = 0;
	// Each group is an attribute that itself nests a name and an id, hence the finds inside g.
	for (char *p = groups ? (char *)(groups + 1) : 0; p && p < (char *)groups + groups->len;) {
		struct attr *g = (struct attr *)p;
		struct attr *gname = find((char *)(g + 1), g->len - 4, CTRL_ATTR_MCAST_GRP_NAME);
		struct attr *gid = find((char *)(g + 1), g->len - 4, CTRL_ATTR_MCAST_GRP_ID);
		if (gname && gid && same((char *)(gname + 1), ACPI_GENL_MCAST_GROUP_NAME))
			group = *(unsigned *)(gid + 1);
		if (g->len < 4)
			break;
		p += ATTR_ALIGN(g->len);
	}
	if (!family || !group) {
		vt_printf("listen: family %u group %u not found\n", family, group);
		return 1;
	}
	if (vt_syscall6(__NR_setsockopt, fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, (long)&group, sizeof(group), 0) < 0) {
		vt_printf("listen: join failed\n");
		return 1;
	}
	vt_printf("listen: joined %s\n", ACPI_GENL_MCAST_GROUP_NAME);
	for (;;) {
		n = vt_syscall6(__NR_recvfrom, fd, (long)buf, sizeof(buf), 0, 0, 0);
		if (n < 0) {
			vt_printf("listen: receive failed %ld\n", n);
			return 1;
		}
		if (h->nlmsg_type != family)
			continue;
		struct genlmsghdr *gh = (struct genlmsghdr *)(buf + NLMSG_HDRLEN);
		struct attr *ev = find(buf + NLMSG_HDRLEN + GENL_HDRLEN, (int)h->nlmsg_len - NLMSG_HDRLEN - GENL_HDRLEN,
				       ACPI_GENL_ATTR_EVENT);
		if (gh->cmd != ACPI_GENL_CMD_EVENT || !ev) {
			vt_printf("listen: message without event\n");
			return 1;
		}
		struct acpi_genl_event *e = (struct acpi_genl_event *)(ev + 1);
		unsigned char *raw = (unsigned char *)e;
		// Bytes 36 and 40 are printed raw beside the same record's fields, to show the layout.
		vt_printf("listen: event %s %s %x %x payload %d type@36 %x data@40 %x\n", e->device_class, e->bus_id,
			  e->type, e->data, ev->len - 4, raw[36], raw[40]);
		return 0;
	}
}
