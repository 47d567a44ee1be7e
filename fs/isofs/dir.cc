// ISO 9660 directories: listing, lookup and the four dentry tables.
#include "fs/isofs/isofs.h"
#include "vorix/ctype.h"
#include "vorix/dcache.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/smp_lock.h"

// The recorded name of a record by the volume's name space, into tmpname
// (a page); result its length, 0 or -1 for "not listed".
static int isofs_record_name(inode *inode, iso_directory_record *de, char *tmpname, const char **name)
{
	isofs_sb_info *sbi = ISOFS_SB(inode->i_sb);
	// A Rock Ridge name wins over all other forms. A negative length is passed on, and both
	// callers skip a record whose length is 0 or less.
	int len = get_rock_ridge_filename(de, tmpname, inode);
	if (len < 0)
		return len;
	if (len > 0) {
		*name = tmpname;
		return len;
	}
	*name = tmpname;
	// On a Joliet volume s_mapping is not consulted.
	if (sbi->s_joliet_level)
		return get_joliet_filename(de, (unsigned char *)tmpname, inode);
	if (sbi->s_mapping == 'a')
		return get_acorn_filename(de, tmpname, inode);
	if (sbi->s_mapping == 'n')
		return isofs_name_translate(de, tmpname, inode);
	*name = de->name;
	// The raw name is not copied: it points into the record itself, so it may be used only inside
	// the walk's callback, while the record's memory is still held.
	return de->name_len[0];
}

// Walks a directory from *pos; for each record calls fn, which returns
// non-zero to stop. Result 0, or -EIO for a corrupted record.
template <typename Fn>
static int isofs_walk(inode *inode, loff_t *pos, iso_directory_record *tmpde, Fn fn)
{
	unsigned long bufsize = ISOFS_BUFFER_SIZE(inode);
	unsigned char bufbits = ISOFS_BUFFER_BITS(inode);
	unsigned long block, offset, block_saved, offset_saved;
	buffer_head *bh = nullptr;
	isofs_sb_info *sbi = ISOFS_SB(inode->i_sb);
	// Set while the next record begins a new file. For sections A, B and C, A stores its position
	// and clears this, B and C leave the position alone, and C, the last, goes to fn with A's
	// position.
	int first_de = 1;
	unsigned long first_block = 0, first_offset = 0;

	offset = *pos & (bufsize - 1);
	block = *pos >> bufbits;

	while (*pos < inode->i_size) {
		int de_len;
		iso_directory_record *de;

		if (!bh) {
			bh = isofs_bread(inode, block);
			if (!bh)
				return 0;	/* an unreadable block ends the walk */
		}

		de = (iso_directory_record *)(bh->b_data + offset);
		de_len = *(unsigned char *)de;

		// A 0 length byte: no more records in this sector.
		if (de_len == 0) {
			// The position moves to the next multiple of ISOFS_BLOCK_SIZE. With 2048, 3000 becomes
			// 4096, and 4096 itself becomes 6144, so the walk moves on even from an empty sector.
			brelse(bh);
			bh = nullptr;
			*pos = (*pos + ISOFS_BLOCK_SIZE) & ~(loff_t)(ISOFS_BLOCK_SIZE - 1);
			block = *pos >> bufbits;
			offset = 0;
			continue;
		}

		// Saved before offset advances, because a record is identified by where it starts.
		block_saved = block;
		offset_saved = offset;
		offset += de_len;

		// A record across the block end is assembled.
		if (offset >= bufsize) {
			// offset already includes de_len, so adding it back gives the bytes left in this
			// block. With 2048-byte blocks, a 60-byte record at 2020 has offset 2080 and slop 28;
			// the other 32 bytes come from the next block, and offset becomes 32.
			int slop = (int)(bufsize - offset + de_len);
			memcpy(tmpde, de, slop);
			offset &= bufsize - 1;
			block++;
			brelse(bh);
			bh = nullptr;
			// An offset of 0 means the record ended exactly at the block end. It is already
			// complete in tmpde, and the next block is left for the next round to read.
			if (offset) {
				bh = isofs_bread(inode, block);
				if (!bh)
					return 0;
				memcpy((char *)tmpde + slop, bh->b_data, offset);
			}
			de = tmpde;
		}
		// The name must lie inside the record.
		if (de_len < (int)sizeof(iso_directory_record) ||
		    de->name_len[0] + (int)sizeof(iso_directory_record) > de_len) {
			// No buffer is held when the record ended exactly at the block end, hence the test.
			if (bh)
				brelse(bh);
			printk(KERN_NOTICE "iso9660: Corrupted directory entry in block %lu of inode %lu\n", block,
			       inode->i_ino);
			return -EIO;
		}

		// fn gets the record's own start in cur, as *pos already points past the record when fn
		// runs.
		loff_t cur = *pos;
		*pos += de_len;
		// On a High Sierra volume the flags byte lies earlier in the record, so the index is
		// negative there.
		int flags = de->flags[-sbi->s_high_sierra];

		if (first_de) {
			first_block = block_saved;
			first_offset = offset_saved;
		}
		// Sections of a multi-extent file before its last are skipped;
		// the file takes the first one's identity.
		if (flags & 0x80) {
			first_de = 0;
			continue;
		}
		first_de = 1;

		if (fn(de, cur, first_block, first_offset, flags)) {
			if (bh)
				brelse(bh);
			// A stop asked for by fn is reported as 1, apart from the 0 of a finished walk and the
			// negative error.
			return 1;
		}
	}
	if (bh)
		brelse(bh);
	return 0;
}

