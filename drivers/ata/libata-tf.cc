// Taskfiles, register frames and what a device's IDENTIFY words say.
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/libata.h"
#include "vorix/printk.h"
#include "vorix/string.h"

extern "C" void ata_id_string(const u16 *id, unsigned char *s, unsigned int ofs, unsigned int len)
{
	// Two characters a word: an odd length is a caller's mistake.
	BUG_ON(len & 1);
	while (len > 1) {
		unsigned int c = id[ofs] >> 8;
		*s++ = (unsigned char)c;
		c = id[ofs] & 0xff;
		*s++ = (unsigned char)c;
		ofs++;
		len -= 2;
	}
}

extern "C" void ata_id_c_string(const u16 *id, unsigned char *s, unsigned int ofs, unsigned int len)
{
	ata_id_string(id, s, ofs, len - 1);
	unsigned char *p = s + strnlen((char *)s, len - 1);
	while (p > s && p[-1] == ' ')
		p--;
	*p = '\0';
}

extern "C" u64 ata_id_n_sectors(const u16 *id)
{
	if (id[49] & 0x200) {		/* LBA */
		// Some drives claim LBA48 and leave its capacity words empty.
		if (ata_id_has_lba48(id) && ata_id_u64(id, 100))
			return ata_id_u64(id, 100);
		return ata_id_u32(id, 60);
	}
	// Current CHS geometry when valid, else the default one.
	if (ata_id_current_chs_valid(id))
		return (u64)id[54] * id[55] * id[56];
	return (u64)id[1] * id[3] * id[6];
}

extern "C" void ata_dev_configure_id(ata_device *dev, bool host_ncq)
{
	const u16 *id = dev->id;
	// Every configuration decides its flags afresh from the words, so that a
	// feature the device lost or refused this time is not kept; the state of
	// the firmware's commands is ACPI's.
	constexpr unsigned long cfg_flags = 0xfff & ~(ATA_DFLAG_ACPI_PENDING | ATA_DFLAG_ACPI_FAILED);
	dev->flags &= ~cfg_flags;
	dev->n_sectors = ata_id_n_sectors(id);
	if (id[49] & 0x200) {
		dev->flags |= ATA_DFLAG_LBA;
		if (ata_id_has_lba48(id))
			dev->flags |= ATA_DFLAG_LBA48;
	}
	if (ata_id_has_flush_ext(id))
		dev->flags |= ATA_DFLAG_FLUSH_EXT;
	dev->ncq_depth = 0;
	if (host_ncq && ata_id_has_ncq(id)) {
		dev->flags |= ATA_DFLAG_NCQ;
		// One tag stays for internal commands.
		unsigned int d = ata_id_queue_depth(id);
		dev->ncq_depth = d < ATA_MAX_QUEUE - 1 ? d : ATA_MAX_QUEUE - 1;
	}
	dev->max_sectors = (dev->flags & ATA_DFLAG_LBA48) ? 65535 : 256;
	// A count that is no power of two, or above the drive's own maximum,
	// would have READ/WRITE MULTIPLE split blocks where the drive does not.
	unsigned int max_multi = id[47] & 0xff, cur_multi = id[59] & 0xff;
	auto pow2 = [](unsigned int v) { return v && !(v & (v - 1)); };
	dev->multi_count = (id[47] >> 8) == 0x80 && (id[59] & 0x100) && pow2(max_multi) && pow2(cur_multi) &&
				   max_multi >= cur_multi
			       ? cur_multi
			       : 0;
	dev->cdb_len = 16;
	ata_id_c_string(id, (unsigned char *)dev->model, 27, sizeof(dev->model));
	ata_id_c_string(id, (unsigned char *)dev->serial, 10, sizeof(dev->serial));
	ata_id_c_string(id, (unsigned char *)dev->fw, 23, sizeof(dev->fw));
}

// A disk past the 28-bit range reports 0x0fffffff sectors in its 28-bit
// words: a command ending at that edge takes LBA48.
static bool lba_28_ok(u64 block, u32 n_block) { return block + n_block < 0x0fffffff && n_block <= 256; }
static bool lba_48_ok(u64 block, u32 n_block) { return block + n_block - 1 < ((u64)1 << 48) && n_block <= 65536; }

// Rows: PIO multiple, PIO single, DMA; within a row 4*FUA + 2*LBA48 + write.
static constexpr u8 ata_rw_cmds[24] = {
	0xc4, 0xc5, 0x29, 0x39, 0, 0, 0, 0xce,
	0x20, 0x30, 0x24, 0x34, 0, 0, 0, 0,
	0xc8, 0xca, 0x25, 0x35, 0, 0, 0, 0x3d,
};

