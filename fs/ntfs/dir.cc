// Directories: the $I30 index, a B+tree of $FILE_NAME keys in file-name
// collation order, kept in the index root and, for large directories, in
// index blocks. Listing walks it in order; lookup descends it.
#include "fs/ntfs/vfs.h"
#include "vorix/dcache.h"
#include "vorix/err.h"
#include "vorix/genhd.h"
#include "vorix/errno.h"
#include "vorix/nls.h"
#include "vorix/pagemap.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/vmalloc.h"

namespace {

// A tree deeper than this, or a walk through more blocks than the index
// has, is a loop in a corrupt index.
constexpr int max_depth = 32;

struct walker {
	ntfs_inode *ni;
	u8 *blk;		// one index block buffer per level
	long blocks_left;	// bound on blocks read in one walk
	// For listing: called on each entry in order; non-zero stops.
	int (*visit)(walker *w, INDEX_ENTRY *ie, FILE_NAME_ATTR *fn);
	void *cookie;
	filldir_t filldir;
	loff_t pos, fpos;
	// For lookup.
	const ntfschar *name;
	u32 name_len;
	MFT_REF found;
	// The name as the index holds it, when it differs from the one
	// asked for or is a short name: the dentry takes the stored one.
	bool exact;
	bool candidate;	// found holds a name matched in another case
	u8 found_type;
	u32 stored_len;
	ntfschar stored[NTFS_MAX_NAME_LEN];
};

// Checks an entry lies in [p, end) with a key that fits, before any use.
bool entry_ok(const u8 *p, const u8 *end)
{
	auto *ie = (const INDEX_ENTRY *)p;
	if (p + sizeof(INDEX_ENTRY) > end || ie->length < sizeof(INDEX_ENTRY) || p + ie->length > end ||
	    (ie->length & 7))
		return false;
	if (ie->flags & INDEX_ENTRY_NODE && ie->length < sizeof(INDEX_ENTRY) + sizeof(VCN))
		return false;
	if (ie->flags & INDEX_ENTRY_END)
		return true;
	auto *fn = (const FILE_NAME_ATTR *)(p + sizeof(INDEX_ENTRY));
	return ie->key_length >= 0x42 && sizeof(INDEX_ENTRY) + ie->key_length <= ie->length &&
	       0x42u + fn->file_name_length * 2u <= ie->key_length;
}

// Reads and checks the index block at vcn into buf.
int read_index_block(ntfs_inode *ni, VCN vcn, u8 *buf)
{
	ntfs_volume *vol = ni->vol;
	u32 bs = ni->index_block_size;
	u64 off = (u64)vcn << ni->index_vcn_size_bits;
	if (!ni->ia_rl || vcn < 0 || off + bs > (u64)ni->initialized_size || (off & ~PAGE_CACHE_MASK) + bs > PAGE_CACHE_SIZE) {
		ntfs_error(vol->sb, "Index block vcn 0x%llx of inode 0x%lx is out of bounds.", (unsigned long long)vcn,
			   ni->mft_no);
		return -EIO;
	}
	// The page cache holds the blocks with their fix-ups undone; one
	// whose fix-ups did not match was marked bad on the way in.
	page *pg = read_mapping_page(VFS_I(ni)->i_mapping, off >> PAGE_CACHE_SHIFT, nullptr);
	if (IS_ERR(pg)) {
		ntfs_error(vol->sb, "Failed to map directory index page, error %ld.", -PTR_ERR(pg));
		return PTR_ERR(pg);
	}
	lock_page(pg);
	bool ok = PageUptodate(pg);
	if (ok)
		memcpy(buf, (u8 *)page_address(pg) + (off & ~PAGE_CACHE_MASK), bs);
	unlock_page(pg);
	page_cache_release(pg);
	if (!ok)
		return -EIO;
	auto *ib = (INDEX_BLOCK *)buf;
	if (ib->magic != magic_INDX) {
		ntfs_error(vol->sb, "Index record with vcn 0x%llx is corrupt.  Corrupt inode 0x%lx.  Run chkdsk.",
			   (unsigned long long)vcn, ni->mft_no);
		return -EIO;
	}
	if (ib->index_block_vcn != vcn) {
		ntfs_error(vol->sb, "Actual VCN (0x%llx) of index buffer is different from expected VCN (0x%llx).  "
				    "Directory inode 0x%lx is corrupt or driver bug.",
			   (unsigned long long)ib->index_block_vcn, (unsigned long long)vcn, ni->mft_no);
		return -EIO;
	}
	if (ib->index.allocated_size + 0x18 != bs || ib->index.index_length > ib->index.allocated_size ||
	    (u64)ib->index.entries_offset + sizeof(INDEX_ENTRY) > ib->index.index_length) {
		ntfs_error(vol->sb, "Index buffer (VCN 0x%llx) of directory inode 0x%lx has a size (%u) differing "
				    "from the directory specified size (%u).  Directory inode is corrupt or driver bug.",
			   (unsigned long long)vcn, ni->mft_no, ib->index.allocated_size + 0x18, bs);
		return -EIO;
	}
	return 0;
}

int walk(walker *w, u8 *entries, u8 *end, int depth, bool leaf_expected);

int descend(walker *w, INDEX_ENTRY *ie, int depth)
{
	ntfs_inode *ni = w->ni;
	if (depth >= max_depth || --w->blocks_left < 0) {
		ntfs_error(ni->vol->sb, "Index of directory inode 0x%lx loops.  Corrupt inode.", ni->mft_no);
		return -EIO;
	}
	u8 *buf = w->blk + (size_t)depth * ni->index_block_size;
	int err = read_index_block(ni, *ntfs_ie_subnode_vcn(ie), buf);
	if (err)
		return err;
	auto *ib = (INDEX_BLOCK *)buf;
	u8 *base = buf + 0x18;
	return walk(w, base + ib->index.entries_offset, base + ib->index.index_length, depth + 1,
		    !(ib->index.flags & INDEX_NODE));
}

// In-order walk of one node: each entry's sub-node comes before it.
int walk(walker *w, u8 *p, u8 *end, int depth, bool leaf)
{
	for (;;) {
		if (!entry_ok(p, end)) {
			ntfs_error(w->ni->vol->sb, "Index entry out of bounds in directory inode 0x%lx.", w->ni->mft_no);
			return -EIO;
		}
		auto *ie = (INDEX_ENTRY *)p;
		if (ie->flags & INDEX_ENTRY_NODE) {
			if (leaf) {
				ntfs_error(w->ni->vol->sb, "Index entry with child node found in a leaf node in inode 0x%lx.",
					   w->ni->mft_no);
				return -EIO;
			}
			int r = descend(w, ie, depth);
			if (r)
				return r;
		}
		if (ie->flags & INDEX_ENTRY_END)
			return 0;
		int r = w->visit(w, ie, (FILE_NAME_ATTR *)(p + sizeof(INDEX_ENTRY)));
		if (r)
			return r;
		p += ie->length;
	}
}

// Runs a walk over the directory's whole index.
int walk_dir(walker *w)
{
	ntfs_inode *ni = w->ni;
	ntfs_volume *vol = ni->vol;
	u8 *rec = (u8 *)kmalloc(vol->mft_record_size, GFP_NOFS);
	if (!rec)
		return -ENOMEM;
	int err = ntfs_read_mft_record(vol, ni->mft_no, rec);
	if (err)
		goto out;
	{
		static constexpr ntfschar I30[] = {'$', 'I', '3', '0'};
		ntfs_attr_search_ctx ctx;
		ntfs_attr_init_search_ctx(&ctx, ni, (MFT_RECORD *)rec);
		err = ntfs_attr_lookup(AT_INDEX_ROOT, I30, 4, CASE_SENSITIVE, 0, nullptr, 0, &ctx);
		if (!err)
			err = ntfs_attr_record_check(vol, ctx.mrec, ctx.attr);
		if (err || ctx.attr->non_resident) {
			ntfs_error(vol->sb, "Index root attribute missing in directory inode 0x%lx.", ni->mft_no);
			err = -EIO;
			goto out;
		}
		ATTR_RECORD *a = ctx.attr;
		auto *ir = (INDEX_ROOT *)((u8 *)a + a->data.resident.value_offset);
		u32 vl = a->data.resident.value_length;
		if (vl < sizeof(INDEX_ROOT) || ir->index.index_length > vl - 0x10 ||
		    (u64)ir->index.entries_offset + sizeof(INDEX_ENTRY) > ir->index.index_length) {
			err = -EIO;
			goto out;
		}
		w->blocks_left = ni->initialized_size / ni->index_block_size + 1;
		if (ir->index.flags & LARGE_INDEX) {
			w->blk = (u8 *)vmalloc((size_t)max_depth * ni->index_block_size);
			if (!w->blk) {
				err = -ENOMEM;
				goto out;
			}
		}
		u8 *base = (u8 *)&ir->index;
		err = walk(w, base + ir->index.entries_offset, base + ir->index.index_length, 0,
			   !(ir->index.flags & LARGE_INDEX));
		vfree(w->blk);
		w->blk = nullptr;
	}
out:
	kfree(rec);
	return err;
}

int list_one(walker *w, INDEX_ENTRY *ie, FILE_NAME_ATTR *fn)
{
	ntfs_volume *vol = w->ni->vol;
	// The short alias of a name is listed under its long name only.
	if (fn->file_name_type == FILE_NAME_DOS)
		return 0;
	unsigned long mref = MREF(ie->data.indexed_file);
	// System files stay out of listings unless asked for; the root's
	// entry for itself is its ".".
	if (mref == w->ni->mft_no || (mref < FILE_first_user && !NVolTest(vol, NV_ShowSystemFiles)))
		return 0;
	loff_t at = w->pos++;
	if (at < w->fpos)
		return 0;
	unsigned char *name = nullptr;
	int len = ntfs_ucstonls(vol, fn->file_name, fn->file_name_length, &name, 0);
	if (len < 0) {
		ntfs_error(vol->sb, "Skipping unrepresentable inode 0x%lx.", mref);
		w->fpos = at + 1;
		return 0;
	}
	unsigned dt = (fn->file_attributes & 0x10000000) ? DT_DIR : DT_REG;
	int r = w->filldir(w->cookie, (const char *)name, len, at, mref, dt);
	kfree(name);
	if (r)
		return 1;
	w->fpos = at + 1;
	return 0;
}

int ntfs_readdir(file *filp, void *dirent, filldir_t filldir)
{
	struct inode *vi = filp->f_dentry->d_inode;
	ntfs_inode *ni = NTFS_I(vi);
	if (filp->f_pos == 0) {
		if (filldir(dirent, ".", 1, 0, vi->i_ino, DT_DIR))
			return 0;
		filp->f_pos = 1;
	}
	if (filp->f_pos == 1) {
		unsigned long parent = filp->f_dentry->d_parent->d_inode->i_ino;
		if (filldir(dirent, "..", 2, 1, parent, DT_DIR))
			return 0;
		filp->f_pos = 2;
	}
	walker w{};
	w.ni = ni;
	w.visit = list_one;
	w.cookie = dirent;
	w.filldir = filldir;
	w.pos = 2;
	w.fpos = filp->f_pos;
	int err = walk_dir(&w);
	filp->f_pos = w.fpos;
	return err < 0 ? err : 0;
}

// Lookup through the tree: entries sort by the upcased name, so the walk
// descends left of the first entry that sorts after the wanted name.
int find_in(walker *w, u8 *p, u8 *end, int depth, bool leaf)
{
	ntfs_volume *vol = w->ni->vol;
	for (;;) {
		if (!entry_ok(p, end)) {
			ntfs_error(vol->sb, "Index entry out of bounds in directory inode 0x%lx.", w->ni->mft_no);
			return -EIO;
		}
		auto *ie = (INDEX_ENTRY *)p;
		if (!(ie->flags & INDEX_ENTRY_END)) {
			auto *fn = (FILE_NAME_ATTR *)(p + sizeof(INDEX_ENTRY));
			auto remember = [&](bool exact) {
				w->found = ie->data.indexed_file;
				w->found_type = fn->file_name_type;
				w->exact = exact;
				w->stored_len = fn->file_name_length;
				memcpy(w->stored, fn->file_name, w->stored_len * sizeof(ntfschar));
			};
			int cs = ntfs_collate_names(w->name, w->name_len, fn->file_name, fn->file_name_length, 1,
						    CASE_SENSITIVE, vol->upcase, vol->upcase_len);
			if (!cs) {
				remember(true);
				return 1;
			}
			int rc = ntfs_collate_names(w->name, w->name_len, fn->file_name, fn->file_name_length, 1,
						    IGNORE_CASE, vol->upcase, vol->upcase_len);
			// A name in another case is the file's unless the mount
			// takes names as written or the name's own namespace
			// does; two such names are damage.
			if (!rc && !NVolTest(vol, NV_CaseSensitive) && fn->file_name_type != FILE_NAME_POSIX) {
				if (w->candidate) {
					ntfs_error(vol->sb, "Found already allocated name in phase %d.  Please run chkdsk and if "
							    "that does not find any errors please report you saw this message "
							    "to the driver's maintainers.",
						   depth ? 2 : 1);
					ntfs_error(vol->sb, "Corrupt directory.  Aborting lookup.");
					return -EIO;
				}
				w->candidate = true;
				remember(false);
			}
			// Case variants sort by their case among themselves.
			if (!rc)
				rc = cs;
			if (rc > 0) {
				p += ie->length;
				continue;
			}
		}
		if (!(ie->flags & INDEX_ENTRY_NODE))
			return w->candidate ? 1 : 0;
		if (leaf || depth >= max_depth || --w->blocks_left < 0) {
			ntfs_error(vol->sb, "Index of directory inode 0x%lx is corrupt.", w->ni->mft_no);
			return -EIO;
		}
		u8 *buf = w->blk + (size_t)depth * w->ni->index_block_size;
		int err = read_index_block(w->ni, *ntfs_ie_subnode_vcn(ie), buf);
		if (err)
			return err;
		auto *ib = (INDEX_BLOCK *)buf;
		u8 *base = buf + 0x18;
		p = base + ib->index.entries_offset;
		end = base + ib->index.index_length;
		leaf = !(ib->index.flags & INDEX_NODE);
		depth++;
	}
}

int lookup_visit(walker *, INDEX_ENTRY *, FILE_NAME_ATTR *) { return 0; }

} // namespace

