// Runlists: the VCN to LCN map of a non-resident attribute, held as a
// sorted array in whole pages, filled lazily from the attributes' mapping
// pairs and written back as mapping pairs. Callers hold the runlist's lock;
// nothing here takes one.
#include "fs/ntfs/ntfs.h"
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/vmalloc.h"

extern "C" int is_vmalloc_or_module_addr(const void *addr);

namespace {

constexpr unsigned long rl_page = 4096;

inline unsigned long rl_bytes(long count)
{
	return ((unsigned long)count * sizeof(runlist_element) + rl_page - 1) & ~(rl_page - 1);
}

// Room for count elements, with the rounding every runlist array keeps.
runlist_element *rl_alloc(long count)
{
	return (runlist_element *)ntfs_malloc_nofs(rl_bytes(count));
}

// Resizes an array to new_count elements, keeping the smaller of the two
// contents; unchanged when both round to the same number of pages.
runlist_element *rl_realloc(runlist_element *rl, long old_count, long new_count)
{
	if (rl && rl_bytes(old_count) == rl_bytes(new_count))
		return rl;
	runlist_element *n = rl_alloc(new_count);
	if (!n)
		return (runlist_element *)ERR_PTR(-ENOMEM);
	if (rl) {
		memcpy(n, rl, (old_count < new_count ? old_count : new_count) * sizeof(*rl));
		ntfs_free(rl);
	}
	return n;
}

// Elements including the terminator.
long rl_count(const runlist_element *rl)
{
	long i = 0;
	while (rl[i].length)
		i++;
	return i + 1;
}

inline bool mergeable(const runlist_element &a, const runlist_element &b)
{
	if (a.lcn == LCN_RL_NOT_MAPPED && b.lcn == LCN_RL_NOT_MAPPED)
		return true;
	if (a.vcn + a.length != b.vcn)
		return false;
	if (a.lcn >= 0 && b.lcn >= 0)
		return a.lcn + a.length == b.lcn;
	return a.lcn == LCN_HOLE && b.lcn == LCN_HOLE;
}

// Appends one run to an array being built, joining it to the previous run
// when the two are mergeable and filling a gap with an unmapped run.
struct rl_builder {
	runlist_element *rl;
	long n = 0;

	void put(VCN vcn, LCN lcn, s64 length)
	{
		if (length <= 0)
			return;
		VCN end = n ? rl[n - 1].vcn + rl[n - 1].length : 0;
		if (vcn > end)
			put(end, LCN_RL_NOT_MAPPED, vcn - end);
		runlist_element e = {vcn, lcn, length};
		if (n && mergeable(rl[n - 1], e)) {
			rl[n - 1].length += length;
			return;
		}
		rl[n++] = e;
	}
	void end(VCN vcn, LCN lcn)
	{
		VCN at = n ? rl[n - 1].vcn + rl[n - 1].length : 0;
		if (vcn > at)
			put(at, LCN_RL_NOT_MAPPED, vcn - at);
		rl[n++] = {vcn, lcn, 0};
	}
};

// The part of run e that lies in [from, to).
void put_clipped(rl_builder &b, const runlist_element &e, VCN from, VCN to)
{
	VCN s = e.vcn > from ? e.vcn : from;
	VCN t = e.vcn + e.length < to ? e.vcn + e.length : to;
	if (s >= t)
		return;
	b.put(s, e.lcn >= 0 ? e.lcn + (s - e.vcn) : e.lcn, t - s);
}

// The bytes a signed value needs as a little-endian number.
inline int sign_bytes(s64 n)
{
	int i = 0;
	s64 l = n;
	do {
		l >>= 8;
		i++;
	} while (l != 0 && l != -1);
	s8 top = (s8)(n >> (8 * (i - 1)));
	if ((n < 0 && top >= 0) || (n > 0 && top < 0))
		i++;
	return i;
}

// Writes n in the fewest bytes into [dst, dst_max]; the byte count, or
// -ENOSPC when it does not fit.
int write_number(s8 *dst, const s8 *dst_max, s64 n)
{
	int i = sign_bytes(n);
	if (dst + i - 1 > dst_max)
		return -ENOSPC;
	for (int k = 0; k < i; k++)
		dst[k] = (s8)(n >> (8 * k));
	return i;
}

// Reads a b-byte little-endian number sign-extended from its top byte.
s64 read_number(const u8 *p, int b)
{
	s64 v = (s8)p[b - 1];
	for (int k = b - 2; k >= 0; k--)
		v = (v << 8) | p[k];
	return v;
}

} // namespace

