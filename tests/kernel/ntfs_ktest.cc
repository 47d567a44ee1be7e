// NTFS records allocated on a mounted volume until $MFT/$BITMAP needs a
// second cluster: the first AHCI disk holds a volume the host's mkntfs
// made with 512-byte clusters, where one cluster of bitmap covers 4096
// records. All but three records go again; the host's tools then check
// the disk (tests/machine/ntfs_mft_check.py).
#include "fs/ntfs/inode.h"
#include "fs/ntfs/vfs.h"
#include "vorix/async.h"
#include "vorix/backing-dev.h"
#include "vorix/buffer_head.h"
#include "vorix/completion.h"
#include "vorix/device.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/ktest.h"
#include "vorix/kthread.h"
#include "vorix/mount.h"
#include "vorix/pagemap.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/timer.h"
#include "vorix/writeback.h"

namespace {

// The records the host looks at afterwards; the last is well into the
// bitmap's second cluster.
constexpr s64 kept_mid = 4096, kept_last = 4096 + 130;

// The first attribute a new record gets, so the host's tools open it.
void add_standard_information(u8 *rec)
{
	auto *m = (MFT_RECORD *)rec;
	auto *a = (ATTR_RECORD *)(rec + m->attrs_offset);
	memset(a, 0, 24 + 72);
	a->type = AT_STANDARD_INFORMATION;
	a->length = 24 + 72;
	a->instance = m->next_attr_instance++;
	a->data.resident.value_length = 72;
	a->data.resident.value_offset = 24;
	u32 *end = (u32 *)((u8 *)a + a->length);
	end[0] = AT_END;
	end[1] = 0;
	m->bytes_in_use = m->attrs_offset + a->length + 8;
}

// The unnamed $DATA of a record, or null.
ATTR_RECORD *data_attr(u8 *rec)
{
	auto *m = (MFT_RECORD *)rec;
	for (u32 off = m->attrs_offset; off + 8 <= m->bytes_in_use;) {
		auto *a = (ATTR_RECORD *)(rec + off);
		if (a->type == AT_END || !a->length)
			break;
		if (a->type == AT_DATA && !a->name_length && a->non_resident)
			return a;
		off += a->length;
	}
	return nullptr;
}

// The volume on the first AHCI port, once the disk has been probed.
vfsmount *mount_disk_volume()
{
	wait_for_device_probe();
	async_synchronize_full();
	vfsmount *mnt = (vfsmount *)ERR_PTR(-ENODEV);
	for (int i = 0; i < 100 && IS_ERR(mnt); i++) {
		mnt = do_kern_mount("ntfs", 0, "/dev/sda", nullptr);
		if (IS_ERR(mnt))
			msleep(50);
	}
	return mnt;
}

} // namespace

// It writes the disk: only when named.
KTEST_CASE_(ntfs_mft_bitmap_grows_on_disk, KTEST_NEEDS_THREADS | KTEST_NEEDS_NAMED)
{
	vfsmount *mnt = mount_disk_volume();
	if (IS_ERR(mnt))
		KTEST_SKIP("no NTFS volume on the first AHCI port");
	ntfs_volume *vol = NTFS_SB(mnt->mnt_sb);
	KEXPECT(vol->cluster_size == 512 && vol->mftbmp_allocated_size == 512);
	u8 *rec = (u8 *)kmalloc(vol->mft_record_size, GFP_KERNEL);
	KEXPECT(rec);
	if (!rec) {
		mntput(mnt);
		return;
	}
	auto *m = (MFT_RECORD *)rec;
	s64 first = ntfs_mft_record_alloc_nolock(vol, false, 0, false, m);
	KEXPECT(first >= (s64)FILE_first_user && first < kept_mid);
	s64 no = first;
	while (no >= 0 && no < kept_last) {
		s64 next = ntfs_mft_record_alloc_nolock(vol, false, 0, false, m);
		if (next != no + 1) {
			printk("ntfs_mft_bitmap_grows_on_disk: record %lld after %lld\n", (long long)next, (long long)no);
			KEXPECT(next == no + 1);
			break;
		}
		no = next;
	}
	KEXPECT(no == kept_last);
	KEXPECT(vol->mftbmp_allocated_size == 1024);
	KEXPECT(vol->mftbmp.size == (kept_last + 1 + 63) / 64 * 8);
	KEXPECT(!NVolErrors(vol));
	for (s64 r = first; r <= no; r++) {
		if (ntfs_read_mft_record(vol, r, rec)) {
			KEXPECT(!"record read back");
			break;
		}
		if (r == first || r == kept_mid || r == kept_last) {
			add_standard_information(rec);
			KEXPECT(ntfs_write_mft_record(vol, r, rec) == 0);
		} else if (ntfs_mft_record_free(vol, r, m)) {
			KEXPECT(!"record freed");
			break;
		}
	}
	kfree(rec);
	mntput(mnt);
}

