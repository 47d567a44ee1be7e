// ext2 directories in the page cache: each page checked once when it is
// first read, entries searched linearly, and every change made through
// the directory's own write_begin and commit.
#include "fs/ext2/ext2.h"
#include "fs/ext2/policy.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/pagemap.h"
#include "vorix/printk.h"
#include "vorix/string.h"
#include "vorix/writeback.h"

// Reads and changes a directory as a row of chunks, each one filesystem block long and filled with
// records whose rec_len leads to the next. Lookup, listing and insertion get their pages from
// ext2_get_page, which checks the records on first use and returns a reference that has to be
// dropped. A change works on a locked page: ext2_prepare_chunk, the edit, then ext2_commit_chunk,
// which unlocks it. The commit also raises i_version, which makes ext2_readdir find a record
// boundary again before it uses a saved position.
extern "C" int simple_fsync(file *file, struct dentry *dentry, int datasync);

static inline unsigned ext2_chunk_size(struct inode *inode) { return inode->i_sb->s_blocksize; }

static inline void ext2_put_page(struct page *page) { page_cache_release(page); }

static inline unsigned long dir_pages(struct inode *inode) { return (inode->i_size + PAGE_SIZE - 1) >> PAGE_SHIFT; }

// The offset of the last byte of page page_nr that the directory uses.
static unsigned ext2_last_byte(struct inode *inode, unsigned long page_nr)
{
	// With 4096-byte pages and a size of 5120, page 0 is capped at 4096 and page 1 gives 1024.
	// With a size of 4096, page 1 gives 0, which is how ext2_add_link finds the place to append.
	unsigned last_byte = inode->i_size;
	last_byte -= page_nr << PAGE_SHIFT;
	if (last_byte > PAGE_SIZE)
		last_byte = PAGE_SIZE;
	return last_byte;
}

static inline ext3_dir_entry *ext2_next_entry(ext3_dir_entry *p)
{
	return (ext3_dir_entry *)((char *)p + ext3_rec_len_from_disk(p->rec_len));
}

// Completes what ext2_prepare_chunk began. The page comes in locked and leaves unlocked on both
// paths, since write_one_page unlocks it too; the caller keeps its reference.
static int ext2_commit_chunk(struct page *page, loff_t pos, unsigned len)
{
	address_space *mapping = page->mapping;
	struct inode *dir = mapping->host;
	int err = 0;

	dir->i_version++;
	(void)block_write_end(nullptr, mapping, pos, len, len, page, nullptr);
	// Only a chunk appended past the end changes the size, and it does so after its records are in
	// the page.
	if (pos + len > dir->i_size) {
		i_size_write(dir, pos + len);
		mark_inode_dirty(dir);
	}
	if (IS_DIRSYNC(dir)) {
		err = write_one_page(page, 1);
		if (!err)
			err = ext2_sync_inode(dir);
	} else
		unlock_page(page);
	return err;
}

