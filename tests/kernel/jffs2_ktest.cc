// Flashes for the JFFS2 tests. RAM flashes with NOR rules (erasing sets a block to 0xff, writing can
// only clear bits), left registered for the JFFS2 tests in user space,
// which load images made on the host into them through /dev/mtdN.
#include "fs/jffs2/nodelist.h"
#include "vorix/async.h"
#include "vorix/buffer_head.h"
#include "vorix/device.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/ktest.h"
#include "vorix/mtd.h"
#include "vorix/mount.h"
#include "vorix/mtd_map.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/timer.h"
#include "vorix/vmalloc.h"

namespace {

struct norflash {
	mtd_device mtd;
	u8 *mem;
};

norflash *to_nf(mtd_device *mtd) { return container_of(mtd, norflash, mtd); }

int nf_read(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
	*retlen = 0;
	if (from < 0 || (u64)from > mtd->size || len > mtd->size - from)
		return -EINVAL;
	memcpy(buf, to_nf(mtd)->mem + from, len);
	*retlen = len;
	return 0;
}

int nf_write(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
	*retlen = 0;
	if (to < 0 || (u64)to > mtd->size || len > mtd->size - to)
		return -EINVAL;
	u8 *p = to_nf(mtd)->mem + to;
	for (size_t i = 0; i < len; i++)
		p[i] &= buf[i];
	*retlen = len;
	return 0;
}

int nf_erase(mtd_device *mtd, erase_info *instr)
{
	if (instr->addr >= mtd->size || instr->len > mtd->size - instr->addr || instr->addr % mtd->erasesize ||
	    instr->len % mtd->erasesize)
		return -EINVAL;
	memset(to_nf(mtd)->mem + instr->addr, 0xff, instr->len);
	instr->state = MTD_ERASE_DONE;
	mtd_erase_callback(instr);
	return 0;
}

// A blank NOR flash in RAM of size bytes and 64 KiB erase blocks, added
// under name; null (after a failed expectation) when it cannot be.
norflash *add_ram_norflash(ktest_state *__t, const char *name, u32 size)
{
	norflash *nf = (norflash *)kzalloc(sizeof(*nf), GFP_KERNEL);
	KEXPECT(nf);
	if (!nf)
		return nullptr;
	nf->mem = (u8 *)vmalloc(size);
	KEXPECT(nf->mem);
	if (!nf->mem)
		return nullptr;
	memset(nf->mem, 0xff, size);
	nf->mtd.type = MTD_NORFLASH;
	nf->mtd.flags = MTD_WRITEABLE | MTD_BIT_WRITEABLE;
	nf->mtd.size = size;
	nf->mtd.erasesize = 0x10000;
	nf->mtd.writesize = 1;
	nf->mtd.name = name;
	nf->mtd.read = nf_read;
	nf->mtd.write = nf_write;
	nf->mtd.erase = nf_erase;
	KEXPECT(add_mtd_device(&nf->mtd) == 0);
	return nf;
}

// Every erase starts and then reports failure through the callback, as a
// worn-out chip does.
int nf_erase_fails(mtd_device *, erase_info *instr)
{
	instr->state = MTD_ERASE_FAILED;
	instr->fail_addr = instr->addr;
	mtd_erase_callback(instr);
	return 0;
}

} // namespace

KTEST(jffs2_flashes_left_for_user_space)
{
	static const char *const names[] = {"jffs2-zlib", "jffs2-none", "jffs2-rtime", "jffs2-bad-data",
					    "jffs2-incompat", "jffs2-foreign", "jffs2-blank", "jffs2-rw"};
	for (const char *name : names) {
		norflash *nf = add_ram_norflash(__t, name, 0x200000);
		if (!nf)
			return;
	}
	static mtd_device failing;
	failing.type = MTD_NORFLASH;
	failing.flags = MTD_WRITEABLE | MTD_BIT_WRITEABLE;
	failing.size = 0x100000;
	failing.erasesize = 0x10000;
	failing.writesize = 1;
	failing.name = "mtd-erase-fails";
	failing.erase = nf_erase_fails;
	KEXPECT(add_mtd_device(&failing) == 0);
}

namespace {

const super_operations *real_jffs2_ops;
super_operations noting_ops;
int collector_at_sync = -1;

// Unmounting syncs first, then evicts the inodes: what the collector is
// doing at the sync it would be doing during the eviction.
int sync_noting_collector(super_block *sb, int wait)
{
	jffs2_sb_info *c = (jffs2_sb_info *)sb->s_fs_info;
	spin_lock(&c->erase_completion_lock);
	collector_at_sync = c->gc_started || c->gc_task;
	spin_unlock(&c->erase_completion_lock);
	return real_jffs2_ops->sync_fs(sb, wait);
}

} // namespace

