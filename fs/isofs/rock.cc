// Rock Ridge: the SUSP entries of a record's system-use area, with its
// continuation areas, for inode attributes, names and link text.
#include "fs/isofs/isofs.h"
#include "vorix/errno.h"
#include "vorix/err.h"
#include "vorix/pagemap.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/smp_lock.h"

#define SIG(A, B) ((A) | ((B) << 8))

// Continuation areas followed per record: a chain that names an area
// again, or just goes on, ends here with an error.
#define RR_MAX_CE_ENTRIES 32

struct rock_state {
	void *buffer;
	unsigned char *chr;
	int len;
	int cont_size;
	int cont_extent;
	int cont_offset;
	int cont_loops;
	struct inode *inode;
};

static int check_sp(const u8 *rr, inode *inode)
{
	if (rr[4] != 0xbe || rr[5] != 0xef)
		return -1;
	ISOFS_SB(inode->i_sb)->s_rock_offset = rr[6];
	return 0;
}

static void setup_rock_ridge(iso_directory_record *de, inode *inode, rock_state *rs)
{
	rs->len = sizeof(iso_directory_record) + de->name_len[0];
	if (rs->len & 1)
		(rs->len)++;
	rs->chr = (unsigned char *)de + rs->len;
	rs->len = *((unsigned char *)de) - rs->len;
	if (rs->len < 0)
		rs->len = 0;

	if (ISOFS_SB(inode->i_sb)->s_rock_offset != -1) {
		rs->len -= ISOFS_SB(inode->i_sb)->s_rock_offset;
		rs->chr += ISOFS_SB(inode->i_sb)->s_rock_offset;
		if (rs->len < 0)
			rs->len = 0;
	}
}

static void init_rock_state(rock_state *rs, inode *inode)
{
	memset(rs, 0, sizeof(*rs));
	rs->inode = inode;
}

// 0: go on walking the next area; 1: no area pending; -EIO, -ENOMEM.
static int rock_continue(rock_state *rs)
{
	int ret = 1;
	int blocksize = 1 << rs->inode->i_blkbits;
	// Room for at least an entry's header.
	const int min_de_size = 4;

	kfree(rs->buffer);
	rs->buffer = nullptr;

	if ((unsigned)rs->cont_offset > (unsigned)(blocksize - min_de_size) ||
	    (unsigned)rs->cont_size > (unsigned)blocksize ||
	    (unsigned)(rs->cont_offset + rs->cont_size) > (unsigned)blocksize) {
		printk(KERN_NOTICE "rock: corrupted directory entry. extent=%d, offset=%d, size=%d\n",
		       rs->cont_extent, rs->cont_offset, rs->cont_size);
		ret = -EIO;
		goto out;
	}

	if (rs->cont_extent) {
		buffer_head *bh;

		if (++rs->cont_loops >= RR_MAX_CE_ENTRIES) {
			printk(KERN_NOTICE "rock: infinite directory loop. extent=%d, offset=%d, size=%d\n",
			       rs->cont_extent, rs->cont_offset, rs->cont_size);
			ret = -EIO;
			goto out;
		}
		rs->buffer = kmalloc(rs->cont_size, GFP_KERNEL);
		if (!rs->buffer) {
			ret = -ENOMEM;
			goto out;
		}
		ret = -EIO;
		bh = isofs_sb_bread(rs->inode->i_sb, rs->cont_extent);
		if (bh) {
			memcpy(rs->buffer, bh->b_data + rs->cont_offset, rs->cont_size);
			brelse(bh);
			rs->chr = (unsigned char *)rs->buffer;
			rs->len = rs->cont_size;
			rs->cont_extent = 0;
			rs->cont_size = 0;
			rs->cont_offset = 0;
			return 0;
		}
		printk("Unable to read rock-ridge attributes\n");
	}
out:
	kfree(rs->buffer);
	rs->buffer = nullptr;
	return ret;
}

