// FAT directories: entry-by-entry reading, long-name runs, search,
// listing (also through the two listing ioctls) and finding room.
#include "fs/fat/fat.h"
#include "vorix/export.h"
#include "vorix/compat.h"
#include "vorix/errno.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/smp_lock.h"
#include "vorix/time.h"
#include "vorix/uaccess.h"

// The long-name work buffer: 261 units, then the converted name.
#define FAT_NAME_UNITS 261
// Eight base characters, three of extension and the dot, each at its longest encoding, plus the
// terminator.
#define FAT_MAX_SHORT_SIZE ((8 + 3 + 1) * NLS_MAX_CHARSET_SIZE + 1)
// Thirteen units for each long-name slot, the short entry not counted, plus the terminator.
#define FAT_MAX_UNI_CHARS ((MSDOS_SLOTS - 1) * 13 + 1)
#define FAT_MAX_UNI_SIZE (FAT_MAX_UNI_CHARS * (int)sizeof(wchar16_t))

// Packs the block number and the entry's index in the block into one position. With 16 entries per
// block, the entry at byte 96 of block 100 gets (100 << 4) | 3 = 1603.
static inline loff_t fat_make_i_pos(super_block *sb, buffer_head *bh, msdos_dir_entry *de)
{
	return ((loff_t)bh->b_blocknr << MSDOS_SB(sb)->dir_per_block_bits) |
	       (((u8 *)de - bhs_data(bh)) >> MSDOS_DIR_BITS);
}

// Acts only on the first block of a cluster, and only if that block is not already up to date in
// the buffer cache; the whole cluster is then requested before the caller reads its first block.
static inline void fat_dir_readahead(inode *dir, sector_t iblock, sector_t phys)
{
	super_block *sb = dir->i_sb;
	msdos_sb_info *sbi = MSDOS_SB(sb);
	if ((iblock & (sbi->sec_per_clus - 1)) || sbi->sec_per_clus == 1)
		return;
	// The FAT12/16 root is not made of clusters.
	if ((sbi->fat_bits != 32) && (dir->i_ino == MSDOS_ROOT_INO))
		return;
	buffer_head *bh = __find_get_block(sb->s_bdev, phys, (unsigned)sb->s_blocksize);
	if (bh == nullptr || !buffer_uptodate(bh)) {
		for (int sec = 0; sec < sbi->sec_per_clus; sec++)
			__breadahead(sb->s_bdev, phys + sec, (unsigned)sb->s_blocksize);
	}
	brelse(bh);
}

// The entry at *pos; result 0, or -1 at the end of the directory.
static int fat__get_entry(inode *dir, loff_t *pos, buffer_head **bh, msdos_dir_entry **de)
{
	super_block *sb = dir->i_sb;
	sector_t phys, iblock;
	unsigned long mapped_blocks;
	int err, offset;

next:
	// The previous block's reference is dropped here, so callers pass the same bh from call to
	// call and release only the one they stop with. At the end of the directory *bh is left null.
	if (*bh)
		brelse(*bh);

	*bh = nullptr;
	iblock = *pos >> sb->s_blocksize_bits;
	// A mapping error and an unmapped block both end the directory for the caller.
	err = fat_bmap(dir, iblock, &phys, &mapped_blocks, 0);
	if (err || !phys)
		return -1;

	fat_dir_readahead(dir, iblock, phys);

	*bh = fat_sb_bread(sb, phys);
	if (*bh == nullptr) {
		printk(KERN_ERR "FAT: Directory bread(block %llu) failed\n", (unsigned long long)phys);
		// Skip the unreadable block.
		*pos = (iblock + 1) << sb->s_blocksize_bits;
		goto next;
	}

	offset = (int)(*pos & (sb->s_blocksize - 1));
	*pos += sizeof(msdos_dir_entry);
	*de = (msdos_dir_entry *)((*bh)->b_data + offset);
	return 0;
}

// On success *pos lies one entry past *de, which is why callers subtract entries to find where a
// record starts. The last entry of a block fails the test below and takes the slow path to the
// next block.
static inline int fat_get_entry(inode *dir, loff_t *pos, buffer_head **bh, msdos_dir_entry **de)
{
	// Inside the current block only the pointer moves.
	if (*bh && *de && (u8 *)*de - bhs_data(*bh) < (long)MSDOS_SB(dir->i_sb)->dir_per_block * 32 - 32) {
		*pos += sizeof(msdos_dir_entry);
		(*de)++;
		return 0;
	}
	return fat__get_entry(dir, pos, bh, de);
}

// UTF-16 to the volume's byte names: UTF-8, or the I/O table with
// ":xxxx" or "?" for what it cannot map.
static int uni16_to_x8(unsigned char *ascii, const wchar16_t *uni, int len, int uni_xlate, nls_table *nls)
{
	const wchar16_t *ip = uni;
	unsigned char *op = ascii;
	int charlen;

	// Stops while a character of maximum length and the terminator still fit, so a name that is
	// too long is cut between characters.
	while (*ip && ((len - NLS_MAX_CHARSET_SIZE) > 0)) {
		wchar16_t ec = *ip++;
		if ((charlen = nls->uni2char(ec, op, NLS_MAX_CHARSET_SIZE)) > 0) {
			op += charlen;
			len -= charlen;
		} else {
			// With uni_xlate set, an unmappable 0x20AC becomes ":20ac", five bytes; otherwise it
			// becomes a single question mark.
			if (uni_xlate == 1) {
				*op++ = ':';
				static const char hex[] = "0123456789abcdef";
				op[0] = (unsigned char)hex[(ec >> 12) & 15];
				op[1] = (unsigned char)hex[(ec >> 8) & 15];
				op[2] = (unsigned char)hex[(ec >> 4) & 15];
				op[3] = (unsigned char)hex[ec & 15];
				op += 4;
				len -= 5;
			} else {
				*op++ = '?';
				len--;
			}
		}
	}

	if (*ip) {
		printk(KERN_WARNING "FAT: filename was truncated while converting.\n");
	}
	*op = 0;
	return (int)(op - ascii);
}

// Returns the length of the converted name in bytes, without the terminator.
static inline int fat_uni_to_x8(msdos_sb_info *sbi, const wchar16_t *uni, unsigned char *buf, int size)
{
	if (sbi->options.utf8)
		return utf16s_to_utf8s(uni, FAT_MAX_UNI_CHARS, UTF16_HOST_ENDIAN, buf, size);
	return uni16_to_x8(buf, uni, size, sbi->options.unicode_xlate, sbi->nls_io);
}

