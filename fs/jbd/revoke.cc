// Revoke records: blocks freed by a transaction whose older logged copies
// must not be replayed. Two tables per journal, one taking the running
// transaction's revokes while commit writes the other's; recovery builds
// one from the log.
#include "vorix/jbd.h"
#include "vorix/errno.h"
#include "vorix/list.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Keeps, per journal, two hash tables that map a block number to the transaction that revoked it;
// j_revoke points at the current one. In normal running journal_revoke adds a record and
// journal_cancel_revoke takes it back once the block is in use again. A commit switches tables,
// then journal_write_revoke_records turns the records of the other table into revoke blocks and
// frees them. Recovery uses just the current table: it sets records from the log, tests logged
// copies against them and clears them. Inserts, lookups and cancels take j_revoke_lock, and the
// slab caches must exist before a journal's tables are set up.
struct revoke_record {
	list_head hash;
	u32 sequence;
	u32 blocknr;
};

struct revoke_table {
	int hash_size;
	// Base-two logarithm of hash_size, so 256 buckets give 8; journal_revoke_hash takes this and
	// not the size.
	int hash_shift;
	list_head *hash_table;
};

namespace {

kmem_cache *revoke_record_cache;
kmem_cache *revoke_table_cache;

list_head *revoke_bucket(journal *j, revoke_table *table, u32 block)
{
	(void)j;
	// The hash is a full 32-bit value; the mask cuts it to a bucket index, which works because
	// hash_size is a power of two.
	return &table->hash_table[journal_revoke_hash(block, table->hash_shift) & (table->hash_size - 1)];
}

// Cannot fail: it yields and retries until it gets memory, and allocates before taking the
// spinlock because the allocation may sleep. It does not look for duplicates; journal_set_revoke
// searches first, and journal_revoke relies on the buffer's revoked bit.
void insert_revoke_hash(journal *j, u32 blocknr, u32 seq)
{
	revoke_record *record;
	while (!(record = (revoke_record *)kmem_cache_alloc(revoke_record_cache, GFP_NOFS)))
		yield();
	record->sequence = seq;
	record->blocknr = blocknr;
	spin_lock(&j->j_revoke_lock);
	list_add(&record->hash, revoke_bucket(j, j->j_revoke, blocknr));
	spin_unlock(&j->j_revoke_lock);
}

// The lock covers the walk alone; the record comes back with the lock released.
revoke_record *find_revoke_record(journal *j, u32 blocknr)
{
	list_head *head = revoke_bucket(j, j->j_revoke, blocknr);
	spin_guard g(&j->j_revoke_lock);
	for (list_head *p = head->next; p != head; p = p->next) {
		auto *record = list_entry(p, revoke_record, hash);
		if (record->blocknr == blocknr)
			return record;
	}
	return nullptr;
}

revoke_table *journal_init_revoke_table(int hash_size)
{
	auto *table = (revoke_table *)kmem_cache_alloc(revoke_table_cache, GFP_KERNEL);
	if (!table)
		return nullptr;
	int shift = 0;
	while ((1 << shift) < hash_size)
		shift++;
	table->hash_size = hash_size;
	table->hash_shift = shift;
	table->hash_table = (list_head *)kmalloc(hash_size * sizeof(list_head), GFP_KERNEL);
	if (!table->hash_table) {
		kmem_cache_free(revoke_table_cache, table);
		return nullptr;
	}
	for (int i = 0; i < hash_size; i++)
		INIT_LIST_HEAD(&table->hash_table[i]);
	return table;
}

// Every bucket must be empty by now, through journal_write_revoke_records, cancels or
// journal_clear_revoke; records still linked trip the assertion.
void journal_destroy_revoke_table(revoke_table *table)
{
	for (int i = 0; i < table->hash_size; i++)
		J_ASSERT(list_empty(&table->hash_table[i]));
	kfree(table->hash_table);
	kmem_cache_free(revoke_table_cache, table);
}

void flush_descriptor(journal *j, journal_head *descriptor, int offset, int write_op)
{
	// An aborted commit releases the block with its other log-control
	// blocks; nothing is written.
	if (is_journal_aborted(j))
		return;
	buffer_head *bh = jh2bh(descriptor);
	auto *header = (journal_revoke_header *)bh->b_data;
	// r_count is a byte count that includes the header, not a number of records;
	// scan_revoke_records stops reading at it.
	header->r_count = cpu_to_be32(offset);
	set_buffer_jwrite(bh);
	set_buffer_dirty(bh);
	ll_rw_block(write_op == WRITE_SYNC_PLUG ? SWRITE_SYNC_PLUG : SWRITE, 1, &bh);
}

void write_one_revoke_record(journal *j, transaction *t, journal_head **descriptorp, int *offsetp,
			     revoke_record *record, int write_op)
{
	if (is_journal_aborted(j))
		return;
	journal_head *descriptor = *descriptorp;
	int offset = *offsetp;
	// Offset is where the next record goes, so a full block has it equal to the block size. With a
	// 16-byte header and 1024-byte blocks, 252 records of 4 bytes fill a block and the 253rd
	// starts a new one.
	if (descriptor && offset == j->j_blocksize) {
		flush_descriptor(j, descriptor, offset, write_op);
		descriptor = nullptr;
	}
	if (!descriptor) {
		descriptor = journal_get_descriptor_buffer(j);
		if (!descriptor)
			return;
		auto *header = (journal_header *)jh2bh(descriptor)->b_data;
		header->h_magic = cpu_to_be32(JFS_MAGIC_NUMBER);
		header->h_blocktype = cpu_to_be32(JFS_REVOKE_BLOCK);
		header->h_sequence = cpu_to_be32(t->t_tid);
		journal_file_buffer(descriptor, t, BJ_LogCtl);
		offset = (int)sizeof(journal_revoke_header);
		*descriptorp = descriptor;
	}
	*(u32 *)(jh2bh(descriptor)->b_data + offset) = cpu_to_be32(record->blocknr);
	offset += 4;
	*offsetp = offset;
}

} // namespace