// The least an entry of each kind must leave room for.
static int rock_check_overflow(rock_state *rs, int sig)
{
	int len;

	switch (sig) {
	case SIG('S', 'P'): len = 4 + 3; break;
	case SIG('C', 'E'): len = 4 + 24; break;
	case SIG('E', 'R'): len = 4 + 4; break;
	case SIG('R', 'R'): len = 4 + 1; break;
	case SIG('P', 'X'): len = 4 + 32; break;
	case SIG('P', 'N'): len = 4 + 16; break;
	case SIG('S', 'L'): len = 4 + 3; break;
	case SIG('N', 'M'): len = 4 + 1; break;
	case SIG('C', 'L'): len = 4 + 8; break;
	case SIG('P', 'L'): len = 4 + 8; break;
	case SIG('T', 'F'): len = 4 + 1; break;
	case SIG('Z', 'F'): len = 4 + 12; break;
	default: len = 4; break;
	}
	if (len > rs->len) {
		printk(KERN_NOTICE "rock: directory entry would overflow storage\n");
		printk(KERN_NOTICE "rock: sig=0x%02x, size=%d, remaining=%d\n", sig, len, rs->len);
		return -EIO;
	}
	return 0;
}

static inline int rr_sig(const unsigned char *p) { return p[0] | (p[1] << 8); }

// What rock_next gives besides an entry (1) and the end of all areas (0);
// its other failures are those of reading a continuation area.
enum { ROCK_SHORT = -4096, ROCK_OVERFLOW = -4097 };

// The next entry of the system-use area, then of each continuation area
// its CE entries name (those are followed here, never returned).
// ROCK_SHORT: an entry shorter than its header or longer than its area;
// ROCK_OVERFLOW: an entry too short for its kind.
static int rock_next(rock_state *rs, unsigned char **rrp, int *sigp)
{
	for (;;) {
		while (rs->len > 2) {	/* a padding byte may end the area */
			unsigned char *rr = rs->chr;
			int rrlen = rr[2];
			if (rrlen < 3)
				return ROCK_SHORT;
			int sig = rr_sig(rr);
			if (rock_check_overflow(rs, sig))
				return ROCK_OVERFLOW;
			rs->chr += rrlen;
			rs->len -= rrlen;
			if (rs->len < 0)
				return ROCK_SHORT;
			if (sig == SIG('C', 'E')) {
				rs->cont_extent = isonum_733(rr + 4);
				rs->cont_offset = isonum_733(rr + 12);
				rs->cont_size = isonum_733(rr + 20);
				continue;
			}
			*rrp = rr;
			*sigp = sig;
			return 1;
		}
		int ret = rock_continue(rs);
		if (ret != 0)
			return ret == 1 ? 0 : ret;
	}
}

extern "C" int get_rock_ridge_filename(iso_directory_record *de, char *retname, inode *inode)
{
	rock_state rs;
	int retnamlen = 0;
	int truncate = 0;
	int ret = 0;

	if (!ISOFS_SB(inode->i_sb)->s_rock)
		return 0;
	*retname = 0;

	init_rock_state(&rs, inode);
	setup_rock_ridge(de, inode, &rs);
	unsigned char *rr;
	int sig;
	while ((ret = rock_next(&rs, &rr, &sig)) == 1) {
		int rrlen = rr[2];
		switch (sig) {
		case SIG('R', 'R'):
			if ((rr[4] & 8) == 0)	/* no NM entry */
				goto no_name;
			break;
		case SIG('S', 'P'):
			if (check_sp(rr, inode))
				goto no_name;
			break;
		case SIG('N', 'M'): {
			if (truncate)
				break;
			if (rrlen < 5)
				break;
			int flags = rr[4];
			// "." and ".." are no names of their own.
			if (flags & 6)
				break;
			if (flags & ~1) {
				printk("Unsupported NM flag settings (%d)\n", flags);
				break;
			}
			int len = rrlen - 5;
			if (retnamlen + len >= 254) {
				truncate = 1;
				break;
			}
			memcpy(retname + retnamlen, rr + 5, len);
			retnamlen += len;
			retname[retnamlen] = '\0';
			break;
		}
		case SIG('R', 'E'):
			kfree(rs.buffer);
			return -1;
		default:
			break;
		}
	}
	if (ret == 0)
		return retnamlen;	/* 0: no Rock Ridge name */
	if (ret == ROCK_OVERFLOW)
		ret = -EIO;	/* the record is neither listed nor found */
	else if (ret == ROCK_SHORT)
		goto no_name;
out:
	kfree(rs.buffer);
	return ret;
no_name:
	ret = 0;	/* a damaged area hides the name only */
	goto out;
}