// Validates the records before a walk follows them. The verdict stays in the page flags: Checked
// is set for both outcomes and Error is added on failure, so later calls of ext2_get_page fail
// without checking or reporting again. quiet mutes the messages, not the verdict.
static void ext2_check_page(struct page *page, int quiet)
{
	struct inode *dir = page->mapping->host;
	super_block *sb = dir->i_sb;
	unsigned chunk_size = ext2_chunk_size(dir);
	char *kaddr = (char *)page_address(page);
	u32 max_inumber = le32_to_cpu(EXT2_SB(sb)->s_es->s_inodes_count);
	unsigned limit = PAGE_SIZE;
	unsigned offs = 0;
	const char *error;

	// The page in which i_size falls has a shorter limit. With 4096-byte pages and size 5120, page
	// 1 is checked up to 1024; with size 4096, page 1 has limit 0 and passes, so that
	// ext2_add_link can append there.
	if ((unsigned long)(dir->i_size >> PAGE_SHIFT) == page->index) {
		limit = dir->i_size & ~PAGE_MASK;
		if (limit & (chunk_size - 1)) {
			if (!quiet)
				ext2_error(sb, "ext2_check_page", "size of directory #%lu is not a multiple of chunk size",
					   dir->i_ino);
			goto fail;
		}
		if (!limit)
			goto out;
	}
	error = ext2_check_records(kaddr, limit, chunk_size, max_inumber, &offs);
	if (error == EXT2_CHECK_SPANS) {
		if (!quiet) {
			// A spanning record may start near the page end, so its inode number is read only if
			// those four bytes lie inside the page.
			ext3_dir_entry *p = (ext3_dir_entry *)(kaddr + offs);
			ext2_error(sb, "ext2_check_page",
				   "entry in directory #%lu spans the page boundary"
				   "offset=%lu, inode=%lu",
				   dir->i_ino, (page->index << PAGE_SHIFT) + offs,
				   offs + 4 <= PAGE_SIZE ? (unsigned long)le32_to_cpu(p->inode) : 0UL);
		}
		goto fail;
	}
	if (error) {
		if (!quiet) {
			ext3_dir_entry *p = (ext3_dir_entry *)(kaddr + offs);
			ext2_error(sb, "ext2_check_page",
				   "bad entry in directory #%lu: : %s - offset=%lu, inode=%lu, rec_len=%d, name_len=%d",
				   dir->i_ino, error, (page->index << PAGE_SHIFT) + offs,
				   (unsigned long)le32_to_cpu(p->inode), ext3_rec_len_from_disk(p->rec_len), p->name_len);
		}
		goto fail;
	}
out:
	SetPageChecked(page);
	return;
fail:
	SetPageChecked(page);
	SetPageError(page);
}

// On a bad page the reference is dropped here, so an error pointer needs no release by the caller.
static struct page *ext2_get_page(struct inode *dir, unsigned long n, int quiet)
{
	address_space *mapping = dir->i_mapping;
	struct page *page = read_mapping_page(mapping, n, nullptr);
	if (!IS_ERR(page)) {
		if (!PageChecked(page))
			ext2_check_page(page, quiet);
		if (PageError(page)) {
			ext2_put_page(page);
			return ERR_PTR(-EIO);
		}
	}
	return page;
}

// Inode 0 marks an unused record. Its old name may still be there, since ext2_delete_entry leaves
// the name bytes in place, so the name alone does not decide.
static inline int ext2_match(int len, const char *name, ext3_dir_entry *de)
{
	if (len != de->name_len)
		return 0;
	if (!de->inode)
		return 0;
	return !memcmp(name, de->name, len);
}

static inline void ext2_set_de_type(ext3_dir_entry *de, struct inode *inode)
{
	// The table is indexed by the file type bits of the mode: a directory, 0040000, gives 4.
	// Without the feature the byte is written as 0.
	if (EXT2_HAS_INCOMPAT_FEATURE(inode->i_sb, EXT3_FEATURE_INCOMPAT_FILETYPE))
		de->file_type = ext3_type_by_mode[(inode->i_mode & S_IFMT) >> 12];
	else
		de->file_type = 0;
}

