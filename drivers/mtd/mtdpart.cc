// Partitions of a master device: each one an mtd_device whose operations
// shift offsets into the master, clamp lengths at the partition's end and
// refuse changes to a read-only partition. Also the named parsers that find
// partition tables.
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/kmod.h"
#include "vorix/module.h"
#include "vorix/mtd_map.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"

// Presents regions of one master flash device as mtd_devices of their own, and keeps a registry of
// parsers that can discover the layout. add_mtd_partitions builds, checks and registers each
// partition, wiring in the part_ operations; a later call on the partition goes through PART to
// the same operation of the master. Erase also has a way back: mtd_erase_callback turns master
// addresses into partition ones before the requester sees them. The partitions of all masters
// share one list, which del_mtd_partitions filters by master. parse_mtd_partitions only produces a
// table, and its caller decides whether to hand that to add_mtd_partitions.
static LIST_HEAD(mtd_partitions);	/* serialised by the masters' drivers */

// Valid only for an mtd_device embedded in an mtd_part. Given a master it would yield a pointer to
// unrelated memory, which is why mtd_erase_callback tests the device first.
static mtd_part *PART(mtd_device *mtd) { return container_of(mtd, mtd_part, mtd); }

static int part_read(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
	mtd_part *part = PART(mtd);
	// Nothing lies past the end: the master is not asked about bytes
	// beyond the partition, which may be past its own end too.
	if ((u64)from >= mtd->size) {
		*retlen = 0;
		return 0;
	}
	// The check above keeps this subtraction from going below zero. With size 0x1000, a read of
	// 0x200 bytes at 0xF00 is cut to 0x100.
	if (len > mtd->size - from)
		len = mtd->size - from;
	// Copied by value before the read, because the master's counters run on across reads: if
	// corrected goes from 10 to 13, the partition is credited with 3.
	mtd_ecc_stats stats = part->master->ecc_stats;
	int res = part->master->read(part->master, from + part->offset, len, retlen, buf);
	// -EUCLEAN means bit errors were corrected and the data is good; -EBADMSG means they could not
	// be corrected. Both are still returned to the caller after being counted.
	if (res == -EUCLEAN)
		mtd->ecc_stats.corrected += part->master->ecc_stats.corrected - stats.corrected;
	else if (res == -EBADMSG)
		mtd->ecc_stats.failed += part->master->ecc_stats.failed - stats.failed;
	return res;
}

// Success may cover less than was asked, or nothing when the start is past the end; in that last
// case virt and phys are left unset, so callers must look at *retlen first.
static int part_point(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, void **virt, u64 *phys)
{
	mtd_part *part = PART(mtd);
	if ((u64)from >= mtd->size) {
		*retlen = 0;
		return 0;
	}
	if (len > mtd->size - from)
		len = mtd->size - from;
	return part->master->point(part->master, from + part->offset, len, retlen, virt, phys);
}

// The length is not clamped here as it is in part_point, so after a shortened mapping the matching
// length is the one reported in *retlen.
static void part_unpoint(mtd_device *mtd, loff_t from, size_t len)
{
	mtd_part *part = PART(mtd);
	part->master->unpoint(part->master, from + part->offset, len);
}

static unsigned long part_get_unmapped_area(mtd_device *mtd, unsigned long len, unsigned long offset,
					    unsigned long flags)
{
	mtd_part *part = PART(mtd);
	return part->master->get_unmapped_area(part->master, len, offset + part->offset, flags);
}

static int part_read_oob(mtd_device *mtd, loff_t from, mtd_oob_request *ops)
{
	mtd_part *part = PART(mtd);
	if ((u64)from >= mtd->size)
		return -EINVAL;
	// An OOB request is refused whole where part_read would shorten it. Without a data buffer
	// ops->len describes no data, so it is not checked.
	if (ops->datbuf && from + ops->len > mtd->size)
		return -EINVAL;
	int res = part->master->read_oob(part->master, from + part->offset, ops);
	// Counts one event per request, unlike part_read, which adds the master's own difference.
	if (res == -EUCLEAN)
		mtd->ecc_stats.corrected++;
	else if (res == -EBADMSG)
		mtd->ecc_stats.failed++;
	return res;
}

