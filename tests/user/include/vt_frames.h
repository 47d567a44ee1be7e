#pragma once
// Raw Ethernet frames from guest test programs: number and address
// parsing, interface indexes, packet sockets bound to one interface and
// a filler for test frames. Raw system calls only; every number and
// layout comes from the kernel's headers.
#include "vorix/if_packet_abi.h"
#include "vorix/socket_abi.h"
#include "vt_sys.h"

#define VT_SIOCGIFINDEX 0x8933

static inline int vt_hexdigit(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Hexadecimal with or without "0x".
static inline unsigned long vt_hex(const char *s)
{
	unsigned long v = 0;
	if (s[0] == '0' && s[1] == 'x')
		s += 2;
	for (; *s; s++)
		v = v * 16 + (unsigned long)vt_hexdigit(*s);
	return v;
}

static inline unsigned long vt_dec(const char *s)
{
	unsigned long v = 0;
	for (; *s >= '0' && *s <= '9'; s++)
		v = v * 10 + (unsigned long)(*s - '0');
	return v;
}

// aa:bb:cc:dd:ee:ff into six bytes; -1 on a malformed address.
static inline int vt_mac(const char *s, unsigned char *out)
{
	for (int i = 0; i < 6; i++) {
		if (!s[0] || !s[1])
			return -1;
		out[i] = (unsigned char)(vt_hexdigit(s[0]) << 4 | vt_hexdigit(s[1]));
		s += 2;
		if (i < 5 && *s++ != ':')
			return -1;
	}
	return 0;
}

// The interface request record of the socket ioctls: a 16-byte name,
// then the index.
struct vt_ifindex_req {
	char name[16];
	int ifindex;
	char pad[20];
};

// The index of the named interface, through any socket fd; -1 if none.
static inline int vt_ifindex_of(long fd, const char *name)
{
	struct vt_ifindex_req r = {{0}, 0, {0}};
	for (int i = 0; name[i] && i < 15; i++)
		r.name[i] = name[i];
	if (vt_syscall3(__NR_ioctl, fd, VT_SIOCGIFINDEX, (long)&r) != 0)
		return -1;
	return r.ifindex;
}

// A link-layer destination for sendto: the type in host order.
static inline struct sockaddr_ll vt_ll_to(unsigned type, int ifindex)
{
	struct sockaddr_ll to = {AF_PACKET, (unsigned short)((type >> 8) | (type << 8)), ifindex, 0, 0, 0, {0}};
	return to;
}

// A 60-byte broadcast test frame of the given type: source 02:..., the
// payload bytes their own offsets.
static inline void vt_fill_frame(unsigned char *f, unsigned type)
{
	for (int i = 0; i < 6; i++)
		f[i] = 0xff;
	f[6] = 0x02;
	for (int i = 7; i < 12; i++)
		f[i] = 0;
	f[12] = (unsigned char)(type >> 8);
	f[13] = (unsigned char)type;
	for (int i = 14; i < 60; i++)
		f[i] = (unsigned char)i;
}
