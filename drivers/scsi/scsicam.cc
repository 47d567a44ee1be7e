// The BIOS geometry of a disk: read back from the partition table that a
// BIOS wrote, or made up the way BIOSes do when there is none.
#include "vorix/scsi_ioctl.h"

// Derives heads, sectors and cylinders for a disk. scsi_partsize trusts a partition entry if its
// cylinder, head and sector end agrees with its linear end, and scsicam_fallback computes a
// geometry when table_ok is false or the one in ip is too large.
static inline unsigned int le32(const u8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | (unsigned)p[3] << 24; }

extern "C" int scsi_partsize(const u8 *table, unsigned long capacity, unsigned int *cyls, unsigned int *hds,
			     unsigned int *secs)
{
	if (table[64] != 0x55 || table[65] != 0xaa)
		return -1;
	const u8 *largest = nullptr;
	int largest_cyl = -1;
	for (int i = 0; i < 4; i++) {
		const u8 *p = table + 16 * i;
		if (!p[4])
			continue;
		// Ten bits: the low eight in byte 3, the top two in bits 6 and 7 of byte 2. 0xc1 and 0xff
		// give 768 + 255 = 1023.
		int cyl = p[3] + ((p[2] & 0xc0) << 2);
		if (cyl > largest_cyl) {
			largest_cyl = cyl;
			largest = p;
		}
	}
	if (!largest)
		return -1;
	unsigned int end_cyl = largest[7] + ((largest[6] & 0xc0) << 2);
	unsigned int end_head = largest[5];
	unsigned int end_sector = largest[6] & 0x3f;
	if (end_head + 1 == 0 || end_sector == 0)
		return -1;
	unsigned long physical_end = end_cyl * (end_head + 1) * end_sector + end_head * end_sector + end_sector;
	unsigned long logical_end = (unsigned long)le32(largest + 8) + le32(largest + 12);
	unsigned long sub = end_head * end_sector + end_sector;
	unsigned long ext_cyl = logical_end >= sub ? (logical_end - sub) / (end_head + 1) / end_sector : 0;
	unsigned long ext_physical_end = ext_cyl * (end_head + 1) * end_sector + end_head * end_sector + end_sector;
	// End 9/15/63 gives 9*16*63 + 15*63 + 63 = 10080, matching start 63 plus length 10017.
	// Cylinder 1023 is the field's limit, so there the cylinder is recomputed from the linear end.
	if (logical_end == physical_end || (end_cyl == 1023 && ext_physical_end == logical_end)) {
		*secs = end_sector;
		*hds = end_head + 1;
		*cyls = (unsigned int)(capacity / ((end_head + 1) * end_sector));
		return 0;
	}
	return -1;
}

// Cylinders 1024 and sectors 62 where that fits, else the large forms.
extern "C" void scsicam_fallback(u64 capacity, bool table_ok, int *ip)
{
	bool fail = !table_ok;
	if (fail && capacity < (1ULL << 32)) {
		unsigned long cap = (unsigned long)capacity;
		unsigned long cyl = 1024, sec = 62;
		// For 2097152 sectors: 34 heads, rounded up, then 61 sectors, rounded up, then 1011
		// cylinders, rounded down.
		unsigned long hd = cap / (cyl * sec);
		if (cap % (cyl * sec))
			hd++;
		unsigned long temp = cyl * hd;
		unsigned long rsec = temp ? cap / temp : 0;
		if (temp && cap % temp)
			rsec++;
		sec = rsec;
		cyl = hd && sec ? cap / (hd * sec) : 0;
		fail = cyl == 0;
		ip[0] = (int)hd;
		ip[1] = (int)sec;
		ip[2] = (int)cyl;
	}
	if (fail || ip[0] > 255 || ip[1] > 63) {
		if ((capacity >> 11) > 65534) {
			ip[0] = 255;
			ip[1] = 63;
		} else {
			ip[0] = 64;
			ip[1] = 32;
		}
		if (capacity > 65535ULL * 63 * 255)
			ip[2] = 65535;
		else
			ip[2] = (int)(capacity / (ip[0] * ip[1]));
	}
}