// Protection registers have an address space of their own, outside the main array, so this and the
// following register operations pass offsets on without adding part->offset.
static int part_read_user_prot_reg(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
	mtd_part *part = PART(mtd);
	return part->master->read_user_prot_reg(part->master, from, len, retlen, buf);
}
static int part_get_user_prot_info(mtd_device *mtd, otp_info *buf, size_t len)
{
	mtd_part *part = PART(mtd);
	return part->master->get_user_prot_info(part->master, buf, len);
}
static int part_read_fact_prot_reg(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
	mtd_part *part = PART(mtd);
	return part->master->read_fact_prot_reg(part->master, from, len, retlen, buf);
}
static int part_get_fact_prot_info(mtd_device *mtd, otp_info *buf, size_t len)
{
	mtd_part *part = PART(mtd);
	return part->master->get_fact_prot_info(part->master, buf, len);
}
static int part_write_user_prot_reg(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
	mtd_part *part = PART(mtd);
	return part->master->write_user_prot_reg(part->master, from, len, retlen, buf);
}
static int part_lock_user_prot_reg(mtd_device *mtd, loff_t from, size_t len)
{
	mtd_part *part = PART(mtd);
	return part->master->lock_user_prot_reg(part->master, from, len);
}

static int part_write(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
	mtd_part *part = PART(mtd);
	// Tests the partition's own flags, which may lack MTD_WRITEABLE while the master has it. It
	// comes before the range check, so a read-only partition answers -EROFS even for an offset
	// past its end.
	if (!(mtd->flags & MTD_WRITEABLE))
		return -EROFS;
	if ((u64)to >= mtd->size) {
		*retlen = 0;
		return 0;
	}
	// A shortened write can still return 0; *retlen tells how much was written.
	if (len > mtd->size - to)
		len = mtd->size - to;
	return part->master->write(part->master, to + part->offset, len, retlen, buf);
}

// Follows the same rules as part_write but takes the master's panic path, meant for a dying
// kernel; it is installed only when the master offers one.
static int part_panic_write(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
	mtd_part *part = PART(mtd);
	if (!(mtd->flags & MTD_WRITEABLE))
		return -EROFS;
	if ((u64)to >= mtd->size) {
		*retlen = 0;
		return 0;
	}
	if (len > mtd->size - to)
		len = mtd->size - to;
	return part->master->panic_write(part->master, to + part->offset, len, retlen, buf);
}

static int part_write_oob(mtd_device *mtd, loff_t to, mtd_oob_request *ops)
{
	mtd_part *part = PART(mtd);
	if (!(mtd->flags & MTD_WRITEABLE))
		return -EROFS;
	if ((u64)to >= mtd->size)
		return -EINVAL;
	if (ops->datbuf && to + ops->len > mtd->size)
		return -EINVAL;
	return part->master->write_oob(part->master, to + part->offset, ops);
}

static int part_writev(mtd_device *mtd, const kvec *vecs, unsigned long count, loff_t to, size_t *retlen)
{
	mtd_part *part = PART(mtd);
	if (!(mtd->flags & MTD_WRITEABLE))
		return -EROFS;
	return part->master->writev(part->master, vecs, count, to + part->offset, retlen);
}

static int part_erase(mtd_device *mtd, erase_info *instr)
{
	mtd_part *part = PART(mtd);
	if (!(mtd->flags & MTD_WRITEABLE))
		return -EROFS;
	if (instr->addr >= mtd->size)
		return -EINVAL;
	// The request is shifted in place. With the partition at 0x20000, address 0x4000 becomes
	// 0x24000 for the master. If the master accepts the erase, the shift is undone in
	// mtd_erase_callback, not here.
	instr->addr += part->offset;
	int ret = part->master->erase(part->master, instr);
	// A refused erase gets its addresses back here. Doing so after success too would subtract the
	// offset twice.
	if (ret) {
		// The unknown marker is not an address, so shifting it would turn it into a false failure
		// position.
		if (instr->fail_addr != MTD_FAIL_ADDR_UNKNOWN)
			instr->fail_addr -= part->offset;
		instr->addr -= part->offset;
	}
	return ret;
}

extern "C" void mtd_erase_callback(erase_info *instr)
{
	// The erase pointer tells partitions from other devices. Requests made directly on a master
	// already hold the right addresses and pass unchanged.
	if (instr->mtd && instr->mtd->erase == part_erase) {
		mtd_part *part = PART(instr->mtd);
		if (instr->fail_addr != MTD_FAIL_ADDR_UNKNOWN)
			instr->fail_addr -= part->offset;
		instr->addr -= part->offset;
	}
	// Runs last, so the requester's callback sees the addresses in its own device's terms.
	if (instr->callback)
		instr->callback(instr);
}
EXPORT_SYMBOL(mtd_erase_callback);

