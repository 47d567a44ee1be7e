# Root device names: numbers, registered disks and their partitions.
vorix_host_test(do_mounts_test TESTS do_mounts_test.cc KERNEL init/do_mounts_devname.cc)
vorix_host_test(do_mounts_md_test TESTS do_mounts_md_test.cc
  KERNEL init/do_mounts_md_args.cc lib/cmdline.cc)
