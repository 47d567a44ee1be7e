// The disk driver's arithmetic: names, device numbers, READ/WRITE
// commands, good bytes after a medium error, and the parsing of what the
// disk says about its size and cache.
#include "vorix/blkdev.h"
#include "vorix/errno.h"
#include "vorix/scsi.h"
#include "vorix/string.h"
#include "drivers/scsi/sd.h"

extern "C" int sd_format_disk_name(const char *prefix, int index, char *buf, int len)
{
	const int base = 'z' - 'a' + 1;
	int plen = (int)strlen(prefix);
	char *end = buf + len;
	char *p = end - 1;
	*p = '\0';
	int unit = base;
	do {
		if (p == buf)
			return -EINVAL;
		*--p = (char)('a' + (index % unit));
		index = (index / unit) - 1;
	} while (index >= 0);
	if (p - buf < plen)
		return -EINVAL;
	memmove(buf + plen, p, end - p);
	memcpy(buf, prefix, plen);
	return 0;
}

extern "C" unsigned int sd_major(int major_idx)
{
	if (major_idx == 0)
		return 8;
	if (major_idx < 8)
		return 64 + major_idx;
	return 120 + major_idx;
}

extern "C" void sd_index_devt(int index, unsigned int *major, unsigned int *first_minor)
{
	*major = sd_major((index & 0xf0) >> 4);
	*first_minor = ((index & 0xf) << 4) | (index & 0xfff00);
}

extern "C" int sd_build_rw(const sd_rw_args *a, sd_rw_cmd *c)
{
	memset(c, 0, sizeof(*c));
	u64 block = a->block;
	unsigned int this_count = a->sectors;
	unsigned int lbs = a->logical_block_size;
	if (block + a->sectors > a->disk_capacity) {
		c->why = "beyond the end";
		return SD_PREP_KILL;
	}
	if (a->last_sectors_buggy) {
		u64 threshold = a->disk_capacity - SD_LAST_BUGGY_SECTORS * (lbs >= 512 ? lbs / 512 : 1);
		if (block + this_count > threshold) {
			if (block < threshold)
				this_count = (unsigned int)(threshold - block);
			else
				this_count = lbs >= 512 ? lbs / 512 : 1;
		}
	}
	// To device blocks; a request must start and end on one.
	switch (lbs) {
	case 256:
		block <<= 1;
		this_count <<= 1;
		break;
	case 512:
		break;
	case 1024:
	case 2048:
	case 4096: {
		unsigned int per = lbs / 512;
		if ((block & (per - 1)) || (a->sectors & (per - 1))) {
			c->why = "Bad block number requested";
			return SD_PREP_KILL;
		}
		block /= per;
		this_count /= per;
		break;
	}
	default:
		c->why = "Bad block number requested";
		return SD_PREP_KILL;
	}
	if (a->write && !a->write_allowed) {
		c->why = "write to a read-only device";
		return SD_PREP_KILL;
	}
	u8 op = a->write ? WRITE_6 : READ_6;
	u8 protect = a->host_dif ? 0x20 : 0;
	u8 fua = a->fua ? 0x08 : 0;
	u8 *cdb = c->cdb;
	if (a->host_dif == 2) {
		c->cdb_len = 32;
		cdb[0] = 0x7f;
		cdb[7] = 0x18;
		cdb[9] = a->write ? 0x0b : 0x09;
		cdb[10] = 0x20 | fua;
		scsi_put_be64(cdb + 12, block);
		scsi_put_be32(cdb + 20, (u32)block);
		scsi_put_be32(cdb + 28, this_count);
	} else if (block > 0xffffffffULL) {
		c->cdb_len = 16;
		cdb[0] = op + 0x80;
		cdb[1] = protect | fua;
		scsi_put_be64(cdb + 2, block);
		scsi_put_be32(cdb + 10, this_count);
	} else if (this_count > 0xff || block > 0x1fffff || a->reports_protection || a->use_rw10) {
		if (this_count > 0xffff)
			this_count = 0xffff;
		c->cdb_len = 10;
		cdb[0] = op + 0x20;
		cdb[1] = protect | fua;
		scsi_put_be32(cdb + 2, (u32)block);
		cdb[7] = (u8)(this_count >> 8);
		cdb[8] = (u8)this_count;
	} else {
		if (a->fua) {
			c->why = "FUA write on READ/WRITE(6) drive";
			return SD_PREP_KILL;
		}
		c->cdb_len = 6;
		cdb[0] = op;
		cdb[1] = (u8)((block >> 16) & 0x1f);
		cdb[2] = (u8)(block >> 8);
		cdb[3] = (u8)block;
		cdb[4] = (u8)this_count;
	}
	// What the host does with protection data: it checks the disk's own
	// (dif), moves the caller's (dix), or both.
	if (a->host_dif || a->dix) {
		bool dif = a->host_dif != 0;
		if (a->write)
			c->prot_op = dif && a->dix ? SCSI_PROT_WRITE_PASS : dif ? SCSI_PROT_WRITE_INSERT : SCSI_PROT_WRITE_STRIP;
		else
			c->prot_op = dif && a->dix ? SCSI_PROT_READ_PASS : dif ? SCSI_PROT_READ_STRIP : SCSI_PROT_READ_INSERT;
	}
	c->blocks = this_count;
	c->data_len = this_count * lbs;
	// The least a host may move counts 512-byte units of device blocks;
	// for blocks smaller than that it would ask more than the command
	// carries, and a host checking it would fail every full transfer.
	c->underflow = this_count << 9;
	if (c->underflow > c->data_len)
		c->underflow = c->data_len;
	return SD_PREP_OK;
}