// The MFT reference the directory's index holds for the name: 1 when
// found (in w->found), 0 when not, or a negative error.
static int lookup_by_name(ntfs_inode *dni, const ntfschar *uname, int len, walker &w)
{
	ntfs_volume *vol = dni->vol;
	w.ni = dni;
	w.visit = lookup_visit;
	w.name = uname;
	w.name_len = len;
	u8 *rec = (u8 *)kmalloc(vol->mft_record_size, GFP_NOFS);
	int err = rec ? ntfs_read_mft_record(vol, dni->mft_no, rec) : -ENOMEM;
	if (!err) {
		static constexpr ntfschar I30[] = {'$', 'I', '3', '0'};
		ntfs_attr_search_ctx ctx;
		ntfs_attr_init_search_ctx(&ctx, dni, (MFT_RECORD *)rec);
		err = ntfs_attr_lookup(AT_INDEX_ROOT, I30, 4, CASE_SENSITIVE, 0, nullptr, 0, &ctx);
		if (!err)
			err = ntfs_attr_record_check(vol, ctx.mrec, ctx.attr);
		if (!err && ctx.attr->non_resident)
			err = -EIO;
		if (!err) {
			auto *ir = (INDEX_ROOT *)((u8 *)ctx.attr + ctx.attr->data.resident.value_offset);
			u32 vl = ctx.attr->data.resident.value_length;
			if (vl < sizeof(INDEX_ROOT) || ir->index.index_length > vl - 0x10)
				err = -EIO;
			w.blocks_left = dni->initialized_size / dni->index_block_size + 1;
			if (!err && (ir->index.flags & LARGE_INDEX)) {
				w.blk = (u8 *)vmalloc((size_t)max_depth * dni->index_block_size);
				if (!w.blk)
					err = -ENOMEM;
			}
			if (!err) {
				u8 *base = (u8 *)&ir->index;
				err = find_in(&w, base + ir->index.entries_offset, base + ir->index.index_length, 0,
					      !(ir->index.flags & LARGE_INDEX));
			}
			vfree(w.blk);
		} else {
			err = -EIO;
		}
	}
	kfree(rec);
	return err;
}