// Returns how many bytes of c were consumed. An undecodable byte counts as one, so the caller's
// loop always advances.
static inline int fat_short2uni(nls_table *t, unsigned char *c, int clen, wchar16_t *uni)
{
	int charlen = t->char2uni(c, clen, uni);
	if (charlen < 0) {
		*uni = 0x003f;	/* a question mark */
		charlen = 1;
	}
	return charlen;
}

// Only single-byte characters go through the lower-case table; a multibyte character is passed on
// unchanged. A zero in the table means there is no mapping, and the byte itself is kept.
static inline int fat_short2lower_uni(nls_table *t, unsigned char *c, int clen, wchar16_t *uni)
{
	int charlen;
	wchar16_t wc;

	charlen = t->char2uni(c, clen, &wc);
	if (charlen < 0) {
		*uni = 0x003f;
		charlen = 1;
	} else if (charlen <= 1) {
		unsigned char nc = t->charset2lower[*c];
		if (!nc)
			nc = *c;
		if ((charlen = t->char2uni(&nc, 1, uni)) < 0) {
			*uni = 0x003f;
			charlen = 1;
		}
	} else
		*uni = wc;
	return charlen;
}

// Whether a part of a short name is shown in lower case: the display
// option with the entry's case flag for that part.
static inline bool fat_sfn_lower(unsigned short opt, int lower)
{
	if (opt & VFAT_SFN_DISPLAY_LOWER)
		return true;
	if (opt & VFAT_SFN_DISPLAY_WIN95)
		return false;
	if (opt & VFAT_SFN_DISPLAY_WINNT)
		return lower != 0;
	return false;
}

static inline int fat_shortname2uni(nls_table *nls, unsigned char *buf, int buf_size, wchar16_t *uni_buf,
				    bool lower)
{
	return lower ? fat_short2lower_uni(nls, buf, buf_size, uni_buf) : fat_short2uni(nls, buf, buf_size, uni_buf);
}

// Lengths are compared first, in bytes of the converted names. Case matters only with name_check
// 's'.
static inline int fat_name_match(msdos_sb_info *sbi, const unsigned char *a, int a_len, const unsigned char *b,
				 int b_len)
{
	if (a_len != b_len)
		return 0;
	if (sbi->options.name_check != 's')
		return !nls_strnicmp(sbi->nls_io, a, b, a_len);
	return !memcmp(a, b, a_len);
}

// Outcomes other than a parsed run: skip the entry at *de, examine it again as an ordinary entry,
// or stop because the directory ended. Values are positive so that negative results remain error
// codes.
enum { PARSE_INVALID = 1, PARSE_NOT_LONGNAME, PARSE_EOF };

// Collects the run of slots starting at *de into *unicode and returns 0 with *de on the short
// entry that follows. The buffer is allocated on first use, reused on later calls and freed by the
// caller. On -ENOMEM the block has already been released, so the caller must not release *bh
// again.
static int fat_parse_long(inode *dir, loff_t *pos, buffer_head **bh, msdos_dir_entry **de, wchar16_t **unicode,
			  unsigned char *nr_slots)
{
	msdos_dir_slot *ds;
	unsigned char id, slot, slots, alias_checksum;

	if (!*unicode) {
		*unicode = (wchar16_t *)kmalloc(PAGE_SIZE, GFP_KERNEL);
		if (!*unicode) {
			brelse(*bh);
			return -ENOMEM;
		}
	}
parse_record:
	*nr_slots = 0;
	ds = (msdos_dir_slot *)*de;
	id = ds->id;
	if (!(id & 0x40))
		return PARSE_INVALID;
	// The first slot on disk carries the 0x40 mark and the highest number, so it gives the length
	// of the run.
	slots = id & ~0x40;
	if (slots > 20 || !slots)	/* 20 slots hold 260 units */
		return PARSE_INVALID;
	*nr_slots = slots;
	alias_checksum = ds->alias_checksum;

	slot = slots;
	// Slots are stored last part first, 13 units each. For a run of 2, the first record fills
	// units 13 to 25 and the second fills 0 to 12.
	while (1) {
		int offset;
		slot--;
		offset = slot * 13;
		fat16_towchar(*unicode + offset, ds->name0_4, 5);
		fat16_towchar(*unicode + offset + 5, ds->name5_10, 6);
		fat16_towchar(*unicode + offset + 11, ds->name11_12, 2);

		// The marked slot holds the end of the name, so the terminator goes behind it; with 20
		// slots that is unit 260, the last one before the converted name's area.
		if (ds->id & 0x40)
			(*unicode)[offset + 13] = 0;
		if (fat_get_entry(dir, pos, bh, de) < 0)
			return PARSE_EOF;
		if (slot == 0)
			break;
		ds = (msdos_dir_slot *)*de;
		if (ds->attr != ATTR_EXT)
			return PARSE_NOT_LONGNAME;
		// A wrong number or a different checksum means that another run begins here; parsing
		// restarts with this slot, and the units gathered so far are overwritten.
		if ((ds->id & ~0x40) != slot)
			goto parse_record;
		if (ds->alias_checksum != alias_checksum)
			goto parse_record;
	}
	if ((*de)->name[0] == DELETED_FLAG)
		return PARSE_INVALID;
	if ((*de)->attr == ATTR_EXT)
		goto parse_record;
	if (IS_FREE((*de)->name) || ((*de)->attr & ATTR_VOLUME))
		return PARSE_INVALID;
	// The slots belong to some other short name. The short entry is still good, so only the long
	// name is discarded.
	if (fat_checksum((*de)->name) != alias_checksum)
		*nr_slots = 0;
	return 0;
}