// Continues from f_pos and hands the used entries to filldir. f_pos moves past an entry only after
// filldir has accepted it, so when the buffer is full the call returns 0 and the next one offers
// the same entry again.
static int ext2_readdir(file *filp, void *dirent, filldir_t filldir)
{
	loff_t pos = filp->f_pos;
	struct inode *inode = filp->f_path.dentry->d_inode;
	super_block *sb = inode->i_sb;
	unsigned int offset = pos & ~PAGE_MASK;
	unsigned long n = pos >> PAGE_SHIFT;
	unsigned long npages = dir_pages(inode);
	unsigned chunk_mask = ~(ext2_chunk_size(inode) - 1);
	// A different version means that records may have been split or merged since the position was
	// saved, so it may now point into the middle of one.
	bool need_revalidate = filp->f_version != inode->i_version;
	bool types = EXT2_HAS_INCOMPAT_FEATURE(sb, EXT3_FEATURE_INCOMPAT_FILETYPE);

	if (pos > inode->i_size - EXT3_DIR_REC_LEN(1))
		return 0;

	for (; n < npages; n++, offset = 0) {
		struct page *page = ext2_get_page(inode, n, 0);
		if (IS_ERR(page)) {
			ext2_error(sb, "ext2_readdir", "bad page in #%lu", inode->i_ino);
			// Moves to the start of the next page, so that a repeated call gets past the bad one:
			// with 4096-byte pages, f_pos 4196 has offset 100 and grows by 3996 to 8192.
			filp->f_pos += PAGE_SIZE - offset;
			return PTR_ERR(page);
		}
		char *kaddr = (char *)page_address(page);
		if (need_revalidate) {
			if (offset) {
				// Resynchronise on a record boundary of the chunk.
				ext3_dir_entry *de = (ext3_dir_entry *)(kaddr + (offset & chunk_mask));
				ext3_dir_entry *top = (ext3_dir_entry *)(kaddr + offset);
				// The chunk's start is a record boundary, so the walk goes from there to the first
				// record at or after the saved offset. With records at 0, 12, 24 and 120, a saved
				// offset of 100 becomes 120.
				while (de < top) {
					if (de->rec_len == 0)
						break;
					de = ext2_next_entry(de);
				}
				offset = (char *)de - kaddr;
				filp->f_pos = (n << PAGE_SHIFT) | offset;
			}
			filp->f_version = inode->i_version;
			need_revalidate = false;
		}
		ext3_dir_entry *de = (ext3_dir_entry *)(kaddr + offset);
		char *limit = kaddr + ext2_last_byte(inode, n) - EXT3_DIR_REC_LEN(1);
		for (; (char *)de <= limit; de = ext2_next_entry(de)) {
			if (de->rec_len == 0) {
				ext2_error(sb, "ext2_readdir", "zero-length directory entry");
				ext2_put_page(page);
				return -EIO;
			}
			if (de->inode) {
				unsigned char d_type = DT_UNKNOWN;
				if (types && de->file_type < EXT3_FT_MAX)
					d_type = ext3_filetype_table[de->file_type];
				offset = (char *)de - kaddr;
				int over = filldir(dirent, de->name, de->name_len, (n << PAGE_SHIFT) | offset,
						   le32_to_cpu(de->inode), d_type);
				if (over) {
					ext2_put_page(page);
					return 0;
				}
			}
			filp->f_pos += ext3_rec_len_from_disk(de->rec_len);
		}
		ext2_put_page(page);
	}
	return 0;
}