static int isofs_readdir(file *filp, void *dirent, filldir_t filldir)
{
	inode *inode = filp->f_path.dentry->d_inode;
	isofs_sb_info *sbi = ISOFS_SB(inode->i_sb);
	unsigned char bufbits = ISOFS_BUFFER_BITS(inode);
	char *tmpname;
	iso_directory_record *tmpde;
	int result;

	tmpname = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (tmpname == nullptr)
		return -ENOMEM;
	// One page serves both needs: names are built in the first 1024 bytes and split records are
	// assembled behind them. A record's length is a single byte, so it takes at most 255.
	tmpde = (iso_directory_record *)(tmpname + 1024);

	lock_kernel();
	loff_t pos = filp->f_pos;
	result = isofs_walk(inode, &pos, tmpde,
			    [&](iso_directory_record *de, loff_t cur, unsigned long blk, unsigned long off, int flags) {
				    unsigned long inode_number;
				    // "." and "..".
				    if (de->name_len[0] == 1 && de->name[0] == 0) {
					    // A negative result from filldir means the entry was not taken. f_pos is
					    // then not moved past it, and the next call offers it again.
					    if (filldir(dirent, ".", 1, cur, inode->i_ino, DT_DIR) < 0)
						    return 1;
					    filp->f_pos = cur + *(unsigned char *)de;
					    return 0;
				    }
				    if (de->name_len[0] == 1 && de->name[0] == 1) {
					    inode_number = filp->f_path.dentry->d_parent->d_inode->i_ino;
					    if (filldir(dirent, "..", 2, cur, inode_number, DT_DIR) < 0)
						    return 1;
					    filp->f_pos = cur + *(unsigned char *)de;
					    return 0;
				    }
				    // The position advances before the filters, so hidden, associated and unnamed
				    // records are passed for good. It is put back to cur below if filldir refuses
				    // the entry.
				    filp->f_pos = cur + *(unsigned char *)de;
				    if ((sbi->s_hide && (flags & 1)) || (!sbi->s_showassoc && (flags & 4)))
					    return 0;
				    const char *p = nullptr;
				    int len = isofs_record_name(inode, de, tmpname, &p);
				    if (len <= 0)
					    return 0;
				    unsigned long b = blk, o = off;
				    isofs_normalize_block_and_offset(de, &b, &o, sbi->s_high_sierra);
				    inode_number = isofs_get_ino(b, o, bufbits);
				    if (filldir(dirent, p, len, cur, inode_number, DT_UNKNOWN) < 0) {
					    filp->f_pos = cur;
					    return 1;
				    }
				    return 0;
			    });
	// After a full walk pos also covers padding and skipped sections behind the last entry. When
	// the callback stopped the walk, it has set f_pos itself, and pos would be one record too far.
	if (result == 0)
		filp->f_pos = pos;
	unlock_kernel();
	kfree(tmpname);
	// A full caller buffer, result 1, is no error and becomes 0.
	return result < 0 ? result : 0;
}