static int part_lock(mtd_device *mtd, loff_t ofs, u64 len)
{
	mtd_part *part = PART(mtd);
	// Ranges reaching past the end are refused, not clamped. With size 0x1000, 0x100 bytes at
	// 0xF00 pass and 0x101 do not.
	if (ofs + len > mtd->size)
		return -EINVAL;
	return part->master->lock(part->master, ofs + part->offset, len);
}

static int part_unlock(mtd_device *mtd, loff_t ofs, u64 len)
{
	mtd_part *part = PART(mtd);
	if (ofs + len > mtd->size)
		return -EINVAL;
	return part->master->unlock(part->master, ofs + part->offset, len);
}

// Acts on the whole master, so the other partitions' pending work is synced as well.
static void part_sync(mtd_device *mtd)
{
	mtd_part *part = PART(mtd);
	part->master->sync(part->master);
}

static int part_suspend(mtd_device *mtd)
{
	mtd_part *part = PART(mtd);
	return part->master->suspend(part->master);
}

static void part_resume(mtd_device *mtd)
{
	mtd_part *part = PART(mtd);
	part->master->resume(part->master);
}

static int part_block_isbad(mtd_device *mtd, loff_t ofs)
{
	mtd_part *part = PART(mtd);
	if ((u64)ofs >= mtd->size)
		return -EINVAL;
	return part->master->block_isbad(part->master, ofs + part->offset);
}

static int part_block_markbad(mtd_device *mtd, loff_t ofs)
{
	mtd_part *part = PART(mtd);
	if (!(mtd->flags & MTD_WRITEABLE))
		return -EROFS;
	if ((u64)ofs >= mtd->size)
		return -EINVAL;
	int res = part->master->block_markbad(part->master, ofs + part->offset);
	// Only a successful marking counts, and in the partition's own statistics, which
	// add_mtd_partitions started with its initial scan.
	if (!res)
		mtd->ecc_stats.badblocks++;
	return res;
}

// True when the master is itself registered as a class device (a whole
// chip), whose own suspend the class already drives.
static bool mtd_is_registered(mtd_device *mtd)
{
	// The range tests must precede the table access. Comparing the entry matters because an
	// unregistered master may hold an index that belongs to another device.
	return mtd->index >= 0 && mtd->index < MAX_MTD_DEVICES && mtd_table[mtd->index] == mtd;
}