// The collector thread reads and releases inodes of its own: at unmount it
// is gone before the VFS walks the super block's inodes to evict them.
KTEST(jffs2_collector_stops_before_inodes_are_evicted)
{
	norflash *nf = add_ram_norflash(__t, "ktest-jffs2-unmount", 0x100000);
	if (!nf)
		return;
	vfsmount *m = do_kern_mount("jffs2", 0, "mtd:ktest-jffs2-unmount", nullptr);
	KEXPECT(!IS_ERR(m));
	if (IS_ERR(m))
		return;
	super_block *sb = m->mnt_sb;
	KEXPECT(((jffs2_sb_info *)sb->s_fs_info)->gc_started);
	real_jffs2_ops = sb->s_op;
	noting_ops = *sb->s_op;
	noting_ops.sync_fs = sync_noting_collector;
	sb->s_op = &noting_ops;
	mntput(m);
	KEXPECT(collector_at_sync == 0);
	KEXPECT(del_mtd_device(&nf->mtd) == 0);
	vfree(nf->mem);
	kfree(nf);
}

// A flash's size is cut to whole erase blocks, and fewer than five of
// them are refused: a tail past the last block must not count as space.
KTEST(jffs2_mount_takes_whole_erase_blocks)
{
	static const struct {
		u32 size;
		int err;
		u32 flash_size;
	} cases[] = {
		{4 * 0x10000, -EINVAL, 0},
		{5 * 0x10000, 0, 5 * 0x10000},
		{0x100000 + 1000, 0, 0x100000},
	};
	for (const auto &t : cases) {
		norflash *nf = add_ram_norflash(__t, "ktest-jffs2-size", t.size);
		if (!nf)
			return;
		vfsmount *m = do_kern_mount("jffs2", 0, "mtd:ktest-jffs2-size", nullptr);
		if (t.err) {
			KEXPECT(IS_ERR(m) && PTR_ERR(m) == t.err);
		} else {
			KEXPECT(!IS_ERR(m));
		}
		if (!IS_ERR(m)) {
			jffs2_sb_info *c = (jffs2_sb_info *)m->mnt_sb->s_fs_info;
			KEXPECT(c->flash_size == t.flash_size);
			spin_lock(&c->erase_completion_lock);
			u32 free = 0;
			for (u32 i = 0; i < c->nr_blocks; i++)
				free += c->blocks[i].free_size;
			KEXPECT(c->free_size == free);
			KEXPECT(c->nr_blocks * c->sector_size == c->flash_size);
			spin_unlock(&c->erase_completion_lock);
			kstatfs st = {};
			KEXPECT(m->mnt_sb->s_op->statfs(m->mnt_root, &st) == 0);
			KEXPECT(st.f_blocks == t.flash_size / 4096);
			mntput(m);
		}
		KEXPECT(del_mtd_device(&nf->mtd) == 0);
		vfree(nf->mem);
		kfree(nf);
	}
}

// Extending a file by truncate writes a hole node that carries the
// attributes: the node that carried them before is obsolete, so the live
// bytes on flash stay the same.
KTEST(jffs2_extending_truncate_supersedes_the_metadata_node)
{
	norflash *nf = add_ram_norflash(__t, "ktest-jffs2-grow", 0x100000);
	if (!nf)
		return;
	vfsmount *m = do_kern_mount("jffs2", 0, "mtd:ktest-jffs2-grow", nullptr);
	KEXPECT(!IS_ERR(m));
	if (!IS_ERR(m)) {
		jffs2_sb_info *c = (jffs2_sb_info *)m->mnt_sb->s_fs_info;
		inode *dir = m->mnt_root->d_inode;
		dentry *d = d_alloc_name(m->mnt_root, "grown");
		KEXPECT(d);
		if (d && dir->i_op->create(dir, d, S_IFREG | 0644, nullptr) == 0) {
			inode *i = d->d_inode;
			spin_lock(&c->erase_completion_lock);
			u32 used = c->used_size + c->unchecked_size;
			spin_unlock(&c->erase_completion_lock);
			iattr ia = {};
			ia.ia_valid = ATTR_SIZE;
			ia.ia_size = 10000;
			KEXPECT(i->i_op->setattr(d, &ia) == 0);
			KEXPECT(i->i_size == 10000);
			spin_lock(&c->erase_completion_lock);
			KEXPECT(c->used_size + c->unchecked_size == used);
			spin_unlock(&c->erase_completion_lock);
			// A second change replaces the hole node's attributes only.
			ia.ia_valid = ATTR_MODE;
			ia.ia_mode = 0600;
			KEXPECT(i->i_op->setattr(d, &ia) == 0);
			spin_lock(&c->erase_completion_lock);
			KEXPECT(c->used_size + c->unchecked_size == used + sizeof(jffs2_raw_inode));
			spin_unlock(&c->erase_completion_lock);
		} else {
			KEXPECT(!"create failed");
		}
		if (d)
			dput(d);
		mntput(m);
	}
	KEXPECT(del_mtd_device(&nf->mtd) == 0);
	vfree(nf->mem);
	kfree(nf);
}

