// Mounting: the options, the boot sector, $MFT's runlist from its own
// record, the volume version and flags, the upcase table and the root
// directory; the checks that decide whether the volume may be written.
#include "fs/ntfs/attrib.h"
#include "fs/ntfs/index.h"
#include "fs/ntfs/bootsect.h"
#include "fs/ntfs/compress.h"
#include "fs/ntfs/lcnalloc.h"
#include "fs/ntfs/logfile.h"
#include "fs/ntfs/vfs.h"
#include "vorix/buffer_head.h"
#include "vorix/dcache.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/genhd.h"
#include "vorix/init.h"
#include "vorix/mutex.h"
#include "vorix/nls.h"
#include "vorix/mount.h"
#include "vorix/pagemap.h"
#include "vorix/stat.h"
#include "vorix/printk.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/vmalloc.h"

extern "C" int get_sb_bdev(fs_type *fs_type, int flags, const char *dev_name, void *data,
			   int (*fill_super)(super_block *, void *, int), vfsmount *mnt);
extern "C" void kill_block_super(super_block *sb);

// Extent inodes (mftrec.cc) are bare driver inodes of their own cache;
// the look-up contexts and converted names have theirs too.
kmem_cache *ntfs_inode_cache;
kmem_cache *ntfs_index_ctx_cache;
kmem_cache *ntfs_attr_ctx_cache;
kmem_cache *ntfs_name_cache;