// The displayed short name of an entry in *work (11 bytes) as UTF-16 in
// uni; result the unit count, 0 for an all-blank name.
static int fat_short_to_uni(msdos_sb_info *sbi, msdos_dir_entry *de, wchar16_t *uni, int *dot_offset)
{
	nls_table *nls_disk = sbi->nls_disk;
	// The case rule is the same for every character of a part.
	const bool lower_base = fat_sfn_lower(sbi->options.shortname, de->lcase & CASE_LOWER_BASE);
	const bool lower_ext = fat_sfn_lower(sbi->options.shortname, de->lcase & CASE_LOWER_EXT);
	unsigned char work[MSDOS_NAME];
	int i, j, last_u, chl, chi;
	unsigned char c;

	memcpy(work, de->name, sizeof(de->name));
	// A leading 0x05 stands for the character 0xE5.
	if (work[0] == 0x05)
		work[0] = 0xE5;
	// j counts units written and i bytes consumed; they differ once a multibyte character appears.
	// last_u remembers the end of the last character that is not a blank, which trims the padding
	// but keeps blanks inside the name.
	for (i = 0, j = 0, last_u = 0; i < 8;) {
		if (!(c = work[i]))
			break;
		chl = fat_shortname2uni(nls_disk, &work[i], 8 - i, &uni[j], lower_base);
		if (chl <= 1) {
			if (work[i] != ' ')
				last_u = j + 1;
			i++;
			j++;
		} else {
			last_u = j + 1;
			for (chi = 0; chi < chl && i < 8; chi++)
				i++;
			j++;
		}
	}
	// The dot overwrites the padding of the base name. "README  TXT" puts it at unit 6 and ends
	// with 10 units.
	i = last_u;
	*dot_offset = i;
	uni[i] = 0x2e;	/* . */
	i++;
	for (j = 8; j < MSDOS_NAME;) {
		chl = fat_shortname2uni(nls_disk, &work[j], MSDOS_NAME - j, &uni[i], lower_ext);
		if (chl <= 1) {
			if (work[j] != ' ')
				last_u = i + 1;
			i++;
			j++;
		} else {
			last_u = i + 1;
			for (chi = 0; chi < chl && j < MSDOS_NAME; chi++)
				j++;
			i++;
		}
	}
	if (!last_u)
		return 0;
	if (last_u == *dot_offset + 1)
		last_u = *dot_offset;	/* no extension: drop the dot */
	// Without an extension last_u still equals the dot's position, so the terminator replaces the
	// dot.
	uni[last_u] = 0;
	return last_u;
}

// Looks for a name among both the short and the long names. On success sinfo describes the whole
// run, slots included, and holds the block reference, which the caller must release; otherwise the
// result is negative and nothing stays held.
extern "C" int fat_search_long(inode *inode, const unsigned char *name, int name_len, fat_slot_info *sinfo)
{
	super_block *sb = inode->i_sb;
	msdos_sb_info *sbi = MSDOS_SB(sb);
	buffer_head *bh = nullptr;
	msdos_dir_entry *de = nullptr;
	wchar16_t *unicode = nullptr;
	wchar16_t bufuname[14];
	unsigned char nr_slots;
	loff_t cpos = 0;
	int err, len, dot;

	err = -ENOENT;
	while (1) {
		if (fat_get_entry(inode, &cpos, &bh, &de) == -1)
			goto end_of_dir;
parse_record:
		nr_slots = 0;
		if (de->name[0] == DELETED_FLAG)
			continue;
		if (de->attr != ATTR_EXT && (de->attr & ATTR_VOLUME))
			continue;
		if (de->attr != ATTR_EXT && IS_FREE(de->name))
			continue;
		if (de->attr == ATTR_EXT) {
			int status = fat_parse_long(inode, &cpos, &bh, &de, &unicode, &nr_slots);
			if (status < 0) {
				// fat_parse_long has already released the block; clearing bh avoids a second
				// release at the end.
				err = status;
				bh = nullptr;
				goto end_of_dir;
			} else if (status == PARSE_INVALID)
				continue;
			else if (status == PARSE_NOT_LONGNAME)
				goto parse_record;
			else if (status == PARSE_EOF)
				goto end_of_dir;
		}

		// The page allocated by fat_parse_long serves twice: the UTF-16 name in front, its byte
		// form behind it. Until a slot run has been met there is no page and no long name to
		// compare.
		unsigned char *workbuf = (unsigned char *)(unicode ? unicode + FAT_NAME_UNITS : nullptr);
		unsigned char shortbuf[FAT_MAX_SHORT_SIZE];
		len = fat_short_to_uni(sbi, de, bufuname, &dot);
		if (!len)
			continue;
		int slen = fat_uni_to_x8(sbi, bufuname, shortbuf, sizeof(shortbuf));
		if (fat_name_match(sbi, name, name_len, shortbuf, slen))
			goto found;

		if (nr_slots && workbuf) {
			int llen = fat_uni_to_x8(sbi, unicode, workbuf, (int)(PAGE_SIZE - FAT_NAME_UNITS * 2));
			if (fat_name_match(sbi, name, name_len, workbuf, llen))
				goto found;
		}
	}

found:
	nr_slots++;	/* include the short entry */
	// cpos is already past the short entry. With two slots and the short entry ending at 160, the
	// run starts at 160 - 3 * 32 = 64.
	sinfo->slot_off = cpos - nr_slots * sizeof(*de);
	sinfo->nr_slots = nr_slots;
	sinfo->de = de;
	sinfo->bh = bh;
	sinfo->i_pos = fat_make_i_pos(sb, sinfo->bh, sinfo->de);
	err = 0;
end_of_dir:
	kfree(unicode);
	if (err)
		brelse(bh);
	return err;
}

// Carries one entry from __fat_readdir to the ioctl's filldir. longname and long_len bring the
// long name past filldir's fixed signature, and result counts records delivered or holds an error.
struct fat_ioctl_filldir_callback {
	void *dirent;
	int result;
	const char *longname;
	int long_len;
	const char *shortname;
	int short_len;
};

// Entries a listing passes over without a record: deleted and free ones
// and volume labels (with long names, not the slots that carry the label bit).
static inline bool fat_listing_skips(const msdos_dir_entry *de, bool long_names)
{
	unsigned char c = de->name[0];
	if (c == DELETED_FLAG)
		return true;
	if (long_names && de->attr == ATTR_EXT)
		return false;
	return !c || (de->attr & ATTR_VOLUME);
}

