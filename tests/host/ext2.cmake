# ext2's pure decisions: the bitmap search of the block allocator, the
# inode allocator's group choices (a grow seen between reading and
# choosing among them too), the directory chunk check, the largest
# file, the sparse super-block groups and the attribute hashes.
vorix_host_test(ext2_policy_test TESTS ext2_policy_test.cc KERNEL fs/ext2/policy.cc fs/ext_common/ialloc.cc)
# The metadata block cache: insertion, exclusive and shared holders, the
# idle list and reclaim by device, by cache and by the shrinker.
vorix_host_test(mbcache_test TESTS mbcache_test.cc KERNEL fs/blockio/mbcache.cc)
# ext3's mount-option table: bits, values, and refusals at mount and remount.
vorix_host_test(ext3_options_test TESTS ext3_options_test.cc KERNEL fs/ext3/options.cc fs/ext_common/options.cc
  lib/parser.cc)
# The reservation windows ext2 and ext3 share.
vorix_host_test(ext_rsv_test TESTS ext_rsv_test.cc KERNEL fs/ext_common/rsv.cc lib/rbtree.cc kernel/locking/spinlock.cc)
# ext2's block allocator over one or two groups in memory: the window
# turned off by a nearly full goal group, frees of free blocks, the
# synchronous mount, the inode without a volume, the damaged window tree.
vorix_host_test(ext2_balloc_test TESTS ext2_balloc_test.cc
  KERNEL fs/ext2/balloc.cc fs/ext2/balloc_rsv.cc fs/ext_common/balloc.cc fs/ext_common/rsv.cc fs/ext2/policy.cc
         lib/find_bit.cc lib/rbtree.cc kernel/locking/spinlock.cc)
