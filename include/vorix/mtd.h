#pragma once
// Memory-technology devices: raw flash, RAM and ROM regions and the
// partitions cut out of them. Drivers fill an mtd_device and register it
// with add_mtd_device; users (file systems) reach flash only through its
// operations. Partitions, parsers, chip drivers and maps: vorix/mtd_map.h.
#include "vorix/compiler.h"
#include "vorix/device.h"
#include "vorix/list.h"
#include "vorix/mutex.h"
#include "vorix/notifier.h"
#include "vorix/types.h"

struct backing_dev_info;
struct module;
struct fs_type;
struct super_block;
struct vfsmount;

#define MAX_MTD_DEVICES 32
#define MTD_CHAR_MAJOR 90
#define MTD_BLOCK_MAJOR 31

// Types.
#define MTD_ABSENT 0
#define MTD_RAM 1
#define MTD_ROM 2
#define MTD_NORFLASH 3
#define MTD_NANDFLASH 4
#define MTD_DATAFLASH 6
#define MTD_UBIVOLUME 7

// Flags the system interprets.
#define MTD_WRITEABLE 0x400
#define MTD_BIT_WRITEABLE 0x800
#define MTD_POWERUP_LOCK 0x2000

#define MTD_FAIL_ADDR_UNKNOWN (~0ULL)

#define MTD_ERASE_PENDING 0x01
#define MTD_ERASING 0x02
#define MTD_ERASE_SUSPEND 0x04
#define MTD_ERASE_DONE 0x08
#define MTD_ERASE_FAILED 0x10

struct mtd_device;

struct erase_info {
	mtd_device *mtd;
	u64 addr;
	u64 len;
	u64 fail_addr;
	unsigned long time;
	unsigned long retries;
	unsigned int dev;
	unsigned int cell;
	void (*callback)(erase_info *self);
	unsigned long priv;
	u8 state;
	erase_info *next;
};

struct erase_region {
	u64 offset;
	u32 erasesize;
	u32 numblocks;
	unsigned long *lockmap;
};

enum mtd_oob_mode { MTD_OOB_PLACE = 0, MTD_OOB_AUTO = 1, MTD_OOB_RAW = 2 };

struct mtd_oob_request {
	u32 mode;
	size_t len;
	size_t retlen;
	size_t ooblen;
	size_t oobretlen;
	u32 ooboffs;
	u8 *datbuf;
	u8 *oobbuf;
};

struct mtd_ecc_stats {
	u32 corrected;
	u32 failed;
	u32 badblocks;
	u32 bbtblocks;
};

struct nand_ecclayout;
struct otp_info;
struct kvec;

struct mtd_device {
	u8 type;
	u32 flags;
	u64 size;
	u32 erasesize;
	u32 writesize;
	u32 oobsize;
	u32 oobavail;
	u32 erasesize_shift;
	u32 writesize_shift;
	u32 erasesize_mask;
	u32 writesize_mask;
	const char *name;
	int index;
	nand_ecclayout *ecclayout;
	int numeraseregions;
	erase_region *eraseregions;

	int (*erase)(mtd_device *mtd, erase_info *instr);
	int (*point)(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, void **virt, u64 *phys);
	void (*unpoint)(mtd_device *mtd, loff_t from, size_t len);
	unsigned long (*get_unmapped_area)(mtd_device *mtd, unsigned long len, unsigned long offset,
					   unsigned long flags);
	struct backing_dev_info *backing_dev_info;
	int (*read)(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf);
	int (*write)(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf);
	int (*panic_write)(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf);
	int (*read_oob)(mtd_device *mtd, loff_t from, mtd_oob_request *ops);
	int (*write_oob)(mtd_device *mtd, loff_t to, mtd_oob_request *ops);
	int (*get_fact_prot_info)(mtd_device *mtd, otp_info *buf, size_t len);
	int (*read_fact_prot_reg)(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf);
	int (*get_user_prot_info)(mtd_device *mtd, otp_info *buf, size_t len);
	int (*read_user_prot_reg)(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf);
	int (*write_user_prot_reg)(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf);
	int (*lock_user_prot_reg)(mtd_device *mtd, loff_t from, size_t len);
	int (*writev)(mtd_device *mtd, const kvec *vecs, unsigned long count, loff_t to, size_t *retlen);
	void (*sync)(mtd_device *mtd);
	int (*lock)(mtd_device *mtd, loff_t ofs, u64 len);
	int (*unlock)(mtd_device *mtd, loff_t ofs, u64 len);
	int (*suspend)(mtd_device *mtd);
	void (*resume)(mtd_device *mtd);
	int (*block_isbad)(mtd_device *mtd, loff_t ofs);
	int (*block_markbad)(mtd_device *mtd, loff_t ofs);

	notifier_block reboot_notifier;
	mtd_ecc_stats ecc_stats;
	int subpage_sft;
	void *priv;
	module *owner;
	device dev;
	int usecount;	/* mtd_table_mutex */
	int (*get_device)(mtd_device *mtd);
	void (*put_device)(mtd_device *mtd);
};

struct mtd_user {
	void (*add)(mtd_device *mtd);
	void (*remove)(mtd_device *mtd);
	list_head list;
};

static inline mtd_device *dev_to_mtd(device *dev) { return container_of(dev, mtd_device, dev); }

__BEGIN_C
extern mtd_device *mtd_table[MAX_MTD_DEVICES];	/* mtd_table_mutex */
extern struct mutex mtd_table_mutex;

// add_mtd_device returns 0, or 1 when the table is full or the device
// could not be registered (nothing is left registered then).
int add_mtd_device(mtd_device *mtd);
// -ENODEV when not registered, -EBUSY while gets are outstanding.
[[nodiscard]] int del_mtd_device(mtd_device *mtd);
// Process context; error pointers -ENODEV or the driver's get_device error.
mtd_device *get_mtd_device(mtd_device *mtd, int num);
mtd_device *get_mtd_device_nm(const char *name);
void put_mtd_device(mtd_device *mtd);
void register_mtd_user(mtd_user *user);
int unregister_mtd_user(mtd_user *user);
[[nodiscard]] int default_mtd_writev(mtd_device *mtd, const kvec *vecs, unsigned long count, loff_t to,
				     size_t *retlen);
int init_mtd(void);
void cleanup_mtd(void);

// Super blocks on MTD devices. The device name is "mtd:NAME", "mtdN" or the
// path of an MTD block-device node.
[[nodiscard]] int get_sb_mtd(fs_type *fs_type, int flags, const char *dev_name, void *data,
			     int (*fill_super)(super_block *, void *, int), vfsmount *mnt);
void kill_mtd_super(super_block *sb);
__END_C