namespace {

// A RAM flash with NAND rules: whole pages only, each programmed once per
// erase (a second program is refused and counted), free out-of-band
// bytes per page, bad blocks the device remembers; fail_write makes that
// page write (counted from 1) fail once, as a worn page does.
#define NAND_PAGE 2048u
#define NAND_OOBFREE 32u

struct nandflash {
	mtd_device mtd;
	u8 *mem;
	u8 *oob;
	u8 *programmed;
	u8 bad[64];
	u32 writes, fail_write;
};

nandflash *to_nand(mtd_device *mtd) { return container_of(mtd, nandflash, mtd); }

int nand_read(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
	*retlen = 0;
	if (from < 0 || (u64)from > mtd->size || len > mtd->size - from)
		return -EINVAL;
	memcpy(buf, to_nand(mtd)->mem + from, len);
	*retlen = len;
	return 0;
}

int nand_write(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
	nandflash *n = to_nand(mtd);
	*retlen = 0;
	if (to < 0 || (u64)to > mtd->size || len > mtd->size - to || to % NAND_PAGE || len % NAND_PAGE)
		return -EINVAL;
	for (size_t done = 0; done < len; done += NAND_PAGE) {
		u32 pg = (u32)((to + done) / NAND_PAGE);
		if (++n->writes == n->fail_write)
			return -EIO;
		if (n->programmed[pg]) {
			printk(KERN_ERR "nand ktest: page %u of %s programmed twice\n", pg, mtd->name);
			return -EIO;
		}
		n->programmed[pg] = 1;
		memcpy(n->mem + (size_t)pg * NAND_PAGE, buf + done, NAND_PAGE);
		*retlen += NAND_PAGE;
	}
	return 0;
}

int nand_erase(mtd_device *mtd, erase_info *instr)
{
	nandflash *n = to_nand(mtd);
	if (instr->addr >= mtd->size || instr->len > mtd->size - instr->addr || instr->addr % mtd->erasesize ||
	    instr->len % mtd->erasesize)
		return -EINVAL;
	memset(n->mem + instr->addr, 0xff, instr->len);
	u32 first = (u32)(instr->addr / NAND_PAGE), pages = (u32)(instr->len / NAND_PAGE);
	memset(n->programmed + first, 0, pages);
	memset(n->oob + (size_t)first * NAND_OOBFREE, 0xff, (size_t)pages * NAND_OOBFREE);
	instr->state = MTD_ERASE_DONE;
	mtd_erase_callback(instr);
	return 0;
}

// Free out-of-band bytes of consecutive pages, automatic placement only.
int nand_oob(mtd_device *mtd, loff_t at, mtd_oob_request *ops, bool write)
{
	nandflash *n = to_nand(mtd);
	ops->retlen = ops->oobretlen = 0;
	if (ops->datbuf || ops->mode != MTD_OOB_AUTO || at < 0 || at % NAND_PAGE ||
	    ops->ooblen > (mtd->size - at) / NAND_PAGE * NAND_OOBFREE)
		return -EINVAL;
	u8 *p = n->oob + (size_t)(at / NAND_PAGE) * NAND_OOBFREE;
	if (write)
		for (size_t i = 0; i < ops->ooblen; i++)
			p[i] &= ops->oobbuf[i];
	else
		memcpy(ops->oobbuf, p, ops->ooblen);
	ops->oobretlen = ops->ooblen;
	return 0;
}

int nand_read_oob(mtd_device *mtd, loff_t from, mtd_oob_request *ops) { return nand_oob(mtd, from, ops, false); }
int nand_write_oob(mtd_device *mtd, loff_t to, mtd_oob_request *ops) { return nand_oob(mtd, to, ops, true); }

int nand_isbad(mtd_device *mtd, loff_t ofs) { return to_nand(mtd)->bad[ofs / mtd->erasesize]; }

int nand_markbad(mtd_device *mtd, loff_t ofs)
{
	to_nand(mtd)->bad[ofs / mtd->erasesize] = 1;
	return 0;
}

nandflash *make_nand(const char *name, u32 fail_write)
{
	const u32 size = 0x200000;
	nandflash *n = (nandflash *)kzalloc(sizeof(*n), GFP_KERNEL);
	if (!n)
		return nullptr;
	n->mem = (u8 *)vmalloc(size);
	n->oob = (u8 *)vmalloc(size / NAND_PAGE * NAND_OOBFREE);
	n->programmed = (u8 *)vmalloc(size / NAND_PAGE);
	if (!n->mem || !n->oob || !n->programmed)
		return nullptr;
	memset(n->mem, 0xff, size);
	memset(n->oob, 0xff, size / NAND_PAGE * NAND_OOBFREE);
	memset(n->programmed, 0, size / NAND_PAGE);
	n->fail_write = fail_write;
	n->mtd.type = MTD_NANDFLASH;
	n->mtd.flags = MTD_WRITEABLE;
	n->mtd.size = size;
	n->mtd.erasesize = 0x10000;
	n->mtd.writesize = NAND_PAGE;
	n->mtd.oobsize = 64;
	n->mtd.oobavail = NAND_OOBFREE;
	n->mtd.name = name;
	n->mtd.read = nand_read;
	n->mtd.write = nand_write;
	n->mtd.erase = nand_erase;
	n->mtd.read_oob = nand_read_oob;
	n->mtd.write_oob = nand_write_oob;
	n->mtd.block_isbad = nand_isbad;
	n->mtd.block_markbad = nand_markbad;
	return n;
}

} // namespace

