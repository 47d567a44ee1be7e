#pragma once
// What ext2's and ext3's unmount releases alike.
#include "vorix/compiler.h"

struct buffer_head;
struct percpu_counter;

__BEGIN_C
// The group descriptor buffers and their array, and the three summed
// counters of free blocks, free inodes and directories.
void ext_release_groups(buffer_head **group_desc, unsigned long gdb_count, percpu_counter *free_blocks,
			percpu_counter *free_inodes, percpu_counter *dirs);
__END_C