// The length of an SL entry's text by the rules of the link reader.
static int rock_sl_length(const unsigned char *rr, int rrlen, int *root_last)
{
	int slen = rrlen - 5;
	const unsigned char *p = rr + 5;
	int total = 0;
	int slflags = rr[4];
	*root_last = 0;
	while (slen > 1) {
		int cflags = p[0], clen = p[1];
		int rootflag = 0;
		if (clen + 2 > slen)
			break;	/* the link reader fails on it */
		switch (cflags & ~1) {
		case 0: total += clen; break;
		case 2: total += 1; break;
		case 4: total += 2; break;
		case 8: rootflag = 1; total += 1; break;
		default: printk("Symlink component flag not implemented\n"); break;
		}
		slen -= clen + 2;
		p += clen + 2;
		*root_last = rootflag;
		if (slen < 2) {
			if ((slflags & 1) && !(cflags & 1) && !rootflag)
				total++;
			if ((slflags & 1) && rootflag)
				total++;	/* counted even after a root in a continued entry */
			break;
		}
		if (!(cflags & 1) && !rootflag)
			total++;
	}
	return total;
}

static int parse_rock_ridge_inode_internal(iso_directory_record *de, inode *inode, int regard_xa, int relocated)
{
	int symlink_len = 0;
	int cnt, sig;
	struct inode *reloc;
	rock_state rs;
	int ret = 0;

	if (!ISOFS_SB(inode->i_sb)->s_rock)
		return 0;

	init_rock_state(&rs, inode);
	setup_rock_ridge(de, inode, &rs);
	if (regard_xa) {
		rs.chr += 14;
		rs.len -= 14;
		if (rs.len < 0)
			rs.len = 0;
	}

	unsigned char *rr;
	int more;
	while ((more = rock_next(&rs, &rr, &sig)) == 1) {
		int rrlen = rr[2];
		switch (sig) {
		case SIG('S', 'P'):
			if (check_sp(rr, inode))
				goto out;
			break;
		case SIG('R', 'R'):
			break;
		case SIG('E', 'R'):
			ISOFS_SB(inode->i_sb)->s_rock = 1;
			printk(KERN_DEBUG "ISO 9660 Extensions: ");
			{
				int p;
				for (p = 0; p < rr[4] && 8 + p < rrlen; p++)
					printk("%c", rr[8 + p]);
			}
			printk("\n");
			break;
		case SIG('P', 'X'):
			inode->i_mode = isonum_733(rr + 4);
			inode->i_nlink = isonum_733(rr + 12);
			inode->i_uid = isonum_733(rr + 20);
			inode->i_gid = isonum_733(rr + 28);
			break;
		case SIG('P', 'N'): {
			int high = isonum_733(rr + 4), low = isonum_733(rr + 12);
			// A 16-bit number in the low half: major and minor in it.
			if ((low & ~0xff) && high == 0)
				inode->i_rdev = MKDEV(low >> 8, low & 0xff);
			else
				inode->i_rdev = MKDEV(high, low);
			break;
		}
		case SIG('T', 'F'): {
			int flags = rr[4];
			const u8 *t = rr + 5;
			cnt = 0;
			auto date = [&](timespec *ts) {
				if (5 + cnt * 7 + 7 > rrlen)
					return;
				ts->tv_sec = iso_date(t + cnt * 7, 0);
				ts->tv_nsec = 0;
				cnt++;
			};
			if (flags & 1)
				date(&inode->i_ctime);
			if (flags & 2)
				date(&inode->i_mtime);
			if (flags & 4)
				date(&inode->i_atime);
			if (flags & 8)
				date(&inode->i_ctime);
			break;
		}
		case SIG('S', 'L'): {
			int root_last;
			symlink_len += rock_sl_length(rr, rrlen, &root_last);
			inode->i_size = symlink_len;
			break;
		}
		case SIG('R', 'E'):
			printk(KERN_WARNING "Attempt to read inode for relocated directory\n");
			goto out;
		case SIG('C', 'L'): {
			iso_inode_info *ii = ISOFS_I(inode);
			unsigned long target = isonum_733(rr + 4);
			// The relocated directory is read while this inode is still
			// new: one naming itself, or relocated again, would wait on
			// itself or recurse without end.
			if (relocated || (target == ii->i_iget5_block && ii->i_iget5_offset == 0)) {
				printk(KERN_NOTICE "rock: directory relocation loop at block %lu\n", target);
				goto eio;
			}
			ii->i_first_extent = (unsigned int)target;
			reloc = __isofs_iget(inode->i_sb, ii->i_first_extent, 0, 1);
			if (IS_ERR(reloc)) {
				ret = (int)PTR_ERR(reloc);
				goto out;
			}
			inode->i_mode = reloc->i_mode;
			inode->i_nlink = reloc->i_nlink;
			inode->i_uid = reloc->i_uid;
			inode->i_gid = reloc->i_gid;
			inode->i_rdev = reloc->i_rdev;
			inode->i_size = reloc->i_size;
			inode->i_blocks = reloc->i_blocks;
			inode->i_atime = reloc->i_atime;
			inode->i_ctime = reloc->i_ctime;
			inode->i_mtime = reloc->i_mtime;
			iput(reloc);
			break;
		}
		case SIG('Z', 'F'): {
			int algo;
			if (ISOFS_SB(inode->i_sb)->s_nocompress)
				break;
			algo = isonum_721(rr + 4);
			if (algo == SIG('p', 'z')) {
				int block_shift = isonum_711(rr + 7);
				if (block_shift > 17 || block_shift < 12) {
					printk(KERN_WARNING "isofs: Can't handle ZF block size of 2^%d\n", block_shift);
				} else {
					// The uncompressed size; the block count stays.
					ISOFS_I(inode)->i_file_format = isofs_file_compressed;
					ISOFS_I(inode)->i_format_parm[0] = (unsigned char)isonum_711(rr + 6);
					ISOFS_I(inode)->i_format_parm[1] = (unsigned char)isonum_711(rr + 7);
					inode->i_size = isonum_733(rr + 8);
				}
			} else {
				printk(KERN_WARNING "isofs: Unknown ZF compression algorithm: %c%c\n", rr[4], rr[5]);
			}
			break;
		}
		default:
			break;
		}
	}
	if (more == ROCK_OVERFLOW)
		goto eio;
	if (more != ROCK_SHORT)
		ret = more;
out:
	kfree(rs.buffer);
	return ret;
eio:
	ret = -EIO;
	goto out;
}