extern "C" int ata_rwcmd_protocol(ata_taskfile *tf, const ata_device *dev)
{
	unsigned int fua = tf->flags & ATA_TFLAG_FUA ? 4 : 0;
	unsigned int lba48 = tf->flags & ATA_TFLAG_LBA48 ? 2 : 0;
	unsigned int write = tf->flags & ATA_TFLAG_WRITE ? 1 : 0;
	unsigned int index;
	if (dev->flags & ATA_DFLAG_PIO || (lba48 && dev->ap->flags & ATA_FLAG_PIO_LBA48)) {
		tf->protocol = ATA_PROT_PIO;
		index = dev->multi_count ? 0 : 8;
	} else {
		tf->protocol = ATA_PROT_DMA;
		index = 16;
	}
	u8 cmd = ata_rw_cmds[index + fua + lba48 + write];
	if (!cmd)
		return -1;
	tf->command = cmd;
	return 0;
}

extern "C" void ata_tf_reset(const ata_device *dev, ata_taskfile *tf)
{
	*tf = {};
	tf->ctl = dev->ap->ctl;
	tf->device = dev->devno ? 0xb0 : 0xa0;
}

extern "C" u64 ata_tf_to_lba48(const ata_taskfile *tf)
{
	return (u64)tf->prev_lba_high << 40 | (u64)tf->prev_lba_mid << 32 | (u64)tf->prev_lba_low << 24 |
	       (u64)tf->lba_high << 16 | (u64)tf->lba_mid << 8 | tf->lba_low;
}

extern "C" u64 ata_tf_to_lba(const ata_taskfile *tf)
{
	return (u64)(tf->device & 0xf) << 24 | (u64)tf->lba_high << 16 | (u64)tf->lba_mid << 8 | tf->lba_low;
}

// The geometry the drive translates CHS addresses with now.
static void chs_geometry(const ata_device *dev, u32 *heads, u32 *sectors)
{
	const u16 *id = dev->id;
	bool cur = ata_id_current_chs_valid(id);
	*heads = cur ? id[55] : id[3];
	*sectors = cur ? id[56] : id[6];
}

extern "C" int ata_tf_set_chs(ata_taskfile *tf, const ata_device *dev, u64 block)
{
	u32 heads, sectors;
	chs_geometry(dev, &heads, &sectors);
	if (!heads || !sectors)
		return -ERANGE;
	u32 b = (u32)block, track = b / sectors;
	u32 cyl = track / heads, head = track % heads, sect = b % sectors + 1;
	if (cyl >> 16 || head >> 4 || sect >> 8 || !sect)
		return -ERANGE;
	tf->lba_low = (u8)sect;
	tf->lba_mid = (u8)cyl;
	tf->lba_high = (u8)(cyl >> 8);
	tf->device |= (u8)head;
	return 0;
}

extern "C" u64 ata_tf_read_block(const ata_taskfile *tf, const ata_device *dev)
{
	if (tf->flags & ATA_TFLAG_LBA)
		return tf->flags & ATA_TFLAG_LBA48 ? ata_tf_to_lba48(tf) : ata_tf_to_lba(tf);
	u32 heads, sectors;
	chs_geometry(dev, &heads, &sectors);
	u32 cyl = tf->lba_mid | tf->lba_high << 8, head = tf->device & 0xf, sect = tf->lba_low;
	if (!sect) {
		printk(KERN_WARNING "ata%u.%02u: device reported invalid CHS sector 0\n", dev->ap->log_id, dev->devno);
		sect = 1;
	}
	return (cyl * heads + head) * sectors + sect - 1;
}

int atapi_passthru16 = 1;

extern "C" int atapi_cmd_type(u8 opcode)
{
	switch (opcode) {
	case 0x28:	/* READ(10) */
	case 0xa8:	/* READ(12) */
		return ATAPI_READ;
	case 0x2a:	/* WRITE(10) */
	case 0x2e:	/* WRITE AND VERIFY(10) */
	case 0xaa:	/* WRITE(12) */
		return ATAPI_WRITE;
	case 0xb9:	/* READ CD MSF */
	case 0xbe:	/* READ CD */
		return ATAPI_READ_CD;
	case 0x85:	/* ATA PASS-THROUGH(16) */
	case 0xa1:	/* ATA PASS-THROUGH(12) */
		if (atapi_passthru16)
			return ATAPI_PASS_THRU;
		return ATAPI_MISC;
	default:
		return ATAPI_MISC;
	}
}