extern "C" int ntfs_lookup_inode_by_name(ntfs_inode *dni, const ntfschar *uname, int len, MFT_REF *mref)
{
	walker w{};
	int err = lookup_by_name(dni, uname, len, w);
	if (err == 1)
		*mref = w.found;
	return err;
}

namespace {

// The long name of a file found by its short one: the record's $FILE_NAME
// of the Win32 namespace.
int win32_name(ntfs_inode *ni, ntfschar *out, u32 *out_len)
{
	ntfs_volume *vol = ni->vol;
	u8 *rec = (u8 *)kmalloc(vol->mft_record_size, GFP_NOFS);
	if (!rec)
		return -ENOMEM;
	// The search leaves an extent record in ni->ext_rec, which a writer
	// of the same file uses under this lock.
	mutex_guard held(&ni->mrec_lock);
	int err = ntfs_read_mft_record(vol, ni->mft_no, rec);
	if (!err) {
		ntfs_attr_search_ctx ctx;
		ntfs_attr_init_search_ctx(&ctx, ni, (MFT_RECORD *)rec);
		while (!(err = ntfs_attr_lookup(AT_FILE_NAME, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, &ctx))) {
			ATTR_RECORD *a = ctx.attr;
			auto *fn = (FILE_NAME_ATTR *)((u8 *)a + a->data.resident.value_offset);
			if (a->non_resident || a->flags ||
			    (u64)a->data.resident.value_offset + a->data.resident.value_length > a->length ||
			    a->data.resident.value_length < 66 ||
			    66 + 2 * (u32)fn->file_name_length > a->data.resident.value_length) {
				ntfs_error(vol->sb, "Illegal file name attribute. Run chkdsk.");
				err = -EIO;
				break;
			}
			if (fn->file_name_type == FILE_NAME_WIN32) {
				*out_len = fn->file_name_length;
				memcpy(out, fn->file_name, *out_len * sizeof(ntfschar));
				break;
			}
		}
		if (err && err != -EIO) {
			ntfs_error(vol->sb, "Inode corrupt: No WIN32 namespace counterpart to DOS file name. Run chkdsk.");
			if (err == -ENOENT)
				err = -EIO;
		}
	}
	kfree(rec);
	kfree(ni->ext_rec);
	ni->ext_rec = nullptr;
	return err;
}

dentry *ntfs_lookup(struct inode *dir, dentry *dent, nameidata *)
{
	ntfs_inode *dni = NTFS_I(dir);
	ntfs_volume *vol = dni->vol;
	ntfschar *uname = nullptr;
	int len = ntfs_nlstoucs(vol, (const char *)dent->d_name.name, dent->d_name.len, &uname);
	if (len < 0) {
		if (len != -ENAMETOOLONG)
			ntfs_error(vol->sb, "Failed to convert name to Unicode.");
		return ERR_PTR(len);
	}
	walker *w = (walker *)kzalloc(sizeof(walker), GFP_NOFS);
	int err = w ? lookup_by_name(dni, uname, len, *w) : -ENOMEM;
	kmem_cache_free(ntfs_name_cache, uname);
	if (err < 0) {
		ntfs_error(vol->sb, "ntfs_lookup_ino_by_name() failed with error code %i.", -err);
		kfree(w);
		return ERR_PTR(err);
	}
	struct inode *vi = nullptr;
	if (err == 1) {
		vi = ntfs_iget(dir->i_sb, MREF(w->found));
		if (IS_ERR(vi)) {
			ntfs_error(vol->sb, "ntfs_iget(0x%lx) failed with error code %li.", (unsigned long)MREF(w->found),
				   -PTR_ERR(vi));
			kfree(w);
			return (dentry *)vi;
		}
		// $MFT's own reference is exempt.
		if (!is_bad_inode(vi) && NTFS_I(vi)->seq_no != MSEQNO(w->found) && MREF(w->found) != FILE_MFT) {
			ntfs_error(vol->sb, "Found stale reference to inode 0x%lx (reference sequence number = 0x%x, inode "
					    "sequence number = 0x%x), returning -EIO. Run chkdsk.",
				   (unsigned long)MREF(w->found), (unsigned)MSEQNO(w->found), (unsigned)NTFS_I(vi)->seq_no);
			iput(vi);
			kfree(w);
			return ERR_PTR(-EIO);
		}
	}
	if (!vi || (w->exact && w->found_type != FILE_NAME_DOS)) {
		kfree(w);
		return d_splice_alias(vi, dent);
	}
	// Another case or the short name: the dentry gets the name on disk,
	// so every spelling of the file shares it.
	if (w->found_type == FILE_NAME_DOS)
		err = win32_name(NTFS_I(vi), w->stored, &w->stored_len);
	else
		err = 0;
	unsigned char *text = nullptr;
	if (!err)
		err = ntfs_ucstonls(vol, w->stored, w->stored_len, &text, 0);
	kfree(w);
	if (err < 0) {
		ntfs_error(vol->sb, "Failed, returning error code %i.", err);
		iput(vi);
		return ERR_PTR(err);
	}
	qstr q;
	q.name = text;
	q.len = err;
	q.hash = full_name_hash(text, err);
	dentry *r = d_add_ci(dent, vi, &q);
	kfree(text);
	return r;
}

} // namespace

