// The MS-DOS partition table: four primary entries in sector 0, an
// extended partition holding a chain of boot records with the logical
// partitions, and the AIX and bare-FAT checks. The table is disk content:
// every value is bounded before use, sums are kept in 64 bits and the
// chain walk is capped, so a crafted table can only yield fewer partitions.
#include "vorix/genhd.h"
#include "vorix/printk.h"
#include "vorix/string.h"
#include "vorix/types.h"

namespace {

constexpr unsigned kTableOffset = 446;
constexpr int kMaxLinkRounds = 100;

struct msdos_entry {
	u8 boot_ind;
	u8 head;
	u8 sector;
	u8 cyl;
	u8 sys_ind;
	u8 end_head;
	u8 end_sector;
	u8 end_cyl;
	u8 start_sect[4];
	u8 nr_sects[4];
};
static_assert(sizeof(msdos_entry) == 16);

enum : u8 {
	DOS_EXTENDED_PARTITION = 0x05,
	WIN98_EXTENDED_PARTITION = 0x0F,
	NATIVE_EXTENDED_PARTITION = 0x85,
	NATIVE_RAID_PARTITION = 0xFD,
	DM6_PARTITION = 0x54,
	EZD_PARTITION = 0x55,
	NATIVE_SWAP_PARTITION = 0x82,
	NATIVE_DATA_PARTITION = 0x83,
	NATIVE_LVM_PARTITION = 0x8E,
};

u32 get_le32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
u16 get_le16(const u8 *p) { return (u16)(p[0] | p[1] << 8); }

const msdos_entry *entry(const unsigned char *data, int slot)
{
	return reinterpret_cast<const msdos_entry *>(data + kTableOffset) + slot;
}

bool is_extended_partition(const msdos_entry *p)
{
	return p->sys_ind == DOS_EXTENDED_PARTITION || p->sys_ind == WIN98_EXTENDED_PARTITION ||
	       p->sys_ind == NATIVE_EXTENDED_PARTITION;
}

bool msdos_magic_present(const unsigned char *p) { return p[510] == 0x55 && p[511] == 0xAA; }

sector_t start_sect(const msdos_entry *p) { return get_le32(p->start_sect); }
sector_t nr_sects(const msdos_entry *p) { return get_le32(p->nr_sects); }

void put_partition(parsed_partitions *p, int n, sector_t from, sector_t size)
{
	if (n < p->limit) {
		p->parts[n].from = from;
		p->parts[n].size = size;
		printk(" %s%d", p->name, n);
	}
}

bool aix_magic_present(const unsigned char *p, bdev *bd)
{
	if (!(p[0] == 0xC9 && p[1] == 0xC2 && p[2] == 0xD4 && p[3] == 0xC1))
		return false;
	for (int slot = 0; slot < 4; slot++) {
		const msdos_entry *pt = entry(p, slot);
		if (pt->sys_ind == NATIVE_SWAP_PARTITION || pt->sys_ind == NATIVE_DATA_PARTITION ||
		    pt->sys_ind == NATIVE_LVM_PARTITION || pt->sys_ind == NATIVE_RAID_PARTITION ||
		    is_extended_partition(pt))
			return false;
	}
	Sector sect;
	unsigned char *d = read_dev_sector(bd, 7, &sect);
	bool ret = false;
	if (d) {
		ret = d[0] == '_' && d[1] == 'L' && d[2] == 'V' && d[3] == 'M';
		put_dev_sector(sect);
	}
	return ret;
}

// A FAT boot sector in place of a table: a volume without partitions.
bool fat_valid_media(u8 media) { return media == 0xF0 || media >= 0xF8; }

bool looks_like_fat(const unsigned char *data)
{
	return get_le16(data + 14) != 0 && data[16] != 0 && fat_valid_media(data[21]);
}

// The logical partitions: boot records chained from the primary extended
// partition, each with data entries relative to itself and a link entry
// relative to the start of the primary extended partition.
void parse_extended(parsed_partitions *state, bdev *bd, sector_t first_sector, sector_t first_size)
{
	const sector_t factor = bdev_logical_block_size(bd) / 512;
	sector_t this_sector = first_sector;
	sector_t this_size = first_size;
	int loopct = 0;

	for (;;) {
		if (++loopct > kMaxLinkRounds)
			return;
		// A disk with fewer than five minors starts next above the
		// limit; an equality test would let a looped chain run forever.
		if (state->next >= state->limit)
			return;
		Sector sect;
		unsigned char *data = read_dev_sector(bd, this_sector, &sect);
		if (!data)
			return;
		if (!msdos_magic_present(data))
			goto done;

		for (int i = 0; i < 4; i++) {
			const msdos_entry *p = entry(data, i);
			if (!nr_sects(p) || is_extended_partition(p))
				continue;
			sector_t offs = start_sect(p) * factor;
			sector_t size = nr_sects(p) * factor;
			sector_t next = this_sector + offs;
			if (i >= 2) {
				if (offs + size > this_size)
					continue;
				if (next < first_sector)
					continue;
				if (next + size > first_sector + first_size)
					continue;
			}
			put_partition(state, state->next, next, size);
			if (p->sys_ind == NATIVE_RAID_PARTITION && state->next < state->limit)
				state->parts[state->next].flags = PART_FLAG_RAID;
			loopct = 0;
			if (++state->next >= state->limit)
				goto done;
		}

		{
			int i;
			for (i = 0; i < 4; i++) {
				const msdos_entry *p = entry(data, i);
				if (nr_sects(p) && is_extended_partition(p))
					break;
			}
			if (i == 4)
				goto done;
			const msdos_entry *p = entry(data, i);
			this_sector = first_sector + start_sect(p) * factor;
			this_size = nr_sects(p) * factor;
		}
		put_dev_sector(sect);
		continue;
	done:
		put_dev_sector(sect);
		return;
	}
}

// Sub-labels of other systems inside a primary partition; none of them
// adds partitions here.
struct subtype {
	u8 type;
	void (*parse)(parsed_partitions *, bdev *, sector_t, sector_t, int);
};
void parse_none(parsed_partitions *, bdev *, sector_t, sector_t, int) {}
constexpr subtype subtypes[] = {
	{0xA5, parse_none}, {0xA9, parse_none}, {0xA6, parse_none}, {0x81, parse_none},
	{0x63, parse_none}, {0x82, parse_none}, {0xBF, parse_none},
};

} // namespace

