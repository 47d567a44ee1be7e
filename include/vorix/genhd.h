#pragma once
// What the block layer needs of disks, partitions and block devices: the
// disk's queue and name, a partition's start and statistics, a device's
// size. The disk table and partition reading extend these records.
#include "vorix/bio.h"
#include "vorix/compiler.h"
#include "vorix/types.h"

struct blkdev_queue;
struct inode;
struct gendisk;

struct disk_stats {
	unsigned long sectors[2];	/* 0 read, 1 write */
	unsigned long ios[2];
	unsigned long merges[2];
	unsigned long ticks[2];
	unsigned long io_ticks;
	unsigned long time_in_queue;
};

struct disk_part {
	sector_t start_sect;
	sector_t nr_sects;
	int partno;
	unsigned int in_flight[2];
	unsigned long stamp;
	disk_stats dkstats;
	gendisk *disk;
};

struct gendisk {
	int major;
	int first_minor;
	int minors;
	char disk_name[32];
	disk_part part0;
	disk_part **parts;	/* by partition number, null for none */
	int nr_parts;
	blkdev_queue *queue;
	void *private_data;
	int flags;
};

struct bdev {
	inode *bd_inode;	/* its size is the device's */
	bdev *bd_contains;	/* the whole-disk device */
	disk_part *bd_part;
	gendisk *bd_disk;
	char bd_name[32];
};

static inline sector_t get_capacity(const gendisk *disk) { return disk->part0.nr_sects; }
static inline void set_capacity(gendisk *disk, sector_t size) { disk->part0.nr_sects = size; }
static inline gendisk *part_to_disk(disk_part *part) { return part ? part->disk : nullptr; }

// The partition holding the sector, or the whole disk's partition 0.
static inline disk_part *disk_map_sector_rcu(gendisk *disk, sector_t sector)
{
	for (int i = 1; disk->parts && i < disk->nr_parts; i++) {
		disk_part *part = disk->parts[i];
		if (part && part->start_sect <= sector && sector < part->start_sect + part->nr_sects)
			return part;
	}
	return &disk->part0;
}