extern "C" {

int ntfs_ucstonls(const ntfs_volume *vol, const ntfschar *ins, int ins_len, unsigned char **outs, int outs_len)
{
	if (!ins) {
		ntfs_error(vol->sb, "Received NULL pointer.");
		return -EINVAL;
	}
	nls_table *nls = vol->nls_map;
	unsigned char *ns = *outs;
	bool allocated = false;
	if (!ns) {
		outs_len = ins_len * NLS_MAX_CHARSET_SIZE + 1;
		ns = (unsigned char *)kmalloc(outs_len, GFP_NOFS);
		if (!ns) {
			ntfs_error(vol->sb, "Failed to allocate name!");
			return -ENOMEM;
		}
		allocated = true;
	} else if (!outs_len) {
		goto too_long;
	}
	{
		int o = 0;
		for (int i = 0; i < ins_len; i++) {
			int n = nls->uni2char(ins[i], ns + o, outs_len - 1 - o);
			if (n > 0) {
				o += n;
				continue;
			}
			if (!n)
				break;
			if (n == -ENAMETOOLONG && !allocated)
				goto too_long;
			ntfs_error(vol->sb, "Unicode name contains characters that cannot be converted to character set "
					    "%s.  You might want to try to use the mount option nls=utf8.", nls->charset);
			if (allocated)
				kfree(ns);
			return -EILSEQ;
		}
		ns[o] = 0;
		*outs = ns;
		return o;
	}
too_long:
	ntfs_error(vol->sb, "Unicode name contains characters that cannot be converted to character set "
			    "%s.  You might want to try to use the mount option nls=utf8.", nls->charset);
	return -ENAMETOOLONG;
}

int ntfs_nlstoucs(const ntfs_volume *vol, const char *ins, int ins_len, ntfschar **outs)
{
	if (!ins) {
		ntfs_error(vol->sb, "Received NULL pointer.");
		return -EINVAL;
	}
	nls_table *nls = vol->nls_map;
	ntfschar *ucs = (ntfschar *)kmem_cache_alloc(ntfs_name_cache, GFP_NOFS);
	if (!ucs) {
		ntfs_error(vol->sb, "Failed to allocate buffer for converted name from ntfs_name_cache.");
		return -ENOMEM;
	}
	int o = 0;
	for (int i = 0; i < ins_len;) {
		wchar16_t wc;
		int n = nls->char2uni((const unsigned char *)ins + i, ins_len - i, &wc);
		if (n < 0) {
			ntfs_error(vol->sb, "Name using character set %s contains characters that cannot be converted "
					    "to Unicode.", nls->charset);
			kmem_cache_free(ntfs_name_cache, ucs);
			return -EILSEQ;
		}
		if (!n || !wc)
			break;
		if (o >= NTFS_MAX_NAME_LEN) {
			ntfs_error(vol->sb, "Name is too long (maximum length for a name on NTFS is %d Unicode characters.",
				   NTFS_MAX_NAME_LEN);
			kmem_cache_free(ntfs_name_cache, ucs);
			return -ENAMETOOLONG;
		}
		ucs[o++] = wc;
		i += n;
	}
	ucs[o] = 0;
	*outs = ucs;
	return o;
}

int ntfs_dir_open(struct inode *, file *) { return 0; }

// The directory's record, then the inode, then the device's cache; the
// index itself is never written.
int ntfs_dir_fsync(file *filp, dentry *dent, int datasync)
{
	struct inode *vi = dent->d_inode;
	int err = __ntfs_write_inode(vi, 1);
	int ret = write_inode_now(vi, !datasync);
	int ret2 = sync_blockdev(vi->i_sb->s_bdev);
	if (!err)
		err = ret ? ret : ret2;
	if (err)
		ntfs_warning(vi->i_sb, "Failed to f%ssync inode 0x%lx.  Error %u.", datasync ? "data" : "", vi->i_ino,
			     -err);
	return err;
}

// The parent directory named by the first usable $FILE_NAME of the
// child's base record.
dentry *ntfs_get_parent(dentry *child)
{
	struct inode *vi = child->d_inode;
	ntfs_inode *ni = NTFS_I(vi);
	ntfs_volume *vol = ni->vol;
	u8 *rec = (u8 *)kmalloc(vol->mft_record_size, GFP_NOFS);
	if (!rec)
		return (dentry *)ERR_PTR(-ENOMEM);
	// As in win32_name: the search's extent record is the inode's.
	mutex_lock(&ni->mrec_lock);
	int err = ntfs_read_mft_record(vol, ni->mft_no, rec);
	MFT_REF parent = 0;
	if (!err) {
		ntfs_attr_search_ctx ctx;
		ntfs_attr_init_search_ctx(&ctx, ni, (MFT_RECORD *)rec);
		while (!(err = ntfs_attr_lookup(AT_FILE_NAME, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, &ctx))) {
			ATTR_RECORD *a = ctx.attr;
			if (ntfs_attr_record_check(vol, ctx.mrec, a) || a->non_resident ||
			    (u64)a->data.resident.value_offset + a->data.resident.value_length > a->length ||
			    a->data.resident.value_length < sizeof(MFT_REF))
				continue;
			parent = ((FILE_NAME_ATTR *)((u8 *)a + a->data.resident.value_offset))->parent_directory;
			break;
		}
	}
	kfree(rec);
	kfree(ni->ext_rec);
	ni->ext_rec = nullptr;
	mutex_unlock(&ni->mrec_lock);
	if (err) {
		if (err == -ENOENT)
			ntfs_error(vol->sb, "Inode 0x%lx does not have a file name attribute.  Run chkdsk.", vi->i_ino);
		return (dentry *)ERR_PTR(err);
	}
	struct inode *pi = ntfs_iget(vi->i_sb, MREF(parent));
	if (IS_ERR(pi))
		return (dentry *)pi;
	return d_obtain_alias(pi);
}

struct inode *ntfs_nfs_get_inode(super_block *sb, u64 ino, u32 generation)
{
	struct inode *vi = ntfs_iget(sb, ino);
	if (IS_ERR(vi))
		return vi;
	if (is_bad_inode(vi) || vi->i_generation != generation) {
		iput(vi);
		return (struct inode *)ERR_PTR(-ESTALE);
	}
	return vi;
}

static dentry *ntfs_fh_to_dentry(super_block *sb, void *fid, int fh_len, int fh_type)
{
	return generic_fh_to_dentry(sb, (u32 *)fid, fh_len, fh_type, ntfs_nfs_get_inode);
}

static dentry *ntfs_fh_to_parent(super_block *sb, void *fid, int fh_len, int fh_type)
{
	return generic_fh_to_parent(sb, (u32 *)fid, fh_len, fh_type, ntfs_nfs_get_inode);
}

constinit const export_ops ntfs_export_ops = {
	.fh_to_dentry = ntfs_fh_to_dentry,
	.fh_to_parent = ntfs_fh_to_parent,
	.get_parent = ntfs_get_parent,
};

constinit const file_operations ntfs_dir_ops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.readdir = ntfs_readdir,
	.open = ntfs_dir_open,
	.fsync = ntfs_dir_fsync,
};

constinit const inode_operations ntfs_dir_inode_ops = {
	.lookup = ntfs_lookup,
};

} // extern "C"