extern "C" {

void *ntfs_malloc_nofs(unsigned long size)
{
	if (size <= rl_page)
		return kmalloc(rl_page, GFP_NOFS);
	return __vmalloc(size, GFP_NOFS | __GFP_HIGHMEM, PAGE_KERNEL);
}

void ntfs_free(void *addr)
{
	if (!addr)
		return;
	if (is_vmalloc_or_module_addr(addr))
		vfree(addr);
	else
		kfree(addr);
}

LCN ntfs_rl_vcn_to_lcn(const runlist_element *rl, VCN vcn)
{
	BUG_ON(vcn < 0);
	if (!rl)
		return LCN_RL_NOT_MAPPED;
	if (vcn < rl[0].vcn)
		return LCN_ENOENT;
	long i;
	for (i = 0; rl[i].length; i++) {
		if (vcn < rl[i + 1].vcn) {
			if (rl[i].lcn >= 0)
				return rl[i].lcn + (vcn - rl[i].vcn);
			return rl[i].lcn;
		}
	}
	if (rl[i].lcn < 0)
		return rl[i].lcn;
	return LCN_ENOENT;
}

runlist_element *ntfs_rl_find_vcn_nolock(runlist_element *rl, VCN vcn)
{
	BUG_ON(vcn < 0);
	if (!rl || vcn < rl[0].vcn)
		return nullptr;
	for (; rl->length; rl++) {
		if (vcn < rl[1].vcn) {
			if (rl->lcn >= LCN_HOLE)
				return rl;
			return nullptr;
		}
	}
	if (rl->lcn == LCN_ENOENT)
		return rl;
	return nullptr;
}

// The merged runlist replaces the unmapped region the source covers by the
// source's runs, joins mergeable neighbours and applies the source's end
// marker; it is built in a new array, so a failure leaves both inputs as
// they were.
runlist_element *ntfs_runlists_merge(runlist_element *drl, runlist_element *srl)
{
	if (IS_ERR(srl) || IS_ERR(drl))
		return (runlist_element *)ERR_PTR(-EINVAL);
	if (!srl)
		return drl;
	long si = 0;
	while (srl[si].length && srl[si].lcn < LCN_HOLE)
		si++;
	if (!srl[si].length)
		return (runlist_element *)ERR_PTR(-EIO);
	long ssn = rl_count(srl);
	long send_i = ssn - 2;
	while (srl[send_i].lcn < LCN_HOLE)
		send_i--;
	VCN sstart = srl[si].vcn, send = srl[send_i].vcn + srl[send_i].length;
	bool marker = srl[ssn - 1].lcn == LCN_ENOENT;
	VCN marker_vcn = srl[ssn - 1].vcn;

	long dn = drl ? rl_count(drl) : 0;
	for (long i = 0; i + 1 < dn; i++) {
		const runlist_element &d = drl[i];
		if (d.lcn >= 0 && d.vcn < send && d.vcn + d.length > sstart) {
			__ntfs_error(nullptr, nullptr, "Run lists overlap. Cannot merge!");
			return (runlist_element *)ERR_PTR(-ERANGE);
		}
	}
	rl_builder b{rl_alloc(dn + ssn + 4)};
	if (!b.rl) {
		__ntfs_error(nullptr, nullptr, "Merge failed.");
		return (runlist_element *)ERR_PTR(-ENOMEM);
	}
	for (long i = 0; i + 1 < dn; i++)
		put_clipped(b, drl[i], 0, sstart);
	for (long i = si; i <= send_i; i++)
		b.put(srl[i].vcn, srl[i].lcn, srl[i].length);
	for (long i = 0; i + 1 < dn; i++)
		put_clipped(b, drl[i], send, drl[i].vcn + drl[i].length);
	VCN tvcn = send;
	LCN tlcn = LCN_RL_NOT_MAPPED;
	if (dn && drl[dn - 1].vcn >= send) {
		tvcn = drl[dn - 1].vcn;
		tlcn = drl[dn - 1].lcn;
	}
	if (marker && tvcn <= marker_vcn) {
		tvcn = marker_vcn;
		tlcn = LCN_ENOENT;
	}
	b.end(tvcn, tlcn);
	ntfs_free(srl);
	ntfs_free(drl);
	return b.rl;
}

runlist_element *ntfs_mapping_pairs_decompress(const ntfs_volume *vol, const ATTR_RECORD *attr,
					       runlist_element *old_rl)
{
	const super_block *sb = vol->sb;
	const u8 *attr_end = (const u8 *)attr + attr->length;
	const u8 *buf = (const u8 *)attr + attr->data.non_resident.mapping_pairs_offset;
	if (buf < (const u8 *)attr || buf > attr_end) {
		ntfs_error(sb, "Corrupt attribute.");
		return (runlist_element *)ERR_PTR(-EIO);
	}
	VCN vcn = attr->data.non_resident.lowest_vcn;
	if (vcn < 0) {
		ntfs_error(sb, "Corrupt attribute.");
		return (runlist_element *)ERR_PTR(-EIO);
	}
	if (!vcn && buf < attr_end && !*buf)
		return old_rl;
	long cap = rl_page / sizeof(runlist_element);
	runlist_element *rl = (runlist_element *)ntfs_malloc_nofs(rl_page);
	if (!rl)
		return (runlist_element *)ERR_PTR(-ENOMEM);
	long n = 0;
	if (vcn)
		rl[n++] = {0, LCN_RL_NOT_MAPPED, vcn};
	LCN lcn = 0;
	int err = -EIO;
	while (buf < attr_end && *buf) {
		if (n + 3 > cap) {
			runlist_element *g = rl_realloc(rl, cap, cap + (long)(rl_page / sizeof(*rl)));
			if (IS_ERR(g)) {
				err = PTR_ERR(g);
				goto fail;
			}
			rl = g;
			cap += rl_page / sizeof(*rl);
		}
		int lb = *buf & 0xf, fb = *buf >> 4;
		s64 deltaxcn;
		if (!lb) {
			ntfs_error(sb, "Missing length entry in mapping pairs array.");
			deltaxcn = -1;
		} else {
			if (buf + lb >= attr_end)
				goto io_error;
			deltaxcn = read_number(buf + 1, lb);
		}
		// A length that would carry the VCN past 2^63 is as corrupt as
		// a negative one.
		if (deltaxcn < 0 || deltaxcn > S64_MAX - vcn) {
			ntfs_error(sb, "Invalid length in mapping pairs array.");
			goto fail;
		}
		rl[n].vcn = vcn;
		rl[n].length = deltaxcn;
		vcn += deltaxcn;
		if (!fb) {
			rl[n].lcn = LCN_HOLE;
		} else {
			if (buf + lb + fb >= attr_end)
				goto io_error;
			s64 delta = read_number(buf + 1 + lb, fb);
			if (__builtin_add_overflow(lcn, delta, &lcn) || lcn < LCN_HOLE) {
				ntfs_error(sb, "Invalid LCN < -1 in mapping pairs array.");
				goto fail;
			}
			// A run past the end of the volume would read or free
			// clusters that do not belong to it.
			if (vol->nr_clusters && (lcn > vol->nr_clusters || deltaxcn > vol->nr_clusters - lcn)) {
				ntfs_error(sb, "Run past the end of the volume in mapping pairs array.");
				goto fail;
			}
			rl[n].lcn = lcn;
		}
		n++;
		buf += lb + fb + 1;
	}
	if (buf >= attr_end)
		goto io_error;
	{
		VCN highest = attr->data.non_resident.highest_vcn;
		if (highest && highest != vcn - 1) {
			ntfs_error(sb, "Corrupt mapping pairs array in non-resident attribute.");
			goto fail;
		}
		if (!attr->data.non_resident.lowest_vcn) {
			VCN max_cluster = ((attr->data.non_resident.allocated_size + vol->cluster_size - 1) >>
					   vol->cluster_size_bits) - 1;
			if (highest) {
				if (highest < max_cluster) {
					rl[n++] = {vcn, LCN_RL_NOT_MAPPED, max_cluster - highest};
					vcn += max_cluster - highest;
				} else if (highest > max_cluster) {
					ntfs_error(sb, "Corrupt attribute.  deltaxcn = 0x%llx, max_cluster = 0x%llx",
						   (unsigned long long)highest, (unsigned long long)max_cluster);
					ntfs_error(sb, "Corrupt mapping pairs array in non-resident attribute.");
					goto fail;
				}
			}
			rl[n] = {vcn, LCN_ENOENT, 0};
		} else {
			rl[n] = {vcn, LCN_RL_NOT_MAPPED, 0};
		}
	}
	if (!old_rl)
		return rl;
	{
		runlist_element *m = ntfs_runlists_merge(old_rl, rl);
		if (!IS_ERR(m))
			return m;
		ntfs_free(rl);
		ntfs_error(sb, "Failed to merge runlists.");
		return m;
	}
io_error:
	ntfs_error(sb, "Corrupt attribute.");
fail:
	ntfs_free(rl);
	return (runlist_element *)ERR_PTR(err);
}

} // extern "C"

