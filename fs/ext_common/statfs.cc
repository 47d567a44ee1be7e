// What ext2's and ext3's statfs work out alike.
#include "fs/ext_common/statfs.h"
#include "vorix/sched.h"

extern "C" {

// Sums the metadata overhead, asking the callbacks about the copies in each group and multiplying
// the fixed part by the group count.
unsigned long ext_overhead_blocks(const ext_overhead *o)
{
	unsigned long overhead = le32_to_cpu(o->es->s_first_data_block);
	for (unsigned long i = 0; i < o->groups_count; i++) {
		overhead += o->bg_has_super(o->sb, i) + o->bg_num_gdb(o->sb, i);
		if (o->resched)
			cond_resched();
	}
	return overhead + o->groups_count * (2 + o->itb_per_group);
}

void ext_statfs_fsid(kstatfs *buf, const ext3_super_block *es)
{
	// XORs the uuid's two 8-byte halves; val[0] takes the low 32 bits.
	u64 fsid = *(const u64 *)es->s_uuid ^ *(const u64 *)(es->s_uuid + 8);
	buf->f_fsid.val[0] = (int)(fsid & 0xFFFFFFFFUL);
	buf->f_fsid.val[1] = (int)((fsid >> 32) & 0xFFFFFFFFUL);
}
}