// Passes entries to filldir from f_pos on until it refuses one or the directory ends. f_pos moves
// only after an entry is accepted or skipped, so a refused entry comes first in the next call.
// With both set, dirent must be a fat_ioctl_filldir_callback, because the long name is stored in
// it directly.
static int __fat_readdir(inode *inode, file *filp, void *dirent, filldir_t filldir, int short_only, int both)
{
	super_block *sb = inode->i_sb;
	msdos_sb_info *sbi = MSDOS_SB(sb);
	buffer_head *bh;
	msdos_dir_entry *de;
	unsigned char nr_slots;
	wchar16_t bufuname[14];
	wchar16_t *unicode = nullptr;
	unsigned char c, work[MSDOS_NAME];
	unsigned char bufname[FAT_MAX_SHORT_SIZE], *ptname = bufname;
	unsigned short opt_shortname = sbi->options.shortname;
	int isvfat = sbi->options.isvfat;
	const bool long_names = isvfat && !short_only;
	int nocase = sbi->options.nocase;
	const char *fill_name = nullptr;
	unsigned long inum;
	unsigned long lpos, root_pos, *offp = &lpos;
	loff_t cpos;
	int i, j, len, dot;
	int ret = 0;

	lock_super(sb);

	cpos = filp->f_pos;
	// The fixed root has no "." and "..": they are made up here.
	if (inode->i_ino == MSDOS_ROOT_INO) {
		while (cpos < 2) {
			// The length argument cuts "." out of ".." at position 0 and takes both characters at
			// position 1.
			if (filldir(dirent, "..", (int)cpos + 1, cpos, MSDOS_ROOT_INO, DT_DIR) < 0)
				goto out;
			cpos++;
			filp->f_pos++;
		}
		// Position 2 stands for byte 0 of the root directory. The first real entry is reported
		// with offset 2 through root_pos, since 0 would name the made-up "." again.
		if (cpos == 2) {
			root_pos = 2;
			offp = &root_pos;
			cpos = 0;
		}
	}
	// Real positions are multiples of the entry size; a seek to anything else is refused.
	if (cpos & (sizeof(msdos_dir_entry) - 1)) {
		ret = -ENOENT;
		goto out;
	}

	bh = nullptr;
	de = nullptr;
get_new:
	if (fat_get_entry(inode, &cpos, &bh, &de) == -1)
		goto end_of_dir;
parse_record:
	nr_slots = 0;
	// Cleared for each record, otherwise an entry without slots would be reported with the
	// previous entry's long name.
	if (both)
		((fat_ioctl_filldir_callback *)dirent)->longname = nullptr;
	// Long-name listings parse slot runs; short ones skip them with the
	// volume labels. Free and deleted entries fill most of a directory
	// (all of a fixed root past its last name): a block's run of them is
	// stepped over at once.
	if (fat_listing_skips(de, long_names)) {
		// The run stops at the block's last entry because the pointer may not leave the buffer.
		// cpos already counts the first skipped entry, so only the further ones are added.
		const msdos_dir_entry *last = (const msdos_dir_entry *)(bhs_data(bh) + sb->s_blocksize) - 1;
		const msdos_dir_entry *run = de;
		while (de < last && fat_listing_skips(de + 1, long_names))
			de++;
		cpos += (de - run) * (loff_t)sizeof(msdos_dir_entry);
		goto record_end;
	}

	if (long_names && de->attr == ATTR_EXT) {
		int status = fat_parse_long(inode, &cpos, &bh, &de, &unicode, &nr_slots);
		if (status < 0) {
			filp->f_pos = cpos;
			ret = status;
			goto out;
		} else if (status == PARSE_INVALID)
			goto record_end;
		else if (status == PARSE_NOT_LONGNAME)
			goto parse_record;
		else if (status == PARSE_EOF)
			goto end_of_dir;

		if (nr_slots) {
			unsigned char *longname = (unsigned char *)(unicode + FAT_NAME_UNITS);
			int size = (int)(PAGE_SIZE - FAT_NAME_UNITS * 2);
			int len2 = fat_uni_to_x8(sbi, unicode, longname, size);
			// An ordinary listing shows the long name in place of the short one. When both are
			// wanted, control goes on to build the short name for the first record.
			if (!both) {
				fill_name = (const char *)longname;
				len = len2;
				goto start_filldir;
			}
			// Both names: the long one goes in the second record.
			fat_ioctl_filldir_callback *cb = (fat_ioctl_filldir_callback *)dirent;
			cb->longname = (const char *)longname;
			cb->long_len = len2;
		}
	}

	if (isvfat) {
		len = fat_short_to_uni(sbi, de, bufuname, &dot);
		if (!len)
			goto record_end;
		len = fat_uni_to_x8(sbi, bufuname, bufname, sizeof(bufname));
		fill_name = (const char *)bufname;
		goto start_filldir;
	}

	// The msdos name space shows the stored bytes.
	memcpy(work, de->name, sizeof(de->name));
	if (work[0] == 0x05)
		work[0] = 0xE5;
	ptname = bufname;
	if (sbi->options.dotsOK && (de->attr & ATTR_HIDDEN))
		*ptname++ = '.';
	// Copies the padded field while j tracks the end of the last nonblank character; the dot is
	// then written there, over the padding. The extension loop does the same with dot, so a blank
	// extension leaves the dot outside the reported length.
	for (i = 0, j = 0; i < 8; i++) {
		c = work[i];
		if (!c)
			break;
		ptname[i] = (!nocase && c >= 'A' && c <= 'Z') ? c + 32 : c;
		if (c != ' ')
			j = i + 1;
	}
	dot = j;
	ptname[dot] = '.';
	for (i = 8, j = dot + 1; i < MSDOS_NAME; i++, j++) {
		c = work[i];
		if (!c)
			break;
		ptname[j] = (!nocase && c >= 'A' && c <= 'Z') ? c + 32 : c;
		if (c != ' ')
			dot = j + 1;
	}
	if (!dot && !(sbi->options.dotsOK && (de->attr & ATTR_HIDDEN)))
		goto record_end;
	len = dot + (int)(ptname - bufname);
	fill_name = (const char *)bufname;
	(void)opt_shortname;

start_filldir:
	// The reported offset is the start of the record, its first slot if it has any, so that
	// seeking there finds the long name again.
	lpos = (unsigned long)(cpos - (nr_slots + 1) * sizeof(msdos_dir_entry));
	// The dot entries take their numbers from this inode and from the dentry's parent instead of
	// being looked up by position.
	if (!memcmp(de->name, MSDOS_DOT, MSDOS_NAME))
		inum = inode->i_ino;
	else if (!memcmp(de->name, MSDOS_DOTDOT, MSDOS_NAME)) {
		inum = filp->f_path.dentry->d_parent->d_inode->i_ino;
	} else {
		loff_t i_pos = fat_make_i_pos(sb, bh, de);
		// An inode already known at this position supplies its number, and the reference gained is
		// dropped at once. Otherwise a number not in use is made up, so it can differ between
		// listings.
		struct inode *tmp = fat_iget(sb, i_pos);
		if (tmp) {
			inum = tmp->i_ino;
			iput(tmp);
		} else
			inum = iunique(sb, MSDOS_ROOT_INO);
	}

	if (filldir(dirent, fill_name, len, *offp, inum, (de->attr & ATTR_DIR) ? DT_DIR : DT_REG) < 0)
		goto fill_failed;

record_end:
	offp = &lpos;
	// The entry is finished, so a later call continues behind it.
	filp->f_pos = cpos;
	goto get_new;
end_of_dir:
	// A root without a single entry ends right after the made-up dots;
	// position 0 would list them again forever.
	filp->f_pos = inode->i_ino == MSDOS_ROOT_INO && cpos < 2 ? 2 : cpos;
fill_failed:
	// The names passed to filldir may lie in the unicode page, so it is freed only after the last
	// call.
	brelse(bh);
	kfree(unicode);
out:
	unlock_super(sb);
	return ret;
}

