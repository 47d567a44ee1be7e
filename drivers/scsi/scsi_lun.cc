// LUN numbers and the 8-byte form REPORT LUNS lists them in: the first
// two bytes (big-endian) are bits 0-15, the next two bits 16-31.
#include "vorix/scsi_device.h"
#include "vorix/string.h"

extern "C" unsigned int scsilun_to_int(const u8 *lun)
{
	unsigned int v = 0;
	for (int i = 0; i < 4; i += 2)
		v |= ((unsigned)lun[i] << 8 | lun[i + 1]) << (i * 8);
	return v;
}

extern "C" void int_to_scsilun(unsigned int v, u8 *lun)
{
	memset(lun, 0, 8);
	for (int i = 0; i < 4; i += 2) {
		lun[i] = (u8)(v >> 8);
		lun[i + 1] = (u8)v;
		v >>= 16;
	}
}