// The first AHCI disk holds a volume whose $MFT runlist goes on in an
// extent record (tests/host/ntfs_fixtures.py --mft-list): records are
// taken up to the end of $MFT's allocation, and the one past it fails
// without touching the volume, since growing $MFT would rewrite its whole
// runlist into record 0. Every record taken goes again.
KTEST_CASE_(ntfs_mft_extents_not_grown, KTEST_NEEDS_THREADS | KTEST_NEEDS_NAMED)
{
	vfsmount *mnt = mount_disk_volume();
	if (IS_ERR(mnt))
		KTEST_SKIP("no NTFS volume on the first AHCI port");
	ntfs_volume *vol = NTFS_SB(mnt->mnt_sb);
	KEXPECT(vol->mft_extents);
	s64 alloc = vol->mft_allocated_size;
	u8 *rec = (u8 *)kmalloc(vol->mft_record_size, GFP_KERNEL);
	u8 *rec0 = (u8 *)kmalloc(vol->mft_record_size, GFP_KERNEL);
	KEXPECT(rec && rec0);
	if (!rec || !rec0) {
		kfree(rec);
		kfree(rec0);
		mntput(mnt);
		return;
	}
	KEXPECT(ntfs_read_mft_record(vol, FILE_MFT, rec0) == 0);
	auto *m = (MFT_RECORD *)rec;
	s64 taken[64], err = 0;
	int n = 0;
	while (n < 64 && (err = ntfs_mft_record_alloc_nolock(vol, false, 0, false, m)) >= 0)
		taken[n++] = err;
	KEXPECT(n < 64 && err == -EOPNOTSUPP);
	KEXPECT(vol->mft_allocated_size == alloc);
	// Record 0's extent maps what it mapped (its sizes may have grown
	// over the records formatted on the way).
	KEXPECT(ntfs_read_mft_record(vol, FILE_MFT, rec) == 0);
	ATTR_RECORD *a = data_attr(rec), *a0 = data_attr(rec0);
	KEXPECT(a && a0 && a->length == a0->length &&
		a->data.non_resident.highest_vcn == a0->data.non_resident.highest_vcn &&
		a->data.non_resident.allocated_size == alloc &&
		!memcmp((u8 *)a + a->data.non_resident.mapping_pairs_offset,
			(u8 *)a0 + a0->data.non_resident.mapping_pairs_offset,
			a->length - a->data.non_resident.mapping_pairs_offset));
	for (int i = 0; i < n; i++) {
		if (ntfs_read_mft_record(vol, taken[i], rec) || ntfs_mft_record_free(vol, taken[i], m)) {
			KEXPECT(!"record freed");
			break;
		}
	}
	KEXPECT(!NVolErrors(vol));
	kfree(rec);
	kfree(rec0);
	mntput(mnt);
}

namespace {

// An attribute inode of one page, with no volume behind it: reclaim must
// give its page back before it would touch the runlist's lock or the disk.
struct reclaim_fixture {
	ntfs_volume vol;
	super_block sb;
	ntfs_big_inode big;
	runlist_element rl[2];
	page *pg;
	completion done;
	int ret;
	bool for_reclaim;
};

// The fixture's volume and inode, with an empty runlist.
reclaim_fixture *new_fixture()
{
	auto *f = (reclaim_fixture *)kzalloc(sizeof(reclaim_fixture), GFP_KERNEL);
	if (!f)
		return nullptr;
	strcpy(f->sb.s_id, "ktest");
	f->vol.sb = &f->sb;
	f->vol.cluster_size = 4096;
	f->vol.cluster_size_bits = 12;
	f->vol.cluster_size_mask = 4095;
	struct inode *vi = &f->big.vfs_inode;
	ntfs_inode *ni = &f->big.ni;
	inode_init_once(vi);
	vi->i_sb = &f->sb;
	vi->i_mode = S_IFREG | 0600;
	vi->i_blkbits = 9;
	atomic_set(&vi->i_count, 1);
	vi->i_mapping = &vi->i_data;
	vi->i_data.host = vi;
	vi->i_data.a_ops = &ntfs_aops;
	vi->i_data.backing_dev_info = &noop_backing_dev_info;
	i_size_write(vi, 4096);
	ni->vol = &f->vol;
	ni->type = AT_DATA;
	ni->allocated_size = ni->initialized_size = ni->data_size = 4096;
	init_rwsem(&ni->runlist.lock);
	mutex_init(&ni->mrec_lock);
	mutex_init(&ni->extent_lock);
	NInoSet(ni, NI_NonResident);
	f->for_reclaim = true;
	return f;
}

// The runlist: vcn 0 at lcn, then its end.
void set_runlist(reclaim_fixture *f, LCN lcn) __no_lock_analysis
{
	f->rl[0] = {0, lcn, lcn == LCN_ENOENT ? 0 : 1};
	f->rl[1] = {1, LCN_ENOENT, 0};
	f->big.ni.runlist.rl = f->rl;
}

int reclaim_writepage(void *arg)
{
	auto *f = (reclaim_fixture *)arg;
	writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_NONE;
	wbc.nr_to_write = 1;
	wbc.range_end = LLONG_MAX;
	wbc.nonblocking = 1;
	wbc.for_reclaim = f->for_reclaim;
	f->ret = f->big.vfs_inode.i_mapping->a_ops->writepage(f->pg, &wbc);
	complete(&f->done);
	return 0;
}

// The page, dirty in every buffer and unmapped, written as reclaim does.
// Answers whether the writepage came back within a second (else the
// caller waits for it once it has let it go).
bool write_for_reclaim(reclaim_fixture *f)
{
	struct inode *vi = &f->big.vfs_inode;
	f->pg = grab_cache_page(vi->i_mapping, 0);
	if (!f->pg)
		return false;
	SetPageUptodate(f->pg);
	init_completion(&f->done);
	f->ret = 1;
	task_struct *t = kthread_run(reclaim_writepage, f, "kt-ntfs-reclaim");
	if (IS_ERR(t)) {
		unlock_page(f->pg);
		complete(&f->done);
		return false;
	}
	return wait_for_completion_timeout(&f->done, HZ) != 0;
}

// Back to an empty cache.
void reclaim_page_done(reclaim_fixture *f)
{
	truncate_inode_pages(f->big.vfs_inode.i_mapping, 0);
	page_cache_release(f->pg);
}

} // namespace