extern "C" {

int del_mtd_partitions(mtd_device *master)
{
	mtd_part *slave, *next;
	// The safe form fetches the next entry beforehand, since the current one is freed in the body.
	list_for_each_entry_safe(slave, next, &mtd_partitions, list)
	{
		if (slave->master != master)
			continue;
		list_del(&slave->list);
		(void)del_mtd_device(&slave->mtd);
		kfree(slave);
	}
	return 0;
}
EXPORT_SYMBOL(del_mtd_partitions);

// Entries are handled in order because an appended one starts where its predecessor ended. Only a
// failed allocation returns an error; partitions that do not fit are cut, disabled or made
// read-only with a message.
int add_mtd_partitions(mtd_device *master, const mtd_partition *parts, int nbparts)
{
	u64 cur_offset = 0;
	printk(KERN_NOTICE "Creating %d MTD partitions on \"%s\":\n", nbparts, master->name);
	for (int i = 0; i < nbparts; i++) {
		// Zeroed memory matters: operations the master lacks stay null, and the erase size starts
		// at 0 for the maximum search below.
		mtd_part *slave = (mtd_part *)kzalloc(sizeof(*slave), GFP_KERNEL);
		if (!slave) {
			printk(KERN_ERR "memory allocation error while creating partitions for \"%s\"\n",
			       master->name);
			// Removes every partition of this master, including those added by an earlier call.
			del_mtd_partitions(master);
			return -ENOMEM;
		}
		list_add(&slave->list, &mtd_partitions);
		mtd_device *m = &slave->mtd;

		m->type = master->type;
		// The mask can only take flags away; a partition never gains an ability the master lacks.
		m->flags = master->flags & ~parts[i].mask_flags;
		m->size = parts[i].size;
		m->writesize = master->writesize;
		m->oobsize = master->oobsize;
		m->oobavail = master->oobavail;
		m->subpage_sft = master->subpage_sft;
		// Only the pointer is taken, so the name must outlive the partition.
		m->name = parts[i].name;
		m->owner = master->owner;
		m->backing_dev_info = master->backing_dev_info;
		m->dev.parent = master->dev.parent;

		m->read = part_read;
		m->write = part_write;
		m->erase = part_erase;
		if (master->panic_write)
			m->panic_write = part_panic_write;
		if (master->point && master->unpoint) {
			m->point = part_point;
			m->unpoint = part_unpoint;
		}
		if (master->get_unmapped_area)
			m->get_unmapped_area = part_get_unmapped_area;
		if (master->read_oob)
			m->read_oob = part_read_oob;
		if (master->write_oob)
			m->write_oob = part_write_oob;
		if (master->read_user_prot_reg)
			m->read_user_prot_reg = part_read_user_prot_reg;
		if (master->read_fact_prot_reg)
			m->read_fact_prot_reg = part_read_fact_prot_reg;
		if (master->write_user_prot_reg)
			m->write_user_prot_reg = part_write_user_prot_reg;
		if (master->lock_user_prot_reg)
			m->lock_user_prot_reg = part_lock_user_prot_reg;
		if (master->get_user_prot_info)
			m->get_user_prot_info = part_get_user_prot_info;
		if (master->get_fact_prot_info)
			m->get_fact_prot_info = part_get_fact_prot_info;
		if (master->sync)
			m->sync = part_sync;
		// Suspending any partition suspends the whole chip, so just the first one forwards it, and
		// only if the master is not registered itself.
		if (i == 0 && !mtd_is_registered(master) && master->suspend && master->resume) {
			m->suspend = part_suspend;
			m->resume = part_resume;
		}
		if (master->writev)
			m->writev = part_writev;
		if (master->lock)
			m->lock = part_lock;
		if (master->unlock)
			m->unlock = part_unlock;
		if (master->block_isbad)
			m->block_isbad = part_block_isbad;
		if (master->block_markbad)
			m->block_markbad = part_block_markbad;

		slave->master = master;
		slave->offset = parts[i].offset;
		if (slave->offset == MTDPART_OFS_APPEND) {
			slave->offset = cur_offset;
		} else if (slave->offset == MTDPART_OFS_NXTBLK) {
			slave->offset = cur_offset;
			// Rounds up to the next erase block: with 0x20000 blocks, 0x30000 moves to 0x40000,
			// while 0x40000 would stay.
			if (master->erasesize && cur_offset % master->erasesize) {
				slave->offset = (cur_offset / master->erasesize + 1) * master->erasesize;
				printk(KERN_NOTICE "Moving partition %d: 0x%012llx -> 0x%012llx\n", i,
				       (unsigned long long)cur_offset, (unsigned long long)slave->offset);
			}
		}
		if (m->size == MTDPART_SIZ_FULL)
			m->size = master->size - slave->offset;
		printk(KERN_NOTICE "0x%012llx-0x%012llx : \"%s\"\n", (unsigned long long)slave->offset,
		       (unsigned long long)(slave->offset + m->size), m->name);

		// A disabled partition is still registered, with size 0, so the ones after it keep their
		// place in the numbering.
		if (slave->offset >= master->size) {
			slave->offset = 0;
			m->size = 0;
			printk(KERN_ERR "mtd: partition \"%s\" is out of reach -- disabled\n", m->name);
			// What is appended after it lies beyond the end as well: going
			// on from 0 would lay the next partition over the first ones.
			(void)add_mtd_device(m);
			cur_offset = master->size;
			continue;
		}
		// Written so that a huge size cannot wrap the sum past the end.
		if (m->size > master->size - slave->offset) {
			m->size = master->size - slave->offset;
			printk(KERN_WARNING
			       "mtd: partition \"%s\" extends beyond the end of device \"%s\" -- size truncated to %#llx\n",
			       m->name, master->name, (unsigned long long)m->size);
		}

		if (master->numeraseregions > 1) {
			erase_region *regions = master->eraseregions;
			u64 end = slave->offset + m->size;
			int j;
			// Stops at the first region starting after the partition does; one step back is the
			// region containing its start. This relies on regions sorted by offset.
			for (j = 0; j < master->numeraseregions && regions[j].offset <= slave->offset; j++)
				;
			if (j > 0)
				j--;
			// The largest erase size touched wins. With regions at 0 (0x2000 blocks) and 0x10000
			// (0x10000 blocks), a partition from 0x8000 to 0x20000 gets 0x10000, and the alignment
			// check below then makes it read-only.
			for (; j < master->numeraseregions && regions[j].offset < end; j++)
				if (m->erasesize < regions[j].erasesize)
					m->erasesize = regions[j].erasesize;
			BUG_ON(m->erasesize == 0);
		} else {
			m->erasesize = master->erasesize;
		}

		// Erasing a block shared with the preceding area would destroy data outside the partition.
		// Clearing the flag makes part_write and part_erase return -EROFS.
		if ((m->flags & MTD_WRITEABLE) && m->erasesize && (slave->offset % m->erasesize)) {
			m->flags &= ~MTD_WRITEABLE;
			printk(KERN_WARNING
			       "mtd: partition \"%s\" doesn't start on an erase block boundary -- force read-only\n",
			       m->name);
		}
		if ((m->flags & MTD_WRITEABLE) && m->erasesize && (m->size % m->erasesize)) {
			m->flags &= ~MTD_WRITEABLE;
			printk(KERN_WARNING "mtd: partition \"%s\" doesn't end on an erase block -- force read-only\n",
			       m->name);
		}
		m->ecclayout = master->ecclayout;
		// Asks the master directly, with master offsets, before registration makes the count
		// visible. A zero erase size would keep the loop from advancing.
		if (master->block_isbad && m->erasesize) {
			for (u64 offs = 0; offs < m->size; offs += m->erasesize)
				if (master->block_isbad(master, offs + slave->offset))
					m->ecc_stats.badblocks++;
		}

		(void)add_mtd_device(m);
		cur_offset = slave->offset + m->size;
	}
	return 0;
}
EXPORT_SYMBOL(add_mtd_partitions);

}	// extern "C"