static int fat_readdir(file *filp, void *dirent, filldir_t filldir)
{
	inode *inode = filp->f_path.dentry->d_inode;
	return __fat_readdir(inode, filp, dirent, filldir, 0, 0);
}

// The two records of one entry, in the native or the 32-bit layout.
template <typename Dirent>
static int fat_put_dirent_pair(Dirent *d1, u64 ino, loff_t offset, const char *shortname, int short_len,
			       const char *longname, int long_len)
{
	char zero = 0;
	// Zeroed as a whole, so no stack bytes reach user space in the header copied below.
	Dirent rec = {};
	if (longname) {
		rec.d_ino = (decltype(rec.d_ino))ino;
		rec.d_off = (decltype(rec.d_off))offset;
		rec.d_reclen = (unsigned short)long_len;
		if (copy_to_user(&d1[1], &rec, offsetof(Dirent, d_name)) ||
		    copy_to_user(d1[1].d_name, longname, long_len) ||
		    copy_to_user(d1[1].d_name + long_len, &zero, 1))
			return -EFAULT;
	} else {
		// No long name: an empty string and a zero length mark the second record as unused.
		if (copy_to_user(d1[1].d_name, &zero, 1) ||
		    copy_to_user(&d1[1].d_reclen, &rec.d_reclen, sizeof(rec.d_reclen)))
			return -EFAULT;
	}
	// The short name's length is written last; the ioctl set it to zero beforehand, so the caller
	// sees a nonzero length only once both names are in place.
	unsigned short sl = (unsigned short)short_len;
	if (copy_to_user(d1[0].d_name, shortname, short_len) || copy_to_user(d1[0].d_name + short_len, &zero, 1) ||
	    copy_to_user(&d1[0].d_reclen, &sl, sizeof(sl)))
		return -EFAULT;
	return 0;
}

// Exactly one directory entry per ioctl call: the first record gets the
// short name, the second the long one (or nothing).
static int fat_ioctl_filldir(void *__buf, const char *name, int name_len, loff_t offset, u64 ino, unsigned,
			     bool compat)
{
	fat_ioctl_filldir_callback *buf = (fat_ioctl_filldir_callback *)__buf;
	// Refusing the second entry ends __fat_readdir with f_pos just behind the first, which is
	// where the next ioctl continues.
	if (buf->result)
		return -EINVAL;
	buf->result++;

	const char *longname = nullptr, *shortname = name;
	int long_len = 0, short_len = name_len;
	if (buf->longname) {
		longname = buf->longname;
		long_len = buf->long_len;
	}
	// Names are clipped to 255 bytes, which makes 256 with the terminator written behind them.
	if (name_len >= 256)
		short_len = 255;
	if (long_len >= 256)
		long_len = 255;

	int err = compat ? fat_put_dirent_pair((compat_dirent *)buf->dirent, ino, offset, shortname, short_len,
					       longname, long_len)
			 : fat_put_dirent_pair((__fat_dirent *)buf->dirent, ino, offset, shortname, short_len,
					       longname, long_len);
	if (err)
		buf->result = err;
	return err;
}

static int fat_ioctl_filldir_native(void *b, const char *n, int l, loff_t o, u64 i, unsigned t)
{
	return fat_ioctl_filldir(b, n, l, o, i, t, false);
}

static int fat_ioctl_filldir_compat(void *b, const char *n, int l, loff_t o, u64 i, unsigned t)
{
	return fat_ioctl_filldir(b, n, l, o, i, t, true);
}

// Returns 1 when an entry was delivered, 0 at the end of the directory, or a negative error from
// the walk or from the copy to user space.
static int fat_ioctl_readdir(inode *inode, file *filp, void *dirent, filldir_t filldir, int short_only, int both)
{
	fat_ioctl_filldir_callback buf = {};
	int ret;

	buf.dirent = dirent;
	buf.result = 0;
	mutex_lock(&inode->i_mutex);
	ret = -ENOENT;
	// A directory can be removed while it is open; the test is made under i_mutex, which stays
	// held for the whole walk.
	if (!IS_DEADDIR(inode)) {
		ret = __fat_readdir(inode, filp, &buf, filldir, short_only, both);
	}
	mutex_unlock(&inode->i_mutex);
	if (ret >= 0)
		ret = buf.result;
	return ret;
}

static long fat_dir_ioctl_common(file *filp, unsigned int cmd, void *d1, bool compat)
{
	inode *inode = filp->f_path.dentry->d_inode;
	unsigned short zero = 0;
	int short_only, both;
	// Two records are written, so the range checked covers a pair in the caller's own layout.
	unsigned long size = compat ? sizeof(compat_dirent) : sizeof(__fat_dirent);

	if (!access_ok(VERIFY_WRITE, d1, size * 2))
		return -EFAULT;
	// An application tests the first record's length for the end.
	unsigned long reclen_off = compat ? offsetof(compat_dirent, d_reclen) : offsetof(__fat_dirent, d_reclen);
	if (copy_to_user((char *)d1 + reclen_off, &zero, sizeof(zero)))
		return -EFAULT;

	short_only = (cmd == VFAT_IOCTL_READDIR_SHORT || cmd == VFAT_IOCTL32_READDIR_SHORT);
	both = !short_only;
	return fat_ioctl_readdir(inode, filp, d1, compat ? fat_ioctl_filldir_compat : fat_ioctl_filldir_native,
				 short_only, both);
}

static long fat_dir_ioctl(file *filp, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case VFAT_IOCTL_READDIR_BOTH:
	case VFAT_IOCTL_READDIR_SHORT:
		return fat_dir_ioctl_common(filp, cmd, (void *)arg, false);
	default:
		return fat_generic_ioctl(filp, cmd, arg);
	}
}

// Handles only the 32-bit listing commands; -ENOIOCTLCMD tells the compat layer that the command
// was not handled here.
static long fat_compat_dir_ioctl(file *filp, unsigned cmd, unsigned long arg)
{
	switch (cmd) {
	case VFAT_IOCTL32_READDIR_BOTH:
	case VFAT_IOCTL32_READDIR_SHORT:
		return fat_dir_ioctl_common(filp, cmd, compat_ptr((compat_uptr_t)arg), true);
	default:
		return -ENOIOCTLCMD;
	}
}

constinit const file_operations fat_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.readdir = fat_readdir,
	.unlocked_ioctl = fat_dir_ioctl,
	.compat_ioctl = fat_compat_dir_ioctl,
	.fsync = fat_file_fsync,
};

// Advances to the next entry that names a file or directory. Long-name slots carry the volume bit,
// so the label test passes over them as well.
static int fat_get_short_entry(inode *dir, loff_t *pos, buffer_head **bh, msdos_dir_entry **de)
{
	while (fat_get_entry(dir, pos, bh, de) >= 0) {
		// Free entries do not end the scan.
		if (!IS_FREE((*de)->name) && !((*de)->attr & ATTR_VOLUME))
			return 0;
	}
	return -ENOENT;
}

