#pragma once
// The pure decisions of the TUN/TAP driver, kept apart so that the host
// tests run them: header checks of a write, the offload request, the
// queue's free room and throttle thresholds, and the settings' parsing.
#include "vorix/errno.h"
#include "vorix/if_tun.h"
#include "vorix/types.h"

namespace tun_logic {

// Offload features a TUNSETOFFLOAD request may touch (values of
// vorix/netdevice.h, the segmentation bits shifted by 16).
constexpr unsigned long F_SG = 0x1;
constexpr unsigned long F_HW_CSUM = 0x8;
constexpr unsigned long F_FRAGLIST = 0x40;
constexpr unsigned long F_TSO = 0x10000;
constexpr unsigned long F_UFO = 0x20000;
constexpr unsigned long F_TSO_ECN = 0x80000;
constexpr unsigned long F_TSO6 = 0x100000;
constexpr unsigned long F_OFFLOADS = F_SG | F_HW_CSUM | F_FRAGLIST | F_TSO | F_UFO | F_TSO_ECN | F_TSO6;

// The features after an offload request, or -EINVAL for a bit left over
// (callers probe with it; nothing changes then).
[[nodiscard]] constexpr int offload_features(unsigned long features, unsigned long arg, unsigned long *out)
{
	unsigned long f = features & ~F_OFFLOADS;
	if (arg & TUN_F_CSUM) {
		f |= F_HW_CSUM | F_SG | F_FRAGLIST;
		arg &= ~(unsigned long)TUN_F_CSUM;
		if (arg & (TUN_F_TSO4 | TUN_F_TSO6)) {
			if (arg & TUN_F_TSO_ECN) {
				f |= F_TSO_ECN;
				arg &= ~(unsigned long)TUN_F_TSO_ECN;
			}
			if (arg & TUN_F_TSO4)
				f |= F_TSO;
			if (arg & TUN_F_TSO6)
				f |= F_TSO6;
			arg &= ~(unsigned long)(TUN_F_TSO4 | TUN_F_TSO6);
		}
		if (arg & TUN_F_UFO) {
			f |= F_UFO;
			arg &= ~(unsigned long)TUN_F_UFO;
		}
	}
	if (arg)
		return -EINVAL;
	*out = f;
	return 0;
}

// What a write's headers leave: the header length to keep linear, or a
// negative errno. remaining is the length after the headers.
[[nodiscard]] constexpr int check_vnet_hdr(virtio_net_hdr *gso, size_t remaining, bool tap)
{
	if ((gso->flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) &&
	    (unsigned)gso->csum_start + gso->csum_offset + 2 > gso->hdr_len)
		gso->hdr_len = (unsigned short)(gso->csum_start + gso->csum_offset + 2);
	if (gso->hdr_len > remaining)
		return -EINVAL;
	if (tap && gso->hdr_len != 0 && gso->hdr_len < 14)
		return -EINVAL;
	return gso->hdr_len;
}

// The linear part of a written packet of len bytes after head room
// prepad, hdr_len the headers its writer named: a large packet keeps only
// those there and the rest in pages, but never more in pages than a buffer
// has fragments for; what is past them stays linear too.
constexpr size_t WRITE_PAGE = 4096;
constexpr size_t WRITE_MAX_FRAGS = 18;
constexpr size_t write_linear(size_t prepad, size_t len, size_t hdr_len)
{
	if (prepad + len < WRITE_PAGE || !hdr_len)
		return len;
	constexpr size_t paged_max = WRITE_MAX_FRAGS * WRITE_PAGE;
	return len - hdr_len > paged_max ? len - paged_max : hdr_len;
}

// The protocol of a TUN packet without information header, from the IP
// version nibble (network order result), or 0 for anything else.
constexpr u16 tun_ip_proto(u8 first)
{
	switch (first >> 4) {
	case 4:
		return 0x0008; // 0x0800
	case 6:
		return 0xdd86; // 0x86dd
	default:
		return 0;
	}
}

// Free room of the queue towards user space in percent. A queue with no
// length limit has no percentage and counts as free; one past its limit
// (normal mode keeps queueing) has none left.
constexpr unsigned long free_room(unsigned long limit, unsigned long depth)
{
	if (limit == 0)
		return 100;
	return depth >= limit ? 0 : (limit - depth) * 100 / limit;
}

constexpr bool should_throttle(int enable, int throttled, unsigned long free, int low)
{
	return enable != 0 && !throttled && low > 0 && free < (unsigned long)low;
}

constexpr bool should_release(int throttled, unsigned long free, int high)
{
	return throttled && high >= 0 && free > (unsigned long)high;
}

constexpr unsigned long event_value(unsigned long count, int code) { return count << 3 | (unsigned long)code; }

// A decimal setting written to sysfs: an optional sign and the digits
// that follow; whatever comes after them is ignored, and text that starts
// with no number is 0. Saturates far beyond any bound so that a long
// number stays out of range instead of wrapping into it.
constexpr long parse_setting(const char *buf, size_t count)
{
	size_t i = 0;
	bool neg = false;
	if (i < count && (buf[i] == '-' || buf[i] == '+'))
		neg = buf[i++] == '-';
	long v = 0;
	for (; i < count && buf[i] >= '0' && buf[i] <= '9'; i++)
		if (v <= 1000000000L)
			v = v * 10 + (buf[i] - '0');
	return neg ? -v : v;
}

// A setting takes a written value only within its bounds; out of them the
// write still counts as consumed and nothing changes.
constexpr void store_setting(int *setting, const char *buf, size_t count, long lo, long hi)
{
	long v = parse_setting(buf, count);
	if (v >= lo && v <= hi)
		*setting = (int)v;
}

} // namespace tun_logic