extern "C" {

// A hit returns with its page still referenced in *res_page; the caller drops it, directly or by
// passing it to ext2_set_link or ext2_delete_entry. The search runs in a circle from the page of
// the last hit, kept in i_dir_start_lookup. A bad page is skipped, and after it the remaining
// pages are checked quietly.
ext3_dir_entry *ext2_find_entry(struct inode *dir, qstr *child, struct page **res_page)
{
	const char *name = (const char *)child->name;
	int namelen = child->len;
	unsigned reclen = EXT3_DIR_REC_LEN(namelen);
	unsigned long start, n;
	unsigned long npages = dir_pages(dir);
	struct page *page = nullptr;
	ext2_inode_info *ei = EXT2_I(dir);
	ext3_dir_entry *de;
	int dir_has_error = 0;

	if (npages == 0)
		goto out;
	*res_page = nullptr;
	start = ei->i_dir_start_lookup;
	if (start >= npages)
		start = 0;
	n = start;
	do {
		page = ext2_get_page(dir, n, dir_has_error);
		if (!IS_ERR(page)) {
			char *kaddr = (char *)page_address(page);
			de = (ext3_dir_entry *)kaddr;
			// A record that starts beyond this point could not hold the wanted name within the
			// used part of the page.
			kaddr += ext2_last_byte(dir, n) - reclen;
			while ((char *)de <= kaddr) {
				if (de->rec_len == 0) {
					ext2_error(dir->i_sb, "ext2_find_entry", "zero-length directory entry");
					ext2_put_page(page);
					goto out;
				}
				if (ext2_match(namelen, name, de))
					goto found;
				de = ext2_next_entry(de);
			}
			ext2_put_page(page);
		} else
			dir_has_error = 1;

		if (++n >= npages)
			n = 0;
		// The size cannot run past the blocks the directory holds.
		if (n > dir->i_blocks >> (PAGE_SHIFT - 9)) {
			ext2_error(dir->i_sb, "ext2_find_entry", "dir %lu size %lld exceeds block count %llu", dir->i_ino,
				   (long long)dir->i_size, (unsigned long long)dir->i_blocks);
			goto out;
		}
	} while (n != start);
out:
	return nullptr;

found:
	*res_page = page;
	ei->i_dir_start_lookup = n;
	return de;
}

// Relies on the parent entry being the second record, where ext2_make_empty puts it. On success
// the caller must drop the page in *p; on failure *p is not touched.
ext3_dir_entry *ext2_dotdot(struct inode *dir, struct page **p)
{
	struct page *page = ext2_get_page(dir, 0, 0);
	ext3_dir_entry *de = nullptr;
	if (!IS_ERR(page)) {
		de = ext2_next_entry((ext3_dir_entry *)page_address(page));
		*p = page;
	}
	return de;
}

// 0 stands for not found, which is unambiguous because ext2_match rejects entries with inode 0.
unsigned long ext2_inode_by_name(struct inode *dir, qstr *child)
{
	unsigned long res = 0;
	struct page *page;
	ext3_dir_entry *de = ext2_find_entry(dir, child, &page);
	if (de) {
		res = le32_to_cpu(de->inode);
		ext2_put_page(page);
	}
	return res;
}

// Expects the page locked. ext2_get_block maps the blocks behind the range and allocates them
// where the directory grows; on failure the caller still has to unlock the page.
static int ext2_prepare_chunk(struct page *page, loff_t pos, unsigned len)
{
	return block_write_begin(nullptr, page->mapping, pos, len, 0, &page, nullptr, ext2_get_block);
}

// Points an existing entry at another inode and keeps its name and rec_len. The page reference is
// used up whether or not the change succeeds.
void ext2_set_link(struct inode *dir, ext3_dir_entry *de, struct page *page, struct inode *inode, int update_times)
{
	loff_t pos = page_offset(page) + (char *)de - (char *)page_address(page);
	unsigned len = ext3_rec_len_from_disk(de->rec_len);
	lock_page(page);
	int err = ext2_prepare_chunk(page, pos, len);
	if (err) {
		// The entry stays as it was.
		unlock_page(page);
		ext2_put_page(page);
		return;
	}
	de->inode = cpu_to_le32(inode->i_ino);
	ext2_set_de_type(de, inode);
	(void)ext2_commit_chunk(page, pos, len);
	ext2_put_page(page);
	if (update_times)
		dir->i_mtime = dir->i_ctime = current_fs_time(dir->i_sb);
	// The edit updates no hash index, so the flag that announces one is cleared and the directory
	// counts as a plain linear one.
	EXT2_I(dir)->i_flags &= ~EXT3_INDEX_FL;
	mark_inode_dirty(dir);
}

// Uses the first place that fits: an unused record, the slack behind a used one, or a new chunk at
// the end. The name is compared only with entries met before that place. The page is locked before
// it is searched, so the place found is still free when it is written.
int ext2_add_link(struct dentry *dentry, struct inode *inode)
{
	struct inode *dir = dentry->d_parent->d_inode;
	const char *name = (const char *)dentry->d_name.name;
	int namelen = dentry->d_name.len;
	unsigned chunk_size = ext2_chunk_size(dir);
	unsigned reclen = EXT3_DIR_REC_LEN(namelen);
	unsigned short rec_len, name_len;
	struct page *page = nullptr;
	ext3_dir_entry *de;
	unsigned long npages = dir_pages(dir);
	unsigned long n;
	char *kaddr;
	loff_t pos;
	int err;

	// The page after the last is read as a hole, so the walk ends there.
	for (n = 0; n <= npages; n++) {
		page = ext2_get_page(dir, n, 0);
		err = PTR_ERR(page);
		if (IS_ERR(page))
			goto out;
		lock_page(page);
		kaddr = (char *)page_address(page);
		char *dir_end = kaddr + ext2_last_byte(dir, n);
		de = (ext3_dir_entry *)kaddr;
		// The limit is the end of the page, not of the directory as in ext2_find_entry, so the
		// walk can arrive at dir_end and start a new chunk there.
		kaddr += PAGE_SIZE - reclen;
		while ((char *)de <= kaddr) {
			if ((char *)de == dir_end) {
				// We hit i_size.
				name_len = 0;
				rec_len = chunk_size;
				de->rec_len = ext3_rec_len_to_disk(chunk_size);
				de->inode = 0;
				goto got_it;
			}
			if (de->rec_len == 0) {
				ext2_error(dir->i_sb, "ext2_add_link", "zero-length directory entry");
				err = -EIO;
				goto out_unlock;
			}
			err = -EEXIST;
			if (ext2_match(namelen, name, de))
				goto out_unlock;
			// name_len here is the space the existing record needs for header and name, not the
			// length of its name.
			name_len = EXT3_DIR_REC_LEN(de->name_len);
			rec_len = ext3_rec_len_from_disk(de->rec_len);
			if (!de->inode && rec_len >= reclen)
				goto got_it;
			// The slack must hold a whole record: a last record of 4084 bytes that needs 12 can
			// take a five-letter name with reclen 16, since 4084 >= 28.
			if (rec_len >= name_len + reclen)
				goto got_it;
			de = (ext3_dir_entry *)((char *)de + rec_len);
		}
		unlock_page(page);
		ext2_put_page(page);
	}
	// Not reached: the page after the last always offers its start.
	return -EINVAL;

got_it:
	pos = page_offset(page) + (char *)de - (char *)page_address(page);
	err = ext2_prepare_chunk(page, pos, rec_len);
	if (err)
		goto out_unlock;
	// Splits a used record so that both parts still cover the old length: 4084 becomes 12 for the
	// old entry and 4072 for the new one. An unused record is taken over whole.
	if (de->inode) {
		ext3_dir_entry *de1 = (ext3_dir_entry *)((char *)de + name_len);
		de1->rec_len = ext3_rec_len_to_disk(rec_len - name_len);
		de->rec_len = ext3_rec_len_to_disk(name_len);
		de = de1;
	}
	de->name_len = namelen;
	memcpy(de->name, name, namelen);
	de->inode = cpu_to_le32(inode->i_ino);
	ext2_set_de_type(de, inode);
	// The page is unlocked from here on, even if err is set, so control runs on to out_put and not
	// to out_unlock.
	err = ext2_commit_chunk(page, pos, rec_len);
	dir->i_mtime = dir->i_ctime = current_fs_time(dir->i_sb);
	EXT2_I(dir)->i_flags &= ~EXT3_INDEX_FL;
	mark_inode_dirty(dir);
out_put:
	ext2_put_page(page);
out:
	return err;
out_unlock:
	unlock_page(page);
	goto out_put;
}

// Removes an entry by letting the record before it absorb the space. The first record of a chunk
// has no such neighbour and just becomes unused. The page reference is dropped on success and on
// failure.
int ext2_delete_entry(ext3_dir_entry *dir, struct page *page)
{
	struct inode *inode = page->mapping->host;
	char *kaddr = (char *)page_address(page);
	unsigned from = ((char *)dir - kaddr) & ~(ext2_chunk_size(inode) - 1);
	unsigned to = ((char *)dir - kaddr) + ext3_rec_len_from_disk(dir->rec_len);
	loff_t pos;
	ext3_dir_entry *pde = nullptr;
	ext3_dir_entry *de = (ext3_dir_entry *)(kaddr + from);
	int err;

	// Records link only forwards, so the previous one is found from the chunk's start. With
	// 1024-byte chunks, an entry at 1064 with rec_len 16 starts the walk at 1024; if the record
	// before it is at 1048, from becomes 1048, to is 1080 and that record grows to 32.
	while ((char *)de < (char *)dir) {
		if (de->rec_len == 0) {
			ext2_error(inode->i_sb, "ext2_delete_entry", "zero-length directory entry");
			err = -EIO;
			goto out;
		}
		pde = de;
		de = ext2_next_entry(de);
	}
	if (pde)
		from = (char *)pde - kaddr;
	pos = page_offset(page) + from;
	lock_page(page);
	err = ext2_prepare_chunk(page, pos, to - from);
	if (err) {
		unlock_page(page);
		goto out;
	}
	if (pde)
		pde->rec_len = ext3_rec_len_to_disk(to - from);
	dir->inode = 0;
	err = ext2_commit_chunk(page, pos, to - from);
	inode->i_ctime = inode->i_mtime = current_fs_time(inode->i_sb);
	EXT2_I(inode)->i_flags &= ~EXT3_INDEX_FL;
	mark_inode_dirty(inode);
out:
	ext2_put_page(page);
	return err;
}

// Writes the first chunk of a new directory. grab_cache_page returns the page locked and
// referenced, so no lock_page is needed before ext2_prepare_chunk.
int ext2_make_empty(struct inode *inode, struct inode *parent)
{
	address_space *mapping = inode->i_mapping;
	struct page *page = grab_cache_page(mapping, 0);
	unsigned chunk_size = ext2_chunk_size(inode);
	int err;

	if (!page)
		return -ENOMEM;
	err = ext2_prepare_chunk(page, 0, chunk_size);
	if (err) {
		unlock_page(page);
		goto fail;
	}
	{
		char *kaddr = (char *)page_address(page);
		// Clears the whole chunk, so that stale memory behind the two names does not reach the
		// disk.
		memset(kaddr, 0, chunk_size);
		ext3_dir_entry *de = (ext3_dir_entry *)kaddr;
		de->name_len = 1;
		de->rec_len = ext3_rec_len_to_disk(EXT3_DIR_REC_LEN(1));
		memcpy(de->name, ".\0\0", 4);
		de->inode = cpu_to_le32(inode->i_ino);
		ext2_set_de_type(de, inode);

		de = (ext3_dir_entry *)(kaddr + EXT3_DIR_REC_LEN(1));
		de->name_len = 2;
		// The second record takes the rest of the chunk, 4096 - 12 = 4084 bytes with 4096-byte
		// blocks, because the records must fill it. ext2_add_link later splits this one.
		de->rec_len = ext3_rec_len_to_disk(chunk_size - EXT3_DIR_REC_LEN(1));
		de->inode = cpu_to_le32(parent->i_ino);
		memcpy(de->name, "..\0", 4);
		// The type is taken from inode although the entry names parent; both are directories, so
		// it is the same.
		ext2_set_de_type(de, inode);
	}
	err = ext2_commit_chunk(page, 0, chunk_size);
fail:
	page_cache_release(page);
	return err;
}

// Returns 1 for empty and 0 otherwise, with doubt counted as not empty: a zero-length record ends
// the walk with 0 as well. Unused records are passed over.
int ext2_empty_dir(struct inode *inode)
{
	unsigned long npages = dir_pages(inode);

	for (unsigned long i = 0; i < npages; i++) {
		struct page *page = ext2_get_page(inode, i, 0);
		// An unreadable page may hold names: never call that empty.
		if (IS_ERR(page))
			return 0;
		char *kaddr = (char *)page_address(page);
		ext3_dir_entry *de = (ext3_dir_entry *)kaddr;
		kaddr += ext2_last_byte(inode, i) - EXT3_DIR_REC_LEN(1);
		bool empty = true;
		while (empty && (char *)de <= kaddr) {
			if (de->rec_len == 0) {
				ext2_error(inode->i_sb, "ext2_empty_dir", "zero-length directory entry");
				printk("kaddr=%p, de=%p\n", page_address(page), (void *)de);
				empty = false;
				break;
			}
			if (de->inode != 0) {
				// Only "." naming this directory and ".." may remain.
				if (de->name[0] != '.' || de->name_len > 2)
					empty = false;
				else if (de->name_len < 2)
					empty = de->inode == cpu_to_le32(inode->i_ino);
				else
					empty = de->name[1] == '.';
			}
			de = ext2_next_entry(de);
		}
		ext2_put_page(page);
		if (!empty)
			return 0;
	}
	return 1;
}

}	// extern "C"

constinit const file_operations ext2_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.readdir = ext2_readdir,
	.unlocked_ioctl = ext2_ioctl,
	.compat_ioctl = ext2_compat_ioctl,
	.fsync = simple_fsync,
};