namespace {

// Holds an ntfs_inode and its VFS inode as one object. A slab constructor sets up the VFS half, so
// an object must go back to the cache with that half still in its constructed state.
kmem_cache *ntfs_big_inode_cache;

// Guards the three variables below, which mounted volumes share. The two counts decide when the
// shared upcase table and the compression buffers are created by a first user and freed by the
// last.
DEFINE_MUTEX(ntfs_lock);
ntfschar *default_upcase;
unsigned long ntfs_nr_upcase_users;
unsigned long ntfs_nr_compression_users;

// Takes the number only when the whole text was used up: "12" passes, while "12x" and an empty
// text fail. *out is written even on failure, so callers must look at the result first.
bool parse_number(const char *v, unsigned long *out, int base)
{
	char *end;
	*out = simple_strtoul(v, &end, base);
	return *v && !*end;
}

// An option given without a value counts as true, so "case_sensitive" means the same as
// "case_sensitive=1". On an unknown word *setval is left unset.
bool simple_getbool(const char *s, bool *setval)
{
	if (!s || !strcmp(s, "1") || !strcmp(s, "yes") || !strcmp(s, "true")) {
		*setval = true;
		return true;
	}
	if (!strcmp(s, "0") || !strcmp(s, "no") || !strcmp(s, "false")) {
		*setval = false;
		return true;
	}
	return false;
}

// The error policy's bits, in the order the options are shown.
constexpr struct {
	// The value accepted after errors= and also the text ntfs_show_options prints.
	const char *name;
	int bit;
} on_errors_arr[] = {
	{"panic", ON_ERRORS_PANIC},
	{"remount-ro", ON_ERRORS_REMOUNT_RO},
	{"continue", ON_ERRORS_CONTINUE},
	{"recover", ON_ERRORS_RECOVER},
};

inline void set_vol_flag(ntfs_volume *vol, unsigned long bit, bool on)
{
	if (on)
		NVolSet(vol, bit);
	else
		NVolClear(vol, bit);
}

// At mount and at remount: nothing of the volume changes unless the whole
// text is acceptable.
bool parse_options(ntfs_volume *vol, char *opt)
{
	// Holds the reference from load_nls until the end. Each way out must either hand it to
	// vol->nls_map or unload it.
	nls_table *nls = nullptr;
	bool ok = true, sloppy = false;
	// The text is parsed into locals first and copied into the volume only after the checks. -1
	// stands for "not given", which lets a remount leave alone what its options don't name.
	int errors = 0, on_errors = -1, mft_zone_multiplier = -1;
	int show_sys_files = -1, case_sensitive = -1, disable_sparse = -1;
	long uid = -1, gid = -1, fmask = -1, dmask = -1;
	auto want_value = [&](const char *p, const char *v) {
		if (v && *v)
			return true;
		__ntfs_error("parse_options", vol->sb, "The %s option requires an argument.", p);
		return false;
	};
	// With base 0 the prefix chooses the base, so 0x10 is 16 and 010 is 8. The masks pass base 8
	// and are octal with or without a leading zero.
	auto get_number = [&](const char *p, const char *v, int base, unsigned long *n) {
		if (!want_value(p, v))
			return false;
		if (parse_number(v, n, base))
			return true;
		__ntfs_error("parse_options", vol->sb, "Invalid %s option argument: %s", p, v);
		return false;
	};
	auto get_bool = [&](const char *p, const char *v, int *out) {
		bool b;
		if (!simple_getbool(v, &b)) {
			__ntfs_error("parse_options", vol->sb, "The %s option requires a boolean argument.", p);
			return false;
		}
		*out = b;
		return true;
	};
	// A later character set replaces an earlier one, whose reference is dropped. If the later one
	// can't be loaded but an earlier one was, parsing goes on with the earlier one and the option
	// is not an error.
	auto use_nls = [&](const char *p, const char *v) {
		if (!want_value(p, v))
			return false;
		nls_table *t = load_nls(v);
		if (t) {
			if (nls)
				unload_nls(nls);
			nls = t;
		} else if (!nls) {
			__ntfs_error("parse_options", vol->sb, "NLS character set %s not found.", v);
			return false;
		} else {
			__ntfs_error("parse_options", vol->sb, "NLS character set %s not found. Using previous one %s.", v, nls->charset);
		}
		return true;
	};
	// strsep cuts the caller's text in place and sets opt to null after the last piece, which ends
	// the loop. A null opt from the start means no options, and empty pieces as in "uid=1,,gid=2"
	// are skipped.
	for (char *p; ok && opt && (p = strsep(&opt, ","));) {
		if (!*p)
			continue;
		// Cuts "name=value" in two. v stays null without a '=', and points at an empty text for
		// "name="; want_value refuses both, but get_bool takes the null as true.
		char *v = strchr(p, '=');
		if (v)
			*v++ = 0;
		unsigned long n;
		if (!strcmp(p, "uid") || !strcmp(p, "gid")) {
			if ((ok = get_number(p, v, 0, &n)))
				(p[0] == 'u' ? uid : gid) = (long)n;
		} else if (!strcmp(p, "umask") || !strcmp(p, "fmask") || !strcmp(p, "dmask")) {
			// The first letter picks the targets: 'f' sets fmask, 'd' sets dmask, and the 'u' of
			// umask passes both tests. So umask=022 gives 022 to both, and a later fmask=0133
			// changes only the file mask.
			if ((ok = get_number(p, v, 8, &n))) {
				if (p[0] != 'd')
					fmask = (long)(n & 07777);
				if (p[0] != 'f')
					dmask = (long)(n & 07777);
			}
		} else if (!strcmp(p, "mft_zone_multiplier")) {
			// Capped before the cast, as a large number could otherwise turn negative as an int
			// and be taken for "not given". The real range, 1 to 4, is checked after parsing.
			if ((ok = get_number(p, v, 0, &n)))
				mft_zone_multiplier = n > 0x7fffffff ? 0x7fffffff : (int)n;
		} else if (!strcmp(p, "sloppy")) {
			// A bare "sloppy" turns it on; with a number, 0 turns it off again. The last one given
			// wins.
			if (!v) {
				sloppy = true;
			} else if ((ok = get_number(p, v, 0, &n))) {
				sloppy = n != 0;
			}
		} else if (!strcmp(p, "show_sys_files")) {
			ok = get_bool(p, v, &show_sys_files);
		} else if (!strcmp(p, "case_sensitive")) {
			ok = get_bool(p, v, &case_sensitive);
		} else if (!strcmp(p, "disable_sparse")) {
			ok = get_bool(p, v, &disable_sparse);
		} else if (!strcmp(p, "errors")) {
			if (!(ok = want_value(p, v)))
				break;
			// 0 serves as "no match", so no entry of the table may have a bit of 0.
			int bit = 0;
			for (const auto &e : on_errors_arr)
				if (!strcmp(v, e.name))
					bit = e.bit;
			if (!bit) {
				ntfs_error(vol->sb, "Invalid %s option argument: %s", p, v);
				ok = false;
			} else {
				// The -1 must become 0 before the first OR, since it has every bit set. Repeated
				// options add up: errors=remount-ro,errors=recover keeps both bits.
				on_errors = (on_errors < 0 ? 0 : on_errors) | bit;
			}
		} else if (!strcmp(p, "posix") || !strcmp(p, "show_inodes")) {
			ntfs_warning(vol->sb, "Ignoring obsolete option %s.", p);
		} else if (!strcmp(p, "nls")) {
			ok = use_nls(p, v);
		} else if (!strcmp(p, "iocharset")) {
			ntfs_warning(vol->sb, "Option iocharset is deprecated. Please use option nls=<charsetname> in the future.");
			ok = use_nls(p, v);
		} else if (!strcmp(p, "utf8")) {
			ntfs_warning(vol->sb, "Option utf8 is no longer supported, using option nls=utf8. Please use option "
					      "nls=utf8 in the future and make sure utf8 is compiled either as a module or "
					      "into the kernel.");
			// b is read only when get_bool succeeded. utf8=0 is accepted and loads nothing.
			int b;
			if ((ok = get_bool(p, v, &b)) && b)
				ok = use_nls(p, "utf8");
		} else {
			// Only counted here and not refused at once, because "sloppy" may still follow later
			// in the text.
			ntfs_error(vol->sb, "Unrecognized mount option %s.", p);
			if (errors < 0x7fffffff)
				errors++;
		}
	}
	if (ok && errors && !sloppy)
		ok = false;
	if (ok && sloppy)
		ntfs_warning(vol->sb, "Sloppy option given. Ignoring unrecognized mount option(s) and continuing.");
	if (ok && on_errors == 0) {
		ntfs_error(vol->sb, "Invalid errors option argument or bug in options parser.");
		ok = false;
	}
	// nls_map is null at the first mount, so this can only refuse a remount. The tables are
	// compared by pointer, and naming the same set again passes.
	if (ok && nls && vol->nls_map && vol->nls_map != nls) {
		ntfs_error(vol->sb, "Cannot change NLS character set on remount.");
		ok = false;
	}
	// The stored multiplier is 0 until the first successful parse, so the test applies to remounts
	// only.
	if (ok && mft_zone_multiplier >= 0 && vol->mft_zone_multiplier &&
	    vol->mft_zone_multiplier != mft_zone_multiplier) {
		ntfs_error(vol->sb, "Cannot change mft_zone_multiplier on remount.");
		ok = false;
	}
	// Up to here the volume has not been changed; a refusal only has to drop the new character
	// set.
	if (!ok) {
		if (nls)
			unload_nls(nls);
		return false;
	}
	// The volume already holds its own reference to this table, so the second one just taken has
	// to go, or the count would grow with each remount.
	if (nls && vol->nls_map) {
		unload_nls(nls);	/* the same set again */
	} else if (nls) {
		vol->nls_map = nls;
	} else if (!vol->nls_map) {
		// Reached when no set was named and none is held, as on a plain first mount. Later code
		// such as ntfs_show_options uses nls_map without a null check, so a mount can't go on
		// without one.
		vol->nls_map = load_nls_default();
		if (!vol->nls_map) {
			ntfs_error(vol->sb, "Failed to load default NLS character set.");
			return false;
		}
	}
	if (mft_zone_multiplier >= 0 && (mft_zone_multiplier < 1 || mft_zone_multiplier > 4)) {
		ntfs_warning(vol->sb, "Invalid mft_zone_multiplier. Using default value, i.e. 1.");
		mft_zone_multiplier = 1;
	}
	// Fixed after the mount (the zones were laid out by it): a remount
	// that names it again stores nothing, as show_options reads it then.
	if (!vol->mft_zone_multiplier)
		vol->mft_zone_multiplier = mft_zone_multiplier >= 0 ? (u8)mft_zone_multiplier : 1;
	// Inode set-up and show_options read these without s_umount.
	u8 errs = on_errors >= 0 ? (u8)on_errors : vol->on_errors;
	// "recover" says nothing about what to do after an error, so it gets "continue" added, as does
	// an empty policy. errors=panic stays as it is, and a remount without errors= keeps the old
	// bits.
	if (!errs || errs == ON_ERRORS_RECOVER)
		errs |= ON_ERRORS_CONTINUE;
	WRITE_ONCE(vol->on_errors, errs);
	if (uid >= 0)
		WRITE_ONCE(vol->uid, (u32)uid);
	if (gid >= 0)
		WRITE_ONCE(vol->gid, (u32)gid);
	if (fmask >= 0)
		WRITE_ONCE(vol->fmask, (u16)fmask);
	if (dmask >= 0)
		WRITE_ONCE(vol->dmask, (u16)dmask);
	if (show_sys_files >= 0)
		set_vol_flag(vol, NV_ShowSystemFiles, show_sys_files);
	if (case_sensitive >= 0)
		set_vol_flag(vol, NV_CaseSensitive, case_sensitive);
	if (disable_sparse == 1) {
		// A volume starts with the flag set, so the other branch below serves a remount that turns
		// sparse support back on. A volume older than 3.0 gets a warning there and stays without
		// it, but the remount itself still succeeds.
		set_vol_flag(vol, NV_SparseEnabled, false);
	} else if (disable_sparse == 0 && !NVolTest(vol, NV_SparseEnabled)) {
		if (vol->major_ver && vol->major_ver < 3)
			ntfs_warning(vol->sb, "Not enabling sparse support due to NTFS volume version %i.%i (need at "
					      "least version 3.0).",
				     vol->major_ver, vol->minor_ver);
		else
			set_vol_flag(vol, NV_SparseEnabled, true);
	}
	return true;
}

// Searches a record already in memory, using a throwaway ntfs_inode to satisfy the search context.
// The result points into rec, so what is needed from it must be taken before rec is read into
// again. Missing and malformed attributes both give null.
ATTR_RECORD *find_attr(ntfs_volume *vol, u8 *rec, ATTR_TYPE type)
{
	ntfs_inode ni{};
	ni.vol = vol;
	ntfs_attr_search_ctx ctx;
	ntfs_attr_init_search_ctx(&ctx, &ni, (MFT_RECORD *)rec);
	if (ntfs_attr_find(type, nullptr, 0, CASE_SENSITIVE, nullptr, 0, &ctx) ||
	    ntfs_attr_record_check(vol, ctx.mrec, ctx.attr))
		return nullptr;
	return ctx.attr;
}

// $MFT's record 0 sits at the boot sector's mft_lcn, read straight from
// the device. Its $DATA maps the rest of the table; on a fragmented $MFT
// the attribute list names further extents in other records, each read
// through the part of $MFT mapped before it.
bool ntfs_read_inode_mount(ntfs_volume *vol, u8 *rec)
{
	super_block *sb = vol->sb;
	auto *m = (MFT_RECORD *)rec;
	ntfs_inode ni{};
	runlist_element *rl = nullptr;
	bool ok = false;
	int err;
	ATTR_RECORD *a;
	ntfs_attr_search_ctx ctx;
	// The only record read by its cluster address alone; shifting mft_lcn turns it into a byte
	// offset on the device.
	if (ntfs_read_volume(vol, (u64)vol->mft_lcn << vol->cluster_size_bits, vol->mft_record_size, rec)) {
		ntfs_error(sb, "Device read failed.");
		goto out;
	}
	// On disk the last two bytes of each 512-byte sector hold a check number in place of the real
	// data. The fixup puts the data back, so it must come before the fields are used.
	if (post_read_mst_fixup((NTFS_RECORD *)rec, vol->mft_record_size) || m->magic != magic_FILE) {
		ntfs_error(sb, "MST fixup failed. $MFT is corrupt.");
		goto out;
	}
	// attrs_offset needs room for at least the first 8 bytes of an attribute, its type and length,
	// or the search would start outside the buffer.
	if (m->attrs_offset + 8u > vol->mft_record_size || m->bytes_allocated != vol->mft_record_size) {
		ntfs_error(sb, "$MFT has a corrupt record header.");
		goto out;
	}
	ni.vol = vol;
	ni.mft_no = FILE_MFT;
	ni.seq_no = m->sequence_number;
	ni.type = AT_DATA;
	ntfs_attr_init_search_ctx(&ctx, &ni, m);
	// -ENOENT is the ordinary case here: a $MFT that fits its own record has no attribute list,
	// and the code goes straight on to $DATA.
	err = ntfs_attr_lookup(AT_ATTRIBUTE_LIST, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, &ctx);
	if (!err)
		err = ntfs_attr_record_check(vol, ctx.mrec, ctx.attr);
	if (err && err != -ENOENT) {
		ntfs_error(sb, "Failed to lookup attribute list attribute. You should run chkdsk.");
		goto out;
	}
	if (!err) {
		if (read_attr_list(&ni, m, ctx.attr, &ntfs_mft_al_msgs))
			goto out;
		// The first $DATA extent must be record 0's own: the rest can only
		// be found through it.
		u8 *al = ni.attr_list, *al_end = al + ni.attr_list_size;
		// The list is sorted by attribute type, so the walk stops at the first type beyond $DATA.
		// An entry must have its 6 bytes of type and length inside the list; a length of 0 would
		// keep p in place forever, and one past the end would lead out of the buffer.
		ATTR_LIST_ENTRY *e = nullptr;
		for (u8 *p = al; p >= al && p < al_end; p += ((ATTR_LIST_ENTRY *)p)->length) {
			auto *cur = (ATTR_LIST_ENTRY *)p;
			if (p + 6 > al_end || !cur->length || p + cur->length > al_end || cur->type > AT_DATA)
				break;
			if (cur->type == AT_DATA) {
				e = cur;
				break;
			}
		}
		// The entry has to be the unnamed stream and start at cluster 0, as the extents after it
		// are reached through the clusters it maps.
		if (!e || e->name_length || e->lowest_vcn) {
			ntfs_error(sb, "Couldn't find first extent of $DATA attribute in attribute list. $MFT is corrupt. Run chkdsk.");
			goto out;
		}
		if (MREF(e->mft_reference) != FILE_MFT) {
			ntfs_error(sb, "BUG: The first $DATA extent of $MFT is not in the base mft record. Please report "
				       "you saw this message to the driver's developers.");
			goto out;
		}
		// A reference carries the sequence number of the record it means; a difference shows that
		// the entry was written for an earlier use of record 0.
		if (MSEQNO(e->mft_reference) != ni.seq_no) {
			ntfs_error(sb, "Couldn't find first extent of $DATA attribute in attribute list. $MFT is corrupt. Run chkdsk.");
			goto out;
		}
	}
	ntfs_attr_reinit_search_ctx(&ctx);
	{
		// Walks the extents by asking for the one that holds next_vcn, until the lookup says
		// -ENOENT. With extents 0-99 and 100-149, next_vcn goes 0, 100, 150, and the walk ends
		// with highest_vcn 149. The first extent's allocated size must then have given last_vcn
		// 150.
		VCN next_vcn = 0, last_vcn = 0, highest_vcn = 0;
		a = nullptr;
		while (!(err = ntfs_attr_lookup(AT_DATA, nullptr, 0, CASE_SENSITIVE, next_vcn, nullptr, 0, &ctx))) {
			a = ctx.attr;
			if (!a->non_resident) {
				ntfs_error(sb, "$MFT must be non-resident but a resident extent was found. $MFT is corrupt. Run chkdsk.");
				goto out;
			}
			if (ntfs_attr_record_check(vol, ctx.mrec, a)) {
				err = -EIO;
				break;
			}
			// Records are read and written at the place the runlist gives, with no step to
			// decompress or decrypt and no cluster to read for a hole.
			if (a->flags & (ATTR_COMPRESSION_MASK | ATTR_IS_ENCRYPTED | ATTR_IS_SPARSE)) {
				ntfs_error(sb, "$MFT must be uncompressed, non-sparse, and unencrypted but a "
					       "compressed/sparse/encrypted extent was found. $MFT is corrupt. Run chkdsk.");
				goto out;
			}
			// Merges this extent's runs into those gathered so far and returns the joined list,
			// which takes the place of rl. An error pointer must not be stored in rl, as the
			// cleanup would act on it.
			runlist_element *nrl = ntfs_mapping_pairs_decompress(vol, a, rl);
			if (IS_ERR(nrl)) {
				ntfs_error(sb, "ntfs_mapping_pairs_decompress() failed with error code %ld.  $MFT is corrupt.",
					   -PTR_ERR(nrl));
				goto out;
			}
			rl = nrl;
			// Extent records are read through what is mapped so far.
			down_write(&vol->mft_rl_lock);
			vol->mft_rl = rl;
			up_write(&vol->mft_rl_lock);
			// True only for the first extent, as next_vcn is above 0 once the loop goes round. The
			// sizes are taken here because only the extent with lowest_vcn 0 carries them for the
			// whole attribute.
			if (!next_vcn) {
				if (a->data.non_resident.lowest_vcn) {
					ntfs_error(sb, "First extent of $DATA attribute has non zero lowest_vcn. $MFT is corrupt. "
						       "You should run chkdsk.");
					goto out;
				}
				// Despite the name this is the number of clusters, one more than the last valid
				// VCN.
				last_vcn = a->data.non_resident.allocated_size >> vol->cluster_size_bits;
				// Released when the block is left, also by the goto below.
				rwsem_write_guard held(&vol->mft_rl_lock);
				// Mind the names: mft_data_size is the initialised size, while mft_size is the
				// attribute's data size.
				vol->mft_data_size = a->data.non_resident.initialized_size;
				vol->mft_size = a->data.non_resident.data_size;
				vol->mft_allocated_size = a->data.non_resident.allocated_size;
				// Keeps record numbers within 32 bits.
				if ((vol->mft_size >> vol->mft_record_size_bits) >= (1LL << 32)) {
					ntfs_error(sb, "$MFT is too big! Aborting.");
					goto out;
				}
			}
			highest_vcn = a->data.non_resident.highest_vcn;
			next_vcn = highest_vcn + 1;
			// A highest_vcn of -1 would make next_vcn 0 and fetch the same extent again without
			// end; a negative value can't be looked up either.
			if (next_vcn <= 0)
				break;
			if (next_vcn < a->data.non_resident.lowest_vcn) {
				ntfs_error(sb, "$MFT has corrupt attribute list attribute. Run chkdsk.");
				goto out;
			}
		}
		if (err && err != -ENOENT) {
			ntfs_error(sb, "Failed to lookup $MFT/$DATA attribute extent. $MFT is corrupt. Run chkdsk.");
			goto out;
		}
		if (!a) {
			ntfs_error(sb, "$MFT/$DATA attribute not found. $MFT is corrupt. Run chkdsk.");
			goto out;
		}
		// Catches a list with its last extents missing. A highest_vcn of 0 is let through here,
		// but the mapping test further down still looks up the last allocated cluster.
		if (highest_vcn && highest_vcn != last_vcn - 1) {
			ntfs_error(sb, "Failed to load the complete runlist for $MFT/$DATA. Driver bug or corrupt $MFT. "
				       "Run chkdsk.");
			goto out;
		}
	}
	vol->mft_extents = NInoTest(&ni, NI_AttrList);
	bool bad;
	{
		rwsem_read_guard held(&vol->mft_rl_lock);
		// Requires the system records to be initialised, the sizes to be in order (initialised,
		// data, allocated), and the last allocated cluster to map to a real one. With 4096-byte
		// clusters and 65536 bytes allocated, that last cluster is VCN 15. A negative answer from
		// the runlist means that no cluster is there.
		bad = vol->mft_data_size < (s64)(FILE_first_user * vol->mft_record_size) ||
		      vol->mft_data_size > vol->mft_size || vol->mft_size > vol->mft_allocated_size ||
		      ntfs_rl_vcn_to_lcn(rl, (vol->mft_allocated_size - 1) >> vol->cluster_size_bits) < 0;
	}
	if (bad) {
		ntfs_error(sb, "$MFT is too small or is not mapped whole.");
		goto out;
	}
	// $MFT/$BITMAP, where new records are found; it may lie in an extent
	// record too.
	ntfs_attr_reinit_search_ctx(&ctx);
	// This lookup can follow the attribute list into other records because $MFT's runlist is
	// complete by now. a is set in the middle of the condition, after the record check, and the
	// tests to its right rely on that order.
	if (ntfs_attr_lookup(AT_BITMAP, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, &ctx) ||
	    ntfs_attr_record_check(vol, ctx.mrec, ctx.attr) || !(a = ctx.attr)->non_resident ||
	    a->data.non_resident.lowest_vcn || a->data.non_resident.initialized_size > a->data.non_resident.data_size ||
	    a->data.non_resident.data_size > a->data.non_resident.allocated_size) {
		ntfs_error(sb, "Failed to load $MFT/$BITMAP attribute.");
		goto out;
	}
	{
		runlist_element *brl = ntfs_mapping_pairs_decompress(vol, a, nullptr);
		if (IS_ERR(brl) || !brl) {
			ntfs_error(sb, "Failed to load $MFT/$BITMAP attribute.");
			goto out;
		}
		// mftbmp.size is the number of initialised bytes, the limit for mapping bitmap pages; the
		// data and allocated sizes are kept apart.
		rwsem_write_guard held(&vol->mftbmp_lock);
		vol->mftbmp.rl = brl;
		vol->mftbmp.size = a->data.non_resident.initialized_size;
		vol->mftbmp_data_size = a->data.non_resident.data_size;
		vol->mftbmp_allocated_size = a->data.non_resident.allocated_size;
	}
	ok = true;
out:
	if (!ok) {
		ntfs_error(sb, "Failed. Marking inode as bad.");
		// The volume frees whatever runlist it holds.
		if (ntfs_mft_rl_unshared(vol) != rl)
			ntfs_free(rl);
	}
	if (ni.attr_list)
		ntfs_free(ni.attr_list);
	kfree(ni.ext_rec);
	return ok;
}

// A whole unnamed $DATA value of a system file, into a vmalloc buffer.
u8 *load_system_data(ntfs_volume *vol, unsigned long mft_no, u8 *rec, s64 *size, s64 limit)
{
	if (ntfs_read_mft_record(vol, mft_no, rec))
		return nullptr;
	ATTR_RECORD *a = find_attr(vol, rec, AT_DATA);
	if (!a)
		return nullptr;
	// A resident value lies inside the record itself; otherwise the record only holds the runs.
	s64 len = a->non_resident ? a->data.non_resident.data_size : a->data.resident.value_length;
	if (len <= 0 || len > limit)
		return nullptr;
	u8 *buf = (u8 *)vmalloc(len);
	if (!buf)
		return nullptr;
	if (!a->non_resident) {
		memcpy(buf, (u8 *)a + a->data.resident.value_offset, len);
	} else {
		runlist_element *rl = ntfs_mapping_pairs_decompress(vol, a, nullptr);
		s64 init = a->data.non_resident.initialized_size;
		// Only initialised bytes are read, and the rest of the value counts as zeros. With a data
		// size of 2560 and 2048 initialised, 2048 bytes are read and 512 cleared.
		int err = IS_ERR(rl) ? -EIO : ntfs_read_runs(vol, rl, 0, init < len ? init : len, buf);
		if (init < len)
			memset(buf + init, 0, len - init);
		// An error pointer from the decompression is no allocation and must not reach ntfs_free.
		if (!IS_ERR(rl))
			ntfs_free(rl);
		if (err) {
			vfree(buf);
			return nullptr;
		}
	}
	*size = len;
	return buf;
}

// $AttrDef: the limits of each attribute type.
bool load_and_init_attrdef(ntfs_volume *vol, u8 *rec)
{
	s64 size;
	u8 *ad = load_system_data(vol, FILE_AttrDef, rec, &size, 256 * 1024);
	if (!ad) {
		ntfs_error(vol->sb, "Failed to initialize attribute definition table.");
		return false;
	}
	// The volume now owns the buffer, and free_volume releases it.
	vol->attrdef = (ATTR_DEF *)ad;
	vol->attrdef_size = size;
	return true;
}

// Reads the system files one after another into the same rec, so pointers into it last only until
// the next read. On failure, whatever was already stored in the volume stays there for
// free_volume. It must run after ntfs_read_inode_mount, since records are found through $MFT's
// runlist.
bool load_system_files(ntfs_volume *vol, u8 *rec)
{
	super_block *sb = vol->sb;
	if (ntfs_read_mft_record(vol, FILE_Volume, rec)) {
		ntfs_error(sb, "Failed to load $Volume.");
		return false;
	}
	ATTR_RECORD *a = find_attr(vol, rec, AT_VOLUME_INFORMATION);
	if (!a || a->non_resident || a->flags || a->data.resident.value_length < sizeof(VOLUME_INFORMATION)) {
		ntfs_error(sb, "Failed to load $Volume.");
		return false;
	}
	auto *vi = (VOLUME_INFORMATION *)((u8 *)a + a->data.resident.value_offset);
	// Copied out at once because rec is reused below. The version also decides later whether
	// quotas and the change journal are looked at, and ntfs_check_volume judges the flags.
	vol->major_ver = vi->major_ver;
	vol->minor_ver = vi->minor_ver;
	vol->vol_flags = vi->flags;
	printk(KERN_INFO "NTFS volume version %i.%i.\n", vol->major_ver, vol->minor_ver);
	if (vol->major_ver < 1 || vol->major_ver > 3) {
		ntfs_error(sb, "Unsupported NTFS version %i.%i.", vol->major_ver, vol->minor_ver);
		return false;
	}
	// Sparse support is on by default and the version is known only now, so parse_options could
	// not settle this.
	if (vol->major_ver < 3 && NVolTest(vol, NV_SparseEnabled)) {
		ntfs_warning(sb, "Disabling sparse support due to NTFS volume version %i.%i (need at least version 3.0).",
			     vol->major_ver, vol->minor_ver);
		NVolClear(vol, NV_SparseEnabled);
	}
	s64 size;
	// The limit is one 2-byte entry for each of 65536 UTF-16 units. A shorter table is accepted,
	// but an odd byte count can't be a table and leads to the default.
	u8 *uc = load_system_data(vol, FILE_UpCase, rec, &size, 65536 * 2);
	if (uc && !(size & 1)) {
		vol->upcase = (ntfschar *)uc;
		vol->upcase_len = size >> 1;
	} else {
		if (uc)
			vfree(uc);
		mutex_lock(&ntfs_lock);
		// The first volume that needs the default builds it, and later ones share it. The user
		// count is raised under the same lock, so another volume's unmount can't free the table in
		// between.
		if (!default_upcase)
			default_upcase = generate_default_upcase();
		if (default_upcase) {
			ntfs_nr_upcase_users++;
			vol->upcase = default_upcase;
			vol->upcase_len = 65536;
		}
		mutex_unlock(&ntfs_lock);
		// Still null from the volume's zeroed allocation if the default could not be built. The
		// volume can't be used without a table, whereas a failed $UpCase alone does not stop the
		// mount.
		if (!vol->upcase) {
			ntfs_error(sb, "Failed to initialize upcase table.");
			return false;
		}
		ntfs_error(sb, "Failed to load $UpCase from the volume. Using default.");
	}
	if (!load_and_init_attrdef(vol, rec))
		return false;
	// $Bitmap: its runlist for the allocator, and the free clusters.
	if (ntfs_read_mft_record(vol, FILE_Bitmap, rec)) {
		ntfs_error(sb, "Failed to load $Bitmap.");
		return false;
	}
	a = find_attr(vol, rec, AT_DATA);
	// One bit per cluster must be initialised, rounded up to whole bytes: 1000 clusters need 125
	// bytes, 1001 need 126.
	if (!a || !a->non_resident || a->data.non_resident.lowest_vcn ||
	    a->data.non_resident.initialized_size < (vol->nr_clusters + 7) / 8 ||
	    a->data.non_resident.initialized_size > a->data.non_resident.allocated_size) {
		ntfs_error(sb, "Failed to load $Bitmap.");
		return false;
	}
	runlist_element *rl = ntfs_mapping_pairs_decompress(vol, a, nullptr);
	if (IS_ERR(rl) || !rl) {
		ntfs_error(sb, "Failed to load $Bitmap.");
		return false;
	}
	// Held to the end of the function, through the whole count. If a page fails, the runlist stays
	// in the volume and is freed with it.
	rwsem_write_guard held(&vol->lcnbmp_lock);
	vol->lcnbmp.rl = rl;
	vol->lcnbmp.size = a->data.non_resident.initialized_size;
	// Starts with each cluster free and takes one off for each set bit.
	vol->free_clusters = vol->nr_clusters;
	// A 4096-byte page holds 32768 bits, hence the shift by 15. For 100000 clusters the pages are
	// 0 to 3, and the last one counts only 100000 - 98304 = 1696 bits, leaving out padding bits
	// after the final cluster.
	for (unsigned long i = 0; (s64)i << 15 < vol->nr_clusters; i++) {
		u8 *p = ntfs_map_bitmap_page(vol, &vol->lcnbmp, i);
		if (IS_ERR(p)) {
			ntfs_error(sb, "Failed to load $Bitmap.");
			return false;
		}
		s64 bits = vol->nr_clusters - ((s64)i << 15) < 32768 ? vol->nr_clusters - ((s64)i << 15) : 32768;
		for (s64 c = 0; c < bits; c++)
			vol->free_clusters -= (p[c >> 3] >> (c & 7)) & 1;
		(void)ntfs_unmap_bitmap_page(vol, &vol->lcnbmp, i, p, false);
	}
	return true;
}

// Windows leaves its memory in hiberfil.sys when it hibernates: a file
// shorter than a page, or one whose first page is not all zeros, means the
// volume is still in use. 1 hibernated, 0 not, negative when unknown.
int windows_hibernated(ntfs_volume *vol, ntfs_inode *root)
{
	// Not zero-terminated, so its length of 12 is passed along with it.
	static constexpr ntfschar hiberfil[] = {'h', 'i', 'b', 'e', 'r', 'f', 'i', 'l', '.', 's', 'y', 's'};
	MFT_REF mref;
	int r = ntfs_lookup_inode_by_name(root, hiberfil, 12, &mref);
	// 0 means that no such file exists, which is the answer "not hibernated" as well, so it can be
	// returned as it stands.
	if (r <= 0) {
		if (r < 0)
			ntfs_error(vol->sb, "Failed to find inode number for hiberfil.sys.");
		return r;
	}
	struct inode *vi = ntfs_iget(vol->sb, MREF(mref));
	if (IS_ERR(vi)) {
		ntfs_error(vol->sb, "Failed to load hiberfil.sys.");
		return PTR_ERR(vi);
	}
	ntfs_inode *ni = NTFS_I(vi);
	// A file shorter than 4096 bytes skips the block below and keeps this 1.
	int ret = 1;
	if (i_size_read(vi) >= 4096) {
		u8 *page = (u8 *)kmalloc(4096, GFP_NOFS);
		// The block ends, and with it the lock, before iput, which may free the inode that
		// contains the lock.
		rwsem_read_guard held(&ni->runlist.lock);
		// Chooses by where the data is: in the record, initialised for less than a page, or fully
		// on disk. In the second case the page is cleared first, so the uninitialised rest counts
		// as zeros. The comma expressions pass on the error of the read, or 0.
		int err = !page ? -ENOMEM
			  : ni->resident ? (memcpy(page, ni->resident, 4096), 0)
			  : ni->initialized_size < 4096 ? (memset(page, 0, 4096),
						       ntfs_read_runs(vol, ni->runlist.rl, 0, ni->initialized_size, page))
			  : ntfs_read_runs(vol, ni->runlist.rl, 0, 4096, page);
		if (err) {
			ntfs_error(vol->sb, "Failed to read from hiberfil.sys.");
			ret = err;
		} else {
			ret = 0;
			// Stops at the first byte that isn't zero, with ret at 1.
			for (int k = 0; k < 4096 && !ret; k++)
				ret = page[k] != 0;
		}
		kfree(page);
	}
	iput(vi);
	return ret;
}

// One of the mount's checks found the volume unfit for writing. A
// read-write mount goes on read-only, or fails when the error policy
// allows neither that nor going on; a read-only one only warns. False:
// the mount fails.
bool refuse_write(ntfs_volume *vol, const char *why, const char *advice, bool errors)
{
	super_block *sb = vol->sb;
	bool ok = true;
	if (!(sb->s_flags & MS_RDONLY)) {
		// parse_options adds "continue" to an empty policy and to "recover" alone, so this branch
		// needs errors=panic without either of the two other actions.
		if (!(vol->on_errors & (ON_ERRORS_REMOUNT_RO | ON_ERRORS_CONTINUE))) {
			ntfs_error(sb, "%s and neither on_errors=continue nor on_errors=remount-ro was specified%s", why,
				   advice);
			ok = false;
		} else {
			// The checks that follow look at this flag: after one refusal the later ones only
			// warn, and the steps that write to the volume are skipped.
			sb->s_flags |= MS_RDONLY;
			ntfs_error(sb, "%s.  Mounting read-only%s", why, advice);
		}
	} else {
		ntfs_warning(sb, "%s.  Will not be able to remount read-write%s", why, advice);
	}
	// The error mark outlives the mount's checks: ntfs_remount refuses to make such a volume
	// writable. Callers pass false where the volume's own flags already tell of the trouble.
	if (errors)
		NVolSetErrors(vol);
	return ok;
}

// The records $MFTMirr mirrors must equal $MFT's (as far as each is in
// use), and $MFTMirr must be the one run the boot sector names. 0 when
// they do, -EIO when they differ, another error when a read failed.
int check_mft_mirror(ntfs_volume *vol)
{
	super_block *sb = vol->sb;
	u32 rs = vol->mft_record_size;
	// If either allocation fails, err skips both the loop and the location check; kfree takes the
	// null pointer.
	u8 *m = (u8 *)kmalloc(rs, GFP_NOFS), *mm = (u8 *)kmalloc(rs, GFP_NOFS);
	int err = m && mm ? 0 : -ENOMEM;
	for (int i = 0; !err && i < vol->mftmirr_size; i++) {
		// The $MFT side goes through the runlist, the mirror side straight to the boot sector's
		// address, so a wrong mirror address shows up as a difference too.
		if (ntfs_read_runs(vol, ntfs_mft_rl_unshared(vol), (u64)i * rs, rs, m)) {
			ntfs_error(sb, "Failed to read $MFT.");
			err = -EIO;
			break;
		}
		if (ntfs_read_volume(vol, ((u64)vol->mftmirr_lcn << vol->cluster_size_bits) + (u64)i * rs, rs, mm)) {
			ntfs_error(sb, "Failed to read $MFTMirr.");
			err = -EIO;
			break;
		}
		auto *mr = (MFT_RECORD *)m, *mmr = (MFT_RECORD *)mm;
		(void)post_read_mst_fixup((NTFS_RECORD *)m, rs);
		(void)post_read_mst_fixup((NTFS_RECORD *)mm, rs);
		// The results of the fixups are ignored, and a torn record is told by its magic instead.
		// It counts as an error here only if the record is in use.
		if ((mr->flags & MFT_RECORD_IN_USE) && mr->magic == magic_BAAD) {
			ntfs_error(sb, "Incomplete multi sector transfer detected in mft record %i.", i);
			err = -EIO;
			break;
		}
		if ((mmr->flags & MFT_RECORD_IN_USE) && mmr->magic == magic_BAAD) {
			ntfs_error(sb, "Incomplete multi sector transfer detected in mft mirror record %i.", i);
			err = -EIO;
			break;
		}
		// Compares no more than the part in use, since leftover bytes after it may differ. With
		// 1024-byte records and 416 in use, 416 bytes are compared. If $MFT's length is out of
		// range the mirror's is taken, and if that is bad too, the whole record.
		u32 bytes = mr->bytes_in_use;
		if (bytes < 42 || bytes > rs || mr->magic == magic_BAAD) {
			bytes = mmr->bytes_in_use;
			if (bytes < 42 || bytes > rs || mmr->magic == magic_BAAD)
				bytes = rs;
		}
		if (memcmp(m, mm, bytes)) {
			ntfs_error(sb, "$MFT and $MFTMirr (record %i) do not match.  Run ntfsfix or chkdsk.", i);
			err = -EIO;
		}
	}
	if (!err) {
		// Record 1 is $MFTMirr's own: its data is that one run.
		err = ntfs_read_mft_record(vol, FILE_MFTMirr, m);
		ATTR_RECORD *a = err ? nullptr : find_attr(vol, m, AT_DATA);
		runlist_element *rl = a && a->non_resident ? ntfs_mapping_pairs_decompress(vol, a, nullptr) : nullptr;
		// Rounded up to whole clusters: 4 records of 1024 bytes take 1 cluster of 4096 bytes, or 8
		// clusters of 512.
		s64 clusters = ((s64)vol->mftmirr_size * rs + vol->cluster_size - 1) >> vol->cluster_size_bits;
		// The second element must already be the end marker, so a mirror split into several runs
		// fails even if its first run is in the right place. A null list covers a failed read, a
		// missing attribute and a resident one.
		if (IS_ERR_OR_NULL(rl) || rl[0].lcn != vol->mftmirr_lcn || rl[0].length != clusters ||
		    rl[1].lcn != LCN_ENOENT) {
			ntfs_error(sb, "$MFTMirr location mismatch.  Run chkdsk.");
			err = -EIO;
		}
		if (!IS_ERR_OR_NULL(rl))
			ntfs_free(rl);
	}
	kfree(m);
	kfree(mm);
	return err;
}

// What the volume's flags say about writing it: 0 fit, else the check's
// index in the table below (also the remount's refusal).
int volume_flags_check(u16 f)
{
	if (f & VOLUME_IS_DIRTY)
		return 1;
	if (f & VOLUME_MODIFIED_BY_CHKDSK)
		return 2;
	if (f & VOLUME_MUST_MOUNT_RO_MASK)
		return 3;
	return 0;
}

// The mount's checks, on a read-only mount too (a volume found unfit is
// then never made writable); a read-write mount that passes them marks
// the volume dirty until a clean unmount and empties its journal. False:
// the mount fails.
bool ntfs_check_volume(ntfs_volume *vol, ntfs_inode *root)
{
	super_block *sb = vol->sb;
	u16 f = vol->vol_flags;
	int mirror = check_mft_mirror(vol);
	if (mirror &&
	    !refuse_write(vol, mirror == -EIO ? "$MFTMirr does not match $MFT" : "Failed to load $MFTMirr",
			  ".  Run ntfsfix and/or chkdsk.", true))
		return false;
	switch (volume_flags_check(f)) {
	case 1:
		if (!refuse_write(vol, "Volume is dirty", ".  Run chkdsk and mount in Windows.", false))
			return false;
		break;
	case 2:
		if (!refuse_write(vol, "Volume has been modified by chkdsk", ".  Mount in Windows.", false))
			return false;
		break;
	case 3:
		ntfs_warning(sb, "Unsupported volume flags 0x%x encountered.", f & VOLUME_MUST_MOUNT_RO_MASK);
		if (!refuse_write(vol, "Volume has unsupported flags set", ".  Run chkdsk and mount in Windows.", false))
			return false;
		break;
	}
	// ntfs_check_logfile hands back a restart page that is freed here, also on the early return.
	RESTART_PAGE_HEADER *rp = nullptr;
	if (!ntfs_check_logfile(vol, &rp)) {
		if (!refuse_write(vol, "Failed to load $LogFile", ".  Mount in Windows.", true))
			return false;
	} else {
		bool clean = ntfs_is_logfile_clean(vol, rp);
		if (!clean && !refuse_write(vol, "$LogFile is not clean", ".  Mount in Windows.", true)) {
			kfree(rp);
			return false;
		}
	}
	kfree(rp);
	int h = windows_hibernated(vol, root);
	if (h < 0 && !refuse_write(vol, "Failed to determine if Windows is hibernated", ".  Run chkdsk.", true))
		return false;
	if (h > 0 && !refuse_write(vol, "Windows is hibernated", ".  Run chkdsk.", true))
		return false;
	// Read each chain from left to right: only a writable mount attempts the write, and only a
	// failed write reaches refuse_write. ntfs_write_volume_flags returns nonzero on failure, while
	// the functions below return false.
	if (!(sb->s_flags & MS_RDONLY) && ntfs_write_volume_flags(vol, f | VOLUME_IS_DIRTY) &&
	    !refuse_write(vol, "Failed to set dirty bit in volume information flags", ".  Run chkdsk.", false))
		return false;
	if (!(sb->s_flags & MS_RDONLY) && !ntfs_empty_logfile(vol) &&
	    !refuse_write(vol, "Failed to empty $LogFile", ".  Mount in Windows.", true))
		return false;
	// The quota and change journal files belong to version 3.0 and up.
	if (vol->major_ver < 3)
		return true;
	// Loaded on a read-only mount too, because a later remount to read-write has to mark the
	// quotas and stamp the journal.
	if (!load_and_init_quota(vol) && !refuse_write(vol, "Failed to load $Quota", ".  Run chkdsk.", true))
		return false;
	if (!(sb->s_flags & MS_RDONLY) && !ntfs_mark_quotas_out_of_date(vol) &&
	    !refuse_write(vol, "Failed to mark quotas out of date", ".  Run chkdsk.", true))
		return false;
	if (!ntfs_load_usnjrnl(vol) && !refuse_write(vol, "Failed to load $UsnJrnl", ".  Run chkdsk.", true))
		return false;
	if (!(sb->s_flags & MS_RDONLY) && !ntfs_stamp_usnjrnl(vol) &&
	    !refuse_write(vol, "Failed to stamp transaction log ($UsnJrnl)", ".  Run chkdsk.", true))
		return false;
	return true;
}

// $MFT's records from here on are read and written through the page
// cache of an inode of its own, never hashed: its runlist and sizes are
// the volume's.
bool setup_mft_inode(ntfs_volume *vol)
{
	super_block *sb = vol->sb;
	struct inode *vi = new_inode(sb);
	if (!vi)
		return false;
	ntfs_inode *ni = NTFS_I(vi);
	// Must come before the assignments below, which fill in what the general set-up can't know.
	__ntfs_init_inode(sb, ni);
	vi->i_ino = FILE_MFT;
	vi->i_mode = S_IFREG;
	vi->i_nlink = 1;
	vi->i_blkbits = sb->s_blocksize_bits;
	vi->i_size = ntfs_mft_size_snapshot(vol);
	vi->i_mapping->a_ops = &ntfs_mst_aops;
	ni->mft_no = FILE_MFT;
	ni->type = AT_DATA;
	// An attribute's inode: writing it back touches no record.
	NInoSet(ni, NI_Attr);
	NInoSet(ni, NI_NonResident);
	// Makes the page cache's I/O apply the multi-sector fixups in units of index_block_size, which
	// here holds the size of an MFT record.
	NInoSet(ni, NI_MstProtected);
	ni->index_block_size = vol->mft_record_size;
	// The volume keeps the only reference; free_volume writes the pages back and drops it.
	vol->mft_ino = vi;
	return true;
}

// Works on a volume at whatever stage its set-up stopped, as members not reached are still null or
// false. $MFT's inode must go first: writing its pages back needs the runlist and other members
// freed further down.
void free_volume(ntfs_volume *vol)
{
	if (vol->mft_ino) {
		struct inode *vi = vol->mft_ino;
		if (filemap_write_and_wait(vi->i_mapping))
			ntfs_error(vol->sb, "Failed to write $MFT's records back.  Run chkdsk.");
		vol->mft_ino = nullptr;
		iput(vi);
	}
	// Set only if this volume was counted, so a mount that failed earlier doesn't lower a count it
	// never raised.
	if (vol->compression_user) {
		mutex_lock(&ntfs_lock);
		if (!--ntfs_nr_compression_users)
			free_compression_buffers();
		mutex_unlock(&ntfs_lock);
	}
	if (vol->upcase) {
		// Tells the shared table from the volume's own. A user of the default holds a count, so
		// the pointer can't change under this test. The two kinds come from different allocators
		// and need different calls to free them.
		if (vol->upcase == default_upcase) {
			mutex_lock(&ntfs_lock);
			if (!--ntfs_nr_upcase_users) {
				ntfs_free(default_upcase);
				default_upcase = nullptr;
			}
			mutex_unlock(&ntfs_lock);
		} else {
			vfree(vol->upcase);
		}
	}
	ntfs_free(ntfs_mft_rl_unshared(vol));
	ntfs_free(ntfs_mftbmp_unshared(vol).rl);
	ntfs_free(ntfs_lcnbmp_unshared(vol).rl);
	if (vol->attrdef)
		vfree(vol->attrdef);
	if (vol->nls_map)
		unload_nls(vol->nls_map);
	kfree(vol);
}

// The boot sector: the primary one, or with errors=recover a backup from
// the device's last block or its middle, which then also repairs the
// primary on a read-write mount.
buffer_head *read_ntfs_boot_sector(super_block *sb, int silent)
{
	ntfs_volume *vol = NTFS_SB(sb);
	buffer_head *bh_primary = __bread(sb->s_bdev, 0, sb->s_blocksize);
	if (bh_primary && is_boot_sector_ntfs(sb, (NTFS_BOOT_SECTOR *)bh_primary->b_data, silent))
		return bh_primary;
	if (!silent) {
		if (bh_primary)
			ntfs_error(sb, "Primary boot sector is invalid.");
		else
			ntfs_error(sb, "Unable to read %s boot sector.", "primary");
	}
	if (!(vol->on_errors & ON_ERRORS_RECOVER)) {
		brelse(bh_primary);
		if (!silent)
			ntfs_error(sb, "Mount option errors=recover not used. Aborting without trying to recover.");
		return nullptr;
	}
	// Counted in blocks of the current size. A 1 GiB device with 512-byte blocks has 2097152 of
	// them, so the backups are looked for at 2097151 and then at 1048576.
	sector_t nr_blocks = (sector_t)(i_size_read(sb->s_bdev->bd_inode) >> sb->s_blocksize_bits);
	buffer_head *bh_backup = nullptr;
	const sector_t where[] = {nr_blocks - 1, nr_blocks >> 1};
	for (unsigned i = 0; i < 2 && !bh_backup; i++) {
		bh_backup = __bread(sb->s_bdev, where[i], sb->s_blocksize);
		if (!bh_backup) {
			if (!silent)
				ntfs_error(sb, "Unable to read %s boot sector.", "backup");
		} else if (!is_boot_sector_ntfs(sb, (NTFS_BOOT_SECTOR *)bh_backup->b_data, silent)) {
			// The null lets the loop try the next place and keeps the released buffer from being
			// used afterwards.
			brelse(bh_backup);
			bh_backup = nullptr;
		}
	}
	if (!bh_backup) {
		if (!silent)
			ntfs_error(sb, "Could not find a valid backup boot sector.");
		brelse(bh_primary);
		return nullptr;
	}
	// Without a readable primary there is no buffer to repair, and the backup is simply used.
	if (bh_primary) {
		if (!(sb->s_flags & MS_RDONLY)) {
			ntfs_warning(sb, "Hot-fix: Recovering invalid primary boot sector from backup copy.");
			// Replaces just the boot sector; if the block is larger, the rest of it keeps its
			// contents.
			memcpy(bh_primary->b_data, bh_backup->b_data, NTFS_BLOCK_SIZE);
			mark_buffer_dirty(bh_primary);
			(void)sync_dirty_buffer(bh_primary);
			// A failed write leaves the buffer not up to date. After a successful one the primary
			// holds the backup's contents and can be returned in its place.
			if (buffer_uptodate(bh_primary)) {
				brelse(bh_backup);
				return bh_primary;
			}
			ntfs_error(sb, "Hot-fix: Device write error while recovering primary boot sector.");
		} else {
			ntfs_warning(sb, "Hot-fix: Recovery of primary boot sector failed: Read-only mount.");
		}
		brelse(bh_primary);
	}
	ntfs_warning(sb, "Using backup boot sector.");
	return bh_backup;
}

int ntfs_fill_super(super_block *sb, void *opt, int silent)
{
	// Zeroed memory is relied on throughout: parse_options takes a multiplier of 0 and a null
	// nls_map as signs of a first mount, and free_volume skips members that were never set.
	auto *vol = (ntfs_volume *)kzalloc(sizeof(ntfs_volume), GFP_NOFS);
	if (!vol) {
		if (!silent)
			ntfs_error(sb, "Allocation of NTFS volume structure failed. Aborting mount...");
		return -ENOMEM;
	}
	vol->sb = sb;
	// The defaults give access to the owner alone: 0777 without 0177 is 0600 for files, and
	// without 0077 is 0700 for directories.
	vol->fmask = 0177;
	vol->dmask = 0077;
	init_rwsem(&vol->lcnbmp_lock);
	init_rwsem(&vol->mftbmp_lock);
	init_rwsem(&vol->mft_rl_lock);
	vol->flags = 1UL << NV_SparseEnabled;
	// Set this early because read_ntfs_boot_sector gets the volume from the superblock.
	sb->s_fs_info = vol;
	u8 *rec = nullptr;
	buffer_head *bh = nullptr;
	if (!parse_options(vol, (char *)opt))
		goto fail;
	if (bdev_logical_block_size(sb->s_bdev) > PAGE_SIZE) {
		if (!silent)
			ntfs_error(sb, "Device has unsupported sector size (%i).  The maximum supported sector size on this "
				       "architecture is %lu bytes.",
				   (int)bdev_logical_block_size(sb->s_bdev), PAGE_SIZE);
		goto fail;
	}
	// The block size must be set before the first __bread, which reads in blocks of that size.
	if (!sb_min_blocksize(sb, NTFS_BLOCK_SIZE)) {
		if (!silent)
			ntfs_error(sb, "Unable to set device block size.");
		goto fail;
	}
	if (!i_size_read(sb->s_bdev->bd_inode)) {
		if (!silent)
			ntfs_error(sb, "Unable to determine device size.");
		goto fail;
	}
	bh = read_ntfs_boot_sector(sb, silent);
	if (!bh) {
		if (!silent)
			ntfs_error(sb, "Not an NTFS volume.");
		goto fail;
	}
	if (!parse_ntfs_boot_sector(vol, (NTFS_BOOT_SECTOR *)bh->b_data)) {
		if (!silent)
			ntfs_error(sb, "Unsupported NTFS filesystem.");
		goto fail;
	}
	// Let go before the block size may change below, as a buffer belongs to the old size. The null
	// keeps the failure path from releasing it a second time.
	brelse(bh);
	bh = nullptr;
	if (vol->sector_size > sb->s_blocksize && !sb_set_blocksize(sb, vol->sector_size)) {
		if (!silent)
			ntfs_error(sb, "Unable to set device block size to sector size (%i).", vol->sector_size);
		goto fail;
	}
	// Comes after the boot sector and the options, since the zones depend on the volume's geometry
	// and on mft_zone_multiplier.
	ntfs_setup_allocator(vol);
	sb->s_magic = NTFS_SB_MAGIC;
	sb->s_maxbytes = 0x7fffffffffffffffLL;
	// In nanoseconds: NTFS keeps its times in units of 100 ns.
	sb->s_time_gran = 100;
	rec = (u8 *)kmalloc(vol->mft_record_size, GFP_NOFS);
	if (!rec)
		ntfs_error(sb, "Failed to allocate buffer for $MFT record 0.");
	// The order is fixed: the inode takes its size from what ntfs_read_inode_mount stored in the
	// volume.
	if (!rec || !ntfs_read_inode_mount(vol, rec) || !setup_mft_inode(vol)) {
		if (!silent)
			ntfs_error(sb, "Failed to load essential metadata.");
		goto fail;
	}
	// NTFS compresses only with clusters of up to 4 KiB, so other volumes need no buffers.
	if (vol->cluster_size <= 4096) {
		mutex_lock(&ntfs_lock);
		// The buffers are shared by the mounted volumes, and only the first user allocates them.
		// The count is raised only on success.
		int err = ntfs_nr_compression_users ? 0 : allocate_compression_buffers();
		if (!err) {
			ntfs_nr_compression_users++;
			vol->compression_user = true;
		}
		mutex_unlock(&ntfs_lock);
		if (err) {
			ntfs_error(sb, "Failed to allocate buffers for compression engine.");
			goto fail;
		}
	}
	if (!load_system_files(vol, rec))
		goto no_system_files;
	kfree(rec);
	rec = nullptr;
	{
		struct inode *root = ntfs_iget(sb, FILE_root);
		if (IS_ERR(root) || !S_ISDIR(root->i_mode)) {
			if (!IS_ERR(root))
				iput(root);
			ntfs_error(sb, "Failed to load root directory.");
			goto no_system_files;
		}
		// The root directory must be loaded by now, as the hibernation check looks a name up in
		// it.
		if (!ntfs_check_volume(vol, NTFS_I(root))) {
			iput(root);
			goto no_system_files;
		}
		sb->s_export_op = &ntfs_export_ops;
		// On success the dentry takes over the reference to root, so only the failure path below
		// drops it.
		sb->s_root = d_alloc_root(root);
		if (!sb->s_root) {
			iput(root);
			ntfs_error(sb, "Failed to allocate root directory.");
			goto fail;
		}
	}
	return 0;
no_system_files:
	// Told even to a silent mount: the volume is NTFS, it is its system
	// files that failed.
	ntfs_error(sb, "Failed to load system files.");
// Shared by the failures at different stages: bh and rec are null when not held. free_volume must
// run before invalidate_inodes, as it drops the reference to $MFT's inode, which would otherwise
// count as busy.
fail:
	brelse(bh);
	kfree(rec);
	sb->s_fs_info = nullptr;
	free_volume(vol);
	// The mount is not active yet, so every inode let go is gone: one still
	// here is held by someone.
	if (invalidate_inodes(sb)) {
		ntfs_error(sb, "Busy inodes left. This is most likely a NTFS driver bug.");
		printk("NTFS: Busy inodes after umount. Self-destruct in 5 seconds.  Have a nice day...\n");
	}
	return -EINVAL;
}

void ntfs_put_super(super_block *sb)
{
	ntfs_volume *vol = NTFS_SB(sb);
	// The dirty bit is cleared only if the volume was writable and had no errors, and before
	// free_volume takes away the structures that the write needs.
	if (!(sb->s_flags & MS_RDONLY)) {
		if (NVolErrors(vol))
			ntfs_warning(sb, "Volume has errors.  Leaving volume marked dirty.  Run chkdsk.");
		else if (ntfs_write_volume_flags(vol, vol->vol_flags & ~VOLUME_IS_DIRTY))
			ntfs_warning(sb, "Failed to clear dirty bit in volume information flags.  Run chkdsk.");
	}
	free_volume(vol);
	sb->s_fs_info = nullptr;
}

// The records of $MFT (as far as it is initialised) that $MFT/$BITMAP
// marks free, counted from the bitmap; a page that cannot be read counts
// as all in use.
s64 free_mft_records(ntfs_volume *vol)
{
	// Held over the sizes and the scan, so that both belong to the same state of the bitmap.
	down_read(&vol->mftbmp_lock);
	s64 total = ntfs_mft_size_held(vol) >> vol->mft_record_size_bits;
	s64 bits = ntfs_mft_data_size_held(vol) >> vol->mft_record_size_bits;
	s64 bytes = (bits + 7) >> 3;
	// Starts from the records in the data size and subtracts set bits over the initialised ones.
	// With 1000 records, 900 of them initialised, 113 bitmap bytes are scanned; 850 set bits leave
	// 150 free.
	s64 free = total;
	for (unsigned long i = 0; (s64)i << PAGE_SHIFT < bytes; i++) {
		s64 in_page = bytes - ((s64)i << PAGE_SHIFT) < (s64)PAGE_SIZE ? bytes - ((s64)i << PAGE_SHIFT)
									      : (s64)PAGE_SIZE;
		u8 *p = (s64)i << PAGE_SHIFT < vol->mftbmp.size ? ntfs_map_bitmap_page(vol, &vol->mftbmp, i) : nullptr;
		if (IS_ERR_OR_NULL(p)) {
			// Past the bitmap's initialised bytes every bit reads 0.
			if (IS_ERR(p))
				free -= PAGE_SIZE * 8;
			continue;
		}
		for (s64 b = 0; b < in_page; b++)
			free -= __builtin_popcount(p[b]);
		(void)ntfs_unmap_bitmap_page(vol, &vol->mftbmp, i, p, false);
	}
	up_read(&vol->mftbmp_lock);
	// An unreadable page takes off a full page of bits even when fewer records remain, so the
	// result can fall below 0.
	return free > 0 ? free : 0;
}

int ntfs_statfs(dentry *dent, kstatfs *sfs)
{
	ntfs_volume *vol = NTFS_SB(dent->d_sb);
	sfs->f_type = NTFS_SB_MAGIC;
	// Counted in pages whatever the cluster size.
	sfs->f_bsize = 4096;
	sfs->f_frsize = 4096;
	// Bytes divided by 4096: 8 clusters of 512 bytes make one block, and one cluster of 64 KiB
	// makes 16.
	sfs->f_blocks = ((u64)vol->nr_clusters << vol->cluster_size_bits) >> 12;
	s64 free = ntfs_free_clusters_snapshot(vol);
	// Clamped before the cast to u64 below, where a negative count would become a huge one.
	free = free > 0 ? free : 0;
	sfs->f_bfree = sfs->f_bavail = ((u64)free << vol->cluster_size_bits) >> 12;
	sfs->f_files = ntfs_mft_size_snapshot(vol) >> vol->mft_record_size_bits;
	sfs->f_ffree = free_mft_records(vol);
	sfs->f_fsid.val[0] = (int)vol->serial_no;
	sfs->f_fsid.val[1] = (int)(vol->serial_no >> 32);
	sfs->f_namelen = NTFS_MAX_NAME_LEN;
	return 0;
}

int ntfs_show_options(seq_file *sf, vfsmount *mnt)
{
	ntfs_volume *vol = NTFS_SB(mnt->mnt_sb);
	seq_printf(sf, ",uid=%i", (int)ntfs_uid_snapshot(vol));
	seq_printf(sf, ",gid=%i", (int)ntfs_gid_snapshot(vol));
	u16 fmask = ntfs_fmask_snapshot(vol), dmask = ntfs_dmask_snapshot(vol);
	// umask sets both masks when parsed, so equal ones can be shown as that single option.
	if (fmask == dmask) {
		seq_printf(sf, ",umask=0%o", fmask);
	} else {
		seq_printf(sf, ",fmask=0%o", fmask);
		seq_printf(sf, ",dmask=0%o", dmask);
	}
	seq_printf(sf, ",nls=%s", vol->nls_map->charset);
	if (NVolTest(vol, NV_CaseSensitive))
		seq_printf(sf, ",case_sensitive");
	if (NVolTest(vol, NV_ShowSystemFiles))
		seq_printf(sf, ",show_sys_files");
	if (!NVolTest(vol, NV_SparseEnabled))
		seq_printf(sf, ",disable_sparse");
	// Prints one errors= for each bit, which parse_options ORs together again. The "continue" it
	// adds by itself is shown as well.
	u8 errs = ntfs_on_errors_snapshot(vol);
	for (const auto &e : on_errors_arr)
		if (errs & e.bit)
			seq_printf(sf, ",errors=%s", e.name);
	seq_printf(sf, ",mft_zone_multiplier=%i", vol->mft_zone_multiplier);
	return 0;
}

int ntfs_remount(super_block *sb, int *flags, char *opt)
{
	ntfs_volume *vol = NTFS_SB(sb);
	static const char es[] = ".  Cannot remount read-write.";
	// Going read-write repeats the writing steps of ntfs_check_volume but not its checks. What
	// those found at mount is taken from the error mark and from the volume flags.
	if ((sb->s_flags & MS_RDONLY) && !(*flags & MS_RDONLY)) {
		u16 f = vol->vol_flags;
		if (NVolErrors(vol)) {
			ntfs_error(sb, "Volume has errors and is read-only%s", es);
			return -EROFS;
		}
		switch (volume_flags_check(f)) {
		case 1:
			ntfs_error(sb, "Volume is dirty and read-only%s", es);
			return -EROFS;
		case 2:
			ntfs_error(sb, "Volume has been modified by chkdsk and is read-only%s", es);
			return -EROFS;
		case 3:
			ntfs_error(sb, "Volume has unsupported flags set (0x%x) and is read-only%s",
				   f & VOLUME_MUST_MOUNT_RO_MASK, es);
			return -EROFS;
		}
		if (ntfs_write_volume_flags(vol, f | VOLUME_IS_DIRTY)) {
			ntfs_error(sb, "Failed to set dirty bit in volume information flags%s", es);
			return -EROFS;
		}
		if (!ntfs_empty_logfile(vol)) {
			ntfs_error(sb, "Failed to empty journal $LogFile%s", es);
			// Makes the next attempt fail at the first test above, without writing to the volume
			// again.
			NVolSetErrors(vol);
			return -EROFS;
		}
		if (!ntfs_mark_quotas_out_of_date(vol)) {
			ntfs_error(sb, "Failed to mark quotas out of date%s", es);
			NVolSetErrors(vol);
			return -EROFS;
		}
		if (!ntfs_stamp_usnjrnl(vol)) {
			ntfs_error(sb, "Failed to stamp transation log ($UsnJrnl)%s", es);
			NVolSetErrors(vol);
			return -EROFS;
		}
	} else if (!(sb->s_flags & MS_RDONLY) && (*flags & MS_RDONLY)) {
		if (!NVolErrors(vol) && ntfs_write_volume_flags(vol, vol->vol_flags & ~VOLUME_IS_DIRTY))
			ntfs_warning(sb, "Failed to clear dirty bit in volume information flags.  Run chkdsk.");
	}
	if (!parse_options(vol, opt))
		return -EINVAL;
	return 0;
}

struct inode *ntfs_alloc_big_inode(super_block *)
{
	auto *bi = (ntfs_big_inode *)kmem_cache_alloc(ntfs_big_inode_cache, GFP_NOFS);
	if (!bi) {
		__ntfs_error("ntfs_alloc_big_inode", nullptr, "Allocation of NTFS big inode structure failed.");
		return nullptr;
	}
	// Clears only the driver's half. The VFS half was prepared by the slab constructor, which does
	// not run again when an object is reused.
	memset(&bi->ni, 0, sizeof(bi->ni));
	return &bi->vfs_inode;
}

void ntfs_destroy_big_inode(struct inode *vi)
{
	ntfs_inode *ni = NTFS_I(vi);
	__ntfs_clear_inode(ni);
	// The cast is valid only while ni is the first member of ntfs_big_inode.
	kmem_cache_free(ntfs_big_inode_cache, (ntfs_big_inode *)ni);
}

// Runs when the slab creates the object, not at each allocation.
void ntfs_big_inode_init_once(void *p)
{
	inode_init_once(&((ntfs_big_inode *)p)->vfs_inode);
}

constinit const super_operations ntfs_sops = {
	.alloc_inode = ntfs_alloc_big_inode,
	.destroy_inode = ntfs_destroy_big_inode,
	.write_inode = ntfs_write_inode,
	.put_super = ntfs_put_super,
	.statfs = ntfs_statfs,
	.remount_fs = ntfs_remount,
	.clear_inode = ntfs_clear_big_inode,
	.show_options = ntfs_show_options,
};

int ntfs_fill_super_ops(super_block *sb, void *opt, int silent)
{
	// Must be set before the mount creates its first inode, since new_inode and ntfs_iget allocate
	// through this table.
	sb->s_op = &ntfs_sops;
	return ntfs_fill_super(sb, opt, silent);
}

int ntfs_get_sb(fs_type *fst, int flags, const char *dev_name, void *data, vfsmount *mnt)
{
	return get_sb_bdev(fst, flags, dev_name, data, ntfs_fill_super_ops, mnt);
}

fs_type ntfs_fs_type = {
	.name = "ntfs",
	.fs_flags = FS_REQUIRES_DEV,
	.get_sb = ntfs_get_sb,
	.kill_sb = kill_block_super,
};

} // namespace