constinit const file_operations isofs_dir_operations = {
	.read = generic_read_dir,
	.readdir = isofs_readdir,
};

// Searches the directory from its start and returns 1 at the first match. The two results are
// written only then; a walk that ends early counts as not found.
static int isofs_find_entry(inode *dir, dentry *dentry, unsigned long *block_rv, unsigned long *offset_rv,
			    char *tmpname, iso_directory_record *tmpde)
{
	isofs_sb_info *sbi = ISOFS_SB(dir->i_sb);
	loff_t pos = 0;
	int found = 0;
	isofs_walk(dir, &pos, tmpde,
		   [&](iso_directory_record *de, loff_t, unsigned long blk, unsigned long off, int flags) {
			   const char *dpnt;
			   int dlen;
			   qstr q;
			   // The name bytes 0 and 1 stand for the directory itself and its parent. They give
			   // lengths 1 and 2, and bypass the filters and name translation.
			   if (de->name_len[0] == 1 && (de->name[0] == 0 || de->name[0] == 1)) {
				   dpnt = de->name[0] ? ".." : ".";
				   dlen = de->name[0] + 1;
			   } else {
				   if ((sbi->s_hide && (flags & 1)) || (!sbi->s_showassoc && (flags & 4)))
					   return 0;
				   dlen = isofs_record_name(dir, de, tmpname, &dpnt);
				   if (dlen <= 0)
					   return 0;
			   }
			   q.name = (const unsigned char *)dpnt;
			   q.len = dlen;
			   // Zero means equal. The comparison comes from the dentry's own table, so case and
			   // trailing dots count just as the mount chose.
			   if (dentry->d_op->d_compare(dentry, &dentry->d_name, &q))
				   return 0;
			   // blk counts blocks within the directory, while isofs_iget needs the place on the
			   // device, so it is mapped first.
			   unsigned long b = (unsigned long)isofs_bmap(dir, blk), o = off;
			   isofs_normalize_block_and_offset(de, &b, &o, sbi->s_high_sierra);
			   *block_rv = b;
			   *offset_rv = o;
			   found = 1;
			   return 1;
		   });
	return found;
}

static dentry *isofs_lookup(inode *dir, dentry *dentry, nameidata *)
{
	unsigned long block = 0, offset = 0;
	inode *inode = nullptr;
	char *page;

	// Must be set before the search, which compares names through dentry->d_op.
	dentry->d_op = dir->i_sb->s_root->d_op;

	page = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!page)
		return (struct dentry *)ERR_PTR(-ENOMEM);

	lock_kernel();
	int found = isofs_find_entry(dir, dentry, &block, &offset, page, (iso_directory_record *)(page + 1024));
	// The search result is a pair of numbers, with no pointer into this page, so it can go now.
	kfree(page);

	if (found) {
		inode = isofs_iget(dir->i_sb, block, offset);
		if (IS_ERR(inode)) {
			unlock_kernel();
			return (struct dentry *)inode;
		}
	}
	unlock_kernel();
	// If nothing was found inode is still null, which gives a negative dentry that remembers the
	// name as absent.
	return d_splice_alias(inode, dentry);
}