// On success *bh is held for the caller, who must release it after using *de; when no such entry
// exists, *bh is null.
extern "C" int fat_get_dotdot_entry(inode *dir, buffer_head **bh, msdos_dir_entry **de, loff_t *i_pos)
{
	loff_t offset = 0;
	*bh = nullptr;
	*de = nullptr;
	while (fat_get_short_entry(dir, &offset, bh, de) >= 0) {
		if (!strncmp((const char *)(*de)->name, MSDOS_DOTDOT, MSDOS_NAME)) {
			*i_pos = fat_make_i_pos(dir->i_sb, *bh, *de);
			return 0;
		}
	}
	return -ENOENT;
}

// Stops at the first entry other than "." and "..", possibly with a block still held, hence the
// release after the loop.
extern "C" int fat_dir_empty(inode *dir)
{
	buffer_head *bh = nullptr;
	msdos_dir_entry *de = nullptr;
	loff_t cpos = 0;
	int result = 0;

	while (fat_get_short_entry(dir, &cpos, &bh, &de) >= 0) {
		if (strncmp((const char *)de->name, MSDOS_DOT, MSDOS_NAME) &&
		    strncmp((const char *)de->name, MSDOS_DOTDOT, MSDOS_NAME)) {
			result = -ENOTEMPTY;
			break;
		}
	}
	brelse(bh);
	return result;
}

// Counts directory entries including "." and ".." where they are stored.
extern "C" int fat_subdirs(inode *dir)
{
	buffer_head *bh = nullptr;
	msdos_dir_entry *de = nullptr;
	loff_t cpos = 0;
	int count = 0;

	while (fat_get_short_entry(dir, &cpos, &bh, &de) >= 0) {
		if (de->attr & ATTR_DIR)
			count++;
	}
	brelse(bh);
	return count;
}

// Compares the stored 11-byte form of a short name, padding included, so name must already be in
// that form. On success sinfo->bh is held for the caller.
extern "C" int fat_scan(inode *dir, const unsigned char *name, fat_slot_info *sinfo)
{
	super_block *sb = dir->i_sb;
	sinfo->slot_off = 0;
	sinfo->bh = nullptr;
	sinfo->de = nullptr;
	while (fat_get_short_entry(dir, &sinfo->slot_off, &sinfo->bh, &sinfo->de) >= 0) {
		if (!strncmp((const char *)sinfo->de->name, (const char *)name, MSDOS_NAME)) {
			// The scan leaves slot_off behind the entry; it is moved back onto it. Slots in front
			// of the entry are not counted, so nr_slots is 1.
			sinfo->slot_off -= sizeof(*sinfo->de);
			sinfo->nr_slots = 1;
			sinfo->i_pos = fat_make_i_pos(sb, sinfo->bh, sinfo->de);
			return 0;
		}
	}
	return -ENOENT;
}

// Marks nr_slots entries deleted from pos on, a block at a time, so each block is dirtied and, for
// a synchronous directory, written once.
static int __fat_remove_entries(inode *dir, loff_t pos, int nr_slots)
{
	buffer_head *bh = nullptr;
	msdos_dir_entry *de = nullptr;
	int err = 0, orig_slots;

	while (nr_slots) {
		if (fat_get_entry(dir, &pos, &bh, &de) < 0) {
			err = -EIO;
			break;
		}
		orig_slots = nr_slots;
		u8 *end = bhs_data(bh) + dir->i_sb->s_blocksize;
		while (nr_slots && (u8 *)de < end) {
			de->name[0] = DELETED_FLAG;
			de++;
			nr_slots--;
		}
		mark_buffer_dirty_inode(bh, dir);
		if (IS_DIRSYNC(dir))
			err = sync_dirty_buffer(bh);
		brelse(bh);
		// With bh null the next fat_get_entry reads from pos afresh and does not release this
		// block a second time.
		bh = nullptr;
		de = nullptr;
		if (err)
			break;
		// pos already points past the first entry handled.
		pos += ((orig_slots - nr_slots) * sizeof(*de)) - sizeof(*de);
	}
	return err;
}

// Consumes sinfo: its block reference is released here and both pointers are cleared. An error is
// returned only if writing the short entry's block fails.
extern "C" int fat_remove_entries(inode *dir, fat_slot_info *sinfo)
{
	msdos_dir_entry *de;
	buffer_head *bh;
	int err = 0, nr_slots;

	// The short entry and the slots in its block first.
	nr_slots = sinfo->nr_slots;
	de = sinfo->de;
	sinfo->de = nullptr;
	bh = sinfo->bh;
	sinfo->bh = nullptr;
	// Walks backwards from the short entry, since its slots lie directly in front of it. What is
	// left in nr_slots when the start of the block is reached belongs to earlier blocks.
	while (nr_slots && de >= (msdos_dir_entry *)bh->b_data) {
		de->name[0] = DELETED_FLAG;
		de--;
		nr_slots--;
	}
	mark_buffer_dirty_inode(bh, dir);
	if (IS_DIRSYNC(dir))
		err = sync_dirty_buffer(bh);
	brelse(bh);
	if (err)
		return err;
	dir->i_version++;

	if (nr_slots) {
		// The remaining slots lie in earlier blocks; losing them only
		// leaves orphan slots, so the removal stands.
		err = __fat_remove_entries(dir, sinfo->slot_off, nr_slots);
		if (err) {
			printk(KERN_WARNING "FAT: Couldn't remove the long name slots\n");
		}
	}

	dir->i_mtime = dir->i_atime = current_fs_time(dir->i_sb);
	dir->i_mtime.tv_nsec = dir->i_atime.tv_nsec = 0;
	if (IS_DIRSYNC(dir))
		(void)fat_sync_inode(dir);
	else
		mark_inode_dirty(dir);
	return 0;
}

