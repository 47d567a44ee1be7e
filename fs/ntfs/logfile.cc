// The journal's restart pages: whether $LogFile is consistent and shows a
// clean shutdown. The driver never replays the journal, so a volume whose
// journal is open must not be written.
#include "fs/ntfs/logfile.h"
#include "vorix/errno.h"
#include "vorix/slab.h"
#include "vorix/string.h"

namespace {

constexpr u32 log_page = 4096;
// Ends a client list and, as a list head, says that the list is empty.
constexpr u16 no_client = 0xffff;

// Zero is rejected by hand, as the bit trick alone would accept it.
inline bool pow2(u32 v) { return v && !(v & (v - 1)); }

// Runs on the page as read from disk, before the fix-up, so it may use only what lies in the first
// block. The array and offset bounds it sets are what check_area builds on, so it has to come
// first.
bool check_header(const ntfs_volume *vol, const RESTART_PAGE_HEADER *rp, s64 pos)
{
	const super_block *sb = vol->sb;
	u32 sps = rp->system_page_size, lps = rp->log_page_size;
	if (sps < 512 || lps < 512 || !pow2(sps) || !pow2(lps)) {
		__ntfs_error("ntfs_check_restart_page_header", sb, "$LogFile uses unsupported page size.");
		return false;
	}
	// A restart page lies at 0 or exactly one system page in. With a system page of 4096, a
	// candidate at 512, 1024 or 2048 is turned down here and one at 4096 passes.
	if (pos && pos != sps) {
		__ntfs_error("ntfs_check_restart_page_header", sb, "Found restart area in incorrect position in $LogFile.");
		return false;
	}
	if (rp->major_ver != 1 || rp->minor_ver != 1) {
		__ntfs_error("ntfs_check_restart_page_header", sb,
			     "$LogFile version %i.%i is not supported.  (This driver supports version 1.1 only.)",
			     (int)rp->major_ver, (int)rp->minor_ver);
		return false;
	}
	u32 ra_min = 30;
	// A page left by chkdsk may have no update sequence array at all. The restart area then needs
	// to clear just the 30 bytes of the header.
	if (!(rp->magic == magic_CHKD && !rp->usa_count)) {
		// One entry for the sequence number and one for each block it protects: 4096 / 512 + 1 =
		// 9.
		if (rp->usa_count != sps / NTFS_BLOCK_SIZE + 1) {
			__ntfs_error("ntfs_check_restart_page_header", sb,
				     "$LogFile restart page specifies inconsistent update sequence array count.");
			return false;
		}
		// The array must end before the last two bytes of the first block, which hold a sequence
		// number themselves. Offset 30 with 9 entries ends at 48, and the restart area may start
		// no earlier than that.
		u32 usa_end = rp->usa_ofs + 2u * rp->usa_count;
		if (rp->usa_ofs < 30 || usa_end > NTFS_BLOCK_SIZE - 2) {
			__ntfs_error("ntfs_check_restart_page_header", sb,
				     "$LogFile restart page specifies inconsistent update sequence array offset.");
			return false;
		}
		ra_min = usa_end;
	}
	u16 ra = rp->restart_area_offset;
	if ((ra & 7) || ra < ra_min || ra > sps) {
		__ntfs_error("ntfs_check_restart_page_header", sb,
			     "$LogFile restart page specifies inconsistent restart area offset.");
		return false;
	}
	if (rp->magic == magic_RSTR && rp->chkdsk_lsn) {
		__ntfs_error("ntfs_check_restart_page_header", sb,
			     "$LogFile restart page is not modified by chkdsk but a chkdsk LSN is specified.");
		return false;
	}
	return true;
}

// The number of bits up to the highest one set: 0 for 0, 23 for 0x400000.
int bits_of(u64 v)
{
	int n = 0;
	for (; v; v >>= 1)
		n++;
	return n;
}

bool check_area(const ntfs_volume *vol, const RESTART_PAGE_HEADER *rp)
{
	const super_block *sb = vol->sb;
	u16 ro = rp->restart_area_offset;
	// 24 is the offset of file_size. The fields ahead of it must lie in the first block short of
	// its last two bytes, because they are read here before the fix-up has put those bytes back.
	if (ro + 24u > NTFS_BLOCK_SIZE - 2) {
		__ntfs_error("ntfs_check_restart_area", sb, "$LogFile restart area specifies inconsistent file offset.");
		return false;
	}
	auto *ra = (const RESTART_AREA *)((const u8 *)rp + ro);
	u16 ca = ra->client_array_offset;
	if ((ca & 7) || ro + (u32)ca > NTFS_BLOCK_SIZE - 2) {
		__ntfs_error("ntfs_check_restart_area", sb,
			     "$LogFile restart area specifies inconsistent client array offset.");
		return false;
	}
	u16 len = (u16)(ca + ra->log_clients * sizeof(LOG_CLIENT_RECORD));
	if (ro + (u32)len > rp->system_page_size || ro + (u32)ra->restart_area_length > rp->system_page_size ||
	    len > ra->restart_area_length) {
		__ntfs_error("ntfs_check_restart_area", sb,
			     "$LogFile restart area is out of bounds of the system page size specified by the restart "
			     "page header and/or the specified restart area length is inconsistent.");
		return false;
	}
	// A list head is an index into the client array, so it must be below log_clients unless the
	// list is empty.
	if ((ra->client_free_list != no_client && ra->client_free_list >= ra->log_clients) ||
	    (ra->client_in_use_list != no_client && ra->client_in_use_list >= ra->log_clients)) {
		__ntfs_error("ntfs_check_restart_area", sb,
			     "$LogFile restart area specifies overflowing client free and/or in use lists.");
		return false;
	}
	// A journal of 0x400000 bytes takes 23 bits, so the area must say 67 - 23 = 44.
	if (ra->seq_number_bits != (u32)(67 - bits_of(ra->file_size))) {
		__ntfs_error("ntfs_check_restart_area", sb,
			     "$LogFile restart area specifies inconsistent sequence number bits.");
		return false;
	}
	if (ra->log_record_header_length & 7) {
		__ntfs_error("ntfs_check_restart_area", sb,
			     "$LogFile restart area specifies inconsistent log record header length.");
		return false;
	}
	if (ra->log_page_data_offset & 7) {
		__ntfs_error("ntfs_check_restart_area", sb,
			     "$LogFile restart area specifies inconsistent log page data offset.");
		return false;
	}
	return true;
}

// Walks the free list and the in-use list. The count of visited records is shared by both, so a
// loop or a record on both lists ends the walk: with one client whose next_client is 0, the second
// visit makes seen 2 and the page is refused.
bool check_clients(const RESTART_PAGE_HEADER *rp)
{
	auto *ra = (const RESTART_AREA *)((const u8 *)rp + rp->restart_area_offset);
	auto *cr = (const LOG_CLIENT_RECORD *)((const u8 *)ra + ra->client_array_offset);
	u32 seen = 0;
	const u16 heads[2] = {ra->client_free_list, ra->client_in_use_list};
	for (u16 head : heads) {
		bool first = true;
		for (u16 i = head; i != no_client; i = cr[i].next_client) {
			// The index is tested before cr[i] is touched, here and in the loop's step.
			if (i >= ra->log_clients || ++seen > ra->log_clients)
				return false;
			if (first && cr[i].prev_client != no_client)
				return false;
			first = false;
		}
	}
	return true;
}

struct logfile_reader {
	ntfs_logfile_read_fn read;
	void *priv;
};

// The journal's bytes [pos, pos + len), which lie inside its size.
int read_log(const ntfs_volume *vol, const logfile_reader &r, s64 pos, u32 len, u8 *dst)
{
	int err = r.read(r.priv, pos, len, dst);
	if (err)
		__ntfs_error("ntfs_check_logfile", vol->sb, "Error mapping $LogFile page (index %lu).",
			     (unsigned long)(pos / log_page));
	// Whatever the callback returns besides -ENOMEM becomes -EIO. A -EINVAL let through would look
	// to the scan like a page that failed its checks, and be skipped.
	return err == -ENOMEM ? err : err ? -EIO : 0;
}

// The restart page at pos, whose first block is at page_data (inside the
// page already read): -EINVAL for a page that fails its checks, -ENOMEM,
// -EIO, or 0 with the copy.
int check_and_load(const ntfs_volume *vol, const logfile_reader &r, const u8 *page_data, s64 size, s64 pos,
		   RESTART_PAGE_HEADER **out, s64 *lsn)
{
	auto *rp = (const RESTART_PAGE_HEADER *)page_data;
	if (!check_header(vol, rp, pos) || !check_area(vol, rp))
		return -EINVAL;
	u32 sps = rp->system_page_size;
	if (pos + sps > size)
		return -EINVAL;
	auto *copy = (RESTART_PAGE_HEADER *)kmalloc(sps, GFP_NOFS);
	if (!copy) {
		__ntfs_error("ntfs_check_and_load_restart_page", vol->sb,
			     "Failed to allocate memory for $LogFile restart page buffer.");
		return -ENOMEM;
	}
	// What the page read holds, the rest from the journal's next pages.
	u32 have = log_page - (u32)(pos & (log_page - 1));
	// At position 0 a system page of 8192 has 4096 bytes at hand and 4096 still to read; at
	// position 512 a system page of 512 is cut down from the 3584 that remain.
	if (have > sps)
		have = sps;
	memcpy(copy, rp, have);
	if (have < sps) {
		int err = read_log(vol, r, pos + have, sps - have, (u8 *)copy + have);
		if (err) {
			kfree(copy);
			return err;
		}
	}
	if (!(copy->magic == magic_CHKD && !copy->usa_count)) {
		int err = post_read_mst_fixup((NTFS_RECORD *)copy, sps);
		auto *ra = (const RESTART_AREA *)((const u8 *)rp + rp->restart_area_offset);
		// A failed fix-up is tolerated when the restart area ends before the last two bytes of the
		// first block, since none of it then depends on the later blocks. The length comes from
		// the page as read, not from the copy.
		if (err && rp->restart_area_offset + (u32)ra->restart_area_length > NTFS_BLOCK_SIZE - 2) {
			__ntfs_error("ntfs_check_and_load_restart_page", vol->sb,
				     "Multi sector transfer error detected in $LogFile restart page.");
			kfree(copy);
			return -EINVAL;
		}
		// The choices below go by the magic found on disk, whatever the fix-up left in the copy.
		copy->magic = rp->magic;
	}
	auto *ra = (const RESTART_AREA *)((const u8 *)copy + copy->restart_area_offset);
	// The lists are walked in the copy, where the client records past the first block are
	// complete.
	if (copy->magic == magic_RSTR && ra->client_in_use_list != no_client && !check_clients(copy)) {
		__ntfs_error("ntfs_check_and_load_restart_page", vol->sb, "$LogFile log client array is corrupt.");
		kfree(copy);
		return -EINVAL;
	}
	*lsn = copy->magic == magic_RSTR ? ra->current_lsn : copy->chkdsk_lsn;
	*out = copy;
	return 0;
}

struct log_buffer {
	const u8 *log;
	s64 size;
};

// The reader behind ntfs_check_logfile_data: a range outside the buffer is an I/O error, not a
// short read.
int read_buffer(void *priv, s64 pos, u32 len, u8 *dst)
{
	auto *b = (const log_buffer *)priv;
	if (pos < 0 || pos + len > b->size)
		return -EIO;
	memcpy(dst, b->log + pos, len);
	return 0;
}

} // namespace

