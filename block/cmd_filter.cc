// Which SCSI commands an opener without raw-I/O rights may send through a
// block device: reading ones always, writing ones with write access.
#include "vorix/errno.h"
#include "vorix/scsi_ioctl.h"

namespace {
struct cmd_set {
	u64 bits[4];
	constexpr bool has(u8 op) const { return bits[op / 64] & (1ULL << (op % 64)); }
};

template <unsigned N> constexpr cmd_set make_set(const u8 (&ops)[N])
{
	cmd_set s{};
	for (u8 op : ops)
		s.bits[op / 64] |= 1ULL << (op % 64);
	return s;
}

constexpr u8 read_safe[] = {
	0x00, 0x03, 0x08, 0x12, 0x1a, 0x1c, 0x23, 0x25, 0x28, 0x2b, 0x2f, 0x37, 0x3c, 0x3e,
	0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x4a, 0x4b, 0x4d, 0x4e, 0x51, 0x52, 0x5a, 0x5c,
	0x88, 0x8f, 0x9e, 0xa0, 0xa3, 0xa4, 0xa8, 0xac, 0xad, 0xb9, 0xba, 0xbc, 0xbe,
};
static_assert(sizeof(read_safe) == 41);
// START STOP UNIT (0x1b) and UNMAP (0x42, READ SUB-CHANNEL on a CD) change
// the medium or its state, so they need write access like the writes.
constexpr u8 write_safe[] = {
	0x04, 0x0a, 0x15, 0x19, 0x1b, 0x1e, 0x2a, 0x2e, 0x35, 0x3f, 0x42, 0x4c, 0x53, 0x54, 0x55,
	0x58, 0x5b, 0x5d, 0x8a, 0xa1, 0xa2, 0xa3, 0xa6, 0xa7, 0xaa, 0xae, 0xb6, 0xbb, 0xbf, 0xea,
};
static_assert(sizeof(write_safe) == 30);

// Built by the compiler: no start-up step, no global constructor.
constexpr cmd_set blk_read_ok = make_set(read_safe);
constexpr cmd_set blk_write_ok = make_set(write_safe);
}

extern "C" int blk_verify_command(const u8 *cmd, bool has_write_perm, bool has_rawio)
{
	if (has_rawio || blk_read_ok.has(cmd[0]))
		return 0;
	if (has_write_perm && blk_write_ok.has(cmd[0]))
		return 0;
	return -EPERM;
}
