# ext2's pure decisions: the bitmap search of the block allocator, the
# inode allocator's group choices, the directory chunk check, the largest
# file, the sparse super-block groups and the attribute hashes.
vorix_host_test(ext2_policy_test TESTS ext2_policy_test.cc KERNEL fs/ext2/policy.cc)