extern "C" int init_ntfs_fs(void)
{
	printk(KERN_INFO "NTFS driver 2.1.29 [Flags: R/W].\n");
	// A table, so that creation and both unwinding loops work from the same list. A name buffer
	// has one unit more than the longest name.
	const struct {
		kmem_cache **cache;
		const char *name;
		size_t size;
		unsigned long flags;
		void (*ctor)(void *);
	} caches[] = {
		{&ntfs_index_ctx_cache, "ntfs_index_ctx_cache", sizeof(ntfs_index_context), SLAB_HWCACHE_ALIGN, nullptr},
		{&ntfs_attr_ctx_cache, "ntfs_attr_ctx_cache", sizeof(ntfs_attr_search_ctx), SLAB_HWCACHE_ALIGN, nullptr},
		{&ntfs_name_cache, "ntfs_name_cache", (NTFS_MAX_NAME_LEN + 1) * sizeof(ntfschar), SLAB_HWCACHE_ALIGN,
		 nullptr},
		{&ntfs_inode_cache, "ntfs_inode_cache", sizeof(ntfs_inode), SLAB_RECLAIM_ACCOUNT, nullptr},
		{&ntfs_big_inode_cache, "ntfs_big_inode_cache", sizeof(ntfs_big_inode),
		 SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT, ntfs_big_inode_init_once},
	};
	constexpr int n = sizeof(caches) / sizeof(caches[0]);
	for (int i = 0; i < n; i++) {
		*caches[i].cache = kmem_cache_create(caches[i].name, caches[i].size, 0, caches[i].flags, caches[i].ctor);
		if (!*caches[i].cache) {
			printk(KERN_CRIT "NTFS: Failed to create %s!\n", caches[i].name);
			// Destroys only the caches made before the failed one: if entry 2 fails, entries 1 and
			// 0 go.
			while (i--)
				kmem_cache_destroy(*caches[i].cache);
			printk(KERN_CRIT "NTFS: Aborting NTFS filesystem driver registration...\n");
			return -ENOMEM;
		}
	}
	// Comes last, as a mount may arrive as soon as the type is registered and needs the caches.
	int err = register_filesystem(&ntfs_fs_type);
	if (err) {
		printk(KERN_CRIT "NTFS: Failed to register NTFS filesystem driver!\n");
		for (int i = n; i--;)
			kmem_cache_destroy(*caches[i].cache);
	}
	return err;
}

extern "C" void exit_ntfs_fs(void)
{
	// Unregistering comes first so that no new mount can start using the caches destroyed below.
	if (unregister_filesystem(&ntfs_fs_type))
		printk(KERN_ERR "NTFS: Failed to unregister NTFS filesystem driver!\n");
	kmem_cache_destroy(ntfs_big_inode_cache);
	kmem_cache_destroy(ntfs_inode_cache);
	kmem_cache_destroy(ntfs_name_cache);
	kmem_cache_destroy(ntfs_attr_ctx_cache);
	kmem_cache_destroy(ntfs_index_ctx_cache);
}

device_initcall(init_ntfs_fs);
