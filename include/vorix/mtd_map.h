/*
 * Ties together three things: partitions that present a range of a master device as a device of
 * their own, parsers that produce partition tables, and chip drivers that turn an mtd_map into an
 * mtd_device. Parsers and chip drivers are listed through their embedded list nodes, and a map
 * reaches its chip through its own access callbacks.
 */
#pragma once
// Partitions of a master MTD device, the partition-parser registry, the
// chip-driver registry of map-based chips and the accessors of a plainly
// memory-mapped chip.
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/mtd.h"
#include "vorix/spinlock.h"
#include "vorix/types.h"

// The two highest 64-bit values serve as markers in the offset field, so test for them before
// doing arithmetic on an offset.
#define MTDPART_OFS_APPEND (~0ULL)
#define MTDPART_OFS_NXTBLK (~0ULL - 1)
#define MTDPART_SIZ_FULL 0

struct mtd_partition {
	const char *name;
	u64 size;
	u64 offset;
	u32 mask_flags;
	nand_ecclayout *ecclayout;
};

struct mtd_part {
	// Being the first member, it shares its address with the enclosing mtd_part.
	mtd_device mtd;
	mtd_device *master;
	u64 offset;
	list_head list;
};

struct mtd_part_parser {
	list_head list;
	module *owner;
	const char *name;
	// The table comes back through pparts, hence the extra pointer level.
	int (*parse_fn)(mtd_device *master, mtd_partition **pparts, unsigned long origin);
};

struct mtd_map;

struct mtd_chip_driver {
	mtd_device *(*probe)(mtd_map *map);
	void (*destroy)(mtd_device *mtd);
	module *owner;
	const char *name;
	list_head list;
};

// One bus word; the widest bank this system drives is 4 bytes.
struct map_word {
	unsigned long x[1];
};

struct mtd_map {
	const char *name;
	unsigned long size;
	unsigned long phys;
	void *virt;
	void *cached;
	int bankwidth;
	// Single words travel by value as map_word, while copy_from and copy_to move byte ranges; ofs,
	// from and to on the chip side are offsets, not pointers.
	map_word (*read)(mtd_map *map, unsigned long ofs);
	void (*copy_from)(mtd_map *map, void *to, unsigned long from, ssize_t len);
	void (*write)(mtd_map *map, map_word d, unsigned long ofs);
	void (*copy_to)(mtd_map *map, unsigned long to, const void *from, ssize_t len);
	void *fldrv_priv;
	mtd_chip_driver *fldrv;
};

__BEGIN_C
[[nodiscard]] int add_mtd_partitions(mtd_device *master, const mtd_partition *parts, int nbparts);
int del_mtd_partitions(mtd_device *master);
void mtd_erase_callback(erase_info *instr);
int register_mtd_parser(mtd_part_parser *parser);
int deregister_mtd_parser(mtd_part_parser *parser);
int parse_mtd_partitions(mtd_device *master, const char **types, mtd_partition **pparts,
			 unsigned long origin);

void register_mtd_chip_driver(mtd_chip_driver *drv);
void unregister_mtd_chip_driver(mtd_chip_driver *drv);
mtd_chip_driver *get_mtd_chip_driver(const char *name);
mtd_device *do_map_probe(const char *name, mtd_map *map);
void map_destroy(mtd_device *mtd);
void simple_map_init(mtd_map *map);
__END_C