extern "C" void swap_buf_le16(u16 *buf, unsigned int buf_words)
{
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
	for (unsigned int i = 0; i < buf_words; i++)
		buf[i] = __builtin_bswap16(buf[i]);
#else
	(void)buf;
	(void)buf_words;
#endif
}

extern "C" int ata_build_rw_tf(ata_taskfile *tf, const ata_device *dev, u64 block, u32 n_block,
			       unsigned int tf_flags, unsigned int tag)
{
	tf->flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
	tf->flags |= tf_flags;
	bool write = tf->flags & ATA_TFLAG_WRITE;
	if (ata_ncq_enabled(dev) && tag != ATA_TAG_INTERNAL) {
		if (!lba_48_ok(block, n_block))
			return -ERANGE;
		tf->protocol = ATA_PROT_NCQ;
		tf->flags |= ATA_TFLAG_LBA | ATA_TFLAG_LBA48;
		tf->command = write ? ATA_CMD_FPDMA_WRITE : ATA_CMD_FPDMA_READ;
		tf->count = (u8)(tag << 3);
		tf->prev_feature = (u8)(n_block >> 8);
		tf->feature = (u8)n_block;
		tf->prev_lba_high = (u8)(block >> 40);
		tf->prev_lba_mid = (u8)(block >> 32);
		tf->prev_lba_low = (u8)(block >> 24);
		tf->lba_high = (u8)(block >> 16);
		tf->lba_mid = (u8)(block >> 8);
		tf->lba_low = (u8)block;
		tf->device = 1 << 6;
		if (tf->flags & ATA_TFLAG_FUA)
			tf->device |= 1 << 7;
		return 0;
	}
	if (!(dev->flags & ATA_DFLAG_LBA)) {
		if (!lba_28_ok(block, n_block))
			return -ERANGE;
		if (ata_rwcmd_protocol(tf, dev) < 0)
			return -EINVAL;
		tf->count = (u8)n_block;
		return ata_tf_set_chs(tf, dev, block);
	}
	tf->flags |= ATA_TFLAG_LBA;
	// FUA has only EXT forms, so a FUA request takes LBA48 where the disk has it.
	if (lba_28_ok(block, n_block) && !(tf->flags & ATA_TFLAG_FUA && dev->flags & ATA_DFLAG_LBA48)) {
		tf->device |= (u8)((block >> 24) & 0xf);
	} else if (dev->flags & ATA_DFLAG_LBA48) {
		if (!lba_48_ok(block, n_block))
			return -ERANGE;
		tf->flags |= ATA_TFLAG_LBA48;
		tf->prev_count = (u8)(n_block >> 8);
		tf->prev_lba_high = (u8)(block >> 40);
		tf->prev_lba_mid = (u8)(block >> 32);
		tf->prev_lba_low = (u8)(block >> 24);
	} else {
		return -ERANGE;
	}
	if (ata_rwcmd_protocol(tf, dev) < 0)
		return -EINVAL;
	tf->count = (u8)n_block;
	tf->lba_high = (u8)(block >> 16);
	tf->lba_mid = (u8)(block >> 8);
	tf->lba_low = (u8)block;
	tf->device |= 1 << 6;
	return 0;
}

extern "C" void ata_tf_to_fis(const ata_taskfile *tf, u8 pmp, int is_cmd, u8 *fis)
{
	fis[0] = 0x27;
	fis[1] = (u8)(pmp & 0xf);
	if (is_cmd)
		fis[1] |= 1 << 7;
	fis[2] = tf->command;
	fis[3] = tf->feature;
	fis[4] = tf->lba_low;
	fis[5] = tf->lba_mid;
	fis[6] = tf->lba_high;
	fis[7] = tf->device;
	fis[8] = tf->prev_lba_low;
	fis[9] = tf->prev_lba_mid;
	fis[10] = tf->prev_lba_high;
	fis[11] = tf->prev_feature;
	fis[12] = tf->count;
	fis[13] = tf->prev_count;
	fis[14] = 0;
	fis[15] = tf->ctl;
	fis[16] = fis[17] = fis[18] = fis[19] = 0;
}

extern "C" void ata_tf_from_fis(const u8 *fis, ata_taskfile *tf)
{
	tf->command = fis[2];
	tf->feature = fis[3];
	tf->lba_low = fis[4];
	tf->lba_mid = fis[5];
	tf->lba_high = fis[6];
	tf->device = fis[7];
	tf->prev_lba_low = fis[8];
	tf->prev_lba_mid = fis[9];
	tf->prev_lba_high = fis[10];
	tf->count = fis[12];
	tf->prev_count = fis[13];
}