// Reclaim writing a page of a file whose runlist lock a writer holds (the
// writer may be waiting for memory with it held), or whose page lies over
// a hole (filling it allocates and writes under that lock): the page goes
// back dirty at once, its buffers unmapped and dirty, nothing submitted.
KTEST_THREADED(ntfs_reclaim_writepage_never_waits)
{
	reclaim_fixture *f = new_fixture();
	KEXPECT(f);
	if (!f)
		return;
	struct inode *vi = &f->big.vfs_inode;
	ntfs_inode *ni = &f->big.ni;

	struct {
		const char *what;
		LCN lcn;
		bool hold;
	} cases[] = {
		{"runlist lock held for writing", LCN_ENOENT, true},
		{"page over a hole", LCN_HOLE, false},
	};
	for (auto &c : cases) {
		bool back;
		down_write(&ni->runlist.lock);
		set_runlist(f, c.lcn);
		if (c.hold) {
			back = write_for_reclaim(f);
			up_write(&ni->runlist.lock);
		} else {
			up_write(&ni->runlist.lock);
			back = write_for_reclaim(f);
		}
		if (!back)
			printk("ntfs_reclaim_writepage_never_waits: %s: writepage waited\n", c.what);
		KEXPECT(back);
		if (!f->pg)
			continue;
		if (!back)
			wait_for_completion(&f->done);
		KEXPECT(f->ret == 0);
		KEXPECT(PageDirty(f->pg) && !PageLocked(f->pg) && !PageWriteback(f->pg) && !PageError(f->pg));
		int bufs = 0, kept = 0;
		if (page_has_buffers(f->pg)) {
			buffer_head *head = page_buffers(f->pg), *bh = head;
			do {
				bufs++;
				kept += buffer_dirty(bh) && !buffer_mapped(bh);
			} while ((bh = bh->b_next_in_page) != head);
		}
		if (kept != 8)
			printk("ntfs_reclaim_writepage_never_waits: %s: %d of %d buffers still dirty\n", c.what, kept,
			       bufs);
		KEXPECT(bufs == 8 && kept == 8);
		KEXPECT(vi->i_blocks == 0);
		reclaim_page_done(f);
	}
	down_write(&ni->runlist.lock);
	ni->runlist.rl = nullptr;
	up_write(&ni->runlist.lock);
	kfree(f);
}

// A shared mapping dirtied a page of a compressed file: its clusters hold
// the compressed stream (a hole here, which would be filled), so the page
// is refused as a whole, before any cluster is looked at or allocated.
KTEST_THREADED(ntfs_writepage_refuses_compressed)
{
	reclaim_fixture *f = new_fixture();
	KEXPECT(f);
	if (!f)
		return;
	f->for_reclaim = false;
	NInoSet(&f->big.ni, NI_Compressed);
	down_write(&f->big.ni.runlist.lock);
	set_runlist(f, LCN_HOLE);
	up_write(&f->big.ni.runlist.lock);
	KEXPECT(write_for_reclaim(f));
	if (f->pg) {
		KEXPECT(f->ret == -EOPNOTSUPP);
		KEXPECT(!PageLocked(f->pg) && !PageWriteback(f->pg));
		KEXPECT(f->big.vfs_inode.i_blocks == 0);
		reclaim_page_done(f);
	}
	down_write(&f->big.ni.runlist.lock);
	f->big.ni.runlist.rl = nullptr;
	up_write(&f->big.ni.runlist.lock);
	kfree(f);
}