extern "C" unsigned int sd_good_bytes_before(u64 bad_lba, u64 start_sector, unsigned int data_len,
					     unsigned int resid, unsigned int lbs)
{
	if (data_len <= lbs)
		return 0;
	u64 start = start_sector;
	u64 end = start + (data_len >> 9);
	if (lbs < 512) {
		start <<= 1;
		end <<= 1;
	} else {
		start /= lbs / 512;
		end /= lbs / 512;
	}
	if (bad_lba < start || bad_lba >= end)
		return 0;
	u64 good = (bad_lba - start) * lbs;
	unsigned int transferred = resid < data_len ? data_len - resid : 0;
	return good < transferred ? (unsigned int)good : transferred;
}

extern "C" unsigned int sd_ordered_mode(bool wce, bool dpofua)
{
	if (!wce)
		return QUEUE_ORDERED_DRAIN;
	return dpofua ? QUEUE_ORDERED_DRAIN_FUA : QUEUE_ORDERED_DRAIN_FLUSH;
}

extern "C" bool sd_status_good(int result)
{
	int s = result & 0xfe;
	return s == SAM_STAT_GOOD || s == SAM_STAT_INTERMEDIATE || s == SAM_STAT_INTERMEDIATE_CONDITION_MET ||
	       s == SAM_STAT_COMMAND_TERMINATED;
}

extern "C" u32 sd_parse_rc10(const u8 *buf, u64 *last)
{
	*last = scsi_get_be32(buf);
	return scsi_get_be32(buf + 4);
}

extern "C" u32 sd_parse_rc16(const u8 *buf, u64 *last, unsigned int *phys_exp, unsigned int *align_blocks)
{
	*last = scsi_get_be64(buf);
	*phys_exp = buf[13] & 0x0f;
	*align_blocks = ((buf[14] & 0x3f) << 8) | buf[15];
	return scsi_get_be32(buf + 8);
}

extern "C" int sd_parse_caching(const u8 *buf, int len, int hdr_len, int page, bool *wce, bool *rcd, bool *dpofua)
{
	// A MODE SENSE(6) header: data length, medium type, device-specific,
	// block-descriptor length. A bare page has neither header nor
	// descriptors, and so no DPO/FUA bit.
	if (len < hdr_len)
		return -1;
	int offset = hdr_len ? hdr_len + buf[3] : 0;
	if (offset + 3 > len || offset >= 510)
		return -1;
	if ((buf[offset] & 0x3f) != page)
		return -2;
	if (page == 8) {
		*wce = buf[offset + 2] & 0x04;
		*rcd = buf[offset + 2] & 0x01;
	} else {
		*wce = !(buf[offset + 2] & 0x01);
		*rcd = false;
	}
	*dpofua = hdr_len && (buf[2] & 0x10);
	return 0;
}

extern "C" bool sd_rescale_capacity(u64 blocks, unsigned int size, u64 *sectors)
{
	switch (size) {
	case 256:
		*sectors = blocks >> 1;
		return true;
	case 512:
		*sectors = blocks;
		return true;
	case 1024:
	case 2048:
	case 4096:
		if (blocks > (~0ULL >> 4))
			return false;
		*sectors = blocks * (size / 512);
		return true;
	}
	return false;
}

extern "C" int sd_ms10_to_ms6(const u8 *buf, unsigned int n, u8 *out, unsigned int len)
{
	if (n < 8 || len < 4)
		return -1;
	unsigned int mdl = (unsigned int)buf[0] << 8 | buf[1];
	unsigned int bdl = (unsigned int)buf[6] << 8 | buf[7];
	// Long descriptors and lengths past one byte have no short form.
	if (mdl < 6 || bdl > 255 || (buf[4] & 1))
		return -1;
	unsigned int body = mdl - 6;
	memset(out, 0, len);
	out[0] = (u8)(body + 3 > 255 ? 255 : body + 3);
	out[1] = buf[2];
	out[2] = buf[3];
	out[3] = (u8)bdl;
	unsigned int have = n - 8 < body ? n - 8 : body;
	if (have > len - 4)
		have = len - 4;
	memcpy(out + 4, buf + 8, have);
	return 0;
}
