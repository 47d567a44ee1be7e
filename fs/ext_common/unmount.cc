// What ext2's and ext3's put_super (and their failed mounts) release
// alike.
#include "fs/ext_common/unmount.h"
#include "vorix/buffer_head.h"
#include "vorix/percpu_counter.h"
#include "vorix/slab.h"

extern "C" void ext_release_groups(buffer_head **group_desc, unsigned long gdb_count, percpu_counter *free_blocks,
				   percpu_counter *free_inodes, percpu_counter *dirs)
{
	for (unsigned long i = 0; i < gdb_count; i++)
		brelse(group_desc[i]);
	kfree(group_desc);
	percpu_counter_destroy(free_blocks);
	percpu_counter_destroy(free_inodes);
	percpu_counter_destroy(dirs);
}