// Folds high and low block bits together; the & 31 keeps the shift counts valid for small tables.
// With shift 8, block 5 gives 5 << 2 = 20, 5 >> 13 = 0 and 5 << 28, whose bits the 255 mask drops,
// so it lands in bucket 20.
extern "C" unsigned int journal_revoke_hash(u32 block, int shift)
{
	u32 a = block << ((unsigned)(shift - 6) & 31);
	u32 b = block >> 13;
	u32 c = block << ((unsigned)(shift - 12) & 31);
	return a ^ b ^ c;
}

extern "C" int journal_init_revoke_caches(void)
{
	J_ASSERT(!revoke_record_cache && !revoke_table_cache);
	revoke_record_cache = kmem_cache_create("revoke_record", sizeof(revoke_record), 0,
						SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT, nullptr);
	if (!revoke_record_cache)
		return -ENOMEM;
	revoke_table_cache = kmem_cache_create("revoke_table", sizeof(revoke_table), 0, 0, nullptr);
	if (!revoke_table_cache) {
		kmem_cache_destroy(revoke_record_cache);
		revoke_record_cache = nullptr;
		return -ENOMEM;
	}
	return 0;
}

extern "C" void journal_destroy_revoke_caches(void)
{
	if (revoke_record_cache)
		kmem_cache_destroy(revoke_record_cache);
	revoke_record_cache = nullptr;
	if (revoke_table_cache)
		kmem_cache_destroy(revoke_table_cache);
	revoke_table_cache = nullptr;
}

extern "C" int journal_init_revoke(journal *j, int hash_size)
{
	J_ASSERT(!j->j_revoke_table[0]);
	J_ASSERT(hash_size > 0 && (hash_size & (hash_size - 1)) == 0);
	j->j_revoke_table[0] = journal_init_revoke_table(hash_size);
	if (!j->j_revoke_table[0])
		return -ENOMEM;
	j->j_revoke_table[1] = journal_init_revoke_table(hash_size);
	if (!j->j_revoke_table[1]) {
		journal_destroy_revoke_table(j->j_revoke_table[0]);
		j->j_revoke_table[0] = nullptr;
		return -ENOMEM;
	}
	j->j_revoke = j->j_revoke_table[1];
	return 0;
}

extern "C" void journal_destroy_revoke(journal *j)
{
	j->j_revoke = nullptr;
	for (auto &table : j->j_revoke_table) {
		if (table)
			journal_destroy_revoke_table(table);
		table = nullptr;
	}
}

// On success the caller's reference to bh_in is consumed by journal_forget; on -EIO the caller
// still holds it. Without bh_in, a cached buffer is looked up just to mark it, and its reference
// is dropped here.
extern "C" int journal_revoke(journal_handle *handle, unsigned long blocknr, buffer_head *bh_in)
{
	journal *j = handle->h_transaction->t_journal;
	if (!journal_set_features(j, 0, 0, JFS_FEATURE_INCOMPAT_REVOKE))
		BUG();
	buffer_head *bh = bh_in;
	if (!bh)
		bh = __find_get_block(j->j_fs_dev, blocknr, (unsigned)j->j_blocksize);
	if (bh) {
		if (buffer_revoked(bh)) {
			printk("<3>EXT3-fs unexpected failure: %s;\n", "!buffer_revoked(bh)");
			printk("<3>inconsistent data on disk\n");
			if (!bh_in)
				__brelse(bh);
			return -EIO;
		}
		set_buffer_revoked(bh);
		set_buffer_revokevalid(bh);
		if (bh_in)
			(void)journal_forget(handle, bh_in);
		else
			__brelse(bh);
	}
	insert_revoke_hash(j, (u32)blocknr, handle->h_transaction->t_tid);
	return 0;
}

