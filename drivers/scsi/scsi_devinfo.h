#pragma once
// The device information list: INQUIRY vendor and product to the flags
// that say how a device must be scanned and driven.
#include "vorix/types.h"

#define DEVINFO_LUN0_ONLY 0x1
#define DEVINFO_FORCE_LUN_SCAN 0x2
#define DEVINFO_BROKEN_HANDSHAKE 0x4
#define DEVINFO_UNLOCK_CMD 0x8
#define DEVINFO_SINGLE_LUN 0x10
#define DEVINFO_NO_TAGGED_QUEUE 0x20
#define DEVINFO_SPARSE_LUN 0x40
#define DEVINFO_MAX_5_LUN 0x80
#define DEVINFO_FORCE_CDROM 0x100
#define DEVINFO_LUN_ABOVE_7 0x200
#define DEVINFO_INQ_LEN_36 0x400
#define DEVINFO_INQ_LEN_58 0x800
#define DEVINFO_NO_AUTO_START 0x1000
#define DEVINFO_SKIP_CACHE_PAGE 0x2000
#define DEVINFO_SKIP_ALL_PAGES 0x4000
#define DEVINFO_MODE_SENSE_10 0x8000
#define DEVINFO_ALL_PAGES_192 0x10000
#define DEVINFO_REPORT_LUNS_SCSI2 0x20000
#define DEVINFO_NO_REPORT_LUNS 0x40000
#define DEVINFO_NOT_LOCKABLE 0x80000
#define DEVINFO_NO_UPPER_DRIVER 0x100000
#define DEVINFO_SELECT_WITHOUT_ATN 0x200000
#define DEVINFO_RETRY_HARDWARE_ERROR 0x400000
#define DEVINFO_MAX_512_SECTORS 0x800000
#define DEVINFO_ADD_QUALIFIER_3 0x1000000

struct scsi_device;

// One entry's texts: 8 and 16 bytes, NUL-ended when shorter for a
// compatible (prefix) entry, blank-padded for an exact one.
struct scsi_devinfo_key {
	char vendor[8];
	char model[16];
	int compatible;
};

__BEGIN_C
// Copies text into a field of len bytes; false when it had to be cut.
bool scsi_strcpy_devinfo(char *to, unsigned int len, const char *from, bool compatible);
// Does the device's vendor (8 bytes) and model (16 bytes) match the entry?
bool scsi_devinfo_matches(const scsi_devinfo_key *e, const char *vendor, const char *model);
// Splits "vendor:model:flags[,...]" (or the same after a double quote,
// with double quotes also ending entries) and calls add for each triple;
// 0, -EINVAL at the first bad one (its vendor, model and flags texts, the
// missing ones null, go to bad[0..2] when bad is given), or add's error.
// The text is changed.
[[nodiscard]] int scsi_devinfo_parse(char *text, int (*add)(const char *vendor, const char *model, const char *flags, void *data),
		       void *data, const char **bad);

u32 scsi_get_device_flags(scsi_device *sdev, const char *vendor, const char *model);
u32 scsi_get_device_flags_keyed(scsi_device *sdev, const char *vendor, const char *model, int key);
[[nodiscard]] int scsi_dev_info_list_add_keyed(int compatible, const char *vendor, const char *model, const char *strflags,
				 u32 flags, int key);
[[nodiscard]] int scsi_dev_info_add_list(int key, const char *name);
[[nodiscard]] int scsi_dev_info_remove_list(int key);
__END_C