// NAND flashes for the write-buffered tests in user space: a sound one and
// one whose 40th page write fails.
KTEST(jffs2_nand_flashes_left_for_user_space)
{
	static const struct {
		const char *name;
		u32 fail_write;
	} nands[] = {{"jffs2-nand", 0}, {"jffs2-nand-flaky", 40}};
	for (const auto &d : nands) {
		nandflash *n = make_nand(d.name, d.fail_write);
		KEXPECT(n);
		if (!n)
			return;
		KEXPECT(add_mtd_device(&n->mtd) == 0);
	}
}

// A remount away from writing, or from writing to writing, stops the
// collector and writes out what the write buffer holds; writable again,
// the collector runs.
KTEST(jffs2_remount_flushes_the_write_buffer_and_restarts_the_collector)
{
	nandflash *n = make_nand("ktest-jffs2-remount", 0);
	KEXPECT(n);
	if (!n)
		return;
	KEXPECT(add_mtd_device(&n->mtd) == 0);
	vfsmount *m = do_kern_mount("jffs2", 0, "mtd:ktest-jffs2-remount", nullptr);
	KEXPECT(!IS_ERR(m));
	if (!IS_ERR(m)) {
		super_block *sb = m->mnt_sb;
		jffs2_sb_info *c = (jffs2_sb_info *)sb->s_fs_info;
		inode *dir = m->mnt_root->d_inode;
		static const struct {
			const char *name;
			int flags;
			bool collector;
		} steps[] = {{"a", MS_RDONLY, false}, {nullptr, 0, true}, {"b", 0, true}};
		for (const auto &t : steps) {
			if (t.name) {
				dentry *d = d_alloc_name(m->mnt_root, t.name);
				KEXPECT(d && dir->i_op->create(dir, d, S_IFREG | 0644, nullptr) == 0);
				if (d)
					dput(d);
			}
			int flags = t.flags;
			KEXPECT(sb->s_op->remount_fs(sb, &flags, nullptr) == 0);
			KEXPECT(flags & MS_NOATIME);
			mutex_lock(&c->alloc_sem);
			KEXPECT(jffs2_wbuf_len_steady(c) == 0);
			mutex_unlock(&c->alloc_sem);
			KEXPECT(c->gc_started == t.collector);
		}
		mntput(m);
	}
	KEXPECT(del_mtd_device(&n->mtd) == 0);
	vfree(n->mem);
	vfree(n->oob);
	vfree(n->programmed);
	kfree(n);
}