extern "C" int parse_rock_ridge_inode(iso_directory_record *de, inode *inode, int relocated)
{
	int result = parse_rock_ridge_inode_internal(de, inode, 0, relocated);

	// Some discs put a 14-byte XA block before the entries.
	if ((ISOFS_SB(inode->i_sb)->s_rock_offset == -1) && (ISOFS_SB(inode->i_sb)->s_rock == 2)) {
		result = parse_rock_ridge_inode_internal(de, inode, 14, relocated);
	}
	return result;
}

// The link text of one SL entry appended at rpnt, up to plimit.
static char *get_symlink_chunk(char *rpnt, const unsigned char *rr, char *plimit)
{
	int slen = rr[2] - 5;
	const unsigned char *p = rr + 5;
	int slflags = rr[4];
	int rootflag;

	while (slen > 1) {
		int cflags = p[0], clen = p[1];
		rootflag = 0;
		// A component may not claim bytes past its entry.
		if (clen + 2 > slen)
			return nullptr;
		switch (cflags & ~1) {
		case 0:
			if (clen > plimit - rpnt)
				return nullptr;
			memcpy(rpnt, p + 2, clen);
			rpnt += clen;
			break;
		case 2:
			if (rpnt >= plimit)
				return nullptr;
			*rpnt++ = '.';
			break;
		case 4:
			if (2 > plimit - rpnt)
				return nullptr;
			*rpnt++ = '.';
			*rpnt++ = '.';
			break;
		case 8:
			if (rpnt >= plimit)
				return nullptr;
			rootflag = 1;
			*rpnt++ = '/';
			break;
		default:
			printk("Symlink component flag not implemented (%d)\n", cflags);
		}
		slen -= clen + 2;
		p += clen + 2;
		if (slen < 2) {
			if ((slflags & 1) && !(cflags & 1) && !rootflag) {
				if (rpnt >= plimit)
					return nullptr;
				*rpnt++ = '/';
			}
			break;
		}
		if (!(cflags & 1) && !rootflag) {
			if (rpnt >= plimit)
				return nullptr;
			*rpnt++ = '/';
		}
	}
	return rpnt;
}