namespace {

// The walk that sizing and building share: calls emit(header, length,
// delta-or-hole) for each run from first_vcn to last_vcn.
template <typename Emit>
int walk_pairs(const ntfs_volume *vol, const runlist_element *rl, VCN first_vcn, VCN last_vcn, VCN *stop_vcn,
	       Emit emit)
{
	BUG_ON(first_vcn < 0);
	BUG_ON(last_vcn < -1);
	BUG_ON(last_vcn >= 0 && first_vcn > last_vcn);
	if (!rl) {
		BUG_ON(first_vcn);
		BUG_ON(last_vcn > 0);
		if (stop_vcn)
			*stop_vcn = 0;
		return 0;
	}
	while (rl->length && first_vcn >= rl[1].vcn)
		rl++;
	if ((!rl->length && first_vcn > rl->vcn) || first_vcn < rl->vcn)
		return -EINVAL;
	bool new_style = vol->major_ver >= 3;
	LCN prev_lcn = 0;
	bool the_end = false;
	for (bool first = true; rl->length && !the_end; rl++, first = false) {
		if (rl->length < 0 || rl->lcn < LCN_HOLE)
			return rl->lcn == LCN_RL_NOT_MAPPED ? -EINVAL : -EIO;
		VCN from = first ? first_vcn : rl->vcn;
		s64 length = rl->length - (from - rl->vcn);
		if (last_vcn >= 0 && rl[1].vcn > last_vcn) {
			length = last_vcn + 1 - from;
			the_end = true;
		}
		if (length <= 0)
			break;
		bool hole = rl->lcn < 0 && new_style;
		LCN lcn = rl->lcn >= 0 ? rl->lcn + (from - rl->vcn) : rl->lcn;
		int r = emit(from, length, hole, lcn - prev_lcn);
		if (r)
			return r;
		if (!hole)
			prev_lcn = lcn;
	}
	if (stop_vcn)
		*stop_vcn = rl->vcn;
	return 0;
}

} // namespace