namespace {

// A flash over the first disk, block by block through the buffer cache;
// every write and erase reaches the disk before it returns, as on flash,
// so a power cut (QEMU killed) leaves what flash would hold.
struct diskflash {
	mtd_device mtd;
	bdev *bd;
};

#define DF_BLOCK 4096

bdev *df_bdev(mtd_device *mtd) { return container_of(mtd, diskflash, mtd)->bd; }

bool df_range(mtd_device *mtd, loff_t ofs, size_t len) { return ofs >= 0 && (u64)ofs <= mtd->size && len <= mtd->size - ofs; }

int df_read(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
	*retlen = 0;
	if (!df_range(mtd, from, len))
		return -EINVAL;
	while (len) {
		u64 blk = (u64)from / DF_BLOCK;
		size_t off = (size_t)from % DF_BLOCK, n = DF_BLOCK - off < len ? DF_BLOCK - off : len;
		buffer_head *bh = __bread(df_bdev(mtd), blk, DF_BLOCK);
		if (!bh)
			return -EIO;
		memcpy(buf, bh->b_data + off, n);
		brelse(bh);
		buf += n;
		from += n;
		len -= n;
		*retlen += n;
	}
	return 0;
}

// erase: set every byte; otherwise writing only clears bits.
int df_change(mtd_device *mtd, loff_t to, size_t len, const u8 *src, bool erase)
{
	while (len) {
		u64 blk = (u64)to / DF_BLOCK;
		size_t off = (size_t)to % DF_BLOCK, n = DF_BLOCK - off < len ? DF_BLOCK - off : len;
		buffer_head *bh = __bread(df_bdev(mtd), blk, DF_BLOCK);
		if (!bh)
			return -EIO;
		u8 *p = (u8 *)bh->b_data + off;
		if (erase) {
			memset(p, 0xff, n);
		} else {
			for (size_t i = 0; i < n; i++)
				p[i] &= src[i];
			src += n;
		}
		mark_buffer_dirty(bh);
		int ret = sync_dirty_buffer(bh);
		brelse(bh);
		if (ret)
			return ret;
		to += n;
		len -= n;
	}
	return 0;
}

int df_write(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
	*retlen = 0;
	if (!df_range(mtd, to, len))
		return -EINVAL;
	int ret = df_change(mtd, to, len, buf, false);
	if (!ret)
		*retlen = len;
	return ret;
}

int df_erase(mtd_device *mtd, erase_info *instr)
{
	if (!df_range(mtd, instr->addr, instr->len) || instr->addr % mtd->erasesize || instr->len % mtd->erasesize)
		return -EINVAL;
	int ret = df_change(mtd, instr->addr, instr->len, nullptr, true);
	if (ret) {
		instr->state = MTD_ERASE_FAILED;
		instr->fail_addr = instr->addr;
		return ret;
	}
	instr->state = MTD_ERASE_DONE;
	mtd_erase_callback(instr);
	return 0;
}

} // namespace

// The first disk as a 2 MiB flash named "jffs2-disk": NOR, or with
// wbuf NOR with ECC written through the write buffer a page at a time.
static void disk_flash(ktest_state *__t, bool wbuf)
{
	diskflash *df = (diskflash *)kzalloc(sizeof(*df), GFP_KERNEL);
	KEXPECT(df);
	if (!df)
		return;
	// The disk may still be being probed.
	wait_for_device_probe();
	async_synchronize_full();
	for (int i = 0; i < 100; i++) {
		df->bd = open_by_devnum(MKDEV(8, 0), FMODE_READ | FMODE_WRITE);
		if (!IS_ERR(df->bd))
			break;
		msleep(50);
	}
	if (IS_ERR(df->bd)) {
		kfree(df);
		KTEST_SKIP("no disk on the first AHCI port");
	}
	KEXPECT(set_blocksize(df->bd, DF_BLOCK) == 0);
	df->mtd.type = MTD_NORFLASH;
	df->mtd.flags = wbuf ? MTD_WRITEABLE : MTD_WRITEABLE | MTD_BIT_WRITEABLE;
	df->mtd.size = 0x200000;
	df->mtd.erasesize = 0x10000;
	df->mtd.writesize = wbuf ? 2048 : 1;
	df->mtd.name = "jffs2-disk";
	df->mtd.read = df_read;
	df->mtd.write = df_write;
	df->mtd.erase = df_erase;
	KEXPECT(add_mtd_device(&df->mtd) == 0);
}

KTEST(jffs2_disk_flash_left_for_user_space) { disk_flash(__t, false); }
KTEST(jffs2_disk_wbuf_flash_left_for_user_space) { disk_flash(__t, true); }
