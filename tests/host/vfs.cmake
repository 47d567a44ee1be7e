# The VFS core over an in-memory tree: lookup, directory operations,
# mounts and propagation, and the dentry cache under concurrent lookups.
set(vfs_core fs/inode.cc fs/dcache.cc fs/d_path.cc fs/namei.cc fs/namei_dir.cc fs/super.cc fs/filesystems.cc
    fs/namespace.cc fs/namespace_syscalls.cc fs/pnode.cc fs/libfs.cc fs/fs_struct.cc fs/bad_inode.cc fs/attr.cc fs/stat.cc
    fs/seq_file.cc fs/proc_namespace.cc fs/mount_ns.cc fs/ramfs/inode.cc fs/ramfs/file-mmu.cc
    lib/idr.cc lib/dec_and_lock.cc lib/parser.cc lib/find_bit.cc kernel/time.cc)
vorix_host_test(vfs_lookup_test TESTS vfs_lookup_test.cc vfs_env.cc KERNEL ${vfs_core})