// Expects nr_used buffers already filled at the front of bhs and takes over their references: they
// are released on success and forgotten on error, together with the blocks added here.
static int fat_zeroed_cluster(inode *dir, sector_t blknr, int nr_used, buffer_head **bhs, int nr_bhs)
{
	super_block *sb = dir->i_sb;
	sector_t last_blknr = blknr + MSDOS_SB(sb)->sec_per_clus;
	int err, i, n;

	// Zero the rest of the cluster, in groups of buffers.
	blknr += nr_used;
	n = nr_used;
	while (blknr < last_blknr) {
		bhs[n] = fat_sb_getblk(sb, blknr);
		if (!bhs[n]) {
			err = -ENOMEM;
			goto error;
		}
		// The block's old content is never read because it is replaced whole, so the buffer is
		// marked up to date by hand.
		memset(bhs[n]->b_data, 0, sb->s_blocksize);
		set_buffer_uptodate(bhs[n]);
		mark_buffer_dirty_inode(bhs[n], dir);

		n++;
		blknr++;
		if (n == nr_bhs) {
			// The array is full: a synchronous directory writes the group out before its buffers
			// are released and the slots reused.
			if (IS_DIRSYNC(dir)) {
				err = fat_sync_bhs(bhs, n);
				if (err)
					goto error;
			}
			for (i = 0; i < n; i++)
				brelse(bhs[i]);
			n = 0;
		}
	}
	if (IS_DIRSYNC(dir)) {
		err = fat_sync_bhs(bhs, n);
		if (err)
			goto error;
	}
	for (i = 0; i < n; i++)
		brelse(bhs[i]);
	return 0;

error:
	for (i = 0; i < n; i++)
		bforget(bhs[i]);
	return err;
}

// Allocates one cluster holding "." and "..", with the rest zeroed, and returns its number or a
// negative error. The caller still has to create the entry that points to it. dir is the parent,
// whose start goes into "..".
extern "C" int fat_alloc_new_dir(inode *dir, timespec *ts)
{
	super_block *sb = dir->i_sb;
	msdos_sb_info *sbi = MSDOS_SB(sb);
	buffer_head *bhs[MAX_BUF_PER_PAGE];
	msdos_dir_entry *de;
	sector_t blknr;
	u16 date, time;
	u8 time_cs;
	int err, cluster;

	err = fat_alloc_clusters(dir, &cluster, 1);
	if (err)
		goto error;

	blknr = fat_clus_to_blknr(sbi, cluster);
	bhs[0] = fat_sb_getblk(sb, blknr);
	if (!bhs[0]) {
		err = -ENOMEM;
		goto error_free;
	}

	fat_time_unix2fat(sbi, ts, &time, &date, &time_cs);

	de = (msdos_dir_entry *)bhs[0]->b_data;
	memcpy(de[0].name, MSDOS_DOT, MSDOS_NAME);
	memcpy(de[1].name, MSDOS_DOTDOT, MSDOS_NAME);
	de->attr = de[1].attr = ATTR_DIR;
	de[0].lcase = de[1].lcase = 0;
	de[0].time = de[1].time = time;
	de[0].date = de[1].date = date;
	if (sbi->options.isvfat) {
		de[0].ctime_cs = de[1].ctime_cs = time_cs;
		de[0].ctime = de[1].ctime = time;
		de[0].cdate = de[1].cdate = de[0].adate = de[1].adate = date;
	} else {
		de[0].ctime_cs = de[1].ctime_cs = 0;
		de[0].ctime = de[1].ctime = 0;
		de[0].cdate = de[1].cdate = de[0].adate = de[1].adate = 0;
	}
	// The start cluster is split into a low and a high half of 16 bits each: 0x00012345 is stored
	// as 0x2345 and 0x0001.
	de[0].start = (u16)cluster;
	de[0].starthi = (u16)(cluster >> 16);
	de[1].start = (u16)MSDOS_I(dir)->i_logstart;
	de[1].starthi = (u16)(MSDOS_I(dir)->i_logstart >> 16);
	de[0].size = de[1].size = 0;
	memset(de + 2, 0, sb->s_blocksize - 2 * sizeof(*de));
	set_buffer_uptodate(bhs[0]);
	mark_buffer_dirty_inode(bhs[0], dir);

	err = fat_zeroed_cluster(dir, blknr, 1, bhs, MAX_BUF_PER_PAGE);
	if (err)
		goto error_free;

	return cluster;

error_free:
	(void)fat_free_clusters(dir, cluster);
error:
	return err;
}

// Writes the entries into freshly allocated clusters that are not yet part of the directory; the
// caller links them with fat_chain_add. Returns the first cluster, with *de on the last entry
// copied, the short one, and a reference on its block in *bh.
static int fat_add_new_entries(inode *dir, void *slots, int nr_slots, int *nr_cluster, msdos_dir_entry **de,
			       buffer_head **bh, loff_t *i_pos)
{
	super_block *sb = dir->i_sb;
	msdos_sb_info *sbi = MSDOS_SB(sb);
	buffer_head *bhs[MAX_BUF_PER_PAGE];
	sector_t blknr, start_blknr, last_blknr;
	unsigned long size, copy;
	int err, i, n, offset, cluster[2];

	// Never more than two clusters: a run is at most 21 entries.
	size = nr_slots * sizeof(msdos_dir_entry);
	*nr_cluster = (int)((size + (sbi->cluster_size - 1)) >> sbi->cluster_bits);
	BUG_ON(*nr_cluster > 2);

	err = fat_alloc_clusters(dir, cluster, *nr_cluster);
	if (err)
		goto error;

	// Copy the entries into the new clusters block by block.
	i = n = copy = 0;
	do {
		start_blknr = blknr = fat_clus_to_blknr(sbi, cluster[i]);
		last_blknr = start_blknr + sbi->sec_per_clus;
		while (blknr < last_blknr) {
			bhs[n] = fat_sb_getblk(sb, blknr);
			if (!bhs[n]) {
				err = -ENOMEM;
				goto error_nomem;
			}
			// After a full block copy equals the block size; after the last one it is the number
			// of bytes used, from which the padding and the short entry's place are computed.
			copy = size < sb->s_blocksize ? size : sb->s_blocksize;
			memcpy(bhs[n]->b_data, slots, copy);
			slots = (char *)slots + copy;
			size -= copy;
			set_buffer_uptodate(bhs[n]);
			mark_buffer_dirty_inode(bhs[n], dir);
			if (!size)
				break;
			n++;
			blknr++;
		}
	} while (++i < *nr_cluster);

	memset(bhs[n]->b_data + copy, 0, sb->s_blocksize - copy);
	offset = (int)(copy - sizeof(msdos_dir_entry));
	// An extra reference for the caller, because fat_zeroed_cluster gives up those in bhs.
	get_bh(bhs[n]);
	*bh = bhs[n];
	*de = (msdos_dir_entry *)((*bh)->b_data + offset);
	*i_pos = fat_make_i_pos(sb, *bh, *de);

	// The rest of the last cluster is zeroed; every block filled, in
	// either cluster, is written and released with it.
	err = fat_zeroed_cluster(dir, start_blknr, n + 1, bhs, MAX_BUF_PER_PAGE);
	if (err)
		goto error_free;

	return cluster[0];

error_nomem:
	for (i = 0; i < n; i++)
		bforget(bhs[i]);
	(void)fat_free_clusters(dir, cluster[0]);
	return err;
error_free:
	// The buffers in bhs are already gone, so only the extra reference remains. Clearing *bh keeps
	// fat_add_entries from releasing it again.
	brelse(*bh);
	*bh = nullptr;
	(void)fat_free_clusters(dir, cluster[0]);
error:
	return err;
}