extern "C" int journal_cancel_revoke(journal_handle *handle, journal_head *jh)
{
	journal *j = handle->h_transaction->t_journal;
	buffer_head *bh = jh2bh(jh);
	int need_cancel;
	// If the revoked bit was already valid, it tells whether a record may exist. Otherwise it says
	// nothing, so the table has to be searched.
	if (test_set_buffer_revokevalid(bh))
		need_cancel = test_clear_buffer_revoked(bh);
	else {
		need_cancel = 1;
		clear_buffer_revoked(bh);
	}
	int did_revoke = 0;
	if (need_cancel) {
		revoke_record *record = find_revoke_record(j, (u32)bh->b_blocknr);
		if (record) {
			spin_lock(&j->j_revoke_lock);
			list_del(&record->hash);
			spin_unlock(&j->j_revoke_lock);
			kmem_cache_free(revoke_record_cache, record);
			did_revoke = 1;
		}
		// The block device's cache may hold another buffer for the same block. Its revoked bit
		// must go too, or the next journal_revoke that finds that buffer would fail with -EIO.
		buffer_head *bh2 = __find_get_block(bh->b_bdev, bh->b_blocknr, (unsigned)bh->b_size);
		if (bh2) {
			if (bh2 != bh)
				clear_buffer_revoked(bh2);
			__brelse(bh2);
		}
	}
	return did_revoke;
}

// The table switched to must already be drained: its heads are reset without freeing what hangs on
// them.
extern "C" void journal_switch_revoke_table(journal *j)
{
	j->j_revoke = j->j_revoke == j->j_revoke_table[0] ? j->j_revoke_table[1] : j->j_revoke_table[0];
	for (int i = 0; i < j->j_revoke->hash_size; i++)
		INIT_LIST_HEAD(&j->j_revoke->hash_table[i]);
}

// Works on the table that is not current, so new revokes do not touch it and no lock is taken. On
// an aborted journal the records are still unlinked and freed, but not written.
extern "C" void journal_write_revoke_records(journal *j, transaction *t, int write_op)
{
	journal_head *descriptor = nullptr;
	int offset = 0;
	revoke_table *revoke = j->j_revoke == j->j_revoke_table[0] ? j->j_revoke_table[1] : j->j_revoke_table[0];
	for (int i = 0; i < revoke->hash_size; i++) {
		list_head *head = &revoke->hash_table[i];
		while (!list_empty(head)) {
			auto *record = list_entry(head->next, revoke_record, hash);
			write_one_revoke_record(j, t, &descriptor, &offset, record, write_op);
			list_del(&record->hash);
			kmem_cache_free(revoke_record_cache, record);
		}
	}
	if (descriptor)
		flush_descriptor(j, descriptor, offset, write_op);
}

// Keeps one record per block, with the newest sequence: revokes at 5 and then 7 leave 7, and a
// later call with 6 changes nothing.
extern "C" int journal_set_revoke(journal *j, unsigned long blocknr, u32 sequence)
{
	revoke_record *record = find_revoke_record(j, (u32)blocknr);
	if (record) {
		if (tid_gt(sequence, record->sequence))
			record->sequence = sequence;
		return 0;
	}
	insert_revoke_hash(j, (u32)blocknr, sequence);
	return 0;
}

// Returns 1 if a copy logged by the given transaction must be skipped. With a revoke at 7, copies
// from 5 and 7 are skipped, while one from 8 was logged after the block was reused and is
// replayed.
extern "C" int journal_test_revoke(journal *j, unsigned long blocknr, u32 sequence)
{
	revoke_record *record = find_revoke_record(j, (u32)blocknr);
	if (!record)
		return 0;
	return !tid_gt(sequence, record->sequence);
}

extern "C" void journal_clear_revoke(journal *j)
{
	revoke_table *revoke = j->j_revoke;
	for (int i = 0; i < revoke->hash_size; i++) {
		list_head *head = &revoke->hash_table[i];
		while (!list_empty(head)) {
			auto *record = list_entry(head->next, revoke_record, hash);
			list_del(&record->hash);
			kmem_cache_free(revoke_record_cache, record);
		}
	}
}