constinit const inode_operations isofs_dir_inode_operations = {
	.lookup = isofs_lookup,
};

// The dentry tables: case-sensitive or not, with trailing dots dropped
// on Joliet ("_ms").
static unsigned int isofs_strip_dots(const unsigned char *name, unsigned int len)
{
	// "a.b.." becomes "a.b", and a name of dots alone ends up with length 0.
	while (len && name[len - 1] == '.')
		len--;
	return len;
}

// Names that the matching compare function calls equal must hash alike, or a cached dentry would
// be missed. That is why both strip dots under the same flag.
static int isofs_hash_common(qstr *qstr, int ms)
{
	unsigned int len = ms ? isofs_strip_dots(qstr->name, qstr->len) : qstr->len;
	qstr->hash = full_name_hash(qstr->name, len);
	return 0;
}

static int isofs_hashi_common(qstr *qstr, int ms)
{
	const unsigned char *name = qstr->name;
	unsigned int len = ms ? isofs_strip_dots(qstr->name, qstr->len) : qstr->len;
	unsigned long hash = 0;
	while (len--) {
		// Each lower-cased byte enters as a signed value.
		char c = (char)tolower(*name++);
		// A byte 0xE9, for example, enters as -23 and not as 233.
		hash = partial_name_hash((unsigned long)(long)(signed char)c, hash);
	}
	qstr->hash = end_name_hash(hash);
	return 0;
}

// Returns 0 for equal and 1 for different, with no ordering. Lengths are compared after stripping,
// so with ms set "readme." equals "readme".
static int isofs_cmp_common(qstr *a, qstr *b, int ms, int ci)
{
	unsigned int alen = a->len, blen = b->len;
	if (ms) {
		alen = isofs_strip_dots(a->name, alen);
		blen = isofs_strip_dots(b->name, blen);
	}
	if (alen != blen)
		return 1;
	for (unsigned int i = 0; i < alen; i++) {
		unsigned char x = a->name[i], y = b->name[i];
		if (ci) {
			x = (unsigned char)tolower(x);
			y = (unsigned char)tolower(y);
		}
		if (x != y)
			return 1;
	}
	return 0;
}

static int isofs_hash(dentry *, qstr *q) { return isofs_hash_common(q, 0); }
static int isofs_hashi(dentry *, qstr *q) { return isofs_hashi_common(q, 0); }
static int isofs_hash_ms(dentry *, qstr *q) { return isofs_hash_common(q, 1); }
static int isofs_hashi_ms(dentry *, qstr *q) { return isofs_hashi_common(q, 1); }
static int isofs_dentry_cmp(dentry *, qstr *a, qstr *b) { return isofs_cmp_common(a, b, 0, 0); }
static int isofs_dentry_cmpi(dentry *, qstr *a, qstr *b) { return isofs_cmp_common(a, b, 0, 1); }
static int isofs_dentry_cmp_ms(dentry *, qstr *a, qstr *b) { return isofs_cmp_common(a, b, 1, 0); }
static int isofs_dentry_cmpi_ms(dentry *, qstr *a, qstr *b) { return isofs_cmp_common(a, b, 1, 1); }

// A const array at namespace scope would be local to its file in C++; this declaration gives it
// external linkage.
extern const dentry_operations isofs_dentry_ops[4];
// Bit 0 of the index selects ignoring case and bit 1 dropping trailing dots, so entry 3 does both.
// Each row must pair a hash with the compare of the same rules.
constinit const dentry_operations isofs_dentry_ops[4] = {
	{.d_hash = isofs_hash, .d_compare = isofs_dentry_cmp},
	{.d_hash = isofs_hashi, .d_compare = isofs_dentry_cmpi},
	{.d_hash = isofs_hash_ms, .d_compare = isofs_dentry_cmp_ms},
	{.d_hash = isofs_hashi_ms, .d_compare = isofs_dentry_cmpi_ms},
};