extern "C" {

int ntfs_get_size_for_mapping_pairs(const ntfs_volume *vol, const runlist_element *rl, VCN first_vcn,
				    VCN last_vcn)
{
	int size = 1;
	int err = walk_pairs(vol, rl, first_vcn, last_vcn, nullptr, [&](VCN, s64 length, bool hole, s64 delta) {
		size += 1 + sign_bytes(length) + (hole ? 0 : sign_bytes(delta));
		return 0;
	});
	return err ? err : size;
}

int ntfs_mapping_pairs_build(const ntfs_volume *vol, s8 *dst, int dst_len, const runlist_element *rl,
			     VCN first_vcn, VCN last_vcn, VCN *stop_vcn)
{
	BUG_ON(dst_len < 1);
	// The last byte is kept for the terminating zero.
	const s8 *dst_max = dst + dst_len - 1;
	s8 *p = dst;
	VCN stopped = -1;
	int err = walk_pairs(vol, rl, first_vcn, last_vcn, stop_vcn, [&](VCN from, s64 length, bool hole, s64 delta) {
		if (p + 1 > dst_max)
			goto full;
		{
			int lb = write_number(p + 1, dst_max - 1, length);
			if (lb < 0)
				goto full;
			int fb = 0;
			if (!hole) {
				fb = write_number(p + 1 + lb, dst_max - 1, delta);
				if (fb < 0)
					goto full;
			}
			*p = (s8)((fb << 4) | lb);
			p += 1 + lb + fb;
			return 0;
		}
	full:
		stopped = from;
		return -ENOSPC;
	});
	if (err == -ENOSPC && stop_vcn)
		*stop_vcn = stopped;
	if (err && err != -ENOSPC)
		return err;
	*p = 0;
	return err;
}

int ntfs_rl_truncate_nolock(const ntfs_volume *vol, runlist *runlist, s64 new_length)
{
	BUG_ON(!runlist);
	BUG_ON(new_length < 0);
	runlist_element *rl = runlist->rl;
	if (!new_length) {
		ntfs_free(rl);
		runlist->rl = nullptr;
		return 0;
	}
	if (!rl) {
		rl = (runlist_element *)ntfs_malloc_nofs(rl_page);
		if (!rl) {
			ntfs_error(vol->sb, "Not enough memory to allocate runlist element buffer.");
			return -ENOMEM;
		}
		rl[0] = {0, LCN_HOLE, new_length};
		rl[1] = {new_length, LCN_ENOENT, 0};
		runlist->rl = rl;
		return 0;
	}
	BUG_ON(new_length < rl->vcn);
	long old = rl_count(rl);
	long i = 0;
	while (rl[i].length && new_length >= rl[i + 1].vcn)
		i++;
	if (rl[i].length) {
		// Cut the run holding the new end; it becomes the last one.
		rl[i].length = new_length - rl[i].vcn;
		if (rl[i].length)
			i++;
		rl[i] = {new_length, LCN_ENOENT, 0};
		if (i + 1 != old) {
			runlist_element *s = rl_realloc(rl, old, i + 1);
			if (IS_ERR(s))
				ntfs_warning(vol->sb, "Failed to shrink runlist buffer.  This just wastes a bit of "
						      "memory temporarily so we ignore it and return success.");
			else
				runlist->rl = s;
		}
		return 0;
	}
	if (new_length > rl[i].vcn) {
		if (i && rl[i - 1].lcn == LCN_HOLE) {
			rl[i - 1].length = new_length - rl[i - 1].vcn;
		} else {
			runlist_element *g = rl_realloc(rl, old, old + 1);
			if (IS_ERR(g)) {
				ntfs_error(vol->sb, "Failed to expand runlist buffer, aborting.");
				return PTR_ERR(g);
			}
			runlist->rl = rl = g;
			rl[i] = {rl[i].vcn, LCN_HOLE, new_length - rl[i].vcn};
			i++;
		}
		rl[i] = {new_length, LCN_ENOENT, 0};
		return 0;
	}
	rl[i].lcn = LCN_ENOENT;
	return 0;
}

// The punched range becomes one hole joined with the holes it meets; the
// runs cut at either end keep their clusters. The array grows, by at most
// two elements, before anything is changed.
int ntfs_rl_punch_nolock(const ntfs_volume *vol, runlist *runlist, VCN start, s64 length)
{
	BUG_ON(!runlist);
	BUG_ON(start < 0);
	BUG_ON(length < 0);
	runlist_element *rl = runlist->rl;
	if (!rl)
		return (!start && !length) ? 0 : -ENOENT;
	VCN end = start + length;
	long n = rl_count(rl);
	long is = 0;
	while (rl[is].length && start >= rl[is + 1].vcn)
		is++;
	if (start < rl[0].vcn)
		return -ENOENT;
	long ie = is;
	while (rl[ie].length && end >= rl[ie + 1].vcn)
		ie++;
	for (long k = is; k <= ie; k++)
		if ((rl[k].length || k != ie) && rl[k].lcn < LCN_HOLE)
			return -EINVAL;
	if (!rl[ie].length && end > rl[ie].vcn)
		return -ENOENT;
	if (!length)
		return 0;
	if (!rl[is].length)
		return -ENOENT;
	// The replaced elements [is, je) become: a kept head, the hole, a kept tail.
	VCN hs = start, he = end;
	runlist_element mid[3];
	int m = 0;
	if (rl[is].lcn == LCN_HOLE)
		hs = rl[is].vcn;
	else if (start > rl[is].vcn)
		mid[m++] = {rl[is].vcn, rl[is].lcn, start - rl[is].vcn};
	if (hs == rl[is].vcn && is && rl[is - 1].lcn == LCN_HOLE) {
		is--;
		hs = rl[is].vcn;
	}
	long je = ie;
	runlist_element tail = {0, 0, 0};
	if (rl[ie].length && end > rl[ie].vcn) {
		if (rl[ie].lcn == LCN_HOLE)
			he = rl[ie + 1].vcn;
		else
			tail = {end, rl[ie].lcn + (end - rl[ie].vcn), rl[ie + 1].vcn - end};
		je = ie + 1;
	}
	if (rl[je].length && rl[je].vcn == he && rl[je].lcn == LCN_HOLE && !tail.length) {
		he = rl[je + 1].vcn;
		je++;
	}
	mid[m++] = {hs, LCN_HOLE, he - hs};
	if (tail.length)
		mid[m++] = tail;
	long nn = n - (je - is) + m;
	runlist_element *dst = rl;
	if (rl_bytes(nn) > rl_bytes(n)) {
		dst = rl_alloc(nn);
		if (!dst) {
			ntfs_error(vol->sb, "Not enough memory to extend runlist buffer.");
			return -ENOMEM;
		}
		memcpy(dst, rl, is * sizeof(*rl));
	}
	memmove(dst + is + m, rl + je, (n - je) * sizeof(*rl));
	memcpy(dst + is, mid, m * sizeof(*rl));
	if (dst != rl) {
		ntfs_free(rl);
		runlist->rl = dst;
	} else if (rl_bytes(nn) < rl_bytes(n)) {
		runlist_element *s = rl_alloc(nn);
		if (!s) {
			ntfs_warning(vol->sb, "Failed to shrink runlist buffer.  This just wastes a bit of memory "
					      "temporarily so we ignore it and return success.");
		} else {
			memcpy(s, rl, nn * sizeof(*rl));
			ntfs_free(rl);
			runlist->rl = s;
		}
	}
	return 0;
}

} // extern "C"