// Stores a run of slots ending in the short entry, in existing free entries where possible and in
// new clusters for the remainder. On success sinfo points to the short entry and holds its block;
// on failure the entries already placed are marked deleted.
extern "C" int fat_add_entries(inode *dir, void *slots, int nr_slots, fat_slot_info *sinfo)
{
	super_block *sb = dir->i_sb;
	msdos_sb_info *sbi = MSDOS_SB(sb);
	buffer_head *bh, *prev, *bhs[3];	/* a run spans at most three blocks */
	msdos_dir_entry *de = nullptr;
	int err, free_slots, i, nr_bhs;
	loff_t pos, i_pos;

	sinfo->nr_slots = nr_slots;

	// First look for a run of free entries.
	free_slots = nr_bhs = 0;
	bh = prev = nullptr;
	pos = 0;
	err = -ENOSPC;
	while (fat_get_entry(dir, &pos, &bh, &de) > -1) {
		// A directory may not reach 2 MiB.
		if (pos >= FAT_MAX_DIR_SIZE)
			goto error;

		if (IS_FREE(de->name)) {
			// One reference is kept for each block the run touches, because fat_get_entry drops
			// its own when it moves on.
			if (prev != bh) {
				get_bh(bh);
				bhs[nr_bhs] = prev = bh;
				nr_bhs++;
			}
			free_slots++;
			if (free_slots == nr_slots)
				goto found;
		} else {
			// A used entry breaks the run. prev is cleared too, so that a new run in this same
			// block takes its reference again.
			for (i = 0; i < nr_bhs; i++)
				brelse(bhs[i]);
			prev = nullptr;
			free_slots = nr_bhs = 0;
		}
	}
	// The fixed FAT12/16 root cannot grow, so too few free entries there means -ENOSPC.
	if (dir->i_ino == MSDOS_ROOT_INO) {
		if (sbi->fat_bits != 32)
			goto error;
	} else if (MSDOS_I(dir)->i_start == 0) {
		printk(KERN_ERR "FAT: Corrupted directory (i_pos %lld)\n", (long long)MSDOS_I(dir)->i_pos);
		err = -EIO;
		goto error;
	}

found:
	err = 0;
	// Moves pos back to the start of the run and leaves in nr_slots what needs new clusters. With
	// 5 entries wanted and 2 free ones ending the directory at 4096, pos becomes 4032 and nr_slots
	// 3.
	pos -= free_slots * sizeof(*de);
	nr_slots -= free_slots;
	if (free_slots) {
		// The free entries found go first, possibly across blocks.
		int size = free_slots * sizeof(*de);
		int offset = (int)(pos & (sb->s_blocksize - 1));
		// When the whole run fits, the last block holds the short entry and is kept for later.
		// Otherwise the short entry goes to a new cluster and every block here holds slots only.
		int long_bhs = nr_bhs - (nr_slots == 0);

		for (i = 0; i < long_bhs; i++) {
			int copy = (int)sb->s_blocksize - offset;
			if (copy > size)
				copy = size;
			memcpy(bhs[i]->b_data + offset, slots, copy);
			mark_buffer_dirty_inode(bhs[i], dir);
			offset = 0;
			slots = (char *)slots + copy;
			size -= copy;
		}
		// A synchronous directory gets its slot blocks on disk before the short entry, so an
		// interruption leaves stray slots and not a file that lacks part of its long name.
		if (long_bhs && IS_DIRSYNC(dir))
			err = fat_sync_bhs(bhs, long_bhs);
		if (!err && i < nr_bhs) {
			// The short entry's block.
			memcpy(bhs[i]->b_data + offset, slots, size);
			mark_buffer_dirty_inode(bhs[i], dir);
			if (IS_DIRSYNC(dir))
				err = sync_dirty_buffer(bhs[i]);
		}
		for (i = 0; i < nr_bhs; i++)
			brelse(bhs[i]);
		if (err)
			goto error_remove;
	}

	// Reached only after the scan hit the end of the directory, so the free entries just filled
	// are its last ones and the new clusters continue them without a gap.
	if (nr_slots) {
		int cluster, nr_cluster;

		// The rest goes to new clusters at the end.
		cluster = fat_add_new_entries(dir, slots, nr_slots, &nr_cluster, &de, &bh, &i_pos);
		if (cluster < 0) {
			err = cluster;
			goto error_remove;
		}
		// Until this succeeds the clusters belong to no chain, so a failure has to free them here.
		err = fat_chain_add(dir, cluster, nr_cluster);
		if (err) {
			(void)fat_free_clusters(dir, cluster);
			goto error_remove;
		}
		if (dir->i_size & (sbi->cluster_size - 1)) {
			fat_fs_error(sb, "Odd directory size");
			dir->i_size = (dir->i_size + sbi->cluster_size - 1) & ~((loff_t)sbi->cluster_size - 1);
		}
		// The size grows by whole clusters, and fat_bmap needs the new size to map the added
		// blocks.
		dir->i_size += nr_cluster << sbi->cluster_bits;
		MSDOS_I(dir)->mmu_private += nr_cluster << sbi->cluster_bits;
	}
	sinfo->slot_off = pos;
	sinfo->de = de;
	// The reference passes to the caller: it comes from the scan if the run fitted, or from
	// fat_add_new_entries if the directory grew.
	sinfo->bh = bh;
	sinfo->i_pos = fat_make_i_pos(sb, sinfo->bh, sinfo->de);

	return 0;

error:
	// The scan stopped before anything was written, so releasing the blocks it held is enough.
	brelse(bh);
	for (i = 0; i < nr_bhs; i++)
		brelse(bhs[i]);
	return err;

error_remove:
	brelse(bh);
	// Undoes the part stored in existing entries; pos is still the start of the run.
	if (free_slots)
		(void)__fat_remove_entries(dir, pos, free_slots);
	return err;
}

// The helpers the two name spaces share, for either built as a module.
EXPORT_SYMBOL_GPL(fat_add_entries);
EXPORT_SYMBOL_GPL(fat_alloc_new_dir);
EXPORT_SYMBOL_GPL(fat_dir_empty);
EXPORT_SYMBOL_GPL(fat_get_dotdot_entry);
EXPORT_SYMBOL_GPL(fat_remove_entries);
EXPORT_SYMBOL_GPL(fat_scan);
EXPORT_SYMBOL_GPL(fat_search_long);