static DEFINE_SPINLOCK(part_parser_lock);
static LIST_HEAD(part_parsers);	/* part_parser_lock */

// The module reference is taken under the lock, so the parser cannot be unloaded between lookup
// and use. The caller must drop it with module_put.
static mtd_part_parser *get_partition_parser(const char *name)
{
	spin_guard g(&part_parser_lock);
	mtd_part_parser *p;
	list_for_each_entry(p, &part_parsers, list)
		if (!strcmp(p->name, name) && try_module_get(p->owner))
			return p;
	return nullptr;
}

extern "C" {

int register_mtd_parser(mtd_part_parser *p)
{
	spin_guard g(&part_parser_lock);
	// The caller's structure itself is linked in and must stay valid until deregistered. Names are
	// not checked for duplicates; the newest is found first.
	list_add(&p->list, &part_parsers);
	return 0;
}
EXPORT_SYMBOL(register_mtd_parser);

int deregister_mtd_parser(mtd_part_parser *p)
{
	spin_guard g(&part_parser_lock);
	list_del(&p->list);
	return 0;
}
EXPORT_SYMBOL(deregister_mtd_parser);

// Tries the names in order, up to a null or empty one, and stops at the first parser that finds
// partitions. Otherwise the result of the last parser that ran is returned, or 0 if none did.
int parse_mtd_partitions(mtd_device *master, const char **types, mtd_partition **pparts, unsigned long origin)
{
	int ret = 0;
	for (; ret <= 0 && *types && **types; types++) {
		mtd_part_parser *parser = get_partition_parser(*types);
		if (!parser) {
			(void)request_module("%s", *types);
			// The second lookup decides, whatever request_module returned.
			parser = get_partition_parser(*types);
		}
		if (!parser) {
			printk(KERN_NOTICE "%s partition parsing not available\n", *types);
			continue;
		}
		ret = parser->parse_fn(master, pparts, origin);
		if (ret > 0)
			printk(KERN_NOTICE "%d %s partitions found on MTD device %s\n", ret, parser->name,
			       master->name);
		// Dropped only after the message, because parser->name may vanish with its module.
		module_put(parser->owner);
	}
	return ret;
}
EXPORT_SYMBOL(parse_mtd_partitions);

}	// extern "C"