static int rock_ridge_symlink_readpage(file *, page *page)
{
	inode *inode = page->mapping->host;
	iso_inode_info *ei = ISOFS_I(inode);
	char *link = (char *)page_address(page);
	unsigned long bufsize = ISOFS_BUFFER_SIZE(inode);
	buffer_head *bh;
	char *rpnt = link;
	unsigned char *pnt;
	iso_directory_record *raw_de;
	unsigned long block, offset;
	int sig;
	rock_state rs;
	int ret;

	if (!ISOFS_SB(inode->i_sb)->s_rock)
		goto error;

	init_rock_state(&rs, inode);
	block = ei->i_iget5_block;
	lock_kernel();
	bh = isofs_sb_bread(inode->i_sb, block);
	if (!bh)
		goto out_noread;

	offset = ei->i_iget5_offset;
	pnt = (unsigned char *)bh->b_data + offset;

	raw_de = (iso_directory_record *)pnt;

	// The record must be wholly inside its block.
	if (offset + *pnt > bufsize)
		goto out_bad_span;

	setup_rock_ridge(raw_de, inode, &rs);

	unsigned char *rr;
	while ((ret = rock_next(&rs, &rr, &sig)) == 1) {
		switch (sig) {
		case SIG('R', 'R'):
			if ((rr[4] & 4) == 0)
				goto out;
			break;
		case SIG('S', 'P'):
			if (check_sp(rr, inode))
				goto out;
			break;
		case SIG('S', 'L'):
			rpnt = get_symlink_chunk(rpnt, rr, link + (PAGE_SIZE - 1));
			if (rpnt == nullptr)
				goto out;
			break;
		default:
			break;
		}
	}
	if (ret < 0)
		goto out;

	if (rpnt == link)
		goto fail;
	brelse(bh);
	*rpnt = '\0';
	unlock_kernel();
	SetPageUptodate(page);
	unlock_page(page);
	return 0;

out:
	kfree(rs.buffer);
	goto fail;
out_noread:
	printk("unable to read i-node block");
	goto fail;
out_bad_span:
	printk("symlink spans iso9660 blocks\n");
fail:
	brelse(bh);
	unlock_kernel();
error:
	SetPageError(page);
	unlock_page(page);
	return -EIO;
}

constinit const address_space_operations isofs_symlink_aops = {
	.readpage = rock_ridge_symlink_readpage,
};
