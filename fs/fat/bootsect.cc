// The boot sector's checks and the layout they give, apart from any
// device, so that damaged sectors can be tried on their own.
#include "fs/fat/fat.h"
#include "vorix/errno.h"
#include "vorix/printk.h"

static inline bool is_power_of_2(unsigned long n) { return n != 0 && (n & (n - 1)) == 0; }

static inline u16 get_le16(const u8 *p) { return (u16)(p[0] | (p[1] << 8)); }

// The geometry of a volume from its boot sector.
extern "C" int fat_read_boot_sector(const u8 *raw, int silent, fat_boot_geometry *g)
{
	const fat_boot_sector *b = (const fat_boot_sector *)raw;
	g->reserved = get_le16(b->reserved);
	g->fats = b->fats;
	g->media = b->media;
	g->sector_size = get_le16(b->sector_size);
	g->sec_per_clus = b->sec_per_clus;
	if (!g->reserved) {
		if (!silent)
			printk(KERN_ERR "FAT: bogus number of reserved sectors\n");
		return -EINVAL;
	}
	if (!g->fats) {
		if (!silent)
			printk(KERN_ERR "FAT: bogus number of FAT structure\n");
		return -EINVAL;
	}
	// Media 0xF0 and 0xF8..0xFF only.
	if (!(g->media == 0xf0 || g->media >= 0xf8)) {
		if (!silent)
			printk(KERN_ERR "FAT: invalid media value (0x%02x)\n", g->media);
		return -EINVAL;
	}
	if (!is_power_of_2(g->sector_size) || (g->sector_size < 512) || (g->sector_size > 4096)) {
		if (!silent)
			printk(KERN_ERR "FAT: bogus logical sector size %u\n", g->sector_size);
		return -EINVAL;
	}
	if (!is_power_of_2(g->sec_per_clus)) {
		if (!silent)
			printk(KERN_ERR "FAT: bogus sectors per cluster %u\n", g->sec_per_clus);
		return -EINVAL;
	}
	g->fat_length = get_le16(b->fat_length);
	g->fat32_length = fat_get32(b->fat32_length);
	g->root_cluster = fat_get32(b->root_cluster);
	g->info_sector = get_le16(b->info_sector);
	g->dir_entries = get_le16(b->dir_entries);
	g->sectors = get_le16(b->sectors);
	g->total_sect = fat_get32(b->total_sect);
	return 0;
}

// The cluster count and FAT width from the geometry and the block size;
// result 0 or -EINVAL with the message.
extern "C" int fat_compute_layout(const fat_boot_geometry *g, unsigned long blocksize, int silent, fat_layout *l)
{
	int dir_per_block = (int)(blocksize / sizeof(msdos_dir_entry));
	l->fat_start = g->reserved;
	l->fat_length = g->fat_length;
	l->fat_bits = 0;
	l->root_cluster = 0;
	if (!g->fat_length && g->fat32_length) {
		l->fat_bits = 32;
		l->fat_length = g->fat32_length;
		l->root_cluster = g->root_cluster;
	}
	l->dir_start = l->fat_start + g->fats * l->fat_length;
	l->dir_entries = g->dir_entries;
	if (l->dir_entries & (dir_per_block - 1)) {
		if (!silent)
			printk(KERN_ERR "FAT: bogus directroy-entries per block (%lu)\n", l->dir_entries);
		return -EINVAL;
	}
	unsigned long rootdir_sectors = l->dir_entries * sizeof(msdos_dir_entry) / blocksize;
	l->data_start = l->dir_start + rootdir_sectors;
	unsigned long total_sectors = g->sectors ? g->sectors : g->total_sect;
	// A volume whose data would start past its end has no clusters.
	unsigned long total_clusters =
		total_sectors > l->data_start ? (total_sectors - l->data_start) / g->sec_per_clus : 0;
	if (l->fat_bits != 32)
		l->fat_bits = (total_clusters > MAX_FAT12) ? 16 : 12;

	// The FAT may describe fewer clusters than the sectors hold.
	unsigned long long fat_clusters = (unsigned long long)l->fat_length * blocksize * 8 / l->fat_bits;
	fat_clusters = fat_clusters >= 2 ? fat_clusters - 2 : 0;
	if (total_clusters > fat_clusters)
		total_clusters = (unsigned long)fat_clusters;
	unsigned long limit = l->fat_bits == 32 ? MAX_FAT32 : l->fat_bits == 16 ? MAX_FAT16 : MAX_FAT12;
	if (total_clusters > limit) {
		if (!silent)
			printk(KERN_ERR "FAT: count of clusters too big (%lu)\n", total_clusters);
		return -EINVAL;
	}
	// A volume without a single cluster has nothing to hold a file in.
	if (total_clusters == 0) {
		if (!silent)
			printk(KERN_ERR "FAT: no data clusters\n");
		return -EINVAL;
	}
	l->max_cluster = total_clusters + FAT_START_ENT;
	return 0;
}

