# The VFS core over an in-memory tree: lookup, directory operations,
# mounts and propagation, and the dentry cache under concurrent lookups.
set(vfs_core fs/vfs/inode.cc fs/vfs/dcache.cc fs/vfs/d_path.cc fs/vfs/namei.cc fs/vfs/namei_dir.cc fs/vfs/super.cc fs/vfs/filesystems.cc
    fs/vfs/namespace.cc fs/vfs/namespace_syscalls.cc fs/vfs/pnode.cc fs/vfs/libfs.cc fs/vfs/fs_struct.cc fs/vfs/bad_inode.cc fs/vfs/stack.cc fs/vfs/attr.cc fs/vfs/stat.cc
    fs/vfs/seq_file.cc fs/vfs/proc_namespace.cc fs/vfs/mount_ns.cc fs/ramfs/inode.cc fs/ramfs/file-mmu.cc
    lib/idr.cc lib/dec_and_lock.cc lib/parser.cc lib/find_bit.cc lib/bitmap.cc lib/hweight.cc kernel/time/time.cc)
vorix_host_test(vfs_lookup_test TESTS vfs_lookup_test.cc vfs_env.cc KERNEL ${vfs_core})
# Extent reports of block-mapped files over a simulated block map.
vorix_host_test(fiemap_test TESTS fiemap_test.cc KERNEL fs/vfs/fiemap.cc)
