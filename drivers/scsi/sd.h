#pragma once
// The SCSI disk driver's record and the pure parts of its work: names and
// device numbers, READ/WRITE command building, the good-byte count after an
// error, and the parsing of READ CAPACITY and the caching mode page.
#include "vorix/device.h"
#include "vorix/types.h"

struct scsi_driver;
struct scsi_device;
struct gendisk;

#define SD_TIMEOUT (30 * HZ)
#define SD_MOD_TIMEOUT (75 * HZ)
#define SD_MAX_RETRIES 5
#define SD_LAST_BUGGY_SECTORS 8
#define SD_MAX_DISKS 18278	/* names of one to three letters */
#define SD_MINORS 16

struct scsi_disk {
	scsi_driver *driver;		/* the gendisk's private data points here */
	scsi_device *device;
	struct device dev;		/* class "scsi_disk" */
	gendisk *disk;
	int open_count;
	u64 capacity;			/* 512-byte sectors */
	u32 index;
	u16 physical_block_size;
	u8 medium_present;
	u8 write_protected;
	u8 protection_type;
	unsigned int last_media_changed : 1;
	unsigned int ATO : 1;
	unsigned int WCE : 1;
	unsigned int RCD : 1;
	unsigned int DPOFUA : 1;
	unsigned int initial_scan : 1;
};

// What the command builder needs of the device and the request.
struct sd_rw_args {
	u64 block;			/* start, 512-byte sectors */
	unsigned int sectors;		/* the request's length, 512-byte sectors */
	u64 disk_capacity;		/* the gendisk's, 512-byte sectors */
	unsigned int logical_block_size;
	bool write;
	bool fua;
	bool write_allowed;
	bool last_sectors_buggy;
	bool use_rw10;
	bool reports_protection;	/* SPC-2 or later with the PROTECT bit */
	u8 host_dif;			/* 0..3 */
	bool dix;			/* protection data comes with the request */
};

struct sd_rw_cmd {
	u8 cdb[32];
	unsigned int cdb_len;
	unsigned int blocks;		/* device blocks the command moves */
	unsigned int data_len;
	unsigned int underflow;
	u8 prot_op;			/* SCSI_PROT_* */
	const char *why;		/* the reason of a kill, or null */
};

#define SD_PREP_OK 0
#define SD_PREP_KILL 1

__BEGIN_C
// 0, or -EINVAL when the name does not fit len bytes.
[[nodiscard]] int sd_format_disk_name(const char *prefix, int index, char *buf, int len);
unsigned int sd_major(int major_idx);
// Major and first minor of the disk with that index.
void sd_index_devt(int index, unsigned int *major, unsigned int *first_minor);
int sd_build_rw(const sd_rw_args *a, sd_rw_cmd *c);
// Bytes before the bad block named by the sense information field.
unsigned int sd_good_bytes_before(u64 bad_lba, u64 start_sector, unsigned int data_len,
				  unsigned int resid, unsigned int logical_block_size);
// The ordered-write mode for the cache settings.
unsigned int sd_ordered_mode(bool wce, bool dpofua);
// Status byte with the lowest bit ignored is one of the good ones.
bool sd_status_good(int result);

// READ CAPACITY answers: the block size, last block in *last.
u32 sd_parse_rc10(const u8 *buf, u64 *last);
u32 sd_parse_rc16(const u8 *buf, u64 *last, unsigned int *phys_exp, unsigned int *align_blocks);
// The caching page in a MODE SENSE(6) answer of len bytes, whose header is
// hdr_len bytes (4, or 0 for a unit that answers with the bare page): 0
// with the three bits, or a negative reason (-1 malformed, -2 wrong page).
int sd_parse_caching(const u8 *buf, int len, int hdr_len, int page, bool *wce, bool *rcd, bool *dpofua);
// Rewrites a MODE SENSE(10) answer of n bytes at buf in the MODE SENSE(6)
// layout (4-byte header) at out, at most len bytes: 0, or -1 when the
// answer does not fit that layout.
int sd_ms10_to_ms6(const u8 *buf, unsigned int n, u8 *out, unsigned int len);
// A size in 512-byte sectors from a block count and a block size; false
// when the size is not one the driver can address.
bool sd_rescale_capacity(u64 blocks, unsigned int size, u64 *sectors);
__END_C
