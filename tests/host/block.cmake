# The block layer over a simulated disk with a fake clock: bios and bio
# sets, queues and limits, submission and merging, dispatch and completion,
# the elevators and switching between them, the completion softirq,
# timeouts and tags.
set(block_kernel block/bio.cc block/bio-map.cc block/blk-core.cc block/blk-submit.cc block/blk-dispatch.cc
  block/blk-merge.cc block/blk-settings.cc block/blk-softirq.cc block/blk-timeout.cc
  block/blk-ioc.cc block/blk-tag.cc block/blk-barrier.cc block/blk-exec.cc block/elevator.cc
  block/noop-iosched.cc block/deadline-iosched.cc block/cfq-iosched.cc block/as-iosched.cc block/blk-iopoll.cc
  mm/mempool.cc mm/bounce.cc lib/rbtree.cc lib/kref.cc lib/gcd.cc lib/find_bit.cc)
vorix_host_test(block_test TESTS block_env.cc block_bio_test.cc block_queue_test.cc block_elv_test.cc block_cfq_test.cc block_iopoll_test.cc block_bounce_test.cc
  KERNEL ${block_kernel})
vorix_host_test(bio_dirty_test TESTS bio_dirty_test.cc KERNEL block/bio-dirty.cc kernel/locking/spinlock.cc)
# md member superblocks of both formats over simulated member disks, and
# the host's mdadm reading what they wrote.
vorix_host_test(md_super_test TESTS md_super_test.cc KERNEL drivers/md/md_super.cc)
# md superblock writes falling back from refused barriers.
vorix_host_test(md_io_test TESTS md_io_test.cc KERNEL drivers/md/md_io.cc)
# The md write-intent bitmap over two simulated members.
vorix_host_test(md_bitmap_test TESTS md_bitmap_test.cc KERNEL drivers/md/bitmap.cc)
# raid1's congestion hook against its stop and start, over a reduced md core.
vorix_host_test(md_raid1_test TESTS md_raid1_test.cc KERNEL drivers/md/raid1.cc)
# The floppy parameter records of 32-bit programs against their native forms.
vorix_host_test(compat_floppy_test TESTS compat_floppy_test.cc KERNEL block/compat_floppy.cc)