extern "C" {

// Looks for up to two restart pages and keeps the one with the higher LSN. *rp is left untouched
// when the journal is empty or the check fails, so the caller must set it beforehand.
bool ntfs_check_logfile_pages(ntfs_volume *vol, ntfs_logfile_read_fn read, void *priv, s64 size,
			      RESTART_PAGE_HEADER **rp)
{
	if (NVolTest(vol, NV_LogFileEmpty))
		return true;
	if (size > (1LL << 32))
		size = 1LL << 32;
	size &= ~(s64)(log_page - 1);
	// Room for two restart pages and 48 more pages, after rounding down: 50 * 4096 = 204800 bytes
	// is the least accepted.
	if (size < 2 * log_page || (size - 2 * log_page) / log_page < 48) {
		ntfs_error(vol->sb, "$LogFile is too small.");
		return false;
	}
	const logfile_reader r = {read, priv};
	// Only the pages holding the candidate positions are read.
	u8 *page_data = (u8 *)kmalloc(log_page, GFP_NOFS);
	if (!page_data)
		return false;
	s64 page_pos = -1;
	bool logfile_is_empty = true;
	RESTART_PAGE_HEADER *rstr1 = nullptr, *rstr2 = nullptr;
	s64 lsn1 = 0, lsn2 = 0;
	// Tries 0, 512, 1024, 2048, 4096, 8192 and so on. System page sizes are powers of two from 512
	// up, so the second restart page is met at its position without knowing the size. The first
	// four candidates share one page read.
	for (s64 pos = 0; pos < size; pos = pos ? pos << 1 : NTFS_BLOCK_SIZE) {
		s64 in_page = pos & ~(s64)(log_page - 1);
		if (in_page != page_pos) {
			if (read_log(vol, r, in_page, log_page, page_data)) {
				kfree(page_data);
				kfree(rstr1);
				return false;
			}
			page_pos = in_page;
		}
		const u8 *at = page_data + (pos - in_page);
		u32 magic;
		memcpy(&magic, at, 4);
		// A block of ones counts as unused. The scan goes on while nothing else has been seen, and
		// stops at one that follows real contents.
		if (magic == 0xffffffff) {
			if (!logfile_is_empty)
				break;
			continue;
		}
		logfile_is_empty = false;
		// Log records begin here, so no restart page is expected further on.
		if (magic == magic_RCRD)
			break;
		if (magic != magic_RSTR && magic != magic_CHKD)
			continue;
		RESTART_PAGE_HEADER *copy;
		s64 lsn;
		int err = check_and_load(vol, r, at, size, pos, &copy, &lsn);
		// A bad page just loses its candidacy; running out of memory or a read error ends the
		// whole check, as the journal's state is then unknown.
		if (err == -EINVAL)
			continue;
		if (err) {
			kfree(page_data);
			kfree(rstr1);
			return false;
		}
		if (!rstr1) {
			rstr1 = copy;
			lsn1 = lsn;
			// With the page at 0 found, the second is still wanted. A first find anywhere else is
			// already the second page, so the scan ends.
			if (!pos)
				continue;
			break;
		}
		rstr2 = copy;
		lsn2 = lsn;
		break;
	}
	kfree(page_data);
	// The flag lets later calls, and ntfs_is_logfile_clean, answer without a restart page.
	if (logfile_is_empty) {
		NVolSet(vol, NV_LogFileEmpty);
		return true;
	}
	if (!rstr1) {
		ntfs_error(vol->sb, "Did not find any restart pages in $LogFile and it was not empty.");
		return false;
	}
	if (rstr2) {
		// On equal LSNs the page at the lower position stays. The loser is freed, so one copy is
		// left to hand over or free below.
		if (lsn2 > lsn1) {
			kfree(rstr1);
			rstr1 = rstr2;
		} else {
			kfree(rstr2);
		}
	}
	if (rp)
		*rp = rstr1;
	else
		kfree(rstr1);
	return true;
}

bool ntfs_check_logfile_data(ntfs_volume *vol, const u8 *log, s64 size, RESTART_PAGE_HEADER **rp)
{
	log_buffer b = {log, size};
	return ntfs_check_logfile_pages(vol, read_buffer, &b, size, rp);
}

// Emptiness is tested first because rp may then be null. Otherwise the journal counts as open when
// a client is in use and the clean flag is missing; either one alone does not make it so.
bool ntfs_is_logfile_clean(ntfs_volume *vol, const RESTART_PAGE_HEADER *rp)
{
	if (NVolTest(vol, NV_LogFileEmpty))
		return true;
	if (!rp || (rp->magic != magic_RSTR && rp->magic != magic_CHKD)) {
		ntfs_error(vol->sb, "Restart page buffer is invalid.  This is probably a bug in that the $LogFile should "
				    "have been consistency checked before calling this function.");
		return false;
	}
	auto *ra = (const RESTART_AREA *)((const u8 *)rp + rp->restart_area_offset);
	if (ra->client_in_use_list != no_client && !(ra->flags & RESTART_VOLUME_IS_CLEAN))
		return false;
	return true;
}

} // extern "C"