extern "C" int msdos_partition(parsed_partitions *state, bdev *bd)
{
	const sector_t factor = bdev_logical_block_size(bd) / 512;
	Sector sect;
	unsigned char *data = read_dev_sector(bd, 0, &sect);
	if (!data)
		return -1;
	if (!msdos_magic_present(data)) {
		put_dev_sector(sect);
		return 0;
	}
	if (aix_magic_present(data, bd)) {
		put_dev_sector(sect);
		printk(" [AIX]");
		return 0;
	}

	for (int slot = 1; slot <= 4; slot++) {
		const msdos_entry *p = entry(data, slot - 1);
		if (p->boot_ind != 0 && p->boot_ind != 0x80) {
			if (slot == 1 && looks_like_fat(data)) {
				put_dev_sector(sect);
				printk("\n");
				return 1;
			}
			put_dev_sector(sect);
			return 0;
		}
	}

	state->next = 5;
	for (int slot = 1; slot <= 4; slot++) {
		const msdos_entry *p = entry(data, slot - 1);
		sector_t start = start_sect(p) * factor;
		sector_t size = nr_sects(p) * factor;
		if (!size)
			continue;
		if (is_extended_partition(p)) {
			// A small stub keeps the extended area from being used whole.
			sector_t n = factor > 2 ? factor : 2;
			put_partition(state, slot, start, size < n ? size : n);
			printk(" <");
			parse_extended(state, bd, start, size);
			printk(" >");
			continue;
		}
		put_partition(state, slot, start, size);
		if (p->sys_ind == NATIVE_RAID_PARTITION && slot < state->limit)
			state->parts[slot].flags = PART_FLAG_RAID;
		if (p->sys_ind == DM6_PARTITION)
			printk("[DM]");
		if (p->sys_ind == EZD_PARTITION)
			printk("[EZD]");
	}
	printk("\n");

	for (int slot = 1; slot <= 4; slot++) {
		const msdos_entry *p = entry(data, slot - 1);
		if (!nr_sects(p))
			continue;
		for (const subtype &st : subtypes)
			if (st.type == p->sys_ind)
				st.parse(state, bd, start_sect(p) * factor, nr_sects(p) * factor, slot);
	}
	put_dev_sector(sect);
	return 1;
}
